// install_update_now and the install routine behind it, with scripted install steps: the guard against a second
// install, where the update comes from, the states and log entries of a failure before and after the session's
// stop, the exit after a relaunch, and the service worker's update in service mode.
#include "app_test_support.hpp"
#include "install_fakes.hpp"
#include "standin_engine.hpp"

#include "quirn/app/update_commands.hpp"
#include "quirn/base/json.hpp"
#include "quirn/service/service_ipc.hpp"
#include "quirn/testing/ipc_line_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>

#include <stdexcept>

namespace quirn::app {
namespace {

namespace asio = boost::asio;
namespace ipc = quirn::service_ipc;
using state::ConnectionPhase;
using test::Answers;
using test::ApplyCall;
using test::FakeCheck;
using test::FakeInstall;
using test::update_to;
using ::testing::HasSubstr;
using ::testing::Not;

// Expected update state for version 0.6.0 with the given phase, percentage, notes and error; all
// other fields keep their defaults.
UpdateState install_state(UpdatePhase phase, std::uint8_t percent, std::optional<std::string> notes,
                          std::optional<std::string> error = std::nullopt) {
    UpdateState s;
    s.phase = phase;
    s.latest_version = "0.6.0";
    s.notes = std::move(notes);
    s.progress_percent = percent;
    s.error = std::move(error);
    return s;
}

// The application attached to a fake shell, without the waiting start (screen recording is not granted) and with
// the update task's first check far away, so only the commands of a test change the update state.
class InstallTest : public test::InProcessSession {
protected:
    // Screen recording off keeps the application from starting a session by itself; the first
    // scheduled check is an hour away. look_around records the session phase, chat size, exit flag
    // and update state at the moment apply runs, and the logs are cleared so install_logs sees
    // only what a test causes.
    void SetUp() override {
        InProcessSession::SetUp();
        perms_->set(false, true);
        auto o = options();
        o.timings.first_update_check = std::chrono::hours(1);
        o.check_for_update = FakeCheck::fn(check_);
        o.install = FakeInstall::steps(fake_, runtime_.blocking_pool());
        fake_->look_around = [this](ApplyCall& c) {
            const auto s = controller_.snapshot();
            c.phase_meanwhile = s.phase;
            c.chat_lines_meanwhile = controller_.get_chat_messages().size();
            c.exit_requested_meanwhile = rt_.exit_requested->load();
            c.state_meanwhile = rt_.updater.snapshot();
        };
        make_app(std::move(o));
        ASSERT_TRUE(app_->setup(shell_));
        controller_.clear_logs();
    }
    void TearDown() override {
        // Opens the download gate before teardown so no download coroutine stays parked while the
        // session shuts down.
        fake_->open_gate();
        InProcessSession::TearDown();
    }

    std::optional<AvailableUpdate> stored() {
        // The updater's coroutine runs on the runtime's executor; use_future makes the test thread
        // wait for its result.
        return asio::co_spawn(runtime_.executor(), rt_.updater.available(), asio::use_future).get();
    }
    void store(AvailableUpdate u) {
        asio::co_spawn(runtime_.executor(), rt_.updater.store_available(std::move(u)), asio::use_future).get();
    }
    // Payloads of the shell's update-state events in the order they were emitted.
    std::vector<std::string> state_events() {
        std::vector<std::string> out;
        for (const auto& e : shell_.events_named("update-state")) out.push_back(e.payload);
        return out;
    }
    static std::vector<std::string> written(const std::vector<UpdateState>& states) {
        std::vector<std::string> out;
        for (const auto& s : states) out.push_back(json::write(s));
        return out;
    }
    // The session log's entries about version 0.6.0, newest first.
    std::vector<state::LogEntry> install_logs() {
        // An entry belongs to the install when its summary mentions v0.6.0; the controller's
        // order, newest first, is kept.
        std::vector<state::LogEntry> out;
        for (const auto& e : controller_.get_logs())
            if (e.summary.find("v0.6.0") != std::string::npos) out.push_back(e);
        return out;
    }
    static void expect_entry(const state::LogEntry& e, state::LogLevel level, const std::string& summary,
                             const std::optional<std::string>& detail) {
        EXPECT_EQ(e.level, level) << e.summary;
        EXPECT_EQ(e.summary, summary);
        EXPECT_EQ(e.detail, detail) << e.summary;
    }

