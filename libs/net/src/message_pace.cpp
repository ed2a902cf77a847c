#include "quirn/net/detail/message_pace.hpp"

#include <algorithm>

namespace quirn::websocket::detail {

void MessagePaceClock::piece(Time now, std::size_t piece, std::uint64_t announced, bool over,
                             const std::optional<MessagePace>& pace) {
    if (!pace) return;
    if (!on_) {
        on_ = true;
        pace_ = *pace;
        deadline_ = now + pace_.grace;
        write_credit_left_ = pace_.write_credit;
        // A wait of ours under way since before the message began counts only from here.
        if (waiting()) waiting_since_ = now;
    } else {
        pace_ = *pace;
        const std::uint64_t rate = std::max<std::uint64_t>(pace_.floor_rate, 1);
        const auto took = std::chrono::microseconds(static_cast<std::uint64_t>(piece) * 1'000'000 / rate);
        deadline_ = std::min<Time>(deadline_ + took, now + pace_.grace);
    }
    announced_ = announced;
    over_ = over;
}

void MessagePaceClock::settle(Time now) {
    if (on_ && waiting() && now > waiting_since_) {
        Duration stood = now - waiting_since_;
        if (gate_waits_ == 0) {
            stood = std::min(stood, write_credit_left_);
            write_credit_left_ -= stood;
        }
        deadline_ += stood;
    }
    waiting_since_ = now;
}

void MessagePaceClock::begin_wait(Time now, Wait wait) {
    settle(now);
    if (wait == Wait::Gate) {
        ++gate_waits_;
    } else {
        write_wait_ = true;
    }
}

void MessagePaceClock::end_wait(Time now, Wait wait) {
    settle(now);
    if (wait == Wait::Gate) {
        if (gate_waits_ > 0) --gate_waits_;
    } else {
        write_wait_ = false;
    }
}

std::optional<MessagePaceClock::Time> MessagePaceClock::due() const {
    if (!on_ || gate_waits_ > 0) return std::nullopt;
    // A write wait moves the deadline on as it lasts, as far as the credit goes; one that began after the deadline
    // moves nothing (the message was behind already).
    if (write_wait_ && waiting_since_ < deadline_) return deadline_ + write_credit_left_;
    return deadline_;
}

MessagePaceClock::Behind MessagePaceClock::why() const {
    const std::string slower = " arriving slower than " + std::to_string(pace_.floor_rate) + " bytes/s (" +
                               std::to_string(pace_.grace.count()) + " ms behind)";
    if (over_) return {"message over the limit" + slower, true};
    return {"message of at least " + std::to_string(announced_) + " bytes" + slower, false};
}

}  // namespace quirn::websocket::detail
