#include "engine_standin.hpp"
#include "tunnel_harness.hpp"
#include "quirn/base/version.hpp"

#include "quirn/testing/log_capture.hpp"
#include "quirn/testing/proxy_env.hpp"
#include "quirn/testing/tcp_forwarder.hpp"
#include "quirn/testing/trust_anchors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>

namespace quirn::tunnel::test {
namespace {

using relay_standin::RegisterReply;
using relay_standin::RelayStandin;
using quirn::test::CleanProxyEnv;
using quirn::test::Gate;
using quirn::test::ScopedEnv;
namespace msg = proto::msg;
using Clock = std::chrono::steady_clock;

std::unique_ptr<RelayStandin> start_relay(relay_standin::Options options = {}) {
    auto r = RelayStandin::start(std::move(options));
    EXPECT_TRUE(r) << r.error().full();
    return std::move(*r);
}

// The phase each attempt published, read when the stand-in accepts that attempt's connection (a subscriber sees
// only the latest value and may miss a short-lived phase).
class PhasesAtAttempts {
public:
    relay_standin::Options options(Harness& h) {
        relay_standin::Options o;
        o.on_accept = [this, &h] {
            std::lock_guard lock(mutex_);
            phases_.push_back(h.snapshot().phase);
        };
        return o;
    }
    std::vector<ConnectionPhase> get() const {
        std::lock_guard lock(mutex_);
        return phases_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ConnectionPhase> phases_;
};

// Relay connections that ended at the stand-in. The stand-in reads a connection until its end, so once it ended
// there, the stand-in has recorded everything the client sent on it.
class EndedConnections {
public:
    relay_standin::Options options() {
        relay_standin::Options o;
        o.on_connection = [this](std::size_t, bool open) {
            if (!open) ++ended_;
        };
        return o;
    }
    std::size_t count() const { return ended_.load(); }

private:
    std::atomic<std::size_t> ended_{0};
};

class Tunnel : public ::testing::Test {
protected:
    void SetUp() override { relay = start_relay(); }
    // The stand-in's callbacks may use the harness: it stops first.
    void TearDown() override { relay.reset(); }

    // Starts the loop and waits for the first registration.
    void connect() {
        h.start(relay->http_url());
        ASSERT_TRUE(h.wait_phase(ConnectionPhase::Connected)) << "never connected";
    }

    CleanProxyEnv env;
    PhasesAtAttempts at;      // outlives the stand-in that reports to it
    EndedConnections ended;   // as well
    std::unique_ptr<RelayStandin> relay;
    Harness h;
};

std::vector<msg::Heartbeat> heartbeats(const RelayStandin& relay) { return controls_of<msg::Heartbeat>(relay); }

// Registration -----------------------------------------------------------------------------------

struct RegistrationCase {
    const char* name;
    RegisterReply reply;
    std::string detail;  // the session-log detail of the failed attempt
    friend void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }
};

// The registration limit of the case that waits it out; the others keep the generous one.
Timing registration_timing(RegisterReply reply) {
    auto t = fast_timing();
    if (reply == RegisterReply::Silence) t.registration_timeout = 250ms;
    return t;
}

class Registration : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(Registration, FailedAttemptIsLoggedAndRetried) {
    CleanProxyEnv env;
    auto relay = start_relay();
    relay->set_register_reply(GetParam().reply);
    relay->set_error_message("Gerät gesperrt");
    Harness h(registration_timing(GetParam().reply));
    h.start(relay->http_url());
    ASSERT_TRUE(eventually([&] { return !h.logs().empty(); }));
    const auto first = h.logs().front();
    EXPECT_EQ(first.level, LogLevel::Warn);
    EXPECT_EQ(first.summary, "Verbindung zum Support-Server unterbrochen");
    EXPECT_EQ(first.detail, GetParam().detail);
    // The state is written right after the log entry.
    EXPECT_TRUE(eventually([&] { return h.snapshot().last_error.has_value(); }));
    const auto s = h.snapshot();
    EXPECT_EQ(s.last_error, "Verbindung zum Support-Server unterbrochen");
    EXPECT_FALSE(s.session_code);
    // The attempt is retried.
    EXPECT_TRUE(relay->wait_until([&] { return relay->registers().size() >= 2; }, kPatience));
    h.shutdown_tx.send(ShutdownMode::Detach);
    auto end = h.wait_end(kPatience);
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Registration,
    ::testing::Values(
        RegistrationCase{"ErrorReply", RegisterReply::Error, "relay rejected registration: Gerät gesperrt"},
        RegistrationCase{"HeartbeatAck", RegisterReply::HeartbeatAck, "unexpected control reply: HeartbeatAck { ts_ms: 7 }"},
        RegistrationCase{"TerminateIsUnexpected", RegisterReply::Terminate,
                         "unexpected control reply: Terminate { reason: \"bye\" }"},
        RegistrationCase{"RegisteredOnStream1", RegisterReply::RegisteredOnStream1,
                         "unexpected handshake response from relay"},
        RegistrationCase{"DataFrame", RegisterReply::DataFrame, "unexpected handshake response from relay"},
        RegistrationCase{"TextMessage", RegisterReply::TextMessage, "unexpected text frame on binary tunnel"},
        RegistrationCase{"Undecodable", RegisterReply::Undecodable,
                         "tunnel frame too short: 2 bytes (need at least 5)"},
        RegistrationCase{"BadJson", RegisterReply::BadJson, "deserialize tunnel json payload"},
        RegistrationCase{"Silence", RegisterReply::Silence, "timed out waiting for relay registration"},
        RegistrationCase{"Close", RegisterReply::Close, "relay closed connection before registration"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Tunnel, RegistersWithHostFactsAndPublishesTheSession) {
    relay = start_relay(at.options(h));
    h.read_only_tx.send(true);
    h.quality_tx.send(proto::QualityPreset::Balanced);
    connect();
    const auto regs = relay->registers();
    ASSERT_EQ(regs.size(), 1u);
    const auto& reg = regs[0];
    EXPECT_FALSE(reg.reconnect_session_id);
    EXPECT_FALSE(reg.reconnect_token);
    EXPECT_TRUE(reg.read_only);
    EXPECT_EQ(reg.hostname, "test-host");
    EXPECT_EQ(reg.device_id, "device-1");
    EXPECT_EQ(reg.os, "macos");
    EXPECT_EQ(reg.client_version, version::kVersion);
    EXPECT_EQ(reg.run_mode, "user");
    EXPECT_EQ(reg.quality_preset, proto::QualityPreset::Balanced);
    ASSERT_EQ(reg.displays.size(), 1u);
    EXPECT_EQ(reg.os_version, "macOS 14.5");
    EXPECT_EQ(reg.username, "tester");
    EXPECT_EQ(reg.local_ip, "192.0.2.7");

    const auto answer = relay->last_registered();
    ASSERT_TRUE(answer);
    const auto s = h.snapshot();
    EXPECT_EQ(s.phase, ConnectionPhase::Connected);
    EXPECT_EQ(s.session_code, answer->session_code);
    EXPECT_EQ(s.session_id, answer->session_id);
    EXPECT_EQ(s.viewer_url, relay->http_url() + answer->viewer_path);
    EXPECT_EQ(s.ttl_secs, 3600u);
    EXPECT_FALSE(s.last_error);
    // "connecting" was published before the connection was opened: the stand-in reads the phase when it accepts.
    EXPECT_EQ(at.get(), std::vector<ConnectionPhase>{ConnectionPhase::Connecting});
    // A subscriber sees the latest value only, so a busy machine may fold "connecting" into "connected"; nothing
    // else may show up on the way.
    ASSERT_TRUE(eventually([&] { return !h.phases().empty() && h.phases().back() == ConnectionPhase::Connected; }));
    const auto phases = h.phases();
    EXPECT_TRUE(phases == std::vector<ConnectionPhase>{ConnectionPhase::Connected} ||
                phases == (std::vector<ConnectionPhase>{ConnectionPhase::Connecting, ConnectionPhase::Connected}))
        << ::testing::PrintToString(phases);
}

TEST_F(Tunnel, HeartbeatsStartAtOnceAndCarryEveryOption) {
    // With an interval of an hour, any heartbeat the test sees is the one that follows the registration at once.
    Harness slow([] {
        auto t = fast_timing();
        t.heartbeat_interval = 1h;
        return t;
    }());
    slow.read_only_tx.send(true);
    slow.displays_tx.send(DisplayState{{display(1, 0, true), display(2, 1, false)}, 1});
    slow.quality_tx.send(proto::QualityPreset::Balanced);
    slow.start(relay->http_url());
    ASSERT_TRUE(relay->wait_for_control("heartbeat", 1, kPatience)) << "no heartbeat right after the registration";
    const auto received = relay->received();
    ASSERT_TRUE(received.front().control && received.front().control->is<msg::Register>());
    const auto hb = heartbeats(*relay).front();
    EXPECT_GT(hb.ts_ms, 0u);
    EXPECT_EQ(hb.read_only, true);
    ASSERT_TRUE(hb.displays);
    EXPECT_EQ(hb.displays->size(), 2u);
    EXPECT_EQ(hb.selected_display, 1u);
    EXPECT_EQ(hb.quality_preset, proto::QualityPreset::Balanced);
}

TEST_F(Tunnel, HeartbeatsFollowTheirInterval) {
    // Ticks come at the registration and then every interval (150 ms), never sooner; a tick missed while a send
    // waited follows at once. So by any moment no more than 1 + elapsed / interval have been sent, counting from a
    // point before the connection; one more is allowed for rounding.
    const auto interval = fast_timing().heartbeat_interval;
    const auto started = Clock::now();
    connect();
    ASSERT_TRUE(relay->wait_for_control("heartbeat", 5, kPatience)) << "heartbeats keep coming";
    const auto count = heartbeats(*relay).size();  // before the time is read: later heartbeats only add time
    const auto elapsed = Clock::now() - started;
    EXPECT_LE(count, 2 + static_cast<std::size_t>(elapsed / interval))
        << count << " heartbeats in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
        << " ms";
}

TEST_F(Tunnel, WatchChangesAreReportedLatestValueOnly) {
    // The loop calls the chat callback itself; holding it there, the test writes several values into every watch
    // before the loop can look again. Each watch must then be reported once, with its latest value: the updates of
    // one watch leave in the order they are made, so an intermediate value would be the first one the relay sees.
    Gate gate;
    auto c = h.config(relay->http_url());
    c.on_chat = std::make_shared<const ChatCallback>([&gate](proto::ChatMessage) { gate.pass(); });
    h.start_with(std::move(c));
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::Connected));
    ASSERT_TRUE(relay->send(msg::Chat{{"s1", "supporter", "Kim", "Moment", 1}}));
    ASSERT_TRUE(gate.wait_arrivals(1, kPatience)) << "the loop never reached the chat callback";

