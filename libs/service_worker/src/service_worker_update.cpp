#include "quirn/service_worker/service_worker_update.hpp"

#include "quirn/base/async/executor.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <spdlog/spdlog.h>

#include <exception>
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
    if (reason == UpdateReason::Periodic && memory && memory->failed_install == version) {
        spdlog::info("service worker update skipped version={} (its installation failed before)", version);
        co_return;
    }
    controller.push_log(LogLevel::Info, "Dienst-Update auf v" + version + " wird geladen",
                        "Quelle: " + update.download_url);

    auto probe = steps.check_install_location_writable();
    if (!probe) {
        controller.push_log(LogLevel::Error, "Dienst-Update auf v" + version + " fehlgeschlagen",
                            probe.error().outermost());
        co_return;
    }
    auto prepared = co_await steps.download_and_stage(std::move(update));
    if (!prepared) {
        controller.push_log(LogLevel::Error, "Dienst-Update auf v" + version + " fehlgeschlagen",
                            prepared.error().outermost());
        co_return;
    }

    co_await controller.stop_with_mode(tunnel::ShutdownMode::Detach);

    std::optional<std::string> failure;
    try {
        // Built as a local: a closure made inside the awaited call would be destroyed twice (GCC 12).
        auto task = [apply = steps.apply_service_binary_update, staged = prepared->staged_app] { return apply(staged); };
        auto applied = co_await async::on_blocking_pool(blocking_pool, std::move(task));
        if (!applied) failure = applied.error().outermost();
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;  // the worker is ending
        failure = "Interner Update-Fehler: " + std::string(e.what());
    } catch (const std::exception& e) {
        failure = "Interner Update-Fehler: " + std::string(e.what());
    } catch (...) {
        failure = "Interner Update-Fehler: unknown failure";
    }
    if (!failure) co_return;

    if (memory) memory->failed_install = version;
    controller.push_log(LogLevel::Error, "Dienst-Update v" + version + " konnte nicht installiert werden", *failure);
    controller::SessionStart again = controller::SessionStart::from(before);
    again.telk_bin = std::move(telk_bin);
    auto restarted = co_await controller.start(std::move(again));
    (void)restarted;  // a failed restart leaves the worker without a session until an IPC command starts one
}

UpdateRoutineFactory update_routine_factory(UpdateSteps steps, asio::thread_pool* blocking_pool) {
    return [steps = std::move(steps), blocking_pool](controller::SupportController controller) -> UpdateRoutine {
        auto memory = std::make_shared<UpdateMemory>();
        return [controller, steps, blocking_pool, memory](UpdateReason reason) {
            return perform_service_worker_update(controller, std::nullopt, steps, blocking_pool, reason, memory);
        };
    };
}

}  // namespace quirn::service_worker
