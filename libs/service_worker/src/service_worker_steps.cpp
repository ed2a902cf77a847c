/*
 * Builds the UpdateSteps that the service worker's update routine runs. It wraps the updater's
 * check, install-location test, download-and-stage and the Windows service binary apply. The check
 * and download steps capture `blocking_pool` by reference, so the pool must outlive the returned
 * steps and every copy of them.
 */
#include "quirn/service_worker/service_worker_update.hpp"

#include "quirn/service/win_service.hpp"
#include "quirn/updater/check.hpp"
#include "quirn/updater/staging.hpp"

#include <cstdint>
#include <utility>

namespace quirn::service_worker {

namespace asio = boost::asio;

UpdateSteps program_update_steps(asio::thread_pool& blocking_pool) {
    UpdateSteps steps;
    steps.check = [&blocking_pool](std::string relay_url) {
        return updater::check_for_update(std::move(relay_url), blocking_pool);
    };
    steps.check_install_location_writable = [] { return updater::check_install_location_writable(); };
    // No progress is shown anywhere.
    steps.download_and_stage = [&blocking_pool](updater::AvailableUpdate update) {
        return updater::download_and_stage_update(std::move(update), [](std::uint8_t) {}, blocking_pool);
    };
    steps.apply_service_binary_update = [](const std::filesystem::path& staged_app) {
        return win_service::apply_service_binary_update(staged_app);
    };
    return steps;
}

}  // namespace quirn::service_worker
