/*
 * Exercises ChildProcess through two helpers: sh builds Options that run a /bin/sh -c script with
 * extra positional arguments, a one-variable environment and a piped stdout, and run spawns them,
 * drains stdout and stderr at the same time, then waits for the status. The tests check that
 * arguments and environment arrive unchanged, and that no stray descriptors, blocked signals or
 * ignored signals reach the child. They also cover output files, failures for missing programs,
 * and the rule that kill, kill_group, try_wait, exit_fd and destruction never signal a pid once it
 * has been reaped.
 */
#include "quirn/base/child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quirn {

// Lives in namespace quirn so gtest finds it by argument-dependent lookup and prints an ExitStatus
// through to_string in failure messages, instead of as raw bytes.
void PrintTo(const ExitStatus& s, std::ostream* os) { *os << s.to_string(); }

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Reads a descriptor to its end.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    // Ends at end of file (read returns 0) or at a real error; in both cases the caller gets the
    // bytes read so far.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried so that output is not cut short.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The word "sh" fills $0 for the -c script, so args become $1, $2 and so on. Example: sh("echo
// $1", {"x"}) gives argv {"/bin/sh", "-c", "echo $1", "sh", "x"} and prints x. The environment
// holds only PATH unless a test adds to o.env. Stderr keeps its default mode.
ChildProcess::Options sh(std::string script, std::vector<std::string> args = {}) {
    ChildProcess::Options o;
    o.argv = {"/bin/sh", "-c", std::move(script), "sh"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {"PATH=/usr/bin:/bin"};
    o.stdout_mode = ChildProcess::Stdio::Pipe;
    return o;
}

// Outcome of one run: both captured streams and the exit status.
struct Run {
    std::string out;
    std::string err;
    // A waited child reports exit codes 0 to 255, so exited(-1) marks a run whose spawn or wait
    // failed.
    ExitStatus status = ExitStatus::exited(-1);
};

// Spawns, drains the pipes to end of file, and only then waits. Waiting first could block forever
// on a child stuck writing into a full pipe. A stream that was not piped yields an empty take_*
// descriptor and reads as "". A failed spawn records a test failure and returns a default Run.
Run run(const ChildProcess::Options& o) {
    auto child = ChildProcess::spawn(o);
    EXPECT_TRUE(child) << (child ? "" : child.error().full());
    if (!child) return {};
    UniqueFd out = child->take_stdout();
    UniqueFd err = child->take_stderr();
    Run r;
    // Stderr is drained on its own thread so that a child filling the stderr pipe cannot stall
    // while this thread blocks on stdout. The join comes before r is used or returned, because the
    // lambda captures by reference.
    std::thread t([&] { r.err = err ? read_all(err.get()) : ""; });
    r.out = out ? read_all(out.get()) : "";
    t.join();
    auto st = child->wait();
    EXPECT_TRUE(st);
    if (st) r.status = *st;
    return r;
}

TEST(ExitStatusText, StandardForms) {
    EXPECT_EQ(ExitStatus::exited(0).to_string(), "exit status: 0");
    EXPECT_EQ(ExitStatus::exited(3).to_string(), "exit status: 3");
    // Known signal numbers gain their name in parentheses, and a core dump adds a suffix; 40 has
    // no name, so only the number is printed.
    EXPECT_EQ(ExitStatus::signaled(9, false).to_string(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(ExitStatus::signaled(6, true).to_string(), "signal: 6 (SIGABRT) (core dumped)");
    EXPECT_EQ(ExitStatus::signaled(15, false).to_string(), "signal: 15 (SIGTERM)");
    EXPECT_EQ(ExitStatus::signaled(40, false).to_string(), "signal: 40");
    EXPECT_TRUE(ExitStatus::exited(0).success());
    EXPECT_FALSE(ExitStatus::signaled(9, false).success());
    // A signaled status has no exit code, and only exited(0) counts as success.
    EXPECT_EQ(ExitStatus::signaled(9, false).code(), std::nullopt);
}

TEST(ChildProcess, ArgumentsReachTheChildVerbatim) {
    // No shell sees these: each one arrives as one argument.
    std::vector<std::string> args = {"a b", "$(touch /tmp/quirn-should-not-exist)", "'quoted'", "", "x;y|z", "ä"};
    // Each "$@" element is printed in brackets, so an empty argument shows up as [] and embedded
    // spaces stay inside one pair.
    auto r = run(sh(R"(for a in "$@"; do printf '[%s]\n' "$a"; done)", args));
    EXPECT_EQ(r.out, "[a b]\n[$(touch /tmp/quirn-should-not-exist)]\n['quoted']\n[]\n[x;y|z]\n[ä]\n");
    // The file would exist only if some shell had expanded the $(...) argument.
    EXPECT_FALSE(std::filesystem::exists("/tmp/quirn-should-not-exist"));
    EXPECT_EQ(r.status, ExitStatus::exited(0));
}

TEST(ChildProcess, EnvironmentIsExactlyTheGivenOne) {
    auto o = sh("env | sort");
    // Setting the same name twice must replace the earlier entry rather than add a second one, as
    // the "first" check below shows.
    ChildProcess::set_env(o.env, "SECRET_FOR_CHILD", "first");
    ChildProcess::set_env(o.env, "SECRET_FOR_CHILD", "second");
    auto r = run(o);
    EXPECT_THAT(r.out, HasSubstr("SECRET_FOR_CHILD=second\n"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("first")));
    // HOME, present in an ordinary environment, must be absent, because only the given list is
    // passed.
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("HOME=")));
    // set_env edits only the vector, never this process's own environment.
    EXPECT_EQ(getenv("SECRET_FOR_CHILD"), nullptr);
}

TEST(ChildProcess, CurrentEnvironmentCarriesThisProcessesVariables) {
    ::setenv("QUIRN_CHILD_TEST_VAR", "v1", 1);
    // The snapshot is taken while the variable is set; it is unset right after so the test leaves
    // the process environment as it found it.
    auto env = ChildProcess::current_environment();
    ::unsetenv("QUIRN_CHILD_TEST_VAR");
    EXPECT_THAT(env, ::testing::Contains("QUIRN_CHILD_TEST_VAR=v1"));
}

TEST(ChildProcess, InheritsNoDescriptorBeyondTheStandardThree) {
    // A descriptor without close-on-exec, as a careless library might leave one.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // dup2 leaves the new descriptor 200 without close-on-exec, so only the spawn itself can keep
    // it out of the child.
    int leaky2 = ::dup2(leaky, 200);
    ASSERT_EQ(leaky2, 200);
    // ls lists the descriptors of the shell, its parent, so its own directory handle is not among them.
    auto r = run(sh("ls /proc/$$/fd; true"));
    ::close(leaky);
    ::close(leaky2);
    // Only stdin (null), stdout (the pipe) and stderr may be open in the shell; both leaky
    // descriptors were still open here while it ran.
    EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(ChildProcess, SignalMaskAndDispositionsAreReset) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    // SIGUSR1 and SIGTERM are blocked and SIGUSR2 is ignored in this thread before spawning, so
    // the child could inherit them unless the spawn resets them.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ign{}, old_usr2{};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR2, &ign, &old_usr2), 0);

    // The spawned program reads its own status: no shell runs in between, whose own signal handling (it may
    // block every signal around a fork or a wait) would show instead of what the spawn left.
    ChildProcess::Options o;
    o.argv = {"/bin/cat", "/proc/self/status"};
    o.stdout_mode = ChildProcess::Stdio::Pipe;
    auto r = run(o);

    // Mask and disposition are restored before any check, so a failing expectation cannot leave
    // them changed for later tests.
    sigaction(SIGUSR2, &old_usr2, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Finds a status field at the start of a line and parses the hex mask after it. A missing
    // field yields all ones, which also fails the comparisons below.
    const auto mask = [&](std::string_view key) {
        const auto at = r.out.find(key);
        unsigned long long value = ~0ull;
        if (at == std::string::npos || std::sscanf(r.out.c_str() + at + key.size(), "%llx", &value) != 1)
            ADD_FAILURE() << key << " not in\n" << r.out;
        return value;
    };
    // The C library keeps its two reserved real-time signals (32, 33) ignored across the spawn; the new
    // program's own C library sets them up again. Every other signal must be blocked by none and ignored by none.
    EXPECT_EQ(mask("\nSigBlk:\t"), 0u);
    // /proc puts signal n at bit n−1, so 0x180000000 (bits 31 and 32) is exactly signals 32 and
    // 33.
    EXPECT_EQ(mask("\nSigIgn:\t") & ~0x180000000ull, 0u);
}

TEST(ChildProcess, StandardInputIsNullAndStderrIsPiped) {
    // With stdin left at its default null device, cat reads end of file at once and prints
    // nothing, so stdout is just "done".
    auto o = sh("cat; echo done; echo oops >&2; exit 4");
    o.stderr_mode = ChildProcess::Stdio::Pipe;
    auto r = run(o);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(r.status, ExitStatus::exited(4));
}

TEST(ChildProcess, FileOutputIsAppendedToAnOwnerOnlyFile) {
    std::string folder = (std::filesystem::temp_directory_path() / "quirn-child-output-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so folder then holds the created
    // directory's name.
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::filesystem::path file = std::filesystem::path(folder) / "out.log";
    auto o = sh("echo out; echo err >&2");
    o.stdout_mode = ChildProcess::Stdio::File;
    o.stderr_mode = ChildProcess::Stdio::File;
    o.output_file = file.string();
    auto slurp = [&] {
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        return fd ? read_all(fd.get()) : std::string("(missing)");
    };

    EXPECT_EQ(run(o).status, ExitStatus::exited(0));
    // Both streams share the file, and the two echoes run one after the other, so "out" precedes
    // "err".
    EXPECT_EQ(slurp(), "out\nerr\n");
    // A newly created output file must be readable and writable by its owner only.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::mask,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(run(o).status, ExitStatus::exited(0));
    EXPECT_EQ(slurp(), "out\nerr\nout\nerr\n") << "a second run appends";

    // Without a file name, for standard input, or in a missing folder: no child at all.
    auto unnamed = o;
    unnamed.output_file.clear();
    auto input = o;
    input.stdin_mode = ChildProcess::Stdio::File;
    auto missing = o;
    missing.output_file = (std::filesystem::path(folder) / "gone" / "out.log").string();
    // Each bad option set must fail in spawn itself rather than start a child: an empty file name,
    // File mode for stdin, or a parent directory that does not exist.
    for (const auto* bad : {&unnamed, &input, &missing}) EXPECT_FALSE(ChildProcess::spawn(*bad));
    // The failure carries the system's text for the missing directory.
    EXPECT_THAT(ChildProcess::spawn(missing).error().full(), HasSubstr("No such file or directory"));
    std::filesystem::remove_all(folder);
}

TEST(ChildProcess, BareNameIsSearchedOnThePath) {
    ChildProcess::Options o;
    // A name without a slash is looked up through a path search, not taken as a file in the
    // working directory.
    o.argv = {"true"};
    o.stderr_mode = ChildProcess::Stdio::Null;
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait().value(), ExitStatus::exited(0));
}

TEST(ChildProcess, MissingProgramFailsWithTheSystemError) {
    // Both an absolute path and a bare name that is not found must make spawn fail with the system
    // error text, not give a child exiting with an error status.
    for (std::string prog : {"/nonexistent/quirn-no-such-program", "quirn-no-such-program-on-path"}) {
        ChildProcess::Options o;
        o.argv = {prog};
        auto child = ChildProcess::spawn(o);
        ASSERT_FALSE(child) << prog;
        EXPECT_EQ(child.error().outermost(), "No such file or directory");
    }
    ChildProcess::Options empty;
    // An empty argv is refused.
    EXPECT_FALSE(ChildProcess::spawn(empty));
}

TEST(ChildProcess, KillThenWaitReportsTheSignal) {
    // exec makes sleep replace the shell, so the pid being signaled is the long-running program
    // itself.
    auto o = sh("exec sleep 30");
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child);
    // While the child runs, try_wait gives an empty optional without blocking.
    EXPECT_FALSE(child->try_wait().has_value());
    EXPECT_FALSE(child->ended());
    EXPECT_TRUE(child->kill(SIGKILL));
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, ExitStatus::signaled(SIGKILL, false));
    EXPECT_TRUE(child->ended());
    // The one delivered kill is counted.
    EXPECT_EQ(child->signals_sent(), 1u);
}

