/*
 * Starts a child program with posix_spawn and tracks it through a Linux pidfd, so that signals and
 * the wait reach that very process. spawn() plans each standard stream (inherit, /dev/null, pipe
 * or appended file), closes every other descriptor in the child, resets its signal mask and
 * dispositions, and opens the pidfd before it returns a handle. The handle's State records the
 * reap under a mutex that also serializes every signal, so once the outcome is set no further
 * signal is sent. Dropping a handle can kill and reap a child that is still running.
 */
#include "quirn/base/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

// The process environment, copied by current_environment() so that a caller can edit it for the
// child.
extern char** environ;

namespace quirn {

namespace {

// Through syscall(): the glibc 2.36 wrappers are declared without C linkage for C++.
int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int sys_pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

// Takes the error code as an argument, so it serves calls that return their code as well as ones
// that set errno.
Error system_error(std::string_view what, int err) {
    return Error(std::string(what) + ": " + std::strerror(err));
}

// posix_spawn attribute and file-action objects, destroyed on every path.
struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// Sets up child descriptor `target` as asked; for a pipe, `parent_end` receives the read end.
Result<void> plan_stdio(FileActions& fa, int target, ChildProcess::Stdio mode, const std::string& output_file,
                        UniqueFd& parent_end, UniqueFd& child_end) {
    switch (mode) {
    case ChildProcess::Stdio::Inherit:
        return ok();
    case ChildProcess::Stdio::Null: {
        // Standard input is opened read-only and the outputs write-only.
        int rc = posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        if (rc != 0) return system_error("posix_spawn_file_actions_addopen", rc);
        return ok();
    }
    case ChildProcess::Stdio::Pipe: {
        if (target == 0) return Error("piped standard input is not supported");
        int fds[2];
        // Both ends are close-on-exec, so the parent's read end does not reach this child or any
        // later one.
        if (pipe2(fds, O_CLOEXEC) != 0) return system_error("pipe2", errno);
        // The parent keeps the read end; the write end lives in spawn()'s local UniqueFd and is
        // closed when spawn returns, so readers see end of file once the child's copies close.
        parent_end.reset(fds[0]);
        child_end.reset(fds[1]);
        // dup2 onto the target clears close-on-exec there; every other descriptor is closed in the child.
        int rc = posix_spawn_file_actions_adddup2(&fa.fa, child_end.get(), target);
        if (rc != 0) return system_error("posix_spawn_file_actions_adddup2", rc);
        return ok();
    }
    case ChildProcess::Stdio::File: {
        if (target == 0) return Error("standard input from a file is not supported");
        if (output_file.empty()) return Error("no output file given");
        // When stdout and stderr are both in File mode they share output_file, each opened
        // separately in append mode and created with mode 0600 if it is absent.
        int rc = posix_spawn_file_actions_addopen(&fa.fa, target, output_file.c_str(),
                                                  O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (rc != 0) return system_error("posix_spawn_file_actions_addopen", rc);
        return ok();
    }
    }
    // Reached only for a mode value outside the listed cases.
    return Error("unknown stdio mode");
}

}  // namespace

void UniqueFd::reset(int fd) {
    // Closes any descriptor already held, so reset(-1) just closes.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Returns an empty view for numbers not listed, such as real-time signals, so callers print the
// number alone.
std::string_view signal_name(int signal) {
    switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "SIGSTKFLT";
#endif
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
#ifdef SIGPWR
    case SIGPWR: return "SIGPWR";
#endif
    case SIGSYS: return "SIGSYS";
    default: return {};
    }
}

// A normal exit prints only the code, e.g. "exit status: 3"; a signal prints its number, its name
// when signal_name knows it, and "(core dumped)" if a core was written.
std::string ExitStatus::to_string() const {
    if (signal_ == 0) return "exit status: " + std::to_string(code_);
    std::string out = "signal: " + std::to_string(signal_);
    if (auto name = signal_name(signal_); !name.empty()) {
        out += " (";
        out += name;
        out += ')';
    }
    if (core_) out += " (core dumped)";
    return out;
}

struct ChildProcess::State {
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
    // When set, drop() kills and reaps a child that has no recorded outcome yet.
    bool kill_on_drop = true;
    // Set only when the child was spawned as the leader of its own process group, which
    // kill_group() requires.
    bool own_group = false;

