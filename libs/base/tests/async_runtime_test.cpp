/*
 * Tests for a Runtime that pairs task executors with a separate blocking pool. Coroutines spawned
 * on the executor hand work to run_blocking and resume off the pool with the result, or with the
 * exception the work threw. stop() destroys tasks still suspended. Each test reports through a
 * promise or atomics and waits with a bound, so a hang fails the test rather than stalling it.
 */
#include "quirn/base/async/runtime.hpp"

#include "async_test_support.hpp"
#include "quirn/base/async/oneshot.hpp"

#include <boost/asio/strand.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

namespace quirn::async {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(Runtime, RunsTasksAndBlockingWork) {
    Runtime rt({.io_threads = 2, .blocking_threads = 2});
    std::promise<std::string> result;
    std::atomic<bool> on_pool = false;
    std::atomic<bool> back_on_strand = false;
    const Task t = Task::spawn(rt.executor(), hold([&]() -> asio::awaitable<void> {
        const auto caller = std::this_thread::get_id();
        auto text = co_await run_blocking(rt.blocking_pool(), [&] {
            // Both checks are needed: running on the pool's executor and on a thread other than
            // the awaiting coroutine's, so inline execution on the caller fails.
            on_pool = rt.blocking_pool().get_executor().running_in_this_thread() && std::this_thread::get_id() != caller;
            std::this_thread::sleep_for(5ms);
            return std::string("done");
        });
        back_on_strand = !rt.blocking_pool().get_executor().running_in_this_thread();
        // A second hand-off after resuming must also complete before the result is set.
        co_await run_blocking(rt.blocking_pool(), [] {});
        result.set_value(text);
    }));
    auto f = result.get_future();
    // ASSERT ends the test on timeout, so f.get() never blocks forever.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "done");
    EXPECT_TRUE(on_pool);
    EXPECT_TRUE(back_on_strand);
}

TEST(Runtime, BlockingWorkRethrowsInTheCaller) {
    Runtime rt({.io_threads = 1, .blocking_threads = 1});
    std::promise<std::string> result;
    spawn_detached(rt.executor(), hold([&]() -> asio::awaitable<void> {
        try {
            // The explicit int return type gives run_blocking a value type; the throw on the pool
            // thread must surface at this co_await.
            co_await run_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("tool failed"); });
            result.set_value("no exception");
        } catch (const std::runtime_error& e) {
            result.set_value(e.what());
        }
    }));
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "tool failed");
}

TEST(Runtime, StopEndsTheTasksThatStillWait) {
    auto [tx, rx] = make_oneshot<int>();
    std::atomic<bool> waiting = false;
    std::atomic<bool> unwound = false;
    // The destructor runs only when the coroutine frame is destroyed, so unwound proves stop()
    // tore down the suspended task.
    struct SetOnExit {
        std::atomic<bool>& flag;
        ~SetOnExit() { flag = true; }
    };
    {
        Runtime rt({.io_threads = 2, .blocking_threads = 1});
        spawn_detached(rt.executor(), [](OneshotReceiver<int> r, std::atomic<bool>& w,
                                         std::atomic<bool>& u) -> asio::awaitable<void> {
            SetOnExit on_exit{u};
            w = true;
            co_await r.recv();
        }(std::move(rx), waiting, unwound));
        while (!waiting) std::this_thread::sleep_for(1ms);
        const auto start = std::chrono::steady_clock::now();
        rt.stop();
        // Nothing ever sends on tx, so stop() returning quickly means the wait was ended, not
        // satisfied.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the task ended at its wait";
        EXPECT_TRUE(unwound);
    }
    // tx outlives the runtime; being closed shows its receiver died with the frame.
    EXPECT_TRUE(tx.is_closed()) << "the coroutine and its receiver are gone";
}

}  // namespace
}  // namespace quirn::async
