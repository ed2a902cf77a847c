// Bounded multi-producer single-consumer queue.
//
//   auto [tx, rx] = make_mpsc<Frame>(512);
//   co_await tx.send(frame);          // waits for room; Closed (value handed back) once the receiver is gone/closed
//   tx.try_send(frame);               // Ok, Full or Closed, never waits
//   std::optional<Frame> f = co_await rx.recv();   // nullopt once closed and drained
//   rx.put_back(std::move(*f));       // not used after all: the next receive gets it again
//
// The queue closes when the last sender copy goes or when the receiver calls close() or goes. Closing never drops
// items already queued: the receiver still gets them (a destroyed receiver drops them with itself). Closing wakes
// blocked senders with Closed. Waits are cancellable (cancellation slot, with_timeout, `||`, Task::abort) and a
// cancelled wait takes nothing out of the queue: a receive that lost a race against a timer leaves the item queued.
// All members may be called from any thread; one sender or receiver object is used by one coroutine at a time
// (copy the sender for others).
#pragma once

#include "quirn/base/async/bell.hpp"
#include "quirn/base/async/channel_result.hpp"
#include "quirn/base/async/detail/senders.hpp"
#include "quirn/base/async/detail/wait_list.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quirn::async {

template <class T>
class MpscSender;
template <class T>
class MpscReceiver;
template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc(std::size_t capacity);

namespace detail {

template <class T>
struct MpscState {
    explicit MpscState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool closed = false;
    WaitList receivers{mutex};
    WaitList blocked_senders{mutex};

    bool has_room() const { return items.size() < capacity; }

    // Queues `value` unless full or closed (the value is moved only on Ok).
    SendStatus try_push(T& value) {
        std::unique_ptr<Waiter> reader;
        std::unique_ptr<Waiter> next_sender;
        {
            std::lock_guard lock(mutex);
            if (closed) return SendStatus::Closed;
            if (!has_room()) return SendStatus::Full;
            items.push_back(std::move(value));
            reader = receivers.take_first();
            // Room left while senders wait: let the next one try as well.
            if (has_room()) next_sender = blocked_senders.take_first();
        }
        // A wait whose context has ended wakes nobody: the wake-up goes on.
        if (!wake(std::move(reader))) pass_on_items();
        if (!wake(std::move(next_sender))) pass_on_room();
        return SendStatus::Ok;
    }

    TryRecvResult<T> try_pop() {
        std::optional<T> value;
        std::unique_ptr<Waiter> sender;
        {
            std::lock_guard lock(mutex);
            if (items.empty()) return closed ? TryRecvResult<T>::closed_empty() : TryRecvResult<T>();
            value.emplace(std::move(items.front()));
            items.pop_front();
            sender = blocked_senders.take_first();
        }
        if (!wake(std::move(sender))) pass_on_room();
        return TryRecvResult<T>::received(std::move(*value));
    }

    // Puts an item taken earlier back in front, ahead of everything queued since; it may take the queue beyond its
    // capacity for a while (senders then wait until it has room again). Also on a closed queue.
    void push_front(T value) {
        std::unique_ptr<Waiter> reader;
        {
            std::lock_guard lock(mutex);
            items.push_front(std::move(value));
            reader = receivers.take_first();
        }
        if (!wake(std::move(reader))) pass_on_items();
    }

    // A woken sender that will not use the room hands the wake-up on (to the next wait that wakes somebody).
    void pass_on_room() {
        for (;;) {
            std::unique_ptr<Waiter> w;
            {
                std::lock_guard lock(mutex);
                if (has_room() || closed) w = blocked_senders.take_first();
            }
            if (wake(std::move(w))) return;
        }
    }

    // A woken receiver that will not take the item hands the wake-up on (to the next wait that wakes somebody).
    void pass_on_items() {
        for (;;) {
            std::unique_ptr<Waiter> w;
            {
                std::lock_guard lock(mutex);
                if (!items.empty() || closed) w = receivers.take_first();
            }
            if (wake(std::move(w))) return;
        }
    }

    void close(bool drop_items) {
        std::vector<std::unique_ptr<Waiter>> senders_woken;
        std::vector<std::unique_ptr<Waiter>> receivers_woken;
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex);
            closed = true;
            senders_woken = blocked_senders.take_all();
            receivers_woken = receivers.take_all();
            if (drop_items) dropped.swap(items);
        }
        wake(std::move(senders_woken));
        wake(std::move(receivers_woken));
    }
};

}  // namespace detail

