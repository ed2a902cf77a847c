// Helpers for the tests of the async primitives.
#pragma once

#include "quirn/base/async/task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace quirn::async::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` as a Task on a fresh io_context served by `threads` threads. Fails when it has not finished
// within `limit` or ended with an exception.
inline ::testing::AssertionResult run(asio::awaitable<void> body, std::size_t threads = 1,
                                      std::chrono::milliseconds limit = 5000ms) {
    asio::io_context io(static_cast<int>(threads));
    Task task = Task::spawn(io.get_executor(), std::move(body));
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, limit, [&] { return done; })) io.stop();
    });
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    for (auto& t : pool) t.join();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    if (!task.is_finished()) return ::testing::AssertionFailure() << "did not finish within " << limit.count() << " ms";
    if (auto e = task.exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            return ::testing::AssertionFailure() << "ended with: " << ex.what();
        }
    }
    return ::testing::AssertionSuccess();
}

// A coroutine that owns the lambda `fn` while it runs. A lambda coroutine reaches its captures through the
// closure, which as a temporary would be gone before the coroutine ends: spawn `hold([..] { .. })` instead.
template <class F>
asio::awaitable<void> hold(F fn) {
    co_await fn();
}

// Lets other handlers of the executor run.
inline asio::awaitable<void> yield(int times = 1) {
    for (int i = 0; i < times; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Yields until `done()` holds (checks on the calling coroutine's executor; the condition must be thread-safe when
// other threads change it).
inline asio::awaitable<void> until(std::function<bool()> done) {
    while (!done()) co_await yield();
}

inline asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace quirn::async::testing
