// The engine process against the stand-in engine: start-up outcomes, command line, shutdown, stderr handling and
// leaks over many cycles.
#include "quirn/engine/telk_proc.hpp"

#include "quirn/base/async/runtime.hpp"
#include "quirn/base/async/timeout.hpp"
#include "quirn/base/utf8.hpp"
#include "quirn/telk_standin/program_path.hpp"
#include "quirn/testing/processes.hpp"
#include "quirn/testing/raw_http.hpp"
#include "quirn/testing/support.hpp"
#include "quirn/testing/support.hpp"
#include "quirn/testing/telk_timings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

namespace quirn::telk_proc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Clock = std::chrono::steady_clock;
using quirn::test::child_count;
using quirn::test::entry_count;
using quirn::test::eventually;
using quirn::test::pipe_socket_pidfd_count;

const fs::path kStandin = telk_standin::program_path();

// The tests of the readiness limit itself set a short one.
constexpr auto kShortReadyLimit = 2s;

TelkLaunchConfig standin(std::string fault = {}) {
    TelkLaunchConfig c;
    c.file_transfers = "upload,download";
    c.telk_bin = kStandin;
    if (!fault.empty()) c.extra_args.push_back("--standin-fault=" + fault);
    return c;
}

class TelkProcTest : public ::testing::Test {
protected:
    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};

    // Runs `op` on a strand of the runtime and waits for its result.
    template <class T>
    T run(asio::awaitable<T> op) {
        auto wrapped = [](asio::awaitable<T> o) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(o); };
        return std::move(*asio::co_spawn(asio::make_strand(rt.executor()), wrapped(std::move(op)), asio::use_future).get());
    }

    void run(asio::awaitable<void> op) {
        asio::co_spawn(asio::make_strand(rt.executor()), std::move(op), asio::use_future).get();
    }

    Result<ManagedTelk> spawn(const TelkLaunchConfig& c, std::optional<ExitSender> exit_tx = std::nullopt,
                              TelkTimings t = test::fast_telk_timings()) {
        return run(ManagedTelk::spawn(c, std::move(exit_tx), t));
    }

    void shutdown(ManagedTelk& engine) { run(engine.shutdown()); }

    // The next exit notice, waiting at most `limit`.
    std::optional<TelkUnexpectedExit> next_exit(async::MpscReceiver<TelkUnexpectedExit>& rx,
                                                std::chrono::milliseconds limit = 5s) {
        auto r = run(async::with_timeout(rx.recv(), limit));
        if (!r || !*r) return std::nullopt;
        return std::move(**r);
    }

    // Whether the queue closed, every sender gone, with no report left in it: once the engines' watchers and the
    // test let go of their senders, nothing can come any more.
    bool closes_without_report(async::MpscReceiver<TelkUnexpectedExit>& rx) {
        auto r = run(async::with_timeout(rx.recv(), 5s));
        return r && !*r;
    }
};

// --- Finding the executable and a port ---

TEST(TelkBinary, ExplicitPathMustBeAnExistingRegularFile) {
    EXPECT_EQ(resolve_telk_binary(kStandin).value(), kStandin);
    for (const fs::path& p : {fs::path("/nonexistent/telk"), kStandin.parent_path()}) {
        auto r = resolve_telk_binary(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().outermost(), "specified --telk-bin does not exist: " + p.string());
    }
}

TEST(TelkBinary, CandidatesBesideTheExecutableInOrder) {
    auto root = fs::temp_directory_path() / ("quirn-telk-bin-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto exe_dir = root / "MacOS";
    fs::create_directories(exe_dir / "binaries");
    auto touch = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    };
    const std::string target = detail::target_binary_name();
    EXPECT_THAT(target, MatchesRegex("telk-(x86_64|aarch64)-.*"));

    fs::create_directories(exe_dir / "telk");  // a folder named like the engine does not count
    EXPECT_EQ(detail::search_telk_binary(exe_dir), "telk");
    touch(exe_dir / "binaries" / target);
    EXPECT_EQ(detail::search_telk_binary(exe_dir), exe_dir / "binaries" / target);
    touch(exe_dir / target);
    EXPECT_EQ(detail::search_telk_binary(exe_dir), exe_dir / target);
    fs::remove(exe_dir / "telk");
    touch(exe_dir / "telk");
    EXPECT_EQ(detail::search_telk_binary(exe_dir), exe_dir / "telk");
    touch(root / "Helpers/TelkHelper.app/Contents/MacOS/telk");
    EXPECT_EQ(detail::search_telk_binary(exe_dir), exe_dir / "../Helpers/TelkHelper.app/Contents/MacOS/telk");

    // The stand-in is built where the lookup beside the client finds it.
    EXPECT_EQ(detail::search_telk_binary(kStandin.parent_path()), kStandin.parent_path() / "telk");
    fs::remove_all(root);
}

