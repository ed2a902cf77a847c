// Asynchronous mutual exclusion: FIFO, may be held across co_await.
//
//   AsyncMutex m;
//   auto guard = co_await m.lock();   // waits; unlocks when `guard` goes
//
// Waiting coroutines get the lock in the order they asked for it; unlocking hands it straight to the first of
// them. A waiting lock is cancellable (with_timeout, `||`, Task::abort) and its cancellation leaves the mutex as
// if it had never asked. Never wait for this lock while holding a std::mutex.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace quirn::async {

namespace detail {
struct MutexState;
}

class AsyncMutex {
public:
    // Holds the lock until it goes or unlock() is called.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        void unlock();
        bool owns_lock() const { return s_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<detail::MutexState> s);
        std::shared_ptr<detail::MutexState> s_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // Waits for the lock.
    boost::asio::awaitable<Guard> lock();
    // The lock if it is free right now.
    std::optional<Guard> try_lock();
    bool is_locked() const;

private:
    std::shared_ptr<detail::MutexState> s_;
};

}  // namespace quirn::async
