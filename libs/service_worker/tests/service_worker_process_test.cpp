// `quirn-support --service-worker` as a process of its own against the stand-in relay and the stand-in engine beside
// it, driven through the desktop application's IPC client: the endpoint file, the session and its settings, the
// commands, and the orderly stop on SIGINT and on SIGTERM; a failed first start that leaves the IPC serving, and an
// IPC server that cannot start.
#include "quirn/base/async/runtime.hpp"
#include "quirn/base/version.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/service/service_ipc.hpp"
#include "quirn/service_worker/service_worker.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/support.hpp"
#include "quirn/update_signing/update_signing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quirn::service_ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using state::ConnectionPhase;

#ifdef QUIRN_CLIENT_BIN
const std::string kClient = QUIRN_CLIENT_BIN;
const std::string kBundle = QUIRN_APP_BUNDLE_DIR;
#else
const std::string kClient;
const std::string kBundle;
#endif

// The worker process, its output in a file; killed at the end if it is still running.
class Worker {
public:
    // Builds the child's environment from this process's: every inherited variable whose name is
    // not a key of `env`, then each key of `env` that has a value. A key mapped to nullopt is
    // therefore removed. For example, {"A":"1","B":nullopt} drops any inherited A and B and then
    // adds A=1.
    Worker(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env, const fs::path& log)
        : log_(log) {
        std::vector<std::string> env_lines;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string line(*e);
            // A line without '=' gives npos, so substr takes the whole line as the name.
            if (!env.contains(line.substr(0, line.find('=')))) env_lines.push_back(line);
        }
        for (const auto& [key, value] : env)
            if (value) env_lines.push_back(key + "=" + *value);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        // These char pointers point into the strings of `argv` and `env_lines`, so both vectors
        // must stay alive until posix_spawn has returned.
        std::vector<char*> argv_c, env_c;
        for (auto& a : argv) argv_c.push_back(a.data());
        argv_c.push_back(nullptr);
        for (auto& e : env_lines) env_c.push_back(e.data());
        env_c.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout is opened onto the log file, truncating it, and stderr is then
        // duplicated onto it, so both streams end up in the one file that output() reads.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // The child starts with an empty signal mask and the default handling of SIGINT and
        // SIGTERM, so a mask or an ignored disposition inherited from the test runner cannot keep
        // the signals sent by stop_with from reaching the worker.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // When the spawn fails, pid_ stays -1, so started() reports false and the destructor sends
        // nothing.
        if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv_c.data(), env_c.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    // Only a child that has not been reaped is killed and reaped here; once wait_exit has
    // collected the status, the pid may already belong to another process.
    ~Worker() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    void signal(int sig) const { ::kill(pid_, sig); }
    // The exit code (128 + the signal for a process ended by one), once it ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        test::eventually(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                // A normal exit gives its status as is; for example, a child killed by SIGKILL (9)
                // gives 137.
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            limit);
        return exit_code_;
    }
    // Returns an empty string when the log cannot be read, so failure messages still print.
    std::string output() const { return test::read_file(log_).value_or(""); }

private:
    fs::path log_;
    pid_t pid_ = -1;
    // Set once the child has been reaped; it also tells the destructor not to signal the pid.
    std::optional<int> exit_code_;
};

