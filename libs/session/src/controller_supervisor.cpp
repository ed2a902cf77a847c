// The session supervisor: it serves the supporter's display and quality switches, the display refresh and the engine
// exits beside the tunnel task, and takes the session out once the tunnel loop has ended.
#include "quirn/session/controller.hpp"

#include "controller_shared.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <limits>
#include <random>

namespace quirn::controller {

namespace asio = boost::asio;
using state::ConnectionPhase;
using state::LogLevel;
using state::SessionSnapshot;
using telk_proc::TelkUnexpectedExit;
using tunnel::DisplayState;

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

// A wait that only ends by cancellation.
asio::awaitable<void> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

enum Source : int { kTunnel = 0, kDisplay, kQuality, kRefresh, kExit, kSources };

struct Event {
    int source = -1;
    std::optional<Result<void>> tunnel;  // kTunnel: the loop's result; none when it ended without one
    std::optional<std::size_t> display;
    std::optional<proto::QualityPreset> quality;
    std::optional<TelkUnexpectedExit> exit;
};

struct Sources {
    async::OneshotReceiver<Result<void>>& tunnel_done;
    async::MpscReceiver<std::size_t>& display_rx;
    async::MpscReceiver<proto::QualityPreset>& quality_rx;
    async::MpscReceiver<TelkUnexpectedExit>& exit_rx;
    std::chrono::steady_clock::time_point next_tick;
    std::array<bool, kSources> open{true, true, true, true, true};
};

template <class T>
std::optional<T> poll_queue(async::MpscReceiver<T>& rx, bool& open) {
    if (!open) return std::nullopt;
    auto r = rx.try_recv();
    if (r.ok()) return r.take_value();
    if (r.closed()) open = false;
    return std::nullopt;
}

std::optional<Event> poll_source(Sources& s, int i) {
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
            e.display = poll_queue(s.display_rx, s.open[kDisplay]);
            if (!e.display) return std::nullopt;
            return e;
        case kQuality:
            e.quality = poll_queue(s.quality_rx, s.open[kQuality]);
            if (!e.quality) return std::nullopt;
            return e;
        case kRefresh:
            if (std::chrono::steady_clock::now() < s.next_tick) return std::nullopt;
            return e;
        case kExit:
            e.exit = poll_queue(s.exit_rx, s.open[kExit]);
            if (!e.exit) return std::nullopt;
            return e;
        default: return std::nullopt;
    }
}

template <class T>
asio::awaitable<std::optional<T>> wait_queue(async::MpscReceiver<T>& rx, bool open) {
    if (!open) co_await never();
    co_return co_await rx.recv();
}

asio::awaitable<Event> wait_source(Sources& s, int i) {
    Event e;
    e.source = i;
    switch (i) {
        case kTunnel: e.tunnel = co_await s.tunnel_done.recv(); break;
        case kDisplay: {
            auto v = co_await wait_queue(s.display_rx, s.open[kDisplay]);
            if (!v) s.open[kDisplay] = false;
            e.display = v;
            break;
        }
        case kQuality: {
            auto v = co_await wait_queue(s.quality_rx, s.open[kQuality]);
            if (!v) s.open[kQuality] = false;
            e.quality = v;
            break;
        }
        case kRefresh: {
            asio::steady_timer timer(co_await asio::this_coro::executor, s.next_tick);
            co_await timer.async_wait(asio::use_awaitable);
            break;
        }
        case kExit: {
            auto v = co_await wait_queue(s.exit_rx, s.open[kExit]);
            if (!v) s.open[kExit] = false;
            e.exit = std::move(v);
            break;
        }
        default: co_await never();
    }
    co_return e;
}

// The ready events, polled from a random source on, or else the first events of a wait on all five. A queue that
// closed while waited on gives an event without a value, which the caller skips.
asio::awaitable<std::vector<Event>> next_events(Sources& s) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    const int start = static_cast<int>(rng() % kSources);
    for (int k = 0; k < kSources; ++k) {
        if (auto e = poll_source(s, (start + k) % kSources)) co_return std::vector<Event>{std::move(*e)};
    }
    auto ex = co_await asio::this_coro::executor;
    auto spawn = [&](int i) { return asio::co_spawn(ex, wait_source(s, i), asio::deferred); };
    auto [order, e0, r0, e1, r1, e2, r2, e3, r3, e4, r4] =
        co_await asio::experimental::make_parallel_group(spawn(0), spawn(1), spawn(2), spawn(3), spawn(4))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    std::array<std::exception_ptr, kSources> errors{e0, e1, e2, e3, e4};
    std::array<Event*, kSources> results{&r0, &r1, &r2, &r3, &r4};
    std::vector<Event> ready;
    for (std::size_t i : order) {
        if (!errors[i]) ready.push_back(std::move(*results[i]));
    }
    if (ready.empty()) std::rethrow_exception(errors[order[0]]);  // this coroutine is being cancelled
    co_return ready;
}