TEST(TelkBinary, WorkingDirectoryCandidatesThenTheBareName) {
    auto root = fs::temp_directory_path() / ("quirn-telk-cwd-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "a/b");
    auto old = fs::current_path();
    fs::current_path(root / "a/b");
    EXPECT_EQ(detail::search_telk_binary(std::nullopt), "telk");
    // The engine beside the desktop application's sources; the application folder alone does not count.
    fs::create_directories(root / "a/b/apps/client/binaries");
    std::ofstream(root / "a/b/apps/client/binaries" / detail::target_binary_name()) << "x";
    EXPECT_EQ(detail::search_telk_binary(std::nullopt), "telk");
    fs::create_directories(root / "a/b/apps/client/src/binaries");
    std::ofstream(root / "a/b/apps/client/src/binaries" / detail::target_binary_name()) << "x";
    EXPECT_EQ(detail::search_telk_binary(std::nullopt),
              fs::path("apps/client/src/binaries") / detail::target_binary_name());
    fs::create_directories(root / "telk-upstream/target/release");
    std::ofstream(root / "telk-upstream/target/release/telk") << "x";
    EXPECT_EQ(detail::search_telk_binary(std::nullopt), "../../telk-upstream/target/release/telk");
    fs::current_path(old);
    fs::remove_all(root);
}

TEST(TelkPort, PicksAFreeLoopbackPort) {
    auto port = pick_loopback_port();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);
    // Free again: a listener can take it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// --- Start-up outcomes ---

struct SpawnCase {
    std::string name;
    friend void PrintTo(const SpawnCase& c, std::ostream* os) { *os << c.name; }
    std::string fault;
    bool ok = false;
    std::string error_regex;  // for failures; "PORT" stands for a port number
    std::chrono::milliseconds min_time{0};
    std::chrono::milliseconds max_time{30000};  // a start that never ends fails here, however loaded the machine
    std::optional<std::chrono::milliseconds> ready_limit;  // the readiness limit when the case is about it
    bool self_exit = false;  // the engine ended by itself: one exit notice
    bool take_port = false;  // the engine is pointed at a port that is already taken
    std::optional<fs::path> telk_bin;
};

std::string lines_from(int first, int last, int of) {
    std::string out;
    for (int i = first; i <= last; ++i) {
        if (!out.empty()) out += " \\| ";
        out += "telk-standin: stderr line " + std::to_string(i) + " of " + std::to_string(of);
    }
    return out;
}

SpawnCase ready(std::string name, std::string fault, std::chrono::milliseconds min_time = 0ms) {
    SpawnCase c;
    c.name = std::move(name);
    c.fault = std::move(fault);
    c.ok = true;
    c.min_time = min_time;
    return c;
}

// A start-up that fails with a text matching `regex`; `self_exit` when the engine ended by itself.
SpawnCase fails(std::string name, std::string fault, std::string regex, bool self_exit) {
    SpawnCase c;
    c.name = std::move(name);
    c.fault = std::move(fault);
    c.error_regex = std::move(regex);
    c.self_exit = self_exit;
    return c;
}

// A start that runs into the short readiness limit: it takes at least the limit, and ends well before the next
// wait would (each probe is bounded, so nothing holds the wait much past its limit).
SpawnCase times_out(SpawnCase c) {
    c.ready_limit = kShortReadyLimit;
    c.min_time = kShortReadyLimit;
    c.max_time = kShortReadyLimit + 8s;
    return c;
}

const std::vector<SpawnCase> kSpawnCases = [] {
    const std::string timeout = "Zeitüberschreitung beim Start von telk \\(127\\.0\\.0\\.1:PORT, 2s\\)";
    std::vector<SpawnCase> v = {
        ready("ReadyAtOnce", ""),
        ready("ReadyLate", "ready-after=700", 700ms),
        fails("ExitWithCodeAfter25Lines", "stderr-lines=25,exit=3",
              "telk wurde beim Start beendet \\(exit status: 3\\): " + lines_from(6, 25, 25), true),
        fails("ExitZeroWithoutOutput", "exit=0", "telk wurde beim Start beendet \\(exit status: 0\\)", true),
        fails("KilledBySignal", "stderr-lines=1,signal=9",
              "telk wurde beim Start beendet \\(signal: 9 \\(SIGKILL\\)\\): " + lines_from(1, 1, 1), true),
        times_out(fails("NeverReady", "never-ready", timeout, false)),
        // Each probe is bounded, so an engine that accepts and never answers cannot hold the wait past its limit.
        times_out(fails("NeverAnswering", "hang", timeout, false)),
        fails("PortTaken", "",
              "telk wurde beim Start beendet \\(exit status: 1\\): telk-standin: failed to bind "
              "127\\.0\\.0\\.1:PORT: Address already in use",
              true),
        fails("BinaryMissing", "", "specified --telk-bin does not exist: /nonexistent/telk", false),
    };
    v[7].take_port = true;
    v[8].telk_bin = "/nonexistent/telk";
    return v;
}();

class SpawnTable : public TelkProcTest, public ::testing::WithParamInterface<SpawnCase> {};

TEST_P(SpawnTable, Outcome) {
    const SpawnCase& c = GetParam();
    auto config = standin(c.fault);
    if (c.telk_bin) config.telk_bin = c.telk_bin;
    // A listener that holds a port the engine is then told to use.
    raw_http::Socket holder;
    if (c.take_port) {
        holder = raw_http::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(holder.fd(), 1), 0);
        socklen_t len = sizeof addr;
        ::getsockname(holder.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
        config.extra_args.push_back("--port=" + std::to_string(ntohs(addr.sin_port)));
    }
    auto [exit_tx, exit_rx] = async::make_mpsc<TelkUnexpectedExit>(4);

    auto timings = test::fast_telk_timings();
    if (c.ready_limit) timings.ready_limit = *c.ready_limit;
    auto start = Clock::now();
    auto r = spawn(config, exit_tx, timings);
    auto took = Clock::now() - start;
    EXPECT_GE(took, c.min_time);
    EXPECT_LE(took, c.max_time);

    if (c.ok) {
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(raw_http::request(r->port(), "GET", "/healthz").status, 200);
        shutdown(*r);
    } else {
        ASSERT_FALSE(r);
        std::string pattern = std::regex_replace(c.error_regex, std::regex("PORT"), "[0-9]+");
        EXPECT_TRUE(std::regex_match(r.error().outermost(), std::regex(pattern)))
            << r.error().outermost() << "\n  expected: " << pattern;
    }
    // Whatever happened, no engine process is left, and only a self-exit was reported.
    EXPECT_EQ(child_count(), 0);
    exit_tx = {};
    auto notice = next_exit(exit_rx, 1s);
    EXPECT_EQ(notice.has_value(), c.self_exit);
    if (notice && !c.ok) {
        EXPECT_EQ(r.error().outermost().substr(0, 30), "telk wurde beim Start beendet ");
        EXPECT_THAT(r.error().outermost(), HasSubstr(notice->status->to_string()));
        EXPECT_THAT(r.error().outermost(), HasSubstr(notice->stderr_text));
    }
}

INSTANTIATE_TEST_SUITE_P(Standin, SpawnTable, ::testing::ValuesIn(kSpawnCases),
                         [](const auto& p) { return p.param.name; });

TEST_F(TelkProcTest, BareNameNotOnThePathFailsToSpawn) {
    auto empty = fs::temp_directory_path() / ("quirn-empty-path-" + std::to_string(::getpid()));
    fs::create_directories(empty);
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    auto old_cwd = fs::current_path();
    ::setenv("PATH", empty.c_str(), 1);
    fs::current_path(empty);
    auto config = standin();
    config.telk_bin.reset();
    auto r = spawn(config);
    ::setenv("PATH", old_path.c_str(), 1);
    fs::current_path(old_cwd);
    fs::remove_all(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "failed to spawn telk binary at telk");
    EXPECT_EQ(r.error().depth(), 2u);
}

TEST_F(TelkProcTest, InheritedOutputLeavesTheStartExitTextWithoutLines) {
    auto config = standin("stderr-lines=3,exit=3");
    config.inherit_output = true;
    auto [exit_tx, exit_rx] = async::make_mpsc<TelkUnexpectedExit>(4);
    auto r = spawn(config, exit_tx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "telk wurde beim Start beendet (exit status: 3)");
    auto notice = next_exit(exit_rx);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->stderr_text, "");
}

