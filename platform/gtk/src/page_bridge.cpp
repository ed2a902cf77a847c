/*
 * Builds the texts exchanged with the page: reply envelopes, event scripts, log lines and the
 * injected diagnostics script, plus a check for the application's own origin. Anything pasted raw
 * into JSON or script must first parse with json::parse. Other text goes through utf8::make_valid
 * and json::write_string, so it always ends up as one escaped JSON string.
 */
#include "page_bridge.hpp"

#include "quirn/base/json.hpp"
#include "quirn/base/utf8.hpp"

#include <glib.h>

namespace quirn::shell::bridge {

namespace {

// True only when the whole text parses as one JSON value, so "1 2" or a value followed by other
// text fails.
bool is_json(std::string_view text) { return static_cast<bool>(json::parse(text)); }

}  // namespace

std::string reply_envelope(bool ok, std::string_view payload) {
    std::string out;
    if (ok && is_json(payload)) {
        out = R"({"ok":true,"value":)";
        out += payload;
        out += '}';
        return out;
    }
    // Reached for every error, and for a success whose value is not JSON. In that case the fixed
    // invalid_reply_text replaces the payload, so (true, "{") yields an error envelope. Error
    // payloads are repaired to valid UTF-8 and escaped as a string.
    out = R"({"ok":false,"error":)";
    json::write_string(out, ok ? invalid_reply_text : std::string_view(utf8::make_valid(payload)));
    out += '}';
    return out;
}

std::string unknown_command_text(std::string_view name) {
    return "Unbekannter Befehl: " + clip_for_log(name, 64);
}

std::optional<std::string> event_script(std::string_view event, std::string_view payload_json) {
    if (!is_json(payload_json)) return std::nullopt;
    // The typeof guard makes the script do nothing until the page defines __quirnEvent, and void
    // discards the call's result.
    std::string out = "void (typeof window.__quirnEvent === \"function\" && window.__quirnEvent(";
    json::write_string(out, utf8::make_valid(event));
    out += ',';
    out += payload_json;
    out += "));";
    return out;
}

bool is_app_uri(std::string_view uri, std::string_view scheme) {
    const std::string text(uri);
    // text is a NUL-terminated copy for the C API. A text GLib cannot parse is never the
    // application's origin.
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* s = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const bool ok = s && g_ascii_strcasecmp(s, std::string(scheme).c_str()) == 0 && host &&
                    g_ascii_strcasecmp(host, "localhost") == 0 && g_uri_get_port(parsed) == -1 &&
                    g_uri_get_userinfo(parsed) == nullptr;
    g_uri_unref(parsed);
    return ok;
}

std::string_view diagnostics_script() {
    return R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const sink = handlers && handlers.quirnDiagnostics;
  if (!sink) return;
  const text = (value) => {
    if (typeof value === "string") return value;
    if (value instanceof Error) return String(value);
    try { return JSON.stringify(value); } catch { return String(value); }
  };
  const send = (level, parts) => {
    try { sink.postMessage({ level, text: parts.map(text).join(" ").slice(0, 2000) }); } catch {}
  };
  for (const level of ["error", "warn"]) {
    const original = console[level];
    console[level] = function (...args) {
      send(level, args);
      return original.apply(this, args);
    };
  }
  window.addEventListener("error", (event) => {
    if (event.target && event.target !== window) {
      send("error", ["failed to load " + (event.target.src || event.target.href || event.target.tagName)]);
    } else {
      send("error", ["uncaught " + event.message + " at " + event.filename + ":" + event.lineno]);
    }
  }, true);
  window.addEventListener("unhandledrejection", (event) => send("error", ["unhandled rejection", event.reason]));
  document.addEventListener("securitypolicyviolation", (event) => {
    send("error", ["content security policy violation", event.violatedDirective, event.blockedURI]);
  });
})();
)JS";
}

DiagnosticLine diagnostic_line(std::string_view level, std::string_view text) {
    // This is an exact, case-sensitive match, so "Drawn" falls through to the error line.
    if (level == "drawn") {
        std::string summary = clip_for_log(text, 200);
        for (char& c : summary) {
            // Control bytes are replaced after clipping, which keeps a report on one log line:
            // "a\nb" is logged as "a b".
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';  // one line in the log
        }
        return {DiagnosticLine::Level::info, "page drew view " + summary};
    }
    if (level == "warn") return {DiagnosticLine::Level::warning, "page console warning text=" + clip_for_log(text)};
    return {DiagnosticLine::Level::error, "page console error text=" + clip_for_log(text)};
}

std::string clip_for_log(std::string_view text, std::size_t limit) {
    std::string valid = utf8::make_valid(text);
    if (valid.size() <= limit) return valid;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) --cut;  // keep characters whole
    valid.resize(cut);
    // The ellipsis adds three bytes beyond limit.
    valid += "…";
    return valid;
}

}  // namespace quirn::shell::bridge
