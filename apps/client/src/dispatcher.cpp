// The page command dispatcher: the table of commands, one body per command, and the call's way to its answer.
#include "quirn/app/dispatcher.hpp"

#include "quirn/app/application.hpp"
#include "quirn/app/relaunch_commands.hpp"
#include "quirn/app/service_commands.hpp"
#include "quirn/app/session_ops.hpp"
#include "quirn/app/settings_commands.hpp"
#include "quirn/app/update_commands.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/service/win_service.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quirn::app {

namespace asio = boost::asio;

// What the inline commands work with, on the main thread.
struct InlineContext {
    Application& app;
    AppRuntime& rt;
    const SystemCalls& system;
};

// What the task commands work with, on the shared runtime: the application state, the page's events and the
// application's exit, the update check and the install steps, the system calls, timings and the blocking pool.
struct TaskContext {
    AppRuntime rt;
    ShellHandle shell;
    UpdateCheck check_for_update;
    InstallSteps install;
    SystemCalls system;
    Timings timings;
    asio::thread_pool* blocking_pool = nullptr;
};

// A command's runner reads the arguments, runs the body and gives the answer: the JSON text of the value, or the
// error whose outermost message the page is shown. Exactly one of the two is set.
struct CommandBody {
    Result<std::string> (*run_inline)(InlineContext& cx, std::string_view command, std::string_view args_json);
    asio::awaitable<Result<std::string>> (*run_task)(TaskContext cx, std::string_view command,
                                                    std::string_view args_json);
};

