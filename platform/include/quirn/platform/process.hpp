// A small blocking runner for short-lived system tools: argv only (never a shell), output
// collected up to a bound or the caller's streams handed on, a deadline, every inherited descriptor
// closed in the child, signal mask and dispositions reset there.
#pragma once

#include "quirn/base/child_process.hpp"
#include "quirn/base/error.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace quirn::platform {

struct RunLimits {
    std::size_t max_output = 1024 * 1024;  // for each collected stream
    std::chrono::milliseconds timeout{10'000};
};

struct RunOutput {
    std::optional<int> exit_code;  // absent when the tool ended by a signal
    std::string out{};             // standard output as bytes, unchecked (when collected)
    std::string err{};             // standard error as bytes, unchecked (when collected)
    ExitStatus status = ExitStatus::exited(0);  // how it ended, signal included

    bool success() const { return exit_code == 0; }
};

// Starts argv[0] (a path, or a bare name looked up on PATH) with the remaining arguments, standard
// input from /dev/null, standard error discarded, and waits for it to end and close its output.
// Fails with the system's message when it cannot be started; "child process timed out" or
// "child output too large" after killing it (and its process group) when it runs past the limits.
Result<RunOutput> run_capture(std::span<const std::string> argv, const RunLimits& limits = {});

// Like run_capture, with standard error collected into `err` as well.
Result<RunOutput> run_capture_all(std::span<const std::string> argv, const RunLimits& limits = {});

// Like run_capture, but the tool gets this process's standard input, output and error, and nothing is
// collected. It is waited for up to the deadline.
Result<RunOutput> run_inheriting(std::span<const std::string> argv, const RunLimits& limits = {});

// The standard streams of a detached child: the caller's, or all three on the null device.
enum class DetachedStreams { Inherit, Null };

// Starts argv like run_capture, with the caller's standard input, output and error or with all three on
// the null device, and does not wait for it; it is reaped in the background. Fails with the system's
// message when it cannot be started.
Result<void> spawn_detached(std::span<const std::string> argv, DetachedStreams streams = DetachedStreams::Inherit);

}  // namespace quirn::platform
