// The way into an execution context for threads that it does not run.
//
// A wait parked on one of our primitives, or a job on the blocking pool, is completed by whichever thread makes it
// ready: often one the context does not run (a name lookup, the blocking pool, the window's thread). That thread
// posts the completion to the handler's executor and then lets go of what it held of the context: its copy of the
// executor (a strand), the counted work, the emptied handler. Were the context to end between the post and the
// release, those copies would be released into services that are gone.
//
// So every execution context has one gate, made on first use and closed by the context's end:
// - A handler that another thread may complete is enlisted when its wait begins (on a thread of the context).
// - Completing it takes it out and opens a pass; the completion is posted and everything the completing thread held
//   of the context is released before the pass ends. A pass only posts: no code of ours runs inside one, except a
//   blocking-pool job, which holds a pass from its start (hold()) so that it may use its caller's locals.
// - The context's end closes the gate before any of its services is destroyed: it waits for the passes under way
//   (running jobs too, as a pool's join does), takes back the handlers still enlisted (jobs still queued among
//   them) and destroys them while the context still stands (the coroutines parked in them end with the context, as
//   asio ends its own pending operations). A completion that comes later finds its handler gone and touches
//   nothing of the context: it is dropped.
// - A completion posted before the end that never ran is destroyed by the end with the coroutine it would have
//   resumed: what its wake-up carried (a permit, room in a queue, an item) is then handed on (complete_or_hand_on).
// A thread may also pass without a handler (Task::abort posts to a task's strand that way).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace quirn::async::detail {

namespace asio = boost::asio;

class CompletionGate;

// What the context's end destroys in place of a handler it took back.
class TakenBack {
public:
    virtual ~TakenBack() = default;
};

// A handler that a thread may complete, linked into its context's gate while enlisted.
class GateEntry {
public:
    GateEntry() = default;
    GateEntry(const GateEntry&) = delete;
    GateEntry& operator=(const GateEntry&) = delete;
    virtual ~GateEntry() = default;

private:
    friend class CompletionGate;
    // Hands over what belongs to the context. Called once, by the context's end, with the gate's mutex held.
    virtual std::unique_ptr<TakenBack> take_back() = 0;

    GateEntry* prev_ = nullptr;
    GateEntry* next_ = nullptr;
};

class CompletionGate {
public:
    // While held, the context's end does not get past its gate. Empty when the end has begun, or when the entry it
    // was asked for is no longer enlisted.
    class Pass {
    public:
        Pass() = default;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass& operator=(Pass&&) = delete;
        ~Pass() {
            if (gate_) gate_->leave();
        }
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        friend class CompletionGate;
        explicit Pass(CompletionGate* gate) : gate_(gate) {}
        CompletionGate* gate_ = nullptr;
    };

    CompletionGate();
    CompletionGate(const CompletionGate&) = delete;
    CompletionGate& operator=(const CompletionGate&) = delete;

    // The gate of `ctx`, made on first use. Only while `ctx` stands (from a thread of it, or one it cannot end
    // under).
    static std::shared_ptr<CompletionGate> of(asio::execution_context& ctx);

    // Links `e` in; false (and `e` stays out) once the end has begun.
    bool enlist(GateEntry& e);
    // Takes `e` out and opens a pass for its completion, or for destroying its handler. Empty when `e` is not
    // enlisted: the end took its handler back.
    Pass take(GateEntry& e);
    // A pass without an entry; empty once the end has begun.
    Pass pass();

    // The context's end: no pass opens any more, the passes under way end (a job that holds one returns), the
    // handlers still enlisted are taken back and destroyed. Runs once; later calls return at once.
    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    // Whether a close waits for passes under way (for tests that place the end inside a pass).
    bool end_waits() const;

    // Tests only: called on the completing thread inside each pass that posted a completion, after the post and
    // before the thread lets go of what it held of the context.
    using AfterPost = void (*)(const CompletionGate&);
    static void set_after_post_for_tests(AfterPost hook);
    void after_post() const {
        if (auto hook = after_post_hook_.load(std::memory_order_acquire)) hook(*this);
    }

private:
    void leave();
    bool linked(const GateEntry& e) const { return e.next_ != nullptr; }
    void unlink(GateEntry& e);

    static std::atomic<AfterPost> after_post_hook_;

    mutable std::mutex mutex_;
    std::condition_variable ended_passes_;
    std::atomic<bool> closed_{false};
    bool end_waits_ = false;
    std::size_t passes_ = 0;
    struct Head final : GateEntry {
        std::unique_ptr<TakenBack> take_back() override { return nullptr; }
    } head_;
};

// What a completion that carries nothing hands on.
struct NothingCarried {
    void operator()() const {}
};

