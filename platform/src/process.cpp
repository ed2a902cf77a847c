#include "quirn/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace quirn::platform {

namespace {

// Through syscall(): glibc 2.36 declares the pidfd wrappers without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

Error system_error(int err) { return Error(std::system_category().message(err)); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Spawn attributes shared by both entry points: empty signal mask, default dispositions for every
// signal, and nothing but descriptors 0 to 2 inherited.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawnattr_init(&attr_);
        posix_spawn_file_actions_init(&actions_);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

    // Returns the child's pid or the errno of the failed start.
    int spawn(std::span<const std::string> argv, pid_t& pid) {
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0) return rc;
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        return posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
    }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Kills the tool's process group, with anything it started there, and reaps the tool. The tool is
// not reaped before this, so its pid, which is also the group's id, cannot have been reused.
void kill_group_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    reap(pid);
}

}  // namespace

Result<RunOutput> run_capture(std::span<const std::string> argv, const RunLimits& limits) {
    if (argv.empty() || argv[0].empty()) return Error("empty command");

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return system_error(errno);
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(setup.actions(), write_end.get(), 1);
    posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0);
    // A process group of its own, so that a tool killed for overrunning takes its children along.
    short flags = 0;
    posix_spawnattr_getflags(setup.attr(), &flags);
    posix_spawnattr_setflags(setup.attr(), static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
    posix_spawnattr_setpgroup(setup.attr(), 0);
    pid_t pid = 0;
    if (int rc = setup.spawn(argv, pid); rc != 0) return system_error(rc);
    write_end.reset();

    Fd pidfd(open_pidfd(pid));
    if (pidfd.get() < 0) {
        const int err = errno;
        kill_group_and_reap(pid);
        return system_error(err).context("cannot watch child process");
    }

    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    RunOutput result;
    bool eof = false;
    bool exited = false;  // ended, but not reaped until the output is complete
    char buffer[16384];
    while (!eof || !exited) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill_group_and_reap(pid);
            return Error("child process timed out");
        }
        pollfd fds[2];
        nfds_t count = 0;
        int pipe_slot = -1;
        int pid_slot = -1;
        if (!eof) {
            pipe_slot = static_cast<int>(count);
            fds[count++] = pollfd{read_end.get(), POLLIN, 0};
        }
        if (!exited) {
            pid_slot = static_cast<int>(count);
            fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
        }
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            kill_group_and_reap(pid);
            return system_error(err);
        }
        if (pipe_slot >= 0 && fds[pipe_slot].revents != 0) {
            const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
            if (n == 0) {
                eof = true;
            } else if (n > 0) {
                result.out.append(buffer, static_cast<std::size_t>(n));
                if (result.out.size() > limits.max_output) {
                    kill_group_and_reap(pid);
                    return Error("child output too large");
                }
            } else if (errno != EINTR && errno != EAGAIN) {
                eof = true;
            }
        }
        if (pid_slot >= 0 && fds[pid_slot].revents != 0) exited = true;
    }
    const int status = reap(pid);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

Result<void> spawn_detached(std::span<const std::string> argv) {
    if (argv.empty() || argv[0].empty()) return Error("empty command");
    SpawnSetup setup;
    pid_t pid = 0;
    if (int rc = setup.spawn(argv, pid); rc != 0) return system_error(rc);
    try {
        std::thread([pid] { reap(pid); }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until this process ends; it has started all the same.
    }
    return ok();
}

}  // namespace quirn::platform
