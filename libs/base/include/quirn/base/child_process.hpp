// Child processes: started from an argument vector (never through a shell), waited for and killed through a
// pidfd, so that a signal can never reach a process id that was reaped and reused.
//
//   ChildProcess::Options o;
//   o.argv = {"/usr/bin/sw_vers", "-productVersion"};
//   o.env = ChildProcess::current_environment();
//   o.stdout_mode = ChildProcess::Stdio::Pipe;
//   QUIRN_TRY(auto child, ChildProcess::spawn(o));
//   UniqueFd out = child.take_stdout();
//   Result<ExitStatus> st = child.wait();
//
// The child starts with every descriptor except 0, 1 and 2 closed, an empty signal mask and every signal
// disposition at its default, and exactly the environment given in the options. No SIGCHLD handler and no
// waitpid(-1) is involved: the child is reaped only through its own handle, so other code may run children
// of its own. Kill and reap share one lock, so kill() after the reap is a no-op instead of a stray signal.
//
// All members may be called from any thread.
#pragma once

#include "quirn/base/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quirn {

// An owned file descriptor; closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// How a process ended.
class ExitStatus {
public:
    static ExitStatus exited(int code) { return ExitStatus(code, 0, false); }
    static ExitStatus signaled(int signal, bool core_dumped) { return ExitStatus(0, signal, core_dumped); }

    bool success() const { return signal_ == 0 && code_ == 0; }
    // The exit code, when the process ended by itself.
    std::optional<int> code() const { return signal_ == 0 ? std::optional<int>(code_) : std::nullopt; }
    // The signal that ended the process.
    std::optional<int> signal() const { return signal_ != 0 ? std::optional<int>(signal_) : std::nullopt; }
    bool core_dumped() const { return core_; }

    // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)", "signal: 77".
    std::string to_string() const;

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

private:
    ExitStatus(int code, int signal, bool core) : code_(code), signal_(signal), core_(core) {}
    int code_ = 0;
    int signal_ = 0;
    bool core_ = false;
};

// "SIGKILL" for 9 and so on; empty for a number without a name.
std::string_view signal_name(int signal);

class ChildProcess {
public:
    enum class Stdio {
        Inherit,  // the parent's own descriptor
        Null,     // /dev/null
        Pipe,     // output only: a pipe whose read end take_stdout()/take_stderr() hands out
        File,     // output only: appended to Options::output_file, which is created (owner only) when missing
    };

    struct Options {
        // argv[0] is the program: a path, or a bare name looked up on this process's PATH.
        std::vector<std::string> argv;
        // The child's complete environment as "NAME=value" entries.
        std::vector<std::string> env;
        Stdio stdin_mode = Stdio::Null;
        Stdio stdout_mode = Stdio::Null;
        Stdio stderr_mode = Stdio::Pipe;
        // Where Stdio::File output goes (standard output and error alike).
        std::string output_file;
        // Dropping the handle of a child that still runs kills it (SIGKILL) and reaps it. Without it, a
        // running child is left to run on its own.
        bool kill_on_drop = true;
        // The child leads a process group of its own (its id is the child's pid), so that kill_group() reaches
        // whatever it starts there too.
        bool own_process_group = false;
    };

    // This process's environment as "NAME=value" entries.
    static std::vector<std::string> current_environment();
    // Sets NAME to value in an entry list, replacing every earlier entry of that name.
    static void set_env(std::vector<std::string>& env, std::string_view name, std::string_view value);

    // Starts the child. Fails when the program cannot be found or executed; the message is the system's.
    static Result<ChildProcess> spawn(const Options& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const;

    // The parent's ends of piped output (blocking, close-on-exec); empty when not piped or already taken.
    UniqueFd take_stdout();
    UniqueFd take_stderr();

    // A descriptor that becomes readable once the child has ended (for poll or an asio descriptor). It stays
    // owned by this handle; dup() it to use it longer than the handle lives.
    int exit_fd() const;

    // Sends `signal` unless the child has been reaped. Whether the signal was sent.
    bool kill(int signal);
    // Sends `signal` to the child's own process group (Options::own_process_group) unless the child has been
    // reaped: until then the group's id cannot have been reused. Whether the signal was sent; false for a child
    // started without a group of its own. Counts in signals_sent() like kill().
    bool kill_group(int signal);
    // Reaps the child if it has ended: nullopt while it runs, else its status, or an error when waiting for it
    // failed (it counts as ended then). Once it has ended, every call gives the same answer.
    std::optional<Result<ExitStatus>> try_wait();
    // Waits until the child has ended and reaps it.
    Result<ExitStatus> wait();
    // Whether the child has been reaped (or waiting for it failed).
    bool ended() const;
    // How many signals kill() and kill_group() have actually sent.
    std::size_t signals_sent() const;

private:
    struct State;
    explicit ChildProcess(std::unique_ptr<State> s);
    void drop();

    std::unique_ptr<State> s_;
};

}  // namespace quirn
