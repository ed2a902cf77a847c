// The texts that cross between the page and the native side (no GTK in here, so they can be tested alone).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quirn::shell::bridge {

// The page's handler for commands (with reply) and for its console diagnostics.
inline constexpr const char* command_handler = "quirn";
inline constexpr const char* diagnostics_handler = "quirnDiagnostics";

// The answer to one page call: {"ok":true,"value":<value>} or {"ok":false,"error":"<text>"}. A value that is
// not one JSON text becomes a failure, never a success.
std::string reply_envelope(bool ok, std::string_view payload);

// The text the page gets for a command nobody answers.
std::string unknown_command_text(std::string_view name);
// For a call that is not {command: string, args: object}.
inline constexpr std::string_view malformed_call_text = "Ungültiger Aufruf";
// When a value handed back for the page is not JSON.
inline constexpr std::string_view invalid_reply_text = "Interner Fehler: ungültige Antwort";

// The script that delivers one event: window.__quirnEvent(<name as JSON string>, <payload>). Empty when the
// payload is not one JSON text.
std::optional<std::string> event_script(std::string_view event, std::string_view payload_json);

// Whether `uri` belongs to the application's own origin: <scheme>://localhost with no port or user.
bool is_app_uri(std::string_view uri, std::string_view scheme);

// The page's console errors and warnings, uncaught errors, failed loads and policy violations, posted to the
// diagnostics handler as {level, text}. Injected into the main frame before the page's own script. (The page
// itself posts its drawn reports there.)
std::string_view diagnostics_script();

// One message to the diagnostics handler, {level, text}, as a line of the log: "warn" a console warning, "drawn"
// the page's report of what it has drawn (its text on one line), anything else a console error.
struct DiagnosticLine {
    enum class Level { info, warning, error };
    Level level;
    std::string text;
};
DiagnosticLine diagnostic_line(std::string_view level, std::string_view text);

// Text from the page for the diagnostic log: valid UTF-8, at most `limit` bytes.
std::string clip_for_log(std::string_view text, std::size_t limit = 2000);

}  // namespace quirn::shell::bridge
