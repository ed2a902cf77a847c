// The update HTTP client against the stand-in relay's update server: statuses and body framings, timeouts,
// redirects, the body limit, the headers sent, proxies, TLS roots, abandoned transfers and how the body is pieced.
#include "quirn/updater/http_client.hpp"

#include "quirn/base/async/runtime.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/base/version.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/proxy_env.hpp"
#include "quirn/testing/support.hpp"
#include "quirn/testing/trust_anchors.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quirn::updater {
namespace {

namespace asio = boost::asio;
using relay_standin::HttpAnswer;
using relay_standin::HttpFraming;
using relay_standin::HttpOutcome;
using relay_standin::RelayStandin;
using testing::HasSubstr;
using namespace std::chrono_literals;

// What one GET gave: an error before the head, or the head and the whole body (or the body's error).
struct Outcome {
    // Exactly one path fills this struct: error is set only when creating the client or sending
    // the GET failed, and then the other fields keep their defaults. Otherwise status and
    // content_length come from the head, and exactly one of body and body_error is set.
    std::optional<Error> error;
    unsigned status = 0;
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> body;
    std::optional<Error> body_error;
};

// Used in assertion messages. An error before the head is reported alone, because in that case no
// head fields were filled.
std::string describe(const Outcome& o) {
    if (o.error) return "error before head: " + o.error->full();
    std::string out = "status " + std::to_string(o.status);
    if (o.body) out += ", body of " + std::to_string(o.body->size()) + " bytes";
    if (o.body_error) out += ", body error: " + o.body_error->full();
    return out;
}

// Creates a client with the total timeout on the given pool, sends one GET and reads the whole
// body, stopping at `limit` bytes. A failure to create the client and a failure to send the GET
// both land in the same error field.
asio::awaitable<Outcome> fetch(asio::thread_pool* pool, std::string url, std::chrono::milliseconds total,
                               std::size_t limit) {
    Outcome out;
    auto client = http_client(total, *pool);
    if (!client) {
        out.error = std::move(client).error();
        co_return out;
    }
    auto response = co_await client->get(std::move(url));
    if (!response) {
        out.error = std::move(response).error();
        co_return out;
    }
    out.status = response->status();
    out.content_length = response->content_length();
    // Failures while reading the body, such as a timeout, the limit or a truncated transfer, go to
    // body_error rather than error. This lets tests tell a failure before the head from one after
    // it.
    auto body = co_await response->read_all(limit);
    if (body) out.body = std::move(*body);
    else out.body_error = std::move(body).error();
    co_return out;
}

// A loopback server that accepts one connection, reads the request and never answers; it reports when the request
// has arrived and when the client closed the connection.
class SilentServer {
public:
    // Binding to port 0 on loopback lets the system pick a free port. The port is read back before
    // the thread starts, so url() is valid as soon as the constructor returns.
    SilentServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    // Shutting the accepted socket down under the mutex makes serve's blocking read_some fail, so
    // its loop ends. If nothing was accepted yet, serve is still blocked in accept, and the
    // throwaway connection below wakes it; serve then sees stopping_ and returns without reading.
    ~SilentServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }
        // With a zero limit this only checks the predicate once under the lock; it does not wait.
        if (!wait_for([this] { return accepted_; }, 0ms)) {
            boost::system::error_code ignored;
            asio::ip::tcp::socket wake(io_);
            wake.connect(acceptor_.local_endpoint(), ignored);
        }
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/client/update"; }
    bool wait_request(std::chrono::milliseconds limit) { return wait_for([this] { return request_seen_; }, limit); }
    bool wait_closed(std::chrono::milliseconds limit) { return wait_for([this] { return closed_; }, limit); }

private:
    // Returns the predicate's value when the wait ends, so false means the limit passed before the
    // state changed.
    template <class Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, pred);
    }
    // The state changes under the lock, and waiters are notified only after it is released.
    template <class F>
    void update(F f) {
        {
            std::lock_guard lock(mutex_);
            f();
        }
        changed_.notify_all();
    }

    // Accepts one connection only. fd_ is published only when the accept succeeded and no stop was
    // requested, so the destructor shuts down only a socket that serve is reading.
    void serve() {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        bool stop = false;
        update([&] {
            accepted_ = true;
            stop = stopping_;
            if (!ec && !stop) fd_ = socket.native_handle();
        });
        if (ec || stop) return;
        std::string seen;
        char buf[512];
        // Reads until an error, which is end-of-file when the client closes or a failure after the
        // destructor's shutdown, and never writes anything back. request_seen_ is set once the
        // blank line ending the head has arrived, and setting it again on later reads is harmless.
        for (;;) {
            const std::size_t n = socket.read_some(asio::buffer(buf), ec);
            if (ec) break;
            seen.append(buf, n);
            if (seen.find("\r\n\r\n") != std::string::npos) update([&] { request_seen_ = true; });
        }
        // closed_ is set whichever side ended the connection. fd_ goes back to -1 before the
        // socket is destroyed, so the destructor never shuts down a stale handle.
        update([&] {
            closed_ = true;
            fd_ = -1;
        });
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;  // guards the members below
    std::condition_variable changed_;
    bool accepted_ = false;
    bool request_seen_ = false;
    bool closed_ = false;
    bool stopping_ = false;
    // Native handle of the accepted socket while serve reads it, -1 otherwise.
    int fd_ = -1;
};

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto relay = RelayStandin::start();
        ASSERT_TRUE(relay) << relay.error().full();
        relay_ = std::move(*relay);
    }
    // Extra trust anchors are cleared so that an anchor added by a TLS test does not carry over
    // into the next test.
    void TearDown() override {
        trust_anchors::clear_extra_anchors();
        rt_.stop();
    }

    // Each variable stays set until the fixture is destroyed. Because clean_proxy_env_ is declared
    // before env_, it is destroyed after them.
    void set_env(const char* name, std::string value) {
        env_.push_back(std::make_unique<test::ScopedEnv>(name, std::move(value)));
    }

    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return relay_->http_url(host) + path;
    }

    // Blocks the test thread until fetch completes on rt_. The defaults are a 10 s total timeout
    // and the manifest body limit.
    Outcome get(std::string target, std::chrono::milliseconds total = 10s, std::size_t limit = kManifestBodyLimit) {
        return test::run_async(rt_, fetch(&rt_.blocking_pool(), std::move(target), total, limit));
    }

    // How the stand-in's answer to its n-th plain request (0-based) ended, once it has ended (within `limit`).
    HttpOutcome outcome_of(std::size_t n, std::chrono::milliseconds limit = 5s) {
        // Stays Pending if the n-th request never appears or never ends within `limit`.
        // Comparisons against PeerGone then fail instead of hanging.
        HttpOutcome out = HttpOutcome::Pending;
        relay_->wait_until(
            [&] {
                const auto seen = relay_->http_requests();
                out = seen.size() > n ? seen[n].outcome : HttpOutcome::Pending;
                return out != HttpOutcome::Pending;
            },
            limit);
        return out;
    }

    test::CleanProxyEnv clean_proxy_env_;  // before env_: a variable a test sets is undone first
    std::vector<std::unique_ptr<test::ScopedEnv>> env_;
    // The blocking pool is the one each fetch hands to http_client.
    async::Runtime rt_{{.io_threads = 2, .blocking_threads = 4}};
    std::unique_ptr<RelayStandin> relay_;
};