// --- Command line and password ---

TEST_F(TelkProcTest, CommandLineOrderAndPasswordOnlyInTheEnvironment) {
    struct Case {
        bool read_only;
        bool audio;
        std::size_t display;
        proto::QualityPreset quality;
        std::vector<std::string> quality_args;
        std::string info;
    };
    const std::vector<Case> cases = {
        {false, false, 1, proto::QualityPreset::Balanced,
         {"--crf=20", "--paintover-crf=12", "--framerate=60", "--max-kbps=25000", "--capture-scale=1.0"},
         R"("view_only":false,"display":1,"quality":"balanced","audio":false)"},
        {true, true, 0, proto::QualityPreset::LowBandwidth,
         {"--crf=26", "--paintover-crf=18", "--framerate=30", "--max-kbps=8000", "--max-capture-pixels=2100000"},
         R"("view_only":true,"display":0,"quality":"low_bandwidth","audio":true)"},
        {false, true, 3, proto::QualityPreset::Sharp,
         {"--crf=18", "--paintover-crf=8", "--framerate=60", "--max-kbps=40000", "--max-capture-pixels=16000000"},
         R"("view_only":false,"display":3,"quality":"sharp","audio":true)"},
    };
    for (const auto& c : cases) {
        auto config = standin();
        config.read_only = c.read_only;
        config.audio_enabled = c.audio;
        config.display = c.display;
        config.quality = c.quality;
        config.extra_args = {"--extra-one", "--extra=two"};
        auto engine = spawn(config);
        ASSERT_TRUE(engine) << engine.error().full();
        EXPECT_EQ(engine->display(), c.display);
        EXPECT_EQ(engine->read_only(), c.read_only);
        EXPECT_EQ(engine->quality(), c.quality);
        EXPECT_THAT(engine->password(), MatchesRegex("[0-9a-f]{32}"));

        std::vector<std::string> expected = {"--addr=127.0.0.1", "--port=" + std::to_string(engine->port()),
                                             "--enable-basic-auth=true", "--title=Telk Remote Support",
                                             std::string("--audio-enabled=") + (c.audio ? "true" : "false"),
                                             "--file-transfers=upload,download"};
        if (c.read_only) expected.push_back("--read-only");
        expected.push_back("--display=" + std::to_string(c.display));
        expected.insert(expected.end(), c.quality_args.begin(), c.quality_args.end());
        expected.insert(expected.end(), {"--extra-one", "--extra=two"});
        std::string args_json = "\"args\":[";
        for (std::size_t i = 0; i < expected.size(); ++i) args_json += (i ? ",\"" : "\"") + expected[i] + "\"";
        args_json += "]";

        auto info = raw_http::request(engine->port(), "GET", "/api/info", raw_http::bearer(engine->password()));
        EXPECT_EQ(info.status, 200);
        EXPECT_THAT(info.body, HasSubstr(c.info));
        EXPECT_THAT(info.body, HasSubstr(args_json));
        EXPECT_THAT(info.body, HasSubstr("\"pid\":" + std::to_string(*engine->pid()) + ","));
        EXPECT_THAT(info.body, ::testing::Not(HasSubstr(engine->password())));
        EXPECT_EQ(raw_http::request(engine->port(), "GET", "/api/info", raw_http::bearer("0" + engine->password().substr(1)))
                      .status == 200,
                  engine->password()[0] == '0');
        // Our own environment never carries the password.
        EXPECT_EQ(std::getenv("TELK_PASSWORD"), nullptr);
        shutdown(*engine);
    }
}

