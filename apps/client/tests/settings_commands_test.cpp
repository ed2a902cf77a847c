// save_config: the order of its steps in process, its failures with the state each leaves, the service-mode path
// against a scripted worker, saves one after another, and the real login item and settings file under a test HOME.
#include "app_test_support.hpp"

#include "quirn/base/json.hpp"
#include "quirn/service/service_ipc.hpp"
#include "quirn/testing/ipc_line_server.hpp"
#include "quirn/testing/engine_standin.hpp"
#include "quirn/testing/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>

namespace quirn::app {
namespace {

namespace fs = std::filesystem;
namespace ipc = quirn::service_ipc;
using config::ClientConfig;
using test::AppFixture;
using quirn::test::IpcLineServer;
using ::testing::ElementsAre;
using ::testing::StartsWith;

ClientConfig make_config(std::function<void(ClientConfig&)> change) {
    ClientConfig c;
    if (change) change(c);
    return c;
}

std::string save_args(const ClientConfig& next) { return R"({"next":)" + config::to_json(next) + "}"; }

// One call of the login item or of the settings file, with what the other stores held at that moment.
struct Step {
    std::string what;            // "autostart:on", "autostart:off" or "file"
    ClientConfig shared;         // the shared configuration
    bool auto_accept = false;    // the controller's published state
    bool audio_enabled = true;
    bool serialised = false;     // the settings lock was held
};

class SaveConfig : public AppFixture {
protected:
    Application::Options options() {
        Application::Options o = AppFixture::options();
        o.system.set_autostart_enabled = [this](bool on) -> Result<void> {
            record(on ? "autostart:on" : "autostart:off");
            if (autostart_hook_) autostart_hook_();
            if (autostart_fails_) return Error::with_cause("Konnte /home/t/Library/LaunchAgents/x.plist nicht schreiben",
                                                          Error("Permission denied"));
            return ok();
        };
        o.system.save_client_config = [this](const ClientConfig& c) -> Result<void> {
            record("file");
            {
                std::lock_guard lock(steps_mutex_);
                files_.push_back(c);
            }
            if (file_fails_) return Error::with_cause("Konnte /home/t/config.json.tmp nicht schreiben", Error("Disk full"));
            return ok();
        };
        return o;
    }
    void record(std::string what) {
        const auto s = controller_.snapshot();
        Step step{std::move(what), rt_.shared_config->copy(), s.auto_accept, s.audio_enabled,
                  rt_.settings_lock->is_locked()};
        std::lock_guard lock(steps_mutex_);
        steps_.push_back(std::move(step));
    }
    std::vector<Step> steps() {
        std::lock_guard lock(steps_mutex_);
        return steps_;
    }
    std::vector<std::string> step_names() {
        std::vector<std::string> out;
        for (const auto& s : steps()) out.push_back(s.what);
        return out;
    }
    std::vector<ClientConfig> files() {
        std::lock_guard lock(steps_mutex_);
        return files_;
    }
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        return boost::asio::co_spawn(runtime_.executor(), std::move(a), boost::asio::use_future).get();
    }

    bool autostart_fails_ = false;
    bool file_fails_ = false;
    std::function<void()> autostart_hook_;
    std::mutex steps_mutex_;
    std::vector<Step> steps_;
    std::vector<ClientConfig> files_;
};

// --- in process: the steps in their order ------------------------------------------------------------------

struct OrderCase {
    const char* name;
    friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
    ClientConfig shared;                  // the shared configuration before (with the command-line overrides)
    bool controller_audio = true;         // the controller's audio setting before
    std::string next;                     // the page's `next` object
    std::vector<std::string> steps;       // the calls of the login item and the settings file
    ClientConfig stored;                  // what the file, the shared configuration and the answer hold
    bool auto_accept_after = false;
    bool audio_after = true;
};

class SaveConfigOrder : public SaveConfig, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SaveConfigOrder, LoginItemThenFileThenSharedThenController) {
    const auto& c = GetParam();
    rt_.shared_config->replace(c.shared);
    if (!c.controller_audio) {
        ASSERT_TRUE(run(controller_.set_audio_enabled(false)));
    }
    make_app(options());
    const auto before = controller_.snapshot();

