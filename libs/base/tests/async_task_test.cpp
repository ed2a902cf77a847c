/*
 * Tests for Task. abort() must end a task at every kind of wait the async primitives offer and
 * leave those primitives usable. Other cases cover join() with and without a time limit, the
 * exception a task ended with, empty handles and handles that outlive their context,
 * spawn_detached, and with_timeout passing an error through at once. The stress test calls abort()
 * from plain threads while a writer thread keeps completing the same waits.
 */
#include "quirn/base/async/task.hpp"

#include "async_test_support.hpp"
#include "quirn/base/async/async_mutex.hpp"
#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/async/oneshot.hpp"
#include "quirn/base/async/timeout.hpp"
#include "quirn/base/async/watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <ostream>
#include <stdexcept>

namespace quirn::async {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Everything a task can wait on; abort() must reach each of them.
struct Waits {
    MpscSender<int> tx;
    MpscReceiver<int> rx;
    WatchSender<int> watch_tx{0};
    WatchReceiver<int> watch_rx = watch_tx.subscribe();
    OneshotSender<int> once_tx;
    OneshotReceiver<int> once_rx;
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> held;

    // The senders and receivers start default-constructed and are then replaced by connected
    // pairs. The mpsc capacity of 1 lets a single try_send fill the channel, so a following send()
    // has to wait.
    Waits() {
        std::tie(tx, rx) = make_mpsc<int>(1);
        std::tie(once_tx, once_rx) = make_oneshot<int>();
    }
};

struct AbortCase {
    const char* name;
    // The coroutine the task is aborted in; it blocks on one member of the test's Waits.
    std::function<asio::awaitable<void>(Waits&)> wait;

    friend void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }
};

class TaskAbort : public ::testing::TestWithParam<AbortCase> {};

TEST_P(TaskAbort, EndsTheTaskAtItsWait) {
    Waits w;
    // Taking the mutex here makes the MutexLock case block in lock().
    w.held = w.mutex.try_lock();
    std::atomic<bool> waiting = false;
    std::atomic<bool> passed = false;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        Task t = Task::spawn(co_await asio::this_coro::executor, hold([&]() -> asio::awaitable<void> {
            waiting = true;
            co_await GetParam().wait(w);
            passed = true;
        }));
        // `waiting` is set just before the wait starts, and the extra 2 ms gives the task time to
        // park in it before abort().
        co_await until([&] { return waiting.load(); });
        co_await sleep(2ms);
        EXPECT_FALSE(t.is_finished());
        t.abort();
        EXPECT_TRUE(co_await t.join(1s));
        EXPECT_TRUE(t.is_finished());
        EXPECT_FALSE(t.exception()) << "an aborted task did not fail";
        t.abort();  // after the end: nothing happens
        // The primitive is usable afterwards.
        while (w.rx.try_recv().ok()) {
        }
        // The drain loop empties the value that the MpscSend case left behind. A send and a recv
        // must then still pass a value through the channel the aborted task waited on.
        EXPECT_TRUE(w.tx.try_send(1).ok());
        EXPECT_EQ(co_await w.rx.recv(), 1);
        // Dropping the guard must leave the mutex free, which shows that the aborted lock() did
        // not take it.
        w.held.reset();
        EXPECT_TRUE(w.mutex.try_lock());
    }()));
    // `passed` stays false: the code after the wait never ran.
    EXPECT_FALSE(passed);
}

