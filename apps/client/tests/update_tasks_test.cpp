// The application's update tasks with shrunk timings and scripted checks and install steps: the start-up check
// that installs or offers, its timing after a normal start and after a relaunch, the periodic offers, and the
// supporter's update requests.
#include "app_test_support.hpp"
#include "install_fakes.hpp"

#include "quirn/base/async/mpsc.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/base/json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <string_view>

namespace quirn::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeCheck;
using test::FakeInstall;
using test::Found;
using test::update_to;

// The diagnostic log's lines ("<level> <message>"), for waits on them.
class LogLines : public test::Recorder {
public:
    void add(std::string line) {
        change([&] { lines_.push_back(std::move(line)); });
    }
    bool wait_line(const std::string& line) {
        return wait_for([&] { return has(line); });
    }
    bool has(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    std::size_t count_containing(const std::string& part) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }

    // The lines of the update tasks and the install routine; other threads of the runtime may log meanwhile.
    std::size_t count_update_lines() const {
        static const std::vector<std::string> kUpdateMessages{
            "update requested by the supporter", "remote-triggered update failed", "startup update check",
            "auto-updating client", "automatic startup update failed", "update install", "update failed",
            "update installed"};
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [](const std::string& l) {
            const std::string_view message = std::string_view(l).substr(l.find(' ') + 1);
            return std::any_of(kUpdateMessages.begin(), kUpdateMessages.end(),
                               [&](const std::string& m) { return message.starts_with(m); });
        }));
    }

private:
    std::vector<std::string> lines_;
};

// The logger's sink, handing each line to the recorder.
class LogLinesSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LogLinesSink(std::shared_ptr<LogLines> to) : to_(std::move(to)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        to_->add(std::string(level.data(), level.size()) + " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::shared_ptr<LogLines> to_;
};

class UpdateTasks : public test::AppFixture {
protected:
    UpdateTasks() {
        auto sink = std::make_shared<LogLinesSink>(log_);
        auto logger = std::make_shared<spdlog::logger>("update-tasks-test", sink);
        logger->set_level(spdlog::level::debug);
        previous_ = spdlog::default_logger();
        spdlog::set_default_logger(logger);
    }
    ~UpdateTasks() override { spdlog::set_default_logger(previous_); }

    void TearDown() override {
        check_->open_gate();
        fake_->open_gate();
        AppFixture::TearDown();
    }

    // The timings of these tests: a quick first check and a short period.
    Application::Options task_options() {
        auto o = options();
        o.timings.first_update_check = 20ms;
        o.timings.update_check_period = 80ms;
        o.check_for_update = FakeCheck::fn(check_);
        o.install = FakeInstall::steps(fake_, runtime_.blocking_pool());
        return o;
    }

    // The application with its update-trigger channel, attached to the shell. Screen recording is not granted, so
    // no session starts and the session state stays as the test sets it.
    // The tasks run on the shared runtime unless another executor is given.
    void start(Application::Options o, asio::any_io_executor tasks = {}) {
        perms_->set(false, true);
        auto [tx, rx] = async::make_mpsc<tunnel::Signal>(controller::kUpdateTriggerCapacity);
        controller_.set_update_trigger_sender(std::move(tx));
        if (!tasks) tasks = runtime_.executor();
        app_ = Application::create(rt_, start_, std::move(tasks), std::move(rx), std::move(o));
        started_at_ = std::chrono::steady_clock::now();
        ASSERT_TRUE(app_->setup(shell_));
        controller_.clear_logs();
    }

    void set_viewers(unsigned n) {
        controller_.snapshot_tx().send_modify([n](state::SessionSnapshot& s) { s.active_viewers = n; });
    }
    std::optional<AvailableUpdate> stored() {
        return asio::co_spawn(runtime_.executor(), rt_.updater.available(), asio::use_future).get();
    }
    std::vector<UpdatePhase> phases() {
        std::vector<UpdatePhase> out;
        for (const auto& e : shell_.events_named("update-state")) {
            auto s = json::parse(e.payload);
            UpdatePhase p{};
            const json::Value* v = s ? s->find("phase") : nullptr;
            EXPECT_TRUE(v && !json::Codec<UpdatePhase>::read(*v, p)) << e.payload;
            out.push_back(p);
        }
        return out;
    }
    std::size_t count_phase(UpdatePhase phase) {
        const auto all = phases();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), phase));
    }
    // The session log's summaries, oldest first.
    std::vector<std::string> summaries() {
        std::vector<std::string> out;
        for (const auto& e : controller_.get_logs()) out.insert(out.begin(), e.summary);
        return out;
    }
    std::size_t count_summary(const std::string& summary) {
        const auto all = summaries();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), summary));
    }

    std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<FakeCheck> check_ = std::make_shared<FakeCheck>();
    std::shared_ptr<FakeInstall> fake_ = std::make_shared<FakeInstall>();
    std::chrono::steady_clock::time_point started_at_;
};

