// The screen-recording and accessibility permissions: reading them, asking the system for its
// prompts, and opening the matching pane of the system settings.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/base/json.hpp"

#include <string>
#include <string_view>

namespace quirn::permissions {

struct PermissionStatus {
    std::string platform = "macos";
    bool screen_recording = false;
    bool accessibility = false;
    bool needs_setup = true;  // true unless both permissions are granted

    friend bool operator==(const PermissionStatus&, const PermissionStatus&) = default;
};
QUIRN_RECORD(PermissionStatus, (platform, screen_recording, accessibility, needs_setup))

// Reads both permissions without showing anything.
PermissionStatus check_permissions();

// Asks for screen-capture access (the system may show its prompt); whether it is granted now.
bool request_screen_recording_prompt();

// Whether the process is trusted for accessibility, letting the system prompt the user when it is
// not; without a prompt when the prompt option cannot be prepared.
bool request_accessibility_prompt();

// The System Settings address for a kind: "accessibility", "screen_recording" (exact), else the
// general privacy pane.
std::string_view privacy_pane_address(std::string_view kind);

// Starts `open` with the pane's address and does not wait for it; fails only when it cannot be
// started, with the system's message.
Result<void> open_privacy_settings(std::string_view kind);

// Compact JSON, e.g. {"platform":"macos","screen_recording":true,...}.
std::string to_json(const PermissionStatus& status);

// "PermissionStatus { platform: \"macos\", ... }" for diagnostics.
std::string debug(const PermissionStatus& status);

}  // namespace quirn::permissions