    // Both fakes are shared with the steps and check given to the application in SetUp.
    std::shared_ptr<FakeInstall> fake_ = std::make_shared<FakeInstall>();
    std::shared_ptr<FakeCheck> check_ = std::make_shared<FakeCheck>();
};

TEST_F(InstallTest, OfTwoInstallsAtOnceExactlyOneProceeds) {
    store(update_to("0.6.0"));
    // With the gate closed the install that gets through stays parked in its download, so the
    // second call arrives while it is still running.
    fake_->close_gate();
    auto& first = call("install_update_now");
    auto& second = call("install_update_now");

    // One of them is in the download; the other was refused at once and left no trace.
    ASSERT_TRUE(fake_->wait_for([&] { return fake_->downloads().size() == 1 && first.count() + second.count() == 1; }));
    // Which call wins is not fixed, so the already answered one is taken as the refused one.
    Answers& refused = first.count() == 1 ? first : second;
    Answers& proceeding = first.count() == 1 ? second : first;
    EXPECT_FALSE(refused.wait()->ok);
    EXPECT_EQ(refused.wait()->payload, "Update läuft bereits.");
    // The refusal adds no state event and no log entry: one Downloading event at 0 and one start
    // entry, both from the install that proceeds.
    EXPECT_EQ(state_events(), written({install_state(UpdatePhase::Downloading, 0, "Neu")}));
    ASSERT_EQ(install_logs().size(), 1u);
    EXPECT_EQ(install_logs()[0].summary, "Update auf v0.6.0 gestartet");

    // Released, the waiting install finishes: it answers null, applies once and still downloaded
    // only once.
    fake_->open_gate();
    auto done = proceeding.wait();
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->ok) << done->payload;
    EXPECT_EQ(done->payload, "null");
    EXPECT_EQ(fake_->applies().size(), 1u);
    EXPECT_EQ(fake_->downloads().size(), 1u);
}

TEST_F(InstallTest, SuccessStopsTheSessionRelaunchesWithItsValuesAndExitsWithZero) {
    store(update_to("0.6.0", "  Neu:\n- schneller \n"));
    fake_->progress = {0, 50, 100};

    auto a = answer("install_update_now");
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, "null");
    // A successful relaunch requests exit code 0 from the shell and sets the exit flag; the
    // installing flag is never cleared afterwards.
    EXPECT_EQ(shell_.exit_codes(), std::vector<int>{0});
    EXPECT_TRUE(rt_.exit_requested->load());
    EXPECT_TRUE(rt_.updater.installing().load()) << "stays set while the application exits";

    // Notes are passed on with their surrounding white space; every new percentage is shown.
    const std::optional<std::string> notes = "  Neu:\n- schneller \n";
    // The first Downloading at 0 is shown when the install starts; each reported percentage then
    // adds one, so the reported 0 shows a second time, and Installing at 100 comes last.
    EXPECT_EQ(state_events(), written({install_state(UpdatePhase::Downloading, 0, notes),
                                       install_state(UpdatePhase::Downloading, 0, notes),
                                       install_state(UpdatePhase::Downloading, 50, notes),
                                       install_state(UpdatePhase::Downloading, 100, notes),
                                       install_state(UpdatePhase::Installing, 100, notes)}));
    const auto logs = install_logs();
    ASSERT_EQ(logs.size(), 1u);
    expect_entry(logs[0], state::LogLevel::Info, "Update auf v0.6.0 gestartet",
                 "Quelle: https://relay.test/dl/Quirn-0.6.0.zip");