INSTANTIATE_TEST_SUITE_P(
    All, TaskAbort,
    ::testing::Values(
        AbortCase{"MpscRecv", [](Waits& w) -> asio::awaitable<void> { co_await w.rx.recv(); }},
        AbortCase{"MpscSend",
                  [](Waits& w) -> asio::awaitable<void> {
                      // This fills the channel's single slot, so send(2) has to wait.
                      EXPECT_TRUE(w.tx.try_send(0).ok());
                      co_await w.tx.send(2);
                  }},
        AbortCase{"WatchChanged", [](Waits& w) -> asio::awaitable<void> { co_await w.watch_rx.changed(); }},
        AbortCase{"OneshotRecv", [](Waits& w) -> asio::awaitable<void> { co_await w.once_rx.recv(); }},
        AbortCase{"MutexLock", [](Waits& w) -> asio::awaitable<void> { co_await w.mutex.lock(); }},
        AbortCase{"Timer", [](Waits&) -> asio::awaitable<void> { co_await sleep(1h); }},
        AbortCase{"WithTimeout", [](Waits& w) -> asio::awaitable<void> { co_await with_timeout(w.rx.recv(), 1h); }},
        AbortCase{"OrOperator",
                  [](Waits& w) -> asio::awaitable<void> {
                      using namespace asio::experimental::awaitable_operators;
                      // Both sides of the || are pending, and the abort must end the combined
                      // wait.
                      co_await (w.rx.recv() || w.watch_rx.changed());
                  }},
        AbortCase{"WaitAfterCatchingTheAbort",
                  [](Waits& w) -> asio::awaitable<void> {
                      // The abort surfaces here as a boost::system::system_error thrown out of the
                      // wait. Swallowing it lets the coroutine go on to the sleep below, which
                      // must end the task as well.
                      try {
                          co_await w.rx.recv();
                      } catch (const boost::system::system_error&) {
                      }
                      co_await sleep(1h);  // every later wait throws too
                  }}),
    [](const auto& p) { return std::string(p.param.name); });

struct JoinCase {
    const char* name;
    // How long the spawned task sleeps before it ends.
    std::chrono::milliseconds work;
    // The time limit passed to join(); `in_time` is the result the join is expected to return.
    std::chrono::milliseconds limit;
    bool wait_first;  // the task has ended before the timed join
    bool in_time;

    friend void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }
};

class TaskJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(TaskJoin, TellsWhetherTheTaskFinishedInTime) {
    const auto& c = GetParam();
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        Task t = Task::spawn(co_await asio::this_coro::executor, sleep(c.work));
        // AlreadyDoneNoTime joins without a limit first, so a zero limit must still report true
        // for a task that has already ended.
        if (c.wait_first) co_await t.join();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(co_await t.join(c.limit), c.in_time);
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.in_time) {
            // A join that succeeds may take at most the limit plus 100 ms of scheduling slack.
            EXPECT_LT(took, c.limit + 100ms);
        } else {
            // A join that gives up must have waited the whole limit and leaves the task running.
            // Aborting it removes the 10 s timer, so the io_context runs out of work well before
            // run()'s 5 s limit.
            EXPECT_GE(took, c.limit);
            EXPECT_FALSE(t.is_finished());
            t.abort();
            EXPECT_TRUE(co_await t.join(1s));
        }
    }()));
}

INSTANTIATE_TEST_SUITE_P(All, TaskJoin,
                         ::testing::Values(JoinCase{"FinishesInTime", 5ms, 2000ms, false, true},
                                           JoinCase{"TooSlow", 10000ms, 30ms, false, false},
                                           JoinCase{"AlreadyDoneNoTime", 0ms, 0ms, true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// The exception thrown after the first suspension is kept in the task, and join() itself still
// completes without throwing.
TEST(Task, KeepsTheExceptionItEndedWith) {
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        Task t = Task::spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<void> {
            co_await yield();
            throw std::runtime_error("boom");
        }());
        co_await t.join();
        EXPECT_TRUE(t.exception());
        if (t.exception()) {
            EXPECT_THROW(std::rethrow_exception(t.exception()), std::runtime_error);
        }
    }()));
}

// A default-constructed Task has nothing to run: it counts as finished, abort() does nothing, and
// a join with a zero limit reports true.
TEST(Task, EmptyHandleCountsAsFinished) {
    Task t;
    EXPECT_TRUE(t.is_finished());
    t.abort();
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await t.join(0ms)); }()));
}

// Both handles are used after the io_context that ran them has been destroyed; the task that never
// completed then reports finished.
TEST(Task, HandleOutlivesItsExecutionContext) {
    Task finished;
    Task waiting;
    {
        asio::io_context io;
        finished = Task::spawn(io.get_executor(), yield());
        waiting = Task::spawn(io.get_executor(), sleep(1h));
        // Runs handlers until the first task is done (a loaded machine may take long); the second never is.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!finished.is_finished() && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
        EXPECT_TRUE(finished.is_finished());
        EXPECT_FALSE(waiting.is_finished());
    }
    EXPECT_TRUE(waiting.is_finished()) << "its context is gone, so it will never run again";
    waiting.abort();
}

