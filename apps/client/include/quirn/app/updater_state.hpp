// Where the self-update stands, as the page shows it, plus the last found update, the install flag and the install
// routine.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/base/json.hpp"
#include "quirn/base/version.hpp"
#include "quirn/host/device.hpp"
#include "quirn/updater/staging.hpp"
#include "quirn/updater/update.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quirn::controller {
class SupportController;
}

namespace quirn::app {

inline constexpr std::string_view kAppVersion = version::kVersion;

enum class UpdatePhase : std::uint8_t {
    Idle = 0,
    Checking = 1,
    UpToDate = 2,
    Available = 3,
    Downloading = 4,
    Installing = 5,
    Updated = 6,
    Error = 7,
};
QUIRN_ENUM(UpdatePhase, Idle, Checking, UpToDate, Available, Downloading, Installing, Updated, Error)

struct UpdateState {
    UpdatePhase phase = UpdatePhase::Idle;
    std::string current_version{kAppVersion};
    std::optional<std::string> latest_version;
    std::optional<std::string> notes;
    std::uint8_t progress_percent = 0;
    std::optional<std::string> error;

    friend bool operator==(const UpdateState&, const UpdateState&) = default;
};
QUIRN_RECORD(UpdateState, (phase, current_version, latest_version, notes, progress_percent, error))

// A newer update found by a check (quirn/updater/update.hpp).
using AvailableUpdate = updater::AvailableUpdate;

// {"idle", "0.5.2", null, null, 0, null}.
UpdateState idle_update_state();
// The notes as the page shows them: none when they hold nothing but white space, else unchanged.
std::optional<std::string> shown_notes(const std::string& notes);
// A found update offered to the user: "available" with its version and notes, 0 percent.
UpdateState available_update_state(const AvailableUpdate& update);
// The record a process starts with: "updated" with the version after a relaunch by an install, else idle.
UpdateState start_update_state(const std::optional<std::string>& just_updated);

// Pushes an event (name, JSON payload) to the page; failures are dropped by the sink.
using EventSink = std::function<void(std::string_view event, std::string payload_json)>;

// What the install routine asks of the window shell: the page's events and the application's exit.
struct ShellHandle {
    EventSink emit;
    std::function<void(int code)> request_exit;
};

// The steps of an install that reach the disk and the network (quirn/updater/staging.hpp and replace.hpp); the
// start-up passes the real ones, tests fakes.
struct InstallSteps {
    // The write probe beside the installed bundle.
    std::function<Result<std::filesystem::path>()> check_install_location_writable;
    // Download, digest check and staging; reports each new percentage.
    std::function<boost::asio::awaitable<Result<updater::PreparedUpdate>>(AvailableUpdate, updater::DownloadProgress)>
        download_and_stage_update;
    // The swap of the bundle and the relaunch (relay URL, read-only, device identifier). Blocks.
    std::function<Result<void>(updater::PreparedUpdate, std::string, bool, std::string)>
        apply_prepared_update_and_relaunch;
    // The device identifier the new version starts with. May block.
    std::function<std::string()> device_id = device::load_or_create_device_id;
    // Where the blocking steps run: the shared runtime's blocking pool (none: on the calling thread).
    boost::asio::thread_pool* blocking_pool = nullptr;

    bool complete() const {
        return check_install_location_writable && download_and_stage_update && apply_prepared_update_and_relaunch &&
               device_id;
    }
};

// Cheap to copy; copies share the record, the slot and the flag.
class UpdaterHandle {
public:
    explicit UpdaterHandle(UpdateState start = idle_update_state());

    // Stores the record, then pushes it to the page as "update-state". The lock is not held while emitting.
    void set_and_emit(const EventSink& emit, UpdateState next) const;
    UpdateState snapshot() const;

    // The slot of the last found update, behind an asynchronous lock.
    boost::asio::awaitable<void> store_available(AvailableUpdate update) const;
    boost::asio::awaitable<void> clear_available() const;
    boost::asio::awaitable<std::optional<AvailableUpdate>> available() const;

    // True while an install runs; only the install routine writes it.
    std::atomic<bool>& installing() const;

    // Installs `update`: refused with "Update läuft bereits." while another install runs; else the write probe,
    // the download ("downloading" with each new percentage, then "installing"), the session's stop without telling
    // the relay, the swap and relaunch on the blocking pool, and the application's exit with code 0 (success;
    // `installing` stays set). A failure before the stop leaves the session alone; one after it clears
    // `exit_requested` and starts the session again with the values it had; a step that throws fails with
    // "Interner Update-Fehler: …" (the install's own cancellation, only when the application ends, ends it at once,
    // without a restart). Either failure is logged, shown as "error" and returned with its outermost message. Every
    // way out but the success clears `installing`. `steps` must be complete. The sequence is updater::run_install's;
    // this adds the page states, the log texts, the exit request and the exit.
    boost::asio::awaitable<Result<void>> perform_install(ShellHandle shell, controller::SupportController controller,
                                                         AvailableUpdate update,
                                                         std::shared_ptr<std::atomic<bool>> exit_requested,
                                                         InstallSteps steps) const;

private:
    struct Shared;
    std::shared_ptr<Shared> s_;
};

// The page command dismiss_update_notice: resets a finished notice ("up_to_date", "updated", "error") to idle
// with an event, leaves every other phase alone; returns the record as it is afterwards.
UpdateState dismiss_update_notice(const UpdaterHandle& updater, const EventSink& emit);

}  // namespace quirn::app
