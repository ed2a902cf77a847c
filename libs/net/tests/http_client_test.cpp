// The HTTP client connection against canned answers: when an answer leaves the connection fit for another request.
#include "quirn/net/http_client.hpp"

#include "quirn/testing/net.hpp"

#include <gtest/gtest.h>

namespace quirn::http_client {
namespace {

using test::run_async;
using test::ScriptedProxy;

// head starts as an error, so a failed write leaves it failed. body_error holds the outermost
// message of a failed body read.
struct Exchanged {
    Result<ResponseHead> head = Error("not read");
    std::string body;
    std::optional<std::string> body_error;
};

// Sends a GET to the canned server and reads its whole answer.
asio::awaitable<Exchanged> exchange(Connection& c, std::uint16_t port) {
    Exchanged out;
    const RequestHead request{"GET", "/", {{"host", "127.0.0.1:" + std::to_string(port)}}};
    auto written = co_await c.write_head(request);
    // On a failed write the result is returned with head still "not read".
    if (!written) co_return out;
    out.head = co_await c.read_head(false);
    if (!out.head) co_return out;
    // Each piece is an error, an empty optional (end of body) or bytes to append.
    for (;;) {
        auto piece = co_await c.read_body_piece();
        if (!piece) {
            out.body_error = piece.error().outermost();
            break;
        }
        if (!*piece) break;
        out.body += (*piece)->view();
    }
    co_return out;
}

// On failure the test is marked failed and a default Connection is returned, so the caller goes on
// and fails its own checks.
Connection connect_to(async::Runtime& rt, std::uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    auto c = run_async(rt, Connection::connect(rt.executor(), endpoint));
    EXPECT_TRUE(c) << c.error().full();
    return c ? std::move(*c) : Connection();
}

struct AnswerCase {
    std::string name;
    std::string answer;
    // What the scripted server does once it has sent the answer: Hold keeps the socket open, Close
    // ends it.
    ScriptedProxy::After after;
    std::string body;
    // The expected value of answer_allows_reuse() && still_usable().
    bool reusable;
    friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class HttpClientAnswer : public ::testing::TestWithParam<AnswerCase> {
protected:
    // Each parameterized case gets its own runtime.
    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
};

TEST_P(HttpClientAnswer, ReuseOnlyAfterAnAnswerThatEndsCleanly) {
    const auto& c = GetParam();
    ScriptedProxy server(c.answer, c.after);
    Connection conn = connect_to(rt, server.port());
    auto got = run_async(rt, exchange(conn, server.port()));
    ASSERT_TRUE(got.head) << got.head.error().full();
    EXPECT_EQ(got.head->status, 200u);
    EXPECT_FALSE(got.body_error) << *got.body_error;
    EXPECT_EQ(got.body, c.body);
    // What the pool asks before it keeps and before it hands out a connection.
    EXPECT_EQ(conn.answer_allows_reuse() && conn.still_usable(), c.reusable);
}

// Only "Sized" is reusable: HTTP/1.1, a Content-Length, no Connection: close and nothing after the
// body. "BodyUntilClose" has no length, so its body ends only when the server closes, and the
// connection cannot carry another request.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientAnswer,
    ::testing::Values(
        AnswerCase{"Sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", ScriptedProxy::After::Hold, "hello",
                   true},
        AnswerCase{"ConnectionClose", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
                   ScriptedProxy::After::Hold, "ok", false},
        AnswerCase{"Http10", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", ScriptedProxy::After::Hold, "ok",
                   false},
        // Bytes after the answer would be read as the answer to the next request.
        AnswerCase{"BytesBeyondTheAnswer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\n",
                   ScriptedProxy::After::Hold, "ok", false},
        AnswerCase{"BodyUntilClose", "HTTP/1.1 200 OK\r\n\r\nall of it", ScriptedProxy::After::Close, "all of it",
                   false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(HttpClientConnection, AnIdleConnectionIsUnusableOnceThePeerClosedIt) {
    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    // A zero-length body, so the exchange ends right after the head and the connection is idle.
    auto server = std::make_unique<ScriptedProxy>("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                                                  ScriptedProxy::After::Hold);
    Connection conn = connect_to(rt, server->port());
    auto got = run_async(rt, exchange(conn, server->port()));
    ASSERT_TRUE(got.head) << got.head.error().full();
    ASSERT_TRUE(conn.answer_allows_reuse());
    EXPECT_TRUE(conn.still_usable());
    // Destroying the scripted server closes the peer's side of the idle connection.
    server.reset();
    // Polled, because the close is noticed asynchronously rather than at the moment of reset.
    EXPECT_TRUE(test::eventually([&] { return !conn.still_usable(); }));
    Connection moved = std::move(conn);
    // After the move, the moved-from connection reports itself unusable, and close() on it must
    // still be callable.
    EXPECT_FALSE(conn.still_usable()) << "a moved-from connection";
    conn.close();
}

}  // namespace
}  // namespace quirn::http_client
