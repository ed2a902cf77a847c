// The WebSocket keep-alive against a peer behind a forwarder that can go silent: pings after silence, a peer that
// answers them stays, a silent one (also one that stopped in the middle of a message, or one whose system goes on
// acknowledging our small messages) is lost, a receiving side that does not take its messages is not mistaken for a
// silent peer, and neither is a peer that sends nothing while it takes a long message of ours, or one that reads our
// messages slowly behind a deep buffer, as long as it takes our bytes; one that stops taking them is lost one limit
// later, however much our own socket still takes, and so is one that takes a mere trickle. New limits apply to a
// connection under way. The cases that count what our socket passed on run over plain TCP and over TLS, whose layer
// counts its records itself.
#include "quirn/net/websocket.hpp"

#include "websocket_pair.hpp"

#include "quirn/relay_standin/test_pki.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/tcp_forwarder.hpp"
#include "quirn/testing/trust_anchors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quirn::websocket {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using test::run_async;
using test::TcpForwarder;

constexpr auto kPatience = std::chrono::milliseconds(30'000);

using Pair = test::WsPair;

enum class Transport : std::uint8_t { Plain, Tls };

void PrintTo(Transport t, std::ostream* os) { *os << (t == Transport::Tls ? "over TLS" : "plain"); }

std::string transport_name(const ::testing::TestParamInfo<Transport>& p) {
    return p.param == Transport::Tls ? "OverTls" : "Plain";
}

// The server's side of TLS for a test over TLS: a throw-away authority that the client trusts while this stands.
class TestTls {
public:
    explicit TestTls(Transport t) {
        if (t != Transport::Tls) return;
        auto pki = relay_standin::make_loopback_pki();
        if (!pki) {
            ADD_FAILURE() << pki.error().full();
            return;
        }
        if (auto added = trust_anchors::add_extra_anchor_pem(pki->ca_cert_pem); !added) {
            ADD_FAILURE() << added.error().full();
            return;
        }
        auto server = ws_server::make_tls_server(pki->server_cert_pem, pki->server_key_pem);
        if (!server) {
            ADD_FAILURE() << server.error().full();
            return;
        }
        server_ = std::move(*server);
    }
    TestTls(const TestTls&) = delete;
    TestTls& operator=(const TestTls&) = delete;
    ~TestTls() { trust_anchors::clear_extra_anchors(); }

    // Null for plain TCP.
    std::shared_ptr<const ws_server::TlsServer> server() const { return server_; }

private:
    std::shared_ptr<const ws_server::TlsServer> server_;
};

// Sends a binary message of `size` bytes every `interval` until a send fails or `stop` is set.
asio::awaitable<void> send_every(Sender sender, std::size_t size, std::chrono::milliseconds interval,
                                 std::shared_ptr<std::atomic<bool>> stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!*stop) {
        auto sent = co_await sender.send(Message::binary(Bytes::from(std::string(size, 's'))));
        if (!sent) break;
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// How a loss's cause begins: how long the peer was silent, since when it sent nothing, and since when an
// acknowledgement of ours counted as life (or that none did).
const std::string kSilentFor =
    "silent for [0-9]+\\.[0-9] s \\((the peer's last data [0-9]+\\.[0-9] s ago|no data from the peer since the "
    "keep-alive began), (the last acknowledgement of ours counted as life [0-9]+\\.[0-9] s ago|no acknowledgement of "
    "ours counted as life)\\)";

// The next message or error of `rx`, or a failed test after `patience`.
Result<std::optional<Message>> next_within(async::Runtime& rt, Receiver& rx, std::chrono::milliseconds patience) {
    auto got = asio::co_spawn(asio::make_strand(rt.executor()), rx.recv(), asio::use_future);
    if (got.wait_for(patience) != std::future_status::ready) {
        ADD_FAILURE() << "nothing came, nothing failed";
        std::abort();
    }
    return got.get();
}

// The keep-alive ends the connection within a limit and a second and a half after `since`, when the peer's side stopped
// taking anything of ours (`what` says how, for the message); the error's cause says that our bytes waited for it.
void expect_lost_soon_after(async::Runtime& rt, Receiver& rx, Clock::time_point since, const KeepAlive& limits,
                            const char* what) {
    auto m = next_within(rt, rx, kPatience);
    const auto lost_after = Clock::now() - since;
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().outermost(), "no data from the peer for " + std::to_string(limits.lost_after.count()) + " ms");
    EXPECT_THAT(m.error().root(), ::testing::MatchesRegex(kSilentFor + ", [0-9]+ bytes of ours waiting unsent"));
    EXPECT_LT(lost_after, limits.lost_after + std::chrono::milliseconds(1500))
        << "lost " << std::chrono::duration_cast<std::chrono::milliseconds>(lost_after).count() << " ms after " << what;
}

class KeepAliveTest : public ::testing::Test {
protected:
    void SetUp() override {
        tls.emplace(transport());
        if (HasFailure()) return;
        auto opened =
            run_async(rt, test::open_ws_pair(acceptor, front.port(), {}, tls->server(), client_send_buffer()));
        ASSERT_TRUE(opened) << opened.error().full();
        pair = std::move(*opened);
    }

    Result<std::optional<Message>> next_on_client() { return run_async(rt, pair.client.receiver.recv()); }
    virtual int client_send_buffer() const { return 0; }
    virtual Transport transport() const { return Transport::Plain; }

    std::optional<TestTls> tls;
    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    tcp::acceptor acceptor{rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    TcpForwarder front{acceptor.local_endpoint().port()};
    Pair pair;
};

TEST_F(KeepAliveTest, PeerThatAnswersPingsStaysConnectedThroughManyLimits) {
    // The peer sends nothing but its pongs (2 bytes each). Each ping follows 50 ms of silence, so 40 pongs span at
    // least 2 s, twice the limit: the pongs count as data.
    const std::size_t handshake = front.forwarded_to_clients();
    pair.client.receiver.start_keep_alive({std::chrono::milliseconds(50), std::chrono::milliseconds(1000)});
    ASSERT_TRUE(front.wait_until([&] { return front.forwarded_to_clients() >= handshake + 40 * 2; }, kPatience));
    EXPECT_FALSE(pair.client.receiver.try_recv()) << "nothing arrived, nothing failed";
    auto sent = run_async(rt, pair.server.sender.send(Message::text("still here")));
    ASSERT_TRUE(sent) << sent.error().full();
    auto m = next_on_client();
    ASSERT_TRUE(m && *m) << "the connection stands";
    EXPECT_EQ((*m)->data.view(), "still here");
}

struct SilenceCase {
    const char* name;
    std::string last_bytes;  // what the peer writes before it goes silent
    // A message of this many bytes sent every 50 ms meanwhile (0: none): the peer's side reads and acknowledges
    // them, but our writes never wait for it, and what it takes then tells nothing of the peer (a relay's system
    // goes on taking them while its receive buffer has room, long after the relay stopped reading).
    std::size_t ours = 0;
    // Lost within this time. Our large messages take the processor long enough that on a loaded machine a write is
    // now and then still under way across two looks, and what the peer's side took meanwhile counts: such a row only
    // bounds the loss by the test's patience (with every acknowledgement counted, it would never come).
    std::chrono::milliseconds lost_within{1300};
    friend void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }
};

class SilentPeer : public KeepAliveTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilentPeer, IsLostAfterAnUnansweredPing) {
    // Frozen first, so every ping meets the silence.
    front.freeze(GetParam().last_bytes);
    const auto started_at = Clock::now();
    pair.client.receiver.start_keep_alive({std::chrono::milliseconds(50), std::chrono::milliseconds(300)});
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::future<void>> sending;
    if (GetParam().ours > 0) {
        sending = asio::co_spawn(asio::make_strand(rt.executor()),
                                 send_every(pair.client.sender, GetParam().ours, std::chrono::milliseconds(50), stop),
                                 asio::use_future);
    }
    auto m = next_within(rt, pair.client.receiver, kPatience);
    *stop = true;
    ASSERT_FALSE(m) << "a half message is never handed out";
    EXPECT_EQ(m.error().outermost(), "no data from the peer for 300 ms");
    EXPECT_THAT(m.error().root(), ::testing::MatchesRegex(kSilentFor + ", .*")) << "the cause says how long";
    const auto lost_after = Clock::now() - started_at;
    EXPECT_GE(lost_after, std::chrono::milliseconds(300));
    EXPECT_LT(lost_after, GetParam().lost_within) << "not long after the limit";
    // A ping (6 bytes from the client's side) went out unanswered; the client sent nothing else.
    EXPECT_GE(front.dropped_from_clients(), 6u);
    auto after = next_on_client();
    EXPECT_TRUE(after && !*after) << "the stream has ended";
    if (sending) sending->get();
}