    const auto applies = fake_->applies();
    ASSERT_EQ(applies.size(), 1u);
    const ApplyCall& c = applies[0];
    EXPECT_EQ(c.prepared.version, "0.6.0");
    EXPECT_EQ(c.prepared.staged_app, "/tmp/quirn-update-0.6.0-1/extracted/Quirn Support.app");
    // The relaunch gets the session's relay URL and read-only flag, here the fixture's relay and
    // read-only on.
    EXPECT_EQ(c.relay_url, "https://relay.test");
    EXPECT_TRUE(c.read_only);
    EXPECT_EQ(c.device_id, "device-under-test");
    // The session was stopped and the exit requested before the bundle was swapped.
    EXPECT_EQ(c.phase_meanwhile, ConnectionPhase::Stopped);
    EXPECT_TRUE(c.exit_requested_meanwhile);
    EXPECT_EQ(c.state_meanwhile, install_state(UpdatePhase::Installing, 100, notes));
    EXPECT_EQ(controller_.snapshot().phase, ConnectionPhase::Stopped) << "no new session after a relaunch";
}

// --- where the update comes from -----------------------------------------------------------------------------

struct SourceCase {
    // One source row: what is stored, what the check would answer, whether the server is asked,
    // and either the version installed or the refusal text.
    const char* name;
    friend void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }
    std::optional<AvailableUpdate> stored;
    Result<std::optional<AvailableUpdate>> check;
    bool asks_the_server = false;
    std::optional<std::string> installs;  // the version downloaded; none: the answer below
    std::string refusal;
};

class InstallSource : public InstallTest, public ::testing::WithParamInterface<SourceCase> {};

// A stored update is installed without asking the server; without one, a check against the
// fixture's relay decides.
TEST_P(InstallSource, StoredUpdateOrSilentCheck) {
    const SourceCase& c = GetParam();
    if (c.stored) store(*c.stored);
    check_->answer(c.check);

    auto a = answer("install_update_now");
    EXPECT_EQ(check_->asked(),
              c.asks_the_server ? std::vector<std::string>{"https://relay.test"} : std::vector<std::string>{});
    if (c.installs) {
        EXPECT_TRUE(a.ok) << a.payload;
        const auto downloads = fake_->downloads();
        ASSERT_EQ(downloads.size(), 1u);
        // The download is the stored or found update itself, compared field by field.
        EXPECT_EQ(downloads[0], update_to(*c.installs));
        EXPECT_EQ(shell_.exit_codes(), std::vector<int>{0});
    } else {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.payload, c.refusal);
        EXPECT_TRUE(fake_->downloads().empty());
        // The check shows nothing and logs nothing.
        EXPECT_TRUE(state_events().empty());
        EXPECT_TRUE(controller_.get_logs().empty());
        EXPECT_FALSE(rt_.updater.installing().load());
    }
    // A stored update stays stored; one the check found is used without being stored.
    EXPECT_EQ(stored(), c.stored);
}

using test::Found;

// In Stored the check would offer 0.7.0, but 0.6.0 is installed and the server is not asked. In
// CheckFails the outer context text becomes the answer, not the inner error.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallSource,
    ::testing::Values(
        SourceCase{"Stored", update_to("0.6.0"), Found(boost::system::in_place_value, update_to("0.7.0")), false,
                   "0.6.0", ""},
        SourceCase{"CheckedFirst", std::nullopt, Found(boost::system::in_place_value, update_to("0.6.0")), true,
                   "0.6.0", ""},
        SourceCase{"CheckFindsNothing", std::nullopt, Found(boost::system::in_place_value, std::nullopt), true,
                   std::nullopt, "Kein neueres Update verfügbar."},
        SourceCase{"CheckFails", std::nullopt,
                   Found(Error("connection refused").context("Update-Server nicht erreichbar")),
                   true, std::nullopt, "Update-Server nicht erreichbar"}),
    [](const auto& p) { return std::string(p.param.name); });

