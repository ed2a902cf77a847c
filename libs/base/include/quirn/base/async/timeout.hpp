// Waiting for an operation with a time limit, and how to race two waits.
//
//   std::optional<std::optional<Frame>> r = co_await with_timeout(rx.recv(), 2s);   // nullopt: timed out
//   bool done = co_await with_timeout(task.join(), 2s);                            // awaitable<void> -> bool
//
// with_timeout starts the operation and a timer; whichever ends first decides, and the other is cancelled and
// awaited. An exception of the operation (also its cancellation, when the caller itself is being cancelled)
// propagates. The waits of this library leave nothing taken when cancelled, so a timed-out receive loses no item.
//
// Racing two waits: asio::experimental::awaitable_operators `a || b` works with these primitives (for example
// `co_await (rx.recv() || shutdown.changed())`), but note that in Boost 1.81 `||` waits for the first operation
// that *succeeds*: if one side throws, it goes on waiting for the other. Use with_timeout for "operation or time
// limit"; use `||` to race two waits that only end by success.
//
// Both need the racing coroutine to run on a strand (or on a single-threaded io_context): asio's parallel group
// cancels the loser from the winner's completion. Task::spawn and spawn_detached always use a strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace quirn::async {

namespace asio = boost::asio;

// The result of `op`, or nullopt when `timeout` passed first. T must be default-constructible.
template <class T, class Rep, class Period>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::duration<Rep, Period> timeout) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, timeout);
    auto [order, error, value, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (error) std::rethrow_exception(error);
        co_return std::optional<T>(std::move(value));
    }
    if (timer_error) throw boost::system::system_error(timer_error);  // the caller is being cancelled
    co_return std::nullopt;
}

// Whether `op` ended before `timeout` passed.
template <class Rep, class Period>
asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::duration<Rep, Period> timeout) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, timeout);
    auto [order, error, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (error) std::rethrow_exception(error);
        co_return true;
    }
    if (timer_error) throw boost::system::system_error(timer_error);
    co_return false;
}

}  // namespace quirn::async
