// Latest-value channel: always holds one value; every write raises a version and wakes every receiver.
//
//   WatchSender<Snapshot> tx(Snapshot{});              // or: auto [tx, rx] = make_watch(Snapshot{});
//   tx.send_modify([](Snapshot& s) { s.phase = ...; });   // change in place, then wake all receivers
//   auto rx = tx.subscribe();                           // counts the current value as seen
//   while (co_await rx.changed()) show(rx.get());       // false once every sender is gone
//
// Every write counts as a change, also one that leaves the value as it was. A receiver waits for a version newer
// than the one it saw last; writes between two reads are not delivered one by one. changed() marks the newest
// version as seen; get() reads without marking (the change stays pending); get_and_mark_seen() does both.
// When the last sender goes, receivers still get one `true` for a version they have not seen, then `false`.
// Values are copied under the channel's read lock; writers hold the write lock only while they change the value.
// All members may be called from any thread; one receiver object is used by one coroutine at a time (copy it for
// others: a copy starts with the same seen version).
#pragma once

#include "quirn/base/async/bell.hpp"
#include "quirn/base/async/detail/wait_list.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace quirn::async {

template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    mutable std::shared_mutex value_mutex;  // read lock for copies, write lock for changes
    T value;
    std::atomic<std::uint64_t> version{0};  // raised under the write lock

    std::mutex wait_mutex;  // never taken while value_mutex is held
    std::size_t senders = 1;
    std::atomic<bool> closed{false};
    WaitList waiters{wait_mutex};

    T get() const {
        std::shared_lock lock(value_mutex);
        return value;
    }
    template <class F>
    decltype(auto) read(F&& fn) const {
        std::shared_lock lock(value_mutex);
        return fn(std::as_const(value));
    }

    void wake_all() {
        std::vector<std::unique_ptr<Waiter>> woken;
        {
            std::lock_guard lock(wait_mutex);
            if (waiters.empty()) return;
            woken = waiters.take_all();
        }
        wake(std::move(woken));
    }
};

}  // namespace detail

template <class T>
class WatchSender {
public:
    explicit WatchSender(T initial) : s_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    WatchSender(const WatchSender& other) : s_(other.s_) {
        if (s_) {
            std::lock_guard lock(s_->wait_mutex);
            ++s_->senders;
        }
    }
    WatchSender(WatchSender&& other) noexcept : s_(std::move(other.s_)) {}
    WatchSender& operator=(const WatchSender& other) {
        if (this != &other) *this = WatchSender(other);
        return *this;
    }
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    // Replaces the value.
    void send(T value) const {
        send_modify([&value](T& v) { v = std::move(value); });
    }

    // Calls fn(T&) under the write lock, then raises the version and wakes every receiver. Returns a copy of what
    // fn returns (for example the value as this write left it).
    template <class F>
    auto send_modify(F&& fn) const {
        using R = std::decay_t<std::invoke_result_t<F&, T&>>;
        if constexpr (std::is_void_v<R>) {
            {
                std::unique_lock lock(s_->value_mutex);
                fn(s_->value);
                s_->version.fetch_add(1);
            }
            s_->wake_all();
        } else {
            std::optional<R> r;
            {
                std::unique_lock lock(s_->value_mutex);
                r.emplace(fn(s_->value));
                s_->version.fetch_add(1);
            }
            s_->wake_all();
            return R(std::move(*r));
        }
    }

    // A copy of the current value.
    T get() const { return s_->get(); }
    // fn(const T&) under the read lock, without copying the value.
    template <class F>
    decltype(auto) read(F&& fn) const {
        return s_->read(std::forward<F>(fn));
    }

    // A new receiver that counts the current value as seen.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_, s_->version.load()); }

private:
    void release() {
        if (!s_) return;
        std::vector<std::unique_ptr<detail::Waiter>> woken;
        {
            std::lock_guard lock(s_->wait_mutex);
            if (--s_->senders == 0) {
                s_->closed = true;
                woken = s_->waiters.take_all();
            }
        }
        detail::wake(std::move(woken));
        s_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;  // has no sender: changed() returns false

    // Waits for a version newer than the one seen last and marks it as seen. False when every sender is gone
    // and no unseen version is left.
    asio::awaitable<bool> changed() {
        auto s = s_;
        if (!s) co_return false;
        for (;;) {
            if (mark_newer()) co_return true;
            if (s->closed.load()) co_return mark_newer();  // the last write happened before the close
            co_await detail::park(detail::list_of(s, &detail::WatchState<T>::waiters),
                                  [this, &s] { return s->version.load() != seen_ || s->closed.load(); });
            if (detail::stop_requested(co_await asio::this_coro::cancellation_state)) detail::throw_aborted();
        }
    }

    // Rings `bell` as soon as a version newer than the one seen last is there or every sender is gone (at once when
    // that holds already), until the arm goes; marks nothing as seen (see bell.hpp).
    BellArm arm(const Bell& bell) const {
        if (!s_) {
            bell.ring();
            return BellArm();
        }
        auto* s = s_.get();
        const std::uint64_t seen = seen_;
        return BellArm::arm(detail::list_of(s_, &detail::WatchState<T>::waiters),
                            [s, seen] { return s->version.load() != seen || s->closed.load(); }, bell);
    }

    // Whether a version newer than the one seen last is there.
    bool has_changed() const { return s_ && s_->version.load() != seen_; }

    // A copy of the current value; does not mark it as seen.
    T get() const { return s_->get(); }
    // fn(const T&) under the read lock; does not mark the value as seen.
    template <class F>
    decltype(auto) read(F&& fn) const {
        return s_->read(std::forward<F>(fn));
    }
    // A copy of the current value, marked as seen.
    T get_and_mark_seen() {
        std::shared_lock lock(s_->value_mutex);
        seen_ = s_->version.load();
        return s_->value;
    }

    // Whether every sender is gone (the value stays readable).
    bool is_closed() const { return !s_ || s_->closed.load(); }

private:
    friend class WatchSender<T>;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}

    bool mark_newer() {
        const auto v = s_->version.load();
        if (v == seen_) return false;
        seen_ = v;
        return true;
    }

    std::shared_ptr<detail::WatchState<T>> s_;
    std::uint64_t seen_ = 0;
};

// A watch holding `initial`, with its first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    WatchSender<T> tx(std::move(initial));
    auto rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
}

}  // namespace quirn::async
