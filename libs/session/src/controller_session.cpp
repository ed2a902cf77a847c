// Session lifecycle of the controller: start and stop, the session supervisor with engine recovery, and the live
// changes of a running session.
//
// Locks: `lifecycle` (start and stop only) is taken before the session slot's lock, never after it. The slot's lock
// is held across engine starts by the live changes, the quality switch and each recovery attempt; start and stop
// hold it only to store or take out the record. Plain locks (logs, chat, local target, snapshot) are never held
// across a wait.
//
// Each session runs two tasks: the tunnel loop and the supervisor. They are separate so that a quality switch or a
// recovery that takes minutes does not hold up the relay connection. The supervisor aborts the tunnel task when it
// ends for any reason.
#include "quirn/session/controller.hpp"

#include "controller_shared.hpp"
#include "quirn/base/async/oneshot.hpp"
#include "quirn/base/async/runtime.hpp"
#include "quirn/base/async/timeout.hpp"
#include "quirn/host/device.hpp"
#include "quirn/host/displays.hpp"
#include "quirn/host/sysinfo.hpp"
#include "quirn/service/win_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <string_view>
#include <random>

namespace quirn::controller {

namespace asio = boost::asio;
using state::ConnectionPhase;
using state::LogLevel;
using state::SessionSnapshot;
using telk_proc::ManagedTelk;
using telk_proc::TelkLaunchConfig;
using telk_proc::TelkUnexpectedExit;
using tunnel::DisplayState;
using tunnel::ShutdownMode;

namespace {

// Summary used in the log entry and in `last_error` when `start` cannot launch the session's first
// engine.
constexpr const char* kStartFailed = "Bildschirmfreigabe konnte nicht gestartet werden";
// Summary used by `end_of_tunnel` when the tunnel loop returned an error.
constexpr const char* kTunnelFailed = "Verbindung zum Support-Server abgebrochen";
// Summary logged and stored in `last_error` when the last configured recovery attempt has failed.
constexpr const char* kRecoveryGivenUp = "Bildschirmfreigabe konnte nicht wiederhergestellt werden";
// Bound for each join that follows an abort in `tear_down`; the results of those joins are
// ignored, so a task slower than this does not hold up the stop any longer.
constexpr auto kAbortJoin = std::chrono::seconds(2);  // how long an aborted task may take to unwind

// The runtime's executor below any strand, so that each spawned task gets a strand of its own.
asio::any_io_executor base_executor(asio::any_io_executor ex) {
    while (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) ex = strand->get_inner_executor();
    // Each pass peels one strand layer, but only one whose type is exactly
    // `strand<any_io_executor>`; any other executor type ends the loop and is returned as is.
    return ex;
}

// Runs `fn()` with no arguments and yields its result: on `pool` through `async::run_blocking`, or
// inline when no pool is configured.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(asio::thread_pool* pool, F fn) {
    // Without a pool the call runs on the coroutine's own executor and holds it until `fn`
    // returns.
    if (!pool) co_return fn();
    co_return co_await async::run_blocking(*pool, std::move(fn));
}

// Used only in log lines. When the JSON text has at least two characters, the first and last are
// cut off, so a quoted string value loses its quotes; shorter text is returned unchanged.
std::string quality_json(proto::QualityPreset q) {
    std::string s = json::write(q);
    return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
}

// German label for the log entry of a failed quality switch.
const char* quality_label(proto::QualityPreset q) {
    switch (q) {
        case proto::QualityPreset::Sharp: return "Nativ / Scharf";
        case proto::QualityPreset::Balanced: return "Standard";
        case proto::QualityPreset::LowBandwidth: return "Sparsam";
    }
    // Reached only for a value outside the three listed presets, which then gets the Sharp label.
    return "Nativ / Scharf";
}

// Lowers only the bytes 'A' to 'Z'; all other bytes, including those of multi-byte UTF-8
// characters, are kept. For example, "Keine Displays" becomes "keine displays".
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A wait that only ends by cancellation.
asio::awaitable<void> never() {
    // A deadline at `time_point::max()` never arrives, so the wait ends only when the coroutine is
    // cancelled, and `use_awaitable` then throws.
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

// Ends when the session is asked to end (any mode but Running) or the shutdown watch lost its sender.
asio::awaitable<void> session_ending(async::WatchReceiver<ShutdownMode>& stop) {
    // Fast path: a mode other than Running already set means the session is ending, so there is
    // nothing to wait for.
    if (stop.get() != ShutdownMode::Running) co_return;
    for (;;) {
        // A false result ends the wait the same way a mode change does; the caller cannot tell the
        // two apart.
        const bool alive = co_await stop.changed();
        if (!alive) co_return;
        if (stop.get() != ShutdownMode::Running) co_return;
    }
}

// `is_closed()` is tested first, so a watch without a sender counts as ending whatever value it
// last held.
bool ending(const async::WatchReceiver<ShutdownMode>& stop) {
    return stop.is_closed() || stop.get() != ShutdownMode::Running;
}

// Waits `delay`; false when the session was asked to end first.
asio::awaitable<bool> sleep_unless_ending(std::chrono::milliseconds delay, async::WatchReceiver<ShutdownMode>& stop) {
    // The check up front keeps a session that is already ending from sleeping the whole delay.
    if (ending(stop)) co_return false;
    auto wait = session_ending(stop);
    // `ended` is true when `wait` finished within `delay`. For example, with a 2 s delay and a
    // stop after 0.5 s, `ended` is true and the sleep reports false.
    const bool ended = co_await async::with_timeout(std::move(wait), delay);
    co_return !ended;
}

// Runs the tunnel loop and hands its result to the supervisor.
asio::awaitable<void> run_tunnel(tunnel::TunnelConfig config, async::WatchReceiver<ShutdownMode> shutdown,
                                 async::WatchSender<SessionSnapshot> publisher,
                                 async::MpscReceiver<proto::ControlMsg> control_rx, tunnel::Options options,
                                 async::OneshotSender<Result<void>> done) {
    // `run_tunnel_loop` takes the publisher and the control queue as optionals; here both are
    // always present.
    std::optional<async::WatchSender<SessionSnapshot>> snapshot(std::move(publisher));
    std::optional<async::MpscReceiver<proto::ControlMsg>> control(std::move(control_rx));
    auto result = co_await tunnel::run_tunnel_loop(std::move(config), std::move(shutdown), std::move(snapshot),
                                                   std::move(control), std::move(options));
    // Whatever the loop returned, error or success, reaches the supervisor's `tunnel_done`, where
    // it ends the supervisor.
    done.send(std::move(result));
}

// Displays, read on the blocking pool.
asio::awaitable<std::vector<proto::DisplayInfo>> read_displays(asio::thread_pool* pool) {
    // Enumeration can block, so it goes through `on_blocking_pool`; start, recovery, refresh and
    // display selection all read the list this way.
    co_return co_await on_blocking_pool(pool, [] { return displays::enumerate_displays(); });
}

// When a swap stops the engine it replaced.
enum class OldEngineStop {
    HoldingLock,  // live changes and the quality switch: a stop or another swap waits until the old engine is gone
    AfterUnlock,  // recovery: the old engine has ended already
};

// One engine swap: the new engine's settings and what changes with it.
struct EngineSwap {
    // A copy of the session's `launch` with one field changed by the caller; on success it becomes
    // the session's new `launch`.
    TelkLaunchConfig next;
    // Runs under the slot's lock once the new engine serves: sends the changed value on the session's watch (the
    // recovery also reports its success here, so that a stop right after adds nothing of it).
    std::function<void(ActiveSession&)> on_swapped;
    // Only the recovery sets AfterUnlock; the live changes and the quality switch keep this
    // default.
    OldEngineStop stop_old = OldEngineStop::HoldingLock;
};

// Replaces the engine of `session`, the session in the slot whose lock `guard` holds: starts an engine with
// `swap.next` and a copy of the session's exit queue; on success points the LocalTarget at it, records it with its
// settings, runs `swap.on_swapped` and stops the old engine. A failed start releases the lock and changes nothing.
asio::awaitable<Result<void>> swap_engine(async::AsyncMutex::Guard& guard, ActiveSession& session, EngineSwap swap,
                                          const telk_proc::TelkTimings& timings) {
    // Each new engine gets its own copy of the session's exit sender, so its unexpected exit also
    // reaches the supervisor's `exit_rx`; the session keeps the original for later swaps.
    std::optional<telk_proc::ExitSender> exit_tx(session.exit_tx);
    // The start runs with the slot's lock held, so stops and other swaps wait for it, which can
    // take up to the readiness wait in `timings`.
    auto spawned = co_await ManagedTelk::spawn(swap.next, std::move(exit_tx), timings);
    if (!spawned) {
        // On failure the old engine stays recorded and the LocalTarget still points at it; the
        // lock is released so the caller can log or retry without holding the slot.
        guard.unlock();
        co_return std::move(spawned).error();
    }
    // The LocalTarget is switched before the old engine stops, so new connections from the tunnel
    // reach the new engine.
    session.local_target->set(spawned->port(), spawned->password());
    // The old engine leaves the record here; when none was recorded, `old` is empty and nothing is
    // stopped below.
    std::optional<ManagedTelk> old = std::exchange(session.engine, std::move(*spawned));
    session.launch = std::move(swap.next);
    // Runs before any unlock in both modes, so the session's watches change together with the
    // recorded engine.
    if (swap.on_swapped) swap.on_swapped(session);
    // With HoldingLock the guard stays locked until the caller drops it, which covers the old
    // engine's shutdown below.
    if (swap.stop_old == OldEngineStop::AfterUnlock) guard.unlock();
    // Under HoldingLock the slot stays locked through this wait, so the next holder of the lock
    // never finds the old engine still running.
    if (old) co_await old->shutdown();
    co_return quirn::ok();
}

// The running engine's view of the session (its launch configuration when no engine is recorded).
std::size_t engine_display(const ActiveSession& s) { return s.engine ? s.engine->display() : s.launch.display; }
// `set_read_only` compares against this, so a request equal to the running engine's mode starts no
// engine.
bool engine_read_only(const ActiveSession& s) { return s.engine ? s.engine->read_only() : s.launch.read_only; }
proto::QualityPreset engine_quality(const ActiveSession& s) { return s.engine ? s.engine->quality() : s.launch.quality; }

// Ends a session that was taken out of the slot: shutdown mode, a bounded wait for the supervisor, then abort, and
// the engine's stop.
asio::awaitable<void> tear_down(ActiveSession session, async::Task tunnel_task, ShutdownMode mode,
                                std::chrono::milliseconds wait) {
    // The mode is sent first: the supervisor and the tunnel loop both subscribed to this watch,
    // and this is what lets them end within the bounded wait.
    session.shutdown_tx.send(mode);
    const bool ended = co_await session.supervisor.join(wait);
    // Both tasks are aborted whether or not the supervisor ended, so a tunnel loop still running
    // after the supervisor's end is stopped as well.
    session.supervisor.abort();
    tunnel_task.abort();
    // Worst case, with a `wait` of 3 s: 3 s for the supervisor, then 2 s more for it after the
    // abort, then 2 s for the tunnel, 7 s in all; a supervisor that ended in time skips the middle
    // join.
    if (!ended) (void)co_await session.supervisor.join(kAbortJoin);
    (void)co_await tunnel_task.join(kAbortJoin);
    // The engine is stopped last. Because the record is already out of the slot, a recovery of
    // this supervisor finds no session and starts no new engine.
    if (session.engine) co_await session.engine->shutdown();
}

}  // namespace

// Sleep is assumed only when the lowered stderr contains "display" and one of the words. For
// example, "Display is asleep" gives Warn, while "capture disconnected" lacks "display" and gives
// Error.
TelkExitReport classify_telk_exit(const TelkUnexpectedExit& exit) {
    // A missing exit status shows as "unbekannt" in the detail.
    const std::string status = exit.status ? exit.status->to_string() : "unbekannt";
    const std::string lower = ascii_lower(exit.stderr_text);
    static constexpr std::array<std::string_view, 5> kSleepWords{"asleep", "disconnected", "keine displays",
                                                                 "no displays", "not available for capture"};
    const bool sleeping =
        lower.find("display") != std::string::npos &&
        std::any_of(kSleepWords.begin(), kSleepWords.end(),
                    [&](std::string_view word) { return lower.find(word) != std::string::npos; });
    TelkExitReport r;
    if (sleeping) {
        r.summary = "Bildschirm im Ruhezustand – verbinde automatisch neu…";
        r.level = LogLevel::Warn;
    } else {
        r.summary = "Bildschirmfreigabe unterbrochen – starte neu…";
        r.level = LogLevel::Error;
    }
    r.detail = "Prozess beendet (" + status + ")";
    // The raw stderr, with its original case, follows the status on its own line.
    if (!exit.stderr_text.empty()) r.detail += "\n" + exit.stderr_text;
    return r;
}

// What start hands the supervisor of a session.
struct SupportController::SupervisorInputs {
    // Compared with the slot's generation, so that the supervisor acts only on its own session and
    // never on a newer one stored after a stop and start.
    std::uint64_t generation = 0;
    // Yields the tunnel loop's result; its arrival ends the supervisor.
    async::OneshotReceiver<Result<void>> tunnel_done;
    // Display indices requested through the tunnel's `display_select_tx`.
    async::MpscReceiver<std::size_t> display_rx;
    async::MpscReceiver<proto::QualityPreset> quality_rx;
    // Unexpected exits reported by every engine of the session, including replaced ones, which
    // `engine_exited` filters out.
    async::MpscReceiver<TelkUnexpectedExit> exit_rx;
    async::WatchReceiver<ShutdownMode> shutdown;
    // The same task handle is stored in the slot; the supervisor aborts it through `AbortOnExit`
    // when it ends.
    async::Task tunnel;
};

// Start and stop -----------------------------------------------------------------------------------------------

asio::awaitable<Result<SessionSnapshot>> SupportController::start(std::string relay_url, std::string file_transfers,
                                                                  std::optional<std::string> telk_bin, bool read_only,
                                                                  bool auto_accept, bool audio_enabled) {
    // The lifecycle lock is held for the whole start, so a concurrent start or stop waits until
    // this session is stored or has failed.
    auto lifecycle = co_await s_->lifecycle.lock();
    const SessionTimings& timings = s_->options.timings;
    asio::thread_pool* pool = s_->options.blocking_pool;

    clear_chat();
    // `stop_locked`, not `stop`: the lifecycle lock is already held here.
    co_await stop_locked(ShutdownMode::EndSession);
    // The second call clears chat messages that arrived while the previous session was being torn
    // down.
    clear_chat();

    auto list = co_await read_displays(pool);
    // The snapshot is reset to match the launch configuration below: display 0 and the Sharp
    // preset.
    s_->snapshot_tx.send_modify([&](SessionSnapshot& s) {
        s.phase = ConnectionPhase::StartingTelk;
        s.relay_url = relay_url;
        s.read_only = read_only;
        s.auto_accept = auto_accept;
        s.audio_enabled = audio_enabled;
        s.session_code.reset();
        s.session_id.reset();
        s.viewer_url.reset();
        s.pending_request.reset();
        s.ttl_secs.reset();
        s.last_error.reset();
        s.active_viewers = 0;
        s.displays = list;
        s.selected_display = 0;
        s.quality_preset = proto::QualityPreset::Sharp;
    });

    TelkLaunchConfig launch;
    launch.file_transfers = std::move(file_transfers);
    if (telk_bin) launch.telk_bin = std::filesystem::path(*telk_bin);
    launch.display = 0;
    launch.read_only = read_only;
    launch.audio_enabled = audio_enabled;
    launch.inherit_output = false;
    launch.quality = proto::QualityPreset::Sharp;

    auto [exit_tx, exit_rx] = async::make_mpsc<TelkUnexpectedExit>(kEngineExitQueueCapacity);
    std::optional<telk_proc::ExitSender> engine_exit_tx(exit_tx);
    // The first engine starts before any task or record exists, so a failure here has nothing else
    // to undo; the exit queue is simply dropped.
    auto spawned = co_await ManagedTelk::spawn(launch, std::move(engine_exit_tx), timings.telk);
    if (!spawned) {
        push_log(LogLevel::Error, kStartFailed, spawned.error().outermost());
        s_->snapshot_tx.send_modify([](SessionSnapshot& s) {
            s.phase = ConnectionPhase::Error;
            s.last_error = kStartFailed;
        });
        co_return std::move(spawned).error();
    }
    ManagedTelk engine = std::move(*spawned);

    // Shared by the slot record and the tunnel config; `swap_engine` later updates it in place, so
    // the tunnel follows each new engine.
    auto local_target = std::make_shared<tunnel::LocalTarget>(engine.port(), engine.password());
    // Starts as Running; the tunnel and the supervisor each get a subscription, and `tear_down`
    // sends the end mode through it.
    async::WatchSender<ShutdownMode> shutdown_tx(ShutdownMode::Running);
    async::WatchSender<bool> read_only_tx(read_only);
    async::WatchSender<bool> auto_accept_tx(auto_accept);
    // Each sender/receiver pair below is split up: the tunnel gets the select senders, while the
    // supervisor gets the receivers through `SupervisorInputs`.
    auto [control_tx, control_rx] = async::make_mpsc<proto::ControlMsg>(kControlQueueCapacity);
    async::WatchSender<DisplayState> display_tx(DisplayState{list, 0});
    auto [display_select_tx, display_select_rx] = async::make_mpsc<std::size_t>(kDisplaySwitchQueueCapacity);
    async::WatchSender<proto::QualityPreset> quality_tx(proto::QualityPreset::Sharp);
    auto [quality_select_tx, quality_select_rx] = async::make_mpsc<proto::QualityPreset>(kQualitySwitchQueueCapacity);

    tunnel::TunnelConfig config;
    config.relay_url = relay_url;
    config.read_only = read_only_tx.subscribe();
    config.auto_accept = auto_accept_tx.subscribe();
    config.displays = display_tx.subscribe();
    config.display_select_tx = std::move(display_select_tx);
    config.quality = quality_tx.subscribe();
    config.quality_select_tx = std::move(quality_select_tx);
    config.update_tx = update_trigger_sender();
    {
        // The callbacks capture a copy of the controller rather than `this`.
        SupportController self = *this;
        config.on_log = std::make_shared<const tunnel::LogCallback>(
            [self](LogLevel level, std::string summary, std::optional<std::string> detail) mutable {
                self.push_log(level, std::move(summary), std::move(detail));
            });
        config.on_chat = std::make_shared<const tunnel::ChatCallback>(
            [self](proto::ChatMessage m) mutable { self.push_chat_message(std::move(m), true); });
    }
    // Hostname and device id are read on the blocking pool; the device id call may create one.
    config.hostname = co_await on_blocking_pool(pool, [] { return detect_hostname(); });
    config.device_id = co_await on_blocking_pool(pool, [] { return device::load_or_create_device_id(); });
    config.run_mode = "user";
    config.local_target = local_target;
    config.elevated = false;
    // Stored as a callable: the tunnel calls it when it needs the facts, not here.
    config.host_facts = [] {
        auto h = sysinfo::detect_host_details();
        return tunnel::HostFacts{std::move(h.os_version), std::move(h.username), std::move(h.local_ip)};
    };
    config.secure_attention = [] { return win_service::trigger_secure_attention_sequence(); };

    push_log(LogLevel::Info, "Support-Dienst gestartet", "Relay: " + relay_url);

    const auto ex = base_executor(co_await asio::this_coro::executor);
    // `fetch_add` returns the old value, so each start gets a distinct generation. For example, a
    // counter at 7 gives this session 7 and leaves 8 for the next.
    const std::uint64_t generation = s_->next_generation.fetch_add(1);
    tunnel::Options tunnel_options;
    tunnel_options.timing = timings.tunnel;
    tunnel_options.blocking_pool = pool;

    std::optional<ActiveSession> replaced;
    async::Task replaced_tunnel;
    SessionSnapshot result;
    {
        // The record is stored before either task can look at the slot: a tunnel that fails at once finds its own
        // session there and stops its engine.
        auto guard = co_await s_->session.lock.lock();
        // Everything from here to the end of the block runs under the slot's lock. The spawned
        // tasks that need the slot wait for it, so they see the record and generation together.
        auto [done_tx, done_rx] = async::make_oneshot<Result<void>>();
        async::Task tunnel_task = async::Task::spawn(
            ex, run_tunnel(std::move(config), shutdown_tx.subscribe(), s_->snapshot_tx, std::move(control_rx),
                           tunnel_options, std::move(done_tx)));
        // The supervisor receives a copy of the tunnel task handle, which it aborts when it ends.
        SupervisorInputs inputs{generation,        std::move(done_rx),         std::move(display_select_rx),
                                std::move(quality_select_rx), std::move(exit_rx), shutdown_tx.subscribe(),
                                tunnel_task};
        async::Task supervisor = async::Task::spawn(ex, run_supervisor(*this, std::move(inputs)));
        // `replaced` receives whatever the slot held before, normally nothing.
        replaced = std::exchange(s_->session.session,
                                 ActiveSession{std::move(engine), std::move(launch), std::move(exit_tx), local_target,
                                               std::move(read_only_tx), std::move(auto_accept_tx),
                                               std::move(control_tx), std::move(display_tx), std::move(quality_tx),
                                               std::move(shutdown_tx), supervisor});
        replaced_tunnel = std::exchange(s_->session.tunnel, tunnel_task);
        // The generation is set in the same locked step as the record, so `end_of_tunnel`,
        // `engine_exited` and the recovery never pair a new record with an old generation.
        s_->session.generation = generation;
        // The returned snapshot is taken while the new record is already in place.
        result = snapshot();
    }
    // Starts are serialised, so the slot is empty here; should a record be there all the same, it ends like a stop.
    if (replaced)
        co_await tear_down(std::move(*replaced), std::move(replaced_tunnel), ShutdownMode::EndSession,
                           timings.supervisor_stop_wait);
    co_return result;
}

// Expects the lifecycle lock to be held by the caller.
asio::awaitable<void> SupportController::stop_locked(ShutdownMode mode) {
    std::optional<ActiveSession> session;
    async::Task tunnel_task;
    {
        // The record is taken out under the lock, but the tear-down runs after it is released. The
        // supervisor being joined may need the slot's lock itself, for example in `end_of_tunnel`
        // or a swap.
        auto guard = co_await s_->session.lock.lock();
        session = std::exchange(s_->session.session, std::nullopt);
        tunnel_task = std::exchange(s_->session.tunnel, async::Task{});
    }
    // With an empty slot only the snapshot below changes.
    if (session)
        co_await tear_down(std::move(*session), std::move(tunnel_task), mode, s_->options.timings.supervisor_stop_wait);
    // The phase goes to Stopped even when no session ran; `last_error` is left as it was.
    s_->snapshot_tx.send_modify([](SessionSnapshot& s) {
        s.phase = ConnectionPhase::Stopped;
        s.session_code.reset();
        s.session_id.reset();
        s.viewer_url.reset();
        s.pending_request.reset();
        s.ttl_secs.reset();
        s.active_viewers = 0;
        s.elevation_requested = false;
    });
}

// Unlike `stop`, this keeps the chat history.
asio::awaitable<void> SupportController::stop_with_mode(ShutdownMode mode) {
    auto lifecycle = co_await s_->lifecycle.lock();
    co_await stop_locked(mode);
}

asio::awaitable<void> SupportController::stop() {
    auto lifecycle = co_await s_->lifecycle.lock();
    clear_chat();
    co_await stop_locked(ShutdownMode::EndSession);
}

// Supervisor ---------------------------------------------------------------------------------------------------

namespace {

// The values index `Sources::open` and the five branches of the parallel group, in this order;
// `kSources` is the count, 5.
enum Source : int { kTunnel = 0, kDisplay, kQuality, kRefresh, kExit, kSources };

struct Event {
    int source = -1;
    // kTunnel: the loop's result, or none when it ended without one.
    std::optional<Result<void>> tunnel;  // kTunnel: the loop's result; none when it ended without one
    std::optional<std::size_t> display;
    std::optional<proto::QualityPreset> quality;
    std::optional<TelkUnexpectedExit> exit;
};

// Holds references to the receivers in `SupervisorInputs`, plus the refresh deadline and one open
// flag per source. Only the three queues ever clear their flag.
struct Sources {
    async::OneshotReceiver<Result<void>>& tunnel_done;
    async::MpscReceiver<std::size_t>& display_rx;
    async::MpscReceiver<proto::QualityPreset>& quality_rx;
    async::MpscReceiver<TelkUnexpectedExit>& exit_rx;
    std::chrono::steady_clock::time_point next_tick;
    std::array<bool, kSources> open{true, true, true, true, true};
};

// Returns one queued value, or nothing; a closed queue clears `open`, so later polls skip it
// without touching the receiver.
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
            // Empty means not ready yet; any other non-ok result still makes an event, with no
            // `tunnel` value, which the supervisor treats as a clean end.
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
            // Due once `next_tick` is reached; this does not move the deadline, the supervisor
            // does.
            if (std::chrono::steady_clock::now() < s.next_tick) return std::nullopt;
            return e;
        case kExit:
            e.exit = poll_queue(s.exit_rx, s.open[kExit]);
            if (!e.exit) return std::nullopt;
            return e;
        default: return std::nullopt;
    }
}

