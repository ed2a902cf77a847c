// The page command service_action: install, start, stop or remove the Windows service that would run the service
// worker, then wait for the status the action aims at. On macOS the service operation fails at once.
#pragma once

#include "quirn/app/app_runtime.hpp"
#include "quirn/app/application.hpp"
#include "quirn/base/error.hpp"
#include "quirn/service/win_service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quirn::app::commands {

// One action of the page: the service flag it runs, the status it waits for, and whether the local session is
// stopped first (unless `service_mode` is set).
struct ServiceAction {
    std::string_view name;
    std::string_view flag;
    win_service::ServiceStatus target;
    bool stops_session = false;
};

// The action of exactly this name ("install", "start", "stop", "uninstall"), or nullopt.
std::optional<ServiceAction> find_service_action(std::string_view name);

// What service_action works with besides the application state.
struct ServiceActionContext {
    SystemCalls system;
    Timings timings;
    boost::asio::thread_pool* blocking_pool = nullptr;
    EventSink emit;
};

// "Unbekannte Dienst-Aktion: {}" for another name, before anything is touched. Otherwise: the configuration and the
// session's relay URL are copied, the local session is ended without telling the relay for "start" and "install"
// (unless `service_mode` is set; it is never restarted), the operation runs on the blocking pool ("Interner
// Dienst-Fehler: {}" when it does not complete; its own message when it fails). After a successful operation the
// status is read until it is the target (at most Timings::service_status_readings times), `service_mode` is
// cleared and "service-status" is emitted with the final status, which is the answer.
boost::asio::awaitable<Result<win_service::ServiceStatus>> service_action(AppRuntime rt, std::string action,
                                                                          ServiceActionContext cx);

}  // namespace quirn::app::commands
