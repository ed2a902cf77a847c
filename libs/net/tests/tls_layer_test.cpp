// TLS under the WebSocket stream: messages of every size both ways at once, records filled whole, a key update the
// peer asks for answered while this side only reads, and how the peer's end shows (close_notify or none).
#include "quirn/net/detail/tls_layer.hpp"

#include "websocket_pair.hpp"

#include "quirn/base/async/timeout.hpp"
#include "quirn/relay_standin/test_pki.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/trust_anchors.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>

namespace quirn::websocket {
namespace {

using detail::TlsLayer;
using test::run_async;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A wait for what loopback delivers within milliseconds fails the test, naming what it waited for, once this has
// passed: well inside run_async's limit, which aborts the program.
constexpr auto kPatience = std::chrono::milliseconds(10'000);

// Waits, a tick at a time, until `done()`; false, with a failed test naming `what`, once kPatience passed first.
asio::awaitable<bool> until(std::function<bool()> done, std::string_view what) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "not within " << kPatience.count() << " ms: " << what;
            co_return false;
        }
        tick.expires_after(std::chrono::milliseconds(1));
        co_await tick.async_wait(kTuple);
    }
    co_return true;
}

// Whether `op` ended within kPatience; if not, it is called off and the test fails naming `what`.
asio::awaitable<bool> within_patience(asio::awaitable<void> op, std::string_view what) {
    const bool ended = co_await async::with_timeout(std::move(op), kPatience);
    if (!ended) ADD_FAILURE() << "not within " << kPatience.count() << " ms: " << what;
    co_return ended;
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
    return Bytes::from(std::move(s));
}

class TlsLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = relay_standin::make_loopback_pki();
        ASSERT_TRUE(made) << made.error().full();
        pki = std::move(*made);
        ASSERT_TRUE(trust_anchors::add_extra_anchor_pem(pki.ca_cert_pem));
        auto server = ws_server::make_tls_server(pki.server_cert_pem, pki.server_key_pem);
        ASSERT_TRUE(server) << server.error().full();
        tls_server = std::move(*server);

        server_ctx.use_certificate_chain(asio::buffer(pki.server_cert_pem));
        server_ctx.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
        client_ctx.set_verify_mode(asio::ssl::verify_none);
    }
    void TearDown() override { trust_anchors::clear_extra_anchors(); }

    struct Layers {
        std::optional<TlsLayer> client;
        std::optional<TlsLayer> server;
    };

    // Two layers over one loopback connection, their handshake done.
    Layers layers() {
        return run_async(rt, [this]() -> asio::awaitable<Layers> {
            const auto ex = co_await asio::this_coro::executor;
            tcp::socket a(fresh_strand(ex));
            tcp::socket b(fresh_strand(ex));
            co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
            co_await acceptor.async_accept(b, asio::use_awaitable);
            auto client = TlsLayer::make(std::move(a), client_ctx, TlsLayer::Role::Client);
            auto server = TlsLayer::make(std::move(b), server_ctx, TlsLayer::Role::Server);
            EXPECT_TRUE(client && server);
            Layers out;
            if (!client || !server) co_return out;
            auto [cec, sec] = co_await (client->handshake() && server->handshake());
            EXPECT_FALSE(cec) << cec.message();
            EXPECT_FALSE(sec) << sec.message();
            out.client.emplace(std::move(*client));
            out.server.emplace(std::move(*server));
            co_return out;
        }());
    }

    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    tcp::acceptor acceptor{rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    relay_standin::TestPki pki;
    std::shared_ptr<const ws_server::TlsServer> tls_server;
    asio::ssl::context server_ctx{asio::ssl::context::tls_server};
    asio::ssl::context client_ctx{asio::ssl::context::tls_client};
};

