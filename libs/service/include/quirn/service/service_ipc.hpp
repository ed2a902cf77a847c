// The local IPC between the desktop application and the headless service worker: the records that travel,
// their JSON forms, and the client.
//
// One loopback TCP connection carries one request line (IpcRequestEnvelope as compact JSON plus a line feed) and
// one reply line (IpcReply plus a line feed). The worker publishes its port and a fresh access token in the
// endpoint file (win_service::service_ipc_path); the client reads that file anew for every call.
//
// Commands are one JSON object tagged by "op", replies one object tagged by "kind"; the tag is written first and
// may stand anywhere when read. Every listed field is required and null is never accepted for them; unknown keys
// are ignored, a repeated key (the tag included) fails.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/base/json.hpp"
#include "quirn/proto/records.hpp"
#include "quirn/host/config.hpp"
#include "quirn/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quirn::service_ipc {

// The content of the endpoint file.
struct IpcEndpointInfo {
    std::uint16_t port = 0;
    std::string token;  // secret: never logged, never in an error text

    friend bool operator==(const IpcEndpointInfo&, const IpcEndpointInfo&) = default;
};
QUIRN_RECORD(IpcEndpointInfo, (port, token))

// The operations, one record each; IpcCommand names them as members (IpcCommand::SetReadOnly).
namespace op {

struct GetState {
    friend bool operator==(const GetState&, const GetState&) = default;
};
QUIRN_RECORD(GetState, ())

struct GetConfig {
    friend bool operator==(const GetConfig&, const GetConfig&) = default;
};
QUIRN_RECORD(GetConfig, ())

struct GetLogs {
    friend bool operator==(const GetLogs&, const GetLogs&) = default;
};
QUIRN_RECORD(GetLogs, ())

struct ClearLogs {
    friend bool operator==(const ClearLogs&, const ClearLogs&) = default;
};
QUIRN_RECORD(ClearLogs, ())

struct SetReadOnly {
    bool read_only = false;
    friend bool operator==(const SetReadOnly&, const SetReadOnly&) = default;
};
QUIRN_RECORD(SetReadOnly, (read_only))

struct SetAutoAccept {
    bool auto_accept = false;
    friend bool operator==(const SetAutoAccept&, const SetAutoAccept&) = default;
};
QUIRN_RECORD(SetAutoAccept, (auto_accept))

struct SetAudioEnabled {
    bool audio_enabled = false;
    friend bool operator==(const SetAudioEnabled&, const SetAudioEnabled&) = default;
};
QUIRN_RECORD(SetAudioEnabled, (audio_enabled))

struct RespondSessionRequest {
    std::string request_id;
    bool accepted = false;
    friend bool operator==(const RespondSessionRequest&, const RespondSessionRequest&) = default;
};
QUIRN_RECORD(RespondSessionRequest, (request_id, accepted))

struct DisconnectViewers {
    friend bool operator==(const DisconnectViewers&, const DisconnectViewers&) = default;
};
QUIRN_RECORD(DisconnectViewers, ())

struct SaveServiceConfig {
    config::ClientConfig config;
    friend bool operator==(const SaveServiceConfig&, const SaveServiceConfig&) = default;
};
QUIRN_RECORD(SaveServiceConfig, (config))

struct TriggerUpdate {
    friend bool operator==(const TriggerUpdate&, const TriggerUpdate&) = default;
};
QUIRN_RECORD(TriggerUpdate, ())

struct GetChat {
    friend bool operator==(const GetChat&, const GetChat&) = default;
};
QUIRN_RECORD(GetChat, ())

struct SendChat {
    std::string text;
    friend bool operator==(const SendChat&, const SendChat&) = default;
};
QUIRN_RECORD(SendChat, (text))

struct MarkChatRead {
    friend bool operator==(const MarkChatRead&, const MarkChatRead&) = default;
};
QUIRN_RECORD(MarkChatRead, ())

}  // namespace op

