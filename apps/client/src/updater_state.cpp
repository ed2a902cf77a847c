#include "quirn/app/updater_state.hpp"

#include "quirn/base/async/async_mutex.hpp"

#include <mutex>

namespace quirn::app {

struct UpdaterHandle::Shared {
    explicit Shared(UpdateState start) : state(std::move(start)) {}

    mutable std::mutex state_mutex;  // "update state lock": held only for one copy in or out
    UpdateState state;
    async::AsyncMutex available_lock;
    std::optional<AvailableUpdate> available;  // only touched while available_lock is held
    std::atomic<bool> installing{false};
};

UpdateState idle_update_state() { return UpdateState{}; }

UpdateState start_update_state(const std::optional<std::string>& just_updated) {
    UpdateState s;
    if (just_updated) {
        s.phase = UpdatePhase::Updated;
        s.latest_version = just_updated;
        s.progress_percent = 100;
    }
    return s;
}

UpdaterHandle::UpdaterHandle(UpdateState start) : s_(std::make_shared<Shared>(std::move(start))) {}

void UpdaterHandle::set_and_emit(const EventSink& emit, UpdateState next) const {
    {
        std::lock_guard lock(s_->state_mutex);
        s_->state = next;
    }
    if (emit) emit("update-state", json::write(next));
}

UpdateState UpdaterHandle::snapshot() const {
    std::lock_guard lock(s_->state_mutex);
    return s_->state;
}

boost::asio::awaitable<void> UpdaterHandle::store_available(AvailableUpdate update) const {
    auto guard = co_await s_->available_lock.lock();
    s_->available = std::move(update);
}

boost::asio::awaitable<void> UpdaterHandle::clear_available() const {
    auto guard = co_await s_->available_lock.lock();
    s_->available.reset();
}

boost::asio::awaitable<std::optional<AvailableUpdate>> UpdaterHandle::available() const {
    auto guard = co_await s_->available_lock.lock();
    co_return s_->available;
}

std::atomic<bool>& UpdaterHandle::installing() const { return s_->installing; }

UpdateState dismiss_update_notice(const UpdaterHandle& updater, const EventSink& emit) {
    const UpdateState current = updater.snapshot();
    switch (current.phase) {
    case UpdatePhase::UpToDate:
    case UpdatePhase::Updated:
    case UpdatePhase::Error: updater.set_and_emit(emit, idle_update_state()); break;
    default: break;
    }
    return updater.snapshot();
}

}  // namespace quirn::app