    // The bools end on their registered value (false), so the value in between is the only other one; the
    // write back is a change as well and is reported.
    h.read_only_tx.send(true);
    h.read_only_tx.send(false);
    h.auto_accept_tx.send(true);
    h.auto_accept_tx.send(false);
    const DisplayState latest_displays{{display(1, 0, true), display(2, 1, false), display(3, 2, false)}, 2};
    h.displays_tx.send(DisplayState{{display(1, 0, true), display(2, 1, false)}, 0});
    h.displays_tx.send(DisplayState{{display(1, 0, true), display(2, 1, false)}, 1});
    h.displays_tx.send(latest_displays);
    h.quality_tx.send(proto::QualityPreset::Balanced);
    h.quality_tx.send(proto::QualityPreset::LowBandwidth);
    gate.open();

    ASSERT_TRUE(relay->wait_until(
        [&] {
            return !controls_of<msg::UpdateMode>(*relay).empty() &&
                   !controls_of<msg::UpdateAutoAccept>(*relay).empty() &&
                   !controls_of<msg::UpdateDisplays>(*relay).empty() &&
                   !controls_of<msg::UpdateQuality>(*relay).empty();
        },
        kPatience));
    EXPECT_FALSE(controls_of<msg::UpdateMode>(*relay).front().read_only);
    EXPECT_FALSE(controls_of<msg::UpdateAutoAccept>(*relay).front().auto_accept);
    const auto ds = controls_of<msg::UpdateDisplays>(*relay).front();
    EXPECT_EQ(ds.displays.size(), 3u);
    EXPECT_EQ(ds.selected_display, 2u);
    EXPECT_EQ(controls_of<msg::UpdateQuality>(*relay).front().preset, proto::QualityPreset::LowBandwidth);
    // Heartbeats read the current values too.
    EXPECT_TRUE(relay->wait_until(
        [&] {
            const auto hbs = heartbeats(*relay);
            return std::any_of(hbs.begin(), hbs.end(), [](const msg::Heartbeat& hb) {
                return hb.quality_preset == proto::QualityPreset::LowBandwidth && hb.selected_display == 2u &&
                       hb.displays && hb.displays->size() == 3u;
            });
        },
        kPatience));
}

TEST_F(Tunnel, ChangeDuringRegistrationIsReportedRightAfter) {
    // The change is made when the stand-in has the register message and before it answers.
    auto changed = std::make_shared<std::atomic<bool>>(false);
    relay_standin::Options options;
    options.on_frame = [this, changed](std::size_t, const proto::Frame&) {
        if (!changed->exchange(true)) h.read_only_tx.send(true);
    };
    relay = start_relay(std::move(options));
    h.start(relay->http_url());
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::Connected));
    ASSERT_TRUE(*changed);
    ASSERT_TRUE(relay->wait_for_control("update_mode", 1, kPatience));
    EXPECT_FALSE(relay->registers()[0].read_only);
    EXPECT_TRUE(controls_of<msg::UpdateMode>(*relay).front().read_only);
}

