// Control messages between the client and the relay: one compact JSON object per Control frame,
// tagged by its "type" member.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/base/json.hpp"
#include "quirn/proto/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quirn::proto {

namespace msg {

// Client: first frame of every connection. A missing key takes the member's default.
struct Register {
    // A missing key or a JSON null leaves these optionals empty. On write, an empty one is emitted
    // as null; the key is not dropped.
    std::optional<std::string> reconnect_session_id;
    std::optional<std::string> reconnect_token;
    bool read_only = false;
    std::optional<std::string> hostname;
    std::optional<std::string> device_id;
    std::string os;
    std::vector<DisplayInfo> displays;
    std::uint64_t selected_display = 0;
    bool elevated = false;
    bool auto_accept = false;
    std::string client_version;
    std::string os_version;
    std::string username;
    std::string run_mode;
    std::string local_ip;
    // Written as a lower-case name, e.g. LowBandwidth as "low_bandwidth".
    QualityPreset quality_preset = QualityPreset::Sharp;
};
// This list fixes the key order on write. The keys follow "type" in exactly this order, which the
// golden texts require byte for byte.
QUIRN_RECORD(Register, (reconnect_session_id, reconnect_token, read_only, hostname, device_id, os, displays,
                        selected_display, elevated, auto_accept, client_version, os_version, username, run_mode,
                        local_ip, quality_preset))
QUIRN_ALL_DEFAULTED(Register)

struct Registered {
    std::string session_id;
    std::string session_code;
    std::string reconnect_token;
    std::string viewer_path;
    std::uint64_t ttl_secs = 0;
    bool reattached = false;
};
QUIRN_RECORD(Registered, (session_id, session_code, reconnect_token, viewer_path, ttl_secs, reattached))

struct Heartbeat {
    // Required on read: a heartbeat without ts_ms is refused. The optionals below may be missing
    // or null.
    std::uint64_t ts_ms = 0;
    // Each is empty when its key is missing or null. An empty one is written as null and shown as
    // None in the debug form.
    std::optional<bool> read_only;
    std::optional<std::vector<DisplayInfo>> displays;
    std::optional<std::uint64_t> selected_display;
    std::optional<QualityPreset> quality_preset;
};
QUIRN_RECORD(Heartbeat, (ts_ms, read_only, displays, selected_display, quality_preset))

struct HeartbeatAck {
    std::uint64_t ts_ms = 0;
};
QUIRN_RECORD(HeartbeatAck, (ts_ms))

struct ViewerCount {
    std::uint64_t active = 0;
};
QUIRN_RECORD(ViewerCount, (active))

struct UpdateMode {
    bool read_only = false;
};
QUIRN_RECORD(UpdateMode, (read_only))

struct UpdateAutoAccept {
    bool auto_accept = false;
};
QUIRN_RECORD(UpdateAutoAccept, (auto_accept))

struct UpdateDisplays {
    // Takes no default: both keys must be present.
    std::vector<DisplayInfo> displays;
    std::uint64_t selected_display = 0;
};
QUIRN_RECORD(UpdateDisplays, (displays, selected_display))

struct UpdateQuality {
    QualityPreset preset = QualityPreset::Sharp;
};
QUIRN_RECORD(UpdateQuality, (preset))

struct SessionRequest {
    std::string request_id;
    std::string supporter_name;
    std::string supporter_email;
};
QUIRN_RECORD(SessionRequest, (request_id, supporter_name, supporter_email))

struct SessionDecision {
    std::string request_id;
    bool accepted = false;
};
QUIRN_RECORD(SessionDecision, (request_id, accepted))

struct DisconnectViewers {};
// Empty records carry only "type". On read, any extra keys next to it are ignored.
QUIRN_RECORD(DisconnectViewers, ())

struct SelectDisplay {
    std::uint64_t index = 0;
};
QUIRN_RECORD(SelectDisplay, (index))

struct SelectQuality {
    QualityPreset preset = QualityPreset::Sharp;
};
QUIRN_RECORD(SelectQuality, (preset))

struct RequestElevation {};
QUIRN_RECORD(RequestElevation, ())

struct TriggerUpdate {};
QUIRN_RECORD(TriggerUpdate, ())

// Both ways: one chat line, written flat beside "type".
struct Chat {
    // Has no QUIRN_RECORD. The Codec specialization below writes this ChatMessage's members flat,
    // so a nested "message" object is not read and fails for lack of `id`.
    ChatMessage message;
};

struct SendSas {};
QUIRN_RECORD(SendSas, ())

struct CloseSession {};
QUIRN_RECORD(CloseSession, ())

struct Terminate {
    std::string reason;
};
QUIRN_RECORD(Terminate, (reason))

struct Error {
    std::string message;
};
QUIRN_RECORD(Error, (message))

}  // namespace msg

// The order of the alternatives is a contract with kTypeNames in control.cpp, since type_name()
// indexes that table by the active alternative. Adding, removing or moving a message here must be
// done there too.
struct ControlMsg
    : json::TaggedUnion<msg::Register, msg::Registered, msg::Heartbeat, msg::HeartbeatAck, msg::ViewerCount,
                        msg::UpdateMode, msg::UpdateAutoAccept, msg::UpdateDisplays, msg::UpdateQuality,
                        msg::SessionRequest, msg::SessionDecision, msg::DisconnectViewers, msg::SelectDisplay,
                        msg::SelectQuality, msg::RequestElevation, msg::TriggerUpdate, msg::Chat, msg::SendSas,
                        msg::CloseSession, msg::Terminate, msg::Error> {
    using TaggedUnion::TaggedUnion;

    // The tag may sit at any position among the object's keys. A second "type" key is refused as a
    // duplicate.
    static constexpr std::string_view kTag = "type";
    // Appears in read errors, e.g. "expected internally tagged enum ControlMsg" when the text is
    // not an object.
    static constexpr std::string_view kName = "ControlMsg";
    // The "type" values, as control_type_names() gives them.
    static const std::vector<std::string_view>& tag_values();

    // The "type" value, e.g. "heartbeat_ack".
    std::string_view type_name() const;

    // Reads one message from one complete JSON text.
    static Result<ControlMsg> deserialize(std::string_view text);
    // The one-line debug form, e.g. HeartbeatAck { ts_ms: 7 }.
    std::string fmt() const;
};

// The "type" values in declaration order.
const std::vector<std::string_view>& control_type_names();

}  // namespace quirn::proto

namespace quirn::json {

// A chat line is written flat beside "type": the members of the ChatMessage it holds.
template <>
struct Codec<proto::msg::Chat> {
    // Reads the ChatMessage members straight from the object that holds "type". A missing member
    // such as sender_role fails the whole message.
    static Fail read_members(const Value& obj, proto::msg::Chat& c) {
        return Codec<proto::ChatMessage>::read_members(obj, c.message);
    }
    // leading_comma is passed through unchanged, because the chat members continue the same object
    // that already holds "type".
    static void write_members(std::string& out, const proto::msg::Chat& c, bool leading_comma) {
        Codec<proto::ChatMessage>::write_members(out, c.message, leading_comma);
    }
    // Wraps ChatMessage's own debug form, e.g. Chat(ChatMessage { id: "i", ... }).
    static void debug(std::string& out, const proto::msg::Chat& c) {
        out += "Chat(";
        Codec<proto::ChatMessage>::debug(out, c.message);
        out += ')';
    }
};

// Declared here and instantiated once in control.cpp, so files that include this header do not
// each instantiate the codec.
extern template struct Codec<proto::ControlMsg>;

}  // namespace quirn::json
