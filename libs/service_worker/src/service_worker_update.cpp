/*
 * Runs one update attempt of the service worker. It checks for a newer version at the session's
 * relay and skips a periodic attempt at a version whose installation failed before. Otherwise it
 * hands writability test, download, session stop, binary apply and session restart to
 * `updater::run_install` as an InstallSequence. `update_routine_factory` binds this to one
 * controller and one UpdateMemory, so a failed version is remembered across every call of the
 * routine it returns. Every outcome is reported through the controller's session log; nothing is
 * returned to the caller.
 */
#include "quirn/service_worker/service_worker_update.hpp"

#include "quirn/updater/install.hpp"

#include <spdlog/spdlog.h>

#include <utility>

namespace quirn::service_worker {

namespace asio = boost::asio;
using state::LogLevel;

asio::awaitable<void> perform_service_worker_update(controller::SupportController controller,
                                                    std::optional<std::string> telk_bin, UpdateSteps steps,
                                                    asio::thread_pool* blocking_pool, UpdateReason reason,
                                                    std::shared_ptr<UpdateMemory> memory) {
    // Its relay URL and flags serve the check and the restart, whatever changes meanwhile.
    const state::SessionSnapshot before = controller.snapshot();

    std::string check_url = before.relay_url;
    auto found = co_await steps.check(std::move(check_url));
    // `found` holds a Result of an optional: an error means the check itself failed, and an empty
    // optional means no newer version exists.
    if (!found) {
        controller.push_log(LogLevel::Warn, "Dienst-Update-Prüfung fehlgeschlagen", found.error().outermost());
        co_return;
    }
    if (!*found) {
        controller.push_log(LogLevel::Info, "Dienst ist bereits aktuell");
        co_return;
    }
    updater::AvailableUpdate update = std::move(**found);
    const std::string version = update.latest_version;
    // Only periodic attempts skip. A requested update retries even the version that failed, and
    // without a memory nothing is ever skipped. Example: after v2.1 failed to install, a tick that
    // finds v2.1 returns here, and a tick that finds v2.2 goes on.
    if (reason == UpdateReason::Periodic && memory && memory->failed_install == version) {
        spdlog::info("service worker update skipped version={} (its installation failed before)", version);
        co_return;
    }
    controller.push_log(LogLevel::Info, "Dienst-Update auf v" + version + " wird geladen",
                        "Quelle: " + update.download_url);

    updater::InstallSequence sequence;
    sequence.check_install_location_writable = steps.check_install_location_writable;
    // No progress is shown anywhere.
    sequence.download_and_stage = [download = steps.download_and_stage](updater::AvailableUpdate to_stage,
                                                                        updater::DownloadProgress) {
        return download(std::move(to_stage));
    };
    // These lambdas refer by reference to `controller`, `before`, `version`, `telk_bin` and
    // `memory`, all locals or parameters of this coroutine, which stay alive while `run_install`
    // is awaited below.
    sequence.stop_session = [&controller]() -> asio::awaitable<void> {
        co_await controller.stop_with_mode(tunnel::ShutdownMode::Detach);
    };
    sequence.apply = [apply = steps.apply_service_binary_update](updater::PreparedUpdate prepared) {
        return apply(prepared.staged_app);
    };
    // A failed restart leaves the worker without a session until an IPC command starts one.
    sequence.restart_session = [&controller, &before, &telk_bin]() -> asio::awaitable<void> {
        // The restart uses the relay URL and flags from the snapshot taken before the check, plus
        // the engine override; `update_routine_factory` always passes none.
        controller::SessionStart again = controller::SessionStart::from(before);
        again.telk_bin = std::move(telk_bin);
        auto restarted = co_await controller.start(std::move(again));
        (void)restarted;
    };
    sequence.blocking_pool = blocking_pool;

    updater::InstallObserver observer;
    // A failure before the session stop is only logged and does not mark the version, so the next
    // periodic tick tries it again.
    observer.failed_before_stop = [&controller, &version](const std::string& message) {
        controller.push_log(LogLevel::Error, "Dienst-Update auf v" + version + " fehlgeschlagen", message);
    };
    observer.failed_after_stop = [&controller, &version, &memory](const std::string& message) {
        // Marking the version makes later periodic attempts at the same version return early; a
        // newer version clears the skip, since only equality is tested.
        if (memory) memory->failed_install = version;
        controller.push_log(LogLevel::Error, "Dienst-Update v" + version + " konnte nicht installiert werden",
                            message);
    };

    // Every outcome is in the session log already.
    auto installed = co_await updater::run_install(std::move(update), std::move(sequence), std::move(observer));
    (void)installed;
}

UpdateRoutineFactory update_routine_factory(UpdateSteps steps, asio::thread_pool* blocking_pool) {
    return [steps = std::move(steps), blocking_pool](controller::SupportController controller) -> UpdateRoutine {
        // One memory per controller the factory is applied to, shared by every call and copy of
        // the routine returned for it.
        auto memory = std::make_shared<UpdateMemory>();
        return [controller, steps, blocking_pool, memory](UpdateReason reason) {
            return perform_service_worker_update(controller, std::nullopt, steps, blocking_pool, reason, memory);
        };
    };
}

}  // namespace quirn::service_worker
