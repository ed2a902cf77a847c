// The page command save_config: the login item, the settings file, the shared configuration and the running
// session, in this order; or the service worker's configuration while `service_mode` is set. (get_config is with
// session_ops.)
#pragma once

#include "quirn/app/app_runtime.hpp"
#include "quirn/app/application.hpp"
#include "quirn/base/error.hpp"
#include "quirn/host/config.hpp"

#include <boost/asio/awaitable.hpp>

namespace quirn::app::commands {

// Saves run one after another (AppRuntime::settings_lock). In process, comparing with the shared configuration:
// the login item when `autostart` changed (a failure is logged as "Autostart konnte nicht geändert werden" and
// ends the command), the settings file, the shared configuration, then auto-accept and audio of the controller
// where they changed (an engine that fails for the new audio setting is the answer; the settings stay saved).
// In service mode only the worker is asked: its stored configuration becomes the shared one. Errors carry the
// text the page shows.
boost::asio::awaitable<Result<config::ClientConfig>> save_config(AppRuntime rt, config::ClientConfig next,
                                                                 SystemCalls system);

}  // namespace quirn::app::commands
