/*
 * Reports and requests the two macOS privacy grants the app needs, screen recording and
 * accessibility, and opens the matching System Settings pane through the open tool. The status and
 * its JSON and debug forms are built fresh from the platform on every call.
 */
#include "quirn/host/permissions.hpp"

#include "quirn/platform/privacy.hpp"
#include "quirn/platform/process.hpp"
#include "quirn/platform/tools.hpp"

#include <vector>

namespace quirn::permissions {

PermissionStatus check_permissions() {
    PermissionStatus status;
    status.screen_recording = platform::preflight_screen_capture_access();
    status.accessibility = platform::is_process_trusted();
    // Setup is needed as soon as either grant is missing.
    status.needs_setup = !(status.screen_recording && status.accessibility);
    return status;
}

bool request_screen_recording_prompt() { return platform::request_screen_capture_access(); }

bool request_accessibility_prompt() {
    // When the prompting check gives no answer, the plain trust check decides.
    if (auto trusted = platform::is_process_trusted_with_prompt()) return *trusted;
    return platform::is_process_trusted();
}

// Any other kind, including an empty one, opens the general Privacy pane.
std::string_view privacy_pane_address(std::string_view kind) {
    if (kind == "accessibility") return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    if (kind == "screen_recording")
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    return "x-apple.systempreferences:com.apple.preference.security?Privacy";
}

// The result reports only whether open could be started, not whether the pane appeared.
Result<void> open_privacy_settings(std::string_view kind) {
    const std::vector<std::string> argv{platform::tool_program(platform::Tool::Open),
                                        std::string(privacy_pane_address(kind))};
    return platform::spawn_detached(argv);
}

std::string to_json(const PermissionStatus& status) { return json::write(status); }

std::string debug(const PermissionStatus& status) { return json::debug(status); }

}  // namespace quirn::permissions
