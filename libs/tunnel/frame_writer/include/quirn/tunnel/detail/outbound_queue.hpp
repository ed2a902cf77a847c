// The frames of one relay connection that wait for the relay, and how the writer takes them.
//
//   auto [tx, rx] = make_outbound_queue();
//   co_await tx.send(frame);             // control frame (stream 0): waits while kOutboundQueueCapacity are queued
//   co_await tx.send(stream_frame);      // waits while its stream has its time's worth queued (stream_bound())
//   tx.try_send(reply);                  // never waits; Full once kOutboundQueueCapacity replies wait
//   std::optional<Frame> f = co_await rx.recv();   // control first, then the streams in turn; nullopt once closed
//   rx.set_rate(bytes_per_second);       // what the connection is sending: the streams' bound follows it
//
// Each stream has its own lane; the writer takes control frames (stream 0) first and then the streams that have frames
// in turn, sharing the line by bytes: each turn lets a stream send kTurnBytes more, as many of its frames as fit (a
// frame larger than that waits for as many turns as it needs while others have frames; a stream alone sends at
// once). A small answer's head, body and end thus leave in one turn, behind at most the frame being written, not
// behind a neighbour's whole window. Frames of one stream leave in the order they were queued, and so do control
// frames.
//
// What one stream may keep queued is bounded by time: kStreamQueuedTime at the rate the writer measured
// (set_rate), at most kStreamQueuedCeiling, and a frame alone in its lane always fits. Until a rate is known the
// ceiling holds. A send that does not fit waits for its lane to drain; a higher rate lets waiting sends in at once.
// The connection's bytes are bounded apart from this (QueueBudget in the stream forwarders).
//
// try_send queues without regard to the stream's bound (the dispatch's StreamError replies); it and the control
// sends count against kOutboundQueueCapacity frames together. The queue closes when the last sender goes or the
// receiver calls close(): sends then fail with Closed (the frame handed back) and waiting senders are woken; the
// receiver still gets what is queued (a destroyed receiver drops it). Waits are cancellable and a cancelled send
// queues nothing. All members may be called from any thread.
#pragma once

#include "quirn/base/async/bell.hpp"
#include "quirn/base/async/channel_result.hpp"
#include "quirn/proto/frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quirn::tunnel::detail {

// Control frames and the dispatch's replies that may wait for the relay at a time.
inline constexpr std::size_t kOutboundQueueCapacity = 512;
// How long one stream's queued frames may take to leave at the rate the connection sends: at 50 Mbit/s a few tens of
// KiB, on loopback the ceiling below.
inline constexpr std::chrono::milliseconds kStreamQueuedTime{5};
// The most one stream keeps queued, whatever the rate (and before one is known): eight 64 KiB pieces with their
// frames' overhead.
inline constexpr std::size_t kStreamQueuedCeiling = 8 * ((64u << 10) + 128);
// What a frame counts beyond its payload in its stream's lane, so that empty frames are bounded as well.
inline constexpr std::size_t kQueuedFrameOverhead = 64;
// What one turn lets a stream send, counted as in its lane: a small answer whole, a quarter of a 64 KiB piece.
inline constexpr std::size_t kTurnBytes = 16u << 10;

// The unsent bytes the relay socket may hold ahead of the next frame (TCP_NOTSENT_LOWAT): kStreamQueuedTime at the
// measured rate, within these bounds.
inline constexpr std::size_t kUnsentFloor = 32u << 10;
inline constexpr std::size_t kUnsentCeiling = 4u << 20;

// What one stream may keep queued at `bytes_per_second` (0: not known yet).
std::size_t stream_bound_at(double bytes_per_second);
// The unsent bytes the socket may hold at `bytes_per_second`.
std::size_t unsent_bound_at(double bytes_per_second);

// How often the writer's measured rate is renewed: each sample spans at least this long.
inline constexpr std::chrono::milliseconds kRateSampleSpan{10};

// The rate a writer gets its bytes out, from what it really wrote: bytes over wall time in samples of at least
// kRateSampleSpan, smoothed. A sample in which the writer never waited for a frame (it had a backlog all along)
// shows what the connection can take and always counts; one in which it waited shows less than that and only
// counts when it is higher than the rate known so far (so never as the first).
class SendRate {
public:
    using Clock = std::chrono::steady_clock;
    explicit SendRate(std::chrono::nanoseconds span = kRateSampleSpan) : span_(span) {}

