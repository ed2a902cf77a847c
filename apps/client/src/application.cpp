/*
 * Connects the window shell to the support session and the self-updater. handlers() hands the
 * shell callbacks that each hold a strong reference; setup stores the shell pointer under
 * shell_mutex_, creates the tray and spawns detached coroutines on executor_: state forwarding to
 * page and tray, signal watching, the first session start, permission polling and the update
 * tasks. Page events and exit requests made after on_exit has detached the shell are dropped.
 * Every exit path sets exit_requested, stops the in-process session unless service_mode is set,
 * then asks the shell to exit with code 0. Event sinks capture only a weak pointer, so they never
 * keep the Application alive.
 */
#include "quirn/app/application.hpp"

#include "quirn/app/cli.hpp"
#include "quirn/app/tray.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/platform/executable.hpp"
#include "quirn/platform/process.hpp"
#include "quirn/service/autostart.hpp"
#include "quirn/service/elevation.hpp"
#include "quirn/service/win_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <csignal>
#include <future>

namespace quirn::app {

namespace asio = boost::asio;
using state::ConnectionPhase;
using state::SessionSnapshot;

// Binds the real platform operations; the relaunch child started through spawn_detached gets its
// standard streams set to DetachedStreams::Null.
SystemCalls::SystemCalls()
    : set_autostart_enabled([](bool enabled) { return autostart::set_autostart_enabled(enabled); }),
      relaunch_elevated(elevation::relaunch_elevated),
      executable_path(platform::executable_path),
      spawn_detached([](const std::vector<std::string>& argv) {
          return platform::spawn_detached(argv, platform::DetachedStreams::Null);
      }) {}

Application::Application(AppRuntime runtime, StartValues start, asio::any_io_executor executor,
                         std::optional<async::MpscReceiver<tunnel::Signal>> update_trigger, Options options)
    : rt_(std::move(runtime)),
      start_(std::move(start)),
      executor_(std::move(executor)),
      update_trigger_(std::move(update_trigger)),
      options_(std::move(options)) {}

std::shared_ptr<Application> Application::create(AppRuntime runtime, StartValues start, asio::any_io_executor executor,
                                                 std::optional<async::MpscReceiver<tunnel::Signal>> update_trigger,
                                                 Options options) {
    // Always owned by a shared_ptr, because handlers(), setup and the coroutines call
    // shared_from_this or weak_from_this, which need an owning shared_ptr to exist.
    return std::shared_ptr<Application>(new Application(std::move(runtime), std::move(start), std::move(executor),
                                                        std::move(update_trigger), std::move(options)));
}

shell::Handlers Application::handlers() {
    // Each handler captures this strong pointer, so the Application lives at least as long as the
    // shell keeps its handler set.
    auto self = shared_from_this();
    shell::Handlers h;
    h.setup = [self](shell::Shell& s) { return self->setup(s); };
    h.on_command = [self](shell::PageCall& call) { return self->on_command(call); };
    h.on_close_requested = [self](std::string_view label) { return self->on_close_requested(label); };
    h.on_exit_requested = [self](std::optional<int> code) { return self->on_exit_requested(code); };
    h.on_exit = [self] { self->on_exit(); };
    h.on_tray_menu = [self](std::string_view id) { self->on_tray_menu(id); };
    h.on_tray_event = [self](const shell::TrayEvent& e) { self->on_tray_event(e); };
    return h;
}

// --- the shell ---------------------------------------------------------------------------------------------

void Application::with_shell(const std::function<void(shell::Shell&)>& fn) {
    // fn runs with the lock held, so a call that races detach_shell either finds the shell still
    // attached or does nothing at all.
    std::lock_guard lock(shell_mutex_);
    if (shell_) fn(*shell_);
}

void Application::detach_shell() {
    std::lock_guard lock(shell_mutex_);
    shell_ = nullptr;
}

void Application::emit(std::string_view event, std::string payload_json) {
    with_shell([&](shell::Shell& s) { s.emit(event, std::move(payload_json)); });
}

EventSink Application::event_sink() {
    // A weak capture: the sink does not extend the Application's life, and once it is gone the
    // event is silently dropped.
    std::weak_ptr<Application> weak = weak_from_this();
    return [weak](std::string_view event, std::string payload) {
        if (auto self = weak.lock()) self->emit(event, std::move(payload));
    };
}

ShellHandle Application::shell_handle() {
    std::weak_ptr<Application> weak = weak_from_this();
    // Same weak capture for the exit request; with the Application gone or the shell detached, the
    // request is dropped.
    return {event_sink(), [weak](int code) {
                if (auto self = weak.lock()) self->with_shell([code](shell::Shell& s) { s.request_exit(code); });
            }};
}

void Application::show_main_window() {
    with_shell([](shell::Shell& s) {
        s.show_window(kMainWindow);
        s.focus_window(kMainWindow);
    });
}

// --- setup -------------------------------------------------------------------------------------------------

Result<void> Application::setup(shell::Shell& shell) {
    {
        std::lock_guard lock(shell_mutex_);
        // Stored before any task is spawned below, so their first emit already reaches the shell.
        shell_ = &shell;
    }
    const permissions::PermissionStatus perms = options_.system.check_permissions();
    spdlog::info("startup permission & service check perms={} initial_svc_status={}", permissions::debug(perms),
                 json::debug(options_.system.service_status()));

    shell::TraySpec tray;
    tray.id = std::string(kTrayId);
    tray.items = {{std::string(kTrayShowItem), "Fenster anzeigen", true},
                  {std::string(kTrayQuitItem), "Fenster schließen", true}};
    tray.tooltip = "Quirn Support";
    tray.icon_png = options_.tray_icon_png;
    // A failed tray ends setup before any background task starts; nothing else is set up.
    auto tray_created = shell.create_tray(tray);
    if (!tray_created) return tray_created;

    auto self = shared_from_this();
    async::spawn_detached(executor_, self->forward_session_state());
    if (options_.system.watch_signals) async::spawn_detached(executor_, self->watch_signals());

    // Without screen recording on macOS the session is not started here; watch_permissions starts
    // it once it sees the grant appear.
    if (perms.platform == "macos" && !perms.screen_recording) {
        rt_.controller.push_log(state::LogLevel::Info, "Warte auf macOS-Berechtigung: Bildschirmaufnahme",
                                "Bitte Quirn Support in Systemeinstellungen → Datenschutz & Sicherheit freigeben.");
    } else {
        async::spawn_detached(executor_, self->initial_start());
    }
    async::spawn_detached(executor_, self->watch_permissions(perms));
    // Without an update check and install steps there are no update tasks: the update-trigger receiver then stays
    // open and unread, and a supporter's request is dropped once its queue is full.
    if (options_.check_for_update && options_.install.complete()) {
        if (update_trigger_) {
            // Moved out and the optional reset, so the listener task is the receiver's only owner.
            async::MpscReceiver<tunnel::Signal> requests = std::move(*update_trigger_);
            update_trigger_.reset();
            async::spawn_detached(executor_, self->listen_for_update_requests(std::move(requests)));
        }
        async::spawn_detached(executor_, self->check_for_updates());
    }
    return ok();
}

// --- tray, window and exit ---------------------------------------------------------------------------------

void Application::on_tray_menu(std::string_view item_id) {
    if (item_id == kTrayShowItem) {
        show_main_window();
    } else if (item_id == kTrayQuitItem) {
        // Setting the flag first means the exit request that stop_and_exit later raises through
        // request_exit(0) is not held back again.
        rt_.exit_requested->store(true);
        spawn_stop_and_exit();
    }
}

void Application::on_tray_event(const shell::TrayEvent& event) {
    if (event.kind == shell::TrayEventKind::Click && event.button == shell::MouseButton::Left &&
        event.button_state == shell::ButtonState::Up)
        show_main_window();
}

// Of two requests arriving together, exactly one sees false and is held back.
bool Application::hold_back_first_request() {
    // exchange lets exactly one caller move the flag from false to true; that one starts the stop
    // and returns true (held back), and every later call, including the one stop_and_exit itself
    // triggers, returns false and lets the exit through.
    if (rt_.exit_requested->exchange(true)) return false;
    spawn_stop_and_exit();
    return true;
}

bool Application::on_close_requested(std::string_view) { return hold_back_first_request(); }

bool Application::on_exit_requested(std::optional<int>) { return hold_back_first_request(); }

void Application::spawn_stop_and_exit() { async::spawn_detached(executor_, shared_from_this()->stop_and_exit()); }

asio::awaitable<void> Application::stop_and_exit() {
    auto self = shared_from_this();
    // In service mode the worker owns the session, so the in-process controller is left as it is.
    if (!rt_.service_mode->load()) co_await rt_.controller.stop();
    with_shell([](shell::Shell& s) { s.request_exit(0); });
}

// The event loop is ending: stop the session on the shared runtime while it still runs, and wait for it here.
void Application::on_exit() {
    if (!rt_.service_mode->load()) {
        // The promise is shared with the coroutine, so set_value stays valid even if this wait has
        // already timed out and on_exit has returned; the stop runs on executor_ while this thread
        // blocks.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        auto controller = rt_.controller;
        async::spawn_detached(executor_, [](controller::SupportController c,
                                            std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
            co_await c.stop();
            p->set_value();
        }(std::move(controller), done));
        // After final_stop_limit the exit goes on regardless; a late stop only logs nothing
        // further.
        if (finished.wait_for(options_.timings.final_stop_limit) != std::future_status::ready)
            spdlog::warn("session stop at exit did not finish in time");
    }
    // Detached last, so events the stop still produces reach the shell, and later ones are
    // dropped.
    detach_shell();
}

// --- background tasks --------------------------------------------------------------------------------------

asio::awaitable<void> Application::forward_session_state() {
    auto self = shared_from_this();
    auto subscription = rt_.controller.subscribe();
    std::optional<std::string> last_request_id;
    bool last_elevation = false;
    for (;;) {
        // Reads the latest snapshot, then waits for the next change; snapshots replaced in between
        // are never shown, only the newest.
        const SessionSnapshot s = subscription.get_and_mark_seen();
        // In service mode the in-process state is neither shown nor tracked; last_request_id and
        // last_elevation keep their old values.
        if (!rt_.service_mode->load()) {
            // Raises only on a new request id: "a" then "a" again does not raise, "a" then "b"
            // does; a cleared request resets the id, so "a" reappearing later raises again.
            // Elevation raises only on its false-to-true edge.
            const bool new_request =
                s.pending_request && (!last_request_id || *last_request_id != s.pending_request->request_id);
            const bool raise = new_request || (s.elevation_requested && !last_elevation);
            if (raise) with_shell([](shell::Shell& sh) { sh.raise_window(kMainWindow); });
            last_elevation = s.elevation_requested;
            last_request_id = s.pending_request ? std::optional<std::string>(s.pending_request->request_id)
                                                : std::nullopt;
            emit("session-state", json::write(s));
            std::string tooltip = format_tray_tooltip(s);
            with_shell([&tooltip](shell::Shell& sh) { sh.set_tray_tooltip(std::move(tooltip)); });
        }
        const bool more = co_await subscription.changed();
        // false means the subscription has ended, which ends this task.
        if (!more) co_return;
    }
}

asio::awaitable<void> Application::watch_signals() {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    asio::signal_set signals(ex);
    int watched = 0;
    // Each signal is added on its own, so a failure for one still leaves the other watched; if
    // neither can be added the task ends and both keep their default behaviour.
    for (int sig : {SIGINT, SIGTERM}) {
        boost::system::error_code ec;
        signals.add(sig, ec);
        if (ec) {
            spdlog::error("signal watch setup failed signal={} err={}", sig, ec.message());
        } else {
            ++watched;
        }
    }
    if (watched == 0) co_return;
    const int sig = co_await signals.async_wait(asio::use_awaitable);
    spdlog::info("exit signal received signal={}", sig);
    // Same ending as stop_and_exit, but with store: a signal does not go through the held-back
    // first request.
    rt_.exit_requested->store(true);
    if (!rt_.service_mode->load()) co_await rt_.controller.stop();
    with_shell([](shell::Shell& s) { s.request_exit(0); });
    // From now on the two signals no longer end the process on their own: later ones are taken and dropped
    // while the application exits.
    for (;;) (void)co_await signals.async_wait(asio::use_awaitable);
}

asio::awaitable<void> Application::initial_start() {
    auto self = shared_from_this();
    // The first start uses the start values taken at launch, not the shared configuration.
    controller::SessionStart what;
    what.relay_url = start_.relay_url;
    what.read_only = start_.read_only;
    what.auto_accept = start_.auto_accept;
    what.audio_enabled = start_.audio_enabled;
    auto started = co_await rt_.controller.start(std::move(what));
    if (!started) spdlog::warn("initial session start failed err={}", started.error().outermost());
}

asio::awaitable<void> Application::watch_permissions(permissions::PermissionStatus last_seen) {
    auto self = shared_from_this();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Polls at the needs_setup interval while setup is still needed, else at the granted
        // interval.
        timer.expires_after(last_seen.needs_setup ? options_.timings.permission_poll_needs_setup
                                                  : options_.timings.permission_poll_granted);
        co_await timer.async_wait(asio::use_awaitable);
        permissions::PermissionStatus current = options_.system.check_permissions();
        // Only a changed status is emitted and logged.
        if (current == last_seen) continue;
        const bool was_recording = last_seen.screen_recording;
        last_seen = current;
        emit("permissions-changed", json::write(current));
        spdlog::info("permissions changed perms={}", permissions::debug(current));
        // Only a false-to-true change of screen_recording goes on to a start; true to false, or a
        // change of another field, stops here.
        if (was_recording || !current.screen_recording) continue;

        const SessionSnapshot s = rt_.controller.snapshot();
        // A session that is connecting or running is never restarted; only Idle or Error qualify.
        if (s.phase != ConnectionPhase::Idle && s.phase != ConnectionPhase::Error) continue;
        const config::ClientConfig cfg = rt_.shared_config->copy();
        controller::SessionStart what;
        // The relay URL comes from the shared configuration unless it is absent or blank, else
        // from the start values. read_only is the start value after Idle, but after Error the
        // failed session's own setting is kept.
        what.relay_url = cfg.relay_url && !is_blank(*cfg.relay_url) ? *cfg.relay_url : start_.relay_url;
        what.read_only = s.phase == ConnectionPhase::Idle ? start_.read_only : s.read_only;
        what.auto_accept = cfg.auto_accept;
        what.audio_enabled = cfg.audio_enabled;
        rt_.controller.push_log(state::LogLevel::Info, "Bildschirmaufnahme freigegeben – verbinde automatisch");
        auto started = co_await rt_.controller.start(std::move(what));
        if (!started) spdlog::warn("auto-start after permission grant failed err={}", started.error().outermost());
    }
}

