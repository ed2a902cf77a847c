/*
 * Decides, on each periodic look, whether a connection is alive, due a ping, or lost. Received
 * data and resumptions move the last sign of life forward. When sent bytes are stuck
 * unacknowledged, proof that the peer has taken more since an earlier look also counts as life.
 * Each look returns the next time to look.
 */
#include "quirn/net/detail/keep_alive.hpp"

#include <algorithm>

namespace quirn::websocket::detail {

KeepAliveClock::KeepAliveClock(KeepAlive limits, Time now) : limits_(limits), last_life_(now) {}

void KeepAliveClock::data(Time now) {
    last_life_ = std::max(last_life_, now);
    last_data_ = std::max(last_data_.value_or(now), now);
}

void KeepAliveClock::resumed(Time now) { last_life_ = std::max(last_life_, now); }

std::chrono::steady_clock::duration KeepAliveClock::look_every() const {
    // The look interval is a fortieth of the loss limit, but at least 10 ms; for example, a 20 s
    // limit gives 500 ms.
    return std::max<std::chrono::steady_clock::duration>(limits_.lost_after / 40, std::chrono::milliseconds(10));
}

KeepAliveClock::Step KeepAliveClock::look(Time now, std::optional<SentBytes> sent) {
    const bool backlog = this->backlog(sent);
    last_message_ = sent ? sent->message : 0;
    if (!backlog) {
        run_.clear();
    } else {
        // The latest look of the run from which the peer's side has surely taken more since.
        const std::uint64_t acked = sent->acked_at_least();
        for (auto it = run_.rbegin(); it != run_.rend(); ++it) {
            // Walking from the newest look back, the first look whose most-acknowledged count is
            // below today's least proves the peer took bytes after it.
            if (it->acked_at_most < acked) {
                last_life_ = std::max(last_life_, it->at);
                last_acknowledged_ = std::max(last_acknowledged_.value_or(it->at), it->at);
                break;
            }
        }
        run_.push_back(Look{now, sent->acked_at_most()});
        if (run_.size() > kRunLooks) run_.pop_front();
    }

    Step step;
    const auto every = look_every();
    const auto silent = now - last_life_;
    if (silent >= limits_.lost_after) {
        // A backlog at the end: the looks go on for a while, in case the peer's side still takes it.
        if (backlog) {
            // The extension is fixed once per sign of life, so later looks cannot push it on. For
            // example, a 20 s limit extends by 2.5 s.
            if (extended_for_ != last_life_) {
                extended_for_ = last_life_;
                extended_until_ = now + std::max<std::chrono::steady_clock::duration>(limits_.lost_after / 8, every);
            }
            if (now < extended_until_) {
                step.next = std::min(now + every, extended_until_);
                return step;
            }
        }
        step.lose = true;
        return step;
    }
    // Pinging only once per sign of life keeps a long silence to a single ping.
    if (silent >= limits_.ping_after && pinged_for_ != last_life_) {
        pinged_for_ = last_life_;
        step.ping = true;
    }
    const Time due = pinged_for_ == last_life_ ? last_life_ + limits_.lost_after : last_life_ + limits_.ping_after;
    step.next = std::min(due, now + every);
    return step;
}

}  // namespace quirn::websocket::detail