// One command of the IPC, tagged by "op".
struct IpcCommand : json::TaggedUnion<op::GetState, op::GetConfig, op::GetLogs, op::ClearLogs, op::SetReadOnly,
                                       op::SetAutoAccept, op::SetAudioEnabled, op::RespondSessionRequest,
                                       op::DisconnectViewers, op::SaveServiceConfig, op::TriggerUpdate, op::GetChat,
                                       op::SendChat, op::MarkChatRead> {
    using GetState = op::GetState;
    using GetConfig = op::GetConfig;
    using GetLogs = op::GetLogs;
    using ClearLogs = op::ClearLogs;
    using SetReadOnly = op::SetReadOnly;
    using SetAutoAccept = op::SetAutoAccept;
    using SetAudioEnabled = op::SetAudioEnabled;
    using RespondSessionRequest = op::RespondSessionRequest;
    using DisconnectViewers = op::DisconnectViewers;
    using SaveServiceConfig = op::SaveServiceConfig;
    using TriggerUpdate = op::TriggerUpdate;
    using GetChat = op::GetChat;
    using SendChat = op::SendChat;
    using MarkChatRead = op::MarkChatRead;

    using TaggedUnion::TaggedUnion;

    static constexpr std::string_view kTag = "op";
    static constexpr std::string_view kName = "IpcCommand";
    // The "op" values, as command_op_names() gives them.
    static const std::vector<std::string_view>& tag_values();

    // The "op" value, e.g. "set_read_only".
    std::string_view op_name() const;

    friend bool operator==(const IpcCommand&, const IpcCommand&) = default;
};

// The "op" values in declaration order.
const std::vector<std::string_view>& command_op_names();

}  // namespace quirn::service_ipc

namespace quirn::json {

extern template struct Codec<service_ipc::IpcCommand>;

}  // namespace quirn::json

namespace quirn::service_ipc {

// One request line's content.
struct IpcRequestEnvelope {
    std::string token;  // secret: never logged, never in an error text
    IpcCommand command;

    friend bool operator==(const IpcRequestEnvelope&, const IpcRequestEnvelope&) = default;
};
QUIRN_RECORD(IpcRequestEnvelope, (token, command))

// The variants of a reply, one record each; the record names are the short names of the debug form.
namespace reply {

struct State {
    state::SessionSnapshot snapshot;
    friend bool operator==(const State&, const State&) = default;
};
QUIRN_RECORD(State, (snapshot))

struct Logs {
    std::vector<state::LogEntry> entries;  // newest first
    friend bool operator==(const Logs&, const Logs&) = default;
};
QUIRN_RECORD(Logs, (entries))

struct Chat {
    std::vector<proto::ChatMessage> messages;  // oldest first
    friend bool operator==(const Chat&, const Chat&) = default;
};
QUIRN_RECORD(Chat, (messages))

struct Config {
    config::ClientConfig config;
    friend bool operator==(const Config&, const Config&) = default;
};
QUIRN_RECORD(Config, (config))

struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
QUIRN_RECORD(Error, (message))

}  // namespace reply

// The answer to one command, tagged by "kind".
struct IpcReply : json::TaggedUnion<reply::State, reply::Logs, reply::Chat, reply::Config, reply::Error> {
    using State = reply::State;
    using Logs = reply::Logs;
    using Chat = reply::Chat;
    using Config = reply::Config;
    using Error = reply::Error;

    using TaggedUnion::TaggedUnion;

    static constexpr std::string_view kTag = "kind";
    static constexpr std::string_view kName = "IpcReply";
    // The "kind" values, as reply_kind_names() gives them.
    static const std::vector<std::string_view>& tag_values();

    // The "kind" value, e.g. "state".
    std::string_view kind_name() const;
    // The one-line debug form, e.g. Error { message: "Unauthorized" }.
    std::string fmt() const;

