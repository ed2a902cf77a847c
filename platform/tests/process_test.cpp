/*
 * Tests the process runners of the platform layer: run_capture, run_capture_all, run_inheriting,
 * spawn_detached and executable_path. Most tests drive run_capture through sh, which wraps a
 * /bin/sh script, and through must, which turns a failed start into a reported test failure. The
 * tests cover exit codes and signals, start failures, empty standard input, timeouts, the output
 * bound, a grandchild that keeps the pipe open, descriptors and signal state kept from the child,
 * and concurrent runs. Where a test changes process-wide state, such as standard output, the
 * signal mask or a signal's disposition, it restores that state before it asserts.
 */
#include "quirn/platform/process.hpp"

#include "quirn/platform/executable.hpp"
#include "quirn/platform/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace quirn::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the script under /bin/sh -c so that tests can use shell syntax; limits default to those of
// RunLimits{}.
Result<RunOutput> sh(const std::string& script, const RunLimits& limits = {}) {
    const std::vector<std::string> argv{"/bin/sh", "-c", script};
    return run_capture(argv, limits);
}

// The output of a run that must succeed in starting; a failure is reported and gives an empty output
// with an impossible exit code.
RunOutput must(Result<RunOutput> r) {
    if (!r) {
        ADD_FAILURE() << r.error().full();
        return RunOutput{-1000, {}};
    }
    return std::move(r).value();
}

TEST(RunCapture, CollectsOutputAndExitCode) {
    // printf puts a NUL byte inside the output. Comparing against a 4-byte string shows that the
    // capture is not cut at the NUL, and that the standard error line is kept out of out.
    const RunOutput r = must(sh("printf 'a\\0b\\n'; echo to-stderr >&2; exit 3"));
    EXPECT_EQ(r.out, std::string("a\0b\n", 4));
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.success());

    const RunOutput fine = must(sh("exit 0"));
    EXPECT_TRUE(fine.success());
    EXPECT_EQ(fine.out, "");
}

TEST(RunCapture, PassesArgumentsWithoutAShell) {
    // Every argument reaches printf unchanged: "a b" is not split, $HOME is not expanded, and ";
    // echo x" and the lone quote stay literal, as they would not under a shell.
    const std::vector<std::string> argv{"printf", "%s|", "a b", "$HOME", "; echo x", "'"};
    EXPECT_EQ(must(run_capture(argv)).out, "a b|$HOME|; echo x|'|");
}

TEST(RunCapture, KilledBySignalHasNoExitCode) {
    // The shell kills itself with SIGKILL, so it never exits normally and exit_code stays empty.
    const RunOutput r = must(sh("kill -KILL $$"));
    EXPECT_FALSE(r.exit_code.has_value());
    EXPECT_FALSE(r.success());
}

TEST(RunCapture, StartFailureCarriesTheSystemsMessage) {
    const std::vector<std::string> missing{"/nonexistent/tool"};
    auto r = run_capture(missing);
    ASSERT_FALSE(r);
    // The full error text is exactly the system's message for ENOENT, with no context added.
    EXPECT_EQ(r.error().full(), "No such file or directory");

    const std::vector<std::string> not_on_path{"quirn-no-such-tool-on-path"};
    EXPECT_FALSE(run_capture(not_on_path));
    // An empty argument vector fails as well, since it names no program.
    EXPECT_FALSE(run_capture(std::vector<std::string>{}));
}

TEST(RunCapture, StandardInputIsEmpty) {
    // cat ends at once because its input is already at its end, so "done" is the only output.
    EXPECT_EQ(must(sh("cat; echo done")).out, "done\n");
}

