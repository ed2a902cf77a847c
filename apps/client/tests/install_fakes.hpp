// Scripted update checks and install steps for the update commands and tasks.
#pragma once

#include "app_test_support.hpp"

#include "quirn/app/updater_state.hpp"
#include "quirn/app/update_commands.hpp"
#include "quirn/base/async/executor.hpp"
#include "quirn/base/async/watch.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quirn::app::test {

namespace asio = boost::asio;

using Found = Result<std::optional<AvailableUpdate>>;

inline AvailableUpdate update_to(std::string version, std::string notes = "Neu") {
    AvailableUpdate u;
    u.latest_version = std::move(version);
    u.notes = std::move(notes);
    u.download_url = "https://relay.test/dl/Quirn-" + u.latest_version + ".zip";
    u.filename = "Quirn.zip";
    u.sha256 = "ab";
    u.size = 7;
    return u;
}

// An update check with a scripted answer, taken when it is called; it waits while its gate is closed. Records the
// relay URL and the time of every call.
class FakeCheck : public Recorder {
public:
    // The scripted result is copied by each later call at the moment it starts, so changing it
    // afterwards does not affect a check already running.
    void answer(Found next) {
        change([&] { next_ = std::move(next); });
    }
    // A closed gate parks every check at its co_await after it has been recorded; opening it
    // releases all parked checks at once.
    void close_gate() { gate_.send(false); }
    void open_gate() { gate_.send(true); }

    // Copies under mutex_, so the caller gets a snapshot that later calls do not change.
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return relay_urls_;
    }
    std::vector<std::chrono::steady_clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    // Counts calls by their recorded relay URLs, one per call.
    std::size_t calls() const { return asked().size(); }

    // The returned check captures the shared_ptr, keeping the fake alive while a coroutine still
    // runs. It records the URL and time and copies next_ before waiting at the gate, so a test can
    // see a call counted while the gate holds it.
    static UpdateCheck fn(std::shared_ptr<FakeCheck> self) {
        return [self](std::string relay_url) -> asio::awaitable<Found> {
            // Default answer: success with no update found, replaced by next_ inside change.
            Found answer{boost::system::in_place_value, std::nullopt};
            self->change([&] {
                self->relay_urls_.push_back(std::move(relay_url));
                self->times_.push_back(std::chrono::steady_clock::now());
                answer = self->next_;
            });
            auto gate = self->gate_.subscribe();
            co_await async::wait_until_not(gate, false);
            co_return answer;
        };
    }

private:
    // Starts open, so checks answer at once unless a test closes the gate.
    async::WatchSender<bool> gate_{true};
    // Until answer() is called, every check finds no update.
    Found next_{boost::system::in_place_value, std::nullopt};
    std::vector<std::string> relay_urls_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

// What the replacement was given, and how things stood while it ran.
struct ApplyCall {
    // The first four fields are the arguments apply received; the fields ending in _meanwhile are
    // left for look_around to fill while apply runs.
    updater::PreparedUpdate prepared;
    std::string relay_url;
    bool read_only = false;
    std::string device_id;
    state::ConnectionPhase phase_meanwhile{};
    std::size_t chat_lines_meanwhile = 0;
    bool exit_requested_meanwhile = false;
    UpdateState state_meanwhile;
};

// Install steps with scripted answers. The download waits while its gate is closed.
class FakeInstall : public test::Recorder {
public:
    // Failure switches, read at each call; a throw switch wins over the matching error.
    std::optional<Error> probe_error;
    std::vector<std::uint8_t> progress;  // reported before the download ends
    std::optional<Error> download_error;
    std::optional<Error> apply_error;
    // Makes apply throw after it has been recorded and look_around has run.
    bool apply_throws = false;
    // Steps that throw instead of answering (download: after its progress).
    bool probe_throws = false;
    bool download_throws = false;
    bool device_id_throws = false;

    void close_gate() { gate_.send(false); }
    void open_gate() { gate_.send(true); }

    // Both accessors copy under mutex_ and return snapshots.
    std::vector<AvailableUpdate> downloads() const {
        std::lock_guard lock(mutex_);
        return downloads_;
    }
    std::vector<ApplyCall> applies() const {
        std::lock_guard lock(mutex_);
        return applies_;
    }

    // How things stood while the replacement ran.
    std::function<void(ApplyCall&)> look_around = [](ApplyCall&) {};

    // Wires each of the steps to this fake; blocking_pool is the pool the caller passes in, which
    // must outlive the returned steps.
    static InstallSteps steps(std::shared_ptr<FakeInstall> self, asio::thread_pool& pool) {
        InstallSteps s;
        // Throwing comes before the scripted error; otherwise the probe reports a fixed install
        // location.
        s.check_install_location_writable = [self]() -> Result<std::filesystem::path> {
            if (self->probe_throws) throw std::runtime_error("probe broke");
            if (self->probe_error) return *self->probe_error;
            return Result<std::filesystem::path>(boost::system::in_place_value, "/Applications/Quirn Support.app");
        };
        s.download_and_stage_update = [self](AvailableUpdate u, updater::DownloadProgress report)
            -> asio::awaitable<Result<updater::PreparedUpdate>> {
            // The download is recorded before the gate wait, so a test with the gate closed can
            // see it in progress.
            self->change([&] { self->downloads_.push_back(u); });
            auto gate = self->gate_.subscribe();
            co_await async::wait_until_not(gate, false);
            // After the gate opens: the scripted percentages are reported, then the throw, then
            // the error, otherwise a staged app under a version-named folder, e.g. "0.6.0" gives
            // /tmp/quirn-update-0.6.0-1/extracted/Quirn Support.app.
            for (std::uint8_t p : self->progress) report(p);
            if (self->download_throws) throw std::runtime_error("staging broke");
            if (self->download_error) co_return *self->download_error;
            const std::string work_dir = "/tmp/quirn-update-" + u.latest_version + "-1";
            co_return updater::PreparedUpdate{u.latest_version, work_dir, work_dir + "/extracted/Quirn Support.app"};
        };
        s.apply_prepared_update_and_relaunch = [self](updater::PreparedUpdate prepared, std::string relay_url,
                                                      bool read_only, std::string device_id) -> Result<void> {
            ApplyCall call;
            call.prepared = std::move(prepared);
            call.relay_url = std::move(relay_url);
            call.read_only = read_only;
            call.device_id = std::move(device_id);
            // look_around runs before the call is recorded and before any throw or error, so even
            // a failing apply has its surroundings captured.
            self->look_around(call);
            self->change([&] { self->applies_.push_back(call); });
            if (self->apply_throws) throw std::runtime_error("boom");
            if (self->apply_error) return *self->apply_error;
            return ok();
        };
        // Throws when device_id_throws is set; otherwise every call returns the same identifier.
        s.device_id = [self] {
            if (self->device_id_throws) throw std::runtime_error("no device id");
            return std::string("device-under-test");
        };
        s.blocking_pool = &pool;
        return s;
    }

private:
    async::WatchSender<bool> gate_{true};
    std::vector<AvailableUpdate> downloads_;
    std::vector<ApplyCall> applies_;
};

}  // namespace quirn::app::test
