// The pace of the message under way (Limits::pace): when it falls behind, with the reader's waits for this side taken
// off its time. No sockets and no timer: the reader tells it the pieces that came and the waits it began and ended,
// with the times, and asks when the message falls behind unless more of it comes.
//
// A message's first piece gives it `grace`; each further piece moves its deadline on by the piece's time at
// `floor_rate`, to at most `grace` ahead of that piece. While the reader waits for this side the deadline moves on
// with the wait:
// - at the large-message gate, for the whole wait (the clock stands);
// - behind a message write of ours before the peer's ping may be answered (the answer waits for the frame of ours
//   under way; the reader tells the wait's end once the write ends or the reader reads on), for at most the pace's
//   `write_credit` in all per message: the peer may ping as often as it likes while we write, its message still
//   ends within `grace` and `write_credit` of falling behind.
// A wait under way since before the message began counts from its first piece.
#pragma once

#include "quirn/net/websocket.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quirn::websocket::detail {

class MessagePaceClock {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    enum class Wait : std::uint8_t { Gate, Write };

    // Why the message under way fell behind: the reader's error, and whether it was over the limit (close code
    // 1009, else 1008).
    struct Behind {
        std::string why;
        bool over = false;
    };

    // The message under way took a piece of `piece` bytes at `now` (its first piece starts it) and its frame headers
    // announce `announced` bytes so far; `over`: it is over the limit. Untimed without a pace.
    void piece(Time now, std::size_t piece, std::uint64_t announced, bool over, const std::optional<MessagePace>& pace);
    // The message ended (or was given up).
    void end_message() { on_ = false; }

    // The reader waits for this side from `now` on, or no longer.
    void begin_wait(Time now, Wait wait);
    void end_wait(Time now, Wait wait);

    // When the message under way falls behind unless more of it comes: nullopt while none is timed, or while the
    // reader waits at the gate (the clock stands).
    std::optional<Time> due() const;
    bool behind(Time now) const {
        const auto d = due();
        return d && now >= *d;
    }
    // What to report once it fell behind.
    Behind why() const;

private:
    bool waiting() const { return gate_waits_ > 0 || write_wait_; }
    // Takes the time the reader has waited since the last change off the message's time.
    void settle(Time now);

    bool on_ = false;
    MessagePace pace_{};
    Time deadline_{};
    std::uint64_t announced_ = 0;
    bool over_ = false;
    unsigned gate_waits_ = 0;
    bool write_wait_ = false;
    Time waiting_since_{};
    Duration write_credit_left_{};
};

}  // namespace quirn::websocket::detail
