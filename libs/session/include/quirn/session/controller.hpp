// The handle to the one support session of a process: published state, session log, chat history,
// update trigger, and the slot of the running session.
#pragma once

#include "quirn/base/async/async_mutex.hpp"
#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/base/async/watch.hpp"
#include "quirn/base/error.hpp"
#include "quirn/proto/control.hpp"
#include "quirn/proto/records.hpp"
#include "quirn/state/state.hpp"
#include "quirn/engine/telk_proc.hpp"
#include "quirn/tunnel/tunnel.hpp"
#include "quirn/tunnel/tunnel_shared.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::controller {

// Capacities of the session's channels.
inline constexpr std::size_t kEngineExitQueueCapacity = 4;
inline constexpr std::size_t kControlQueueCapacity = 32;
inline constexpr std::size_t kDisplaySwitchQueueCapacity = 8;
inline constexpr std::size_t kQualitySwitchQueueCapacity = 8;
inline constexpr std::size_t kUpdateTriggerCapacity = 4;

inline constexpr std::size_t kMaxLogEntries = 100;
inline constexpr std::size_t kMaxChatMessages = 100;
inline constexpr std::size_t kMaxChatChars = 1000;
// The longest chat text kept from the relay, in characters; a longer one is cut and ends with "…". The sender's
// name is cut at state::kMaxSupporterNameChars.
inline constexpr std::size_t kMaxReceivedChatChars = 4000;

// The record of the running session: its engine and the controller's ends of the session's channels.
// Dropping it kills the engine and closes the five watches and the control queue; the supervisor's
// task is not stopped by the drop.
struct ActiveSession {
    std::optional<telk_proc::ManagedTelk> engine;  // set for every started session
    telk_proc::TelkLaunchConfig launch;            // what the running engine was started with
    telk_proc::ExitSender exit_tx;                 // engine-exit queue; every engine of the session gets a copy
    std::shared_ptr<tunnel::LocalTarget> local_target;
    async::WatchSender<bool> read_only_tx;
    async::WatchSender<bool> auto_accept_tx;
    async::MpscSender<proto::ControlMsg> control_tx;
    async::WatchSender<tunnel::DisplayState> display_tx;
    async::WatchSender<proto::QualityPreset> quality_tx;
    async::WatchSender<tunnel::ShutdownMode> shutdown_tx;
    async::Task supervisor;
};

// Timing of the session lifecycle; the defaults are the system's values, tests shrink them.
struct SessionTimings {
    telk_proc::TelkTimings telk;
    tunnel::Timing tunnel;
    std::chrono::milliseconds supervisor_stop_wait{2000};  // a stop waits this long before aborting the supervisor
    std::chrono::milliseconds display_refresh{5000};
    std::chrono::milliseconds recovery_step{3000};          // waits before recovery attempts: 3, 6, 9, 12, 12 ... s
    std::chrono::milliseconds recovery_max_wait{12000};
    int recovery_attempts = 20;
};

struct ControllerOptions {
    // Where host facts, the device identifier and the tunnel's blocking calls run; none: on the calling thread.
    boost::asio::thread_pool* blocking_pool = nullptr;
    SessionTimings timings;
};

// How an engine's own exit is shown to the user.
struct TelkExitReport {
    std::string summary;
    state::LogLevel level = state::LogLevel::Error;
    std::string detail;
};

// Sleeping or disconnected display (warning) or any other end (error), with the exit status and stderr tail.
TelkExitReport classify_telk_exit(const telk_proc::TelkUnexpectedExit& exit);

// What a session is started with.
struct SessionStart {
    std::string relay_url;
    std::string file_transfers = "upload,download";  // what the engine lets the supporter transfer
    std::optional<std::string> telk_bin;              // the engine program; none: the one beside this program
    bool read_only = false;
    bool auto_accept = false;
    bool audio_enabled = true;

    // The session `snapshot` shows, started again with the same relay and switches (the default transfers and
    // engine): after a failed install, a failed worker update, saved service settings.
    static SessionStart from(const state::SessionSnapshot& snapshot);
};

// The controller's session slot: an asynchronous lock over the optional running session.
struct SessionSlot {
    async::AsyncMutex lock;
    std::optional<ActiveSession> session;  // only touched while `lock` is held
    // Belonging to `session`, also only touched while `lock` is held: which start made it (a supervisor removes
    // only its own session) and the task of its tunnel loop, which runs beside the supervisor.
    std::uint64_t generation = 0;
    async::Task tunnel;
};

// Trims Unicode white space at both ends, drops control characters except the line feed, keeps
// at most the first 1000 characters (Unicode scalar values).
std::string clean_chat_text(std::string_view text);

