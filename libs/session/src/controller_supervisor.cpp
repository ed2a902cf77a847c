// The session supervisor: it serves the supporter's display and quality switches, the display refresh and the engine
// exits beside the tunnel task, and takes the session out once the tunnel loop has ended.
#include "quirn/session/controller.hpp"

#include "controller_shared.hpp"

#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/select.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <limits>

namespace quirn::controller::detail {

namespace {

constexpr const char* kTunnelFailed = "Verbindung zum Support-Server abgebrochen";

std::string quality_json(proto::QualityPreset q) {
    std::string s = json::write(q);
    return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
}

const char* quality_label(proto::QualityPreset q) {
    switch (q) {
        case proto::QualityPreset::Sharp: return "Nativ / Scharf";
        case proto::QualityPreset::Balanced: return "Standard";
        case proto::QualityPreset::LowBandwidth: return "Sparsam";
    }
    return "Nativ / Scharf";
}

enum Source : std::size_t { kTunnel = 0, kDisplay, kQuality, kRefresh, kExit, kSources };

struct Event {
    std::size_t source = kSources;
    std::optional<Result<void>> tunnel;  // kTunnel: the loop's result; none when it ended without one
    std::optional<std::size_t> display;  // the queues: the item taken
    std::optional<proto::QualityPreset> quality;
    std::optional<TelkUnexpectedExit> exit;
};

struct Sources {
    async::OneshotReceiver<Result<void>>& tunnel_done;
    async::MpscReceiver<std::size_t>& display_rx;
    async::MpscReceiver<proto::QualityPreset>& quality_rx;
    async::MpscReceiver<TelkUnexpectedExit>& exit_rx;
    asio::any_io_executor executor;  // where the refresh's timer runs while the supervisor waits
    std::chrono::steady_clock::time_point next_tick;
    std::array<bool, kSources> open{true, true, true, true, true};
};

// A source that is ready right now, without waiting. A queue that is closed and drained is switched off.
std::optional<Event> poll_source(Sources& s, std::size_t i) {
    Event e;
    e.source = i;
    switch (i) {
        case kTunnel: {
            auto r = s.tunnel_done.try_recv();
            if (r.empty()) return std::nullopt;
            if (r.ok()) e.tunnel = r.take_value();
            return e;
        }
        case kDisplay:
            e.display = async::poll_queue(s.display_rx, s.open[kDisplay]);
            if (!e.display) return std::nullopt;
            return e;
        case kQuality:
            e.quality = async::poll_queue(s.quality_rx, s.open[kQuality]);
            if (!e.quality) return std::nullopt;
            return e;
        case kRefresh:
            if (std::chrono::steady_clock::now() < s.next_tick) return std::nullopt;
            return e;
        case kExit:
            e.exit = async::poll_queue(s.exit_rx, s.open[kExit]);
            if (!e.exit) return std::nullopt;
            return e;
        default: return std::nullopt;
    }
}

// Arms `bell` on one source: it rings once the source has something for poll_source (the refresh: once its tick is
// due). A queue that was switched off is not armed.
async::BellArm arm_source(Sources& s, std::size_t i, const async::Bell& bell) {
    switch (i) {
        case kTunnel: return s.tunnel_done.arm(bell);
        case kDisplay: return s.open[kDisplay] ? s.display_rx.arm(bell) : async::BellArm();
        case kQuality: return s.open[kQuality] ? s.quality_rx.arm(bell) : async::BellArm();
        case kRefresh: return async::BellArm::at(s.executor, s.next_tick, bell);
        case kExit: return s.open[kExit] ? s.exit_rx.arm(bell) : async::BellArm();
        default: return async::BellArm();
    }
}

// The next event, polled from a random source on; when none is ready the supervisor waits for the first source to
// ring. A wait takes nothing, so every event taken is handled and what is not taken stays in its source.
asio::awaitable<Event> next_event(Sources& s, async::Bell& bell) {
    auto poll = [&s](std::size_t i) { return poll_source(s, i); };
    auto arm = [&s](std::size_t i, const async::Bell& b) { return arm_source(s, i, b); };
    co_return co_await async::next_ready<Event>(bell, kSources, poll, arm);
}

// How the tunnel task ended. A task that ended without handing over a result (aborted, or ended by a foreign
// exception) ended normally only when the session was asked to end; otherwise nothing serves the session any more
// and that is a failure like an error of the loop.
Result<void> tunnel_result(std::optional<Result<void>> handed_over, const async::WatchReceiver<ShutdownMode>& shutdown) {
    if (handed_over) return std::move(*handed_over);
    if (shutdown.is_closed() || shutdown.get() != ShutdownMode::Running) return quirn::ok();
    return Error("tunnel task ended without a result");
}

// Aborts the tunnel task when the supervisor ends, however it ends.
struct AbortOnExit {
    async::Task task;
    ~AbortOnExit() { task.abort(); }
};

asio::awaitable<void> end_of_tunnel(SupportController self, std::uint64_t generation, Result<void> result) {
    ControllerState& st = state_of(self);
    if (!result) {
        self.push_log(LogLevel::Error, kTunnelFailed, result.error().outermost());
        st.snapshot_tx.send_modify([](SessionSnapshot& s) {
            s.phase = ConnectionPhase::Error;
            s.last_error = kTunnelFailed;
        });
    }
    auto guard = co_await st.session.lock.lock();
    // Only this supervisor's own session: after a stop the slot is empty or holds a newer session.
    if (!st.session.session || st.session.generation != generation) co_return;
    ActiveSession session = std::move(*st.session.session);
    st.session.session.reset();
    st.session.tunnel = async::Task{};  // this supervisor's own tunnel, which has ended
    if (session.engine) co_await session.engine->shutdown();
}

// Re-reads the display list; publishes a change, or falls back to display 0 when the shared one went away.
asio::awaitable<void> refresh_displays(SupportController self) {
    ControllerState& st = state_of(self);
    auto list = co_await read_displays(st.options.blocking_pool);
    {
        auto guard = co_await st.session.lock.lock();
        if (!st.session.session) co_return;
        ActiveSession& session = *st.session.session;
        const std::size_t shown = engine_display(session);
        if (shown < list.size()) {
            DisplayState fresh{list, shown};
            if (!(session.display_tx.get() == fresh)) {
                session.display_tx.send(fresh);
                st.snapshot_tx.send_modify([&](SessionSnapshot& s) {
                    s.displays = list;
                    s.selected_display = shown;
                });
            }
            co_return;
        }
    }
    // The shared display went away.
    (void)co_await self.select_display(0);
}

}  // namespace

asio::awaitable<void> run_supervisor(SupportController self, SupervisorInputs in) {
    AbortOnExit tunnel_guard{in.tunnel};
    const auto period = state_of(self).options.timings.display_refresh;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Sources sources{in.tunnel_done, in.display_rx, in.quality_rx, in.exit_rx, ex, std::chrono::steady_clock::now()};
    async::Bell bell;
    for (;;) {
        Event e = co_await next_event(sources, bell);
        switch (e.source) {
            case kTunnel: {
                Result<void> result = tunnel_result(std::move(e.tunnel), in.shutdown);
                co_await end_of_tunnel(self, in.generation, std::move(result));
                co_return;
            }
            case kDisplay: {
                const std::size_t index = *e.display;
                auto switched = co_await self.select_display(
                    static_cast<unsigned>(std::min<std::size_t>(index, std::numeric_limits<unsigned>::max())));
                if (!switched) {
                    const std::string err = switched.error().outermost();
                    spdlog::warn("failed to switch display index={} err={}", index, err);
                    self.push_log(LogLevel::Warn,
                                  "Monitorwechsel auf Monitor " + std::to_string(index + 1) + " fehlgeschlagen", err);
                }
                break;
            }
            case kQuality: (void)co_await select_quality(self, *e.quality); break;
            case kRefresh:
                sources.next_tick += period;
                co_await refresh_displays(self);
                break;
            case kExit: co_await engine_exited(self, in.generation, std::move(*e.exit), in.shutdown, in.tunnel); break;
            default: break;
        }
    }
}

asio::awaitable<Result<SessionSnapshot>> select_quality(SupportController self, proto::QualityPreset preset) {
    ControllerState& st = state_of(self);
    auto guard = co_await st.session.lock.lock();
    auto publish = [&] { st.snapshot_tx.send_modify([&](SessionSnapshot& s) { s.quality_preset = preset; }); };
    if (!st.session.session) {
        publish();
        co_return self.snapshot();
    }
    ActiveSession& session = *st.session.session;
    if (engine_quality(session) == preset) {
        if (session.quality_tx.get() != preset) session.quality_tx.send(preset);
        publish();
        co_return self.snapshot();
    }
    EngineSwap swap{session.launch, [preset](ActiveSession& s) { s.quality_tx.send(preset); }};
    swap.next.quality = preset;
    auto swapped = co_await swap_engine(guard, session, std::move(swap), st.options.timings.telk);
    if (!swapped) {
        const std::string err = swapped.error().outermost();
        spdlog::warn("failed to switch quality preset preset={} err={}", quality_json(preset), err);
        self.push_log(LogLevel::Warn,
                      std::string("Qualitätswechsel auf ") + quality_label(preset) + " fehlgeschlagen", err);
        co_return std::move(swapped).error();
    }
    publish();
    spdlog::info("switched local telk quality preset without dropping session quality={}", quality_json(preset));
    co_return self.snapshot();
}

}  // namespace quirn::controller::detail
