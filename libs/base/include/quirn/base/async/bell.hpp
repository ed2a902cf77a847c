// A wake-up for a loop that serves several sources (queues, watches, a connection's receiver) and polls them
// itself.
//
//   Bell bell;
//   for (;;) {
//       if (auto e = poll_all()) { handle(*e); continue; }      // take what is ready, without waiting
//       bell.reset();
//       std::vector<BellArm> arms;                             // each source holds an arm while the loop waits
//       arms.push_back(queue.arm(bell));                       // rings at once when the queue holds an item already
//       arms.push_back(watch.arm(bell));
//       co_await bell.wait();                                  // the first source with something rings it
//   }                                                          // the arms go with the vector: the sources forget it
//
// An arm sits in a source's list of parked waits like a waiting receive, but it takes nothing: a source that gets
// an item (or a new value, or is closed) rings the bell instead of handing the item over, and the loop then polls.
// So nothing is ever taken by a wait that is called off, and leaving the wait costs no cancellation: the arms are
// simply taken out of their lists again. Only the loop's own cancellation (Task::abort) ends bell.wait() with
// system_error(operation_aborted).
//
// A point in time is a source as well: BellArm::at rings the bell once the time has come, through a timer that goes
// with the arm.
//
// One coroutine waits on a bell at a time; ring() may be called from any thread. A source is armed by its one
// receiver (the coroutine that also polls it).
#pragma once

#include "quirn/base/async/detail/wait_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

namespace quirn::async {

namespace detail {

struct BellState {
    std::mutex mutex;
    bool rung = false;
    WaitList waiters{mutex};

    void ring() {
        std::unique_ptr<Waiter> w;
        {
            std::lock_guard lock(mutex);
            rung = true;
            w = waiters.take_first();
        }
        wake(std::move(w));
    }
};

// What an arm leaves in a source's list: waking it rings the bell.
class BellWaiter final : public Waiter {
public:
    explicit BellWaiter(std::shared_ptr<BellState> bell) : bell_(std::move(bell)) {}
    bool complete(boost::system::error_code) override {
        bell_->ring();
        return true;
    }

private:
    std::shared_ptr<BellState> bell_;
};

}  // namespace detail

class Bell {
public:
    Bell() : s_(std::make_shared<detail::BellState>()) {}
    Bell(const Bell&) = delete;
    Bell& operator=(const Bell&) = delete;

    // Forgets earlier rings: the next wait() waits for a new one.
    void reset() {
        std::lock_guard lock(s_->mutex);
        s_->rung = false;
    }

    void ring() const { s_->ring(); }

    // Whether the bell was rung since the last reset.
    bool was_rung() const {
        std::lock_guard lock(s_->mutex);
        return s_->rung;
    }

    // Returns once the bell was rung since the last reset (at once when it was already).
    asio::awaitable<void> wait() {
        auto s = s_;
        co_await detail::park(detail::list_of(s, &detail::BellState::waiters), [&s] { return s->rung; });
    }

private:
    friend class BellArm;
    std::shared_ptr<detail::BellState> s_;
};

// A bell's place in one source's list of parked waits; taken out again when the arm goes. Empty when the source was
// ready at once (the bell was rung then) or cannot deliver anything.
class BellArm {
public:
    BellArm() = default;
    BellArm(const BellArm&) = delete;
    BellArm& operator=(const BellArm&) = delete;
    BellArm(BellArm&& other) noexcept
        : list_(std::move(other.list_)), key_(other.key_), timer_(std::move(other.timer_)) {}
    BellArm& operator=(BellArm&& other) noexcept {
        if (this != &other) {
            disarm();
            list_ = std::move(other.list_);
            key_ = other.key_;
            timer_ = std::move(other.timer_);
        }
        return *this;
    }
    ~BellArm() { disarm(); }

    // Puts `bell` in `list` unless ready() (called with the list's mutex held) holds already; then rings it.
    template <class Ready>
    static BellArm arm(std::shared_ptr<detail::WaitList> list, Ready ready, const Bell& bell) {
        BellArm out;
        {
            std::lock_guard lock(list->mutex());
            if (!ready()) {
                out.key_ = list->next_key(false);
                list->add(out.key_, std::make_unique<detail::BellWaiter>(bell.s_));
                out.list_ = std::move(list);
                return out;
            }
        }
        bell.ring();
        return out;
    }

    // Rings `bell` once `deadline` has come (at once when it has already), through a timer on `ex` that is called
    // off when the arm goes.
    static BellArm at(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline,
                      const Bell& bell) {
        BellArm out;
        if (std::chrono::steady_clock::now() >= deadline) {
            bell.ring();
            return out;
        }
        out.timer_ = std::make_unique<asio::steady_timer>(ex, deadline);
        out.timer_->async_wait([s = bell.s_](boost::system::error_code ec) {
            if (!ec) s->ring();
        });
        return out;
    }

    bool armed() const { return list_ != nullptr || timer_ != nullptr; }

private:
    void disarm() {
        timer_.reset();  // a wait still pending ends with operation_aborted and rings nothing
        if (!list_) return;
        std::unique_ptr<detail::Waiter> w;  // released after the lock
        {
            std::lock_guard lock(list_->mutex());
            w = list_->take(key_);
        }
        list_.reset();
    }

    std::shared_ptr<detail::WaitList> list_;
    std::int64_t key_ = 0;
    std::unique_ptr<asio::steady_timer> timer_;
};

}  // namespace quirn::async