TEST_F(Tunnel, ControlQueueKeepsOrder) {
    connect();
    const std::vector<proto::ControlMsg> sent{
        msg::Chat{{"c1", "customer", "Kunde", "Hallo", 1}}, msg::SessionDecision{"r1", true},
        msg::Chat{{"c2", "customer", "Kunde", "Zweite", 2}}, msg::DisconnectViewers{}};
    for (const auto& m : sent) ASSERT_TRUE(h.control_tx->try_send(m));
    ASSERT_TRUE(relay->wait_until([&] { return session_messages(*relay).size() >= sent.size(); }, kPatience));
    std::vector<std::string> expected;
    for (const auto& m : sent) expected.push_back(json::write(m));
    EXPECT_EQ(session_messages(*relay), expected);
}

TEST_F(Tunnel, ControlMessagesQueuedWhileDisconnectedGoToTheNextConnection) {
    relay->set_refuse_connections(true);
    h.start(relay->http_url());
    ASSERT_TRUE(eventually([&] { return !h.logs().empty(); }));
    ASSERT_TRUE(h.control_tx->try_send(msg::Chat{{"c1", "customer", "Kunde", "Noch da?", 1}}));
    relay->set_refuse_connections(false);
    ASSERT_TRUE(relay->wait_for_control("chat", 1, kPatience));
}

// Ending -----------------------------------------------------------------------------------------

TEST_F(Tunnel, EndSessionSendsCloseSessionBehindQueuedFramesAndPauses) {
    connect();
    ASSERT_TRUE(h.control_tx->try_send(msg::Chat{{"c1", "customer", "Kunde", "Tschüss", 1}}));
    ASSERT_TRUE(h.control_tx->try_send(msg::Chat{{"c2", "customer", "Kunde", "Letzte", 2}}));
    ASSERT_TRUE(relay->wait_for_control("chat", 2, kPatience));
    // A message still waiting in the control queue when the stop comes may or may not go out first (the loop
    // serves its sources in random order), but never after close_session.
    ASSERT_TRUE(h.control_tx->try_send(msg::Chat{{"c3", "customer", "Kunde", "Noch eine", 3}}));
    const auto asked = Clock::now();
    h.shutdown_tx.send(ShutdownMode::EndSession);
    auto end = h.wait_end(kPatience);
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end);
    EXPECT_GE(Clock::now() - asked, 150ms) << "the pause after close_session";
    ASSERT_TRUE(relay->wait_for_control("close_session", 1, kPatience));
    const auto msgs = session_messages(*relay);
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs.back(), "{\"type\":\"close_session\"}");
    EXPECT_EQ(msgs[1], json::write(proto::ControlMsg(msg::Chat{{"c2", "customer", "Kunde", "Letzte", 2}})));
    if (msgs.size() > 3) {
        EXPECT_EQ(msgs[2], json::write(proto::ControlMsg(msg::Chat{{"c3", "customer", "Kunde", "Noch eine", 3}})));
    }
    EXPECT_LE(msgs.size(), 4u);
    EXPECT_EQ(h.snapshot().phase, ConnectionPhase::Stopped);
    EXPECT_EQ(relay->ws_connections(), 1u);
}

TEST_F(Tunnel, DetachEndsAtOnceWithoutTellingTheRelay) {
    relay = start_relay(ended.options());
    connect();
    h.shutdown_tx.send(ShutdownMode::Detach);
    auto end = h.wait_end(kPatience);
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end);
    ASSERT_TRUE(eventually([&] { return ended.count() == 1; })) << "the stand-in saw the connection end";
    EXPECT_TRUE(controls_of<msg::CloseSession>(*relay).empty());
    EXPECT_EQ(h.snapshot().phase, ConnectionPhase::Stopped);
    EXPECT_EQ(h.snapshot().active_viewers, 0u);
}

TEST_F(Tunnel, TerminateEndsTheLoop) {
    connect();
    ASSERT_TRUE(relay->send(msg::Terminate{"Sitzung abgelaufen"}));
    auto end = h.wait_end(kPatience);
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end);
    const auto s = h.snapshot();
    EXPECT_EQ(s.phase, ConnectionPhase::Stopped);
    EXPECT_EQ(s.last_error, "Verbindung vom Server beendet");
    ASSERT_EQ(h.logs().size(), 1u);
    EXPECT_EQ(h.logs()[0].summary, "Verbindung vom Server beendet");
    EXPECT_EQ(h.logs()[0].detail, "Sitzung abgelaufen");
    // The loop has ended, so no attempt can follow; none came before its end either.
    EXPECT_EQ(relay->attempt_times().size(), 1u) << "no further attempt";
}

TEST_F(Tunnel, ShutdownDuringBackoffEndsAtOnce) {
    // The back-off is an hour: a loop that ends at all has cut it short.
    Harness slow([] {
        auto t = fast_timing();
        t.backoff_initial = 1h;
        t.backoff_max = 1h;
        return t;
    }());
    relay->set_refuse_connections(true);
    slow.start(relay->http_url());
    ASSERT_TRUE(eventually([&] { return !slow.logs().empty(); }));
    slow.shutdown_tx.send(ShutdownMode::Detach);
    auto end = slow.wait_end(kPatience);
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end);
    EXPECT_EQ(relay->attempt_times().size(), 1u);
    EXPECT_EQ(slow.snapshot().phase, ConnectionPhase::Reconnecting) << "nothing published on the way out";
}

TEST_F(Tunnel, ShutdownWhileTheRelayStallsEndsTheAttempt) {
    // The relay never answers the registration; the attempt's own limit is an hour, so a loop that ends at all has
    // cut the attempt short.
    Harness slow([] {
        auto t = fast_timing();
        t.registration_timeout = 1h;
        return t;
    }());
    relay->set_register_reply(RegisterReply::Silence);
    slow.start(relay->http_url());
    ASSERT_TRUE(relay->wait_until([&] { return relay->registers().size() == 1; }, kPatience));
    slow.shutdown_tx.send(ShutdownMode::EndSession);
    auto end = slow.wait_end(kPatience);
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end);
    EXPECT_EQ(slow.snapshot().phase, ConnectionPhase::Stopped);
}

