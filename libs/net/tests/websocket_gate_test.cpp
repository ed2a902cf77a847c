// The large-message gate: connections that share it hold at most its slots of messages longer than one read piece,
// each from its second piece until its bytes are released, and a reader waiting at the gate ends with its transport.
#include "quirn/net/websocket.hpp"

#include "websocket_pair.hpp"

#include "quirn/base/async/timeout.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/support.hpp"

#include <gtest/gtest.h>

#include <atomic>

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
    Pair open() {
        Limits limits;
        limits.large_messages = gate;
        auto opened = run_async(rt, test::open_ws_pair(acceptor, acceptor.local_endpoint().port(), limits));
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
