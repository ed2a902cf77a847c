// Waits parked on one of our primitives until another thread wakes them.
//
// A parked wait is a completion handler kept in a WaitList under the primitive's std::mutex. Waking takes it out
// under that mutex and posts the completion to the handler's own executor after the mutex is released, so no lock
// is ever held while user code runs. The waking thread may be one the handler's context does not run: the post
// goes through that context's gate, so a wake-up that comes when the context has ended is dropped. Every wait is
// cancellable through the handler's cancellation slot: the slot handler takes the wait out of its list (if it is
// still there) and completes it with operation_aborted.
//
// The primitives are "notify, then retry": a woken coroutine re-checks the primitive's state itself when it runs.
// A coroutine that was asked to stop after it was woken but before it ran takes nothing and hands the wake-up on
// (MpscState::pass_on_room / pass_on_items; AsyncMutex releases a lock handed to it), so a cancelled wait never
// consumes an item, a value, a free slot or the lock. A wait that is woken but never runs hands it on as well: when
// its context has ended, the waker goes on to the next wait (complete() is false); when the context ends with the
// wake-up queued, the end hands it on (park's `hand_on`).
#pragma once

#include "quirn/base/async/detail/completion_gate.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace quirn::async {

namespace asio = boost::asio;

namespace detail {

// One parked wait.
class Waiter {
public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    virtual ~Waiter() = default;

    // Posts the completion with `ec` to the waiting operation's executor. Called once, with no lock held. False when
    // nobody was woken (the wait's context has ended): what the wake-up handed over must go to another wait.
    virtual bool complete(boost::system::error_code ec) = 0;
};

// A parked coroutine. Completing it from any thread goes through its context's gate (completion_gate.hpp): once
// that context has ended, the wake-up is dropped and nothing of the context is touched. A wake-up (not a
// cancellation) that the context's end destroys unrun calls `hand_on`.
template <class Handler, class HandOn>
class HandlerWaiter final : public Waiter {
public:
    HandlerWaiter(Handler handler, HandOn hand_on) : handler_(std::move(handler)), hand_on_(std::move(hand_on)) {}

    bool complete(boost::system::error_code ec) override {
        if (ec) return handler_.complete(ec);
        return handler_.complete_or_hand_on(std::move(hand_on_), ec);
    }

private:
    GatedHandler<Handler> handler_;
    HandOn hand_on_;
};

// FIFO list of parked waits. Its members are called with mutex() held, except the constructor.
class WaitList {
public:
    explicit WaitList(std::mutex& mutex) : mutex_(mutex) {}
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    std::mutex& mutex() const { return mutex_; }

    bool empty() const { return waiters_.empty(); }
    std::size_t size() const { return waiters_.size(); }

    // A key that sorts behind every parked wait, or with `front` ahead of every one.
    std::int64_t next_key(bool front) { return front ? --front_key_ : ++back_key_; }
    void add(std::int64_t key, std::unique_ptr<Waiter> w) { waiters_.emplace(key, std::move(w)); }

    std::unique_ptr<Waiter> take(std::int64_t key) {
        auto it = waiters_.find(key);
        if (it == waiters_.end()) return nullptr;
        auto w = std::move(it->second);
        waiters_.erase(it);
        return w;
    }
    std::unique_ptr<Waiter> take_first() {
        if (waiters_.empty()) return nullptr;
        auto w = std::move(waiters_.begin()->second);
        waiters_.erase(waiters_.begin());
        return w;
    }
    std::vector<std::unique_ptr<Waiter>> take_all() {
        std::vector<std::unique_ptr<Waiter>> out;
        out.reserve(waiters_.size());
        for (auto& [key, w] : waiters_) out.push_back(std::move(w));
        waiters_.clear();
        return out;
    }

private:
    std::mutex& mutex_;
    std::map<std::int64_t, std::unique_ptr<Waiter>> waiters_;
    std::int64_t back_key_ = 0;
    std::int64_t front_key_ = 0;
};

// Wakes `w` if there is one; false when it was taken but nobody was woken.
inline bool wake(std::unique_ptr<Waiter> w) { return !w || w->complete({}); }
inline void wake(std::vector<std::unique_ptr<Waiter>> ws) {
    for (auto& w : ws) w->complete({});
}

// Sits in the cancellation slot of a parked wait.
struct CancelWait {
    std::weak_ptr<WaitList> list;
    std::int64_t key = 0;

    void operator()(asio::cancellation_type_t type) const {
        if (type == asio::cancellation_type::none) return;
        auto l = list.lock();
        if (!l) return;
        std::unique_ptr<Waiter> w;
        {
            std::lock_guard lock(l->mutex());
            w = l->take(key);  // absent when already woken: the woken coroutine sees the cancellation itself
        }
        if (w) w->complete(asio::error::operation_aborted);
    }
};

// Parks the calling coroutine on `list` unless `ready()` (called with the list's mutex held) holds already.
// Returns when woken; throws system_error(operation_aborted) when cancelled while parked. `hand_on()` (no lock held)
// passes on what a wake-up carries to the coroutine when its context ends before the coroutine ran.
template <class Ready, class HandOn = NothingCarried>
asio::awaitable<void> park(std::shared_ptr<WaitList> list, Ready ready, bool front = false, HandOn hand_on = {}) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [&list, &ready, front, &hand_on](auto handler) {
            using H = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(list->mutex());
            if (ready()) {
                lock.unlock();
                post_completion(std::move(handler), boost::system::error_code());
                return;
            }
            // The slot handler goes in before the wait becomes visible to wakers on other threads.
            const auto key = list->next_key(front);
            if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{list, key});
            list->add(key, std::make_unique<HandlerWaiter<H, HandOn>>(std::move(handler), std::move(hand_on)));
        },
        asio::use_awaitable);
}

// Whether a coroutine whose state is `cs` has been asked to stop. Read the state inline with
// `co_await asio::this_coro::cancellation_state`: co_await on a nested awaitable would already throw.
inline bool stop_requested(const asio::cancellation_state& cs) {
    return cs.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] inline void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

// A pointer to `member` that keeps `owner` alive.
template <class Owner>
std::shared_ptr<WaitList> list_of(const std::shared_ptr<Owner>& owner, WaitList Owner::*member) {
    return std::shared_ptr<WaitList>(owner, &((*owner).*member));
}

}  // namespace detail
}  // namespace quirn::async