INSTANTIATE_TEST_SUITE_P(
    KeepAlive, SilentPeer,
    ::testing::Values(SilenceCase{"Silence", ""},
                      SilenceCase{"HundredBytesOfAnAnnouncedMebibyte",
                                  test::server_binary_frame_head(1 << 20) + std::string(100, 'x')},
                      SilenceCase{"WhileItsSystemTakesOurSmallMessages", "", 200},
                      SilenceCase{"WhileItsSystemTakesOurLargeMessages", "", 256u << 10, kPatience}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(KeepAliveTest, NewLimitsApplyToTheConnectionUnderWay) {
    // Started with limits far beyond the test's patience, then again with short ones: the peer's silence ends the
    // connection by the new ones.
    pair.client.receiver.start_keep_alive({std::chrono::milliseconds(60'000), std::chrono::milliseconds(120'000)});
    auto sent = run_async(rt, pair.server.sender.send(Message::text("first")));
    ASSERT_TRUE(sent) << sent.error().full();
    auto first = next_on_client();
    ASSERT_TRUE(first && *first) << "the first message arrives";
    front.freeze();
    const auto frozen_at = Clock::now();
    pair.client.receiver.start_keep_alive({std::chrono::milliseconds(50), std::chrono::milliseconds(300)});
    auto m = next_within(rt, pair.client.receiver, kPatience);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().outermost(), "no data from the peer for 300 ms");
    EXPECT_LT(Clock::now() - frozen_at, std::chrono::milliseconds(1300)) << "lost by the new limits";
}

TEST_F(KeepAliveTest, MessagesNotTakenByTheReceiverStopTheClock) {
    // Three messages: two wait in the read-ahead queue, the reader holds the third. Then the peer goes silent and
    // the receiving side takes nothing for three limits; the clock only starts again once it takes the messages.
    constexpr auto kLost = std::chrono::milliseconds(200);
    const std::size_t handshake = front.forwarded_to_clients();
    pair.client.receiver.start_keep_alive({std::chrono::milliseconds(50), kLost});
    for (const char* text : {"one", "two", "three"}) {
        auto sent = run_async(rt, pair.server.sender.send(Message::text(text)));
        ASSERT_TRUE(sent) << sent.error().full();
    }
    ASSERT_TRUE(front.wait_until([&] { return front.forwarded_to_clients() >= handshake + 3 * (2 + 3); }, kPatience));
    front.freeze();
    std::this_thread::sleep_for(3 * kLost);
    // The reader goes on (and the clock with it) once the first message is taken.
    const auto taking_at = Clock::now();
    for (const char* text : {"one", "two", "three"}) {
        auto m = next_on_client();
        ASSERT_TRUE(m && *m) << text;
        EXPECT_EQ((*m)->data.view(), text);
    }
    auto m = next_on_client();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().outermost(), "no data from the peer for 200 ms");
    EXPECT_GE(Clock::now() - taking_at, kLost);
}