// --- the start-up check: install at once or offer --------------------------------------------------------------

struct DecisionCase {
    const char* name;
    friend void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }
    bool auto_update = true;
    unsigned viewers = 0;
    bool service_mode = false;
    bool installs = false;
};

class StartupCheck : public UpdateTasks, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(StartupCheck, InstallsAtOnceOnlyWhenAllowedAndNobodyIsConnectedElseOffers) {
    const DecisionCase& c = GetParam();
    config::ClientConfig cfg;
    cfg.auto_update = c.auto_update;
    rt_.shared_config->replace(cfg);
    rt_.service_mode->store(c.service_mode);
    set_viewers(c.viewers);
    check_->answer(Found(boost::system::in_place_value, update_to("0.6.0", "  Neu \n")));
    start(task_options());

    if (c.installs) {
        ASSERT_TRUE(shell_.wait_exit());
        EXPECT_EQ(shell_.exit_codes(), std::vector<int>{0});
        EXPECT_TRUE(log_->has("info auto-updating client on startup version=0.6.0"));
        ASSERT_EQ(fake_->downloads().size(), 1u);
        EXPECT_EQ(fake_->downloads()[0], update_to("0.6.0", "  Neu \n"));
        // Straight to the install: no offer first.
        EXPECT_EQ(phases(), (std::vector{UpdatePhase::Downloading, UpdatePhase::Installing}));
        EXPECT_EQ(check_->calls(), 1u);
    } else {
        // Offered, then offered again by the periodic checks, which never install.
        ASSERT_TRUE(shell_.wait_for([&] { return count_phase(UpdatePhase::Available) >= 3; }));
        EXPECT_EQ(rt_.updater.snapshot(), available_update_state(update_to("0.6.0", "  Neu \n")));
        EXPECT_EQ(rt_.updater.snapshot().notes, std::optional<std::string>("  Neu \n"));
        EXPECT_TRUE(fake_->downloads().empty());
        EXPECT_EQ(log_->count_containing("auto-updating"), 0u);
        EXPECT_GE(check_->calls(), 3u);
    }
    EXPECT_EQ(stored(), update_to("0.6.0", "  Neu \n"));
    const auto asked = check_->asked();
    EXPECT_EQ(asked.front(), "https://relay.test");
}

