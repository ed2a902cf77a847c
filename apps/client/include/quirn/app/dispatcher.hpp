// The page commands: names, where they run, and the records of their arguments.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/base/json.hpp"

#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace quirn::app {

// Any JSON object, kept as the page sent it.
struct JsonObject {
    json::Value value;
};

}  // namespace quirn::app

namespace quirn::json {

// Read only: the page's objects are taken in, never written back.
template <>
struct Codec<app::JsonObject> {
    static Fail read(const Value& v, app::JsonObject& out) {
        if (v.kind() != Kind::Object) return invalid_type(v, "a map");
        out.value = v;
        return {};
    }
};

}  // namespace quirn::json

namespace quirn::app {

// The arguments of the commands that take any, named as the page sends them (camelCase keys).
struct StartSessionArgs {
    std::string relayUrl;
    bool readOnly = false;
};
QUIRN_RECORD(StartSessionArgs, (relayUrl, readOnly))

struct SetReadOnlyArgs {
    bool readOnly = false;
};
QUIRN_RECORD(SetReadOnlyArgs, (readOnly))

struct RespondSessionRequestArgs {
    std::string requestId;
    bool accepted = false;
};
QUIRN_RECORD(RespondSessionRequestArgs, (requestId, accepted))

struct SendChatArgs {
    std::string text;
};
QUIRN_RECORD(SendChatArgs, (text))

struct SaveConfigArgs {
    JsonObject next;
};
QUIRN_RECORD(SaveConfigArgs, (next))

struct ServiceActionArgs {
    std::string action;
};
QUIRN_RECORD(ServiceActionArgs, (action))

struct OpenPrivacySettingsArgs {
    std::string kind;
};
QUIRN_RECORD(OpenPrivacySettingsArgs, (kind))

// How a command reads its arguments and runs; defined with the table.
struct CommandBody;

struct CommandSpec {
    std::string_view name;
    bool runs_inline = false;  // answered on the main thread; the others run as tasks
    const CommandBody* body = nullptr;
};

// The 27 commands.
std::span<const CommandSpec> command_table();
// The command of exactly this name, or nullptr.
const CommandSpec* find_command(std::string_view name);

// The shell's argument errors of the command `command`: one argument missing, null or of the wrong type, or
// arguments that are not a JSON object.
Error argument_error(std::string_view command, std::string_view key);
Error arguments_error(std::string_view command);

// Reads the arguments of the command `command` from the call's JSON text. Every member of `Args` is required; each
// is read with the reader's codec from the first object member with its key, in declaration order, and the first
// one missing, null or of the wrong type is the argument error naming its key. Other keys are ignored, and so is a
// repeated key after its first appearance (the whole-record reader would refuse it). A record without members reads
// nothing.
template <json::Record Args>
Result<Args> read_arguments(std::string_view command, std::string_view args_json) {
    using Members = boost::describe::describe_members<Args, boost::describe::mod_public>;
    Args out{};
    if constexpr (boost::mp11::mp_size<Members>::value > 0) {
        auto parsed = json::parse(args_json);
        if (!parsed || parsed->kind() != json::Kind::Object) return arguments_error(command);
        const char* bad = nullptr;
        boost::mp11::mp_for_each<Members>([&](auto d) {
            if (bad) return;
            using F = std::remove_cvref_t<decltype(out.*d.pointer)>;
            const json::Value* v = parsed->find(d.name);
            if (!v || json::Codec<F>::read(*v, out.*d.pointer)) bad = d.name;
        });
        if (bad) return argument_error(command, bad);
    }
    return Result<Args>(boost::system::in_place_value, std::move(out));
}

// The answer of the functions this build does not have yet.
inline constexpr std::string_view kNotAvailable = "Diese Funktion ist in dieser Version nicht verfügbar.";

}  // namespace quirn::app
