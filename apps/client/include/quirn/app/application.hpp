// The desktop application as the window shell sees it: the setup step, the page command dispatcher, the tray,
// window and exit handlers, and the background tasks on the shared runtime.
#pragma once

#include "quirn/app/app_runtime.hpp"
#include "quirn/app/update_commands.hpp"
#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/error.hpp"
#include "quirn/platform/shell.hpp"
#include "quirn/host/permissions.hpp"
#include "quirn/service/win_service.hpp"
#include "quirn/tunnel/tunnel_shared.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::app {

// What the start-up hands to the setup step besides the application state.
struct StartValues {
    std::string relay_url;
    bool read_only = true;
    bool auto_accept = false;
    bool audio_enabled = true;
    std::optional<std::string> just_updated;
};

struct Timings {
    // The permission watcher's pause while setup is needed, and once both permissions are granted.
    std::chrono::milliseconds permission_poll_needs_setup{1500};
    std::chrono::milliseconds permission_poll_granted{5000};
    // The longest the final exit blocks the main thread for the session's stop.
    std::chrono::milliseconds final_stop_limit{30000};
    // The update task's first check after the start, and the period of its later checks.
    std::chrono::milliseconds first_update_check{1200};
    std::chrono::milliseconds update_check_period{1800 * 1000};
    // After a successful service operation: at most this many status readings, this far apart.
    int service_status_readings = 48;
    std::chrono::milliseconds service_status_poll{250};
};

// The system calls the application makes; tests replace them.
struct SystemCalls {
    std::function<permissions::PermissionStatus()> check_permissions = permissions::check_permissions;
    std::function<bool()> request_accessibility_prompt = permissions::request_accessibility_prompt;
    std::function<bool()> request_screen_recording_prompt = permissions::request_screen_recording_prompt;
    std::function<Result<void>(std::string_view)> open_privacy_settings = permissions::open_privacy_settings;
    // Whether the setup step watches SIGINT and SIGTERM.
    bool watch_signals = true;

    // What save_config switches and writes: the login item and the settings file.
    std::function<Result<void>(bool)> set_autostart_enabled;
    std::function<Result<void>(const config::ClientConfig&)> save_client_config = config::save_client_config;
    // The service operations (run on the blocking pool) and the service status; on macOS the operations fail at
    // once and the status is always "not_supported".
    std::function<Result<void>(std::string_view, const std::vector<std::string>&)> run_elevated_service_command =
        win_service::run_elevated_service_command;
    std::function<win_service::ServiceStatus()> service_status = [] { return win_service::ServiceStatus::NotSupported; };
    std::function<Result<void>(std::string_view, bool, std::string_view)> relaunch_elevated;
    // The running executable and the start of the relaunch shell (standard streams on the null device, not
    // waited for).
    std::function<Result<std::filesystem::path>()> executable_path;
    std::function<Result<void>(const std::vector<std::string>&)> spawn_detached;

    SystemCalls();
};

class Application : public std::enable_shared_from_this<Application> {
public:
    struct Options {
        Timings timings;
        SystemCalls system;
        // The application's default window icon, shown by the tray when there is one.
        std::optional<std::string> tray_icon_png;
        // The update check of the update commands and tasks, and the steps of an install. Without them the update
        // commands answer that the function is not available, and without both the update tasks do not run.
        UpdateCheck check_for_update;
        InstallSteps install;
        // The shared runtime's blocking pool; without one, blocking work runs in the command's own task.
        boost::asio::thread_pool* blocking_pool = nullptr;
    };

    // `executor` is the shared runtime's; `update_trigger` the receiving end of the update-trigger channel.
    static std::shared_ptr<Application> create(AppRuntime runtime, StartValues start, boost::asio::any_io_executor executor,
                                               std::optional<async::MpscReceiver<tunnel::Signal>> update_trigger,
                                               Options options);

    // The handlers to register with the window shell; each keeps the application alive.
    shell::Handlers handlers();

    // Handlers (main thread).
    Result<void> setup(shell::Shell& shell);
    bool on_command(shell::PageCall& call);
    bool on_close_requested(std::string_view label);
    bool on_exit_requested(std::optional<int> code);
    void on_exit();
    void on_tray_menu(std::string_view item_id);
    void on_tray_event(const shell::TrayEvent& event);

    const AppRuntime& runtime() const { return rt_; }
    const StartValues& start_values() const { return start_; }
    boost::asio::any_io_executor executor() const { return executor_; }

    // Pushes an event to the page; dropped when no shell is attached. Any thread.
    void emit(std::string_view event, std::string payload_json);
    EventSink event_sink();
    // The page's events and the application's exit, for the install routine.
    ShellHandle shell_handle();
    // Runs fn with the shell when one is attached. Any thread; fn must not wait.
    void with_shell(const std::function<void(shell::Shell&)>& fn);
    // Forgets the shell; later window, tray and event requests are dropped.
    void detach_shell();

private:
    Application(AppRuntime runtime, StartValues start, boost::asio::any_io_executor executor,
                std::optional<async::MpscReceiver<tunnel::Signal>> update_trigger, Options options);

    void show_main_window();
    // Stops the session unless the service owns it, then asks the shell to exit with code 0.
    void spawn_stop_and_exit();
    bool hold_back_first_request();

    // Background tasks.
    boost::asio::awaitable<void> forward_session_state();
    boost::asio::awaitable<void> watch_signals();
    boost::asio::awaitable<void> initial_start();
    boost::asio::awaitable<void> watch_permissions(permissions::PermissionStatus last_seen);
    boost::asio::awaitable<void> stop_and_exit();
    boost::asio::awaitable<void> listen_for_update_requests(async::MpscReceiver<tunnel::Signal> requests);
    boost::asio::awaitable<void> check_for_updates();
    boost::asio::awaitable<Result<void>> install(AvailableUpdate update);

    // The dispatcher's asynchronous side: one task per call, which answers it.
    struct Call;
    boost::asio::awaitable<void> run_call(std::shared_ptr<Call> call);

    AppRuntime rt_;
    StartValues start_;
    boost::asio::any_io_executor executor_;
    std::optional<async::MpscReceiver<tunnel::Signal>> update_trigger_;
    Options options_;

    std::recursive_mutex shell_mutex_;  // held while the shell is used; never across a wait
    shell::Shell* shell_ = nullptr;
};

}  // namespace quirn::app