    auto a = answer("save_config", R"({"next":)" + c.next + "}");
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, config::to_json(c.stored));
    EXPECT_EQ(step_names(), c.steps);
    // Every step ran under the settings lock and before the shared configuration and the controller changed.
    for (const auto& s : steps()) {
        EXPECT_TRUE(s.serialised) << s.what;
        EXPECT_EQ(s.shared, c.shared) << s.what;
        EXPECT_EQ(s.auto_accept, before.auto_accept) << s.what;
        EXPECT_EQ(s.audio_enabled, before.audio_enabled) << s.what;
    }
    EXPECT_THAT(files(), ElementsAre(c.stored));
    EXPECT_EQ(rt_.shared_config->copy(), c.stored);
    EXPECT_EQ(controller_.snapshot().auto_accept, c.auto_accept_after);
    EXPECT_EQ(controller_.snapshot().audio_enabled, c.audio_after);
    EXPECT_TRUE(controller_.get_logs().empty());
}

const ClientConfig kDefaults{};

INSTANTIATE_TEST_SUITE_P(
    App, SaveConfigOrder,
    ::testing::Values(
        // Nothing changed: the file is written again, nothing else happens.
        OrderCase{"Unchanged", kDefaults, true, config::to_json(kDefaults), {"file"}, kDefaults, false, true},
        OrderCase{"AutostartOn", kDefaults, true, R"({"autostart":true})", {"autostart:on", "file"},
                  make_config([](ClientConfig& c) { c.autostart = true; }), false, true},
        OrderCase{"AutostartOff", make_config([](ClientConfig& c) { c.autostart = true; }), true, "{}",
                  {"autostart:off", "file"}, kDefaults, false, true},
        OrderCase{"AutoAcceptOn", kDefaults, true, R"({"auto_accept":true})", {"file"},
                  make_config([](ClientConfig& c) { c.auto_accept = true; }), true, true},
        OrderCase{"AudioOff", kDefaults, true, R"({"audio_enabled":false})", {"file"},
                  make_config([](ClientConfig& c) { c.audio_enabled = false; }), false, false},
        // Started with --no-audio over a file that says true: the comparison is with the shared configuration,
        // so the controller is told although the file already says true.
        OrderCase{"AudioOverriddenOnTheCommandLine", make_config([](ClientConfig& c) { c.audio_enabled = false; }),
                  false, R"({"audio_enabled":true})", {"file"}, kDefaults, false, true},
        // Missing keys take their defaults, unknown keys are ignored, relay and the other switches are stored only.
        OrderCase{"MissingKeysTakeDefaults",
                  make_config([](ClientConfig& c) {
                      c.relay_url = "https://alt.example";
                      c.default_allow_control = true;
                      c.auto_update = false;
                  }),
                  true, R"({"relay_url":"https://neu.example","extra":[1]})", {"file"},
                  make_config([](ClientConfig& c) { c.relay_url = "https://neu.example"; }), false, true}),
    [](const auto& p) { return std::string(p.param.name); });

// --- in process: failures ------------------------------------------------------------------------------------

TEST_F(SaveConfig, AFailedLoginItemIsLoggedAndStopsBeforeTheFile) {
    autostart_fails_ = true;
    make_app(options());
    auto a = answer("save_config", save_args(make_config([](ClientConfig& c) {
                        c.autostart = true;
                        c.auto_accept = true;
                    })));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "Konnte /home/t/Library/LaunchAgents/x.plist nicht schreiben");
    EXPECT_EQ(step_names(), std::vector<std::string>{"autostart:on"});
    EXPECT_EQ(rt_.shared_config->copy(), kDefaults);
    EXPECT_FALSE(controller_.snapshot().auto_accept);
    const auto logs = controller_.get_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, state::LogLevel::Error);
    EXPECT_EQ(logs[0].summary, "Autostart konnte nicht geändert werden");
    EXPECT_EQ(logs[0].detail, a.payload);
}

TEST_F(SaveConfig, AFailedFileLeavesTheSwitchedLoginItemAndNothingElse) {
    file_fails_ = true;
    make_app(options());
    auto a = answer("save_config", save_args(make_config([](ClientConfig& c) {
                        c.autostart = true;
                        c.auto_accept = true;
                    })));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "Konnte /home/t/config.json.tmp nicht schreiben");
    EXPECT_EQ(step_names(), (std::vector<std::string>{"autostart:on", "file"}));
    EXPECT_EQ(rt_.shared_config->copy(), kDefaults);
    EXPECT_FALSE(controller_.snapshot().auto_accept);
    EXPECT_TRUE(controller_.get_logs().empty());
}