// Each test gets its own temporary folder, its own relay_ and its own runtime. The worker's TMPDIR
// points into tmp_, and the tests expect the worker's folder to be tmp_/quirn-support-service.
class WorkerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped when the build defines no client binary, because kClient is then empty.
        if (kClient.empty()) GTEST_SKIP() << "quirn-support is not built here (no window shell)";
        // The fixture cannot run without the relay, so value() is used to require a successful
        // start.
        relay_ = std::move(relay_standin::RelayStandin::start().value());
    }
    // The runtime is stopped in the destructor body, before relay_ and tmp_ are destroyed.
    ~WorkerProcess() override { rt_.stop(); }

    fs::path folder() const { return tmp_.path() / "quirn-support-service"; }
    // The endpoint file that call() reads to reach the worker's IPC server.
    fs::path endpoint() const { return folder() / "ipc.json"; }

    // Uses emplace, which never overwrites keys the caller already set, so a test's own
    // TELK_SUPPORT_RELAY or TELK_STANDIN_SCRIPT wins over these defaults. Keys left as nullopt are
    // removed from the inherited environment. The log is written under tmp_.
    std::unique_ptr<Worker> spawn(std::map<std::string, std::optional<std::string>> env = {},
                                  const std::string& program = kClient, const std::string& log = "worker.log") {
        env.emplace("TMPDIR", tmp_.path().string());
        env.emplace("TELK_SUPPORT_RELAY", relay_->http_url());
        env.emplace("QUIRN_MACOS_STANDIN", std::nullopt);
        env.emplace("TELK_STANDIN_SCRIPT", std::nullopt);
        env.emplace("SPDLOG_LEVEL", "info");
        // The command line does not reach the worker: this relay is never used.
        return std::make_unique<Worker>(
            program, std::vector<std::string>{"--service-worker", "--relay", "http://127.0.0.1:9", "--read-only", "--audio",
                                     "--device-id", "worker-process-test-0001"},
            env, tmp_.path() / log);
    }

    // Runs one IPC round trip on rt_ and blocks until it ends, allowing up to 20s for the answer.
    Result<IpcReply> call(IpcCommand command) {
        IpcTiming timing;
        timing.answer = 20s;
        return test::run_async(rt_, call_service_ipc(endpoint(), std::move(command), timing));
    }
    // Returns nullopt both on a transport error and on a reply of another kind, so the polling
    // loops that use it simply try again.
    std::optional<state::SessionSnapshot> state() {
        auto reply = call(IpcCommand::GetState{});
        if (!reply || !reply->is<IpcReply::State>()) return std::nullopt;
        return reply->get_if<IpcReply::State>()->snapshot;
    }
    // Waits until the worker's endpoint answers with the given phase.
    bool wait_phase(ConnectionPhase phase) {
        // Polls for up to 30s; a failed call counts as "not yet".
        return test::eventually(
            [&] {
                auto s = state();
                return s && s->phase == phase;
            },
            30s);
    }
    // Ends the worker with `sig` and expects the orderly stop: code 0, the endpoint file gone.
    void stop_with(Worker& worker, int sig) {
        worker.signal(sig);
        const auto code = worker.wait_exit(30s);
        ASSERT_TRUE(code) << "still running\n" << worker.output();
        EXPECT_EQ(*code, 0) << worker.output();
        EXPECT_FALSE(fs::exists(endpoint()));
        // The worker logs the number of the signal it received, for example "signal=15" for
        // SIGTERM.
        EXPECT_THAT(worker.output(), HasSubstr("service worker stopping signal=" + std::to_string(sig)));
    }

    test::TempDir tmp_;
    async::Runtime rt_{{.io_threads = 2, .blocking_threads = 1}};
    std::unique_ptr<relay_standin::RelayStandin> relay_;
};

// Parameterised by the signal number that ends the worker, either SIGINT or SIGTERM.
class WorkerProcessStops : public WorkerProcess, public ::testing::WithParamInterface<int> {};

