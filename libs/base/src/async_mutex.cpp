#include "quirn/base/async/async_mutex.hpp"

#include "quirn/base/async/detail/wait_list.hpp"

namespace quirn::async {

namespace detail {

struct MutexState {
    std::mutex mutex;
    bool locked = false;  // while unlocked nobody waits
    WaitList waiters{mutex};

    void unlock() {
        std::unique_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex);
            next = waiters.take_first();
            if (!next) locked = false;  // else the lock passes to `next` without being released
        }
        wake(std::move(next));
    }
};

}  // namespace detail

AsyncMutex::Guard::Guard(std::shared_ptr<detail::MutexState> s) : s_(std::move(s)) {}
AsyncMutex::Guard::Guard(Guard&& other) noexcept : s_(std::move(other.s_)) {}
AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        s_ = std::move(other.s_);
    }
    return *this;
}
AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
    if (!s_) return;
    auto s = std::move(s_);
    s->unlock();
}

AsyncMutex::AsyncMutex() : s_(std::make_shared<detail::MutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto free = try_lock()) co_return std::move(*free);
    auto s = s_;
    co_await detail::park(detail::list_of(s, &detail::MutexState::waiters), [&s] {
        if (s->locked) return false;
        s->locked = true;
        return true;
    });
    // Woken means handed the lock. A coroutine asked to stop in the meantime hands it on (the guard goes).
    Guard guard(std::move(s));
    if (detail::stop_requested(co_await asio::this_coro::cancellation_state)) detail::throw_aborted();
    co_return guard;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    {
        std::lock_guard lock(s_->mutex);
        if (s_->locked) return std::nullopt;
        s_->locked = true;
    }
    return Guard(s_);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(s_->mutex);
    return s_->locked;
}

}  // namespace quirn::async