namespace {

// The arguments record of a body: its second parameter, or void for a body that takes none.
template <class F>
struct ArgsOf {
    using type = void;
};
template <class R, class C, class A>
struct ArgsOf<R (*)(C, A)> {
    using type = std::remove_cvref_t<A>;
};

// A task body takes the whole TaskContext, or only the AppRuntime.
template <class F>
struct WantsTaskContext : std::false_type {};
template <class R, class... P>
struct WantsTaskContext<R (*)(TaskContext, P...)> : std::true_type {};

template <auto Body>
decltype(auto) context_for(TaskContext& cx) {
    if constexpr (WantsTaskContext<decltype(Body)>::value) {
        return std::move(cx);
    } else {
        return std::move(cx.rt);
    }
}

template <auto Body>
Result<std::string> run_inline(InlineContext& cx, std::string_view command, std::string_view args_json) {
    using Args = typename ArgsOf<decltype(Body)>::type;
    if constexpr (std::is_void_v<Args>) {
        return Body(cx);  // commands without arguments ignore what the page sends
    } else {
        auto args = read_arguments<Args>(command, args_json);
        if (!args) return args.error();
        return Body(cx, *args);
    }
}

// Arguments of awaited calls are named locals moved in (GCC 12 may destroy temporaries of a co_await twice).
template <auto Body>
asio::awaitable<Result<std::string>> run_task(TaskContext cx, std::string_view command, std::string_view args_json) {
    using Args = typename ArgsOf<decltype(Body)>::type;
    if constexpr (std::is_void_v<Args>) {
        co_return co_await Body(context_for<Body>(cx));
    } else {
        auto args = read_arguments<Args>(command, args_json);
        if (!args) co_return args.error();
        Args a = std::move(*args);
        co_return co_await Body(context_for<Body>(cx), std::move(a));
    }
}

template <auto Body>
constexpr CommandBody kInlineBody{&run_inline<Body>, nullptr};
template <auto Body>
constexpr CommandBody kTaskBody{nullptr, &run_task<Body>};

// A table row: the command answered on the main thread, or in a task of its own.
template <auto Body>
constexpr CommandSpec on_main_thread(std::string_view name) {
    return {name, true, &kInlineBody<Body>};
}
template <auto Body>
constexpr CommandSpec in_task(std::string_view name) {
    return {name, false, &kTaskBody<Body>};
}

// The JSON text of a command's value (a plain string would be taken for an error).
Result<std::string> json_value(std::string text) { return {boost::system::in_place_value, std::move(text)}; }

template <class T>
Result<std::string> written(const Result<T>& r) {
    if (!r) return r.error();
    return json_value(json::write(*r));
}

// A value that is never an error.
template <class T>
Result<std::string> written(const T& value) {
    return json_value(json::write(value));
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

// --- the bodies ---------------------------------------------------------------------------------------------
namespace bodies {

using TaskAnswer = asio::awaitable<Result<std::string>>;

// The session operations go to the implementation that the command's start chose (session_ops).
TaskAnswer start_session(AppRuntime rt, StartSessionArgs a) {
    std::unique_ptr<SessionOps> ops = session_ops(rt);
    std::string relay_url = std::move(a.relayUrl);
    auto r = co_await ops->start(std::move(relay_url), a.readOnly);
    co_return written(r);
}

TaskAnswer set_read_only(AppRuntime rt, SetReadOnlyArgs a) {
    std::unique_ptr<SessionOps> ops = session_ops(rt);
    auto r = co_await ops->set_read_only(a.readOnly);
    co_return written(r);
}

TaskAnswer respond_session_request(AppRuntime rt, RespondSessionRequestArgs a) {
    std::unique_ptr<SessionOps> ops = session_ops(rt);
    std::string request_id = std::move(a.requestId);
    auto r = co_await ops->respond_session_request(std::move(request_id), a.accepted);
    co_return written(r);
}

TaskAnswer send_chat(AppRuntime rt, SendChatArgs a) {
    std::unique_ptr<SessionOps> ops = session_ops(rt);
    std::string text = std::move(a.text);
    auto r = co_await ops->send_chat(std::move(text));
    co_return written(r);
}

// An operation without arguments.
template <auto Operation>
TaskAnswer session_op(AppRuntime rt) {
    std::unique_ptr<SessionOps> ops = session_ops(rt);
    auto r = co_await ((*ops).*Operation)();
    co_return written(r);
}

TaskAnswer save_config(TaskContext cx, SaveConfigArgs a) {
    // Read like the settings file: missing keys take their defaults, other keys are ignored.
    config::ClientConfig next;
    if (json::Codec<config::ClientConfig>::read(a.next.value, next)) co_return argument_error("save_config", "next");
    auto r = co_await commands::save_config(std::move(cx.rt), std::move(next), std::move(cx.system));
    co_return written(r);
}

TaskAnswer service_action(TaskContext cx, ServiceActionArgs a) {
    std::string action = std::move(a.action);
    commands::ServiceActionContext sc{std::move(cx.system), cx.timings, cx.blocking_pool, std::move(cx.shell.emit)};
    auto r = co_await commands::service_action(std::move(cx.rt), std::move(action), std::move(sc));
    co_return written(r);
}

commands::RelaunchContext relaunch_context(TaskContext& cx) {
    return {std::move(cx.system), cx.blocking_pool, std::move(cx.shell.request_exit)};
}

TaskAnswer relaunch_app(TaskContext cx) {
    commands::RelaunchContext rc = relaunch_context(cx);
    auto r = co_await commands::relaunch_app(std::move(cx.rt), std::move(rc));
    if (!r) co_return r.error();
    co_return json_value("null");
}

TaskAnswer relaunch_as_admin(TaskContext cx) {
    commands::RelaunchContext rc = relaunch_context(cx);
    auto r = co_await commands::relaunch_as_admin(std::move(cx.rt), std::move(rc));
    if (!r) co_return r.error();
    co_return json_value("null");
}

TaskAnswer check_update_now(TaskContext cx) {
    if (!cx.check_for_update) co_return Error(std::string(kNotAvailable));
    auto r = co_await commands::check_update_now(std::move(cx.rt), std::move(cx.shell.emit),
                                                 std::move(cx.check_for_update));
    co_return written(r);
}

TaskAnswer install_update_now(TaskContext cx) {
    if (!cx.check_for_update || !cx.install.complete()) co_return Error(std::string(kNotAvailable));
    auto r = co_await commands::install_update_now(std::move(cx.rt), std::move(cx.shell),
                                                   std::move(cx.check_for_update), std::move(cx.install));
    if (!r) co_return r.error();
    co_return json_value("null");
}

Result<std::string> get_permissions(InlineContext& cx) { return json_value(json::write(cx.system.check_permissions())); }

Result<std::string> get_update_state(InlineContext& cx) { return json_value(json::write(cx.rt.updater.snapshot())); }

Result<std::string> dismiss_update_notice(InlineContext& cx) {
    return json_value(json::write(app::dismiss_update_notice(cx.rt.updater, cx.app.event_sink())));
}

Result<std::string> close_window_only(InlineContext& cx) {
    // The session is stopped by the final exit, unless the service owns it.
    cx.rt.exit_requested->store(true);
    cx.app.with_shell([](shell::Shell& s) { s.request_exit(0); });
    return json_value("null");
}

Result<std::string> get_service_status(InlineContext& cx) { return json_value(json::write(cx.system.service_status())); }

Result<std::string> open_privacy_settings(InlineContext& cx, const OpenPrivacySettingsArgs& a) {
    auto opened = cx.system.open_privacy_settings(a.kind);
    if (!opened) return opened.error();
    return json_value("null");
}

Result<std::string> request_accessibility(InlineContext& cx) {
    return json_value(json_bool(cx.system.request_accessibility_prompt()));
}

Result<std::string> request_screen_recording(InlineContext& cx) {
    return json_value(json_bool(cx.system.request_screen_recording_prompt()));
}

Result<std::string> dismiss_elevation_request(InlineContext& cx) {
    cx.rt.controller.dismiss_elevation_request();
    return json_value(json::write(cx.rt.controller.snapshot()));
}

}  // namespace bodies

// In the order of the lengths of the names.
constexpr CommandSpec kCommands[] = {
    in_task<bodies::session_op<&SessionOps::get_logs>>("get_logs"),
    in_task<bodies::session_op<&SessionOps::get_chat>>("get_chat"),
    in_task<bodies::session_op<&SessionOps::get_state>>("get_state"),
    in_task<bodies::send_chat>("send_chat"),
    in_task<bodies::session_op<&SessionOps::get_config>>("get_config"),
    in_task<bodies::session_op<&SessionOps::clear_logs>>("clear_logs"),
    in_task<bodies::save_config>("save_config"),
    in_task<bodies::relaunch_app>("relaunch_app"),
    in_task<bodies::session_op<&SessionOps::stop>>("stop_session"),
    in_task<bodies::start_session>("start_session"),
    in_task<bodies::set_read_only>("set_read_only"),
    in_task<bodies::session_op<&SessionOps::mark_chat_read>>("mark_chat_read"),
    in_task<bodies::service_action>("service_action"),
    on_main_thread<bodies::get_permissions>("get_permissions"),
    on_main_thread<bodies::get_update_state>("get_update_state"),
    in_task<bodies::check_update_now>("check_update_now"),
    on_main_thread<bodies::close_window_only>("close_window_only"),
    in_task<bodies::relaunch_as_admin>("relaunch_as_admin"),
    in_task<bodies::session_op<&SessionOps::disconnect_viewers>>("disconnect_viewers"),
    on_main_thread<bodies::get_service_status>("get_service_status"),
    in_task<bodies::install_update_now>("install_update_now"),
    on_main_thread<bodies::dismiss_update_notice>("dismiss_update_notice"),
    in_task<bodies::respond_session_request>("respond_session_request"),
    on_main_thread<bodies::open_privacy_settings>("cmd_open_privacy_settings"),
    on_main_thread<bodies::request_accessibility>("cmd_request_accessibility"),
    on_main_thread<bodies::dismiss_elevation_request>("dismiss_elevation_request"),
    on_main_thread<bodies::request_screen_recording>("cmd_request_screen_recording"),
};

constexpr std::size_t kShortestName = 8;
constexpr std::size_t kLongestName = 28;

void answer(shell::Resolver& resolver, Result<std::string> out) {
    if (out) {
        resolver.resolve(std::move(*out));
    } else {
        resolver.reject(out.error().outermost());
    }
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
    if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

Error argument_error(std::string_view command, std::string_view key) {
    return Error(fmt::format("Ungültiges Argument `{}` für den Befehl `{}`.", key, command));
}

Error arguments_error(std::string_view command) {
    return Error(fmt::format("Ungültige Argumente für den Befehl `{}`.", command));
}

// --- the dispatcher of the application ---------------------------------------------------------------------

struct Application::Call {
    const CommandSpec* spec = nullptr;
    std::string args_json;
    shell::Resolver resolver;
};

bool Application::on_command(shell::PageCall& page_call) {
    const CommandSpec* spec = find_command(page_call.name);
    if (!spec) return false;
    auto call = std::make_shared<Call>();
    call->spec = spec;
    call->args_json = std::move(page_call.args_json);
    call->resolver = std::move(page_call.resolver);
    if (spec->runs_inline) {
        InlineContext cx{*this, rt_, options_.system};
        answer(call->resolver, spec->body->run_inline(cx, spec->name, call->args_json));
        return true;
    }
    async::spawn_detached(executor_, run_call(std::move(call)));
    return true;
}

// The resolver travels with the task: should the task be dropped before it answers (the runtime stops at exit),
// the resolver's end answers the page with an error.
asio::awaitable<void> Application::run_call(std::shared_ptr<Call> call) {
    auto self = shared_from_this();
    TaskContext cx{rt_, shell_handle(), options_.check_for_update, options_.install, options_.system, options_.timings,
                   options_.blocking_pool};
    Result<std::string> out = co_await call->spec->body->run_task(std::move(cx), call->spec->name, call->args_json);
    answer(call->resolver, std::move(out));
}

}  // namespace quirn::app
