#include "quirn/service_worker/service_worker_update.hpp"

#include "quirn/service/win_service.hpp"
#include "quirn/updater/check.hpp"

#include <cstdint>
#include <utility>

namespace quirn::service_worker {

namespace asio = boost::asio;

UpdateSteps program_update_steps(asio::thread_pool& blocking_pool) {
    UpdateSteps steps;
    steps.check = [&blocking_pool](std::string relay_url) {
        return updater::check_for_update(std::move(relay_url), blocking_pool);
    };
    // The download and staging of the updater are not part of this build yet.
    steps.check_install_location_writable = []() -> Result<std::filesystem::path> {
        return Error("Das Herunterladen von Updates ist in diesem Build nicht verfügbar.");
    };
    steps.download_and_stage = [](updater::AvailableUpdate) -> asio::awaitable<Result<updater::PreparedUpdate>> {
        co_return Error("Das Herunterladen von Updates ist in diesem Build nicht verfügbar.");
    };
    steps.apply_service_binary_update = [](const std::filesystem::path& staged_app) {
        return win_service::apply_service_binary_update(staged_app);
    };
    return steps;
}

}  // namespace quirn::service_worker