TEST(ChildProcess, NoSignalAfterTheReap) {
    auto child = ChildProcess::spawn(sh("exit 7"));
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    EXPECT_EQ(child->wait().value(), ExitStatus::exited(7));
    // The pid is free for reuse now; a kill must not go anywhere.
    EXPECT_FALSE(child->kill(SIGKILL));
    EXPECT_FALSE(child->kill(SIGTERM));
    EXPECT_EQ(child->signals_sent(), 0u);
    // Later calls give the same status; the process table has no entry left.
    EXPECT_EQ(child->try_wait()->value(), ExitStatus::exited(7));
    // No /proc entry means the child was fully reaped, not left as a zombie.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ChildProcess, KillGroupReachesWhatTheChildStarted) {
    // The shell prints the background sleep's pid, then waits for it, so the shell and the sleep
    // share the child's new process group.
    auto o = sh("sleep 30 & echo $!; wait");
    o.own_process_group = true;
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child);
    UniqueFd out = child->take_stdout();
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    // The background sleep is the shell's child, not ours: watch it through a pidfd of its own.
    UniqueFd grandchild(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(line), 0u)));
    ASSERT_TRUE(grandchild) << line;

    EXPECT_TRUE(child->kill_group(SIGKILL));
    EXPECT_EQ(child->wait().value(), ExitStatus::signaled(SIGKILL, false));
    pollfd p{grandchild.get(), POLLIN, 0};
    // Readable within five seconds means the group signal also killed the grandchild.
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    // Once the child is reaped its group is no longer signaled, and the count stays at one.
    EXPECT_FALSE(child->kill_group(SIGKILL));
    EXPECT_EQ(child->signals_sent(), 1u);

    // Without a group of its own there is no group to signal.
    auto plain = ChildProcess::spawn(sh("exec sleep 30"));
    ASSERT_TRUE(plain);
    // Without own_process_group, kill_group returns false and sends nothing.
    EXPECT_FALSE(plain->kill_group(SIGKILL));
    EXPECT_EQ(plain->signals_sent(), 0u);
}