// --- failure before the session's stop -----------------------------------------------------------------------

struct EarlyFailureCase {
    // notes is what the stored update carries and shown_notes what the states show; the shown
    // progress repeats the initial 0 ahead of the reported values.
    const char* name;
    friend void PrintTo(const EarlyFailureCase& c, std::ostream* os) { *os << c.name; }
    std::optional<Error> probe_error;
    std::vector<std::uint8_t> progress;
    std::optional<Error> download_error;
    std::string notes;
    std::optional<std::string> shown_notes;
    std::string message;
    std::vector<std::uint8_t> shown_progress;  // the "downloading" states
    bool probe_throws = false;
    bool download_throws = false;
};

class InstallFailsBeforeTheStop : public InstallTest, public ::testing::WithParamInterface<EarlyFailureCase> {};

TEST_P(InstallFailsBeforeTheStop, LeavesTheSessionAloneAndShowsTheOutermostMessage) {
    const EarlyFailureCase& c = GetParam();
    fake_->probe_error = c.probe_error;
    fake_->progress = c.progress;
    fake_->download_error = c.download_error;
    fake_->probe_throws = c.probe_throws;
    fake_->download_throws = c.download_throws;
    store(update_to("0.6.0", c.notes));
    // Kept to prove that a failure before the stop leaves the session as it was.
    const state::SessionSnapshot session_before = controller_.snapshot();

    auto a = answer("install_update_now");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.message);

    // Expected events: one Downloading per shown percentage, then Error at 0 percent with the
    // outermost message.
    std::vector<UpdateState> expected;
    for (std::uint8_t p : c.shown_progress)
        expected.push_back(install_state(UpdatePhase::Downloading, p, c.shown_notes));
    expected.push_back(install_state(UpdatePhase::Error, 0, c.shown_notes, c.message));
    EXPECT_EQ(state_events(), written(expected));

    const auto logs = install_logs();
    ASSERT_EQ(logs.size(), 2u);
    // Newest first: the failure entry, whose detail is the message, then the start entry naming
    // the download URL.
    expect_entry(logs[0], state::LogLevel::Error, "Update auf v0.6.0 fehlgeschlagen", c.message);
    expect_entry(logs[1], state::LogLevel::Info, "Update auf v0.6.0 gestartet",
                 "Quelle: https://relay.test/dl/Quirn-0.6.0.zip");

    EXPECT_FALSE(rt_.updater.installing().load());
    EXPECT_FALSE(rt_.exit_requested->load());
    EXPECT_TRUE(fake_->applies().empty());
    EXPECT_TRUE(shell_.exit_codes().empty());
    state::SessionSnapshot session_after = controller_.snapshot();
    EXPECT_EQ(session_after.error_count, session_before.error_count + 1);  // the log entry
    // The error count is aligned before the rest of the two snapshots is compared as JSON text.
    session_after.error_count = session_before.error_count;
    EXPECT_EQ(json::write(session_after), json::write(session_before)) << "the session was not touched";

    // The failed install holds nothing: the next one goes ahead.
    fake_->probe_error.reset();
    fake_->download_error.reset();
    fake_->probe_throws = false;
    fake_->download_throws = false;
    auto again = answer("install_update_now");
    EXPECT_TRUE(again.ok) << again.payload;
    EXPECT_EQ(fake_->applies().size(), 1u);
    EXPECT_EQ(shell_.exit_codes(), std::vector<int>{0});
}