// Calls `hand_on` when destroyed, unless the completion it goes with ran.
template <class HandOn>
class UnlessRun {
public:
    explicit UnlessRun(HandOn hand_on) : hand_on_(std::move(hand_on)) {}
    UnlessRun(UnlessRun&& other) noexcept
        : hand_on_(std::move(other.hand_on_)), armed_(std::exchange(other.armed_, false)) {}
    UnlessRun(const UnlessRun&) = delete;
    UnlessRun& operator=(const UnlessRun&) = delete;
    UnlessRun& operator=(UnlessRun&&) = delete;
    ~UnlessRun() {
        if (armed_) hand_on_();
    }
    void ran() { armed_ = false; }

private:
    HandOn hand_on_;
    bool armed_ = true;
};

// A completion handler that any thread may complete once, through its context's gate. Keeps the handler's executor
// counting it as outstanding work, as asio's own operations do. Not movable: the gate links it by address.
template <class Handler>
class GatedHandler final : public GateEntry {
    using WorkExecutor = std::decay_t<decltype(asio::prefer(
        std::declval<const asio::associated_executor_t<Handler>&>(), asio::execution::outstanding_work.tracked))>;

public:
    // Called on a thread of the handler's context (where its wait begins).
    explicit GatedHandler(Handler handler)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(*handler_), asio::execution::outstanding_work.tracked)) {
        gate_ = CompletionGate::of(asio::query(*work_, asio::execution::context));
        // Only a wait begun during the context's own end stays out; it is completed as before the gate.
        if (!gate_->enlist(*this)) gate_.reset();
    }

    // Unless completed: the handler is destroyed inside a pass, or was destroyed by the context's end already.
    ~GatedHandler() {
        if (done_ || !gate_) return;
        auto pass = open_pass();
        handler_.reset();
        work_.reset();
    }

    // For a completion that takes a while on the completing thread (a blocking-pool job): takes the handler out and
    // holds a pass until complete(), so the context's end waits for it. False when the end has taken the handler
    // back: its coroutine is gone, and nothing may run for it. Once, before complete(), from any thread.
    bool hold() {
        if (!gate_) return true;
        held_.emplace(gate_->take(*this));
        if (*held_) return true;
        held_.reset();
        return false;
    }

    // Posts the handler with `args` to its executor; dropped when the context has ended (then false: nobody was
    // woken). Once, from any thread.
    template <class... Args>
    bool complete(Args... args) {
        return complete_or_hand_on(NothingCarried{}, std::move(args)...);
    }

    // As complete(), for a wake-up that carries something: `hand_on()` is called when the posted completion is
    // destroyed without having run (its context ended with it queued), on the thread that ends the context.
    template <class HandOn, class... Args>
    bool complete_or_hand_on(HandOn hand_on, Args... args) {
        done_ = true;
        if (!gate_) {
            post(nullptr, std::move(hand_on), std::move(args)...);
            return true;
        }
        auto pass = open_pass();
        if (!pass) return false;
        post(gate_.get(), std::move(hand_on), std::move(args)...);
        return true;
    }

private:
    // The pass held since hold(), or a new one.
    CompletionGate::Pass open_pass() {
        if (!held_) return gate_->take(*this);
        CompletionGate::Pass pass(std::move(*held_));
        held_.reset();
        return pass;
    }

    // The executor's copy, the emptied handler and the work go before the pass ends.
    template <class HandOn, class... Args>
    void post(const CompletionGate* gate, HandOn hand_on, Args... args) {
        auto ex = asio::get_associated_executor(*handler_);
        asio::post(ex, [handler = std::move(*handler_), work = std::move(*work_),
                        unrun = UnlessRun<HandOn>(std::move(hand_on)), ...args = std::move(args)]() mutable {
            unrun.ran();
            std::move(handler)(std::move(args)...);
        });
        if (gate) gate->after_post();
        handler_.reset();
        work_.reset();
    }

    std::unique_ptr<TakenBack> take_back() override {
        struct Held final : TakenBack {
            Held(Handler h, WorkExecutor w) : handler(std::move(h)), work(std::move(w)) {}
            Handler handler;
            WorkExecutor work;
        };
        auto held = std::make_unique<Held>(std::move(*handler_), std::move(*work_));
        handler_.reset();
        work_.reset();
        return held;
    }

    std::optional<Handler> handler_;
    std::optional<WorkExecutor> work_;
    std::shared_ptr<CompletionGate> gate_;
    std::optional<CompletionGate::Pass> held_;
    bool done_ = false;
};

// Posts `handler` with `args` to its own executor, from a thread of that executor's context (where the context
// stands), without the gate.
template <class Handler, class... Args>
void post_completion(Handler handler, Args... args) {
    auto ex = asio::get_associated_executor(handler);
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    asio::post(ex, [handler = std::move(handler), work = std::move(work), ...args = std::move(args)]() mutable {
        std::move(handler)(std::move(args)...);
    });
}

}  // namespace quirn::async::detail