// Statuses and body framings ------------------------------------------------------------------------

struct AnswerCase {
    // Becomes the test name through PrintTo and the name generator lambda, so it must be a valid
    // gtest name.
    std::string name;
    std::optional<HttpAnswer> answer;  // none: the stand-in's default (404)
    unsigned status;
    // Expected announced length. It is nullopt for chunked and close-delimited answers, which
    // announce none.
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> body;  // the whole body, or none when reading it fails
    std::string body_error = {};      // part of the body error's message
};
// Makes gtest print a case by its name rather than as a byte dump of its fields.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// Builds a plain answer. The framing defaults to a Content-Length header.
HttpAnswer answer(unsigned status, std::string body, HttpFraming framing = HttpFraming::ContentLength) {
    HttpAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.framing = framing;
    return a;
}

HttpAnswer cut(HttpAnswer a, std::size_t after) {
    a.cut_after = after;
    return a;
}

// Serves the body in `piece`-byte pieces with `pause` between them. For example, 8-byte pieces 20
// ms apart still finish well inside the 10 s default timeout.
HttpAnswer drip(HttpAnswer a, std::size_t piece, std::chrono::milliseconds pause) {
    a.piece_size = piece;
    a.pause = pause;
    return a;
}

// Only these exact bytes matter to the tests, which compare bodies byte for byte.
const std::string kManifest = R"({"payload":"{\"version\":\"0.6.0\"}","signature":"c2ln"})";

class HttpAnswers : public HttpClientTest, public ::testing::WithParamInterface<AnswerCase> {};

