// service_action: unknown actions, the preparation on this machine (the session ended without telling the relay
// for "start" and "install", left alone for "stop" and "uninstall" and in service mode, the install arguments), and
// the wait for the status after an operation that succeeds.
#include "app_test_support.hpp"

#include "quirn/base/json.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/testing/engine_standin.hpp"
#include "quirn/testing/support.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace quirn::app {
namespace {

namespace fs = std::filesystem;
using state::ConnectionPhase;
using test::AppFixture;
using win_service::ServiceStatus;

constexpr const char* kOnlyOnWindows = "Windows-Dienst wird nur unter Windows unterstützt.";

// Records each service operation with its flag and arguments, then answers as `answer` says.
class ServiceActionTest : public AppFixture {
protected:
    struct Operation {
        std::string flag;
        std::vector<std::string> args;
    };

    Application::Options options() {
        Application::Options o = AppFixture::options();
        o.blocking_pool = &runtime_.blocking_pool();
        o.timings.service_status_poll = std::chrono::milliseconds(1);
        o.system.run_elevated_service_command = [this](std::string_view flag,
                                                       const std::vector<std::string>& args) -> Result<void> {
            {
                std::lock_guard lock(mutex_);
                operations_.push_back({std::string(flag), args});
            }
            return operate_(flag, args);
        };
        o.system.service_status = [this] {
            std::lock_guard lock(mutex_);
            ++readings_;
            return readings_ >= running_from_ ? ServiceStatus::Running : ServiceStatus::NotSupported;
        };
        return o;
    }
    // The application with the window shell attached, without the automatic session start (screen recording is
    // not granted).
    void start(Application::Options o) {
        perms_->set(false, true);
        make_app(std::move(o));
        ASSERT_TRUE(app_->setup(shell_));
        std::lock_guard lock(mutex_);
        readings_ = 0;  // the setup step's own reading
    }
    std::vector<Operation> operations() {
        std::lock_guard lock(mutex_);
        return operations_;
    }
    int readings() {
        std::lock_guard lock(mutex_);
        return readings_;
    }

    // The system's own operation unless a test replaces it.
    std::function<Result<void>(std::string_view, const std::vector<std::string>&)> operate_ =
        win_service::run_elevated_service_command;
    int running_from_ = 1000;  // the reading from which the status is "running"
    std::mutex mutex_;
    std::vector<Operation> operations_;
    int readings_ = 0;
};

TEST_F(ServiceActionTest, UnknownActionsTouchNothing) {
    rt_.service_mode->store(true);
    config::ClientConfig cfg;
    cfg.relay_url = "https://cfg.example";
    rt_.shared_config->replace(cfg);
    start(options());
    for (std::string action : {"Start", "restart", "", "install ", "STOP"}) {
        auto a = answer("service_action", R"({"action":)" + json::write(action) + "}");
        EXPECT_FALSE(a.ok) << action;
        EXPECT_EQ(a.payload, "Unbekannte Dienst-Aktion: " + action);
    }
    EXPECT_TRUE(operations().empty());
    EXPECT_EQ(readings(), 0);
    EXPECT_TRUE(rt_.service_mode->load());
    EXPECT_EQ(rt_.shared_config->copy(), cfg);
    EXPECT_EQ(controller_.snapshot().phase, ConnectionPhase::Idle);
    EXPECT_EQ(shell_.count("service-status"), 0u);
}

// Where the operation succeeds: the status is read until it is the target or the readings run out, then
// `service_mode` is cleared and exactly one "service-status" event carries the answer.
struct WaitCase {
    const char* name;
    friend void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }
    const char* action;
    int running_from;
    int readings;
    const char* status;
};

class ServiceActionWait : public ServiceActionTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(ServiceActionWait, ReadsTheStatusUntilTheTargetOrTheLastReading) {
    const auto& c = GetParam();
    operate_ = [](std::string_view, const std::vector<std::string>&) { return ok(); };
    running_from_ = c.running_from;
    rt_.service_mode->store(true);
    start(options());
    auto a = answer("service_action", std::string(R"({"action":")") + c.action + "\"}");
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, c.status);
    EXPECT_EQ(readings(), c.readings);
    EXPECT_FALSE(rt_.service_mode->load());
    const auto events = shell_.events_named("service-status");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, c.status);
}

