#include "quirn/base/async/task.hpp"

#include "quirn/base/async/detail/wait_list.hpp"
#include "quirn/base/async/timeout.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>

namespace quirn::async {

namespace detail {

struct TaskState {
    explicit TaskState(asio::any_io_executor ex) : strand(std::move(ex)) {}

    asio::any_io_executor strand;
    // Touched only on the strand:
    asio::cancellation_signal signal;
    bool started = false;
    bool abort_before_start = false;

    std::mutex mutex;
    bool finished = false;
    std::exception_ptr error;
    WaitList joiners{mutex};
};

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
    std::vector<std::unique_ptr<Waiter>> joiners;
    {
        std::lock_guard lock(s->mutex);
        s->finished = true;
        s->error = error;
        joiners = s->joiners.take_all();
    }
    wake(std::move(joiners));
}

std::shared_ptr<TaskState> start(const asio::any_io_executor& ex, asio::awaitable<void> body) {
    auto s = std::make_shared<TaskState>(asio::make_strand(ex));
    asio::co_spawn(s->strand, run_task(s, std::move(body)),
                   asio::bind_cancellation_slot(s->signal.slot(), [](const std::exception_ptr&) {}));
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
    // On the strand, so the signal never races the coroutine, and never after the end: the slots of its last
    // waits may point at objects that are gone by then.
    asio::post(s_->strand, [s = s_] {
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
    co_return co_await with_timeout(join(), timeout);
}

}  // namespace quirn::async