    // A write of `bytes` that began at `start` and ended at `end`; `waited`: the writer waited for the frame before
    // it. The new rate in bytes per second when a sample was completed.
    std::optional<double> wrote(std::size_t bytes, Clock::time_point start, Clock::time_point end, bool waited);
    // Bytes per second; 0 until the first sample.
    double rate() const { return rate_; }

private:
    std::chrono::nanoseconds span_;
    double rate_ = 0;
    bool open_ = false;
    bool waited_ = false;
    Clock::time_point start_{};
    std::size_t bytes_ = 0;
};

struct OutboundState;
class OutboundReceiver;

// Seams of the queue for its own tests; none in production.
struct OutboundQueueHooks {
    // Runs on a send's thread, with no lock held, once the send has found its stream's lane full and chosen to wait
    // on it, before it parks: what another thread could do to the queue in that window, a test does here.
    std::function<void(std::uint32_t stream_id)> before_lane_wait;
};

class OutboundSender {
public:
    OutboundSender() = default;
    OutboundSender(const OutboundSender& other);
    OutboundSender(OutboundSender&& other) noexcept;
    OutboundSender& operator=(const OutboundSender& other);
    OutboundSender& operator=(OutboundSender&& other) noexcept;
    ~OutboundSender();

    // Queues `frame` in its lane, waiting for room (see above). Closed (the frame handed back) when the queue is or
    // becomes closed.
    boost::asio::awaitable<async::SendResult<proto::Frame>> send(proto::Frame frame) const;
    // Queues `frame` if the queue holds fewer than kOutboundQueueCapacity control frames and replies.
    async::SendResult<proto::Frame> try_send(proto::Frame frame) const;
    bool is_closed() const;
    explicit operator bool() const { return s_ != nullptr; }

private:
    friend std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity,
                                                                          OutboundQueueHooks hooks);
    explicit OutboundSender(std::shared_ptr<OutboundState> s);
    void release();
    std::shared_ptr<OutboundState> s_;
};

class OutboundReceiver {
public:
    OutboundReceiver() = default;
    OutboundReceiver(const OutboundReceiver&) = delete;
    OutboundReceiver& operator=(const OutboundReceiver&) = delete;
    OutboundReceiver(OutboundReceiver&& other) noexcept;
    OutboundReceiver& operator=(OutboundReceiver&& other) noexcept;
    ~OutboundReceiver();

    // The next frame to send, waiting for one; nullopt once the queue is closed and empty.
    boost::asio::awaitable<std::optional<proto::Frame>> recv();
    // The next frame if one is there: Ok, Empty, or Closed once the queue is closed and empty.
    async::TryRecvResult<proto::Frame> try_recv();
    // Refuses further sends and wakes waiting senders; what is queued can still be received.
    void close();

    // The rate the connection sends at, in bytes per second; the streams' bound follows it.
    void set_rate(double bytes_per_second);
    // What one stream may keep queued right now.
    std::size_t stream_bound() const;
    // Frames queued right now, in all lanes / in the lane of `stream_id`.
    std::size_t size() const;
    std::size_t queued(std::uint32_t stream_id) const;
    // Frames taken by recv/try_recv so far.
    std::uint64_t taken() const;

    // A read-only view for tests and diagnostics (queued(), taken(), stream_bound()); keeps the queue's state, not
    // the queue, alive.
    std::shared_ptr<const OutboundReceiver> view() const;

    explicit operator bool() const { return s_ != nullptr; }

private:
    friend std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity,
                                                                          OutboundQueueHooks hooks);
    explicit OutboundReceiver(std::shared_ptr<OutboundState> s, bool owner = true);
    void release();
    std::shared_ptr<OutboundState> s_;
    bool owner_ = true;
};

// A queue with room for `capacity` control frames and replies (at least 1).
std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity = kOutboundQueueCapacity,
                                                                OutboundQueueHooks hooks = {});

}  // namespace quirn::tunnel::detail