// How little room the client's socket has for the message.
struct SendRoom {
    const char* name;
    std::size_t unsent_limit;  // the unsent bound (0: none)
    int send_buffer;           // SO_SNDBUF (0: the system's own): each socket write then takes less than offered
    std::size_t size;          // of the message
    Transport transport = Transport::Plain;
    friend void PrintTo(const SendRoom& r, std::ostream* os) { *os << r.name; }
};

// The peer sends nothing (what it sends is dropped) and takes the client's bytes at 512 KiB a second; the client's
// socket holds little, so a message of 2 MiB takes about 4 s to leave, more than twice the silence limit. (On
// loopback the peer's side opens its window a segment of 64 KiB at a time: the client's writes go on in steps of
// about 125 ms.) The keep-alive looks at what the peer acknowledged only while some of the message is still to go
// into the socket: counted by what each write offered, the last quarter of a message would leave unwatched.
class LongSendTest : public KeepAliveTest, public ::testing::WithParamInterface<SendRoom> {
protected:
    int client_send_buffer() const override { return GetParam().send_buffer; }
    Transport transport() const override { return GetParam().transport; }
    std::size_t size() const { return GetParam().size; }

    static constexpr std::size_t kRate = 512u << 10;
    static constexpr KeepAlive kLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(1500)};

    void SetUp() override {
        KeepAliveTest::SetUp();
        if (HasFailure()) return;
        front.freeze({}, test::Freeze::ServerToClient);
        front.limit_rate(test::Direction::ToServer, kRate);
        if (GetParam().unsent_limit > 0) pair.client.sender.limit_unsent(GetParam().unsent_limit);
        pair.client.receiver.start_keep_alive(kLimits);
        sending = asio::co_spawn(asio::make_strand(rt.executor()),
                                 pair.client.sender.send(Message::binary(Bytes::from(std::string(size(), 'm')))),
                                 asio::use_future);
    }

    std::future<Result<void>> sending;
};

