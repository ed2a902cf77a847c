#include "quirn/base/async/task.hpp"

#include "quirn/base/async/detail/wait_list.hpp"
#include "quirn/base/async/timeout.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>

namespace quirn::async {

namespace detail {

struct TaskState {
    std::atomic<bool> abort_requested{false};
    // Touched only on the strand:
    asio::cancellation_signal signal;
    bool started = false;
    bool abort_before_start = false;

    // The gate of the strand's context: abort() may come from a thread that context does not run.
    std::shared_ptr<CompletionGate> gate;

    std::mutex mutex;
    // The task's strand while it runs. Dropped at the end: a strand must not outlive its execution context, and
    // handles may.
    asio::any_io_executor strand;
    bool finished = false;
    std::exception_ptr error;
    WaitList joiners{mutex};

    // Marks the end; `error` is what the coroutine ended with.
    void finish(std::exception_ptr e) {
        std::vector<std::unique_ptr<Waiter>> woken;
        asio::any_io_executor dropped;
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            finished = true;
            error = std::move(e);
            woken = joiners.take_all();
            dropped = std::exchange(strand, asio::any_io_executor());
        }
        wake(std::move(woken));
    }
};

// The tasks spawned on one execution context, so that a runtime can end them before it stops.
class TaskRegistry : public asio::execution_context::service {
public:
    using key_type = TaskRegistry;
    static asio::execution_context::id id;

    explicit TaskRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    void add(const std::shared_ptr<TaskState>& s) {
        std::lock_guard lock(mutex_);
        if (tasks_.size() >= prune_at_) {
            std::erase_if(tasks_, [](const std::weak_ptr<TaskState>& w) { return w.expired(); });
            prune_at_ = std::max<std::size_t>(64, tasks_.size() * 2);
        }
        tasks_.push_back(s);
    }

    std::vector<std::shared_ptr<TaskState>> live() {
        std::vector<std::shared_ptr<TaskState>> out;
        std::lock_guard lock(mutex_);
        for (const auto& w : tasks_) {
            if (auto s = w.lock()) out.push_back(std::move(s));
        }
        return out;
    }

private:
    // The context goes away: a task that has not finished never will. Its handles let go of the strand and
    // report it as finished.
    void shutdown() override {
        std::vector<std::weak_ptr<TaskState>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (const auto& w : tasks) {
            if (auto s = w.lock()) s->finish(nullptr);
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<TaskState>> tasks_;
    std::size_t prune_at_ = 64;
};

asio::execution_context::id TaskRegistry::id;

namespace {

bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (const asio::multiple_exceptions& me) {
        return me.first_exception() && is_cancellation(me.first_exception());
    } catch (...) {
        return false;
    }
}

asio::awaitable<void> run_task(std::shared_ptr<TaskState> s, asio::awaitable<void> body) {
    std::exception_ptr error;
    if (!s->abort_before_start) {
        s->started = true;
        try {
            co_await std::move(body);
        } catch (...) {
            error = std::current_exception();
        }
        if (error && is_cancellation(error)) error = nullptr;
    }
    s->finish(error);
}

// The completion of the spawned coroutine. It keeps the state, and with it the signal that asio's cancellation
// state of the coroutine lives in, until the spawn machinery is done. It has no associated executor on purpose:
// asio then keeps no copy of the strand inside the signal (a strand must not outlive its execution context).
struct TaskDone {
    std::shared_ptr<TaskState> s;

    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return s->signal.slot(); }
    void operator()(const std::exception_ptr&) const {}
};

std::shared_ptr<TaskState> start(const asio::any_io_executor& ex, asio::awaitable<void> body) {
    auto s = std::make_shared<TaskState>();
    asio::any_io_executor strand = asio::make_strand(ex);
    s->strand = strand;
    auto& ctx = asio::query(ex, asio::execution::context);
    s->gate = CompletionGate::of(ctx);
    asio::use_service<TaskRegistry>(ctx).add(s);
    asio::co_spawn(strand, run_task(s, std::move(body)), TaskDone{s});
    return s;
}

}  // namespace
}  // namespace detail

Task Task::spawn(const asio::any_io_executor& ex, asio::awaitable<void> body) {
    return Task(detail::start(ex, std::move(body)));
}

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> body) {
    (void)detail::start(ex, std::move(body));
}

void Task::abort() const {
    if (!s_) return;
    s_->abort_requested = true;
    // Through the gate, and the copy of the strand goes before the pass does: the context cannot end in between.
    auto pass = s_->gate->pass();
    if (!pass) return;
    asio::any_io_executor strand;
    {
        std::lock_guard lock(s_->mutex);
        if (s_->finished) return;
        strand = s_->strand;
    }
    // On the strand, so the signal never races the coroutine, and never after the end: the slots of its last
    // waits may point at objects that are gone by then.
    asio::post(strand, [s = s_] {
        if (!s->started) {
            s->abort_before_start = true;
            return;
        }
        {
            std::lock_guard lock(s->mutex);
            if (s->finished) return;
        }
        s->signal.emit(asio::cancellation_type::terminal);
    });
    s_->gate->after_post();
}

std::size_t abort_tasks(asio::execution_context& ctx) {
    std::size_t running = 0;
    for (auto& s : asio::use_service<detail::TaskRegistry>(ctx).live()) {
        Task t(s);
        if (t.is_finished()) continue;
        ++running;
        if (!s->abort_requested) t.abort();
    }
    return running;
}

bool Task::is_finished() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return s_->finished;
}

std::exception_ptr Task::exception() const {
    if (!s_) return nullptr;
    std::lock_guard lock(s_->mutex);
    return s_->error;
}

asio::awaitable<void> Task::join() const {
    if (!s_) co_return;
    auto s = s_;
    co_await detail::park(detail::list_of(s, &detail::TaskState::joiners), [&s] { return s->finished; });
}

asio::awaitable<bool> Task::join(std::chrono::steady_clock::duration timeout) const {
    if (is_finished()) co_return true;
    co_return co_await with_timeout(join(), timeout);
}

}  // namespace quirn::async
