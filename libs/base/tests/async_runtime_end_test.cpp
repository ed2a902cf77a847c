// A thread that the context does not run completes a wait into it while the context ends, or after it ended.
//
// Each row parks a coroutine on an io_context run by one thread of its own and lets another thread complete it. That
// thread is held inside its pass, after the post and before it lets go of what it held of the context, until the
// context's end has begun (test::EndInsidePass): so the end always falls between the post and the release. Under
// AddressSanitizer a release that reached the ended context is a use after free.
#include "quirn/base/async/bell.hpp"
#include "quirn/base/async/detail/completion_gate.hpp"
#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/async/oneshot.hpp"
#include "quirn/base/async/runtime.hpp"
#include "quirn/base/async/semaphore.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/base/async/watch.hpp"

#include "async_test_support.hpp"
#include "quirn/testing/runtime_end.hpp"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quirn::async {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;

// Polls `done` until it holds, at most kBound.
::testing::AssertionResult eventually(const std::function<bool()>& done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return ::testing::AssertionFailure() << "no " << what << " within " << kBound.count() << " s";
        }
        std::this_thread::sleep_for(1ms);
    }
    return ::testing::AssertionSuccess();
}

using Context = test::OneThreadContext;

// One kind of wait and what completes it from another thread.
struct Kind {
    std::string name;
    // Made afresh for each run: the wait the coroutine parks in, and the other thread's completion of it.
    std::function<void(std::function<asio::awaitable<void>()>&, std::function<void(const Task&)>&,
                       asio::thread_pool&)>
        make;
};

// Both ends of a channel, each shared between the wait and the other thread's completion.
template <class Tx, class Rx>
auto shared_ends(std::pair<Tx, Rx> ends) {
    return std::pair(std::make_shared<Tx>(std::move(ends.first)), std::make_shared<Rx>(std::move(ends.second)));
}

// Parts that outlive the context in every row (the primitives' states are shared with the other thread).
std::vector<Kind> kinds() {
    std::vector<Kind> out;
    out.push_back({"OneshotSend", [](auto& wait, auto& act, asio::thread_pool&) {
                       auto [txp, rxp] = shared_ends(make_oneshot<int>());
                       wait = [rxp]() -> asio::awaitable<void> { (void)co_await rxp->recv(); };
                       act = [txp](const Task&) { (void)txp->send(1); };
                   }});
    out.push_back({"QueueTrySend", [](auto& wait, auto& act, asio::thread_pool&) {
                       auto [txp, rxp] = shared_ends(make_mpsc<int>(4));
                       wait = [rxp]() -> asio::awaitable<void> { (void)co_await rxp->recv(); };
                       act = [txp](const Task&) { (void)txp->try_send(1); };
                   }});
    out.push_back({"QueueArmingABell", [](auto& wait, auto& act, asio::thread_pool&) {
                       auto [txp, rxp] = shared_ends(make_mpsc<int>(4));
                       auto bell = std::make_shared<Bell>();
                       wait = [rxp, bell]() -> asio::awaitable<void> {
                           BellArm arm = rxp->arm(*bell);
                           co_await bell->wait();
                       };
                       act = [txp](const Task&) { (void)txp->try_send(1); };
                   }});
    out.push_back({"WatchSend", [](auto& wait, auto& act, asio::thread_pool&) {
                       auto [txp, rxp] = shared_ends(make_watch(0));
                       wait = [rxp]() -> asio::awaitable<void> { (void)co_await rxp->changed(); };
                       act = [txp](const Task&) { txp->send(1); };
                   }});
    out.push_back({"BellRing", [](auto& wait, auto& act, asio::thread_pool&) {
                       auto bell = std::make_shared<Bell>();
                       wait = [bell]() -> asio::awaitable<void> { co_await bell->wait(); };
                       act = [bell](const Task&) { bell->ring(); };
                   }});
    out.push_back({"BlockingPoolJob", [](auto& wait, auto& act, asio::thread_pool& pool) {
                       // The job runs when the other thread lets it: the pool's thread completes the wait.
                       auto go = std::make_shared<std::atomic<bool>>(false);
                       wait = [go, &pool]() -> asio::awaitable<void> {
                           auto job = [go] {
                               (void)eventually([&] { return go->load(); }, "release of the job");
                               return 1;
                           };
                           (void)co_await run_blocking(pool, std::move(job));
                       };
                       act = [go](const Task&) { go->store(true); };
                   }});
    out.push_back({"TaskAbort", [](auto& wait, auto& act, asio::thread_pool&) {
                       wait = []() -> asio::awaitable<void> { co_await never(); };
                       act = [](const Task& t) { t.abort(); };
                   }});
    return out;
}