// A queue already known closed waits forever instead of returning at once, so it cannot keep
// winning the wait below.
template <class T>
asio::awaitable<std::optional<T>> wait_queue(async::MpscReceiver<T>& rx, bool open) {
    if (!open) co_await never();
    // A nullopt here means the queue closed during this wait; the caller records that in `open`.
    co_return co_await rx.recv();
}

asio::awaitable<Event> wait_source(Sources& s, int i) {
    Event e;
    e.source = i;
    switch (i) {
        // `recv` yields an optional; an empty one reaches the supervisor as a tunnel end without a
        // result.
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
            // A deadline already in the past lets this branch finish at once.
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
        // Unreachable for the five indices spawned below.
        default: co_await never();
    }
    co_return e;
}

// The ready events, polled from a random source on, or else the first events of a wait on all five. A queue that
// closed while waited on gives an event without a value, which the caller skips.
asio::awaitable<std::vector<Event>> next_events(Sources& s) {
    // Seeded once per thread; a random starting source keeps one busy source from always being
    // served first.
    thread_local std::minstd_rand rng{std::random_device{}()};
    // For example, a start of 3 polls kExit, kTunnel, kDisplay, kQuality and kRefresh in that
    // order.
    const int start = static_cast<int>(rng() % kSources);
    for (int k = 0; k < kSources; ++k) {
        // Polling hands back at most one event; several ready events come back together only from
        // the wait below.
        if (auto e = poll_source(s, (start + k) % kSources)) co_return std::vector<Event>{std::move(*e)};
    }
    auto ex = co_await asio::this_coro::executor;
    // The spawned waits refer to `s` by reference; they all finish, by completion or cancellation,
    // before the group's wait returns.
    auto spawn = [&](int i) { return asio::co_spawn(ex, wait_source(s, i), asio::deferred); };
    // `wait_for_one` ends the group as soon as one branch completes and cancels the rest; `order`
    // lists all five branch indices in the order they finished.
    auto [order, e0, r0, e1, r1, e2, r2, e3, r3, e4, r4] =
        co_await asio::experimental::make_parallel_group(spawn(0), spawn(1), spawn(2), spawn(3), spawn(4))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Cancelled branches come back with an exception; branches that finished before the
    // cancellation took effect give usable events, kept in completion order.
    std::array<std::exception_ptr, kSources> errors{e0, e1, e2, e3, e4};
    std::array<Event*, kSources> results{&r0, &r1, &r2, &r3, &r4};
    std::vector<Event> ready;
    for (std::size_t i : order) {
        if (!errors[i]) ready.push_back(std::move(*results[i]));
    }
    // No branch finished without an error, which happens only when this coroutine itself is
    // cancelled; the first error is rethrown.
    if (ready.empty()) std::rethrow_exception(errors[order[0]]);  // this coroutine is being cancelled
    co_return ready;
}