// Aborts the tunnel task when the supervisor ends, however it ends.
struct AbortOnExit {
    async::Task task;
    ~AbortOnExit() { task.abort(); }
};

}  // namespace

asio::awaitable<void> SupportController::run_supervisor(SupportController self, SupervisorInputs in) {
    co_await self.supervise(std::move(in));
}

asio::awaitable<void> SupportController::supervise(SupervisorInputs in) {
    AbortOnExit tunnel_guard{in.tunnel};
    const auto period = s_->options.timings.display_refresh;
    Sources sources{in.tunnel_done, in.display_rx, in.quality_rx, in.exit_rx, std::chrono::steady_clock::now()};
    for (;;) {
        auto events = co_await next_events(sources);
        for (auto& e : events) {
            switch (e.source) {
                case kTunnel: {
                    Result<void> result = e.tunnel ? std::move(*e.tunnel) : Result<void>(quirn::ok());
                    co_await end_of_tunnel(in.generation, std::move(result));
                    co_return;
                }
                case kDisplay: {
                    if (!e.display) break;
                    const std::size_t index = *e.display;
                    auto switched = co_await select_display(static_cast<unsigned>(std::min<std::size_t>(
                        index, std::numeric_limits<unsigned>::max())));
                    if (!switched) {
                        const std::string err = switched.error().outermost();
                        spdlog::warn("failed to switch display index={} err={}", index, err);
                        push_log(LogLevel::Warn, "Monitorwechsel auf Monitor " + std::to_string(index + 1) +
                                                     " fehlgeschlagen",
                                 err);
                    }
                    break;
                }
                case kQuality:
                    if (!e.quality) break;
                    (void)co_await select_quality(*e.quality);
                    break;
                case kRefresh:
                    sources.next_tick += period;
                    co_await refresh_displays();
                    break;
                case kExit:
                    if (!e.exit) break;
                    co_await engine_exited(in.generation, std::move(*e.exit), in.shutdown);
                    break;
                default: break;
            }
        }
    }
}

asio::awaitable<void> SupportController::end_of_tunnel(std::uint64_t generation, Result<void> result) {
    if (!result) {
        push_log(LogLevel::Error, kTunnelFailed, result.error().outermost());
        s_->snapshot_tx.send_modify([](SessionSnapshot& s) {
            s.phase = ConnectionPhase::Error;
            s.last_error = kTunnelFailed;
        });
    }
    auto guard = co_await s_->session.lock.lock();
    // Only this supervisor's own session: after a stop the slot is empty or holds a newer session.
    if (!s_->session.session || s_->session.generation != generation) co_return;
    ActiveSession session = std::move(*s_->session.session);
    s_->session.session.reset();
    s_->session.tunnel = async::Task{};  // this supervisor's own tunnel, which has ended
    if (session.engine) co_await session.engine->shutdown();
}

asio::awaitable<Result<SessionSnapshot>> SupportController::select_quality(proto::QualityPreset preset) {
    auto guard = co_await s_->session.lock.lock();
    auto publish = [&] { s_->snapshot_tx.send_modify([&](SessionSnapshot& s) { s.quality_preset = preset; }); };
    if (!s_->session.session) {
        publish();
        co_return snapshot();
    }
    ActiveSession& session = *s_->session.session;
    if (engine_quality(session) == preset) {
        if (session.quality_tx.get() != preset) session.quality_tx.send(preset);
        publish();
        co_return snapshot();
    }
    EngineSwap swap{session.launch, [preset](ActiveSession& s) { s.quality_tx.send(preset); }};
    swap.next.quality = preset;
    auto swapped = co_await swap_engine(guard, session, std::move(swap), s_->options.timings.telk);
    if (!swapped) {
        const std::string err = swapped.error().outermost();
        spdlog::warn("failed to switch quality preset preset={} err={}", quality_json(preset), err);
        push_log(LogLevel::Warn, std::string("Qualitätswechsel auf ") + quality_label(preset) + " fehlgeschlagen",
                 err);
        co_return std::move(swapped).error();
    }
    publish();
    spdlog::info("switched local telk quality preset without dropping session quality={}", quality_json(preset));
    co_return snapshot();
}

asio::awaitable<void> SupportController::refresh_displays() {
    auto list = co_await read_displays(s_->options.blocking_pool);
    {
        auto guard = co_await s_->session.lock.lock();
        if (!s_->session.session) co_return;
        ActiveSession& session = *s_->session.session;
        const std::size_t shown = engine_display(session);
        if (shown < list.size()) {
            DisplayState fresh{list, shown};
            if (!(session.display_tx.get() == fresh)) {
                session.display_tx.send(fresh);
                s_->snapshot_tx.send_modify([&](SessionSnapshot& s) {
                    s.displays = list;
                    s.selected_display = shown;
                });
            }
            co_return;
        }
    }
    // The shared display went away.
    (void)co_await select_display(0);
}

}  // namespace quirn::controller