TEST_F(TelkProcTest, EveryEngineGetsItsOwnPortPasswordAndId) {
    auto a = spawn(standin());
    auto b = spawn(standin());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->port(), b->port());
    EXPECT_NE(a->password(), b->password());
    EXPECT_NE(a->engine_id(), b->engine_id());
    EXPECT_EQ(raw_http::request(a->port(), "GET", "/api/info", raw_http::bearer(b->password())).status, 401);
    EXPECT_EQ(raw_http::request(b->port(), "GET", "/api/info", raw_http::bearer(b->password())).status, 200);
    shutdown(*a);
    shutdown(*b);
}

// --- Shutdown ---

TEST_F(TelkProcTest, ShutdownOfARunningEngine) {
    auto [exit_tx, exit_rx] = async::make_mpsc<TelkUnexpectedExit>(4);
    auto engine = spawn(standin(), exit_tx);
    ASSERT_TRUE(engine);
    EXPECT_EQ(child_count(), 1);
    auto start = Clock::now();
    shutdown(*engine);
    EXPECT_LT(Clock::now() - start, 900ms);  // confirmed by the watcher, not the grace time running out
    EXPECT_EQ(child_count(), 0);
    EXPECT_EQ(engine->signals_sent(), 1u);  // the watcher's SIGKILL; none after the reap
    EXPECT_EQ(engine->pid(), std::nullopt);

    // A second shutdown and the drop add nothing.
    shutdown(*engine);
    EXPECT_FALSE(engine->force_kill_sync());
    EXPECT_EQ(engine->signals_sent(), 1u);
    exit_tx = {};
    EXPECT_TRUE(closes_without_report(exit_rx));  // a stopped engine did not end by itself
}

