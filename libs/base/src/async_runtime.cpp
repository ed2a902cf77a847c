/*
 * Runs one io_context on a pool of threads, each calling run() until the context stops, next to a
 * blocking pool of at least one thread. stop(), also called by the destructor, first asks the
 * tasks spawned on the context to abort, then releases the work guard, stops the context and joins
 * both pools.
 */
#include "quirn/base/async/runtime.hpp"

#include "quirn/base/async/task.hpp"

#include <boost/asio/executor_work_guard.hpp>

namespace quirn::async {

Runtime::Runtime(RuntimeOptions options)
    : options_(options),
      keep_running_(asio::make_work_guard(io_)),
      blocking_(options.blocking_threads == 0 ? 1 : options.blocking_threads) {
    // A count of zero still gets one I/O thread.
    const std::size_t n = options.io_threads == 0 ? 1 : options.io_threads;
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        threads_.emplace_back([this] {
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (...) {
                    // A handler threw; the coroutines of this runtime catch their own errors. Keep serving.
                }
            }
        });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (!threads_.empty()) {
        const auto deadline = std::chrono::steady_clock::now() + options_.stop_grace;
        // Repeats the abort pass every millisecond until no spawned task is unfinished or
        // stop_grace has passed.
        while (abort_tasks(io_) > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    keep_running_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    blocking_.stop();
    blocking_.join();
}

}  // namespace quirn::async