INSTANTIATE_TEST_SUITE_P(App, ServiceActionWait,
                         ::testing::Values(WaitCase{"StartReachesRunning", "start", 3, 3, "\"running\""},
                                           WaitCase{"StartAtOnce", "install", 1, 1, "\"running\""},
                                           WaitCase{"StopNeverStopped", "stop", 1, 48, "\"running\""},
                                           WaitCase{"UninstallNeverReached", "uninstall", 1000, 48, "\"not_supported\""}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ServiceActionTest, AnOperationThatDoesNotCompleteIsAnInternalError) {
    operate_ = [](std::string_view, const std::vector<std::string>&) -> Result<void> {
        throw std::runtime_error("Dienststeuerung abgestürzt");
    };
    rt_.service_mode->store(true);
    start(options());
    auto a = answer("service_action", R"({"action":"stop"})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "Interner Dienst-Fehler: Dienststeuerung abgestürzt");
    EXPECT_EQ(readings(), 0);
    EXPECT_TRUE(rt_.service_mode->load());
    EXPECT_EQ(shell_.count("service-status"), 0u);
}

// On this machine, against the stand-in relay and engine: a connected session for each action.
class ServiceActionSession : public ServiceActionTest {
protected:
    quirn::test::StandinOnPath standin_;
    std::atomic<int> closed_{0};
    std::unique_ptr<relay_standin::RelayStandin> relay_;

    void SetUp() override {
        relay_standin::Options ro;
        ro.on_connection = [this](std::size_t, bool open) {
            if (!open) ++closed_;
        };
        relay_ = std::move(relay_standin::RelayStandin::start(std::move(ro)).value());
        start(options());
    }
    void TearDown() override {
        if (app_) answer("stop_session");
        ServiceActionTest::TearDown();
        relay_.reset();
    }

    void connect() {
        auto started = answer("start_session", R"({"relayUrl":")" + relay_->http_url() + R"(","readOnly":true})");
        ASSERT_TRUE(started.ok) << started.payload;
        ASSERT_TRUE(shell_.wait_for([&] { return controller_.snapshot().phase == ConnectionPhase::Connected; }));
    }
    bool close_session_sent() const {
        for (const auto& m : relay_->controls())
            if (m.is<proto::msg::CloseSession>()) return true;
        return false;
    }
    // The action fails with the system's message after its preparation.
    void expect_only_on_windows(const char* action) {
        auto a = answer("service_action", std::string(R"({"action":")") + action + "\"}");
        EXPECT_FALSE(a.ok) << action;
        EXPECT_EQ(a.payload, kOnlyOnWindows) << action;
    }
};

TEST_F(ServiceActionSession, StartAndInstallEndTheSessionWithoutTellingTheRelay) {
    ASSERT_NO_FATAL_FAILURE(connect());
    for (const char* action : {"start", "install"}) {
        if (controller_.snapshot().phase != ConnectionPhase::Connected) {
            ASSERT_NO_FATAL_FAILURE(connect());
        }
        const int closed_before = closed_.load();
        expect_only_on_windows(action);
        EXPECT_EQ(controller_.snapshot().phase, ConnectionPhase::Stopped) << action;
        // The relay sees the connection end; had it been told, "close_session" would have come before.
        ASSERT_TRUE(relay_->wait_until([&] { return closed_.load() > closed_before; }, test::kWait));
        EXPECT_FALSE(close_session_sent()) << action;
    }
    const auto ops = operations();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].flag, "--start-service");
    EXPECT_TRUE(ops[0].args.empty());
    // The default configuration without a relay URL: the session's relay URL as it was before the stop.
    EXPECT_EQ(ops[1].flag, "--install-service");
    EXPECT_EQ(ops[1].args, (std::vector<std::string>{"--relay", relay_->http_url(), "--no-auto-accept", "--read-only",
                                                     "--audio", "--auto-update"}));
    EXPECT_EQ(readings(), 0);
    EXPECT_EQ(shell_.count("service-status"), 0u);
    EXPECT_FALSE(rt_.service_mode->load());
}

TEST_F(ServiceActionSession, StopUninstallAndServiceModeLeaveTheSessionRunning) {
    ASSERT_NO_FATAL_FAILURE(connect());
    expect_only_on_windows("stop");
    expect_only_on_windows("uninstall");
    rt_.service_mode->store(true);
    expect_only_on_windows("start");
    EXPECT_TRUE(rt_.service_mode->load()) << "not written after a failed operation";
    EXPECT_EQ(controller_.snapshot().phase, ConnectionPhase::Connected);
    EXPECT_EQ(closed_.load(), 0);
    const auto ops = operations();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].flag, "--stop-service");
    EXPECT_EQ(ops[1].flag, "--uninstall-service");
    EXPECT_EQ(ops[2].flag, "--start-service");
    rt_.service_mode->store(false);
}

}  // namespace
}  // namespace quirn::app
