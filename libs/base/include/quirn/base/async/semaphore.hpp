// Asynchronous counting semaphore: a fixed number of permits, handed out in the order they were asked for.
//
//   Semaphore reads(64);
//   auto permit = co_await reads.acquire();   // waits while every permit is out; given back when `permit` goes
//
// A permit given back goes straight to the first waiter. A waiting acquire is cancellable (with_timeout, `||`,
// Task::abort) and its cancellation leaves the semaphore as if it had never asked. Never wait for a permit while
// holding a std::mutex.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace quirn::async {

namespace detail {
struct SemaphoreState;
}

class Semaphore {
public:
    // One permit until it goes or release() is called.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept;
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();

        void release();
        explicit operator bool() const { return s_ != nullptr; }

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<detail::SemaphoreState> s);
        std::shared_ptr<detail::SemaphoreState> s_;
    };

    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    // Waits for a permit.
    boost::asio::awaitable<Permit> acquire();
    // A permit if one is free right now.
    std::optional<Permit> try_acquire();
    // The permits free right now.
    std::size_t available() const;

private:
    std::shared_ptr<detail::SemaphoreState> s_;
};

}  // namespace quirn::async
