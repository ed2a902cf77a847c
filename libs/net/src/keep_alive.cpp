#include "quirn/net/detail/keep_alive.hpp"

#include <algorithm>

namespace quirn::websocket::detail {

KeepAliveClock::KeepAliveClock(KeepAlive limits, Time now) : limits_(limits), last_life_(now) {}

void KeepAliveClock::data(Time now) { last_life_ = std::max(last_life_, now); }

std::chrono::steady_clock::duration KeepAliveClock::look_every() const {
    return std::max<std::chrono::steady_clock::duration>(limits_.lost_after / 40, std::chrono::milliseconds(10));
}

KeepAliveClock::Step KeepAliveClock::look(Time now, std::optional<SentBytes> sent) {
    if (sent) {
        // The peer's side took some of a backlog our socket held at both looks.
        if (previous_ && previous_->sent.unacked > 0 && sent->unacked > 0 &&
            sent->acked() > previous_->sent.acked()) {
            last_life_ = std::max(last_life_, previous_->at);
        }
        previous_ = Look{now, *sent};
    } else {
        previous_.reset();
    }

    Step step;
    const auto every = look_every();
    const auto silent = now - last_life_;
    if (silent >= limits_.lost_after) {
        // A backlog at the end: the next look tells whether the peer's side still takes it.
        if (sent && sent->unacked > 0 && extended_for_ != last_life_) {
            extended_for_ = last_life_;
            step.next = now + every;
            return step;
        }
        step.lose = true;
        return step;
    }
    if (silent >= limits_.ping_after && pinged_for_ != last_life_) {
        pinged_for_ = last_life_;
        step.ping = true;
    }
    const Time due = pinged_for_ == last_life_ ? last_life_ + limits_.lost_after : last_life_ + limits_.ping_after;
    step.next = std::min(due, now + every);
    return step;
}

}  // namespace quirn::websocket::detail
