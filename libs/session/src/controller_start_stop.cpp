// Start and stop of the support session. Each session runs two tasks: the tunnel loop and the supervisor. They are
// separate so that a quality switch or a recovery that takes minutes does not hold up the relay connection; the
// supervisor aborts the tunnel task when it ends for any reason.
#include "quirn/session/controller.hpp"

#include "controller_shared.hpp"
#include "quirn/base/async/executor.hpp"
#include "quirn/host/device.hpp"
#include "quirn/host/sysinfo.hpp"
#include "quirn/net/proxy_connect.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <filesystem>

namespace quirn::controller {

using telk_proc::ManagedTelk;
using telk_proc::TelkLaunchConfig;
using detail::ActiveSession;
using detail::kControlQueueCapacity;
using detail::kDisplaySwitchQueueCapacity;
using detail::kEngineExitQueueCapacity;
using detail::kQualitySwitchQueueCapacity;
using detail::read_displays;
using detail::run_supervisor;
using detail::SupervisorInputs;

namespace {

constexpr const char* kStartFailed = "Bildschirmfreigabe konnte nicht gestartet werden";
constexpr auto kAbortJoin = std::chrono::seconds(2);  // how long an aborted task may take to unwind

// Runs the tunnel loop and hands its result to the supervisor. A loop that ends by an exception hands over an error
// with its message; an aborted task hands over nothing, and the supervisor tells a stop from a failure by the
// shutdown watch.
asio::awaitable<void> run_tunnel(tunnel::TunnelConfig config, async::WatchReceiver<ShutdownMode> shutdown,
                                 async::WatchSender<SessionSnapshot> publisher,
                                 async::MpscReceiver<proto::ControlMsg> control_rx, tunnel::Options options,
                                 async::OneshotSender<Result<void>> done) {
    std::optional<async::WatchSender<SessionSnapshot>> snapshot(std::move(publisher));
    std::optional<async::MpscReceiver<proto::ControlMsg>> control(std::move(control_rx));
    std::optional<Result<void>> result;
    try {
        result = co_await tunnel::run_tunnel_loop(std::move(config), std::move(shutdown), std::move(snapshot),
                                                  std::move(control), std::move(options));
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        spdlog::warn("tunnel loop ended by an exception err={}", e.what());
        result.emplace(Error(std::string("tunnel task failed: ") + e.what()));
    } catch (const std::exception& e) {
        spdlog::warn("tunnel loop ended by an exception err={}", e.what());
        result.emplace(Error(std::string("tunnel task failed: ") + e.what()));
    }
    done.send(std::move(*result));
}

// Ends a session that was taken out of the slot: shutdown mode, a bounded wait for the supervisor, then abort, and
// the engine's stop.
asio::awaitable<void> tear_down(ActiveSession session, async::Task tunnel_task, ShutdownMode mode,
                                std::chrono::milliseconds wait) {
    session.shutdown_tx.send(mode);
    const bool ended = co_await session.supervisor.join(wait);
    session.supervisor.abort();
    tunnel_task.abort();
    if (!ended) (void)co_await session.supervisor.join(kAbortJoin);
    (void)co_await tunnel_task.join(kAbortJoin);
    if (session.engine) co_await session.engine->shutdown();
}

// Forgets what the relay told about the session before: its code, identifiers, viewer link, request, lifetime and
// viewers.
void forget_relay_session(SessionSnapshot& s) {
    s.session_code.reset();
    s.session_id.reset();
    s.viewer_url.reset();
    s.pending_request.reset();
    s.ttl_secs.reset();
    s.active_viewers = 0;
}

void publish_starting(const async::WatchSender<SessionSnapshot>& tx, const std::string& relay_url, bool read_only,
                      bool auto_accept, bool audio_enabled, const std::vector<proto::DisplayInfo>& list) {
    tx.send_modify([&](SessionSnapshot& s) {
        s.phase = ConnectionPhase::StartingTelk;
        s.relay_url = relay_url;
        s.read_only = read_only;
        s.auto_accept = auto_accept;
        s.audio_enabled = audio_enabled;
        forget_relay_session(s);
        s.last_error.reset();
        s.displays = list;
        s.selected_display = 0;
        s.quality_preset = proto::QualityPreset::Sharp;
    });
}

TelkLaunchConfig first_launch(std::string file_transfers, const std::optional<std::string>& telk_bin, bool read_only,
                              bool audio_enabled) {
    TelkLaunchConfig launch;
    launch.file_transfers = std::move(file_transfers);
    if (telk_bin) launch.telk_bin = std::filesystem::path(*telk_bin);
    launch.display = 0;
    launch.read_only = read_only;
    launch.audio_enabled = audio_enabled;
    launch.inherit_output = false;
    launch.quality = proto::QualityPreset::Sharp;
    return launch;
}

// A new session around its first engine: the record (all but the supervisor), the tunnel's configuration (all but
// host name and device identifier) and the receiving ends that the tunnel and the supervisor take.
struct NewSession {
    ActiveSession record;
    tunnel::TunnelConfig config;
    async::MpscReceiver<proto::ControlMsg> control_rx;
    async::MpscReceiver<std::size_t> display_rx;
    async::MpscReceiver<proto::QualityPreset> quality_rx;
};

void fill_tunnel_config(tunnel::TunnelConfig& config, SupportController self, const ActiveSession& record) {
    config.read_only = record.read_only_tx.subscribe();
    config.auto_accept = record.auto_accept_tx.subscribe();
    config.displays = record.display_tx.subscribe();
    config.quality = record.quality_tx.subscribe();
    config.update_tx = self.update_trigger_sender();
    config.on_log = std::make_shared<const tunnel::LogCallback>(
        [self](LogLevel level, std::string summary, std::optional<std::string> detail) mutable {
            self.push_log(level, std::move(summary), std::move(detail));
        });
    config.on_chat = std::make_shared<const tunnel::ChatCallback>(
        [self](proto::ChatMessage m) mutable { self.push_chat_message(std::move(m), true); });
    config.run_mode = "user";
    config.local_target = record.local_target;
    config.elevated = false;
    config.host_facts = [] {
        auto h = sysinfo::detect_host_details();
        return tunnel::HostFacts{std::move(h.os_version), std::move(h.username), std::move(h.local_ip)};
    };
    config.secure_attention = detail::state_of(self).options.secure_attention;
}

NewSession new_session(SupportController self, ManagedTelk engine, TelkLaunchConfig launch,
                       telk_proc::ExitSender exit_tx, const std::vector<proto::DisplayInfo>& list,
                       std::string relay_url, bool auto_accept) {
    auto local_target = std::make_shared<tunnel::LocalTarget>(engine.port(), engine.password());
    const bool read_only = launch.read_only;
    auto [control_tx, control_rx] = async::make_mpsc<proto::ControlMsg>(kControlQueueCapacity);
    auto [display_select_tx, display_select_rx] = async::make_mpsc<std::size_t>(kDisplaySwitchQueueCapacity);
    auto [quality_select_tx, quality_select_rx] = async::make_mpsc<proto::QualityPreset>(kQualitySwitchQueueCapacity);
    NewSession fresh{ActiveSession{std::move(engine), std::move(launch), std::move(exit_tx), std::move(local_target),
                                   async::WatchSender<bool>(read_only), async::WatchSender<bool>(auto_accept),
                                   std::move(control_tx), async::WatchSender<DisplayState>(DisplayState{list, 0}),
                                   async::WatchSender<proto::QualityPreset>(proto::QualityPreset::Sharp),
                                   async::WatchSender<ShutdownMode>(ShutdownMode::Running), async::Task{}},
                     tunnel::TunnelConfig{}, std::move(control_rx), std::move(display_select_rx),
                     std::move(quality_select_rx)};
    fresh.config.relay_url = std::move(relay_url);
    fresh.config.display_select_tx = std::move(display_select_tx);
    fresh.config.quality_select_tx = std::move(quality_select_tx);
    fill_tunnel_config(fresh.config, std::move(self), fresh.record);
    return fresh;
}

}  // namespace

SessionStart SessionStart::from(const SessionSnapshot& snapshot) {
    SessionStart what;
    what.relay_url = snapshot.relay_url;
    what.read_only = snapshot.read_only;
    what.auto_accept = snapshot.auto_accept;
    what.audio_enabled = snapshot.audio_enabled;
    return what;
}

asio::awaitable<Result<SessionSnapshot>> SupportController::start(SessionStart what) {
    std::string relay_url = std::move(what.relay_url);
    const bool read_only = what.read_only;
    const bool auto_accept = what.auto_accept;
    const bool audio_enabled = what.audio_enabled;
    auto lifecycle = co_await s_->lifecycle.lock();
    const SessionTimings& timings = s_->options.timings;
    asio::thread_pool* pool = s_->options.blocking_pool;

    clear_chat();
    co_await stop_locked(ShutdownMode::EndSession);
    clear_chat();

    auto list = co_await read_displays(pool);
    publish_starting(s_->snapshot_tx, relay_url, read_only, auto_accept, audio_enabled, list);

    TelkLaunchConfig launch = first_launch(std::move(what.file_transfers), what.telk_bin, read_only, audio_enabled);
    auto [exit_tx, exit_rx] = async::make_mpsc<TelkUnexpectedExit>(kEngineExitQueueCapacity);
    std::optional<telk_proc::ExitSender> engine_exit_tx(exit_tx);
    auto spawned = co_await ManagedTelk::spawn(launch, std::move(engine_exit_tx), timings.telk);
    if (!spawned) {
        push_log(LogLevel::Error, kStartFailed, spawned.error().outermost());
        s_->snapshot_tx.send_modify([](SessionSnapshot& s) {
            s.phase = ConnectionPhase::Error;
            s.last_error = kStartFailed;
        });
        co_return std::move(spawned).error();
    }
    NewSession fresh =
        new_session(*this, std::move(*spawned), std::move(launch), std::move(exit_tx), list, relay_url, auto_accept);
    fresh.config.hostname = co_await async::on_blocking_pool(pool, [] { return detect_hostname(); });
    fresh.config.device_id = co_await async::on_blocking_pool(pool, [] { return device::load_or_create_device_id(); });

    // User information in the URL (credentials) never reaches the log.
    push_log(LogLevel::Info, "Support-Dienst gestartet", "Relay: " + proxy_connect::redact_url_text(relay_url));

    const auto ex = async::base_executor(co_await asio::this_coro::executor);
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
        auto [done_tx, done_rx] = async::make_oneshot<Result<void>>();
        async::Task tunnel_task =
            async::Task::spawn(ex, run_tunnel(std::move(fresh.config), fresh.record.shutdown_tx.subscribe(),
                                              s_->snapshot_tx, std::move(fresh.control_rx), tunnel_options,
                                              std::move(done_tx)));
        SupervisorInputs inputs{generation,         std::move(done_rx),
                                std::move(fresh.display_rx), std::move(fresh.quality_rx),
                                std::move(exit_rx), fresh.record.shutdown_tx.subscribe(),
                                tunnel_task};
        fresh.record.supervisor = async::Task::spawn(ex, run_supervisor(*this, std::move(inputs)));
        replaced = std::exchange(s_->session.session, std::move(fresh.record));
        replaced_tunnel = std::exchange(s_->session.tunnel, tunnel_task);
        s_->session.generation = generation;
        result = snapshot();
    }
    // Starts are serialised, so the slot is empty here; should a record be there all the same, it ends like a stop.
    if (replaced)
        co_await tear_down(std::move(*replaced), std::move(replaced_tunnel), ShutdownMode::EndSession,
                           timings.supervisor_stop_wait);
    co_return result;
}

asio::awaitable<void> SupportController::stop_locked(ShutdownMode mode) {
    std::optional<ActiveSession> session;
    async::Task tunnel_task;
    {
        auto guard = co_await s_->session.lock.lock();
        session = std::exchange(s_->session.session, std::nullopt);
        tunnel_task = std::exchange(s_->session.tunnel, async::Task{});
    }
    if (session)
        co_await tear_down(std::move(*session), std::move(tunnel_task), mode, s_->options.timings.supervisor_stop_wait);
    s_->snapshot_tx.send_modify([](SessionSnapshot& s) {
        s.phase = ConnectionPhase::Stopped;
        forget_relay_session(s);
        s.elevation_requested = false;
    });
}

asio::awaitable<void> SupportController::stop_with_mode(ShutdownMode mode) {
    auto lifecycle = co_await s_->lifecycle.lock();
    co_await stop_locked(mode);
}

asio::awaitable<void> SupportController::stop() {
    auto lifecycle = co_await s_->lifecycle.lock();
    clear_chat();
    co_await stop_locked(ShutdownMode::EndSession);
}

}  // namespace quirn::controller
