// A thread that the context does not run completes a wait into it while the context ends, or after it ended.
//
// Each row parks a coroutine on an io_context run by one thread of its own and lets another thread complete it. That
// thread is held inside its pass, after the post and before it lets go of what it held of the context, until the
// context's end has begun (test::EndInsidePass): so the end always falls between the post and the release. Under
// AddressSanitizer a release that reached the ended context is a use after free.
//
// Then: what a wake-up hands to a wait of a context that ends goes on to the next wait; a blocking-pool job keeps
// its caller while it runs, and goes with it while queued; a wake-up while the context's services are shut down
// leaves the wait to the end.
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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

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
                       // The job is queued behind another that holds the pool's one thread until the other thread
                       // lets it go: then the pool's thread runs the job and completes the wait.
                       auto go = std::make_shared<std::atomic<bool>>(false);
                       asio::post(pool, [go] { (void)eventually([&] { return go->load(); }, "release of the pool"); });
                       wait = [&pool]() -> asio::awaitable<void> {
                           auto job = [] { return 1; };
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
    pool.join();  // a job still queued at the end is dropped when the pool reaches it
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


// Sets `flag` when the coroutine frame it is a local of goes.
struct FrameGone {
    std::atomic<bool>& flag;
    ~FrameGone() { flag = true; }
};

// What waits of contexts that end and a wait of a context that stands ask for, and one giving of it: a permit, the
// room for one item in a full queue, or one item.
struct Wanted {
    // The wait; sets `got` once it has what it asked for. `value` tells the waits apart.
    std::function<asio::awaitable<void>(int value, std::shared_ptr<std::atomic<bool>> got)> wait;
    std::function<void()> give;
    // Once every context has ended: whether the primitive is as the standing wait (with `value` 100) left it.
    std::function<::testing::AssertionResult()> left;
};

struct Resource {
    std::string name;
    std::string what;  // what the waits ask for, in messages
    std::function<Wanted()> make;
};

void PrintTo(const Resource& r, std::ostream* os) { *os << r.name; }

asio::awaitable<void> acquire(std::shared_ptr<Semaphore> sem, int, std::shared_ptr<std::atomic<bool>> got) {
    auto permit = co_await sem->acquire();
    *got = true;
}

asio::awaitable<void> send(MpscSender<int> tx, int value, std::shared_ptr<std::atomic<bool>> got) {
    auto sent = co_await tx.send(value);
    *got = sent.ok();
}

asio::awaitable<void> receive(std::shared_ptr<MpscReceiver<int>> rx, int, std::shared_ptr<std::atomic<bool>> got) {
    auto item = co_await rx->recv();
    *got = item == std::optional<int>(7);
}

std::vector<Resource> resources() {
    std::vector<Resource> out;
    out.push_back({"Permit", "permit", [] {
                       auto sem = std::make_shared<Semaphore>(1);
                       auto held = std::make_shared<std::optional<Semaphore::Permit>>(sem->try_acquire());
                       Wanted w;
                       w.wait = [sem](int value, auto got) { return acquire(sem, value, std::move(got)); };
                       w.give = [held] { held->reset(); };
                       w.left = [sem]() -> ::testing::AssertionResult {
                           if (sem->available() == 1) return ::testing::AssertionSuccess();
                           return ::testing::AssertionFailure() << sem->available() << " permits free at the end";
                       };
                       return w;
                   }});
    out.push_back({"Room", "room", [] {
                       auto [tx, rx] = make_mpsc<int>(1);
                       (void)tx.try_send(0);
                       auto rxp = std::make_shared<MpscReceiver<int>>(std::move(rx));
                       Wanted w;
                       w.wait = [tx = tx](int value, auto got) { return send(tx, value, std::move(got)); };
                       w.give = [rxp] { (void)rxp->try_recv(); };
                       w.left = [rxp]() -> ::testing::AssertionResult {
                           const std::optional<int> v = rxp->try_recv().take_value();
                           if (!v) return ::testing::AssertionFailure() << "no item queued at the end";
                           if (*v != 100 || rxp->size() != 0)
                               return ::testing::AssertionFailure() << "the queue held " << *v << " and "
                                                                    << rxp->size() << " more at the end";
                           return ::testing::AssertionSuccess();
                       };
                       return w;
                   }});
    out.push_back({"Item", "item", [] {
                       auto [tx, rx] = make_mpsc<int>(4);
                       auto rxp = std::make_shared<MpscReceiver<int>>(std::move(rx));
                       auto txp = std::make_shared<MpscSender<int>>(std::move(tx));
                       Wanted w;
                       w.wait = [rxp](int value, auto got) { return receive(rxp, value, std::move(got)); };
                       w.give = [txp] { (void)txp->try_send(7); };
                       w.left = [rxp]() -> ::testing::AssertionResult {
                           if (rxp->size() == 0) return ::testing::AssertionSuccess();
                           return ::testing::AssertionFailure() << rxp->size() << " items left at the end";
                       };
                       return w;
                   }});
    return out;
}

// When the wake-up comes for the waits of the contexts that end: after their end (the wake-up finds them gone), or
// between their stop and their end (it is queued on them, and their end destroys it).
enum class WakeUp { AfterTheEnd, BetweenStopAndEnd };

class WaitOfAnEndedContext : public ::testing::TestWithParam<std::tuple<Resource, WakeUp, int>> {};

// Waits of contexts that end, one or two, are ahead of a wait of a context that stands: what one giving hands to the
// first of them (a permit, the room in a queue, an item) goes on past all of them to the wait that stands, at once.
TEST_P(WaitOfAnEndedContext, HandsOnWhatItsWakeUpCarried) {
    const auto& [resource, wake_up, ahead] = GetParam();
    Wanted wanted = resource.make();
    std::vector<std::unique_ptr<Context>> ending;
    for (int i = 1; i <= ahead; ++i) {
        ending.push_back(std::make_unique<Context>());
        ASSERT_TRUE(park_on(*ending.back(), wanted.wait(i, std::make_shared<std::atomic<bool>>(false)),
                            "wait of a context that ends"));
        if (wake_up == WakeUp::AfterTheEnd) {
            ending.back()->end();
        } else {
            ending.back()->stop();
        }
    }
    Context standing;
    auto got = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(park_on(standing, wanted.wait(100, got), "wait of the context that stands"));
    wanted.give();
    for (auto& c : ending) c->end();
    const std::string what = resource.what + " for the wait of the context that stands";
    EXPECT_TRUE(eventually([&] { return got->load(); }, what.c_str()));
    standing.end();
    EXPECT_TRUE(wanted.left());
}

INSTANTIATE_TEST_SUITE_P(
    Async, WaitOfAnEndedContext,
    ::testing::Combine(::testing::ValuesIn(resources()),
                       ::testing::Values(WakeUp::AfterTheEnd, WakeUp::BetweenStopAndEnd), ::testing::Values(1, 2)),
    [](const ::testing::TestParamInfo<std::tuple<Resource, WakeUp, int>>& row) {
        const bool after = std::get<1>(row.param) == WakeUp::AfterTheEnd;
        return std::get<0>(row.param).name + (after ? "_WokenAfterTheEnd_" : "_WokenBetweenStopAndEnd_") +
               std::to_string(std::get<2>(row.param)) + "Ahead";
    });

// The context of a run_blocking job's caller ends. The job reads a local of its caller, as the tunnel's job that
// detects the host facts does.

// A running job keeps its caller: the end waits until the job has returned.
TEST(RuntimeEndOfAJob, RunningJobKeepsItsCallersFrame) {
    asio::thread_pool pool(1);
    Context ctx;
    const auto gate = detail::CompletionGate::of(*ctx.io);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto seen = std::make_shared<std::atomic<int>>(0);
    // The job reads the local once the context's end waits for it, or once the caller's frame has gone.
    auto caller = [](asio::thread_pool& p, std::shared_ptr<detail::CompletionGate> g,
                     std::shared_ptr<std::atomic<bool>> s, std::shared_ptr<std::atomic<bool>> f,
                     std::shared_ptr<std::atomic<int>> r) -> asio::awaitable<void> {
        FrameGone frame{*f};
        int local = 7;
        auto job = [&local, g, s, f, r] {
            *s = true;
            (void)eventually([&] { return g->end_waits() || f->load(); }, "end of the caller's context");
            *r = f->load() ? -1 : local;
        };
        co_await run_blocking(p, std::move(job));
    };
    ASSERT_TRUE(park_on(ctx, caller(pool, gate, started, gone, seen), "caller of the job"));
    ASSERT_TRUE(eventually([&] { return started->load(); }, "start of the job"));
    ctx.end();
    pool.join();
    EXPECT_EQ(seen->load(), 7) << "the caller's frame went while its job ran";
    EXPECT_TRUE(gone->load()) << "the caller outlived its context";
}

// A job still queued goes with its caller: the end does not wait for it, and it never runs.
TEST(RuntimeEndOfAJob, QueuedJobGoesWithItsCallerUnrun) {
    asio::thread_pool pool(1);
    auto go = std::make_shared<std::atomic<bool>>(false);
    asio::post(pool, [go] { (void)eventually([&] { return go->load(); }, "release of the pool"); });
    Context ctx;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto caller = [](asio::thread_pool& p, std::shared_ptr<std::atomic<bool>> r,
                     std::shared_ptr<std::atomic<bool>> f) -> asio::awaitable<void> {
        FrameGone frame{*f};
        int local = 7;
        auto job = [&local, r] {
            *r = true;
            return local;
        };
        (void)co_await run_blocking(p, std::move(job));
    };
    ASSERT_TRUE(park_on(ctx, caller(pool, ran, gone), "caller of the job"));
    ctx.end();
    const bool gone_at_the_end = gone->load();
    *go = true;
    pool.join();
    EXPECT_TRUE(gone_at_the_end) << "the end left the caller of a queued job";
    EXPECT_FALSE(ran->load()) << "the job ran after its caller had gone";
}

// A service of the test, made at a chosen place among the context's services: the context's end shuts it down in
// its turn (newest first), and another thread acts then.
class DuringTheEnd final : public asio::execution_context::service {
public:
    using key_type = DuringTheEnd;
    static asio::execution_context::id id;

    explicit DuringTheEnd(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    std::function<void()> act;  // set before the end

private:
    void shutdown() override {
        if (act) std::thread(act).join();
    }
};

asio::execution_context::id DuringTheEnd::id;

// The thread that destroyed a coroutine's frame.
class DestroyedOn {
public:
    struct Mark {
        DestroyedOn& where;
        ~Mark() {
            std::lock_guard lock(where.mutex_);
            where.thread_ = std::this_thread::get_id();
        }
    };
    std::optional<std::thread::id> thread() const {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::thread::id> thread_;
};

// The context's first wait: on a strand, or on the context's own executor (the strands come later).
enum class FirstWait { OnAStrand, OnTheContextsExecutor };

class RuntimeEndOrder : public ::testing::TestWithParam<FirstWait> {};

// Another thread gives a permit to a wait of a context while the context's services are shut down, after the
// test's service was made: the wait's coroutine is destroyed by the end, on the thread that ends the context, never
// by the thread that woke it, and the permit is free again.
TEST_P(RuntimeEndOrder, WakeDuringTheEndLeavesTheWaitToTheEnd) {
    Semaphore sem(1);
    std::optional<Semaphore::Permit> held = sem.try_acquire();
    ASSERT_TRUE(held);
    Context ctx;
    auto bell = std::make_shared<Bell>();
    if (GetParam() == FirstWait::OnTheContextsExecutor) {
        auto ring = [](std::shared_ptr<Bell> b) -> asio::awaitable<void> { co_await b->wait(); };
        asio::co_spawn(ctx.io->get_executor(), ring(bell), asio::detached);
        ASSERT_TRUE(ctx.settled());
    }
    auto& during = asio::use_service<DuringTheEnd>(*ctx.io);
    auto where = std::make_shared<DestroyedOn>();
    auto waiter = [](Semaphore& s, std::shared_ptr<DestroyedOn> w) -> asio::awaitable<void> {
        DestroyedOn::Mark mark{*w};
        auto permit = co_await s.acquire();
    };
    ASSERT_TRUE(park_on(ctx, waiter(sem, where), "wait for the permit"));
    during.act = [&held] { held.reset(); };
    ctx.end();
    EXPECT_EQ(where->thread(), std::optional(std::this_thread::get_id()))
        << "the parked coroutine was not destroyed by the context's end";
    EXPECT_EQ(sem.available(), 1u) << "the permit given during the end went to nobody";
}

INSTANTIATE_TEST_SUITE_P(Async, RuntimeEndOrder,
                         ::testing::Values(FirstWait::OnAStrand, FirstWait::OnTheContextsExecutor),
                         [](const ::testing::TestParamInfo<FirstWait>& row) {
                             return row.param == FirstWait::OnAStrand ? std::string("FirstWaitOnAStrand")
                                                                      : std::string("FirstWaitOnTheContextsExecutor");
                         });

}  // namespace
}  // namespace quirn::async
