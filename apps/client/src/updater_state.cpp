#include "quirn/app/updater_state.hpp"

#include "quirn/base/async/async_mutex.hpp"
#include "quirn/base/async/executor.hpp"
#include "quirn/base/text.hpp"
#include "quirn/session/controller.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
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

// The error of a step that threw, called inside its handler: it fails like a reported error. The task's own
// cancellation is thrown on and ends the install.
Error thrown_step_error() {
    try {
        throw;
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        return Error(fmt::format("Interner Update-Fehler: {}", e.what()));
    } catch (const std::exception& e) {
        return Error(fmt::format("Interner Update-Fehler: {}", e.what()));
    } catch (...) {
        return Error("Interner Update-Fehler: unknown failure");
    }
}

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

    // Before the session is touched: it runs on as it was.
    const auto failed_before_stop = [&](const Error& error) -> Result<void> {
        std::string message = error.outermost();
        claim.release();
        spdlog::warn("update failed before the session stop version={} err={}", version, message);
        controller.push_log(state::LogLevel::Error, fmt::format("Update auf v{} fehlgeschlagen", version), message);
        set_and_emit(shell.emit, state_of(UpdatePhase::Error, 0, message));
        return Error(std::move(message));
    };

    // A step that throws fails like one that reports its error; the task's own cancellation ends the install.
    std::optional<Error> step_failure;
    std::optional<updater::PreparedUpdate> prepared;
    try {
        auto writable = steps.check_install_location_writable();
        if (!writable) {
            step_failure = writable.error();
        } else {
            updater::DownloadProgress progress = [self = *this, emit = shell.emit, state_of](std::uint8_t percent) {
                self.set_and_emit(emit, state_of(UpdatePhase::Downloading, percent));
            };
            AvailableUpdate to_download = update;
            auto staged = co_await steps.download_and_stage_update(std::move(to_download), std::move(progress));
            if (staged) {
                prepared = std::move(*staged);
            } else {
                step_failure = staged.error();
            }
        }
    } catch (...) {
        step_failure = thrown_step_error();
    }
    if (step_failure) co_return failed_before_stop(*step_failure);

    set_and_emit(shell.emit, state_of(UpdatePhase::Installing, 100));

    const state::SessionSnapshot session = controller.snapshot();
    std::string device_id;
    try {
        auto device_id_of = steps.device_id;
        device_id = co_await async::on_blocking_pool(steps.blocking_pool, std::move(device_id_of));
    } catch (...) {
        step_failure = thrown_step_error();
    }
    if (step_failure) co_return failed_before_stop(*step_failure);

    exit_requested->store(true);
    // From here on a failure, a throwing stop included, clears the exit request and starts the session again.
    std::optional<std::string> failure;
    try {
        co_await controller.stop_with_mode(tunnel::ShutdownMode::Detach);
        auto apply = [fn = steps.apply_prepared_update_and_relaunch, p = std::move(*prepared),
                      relay_url = session.relay_url, read_only = session.read_only,
                      id = std::move(device_id)]() mutable {
            return fn(std::move(p), std::move(relay_url), read_only, std::move(id));
        };
        Result<void> replaced = co_await async::on_blocking_pool(steps.blocking_pool, std::move(apply));
        if (!replaced) failure = replaced.error().outermost();
    } catch (const std::exception& e) {
        failure = fmt::format("Interner Update-Fehler: {}", e.what());
    } catch (...) {
        failure = "Interner Update-Fehler: unknown failure";
    }

    if (!failure) {
        spdlog::info("update installed, exiting for the new version version={}", version);
        claim.keep();
        if (shell.request_exit) shell.request_exit(0);
        co_return ok();
    }

    // After the stop: the application stays, and so does its session.
    exit_requested->store(false);
    claim.release();
    spdlog::warn("update install failed version={} err={}", version, *failure);
    controller.push_log(state::LogLevel::Error, fmt::format("Installation von v{} fehlgeschlagen", version), *failure);
    set_and_emit(shell.emit, state_of(UpdatePhase::Error, 0, *failure));
    controller::SessionStart again = controller::SessionStart::from(session);
    auto restarted = co_await controller.start(std::move(again));
    (void)restarted;  // its failures are in the session log already
    co_return Error(std::move(*failure));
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
