// The next event of a loop that serves several sources (queues, watches, a oneshot, points in time, a connection)
// fairly, without calling any wait off.
//
//   enum Source : std::size_t { kShutdown, kControl, kTick, kSources };
//   Bell bell;
//   for (;;) {
//       Event e = co_await next_ready<Event>(bell, kSources,
//           [&](std::size_t i) { return poll_source(s, i); },                     // std::optional<Event>, no waiting
//           [&](std::size_t i, const Bell& b) { return arm_source(s, i, b); });   // BellArm of source i
//       handle(e);
//   }
//
// Every pass polls the sources once, starting at a random one, and returns the first ready event, so no source is
// favoured and a busy loop never waits. Only when no source is ready it arms the bell on every source and waits for
// the first ring, then takes the arms out and polls anew (see bell.hpp). A wait takes nothing: an item that came is
// taken by the next poll, one event per pass, and the others stay in their sources for the passes after it.
//
// Rules for the callbacks:
// - poll(i) never waits. A source that can deliver nothing any more is marked closed by its poll (poll_queue and
//   poll_watch do that) and arm(i) gives an empty BellArm for it, so a closed source stops ringing.
// - arm(i) rings the bell at once when the source is ready already (the arms of the library's sources do), so an
//   item that came between the poll and the arm is not waited past.
// - A point in time is armed with BellArm::at and polled by comparing with the clock.
//
// Only the caller's own cancellation (Task::abort, a timeout around it) ends the wait, with
// system_error(operation_aborted); nothing is taken then.
#pragma once

#include "quirn/base/async/bell.hpp"
#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/async/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace quirn::async {

namespace asio = boost::asio;

namespace detail {

// Where a pass starts polling: a random source.
inline std::size_t random_start(std::size_t count) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return static_cast<std::size_t>(rng() % count);
}

}  // namespace detail

// The next event of `count` sources: the first ready one, polled from a random source on; when none is ready, the
// first after a ring of `bell`, armed on every source (arm(i, bell) gives the BellArm of source i, empty for a source
// that can deliver nothing). See the rules above.
template <class Event, class Poll, class Arm>
asio::awaitable<Event> next_ready(Bell& bell, std::size_t count, Poll poll, Arm arm) {
    std::vector<BellArm> arms;
    arms.reserve(count);
    for (;;) {
        const std::size_t start = detail::random_start(count);
        for (std::size_t k = 0; k < count; ++k) {
            std::optional<Event> ready = poll((start + k) % count);
            if (ready) co_return std::move(*ready);
        }
        bell.reset();
        for (std::size_t i = 0; i < count; ++i) arms.push_back(arm(i, bell));
        co_await bell.wait();
        arms.clear();
    }
}

// Source helpers. `open` is the caller's flag of a source that can still deliver; a closed source is switched off.

// The next item of a queue, without waiting; marks the source closed when the queue is closed and drained.
template <class T>
std::optional<T> poll_queue(MpscReceiver<T>& rx, bool& open) {
    if (!open) return std::nullopt;
    auto r = rx.try_recv();
    if (r.ok()) return r.take_value();
    if (r.closed()) open = false;
    return std::nullopt;
}

// Whether the watch holds a version not seen yet (marking it as seen), without waiting; marks the source closed
// when every sender is gone and nothing unseen is left.
template <class T>
bool poll_watch(WatchReceiver<T>& rx, bool& open) {
    if (!open) return false;
    // Closed is read first: a last write just before the close is then still seen.
    const bool closed = rx.is_closed();
    if (rx.has_changed()) {
        (void)rx.get_and_mark_seen();
        return true;
    }
    if (closed) open = false;
    return false;
}

}  // namespace quirn::async