// A name lookup that blocks until released, like a resolver whose server never answers. The lookups hold only the
// shared state, so they may go on after the test's tunnel and runtime are gone.
class HangingLookup {
public:
    proxy_connect::NameLookup lookup() const {
        return [s = state_](const std::string&, std::uint16_t) -> Result<std::vector<boost::asio::ip::tcp::endpoint>> {
            std::unique_lock lock(s->mutex);
            ++s->entered;
            s->changed.notify_all();
            s->changed.wait(lock, [&] { return s->released; });
            ++s->finished;
            s->changed.notify_all();
            return Error("lookup released");
        };
    }
    bool wait_entered(std::size_t n) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, kPatience, [&] { return state_->entered >= n; });
    }
    std::size_t entered() const {
        std::lock_guard lock(state_->mutex);
        return state_->entered;
    }
    std::size_t finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    // Every lookup that started has ended.
    bool wait_all_finished() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, kPatience, [&] { return state_->finished == state_->entered; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t entered = 0;
        std::size_t finished = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(Tunnel, HangingNameLookupEndsTheAttemptAtTheOpeningLimit) {
    HangingLookup lookup;
    {
        Harness bounded([] {
            auto t = fast_timing();
            t.open.open_limit = 300ms;
            return t;
        }());
        bounded.name_lookup = lookup.lookup();
        const auto started = Clock::now();
        bounded.start("http://relay.example.invalid/");
        ASSERT_TRUE(eventually([&] { return bounded.logs().size() >= 2; })) << "an attempt waited for its lookup";
        EXPECT_GE(Clock::now() - started, 2 * 300ms) << "each attempt waited for its limit";
        EXPECT_GE(lookup.entered(), 2u) << "every attempt looks the name up anew";
        EXPECT_EQ(lookup.finished(), 0u);
        const auto logs = bounded.logs();
        EXPECT_EQ(logs[0].summary, "Verbindung zum Support-Server unterbrochen");
        EXPECT_EQ(logs[0].detail, "failed to connect to relay ws://relay.example.invalid/tunnel");
    }
    // The abandoned lookups end after the tunnel and its runtime, touching nothing of theirs.
    lookup.release();
    EXPECT_TRUE(lookup.wait_all_finished());
}

TEST_F(Tunnel, StopDuringAHangingNameLookupEndsTheTunnelAtOnce) {
    HangingLookup lookup;
    {
        // The opening's own limit is an hour: a loop that ends at all was ended by the stop.
        Harness slow([] {
            auto t = fast_timing();
            t.open.open_limit = 1h;
            return t;
        }());
        slow.name_lookup = lookup.lookup();
        slow.start("https://relay.example.invalid/");
        ASSERT_TRUE(lookup.wait_entered(1));
        slow.shutdown_tx.send(ShutdownMode::EndSession);
        auto end = slow.wait_end(kPatience);
        ASSERT_TRUE(end) << "the stop waited for the lookup";
        EXPECT_TRUE(*end);
        EXPECT_EQ(lookup.finished(), 0u);
        EXPECT_EQ(slow.snapshot().phase, ConnectionPhase::Stopped);
        EXPECT_TRUE(slow.logs().empty());
    }
    lookup.release();
    EXPECT_TRUE(lookup.wait_all_finished());
}

// A stop that comes once the relay has the register message: the relay may hold the session already, so an
// EndSession tells it (and pauses for the message to leave); a Detach leaves at once. The stop is sent from the
// stand-in's thread before it answers, so with `Registered` the answer arrives right behind the stop.
struct StopWhileRegisteringCase {
    const char* name;
    ShutdownMode mode;
    RegisterReply reply;
    friend void PrintTo(const StopWhileRegisteringCase& c, std::ostream* os) { *os << c.name; }
};

class StopWhileRegistering : public ::testing::TestWithParam<StopWhileRegisteringCase> {};

TEST_P(StopWhileRegistering, EndsTheAttemptAndTellsTheRelayOnEndSession) {
    const auto& c = GetParam();
    CleanProxyEnv env;
    EndedConnections ended;
    // The attempt's own limit is an hour: a loop that ends at all was ended by the stop.
    Harness h([] {
        auto t = fast_timing();
        t.registration_timeout = 1h;
        return t;
    }());
    std::atomic<bool> stopped{false};
    std::atomic<Clock::time_point> asked{};
    auto options = ended.options();
    options.on_frame = [&](std::size_t, const proto::Frame&) {
        if (stopped.exchange(true)) return;
        asked = Clock::now();
        h.shutdown_tx.send(c.mode);
    };
    auto relay = start_relay(std::move(options));
    relay->set_register_reply(c.reply);
    h.start(relay->http_url());
    auto end = h.wait_end(kPatience);
    ASSERT_TRUE(end) << "the stop was lost";
    EXPECT_TRUE(*end);
    if (c.mode == ShutdownMode::EndSession) {
        EXPECT_GE(Clock::now() - asked.load(), fast_timing().close_session_pause) << "the pause after close_session";
    }
    ASSERT_TRUE(eventually([&] { return ended.count() == 1; })) << "the stand-in saw the connection end";
    const std::vector<std::string> expected =
        c.mode == ShutdownMode::EndSession ? std::vector<std::string>{"{\"type\":\"close_session\"}"}
                                           : std::vector<std::string>{};
    EXPECT_EQ(session_messages(*relay), expected);
    EXPECT_EQ(relay->ws_connections(), 1u);
    EXPECT_EQ(h.snapshot().phase, ConnectionPhase::Stopped);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StopWhileRegistering,
    ::testing::Values(
        StopWhileRegisteringCase{"EndSessionWhileTheRelayStalls", ShutdownMode::EndSession, RegisterReply::Silence},
        StopWhileRegisteringCase{"EndSessionJustBeforeTheAnswer", ShutdownMode::EndSession,
                                 RegisterReply::Registered},
        StopWhileRegisteringCase{"DetachWhileTheRelayStalls", ShutdownMode::Detach, RegisterReply::Silence},
        StopWhileRegisteringCase{"DetachJustBeforeTheAnswer", ShutdownMode::Detach, RegisterReply::Registered}),
    [](const auto& p) { return std::string(p.param.name); });

// Reconnection -----------------------------------------------------------------------------------

TEST_F(Tunnel, RefusedAttemptsBackOffDoublingUpToTheCap) {
    // Waits of 5, 10, 20, 40, 75, 75, ... ms, the real 1, 2, 4, 8, 15, 15, ... s scaled down. Each gap between two
    // attempts is at least its wait. The cap shows in that the 20th attempt comes at all: without it, its wait
    // alone would be 5 ms * 2^18, some 22 minutes.
    constexpr std::size_t kAttempts = 20;
    Harness fast([] {
        auto t = fast_timing();
        t.backoff_initial = 5ms;
        t.backoff_max = 75ms;
        return t;
    }());
    auto refusing = start_relay(at.options(fast));  // goes before the harness it reports on
    refusing->set_refuse_connections(true);
    fast.start(refusing->http_url());
    ASSERT_TRUE(refusing->wait_until([&] { return refusing->attempt_times().size() >= kAttempts; }, kPatience));
    const auto t = refusing->attempt_times();
    auto wait = 5ms;
    for (std::size_t i = 0; i + 1 < kAttempts; ++i) {
        EXPECT_GE(t[i + 1] - t[i], wait) << "wait " << i;
        wait = std::min(2 * wait, std::chrono::milliseconds(75ms));
    }
    const auto logs = fast.logs();
    ASSERT_GE(logs.size(), kAttempts - 1);
    for (const auto& l : logs) {
        EXPECT_EQ(l.level, LogLevel::Warn);
        EXPECT_EQ(l.summary, "Verbindung zum Support-Server unterbrochen");
        EXPECT_EQ(l.detail, "failed to connect to relay ws://127.0.0.1:" + std::to_string(refusing->port()) + "/tunnel");
    }
    // Never registered: every attempt publishes "connecting", every failure "reconnecting".
    for (const auto phase : at.get()) EXPECT_EQ(phase, ConnectionPhase::Connecting);
    const auto phases = fast.phases();
    for (const auto phase : phases) {
        EXPECT_TRUE(phase == ConnectionPhase::Connecting || phase == ConnectionPhase::Reconnecting);
    }
    EXPECT_NE(std::find(phases.begin(), phases.end(), ConnectionPhase::Reconnecting), phases.end());
    EXPECT_EQ(fast.snapshot().error_count, 0u);
}

TEST_F(Tunnel, LostConnectionReconnectsWithTheReconnectPair) {
    relay = start_relay(at.options(h));
    connect();
    ASSERT_TRUE(relay->send(msg::ViewerCount{2}));
    ASSERT_TRUE(eventually([&] { return h.snapshot().active_viewers == 2; }));
    const auto first = *relay->last_registered();
    relay->push_register_reply(RegisterReply::Error);  // the first attempt after the loss fails
    const auto lost_at = Clock::now();
    ASSERT_TRUE(relay->close_connection());
    ASSERT_TRUE(relay->wait_until([&] { return relay->registers().size() >= 3; }, kPatience));
    // "reconnecting" with no viewers at once, then a wait of 30 ms, a failure and a wait of 60 ms.
    const auto t = relay->attempt_times();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_GE(t[1] - lost_at, 30ms);
    EXPECT_GE(t[2] - t[1], 60ms);
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::Connected));
    const auto regs = relay->registers();
    EXPECT_EQ(regs[1].reconnect_session_id, first.session_id);
    EXPECT_EQ(regs[1].reconnect_token, first.reconnect_token);
    const auto again = *relay->last_registered();
    EXPECT_TRUE(again.reattached);
    EXPECT_EQ(again.session_code, first.session_code);
    EXPECT_EQ(regs[2].reconnect_token, first.reconnect_token) << "a failed attempt keeps the pair";
    EXPECT_EQ(at.get(), (std::vector<ConnectionPhase>{ConnectionPhase::Connecting, ConnectionPhase::Reconnecting,
                                                      ConnectionPhase::Reconnecting}))
        << "only the first attempt of a run is \"connecting\"";
    EXPECT_EQ(h.snapshot().active_viewers, 0u);
    EXPECT_EQ(h.logs().size(), 1u) << "a lost connection itself is not logged, the failed attempt is";
}

