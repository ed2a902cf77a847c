// One blocking call of a page command, run on the shared runtime's blocking pool.
#pragma once

#include "quirn/base/async/runtime.hpp"
#include "quirn/base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <string>
#include <utility>

namespace quirn::app::detail {

// Runs fn (returning Result<void>) on `pool`, or in the calling task when there is none, and gives its result.
// When the call does not complete (it threw), the error is `internal_prefix` followed by the text of that failure.
template <class F>
boost::asio::awaitable<Result<void>> run_blocking_step(boost::asio::thread_pool* pool, F fn,
                                                       std::string internal_prefix) {
    try {
        if (pool) co_return co_await async::run_blocking(*pool, std::move(fn));
        co_return fn();
    } catch (const std::exception& e) {
        co_return Error(internal_prefix + e.what());
    } catch (...) {
        co_return Error(internal_prefix + "unknown failure");
    }
}

}  // namespace quirn::app::detail
