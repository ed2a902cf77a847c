/*
 * Runs the user's manual update check and update install. A check sends the current session's
 * relay URL to the given UpdateCheck. It publishes Checking, then Error, UpToDate or Available
 * through the updater's shared state, and clears or stores the offered update to match. An install
 * in service mode sends a TriggerUpdate request to the service worker. Otherwise it takes the
 * stored offer, or the result of a silent check, and hands it to the updater's install routine
 * with the controller and the exit flag.
 */
#include "quirn/app/update_commands.hpp"

#include "quirn/app/service_link.hpp"
#include "quirn/app/session_ops.hpp"

#include <spdlog/spdlog.h>

#include <utility>

namespace quirn::app::commands {

namespace {

// The relay URL of the session whose update server is asked: the worker's while the service owns the session and
// answers, else the in-process one.
boost::asio::awaitable<std::string> relay_url_for_check(const AppRuntime& rt) {
    // Asks the session ops chosen for rt for the current snapshot and keeps only its relay URL.
    std::unique_ptr<SessionOps> ops = session_ops(rt);
    state::SessionSnapshot session = co_await ops->get_state();
    co_return std::move(session.relay_url);
}

// Starting from the idle state drops the version, notes, progress and error of an earlier phase,
// so only the phase is set.
UpdateState update_state(UpdatePhase phase) {
    UpdateState s = idle_update_state();
    s.phase = phase;
    return s;
}

}  // namespace

boost::asio::awaitable<Result<UpdateState>> check_update_now(AppRuntime rt, EventSink emit, UpdateCheck check) {
    // While an install runs, the check does nothing and returns the state as it is, so the
    // install's progress is not overwritten.
    if (rt.updater.installing().load()) co_return rt.updater.snapshot();

    std::string relay_url = co_await relay_url_for_check(rt);
    rt.updater.set_and_emit(emit, update_state(UpdatePhase::Checking));

    auto found = co_await check(std::move(relay_url));
    if (!found) {
        std::string message = found.error().outermost();
        spdlog::warn("manual update check failed: {}", message);
        rt.controller.push_log(state::LogLevel::Warn, "Update-Prüfung fehlgeschlagen", message);
        UpdateState failed = update_state(UpdatePhase::Error);
        failed.error = message;
        rt.updater.set_and_emit(emit, std::move(failed));
        co_return Error(std::move(message));
    }
    // The check succeeded but found nothing newer, so the stored offer is cleared and a later
    // install cannot pick up an old one.
    if (!found->has_value()) {
        co_await rt.updater.clear_available();
        rt.updater.set_and_emit(emit, update_state(UpdatePhase::UpToDate));
        spdlog::info("manual update check: up to date");
        co_return rt.updater.snapshot();
    }

    AvailableUpdate update = std::move(**found);
    UpdateState offered = available_update_state(update);
    // Copied before the update is moved into the store, for the log line below.
    const std::string latest = update.latest_version;
    co_await rt.updater.store_available(std::move(update));
    rt.updater.set_and_emit(emit, std::move(offered));
    spdlog::info("manual update check found version {}", latest);
    co_return rt.updater.snapshot();
}

boost::asio::awaitable<Result<void>> install_update_now(AppRuntime rt, ShellHandle shell, UpdateCheck check,
                                                        InstallSteps steps) {
    // In service mode the worker installs. Here the shown state only becomes Installing at 100
    // percent with this build's version, and the rest of the snapshot is kept.
    if (rt.service_mode->load()) {
        service_link::StateRequest request = service_link::TriggerUpdate{};
        auto worker = co_await service_link::expect_state(std::move(request));
        if (!worker) co_return Error(worker.error().outermost());
        UpdateState installing = rt.updater.snapshot();
        installing.phase = UpdatePhase::Installing;
        installing.current_version = std::string(kAppVersion);
        installing.progress_percent = 100;
        installing.error.reset();
        rt.updater.set_and_emit(shell.emit, std::move(installing));
        co_return ok();
    }

    // Without a stored offer, the install checks again against the controller's relay URL and
    // fails if nothing newer is found.
    std::optional<AvailableUpdate> update = co_await rt.updater.available();
    if (!update) {
        // A silent check: no state, no log entry, and what it finds is not stored.
        std::string relay_url = rt.controller.snapshot().relay_url;
        auto found = co_await check(std::move(relay_url));
        if (!found) co_return Error(found.error().outermost());
        if (!found->has_value()) co_return Error("Kein neueres Update verfügbar.");
        update = std::move(**found);
    }
    AvailableUpdate chosen = std::move(*update);
    controller::SupportController controller = rt.controller;
    std::shared_ptr<std::atomic<bool>> exit_requested = rt.exit_requested;
    co_return co_await rt.updater.perform_install(std::move(shell), std::move(controller), std::move(chosen),
                                                  std::move(exit_requested), std::move(steps));
}

}  // namespace quirn::app::commands