TEST_F(Tunnel, TextMessageAfterRegistrationClosesTheConnection) {
    connect();
    ASSERT_TRUE(relay->send_text("hello"));
    ASSERT_TRUE(relay->wait_until([&] { return relay->registers().size() == 2; }, kPatience));
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::Connected));
    EXPECT_TRUE(h.logs().empty());
}

TEST_F(Tunnel, ResetAfterRegistrationReconnects) {
    connect();
    ASSERT_TRUE(relay->reset_connection());
    ASSERT_TRUE(relay->wait_until([&] { return relay->registers().size() == 2; }, kPatience));
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::Connected));
}

// A relay that goes silent after registration, behind a forwarder that freezes its connection: nothing more
// reaches the client, and the client's pings go unanswered.
struct SilentRelayCase {
    const char* name;
    std::string last_bytes;  // what the relay writes before it goes silent
    friend void PrintTo(const SilentRelayCase& c, std::ostream* os) { *os << c.name; }
};

// Pings after 50 ms of silence; the relay counts as lost after `lost_after` without data.
Timing keep_alive_timing(std::chrono::milliseconds lost_after) {
    auto t = fast_timing();
    t.relay_ping_after = 50ms;
    t.relay_lost_after = lost_after;
    return t;
}

class SilentRelay : public ::testing::TestWithParam<SilentRelayCase> {};

TEST_P(SilentRelay, IsNoticedAndTheClientReconnects) {
    CleanProxyEnv env;
    relay_standin::Options quiet;
    quiet.answer_heartbeats = false;  // after `registered` the relay sends nothing of its own
    auto relay = start_relay(quiet);
    quirn::test::TcpForwarder front(relay->port());
    Harness h(keep_alive_timing(600ms));
    h.start(front.http_url());
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::Connected));
    const auto first = *relay->last_registered();
    front.freeze(GetParam().last_bytes);
    ASSERT_TRUE(relay->wait_until([&] { return relay->registers().size() == 2; }, kPatience));
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::Connected));
    // Treated as any lost connection: "reconnecting", the next attempt with the reconnect pair, nothing logged.
    const auto phases = h.phases();
    EXPECT_NE(std::find(phases.begin(), phases.end(), ConnectionPhase::Reconnecting), phases.end());
    EXPECT_EQ(relay->registers()[1].reconnect_session_id, first.session_id);
    EXPECT_TRUE(relay->last_registered()->reattached);
    EXPECT_TRUE(h.logs().empty());
    EXPECT_EQ(front.connections(), 2u);
    // The loss is the silence limit, counted from after the registration of the first attempt.
    const auto t = relay->attempt_times();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_GE(t[1] - t[0], 600ms);
}

INSTANTIATE_TEST_SUITE_P(
    KeepAlive, SilentRelay,
    ::testing::Values(SilentRelayCase{"Silence", ""},
                      SilentRelayCase{"HundredBytesOfAnAnnouncedMebibyte",
                                      quirn::test::server_binary_frame_head(1 << 20) + std::string(100, 'x')}),
    [](const auto& p) { return std::string(p.param.name); });

// The relay goes on sending, `feed` every `every`, into a message that does not end: the client leaves it, closes
// the connection with `code`, logs `error` and registers again as after any lost connection.
void expect_reconnect_while_fed(RelayStandin& relay, Harness& h, const quirn::test::LogCapture& log,
                                std::chrono::milliseconds every, const std::function<void()>& feed, std::uint16_t code,
                                const std::string& error) {
    const auto deadline = Clock::now() + kPatience;
    while (!relay.wait_until([&] { return relay.registers().size() == 2; }, every)) {
        ASSERT_LT(Clock::now(), deadline) << "the client is still held in the message";
        feed();
    }
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::Connected));
    ASSERT_TRUE(relay.wait_until([&] { return !relay.close_codes().empty(); }, kPatience));
    EXPECT_EQ(relay.close_codes(), (std::vector<std::optional<std::uint16_t>>{code}));
    EXPECT_TRUE(log.has("[warning] tunnel read error err=" + error));
    EXPECT_TRUE(relay.last_registered()->reattached) << "treated as any lost connection";
    EXPECT_TRUE(h.logs().empty());
}

// A relay that, after registration, sends the head of one huge message, more than the message limit of its bytes
// and then a trickle of them that never ends: what the relay itself sends (its pongs and acks included) no longer
// reaches the client, every byte counts as data for the keep-alive. The client is not held in the message: the
// connection ends with close code 1009 and the tunnel loop reconnects.
struct EndlessRelayMessageCase {
    const char* name;
    std::uint64_t announced;
    std::chrono::milliseconds lost_after;  // Timing::relay_lost_after, how far a message may fall behind its pace
    std::string error;                     // of the WARN "tunnel read error"
    friend void PrintTo(const EndlessRelayMessageCase& c, std::ostream* os) { *os << c.name; }
};

class EndlessRelayMessage : public ::testing::TestWithParam<EndlessRelayMessageCase> {};

