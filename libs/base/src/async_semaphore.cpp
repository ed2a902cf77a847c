#include "quirn/base/async/semaphore.hpp"

#include "quirn/base/async/detail/wait_list.hpp"

namespace quirn::async {

namespace detail {

struct SemaphoreState {
    std::mutex mutex;
    std::size_t available = 0;  // while a permit is free nobody waits
    WaitList waiters{mutex};

    void release() {
        for (;;) {
            std::unique_ptr<Waiter> next;
            {
                std::lock_guard lock(mutex);
                next = waiters.take_first();
                if (!next) {
                    ++available;
                    return;
                }
            }
            // The permit passes to `next` without being freed; a wait whose context has ended takes none, and the
            // permit goes on.
            if (wake(std::move(next))) return;
        }
    }
};

}  // namespace detail

Semaphore::Permit::Permit(std::shared_ptr<detail::SemaphoreState> s) : s_(std::move(s)) {}
Semaphore::Permit::Permit(Permit&& other) noexcept : s_(std::move(other.s_)) {}
Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        s_ = std::move(other.s_);
    }
    return *this;
}
Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
    if (!s_) return;
    auto s = std::move(s_);
    s->release();
}

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<detail::SemaphoreState>()) {
    s_->available = permits;
}
Semaphore::~Semaphore() = default;

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
    if (auto free = try_acquire()) co_return std::move(*free);
    auto s = s_;
    // A permit handed to a wait whose context ends before it runs goes on. Weak: the wait sits in the state's list.
    auto hand_on = [weak = std::weak_ptr(s)] {
        if (auto state = weak.lock()) state->release();
    };
    co_await detail::park(
        detail::list_of(s, &detail::SemaphoreState::waiters),
        [&s] {
            if (s->available == 0) return false;
            --s->available;
            return true;
        },
        false, std::move(hand_on));
    // Woken means handed a permit. A coroutine asked to stop in the meantime hands it on (the permit goes).
    Permit permit(std::move(s));
    if (detail::stop_requested(co_await asio::this_coro::cancellation_state)) detail::throw_aborted();
    co_return permit;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    {
        std::lock_guard lock(s_->mutex);
        if (s_->available == 0) return std::nullopt;
        --s_->available;
    }
    return Permit(s_);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(s_->mutex);
    return s_->available;
}

}  // namespace quirn::async
