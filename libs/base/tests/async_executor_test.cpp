/*
 * Tests executor helpers. base_executor must strip every strand layer and return the executor of
 * the io_context below, tried on plain, single, nested and task strands. on_blocking_pool must run
 * its function on the given pool, or on the calling thread when the pool is null, and then resume
 * the caller on its strand. wait_until_not must end only when the watched value differs from the
 * given one or no sender is left.
 */
#include "quirn/base/async/executor.hpp"

#include "async_test_support.hpp"
#include "quirn/base/async/timeout.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quirn::async {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using IoExecutor = asio::io_context::executor_type;

struct Wrapping {
    std::string name;
    std::function<asio::any_io_executor(asio::io_context&)> make;
};

class BaseExecutor : public ::testing::TestWithParam<Wrapping> {};

TEST_P(BaseExecutor, FindsTheIoContextBelowEveryStrand) {
    asio::io_context io;
    const asio::any_io_executor wrapped = GetParam().make(io);
    const asio::any_io_executor base = base_executor(wrapped);
    // target yields null unless the stored executor is exactly the io_context's, so any strand
    // left over fails the assert.
    const auto* inner = base.target<IoExecutor>();
    ASSERT_NE(inner, nullptr) << "still a strand";
    EXPECT_TRUE(*inner == io.get_executor());
}

INSTANTIATE_TEST_SUITE_P(
    Strands, BaseExecutor,
    ::testing::Values(
        Wrapping{"Plain", [](asio::io_context& io) { return asio::any_io_executor(io.get_executor()); }},
        Wrapping{"StrandOfAnyExecutor",
                 [](asio::io_context& io) {
                     return asio::any_io_executor(asio::make_strand(asio::any_io_executor(io.get_executor())));
                 }},
        Wrapping{"StrandOfIoExecutor",
                 [](asio::io_context& io) { return asio::any_io_executor(asio::make_strand(io.get_executor())); }},
        Wrapping{"NestedStrands",
                 [](asio::io_context& io) {
                     const asio::any_io_executor outer(asio::make_strand(io.get_executor()));
                     return asio::any_io_executor(asio::make_strand(outer));
                 }},
        Wrapping{"TaskStrand",
                 [](asio::io_context& io) {
                     // What a task sees as its own executor.
                     std::optional<asio::any_io_executor> seen;
                     auto body = [](std::optional<asio::any_io_executor>& out) -> asio::awaitable<void> {
                         out = co_await asio::this_coro::executor;
                     };
                     // The task runs to completion, and restart lets the test reuse io afterwards.
                     // Only the executor the task saw is returned.
                     Task::spawn(io.get_executor(), body(seen));
                     io.run();
                     io.restart();
                     return *seen;
                 }}),
    [](const auto& p) { return p.param.name; });

TEST(OnBlockingPool, RunsOnThePoolAndResumesOnTheCallersStrand) {
    asio::thread_pool pool(1);
    std::atomic<bool> on_pool = false;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        const int v = co_await on_blocking_pool(&pool, [&] {
            // The pool executor reports running_in_this_thread only from one of the pool's
            // threads. Atomic because it is written there and read by the test thread.
            on_pool = pool.get_executor().running_in_this_thread();
            return 7;
        });
        EXPECT_EQ(v, 7);
        // Null if the task's executor is not a strand over any_io_executor, which fails the
        // expectation just as running elsewhere would.
        const auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
        EXPECT_TRUE(strand && strand->running_in_this_thread()) << "back on the task's strand";
    }()));
    EXPECT_TRUE(on_pool);
    pool.join();
}

TEST(OnBlockingPool, WithoutAPoolRunsOnTheCallingThread) {
    std::thread::id ran_on;
    std::thread::id caller;
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        caller = std::this_thread::get_id();
        // A null pool means the function runs inline on the caller's thread.
        co_await on_blocking_pool(nullptr, [&] { ran_on = std::this_thread::get_id(); });
    }()));
    EXPECT_EQ(ran_on, caller);
}

enum class Mode { Running, Detached };

// The wait ends for another value and for a watch without senders, and only then.
TEST(WaitUntilNot, EndsOnlyForAnotherValueOrTheLastSendersEnd) {
    auto [tx, rx] = make_watch(Mode::Running);
    // Held in an optional so that reset can drop the only sender partway through.
    std::optional<WatchSender<Mode>> sender(std::move(tx));
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        sender->send(Mode::Running);
        sender->send(Mode::Running);
        auto same = wait_until_not(rx, Mode::Running);
        // The timeout giving no result shows the wait was still pending after 30ms, although the
        // same value was written twice before.
        EXPECT_FALSE(co_await with_timeout(std::move(same), 30ms)) << "writes of the running value keep it waiting";

        // The wait is created before the send of Detached, so it must see that change.
        auto other = wait_until_not(rx, Mode::Running);
        sender->send(Mode::Detached);
        EXPECT_TRUE(co_await with_timeout(std::move(other), 5s));

        // The watch already holds Detached, so this wait completes at once.
        auto at_once = wait_until_not(rx, Mode::Running);
        EXPECT_TRUE(co_await with_timeout(std::move(at_once), 5s)) << "holds another value already";

        sender->send(Mode::Running);
        auto gone = wait_until_not(rx, Mode::Running);
        // Dropping the only sender must end a wait even though the value is Running again.
        sender.reset();
        EXPECT_TRUE(co_await with_timeout(std::move(gone), 5s)) << "no sender is left";
    }()));
}

}  // namespace
}  // namespace quirn::async