// ReadOnlyFolder keeps notes with their white space; DownloadFails shows whitespace-only notes as
// none and reports 0 and 37, giving events 0, 0, 37; the two throwing steps answer "Interner
// Update-Fehler: " followed by the exception's text.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallFailsBeforeTheStop,
    ::testing::Values(
        EarlyFailureCase{"ReadOnlyFolder",
                         Error("Permission denied")
                             .context("Zielordner (/Applications) ist schreibgeschützt. Bitte App in „Programme“ "
                                      "verschieben oder manuell aktualisieren."),
                         {}, std::nullopt, "  Neu \n", "  Neu \n",
                         "Zielordner (/Applications) ist schreibgeschützt. Bitte App in „Programme“ verschieben oder "
                         "manuell aktualisieren.",
                         {0}},
        EarlyFailureCase{"DownloadFails", std::nullopt, {0, 37},
                         Error("digest differs").context("Prüfsumme (SHA-256) des Update-Pakets stimmt nicht überein"),
                         " \n\t ", std::nullopt, "Prüfsumme (SHA-256) des Update-Pakets stimmt nicht überein",
                         {0, 0, 37}},
        EarlyFailureCase{"ProbeThrows", std::nullopt, {}, std::nullopt, "Neu", "Neu",
                         "Interner Update-Fehler: probe broke", {0}, true, false},
        EarlyFailureCase{"StagingThrows", std::nullopt, {0, 60}, std::nullopt, "Neu", "Neu",
                         "Interner Update-Fehler: staging broke", {0, 0, 60}, false, true}),
    [](const auto& p) { return std::string(p.param.name); });

// The device identifier is read after "installing" is shown but before the session's stop: its failure ends the
// install like a failed download, shown, logged and with the session running on.
TEST_F(InstallTest, ADeviceIdThatThrowsFailsTheInstallBeforeTheStop) {
    // The device identifier is the step that fails here, after the download has succeeded.
    store(update_to("0.6.0"));
    fake_->device_id_throws = true;
    const state::SessionSnapshot session_before = controller_.snapshot();
    auto first = answer("install_update_now");
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.payload, "Interner Update-Fehler: no device id");
    // No progress is scripted, so only the starting 0 is shown; Installing at 100 is shown before
    // the failing read, then the Error state.
    EXPECT_EQ(state_events(), written({install_state(UpdatePhase::Downloading, 0, "Neu"),
                                       install_state(UpdatePhase::Installing, 100, "Neu"),
                                       install_state(UpdatePhase::Error, 0, "Neu",
                                                     "Interner Update-Fehler: no device id")}));
    const auto logs = install_logs();
    ASSERT_EQ(logs.size(), 2u);
    expect_entry(logs[0], state::LogLevel::Error, "Update auf v0.6.0 fehlgeschlagen",
                 "Interner Update-Fehler: no device id");
    EXPECT_FALSE(rt_.updater.installing().load());
    EXPECT_FALSE(rt_.exit_requested->load());
    EXPECT_TRUE(fake_->applies().empty());
    EXPECT_TRUE(shell_.exit_codes().empty());
    state::SessionSnapshot session_after = controller_.snapshot();
    // The log entry raised the error count; aligning it lets the rest of the snapshot be compared
    // unchanged.
    session_after.error_count = session_before.error_count;
    EXPECT_EQ(json::write(session_after), json::write(session_before)) << "the session was not touched";

    fake_->device_id_throws = false;
    auto second = answer("install_update_now");
    EXPECT_TRUE(second.ok) << second.payload;
    EXPECT_EQ(fake_->applies().size(), 1u);
    EXPECT_EQ(shell_.exit_codes(), std::vector<int>{0});
}

// --- failure after the session's stop ------------------------------------------------------------------------

struct LateFailureCase {
    // One late failure: either apply returns an error or it throws, and message is the expected
    // answer.
    const char* name;
    friend void PrintTo(const LateFailureCase& c, std::ostream* os) { *os << c.name; }
    std::optional<Error> apply_error;
    bool apply_throws = false;
    std::string message;
};

class InstallFailsAfterTheStop : public InstallTest, public ::testing::WithParamInterface<LateFailureCase> {};

