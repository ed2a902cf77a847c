/*
 * Drives the desktop application's lifecycle through AppFixture. It covers tray setup, tray and
 * window events, the exit handshake that holds back the first close or exit request while the
 * session stops, and the session-state forwarder that raises the window and updates the tooltip.
 * It also covers the permission watcher's polling and termination signals. Tests start the app,
 * act on app_, and observe the recorded calls and events of shell_, controller_ and perms_. The
 * last two tests build the application from a scanned command line on a real async::Runtime and
 * check only its initial state.
 */
#include "app_test_support.hpp"

#include "quirn/app/desktop.hpp"
#include "quirn/app/tray.hpp"
#include "quirn/base/json.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include <thread>

namespace quirn::app {
namespace {

using test::AppFixture;
using state::ConnectionPhase;
using state::SessionSnapshot;
using namespace std::chrono_literals;

// One chat message with the given id. Tests push it so that a later session stop shows up as the
// chat becoming empty.
proto::ChatMessage line(std::string id) { return proto::ChatMessage{std::move(id), "supporter", "Sam", "hallo", 1}; }

// --- setup -------------------------------------------------------------------------------------------------

TEST_F(AppFixture, SetupCreatesTheTrayAndForwardsTheFirstState) {
    start_app();
    auto trays = shell_.trays();
    ASSERT_EQ(trays.size(), 1u);
    EXPECT_EQ(trays[0].id, "main-tray");
    EXPECT_EQ(trays[0].tooltip, "Quirn Support");
    ASSERT_EQ(trays[0].items.size(), 2u);
    EXPECT_EQ(trays[0].items[0].id, "show");
    EXPECT_EQ(trays[0].items[0].label, "Fenster anzeigen");
    EXPECT_EQ(trays[0].items[1].id, "quit");
    EXPECT_EQ(trays[0].items[1].label, "Fenster schließen");
    EXPECT_TRUE(trays[0].items[0].enabled && trays[0].items[1].enabled);
    EXPECT_FALSE(trays[0].icon_png);

    // The first pass runs without a change.
    ASSERT_TRUE(shell_.wait_events("session-state", 1));
    ASSERT_TRUE(shell_.wait_for([&] { return !shell_.tooltips().empty(); }));
    EXPECT_EQ(shell_.tooltips().front(), "Quirn Support · Getrennt");
    // Service mode stays off unless a test switches it on before starting.
    EXPECT_EQ(rt_.service_mode->load(), false);
}

TEST_F(AppFixture, SetupWithoutScreenRecordingWaitsForThePermission) {
    // Screen recording is denied and accessibility granted. Setup logs the waiting hint, and the
    // phase stays Idle instead of starting a session.
    perms_->set(false, true);
    start_app();
    auto logs = controller_.get_logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().summary, "Warte auf macOS-Berechtigung: Bildschirmaufnahme");
    EXPECT_EQ(logs.back().detail,
              std::optional<std::string>("Bitte Quirn Support in Systemeinstellungen → Datenschutz & Sicherheit freigeben."));
    EXPECT_EQ(controller_.snapshot().phase, ConnectionPhase::Idle);
}

TEST_F(AppFixture, FailingTrayFailsTheSetup) {
    // The app is only built here, so the tray failure is armed before setup runs.
    make_app();
    shell_.fail_tray = true;
    EXPECT_FALSE(app_->setup(shell_));
}

// --- tray and window ---------------------------------------------------------------------------------------

TEST_F(AppFixture, TrayShowsTheWindowOnShowAndLeftRelease) {
    // Only the "show" menu item and a left-button release on a single click show and focus the
    // window. Unknown ids, presses, the right button, double clicks and hover are ignored. Raise
    // calls are filtered out so that exactly two show/focus pairs remain.
    start_app();
    app_->on_tray_menu("show");
    app_->on_tray_menu("other");
    app_->on_tray_event({shell::TrayEventKind::Click, shell::MouseButton::Left, shell::ButtonState::Up});
    app_->on_tray_event({shell::TrayEventKind::Click, shell::MouseButton::Left, shell::ButtonState::Down});
    app_->on_tray_event({shell::TrayEventKind::Click, shell::MouseButton::Right, shell::ButtonState::Up});
    app_->on_tray_event({shell::TrayEventKind::DoubleClick, shell::MouseButton::Left, shell::ButtonState::Up});
    app_->on_tray_event({shell::TrayEventKind::Enter, shell::MouseButton::Left, shell::ButtonState::Up});
    std::vector<std::string> shows;
    for (const auto& c : shell_.window_calls())
        if (c != "raise:main") shows.push_back(c);
    EXPECT_EQ(shows, (std::vector<std::string>{"show:main", "focus:main", "show:main", "focus:main"}));
    EXPECT_FALSE(rt_.exit_requested->load());
}

// --- exit --------------------------------------------------------------------------------------------------

TEST_F(AppFixture, FirstCloseIsHeldBackSecondPasses) {
    // Returning true means the close is held back. The app stops the session first and then asks
    // the shell to exit with code 0.
    start_app();
    controller_.push_chat_message(line("a"), true);
    EXPECT_TRUE(app_->on_close_requested("main"));
    EXPECT_TRUE(rt_.exit_requested->load());
    ASSERT_TRUE(shell_.wait_exit());
    EXPECT_EQ(shell_.exit_codes(), std::vector<int>{0});
    // The session was stopped before the exit was asked for (a stop empties the chat).
    EXPECT_TRUE(controller_.get_chat_messages().empty());
    // Once the exit has been asked for, every later close or exit request passes, and no second
    // exit code is recorded.
    EXPECT_FALSE(app_->on_close_requested("main"));
    EXPECT_FALSE(app_->on_exit_requested(0));
    EXPECT_EQ(shell_.exit_codes().size(), 1u);
}

TEST_F(AppFixture, FirstExitRequestIsHeldBack) {
    start_app();
    // An exit request without a code is held back the same way as a close.
    EXPECT_TRUE(app_->on_exit_requested(std::nullopt));
    ASSERT_TRUE(shell_.wait_exit());
    EXPECT_FALSE(app_->on_exit_requested(0));
}

TEST_F(AppFixture, ConcurrentCloseRequestsHoldBackExactlyOne) {
    // Eight threads race on the first close, and the hold-back must be claimed exactly once. The
    // test waits for the exit so that it completes before teardown.
    start_app();
    std::atomic<int> held{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { held += app_->on_close_requested("main") ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(held.load(), 1);
    ASSERT_TRUE(shell_.wait_exit());
}

TEST_F(AppFixture, TrayQuitStopsAndExits) {
    start_app();
    controller_.push_chat_message(line("a"), true);
    // "quit" takes the same path as the first close: the session stops, then the exit is asked
    // for.
    app_->on_tray_menu("quit");
    EXPECT_TRUE(rt_.exit_requested->load());
    ASSERT_TRUE(shell_.wait_exit());
    EXPECT_TRUE(controller_.get_chat_messages().empty());
    // The exit request that follows passes.
    EXPECT_FALSE(app_->on_exit_requested(0));
}

TEST_F(AppFixture, ServiceModeExitsWithoutStopping) {
    rt_.service_mode->store(true);
    start_app();
    controller_.push_chat_message(line("a"), true);
    // In service mode the close is still held back until the exit, but even the final on_exit
    // leaves the session running, so the chat keeps its message.
    EXPECT_TRUE(app_->on_close_requested("main"));
    ASSERT_TRUE(shell_.wait_exit());
    app_->on_exit();
    EXPECT_EQ(controller_.get_chat_messages().size(), 1u);
}

TEST_F(AppFixture, CloseWindowOnlyExitsAndTheFinalExitStops) {
    start_app();
    controller_.push_chat_message(line("a"), true);
    // Asks for exit code 0 right away but leaves the session running. The stop is deferred to the
    // final on_exit.
    auto& a = call("close_window_only");
    ASSERT_EQ(a.count(), 1u);  // inline: answered before the dispatcher returned
    EXPECT_EQ(a.wait()->payload, "null");
    EXPECT_TRUE(rt_.exit_requested->load());
    EXPECT_EQ(shell_.exit_codes(), std::vector<int>{0});
    EXPECT_EQ(controller_.get_chat_messages().size(), 1u);  // not stopped by the command itself
    EXPECT_FALSE(app_->on_exit_requested(0));

    app_->on_exit();  // blocks until the stop has run
    EXPECT_TRUE(controller_.get_chat_messages().empty());
    // The shell is gone after the final exit: later events are dropped.
    const auto before = shell_.events().size();
    app_->emit("session-state", "{}");
    EXPECT_EQ(shell_.events().size(), before);
}

// --- session-state forwarder -------------------------------------------------------------------------------

class ForwarderTest : public AppFixture {
protected:
    // Publishes a change and waits until the forwarder has sent the changed state (an event of an earlier state
    // that was still on its way does not count).
    void publish(std::function<void(SessionSnapshot&)> fn) {
        // The expected payload is taken after the change, so it matches only an event sent for
        // this change.
        controller_.snapshot_tx().send_modify(fn);
        const std::string expected = json::write(controller_.snapshot());
        ASSERT_TRUE(shell_.wait_for([&] {
            auto events = shell_.events_named("session-state");
            return !events.empty() && events.back().payload == expected;
        }));
    }
    static void request(SessionSnapshot& s, std::string id) {
        // Setting the same id twice in a row counts as one request, because the forwarder raises
        // only when a new request appears.
        s.pending_request = state::PendingSessionRequest{std::move(id), "Sam", "sam@example.test"};
    }
};

TEST_F(ForwarderTest, RaisesTheWindowOncePerNewRequest) {
    start_app();
    ASSERT_TRUE(shell_.wait_events("session-state", 1));
    EXPECT_EQ(shell_.raises(), 0u);
    // The raise count goes 0, 1, 1, 2, 2, 3 across these steps. A new id raises, an unchanged or
    // cleared request does not, and a request that reappears after a gap raises again.
    publish([](SessionSnapshot& s) { request(s, "r1"); });
    EXPECT_EQ(shell_.raises(), 1u);
    publish([](SessionSnapshot& s) { s.active_viewers = 1; });  // same request still pending
    EXPECT_EQ(shell_.raises(), 1u);
    publish([](SessionSnapshot& s) { request(s, "r2"); });
    EXPECT_EQ(shell_.raises(), 2u);
    publish([](SessionSnapshot& s) { s.pending_request.reset(); });
    EXPECT_EQ(shell_.raises(), 2u);
    publish([](SessionSnapshot& s) { request(s, "r2"); });  // the same id after a gap raises again
    EXPECT_EQ(shell_.raises(), 3u);
}

TEST_F(ForwarderTest, RaisesOnANewElevationRequest) {
    start_app();
    ASSERT_TRUE(shell_.wait_events("session-state", 1));
    // Only a false-to-true edge of elevation_requested raises, so the count goes 1, 1, 2.
    publish([](SessionSnapshot& s) { s.elevation_requested = true; });
    EXPECT_EQ(shell_.raises(), 1u);
    publish([](SessionSnapshot& s) { s.active_viewers = 2; });
    EXPECT_EQ(shell_.raises(), 1u);
    publish([](SessionSnapshot& s) { s.elevation_requested = false; });
    publish([](SessionSnapshot& s) { s.elevation_requested = true; });
    EXPECT_EQ(shell_.raises(), 2u);
}

TEST_F(ForwarderTest, EventCarriesTheStateAndTheTooltipFollows) {
    start_app();
    // The forwarder has caught up with the state the automatic start left.
    ASSERT_TRUE(shell_.wait_for([&] {
        auto events = shell_.events_named("session-state");
        return !events.empty() && events.back().payload == json::write(controller_.snapshot());
    }));
    // The tooltip is set right after the event.
    EXPECT_TRUE(shell_.wait_for([&] {
        const auto tooltips = shell_.tooltips();
        return !tooltips.empty() && tooltips.back() == "Quirn Support · Fehler";
    })) << (shell_.tooltips().empty() ? std::string("<no tooltip>") : shell_.tooltips().back());
    publish([](SessionSnapshot& s) {
        // A connected phase with a viewer puts the session code into the tooltip.
        s.phase = ConnectionPhase::Connected;
        s.session_code = "123 456";
        s.active_viewers = 1;
    });
    ASSERT_TRUE(shell_.wait_for([&] {
        return shell_.tooltips().back() == "Quirn Support · Supporter verbunden · Code 123 456";
    }));
    publish([](SessionSnapshot& s) { s.phase = ConnectionPhase::Reconnecting; });
    ASSERT_TRUE(shell_.wait_for(
        [&] { return shell_.tooltips().back() == "Quirn Support · Verbindung wird wiederhergestellt…"; }));
    EXPECT_EQ(shell_.events_named("session-state").back().payload, json::write(controller_.snapshot()));
}

TEST_F(ForwarderTest, DismissingAnElevationRequestPushesTheStateAgain) {
    start_app();
    const std::string settled = json::write(controller_.snapshot());
    ASSERT_TRUE(shell_.wait_for([&] {
        auto events = shell_.events_named("session-state");
        return !events.empty() && events.back().payload == settled;
    }));
    const auto n = shell_.count("session-state");
    // Dismissing leaves the state unchanged, yet the forwarder still sends exactly one more event
    // with the same payload.
    call("dismiss_elevation_request");
    ASSERT_TRUE(shell_.wait_events("session-state", n + 1));
    EXPECT_EQ(shell_.events_named("session-state").back().payload, settled);
}

TEST_F(ForwarderTest, ServiceModeForwardsNothing) {
    rt_.service_mode->store(true);
    start_app();
    // The change is sent directly rather than through publish, because publish would wait for an
    // event that never comes in service mode.
    controller_.snapshot_tx().send_modify([](SessionSnapshot& s) { request(s, "r1"); });
    // A later, unrelated event marks that the runtime has been busy long enough.
    ASSERT_TRUE(shell_.wait_for([&] { return perms_->reads() >= 3; }));
    EXPECT_EQ(shell_.count("session-state"), 0u);
    EXPECT_EQ(shell_.raises(), 0u);
    EXPECT_TRUE(shell_.tooltips().empty());
}

// --- permission watcher ------------------------------------------------------------------------------------

TEST_F(AppFixture, PermissionGrantStartsASessionWhileIdle) {
    // The arguments are screen recording, then accessibility, as the payload below shows. A relay
    // URL is configured so that the later grant can start a session. While both permissions stay
    // denied, no event fires.
    perms_->set(false, false);
    config::ClientConfig cfg;
    cfg.relay_url = "https://configured";
    rt_.shared_config->replace(cfg);
    start_app();
    EXPECT_FALSE(shell_.wait_for([&] { return shell_.count("permissions-changed") > 0; }, 200ms));

    // Granting screen recording while idle emits the change and starts a session automatically.
    // needs_setup stays true because accessibility is still missing.
    perms_->set(true, false);
    ASSERT_TRUE(shell_.wait_events("permissions-changed", 1));
    EXPECT_EQ(shell_.events_named("permissions-changed")[0].payload,
              R"({"platform":"macos","screen_recording":true,"accessibility":false,"needs_setup":true})");
    ASSERT_TRUE(shell_.wait_for([&] {
        for (const auto& e : controller_.get_logs())
            if (e.summary == "Bildschirmaufnahme freigegeben – verbinde automatisch") return true;
        return false;
    }));

    // Only the accessibility permission changes: only the event.
    perms_->set(true, true);
    ASSERT_TRUE(shell_.wait_events("permissions-changed", 2));
    std::size_t auto_starts = 0;
    for (const auto& e : controller_.get_logs())
        auto_starts += e.summary == "Bildschirmaufnahme freigegeben – verbinde automatisch";
    EXPECT_EQ(auto_starts, 1u);
}

TEST_F(AppFixture, PermissionGrantWhileConnectedOnlyReports) {
    perms_->set(false, true);
    start_app();
    // The session is connected before the grant arrives, so the grant is only reported and never
    // starts a session.
    controller_.snapshot_tx().send_modify([](SessionSnapshot& s) { s.phase = ConnectionPhase::Connected; });
    perms_->set(true, true);
    ASSERT_TRUE(shell_.wait_events("permissions-changed", 1));
    // The watcher goes on polling; by its next reads the grant has been handled.
    const auto reads = perms_->reads();
    ASSERT_TRUE(shell_.wait_for([&] { return perms_->reads() >= reads + 2; }));
    for (const auto& e : controller_.get_logs())
        EXPECT_NE(e.summary, "Bildschirmaufnahme freigegeben – verbinde automatisch");
}

TEST_F(AppFixture, PollingSlowsDownOnceBothPermissionsAreGranted) {
    perms_->set(false, false);
    auto o = options();
    // A 60s poll interval once both permissions are granted makes any further read within 300ms a
    // failure. make_app and setup are called directly to pass these options.
    o.timings.permission_poll_granted = 60s;
    make_app(std::move(o));
    ASSERT_TRUE(app_->setup(shell_));
    // While setup is needed the app polls quickly, so four reads arrive soon.
    ASSERT_TRUE(shell_.wait_for([&] { return perms_->reads() >= 4; }));  // quick polls while setup is needed
    perms_->set(true, true);
    ASSERT_TRUE(shell_.wait_events("permissions-changed", 1));
    const auto reads = perms_->reads();
    EXPECT_FALSE(shell_.wait_for([&] { return perms_->reads() > reads; }, 300ms));
}

TEST_F(AppFixture, UnchangedPermissionsEmitNothing) {
    start_app();
    ASSERT_TRUE(shell_.wait_for([&] { return perms_->reads() >= 4; }));
    // The default permissions never change during the test, so polling emits no event.
    EXPECT_EQ(shell_.count("permissions-changed"), 0u);
}

// --- signals -----------------------------------------------------------------------------------------------

bool handler_installed(int sig) {
    // Passing nullptr as the new action only queries the current one. SIG_IGN also counts as
    // installed.
    struct sigaction current {};
    ::sigaction(sig, nullptr, &current);
    return current.sa_handler != SIG_DFL;
}

TEST_F(AppFixture, TerminationSignalStopsAndExits) {
#if defined(__SANITIZE_THREAD__)
    // Asio's signal handler reads its wake-up descriptor without the lock it was written under, which
    // ThreadSanitizer reports as a race in the library.
    GTEST_SKIP() << "signal delivery is not checked under ThreadSanitizer";
#endif
    auto o = options();
    o.system.watch_signals = true;
    make_app(std::move(o));
    ASSERT_TRUE(app_->setup(shell_));
    controller_.push_chat_message(line("a"), true);
    // Raising before the handlers exist would hit the default action and end the test process.
    ASSERT_TRUE(shell_.wait_for([] { return handler_installed(SIGTERM) && handler_installed(SIGINT); }));
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(shell_.wait_exit());
    EXPECT_TRUE(rt_.exit_requested->load());
    EXPECT_TRUE(controller_.get_chat_messages().empty());
    EXPECT_EQ(shell_.exit_codes(), std::vector<int>{0});
}

// --- building the application from the command line --------------------------------------------------------

TEST(DesktopApplication, JustUpdatedStartsInPhaseUpdatedWithALogEntry) {
    async::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
    // --just-updated carries the version, --no-audio turns audio off, and --control turns
    // read-only off. The empty config makes the relay URL fall back to the given one.
    auto app = build_desktop_application(scan_command_line({"--just-updated", "0.6.0", "--no-audio", "--control"}),
                                         config::ClientConfig{}, "https://fallback.test", runtime.executor());
    const AppRuntime& rt = app->runtime();
    const UpdateState u = rt.updater.snapshot();
    EXPECT_EQ(u.phase, UpdatePhase::Updated);
    EXPECT_EQ(u.latest_version, std::optional<std::string>("0.6.0"));
    EXPECT_EQ(u.progress_percent, 100);
    auto logs = rt.controller.get_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].summary, "Erfolgreich auf v0.6.0 aktualisiert");
    EXPECT_EQ(logs[0].level, state::LogLevel::Info);
    EXPECT_FALSE(logs[0].detail);

    const SessionSnapshot s = rt.controller.snapshot();
    EXPECT_EQ(s.relay_url, "https://fallback.test");
    EXPECT_FALSE(s.read_only);
    EXPECT_FALSE(rt.shared_config->copy().audio_enabled);
    EXPECT_FALSE(app->start_values().audio_enabled);
    EXPECT_FALSE(app->start_values().read_only);
    EXPECT_FALSE(rt.exit_requested->load());
    EXPECT_FALSE(rt.service_mode->load());
    // The update-trigger sender is installed.
    EXPECT_TRUE(rt.controller.update_trigger_sender().has_value());
    // The runtime is stopped explicitly before the application and runtime are destroyed.
    runtime.stop();
}

TEST(DesktopApplication, PlainStartIsIdle) {
    async::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
    auto app = build_desktop_application(CommandLine{}, config::ClientConfig{}, "https://fallback.test",
                                         runtime.executor());
    EXPECT_EQ(app->runtime().updater.snapshot(), idle_update_state());
    EXPECT_TRUE(app->runtime().controller.get_logs().empty());
    // Without --control the session starts read-only.
    EXPECT_TRUE(app->start_values().read_only);
    runtime.stop();
}

}  // namespace
}  // namespace quirn::app
