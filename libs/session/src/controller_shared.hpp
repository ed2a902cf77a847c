// The members every copy of a SupportController shares.
#pragma once

#include "quirn/session/controller.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

namespace quirn::controller {

struct SupportController::Shared {
    Shared(state::SessionSnapshot initial, ControllerOptions opts)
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

}  // namespace quirn::controller
