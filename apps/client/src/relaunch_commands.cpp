/*
 * Restarts the client, either as a fresh copy of itself or with elevated rights, and then ends
 * this process. relaunch_command builds a /bin/sh script that waits briefly, then either hands the
 * enclosing app bundle to the open tool with -n or starts the executable in the background.
 * shell_word quotes the open tool's name for that script. Both commands only set exit_requested
 * and call exit_application after the new process was started; if starting fails, the error is
 * returned and this process keeps running.
 */
#include "quirn/app/relaunch_commands.hpp"

#include "blocking_step.hpp"
#include "quirn/host/device.hpp"
#include "quirn/platform/tools.hpp"
#include "quirn/updater/staging.hpp"

#include <utility>

namespace quirn::app {

namespace fs = std::filesystem;

namespace {

// A program name that the shell reads as one plain word, or the name in single quotes.
std::string shell_word(std::string_view program) {
    // The allowed set is letters, digits and / . _ + -. An empty name counts as not plain, so it
    // becomes '' rather than vanishing from the script.
    const bool plain = !program.empty() && program.find_first_not_of(
                                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-") ==
                                               std::string_view::npos;
    if (plain) return std::string(program);
    std::string quoted = "'";
    for (const char c : program) {
        // A single quote cannot stand inside single quotes, so it closes the quote, adds an
        // escaped quote and reopens: a'b becomes 'a'\''b'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

}  // namespace

std::optional<fs::path> find_app_bundle(const fs::path& executable) { return updater::enclosing_app_bundle(executable); }

std::vector<std::string> relaunch_command(const fs::path& executable, std::string_view open_program) {
    if (auto bundle = find_app_bundle(executable))
        return {"/bin/sh", "-c", "sleep 0.4; " + shell_word(open_program) + " -n \"$1\"", "_", bundle->string()};
    // With no bundle, the executable itself is started in the background with its output
    // discarded.
    return {"/bin/sh", "-c", "sleep 0.4; \"$1\" >/dev/null 2>&1 &", "_", executable.string()};
}

namespace commands {

boost::asio::awaitable<Result<void>> relaunch_app(AppRuntime rt, RelaunchContext cx) {
    // In service mode the worker owns the session, so the local one is left alone.
    if (!rt.service_mode->load()) co_await rt.controller.stop_with_mode(tunnel::ShutdownMode::Detach);
    auto exe = cx.system.executable_path();
    if (!exe) co_return Error("Programmpfad nicht gefunden: " + exe.error().outermost());
    // The child waits until this process has gone through its exit, then opens the application anew.
    auto started = cx.system.spawn_detached(relaunch_command(*exe, platform::tool_program(platform::Tool::Open)));
    if (!started) co_return Error("Neustart fehlgeschlagen: " + started.error().outermost());
    // Reached only after the spawn succeeded.
    rt.exit_requested->store(true);
    if (cx.exit_application) cx.exit_application(0);
    co_return ok();
}

boost::asio::awaitable<Result<void>> relaunch_as_admin(AppRuntime rt, RelaunchContext cx) {
    const state::SessionSnapshot s = rt.controller.snapshot();
    // Named locals moved into the awaited call (GCC 12 may destroy temporaries of a co_await operand twice).
    auto relaunch = [relaunch = cx.system.relaunch_elevated, relay_url = s.relay_url, read_only = s.read_only]() {
        // The device id is loaded or created on the blocking pool thread, together with the
        // elevated call.
        const std::string device_id = device::load_or_create_device_id();
        return relaunch(relay_url, read_only, device_id);
    };
    std::string internal = "Interner Fehler beim Neustart: ";
    auto elevated = co_await detail::run_blocking_step(cx.blocking_pool, std::move(relaunch), std::move(internal));
    // On failure nothing is stopped and the application keeps running.
    if (!elevated) co_return Error(elevated.error().outermost());
    rt.exit_requested->store(true);
    // Unlike relaunch_app, the session is detached only after the elevated start succeeded, and
    // whether or not service mode is set.
    co_await rt.controller.stop_with_mode(tunnel::ShutdownMode::Detach);
    if (cx.exit_application) cx.exit_application(0);
    co_return ok();
}

}  // namespace commands
}  // namespace quirn::app
