// Small helpers for coroutines on the shared runtime.
//
//   const auto ex = base_executor(co_await asio::this_coro::executor);   // spawn the task's helpers from here
//   auto facts = co_await on_blocking_pool(options.blocking_pool, [] { return detect(); });
//   co_await wait_until_not(shutdown, ShutdownMode::Running);            // the session is asked to end
//   co_await never();                                                    // a wait that only cancellation ends
//   std::uint64_t ts = now_ms();
#pragma once

#include "quirn/base/async/runtime.hpp"
#include "quirn/base/async/watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace quirn::async {

namespace asio = boost::asio;

// The executor below every strand `ex` is wrapped in, so that the tasks a task spawns get strands of their own over
// the runtime's executor rather than strands nested in the caller's. Unwraps strands over an any_io_executor (what
// Task::spawn and asio::make_strand(executor) make) and strands over the io_context's own executor.
inline asio::any_io_executor base_executor(asio::any_io_executor ex) {
    using IoExecutor = asio::io_context::executor_type;
    for (;;) {
        if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
            ex = strand->get_inner_executor();
        } else if (const auto* io_strand = ex.target<asio::strand<IoExecutor>>()) {
            ex = io_strand->get_inner_executor();
        } else {
            return ex;
        }
    }
}

// fn() on `pool` (resuming on the caller's executor), or on the calling thread when there is no pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(asio::thread_pool* pool, F fn) {
    if (!pool) co_return fn();
    co_return co_await run_blocking(*pool, std::move(fn));
}

// A wait that only ends by cancellation (it then throws operation_aborted, as every cancelled wait does).
inline asio::awaitable<void> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

// Milliseconds since the Unix epoch (0 for a clock set before it).
inline std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Ends as soon as the watch holds a value other than `value` (at once when it does already) or has lost every
// sender. Marks the versions it waited for as seen.
template <class T>
asio::awaitable<void> wait_until_not(WatchReceiver<T>& rx, T value) {
    // GCC 12 miscompiles a co_await inside a condition: every awaited value goes to a local first.
    if (!(rx.get() == value)) co_return;
    for (;;) {
        const bool alive = co_await rx.changed();
        if (!alive) co_return;
        if (!(rx.get() == value)) co_return;
    }
}

}  // namespace quirn::async