    friend bool operator==(const IpcReply&, const IpcReply&) = default;
};

// The "kind" values in declaration order.
const std::vector<std::string_view>& reply_kind_names();

// Compact JSON without a line feed.
std::string to_json(const IpcEndpointInfo& info);
std::string to_json(const IpcRequestEnvelope& envelope);
std::string to_json(const IpcCommand& command);
std::string to_json(const IpcReply& reply);

// Strict reading; errors read "<description> at line L column C".
Result<IpcEndpointInfo> read_endpoint_info(std::string_view text);
Result<IpcRequestEnvelope> read_request(std::string_view text);
Result<IpcCommand> read_command(std::string_view text);
Result<IpcReply> read_reply(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Client

// The longest reply line the client reads, line feed included; a longer one is an invalid reply.
inline constexpr std::size_t kMaxReplyLine = 8 * 1024 * 1024;

struct IpcTiming {
    // Connecting to the worker's port.
    std::chrono::milliseconds connect{2000};
    // The reply line, counted from the end of the request's write.
    std::chrono::milliseconds answer{4000};
};

// Where and how the client reaches the worker; the defaults are the system's.
struct IpcTarget {
    std::filesystem::path endpoint_path;  // empty: win_service::service_ipc_path()
    IpcTiming timing{};
};

// One request: reads the endpoint file, connects to 127.0.0.1 at its port, writes the envelope with its token and
// `command`, reads one reply line. An error reply of the worker is a successful result. Failures: "Service-IPC-Datei
// nicht gefunden" (over the system's error), the endpoint file's reading error, "Service-IPC Timeout", the system's
// connect or write error, "Service-IPC Antwort-Timeout", "Service-IPC Verbindung ohne Antwort geschlossen",
// "Unerwartete Service-Antwort" for a reply line over kMaxReplyLine bytes, the reply's reading error. An endpoint file or folder of another user, or one writable by others, counts as missing.
// Nothing is retried or cached. Runs on a strand (Task::spawn and spawn_detached give one),
// as its time limits race two waits.
boost::asio::awaitable<Result<IpcReply>> call_service_ipc(std::filesystem::path endpoint_path, IpcCommand command,
                                                          IpcTiming timing = {});

// One request whose answer should be the session state. A failed call gives its outermost message, an error reply
// its message unchanged, any other reply "Unerwartete Service-Antwort: <debug form>"; each error has one message.
boost::asio::awaitable<Result<state::SessionSnapshot>> ipc_expect_state(IpcCommand command, IpcTarget target = {});

// The page commands' paths while the application drives the service worker's session: each builds its command,
// makes one call and maps the reply. Errors carry one message, the text the page shows: the outermost message of
// a failed call, the worker's own message of an error reply, or "Unerwartete Service-Antwort: <debug form>".
namespace remote {

using Snapshot = boost::asio::awaitable<Result<state::SessionSnapshot>>;
using ChatLines = boost::asio::awaitable<Result<std::vector<proto::ChatMessage>>>;

// Starting and stopping leave the worker's session as it is: both only fetch its state.
Snapshot start_session(IpcTarget target = {});
Snapshot stop_session(IpcTarget target = {});
Snapshot set_read_only(bool read_only, IpcTarget target = {});
Snapshot respond_session_request(std::string request_id, bool accepted, IpcTarget target = {});
Snapshot disconnect_viewers(IpcTarget target = {});
Snapshot clear_logs(IpcTarget target = {});
Snapshot mark_chat_read(IpcTarget target = {});

// The worker's state, or nullopt on any failure; the caller then shows the in-process state.
boost::asio::awaitable<std::optional<state::SessionSnapshot>> get_state(IpcTarget target = {});
// The worker's log (newest first), or nullopt on a failed call or any reply but a log; the caller then shows the
// in-process log.
boost::asio::awaitable<std::optional<std::vector<state::LogEntry>>> get_logs(IpcTarget target = {});
// The worker's chat history (oldest first).
ChatLines get_chat(IpcTarget target = {});
// Sends `text` unchanged (the worker cleans it) and gives the worker's whole chat history afterwards.
ChatLines send_chat(std::string text, IpcTarget target = {});

}  // namespace remote

}  // namespace quirn::service_ipc

namespace quirn::json {

extern template struct Codec<service_ipc::IpcReply>;

}  // namespace quirn::json
