// The next events of a loop that serves several sources (queues, watches, timers, a connection) fairly.
//
//   enum Source : std::size_t { kShutdown, kControl, kRelay, kSources };
//   auto events = co_await next_events<Event>(kSources,
//       [&](std::size_t i) { return poll_source(s, i); },    // std::optional<Event>: ready now, without waiting
//       [&](std::size_t i) { return wait_source(s, i); });   // asio::awaitable<Event>: waits for source i
//   for (auto& e : events) handle(e);                        // in the order the waits finished
//
// next_events first polls every source once, starting at a random one, and returns the first ready event, so no
// source is favoured and a busy loop never waits. Only when no source is ready it waits on all of them at once
// (a ranged parallel group: the first wait to finish calls the others off) and returns the event of every wait that
// finished; none is dropped, also when several finished before the others were called off.
//
// Rules for the callbacks:
// - poll(i) never waits; wait(i) is called once per source and pass, and the callable outlives the waits.
// - A wait takes its value in its last co_await and waits for nothing after it: what it has taken is then either
//   returned or it was never taken. The waits of this library (Mpsc, Oneshot, Watch) take nothing when cancelled.
// - A source that can deliver nothing any more waits with never() (wait_queue and wait_watch do that for a closed
//   source), else its wait finishes every pass.
// - The calling coroutine runs on a strand (a Task does): the group calls the waits off from the winner's completion.
// - Do not race next_events against another wait (with_timeout, `||`): the events of waits that finished before the
//   race was decided would be lost with the result. Make the other wait one more source instead.
//
// The losing waits are called off through their cancellation slots. Each reaches the group as an error code, not
// as an exception: the operation_aborted a called-off wait ends with is caught where the wait ends, so nothing is
// rethrown per pass. When nothing finished because the caller itself is being cancelled, next_events ends with
// system_error(operation_aborted); an exception of a wait other than its cancellation ends it only when no wait
// finished with an event.
#pragma once

#include "quirn/base/async/bell.hpp"
#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/async/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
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

// How one wait of a pass ended: with its event, or called off (`cancelled` holds operation_aborted).
template <class Event>
struct Finished {
    std::optional<Event> event;
    boost::system::error_code cancelled;
};

template <class Event, class Wait>
asio::awaitable<Finished<Event>> finish(Wait& wait, std::size_t source) {
    Finished<Event> out;
    try {
        Event event = co_await wait(source);
        out.event.emplace(std::move(event));
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
        out.cancelled = e.code();
    }
    co_return out;
}

}  // namespace detail

// The ready event of one source, polled from a random source on; or else the events of every wait that finished
// in a wait on all `count` sources, in the order they finished. See the rules above.
template <class Event, class Poll, class Wait>
asio::awaitable<std::vector<Event>> next_events(std::size_t count, Poll poll, Wait wait) {
    std::vector<Event> events;
    if (count == 0) co_return events;
    const std::size_t start = detail::random_start(count);
    for (std::size_t k = 0; k < count; ++k) {
        std::optional<Event> ready = poll((start + k) % count);
        if (ready) {
            events.push_back(std::move(*ready));
            co_return events;
        }
    }

    const auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, detail::finish<Event>(wait, 0), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        ops.push_back(asio::co_spawn(ex, detail::finish<Event>(wait, i), asio::deferred));
    }
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, errors, results] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    // Every wait that finished before the others were called off took its value: all of them are returned.
    for (const std::size_t i : order) {
        if (!errors[i] && results[i].event) events.push_back(std::move(*results[i].event));
    }
    if (events.empty()) {
        const std::size_t first = order.front();
        if (errors[first]) std::rethrow_exception(errors[first]);
        throw boost::system::system_error(results[first].cancelled);  // the caller is being cancelled
    }
    co_return events;
}

// The next event of a loop on a hot path (one event per frame): like next_events, every pass polls the sources from
// a random one on and returns the first ready event; when none is ready it arms every source on `bell`
// (arm(i, bell) gives the BellArm of source i, empty for a source that can deliver nothing), waits for the first
// ring, takes the arms out again and polls anew. A wait takes nothing, so nothing is ever called off or lost and no
// pass raises an exception; only the caller's own cancellation ends it with system_error(operation_aborted). The
// same rules for poll(i) apply; a closed source must stop ringing (poll marks it closed, arm skips it then).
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

// The next item of a queue; nullopt once it is closed and drained (the caller marks the source closed). A source
// already closed never finishes.
template <class T>
asio::awaitable<std::optional<T>> wait_queue(MpscReceiver<T>& rx, bool open) {
    if (!open) co_await never();
    co_return co_await rx.recv();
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

// WatchReceiver::changed(): true for a new version, false once every sender is gone. A source already closed never
// finishes.
template <class T>
asio::awaitable<bool> wait_watch(WatchReceiver<T>& rx, bool open) {
    if (!open) co_await never();
    co_return co_await rx.changed();
}

}  // namespace quirn::async
