// The service IPC records: their names and JSON forms. The client is in service_ipc_client.cpp.
#include "quirn/service/service_ipc.hpp"

#include <array>

namespace quirn::service_ipc {

namespace {

// Indexed by the active alternative's index in IpcCommand's variant, so each name must sit at the
// same position as its alternative. A list longer than kVariants fails to compile, but a shorter
// one compiles and leaves empty names at the end.
constexpr std::array<std::string_view, IpcCommand::kVariants> kOpNames = {
    "get_state",          "get_config",          "get_logs",       "clear_logs",
    "set_read_only",      "set_auto_accept",     "set_audio_enabled", "respond_session_request",
    "disconnect_viewers", "save_service_config", "trigger_update", "get_chat",
    "send_chat",          "mark_chat_read"};

// Same positional rule for IpcReply: each name's place is the index of its alternative in the
// reply variant.
constexpr std::array<std::string_view, IpcReply::kVariants> kKindNames = {"state", "logs", "chat", "config", "error"};

}  // namespace

const std::vector<std::string_view>& command_op_names() {
    // Built once on the first call and returned by reference, so callers may keep the reference
    // for the life of the program.
    static const std::vector<std::string_view> names(kOpNames.begin(), kOpNames.end());
    return names;
}

const std::vector<std::string_view>& reply_kind_names() {
    static const std::vector<std::string_view> names(kKindNames.begin(), kKindNames.end());
    return names;
}

// The tag lists are the same vectors that command_op_names and reply_kind_names return, so both
// lookups always agree.
const std::vector<std::string_view>& IpcCommand::tag_values() { return command_op_names(); }
const std::vector<std::string_view>& IpcReply::tag_values() { return reply_kind_names(); }

// Looks the name up by the index of the alternative now held. The array's size is kVariants, so
// this relies on that constant matching the variant's alternative count.
std::string_view IpcCommand::op_name() const { return kOpNames[value.index()]; }
std::string_view IpcReply::kind_name() const { return kKindNames[value.index()]; }
std::string IpcReply::fmt() const { return json::debug(*this); }

std::string to_json(const IpcEndpointInfo& info) { return json::write(info); }
std::string to_json(const IpcRequestEnvelope& envelope) { return json::write(envelope); }
std::string to_json(const IpcCommand& command) { return json::write(command); }
std::string to_json(const IpcReply& reply) { return json::write(reply); }

// Each reader parses the whole text as one record and returns the parse failure as the Result's
// error.
Result<IpcEndpointInfo> read_endpoint_info(std::string_view text) { return json::read<IpcEndpointInfo>(text); }
Result<IpcRequestEnvelope> read_request(std::string_view text) { return json::read<IpcRequestEnvelope>(text); }
Result<IpcCommand> read_command(std::string_view text) { return json::read<IpcCommand>(text); }
Result<IpcReply> read_reply(std::string_view text) { return json::read<IpcReply>(text); }

}  // namespace quirn::service_ipc

// Explicit instantiation: the JSON codecs of both tagged types are compiled in this translation
// unit.
template struct quirn::json::Codec<quirn::service_ipc::IpcCommand>;
template struct quirn::json::Codec<quirn::service_ipc::IpcReply>;