TEST_P(LongSendTest, PeerTakingALongMessageOfOursIsAlive) {
    auto got = run_async(rt, pair.server.receiver.recv());
    ASSERT_TRUE(got && *got) << (got ? "ended" : got.error().full());
    EXPECT_EQ((*got)->data.size(), size()) << "the whole message arrived";
    ASSERT_EQ(sending.wait_for(kPatience), std::future_status::ready);
    auto sent = sending.get();
    EXPECT_TRUE(sent) << sent.error().full();
    // The peer still sends nothing: now that nothing of ours moves either, it is lost after the limit.
    auto m = next_on_client();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().outermost(), "no data from the peer for 1500 ms");
}

TEST_P(LongSendTest, PeerThatStopsTakingALongMessageOfOursIsLost) {
    ASSERT_TRUE(front.wait_until([&] { return front.forwarded_to_servers() >= size() / 4; }, kPatience));
    front.limit_rate(test::Direction::ToServer, 0);
    auto m = next_on_client();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().outermost(), "no data from the peer for 1500 ms");
    ASSERT_EQ(sending.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(sending.get()) << "the message did not leave";
}

INSTANTIATE_TEST_SUITE_P(Rooms, LongSendTest,
                         ::testing::Values(SendRoom{"UnsentBound", 16u << 10, 0, 2u << 20},
                                           // Socket writes that take about 47 KiB of the 64 KiB offered; 4 MiB, so
                                           // that the message's last quarter takes longer than the limit.
                                           SendRoom{"SmallSendBuffer", 0, 8u << 10, 4u << 20},
                                           SendRoom{"UnsentBoundOverTls", 16u << 10, 0, 2u << 20, Transport::Tls},
                                           SendRoom{"SmallSendBufferOverTls", 0, 8u << 10, 4u << 20, Transport::Tls}),
                         [](const auto& p) { return std::string(p.param.name); });

// A peer that answers nothing and takes a mere trickle of a long message of ours: 4 KiB a second, in steps of a few
// KiB (the forwarder's receive buffer is tiny), far less in a limit than one write of ours offers. Our socket has
// little room, so each of its writes takes only what a step made room for: counted as offered, two such writes would
// pass for the peer's side taking our bytes, and the peer would stay.
class TricklingPeerTest : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        if (HasFailure()) return;
        auto opened = run_async(rt, test::open_ws_pair(acceptor, front.port(), {}, tls.server(), 8u << 10));
        ASSERT_TRUE(opened) << opened.error().full();
        pair = std::move(*opened);
    }

    TestTls tls{GetParam()};
    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    tcp::acceptor acceptor{rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    TcpForwarder front{acceptor.local_endpoint().port(), {.client_receive_buffer = 2048}};
    Pair pair;
};

TEST_P(TricklingPeerTest, IsLostOneLimitAfterItStoppedAnswering) {
    static constexpr KeepAlive kLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(1500)};
    front.freeze({}, test::Freeze::ServerToClient);
    front.limit_rate(test::Direction::ToServer, 4u << 10);
    const auto stopped_at = Clock::now();
    pair.client.receiver.start_keep_alive(kLimits);
    auto sending = asio::co_spawn(asio::make_strand(rt.executor()),
                                  pair.client.sender.send(Message::binary(Bytes::from(std::string(4u << 20, 't')))),
                                  asio::use_future);
    expect_lost_soon_after(rt, pair.client.receiver, stopped_at, kLimits, "the peer stopped answering");
    ASSERT_EQ(sending.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(sending.get()) << "the message did not leave";
}

INSTANTIATE_TEST_SUITE_P(KeepAlive, TricklingPeerTest, ::testing::Values(Transport::Plain, Transport::Tls),
                         transport_name);

// A peer that reads nothing and sends nothing: the forwarder in front of it stops taking the client's bytes, and its
// socket facing the client holds little. The client's own socket has no unsent bound.
class StoppedPeerTest : public ::testing::TestWithParam<Transport> {
protected:
    static constexpr KeepAlive kLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(1500)};

    void SetUp() override {
        if (HasFailure()) return;
        auto opened = run_async(rt, test::open_ws_pair(acceptor, front.port(), {}, tls.server()));
        ASSERT_TRUE(opened) << opened.error().full();
        pair = std::move(*opened);
    }

    TestTls tls{GetParam()};
    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    tcp::acceptor acceptor{rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    TcpForwarder front{acceptor.local_endpoint().port(), {.client_receive_buffer = 32u << 10}};
    Pair pair;
};

