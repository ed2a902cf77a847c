// Building the desktop application from the command line and the settings.
#pragma once

#include "quirn/app/application.hpp"
#include "quirn/app/cli.hpp"
#include "quirn/session/controller.hpp"

#include <memory>

namespace quirn::app {

// The start values, the controller with its update-trigger channel, the updater with its start record (and the
// log entry after an update), and the application state. `loaded` is the settings file's content,
// `fallback_relay_url` the result of default_relay_url(); `controller_options` hands the controller the shared
// runtime's blocking pool.
std::shared_ptr<Application> build_desktop_application(const CommandLine& cli, config::ClientConfig loaded,
                                                       std::string_view fallback_relay_url,
                                                       boost::asio::any_io_executor executor,
                                                       Application::Options options = {},
                                                       controller::ControllerOptions controller_options = {});

}  // namespace quirn::app