    // Guards the reap and every signal, so that no signal follows the reap.
    std::mutex mutex;
    std::optional<Result<ExitStatus>> outcome;  // set once the child has been reaped
    // Counts only signals that the kernel accepted before the reap.
    std::size_t signals_sent = 0;
};

std::vector<std::string> ChildProcess::current_environment() {
    std::vector<std::string> out;
    // A null environ gives an empty list.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

void ChildProcess::set_env(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    // Removes every entry for the name, matched up to its '=', then appends name=value, so the
    // variable appears once, at the end; setting PATH drops "PATH=/bin" but keeps "PATHX=1".
    std::erase_if(env, [&](const std::string& entry) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
    std::string entry(name);
    entry += '=';
    entry += value;
    env.push_back(std::move(entry));
}

Result<ChildProcess> ChildProcess::spawn(const Options& options) {
    // The first argument is the program, and an empty one is rejected before any descriptor is
    // created.
    if (options.argv.empty() || options.argv.front().empty()) return Error("empty program name");

    FileActions fa;
    UniqueFd stdout_parent, stdout_child, stderr_parent, stderr_child;
    UniqueFd unused_parent, unused_child;
    // Standard input gets throwaway ends, since its accepted modes create none.
    QUIRN_CHECK(plan_stdio(fa, 0, options.stdin_mode, options.output_file, unused_parent, unused_child));
    QUIRN_CHECK(plan_stdio(fa, 1, options.stdout_mode, options.output_file, stdout_parent, stdout_child));
    QUIRN_CHECK(plan_stdio(fa, 2, options.stderr_mode, options.output_file, stderr_parent, stderr_child));
    // Whatever this process has open, close-on-exec or not, the child does not get it.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3); rc != 0)
        return system_error("posix_spawn_file_actions_addclosefrom_np", rc);

    SpawnAttr attr;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    // The child starts with no signals blocked and every disposition at its default, so a mask or
    // ignored signal in this process does not carry over.
    posix_spawnattr_setsigmask(&attr.attr, &empty);
    posix_spawnattr_setsigdefault(&attr.attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child the leader of a new group whose id is its own pid.
        posix_spawnattr_setpgroup(&attr.attr, 0);
    }
    posix_spawnattr_setflags(&attr.attr, flags);

    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    // The pointers refer to options' strings, which outlive the spawn call; the const_cast only
    // meets the POSIX signature.
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(options.env.size() + 1);
    for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // A name without '/' is looked up in PATH by posix_spawnp; any other name is used as a path.
    const bool search = options.argv.front().find('/') == std::string::npos;
    pid_t pid = -1;
    int rc = search ? posix_spawnp(&pid, argv[0], &fa.fa, &attr.attr, argv.data(), envp.data())
                    : posix_spawn(&pid, argv[0], &fa.fa, &attr.attr, argv.data(), envp.data());
    // posix_spawn returns its error code instead of setting errno.
    if (rc != 0) return Error(std::strerror(rc));

    auto s = std::make_unique<State>();
    s->pid = pid;
    s->kill_on_drop = options.kill_on_drop;
    s->own_group = options.own_process_group;
    s->stdout_fd = std::move(stdout_parent);
    s->stderr_fd = std::move(stderr_parent);
    // Nobody else reaps this child, so its pid cannot have been reused yet.
    int pidfd = sys_pidfd_open(pid);
    // Without a pidfd the child cannot be tracked, so it is killed and reaped at once, and the
    // pidfd_open error is reported.
    if (pidfd < 0) {
        int err = errno;
        ::kill(pid, SIGKILL);
        int st = 0;
        // Retries waitpid only when it is interrupted.
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return system_error("pidfd_open", err);
    }
    s->pidfd.reset(pidfd);
    return ChildProcess(std::move(s));
}

ChildProcess::ChildProcess(std::unique_ptr<State> s) : s_(std::move(s)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
// Assigning over a live handle first drops the old child, which may kill it.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        drop();
        s_ = std::move(other.s_);
    }
    return *this;
}
ChildProcess::~ChildProcess() { drop(); }

// When kill_on_drop is set and no outcome is recorded, this sends SIGKILL and blocks until the
// child is reaped, so it leaves no zombie behind.
void ChildProcess::drop() {
    if (!s_) return;
    if (s_->kill_on_drop && !ended()) {
        kill(SIGKILL);
        (void)wait();
    }
    s_.reset();
}

pid_t ChildProcess::pid() const { return s_ ? s_->pid : -1; }
UniqueFd ChildProcess::take_stdout() { return s_ ? std::move(s_->stdout_fd) : UniqueFd(); }
UniqueFd ChildProcess::take_stderr() { return s_ ? std::move(s_->stderr_fd) : UniqueFd(); }
int ChildProcess::exit_fd() const { return s_ ? s_->pidfd.get() : -1; }

// Signals through the pidfd while holding the mutex; after the reap, or if the kernel refuses, it
// returns false and counts nothing.
bool ChildProcess::kill(int signal) {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    if (s_->outcome) return false;
    if (sys_pidfd_send_signal(s_->pidfd.get(), signal) != 0) return false;
    ++s_->signals_sent;
    return true;
}

// A negative pid sends the signal to the whole process group that the child leads.
bool ChildProcess::kill_group(int signal) {
    if (!s_ || !s_->own_group) return false;
    std::lock_guard lock(s_->mutex);
    if (s_->outcome) return false;
    if (::kill(-s_->pid, signal) != 0) return false;
    ++s_->signals_sent;
    return true;
}

// Polls once through the pidfd with WNOHANG. A waitid error or a reap is stored in outcome and
// returned on every later call; nullopt means the child is still running.
std::optional<Result<ExitStatus>> ChildProcess::try_wait() {
    if (!s_) return Result<ExitStatus>(Error("no child process"));
    std::lock_guard lock(s_->mutex);
    if (s_->outcome) return *s_->outcome;
    siginfo_t info{};
    int rc;
    do {
        rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s_->pidfd.get()), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        s_->outcome = Result<ExitStatus>(system_error("waitid", errno));
        return *s_->outcome;
    }
    // waitid leaves si_pid zero when the child has not exited yet.
    if (info.si_pid == 0) return std::nullopt;
    switch (info.si_code) {
    // si_status is the exit code for a normal exit and the signal number for a kill or a core
    // dump.
    case CLD_EXITED: s_->outcome = Result<ExitStatus>(ExitStatus::exited(info.si_status)); break;
    case CLD_KILLED: s_->outcome = Result<ExitStatus>(ExitStatus::signaled(info.si_status, false)); break;
    case CLD_DUMPED: s_->outcome = Result<ExitStatus>(ExitStatus::signaled(info.si_status, true)); break;
    default: s_->outcome = Result<ExitStatus>(Error("unexpected child state")); break;
    }
    return *s_->outcome;
}

// Alternates try_wait with an unbounded poll on the pidfd, which becomes readable when the child
// exits; an interrupted poll just loops.
Result<ExitStatus> ChildProcess::wait() {
    for (;;) {
        if (auto r = try_wait()) return std::move(*r);
        // An empty handle never gets here, because try_wait reports it as an error first.
        pollfd p{s_->pidfd.get(), POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return system_error("poll", errno);
    }
}

bool ChildProcess::ended() const {
    // An empty handle counts as ended.
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return s_->outcome.has_value();
}

std::size_t ChildProcess::signals_sent() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->signals_sent;
}

}  // namespace quirn
