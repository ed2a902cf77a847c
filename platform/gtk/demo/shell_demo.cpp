// Runs the window shell with the embedded page and answers the page's start-up commands with fixed values.
// For the smoke test only: it checks the window, the page bridge in both directions and the exit path.
//
// With --probe it serves the probe page of demo/probe instead, which checks the shell from inside the web view
// and reports each result as a log line "probe result name=... ok=...".
//
// With --reject-permissions the permission query fails, so the page writes a console warning (this checks
// that the page's console reaches the log).
//
// SIGTERM or SIGINT asks the shell to exit with code 0. Like the application, the first exit or close request
// is held back and asked again shortly after from another thread.

#include "quirn/app/assets.hpp"
#include "quirn/base/json.hpp"
#include "quirn/platform/gtk_shell.hpp"

#include <glib-unix.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

using quirn::shell::PageCall;
using quirn::shell::Shell;

const std::string idle_state =
    R"({"phase":"idle","relay_url":"https://relay.quirn.test","session_code":null,"session_id":null,)"
    R"("viewer_url":null,"ttl_secs":null,"active_viewers":0,"pending_request":null,"read_only":true,)"
    R"("auto_accept":false,"audio_enabled":true,"elevated":false,"elevation_requested":false,"displays":[],)"
    R"("selected_display":0,"quality_preset":"sharp","last_error":null,"error_count":0,"unread_chat_count":0})";

const std::string connected_state =
    R"({"phase":"connected","relay_url":"https://relay.quirn.test","session_code":"482 913 775",)"
    R"("session_id":"demo","viewer_url":null,"ttl_secs":3600,"active_viewers":0,"pending_request":null,)"
    R"("read_only":true,"auto_accept":false,"audio_enabled":true,"elevated":false,"elevation_requested":false,)"
    R"("displays":[],"selected_display":0,"quality_preset":"sharp","last_error":null,"error_count":0,)"
    R"("unread_chat_count":0})";

// Steps the demo takes a little later from another thread, as the application's tasks do. The exit handler stops
// and joins them, so none reaches for the shell once it is gone.
class LaterSteps {
public:
    void after(std::chrono::milliseconds delay, std::function<void()> step) {
        const std::lock_guard lock(mutex_);
        if (ended_) return;
        threads_.emplace_back([this, delay, step = std::move(step)](std::stop_token stop) {
            {
                std::unique_lock waiting(mutex_);
                wake_.wait_for(waiting, stop, delay, [] { return false; });
            }
            if (!stop.stop_requested()) step();
        });
    }

    void end() {
        std::vector<std::jthread> threads;
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
            threads.swap(threads_);
        }
        threads.clear();  // each asks its thread to stop and joins it
    }

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<std::jthread> threads_;
    bool ended_ = false;
};

LaterSteps later;

const std::map<std::string, std::string, std::less<>> answers = {
    {"get_state", idle_state},
    {"mark_chat_read", idle_state},
    {"get_config",
     R"({"relay_url":null,"auto_accept":false,"default_allow_control":false,"audio_enabled":true,"auto_update":true,"autostart":false})"},
    {"get_update_state",
     R"({"phase":"idle","current_version":"0.5.2","latest_version":null,"notes":null,"progress_percent":0,"error":null})"},
    {"get_service_status", R"("not_supported")"},
    {"get_permissions", R"({"platform":"macos","screen_recording":true,"accessibility":true,"needs_setup":false})"},
    {"get_logs", "[]"},
    {"get_chat", "[]"},
};

Shell* demo_shell = nullptr;
bool reject_permissions = false;