// Aborts the tunnel task when the supervisor ends, however it ends.
struct AbortOnExit {
    async::Task task;
    // Aborting a task that already ended is part of every exit path here, including the tunnel's
    // own end.
    ~AbortOnExit() { task.abort(); }
};

}  // namespace

// `self` is taken by value, so the controller copy lives as long as the supervisor coroutine.
asio::awaitable<void> SupportController::run_supervisor(SupportController self, SupervisorInputs in) {
    co_await self.supervise(std::move(in));
}

asio::awaitable<void> SupportController::supervise(SupervisorInputs in) {
    AbortOnExit tunnel_guard{in.tunnel};
    const auto period = s_->options.timings.display_refresh;
    // `next_tick` starts at now, so the first poll already finds a refresh due.
    Sources sources{in.tunnel_done, in.display_rx, in.quality_rx, in.exit_rx, std::chrono::steady_clock::now()};
    for (;;) {
        auto events = co_await next_events(sources);
        for (auto& e : events) {
            switch (e.source) {
                case kTunnel: {
                    // An end without a result counts as a clean end: nothing is logged, but the
                    // session is still taken down.
                    Result<void> result = e.tunnel ? std::move(*e.tunnel) : Result<void>(quirn::ok());
                    // After this the supervisor returns; any events later in `events` are dropped.
                    co_await end_of_tunnel(in.generation, std::move(result));
                    co_return;
                }
                case kDisplay: {
                    if (!e.display) break;
                    const std::size_t index = *e.display;
                    // Clamped to fit `unsigned`. For example, an index of 2^40 becomes `UINT_MAX`,
                    // which `select_display` finds out of range and maps to display 0.
                    auto switched = co_await select_display(static_cast<unsigned>(std::min<std::size_t>(
                        index, std::numeric_limits<unsigned>::max())));
                    if (!switched) {
                        const std::string err = switched.error().outermost();
                        spdlog::warn("failed to switch display index={} err={}", index, err);
                        // Monitors are numbered from 1 for the user: index 0 is logged as "Monitor
                        // 1".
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
                    // The deadline moves by whole periods, not from now. With a 5 s period and a
                    // tick at 10 s that is handled until 17 s, the next tick at 15 s is already
                    // due and runs at once.
                    sources.next_tick += period;
                    co_await refresh_displays();
                    break;
                case kExit:
                    if (!e.exit) break;
                    // Awaited inline: while a recovery waits or retries, the supervisor handles no
                    // display, quality, refresh or tunnel event.
                    co_await engine_exited(in.generation, std::move(*e.exit), in.shutdown);
                    break;
                default: break;
            }
        }
    }
}

// Takes the session down after its tunnel loop ended; an error result is logged and published
// first.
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
    // The record is moved out and the slot emptied, so later stops or swaps find no session.
    ActiveSession session = std::move(*s_->session.session);
    s_->session.session.reset();
    s_->session.tunnel = async::Task{};  // this supervisor's own tunnel, which has ended
    // The engine stops while the slot's lock is still held.
    if (session.engine) co_await session.engine->shutdown();
}

// Only the check runs under the slot's lock; it is released before the report and the recovery
// waits.
asio::awaitable<void> SupportController::engine_exited(std::uint64_t generation, TelkUnexpectedExit exit,
                                                       async::WatchReceiver<ShutdownMode> shutdown) {
    {
        auto guard = co_await s_->session.lock.lock();
        const auto& session = s_->session.session;
        // A notice of an engine that is not the session's current one (a failed switch or recovery attempt, or one
        // already replaced) says nothing about the engine that serves.
        if (!session || s_->session.generation != generation || !session->engine ||
            session->engine->engine_id() != exit.engine) {
            spdlog::debug("ignoring exit of a replaced local telk engine={}", exit.engine);
            co_return;
        }
    }
    TelkExitReport report = classify_telk_exit(exit);
    spdlog::warn("local telk exited unexpectedly; attempting auto-recovery summary={}", report.summary);
    push_log(report.level, report.summary, report.detail);
    s_->snapshot_tx.send_modify([&](SessionSnapshot& s) { s.last_error = report.summary; });
    // The shutdown receiver moves into the recovery, which returns before the supervisor reads its
    // next event.
    co_await recover_local_telk(generation, std::move(shutdown));
}

// The waits grow by `recovery_step` up to `recovery_max_wait`. With a 1 s step, a 3 s cap and 4
// attempts, they are 1, 2, 3 and 3 s, each before an attempt.
asio::awaitable<void> SupportController::recover_local_telk(std::uint64_t generation,
                                                            async::WatchReceiver<ShutdownMode> shutdown) {
    const SessionTimings& timings = s_->options.timings;
    auto delay = timings.recovery_step;
    for (int attempt = 1; attempt <= timings.recovery_attempts; ++attempt) {
        const bool waited = co_await sleep_unless_ending(delay, shutdown);
        if (!waited) co_return;
        // Read before taking the lock, so the slot is not held during enumeration.
        auto list = co_await read_displays(s_->options.blocking_pool);

        auto guard = co_await s_->session.lock.lock();
        // Checked again after the lock: during the wait or the read, the session may have been
        // stopped, replaced by a newer generation or asked to end.
        if (!s_->session.session || s_->session.generation != generation || ending(shutdown)) co_return;
        ActiveSession& session = *s_->session.session;
        // The swap starts from the failed engine's launch settings; AfterUnlock releases the lock
        // before the old engine's shutdown is awaited.
        EngineSwap swap{session.launch, {}, OldEngineStop::AfterUnlock};
        // A display that is gone falls back to the first. For example, a launch on display 1 with
        // only one display listed restarts on display 0.
        if (swap.next.display >= list.size()) swap.next.display = 0;
        // Captures `list` and `attempt` by reference; this is safe because `swap_engine` calls it
        // before returning.
        swap.on_swapped = [&](ActiveSession& s) {
            s.display_tx.send(DisplayState{list, s.launch.display});
            s_->snapshot_tx.send_modify([&](SessionSnapshot& snap) {
                snap.displays = list;
                snap.selected_display = s.launch.display;
                snap.last_error.reset();
            });
            push_log(LogLevel::Info, "Bildschirmfreigabe automatisch wiederhergestellt",
                     "Erfolgreich nach Versuch " + std::to_string(attempt));
            spdlog::info("local telk auto-recovered attempt={}", attempt);
        };
        auto swapped = co_await swap_engine(guard, session, std::move(swap), timings.telk);
        // On failure `swap_engine` has already unlocked the guard, which the next iteration
        // replaces with a new one.
        if (swapped) co_return;
        const std::string err = swapped.error().outermost();
        spdlog::debug("telk recovery attempt failed; retrying attempt={} err={}", attempt, err);
        // Only the last failure is reported to the user; earlier ones go to the debug log alone.
        if (attempt == timings.recovery_attempts) {
            push_log(LogLevel::Error, kRecoveryGivenUp, err);
            s_->snapshot_tx.send_modify([](SessionSnapshot& s) { s.last_error = kRecoveryGivenUp; });
        }
        delay = std::min(delay + timings.recovery_step, timings.recovery_max_wait);
    }
}

// Without a session only the snapshot changes; with one, a different preset needs a new engine
// started under the slot's lock.
asio::awaitable<Result<SessionSnapshot>> SupportController::select_quality(proto::QualityPreset preset) {
    auto guard = co_await s_->session.lock.lock();
    auto publish = [&] { s_->snapshot_tx.send_modify([&](SessionSnapshot& s) { s.quality_preset = preset; }); };
    if (!s_->session.session) {
        publish();
        co_return snapshot();
    }
    ActiveSession& session = *s_->session.session;
    // The engine already runs this preset: no swap is made, but the quality watch is brought in
    // line if it differs.
    if (engine_quality(session) == preset) {
        if (session.quality_tx.get() != preset) session.quality_tx.send(preset);
        publish();
        co_return snapshot();
    }
    // The quality watch changes only once the new engine serves; the old engine is stopped with
    // the lock held.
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
    // The snapshot changes only after a successful swap; on failure it keeps the previous preset.
    publish();
    spdlog::info("switched local telk quality preset without dropping session quality={}", quality_json(preset));
    co_return snapshot();
}

// Called on each refresh tick: it publishes a changed display list, or moves the session to the
// first display when the shown one is gone.
asio::awaitable<void> SupportController::refresh_displays() {
    auto list = co_await read_displays(s_->options.blocking_pool);
    {
        auto guard = co_await s_->session.lock.lock();
        if (!s_->session.session) co_return;
        ActiveSession& session = *s_->session.session;
        const std::size_t shown = engine_display(session);
        // When the shown index is past the end of the list, the block is left, which releases the
        // lock, and `select_display(0)` below takes it again itself.
        if (shown < list.size()) {
            DisplayState fresh{list, shown};
            // The watch and the snapshot are only sent when the list or the index changed, so an
            // unchanged tick sends nothing.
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

// Live changes -------------------------------------------------------------------------------------------------

asio::awaitable<Result<SessionSnapshot>> SupportController::set_read_only(bool read_only) {
    auto guard = co_await s_->session.lock.lock();
    if (!s_->session.session) {
        s_->snapshot_tx.send_modify([&](SessionSnapshot& s) { s.read_only = read_only; });
        co_return snapshot();
    }
    ActiveSession& session = *s_->session.session;
    // A request equal to the running engine's mode returns without a swap.
    if (engine_read_only(session) == read_only) co_return snapshot();
    EngineSwap swap{session.launch, [read_only](ActiveSession& s) { s.read_only_tx.send(read_only); }};
    swap.next.read_only = read_only;
    auto swapped = co_await swap_engine(guard, session, std::move(swap), s_->options.timings.telk);
    // On failure the lock has been released and the running engine, the watches and the snapshot
    // are unchanged.
    if (!swapped) co_return std::move(swapped).error();
    s_->snapshot_tx.send_modify([&](SessionSnapshot& s) { s.read_only = read_only; });
    spdlog::info("switched local telk mode without dropping session read_only={}", read_only);
    co_return snapshot();
}

// Audio changes restart the engine but touch no watch of the tunnel.
asio::awaitable<Result<SessionSnapshot>> SupportController::set_audio_enabled(bool audio_enabled) {
    auto guard = co_await s_->session.lock.lock();
    if (!s_->session.session) {
        s_->snapshot_tx.send_modify([&](SessionSnapshot& s) { s.audio_enabled = audio_enabled; });
        co_return snapshot();
    }
    ActiveSession& session = *s_->session.session;
    // Compared with `launch`, which `swap_engine` updates on each successful swap.
    if (session.launch.audio_enabled == audio_enabled) co_return snapshot();
    EngineSwap swap{session.launch, {}};  // the relay is not told of audio
    swap.next.audio_enabled = audio_enabled;
    auto swapped = co_await swap_engine(guard, session, std::move(swap), s_->options.timings.telk);
    if (!swapped) co_return std::move(swapped).error();
    s_->snapshot_tx.send_modify([&](SessionSnapshot& s) { s.audio_enabled = audio_enabled; });
    co_return snapshot();
}

// An index past the end of the current list selects display 0. For example, a request for 3 with
// two displays gives 0.
asio::awaitable<Result<SessionSnapshot>> SupportController::select_display(unsigned requested) {
    auto list = co_await read_displays(s_->options.blocking_pool);
    const std::size_t index = requested < list.size() ? requested : 0;
    auto publish = [&] {
        s_->snapshot_tx.send_modify([&](SessionSnapshot& s) {
            s.displays = list;
            s.selected_display = index;
        });
    };

    auto guard = co_await s_->session.lock.lock();
    if (!s_->session.session) {
        publish();
        co_return snapshot();
    }
    ActiveSession& session = *s_->session.session;
    // The engine already shows this display: only the watch and the snapshot are refreshed, and no
    // engine starts.
    if (engine_display(session) == index) {
        DisplayState fresh{list, index};
        if (!(session.display_tx.get() == fresh)) session.display_tx.send(fresh);
        publish();
        co_return snapshot();
    }
    // Captures `list` and `index` by reference; `swap_engine` calls the callback before returning.
    EngineSwap swap{session.launch, [&](ActiveSession& s) { s.display_tx.send(DisplayState{list, index}); }};
    swap.next.display = index;
    auto swapped = co_await swap_engine(guard, session, std::move(swap), s_->options.timings.telk);
    if (!swapped) co_return std::move(swapped).error();
    publish();
    spdlog::info("switched local telk display without dropping session display_index={}", index);
    co_return snapshot();
}

// No engine swap is needed; the tunnel gets the new value through its watch while the slot's lock
// is held.
asio::awaitable<SessionSnapshot> SupportController::set_auto_accept(bool auto_accept) {
    {
        auto guard = co_await s_->session.lock.lock();
        if (s_->session.session) s_->session.session->auto_accept_tx.send(auto_accept);
    }
    s_->snapshot_tx.send_modify([&](SessionSnapshot& s) {
        s.auto_accept = auto_accept;
        // Turning auto-accept on also drops a request that is still pending.
        if (auto_accept) s.pending_request.reset();
    });
    co_return snapshot();
}

// The sender is copied under the slot's lock and used after it is released, so a wait on a full
// control queue does not hold the slot.
asio::awaitable<SessionSnapshot> SupportController::respond_session_request(std::string request_id, bool accepted) {
    std::optional<async::MpscSender<proto::ControlMsg>> control_tx;
    {
        auto guard = co_await s_->session.lock.lock();
        if (s_->session.session) control_tx = s_->session.session->control_tx;
    }
    if (control_tx) {
        proto::ControlMsg decision{proto::msg::SessionDecision{std::move(request_id), accepted}};
        (void)co_await control_tx->send(std::move(decision));
    }
    // The pending request is cleared even when no session exists to receive the decision.
    s_->snapshot_tx.send_modify([](SessionSnapshot& s) { s.pending_request.reset(); });
    push_log(LogLevel::Info, accepted ? "Support-Anfrage angenommen" : "Support-Anfrage abgelehnt");
    co_return snapshot();
}

// Like `respond_session_request`, this sends outside the lock; the chat is cleared whether or not
// a session exists.
asio::awaitable<SessionSnapshot> SupportController::disconnect_viewers() {
    std::optional<async::MpscSender<proto::ControlMsg>> control_tx;
    {
        auto guard = co_await s_->session.lock.lock();
        if (s_->session.session) control_tx = s_->session.session->control_tx;
    }
    if (control_tx) {
        proto::ControlMsg disconnect{proto::msg::DisconnectViewers{}};
        (void)co_await control_tx->send(std::move(disconnect));
    }
    clear_chat();
    s_->snapshot_tx.send_modify([](SessionSnapshot& s) { s.pending_request.reset(); });
    push_log(LogLevel::Info, "Aktive Support-Verbindung getrennt");
    co_return snapshot();
}

}  // namespace quirn::controller