TEST_F(TlsLayerTest, MessagesOfEverySizeCrossBothWaysAtOnceAndTheCloseArrives) {
    auto opened = run_async(rt, test::open_ws_pair(acceptor, acceptor.local_endpoint().port(), Limits{}, tls_server));
    ASSERT_TRUE(opened) << opened.error().full();
    test::WsPair pair = std::move(*opened);
    // Around a record, a socket read and a write piece, and a message of many write pieces.
    const std::vector<std::size_t> sizes{0,       1,       16383,         16384, 16385, 131072 - 14, 262145,
                                         300001, 2u << 20, (2u << 20) + 3};
    auto send_all = [&](Sender sender, std::uint8_t seed) -> asio::awaitable<Result<void>> {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto sent = co_await sender.send(Message::binary(pattern(sizes[i], static_cast<std::uint8_t>(seed + i))));
            if (!sent) co_return std::move(sent).error();
        }
        co_return ok();
    };
    auto receive_all = [&](Receiver receiver, std::uint8_t seed) -> asio::awaitable<Result<void>> {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto m = co_await receiver.recv();
            if (!m) co_return std::move(m).error();
            if (!*m) co_return Error("stream ended after " + std::to_string(i) + " messages");
            const Bytes want = pattern(sizes[i], static_cast<std::uint8_t>(seed + i));
            if ((*m)->kind != MessageKind::Binary || (*m)->data.view() != want.view()) {
                co_return Error("message " + std::to_string(i) + " of " + std::to_string(sizes[i]) +
                                " bytes arrived as " + std::to_string((*m)->data.size()) + " other bytes");
            }
        }
        co_return ok();
    };
    auto [up, down, got_up, got_down] = run_async(
        rt, [&]() -> asio::awaitable<std::tuple<Result<void>, Result<void>, Result<void>, Result<void>>> {
            co_return co_await (send_all(pair.client.sender, 1) && send_all(pair.server.sender, 7) &&
                                receive_all(pair.server.receiver, 1) && receive_all(pair.client.receiver, 7));
        }());
    EXPECT_TRUE(up) << up.error().full();
    EXPECT_TRUE(down) << down.error().full();
    EXPECT_TRUE(got_up) << got_up.error().full();
    EXPECT_TRUE(got_down) << got_down.error().full();

    // The close handshake over TLS: the server sees the code, the client the answer, and neither an error.
    auto closed = run_async(rt, pair.client.sender.send(Message::close(1000, "bye")));
    EXPECT_TRUE(closed) << closed.error().full();
    auto at_server = run_async(rt, pair.server.receiver.recv());
    ASSERT_TRUE(at_server) << at_server.error().full();
    ASSERT_TRUE(*at_server);
    EXPECT_EQ((*at_server)->kind, MessageKind::Close);
    EXPECT_EQ((*at_server)->close_code, std::optional<std::uint16_t>(1000));
    EXPECT_EQ((*at_server)->data.view(), "bye");
    auto at_client = run_async(rt, pair.client.receiver.recv());
    ASSERT_TRUE(at_client) << at_client.error().full();
    ASSERT_TRUE(*at_client);
    EXPECT_EQ((*at_client)->kind, MessageKind::Close);
}

// The plaintext length of every application record a connection receives, from its headers.
struct RecordLengths {
    std::mutex mutex;
    std::vector<std::size_t> lengths;
    static void callback(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
        if (write_p != 0 || content_type != SSL3_RT_HEADER || len < 5) return;
        const auto* h = static_cast<const std::uint8_t*>(buf);
        if (h[0] != SSL3_RT_APPLICATION_DATA) return;
        auto* self = static_cast<RecordLengths*>(arg);
        std::lock_guard lock(self->mutex);
        self->lengths.push_back((std::size_t{h[3]} << 8) | h[4]);
    }
};

TEST_F(TlsLayerTest, OneWriteFillsWholeRecordsAndOnlyItsLastIsShorter) {
    Layers l = layers();
    ASSERT_TRUE(l.client && l.server);
    RecordLengths seen;
    SSL_set_msg_callback(l.server->native_handle(), &RecordLengths::callback);
    SSL_set_msg_callback_arg(l.server->native_handle(), &seen);
    // A frame head before its payload, as a WebSocket writes them: the head does not get a record of its own.
    const Bytes head = pattern(14, 3);
    const Bytes body = pattern(6 * TlsLayer::kRecord + 1000, 5);
    auto [wrote, read] = run_async(rt, [&]() -> asio::awaitable<std::tuple<std::size_t, std::size_t>> {
        const std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                                      asio::buffer(body.data(), body.size())};
        std::vector<std::uint8_t> into(head.size() + body.size());
        auto [w, r] = co_await (asio::async_write(*l.client, parts, asio::use_awaitable) &&
                                asio::async_read(*l.server, asio::buffer(into), asio::use_awaitable));
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(into.data()), head.size()), head.view());
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(into.data()) + head.size(), body.size()),
                  body.view());
        co_return std::tuple{w, r};
    }());
    EXPECT_EQ(wrote, head.size() + body.size());
    EXPECT_EQ(read, head.size() + body.size());
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.lengths.size(), 7u);
    for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(seen.lengths[i], seen.lengths[0]) << "record " << i;
    EXPECT_LT(seen.lengths[6], seen.lengths[0]);
}

