// What the controller's source files share: the state every copy of a SupportController shares, the supervisor and
// its steps, and the engine swap of the running session.
//
// Locks: `lifecycle` (start and stop only) is taken before the session slot's lock, never after it. The slot's lock
// is held across engine starts by the live changes, the quality switch and each recovery attempt, so two swaps never
// overlap and a stop waits for a swap in progress; start and stop hold it only to store or take out the record.
// Plain locks (logs, chat, local target, snapshot) are never held across a wait.
#pragma once

#include "quirn/session/controller.hpp"
#include "quirn/session/detail/controller.hpp"

#include "quirn/base/async/oneshot.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace quirn::controller {

// Names the controller's sources use throughout.
namespace asio = boost::asio;
using state::ConnectionPhase;
using state::LogLevel;
using state::SessionSnapshot;
using telk_proc::TelkUnexpectedExit;
using tunnel::DisplayState;
using tunnel::ShutdownMode;

}  // namespace quirn::controller

namespace quirn::controller::detail {

struct ControllerState {
    ControllerState(state::SessionSnapshot initial, ControllerOptions opts)
        : snapshot_tx(std::move(initial)), options(std::move(opts)) {}

    SessionSlot session;
    async::WatchSender<state::SessionSnapshot> snapshot_tx;
    mutable std::mutex logs_mutex;  // "logs lock"; taken before the snapshot's lock, never after
    std::deque<state::LogEntry> logs;
    mutable std::mutex chat_mutex;  // "chat lock"; taken before the snapshot's lock, never after
    std::deque<proto::ChatMessage> chat;
    std::atomic<std::uint64_t> next_log_id{1};
    mutable std::mutex update_trigger_mutex;  // "upd trigger lock"
    std::optional<async::MpscSender<tunnel::Signal>> update_trigger;

    const ControllerOptions options;
    // Serialises start and stop. Taken before the session slot's lock, never after it.
    async::AsyncMutex lifecycle;
    std::atomic<std::uint64_t> next_generation{1};
};

// What start hands the supervisor of a session.
struct SupervisorInputs {
    std::uint64_t generation = 0;
    async::OneshotReceiver<Result<void>> tunnel_done;
    async::MpscReceiver<std::size_t> display_rx;
    async::MpscReceiver<proto::QualityPreset> quality_rx;
    async::MpscReceiver<telk_proc::TelkUnexpectedExit> exit_rx;
    async::WatchReceiver<tunnel::ShutdownMode> shutdown;
    async::Task tunnel;
};

// The display list, read on the blocking pool.
boost::asio::awaitable<std::vector<proto::DisplayInfo>> read_displays(boost::asio::thread_pool* pool);

// The running engine's view of the session (its launch configuration when no engine is recorded).
inline std::size_t engine_display(const ActiveSession& s) {
    return s.engine ? s.engine->display() : s.launch.display;
}
inline bool engine_read_only(const ActiveSession& s) {
    return s.engine ? s.engine->read_only() : s.launch.read_only;
}
inline proto::QualityPreset engine_quality(const ActiveSession& s) {
    return s.engine ? s.engine->quality() : s.launch.quality;
}

// When a swap stops the engine it replaced.
enum class OldEngineStop {
    HoldingLock,  // live changes and the quality switch: a stop or another swap waits until the old engine is gone
    AfterUnlock,  // recovery: the old engine has ended already
};

// One engine swap: the new engine's settings and what changes with it.
struct EngineSwap {
    telk_proc::TelkLaunchConfig next;
    // Runs under the slot's lock once the new engine serves: sends the changed value on the session's watch (the
    // recovery also reports its success here, so that a stop right after adds nothing of it).
    std::function<void(ActiveSession&)> on_swapped;
    OldEngineStop stop_old = OldEngineStop::HoldingLock;
};

// Replaces the engine of `session`, the session in the slot whose lock `guard` holds: starts an engine with
// `swap.next` and a copy of the session's exit queue; on success points the LocalTarget at it, records it with its
// settings, runs `swap.on_swapped` and stops the old engine. A failed start releases the lock and changes nothing.
// Build `swap` as a named local and move it in.
boost::asio::awaitable<Result<void>> swap_engine(async::AsyncMutex::Guard& guard, ActiveSession& session,
                                                 EngineSwap swap, const telk_proc::TelkTimings& timings);

// The supervisor task's body: serves the session of `in.generation` until its tunnel loop has ended, then takes the
// session out of the slot. It holds its own handle, since the one `start` ran on may go first.
boost::asio::awaitable<void> run_supervisor(SupportController self, SupervisorInputs in);

// The supervisor's step for an engine that ended by itself: reports the unexpected exit of the session's current
// engine and replaces it; an exit of any other engine is ignored (controller_recovery.cpp).
boost::asio::awaitable<void> engine_exited(SupportController self, std::uint64_t generation,
                                           telk_proc::TelkUnexpectedExit exit,
                                           async::WatchReceiver<tunnel::ShutdownMode> shutdown, async::Task tunnel);

}  // namespace quirn::controller::detail
