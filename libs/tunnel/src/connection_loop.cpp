// The event loop of a registered relay connection. Its seven sources (shutdown, read-only, auto-accept, displays,
// quality, the control queue and the relay) are polled from a random one on, one event per pass; only when none is
// ready the loop arms a bell on all of them and waits for the first to ring (async::next_ready). A wait takes
// nothing, so no wait is ever called off: a frame costs no cancellation and no exception, and control messages
// not taken before the connection ended stay in the queue for the next connection.
#include "tunnel_parts.hpp"

#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/select.hpp"
#include "quirn/base/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <array>
#include <string>
#include <vector>

namespace quirn::tunnel::detail {

namespace {

enum Source : std::size_t { kShutdown = 0, kReadOnly, kAutoAccept, kControl, kDisplays, kQuality, kRelay, kSources };

struct Event {
    std::size_t source = kSources;
    bool changed = false;                        // watches: a new value (false: the sender is gone)
    std::optional<ControlMsg> control;           // control queue: a message (none: the queue closed)
    Result<std::optional<RelayFrame>> frame{std::optional<RelayFrame>()};  // relay
};

struct Sources {
    async::WatchReceiver<ShutdownMode>& shutdown;
    async::WatchReceiver<bool> read_only;
    async::WatchReceiver<bool> auto_accept;
    async::WatchReceiver<DisplayState> displays;
    async::WatchReceiver<proto::QualityPreset> quality;
    std::optional<async::MpscReceiver<ControlMsg>>& control;
    websocket::Receiver& relay;
    std::array<bool, kSources> open{true, true, true, true, true, true, true};
};

Event watch_event(std::size_t source, bool changed) {
    Event e;
    e.source = source;
    e.changed = changed;
    return e;
}

// A watch's new value. Once every sender is gone the watch is switched off; with `report_closed` that is an event
// too (not changed), on every poll from then on.
template <class T>
std::optional<Event> poll_watch(async::WatchReceiver<T>& w, bool& open, std::size_t source,
                                bool report_closed = false) {
    if (async::poll_watch(w, open)) return watch_event(source, true);
    if (report_closed && !open) return watch_event(source, false);
    return std::nullopt;
}

// A source that is ready right now, without waiting.
std::optional<Event> poll_source(Sources& s, std::size_t i) {
    switch (i) {
        // A last request just before the session went is still seen; then the closed watch ends the connection.
        case kShutdown: return poll_watch(s.shutdown, s.open[kShutdown], i, true);
        case kReadOnly: return poll_watch(s.read_only, s.open[kReadOnly], i);
        case kAutoAccept: return poll_watch(s.auto_accept, s.open[kAutoAccept], i);
        case kDisplays: return poll_watch(s.displays, s.open[kDisplays], i);
        case kQuality: return poll_watch(s.quality, s.open[kQuality], i);
        case kControl: {
            if (!s.control) return std::nullopt;
            auto m = async::poll_queue(*s.control, s.open[kControl]);
            if (!m) return std::nullopt;
            Event e;
            e.source = i;
            e.control = std::move(m);
            return e;
        }
        case kRelay: {
            auto m = s.relay.try_recv();
            if (!m) return std::nullopt;
            Event e;
            e.source = i;
            e.frame = to_frame(std::move(*m));
            return e;
        }
        default: return std::nullopt;
    }
}

// Arms `bell` on one source: it rings once the source has something for poll_source. A source that can deliver
// nothing more (closed and marked so by its poll) is not armed.
async::BellArm arm_source(Sources& s, std::size_t i, const async::Bell& bell) {
    switch (i) {
        case kShutdown: return s.shutdown.arm(bell);
        case kReadOnly: return s.open[kReadOnly] ? s.read_only.arm(bell) : async::BellArm();
        case kAutoAccept: return s.open[kAutoAccept] ? s.auto_accept.arm(bell) : async::BellArm();
        case kDisplays: return s.open[kDisplays] ? s.displays.arm(bell) : async::BellArm();
        case kQuality: return s.open[kQuality] ? s.quality.arm(bell) : async::BellArm();
        case kControl: return s.control && s.open[kControl] ? s.control->arm(bell) : async::BellArm();
        case kRelay: return s.relay.arm(bell);
        default: return async::BellArm();
    }
}

// The next event, polled from a random source on; when none is ready the loop waits for the first source to ring.
// Nothing is taken by a wait, so every event taken is handled.
asio::awaitable<Event> next_event(Sources& s, async::Bell& bell) {
    auto poll = [&s](std::size_t i) { return poll_source(s, i); };
    auto arm = [&s](std::size_t i, const async::Bell& b) { return arm_source(s, i, b); };
    co_return co_await async::next_ready<Event>(bell, kSources, poll, arm);
}

// Builds a control frame and queues it, waiting for room; a frame that cannot be built or queued is dropped.
asio::awaitable<void> queue_control(const OutboundSender& out, const ControlMsg& msg) {
    auto frame = Frame::control(msg);
    if (!frame) co_return;
    co_await out.send(std::move(*frame));
}

// The relay's message for a changed watch.
ControlMsg watch_update(Sources& s, std::size_t source) {
    switch (source) {
        case kReadOnly: return proto::msg::UpdateMode{s.read_only.get()};
        case kAutoAccept: return proto::msg::UpdateAutoAccept{s.auto_accept.get()};
        case kDisplays: {
            const DisplayState now = s.displays.get();
            return proto::msg::UpdateDisplays{now.displays, now.selected};
        }
        default: return proto::msg::UpdateQuality{s.quality.get()};
    }
}

// A change of the shutdown watch: Detach ends at once; EndSession tells the relay first and gives the message a
// moment to leave; Running goes on.
asio::awaitable<std::optional<ConnectionOutcome>> on_shutdown_request(ConnectionLoop& loop, bool changed) {
    // A watch without sender can no longer say anything: the session is gone.
    const ShutdownMode mode = changed ? loop.shutdown.get() : ShutdownMode::Detach;
    if (mode == ShutdownMode::Detach) co_return ConnectionOutcome::shutdown();
    if (mode != ShutdownMode::EndSession) co_return std::nullopt;
    const ControlMsg m = proto::msg::CloseSession{};
    co_await queue_control(loop.dispatch.out, m);
    asio::steady_timer pause(co_await asio::this_coro::executor, loop.timing.close_session_pause);
    co_await pause.async_wait(asio::use_awaitable);
    co_return ConnectionOutcome::shutdown();
}

// What the relay sent: a frame for the dispatch, or the end of the connection.
asio::awaitable<std::optional<ConnectionOutcome>> on_relay_frame(DispatchContext& ctx,
                                                                 Result<std::optional<RelayFrame>> frame) {
    if (!frame) {
        // The error's causes, where it has any, say why the connection gave the relay up (how long it was silent,
        // what of ours waited for it).
        const auto chain = frame.error().chain();
        std::string why;
        for (std::size_t i = 1; i < chain.size(); ++i) why += (i > 1 ? ": " : "") + chain[i];
        if (why.empty()) {
            spdlog::warn("tunnel read error err={}", text::escape_for_log(chain.front()));
        } else {
            spdlog::warn("tunnel read error err={} why={}", text::escape_for_log(chain.front()),
                         text::escape_for_log(why));
        }
        co_return ConnectionOutcome::closed();
    }
    if (!*frame) co_return ConnectionOutcome::closed();
    if (auto* big = std::get_if<OversizedFrame>(&**frame)) {
        handle_oversized_frame(ctx, *big);
        co_return std::nullopt;
    }
    co_return co_await handle_incoming_frame(ctx, std::get<Frame>(std::move(**frame)));
}

asio::awaitable<std::optional<ConnectionOutcome>> handle_event(ConnectionLoop& loop, Sources& sources, Event& event) {
    switch (event.source) {
        case kShutdown:
            co_return co_await on_shutdown_request(loop, event.changed);
        case kReadOnly:
        case kAutoAccept:
        case kDisplays:
        case kQuality: {
            if (!event.changed) {
                sources.open[event.source] = false;
                co_return std::nullopt;
            }
            const ControlMsg m = watch_update(sources, event.source);
            co_await queue_control(loop.dispatch.out, m);
            co_return std::nullopt;
        }
        case kControl:
            if (!event.control) sources.open[kControl] = false;
            else co_await queue_control(loop.dispatch.out, *event.control);
            co_return std::nullopt;
        case kRelay:
            co_return co_await on_relay_frame(loop.dispatch, std::move(event.frame));
        default:
            co_return std::nullopt;
    }
}

}  // namespace

asio::awaitable<ConnectionOutcome> serve_connection(ConnectionLoop loop) {
    RegisteredLink& link = loop.link;
    Sources sources{loop.shutdown,  link.read_only, link.auto_accept, link.displays,
                    link.quality,   loop.control,   link.receiver,    {}};
    sources.open.fill(true);
    async::Bell bell;
    for (;;) {
        auto event = co_await next_event(sources, bell);
        auto outcome = co_await handle_event(loop, sources, event);
        if (outcome) co_return std::move(*outcome);
    }
}

}  // namespace quirn::tunnel::detail