INSTANTIATE_TEST_SUITE_P(Table, StartupCheck,
                         ::testing::Values(DecisionCase{"AutomaticUpdates", true, 0, false, true},
                                           DecisionCase{"AutomaticUpdatesOff", false, 0, false, false},
                                           DecisionCase{"SupporterConnected", true, 1, false, false},
                                           DecisionCase{"ServiceMode", true, 0, true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(UpdateTasks, FailedStartupInstallIsReportedAndEndsTheTask) {
    fake_->probe_error = Error("Auto-Update ist nur für das installierte Quirn Support.app-Bundle verfügbar.");
    check_->answer(Found(boost::system::in_place_value, update_to("0.6.0")));
    start(task_options());
    ASSERT_TRUE(log_->wait_line(
        "warning automatic startup update failed err=Auto-Update ist nur für das installierte Quirn "
        "Support.app-Bundle verfügbar."));
    EXPECT_EQ(phases(), (std::vector{UpdatePhase::Downloading, UpdatePhase::Error}));
    EXPECT_FALSE(rt_.updater.installing().load());
    EXPECT_TRUE(shell_.exit_codes().empty());
}

// --- when the checks run ---------------------------------------------------------------------------------------

struct TimingCase {
    const char* name;
    friend void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }
    bool just_updated = false;
    Found first_answer;
};

class CheckTiming : public UpdateTasks, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(CheckTiming, FirstCheckShortlyAfterTheStartUnlessRelaunchedThenEveryPeriod) {
    const TimingCase& c = GetParam();
    auto o = task_options();
    o.timings.first_update_check = 100ms;
    o.timings.update_check_period = 400ms;
    if (c.just_updated) {
        start_.just_updated = "0.5.2";
        rt_.updater.set_and_emit(EventSink{}, start_update_state(start_.just_updated));
    }
    check_->answer(c.first_answer);
    start(std::move(o));

    ASSERT_TRUE(check_->wait_for([&] { return check_->calls() >= 1; }));
    const auto first = check_->times()[0] - started_at_;
    // What the first check found is never installed here and nothing is shown.
    EXPECT_TRUE(shell_.events_named("update-state").empty());
    if (c.just_updated) {
        EXPECT_GE(first, 400ms) << "no check before the first period";
        EXPECT_EQ(rt_.updater.snapshot().phase, UpdatePhase::Updated);
    } else {
        EXPECT_GE(first, 100ms);
    }
    if (!c.first_answer) {
        EXPECT_TRUE(log_->wait_line("debug startup update check skipped err=Update-Server nicht erreichbar"));
    }

    // The next check comes a period later and offers what it finds, also after a relaunch.
    check_->answer(Found(boost::system::in_place_value, update_to("0.6.0", " \n ")));
    ASSERT_TRUE(check_->wait_for([&] { return check_->calls() >= 2; }));
    // The periodic phase starts after the first check (after a relaunch: at the start) and ticks at fixed times.
    if (c.just_updated) {
        EXPECT_GE(check_->times()[1] - started_at_, 800ms);
    } else {
        EXPECT_GE(check_->times()[1] - check_->times()[0], 400ms);
    }
    ASSERT_TRUE(shell_.wait_events("update-state", 1));
    EXPECT_EQ(shell_.events_named("update-state")[0].payload,
              json::write(available_update_state(update_to("0.6.0", " \n "))));
    EXPECT_EQ(rt_.updater.snapshot().notes, std::nullopt) << "blank notes are offered as none";
    EXPECT_TRUE(fake_->downloads().empty());
    EXPECT_TRUE(controller_.get_logs().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckTiming,
    ::testing::Values(TimingCase{"AfterAStart", false, Found(boost::system::in_place_value, std::nullopt)},
                      TimingCase{"ServerUnreachable", false,
                                 Found(Error("connection refused").context("Update-Server nicht erreichbar"))},
                      TimingCase{"AfterARelaunch", true, Found(boost::system::in_place_value, std::nullopt)}),
    [](const auto& p) { return std::string(p.param.name); });

// --- the supporter's update request ----------------------------------------------------------------------------

struct RemoteCase {
    const char* name;
    friend void PrintTo(const RemoteCase& c, std::ostream* os) { *os << c.name; }
    Found check;
    std::optional<Error> probe_error;
    std::vector<std::string> summaries;  // oldest first
    std::optional<std::string> detail;   // of the last entry
    std::optional<std::string> diagnostic;
    bool exits = false;
};

class RemoteUpdate : public UpdateTasks, public ::testing::WithParamInterface<RemoteCase> {
protected:
    void SetUp() override {
        // The start-up check stays out of the way (no first check, no period within the test); the request is
        // answered whatever the settings say and while a supporter is connected.
        start_.just_updated = "0.5.1";
        config::ClientConfig cfg;
        cfg.auto_update = false;
        rt_.shared_config->replace(cfg);
        set_viewers(2);
        auto o = task_options();
        o.timings.update_check_period = std::chrono::hours(1);
        start(std::move(o));
    }
};

TEST_P(RemoteUpdate, ChecksAndInstallsAtOnce) {
    const RemoteCase& c = GetParam();
    check_->answer(c.check);
    fake_->probe_error = c.probe_error;
    controller_.request_update_check();

    ASSERT_TRUE(shell_.wait_for([&] { return summaries().size() >= c.summaries.size(); }));
    EXPECT_EQ(summaries(), c.summaries);
    const auto logs = controller_.get_logs();
    EXPECT_EQ(logs.back().level, state::LogLevel::Info);
    EXPECT_EQ(logs.back().detail, std::nullopt) << "the request's entry has no detail";
    EXPECT_EQ(logs.front().detail, c.detail);
    EXPECT_EQ(check_->asked(), std::vector<std::string>{"https://relay.test"});
    if (c.diagnostic) {
        EXPECT_TRUE(log_->wait_line(*c.diagnostic));
    }
    if (c.exits) {
        ASSERT_TRUE(shell_.wait_exit());
        EXPECT_EQ(shell_.exit_codes(), std::vector<int>{0});
        EXPECT_EQ(stored(), update_to("0.6.0"));
    } else {
        // The listener goes on with the next request.
        controller_.request_update_check();
        ASSERT_TRUE(shell_.wait_for([&] { return count_summary("Fern-Update vom Support angefordert") == 2; }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RemoteUpdate,
    ::testing::Values(
        RemoteCase{"Installs",
                   Found(boost::system::in_place_value, update_to("0.6.0")),
                   std::nullopt,
                   {"Fern-Update vom Support angefordert", "Update auf v0.6.0 gestartet"},
                   "Quelle: https://relay.test/dl/Quirn-0.6.0.zip",
                   std::nullopt,
                   true},
        RemoteCase{"InstallFails",
                   Found(boost::system::in_place_value, update_to("0.6.0")),
                   Error("Übergeordneter Ordner der App nicht gefunden"),
                   {"Fern-Update vom Support angefordert", "Update auf v0.6.0 gestartet",
                    "Update auf v0.6.0 fehlgeschlagen"},
                   "Übergeordneter Ordner der App nicht gefunden",
                   "warning remote-triggered update failed err=Übergeordneter Ordner der App nicht gefunden",
                   false},
        RemoteCase{"AlreadyCurrent",
                   Found(boost::system::in_place_value, std::nullopt),
                   std::nullopt,
                   {"Fern-Update vom Support angefordert", "Client ist bereits aktuell"},
                   std::nullopt,
                   std::nullopt,
                   false},
        RemoteCase{"CheckFails",
                   Found(Error("connection refused").context("Update-Server nicht erreichbar")),
                   std::nullopt,
                   {"Fern-Update vom Support angefordert", "Fern-Update-Prüfung fehlgeschlagen"},
                   "Update-Server nicht erreichbar",
                   std::nullopt,
                   false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(UpdateTasks, RequestsWhileBusyWaitInTheChannelAndTheFifthIsDropped) {
    start_.just_updated = "0.5.1";
    auto o = task_options();
    o.timings.update_check_period = std::chrono::hours(1);
    start(std::move(o));

    check_->close_gate();
    controller_.request_update_check();
    ASSERT_TRUE(check_->wait_for([&] { return check_->calls() == 1; }));
    for (int i = 0; i < 5; ++i) controller_.request_update_check();  // four fit in the channel
    check_->open_gate();
    ASSERT_TRUE(shell_.wait_for([&] { return count_summary("Client ist bereits aktuell") == 5; }));

    // One more request is handled after everything that was queued before it: the fifth of the burst never was.
    controller_.request_update_check();
    ASSERT_TRUE(shell_.wait_for([&] { return count_summary("Client ist bereits aktuell") == 6; }));
    EXPECT_EQ(count_summary("Fern-Update vom Support angefordert"), 6u);
    EXPECT_EQ(check_->calls(), 6u);
}

// --- what the tasks leave alone ----------------------------------------------------------------------------------

// The update tasks on a context that only the test's thread runs: once it has run everything that is due, a task
// has finished with a request or a tick, so what it did not do can be checked without waiting for it.
class UpdateTasksInStep : public UpdateTasks {
protected:
    void TearDown() override {
        // The tasks end while the context still runs them; then nothing refers to the context any more.
        for (int round = 0; round < 1000 && async::abort_tasks(ctx_) > 0; ++round) ctx_.run_one_for(10ms);
        if (app_) app_->detach_shell();
        app_.reset();
        UpdateTasks::TearDown();
    }

    void start_in_step(Application::Options o) {
        start(std::move(o), ctx_.get_executor());
        run_due();
    }
    // Runs every handler that is ready now, and those they make ready.
    void run_due() { ctx_.poll(); }
    // Runs the handlers as they become ready until `deadline`, then those that are due.
    void run_until(std::chrono::steady_clock::time_point deadline) {
        while (std::chrono::steady_clock::now() < deadline) ctx_.run_one_until(deadline);
        run_due();
    }
    // Runs the handlers until `done` holds (false after the usual limit).
    template <class F>
    bool run_until_done(F done) {
        const auto limit = std::chrono::steady_clock::now() + test::kWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= limit) return false;
            ctx_.run_one_for(10ms);
        }
        run_due();
        return true;
    }

    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(ctx_);
};

struct BusyCase {
    const char* name;
    friend void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }
    bool service_mode = false;
    bool installing = false;
};

class RequestWhileBusy : public UpdateTasksInStep, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(RequestWhileBusy, IsDroppedWithoutATraceAndTheNextOneIsAnswered) {
    start_.just_updated = "0.5.1";
    auto o = task_options();
    o.timings.update_check_period = std::chrono::hours(1);
    check_->answer(Found(boost::system::in_place_value, update_to("0.6.0")));
    fake_->probe_error = Error("Übergeordneter Ordner der App nicht gefunden");
    start_in_step(std::move(o));

    rt_.service_mode->store(GetParam().service_mode);
    rt_.updater.installing().store(GetParam().installing);
    const std::size_t diagnostics = log_->count_update_lines();
    controller_.request_update_check();
    run_due();
    EXPECT_TRUE(summaries().empty());
    EXPECT_EQ(check_->calls(), 0u);
    EXPECT_EQ(log_->count_update_lines(), diagnostics);
    EXPECT_TRUE(shell_.events_named("update-state").empty());
    EXPECT_EQ(stored(), std::nullopt);

    // The listener is still there: once the service and the install are gone, a request is answered.
    rt_.service_mode->store(false);
    rt_.updater.installing().store(false);
    controller_.request_update_check();
    ASSERT_TRUE(run_until_done([&] { return count_summary("Update auf v0.6.0 fehlgeschlagen") == 1; }));
    EXPECT_EQ(summaries(), (std::vector<std::string>{"Fern-Update vom Support angefordert",
                                                     "Update auf v0.6.0 gestartet",
                                                     "Update auf v0.6.0 fehlgeschlagen"}));
    EXPECT_EQ(check_->calls(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestWhileBusy,
                         ::testing::Values(BusyCase{"ServiceMode", true, false}, BusyCase{"InstallRuns", false, true},
                                           BusyCase{"Both", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(UpdateTasksInStep, PeriodicCheckIsSkippedWhileAnInstallRuns) {
    // Straight into the periodic checks.
    start_.just_updated = "0.5.1";
    auto o = task_options();
    const auto period = o.timings.update_check_period;
    o.timings.permission_poll_needs_setup = std::chrono::hours(1);
    check_->answer(Found(boost::system::in_place_value, update_to("0.6.0")));
    rt_.updater.installing().store(true);
    start_in_step(std::move(o));
    const auto armed = std::chrono::steady_clock::now();

    // Two ticks fall while the install runs.
    run_until(armed + 2 * period + period / 2);
    EXPECT_EQ(check_->calls(), 0u);
    EXPECT_TRUE(shell_.events_named("update-state").empty());
    EXPECT_EQ(stored(), std::nullopt);

    // Once it has ended, the next tick checks and offers what it finds.
    const auto ended = std::chrono::steady_clock::now();
    rt_.updater.installing().store(false);
    ASSERT_TRUE(run_until_done([&] { return !shell_.events_named("update-state").empty(); }));
    ASSERT_EQ(check_->calls(), 1u);
    EXPECT_GE(check_->times()[0], ended);
    EXPECT_EQ(rt_.updater.snapshot(), available_update_state(update_to("0.6.0")));
    EXPECT_EQ(stored(), update_to("0.6.0"));
}

}  // namespace
}  // namespace quirn::app