TEST_P(WorkerProcessStops, ServesItsSessionOverTheIpcAndStopsInOrder) {
    auto worker = spawn();
    ASSERT_TRUE(worker->started());
    // The endpoint file appears first; the Connected phase is then read through it.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(endpoint()); }, 30s)) << worker->output();
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected)) << worker->output();

    // No service.json: a read-only session with audio on and auto-accept off, at the default relay URL.
    ASSERT_EQ(relay_->registers().size(), 1u);
    EXPECT_TRUE(relay_->registers()[0].read_only);
    EXPECT_EQ(relay_->registers()[0].device_id, "worker-process-test-0001");
    state::SessionSnapshot s = *state();
    // The relay URL comes from TELK_SUPPORT_RELAY, because the worker ignores the --relay on its
    // command line.
    EXPECT_EQ(s.relay_url, relay_->http_url());
    EXPECT_TRUE(s.read_only);
    EXPECT_TRUE(s.audio_enabled);
    EXPECT_FALSE(s.auto_accept);
    EXPECT_EQ(s.session_code, relay_->last_registered()->session_code);

    auto logs = call(IpcCommand::GetLogs{});
    ASSERT_TRUE(logs && logs->is<IpcReply::Logs>());
    const auto& entries = logs->get_if<IpcReply::Logs>()->entries;
    ASSERT_FALSE(entries.empty());
    // Entries come newest first, so back() is the first entry the worker logged.
    const auto& first = entries.back();  // oldest
    EXPECT_EQ(first.summary, "Windows SYSTEM-Dienst gestartet (v" + std::string(version::kVersion) + ")");
    EXPECT_EQ(first.level, state::LogLevel::Info);
    EXPECT_FALSE(first.detail);

    // Chat both ways, the read-only switch and a decision, through the IPC.
    ASSERT_TRUE(relay_->send(proto::ControlMsg{proto::msg::Chat{{"c1", "supporter", "Sam", "Hallo", 1}}}));
    ASSERT_TRUE(test::eventually([&] {
        auto r = call(IpcCommand::GetChat{});
        return r && r->is<IpcReply::Chat>() && r->get_if<IpcReply::Chat>()->messages.size() == 1;
    }));
    // The reply carries the whole chat: the message from relay_ plus this one, which makes 2.
    auto sent = call(IpcCommand::SendChat{"Guten Tag"});
    ASSERT_TRUE(sent && sent->is<IpcReply::Chat>());
    EXPECT_EQ(sent->get_if<IpcReply::Chat>()->messages.size(), 2u);
    EXPECT_TRUE(relay_->wait_for_control("chat", 1, 5s));

    // Turning read-only off must reach relay_ as one update_mode control.
    auto changed = call(IpcCommand::SetReadOnly{false});
    ASSERT_TRUE(changed && changed->is<IpcReply::State>()) << (changed ? changed->fmt() : changed.error().full());
    EXPECT_FALSE(changed->get_if<IpcReply::State>()->snapshot.read_only);
    EXPECT_TRUE(relay_->wait_for_control("update_mode", 1, 5s));

    // The decision must name the same id, "req-9", as the request.
    ASSERT_TRUE(relay_->send(proto::ControlMsg{proto::msg::SessionRequest{"req-9", "Sam", "sam@example.org"}}));
    ASSERT_TRUE(test::eventually([&] {
        auto st = state();
        return st && st->pending_request;
    }));
    auto decided = call(IpcCommand::RespondSessionRequest{"req-9", true});
    ASSERT_TRUE(decided && decided->is<IpcReply::State>());
    EXPECT_TRUE(relay_->wait_for_control("session_decision", 1, 5s));

    // An update request runs the worker's routine: the relay's update server has no manifest.
    auto triggered = call(IpcCommand::TriggerUpdate{});
    ASSERT_TRUE(triggered && triggered->is<IpcReply::State>());
    EXPECT_TRUE(test::eventually([&] {
        auto r = call(IpcCommand::GetLogs{});
        return r && r->is<IpcReply::Logs>() &&
               r->get_if<IpcReply::Logs>()->entries.front().summary == "Dienst ist bereits aktuell";
    }, 20s));

    stop_with(*worker, GetParam());
    // The orderly stop closes the session at relay_.
    EXPECT_TRUE(relay_->wait_for_control("close_session", 1, 5s)) << "the relay was told";
}

// Test names come from the signal, so the instances are named SIGINT and SIGTERM.
INSTANTIATE_TEST_SUITE_P(Signals, WorkerProcessStops, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& p) { return std::string(p.param == SIGINT ? "SIGINT" : "SIGTERM"); });

// service.json sets the relay URL with a space on each side, and TELK_SUPPORT_RELAY points at port
// 9. A session that reaches relay_ therefore took its URL from the file, and the snapshot shows
// that the spaces are kept.
TEST_F(WorkerProcess, TakesItsSettingsFromServiceJson) {
    fs::create_directories(folder());
    ::chmod(folder().c_str(), 0700);
    const std::string relay_url = " " + relay_->http_url() + " ";
    test::write_file(folder() / "service.json", R"({"relay_url":")" + relay_url +
                                                    R"(","default_allow_control":true,"auto_accept":true,)"
                                                    R"("audio_enabled":false})");
    auto worker = spawn({{"TELK_SUPPORT_RELAY", "http://127.0.0.1:9"}});
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected)) << worker->output();
    ASSERT_EQ(relay_->registers().size(), 1u);
    // With default_allow_control true, the session registers as not read-only.
    EXPECT_FALSE(relay_->registers()[0].read_only);
    const state::SessionSnapshot s = *state();
    EXPECT_EQ(s.relay_url, relay_url) << "used as stored";
    EXPECT_FALSE(s.read_only);
    EXPECT_TRUE(s.auto_accept);
    EXPECT_FALSE(s.audio_enabled);
    stop_with(*worker, SIGTERM);
}

TEST_F(WorkerProcess, FailedFirstStartLeavesTheIpcServing) {
    // The engine script given through TELK_STANDIN_SCRIPT makes the worker's first session start
    // fail. The worker still serves its IPC, reports the Error phase, and never opens a websocket
    // to relay_.
    test::write_file(tmp_.path() / "engines.script", "exit=3\n");
    auto worker = spawn({{"TELK_STANDIN_SCRIPT", (tmp_.path() / "engines.script").string()}});
    ASSERT_TRUE(test::eventually(
        [&] { return worker->output().find("service worker initial session start failed err=") != std::string::npos; },
        30s))
        << worker->output();
    ASSERT_TRUE(wait_phase(ConnectionPhase::Error)) << worker->output();
    EXPECT_EQ(state()->last_error, "Bildschirmfreigabe konnte nicht gestartet werden");
    EXPECT_EQ(relay_->ws_connections(), 0u);
    stop_with(*worker, SIGINT);
}