TEST(RunCapture, TimeoutKillsTheTool) {
    const auto start = std::chrono::steady_clock::now();
    // Up to 1024 bytes of output within 300 ms; sleep 30 outlasts the deadline, and the 5 s bound
    // shows that the tool was killed near the deadline and not waited for.
    auto r = sh("echo started; exec sleep 30", RunLimits{1024, 300ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "child process timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunCapture, OutputBeyondTheBoundKillsTheTool) {
    // yes writes without end, so the 64 KiB bound is reached long before the 10 s timeout.
    auto r = sh("exec yes", RunLimits{64 * 1024, 10s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "child output too large");

    // Exactly 1000 bytes against a 1000-byte bound succeeds, so output equal to the bound is
    // allowed.
    EXPECT_EQ(must(sh("head -c 1000 /dev/zero", RunLimits{1000, 10s})).out.size(), 1000u);
}

TEST(RunCapture, ToolThatEndsButLeavesOutputOpenTimesOutAndItsChildIsKilled) {
    // The tool's own child keeps the pipe open; the runner must not hang on it nor leave it running.
    const fs::path marker = fs::temp_directory_path() / ("quirn-grandchild-" + std::to_string(::getpid()));
    fs::remove(marker);
    // The background subshell inherits the output pipe and outlives sh. If it were still alive it
    // would write the marker at 0.6 s, so the marker's absence after the one-second wait shows
    // that it was killed.
    auto r = sh("(sleep 0.6; echo alive > '" + marker.string() + "') & echo parent", RunLimits{1024, 300ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "child process timed out");
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(marker));
    fs::remove(marker);
}

TEST(RunCapture, ChildInheritsNoDescriptorsAndDefaultSignals) {
    // Because this descriptor lacks close-on-exec, only the runner's own handling can keep it out
    // of the child.
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t old_mask;
    // SIGUSR1 is blocked in this thread and SIGUSR2 is ignored process-wide; a child that
    // inherited either would show nonzero SigBlk or SigIgn bits.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_action {};
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_action), 0);

    const RunOutput fds = must(sh("[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo leaked; grep -E '^Sig(Blk|Ign)' /proc/self/status"));

    // Restored before any assertion, so that a failure does not leave the test process with
    // altered signal state.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR2, &old_action, nullptr);
    ::close(leaked);

    // Each status line is "SigBlk:\t" or "SigIgn:\t", 16 hex digits and a newline, 25 bytes, so
    // the two lines make 50; an extra "leaked\n" would make 57.
    ASSERT_EQ(fds.out.size(), 50u) << fds.out;  // no "leaked", two status lines
    const auto mask = [&](std::string_view key) {
        const auto at = fds.out.find(key);
        // A key that is missing yields all bits set, so the checks below fail instead of passing.
        return at == std::string::npos ? ~0ull : std::stoull(fds.out.substr(at + key.size(), 16), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk:\t"), 0u);
    // Signals 1 to 31; the C library keeps its own real-time signals as they are.
    EXPECT_EQ(mask("SigIgn:\t") & 0x7FFFFFFFull, 0u);
}

TEST(RunCapture, ConcurrentRunsKeepTheirOwnOutput) {
    std::vector<std::thread> threads;
    std::vector<std::string> outputs(8);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // Each thread writes only its own slot of the vector, so no lock is needed; a failed run
        // leaves its error text in the slot, which then fails the comparison.
        threads.emplace_back([&, i] {
            auto r = sh("echo run-" + std::to_string(i));
            outputs[i] = r ? std::move(r).value().out : r.error().full();
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], "run-" + std::to_string(i) + "\n");
}

TEST(RunCaptureAll, KeepsBothStreamsApart) {
    const std::vector<std::string> argv{"/bin/sh", "-c", "printf out; printf 'err\\n' >&2; exit 4"};
    const RunOutput r = must(run_capture_all(argv));
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.status.to_string(), "exit status: 4");
}

TEST(RunInheriting, HandsOnTheStreamsAndWaits) {
    // This process's standard output goes to a file for the run.
    const fs::path file = fs::temp_directory_path() / ("quirn-inherit-" + std::to_string(::getpid()));
    // Buffered output is flushed before the redirection so that it does not end up in the file.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(target, 0);
    ::dup2(target, STDOUT_FILENO);
    ::close(target);
    const std::vector<std::string> argv{"/bin/sh", "-c", "echo inherited; exit 2"};
    // The child writes to the inherited standard output, which now points at the file, so r->out
    // stays empty.
    auto r = run_inheriting(argv);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);

    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->exit_code, 2);
    EXPECT_EQ(r->out, "");
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "inherited");
    fs::remove(file);

    const std::vector<std::string> killed{"/bin/sh", "-c", "kill -TERM $$"};
    const RunOutput k = must(run_inheriting(killed));
    EXPECT_FALSE(k.exit_code.has_value());
    EXPECT_EQ(k.status.signal(), SIGTERM);

    const std::vector<std::string> slow{"/bin/sh", "-c", "exec sleep 30"};
    // An output bound of 0 with the streams inherited, so only the 300 ms timeout is under test.
    auto t = run_inheriting(slow, RunLimits{0, 300ms});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().outermost(), "child process timed out");
}

TEST(SpawnDetached, StartsWithoutWaiting) {
    const fs::path marker = fs::temp_directory_path() / ("quirn-spawn-" + std::to_string(::getpid()));
    fs::remove(marker);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> argv{"/bin/sh", "-c", "sleep 0.3; echo done > '" + marker.string() + "'"};
    ASSERT_TRUE(spawn_detached(argv));
    // Returning within 250 ms, before the child's 0.3 s sleep ends, shows that spawn_detached does
    // not wait for the child.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(marker));
    fs::remove(marker);
}

TEST(SpawnDetached, NullStreamsPutAllThreeOnTheNullDevice) {
    const fs::path marker = fs::temp_directory_path() / ("quirn-spawn-null-" + std::to_string(::getpid()));
    fs::remove(marker);
    const std::vector<std::string> argv{
        "/bin/sh", "-c",
        "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$s\" > '" + marker.string() + ".part'; mv '" +
            marker.string() + ".part' '" + marker.string() + "'"};
    ASSERT_TRUE(spawn_detached(argv, DetachedStreams::Null));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    auto streams = read_file(marker);
    ASSERT_TRUE(streams);
    // readlink prints one target per line; all three streams must resolve to /dev/null.
    EXPECT_EQ(*streams, "/dev/null\n/dev/null\n/dev/null\n");
    fs::remove(marker);
}

TEST(SpawnDetached, StartFailureCarriesTheSystemsMessage) {
    const std::vector<std::string> argv{"/nonexistent/open"};
    auto r = spawn_detached(argv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "No such file or directory");
}

TEST(ExecutablePath, IsTheRunningTestProgram) {
    auto self = executable_path();
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->is_absolute());
    EXPECT_EQ(self->filename(), "platform_tests");
}

}  // namespace
}  // namespace quirn::platform