TEST_F(TlsLayerTest, KeyUpdateThePeerAsksForIsAnsweredAndBothWaysGoOn) {
    Layers l = layers();
    ASSERT_TRUE(l.client && l.server);
    if (SSL_version(l.server->native_handle()) != TLS1_3_VERSION) GTEST_SKIP() << "no TLS 1.3";
    std::atomic<bool> answered{false};
    SSL_set_msg_callback(l.server->native_handle(), [](int write_p, int, int type, const void* buf, std::size_t len,
                                                       SSL*, void* arg) {
        if (write_p == 0 && type == SSL3_RT_HANDSHAKE && len > 0 &&
            static_cast<const std::uint8_t*>(buf)[0] == SSL3_MT_KEY_UPDATE) {
            static_cast<std::atomic<bool>*>(arg)->store(true);
        }
    });
    SSL_set_msg_callback_arg(l.server->native_handle(), &answered);
    ASSERT_EQ(SSL_key_update(l.server->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);

    auto result = run_async(rt, [&]() -> asio::awaitable<Result<void>> {
        // The server's write carries its key update; the client's answer goes out ahead of its next write.
        std::array<char, 4> ping{};
        auto [sec, sn, g] = co_await (asio::async_write(*l.server, asio::buffer(std::string_view("ping")), kTuple) &&
                                      asio::async_read(*l.client, asio::buffer(ping), kTuple));
        if (sec || std::get<0>(g) || std::string_view(ping.data(), ping.size()) != "ping") {
            co_return Error("ping failed");
        }
        std::array<char, 4> pong{};
        auto [pec, pn, r] = co_await (asio::async_write(*l.client, asio::buffer(std::string_view("pong")), kTuple) &&
                                      asio::async_read(*l.server, asio::buffer(pong), kTuple));
        if (pec || std::get<0>(r) || std::string_view(pong.data(), pong.size()) != "pong") {
            co_return Error("pong failed");
        }
        if (!answered) co_return Error("the key update was not answered");
        // Both ways still work with the new keys.
        const Bytes big = pattern(300001, 9);
        std::vector<std::uint8_t> back(big.size());
        std::vector<std::uint8_t> forth(big.size());
        auto [wec, wn, b] =
            co_await (asio::async_write(*l.client, asio::buffer(big.data(), big.size()), kTuple) &&
                      asio::async_read(*l.server, asio::buffer(back), kTuple));
        auto [fec, fn, f] =
            co_await (asio::async_write(*l.server, asio::buffer(big.data(), big.size()), kTuple) &&
                      asio::async_read(*l.client, asio::buffer(forth), kTuple));
        const auto view = [](const std::vector<std::uint8_t>& v) {
            return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
        };
        if (wec || fec || std::get<0>(b) || std::get<0>(f) || view(back) != big.view() || view(forth) != big.view()) {
            co_return Error("data after the key update failed");
        }
        co_return ok();
    }());
    EXPECT_TRUE(result) << result.error().full();
}

// A record that does not decrypt fails the read, and the alert OpenSSL writes for it reaches the peer although this
// side never writes again: the peer learns why instead of seeing the connection cut.
TEST_F(TlsLayerTest, ARecordThatDoesNotDecryptIsAnsweredWithAnAlertFromTheRead) {
    Layers l = layers();
    ASSERT_TRUE(l.client && l.server);
    auto [client_ec, server_ec] = run_async(rt, [&]() -> asio::awaitable<std::tuple<error_code, error_code>> {
        std::vector<std::uint8_t> forged{SSL3_RT_APPLICATION_DATA, 3, 3, 0, 32};
        forged.resize(forged.size() + 32, 0x41);
        auto [fec, fn] = co_await asio::async_write(l.server->next_layer(), asio::buffer(forged), kTuple);
        EXPECT_FALSE(fec);
        std::array<char, 16> buf{};
        auto [cec, cn] = co_await l.client->async_read_some(asio::buffer(buf), kTuple);
        l.client->next_layer().close();
        auto [sec, sn] = co_await l.server->async_read_some(asio::buffer(buf), kTuple);
        co_return std::tuple{cec, sec};
    }());
    EXPECT_EQ(client_ec.category(), asio::error::get_ssl_category()) << client_ec.message();
    EXPECT_EQ(server_ec.category(), asio::error::get_ssl_category()) << server_ec.message();
    EXPECT_NE(server_ec.message().find("alert"), std::string::npos) << server_ec.message();
}

// A peer that keeps asking for key updates but takes none of our bytes: while our write is held by it, the answers
// queued behind that write stay bounded, as the read takes no more of its records until the write has gone out. When
// the peer then goes, the read ends too: it does not try to send those answers on the socket whose write failed.
TEST_F(TlsLayerTest, AnswersQueuedBehindAWriteThePeerDoesNotTakeStayBounded) {
    Layers l = layers();
    ASSERT_TRUE(l.client && l.server);
    if (SSL_version(l.server->native_handle()) != TLS1_3_VERSION) GTEST_SKIP() << "no TLS 1.3";
    // Far more than the sockets hold, made small: the client never reads.
    l.client->next_layer().set_option(asio::socket_base::receive_buffer_size(16384));
    l.server->next_layer().set_option(asio::socket_base::send_buffer_size(16384));
    const std::vector<std::uint8_t> big(8u << 20);
    constexpr int kRoundsPastTheBound = 200;
    auto [most, past] = run_async(rt, [&]() -> asio::awaitable<std::tuple<std::size_t, int>> {
        bool server_read_ended = false;
        auto server_write = [&]() -> asio::awaitable<void> {
            auto [ec, n] = co_await asio::async_write(*l.server, asio::buffer(big), kTuple);
            (void)ec;
            (void)n;
        };
        auto server_read = [&]() -> asio::awaitable<void> {
            std::array<char, 4096> buf{};
            for (;;) {
                auto [ec, n] = co_await l.server->async_read_some(asio::buffer(buf), kTuple);
                if (ec) break;
            }
            server_read_ended = true;
        };
        auto client_asks = [&]() -> asio::awaitable<std::tuple<std::size_t, int>> {
            SSL* c = l.client->native_handle();
            std::size_t queued = 0;
            int rounds = 0;  // since the server's queue first reached the bound
            while (rounds < kRoundsPastTheBound && !server_read_ended) {
                // Key updates, each asking for the server's, and one byte of data (OpenSSL takes a few dozen key
                // updates in a row at most).
                for (int k = 0; k < 30; ++k) {
                    ERR_clear_error();
                    if (SSL_key_update(c, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(c) != 1) break;
                }
                auto [ec, n] = co_await asio::async_write(*l.client, asio::buffer(std::string_view("x")), kTuple);
                if (ec) break;
                queued = std::max(queued, l.server->queued_output());
                if (queued >= TlsLayer::kHeldOutput) ++rounds;
            }
            l.client->next_layer().close();  // ends the server's write and read
            co_return std::tuple{queued, rounds};
        };
        co_return co_await (server_write() && server_read() && client_asks());
    }());
    EXPECT_EQ(past, kRoundsPastTheBound);
    // Past the bound, at most what OpenSSL had read ahead before it (one buffer of records) is answered.
    EXPECT_LT(most, TlsLayer::kHeldOutput + (40u << 10));
}

// Queues in the client's layer, without touching its socket, `groups` runs of key updates that each ask for the
// server's, every run closed by one byte of data (OpenSSL takes a few dozen key updates in a row at most).
bool queue_key_update_requests(SSL* client, int groups) {
    for (int g = 0; g < groups; ++g) {
        for (int k = 0; k < 30; ++k) {
            ERR_clear_error();
            if (SSL_key_update(client, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(client) != 1) return false;
        }
        std::size_t written = 0;
        if (SSL_write_ex(client, "x", 1, &written) != 1) return false;
    }
    return true;
}

// Once a socket write failed, no write follows on that socket: what a read then owes the peer (here the answers to
// its key updates) is not kept, however long the peer goes on asking.
TEST_F(TlsLayerTest, AfterAFailedWriteAReadKeepsNoAnswersForThePeer) {
    Layers l = layers();
    ASSERT_TRUE(l.client && l.server);
    if (SSL_version(l.server->native_handle()) != TLS1_3_VERSION) GTEST_SKIP() << "no TLS 1.3";
    constexpr int kGroups = 10;
    ASSERT_TRUE(queue_key_update_requests(l.client->native_handle(), kGroups));
    auto [write_ec, flush_ec, read_ec, got] =
        run_async(rt, [&]() -> asio::awaitable<std::tuple<error_code, error_code, error_code, std::size_t>> {
            // The server's own side is shut: its write fails, while the client may still send.
            l.server->next_layer().shutdown(tcp::socket::shutdown_send);
            auto [wec, wn] = co_await asio::async_write(*l.server, asio::buffer(std::string_view("ping")), kTuple);
            auto [fec, fn] = co_await l.client->async_write_some(asio::const_buffer(), kTuple);
            std::array<char, kGroups> data{};
            auto [rec, rn] = co_await asio::async_read(*l.server, asio::buffer(data), kTuple);
            co_return std::tuple{wec, fec, rec, rn};
        }());
    ASSERT_TRUE(write_ec) << "the server's write should have failed";
    ASSERT_FALSE(flush_ec) << flush_ec.message();
    ASSERT_FALSE(read_ec) << read_ec.message();
    ASSERT_EQ(got, static_cast<std::size_t>(kGroups));
    EXPECT_EQ(l.server->queued_output(), 0u);
}

// Bytes `socket` has been given that its peer has not acknowledged yet, sent or not.
std::size_t unacknowledged(tcp::socket& socket) {
    int n = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &n) != 0) {
        ADD_FAILURE() << "SIOCOUTQ: " << std::strerror(errno);
        return 0;
    }
    return static_cast<std::size_t>(n);
}

// Answers to the peer's key updates that wait behind a write the peer does not take go with that write when it fails:
// the teardown, Beast's asynchronous one and its blocking one alike, writes none of them. The write is called off
// through its cancellation slot, which the layer takes as any failed socket write, while the socket itself stays
// whole: whatever the teardown gave it would reach the peer, which first takes everything that had left before.
TEST_F(TlsLayerTest, AnswersQueuedBehindAFailedWriteAreNotSentAtTheTeardown) {
    struct Case {
        const char* name;
        bool blocking;  // the teardown Beast's blocking close runs, else its asynchronous one
    };
    for (const Case c : {Case{"AsynchronousTeardown", false}, Case{"BlockingTeardown", true}}) {
        SCOPED_TRACE(c.name);
        Layers l = layers();
        ASSERT_TRUE(l.client && l.server);
        if (SSL_version(l.server->native_handle()) != TLS1_3_VERSION) GTEST_SKIP() << "no TLS 1.3";
        // The client does not read: the server's write is held.
        l.client->next_layer().set_option(asio::socket_base::receive_buffer_size(16384));
        l.server->next_layer().set_option(asio::socket_base::send_buffer_size(16384));
        constexpr int kGroups = 10;  // answers short of kHeldOutput: the server's read ends with the data
        ASSERT_TRUE(queue_key_update_requests(l.client->native_handle(), kGroups));

        const std::vector<std::uint8_t> big(8u << 20);
        error_code write_ec;
        error_code read_ec;
        std::size_t queued_behind = 0;   // the server's answers queued behind its held write
        std::size_t queued_after = 0;    // the same once that write has failed
        std::size_t after_teardown = 0;  // bytes the client received from the teardown on
        bool ended = false;              // the client saw the end of the server's TCP stream
        asio::cancellation_signal call_off;
        auto server_write = [&]() -> asio::awaitable<void> {
            auto token = asio::bind_cancellation_slot(call_off.slot(), kTuple);
            auto [ec, n] = co_await asio::async_write(*l.server, asio::buffer(big), std::move(token));
            write_ec = ec;
            (void)n;
        };
        auto answers_then_failure = [&]() -> asio::awaitable<void> {
            auto answers = [&]() -> asio::awaitable<void> {
                auto [fec, fn] = co_await l.client->async_write_some(asio::const_buffer(), kTuple);
                EXPECT_FALSE(fec) << fec.message();
                std::array<char, kGroups> data{};
                auto [rec, rn] = co_await asio::async_read(*l.server, asio::buffer(data), kTuple);
                read_ec = rec;
                queued_behind = l.server->queued_output();
            };
            auto answered = answers();
            co_await within_patience(std::move(answered), "the server reads the data behind the key updates");
            call_off.emit(asio::cancellation_type::terminal);  // the held write fails
        };
        auto run = [&]() -> asio::awaitable<void> {
            co_await (server_write() && answers_then_failure());
            queued_after = l.server->queued_output();
            if (!write_ec || read_ec || queued_behind == 0) co_return;
            // The client takes every byte the server's socket had been given, then ends its own side. They are all in
            // the client's socket once the server's has none unacknowledged, but the client's system may hold back
            // the acknowledgement of the last ones a while (a delayed ACK) with nothing more to read: the client
            // takes what has arrived until that condition holds, rather than wait in a read for bytes that may not
            // come.
            tcp::socket& client = l.client->next_layer();
            std::array<char, 16384> buf{};
            error_code drain_ec;
            std::function<bool()> taken_all = [&] {
                // Looked at first: once nothing is unacknowledged, what the client is still to read is in its socket.
                const bool acknowledged = unacknowledged(l.server->next_layer()) == 0;
                while (!drain_ec && client.available(drain_ec) > 0) client.read_some(asio::buffer(buf), drain_ec);
                return acknowledged || drain_ec;
            };
            const bool taken = co_await until(std::move(taken_all), "the client took all the server's socket had");
            if (!taken) co_return;
            if (drain_ec) {
                ADD_FAILURE() << "client read before the teardown: " << drain_ec.message();
                co_return;
            }
            client.shutdown(tcp::socket::shutdown_send);
            if (c.blocking) {
                // It waits for nothing but the end of the client's stream, which is already on its way.
                error_code tec;
                teardown(boost::beast::role_type::server, *l.server, tec);
            } else {
                auto server_teardown = [&]() -> asio::awaitable<void> {
                    auto [tec] = co_await async_teardown(boost::beast::role_type::server, *l.server, kTuple);
                    (void)tec;
                };
                auto torn_down = server_teardown();
                const bool ended_in_time = co_await within_patience(std::move(torn_down), "the server's teardown");
                if (!ended_in_time) co_return;
            }
            auto read_to_end = [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kTuple);
                    after_teardown += n;
                    if (ec) {
                        ended = ec == asio::error::eof;
                        co_return;
                    }
                }
            };
            auto read_after = read_to_end();
            co_await within_patience(std::move(read_after), "the client reads to the end of the server's stream");
        };
        // On the server's strand, so the server's queue is looked at between its operations' steps.
        run_async(rt, asio::co_spawn(l.server->get_executor(), run, asio::use_awaitable));
        ASSERT_TRUE(write_ec) << "the server's write should have failed";
        ASSERT_FALSE(read_ec) << read_ec.message();
        ASSERT_GT(queued_behind, 0u) << "the answers queue behind the held write";
        EXPECT_EQ(queued_after, 0u) << "dropped with the write that failed";
        EXPECT_TRUE(ended) << "the teardown ends the server's TCP stream";
        EXPECT_EQ(after_teardown, 0u) << "bytes written at the teardown";
    }
}

