#include "quirn/app/updater_state.hpp"

#include "quirn/base/async/async_mutex.hpp"
#include "quirn/base/async/executor.hpp"
#include "quirn/base/text.hpp"
#include "quirn/session/controller.hpp"
#include "quirn/updater/install.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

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

std::optional<std::string> shown_notes(const std::string& notes) {
    if (text::trim(notes).empty()) return std::nullopt;
    return notes;
}

UpdateState available_update_state(const AvailableUpdate& update) {
    UpdateState s;
    s.phase = UpdatePhase::Available;
    s.latest_version = update.latest_version;
    s.notes = shown_notes(update.notes);
    return s;
}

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

namespace {

// An install's hold on `installing`: given up on every way out of the routine (a failure, an exception, the end of
// its task) unless the install succeeded and the application exits.
class InstallClaim {
public:
    explicit InstallClaim(UpdaterHandle updater) : updater_(std::move(updater)) {}
    InstallClaim(const InstallClaim&) = delete;
    InstallClaim& operator=(const InstallClaim&) = delete;
    ~InstallClaim() { release(); }

    void release() {
        if (held_) updater_.installing().store(false);
        held_ = false;
    }
    // Installed: the flag stays set while the application exits.
    void keep() { held_ = false; }

private:
    UpdaterHandle updater_;
    bool held_ = true;
};

}  // namespace

// --- the install routine -----------------------------------------------------------------------------------

// Arguments of awaited calls are named locals moved in (GCC 12 may destroy temporaries of a co_await twice).
boost::asio::awaitable<Result<void>> UpdaterHandle::perform_install(ShellHandle shell,
                                                                    controller::SupportController controller,
                                                                    AvailableUpdate update,
                                                                    std::shared_ptr<std::atomic<bool>> exit_requested,
                                                                    InstallSteps steps) const {
    if (installing().exchange(true)) co_return Error("Update läuft bereits.");
    InstallClaim claim(*this);

    const std::string version = update.latest_version;
    // The states of this install: its version and notes throughout.
    const auto state_of = [version, notes = shown_notes(update.notes)](UpdatePhase phase, std::uint8_t percent,
                                                                       std::optional<std::string> error = {}) {
        UpdateState s;
        s.phase = phase;
        s.latest_version = version;
        s.notes = notes;
        s.progress_percent = percent;
        s.error = std::move(error);
        return s;
    };

    spdlog::info("update install started version={}", version);
    controller.push_log(state::LogLevel::Info, fmt::format("Update auf v{} gestartet", version),
                        fmt::format("Quelle: {}", update.download_url));
    set_and_emit(shell.emit, state_of(UpdatePhase::Downloading, 0));

    // What the install's steps share: the session as it was after the download, and the device identifier.
    state::SessionSnapshot session;
    std::string device_id;

    updater::InstallSequence sequence;
    sequence.check_install_location_writable = steps.check_install_location_writable;
    sequence.download_and_stage = steps.download_and_stage_update;
    sequence.before_stop = [&session, &device_id, &controller,
                            device_id_of = steps.device_id,
                            pool = steps.blocking_pool]() -> boost::asio::awaitable<Result<void>> {
        session = controller.snapshot();
        auto read = device_id_of;
        device_id = co_await async::on_blocking_pool(pool, std::move(read));
        co_return ok();
    };
    // From the exit request on, a failure clears it again and starts the session again.
    sequence.stop_session = [&controller, &exit_requested]() -> boost::asio::awaitable<void> {
        exit_requested->store(true);
        co_await controller.stop_with_mode(tunnel::ShutdownMode::Detach);
    };
    sequence.apply = [&session, &device_id, fn = steps.apply_prepared_update_and_relaunch](
                         updater::PreparedUpdate prepared) {
        return fn(std::move(prepared), session.relay_url, session.read_only, std::move(device_id));
    };
    sequence.restart_session = [&session, &controller]() -> boost::asio::awaitable<void> {
        controller::SessionStart again = controller::SessionStart::from(session);
        auto restarted = co_await controller.start(std::move(again));
        (void)restarted;  // its failures are in the session log already
    };
    sequence.blocking_pool = steps.blocking_pool;

    updater::InstallObserver observer;
    observer.progress = [self = *this, emit = shell.emit, state_of](std::uint8_t percent) {
        self.set_and_emit(emit, state_of(UpdatePhase::Downloading, percent));
    };
    observer.staged = [&] { set_and_emit(shell.emit, state_of(UpdatePhase::Installing, 100)); };
    // Before the session is touched: it runs on as it was.
    observer.failed_before_stop = [&](const std::string& message) {
        claim.release();
        spdlog::warn("update failed before the session stop version={} err={}", version, message);
        controller.push_log(state::LogLevel::Error, fmt::format("Update auf v{} fehlgeschlagen", version), message);
        set_and_emit(shell.emit, state_of(UpdatePhase::Error, 0, message));
    };
    observer.installed = [&] {
        spdlog::info("update installed, exiting for the new version version={}", version);
        claim.keep();
        if (shell.request_exit) shell.request_exit(0);
    };
    // After the stop: the application stays, and so does its session.
    observer.failed_after_stop = [&](const std::string& message) {
        exit_requested->store(false);
        claim.release();
        spdlog::warn("update install failed version={} err={}", version, message);
        controller.push_log(state::LogLevel::Error, fmt::format("Installation von v{} fehlgeschlagen", version),
                            message);
        set_and_emit(shell.emit, state_of(UpdatePhase::Error, 0, message));
    };

    co_return co_await updater::run_install(std::move(update), std::move(sequence), std::move(observer));
}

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
