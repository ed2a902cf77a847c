// The page commands relaunch_app and relaunch_as_admin: end the application so that it starts anew.
#pragma once

#include "quirn/app/app_runtime.hpp"
#include "quirn/app/application.hpp"
#include "quirn/base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::app {

// The application bundle of an executable: the executable itself or its nearest ancestor whose extension is
// exactly "app" (case-sensitive; a name whose only dot is its first character has none), or nullopt.
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& executable);

// The relaunch child's argument vector: "/bin/sh", "-c", the script, "_", the path. With a bundle the script is
// `sleep 0.4; open -n "$1"` and the path the bundle's (`open` is `open_program`, quoted for the shell when it is
// not a plain word); without one `sleep 0.4; "$1" >/dev/null 2>&1 &` and the executable's path. The path is the
// shell's first positional parameter and is never read as shell text.
std::vector<std::string> relaunch_command(const std::filesystem::path& executable, std::string_view open_program);

namespace commands {

// What the relaunch commands work with besides the application state.
struct RelaunchContext {
    SystemCalls system;
    boost::asio::thread_pool* blocking_pool = nullptr;
    // Asks the window shell to end the application with this exit code.
    std::function<void(int)> exit_application;
};

// Ends the local session without telling the relay (unless `service_mode` is set), starts the relaunch child and
// ends the application with exit code 0. Fails with "Programmpfad nicht gefunden: {}" or "Neustart fehlgeschlagen:
// {}"; the session then stays stopped and the application runs on.
boost::asio::awaitable<Result<void>> relaunch_app(AppRuntime rt, RelaunchContext cx);

// Restarts with administrator rights (on the blocking pool), then ends the session without telling the relay and
// the application with exit code 0. Fails with the operation's message (on macOS always "Administrator-Neustart ist
// nur unter Windows verfügbar.") or "Interner Fehler beim Neustart: {}", changing nothing.
boost::asio::awaitable<Result<void>> relaunch_as_admin(AppRuntime rt, RelaunchContext cx);

}  // namespace commands
}  // namespace quirn::app
