#include "quirn/base/async/async_mutex.hpp"

#include "async_test_support.hpp"
#include "quirn/base/async/timeout.hpp"

#include <atomic>
#include <ostream>

namespace quirn::async {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(AsyncMutex, TryLockAndGuard) {
    AsyncMutex m;
    EXPECT_FALSE(m.is_locked());
    {
        auto g = m.try_lock();
        ASSERT_TRUE(g);
        EXPECT_TRUE(m.is_locked());
        EXPECT_FALSE(m.try_lock());
        auto moved = std::move(*g);
        EXPECT_FALSE(g->owns_lock());
        EXPECT_TRUE(moved.owns_lock());
        moved.unlock();
        EXPECT_FALSE(m.is_locked());
        EXPECT_TRUE(m.try_lock());  // taken and released at once
    }
    EXPECT_FALSE(m.is_locked());
}

// Waiters get the lock in the order they asked; a waiter that gives up (time limit or abort) drops out of the
// line without disturbing it.
struct FifoCase {
    const char* name;
    int give_up_by_timeout;  // index of a waiter that waits with a short time limit, or -1
    int aborted;             // index of a waiter whose task is aborted while it waits, or -1
    std::vector<int> expected;

    friend void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }
};

class AsyncMutexFifo : public ::testing::TestWithParam<FifoCase> {};

TEST_P(AsyncMutexFifo, HandsTheLockOnInOrder) {
    const auto& c = GetParam();
    constexpr int kWaiters = 5;
    AsyncMutex m;
    std::vector<int> order;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto holder = co_await m.lock();
        std::atomic<int> asked = 0;
        std::vector<Task> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.push_back(Task::spawn(ex, hold([&, i]() -> asio::awaitable<void> {
                ++asked;
                if (i == c.give_up_by_timeout) {
                    EXPECT_FALSE(co_await with_timeout(m.lock(), 10ms));
                    co_return;
                }
                auto g = co_await m.lock();
                order.push_back(i);
                co_await yield();  // held across a suspension
            })));
            co_await until([&] { return asked == i + 1; });
        }
        if (c.give_up_by_timeout >= 0) co_await waiters[static_cast<std::size_t>(c.give_up_by_timeout)].join();
        if (c.aborted >= 0) {
            waiters[static_cast<std::size_t>(c.aborted)].abort();
            co_await waiters[static_cast<std::size_t>(c.aborted)].join();
        }
        EXPECT_TRUE(order.empty());
        holder.unlock();
        for (auto& t : waiters) EXPECT_TRUE(co_await t.join(1s));
        EXPECT_FALSE(m.is_locked());
        EXPECT_TRUE(m.try_lock());
    }()));
    EXPECT_EQ(order, c.expected);
}

INSTANTIATE_TEST_SUITE_P(All, AsyncMutexFifo,
                         ::testing::Values(FifoCase{"AllWait", -1, -1, {0, 1, 2, 3, 4}},
                                           FifoCase{"FirstTimesOut", 0, -1, {1, 2, 3, 4}},
                                           FifoCase{"MiddleTimesOut", 2, -1, {0, 1, 3, 4}},
                                           FifoCase{"LastAborted", -1, 4, {0, 1, 2, 3}},
                                           FifoCase{"MiddleAbortedOtherTimesOut", 3, 1, {0, 2, 4}}),
                         [](const auto& p) { return std::string(p.param.name); });

// Tasks on several threads increment a plain counter inside the lock, across suspensions, some of them with
// short time limits or aborted from outside. ThreadSanitizer checks the exclusion; the count checks the handoffs.
TEST(AsyncMutexStress, ExclusionAcrossThreadsWithCancelledWaiters) {
    constexpr int kTasks = 12;
    constexpr int kRounds = 150;
    AsyncMutex m;
    long counter = 0;
    std::atomic<long> entered = 0;
    ASSERT_TRUE(run(
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            std::vector<Task> tasks;
            for (int t = 0; t < kTasks; ++t) {
                tasks.push_back(Task::spawn(ex, hold([&, t]() -> asio::awaitable<void> {
                    for (int i = 0; i < kRounds; ++i) {
                        std::optional<AsyncMutex::Guard> g;
                        if (t % 3 == 0) {
                            auto r = co_await with_timeout(m.lock(), 50us);
                            if (!r) continue;
                            g.emplace(std::move(*r));
                        } else {
                            g.emplace(co_await m.lock());
                        }
                        const long before = counter;
                        if (i % 4 == 0) co_await yield();
                        counter = before + 1;
                        ++entered;
                    }
                })));
            }
            // Tasks aborted in the middle of their rounds; whatever they held must be handed on.
            std::vector<Task> victims;
            for (int v = 0; v < 4; ++v) {
                victims.push_back(Task::spawn(ex, hold([&]() -> asio::awaitable<void> {
                    for (;;) {
                        auto g = co_await m.lock();
                        co_await yield();
                        counter = counter + 1;
                        ++entered;
                    }
                })));
            }
            co_await sleep(5ms);
            for (auto& v : victims) v.abort();
            for (auto& v : victims) EXPECT_TRUE(co_await v.join(2s));
            for (auto& t : tasks) EXPECT_TRUE(co_await t.join(5s));
            auto last = co_await with_timeout(m.lock(), 1s);
            EXPECT_TRUE(last) << "the mutex is free at the end";
        }(),
        4, 15000ms));
    EXPECT_EQ(counter, entered.load());
    EXPECT_GE(entered.load(), static_cast<long>((kTasks - kTasks / 3) * kRounds));
}

}  // namespace
}  // namespace quirn::async
