// The large-message gate: connections that share it hold at most its slots of messages longer than one read piece,
// each from its second piece until its bytes are released, and a reader waiting at the gate ends with its transport.
#include "quirn/net/websocket.hpp"

#include "websocket_pair.hpp"

#include "quirn/base/async/timeout.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/support.hpp"
#include "quirn/testing/tcp_forwarder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

namespace quirn::websocket {
namespace {

using test::run_async;
using Pair = test::WsPair;

constexpr auto kPatience = std::chrono::milliseconds(30'000);

// One slot; counts who entered and who holds it.
class OneSlot final : public LargeMessageGate {
public:
    asio::awaitable<std::shared_ptr<const void>> enter() override {
        ++asked_;
        for (;;) {
            bool expected = false;
            if (taken_.compare_exchange_strong(expected, true)) break;
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
            co_await pause.async_wait(asio::use_awaitable);
        }
        ++entered_;
        co_return std::shared_ptr<const void>(std::make_shared<Release>(this));
    }
    bool taken() const { return taken_; }
    int entered() const { return entered_; }
    int asked() const { return asked_; }

private:
    struct Release {
        explicit Release(OneSlot* g) : gate(g) {}
        ~Release() { gate->taken_ = false; }
        OneSlot* gate;
    };
    std::atomic<bool> taken_{false};
    std::atomic<int> entered_{0};
    std::atomic<int> asked_{0};
};

class Gate : public ::testing::Test {
protected:
    // Directly, or through `via` (a forwarder in front of the acceptor).
    Pair open(std::optional<MessagePace> pace = std::nullopt, const test::TcpForwarder* via = nullptr) {
        Limits limits;
        limits.large_messages = gate;
        limits.pace = pace;
        const std::uint16_t port = via != nullptr ? via->port() : acceptor.local_endpoint().port();
        auto opened = run_async(rt, test::open_ws_pair(acceptor, port, limits));
        EXPECT_TRUE(opened) << opened.error().full();
        return opened ? std::move(*opened) : Pair{};
    }
    static void send(Pair& p, std::size_t size, async::Runtime& rt) {
        auto sent = run_async(rt, p.server.sender.send(Message::binary(Bytes::from(std::string(size, 'x')))));
        ASSERT_TRUE(sent) << sent.error().full();
    }

    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    tcp::acceptor acceptor{rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::shared_ptr<OneSlot> gate = std::make_shared<OneSlot>();
};

TEST_F(Gate, LargeMessagesOfConnectionsSharingTheGateWaitForItsSlot) {
    Pair a = open();
    Pair b = open();
    // Small messages never go to the gate.
    send(a, 1000, rt);
    auto small = run_async(rt, a.client.receiver.recv());
    ASSERT_TRUE(small && *small);
    EXPECT_EQ(gate->entered(), 0);

    constexpr std::size_t kLarge = 2u << 20;
    send(a, kLarge, rt);
    auto first = run_async(rt, a.client.receiver.recv());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->data.size(), kLarge);
    EXPECT_TRUE(gate->taken()) << "the message holds the slot while its bytes live";

    // B's large message waits at the gate until A's bytes go.
    send(b, kLarge, rt);
    auto waiting = run_async(rt, async::with_timeout(b.client.receiver.recv(), std::chrono::milliseconds(300)));
    EXPECT_FALSE(waiting) << "B got past a taken slot";
    auto view = (*first)->data.slice(0, 10);
    first = Result<std::optional<Message>>(std::optional<Message>());
    EXPECT_TRUE(gate->taken()) << "a view of the bytes still holds the slot";
    view = Bytes();
    auto second = run_async(rt, async::with_timeout(b.client.receiver.recv(), kPatience));
    ASSERT_TRUE(second && *second && **second);
    EXPECT_EQ((**second)->data.size(), kLarge);
    EXPECT_EQ(gate->entered(), 2);
}

// A reader waiting at the gate ends with its connection: a closed transport, or a close handshake this side started.
class GateClose : public Gate, public ::testing::WithParamInterface<bool> {};

TEST_P(GateClose, AReaderWaitingAtTheGateEndsWithItsConnection) {
    const bool handshake = GetParam();
    Pair a = open();
    Pair b = open();
    send(a, 1u << 20, rt);
    auto held = run_async(rt, a.client.receiver.recv());
    ASSERT_TRUE(held && *held);
    send(b, 1u << 20, rt);
    ASSERT_TRUE(test::eventually([&] { return gate->asked() == 2; }, kPatience)) << "B's reader never came to the gate";
    if (handshake) {
        auto closed = run_async(rt, async::with_timeout(b.client.sender.send(Message::close(1000, "")), kPatience));
        ASSERT_TRUE(closed) << "the close handshake did not end";
    } else {
        b.client.sender.close_transport();
    }
    auto ended = run_async(rt, async::with_timeout(b.client.receiver.recv(), kPatience));
    ASSERT_TRUE(ended) << "the reader still waits at the gate";
    if (handshake) {
        ASSERT_TRUE(*ended && **ended) << "the close is reported";
        EXPECT_EQ((**ended)->kind, MessageKind::Close);
    } else {
        EXPECT_FALSE(*ended && **ended) << "no message after the transport closed";
    }
    EXPECT_TRUE(gate->taken()) << "A's message still holds its slot";
}

INSTANTIATE_TEST_SUITE_P(Ways, GateClose, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? std::string("Handshake") : std::string("Transport"); });

TEST_F(Gate, TheWaitAtTheGateDoesNotCountAgainstTheMessagesPace) {
    // B's message: its first 300 KiB come at once and take it to the gate, where it waits for three times the grace;
    // the rest then comes at two and a half times the floor rate for longer than the grace. The wait was this
    // side's, so the message is read whole.
    constexpr MessagePace kPace{std::chrono::milliseconds(300), 256u << 10};
    constexpr std::size_t kSize = 1u << 20;
    constexpr std::size_t kFirst = 300u << 10;
    constexpr std::size_t kPiece = 32u << 10;
    test::TcpForwarder front(acceptor.local_endpoint().port());
    Pair a = open(kPace);
    Pair b = open(kPace, &front);
    send(a, kSize, rt);
    auto held = run_async(rt, a.client.receiver.recv());
    ASSERT_TRUE(held && *held);
    front.freeze(test::server_binary_frame_head(kSize) + std::string(kFirst, 'b'), test::Freeze::ServerToClient);
    auto got = asio::co_spawn(asio::make_strand(rt.executor()), b.client.receiver.recv(), asio::use_future);
    ASSERT_TRUE(test::eventually([&] { return gate->asked() == 2; }, kPatience)) << "B's reader never came to the gate";
    std::this_thread::sleep_for(3 * kPace.grace);
    held = Result<std::optional<Message>>(std::optional<Message>());
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0, sent = kFirst; sent < kSize; ++i, sent += kPiece) {
        std::this_thread::sleep_until(start + i * std::chrono::milliseconds(50));
        front.write_to_frozen(std::string(std::min(kPiece, kSize - sent), 'b'));
    }
    ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready) << "still waiting";
    auto m = got.get();
    ASSERT_TRUE(m && *m) << (m ? "ended" : m.error().full());
    EXPECT_EQ((*m)->data.size(), kSize);
}

TEST_F(Gate, MessagesOfUpToOnePieceNeverWait) {
    Pair a = open();
    Pair b = open();
    send(a, 1u << 20, rt);
    auto held = run_async(rt, a.client.receiver.recv());
    ASSERT_TRUE(held && *held);
    // 200 KiB arrive in several socket reads, but stay under one read piece: no slot is needed.
    send(b, 200u << 10, rt);
    auto got = run_async(rt, async::with_timeout(b.client.receiver.recv(), kPatience));
    ASSERT_TRUE(got && *got && **got) << "a message under one piece waited at the gate";
    EXPECT_EQ((**got)->data.size(), 200u << 10);
    EXPECT_EQ(gate->asked(), 1);
}

}  // namespace
}  // namespace quirn::websocket
