// The page command dispatcher: the table of commands, argument reading, and the bodies of the inline commands.
#include "quirn/app/dispatcher.hpp"

#include "quirn/app/application.hpp"
#include "quirn/app/session_commands.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/service/win_service.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quirn::app {

namespace asio = boost::asio;

namespace {

constexpr ArgSpec kRelayUrl{"relayUrl", ArgKind::String};
constexpr ArgSpec kReadOnly{"readOnly", ArgKind::Boolean};
constexpr ArgSpec kRequestId{"requestId", ArgKind::String};
constexpr ArgSpec kAccepted{"accepted", ArgKind::Boolean};
constexpr ArgSpec kText{"text", ArgKind::String};
constexpr ArgSpec kNext{"next", ArgKind::Object};
constexpr ArgSpec kAction{"action", ArgKind::String};
constexpr ArgSpec kKind{"kind", ArgKind::String};

// In the order of the lengths of the names.
constexpr CommandSpec kCommands[] = {
    {"get_logs", Command::GetLogs, false, {}, 0},
    {"get_chat", Command::GetChat, false, {}, 0},
    {"get_state", Command::GetState, false, {}, 0},
    {"send_chat", Command::SendChat, false, {kText}, 1},
    {"get_config", Command::GetConfig, false, {}, 0},
    {"clear_logs", Command::ClearLogs, false, {}, 0},
    {"save_config", Command::SaveConfig, false, {kNext}, 1},
    {"relaunch_app", Command::RelaunchApp, false, {}, 0},
    {"stop_session", Command::StopSession, false, {}, 0},
    {"start_session", Command::StartSession, false, {kRelayUrl, kReadOnly}, 2},
    {"set_read_only", Command::SetReadOnly, false, {kReadOnly}, 1},
    {"mark_chat_read", Command::MarkChatRead, false, {}, 0},
    {"service_action", Command::ServiceAction, false, {kAction}, 1},
    {"get_permissions", Command::GetPermissions, true, {}, 0},
    {"get_update_state", Command::GetUpdateState, true, {}, 0},
    {"check_update_now", Command::CheckUpdateNow, false, {}, 0},
    {"close_window_only", Command::CloseWindowOnly, true, {}, 0},
    {"relaunch_as_admin", Command::RelaunchAsAdmin, false, {}, 0},
    {"disconnect_viewers", Command::DisconnectViewers, false, {}, 0},
    {"get_service_status", Command::GetServiceStatus, true, {}, 0},
    {"install_update_now", Command::InstallUpdateNow, false, {}, 0},
    {"dismiss_update_notice", Command::DismissUpdateNotice, true, {}, 0},
    {"respond_session_request", Command::RespondSessionRequest, false, {kRequestId, kAccepted}, 2},
    {"cmd_open_privacy_settings", Command::OpenPrivacySettings, true, {kKind}, 1},
    {"cmd_request_accessibility", Command::RequestAccessibility, true, {}, 0},
    {"dismiss_elevation_request", Command::DismissElevationRequest, true, {}, 0},
    {"cmd_request_screen_recording", Command::RequestScreenRecording, true, {}, 0},
};

constexpr std::size_t kShortestName = 8;
constexpr std::size_t kLongestName = 28;

bool has_kind(const json::Value& v, ArgKind kind) {
    switch (kind) {
    case ArgKind::String: return v.kind == json::Kind::String;
    case ArgKind::Boolean: return v.kind == json::Kind::Bool;
    case ArgKind::Object: return v.kind == json::Kind::Object;
    }
    return false;
}

Error argument_error(const CommandSpec& spec, std::string_view key) {
    return Error(fmt::format("Ungültiges Argument `{}` für den Befehl `{}`.", key, spec.name));
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
    if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

Result<std::vector<json::Value>> read_arguments(const CommandSpec& spec, std::string_view args_json) {
    std::vector<json::Value> out;
    if (spec.arg_count == 0) return out;  // commands without arguments ignore what the page sends
    auto parsed = json::parse(args_json);
    if (!parsed || parsed->kind != json::Kind::Object)
        return Error(fmt::format("Ungültige Argumente für den Befehl `{}`.", spec.name));
    for (std::size_t i = 0; i < spec.arg_count; ++i) {
        const ArgSpec& arg = spec.args[i];
        const json::Value* v = parsed->find(arg.key);
        if (!v || !has_kind(*v, arg.kind)) return argument_error(spec, arg.key);
        out.push_back(*v);
    }
    return out;
}

// --- the dispatcher of the application ---------------------------------------------------------------------

struct Application::Call {
    const CommandSpec* spec = nullptr;
    std::string args_json;
    shell::Resolver resolver;
    std::vector<json::Value> args;
};

bool Application::on_command(shell::PageCall& page_call) {
    const CommandSpec* spec = find_command(page_call.name);
    if (!spec) return false;
    auto call = std::make_shared<Call>();
    call->spec = spec;
    call->args_json = std::move(page_call.args_json);
    call->resolver = std::move(page_call.resolver);
    if (spec->runs_inline) {
        auto args = read_arguments(*spec, call->args_json);
        if (!args) {
            call->resolver.reject(args.error().outermost());
            return true;
        }
        call->args = std::move(*args);
        run_inline(*call);
        return true;
    }
    async::spawn_detached(executor_, run_call(std::move(call)));
    return true;
}

// The resolver travels with the task: should the task be dropped before it answers (the runtime stops at exit),
// the resolver's end answers the page with an error.
asio::awaitable<void> Application::run_call(std::shared_ptr<Call> call) {
    auto self = shared_from_this();
    auto args = read_arguments(*call->spec, call->args_json);
    if (!args) {
        call->resolver.reject(args.error().outermost());
        co_return;
    }
    call->args = std::move(*args);
    Result<std::string> out = co_await run_async_body(*call);
    if (out) {
        call->resolver.resolve(std::move(*out));
    } else {
        call->resolver.reject(out.error().outermost());
    }
}

namespace {
// The JSON text of a command's value (a plain string would be taken for an error).
Result<std::string> json_value(std::string text) { return {boost::system::in_place_value, std::move(text)}; }

template <class T>
Result<std::string> written(const Result<T>& r) {
    if (!r) return r.error();
    return json_value(json::write(*r));
}
}  // namespace

// Arguments of awaited calls are named locals moved in (GCC 12 may destroy temporaries of a co_await twice).
asio::awaitable<Result<std::string>> Application::run_async_body(const Call& call) {
    const auto& a = call.args;
    AppRuntime rt = rt_;
    switch (call.spec->command) {
    case Command::StartSession: {
        std::string relay_url = a[0].text;
        auto r = co_await commands::start_session(std::move(rt), std::move(relay_url), a[1].boolean);
        co_return written(r);
    }
    case Command::StopSession: {
        auto r = co_await commands::stop_session(std::move(rt));
        co_return written(r);
    }
    case Command::SetReadOnly: {
        auto r = co_await commands::set_read_only(std::move(rt), a[0].boolean);
        co_return written(r);
    }
    case Command::RespondSessionRequest: {
        std::string request_id = a[0].text;
        auto r = co_await commands::respond_session_request(std::move(rt), std::move(request_id), a[1].boolean);
        co_return written(r);
    }
    case Command::DisconnectViewers: {
        auto r = co_await commands::disconnect_viewers(std::move(rt));
        co_return written(r);
    }
    case Command::GetState: {
        auto r = co_await commands::get_state(std::move(rt));
        co_return json_value(json::write(r));
    }
    case Command::GetLogs: {
        auto r = co_await commands::get_logs(std::move(rt));
        co_return json_value(json::write(r));
    }
    case Command::ClearLogs: {
        auto r = co_await commands::clear_logs(std::move(rt));
        co_return written(r);
    }
    case Command::GetChat: {
        auto r = co_await commands::get_chat(std::move(rt));
        co_return written(r);
    }
    case Command::SendChat: {
        std::string text = a[0].text;
        auto r = co_await commands::send_chat(std::move(rt), std::move(text));
        co_return written(r);
    }
    case Command::MarkChatRead: {
        auto r = co_await commands::mark_chat_read(std::move(rt));
        co_return written(r);
    }
    case Command::GetConfig: {
        auto r = co_await commands::get_config(std::move(rt));
        co_return json_value(json::write(r));
    }
    // Not part of this build yet: settings, service action, relaunch and the update commands.
    default: break;
    }
    co_return Error(std::string(kNotAvailable));
}

void Application::run_inline(Call& call) {
    auto& resolver = call.resolver;
    switch (call.spec->command) {
    case Command::GetPermissions: resolver.resolve(json::write(options_.system.check_permissions())); return;
    case Command::GetUpdateState: resolver.resolve(json::write(rt_.updater.snapshot())); return;
    case Command::DismissUpdateNotice:
        resolver.resolve(json::write(dismiss_update_notice(rt_.updater, event_sink())));
        return;
    case Command::CloseWindowOnly:
        // The session is stopped by the final exit, unless the service owns it.
        rt_.exit_requested->store(true);
        with_shell([](shell::Shell& s) { s.request_exit(0); });
        resolver.resolve("null");
        return;
    case Command::GetServiceStatus: resolver.resolve(json::write(win_service::ServiceStatus::NotSupported)); return;
    case Command::OpenPrivacySettings: {
        auto opened = options_.system.open_privacy_settings(call.args[0].text);
        if (opened) {
            resolver.resolve("null");
        } else {
            resolver.reject(opened.error().outermost());
        }
        return;
    }
    case Command::RequestAccessibility:
        resolver.resolve(json_bool(options_.system.request_accessibility_prompt()));
        return;
    case Command::RequestScreenRecording:
        resolver.resolve(json_bool(options_.system.request_screen_recording_prompt()));
        return;
    case Command::DismissElevationRequest:
        rt_.controller.dismiss_elevation_request();
        resolver.resolve(json::write(rt_.controller.snapshot()));
        return;
    default: break;
    }
    resolver.reject(std::string(kNotAvailable));
}

}  // namespace quirn::app