// Every answer here reaches the head, so error must stay empty. Statuses such as 404 or 500 are
// reported as a status and a body, not as an error.
TEST_P(HttpAnswers, HeadAndBodyAsServed) {
    const auto& c = GetParam();
    if (c.answer) relay_->set_http_answer(relay_standin::kUpdatePath, *c.answer);
    const auto got = get(url(relay_standin::kUpdatePath));
    ASSERT_FALSE(got.error) << describe(got);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.content_length, c.content_length);
    if (c.body) {
        ASSERT_TRUE(got.body) << describe(got);
        EXPECT_EQ(*got.body, *c.body);
    } else {
        ASSERT_TRUE(got.body_error) << describe(got);
        EXPECT_THAT(got.body_error->full(), HasSubstr(c.body_error));
    }
}

INSTANTIATE_TEST_SUITE_P(
    UpdateServer, HttpAnswers,
    ::testing::Values(
        AnswerCase{"ManifestWithLength", answer(200, kManifest), 200, kManifest.size(), kManifest},
        AnswerCase{"NoManifest404", std::nullopt, 404, 0, ""},
        AnswerCase{"ServerError500", answer(500, "broken"), 500, 6, "broken"},
        AnswerCase{"Unavailable503", answer(503, "later"), 503, 5, "later"},
        AnswerCase{"NoContent204", answer(204, ""), 204, 0, ""},
        AnswerCase{"Chunked", answer(200, kManifest, HttpFraming::Chunked), 200, std::nullopt, kManifest},
        AnswerCase{"CloseDelimited", answer(200, kManifest, HttpFraming::CloseDelimited), 200, std::nullopt,
                   kManifest},
        AnswerCase{"SlowDripWithinTheTimeout",
                   drip(answer(200, kManifest, HttpFraming::Chunked), 8, 20ms), 200, std::nullopt, kManifest},
        AnswerCase{"TruncatedBody", cut(answer(200, kManifest), 10), 200, kManifest.size(), std::nullopt,
                   "transfer closed with"},
        AnswerCase{"TruncatedChunkedBody", cut(answer(200, kManifest, HttpFraming::Chunked), 10), 200, std::nullopt,
                   std::nullopt, "transfer closed"}),
    [](const auto& param_info) { return param_info.param.name; });

// A large body piece by piece: the pieces' sizes and what they make together.
struct Pieces {
    // Size of each non-empty piece in arrival order; the body is their concatenation.
    std::vector<std::size_t> sizes;
    std::string body;
    std::optional<Error> error;
};

