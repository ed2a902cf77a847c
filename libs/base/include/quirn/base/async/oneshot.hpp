// One value, sent once.
//
//   auto [tx, rx] = make_oneshot<Reply>();
//   tx.send(reply);                                   // Closed (value handed back) when the receiver is gone
//   std::optional<Reply> r = co_await rx.recv();      // nullopt when the sender went without sending
//
// The receive is cancellable; a cancelled receive leaves a sent value in place for the next one.
// Both ends are move-only and may be used from any thread.
#pragma once

#include "quirn/base/async/bell.hpp"
#include "quirn/base/async/channel_result.hpp"
#include "quirn/base/async/detail/wait_list.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quirn::async {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // sent, or gone without sending
    bool receiver_gone = false;
    WaitList waiters{mutex};

    void finish_sender() {
        std::vector<std::unique_ptr<Waiter>> woken;
        {
            std::lock_guard lock(mutex);
            sender_done = true;
            woken = waiters.take_all();
        }
        wake(std::move(woken));
    }

    TryRecvResult<T> try_take() {
        std::optional<T> v;
        {
            std::lock_guard lock(mutex);
            if (!value) return sender_done ? TryRecvResult<T>::closed_empty() : TryRecvResult<T>();
            v = std::exchange(value, std::nullopt);
        }
        return TryRecvResult<T>::received(std::move(*v));
    }
};

}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&& other) noexcept : s_(std::move(other.s_)) {}
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Delivers `value`. Closed (value handed back) when the receiver is gone or the value was sent already.
    SendResult<T> send(T value) {
        if (!s_) return SendResult<T>::failed(SendStatus::Closed, std::move(value));
        auto s = std::move(s_);
        {
            std::lock_guard lock(s->mutex);
            if (s->receiver_gone) {
                s->sender_done = true;
                return SendResult<T>::failed(SendStatus::Closed, std::move(value));
            }
            s->value.emplace(std::move(value));
        }
        s->finish_sender();
        return SendResult<T>();
    }

    // Whether a send would fail because the receiver is gone.
    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mutex);
        return s_->receiver_gone;
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

    void release() {
        if (!s_) return;
        s_->finish_sender();
        s_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&& other) noexcept : s_(std::move(other.s_)) {}
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The value, waiting for it; nullopt when the sender went without sending (or it was received already).
    asio::awaitable<std::optional<T>> recv() {
        auto s = s_;
        if (!s) co_return std::nullopt;
        for (;;) {
            auto r = s->try_take();
            if (!r.empty()) co_return r.take_value();
            co_await detail::park(detail::list_of(s, &detail::OneshotState<T>::waiters),
                                  [&s] { return s->value.has_value() || s->sender_done; });
            // Nothing to hand on: every waiter was woken and the value stays for the next receive.
            if (detail::stop_requested(co_await asio::this_coro::cancellation_state)) detail::throw_aborted();
        }
    }

    // Ok with the value, Empty while not sent yet, Closed when the sender went without sending.
    TryRecvResult<T> try_recv() {
        if (!s_) return TryRecvResult<T>::closed_empty();
        return s_->try_take();
    }

    // Rings `bell` as soon as the value is there or the sender went without sending (at once when that holds
    // already), until the arm goes; takes nothing (see bell.hpp).
    BellArm arm(const Bell& bell) {
        if (!s_) {
            bell.ring();
            return BellArm();
        }
        auto* s = s_.get();
        return BellArm::arm(detail::list_of(s_, &detail::OneshotState<T>::waiters),
                            [s] { return s->value.has_value() || s->sender_done; }, bell);
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

    void release() {
        if (!s_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_gone = true;
            dropped.swap(s_->value);
        }
        s_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace quirn::async