// Two saves in quick succession: the second starts once the first has answered and compares with its result.
TEST_F(SaveConfig, SavesRunOneAfterAnother) {
    std::promise<void> second_sent;
    auto sent = second_sent.get_future().share();
    autostart_hook_ = [sent] { sent.wait(); };
    make_app(options());
    const ClientConfig on = make_config([](ClientConfig& c) { c.autostart = true; });
    const ClientConfig on_and_accept = make_config([](ClientConfig& c) {
        c.autostart = true;
        c.auto_accept = true;
    });
    auto& first = call("save_config", save_args(on));
    ASSERT_TRUE(first.wait_for([&] { return !steps().empty(); }));
    auto& second = call("save_config", save_args(on_and_accept));
    second_sent.set_value();
    ASSERT_TRUE(first.wait());
    auto b = second.wait();
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->ok) << b->payload;
    EXPECT_EQ(step_names(), (std::vector<std::string>{"autostart:on", "file", "file"}));
    EXPECT_EQ(steps()[2].shared, on) << "the second save saw the first one's result";
    EXPECT_EQ(rt_.shared_config->copy(), on_and_accept);
}

// With a running session, an audio change whose engine fails answers with the engine's error; the settings stay
// saved and shared, the old engine runs on.
class SaveConfigSession : public SaveConfig {
protected:
    quirn::test::StandinOnPath standin_;

    void SetUp() override {
        // The session's engine is fine, the one for the new audio setting dies at its start.
        standin_.set_faults("ok\nexit=3\n");
    }
    void TearDown() override {
        if (app_) answer("stop_session");
        SaveConfig::TearDown();
    }
};

TEST_F(SaveConfigSession, AFailedEngineForTheNewAudioSettingIsTheAnswer) {
    make_app(options());
    auto started = answer("start_session", R"({"relayUrl":"http://127.0.0.1:1/pfad","readOnly":true})");
    ASSERT_TRUE(started.ok) << started.payload;
    const ClientConfig muted = make_config([](ClientConfig& c) { c.audio_enabled = false; });
    auto a = answer("save_config", save_args(muted));
    EXPECT_FALSE(a.ok);
    EXPECT_THAT(a.payload, StartsWith("telk wurde beim Start beendet ("));
    EXPECT_THAT(files(), ElementsAre(muted));
    EXPECT_EQ(rt_.shared_config->copy(), muted);
    EXPECT_TRUE(controller_.snapshot().audio_enabled) << "the old engine runs on";
    EXPECT_NE(controller_.snapshot().phase, state::ConnectionPhase::Error);
}

// --- the real login item and settings file -----------------------------------------------------------------

TEST_F(AppFixture, SaveConfigWritesTheLoginItemAndTheSettingsFileUnderHome) {
    quirn::test::TempDir home;
    quirn::test::ScopedEnv env("HOME", home.path().string());
    Application::Options o = options();
    const SystemCalls real;
    o.system.set_autostart_enabled = real.set_autostart_enabled;
    o.system.save_client_config = real.save_client_config;
    make_app(std::move(o));
    const fs::path item = home.path() / "Library/LaunchAgents/de.quirn.support.plist";

    ASSERT_TRUE(answer("save_config", R"({"next":{"autostart":true}})").ok);
    EXPECT_TRUE(fs::exists(item));
    EXPECT_TRUE(config::load_client_config().autostart);
    ASSERT_TRUE(answer("save_config", R"({"next":{"autostart":false}})").ok);
    EXPECT_FALSE(fs::exists(item));
    EXPECT_FALSE(config::load_client_config().autostart);
}

// --- service mode: the worker's configuration --------------------------------------------------------------

struct WorkerCase {
    const char* name;
    friend void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.name; }
    std::string command;                 // "save_config" or "get_config"
    std::optional<ipc::IpcReply> reply;  // none: no worker published its endpoint
    bool ok = false;
    std::string answer;                  // the whole answer; "{shared}" for the shared configuration's JSON
    bool shared_replaced = false;
};