TEST_P(InstallFailsAfterTheStop, StartsTheSessionAgainWithTheValuesItHad) {
    const LateFailureCase& c = GetParam();
    fake_->apply_error = c.apply_error;
    fake_->apply_throws = c.apply_throws;

    // A session with control allowed, auto-accept on and audio off...
    config::ClientConfig cfg;
    // Settings in effect at the session's start; they are replaced with defaults below to show the
    // restart does not read them.
    cfg.auto_accept = true;
    cfg.audio_enabled = false;
    rt_.shared_config->replace(cfg);
    // Control allowed: readOnly false, relayed to test::kRelay.
    auto started = answer("start_session", std::string(R"({"relayUrl":")") + test::kRelay + R"(","readOnly":false})");
    ASSERT_TRUE(started.ok) << started.payload;
    ASSERT_EQ(engine_starts().size(), 1u);
    // ... whose settings have changed since.
    rt_.shared_config->replace(config::ClientConfig{});
    // A chat line that a normal stop would clear, so apply can see whether the session was ended
    // or only stopped.
    controller_.push_chat_message(proto::ChatMessage{"c1", "supporter", "Sam", "hallo", 1}, true);
    store(update_to("0.6.0"));

    auto a = answer("install_update_now");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.message);

    const auto applies = fake_->applies();
    ASSERT_EQ(applies.size(), 1u);
    // apply got the stopped session's relay and read-only flag, found it stopped with its chat
    // kept, and ran after the exit was requested.
    EXPECT_EQ(applies[0].relay_url, test::kRelay);
    EXPECT_FALSE(applies[0].read_only);
    EXPECT_EQ(applies[0].phase_meanwhile, ConnectionPhase::Stopped);
    EXPECT_EQ(applies[0].chat_lines_meanwhile, 1u)
        << "stopped without ending the session (a normal stop clears the chat)";
    EXPECT_TRUE(applies[0].exit_requested_meanwhile);

    // After a late failure the exit request is withdrawn, the installing flag is cleared and the
    // shell is given no exit code.
    EXPECT_FALSE(rt_.exit_requested->load());
    EXPECT_FALSE(rt_.updater.installing().load());
    EXPECT_TRUE(shell_.exit_codes().empty());
    EXPECT_EQ(state_events(), written({install_state(UpdatePhase::Downloading, 0, "Neu"),
                                       install_state(UpdatePhase::Installing, 100, "Neu"),
                                       install_state(UpdatePhase::Error, 0, "Neu", c.message)}));
    const auto logs = install_logs();
    ASSERT_EQ(logs.size(), 2u);
    // A failure after the stop is logged as "Installation von", unlike the "Update auf" entry of a
    // failure before it.
    expect_entry(logs[0], state::LogLevel::Error, "Installation von v0.6.0 fehlgeschlagen", c.message);
    expect_entry(logs[1], state::LogLevel::Info, "Update auf v0.6.0 gestartet",
                 "Quelle: https://relay.test/dl/Quirn-0.6.0.zip");

    // The session runs again with the values of the stopped one, not with the settings of now.
    const auto s = controller_.snapshot();
    EXPECT_EQ(s.relay_url, test::kRelay);
    EXPECT_FALSE(s.read_only);
    EXPECT_TRUE(s.auto_accept);
    EXPECT_FALSE(s.audio_enabled);
    EXPECT_NE(s.phase, ConnectionPhase::Error);
    EXPECT_NE(s.phase, ConnectionPhase::Stopped);
    // The engine is started a second time with the stopped session's values: no --read-only and
    // audio off, though the settings now hold defaults.
    const auto starts = engine_starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_THAT(starts[1], Not(HasSubstr("--read-only")));
    EXPECT_THAT(starts[1], HasSubstr("--audio-enabled=false"));
}

// RelaunchFails answers the outer context text of apply's error; BlockingTaskFails turns apply's
// exception into "Interner Update-Fehler: " followed by its text.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallFailsAfterTheStop,
    ::testing::Values(LateFailureCase{"RelaunchFails",
                                      Error("open exited with status 1")
                                          .context("Aktualisierte App konnte nicht neu gestartet werden"),
                                      false, "Aktualisierte App konnte nicht neu gestartet werden"},
                      LateFailureCase{"BlockingTaskFails", std::nullopt, true, "Interner Update-Fehler: boom"}),
    [](const auto& p) { return std::string(p.param.name); });

