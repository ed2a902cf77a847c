// The published state of the support session and the session log records.
#pragma once

#include "quirn/base/json.hpp"
#include "quirn/proto/records.hpp"

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::state {

enum class ConnectionPhase : std::uint8_t {
    Idle = 0,
    StartingTelk = 1,
    Connecting = 2,
    Connected = 3,
    Reconnecting = 4,
    Stopped = 5,
    Error = 6,
};
QUIRN_ENUM(ConnectionPhase, Idle, StartingTelk, Connecting, Connected, Reconnecting, Stopped, Error)

enum class LogLevel : std::uint8_t { Info = 0, Warn = 1, Error = 2 };
QUIRN_ENUM(LogLevel, Info, Warn, Error)

// One line of the session log that the user sees.
struct LogEntry {
    std::uint64_t id = 0;
    std::uint64_t ts_ms = 0;
    LogLevel level = LogLevel::Info;
    std::string summary;
    std::optional<std::string> detail;

    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};
QUIRN_RECORD(LogEntry, (id, ts_ms, level, summary, detail))

// The longest supporter name and email kept from the relay, in characters; longer ones are cut and end with "…".
inline constexpr std::size_t kMaxSupporterNameChars = 200;
inline constexpr std::size_t kMaxSupporterEmailChars = 200;
// The longest request id and chat id taken from the relay, in bytes. Ids are never cut (a cut request id would no
// longer match at the relay): a session request or chat message with a longer one is dropped.
inline constexpr std::size_t kMaxRelayIdBytes = 256;

// A supporter waiting for the user's decision.
struct PendingSessionRequest {
    std::string request_id;
    std::string supporter_name;
    std::string supporter_email;

    // The request as the relay announced it, name and email cut to their limits.
    static PendingSessionRequest from_relay(std::string request_id, std::string_view supporter_name,
                                            std::string_view supporter_email);

    friend bool operator==(const PendingSessionRequest&, const PendingSessionRequest&) = default;
};
QUIRN_RECORD(PendingSessionRequest, (request_id, supporter_name, supporter_email))

// The one published state of the support session; 19 keys, always written in this order.
struct SessionSnapshot {
    ConnectionPhase phase = ConnectionPhase::Idle;
    std::string relay_url;
    std::optional<std::string> session_code;
    std::optional<std::string> session_id;
    std::optional<std::string> viewer_url;
    bool read_only = false;
    bool auto_accept = false;
    bool audio_enabled = true;
    bool elevated = false;
    bool elevation_requested = false;
    std::optional<PendingSessionRequest> pending_request;
    std::uint64_t active_viewers = 0;
    std::vector<proto::DisplayInfo> displays;
    std::uint64_t selected_display = 0;
    proto::QualityPreset quality_preset = proto::QualityPreset::Sharp;
    std::optional<std::uint64_t> ttl_secs;
    std::optional<std::string> last_error;
    std::uint64_t error_count = 0;
    std::uint64_t unread_chat_count = 0;

    friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};
QUIRN_RECORD(SessionSnapshot, (phase, relay_url, session_code, session_id, viewer_url, read_only, auto_accept,
                               audio_enabled, elevated, elevation_requested, pending_request, active_viewers, displays,
                               selected_display, quality_preset, ttl_secs, last_error, error_count, unread_chat_count))
// A missing key takes the default; null does not.
constexpr bool json_has_default(const SessionSnapshot*, std::string_view field) {
    return field == "quality_preset" || field == "unread_chat_count";
}

}  // namespace quirn::state
