// The handle to the one support session of a process: published state, session log, chat history, update trigger,
// and the session's start, stop and live changes. What only the library and its tests use is in
// detail/controller.hpp.
#pragma once

#include "quirn/base/async/mpsc.hpp"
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

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quirn::controller {

// The capacity of the update-trigger channel the caller hands in (set_update_trigger_sender).
inline constexpr std::size_t kUpdateTriggerCapacity = 4;

inline constexpr std::size_t kMaxLogEntries = 100;
inline constexpr std::size_t kMaxChatMessages = 100;
inline constexpr std::size_t kMaxChatChars = 1000;
// The longest chat text kept from the relay, in characters; a longer one is cut and ends with "…". The sender's
// name is cut at state::kMaxSupporterNameChars.
inline constexpr std::size_t kMaxReceivedChatChars = 4000;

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
    // The supporter's Ctrl+Alt+Del request, handed to every session's tunnel, which runs it on the blocking pool.
    // The program passes win_service::trigger_secure_attention_sequence; absent: the request fails.
    tunnel::SecureAttention secure_attention;
};

class SupportController;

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

namespace detail {
// What every copy of a controller shares; the library's own sources and its tests reach it (detail/controller.hpp).
struct ControllerState;
ControllerState& state_of(const SupportController& controller);
}  // namespace detail

class SupportController {
public:
    // With a given display list (tests and callers that already have one).
    SupportController(std::string relay_url, bool read_only, std::vector<proto::DisplayInfo> displays);
    // Reads the display list once; with the blocking pool of the runtime and the timing of the session lifecycle.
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

private:
    friend detail::ControllerState& detail::state_of(const SupportController& controller);
    boost::asio::awaitable<void> stop_locked(tunnel::ShutdownMode mode);

    std::shared_ptr<detail::ControllerState> s_;
};

}  // namespace quirn::controller