class SupportController {
public:
    // Reads the display list once and builds the initial state.
    SupportController(std::string relay_url, bool read_only);
    // With a given display list (tests and callers that already have one).
    SupportController(std::string relay_url, bool read_only, std::vector<proto::DisplayInfo> displays);
    // With the blocking pool of the runtime and the timing of the session lifecycle.
    SupportController(std::string relay_url, bool read_only, ControllerOptions options);
    SupportController(std::string relay_url, bool read_only, std::vector<proto::DisplayInfo> displays,
                      ControllerOptions options);

    state::SessionSnapshot snapshot() const;
    // A new subscriber; the current value counts as seen.
    async::WatchReceiver<state::SessionSnapshot> subscribe() const;
    // Publisher of the state, for the session operations and the tunnel.
    const async::WatchSender<state::SessionSnapshot>& snapshot_tx() const;

    void push_log(state::LogLevel level, std::string summary, std::optional<std::string> detail = std::nullopt);
    std::vector<state::LogEntry> get_logs() const;
    void clear_logs();

    // Keeps a chat line, its text and sender name cut to their limits; an id already kept is ignored.
    void push_chat_message(proto::ChatMessage message, bool count_unread);
    std::vector<proto::ChatMessage> get_chat_messages() const;
    void clear_chat();
    void mark_chat_read();
    // Sends the customer's chat line to the relay and stores it.
    boost::asio::awaitable<Result<proto::ChatMessage>> send_chat_message(std::string text);

    void request_update_check();
    void set_update_trigger_sender(std::optional<async::MpscSender<tunnel::Signal>> sender);
    // A copy of the stored update-trigger sender, for a session's tunnel.
    std::optional<async::MpscSender<tunnel::Signal>> update_trigger_sender() const;

    void dismiss_elevation_request();

    // Session lifecycle. Starts and stops are serialised; start returns the snapshot taken at its end.
    boost::asio::awaitable<Result<state::SessionSnapshot>> start(SessionStart what);
    boost::asio::awaitable<void> stop_with_mode(tunnel::ShutdownMode mode);
    boost::asio::awaitable<void> stop();

    // Live changes of the running session; the three switches start a new engine and fail with its start error.
    boost::asio::awaitable<Result<state::SessionSnapshot>> set_read_only(bool read_only);
    boost::asio::awaitable<Result<state::SessionSnapshot>> set_audio_enabled(bool audio_enabled);
    boost::asio::awaitable<Result<state::SessionSnapshot>> select_display(unsigned index);
    boost::asio::awaitable<state::SessionSnapshot> set_auto_accept(bool auto_accept);
    boost::asio::awaitable<state::SessionSnapshot> respond_session_request(std::string request_id, bool accepted);
    boost::asio::awaitable<state::SessionSnapshot> disconnect_viewers();

    // Steps of the session supervisor.
    // Replaces the engine by one with the given quality (or only publishes it when nothing needs to change).
    boost::asio::awaitable<Result<state::SessionSnapshot>> select_quality(proto::QualityPreset preset);
    // Re-reads the display list; publishes a change, or falls back to display 0 when the shared one went away.
    boost::asio::awaitable<void> refresh_displays();
    // Replaces the ended engine of session `generation`: up to the configured number of attempts with growing
    // waits; ends quietly once the session is gone, `shutdown` asks the session to end or the session's `tunnel`
    // task has ended (an engine start in progress is then called off).
    boost::asio::awaitable<void> recover_local_telk(std::uint64_t generation,
                                                    async::WatchReceiver<tunnel::ShutdownMode> shutdown,
                                                    async::Task tunnel);

    SessionSlot& session_slot() const;
    const ControllerOptions& options() const;

private:
    struct Shared;
    struct SupervisorInputs;
    boost::asio::awaitable<void> stop_locked(tunnel::ShutdownMode mode);
    // The supervisor task's body; it holds its own handle, since the one `start` ran on may go first.
    static boost::asio::awaitable<void> run_supervisor(SupportController self, SupervisorInputs in);
    boost::asio::awaitable<void> supervise(SupervisorInputs in);
    boost::asio::awaitable<void> end_of_tunnel(std::uint64_t generation, Result<void> result);
    boost::asio::awaitable<void> engine_exited(std::uint64_t generation, telk_proc::TelkUnexpectedExit exit,
                                               async::WatchReceiver<tunnel::ShutdownMode> shutdown,
                                               async::Task tunnel);

    std::shared_ptr<Shared> s_;
};

}  // namespace quirn::controller
