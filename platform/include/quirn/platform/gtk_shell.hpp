// The window shell on Linux: GTK 3, WebKitGTK 4.1 and an Ayatana AppIndicator tray icon.
#pragma once

#include "quirn/platform/shell.hpp"

// In quirn::shell beside the interface it implements (shell.hpp), not in quirn::platform.
namespace quirn::shell {

// Builds the window with its web view and runs the GTK main loop on the calling thread, which must be the
// process's main thread, until an exit passes. Calls `handlers.setup` once before the window is shown and
// `handlers.on_exit` after the loop has ended; returns the exit code (1 when the display cannot be opened or
// the setup fails). The Shell handed to the handlers is valid until this returns; once the loop has ended its
// methods do nothing.
//
// On Linux the tray icon reports no click events: `on_tray_event` is never called; the menu is the only way
// to act on the tray. The tray's tooltip is shown as the indicator's title.
int run_gtk_shell(const AppContext& context, Handlers handlers);

}  // namespace quirn::shell
