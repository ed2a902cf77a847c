#include "quirn/app/update_commands.hpp"

#include "quirn/app/service_link.hpp"
#include "quirn/base/text.hpp"

#include <spdlog/spdlog.h>

#include <utility>

namespace quirn::app::commands {

namespace {

// The relay URL of the session whose update server is asked: the worker's while the service owns the session and
// answers, else the in-process one.
boost::asio::awaitable<std::string> relay_url_for_check(const AppRuntime& rt) {
    if (rt.service_mode->load()) {
        service_link::StateRequest request = service_link::GetState{};
        auto worker = co_await service_link::expect_state(std::move(request));
        if (worker) co_return std::move(worker->relay_url);
    }
    co_return rt.controller.snapshot().relay_url;
}

UpdateState update_state(UpdatePhase phase) {
    UpdateState s = idle_update_state();
    s.phase = phase;
    return s;
}

}  // namespace

boost::asio::awaitable<Result<UpdateState>> check_update_now(AppRuntime rt, EventSink emit, UpdateCheck check) {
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
    if (!found->has_value()) {
        co_await rt.updater.clear_available();
        rt.updater.set_and_emit(emit, update_state(UpdatePhase::UpToDate));
        spdlog::info("manual update check: up to date");
        co_return rt.updater.snapshot();
    }

    AvailableUpdate update = std::move(**found);
    UpdateState offered = update_state(UpdatePhase::Available);
    const std::string latest = update.latest_version;
    offered.latest_version = latest;
    if (!text::trim(update.notes).empty()) offered.notes = update.notes;
    co_await rt.updater.store_available(std::move(update));
    rt.updater.set_and_emit(emit, std::move(offered));
    spdlog::info("manual update check found version {}", latest);
    co_return rt.updater.snapshot();
}

}  // namespace quirn::app::commands
