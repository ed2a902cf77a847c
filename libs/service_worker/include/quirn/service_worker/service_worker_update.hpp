// The service worker's own update routine: check the update server against the session's relay, download and stage a
// newer version, interrupt the session (the relay is not told), hand the staged bundle to the service replacement and,
// when that fails, start the session again with the values it had before. Every outcome is one session-log entry;
// nothing ends the worker.
//
// On this platform the service replacement always fails ("Service-Update ist nur unter Windows verfügbar."), so a found
// update ends with the session started again. A version whose installation failed is not downloaded again by later
// periodic runs of the same process (each would interrupt the supporter's session for nothing); a supporter's request
// still runs the whole routine.
//
// From the write probe on it is updater::run_install with the worker's stop, replacement, restart and log texts.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/service_worker/service_worker.hpp"
#include "quirn/session/controller.hpp"
#include "quirn/updater/staging.hpp"
#include "quirn/updater/update.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// A part of the service worker, in its namespace (quirn::service_worker).
namespace quirn::service_worker {

// The steps the routine calls, so that tests can script them.
struct UpdateSteps {
    // The update check against the relay URL (updater::check_for_update).
    std::function<boost::asio::awaitable<Result<std::optional<updater::AvailableUpdate>>>(std::string relay_url)> check;
    // The write probe of the installed bundle's folder (updater::check_install_location_writable).
    std::function<Result<std::filesystem::path>()> check_install_location_writable;
    // Download, verification and staging (updater::download_and_stage_update, without progress).
    std::function<boost::asio::awaitable<Result<updater::PreparedUpdate>>(updater::AvailableUpdate)> download_and_stage;
    // The service replacement (win_service::apply_service_binary_update); runs on the blocking pool.
    std::function<Result<void>(const std::filesystem::path& staged_app)> apply_service_binary_update;
};

// What the worker keeps between runs of the routine; only the update loop's runs touch it, one at a time.
struct UpdateMemory {
    // The version whose installation failed last.
    std::optional<std::string> failed_install;
};

// One run of the routine. `telk_bin` goes to the restart of the session; `blocking_pool` (none: the calling thread)
// runs the service replacement. Never fails: every outcome is a log entry of `controller`.
boost::asio::awaitable<void> perform_service_worker_update(controller::SupportController controller,
                                                           std::optional<std::string> telk_bin, UpdateSteps steps,
                                                           boost::asio::thread_pool* blocking_pool,
                                                           UpdateReason reason, std::shared_ptr<UpdateMemory> memory);

// The worker's routine over `steps`: one memory per worker, no engine override.
UpdateRoutineFactory update_routine_factory(UpdateSteps steps, boost::asio::thread_pool* blocking_pool);

// This program's steps: the update check over the update HTTP client, the updater's probe, download and staging, and
// the platform's service replacement.
UpdateSteps program_update_steps(boost::asio::thread_pool& blocking_pool);

}  // namespace quirn::service_worker