TEST(Task, DetachedSpawnRuns) {
    auto [tx, rx] = make_oneshot<int>();
    std::optional<int> got;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        spawn_detached(co_await asio::this_coro::executor,
                       [](OneshotSender<int> s) -> asio::awaitable<void> {
                           co_await yield();
                           s.send(3);
                       }(std::move(tx)));
        // The sender was moved into the coroutine's parameter, so it lives in the detached frame
        // until send(3).
        got = co_await rx.recv();
    }()));
    EXPECT_EQ(got, 3);
}

// with_timeout rethrows the operation's exception as soon as the operation fails, not after the 10
// s limit; a successful operation's result compares equal to its value, 5.
TEST(Timeout, PropagatesTheOperationsErrorAtOnce) {
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        bool thrown = false;
        try {
            co_await with_timeout(
                []() -> asio::awaitable<int> {
                    co_await yield();
                    throw std::runtime_error("failed");
                }(),
                10s);
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "did not wait for the time limit";
        auto v = co_await with_timeout(
            []() -> asio::awaitable<int> {
                co_await yield();
                co_return 5;
            }(),
            10s);
        EXPECT_EQ(v, 5);
    }()));
}

// Tasks waiting on shared primitives, aborted from plain threads while others wake them.
TEST(TaskStress, AbortsFromThreadsWhileWaitsComplete) {
    // Here i % 4 picks each task's wait: a watch change, the mutex held across a yield, a send
    // limited to 100 µs on a channel of capacity 4, or a 50 µs sleep. Every task loops forever, so
    // only abort() ends it.
    constexpr int kTasks = 150;
    auto [tx, rx] = make_mpsc<int>(4);
    // The writer thread drains the channel through this shared receiver, so case-2 sends sometimes
    // complete instead of timing out.
    auto shared_rx = std::make_shared<MpscReceiver<int>>(std::move(rx));
    WatchSender<int> watch(0);
    AsyncMutex mutex;
    std::vector<Task> tasks;
    std::atomic<int> started = 0;
    ASSERT_TRUE(run(
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (int i = 0; i < kTasks; ++i) {
                // Each task subscribes its own watch receiver when it is spawned.
                tasks.push_back(Task::spawn(ex, hold([&, i, wrx = watch.subscribe()]() mutable -> asio::awaitable<void> {
                    ++started;
                    for (;;) {
                        switch (i % 4) {
                            case 0: co_await wrx.changed(); break;
                            case 1: {
                                auto g = co_await mutex.lock();
                                co_await yield();
                                break;
                            }
                            case 2: co_await with_timeout(tx.send(i), 100us); break;
                            default: co_await sleep(50us); break;
                        }
                    }
                })));
            }
            // The aborts start only after every task has entered its loop.
            co_await until([&] { return started == kTasks; });
            std::atomic<bool> stop = false;
            // The writer keeps waking watch waiters and freeing channel slots, so the aborts race
            // with waits that are completing.
            std::thread writer([&] {
                while (!stop) {
                    watch.send(1);
                    (void)shared_rx->try_recv();
                    std::this_thread::yield();
                }
            });
            std::vector<std::thread> aborters;
            for (int a = 0; a < 3; ++a) {
                aborters.emplace_back([&, a] {
                    // Three threads split the tasks by index modulo 3 and pause 100 µs at every
                    // eighth index, which spreads the aborts over time.
                    for (int i = a; i < kTasks; i += 3) {
                        tasks[static_cast<std::size_t>(i)].abort();
                        if (i % 8 == 0) std::this_thread::sleep_for(100us);
                    }
                });
            }
            for (auto& t : aborters) t.join();
            for (auto& t : tasks) EXPECT_TRUE(co_await t.join(5s));
            // The writer stops only after every join has returned, so waits keep completing until
            // every task has ended.
            stop = true;
            writer.join();
            for (auto& t : tasks) EXPECT_FALSE(t.exception());
            EXPECT_TRUE(mutex.try_lock()) << "no aborted task kept the mutex";
        }(),
        4, 15000ms));
}

}  // namespace
}  // namespace quirn::async
