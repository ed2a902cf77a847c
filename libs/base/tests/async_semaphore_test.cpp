/*
 * Tests for Semaphore. They cover counting with try_acquire, and movable permits that give their
 * slot back when they are released, reset or moved from. They check the order in which waiting
 * coroutines get permits when some of them stop waiting. A multithreaded stress run checks that
 * the permit count is never exceeded. The async cases run their body through run() from the
 * support header, and hold() keeps each spawned lambda's captures alive while its coroutine runs.
 */
#include "quirn/base/async/semaphore.hpp"

#include "async_test_support.hpp"
#include "quirn/base/async/timeout.hpp"

#include <atomic>
#include <vector>

namespace quirn::async {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The moved-from permit tests false, so releasing `moved` returns that slot once (0 to 1), and
// resetting the optional `b` destroys the second permit (1 to 2).
TEST(Semaphore, TryAcquireCountsThePermits) {
    Semaphore s(2);
    auto a = s.try_acquire();
    auto b = s.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(s.try_acquire());
    EXPECT_EQ(s.available(), 0u);
    auto moved = std::move(*a);
    EXPECT_FALSE(*a);
    moved.release();
    EXPECT_EQ(s.available(), 1u);
    b.reset();
    EXPECT_EQ(s.available(), 2u);
}

// Waiters get the permits in the order they asked; one that gives up (time limit or abort) leaves the line without
// taking a permit, and a permit handed to it on the way is passed on.
TEST(Semaphore, HandsPermitsOnInOrderPastWaitersThatGaveUp) {
    // The body takes the only permit and keeps it until all five waiters are queued and two of
    // them have left, so no waiter can get a permit early.
    Semaphore s(1);
    std::vector<int> order;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await s.acquire();
        // Each waiter bumps `asked` just before it calls acquire(), and the spawn loop waits for
        // `asked == i + 1`, so the waiters queue in index order 0 to 4.
        std::atomic<int> asked = 0;
        std::vector<Task> waiters;
        for (int i = 0; i < 5; ++i) {
            waiters.push_back(Task::spawn(ex, hold([&, i]() -> asio::awaitable<void> {
                ++asked;
                if (i == 1) {
                    // Waiter 1 runs out of its 10 ms and gets an empty result, leaving the queue
                    // without a permit.
                    EXPECT_FALSE(co_await with_timeout(s.acquire(), 10ms));
                    co_return;
                }
                auto p = co_await s.acquire();
                order.push_back(i);
                // Holding the permit across a yield means the next waiter can only get it once `p`
                // is destroyed at the end of the coroutine.
                co_await yield();  // held across a suspension
            })));
            co_await until([&] { return asked == i + 1; });
        }
        // Waiter 1 has timed out and waiter 3 is aborted before any permit is free, so the queue
        // is now 0, 2, 4.
        co_await waiters[1].join();
        waiters[3].abort();
        co_await waiters[3].join();
        EXPECT_TRUE(order.empty());
        // Releasing this permit starts the chain: waiter 0 gets it and passes it on when it ends,
        // then 2, then 4.
        held.release();
        for (auto& t : waiters) EXPECT_TRUE(co_await t.join(1s));
        EXPECT_EQ(s.available(), 1u);
    }()));
    EXPECT_EQ(order, (std::vector<int>{0, 2, 4}));
}

// Tasks on several threads, some with short time limits, never hold more permits at once than there are.
TEST(SemaphoreStress, NeverMoreHoldersThanPermits) {
    // Ten tasks share four threads. Tasks 0, 3, 6 and 9 acquire with a 50 µs limit and skip the
    // round when it runs out; the other six always wait.
    constexpr std::size_t kPermits = 3;
    Semaphore s(kPermits);
    std::atomic<int> holding = 0;
    std::atomic<int> most = 0;
    std::atomic<int> entered = 0;
    ASSERT_TRUE(run(
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            std::vector<Task> tasks;
            for (int t = 0; t < 10; ++t) {
                tasks.push_back(Task::spawn(ex, hold([&, t]() -> asio::awaitable<void> {
                    for (int i = 0; i < 100; ++i) {
                        std::optional<Semaphore::Permit> p;
                        if (t % 3 == 0) {
                            auto r = co_await with_timeout(s.acquire(), 50us);
                            if (!r) continue;
                            p.emplace(std::move(*r));
                        } else {
                            p.emplace(co_await s.acquire());
                        }
                        const int now = ++holding;
                        // `most` keeps the highest `holding` ever seen. A failed compare_exchange
                        // reloads `seen`, so the loop retries only while `now` is still above a
                        // maximum that another thread stored in between.
                        int seen = most.load();
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        // Yielding on every fourth round lets other tasks queue up behind a held
                        // permit.
                        if (i % 4 == 0) co_await yield();
                        --holding;
                        ++entered;
                    }
                })));
            }
            for (auto& t : tasks) EXPECT_TRUE(co_await t.join(5s));
        }(),
        4, 15000ms));
    EXPECT_LE(most.load(), static_cast<int>(kPermits));
    // `entered` counts completed rounds: 6 × 100 = 600 from the tasks without a limit, plus
    // whatever rounds the timed tasks managed.
    EXPECT_GE(entered.load(), 600) << "the six tasks without a time limit each get all their rounds";
    EXPECT_EQ(s.available(), kPermits);
}

}  // namespace
}  // namespace quirn::async