// --- update tasks ------------------------------------------------------------------------------------------

asio::awaitable<Result<void>> Application::install(AvailableUpdate update) {
    // Copies what perform_install needs out of the runtime and options; the install itself, its
    // page states and the exit happen there.
    ShellHandle shell = shell_handle();
    controller::SupportController controller = rt_.controller;
    std::shared_ptr<std::atomic<bool>> exit_requested = rt_.exit_requested;
    InstallSteps steps = options_.install;
    co_return co_await rt_.updater.perform_install(std::move(shell), std::move(controller), std::move(update),
                                                   std::move(exit_requested), std::move(steps));
}

// A supporter's update request: checked and installed at once, also while the supporter is connected and whatever
// `auto_update` says. Requests while the service owns the session or an install runs are dropped.
asio::awaitable<void> Application::listen_for_update_requests(async::MpscReceiver<tunnel::Signal> requests) {
    auto self = shared_from_this();
    for (;;) {
        std::optional<tunnel::Signal> request = co_await requests.recv();
        if (!request) co_return;
        // Requests arriving while the service owns the session or an install runs are discarded,
        // not queued for later.
        if (rt_.service_mode->load(std::memory_order_acquire) ||
            rt_.updater.installing().load(std::memory_order_acquire))
            continue;
        std::string relay_url = rt_.controller.snapshot().relay_url;
        rt_.controller.push_log(state::LogLevel::Info, "Fern-Update vom Support angefordert");
        spdlog::info("update requested by the supporter");
        auto found = co_await options_.check_for_update(std::move(relay_url));
        if (!found) {
            // A failed check is logged in the session log, and the loop waits for the next
            // request.
            rt_.controller.push_log(state::LogLevel::Error, "Fern-Update-Prüfung fehlgeschlagen",
                                    found.error().outermost());
            continue;
        }
        if (!found->has_value()) {
            rt_.controller.push_log(state::LogLevel::Info, "Client ist bereits aktuell");
            continue;
        }
        // Two copies: one kept in the available slot, so the page's install command can still use
        // it if this install fails, one handed to the install.
        AvailableUpdate update = std::move(**found);
        AvailableUpdate kept = update;
        co_await rt_.updater.store_available(std::move(kept));
        auto installed = co_await install(std::move(update));
        if (!installed) spdlog::warn("remote-triggered update failed err={}", installed.error().outermost());
    }
}

