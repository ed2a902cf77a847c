/*
 * Runs system tools as child processes under a deadline and an output cap, and also starts
 * detached children. The three run_ variants share one loop that polls the collected pipes
 * together with the child's exit descriptor. This drains output while the tool runs, and the child
 * is reaped only after it has exited and every collected pipe is closed. An overrun deadline, an
 * output overrun or a failed poll kills the tool's whole process group and reaps it before
 * returning the error. spawn_detached hands the child to a detached thread whose only job is to
 * wait for it.
 */
#include "quirn/platform/process.hpp"

#include "quirn/base/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

namespace quirn::platform {

namespace {

Error system_error(int err) { return Error(std::system_category().message(err)); }

ChildProcess::Options tool_options(std::span<const std::string> argv) {
    ChildProcess::Options options;
    options.argv.assign(argv.begin(), argv.end());
    // The child gets this process's current environment, and argv is passed through as given.
    options.env = ChildProcess::current_environment();
    return options;
}

// Kills the tool's process group, with anything it started there, and reaps the tool. The tool is
// not reaped before this, so the group's id, its pid, cannot have been reused.
Error kill_group_and_reap(ChildProcess& child, Error error) {
    child.kill_group(SIGKILL);
    (void)child.wait();
    return error;
}

enum class Streams { CaptureOut, CaptureOutAndErr, Inherit };

Result<RunOutput> run(std::span<const std::string> argv, const RunLimits& limits, Streams streams) {
    // An empty program name is rejected before anything is spawned.
    if (argv.empty() || argv[0].empty()) return Error("empty command");

    ChildProcess::Options options = tool_options(argv);
    const bool inherit = streams == Streams::Inherit;
    options.stdin_mode = inherit ? ChildProcess::Stdio::Inherit : ChildProcess::Stdio::Null;
    options.stdout_mode = inherit ? ChildProcess::Stdio::Inherit : ChildProcess::Stdio::Pipe;
    // Only Inherit passes stderr through; CaptureOut sends it to null rather than to this
    // process's stderr.
    options.stderr_mode = streams == Streams::CaptureOutAndErr ? ChildProcess::Stdio::Pipe
                          : inherit                            ? ChildProcess::Stdio::Inherit
                                                               : ChildProcess::Stdio::Null;
    // A process group of its own, so that a tool killed for overrunning takes its children along.
    options.own_process_group = true;
    QUIRN_TRY(ChildProcess child, ChildProcess::spawn(options));

    // The collected streams: read until both are closed.
    struct Stream {
        UniqueFd fd;
        std::string* into = nullptr;
    };
    RunOutput result;
    Stream pipes[2];
    if (!inherit) pipes[0] = Stream{child.take_stdout(), &result.out};
    // A slot that is left without a descriptor is skipped by the loop, so in Inherit mode only the
    // exit descriptor is polled.
    if (streams == Streams::CaptureOutAndErr) pipes[1] = Stream{child.take_stderr(), &result.err};

    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    bool exited = false;  // ended, but not reaped until the output is complete
    char buffer[16384];
    for (;;) {
        const bool reading = pipes[0].fd || pipes[1].fd;
        // The loop ends only when the child has exited and both streams are closed.
        if (!reading && exited) break;
        // Rounding up means 0.4 ms left counts as 1 ms and does not time out early; at 0 or less
        // the group is killed.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return kill_group_and_reap(child, Error("child process timed out"));
        pollfd fds[3];
        Stream* slots[3] = {nullptr, nullptr, nullptr};
        nfds_t count = 0;
        int exit_slot = -1;
        for (Stream& p : pipes) {
            if (!p.fd) continue;
            slots[count] = &p;
            fds[count++] = pollfd{p.fd.get(), POLLIN, 0};
        }
        if (!exited) {
            exit_slot = static_cast<int>(count);
            fds[count++] = pollfd{child.exit_fd(), POLLIN, 0};
        }
        // Each poll waits at most 60000 ms, which keeps long timeouts within int. With 7200000 ms
        // left, for example, it polls for 60000 and then loops, recomputing what is left.
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return kill_group_and_reap(child, system_error(errno));
        }
        for (nfds_t i = 0; i < count; ++i) {
            // The exit descriptor has no stream slot, so it is skipped here and handled after the
            // loop.
            if (slots[i] == nullptr || fds[i].revents == 0) continue;
            Stream& p = *slots[i];
            const ssize_t n = ::read(p.fd.get(), buffer, sizeof buffer);
            if (n == 0) {
                p.fd.reset();
            } else if (n > 0) {
                p.into->append(buffer, static_cast<std::size_t>(n));
                // The cap is checked per stream after each append, so a stream may pass it by up
                // to one buffer before the kill.
                if (p.into->size() > limits.max_output)
                    return kill_group_and_reap(child, Error("child output too large"));
            } else if (errno != EINTR && errno != EAGAIN) {
                // Any other read error closes that stream but keeps what was already read.
                p.fd.reset();
            }
        }
        // Once the exit is seen, the exit descriptor is no longer polled, while the remaining
        // output is still drained.
        if (exit_slot >= 0 && fds[exit_slot].revents != 0) exited = true;
    }
    // Reaping happens only here, after the output is complete.
    QUIRN_TRY(const ExitStatus status, child.wait());
    result.exit_code = status.code();
    result.status = status;
    return result;
}

}  // namespace

Result<RunOutput> run_capture(std::span<const std::string> argv, const RunLimits& limits) {
    return run(argv, limits, Streams::CaptureOut);
}

Result<RunOutput> run_capture_all(std::span<const std::string> argv, const RunLimits& limits) {
    return run(argv, limits, Streams::CaptureOutAndErr);
}

Result<RunOutput> run_inheriting(std::span<const std::string> argv, const RunLimits& limits) {
    return run(argv, limits, Streams::Inherit);
}

Result<void> spawn_detached(std::span<const std::string> argv, DetachedStreams streams) {
    if (argv.empty() || argv[0].empty()) return Error("empty command");
    ChildProcess::Options options = tool_options(argv);
    const auto mode = streams == DetachedStreams::Null ? ChildProcess::Stdio::Null : ChildProcess::Stdio::Inherit;
    options.stdin_mode = mode;
    options.stdout_mode = mode;
    options.stderr_mode = mode;
    // Should no thread be left to reap it, the handle goes without killing the child, which then stays a
    // zombie until this process ends; it has started all the same.
    options.kill_on_drop = false;
    QUIRN_TRY(ChildProcess child, ChildProcess::spawn(options));
    try {
        // The thread owns the handle, so the child is reaped whenever it ends without blocking the
        // caller. A thread that cannot be started is not reported.
        std::thread([child = std::move(child)]() mutable { (void)child.wait(); }).detach();
    } catch (const std::system_error&) {
    }
    return ok();
}

}  // namespace quirn::platform