TEST_P(EndlessRelayMessage, EndsTheConnectionAndTheClientReconnects) {
    const auto& c = GetParam();
    CleanProxyEnv env;
    quirn::test::LogCapture log;  // outlives the harness
    auto relay = start_relay();
    quirn::test::TcpForwarder front(relay->port());
    Timing t = fast_timing();
    t.relay_ping_after = c.lost_after / 2;
    t.relay_lost_after = c.lost_after;
    Harness h(t);
    h.start(front.http_url());
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::Connected));
    front.freeze(quirn::test::server_binary_frame_head(c.announced) + std::string(kMaxRelayMessage + 100, 'x'),
                 quirn::test::Freeze::ServerToClient);
    expect_reconnect_while_fed(*relay, h, log, 20ms, [&] { front.write_to_frozen(std::string(10, 'x')); }, 1009,
                               c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, EndlessRelayMessage,
    ::testing::Values(
        EndlessRelayMessageCase{"AnnouncingTwoToTheSixtyThreeMinusOne", (std::uint64_t{1} << 63) - 1, 40s,
                                "message too large to read: at least 9223372036854775807 bytes (at most 1073741824)"},
        EndlessRelayMessageCase{"AnnouncingOneByteOverTheCeiling", kRelayMessageCeiling + 1, 40s,
                                "message too large to read: at least 1073741825 bytes (at most 1073741824)"},
        EndlessRelayMessageCase{"AtTheCeilingTooSlowly", kRelayMessageCeiling, 1s,
                                "message over the limit arriving slower than 16384 bytes/s (1000 ms behind)"}),
    [](const auto& p) { return std::string(p.param.name); });

// A relay that, after registration, sends the head of one large message and then goes on as a live relay does: its
// heartbeat answers, pongs and further messages (a viewer count every 50 ms, a few hundred bytes a second) all land
// in that message and count as data for the keep-alive. The message's own time bound ends the connection, and the
// tunnel loop registers again.
struct StuckRelayMessageCase {
    const char* name;
    std::uint64_t announced;
    std::uint16_t close_code;
    std::string error;  // of the WARN "tunnel read error"
    friend void PrintTo(const StuckRelayMessageCase& c, std::ostream* os) { *os << c.name; }
};

class StuckRelayMessage : public ::testing::TestWithParam<StuckRelayMessageCase> {};

TEST_P(StuckRelayMessage, EndsTheConnectionWhileTheRelayGoesOn) {
    const auto& c = GetParam();
    CleanProxyEnv env;
    quirn::test::LogCapture log;  // outlives the harness
    auto relay = start_relay();
    quirn::test::TcpForwarder front(relay->port());
    // 1 s behind 16 KiB a second, far more than the feed brings.
    Timing t = fast_timing();
    t.relay_ping_after = 500ms;
    t.relay_lost_after = 1s;
    Harness h(t);
    h.start(front.http_url());
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::Connected));
    front.inject(quirn::test::server_binary_frame_head(c.announced) + std::string(100, 'x'));
    expect_reconnect_while_fed(*relay, h, log, 50ms, [&] { (void)relay->send(msg::ViewerCount{1}); }, c.close_code,
                               c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, StuckRelayMessage,
    ::testing::Values(
        // Over the limit by its announcement: timed from its head, long before the limit's worth of bytes could
        // arrive.
        StuckRelayMessageCase{"AnnouncedOverTheLimit", (64u << 20) + 1, 1009,
                              "message over the limit arriving slower than 16384 bytes/s (1000 ms behind)"},
        StuckRelayMessageCase{"AnnouncedUnderTheLimit", 1u << 20, 1008,
                              "message of at least 1048576 bytes arriving slower than 16384 bytes/s (1000 ms behind)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TunnelKeepAlive, QuietRelayThatAnswersPingsKeepsItsConnection) {
    // The relay answers pings but sends nothing else. Fifteen heartbeats, 150 ms apart, span more than twice the
    // silence limit of 1 s.
    CleanProxyEnv env;
    relay_standin::Options quiet;
    quiet.answer_heartbeats = false;
    auto silent = start_relay(quiet);
    Harness pinging(keep_alive_timing(1s));
    pinging.start(silent->http_url());
    ASSERT_TRUE(pinging.wait_phase(ConnectionPhase::Connected));
    ASSERT_TRUE(silent->wait_for_control("heartbeat", 15, kPatience));
    EXPECT_EQ(silent->ws_connections(), 1u);
    EXPECT_EQ(silent->registers().size(), 1u);
    EXPECT_EQ(pinging.snapshot().phase, ConnectionPhase::Connected);
    EXPECT_TRUE(pinging.logs().empty());
}

// A relay that sends nothing of its own (no heartbeat answers) takes an engine message of 2 MiB, carried upstream as
// one relay frame, at 512 KiB a second: about 4 s, more than twice the silence limit, while the frame holds the
// client's heartbeats and pings behind it. The connection stays while the relay takes the bytes; once it stops
// taking them, the silence limit ends the connection.
TEST(TunnelKeepAlive, RelayTakingALongFrameOfOursKeepsTheConnectionUntilItStops) {
    CleanProxyEnv env;
    quirn::test::LogCapture log;  // outlives the harness
    quirn::test::StandinEngine engine;
    relay_standin::Options quiet;
    quiet.answer_heartbeats = false;
    auto relay = start_relay(quiet);
    quirn::test::TcpForwarder front(relay->port());
    Harness h(keep_alive_timing(1500ms));
    ASSERT_TRUE(h.connect_with_engine(front.http_url(), engine.port(), quirn::test::kStandinPassword));
    constexpr std::uint32_t kId = 5;
    constexpr std::size_t kSize = 2u << 20;
    auto big_frames = [&] {
        std::size_t n = 0;
        for (const auto& r : relay->received()) {
            if (r.frame.stream_id == kId && r.frame.kind == proto::FrameKind::WsBinary && r.frame.payload.size() == kSize) {
                ++n;
            }
        }
        return n;
    };
    ASSERT_TRUE(relay->send_frame(*proto::Frame::json(proto::FrameKind::WsOpen, kId, proto::WsOpenHead{"/ws", {}})));
    ASSERT_TRUE(relay->wait_until(
        [&] {
            const auto all = relay->received();
            return std::any_of(all.begin(), all.end(), [](const relay_standin::Received& r) {
                return r.frame.stream_id == kId && r.frame.kind == proto::FrameKind::WsOpened;
            });
        },
        kPatience));
    front.limit_rate(quirn::test::Direction::ToServer, 512u << 10);
    const std::string ask = "big:" + std::to_string(kSize);
    ASSERT_TRUE(relay->send_frame(proto::Frame{proto::FrameKind::WsText, kId, Bytes::copy_of(ask)}));
    ASSERT_TRUE(relay->wait_until([&] { return big_frames() == 1; }, kPatience)) << "the frame arrived whole";
    EXPECT_EQ(relay->registers().size(), 1u);
    EXPECT_EQ(relay->ws_connections(), 1u);
    EXPECT_TRUE(h.logs().empty());

    // The relay stops taking bytes a quarter into the next such frame: the connection is lost after the limit.
    const std::size_t before = front.forwarded_to_servers();
    ASSERT_TRUE(relay->send_frame(proto::Frame{proto::FrameKind::WsText, kId, Bytes::copy_of(ask)}));
    ASSERT_TRUE(front.wait_until([&] { return front.forwarded_to_servers() >= before + kSize / 4; }, kPatience));
    // For good on this connection: what our system still holds of it once it is given up never arrives. The next
    // connection is forwarded at once.
    front.stop_reading(quirn::test::Direction::ToServer);
    front.limit_rate(quirn::test::Direction::ToServer, std::nullopt);
    const std::string lost = "tunnel read error err=no data from the peer for 1500 ms";
    ASSERT_TRUE(log.wait_for(lost, 1, kPatience));
    ASSERT_TRUE(relay->wait_until([&] { return relay->registers().size() == 2; }, kPatience))
        << "registered again as after any lost connection";
    EXPECT_EQ(big_frames(), 1u);
    // The log says why in the line before the next connection: how long the relay was silent, and that the rest of
    // the frame waited for it.
    const auto lines = log.lines();
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.starts_with("[warning] " + lost); });
    ASSERT_NE(at, lines.end());
    EXPECT_THAT(*at, ::testing::MatchesRegex(
                         ".* why=silent for (1\\.[5-9]|[2-9]\\.[0-9]) s \\(the peer's last data [0-9]+\\.[0-9] s ago, "
                         "the last acknowledgement of ours counted as life [0-9]+\\.[0-9] s ago\\), [0-9]+ bytes of "
                         "ours waiting unsent"));
    const auto next = std::find_if(at + 1, lines.end(), [](const std::string& l) {
        return l.starts_with("[info] connecting outbound tunnel to relay");
    });
    EXPECT_NE(next, lines.end()) << "the next connection follows the reason";
}

