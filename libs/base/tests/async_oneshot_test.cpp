/*
 * Tests a single-value channel made by make_oneshot: the sender delivers at most one value, after
 * which the receiver reports closed; dropping the sender without sending closes the receiver, and
 * dropping the receiver makes a send fail and hand its value back. A receive cancelled by a time
 * limit leaves the channel usable for a later receive. The stress test sends from plain threads
 * while coroutines on a four-thread run retry short timed receives.
 */
#include "quirn/base/async/oneshot.hpp"

#include "async_test_support.hpp"
#include "quirn/base/async/timeout.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace quirn::async {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(Oneshot, DeliversTheValueOnce) {
    auto [tx, rx] = make_oneshot<std::string>();
    // Before any send, try_recv reports empty rather than closed, since the sender still stands.
    EXPECT_TRUE(rx.try_recv().empty());
    EXPECT_TRUE(tx.send("v").ok());
    EXPECT_TRUE(tx.send("again").closed()) << "a second send has nowhere to go";
    std::optional<std::string> first;
    std::optional<std::string> second = "unset";
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        first = co_await rx.recv();
        // Once the one value has been taken, a further recv yields nullopt instead of waiting.
        second = co_await rx.recv();
    }()));
    EXPECT_EQ(first, "v");
    EXPECT_EQ(second, std::nullopt);
    EXPECT_TRUE(rx.try_recv().closed());
}

TEST(Oneshot, SenderGoneWithoutSendingClosesTheReceiver) {
    auto [tx_, rx] = make_oneshot<int>();
    // The sender is moved into a unique_ptr so that the dropper task can destroy it at a chosen
    // moment with reset, while recv is already waiting.
    auto tx = std::make_unique<OneshotSender<int>>(std::move(tx_));
    std::optional<int> got = 1;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        Task dropper = Task::spawn(co_await asio::this_coro::executor, hold([&]() -> asio::awaitable<void> {
            co_await sleep(10ms);
            tx.reset();
        }));
        got = co_await rx.recv();
        co_await dropper.join();
    }()));
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(rx.try_recv().closed());
}

TEST(Oneshot, ReceiverGoneRefusesTheValue) {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send("v");
    EXPECT_TRUE(r.closed());
    // A refused send still carries its value, so the caller gets it back.
    EXPECT_EQ(r.value(), "v");
}

TEST(Oneshot, CancelledReceiveLeavesTheValueForTheNext) {
    auto [tx, rx] = make_oneshot<int>();
    std::optional<int> got;
    std::thread sender;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        // The timed receive gives up after 10ms; the value sent afterwards from another thread
        // must still reach the next recv.
        EXPECT_FALSE(co_await with_timeout(rx.recv(), 10ms));
        sender = std::thread([&tx] { EXPECT_TRUE(tx.send(42).ok()); });
        got = co_await rx.recv();
    }()));
    sender.join();
    EXPECT_EQ(got, 42);
}

// Many replies sent from plain threads while their receivers wait with short time limits and retry.
TEST(OneshotStress, RepliesFromThreadsReachWaitingReceivers) {
    constexpr int kCount = 400;
    std::vector<OneshotSender<int>> senders;
    std::vector<OneshotReceiver<int>> receivers;
    for (int i = 0; i < kCount; ++i) {
        auto [tx, rx] = make_oneshot<int>();
        senders.push_back(std::move(tx));
        receivers.push_back(std::move(rx));
    }
    std::atomic<int> got = 0;
    std::atomic<int> closed = 0;
    ASSERT_TRUE(run(
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            std::vector<Task> tasks;
            for (int i = 0; i < kCount; ++i) {
                tasks.push_back(Task::spawn(ex, [](OneshotReceiver<int> rx, int want, std::atomic<int>& ok,
                                                   std::atomic<int>& none) -> asio::awaitable<void> {
                    for (;;) {
                        // The result is nested: the outer level is empty on a timeout, which leads
                        // to a retry on the same receiver, and the inner level is empty when the
                        // channel closed.
                        auto r = co_await with_timeout(rx.recv(), 100us);
                        if (!r) continue;
                        if (*r) {
                            EXPECT_EQ(**r, want);
                            ++ok;
                        } else {
                            ++none;
                        }
                        co_return;
                    }
                }(std::move(receivers[static_cast<std::size_t>(i)]), i, got, closed)));
            }
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = t; i < kCount; i += 4) {
                        auto& s = senders[static_cast<std::size_t>(i)];
                        // Indices 0, 10, …, 390 drop their sender, so 40 of the 400 receivers see
                        // closed and the remaining 360 get their value.
                        if (i % 10 == 0) {
                            s = OneshotSender<int>();  // goes without sending
                        } else {
                            EXPECT_TRUE(s.send(i).ok());
                        }
                    }
                });
            }
            for (auto& t : threads) t.join();
            for (auto& t : tasks) EXPECT_TRUE(co_await t.join(2s));
        }(),
        4, 15000ms));
    EXPECT_EQ(got, kCount - kCount / 10);
    EXPECT_EQ(closed, kCount / 10);
}

}  // namespace
}  // namespace quirn::async
