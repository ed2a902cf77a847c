/*
 * A mutex built on the permits_ semaphore: lock() awaits a permit, try_lock() takes one only if it
 * is free, and a Guard holds it.
 */
#include "quirn/base/async/async_mutex.hpp"

namespace quirn::async {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    Semaphore::Permit permit = co_await permits_.acquire();
    co_return Guard(std::move(permit));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    auto permit = permits_.try_acquire();
    if (!permit) return std::nullopt;
    return Guard(std::move(*permit));
}

}  // namespace quirn::async