TEST_P(StoppedPeerTest, PeerThatStopsTakingOurMessagesIsLostOneLimitLater) {
    // One message of 128 KiB every 100 ms: each leaves in several socket writes, which our own socket takes at once
    // for as long as it has room. That room says nothing of the peer.
    front.freeze({}, test::Freeze::ServerToClient);
    front.limit_rate(test::Direction::ToServer, 0);
    const auto stopped_at = Clock::now();
    pair.client.receiver.start_keep_alive(kLimits);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto sending = asio::co_spawn(asio::make_strand(rt.executor()),
                                  send_every(pair.client.sender, 128u << 10, std::chrono::milliseconds(100), stop),
                                  asio::use_future);
    expect_lost_soon_after(rt, pair.client.receiver, stopped_at, kLimits, "the peer stopped taking our bytes");
    *stop = true;
    sending.get();
}

INSTANTIATE_TEST_SUITE_P(KeepAlive, StoppedPeerTest, ::testing::Values(Transport::Plain, Transport::Tls),
                         transport_name);

// A peer that reads steadily but slowly behind deep buffers: the forwarder in front of it takes the client's bytes
// at 256 KiB a second, and the client writes messages of 8 KiB three times as fast, which its own socket takes as
// they come (no unsent bound): the backlog grows in the client's socket, and a ping waits behind all of it, so the
// peer answers pings seconds after they left, longer than the limit. The forwarder's small receive buffer makes its
// side open its window in small steps, so its acknowledgements come several times a limit.
class DeepBufferTest : public ::testing::TestWithParam<Transport> {
protected:
    static constexpr KeepAlive kLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(1500)};
    static constexpr std::size_t kRate = 256u << 10;

    void SetUp() override {
        if (HasFailure()) return;
        auto opened = run_async(rt, test::open_ws_pair(acceptor, front.port(), {}, tls.server()));
        ASSERT_TRUE(opened) << opened.error().full();
        pair = std::move(*opened);
        front.limit_rate(test::Direction::ToServer, kRate);
        // The peer reads every message: its reader answers the pings it finds between them.
        reading = asio::co_spawn(asio::make_strand(rt.executor()), read_all(pair.server.receiver), asio::use_future);
        pair.client.receiver.start_keep_alive(kLimits);
        sending = asio::co_spawn(asio::make_strand(rt.executor()),
                                 send_every(pair.client.sender, 8u << 10, std::chrono::milliseconds(10), stop),
                                 asio::use_future);
    }

    void TearDown() override {
        *stop = true;
        if (pair.client.sender) pair.client.sender.close_transport();
        if (pair.server.sender) pair.server.sender.close_transport();
        if (sending.valid()) sending.wait_for(kPatience);
        if (reading.valid()) reading.wait_for(kPatience);
    }

    static asio::awaitable<void> read_all(Receiver rx) {
        for (;;) {
            auto m = co_await rx.recv();
            if (!m || !*m) co_return;
        }
    }

    TestTls tls{GetParam()};
    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    tcp::acceptor acceptor{rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    TcpForwarder front{acceptor.local_endpoint().port(), {.client_receive_buffer = 64u << 10}};
    Pair pair;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::future<void> sending;
    std::future<void> reading;
};

TEST_P(DeepBufferTest, PeerReadingSlowlyIsKeptAndLostOneLimitAfterItStops) {
    // Three limits' worth of the peer's reading: the client is not lost meanwhile, though the peer's answers wait
    // behind the backlog.
    const std::size_t from = front.forwarded_to_servers();
    ASSERT_TRUE(front.wait_until(
        [&] { return front.forwarded_to_servers() >= from + 3 * kRate * kLimits.lost_after.count() / 1000; },
        kPatience));
    {
        auto early = pair.client.receiver.try_recv();
        EXPECT_FALSE(early) << "nothing arrived, nothing failed: "
                            << (!early ? "" : !*early ? (*early).error().full() : *early ? "a message" : "the end");
    }
    // The peer stops reading: its side takes nothing more, and the client is lost one limit later, though its own
    // socket still takes its messages.
    front.limit_rate(test::Direction::ToServer, 0);
    const auto stopped_at = Clock::now();
    expect_lost_soon_after(rt, pair.client.receiver, stopped_at, kLimits, "the peer stopped reading");
}

INSTANTIATE_TEST_SUITE_P(KeepAlive, DeepBufferTest, ::testing::Values(Transport::Plain, Transport::Tls),
                         transport_name);

}  // namespace
}  // namespace quirn::websocket