TEST_F(Tunnel, NewRunStartsWithoutReconnectPair) {
    connect();
    h.shutdown_tx.send(ShutdownMode::Detach);
    ASSERT_TRUE(h.wait_end(kPatience));
    Harness second;
    second.start(relay->http_url());
    ASSERT_TRUE(second.wait_phase(ConnectionPhase::Connected));
    ASSERT_EQ(relay->registers().size(), 2u);
    EXPECT_FALSE(relay->registers()[1].reconnect_session_id);
    ASSERT_TRUE(eventually([&] { return !second.phases().empty(); }));
    EXPECT_NE(second.phases().front(), ConnectionPhase::Reconnecting);
}

TEST_F(Tunnel, UnusableRelayUrlEndsTheRunWithItsError) {
    Harness bad;
    bad.start("ftp://relay.example/");
    auto end = bad.wait_end(kPatience);
    ASSERT_TRUE(end);
    ASSERT_FALSE(*end);
    EXPECT_EQ(end->error().outermost(), "unsupported relay scheme: ftp");
    EXPECT_TRUE(bad.logs().empty());
    EXPECT_EQ(bad.snapshot().phase, ConnectionPhase::Idle);
}

// What the relay sends -----------------------------------------------------------------------------

TEST_F(Tunnel, SupporterRequestsViewerCountAndChatReachTheSession) {
    connect();
    ASSERT_TRUE(relay->send(msg::SessionRequest{"r1", "Sam Support", "sam@example.com"}));
    ASSERT_TRUE(eventually([&] { return h.snapshot().pending_request.has_value(); }));
    ASSERT_TRUE(relay->send(msg::SessionRequest{"r2", "Kim", "kim@example.com"}));
    ASSERT_TRUE(eventually([&] { return h.snapshot().pending_request->request_id == "r2"; }));
    ASSERT_TRUE(relay->send(msg::ViewerCount{0}));
    ASSERT_TRUE(relay->send(msg::Chat{{"s1", "supporter", "Kim", "Hallo!", 5}}));
    ASSERT_TRUE(eventually([&] { return h.chats().size() == 1; }));
    EXPECT_TRUE(h.snapshot().pending_request) << "no viewer yet: the request stays";
    EXPECT_EQ(h.chats()[0].text, "Hallo!");
    ASSERT_TRUE(relay->send(msg::ViewerCount{1}));
    ASSERT_TRUE(eventually([&] { return h.snapshot().active_viewers == 1; }));
    EXPECT_FALSE(h.snapshot().pending_request);
}

TEST_F(Tunnel, SupporterSwitchRequestsAreOfferedWithoutWaiting) {
    connect();
    ASSERT_TRUE(relay->send(msg::SelectQuality{proto::QualityPreset::LowBandwidth}));
    ASSERT_TRUE(relay->send(msg::TriggerUpdate{}));
    for (std::uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(relay->send(msg::SelectDisplay{i}));
    ASSERT_TRUE(relay->send(msg::RequestElevation{}));
    ASSERT_TRUE(eventually([&] { return h.snapshot().elevation_requested; }));
    EXPECT_EQ(h.snapshot().phase, ConnectionPhase::Connected) << "a full queue never holds the connection";
    std::vector<std::size_t> indexes;
    while (auto r = h.display_select_rx.try_recv()) indexes.push_back(*r.take_value());
    EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7})) << "the queue holds 8, the rest is dropped";
    auto q = h.quality_select_rx.try_recv();
    ASSERT_TRUE(q);
    EXPECT_EQ(*q.value(), proto::QualityPreset::LowBandwidth);
    EXPECT_TRUE(h.update_rx.try_recv());
}

TEST_F(Tunnel, CtrlAltDelRefusedWhenViewOnlyElseReportsTheFailure) {
    h.read_only_tx.send(true);
    connect();
    ASSERT_TRUE(relay->send(msg::SendSas{}));
    ASSERT_TRUE(relay->send(msg::Error{"ignored"}));
    ASSERT_TRUE(relay->send(msg::ViewerCount{5}));  // frames are handled in order: a marker behind them
    ASSERT_TRUE(eventually([&] { return h.snapshot().active_viewers == 5; }));
    EXPECT_TRUE(h.logs().empty());
    h.read_only_tx.send(false);
    ASSERT_TRUE(relay->wait_for_control("update_mode", 1, kPatience));
    ASSERT_TRUE(relay->send(msg::SendSas{}));
    ASSERT_TRUE(eventually([&] { return h.logs().size() == 1; }));
    EXPECT_EQ(h.logs()[0].level, LogLevel::Warn);
    EXPECT_EQ(h.logs()[0].summary, "Strg+Alt+Entf (SAS) fehlgeschlagen");
    EXPECT_EQ(h.logs()[0].detail, "Strg+Alt+Entf ist hier nicht möglich.");
    EXPECT_EQ(h.snapshot().phase, ConnectionPhase::Connected) << "an error message keeps the connection";
    EXPECT_EQ(relay->ws_connections(), 1u);
}