std::string read_probe_file(const char* name) {
    std::ifstream in(std::string(QUIRN_PROBE_DIR) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The probe page's own commands.
bool probe_command(PageCall& call) {
    if (call.name == "probe_result") {
        // The arguments' key order is not kept on the way from the page: look the fields up.
        const auto args = quirn::json::parse(call.args_json);
        const auto* name = args ? args->find("name") : nullptr;
        const auto* ok = args ? args->find("ok") : nullptr;
        const auto* detail = args ? args->find("detail") : nullptr;
        spdlog::info("probe result name={} ok={} detail={}", name ? name->text() : "?",
                     ok && ok->kind() == quirn::json::Kind::Bool && ok->boolean(), detail ? detail->text() : "");
        call.resolver.resolve("null");
    } else if (call.name == "probe_echo") {
        call.resolver.resolve(call.args_json);
    } else if (call.name == "probe_from_thread") {
        std::thread([resolver = std::move(call.resolver)]() mutable { resolver.resolve("42"); }).detach();
    } else if (call.name == "probe_drop") {
        std::thread([resolver = std::move(call.resolver)] {}).detach();  // dropped unanswered on another thread
    } else if (call.name == "probe_not_json") {
        call.resolver.resolve("not json");
    } else if (call.name == "probe_emit") {
        call.resolver.resolve("null");
        demo_shell->emit("probe-event", "{\"text\":\"\u00e4\\\"</script>\u2028\",\"n\":7}");
    } else {
        return false;
    }
    return true;
}
std::atomic<bool> exit_requested{false};

gboolean on_signal(gpointer) {
    spdlog::info("demo got a termination signal");
    if (demo_shell) demo_shell->request_exit(0);
    return G_SOURCE_CONTINUE;
}

// Holds the first request back and asks again from another thread, as the application does after its stop.
bool hold_back_first() {
    if (exit_requested.exchange(true)) return false;
    later.after(std::chrono::milliseconds(500), [] { demo_shell->request_exit(0); });
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool probe = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--reject-permissions") reject_permissions = true;
        if (std::string_view(argv[i]) == "--probe") probe = true;
    }
    auto context = quirn::app::embedded_app_context();
    if (probe) {
        static const std::string page = read_probe_file("index.html");
        static const std::string script = read_probe_file("probe.js");
        context.assets = [](std::string_view path) -> std::optional<quirn::shell::Asset> {
            if (path == "/probe.js") return quirn::shell::Asset{script, "text/javascript"};
            return quirn::shell::Asset{page, "text/html"};
        };
    }
    quirn::shell::Handlers handlers;
    handlers.setup = [&context](Shell& shell) -> quirn::Result<void> {
        demo_shell = &shell;
        g_unix_signal_add(SIGTERM, on_signal, nullptr);
        g_unix_signal_add(SIGINT, on_signal, nullptr);
        return shell.create_tray({"main-tray",
                                  {{"show", "Fenster anzeigen", true}, {"quit", "Fenster schließen", true}},
                                  "Quirn Support · Getrennt",
                                  context.icon_png});
    };
    handlers.on_command = [probe](PageCall& call) {
        if (probe) return probe_command(call);
        const auto it = answers.find(call.name);
        if (it == answers.end()) return false;
        spdlog::info("demo answered command={}", call.name);
        if (reject_permissions && call.name == "get_permissions") {
            call.resolver.reject("Berechtigungen konnten nicht gelesen werden");
            return true;
        }
        if (call.name == "get_config") {
            // Answered from another thread, as the application's tasks do.
            std::thread([resolver = std::move(call.resolver), value = it->second]() mutable {
                resolver.resolve(value);
            }).detach();
            return true;
        }
        call.resolver.resolve(it->second);
        if (call.name == "get_state") {
            later.after(std::chrono::milliseconds(300), [] {
                demo_shell->emit("session-state", connected_state);
                demo_shell->set_tray_tooltip("Quirn Support · Bereit · Code 482 913 775");
                spdlog::info("demo emitted event=session-state");
            });
        }
        return true;
    };
    handlers.on_close_requested = [](std::string_view) { return hold_back_first(); };
    handlers.on_exit_requested = [](std::optional<int>) { return hold_back_first(); };
    handlers.on_exit = [] {
        later.end();
        spdlog::info("demo exit ran");
    };
    handlers.on_tray_menu = [](std::string_view id) {
        spdlog::info("demo tray item id={}", id);
        if (id == "show") demo_shell->show_window("main");
        if (id == "quit") demo_shell->request_exit(0);
    };
    return quirn::shell::run_gtk_shell(context, std::move(handlers));
}
