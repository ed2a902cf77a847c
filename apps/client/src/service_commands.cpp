/*
 * Runs a named service action (install, start, stop or uninstall) and reports the service status
 * it ends in. service_action looks the name up in a fixed table and detaches the local session
 * when the action hands the session to the service. It then runs the elevated service command on
 * the blocking pool and polls service_status until it reaches the table's target or the reading
 * budget runs out. After a successful command it clears service_mode, emits the status as a
 * service-status event and returns it.
 */
#include "quirn/app/service_commands.hpp"

#include "blocking_step.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <utility>
#include <vector>

namespace quirn::app::commands {

namespace {

using win_service::ServiceStatus;

// Install and start expect Running and stop the local session first; stop and uninstall expect
// Stopped and NotInstalled and leave the session running.
constexpr std::array<ServiceAction, 4> kActions{{
    {"install", "--install-service", ServiceStatus::Running, true},
    {"start", "--start-service", ServiceStatus::Running, true},
    {"stop", "--stop-service", ServiceStatus::Stopped, false},
    {"uninstall", "--uninstall-service", ServiceStatus::NotInstalled, false},
}};

}  // namespace

std::optional<ServiceAction> find_service_action(std::string_view name) {
    // Exact, case-sensitive match; any other name gives nullopt.
    for (const auto& a : kActions)
        if (a.name == name) return a;
    return std::nullopt;
}

boost::asio::awaitable<Result<ServiceStatus>> service_action(AppRuntime rt, std::string action,
                                                             ServiceActionContext cx) {
    const auto found = find_service_action(action);
    if (!found) co_return Error("Unbekannte Dienst-Aktion: " + action);

    // The configuration and relay URL are read before the session may be stopped below.
    const config::ClientConfig cfg = rt.shared_config->copy();
    const std::string relay_url = rt.controller.snapshot().relay_url;
    // The service is to run the session: the local one ends without the relay closing the support session.
    if (found->stops_session && !rt.service_mode->load())
        co_await rt.controller.stop_with_mode(tunnel::ShutdownMode::Detach);

    std::vector<std::string> args;
    // Only install gets arguments, built from the configuration and relay URL; every other action
    // passes an empty list.
    if (found->name == "install") args = win_service::build_install_service_args(cfg, relay_url);
    // Named locals moved into the awaited call (GCC 12 may destroy temporaries of a co_await operand twice).
    auto operate = [run = cx.system.run_elevated_service_command, flag = std::string(found->flag),
                    args = std::move(args)]() { return run(flag, args); };
    std::string internal = "Interner Dienst-Fehler: ";
    auto operated = co_await detail::run_blocking_step(cx.blocking_pool, std::move(operate), std::move(internal));
    // On failure no polling happens and service_mode keeps its value.
    if (!operated) co_return Error(operated.error().outermost());

    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    ServiceStatus status = cx.system.service_status();
    // The first read counts as a reading: with service_status_readings 10 there are at most 10
    // reads and 9 pauses, and a budget of 1 or less gives the first read only. Running out returns
    // the last status even when it missed the target.
    for (int reading = 1; status != found->target && reading < cx.timings.service_status_readings; ++reading) {
        pause.expires_after(cx.timings.service_status_poll);
        co_await pause.async_wait(boost::asio::use_awaitable);
        status = cx.system.service_status();
    }
    // Cleared after every successful command, whatever status was reached.
    rt.service_mode->store(false);
    if (cx.emit) cx.emit("service-status", json::write(status));
    co_return status;
}

}  // namespace quirn::app::commands