// The peer has sent a burst of key-update requests many times the bound before the server reads at all, while the
// server's write is held by the peer, which takes none of its bytes: the whole burst comes in with one socket read,
// and the answers queued behind the write stay bounded within it, not only between socket reads.
TEST_F(TlsLayerTest, AnswersToABurstTakenInOneSocketReadStayBounded) {
    // Room in the server's socket for the whole burst before it reads (an accepted socket has the listener's).
    acceptor.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    Layers l = layers();
    ASSERT_TRUE(l.client && l.server);
    if (SSL_version(l.server->native_handle()) != TLS1_3_VERSION) GTEST_SKIP() << "no TLS 1.3";
    // The client never reads: the server's write is held.
    l.client->next_layer().set_option(asio::socket_base::receive_buffer_size(16384));
    l.server->next_layer().set_option(asio::socket_base::send_buffer_size(16384));
    constexpr int kGroups = 150;
    ASSERT_TRUE(queue_key_update_requests(l.client->native_handle(), kGroups));
    const std::size_t burst = l.client->queued_output();
    ASSERT_GT(burst, 6 * TlsLayer::kHeldOutput);
    ASSERT_LT(burst, TlsLayer::kReadPiece);  // one socket read takes it whole

    const std::vector<std::uint8_t> big(8u << 20);
    std::size_t most = 0;  // the most the server had queued
    std::size_t got = 0;   // data bytes the server read, one per run of requests
    auto server_write = [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await asio::async_write(*l.server, asio::buffer(big), kTuple);
        (void)ec;
        (void)n;
    };
    auto server_read = [&]() -> asio::awaitable<void> {
        std::array<char, 4096> buf{};
        for (;;) {
            auto [ec, n] = co_await l.server->async_read_some(asio::buffer(buf), kTuple);
            if (ec) break;
            got += n;
            most = std::max(most, l.server->queued_output());
        }
    };
    auto server_unread = [&] {
        error_code ec;
        const std::size_t n = l.server->next_layer().available(ec);
        return ec ? 0 : n;
    };
    auto client_bursts = [&]() -> asio::awaitable<void> {
        auto [fec, fn] = co_await l.client->async_write_some(asio::const_buffer(), kTuple);
        EXPECT_FALSE(fec) << fec.message();
        const bool flushed = !fec;
        std::function<bool()> arrived = [&] { return !flushed || server_unread() >= burst; };
        co_await until(std::move(arrived), "the whole burst in the server's socket");
        // The whole burst is in the server's socket: now the server reads. It has done so when it has read every
        // request, or when it takes no more of them: its socket emptied and the answers at the bound.
        std::function<bool()> read_or_held = [&] {
            most = std::max(most, l.server->queued_output());
            return got == static_cast<std::size_t>(kGroups) ||
                   (server_unread() == 0 && l.server->queued_output() >= TlsLayer::kHeldOutput);
        };
        co_await (server_read() || until(std::move(read_or_held), "the server read every request or held them"));
        l.client->next_layer().close();  // ends the server's write
    };
    // On the server's strand, so the server's queue is looked at between its operations' steps.
    auto both = [&]() -> asio::awaitable<void> { co_await (server_write() && client_bursts()); };
    run_async(rt, asio::co_spawn(l.server->get_executor(), both, asio::use_awaitable));
    EXPECT_GE(most, TlsLayer::kHeldOutput);
    EXPECT_LT(got, static_cast<std::size_t>(kGroups));
    // Past the bound, at most what OpenSSL had read ahead before it (one buffer of records) is answered.
    EXPECT_LT(most, TlsLayer::kHeldOutput + (40u << 10));
}