// Hashes the bytes with EVP SHA-256 and writes each byte as two lowercase hex digits, high nibble
// first. For example, byte 0xab gives "ab", so a 32-byte digest gives 64 characters.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// Run from a copy of its bundle, the worker downloads and stages a newer version when asked, cannot replace itself on
// this platform, and starts its session again; the relay is never told that the session ended.
TEST_F(WorkerProcess, UpdateFromItsBundleStagesItAndStartsTheSessionAgain) {
    // The manifest below is signed with the test key, which only works if the built program checks
    // against that same key.
    ASSERT_TRUE(update_signing::built_in_key_is_test_key()) << "the program must check against the test key";
    const fs::path installed = tmp_.path() / "Applications" / "Quirn Support.app";
    // Mirrors kBundle under `installed`: directories are recreated and files are hard-linked,
    // falling back to a copy when the link fails. The installed program therefore keeps the size
    // of the original, which the check at the end relies on.
    for (const auto& e : fs::recursive_directory_iterator(kBundle)) {
        const fs::path target = installed / fs::relative(e.path(), kBundle);
        if (e.is_directory()) {
            fs::create_directories(target);
        } else {
            fs::create_directories(target.parent_path());
            std::error_code ec;
            fs::create_hard_link(e.path(), target, ec);
            if (ec) fs::copy_file(e.path(), target);
        }
    }
    // The package: a zip of a small bundle of version 9.9.9.
    const fs::path source = tmp_.path() / "package";
    fs::create_directories(source / "Quirn Support.app" / "Contents" / "MacOS");
    // The packaged "program" is just the text "9.9.9\n", so its size differs from the real
    // binary's.
    test::write_file(source / "Quirn Support.app" / "Contents" / "MacOS" / "quirn-support", "9.9.9\n");
    const fs::path zip = tmp_.path() / "Quirn-9.9.9.zip";
    // cmake -E tar writes the zip from inside `source`, so the paths in the archive begin at
    // "Quirn Support.app". The single quotes protect the paths that contain spaces.
    const std::string pack = "cd '" + source.string() + "' && '" + QUIRN_CMAKE_COMMAND + "' -E tar cf '" +
                             zip.string() + "' --format=zip 'Quirn Support.app'";
    ASSERT_EQ(std::system(pack.c_str()), 0);
    const std::string package = test::read_file(zip).value_or("");
    ASSERT_FALSE(package.empty());
    // The manifest's macos-arm64 artifact carries the SHA-256 and the byte size of the zip just
    // built, and a relative URL that relay_ serves below.
    const std::string payload = R"({"version":"9.9.9","artifacts":{"macos-arm64":{"filename":"Quirn-9.9.9.zip",)"
                                R"("url":"/dl/Quirn-9.9.9.zip","sha256":")" + sha256_hex(package) +
                                R"(","size":)" + std::to_string(package.size()) + "}}}";
    auto keys = update_signing::test_key_pair();
    ASSERT_TRUE(keys);
    auto manifest = update_signing::sign_manifest(payload, keys->private_key_pem);
    ASSERT_TRUE(manifest);
    relay_->set_update_manifest(*manifest);
    relay_standin::HttpAnswer answer;
    answer.body = package;
    relay_->set_http_answer("/dl/Quirn-9.9.9.zip", answer);

    // Runs the installed copy's executable rather than kClient, so the worker runs from the copied
    // bundle.
    auto worker = spawn({}, (installed / "Contents" / "MacOS" / "quirn-support").string());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected)) << worker->output();
    auto triggered = call(IpcCommand::TriggerUpdate{});
    ASSERT_TRUE(triggered && triggered->is<IpcReply::State>());

    const std::string failed = "Dienst-Update v9.9.9 konnte nicht installiert werden";
    std::vector<state::LogEntry> entries;
    // Polls for up to 60s until the failure entry appears, keeping the last list of entries for
    // the check below.
    ASSERT_TRUE(test::eventually([&] {
        auto r = call(IpcCommand::GetLogs{});
        if (!r || !r->is<IpcReply::Logs>()) return false;
        entries = r->get_if<IpcReply::Logs>()->entries;
        return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.summary == failed; });
    }, 60s)) << worker->output();
    std::vector<std::string> routine;  // oldest first
    for (const auto& e : entries)
        if (e.summary.starts_with("Dienst")) routine.insert(routine.begin(), e.summary + " | " + e.detail.value_or(""));
    EXPECT_EQ(routine, (std::vector<std::string>{
                           "Dienst-Update auf v9.9.9 wird geladen | Quelle: " + relay_->http_url() + "/dl/Quirn-9.9.9.zip",
                           failed + " | Service-Update ist nur unter Windows verfügbar."}));
    // A second register at relay_ shows that the session was started again after the failed
    // installation.
    ASSERT_TRUE(relay_->wait_until([&] { return relay_->registers().size() == 2; }, 30s)) << "started again";
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    for (const auto& m : relay_->controls()) EXPECT_FALSE(m.is<proto::msg::CloseSession>());
    // Equal sizes show that the program was not replaced by the packaged text file.
    EXPECT_EQ(fs::file_size(installed / "Contents" / "MacOS" / "quirn-support"),
              fs::file_size(fs::path(kBundle) / "Contents" / "MacOS" / "quirn-support"))
        << "the installed program is left as it was";

    stop_with(*worker, SIGTERM);
}