// --- service mode --------------------------------------------------------------------------------------------

struct ServiceCase {
    // One worker reply and the refusal expected from it.
    const char* name;
    friend void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }
    ipc::IpcReply reply;
    std::optional<std::string> refusal;  // none: the worker updates
};

// Fixed token written into the endpoint file next to the worker's port.
const std::string kToken = "5d41402abc4b2a76b9719d911017c592aaaabbbbccccddddeeeeffff00001111";

// Members start in declaration order: the temp folder first, then TMPDIR pointed into it, then the
// line server that answers with the row's reply followed by a newline.
class InstallInServiceMode : public InstallTest, public ::testing::WithParamInterface<ServiceCase> {
protected:
    quirn::test::TempDir tmp_;
    quirn::test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
    quirn::test::IpcLineServer worker_{ipc::to_json(GetParam().reply) + "\n"};
};

TEST_P(InstallInServiceMode, AsksTheWorkerToUpdateItself) {
    // The endpoint file is put under TMPDIR, in the folder where service mode looks for it.
    const std::filesystem::path endpoint = tmp_.path() / "quirn-support-service" / "ipc.json";
    std::filesystem::create_directories(endpoint.parent_path());
    quirn::test::write_file(endpoint, ipc::to_json(ipc::IpcEndpointInfo{worker_.port(), kToken}));
    rt_.service_mode->store(true);
    store(update_to("0.6.0"));
    const UpdateState before = install_state(UpdatePhase::Error, 0, "Neu", "Update-Server nicht erreichbar");
    // Seeds a stale error state; with an empty EventSink the seed adds nothing to state_events.
    rt_.updater.set_and_emit(EventSink{}, before);

    auto a = answer("install_update_now");
    const auto requests = worker_.requests();
    // Exactly one request reaches the worker, and it is the update trigger.
    ASSERT_EQ(requests.size(), 1u);
    auto sent = ipc::read_request(requests[0]);
    ASSERT_TRUE(sent) << requests[0];
    EXPECT_EQ(ipc::to_json(sent->command), ipc::to_json(ipc::IpcCommand(ipc::IpcCommand::TriggerUpdate{})));

    // A refusal answers the worker's text and leaves the seeded state as it was; acceptance shows
    // Installing at 100 with version and notes kept and the error dropped.
    if (GetParam().refusal) {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.payload, *GetParam().refusal);
        EXPECT_EQ(rt_.updater.snapshot(), before);
        EXPECT_TRUE(state_events().empty());
    } else {
        ASSERT_TRUE(a.ok) << a.payload;
        EXPECT_EQ(a.payload, "null");
        // Version and notes stay, the stale error goes.
        EXPECT_EQ(state_events(), written({install_state(UpdatePhase::Installing, 100, "Neu")}));
    }
    // The install steps are never used in service mode: no download, no installing flag, no log
    // entry.
    EXPECT_TRUE(fake_->downloads().empty()) << "nothing is downloaded in this process";
    EXPECT_FALSE(rt_.updater.installing().load());
    EXPECT_TRUE(controller_.get_logs().empty());
}

// WorkerUpdates answers with a state reply; WorkerRefuses answers with an error reply whose text
// becomes the refusal.
INSTANTIATE_TEST_SUITE_P(Table, InstallInServiceMode,
                         ::testing::Values(ServiceCase{"WorkerUpdates", ipc::IpcReply(ipc::IpcReply::State{}),
                                                       std::nullopt},
                                           ServiceCase{"WorkerRefuses",
                                                       ipc::IpcReply(ipc::IpcReply::Error{"Update läuft bereits."}),
                                                       "Update läuft bereits."}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quirn::app
