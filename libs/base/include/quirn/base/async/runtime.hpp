// The shared runtime: one io_context run by a small thread pool, and a separate pool for blocking work.
//
//   Runtime rt({.io_threads = 4, .blocking_threads = 8});
//   Task t = Task::spawn(rt.executor(), work());
//   std::string out = co_await run_blocking(rt.blocking_pool(), [] { return call_that_blocks(); });
//
// Coroutines run on rt.executor(); spawn them with Task::spawn / spawn_detached (a strand each). Anything that
// blocks a thread (child-process tools, libcurl, file replacement) goes to the blocking pool through run_blocking,
// which resumes the coroutine on its own executor afterwards.
#pragma once

#include "quirn/base/async/detail/completion_gate.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quirn::async {

namespace asio = boost::asio;

struct RuntimeOptions {
    std::size_t io_threads = 4;
    std::size_t blocking_threads = 8;
    // How long stop() waits for the aborted tasks to end.
    std::chrono::milliseconds stop_grace{2000};
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops both pools and joins their threads.
    ~Runtime();

    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::io_context& io_context() { return io_; }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Aborts the tasks spawned on executor() and waits up to stop_grace for them to end, then stops both pools and
    // joins their threads (pending work is dropped). Not from a thread of this runtime.
    void stop();

private:
    RuntimeOptions options_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
};

// Runs fn() on `pool` and resumes the calling coroutine on its own executor with the result; an exception of fn
// is rethrown in the coroutine. The work itself is not cancellable: a cancelled caller ends at its next wait.
// fn may use the caller's locals: the end of the caller's execution context waits until a running fn has returned
// (as a pool's join does), so fn must never wait for that context; a job still queued then goes with its caller
// and never runs.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F&>;
    using Carried = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    auto initiate = [&pool](auto handler, F f) {
        // The pool's thread completes the caller through its context's gate, holding a pass from the start of the
        // job (fn and what it holds go inside it): a context that ended before the job started is not touched, and
        // a job dropped unrun with its pool destroys the caller's handler inside a pass.
        auto done = std::make_unique<detail::GatedHandler<decltype(handler)>>(std::move(handler));
        asio::post(pool, [done = std::move(done), f = std::move(f)]() mutable {
            if (!done->hold()) return;
            std::exception_ptr error;
            Carried out{};
            try {
                F job = std::move(f);
                if constexpr (std::is_void_v<R>) {
                    job();
                } else {
                    out.emplace(job());
                }
            } catch (...) {
                error = std::current_exception();
            }
            done->complete(error, std::move(out));
        });
    };
    using Signature = void(std::exception_ptr, Carried);
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, Signature>(std::move(initiate), asio::use_awaitable,
                                                                              std::move(fn));
    } else {
        Carried result = co_await asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
            std::move(initiate), asio::use_awaitable, std::move(fn));
        co_return std::move(*result);
    }
}

}  // namespace quirn::async