// One worker per folder: a second one ends at once with code 1 and leaves the first one's endpoint file alone, so the
// first stays reachable and removes the file at its own stop.
TEST_F(WorkerProcess, SecondWorkerOnTheSameFolderEndsAtOnce) {
    auto first = spawn();
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected)) << first->output();
    // The first worker's endpoint file is kept so the test can show that the second worker left it
    // unchanged.
    const auto published = test::read_file(endpoint());
    ASSERT_TRUE(published);

    // The second worker writes its own log, so the two outputs stay apart.
    auto second = spawn({}, kClient, "second.log");
    const auto code = second->wait_exit(30s);
    ASSERT_TRUE(code) << "still running\n" << second->output();
    EXPECT_EQ(*code, 1);
    EXPECT_THAT(second->output(),
                HasSubstr("service worker exited with error err=Ein anderer Service-Worker läuft bereits."));
    EXPECT_EQ(test::read_file(endpoint()), published);
    EXPECT_EQ(state()->phase, ConnectionPhase::Connected);
    EXPECT_EQ(relay_->registers().size(), 1u) << "the second one started no session";
    stop_with(*first, SIGINT);
}

// A worker that cannot take its folder's lock, and one that takes it but cannot publish its endpoint, both end with
// code 1 before any session.
TEST_F(WorkerProcess, StartThatFailsEndsWithCodeOne) {
    // Each case prepares the folder so that start-up fails at a different step; `error` is the
    // expected start of the error text in the log.
    struct Case {
        const char* name;
        bool folder_is_link;  // the lock step fails
        const char* error;
    };
    for (const Case c : {Case{"LockFails", true, "Konnte Ordner "}, Case{"IpcServerFails", false, ""}}) {
        SCOPED_TRACE(c.name);
        // Both paths are reset so that each case starts from a clean folder.
        fs::remove_all(folder());
        fs::remove_all(tmp_.path() / "elsewhere");
        if (c.folder_is_link) {
            fs::create_directories(tmp_.path() / "elsewhere");
            // The worker's folder becomes a symlink to another directory, and the worker is
            // expected to fail to set up the folder.
            fs::create_directory_symlink(tmp_.path() / "elsewhere", folder());
        } else {
            // The folder exists with the lock free, but the endpoint path is a directory, so the
            // worker is expected to take the lock and then fail to publish the endpoint.
            fs::create_directories(endpoint());  // the endpoint file cannot replace a folder
            ::chmod(folder().c_str(), 0700);
        }
        auto worker = spawn();
        const auto code = worker->wait_exit(30s);
        ASSERT_TRUE(code) << worker->output();
        EXPECT_EQ(*code, 1);
        // An empty `error` checks only the prefix of the error line.
        EXPECT_THAT(worker->output(), HasSubstr("service worker exited with error err=" + std::string(c.error)));
        if (c.folder_is_link) {
            EXPECT_THAT(worker->output(), HasSubstr("Konnte Ordner " + folder().string() + " nicht anlegen"));
        } else {
            EXPECT_THAT(worker->output(), Not(HasSubstr("Konnte Ordner")));
            EXPECT_TRUE(fs::exists(folder() / service_worker::kWorkerLockFile)) << "the lock was taken";
            EXPECT_TRUE(fs::is_directory(endpoint()));
        }
        EXPECT_EQ(relay_->ws_connections(), 0u) << "no session was started";
    }
}

}  // namespace
}  // namespace quirn::service_ipc