TEST_F(TelkProcTest, ShutdownOfAnEngineThatEndedByItself) {
    auto [exit_tx, exit_rx] = async::make_mpsc<TelkUnexpectedExit>(4);
    auto engine = spawn(standin("crash-after=500"), exit_tx);
    ASSERT_TRUE(engine);
    auto notice = next_exit(exit_rx);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->engine, engine->engine_id());
    EXPECT_EQ(notice->status, ExitStatus::exited(101));
    EXPECT_THAT(notice->stderr_text, HasSubstr("telk: screen capture stopped: Display 1 is Asleep"));
    EXPECT_THAT(notice->stderr_text, HasSubstr("listening on 127.0.0.1:" + std::to_string(engine->port())));

    auto start = Clock::now();
    shutdown(*engine);
    EXPECT_LT(Clock::now() - start, 250ms);  // well below the grace time: the done signal was there already
    EXPECT_EQ(engine->signals_sent(), 0u);  // reaped before: the force kill sends nothing
    EXPECT_EQ(child_count(), 0);
}

// A report that finds the queue full waits for room as long as nobody stops its engine, and is dropped once the
// engine is stopped: that stop does not wait the grace time, and its force kill never signals the reaped process.
TEST_F(TelkProcTest, ReportWaitingForRoomIsDroppedWhenItsEngineIsStopped) {
    auto [exit_tx, exit_rx] = async::make_mpsc<TelkUnexpectedExit>(1);
    TelkUnexpectedExit filler;
    filler.engine = 999999;
    ASSERT_TRUE(exit_tx.try_send(filler).ok());  // the queue is full
    auto t = test::fast_telk_timings();
    t.shutdown_grace = 20s;  // a stop that waited for the watcher would wait this long
    auto stopped = spawn(standin("crash-after=500"), exit_tx, t);
    ASSERT_TRUE(stopped);
    auto kept = spawn(standin("crash-after=500"), exit_tx, t);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(eventually([] { return child_count() == 0; }, 5s));  // both ended and reaped; no room for reports
    auto start = Clock::now();
    shutdown(*stopped);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(stopped->signals_sent(), 0u);

    // Room again: the report of the engine nobody stopped arrives; the stopped one's never does.
    EXPECT_EQ(next_exit(exit_rx)->engine, 999999u);
    auto late = next_exit(exit_rx);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->engine, kept->engine_id());
    shutdown(*kept);
    EXPECT_EQ(kept->signals_sent(), 0u);
    exit_tx = {};
    EXPECT_TRUE(closes_without_report(exit_rx));
}

TEST_F(TelkProcTest, DroppingAnEngineKillsItWithoutAReport) {
    auto [exit_tx, exit_rx] = async::make_mpsc<TelkUnexpectedExit>(4);
    std::uint32_t pid = 0;
    {
        auto engine = spawn(standin(), exit_tx);
        ASSERT_TRUE(engine);
        pid = *engine->pid();
        ManagedTelk moved = std::move(*engine);  // the moved-from handle must not kill anything
        EXPECT_EQ(raw_http::request(moved.port(), "GET", "/healthz").status, 200);
    }
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 3s));
    EXPECT_EQ(child_count(), 0);
    exit_tx = {};
    EXPECT_TRUE(closes_without_report(exit_rx));
}

