// The screen-sharing engine `telk` as a child process: finding it, starting it on a loopback port with a fresh
// password, waiting for its readiness check, keeping the tail of its standard error, reporting when it ends by
// itself, and stopping it.
//
//   auto engine = co_await ManagedTelk::spawn(launch, exit_tx);   // ready, or an error with the user's text
//   target.set(engine->port(), engine->password());
//   ...
//   co_await engine->shutdown();                                   // at most about 3 s
//
// Each engine runs two detached tasks on the caller's runtime: the stderr reader and the exit watcher. An engine
// that ends by itself is reported on the engine-exit queue given to spawn, each report naming the engine it comes
// from; a report that finds the queue full is dropped once the engine is stopped (its owner knows it is gone). Kill and reap go through the process's pidfd under one lock, so no signal ever reaches a recycled pid.
#pragma once

#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/async/oneshot.hpp"
#include "quirn/base/child_process.hpp"
#include "quirn/base/error.hpp"
#include "quirn/proto/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quirn::telk_proc {

// How one engine is started.
struct TelkLaunchConfig {
    std::string file_transfers;                    // value of --file-transfers
    std::vector<std::string> extra_args;           // appended after all other arguments
    std::optional<std::filesystem::path> telk_bin;  // explicit executable; none: search
    std::size_t display = 0;                       // index of the shared display
    bool read_only = false;
    bool audio_enabled = true;
    bool inherit_output = false;  // true: the engine writes to our stdout/stderr; false: stdout discarded, stderr kept
    proto::QualityPreset quality = proto::QualityPreset::Sharp;
};

// The report of an engine that ended by itself.
struct TelkUnexpectedExit {
    std::uint64_t engine = 0;          // ManagedTelk::engine_id of the engine that ended
    std::string stderr_text;           // its last lines of standard error joined by " | "; empty if none captured
    std::optional<ExitStatus> status;  // none when waiting for the process failed
};

using ExitSender = async::MpscSender<TelkUnexpectedExit>;

// Timing of this module; the defaults are the system's values, tests shrink them.
struct TelkTimings {
    std::chrono::milliseconds ready_limit{15000};     // readiness wait
    std::chrono::milliseconds poll_step{100};         // pause between readiness probes
    std::chrono::milliseconds probe_limit{1000};      // one probe at most (and never past the deadline)
    std::chrono::milliseconds shutdown_grace{3000};   // wait for the exit watcher before the force kill
    std::chrono::milliseconds stderr_drain{500};      // an exit report waits this long for the last stderr lines
};

inline constexpr std::size_t kStderrRingLines = 20;
inline constexpr std::size_t kStderrLineMax = 4096;  // bytes kept of one line

// The engine's last lines of standard error, oldest first (the "stderr ring lock" guards it).
class StderrRing {
public:
    void push(std::string line);
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

// The ring's lines from oldest to newest joined by " | "; empty for an empty ring.
std::string collect_stderr(const StderrRing& ring);

// The engine executable: the explicit path if it is a regular file (else an error), otherwise the first existing
// candidate beside this executable or below the working directory, otherwise the bare name "telk".
Result<std::filesystem::path> resolve_telk_binary(const std::optional<std::filesystem::path>& explicit_path);

// A loopback port that was free a moment ago.
Result<std::uint16_t> pick_loopback_port();

// Appends the five quality arguments of `preset`.
void apply_quality_args(std::vector<std::string>& args, proto::QualityPreset preset);

namespace detail {
// The search of resolve_telk_binary with the folder of this executable given (none: skip those candidates).
std::filesystem::path search_telk_binary(const std::optional<std::filesystem::path>& exe_dir);
// "telk-<target triple><executable suffix>".
std::string target_binary_name();
}  // namespace detail

struct Signal {};

// One running engine process. Move-only; dropping it kills the process at once (without waiting).
class ManagedTelk {
public:
    // Starts an engine and waits until it answers its readiness check. On an error, no engine is left running.
    // `exit_tx` receives a report if this engine ever ends by itself (also during the readiness wait).
    // Call it from a coroutine on a strand (as Task::spawn and spawn_detached run them): it races waits.
    static boost::asio::awaitable<Result<ManagedTelk>> spawn(const TelkLaunchConfig& config,
                                                             std::optional<ExitSender> exit_tx,
                                                             TelkTimings timings = {});

    ManagedTelk(ManagedTelk&& other) noexcept;
    ManagedTelk& operator=(ManagedTelk&& other) noexcept;
    ManagedTelk(const ManagedTelk&) = delete;
    ManagedTelk& operator=(const ManagedTelk&) = delete;
    // Kill request to the exit watcher and SIGKILL, without waiting.
    ~ManagedTelk();

    // Stops the engine: kill request, wait for the exit watcher (at most the grace time), force kill. Never fails;
    // a second call does nothing more.
    boost::asio::awaitable<void> shutdown();
    // SIGKILL to the engine, once, unless it has been reaped already. Whether a signal was sent.
    bool force_kill_sync();

    std::uint64_t engine_id() const { return engine_id_; }
    const std::string& password() const { return password_; }
    std::optional<std::uint32_t> pid() const { return pid_; }
    std::size_t display() const { return display_; }
    std::uint16_t port() const { return port_; }
    bool read_only() const { return read_only_; }
    proto::QualityPreset quality() const { return quality_; }
    // Signals this engine's process has actually received from us (diagnostics and tests).
    std::size_t signals_sent() const { return child_ ? child_->signals_sent() : 0; }

private:
    ManagedTelk() = default;
    void drop();

    std::optional<async::OneshotSender<Signal>> kill_tx_;
    std::optional<async::OneshotReceiver<Signal>> done_rx_;
    std::string password_;
    std::optional<std::uint32_t> pid_;
    std::size_t display_ = 0;
    std::uint16_t port_ = 0;
    bool read_only_ = false;
    proto::QualityPreset quality_ = proto::QualityPreset::Sharp;
    std::uint64_t engine_id_ = 0;
    std::chrono::milliseconds shutdown_grace_{3000};
    std::shared_ptr<ChildProcess> child_;  // shared with the exit watcher
};

}  // namespace quirn::telk_proc