TEST_F(Tunnel, ElevationRequestIgnoredWhenAlreadyElevated) {
    h.snapshot_tx.send_modify([](SessionSnapshot& s) { s.elevated = true; });
    connect();
    ASSERT_TRUE(relay->send(msg::RequestElevation{}));
    ASSERT_TRUE(relay->send(msg::ViewerCount{3}));
    ASSERT_TRUE(eventually([&] { return h.snapshot().active_viewers == 3; }));
    EXPECT_FALSE(h.snapshot().elevation_requested);
}

TEST_F(Tunnel, StreamHeadsAreAnswered) {
    auto c = h.config(relay->http_url());
    c.local_target = std::make_shared<LocalTarget>(quirn::test::free_port(), std::string("pw"));  // no engine there
    h.start_with(std::move(c));
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::Connected));
    ASSERT_TRUE(relay->send_frame(proto::Frame{proto::FrameKind::HttpHead, 3, Bytes::copy_of("{not json")}));
    ASSERT_TRUE(relay->send_frame(proto::Frame{proto::FrameKind::WsOpen, 4, Bytes::copy_of("")}));
    ASSERT_TRUE(relay->send_frame(proto::Frame{proto::FrameKind::Data, 9, Bytes::copy_of("body")}));
    auto head = proto::Frame::json(proto::FrameKind::HttpHead, 5, proto::HttpRequestHead{"GET", "/", {}});
    ASSERT_TRUE(head);
    ASSERT_TRUE(relay->send_frame(*head));
    auto errors = [&] {
        std::map<std::uint32_t, std::string> out;
        for (const auto& r : relay->received()) {
            if (r.frame.kind == proto::FrameKind::StreamError) out[r.frame.stream_id] = std::string(r.frame.payload.view());
        }
        return out;
    };
    ASSERT_TRUE(relay->wait_until([&] { return errors().size() >= 3; }, kPatience));
    const auto e = errors();
    EXPECT_EQ(e.at(3), "bad http head: deserialize tunnel json payload");
    EXPECT_EQ(e.at(4), "bad ws open head: deserialize tunnel json payload");
    EXPECT_EQ(e.at(5), "local telk http request failed") << "a good head goes to the engine, which is not there";
    EXPECT_FALSE(e.contains(9)) << "data for a stream that is not open gets no answer";
}

// An engine that takes no request body costs its stream only. The relay pushes 80 pieces of 8 MiB at a stream
// whose engine reads none of them: the stream holds them up to its bytes and ends with its StreamError once its
// engine has taken nothing for the hold-up bound; the same connection then serves a control message and another
// stream, and it is never given up.
TEST_F(Tunnel, AStuckUploadEndsItsStreamAndNotTheConnection) {
    quirn::test::SilentEngine silent;
    quirn::test::StandinEngine engine;
    auto target = std::make_shared<LocalTarget>(silent.port(), quirn::test::kStandinPassword);
    auto c = h.config(relay->http_url());
    c.local_target = target;
    h.start_with(std::move(c));
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::Connected));

    using proto::Frame;
    using proto::FrameKind;
    auto upload = Frame::json(FrameKind::HttpHead, 7,
                              proto::HttpRequestHead{"POST", "/upload", {{"content-length", "1000000000"}}});
    ASSERT_TRUE(upload && relay->send_frame(*upload));
    ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }));
    target->set(engine.port(), quirn::test::kStandinPassword);  // where the next streams go
    const Bytes piece = Bytes::from(std::string(8u << 20, 'x'));
    for (int i = 0; i < 80; ++i) ASSERT_TRUE(relay->send_frame(Frame{FrameKind::Data, 7, piece}));
    ASSERT_TRUE(relay->send(msg::ViewerCount{5}));
    auto info = Frame::json(FrameKind::HttpHead, 8, proto::HttpRequestHead{"GET", "/api/info", {}});
    ASSERT_TRUE(info && relay->send_frame(*info));
    ASSERT_TRUE(relay->send_frame(Frame{FrameKind::End, 8, Bytes()}));

    auto last_of = [&](std::uint32_t id) -> std::optional<Frame> {
        for (const auto& r : relay->received()) {
            if (r.frame.stream_id != id) continue;
            if (r.frame.kind == FrameKind::End || r.frame.kind == FrameKind::StreamError) return r.frame;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(relay->wait_until([&] { return last_of(7) && last_of(8); }, kPatience));
    EXPECT_EQ(last_of(8)->kind, FrameKind::End) << "the other stream is answered";
    EXPECT_EQ(last_of(7)->kind, FrameKind::StreamError);
    EXPECT_EQ(last_of(7)->payload.view(), "local telk stream stalled for 2000 ms");
    EXPECT_TRUE(eventually([&] { return h.snapshot().active_viewers == 5; })) << "the control message is served";
    silent.drain();
    EXPECT_TRUE(eventually([&] { return silent.closed() == 1; })) << "the stuck engine connection is cut off";
    EXPECT_EQ(relay->ws_connections(), 1u) << "the connection was never given up";
    EXPECT_EQ(relay->registers().size(), 1u);
}

// Whole connections over every transport ------------------------------------------------------

struct TransportCase {
    const char* name;
    bool tls;
    bool via_proxy;
    friend void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }
};

class Transports : public ::testing::TestWithParam<TransportCase> {
protected:
    void TearDown() override { trust_anchors::clear_extra_anchors(); }
    CleanProxyEnv env;
};

TEST_P(Transports, FullSession) {
    const auto& c = GetParam();
    relay_standin::Options options;
    options.tls = c.tls;
    auto relay = start_relay(std::move(options));
    if (c.tls) {
        ASSERT_TRUE(trust_anchors::add_extra_anchor_pem(relay->ca_pem()));
    }
    std::optional<quirn::test::Tinyproxy> proxy;
    std::optional<ScopedEnv> proxy_env;
    std::string url = relay->http_url();
    if (c.via_proxy) {
        proxy.emplace();
        proxy_env.emplace(c.tls ? "HTTPS_PROXY" : "HTTP_PROXY", proxy->url());
        url = relay->http_url("[::ffff:127.0.0.1]");  // not on the never-proxied list
    }
    Harness h;
    h.start(url);
    ASSERT_TRUE(h.wait_phase(ConnectionPhase::Connected)) << (h.logs().empty() ? "" : *h.logs()[0].detail);
    EXPECT_EQ(h.snapshot().viewer_url, url + relay->last_registered()->viewer_path);
    ASSERT_TRUE(relay->wait_for_control("heartbeat", 1, kPatience));
    ASSERT_TRUE(relay->send(msg::Chat{{"s1", "supporter", "Kim", "Hallo", 1}}));
    ASSERT_TRUE(eventually([&] { return h.chats().size() == 1; }));
    h.shutdown_tx.send(ShutdownMode::EndSession);
    ASSERT_TRUE(h.wait_end(kPatience));
    EXPECT_TRUE(relay->wait_for_control("close_session", 1, kPatience));
    if (proxy) {
        EXPECT_NE(proxy->log().find("CONNECT"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(All, Transports,
                         ::testing::Values(TransportCase{"WsDirect", false, false},
                                           TransportCase{"WssDirect", true, false},
                                           TransportCase{"WsThroughTinyproxy", false, true},
                                           TransportCase{"WssThroughTinyproxy", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quirn::tunnel::test