// --- Standard error ---

TEST_F(TelkProcTest, StderrFloodAndInvalidUtf8KeepTheEngineAliveAndMemoryBounded) {
    auto [exit_tx, exit_rx] = async::make_mpsc<TelkUnexpectedExit>(4);
    auto engine = spawn(standin("flood=8388608,invalid-utf8,crash-after=3000"), exit_tx);
    ASSERT_TRUE(engine);
    auto notice = next_exit(exit_rx);
    ASSERT_TRUE(notice);
    // It ended by its own crash, not by a broken pipe, after writing everything.
    EXPECT_EQ(notice->status, ExitStatus::exited(101));
    const std::string& text = notice->stderr_text;
    EXPECT_TRUE(utf8::is_valid(text));
    EXPECT_LE(text.size(), kStderrRingLines * (kStderrLineMax + 3));
    EXPECT_THAT(text, HasSubstr("bad bytes: \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD( end"));
    EXPECT_THAT(text, HasSubstr("truncated sequence \xEF\xBF\xBD | telk-standin: stderr flood done"));
    EXPECT_THAT(text, HasSubstr("Display 1 is Asleep"));
    EXPECT_THAT(text, HasSubstr(std::string(kStderrLineMax, 'x') + " | "));
    EXPECT_THAT(text, ::testing::Not(HasSubstr(std::string(kStderrLineMax + 1, 'x'))));
    shutdown(*engine);
}

// --- No leaks ---

TEST_F(TelkProcTest, ManyCyclesLeaveNoChildDescriptorOrThread) {
    auto t = test::fast_telk_timings();
    t.poll_step = 5ms;
    t.ready_limit = 15s;  // this test counts leftovers; a slow start under a loaded machine is no failure
    spdlog::set_level(spdlog::level::warn);
    const std::size_t fds = pipe_socket_pidfd_count();
    const std::size_t threads = entry_count("/proc/self/task");
    // Room for every notice: a full queue would hold its engine's watcher (and descriptors) until it is read.
    auto [exit_tx, exit_rx] = async::make_mpsc<TelkUnexpectedExit>(256);

    // 200 cycles in four lanes, so that engines also start and stop while others do.
    auto lane = [](TelkTimings timings, ExitSender tx) -> asio::awaitable<std::optional<std::string>> {
        for (int i = 0; i < 50; ++i) {
            auto engine = co_await ManagedTelk::spawn(standin(), tx, timings);
            // Another process may take the chosen port before the engine binds it: that cycle starts again.
            for (int again = 0; again < 5 && !engine && engine.error().full().find("Address already in use") !=
                                                            std::string::npos;
                 ++again)
                engine = co_await ManagedTelk::spawn(standin(), tx, timings);
            if (!engine) co_return "cycle " + std::to_string(i) + ": " + engine.error().full();
            co_await engine->shutdown();
        }
        co_return std::nullopt;
    };
    std::vector<std::future<std::optional<std::string>>> lanes;
    for (int i = 0; i < 4; ++i)
        lanes.push_back(asio::co_spawn(asio::make_strand(rt.executor()), lane(t, exit_tx), asio::use_future));
    for (auto& l : lanes) EXPECT_EQ(l.get(), std::nullopt);

    EXPECT_EQ(child_count(), 0);
    // The engines' detached tasks end right after their shutdown; give the last ones a moment.
    EXPECT_TRUE(eventually([&] { return pipe_socket_pidfd_count() == fds; }, 3s))
        << pipe_socket_pidfd_count() << " vs " << fds;
    EXPECT_EQ(entry_count("/proc/self/task"), threads);
    // No engine ended by itself, except one whose port another process took between the choice of the port and
    // the engine's bind (other test programs start engines at the same time); its readiness probe then reached
    // that other process's server.
    for (auto r = exit_rx.try_recv(); r.ok(); r = exit_rx.try_recv()) {
        const TelkUnexpectedExit& e = *r.value();
        if (e.stderr_text.find("Address already in use") != std::string::npos) continue;
        ADD_FAILURE() << "engine " << e.engine << " ended by itself: "
                      << (e.status ? e.status->to_string() : std::string("status unknown")) << "; stderr: "
                      << e.stderr_text;
    }
    spdlog::set_level(spdlog::level::info);
}

}  // namespace
}  // namespace quirn::telk_proc
