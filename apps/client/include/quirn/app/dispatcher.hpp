// The page commands: names, arguments and where they run.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/base/json.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quirn::app {

enum class Command : std::uint8_t {
    GetLogs, GetChat, GetState, SendChat, GetConfig, ClearLogs, SaveConfig, RelaunchApp, StopSession, StartSession,
    SetReadOnly, MarkChatRead, ServiceAction, GetPermissions, GetUpdateState, CheckUpdateNow, CloseWindowOnly,
    RelaunchAsAdmin, DisconnectViewers, GetServiceStatus, InstallUpdateNow, DismissUpdateNotice,
    RespondSessionRequest, OpenPrivacySettings, RequestAccessibility, DismissElevationRequest,
    RequestScreenRecording,
};

enum class ArgKind : std::uint8_t { String, Boolean, Object };

struct ArgSpec {
    std::string_view key;  // camelCase, as the page sends it
    ArgKind kind = ArgKind::String;
};

struct CommandSpec {
    std::string_view name;
    Command command;
    bool runs_inline = false;  // answered on the main thread; the others run as tasks
    std::array<ArgSpec, 2> args{};
    std::size_t arg_count = 0;
};

// The 27 commands.
std::span<const CommandSpec> command_table();
// The command of exactly this name, or nullptr.
const CommandSpec* find_command(std::string_view name);

// Reads the arguments of `spec` from the call's JSON object, in the order `spec` lists them. A missing or mistyped
// argument is the shell's argument error.
Result<std::vector<json::Value>> read_arguments(const CommandSpec& spec, std::string_view args_json);

// The answer of the functions this build does not have yet.
inline constexpr std::string_view kNotAvailable = "Diese Funktion ist in dieser Version nicht verfügbar.";

}  // namespace quirn::app