// Shortly after the start (not after a relaunch by an install) one check that installs a found update at once when
// automatic updates are on, the service does not own the session and nobody is connected, and else offers it; then
// a check every period that only offers.
asio::awaitable<void> Application::check_for_updates() {
    auto self = shared_from_this();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // After a relaunch by an install, just_updated is set and the startup check is skipped; only
    // the periodic checks run.
    if (!start_.just_updated) {
        timer.expires_after(options_.timings.first_update_check);
        co_await timer.async_wait(asio::use_awaitable);
        std::string relay_url = rt_.controller.snapshot().relay_url;
        // auto_update and service_mode are read before the check, while active_viewers is read
        // after it returns.
        const bool auto_update = rt_.shared_config->copy().auto_update;
        const bool service_mode = rt_.service_mode->load();
        auto found = co_await options_.check_for_update(std::move(relay_url));
        if (!found) {
            spdlog::debug("startup update check skipped err={}", found.error().outermost());
        } else if (found->has_value()) {
            AvailableUpdate update = std::move(**found);
            AvailableUpdate kept = update;
            co_await rt_.updater.store_available(std::move(kept));
            // Installs at once only with the service off, automatic updates on and no viewer
            // connected; a successful install ends the application with exit code 0.
            if (!service_mode && auto_update && rt_.controller.snapshot().active_viewers == 0) {
                spdlog::info("auto-updating client on startup version={}", update.latest_version);
                auto installed = co_await install(std::move(update));
                if (!installed) spdlog::warn("automatic startup update failed err={}", installed.error().outermost());
                co_return;
            }
            // Otherwise the update is only offered: the page sees "available" with its version and
            // notes.
            rt_.updater.set_and_emit(event_sink(), available_update_state(update));
        }
    }

    // A fixed period: a check that overruns it is followed by the next one at once.
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        // Ticks advance from the previous tick, not from now: with a 6-hour period, a check that
        // took 7 hours leaves the next expiry already past, so the wait returns at once.
        next_tick += options_.timings.update_check_period;
        timer.expires_at(next_tick);
        co_await timer.async_wait(asio::use_awaitable);
        // During an install the check is skipped, but next_tick has already moved on, so the
        // schedule keeps its pace.
        if (rt_.updater.installing().load(std::memory_order_acquire)) continue;
        std::string relay_url = rt_.controller.snapshot().relay_url;
        auto found = co_await options_.check_for_update(std::move(relay_url));
        // A failed check or no newer update changes nothing: the page state and any stored update
        // stay as they are.
        if (!found || !found->has_value()) continue;
        AvailableUpdate update = std::move(**found);
        // Built before the update is moved into the slot, since the move leaves the local empty.
        const UpdateState offered = available_update_state(update);
        co_await rt_.updater.store_available(std::move(update));
        rt_.updater.set_and_emit(event_sink(), offered);
    }
}

}  // namespace quirn::app