struct EndCase {
    const char* name;
    bool close_notify;  // the server sends close_notify before its TCP stream ends
    error_code expected;
};

class TlsLayerEnd : public TlsLayerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TlsLayerEnd, ReadAfterThePeerEndedReportsHowItEnded) {
    Layers l = layers();
    ASSERT_TRUE(l.client && l.server);
    auto ec = run_async(rt, [&]() -> asio::awaitable<error_code> {
        // The server's teardown reads until the client's TCP stream ends: the client closes once its read ended.
        auto server_end = [&]() -> asio::awaitable<void> {
            if (GetParam().close_notify) {
                auto [tec] = co_await async_teardown(boost::beast::role_type::server, *l.server, kTuple);
                (void)tec;
            } else {
                l.server->next_layer().close();
            }
        };
        auto client_read = [&]() -> asio::awaitable<error_code> {
            std::array<char, 16> buf{};
            auto [rec, n] = co_await l.client->async_read_some(asio::buffer(buf), kTuple);
            EXPECT_EQ(n, 0u);
            l.client->next_layer().close();
            co_return rec;
        };
        co_return co_await (server_end() && client_read());
    }());
    EXPECT_EQ(ec, GetParam().expected) << ec.message();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TlsLayerEnd,
    ::testing::Values(EndCase{"CloseNotifyIsTheEndOfTheStream", true, asio::error::eof},
                      EndCase{"TcpEndWithoutCloseNotifyIsTruncated", false, asio::ssl::error::stream_truncated}),
    [](const ::testing::TestParamInfo<EndCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace quirn::websocket
