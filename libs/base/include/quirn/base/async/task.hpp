// A spawned coroutine with a handle to stop it and to wait for its end.
//
//   Task t = Task::spawn(rt.executor(), supervise(...));
//   t.abort();                                  // terminal cancellation: it ends at its next cancellable wait
//   bool ended = co_await t.join(2s);           // whether it finished in time
//   spawn_detached(rt.executor(), forward_states(...));
//
// The coroutine runs on its own strand of the given executor, so racing waits inside it (with_timeout, `||`) and
// abort() from any thread are safe. abort() reaches whatever the coroutine waits on: the primitives of this
// library, asio timers and sockets, nested with_timeout and `||`; the wait throws system_error(operation_aborted)
// and so does every later wait, until the coroutine ends. A coroutine ended that way counts as finished, not
// failed. An abort before its first wait takes effect at that wait. Dropping the handle does not stop the
// coroutine. A task whose execution context is destroyed before it ends counts as finished (handles may outlive
// the context). Handles are cheap to copy; all members may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <exception>
#include <memory>

namespace quirn::async {

namespace detail {
struct TaskState;
}

class Task {
public:
    Task() = default;  // no coroutine: finished

    // Starts `body` on a new strand of `ex`.
    static Task spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);

    // Asks the coroutine to stop (terminal cancellation). Does not wait.
    void abort() const;
    bool is_finished() const;
    // Waits for the end of the coroutine.
    boost::asio::awaitable<void> join() const;
    // Waits at most `timeout`; whether the coroutine finished.
    boost::asio::awaitable<bool> join(std::chrono::steady_clock::duration timeout) const;
    // The exception the coroutine ended with, if it ended with one other than its cancellation.
    std::exception_ptr exception() const;

private:
    friend std::size_t abort_tasks(boost::asio::execution_context& ctx);
    explicit Task(std::shared_ptr<detail::TaskState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::TaskState> s_;
};

// Aborts every task spawned on an executor of `ctx` (Task::spawn or spawn_detached) that has not finished, once
// each; returns how many have not finished. Runtime::stop uses it to end its tasks before it stops.
std::size_t abort_tasks(boost::asio::execution_context& ctx);

// Starts `body` on a new strand of `ex` without a handle. Exceptions it ends with are dropped: a detached
// coroutine handles its own errors.
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);

}  // namespace quirn::async
