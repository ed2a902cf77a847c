// Inside the support controller: the record and slot of the running session, the capacities of its channels, and
// the steps the library's sources share that its tests call directly. Not for other libraries.
#pragma once

#include "quirn/session/controller.hpp"

#include "quirn/base/async/async_mutex.hpp"
#include "quirn/base/async/task.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quirn::controller::detail {

// Capacities of the session's channels.
inline constexpr std::size_t kEngineExitQueueCapacity = 4;
inline constexpr std::size_t kControlQueueCapacity = 32;
inline constexpr std::size_t kDisplaySwitchQueueCapacity = 8;
inline constexpr std::size_t kQualitySwitchQueueCapacity = 8;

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

// The controller's session slot: an asynchronous lock over the optional running session.
struct SessionSlot {
    async::AsyncMutex lock;
    std::optional<ActiveSession> session;  // only touched while `lock` is held
    // Belonging to `session`, also only touched while `lock` is held: which start made it (a supervisor removes
    // only its own session) and the task of its tunnel loop, which runs beside the supervisor.
    std::uint64_t generation = 0;
    async::Task tunnel;
};

// The session slot of `controller` (shared by all its copies).
SessionSlot& session_slot(const SupportController& controller);

// How an engine's own exit is shown to the user.
struct TelkExitReport {
    std::string summary;
    state::LogLevel level = state::LogLevel::Error;
    std::string detail;
};

// Sleeping or disconnected display (warning) or any other end (error), with the exit status and stderr tail.
TelkExitReport classify_telk_exit(const telk_proc::TelkUnexpectedExit& exit);

// Trims Unicode white space at both ends, drops control characters except the line feed, keeps
// at most the first 1000 characters (Unicode scalar values).
std::string clean_chat_text(std::string_view text);

// The supervisor's quality switch: replaces the engine by one with the given quality (or only publishes it when
// nothing needs to change).
boost::asio::awaitable<Result<state::SessionSnapshot>> select_quality(SupportController self,
                                                                      proto::QualityPreset preset);

}  // namespace quirn::controller::detail