const ClientConfig kWorkerConfig =
    make_config([](ClientConfig& c) {
        c.relay_url = "https://worker.example";
        c.auto_accept = true;
    });
const ClientConfig kShared = make_config([](ClientConfig& c) { c.relay_url = "https://lokal.example"; });
const ClientConfig kNext = make_config([](ClientConfig& c) {
    c.relay_url = "https://neu.example";
    c.autostart = true;
    c.audio_enabled = false;
});

ipc::IpcReply state_reply() {
    state::SessionSnapshot s;
    s.relay_url = "https://worker.example";
    return ipc::IpcReply(ipc::IpcReply::State{s});
}

class WorkerConfig : public SaveConfig, public ::testing::WithParamInterface<WorkerCase> {
protected:
    quirn::test::TempDir tmp_;
    quirn::test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_P(WorkerConfig, AnswersByTheReplysKind) {
    const auto& c = GetParam();
    std::unique_ptr<IpcLineServer> worker;
    if (c.reply) {
        worker = std::make_unique<IpcLineServer>(ipc::to_json(*c.reply) + "\n");
        const fs::path endpoint = tmp_.path() / "quirn-support-service" / "ipc.json";
        fs::create_directories(endpoint.parent_path());
        quirn::test::write_file(endpoint, ipc::to_json(ipc::IpcEndpointInfo{worker->port(), std::string(64, 'a')}));
    }
    rt_.shared_config->replace(kShared);
    rt_.service_mode->store(true);
    make_app(options());
    const auto before = json::write(controller_.snapshot());

    auto a = answer(c.command, c.command == "save_config" ? save_args(kNext) : "{}");
    EXPECT_EQ(a.ok, c.ok) << a.payload;
    std::string expected = c.answer;
    if (expected == "{shared}") expected = config::to_json(kShared);
    EXPECT_EQ(a.payload, expected);
    EXPECT_EQ(rt_.shared_config->copy(), c.shared_replaced ? kWorkerConfig : kShared);

    if (worker) {
        const auto requests = worker->requests();
        ASSERT_EQ(requests.size(), 1u);
        auto sent = ipc::read_request(requests[0]);
        ASSERT_TRUE(sent) << requests[0];
        if (c.command == "save_config") {
            EXPECT_EQ(ipc::to_json(sent->command), ipc::to_json(ipc::IpcCommand(ipc::IpcCommand::SaveServiceConfig{kNext})));
        } else {
            EXPECT_EQ(ipc::to_json(sent->command), ipc::to_json(ipc::IpcCommand(ipc::IpcCommand::GetConfig{})));
        }
    }
    // Nothing of this machine is touched: no login item, no file, no controller call, no log entry.
    EXPECT_TRUE(steps().empty());
    EXPECT_EQ(json::write(controller_.snapshot()), before);
    EXPECT_TRUE(controller_.get_logs().empty());
    EXPECT_TRUE(rt_.service_mode->load());
}

INSTANTIATE_TEST_SUITE_P(
    App, WorkerConfig,
    ::testing::Values(
        WorkerCase{"SaveConfigReply", "save_config", ipc::IpcReply(ipc::IpcReply::Config{kWorkerConfig}), true,
                   config::to_json(kWorkerConfig), true},
        WorkerCase{"SaveErrorReply", "save_config", ipc::IpcReply(ipc::IpcReply::Error{"Konfiguration gesperrt"}),
                   false, "Konfiguration gesperrt", false},
        WorkerCase{"SaveStateReply", "save_config", state_reply(), false,
                   "Unerwartete Service-Antwort: " + state_reply().fmt(), false},
        WorkerCase{"SaveNoWorker", "save_config", std::nullopt, false, "Service-IPC-Datei nicht gefunden", false},
        // get_config never fails: the worker's configuration becomes the shared one, anything else gives the
        // shared configuration.
        WorkerCase{"GetConfigReply", "get_config", ipc::IpcReply(ipc::IpcReply::Config{kWorkerConfig}), true,
                   config::to_json(kWorkerConfig), true},
        WorkerCase{"GetErrorReply", "get_config", ipc::IpcReply(ipc::IpcReply::Error{"nein"}), true, "{shared}",
                   false},
        WorkerCase{"GetNoWorker", "get_config", std::nullopt, true, "{shared}", false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quirn::app