// Reads the body piece by piece within a 30 s total timeout, waiting `pause` after each piece to
// act as a slow reader. A piece that is present but empty (falsy) marks the normal end of the
// body. An error returns the pieces read so far together with it.
asio::awaitable<Pieces> read_pieces(asio::thread_pool* pool, std::string target, std::chrono::milliseconds pause) {
    Pieces out;
    // The timer is bound to this coroutine's executor and reused for every pause.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto client = http_client(30s, *pool);
    if (!client) {
        out.error = std::move(client).error();
        co_return out;
    }
    auto response = co_await client->get(std::move(target));
    if (!response) {
        out.error = std::move(response).error();
        co_return out;
    }
    for (;;) {
        auto piece = co_await response->next_piece();
        if (!piece) {
            out.error = std::move(piece).error();
            co_return out;
        }
        if (!*piece) co_return out;
        out.sizes.push_back((*piece)->size());
        out.body.append((*piece)->view());
        if (pause.count() > 0) {
            timer.expires_after(pause);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

// Bytes that do not repeat with any piece size, so a lost, repeated or reordered stretch shows.
std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

TEST_F(HttpClientTest, BodyArrivesWholeInBoundedPiecesAsItComes) {
    // libcurl hands the body over in pieces of at most 16 KiB; the client joins them into pieces of at most 64 KiB,
    // but passes on what has arrived before it waits for more. A slow reader fills the queue between the transfer
    // and the reader again and again, and the transfer must resume each time.
    const std::string large = patterned((1u << 20) + 12345);
    constexpr std::size_t kMaxPiece = 64 * 1024;
    struct Case {
        const char* name;
        HttpAnswer answer;
        // 16 KiB for the all-at-once case proves that libcurl's pieces were joined. 0 elsewhere
        // only requires that some piece is non-empty.
        std::size_t largest_over;  // the largest piece is larger than this
        std::size_t pieces_at_least;
        std::chrono::milliseconds reader_pause = 0ms;  // after each piece
    };
    // The slow drip serves 30 bytes in 6-byte pieces, so two or more pieces show that the client
    // passes on what it has rather than waiting to fill 64 KiB. Four copies make 4243684 bytes,
    // about 64.75 times 64 KiB, hence at least 65 pieces.
    const Case cases[] = {
        {"1 MiB at once", answer(200, large), 16 * 1024, 17},
        {"1 MiB chunked in 40000-byte pieces", drip(answer(200, large, HttpFraming::Chunked), 40'000, 0ms), 0, 17},
        {"a slow drip", drip(answer(200, large.substr(0, 30), HttpFraming::CloseDelimited), 6, 20ms), 0, 2},
        {"4 MiB read slowly", answer(200, large + large + large + large), 0, 65, 1ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& expected = c.answer.body;
        relay_->set_http_answer("/large", c.answer);
        const Pieces got = test::run_async(rt_, read_pieces(&rt_.blocking_pool(), url("/large"), c.reader_pause));
        ASSERT_FALSE(got.error) << got.error->full();
        // A boolean check rather than EXPECT_EQ, so a mismatch prints two sizes instead of
        // megabytes of bytes.
        EXPECT_TRUE(got.body == expected) << "a body of " << got.body.size() << " bytes instead of the "
                                          << expected.size() << " served";
        ASSERT_GE(got.sizes.size(), c.pieces_at_least);
        // Safe to dereference, since the ASSERT_GE above guarantees at least two sizes.
        const std::size_t largest = *std::max_element(got.sizes.begin(), got.sizes.end());
        EXPECT_LE(largest, kMaxPiece);
        EXPECT_GT(largest, c.largest_over);
        EXPECT_EQ(std::count(got.sizes.begin(), got.sizes.end(), 0u), 0) << "no empty piece";
    }
}

TEST(HttpReasonPhrase, StandardPhraseOrUnknown) {
    // The result is the code followed by its reason phrase, or by a placeholder for codes without
    // one.
    EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
    EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
    EXPECT_EQ(http_status_text(999), "999 <unknown status code>");
}

// Timeouts -------------------------------------------------------------------------------------------

TEST_F(HttpClientTest, TotalTimeoutEndsASlowBody) {
    // 200 bytes sent one at a time every 50 ms would take about 10 s. The head arrives in time,
    // but the 300 ms total timeout cuts the body.
    relay_->set_http_answer(relay_standin::kUpdatePath, drip(answer(200, std::string(200, 'x')), 1, 50ms));
    const auto got = get(url(relay_standin::kUpdatePath), 300ms);
    ASSERT_FALSE(got.error) << describe(got);
    ASSERT_TRUE(got.body_error) << describe(got);
    EXPECT_THAT(got.body_error->full(), HasSubstr("timed out"));
    EXPECT_EQ(outcome_of(0), HttpOutcome::PeerGone) << "the connection is closed at the timeout";
}

// The server never answers, so the timeout strikes before the head and lands in error rather than
// body_error.
TEST_F(HttpClientTest, TotalTimeoutEndsAWaitForTheHead) {
    SilentServer server;
    const auto got = get(server.url(), 300ms);
    ASSERT_TRUE(got.error) << describe(got);
    EXPECT_THAT(got.error->full(), HasSubstr("timed out"));
    // The timed-out client must also close its socket, which the server sees as end-of-file.
    EXPECT_TRUE(server.wait_closed(5s));
}

// Redirects -----------------------------------------------------------------------------------------

struct RedirectCase {
    std::string name;
    int hops;                  // redirects in a row before the final answer
    std::string last_location; // where the last hop points; "{origin}" is the stand-in, "{port}" its port
    // The status every hop in the chain answers with.
    unsigned redirect_status;
    bool followed;             // the final answer arrives
    std::string error = {};    // part of the error otherwise
};
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class HttpRedirects : public HttpClientTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(HttpRedirects, FollowedWithinTheRules) {
    const auto& c = GetParam();
    const std::string port = std::to_string(relay_->port());
    std::string last = c.last_location;
    // The counts 8 and 6 are the lengths of "{origin}" and "{port}". Only the first occurrence of
    // each is replaced.
    if (auto at = last.find("{origin}"); at != std::string::npos) last.replace(at, 8, relay_->http_url());
    if (auto at = last.find("{port}"); at != std::string::npos) last.replace(at, 6, port);
    // Chains the hops. For example, with 3 hops /hop/1 points to /hop/2, /hop/2 to /hop/3, and
    // /hop/3 to `last`.
    for (int hop = 1; hop <= c.hops; ++hop) {
        const std::string next = hop == c.hops ? last : "/hop/" + std::to_string(hop + 1);
        relay_->set_http_answer("/hop/" + std::to_string(hop), HttpAnswer::redirect(next, c.redirect_status));
    }
    relay_->set_http_answer("/final", answer(200, kManifest));

    const auto got = get(url("/hop/1"));
    const auto seen = relay_->http_requests();
    if (c.followed) {
        ASSERT_FALSE(got.error) << describe(got);
        EXPECT_EQ(got.status, 200u);
        EXPECT_EQ(got.body, kManifest);
        // One request per hop plus the final one.
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.hops) + 1);
        EXPECT_EQ(seen.back().target, "/final");
    } else {
        ASSERT_TRUE(got.error) << describe(got);
        EXPECT_THAT(got.error->full(), HasSubstr(c.error));
        // A refused redirect must not have led to any request for /final.
        for (const auto& r : seen) EXPECT_NE(r.target, "/final");
    }
}

// Redirecting to localhost on the same port changes the origin but is still followed. Ten hops are
// accepted and an eleventh is refused. Targets with the ftp and file schemes are refused.
INSTANTIATE_TEST_SUITE_P(
    UpdateServer, HttpRedirects,
    ::testing::Values(
        RedirectCase{"SameOrigin302", 1, "/final", 302, true},
        RedirectCase{"SameOrigin308Absolute", 1, "{origin}/final", 308, true},
        RedirectCase{"ForeignOrigin", 1, "http://localhost:{port}/final", 301, true},
        RedirectCase{"TenInARow", 10, "/final", 307, true},
        RedirectCase{"ElevenInARowRefused", 11, "/final", 302, false, "Maximum (10) redirects followed"},
        RedirectCase{"ToFtpRefused", 1, "ftp://127.0.0.1:{port}/final", 302, false, "ftp"},
        RedirectCase{"ToFileRefused", 1, "file:///etc/hostname", 302, false, "file"}),
    [](const auto& param_info) { return param_info.param.name; });

// The body limit -------------------------------------------------------------------------------------

struct LimitCase {
    std::string name;
    HttpAnswer answer;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class HttpBodyLimit : public HttpClientTest, public ::testing::WithParamInterface<LimitCase> {};

// Uses the default manifest limit, which the expected message shows to be 1048576 bytes.
TEST_P(HttpBodyLimit, OverTheLimitFailsNamingItAndEndsTheTransfer) {
    relay_->set_http_answer(relay_standin::kUpdatePath, GetParam().answer);
    const auto got = get(url(relay_standin::kUpdatePath));
    ASSERT_FALSE(got.error) << describe(got);
    ASSERT_TRUE(got.body_error) << describe(got);
    EXPECT_EQ(got.body_error->full(), "answer body larger than 1048576 bytes");
    // Going over the limit closes the connection; the rest of the body is not drained.
    EXPECT_EQ(outcome_of(0), HttpOutcome::PeerGone) << "the server sees the connection closed";
}

// An endless answer keeps repeating 4096 bytes, so only the limit can end it.
HttpAnswer endless(HttpFraming framing) {
    HttpAnswer a = answer(200, std::string(4096, 'e'), framing);
    a.endless = true;
    return a;
}

// Reading the announced 1048577 bytes in 4096-byte pieces every 20 ms would take about 5 s. A
// quick failure therefore comes from the announced length alone.
INSTANTIATE_TEST_SUITE_P(
    UpdateServer, HttpBodyLimit,
    ::testing::Values(LimitCase{"EndlessChunked", endless(HttpFraming::Chunked)},
                      LimitCase{"EndlessCloseDelimited", endless(HttpFraming::CloseDelimited)},
                      // Announced too long: refused without reading, the rest of the body never asked for.
                      LimitCase{"AnnouncedLength", drip(answer(200, std::string((1u << 20) + 1, 'a')), 4096, 20ms)}),
    [](const auto& param_info) { return param_info.param.name; });

// A body of exactly 1 MiB is accepted, so the limit fails only on bodies above it.
TEST_F(HttpClientTest, BodyExactlyAtTheLimitIsRead) {
    relay_->set_http_answer(relay_standin::kUpdatePath, answer(200, std::string(1u << 20, 'a'), HttpFraming::Chunked));
    const auto got = get(url(relay_standin::kUpdatePath));
    ASSERT_TRUE(got.body) << describe(got);
    EXPECT_EQ(got.body->size(), 1u << 20);
}

// Headers ---------------------------------------------------------------------------------------------

TEST_F(HttpClientTest, SendsItsOwnHeadersOnlyAndKeepsNoCookies) {
    // The cookie set on the first answer must not reappear on the request that follows the
    // redirect.
    auto first = HttpAnswer::redirect("/final");
    first.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
    relay_->set_http_answer(relay_standin::kUpdatePath, first);
    relay_->set_http_answer("/final", answer(200, kManifest));
    const auto got = get(url(relay_standin::kUpdatePath));
    ASSERT_TRUE(got.body) << describe(got);

    const auto seen = relay_->http_requests();
    // One request for the redirect and one for /final.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.method, "GET");
        // 11 stands for HTTP/1.1.
        EXPECT_EQ(r.version, 11u);
        EXPECT_EQ(r.header("User-Agent"), "quirn-support/" + std::string(version::kVersion));
        EXPECT_EQ(r.header("Accept"), "*/*");
        // No Accept-Encoding header is sent, so no compressed body is asked for.
        EXPECT_EQ(r.header("Accept-Encoding"), std::nullopt);
        EXPECT_EQ(r.header("Cookie"), std::nullopt);
        EXPECT_EQ(r.header("Upgrade"), std::nullopt);
        // The Host header carries the port as well as the address.
        EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(relay_->port()));
    }
}

// Request errors --------------------------------------------------------------------------------------

struct RequestErrorCase {
    std::string name;
    std::string url;  // "{free}" is a loopback port nothing listens on
    std::string error;
};
void PrintTo(const RequestErrorCase& c, std::ostream* os) { *os << c.name; }

class HttpRequestErrors : public HttpClientTest, public ::testing::WithParamInterface<RequestErrorCase> {};

TEST_P(HttpRequestErrors, FailBeforeTheHead) {
    std::string target = GetParam().url;
    // "{free}" is six characters, replaced by a port nothing listens on.
    if (auto at = target.find("{free}"); at != std::string::npos) {
        target.replace(at, 6, std::to_string(test::free_port()));
    }
    const auto got = get(target);
    ASSERT_TRUE(got.error) << describe(got);
    EXPECT_THAT(got.error->full(), HasSubstr(GetParam().error));
}

// NotAUrl fails with the client's own message. The other two cases fail with libcurl's wording.
INSTANTIATE_TEST_SUITE_P(
    UpdateServer, HttpRequestErrors,
    ::testing::Values(RequestErrorCase{"ConnectionRefused", "http://127.0.0.1:{free}/api/client/update",
                                       "Couldn't connect to server"},
                      RequestErrorCase{"NotAUrl", "no url at all", "invalid request url"},
                      RequestErrorCase{"OtherScheme", "ftp://127.0.0.1:{free}/x", "ftp"}),
    [](const auto& param_info) { return param_info.param.name; });

// Proxies ----------------------------------------------------------------------------------------------

struct ProxyCase {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;  // "{proxy}" is the scripted proxy's URL
    std::string host;                                      // of the request URL
    bool proxied;
};
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class HttpProxyChoice : public HttpClientTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(HttpProxyChoice, TheProjectsChoiceOnly) {
    const auto& c = GetParam();
    // The proxy answers everything with a fixed 7-byte body, so the body shows which route the
    // request took.
    test::ScriptedProxy proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
    for (const auto& [name, value] : c.env) set_env(name, value == "{proxy}" ? proxy.url() : value);
    relay_->set_update_manifest(kManifest);
    const std::string target = url(relay_standin::kUpdatePath, c.host);

    const auto got = get(target);
    ASSERT_TRUE(got.body) << describe(got);
    if (c.proxied) {
        EXPECT_EQ(*got.body, "proxied");
        EXPECT_THAT(proxy.request(), HasSubstr("GET " + target + " HTTP/1.1\r\n"));
        EXPECT_TRUE(relay_->http_requests().empty());
    } else {
        EXPECT_EQ(*got.body, kManifest);
        // An empty string means no request reached the proxy.
        EXPECT_EQ(proxy.request(), "");
        EXPECT_EQ(relay_->http_requests().size(), 1u);
    }
}

// HTTPS_PROXY is ignored for a plain http URL, and NO_PROXY set to "*" excludes every host.
INSTANTIATE_TEST_SUITE_P(
    UpdateServer, HttpProxyChoice,
    ::testing::Values(
        // [::ffff:127.0.0.1] is loopback but not on the never-proxied list.
        ProxyCase{"UpperCaseHttpProxy", {{"HTTP_PROXY", "{proxy}"}}, "[::ffff:127.0.0.1]", true},
        ProxyCase{"LowerCaseHttpProxy", {{"http_proxy", "{proxy}"}}, "[::ffff:127.0.0.1]", true},
        ProxyCase{"AllProxy", {{"ALL_PROXY", "{proxy}"}}, "[::ffff:127.0.0.1]", true},
        ProxyCase{"HttpsProxyOnlyForHttps", {{"HTTPS_PROXY", "{proxy}"}}, "[::ffff:127.0.0.1]", false},
        // The lower-case spelling, which libcurl would also read on its own.
        ProxyCase{"LoopbackAddressNeverProxied", {{"http_proxy", "{proxy}"}}, "127.0.0.1", false},
        ProxyCase{"LocalhostNeverProxied", {{"http_proxy", "{proxy}"}}, "localhost", false},
        ProxyCase{"NoProxyExcludes", {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "*"}}, "[::ffff:127.0.0.1]", false},
        // NO_PROXY comes first here, no_proxy first in libcurl: it must not read either itself.
        ProxyCase{"LibcurlReadsNoEnvironment",
                  {{"http_proxy", "{proxy}"}, {"NO_PROXY", "*"}, {"no_proxy", "example.invalid"}},
                  "[::ffff:127.0.0.1]", false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(HttpClientTest, ThroughTinyproxy) {
    // A real proxy, recognised by the Via header it adds to the forwarded request.
    test::Tinyproxy proxy;
    set_env("HTTP_PROXY", proxy.url());
    relay_->set_update_manifest(kManifest);
    const auto got = get(url(relay_standin::kUpdatePath, "[::ffff:127.0.0.1]"));
    ASSERT_TRUE(got.body) << describe(got) << "\n" << proxy.log();
    EXPECT_EQ(*got.body, kManifest);
    const auto seen = relay_->http_requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0].header("Via").value_or(""), HasSubstr("tinyproxy")) << "the request came through the proxy";
}

// For https, the client tunnels through the proxy with CONNECT. The added anchor lets the
// handshake inside the tunnel verify, and TearDown removes it.
TEST_F(HttpClientTest, ThroughTinyproxyWithTls) {
    relay_standin::Options options;
    options.tls = true;
    auto secure = RelayStandin::start(std::move(options));
    ASSERT_TRUE(secure) << secure.error().full();
    (*secure)->set_update_manifest(kManifest);
    ASSERT_TRUE(trust_anchors::add_extra_anchor_pem((*secure)->ca_pem()));
    test::Tinyproxy proxy;
    set_env("HTTPS_PROXY", proxy.url());

    // This host spelling keeps the request off the never-proxied list.
    const auto got = get((*secure)->http_url("[::ffff:127.0.0.1]") + relay_standin::kUpdatePath);
    ASSERT_TRUE(got.body) << describe(got) << "\n" << proxy.log();
    // The proxy's answer to CONNECT (200, no length) is not the answer.
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.content_length, kManifest.size());
    EXPECT_EQ(*got.body, kManifest);
    EXPECT_THAT(proxy.log(), HasSubstr("CONNECT"));
}

// TLS ----------------------------------------------------------------------------------------------------

enum class Trust : std::uint8_t { TestHook, SystemEnvironmentOnly, Nothing };

struct TlsCase {
    std::string name;
    Trust trust;
    bool ok;
};
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class HttpTls : public HttpClientTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(HttpTls, OnlyTheCompiledRootsAndTheTestHookAreTrusted) {
    const auto& c = GetParam();
    relay_standin::Options options;
    options.tls = true;
    auto secure = RelayStandin::start(std::move(options));
    ASSERT_TRUE(secure) << secure.error().full();
    (*secure)->set_update_manifest(kManifest);
    // The CA file is written in every case, but only the environment case points anything at it.
    test::TempDir dir;
    const auto ca_file = dir.path() / "ca.pem";
    test::write_file(ca_file, (*secure)->ca_pem());
    if (c.trust == Trust::TestHook) {
        ASSERT_TRUE(trust_anchors::add_extra_anchor_pem((*secure)->ca_pem()));
    }
    if (c.trust == Trust::SystemEnvironmentOnly) {
        // Where OpenSSL's default store and the curl program look: neither may count.
        set_env("SSL_CERT_FILE", ca_file.string());
        set_env("SSL_CERT_DIR", dir.path().string());
        set_env("CURL_CA_BUNDLE", ca_file.string());
    }

    const auto got = get((*secure)->http_url() + relay_standin::kUpdatePath);
    if (c.ok) {
        ASSERT_TRUE(got.body) << describe(got);
        EXPECT_EQ(*got.body, kManifest);
    } else {
        ASSERT_TRUE(got.error) << describe(got);
        EXPECT_THAT(got.error->full(), HasSubstr("certificate"));
        EXPECT_TRUE((*secure)->http_requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(UpdateServer, HttpTls,
                         ::testing::Values(TlsCase{"TestAuthorityThroughTheHook", Trust::TestHook, true},
                                           TlsCase{"TestAuthorityOnlyInTheEnvironment", Trust::SystemEnvironmentOnly,
                                                   false},
                                           TlsCase{"UnknownAuthority", Trust::Nothing, false}),
                         [](const auto& param_info) { return param_info.param.name; });

// Abandoned transfers ---------------------------------------------------------------------------------

// Reads the answer to `url` piece by piece until aborted; `first_piece` is set once a piece arrived.
asio::awaitable<void> read_until_aborted(asio::thread_pool* pool, std::string target,
                                         std::shared_ptr<std::promise<void>> first_piece) {
    // Returns quietly on any failure. Only the first piece is signalled.
    auto client = http_client(30s, *pool);
    if (!client) co_return;
    auto response = co_await client->get(std::move(target));
    if (!response) co_return;
    bool told = false;
    for (;;) {
        auto piece = co_await response->next_piece();
        if (!piece || !*piece) co_return;
        // The `told` guard matters because calling set_value a second time on a promise throws.
        if (!told) first_piece->set_value();
        told = true;
    }
}

TEST_F(HttpClientTest, AbortedTaskEndsTheTransferMidBody) {
    // An endless drip of 16 bytes every 20 ms never finishes on its own, so only the abort can end
    // it.
    HttpAnswer slow = drip(answer(200, std::string(64, 's'), HttpFraming::Chunked), 16, 20ms);
    slow.endless = true;
    relay_->set_http_answer(relay_standin::kUpdatePath, slow);
    auto first_piece = std::make_shared<std::promise<void>>();
    auto arrived = first_piece->get_future();
    auto task = async::Task::spawn(rt_.executor(),
                                   read_until_aborted(&rt_.blocking_pool(), url(relay_standin::kUpdatePath), first_piece));
    // Waiting for a piece first makes the abort land mid-body.
    ASSERT_EQ(arrived.wait_for(10s), std::future_status::ready);

    task.abort();
    EXPECT_EQ(outcome_of(0), HttpOutcome::PeerGone) << "the server sees the connection closed";
    // The task must also finish joining within 5 s after the abort.
    EXPECT_TRUE(test::run_async(rt_, task.join(5s)));
}

TEST_F(HttpClientTest, AbortedTaskEndsTheWaitForTheHead) {
    SilentServer server;
    auto unused = std::make_shared<std::promise<void>>();
    auto task = async::Task::spawn(rt_.executor(), read_until_aborted(&rt_.blocking_pool(), server.url(), unused));
    // The abort comes only once the request has reached the server, so the client is waiting for
    // the head.
    ASSERT_TRUE(server.wait_request(10s));

    task.abort();
    EXPECT_TRUE(server.wait_closed(5s)) << "the server sees the connection closed";
    EXPECT_TRUE(test::run_async(rt_, task.join(5s)));
}

// Returns the status and then drops the response without reading the body. It returns 0 on any
// failure.
asio::awaitable<unsigned> status_only(asio::thread_pool* pool, std::string target) {
    auto client = http_client(30s, *pool);
    if (!client) co_return 0;
    auto response = co_await client->get(std::move(target));
    co_return response ? response->status() : 0;
}

// Dropping a response whose body never ends must close the connection rather than read the body to
// its end.
TEST_F(HttpClientTest, DroppedResponseEndsTheTransfer) {
    HttpAnswer missing = endless(HttpFraming::Chunked);
    missing.status = 404;
    relay_->set_http_answer(relay_standin::kUpdatePath, missing);
    EXPECT_EQ(test::run_async(rt_, status_only(&rt_.blocking_pool(), url(relay_standin::kUpdatePath))), 404u);
    EXPECT_EQ(outcome_of(0), HttpOutcome::PeerGone) << "the body is not read to its end";
}

}  // namespace
}  // namespace quirn::updater