template <class T>
class MpscSender {
public:
    MpscSender() = default;
    MpscSender(const MpscSender& other) : s_(other.s_) { detail::add_sender(s_); }
    MpscSender(MpscSender&& other) noexcept : s_(std::move(other.s_)) {}
    MpscSender& operator=(const MpscSender& other) {
        if (this != &other) *this = MpscSender(other);
        return *this;
    }
    MpscSender& operator=(MpscSender&& other) noexcept {
        if (this != &other) {
            release();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    ~MpscSender() { release(); }

    // Queues `value`, waiting for room. Closed (with the value handed back) when the queue is or becomes closed.
    asio::awaitable<SendResult<T>> send(T value) const {
        auto s = s_;
        if (!s) co_return SendResult<T>::failed(SendStatus::Closed, std::move(value));
        for (bool woken = false;; woken = true) {
            const SendStatus status = s->try_push(value);
            if (status == SendStatus::Ok) co_return SendResult<T>();
            if (status == SendStatus::Closed) co_return SendResult<T>::failed(SendStatus::Closed, std::move(value));
            // A sender that was woken but lost the room to another keeps its place at the front. Room handed to a
            // send whose context ends before it runs goes on (weak: the wait sits in the state's list).
            auto hand_on = [weak = std::weak_ptr(s)] {
                if (auto state = weak.lock()) state->pass_on_room();
            };
            co_await detail::park(
                detail::list_of(s, &detail::MpscState<T>::blocked_senders),
                [&s] { return s->closed || s->has_room(); }, woken, std::move(hand_on));
            if (detail::stop_requested(co_await asio::this_coro::cancellation_state)) {
                s->pass_on_room();
                detail::throw_aborted();
            }
        }
    }

    // Queues `value` if there is room right now.
    SendResult<T> try_send(T value) const {
        if (!s_) return SendResult<T>::failed(SendStatus::Closed, std::move(value));
        const SendStatus status = s_->try_push(value);
        if (status == SendStatus::Ok) return SendResult<T>();
        return SendResult<T>::failed(status, std::move(value));
    }

    // Whether sends fail because the queue is closed.
    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mutex);
        return s_->closed;
    }

    explicit operator bool() const { return s_ != nullptr; }

private:
    friend std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc<T>(std::size_t);
    explicit MpscSender(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}

    void release() { detail::release_sender(s_); }

    std::shared_ptr<detail::MpscState<T>> s_;
};

template <class T>
class MpscReceiver {
public:
    MpscReceiver() = default;
    MpscReceiver(const MpscReceiver&) = delete;
    MpscReceiver& operator=(const MpscReceiver&) = delete;
    MpscReceiver(MpscReceiver&& other) noexcept : s_(std::move(other.s_)) {}
    MpscReceiver& operator=(MpscReceiver&& other) noexcept {
        if (this != &other) {
            release();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    ~MpscReceiver() { release(); }

    // The next item, waiting for one; nullopt once the queue is closed and empty.
    asio::awaitable<std::optional<T>> recv() {
        auto s = s_;
        if (!s) co_return std::nullopt;
        for (;;) {
            auto r = s->try_pop();
            if (!r.empty()) co_return r.take_value();
            // An item handed to a receive whose context ends before it runs goes on (weak: the wait sits in the
            // state's list).
            auto hand_on = [weak = std::weak_ptr(s)] {
                if (auto state = weak.lock()) state->pass_on_items();
            };
            co_await detail::park(
                detail::list_of(s, &detail::MpscState<T>::receivers),
                [&s] { return s->closed || !s->items.empty(); }, false, std::move(hand_on));
            if (detail::stop_requested(co_await asio::this_coro::cancellation_state)) {
                s->pass_on_items();
                detail::throw_aborted();
            }
        }
    }

    // The next item if one is there: Ok, Empty, or Closed once the queue is closed and empty.
    TryRecvResult<T> try_recv() {
        if (!s_) return TryRecvResult<T>::closed_empty();
        return s_->try_pop();
    }

    // Rings `bell` as soon as an item is there or the queue is closed (at once when it is already), until the arm
    // goes; takes nothing (see bell.hpp).
    BellArm arm(const Bell& bell) {
        if (!s_) {
            bell.ring();
            return BellArm();
        }
        auto* s = s_.get();
        return BellArm::arm(detail::list_of(s_, &detail::MpscState<T>::receivers),
                            [s] { return s->closed || !s->items.empty(); }, bell);
    }

    // Returns an item that was received but not used to the front of the queue, so the next receive gets it
    // again, before anything queued since. Items put back one after the other come back in reverse order. The
    // queue may hold more than its capacity until it is drained; a closed queue takes the item as well.
    void put_back(T value) {
        if (s_) s_->push_front(std::move(value));
    }

    // Refuses further sends and wakes blocked senders; items already queued can still be received.
    void close() {
        if (s_) s_->close(false);
    }

    // Items queued right now.
    std::size_t size() const {
        if (!s_) return 0;
        std::lock_guard lock(s_->mutex);
        return s_->items.size();
    }

    explicit operator bool() const { return s_ != nullptr; }

private:
    friend std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc<T>(std::size_t);
    explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}

    void release() {
        if (!s_) return;
        s_->close(true);
        s_.reset();
    }

    std::shared_ptr<detail::MpscState<T>> s_;
};

// A queue with room for `capacity` items (at least 1).
template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc(std::size_t capacity) {
    auto s = std::make_shared<detail::MpscState<T>>(capacity);
    return {MpscSender<T>(s), MpscReceiver<T>(s)};
}

}  // namespace quirn::async
