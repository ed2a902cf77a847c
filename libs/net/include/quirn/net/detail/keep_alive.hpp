// The keep-alive's decisions: when to ping the peer, when it is lost, and what counts as life. No sockets and no
// timer: the connection tells it what came from the peer and what its socket has passed on, with the times, and asks
// what to do and when to look again.
//
// Life is data from the peer (a piece of a message, a ping, a pong or a close), and bytes of ours that the peer's
// side took while our socket held a backlog. The connection looks at its socket every fortieth of `lost_after` (at
// least every 10 ms): what it has written to the socket in all and how much of that the peer has not acknowledged.
// Between two looks in a row at both of which the socket held bytes not yet acknowledged, a rise in what the peer
// acknowledged counts as life at the earlier look (never later than it surely was): the peer's side went on taking
// a backlog that no ping of ours can pass, and that its answers may wait behind (a relay reading slowly behind a
// deep receive buffer answers a ping only once it has read everything ahead of it). Whatever our writes are: one
// long message, or many short ones that each leave at once.
// A look that finds the socket empty breaks the chain: what the peer's side takes of writes that did not wait
// tells nothing of the peer (its system acknowledges our heartbeats, and whole messages while its receive buffer has
// room, long after the peer stopped reading), and bytes that wait only for moments are seen at two looks in a row
// only by chance. So a peer that stopped reading is lost one `lost_after` after the buffers on its path stopped
// taking our bytes; a buffer on the way (a relay's receive buffer, a middlebox) adds its size at the line's rate.
// When the silence reaches `lost_after` while the socket holds a backlog, one more look a look's interval later
// decides, so that a long write begun just before the end is not mistaken for silence.
#pragma once

#include "quirn/net/websocket.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace quirn::websocket::detail {

// What our socket has passed on at a look: the bytes written to it in all, and of those the ones the peer has not
// acknowledged yet (unsent, or sent and unanswered). What the peer acknowledged follows from the two, the same way on
// every system (detail/send_queue.hpp reads the socket's own count of what is not acknowledged).
struct SentBytes {
    std::uint64_t written = 0;
    std::uint64_t unacked = 0;

    std::uint64_t acked() const { return unacked < written ? written - unacked : 0; }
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
    // Data from the peer at `now`, or the receiving side took what was read ahead (the clock stood until then).
    void data(Time now);
    // A look at `now` with what the socket has passed on (nullopt when that cannot be told: the socket is gone).
    Step look(Time now, std::optional<SentBytes> sent);

    // Since when the peer has surely been alive.
    Time last_life() const { return last_life_; }
    // How often the connection looks at its socket.
    std::chrono::steady_clock::duration look_every() const;

private:
    struct Look {
        Time at;
        SentBytes sent;
    };

    KeepAlive limits_;
    Time last_life_;
    std::optional<Look> previous_;
    std::optional<Time> pinged_for_;    // the life the last ping followed
    std::optional<Time> extended_for_;  // the life whose end got one more look
};

}  // namespace quirn::websocket::detail
