// Where the self-update stands, as the page shows it, plus the last found update and the install flag.
#pragma once

#include "quirn/base/json.hpp"
#include "quirn/base/version.hpp"
#include "quirn/updater/update.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
// The record a process starts with: "updated" with the version after a relaunch by an install, else idle.
UpdateState start_update_state(const std::optional<std::string>& just_updated);

// Pushes an event (name, JSON payload) to the page; failures are dropped by the sink.
using EventSink = std::function<void(std::string_view event, std::string payload_json)>;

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

private:
    struct Shared;
    std::shared_ptr<Shared> s_;
};

// The page command dismiss_update_notice: resets a finished notice ("up_to_date", "updated", "error") to idle
// with an event, leaves every other phase alone; returns the record as it is afterwards.
UpdateState dismiss_update_notice(const UpdaterHandle& updater, const EventSink& emit);

}  // namespace quirn::app
