// The keep-alive's decisions: when to ping the peer, when it is lost, and what counts as life. No sockets and no
// timer: the connection tells it what came from the peer and what its socket has passed on, with the times, and asks
// what to do and when to look again.
//
// Life is data from the peer (a piece of a message, a ping, a pong or a close), and bytes of ours that the peer's
// side took while a backlog of ours waited. A backlog is bytes that wait in our socket unsent (for the peer's window
// or for the line), or a message write of ours that has been under way since the look before (the socket has not
// taken all of it in a whole interval: what it holds waits, also where a small send buffer leaves nothing unsent).
// Bytes merely in flight are none: on a line with a round trip every look during a steady stream finds some, and
// the peer's system acknowledges them into its receive buffer whether or not the peer reads.
// The connection looks at its socket every fortieth of `lost_after` (at least every 10 ms): what it has written to
// the socket, how much of that the peer has not acknowledged, and how much of it is not sent yet. Over a run of looks
// that all found a backlog, a rise in what the peer acknowledged counts as life at the look it rose from (never later
// than it surely was): the peer's side went on taking a backlog that no ping of ours can pass, and that its answers
// may wait behind (a relay reading slowly behind a small receive buffer answers a ping only once it has read
// everything ahead of it). Whatever our writes are: one long message, or many short ones. What the socket took of the
// write under way is not known yet at a look, so a rise counts only beyond all of that write (at most 64 KiB: a peer
// that keeps the floor rate of 16 KiB/s shows one within 4 s).
// A look that finds no backlog ends the run: what the peer's side takes of writes that did not wait tells nothing
// of the peer (its system acknowledges our heartbeats, and whole messages while its receive buffer has room, long
// after the peer stopped reading). So a peer that stopped reading is lost one `lost_after` after the buffers on its
// path stopped taking our bytes: each buffer that goes on taking a backlog of ours adds its size at the rate our
// waiting bytes go into it, a middlebox's at the line's rate, and the peer's own receive buffer as well (a relay
// that stopped reading while the engine sent 256 KiB/s, its 4 MiB receive buffer filled within the limit, was given
// up 72.2 s after the stop).
// When the silence reaches `lost_after` while a backlog waits, the looks go on for an eighth of `lost_after` more
// before the peer is lost, so that a long write begun just before the end is not mistaken for silence.
#pragma once

#include "quirn/net/websocket.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace quirn::websocket::detail {

// What our socket has passed on at a look: the bytes our completed writes put into it, the bytes offered by the
// write under way (the socket may have taken part of them already: write_meter.hpp), the bytes the peer has not
// acknowledged yet (unsent, or sent and unanswered), and of those the ones not sent yet; and which message write of
// ours is under way. What the peer acknowledged follows from them, the same way on every system
// (detail/send_queue.hpp reads the socket's own counts).
struct SentBytes {
    std::uint64_t written = 0;
    std::uint64_t unacked = 0;
    std::uint64_t unsent = 0;
    std::uint64_t pending = 0;
    // The message write of ours under way: a number that each new one raises; 0 while none is.
    std::uint64_t message = 0;

    std::uint64_t acked_at_least() const { return unacked < written ? written - unacked : 0; }
    std::uint64_t acked_at_most() const {
        const std::uint64_t all = written + pending;
        return unacked < all ? all - unacked : 0;
    }
};

class KeepAliveClock {
public:
    using Time = std::chrono::steady_clock::time_point;

    struct Step {
        bool lose = false;  // the peer is lost: close the transport
        bool ping = false;  // ping the peer (its silence reached `ping_after`)
        Time next{};        // look again then (when not lost)
    };

    // Silence counts from `now`.
    KeepAliveClock(KeepAlive limits, Time now);

    // New limits (a later start of the keep-alive); the silence so far stays.
    void set_limits(KeepAlive limits) { limits_ = limits; }
    const KeepAlive& limits() const { return limits_; }
    // Data from the peer at `now`.
    void data(Time now);
    // The receiving side took what was read ahead at `now`: the clock stood until then.
    void resumed(Time now);
    // A look at `now` with what the socket has passed on (nullopt when that cannot be told: the socket is gone).
    Step look(Time now, std::optional<SentBytes> sent);

    // Whether a look with `sent` finds a backlog of ours (unsent bytes, or a message write under way since the look
    // before).
    bool backlog(const std::optional<SentBytes>& sent) const {
        return sent && (sent->unsent > 0 || (sent->message != 0 && sent->message == last_message_));
    }

    // Since when the peer has surely been alive.
    Time last_life() const { return last_life_; }
    // The peer's own last data; nullopt while none came since the clock began.
    std::optional<Time> last_data() const { return last_data_; }
    // The look from which the last rise in what the peer acknowledged of a backlog of ours counted as life; nullopt
    // while none did.
    std::optional<Time> last_acknowledged() const { return last_acknowledged_; }
    // How often the connection looks at its socket.
    std::chrono::steady_clock::duration look_every() const;

private:
    // A look of the run that found a backlog: when, and the most the peer could have acknowledged then.
    struct Look {
        Time at;
        std::uint64_t acked_at_most = 0;
    };
    // Looks kept of a run: more than a limit and its looks after the end.
    static constexpr std::size_t kRunLooks = 64;

    KeepAlive limits_;
    Time last_life_;
    std::optional<Time> last_data_;
    std::optional<Time> last_acknowledged_;
    std::deque<Look> run_;              // the looks since one last found no backlog, oldest first
    std::uint64_t last_message_ = 0;    // the message write under way at the last look
    std::optional<Time> pinged_for_;    // the life the last ping followed
    std::optional<Time> extended_for_;  // the life whose end got looks more
    Time extended_until_{};
};

}  // namespace quirn::websocket::detail