// The row's wait parked on an io_context run by one thread of its own, in a coroutine that tells when it began
// waiting, when it woke and when its frame went.
class RuntimeEnd : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override { GetParam().make(wait, act, pool); }
    void TearDown() override {
        ctx.end();
        pool.join();
    }

    // Spawns the coroutine and returns once it waits.
    ::testing::AssertionResult park() {
        struct Gone {
            std::atomic<bool>& flag;
            ~Gone() { flag = true; }
        };
        task = Task::spawn(ctx.executor(),
                           [](std::function<asio::awaitable<void>()> w, std::atomic<bool>& in, std::atomic<bool>& gone,
                              std::atomic<bool>& woken) -> asio::awaitable<void> {
                               Gone g{gone};
                               in = true;
                               co_await w();
                               woken = true;
                           }(wait, entered, frame_gone, woke));
        if (auto r = eventually([&] { return entered.load(); }, "start of the wait"); !r) return r;
        // The coroutine parks within the handler that set the flag: a handler posted after it runs once it has parked.
        return ctx.settled();
    }

    asio::thread_pool pool{1};
    std::function<asio::awaitable<void>()> wait;
    std::function<void(const Task&)> act;
    Context ctx;
    Task task;
    std::atomic<bool> entered{false};
    std::atomic<bool> frame_gone{false};
    std::atomic<bool> woke{false};
};

// The context ends while the completing thread is inside its pass, after the post: the end waits for the pass, and
// the thread lets go of the executor's copy and the work while the context still stands.
TEST_P(RuntimeEnd, EndsBetweenTheOtherThreadsPostAndItsRelease) {
    test::EndInsidePass end;
    end.set_runner(ctx.runner.get_id());
    ASSERT_TRUE(park());
    std::thread other([&] { act(task); });
    const bool posted = end.wait_posted();
    const bool finished = posted && eventually([&] { return task.is_finished(); }, "end of the woken coroutine");
    ctx.end();
    end.context_gone();
    other.join();
    pool.join();
    EXPECT_TRUE(posted) << "the other thread never posted the completion";
    EXPECT_TRUE(finished) << "the woken coroutine did not end";
    EXPECT_TRUE(woke || GetParam().name == "TaskAbort") << "the coroutine was woken by the completion";
    EXPECT_TRUE(end.held_into_the_end());
}

// The context ends while the coroutine is parked: the coroutine is destroyed with the context, and the completion
// that comes afterwards from another thread is dropped without touching anything of the context.
TEST_P(RuntimeEnd, CompletionAfterTheEndIsDropped) {
    ASSERT_TRUE(park());
    ctx.end();
    EXPECT_TRUE(frame_gone) << "the parked coroutine outlived its context";
    EXPECT_TRUE(task.is_finished());
    std::thread other([&] { act(task); });
    other.join();
    pool.join();  // a job that completes after the end drops its completion too
    EXPECT_FALSE(woke);
}

INSTANTIATE_TEST_SUITE_P(Async, RuntimeEnd, ::testing::ValuesIn(kinds()),
                         [](const ::testing::TestParamInfo<Kind>& row) { return row.param.name; });

// Runs `wait` on `ctx` until it is parked: it has begun, and the handler it began in has run to its end.
::testing::AssertionResult park_on(Context& ctx, asio::awaitable<void> wait, const char* what) {
    auto begun = std::make_shared<std::atomic<bool>>(false);
    spawn_detached(ctx.executor(),
                   [](asio::awaitable<void> w, std::shared_ptr<std::atomic<bool>> b) -> asio::awaitable<void> {
                       *b = true;
                       co_await std::move(w);
                   }(std::move(wait), begun));
    if (auto r = eventually([&] { return begun->load(); }, what); !r) return r;
    return ctx.settled();
}

// A wait left in a primitive's list by a context that ended takes nothing handed to it: a permit, or the room in a
// queue, goes on to the next wait, on a context that stands.
TEST(WaitOfAnEndedContext, HandsOnAPermit) {
    Semaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    {
        Context ended;
        ASSERT_TRUE(park_on(
            ended, [](Semaphore& s) -> asio::awaitable<void> { (void)co_await s.acquire(); }(sem), "first wait"));
    }
    Context standing;
    std::atomic<bool> got{false};
    ASSERT_TRUE(park_on(standing,
                        [](Semaphore& s, std::atomic<bool>& g) -> asio::awaitable<void> {
                            auto permit = co_await s.acquire();
                            g = true;
                        }(sem, got),
                        "second wait"));
    held.reset();
    EXPECT_TRUE(eventually([&] { return got.load(); }, "permit for the wait of the context that stands"));
    standing.end();
    EXPECT_EQ(sem.available(), 1u);
}

TEST(WaitOfAnEndedContext, HandsOnTheRoomInAQueue) {
    auto [tx, rx] = make_mpsc<int>(1);
    ASSERT_TRUE(tx.try_send(0).ok());
    const auto send = [](MpscSender<int> s, int v) -> asio::awaitable<void> { (void)co_await s.send(v); };
    {
        Context ended;
        ASSERT_TRUE(park_on(ended, send(tx, 1), "first send"));
    }
    Context standing;
    ASSERT_TRUE(park_on(standing, send(tx, 2), "second send"));
    EXPECT_EQ(rx.try_recv().take_value(), 0);
    std::optional<int> next;
    EXPECT_TRUE(eventually(
        [&] {
            auto r = rx.try_recv();
            if (!r.empty()) next = r.take_value();
            return next.has_value();
        },
        "wake-up of the second send by the room"));
    EXPECT_EQ(next, std::optional<int>(2));
    standing.end();
}

}  // namespace
}  // namespace quirn::async
