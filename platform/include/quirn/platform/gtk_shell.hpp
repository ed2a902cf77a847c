// The GTK window shell: the event loop of the desktop application and the page it shows.
#pragma once

#include "quirn/platform/shell.hpp"

namespace quirn::shell {

// Builds the window and runs the event loop on the calling thread, which must be the process's main thread.
// Returns the exit code the application asked for.
int run_gtk_shell(const AppContext& context, Handlers handlers);

}  // namespace quirn::shell

namespace quirn::app {

// The window, bundle configuration and embedded page files of the application.
quirn::shell::AppContext embedded_app_context();

}  // namespace quirn::app
