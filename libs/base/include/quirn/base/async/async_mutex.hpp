// Asynchronous mutual exclusion: FIFO, may be held across co_await.
//
//   AsyncMutex m;
//   auto guard = co_await m.lock();   // waits; unlocks when `guard` goes
//
// Waiting coroutines get the lock in the order they asked for it; unlocking hands it straight to the first of
// them. A waiting lock is cancellable (with_timeout, `||`, Task::abort) and its cancellation leaves the mutex as
// if it had never asked. Never wait for this lock while holding a std::mutex. The lock is the one permit of a
// Semaphore, which gives it these properties.
#pragma once

#include "quirn/base/async/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace quirn::async {

class AsyncMutex {
public:
    // Holds the lock until it goes or unlock() is called.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept = default;  // unlocks the lock held before
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() = default;

        void unlock() { permit_.release(); }
        bool owns_lock() const { return static_cast<bool>(permit_); }
        explicit operator bool() const { return owns_lock(); }

    private:
        friend class AsyncMutex;
        explicit Guard(Semaphore::Permit permit) : permit_(std::move(permit)) {}
        Semaphore::Permit permit_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock.
    boost::asio::awaitable<Guard> lock();
    // The lock if it is free right now.
    std::optional<Guard> try_lock();
    bool is_locked() const { return permits_.available() == 0; }

private:
    Semaphore permits_{1};
};

}  // namespace quirn::async