TEST(ChildProcess, ExitFdBecomesReadableAtTheEnd) {
    auto child = ChildProcess::spawn(sh("sleep 0.2"));
    ASSERT_TRUE(child);
    pollfd p{child->exit_fd(), POLLIN, 0};
    // A zero timeout polls without waiting: not readable while the sleep still runs.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    // After exit_fd becomes readable, try_wait already has the status.
    EXPECT_EQ(child->try_wait()->value(), ExitStatus::exited(0));
}

TEST(ChildProcess, DropKillsAndReapsARunningChild) {
    pid_t pid = -1;
    {
        auto child = ChildProcess::spawn(sh("exec sleep 30"));
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    // Destroying a ChildProcess whose program is still running must kill and reap it. A zombie
    // would still have a /proc entry.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ChildProcess, ConcurrentKillAndReapNeverSignalAfterTheReap) {
    for (int i = 0; i < 20; ++i) {
        auto child = ChildProcess::spawn(sh("exit 0"));
        ASSERT_TRUE(child);
        std::thread killer([&] {
            // Signal 0 only probes for the process. The thread spins until kill returns false,
            // racing the wait on the main thread.
            while (child->kill(0)) {
            }
        });
        (void)child->wait();
        killer.join();
        std::size_t sent = child->signals_sent();
        // Whatever count the race left, a kill after the reap must add nothing. Twenty rounds give
        // the race several chances to interleave.
        EXPECT_FALSE(child->kill(SIGKILL));
        EXPECT_EQ(child->signals_sent(), sent);
    }
}

}  // namespace
}  // namespace quirn
