// The session lifecycle end to end against the stand-in relay and the stand-in engine: start, the supporter's
// road to the engine, hot swaps, crash recovery, stops, and concurrent starts, stops and swaps.
#include "quirn/session/controller.hpp"
#include "quirn/session/detail/controller.hpp"

#include "quirn/base/async/runtime.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/host/device.hpp"
#include "quirn/telk_standin/program_path.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/processes.hpp"
#include "quirn/testing/raw_http.hpp"
#include "quirn/testing/session_timings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

namespace quirn::controller {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using quirn::test::child_count;
using quirn::test::eventually;
using quirn::test::open_fd_count;
using state::ConnectionPhase;
using state::LogLevel;
using state::SessionSnapshot;
using Clock = std::chrono::steady_clock;
using namespace detail;

const std::string kStandin = telk_standin::program_path();
// An engine that crashes a while after it listens; the while leaves its readiness check room under load (an engine
// that crashes before it was seen ready fails the start instead).
const std::string kCrashesSoon = "crash-after=1000";

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSlowBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif
#else
constexpr bool kSlowBuild = false;
#endif

// What the stand-in engine reports about itself.
struct EngineInfo {
    int status = 0;
    int instance = 0;
    bool view_only = false;
    int display = -1;
    bool audio = false;
    std::string quality;
};

std::string json_field(const std::string& body, const std::string& key) {
    std::smatch m;
    const std::regex re("\"" + key + "\":(\"[^\"]*\"|[^,}]*)");
    if (!std::regex_search(body, m, re)) return {};
    std::string v = m[1];
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

EngineInfo engine_info(const tunnel::LocalTarget::Endpoint& ep) {
    auto r = raw_http::request(ep.port, "GET", "/api/info", raw_http::bearer(ep.password.value_or("")));
    EngineInfo info;
    info.status = r.status;
    if (r.status != 200) return info;
    info.instance = std::atoi(json_field(r.body, "instance").c_str());
    info.view_only = json_field(r.body, "view_only") == "true";
    info.display = std::atoi(json_field(r.body, "display").c_str());
    info.audio = json_field(r.body, "audio") == "true";
    info.quality = json_field(r.body, "quality");
    return info;
}

// The process's diagnostic log lines from debug level on, each with the time it was written. Installed before any
// thread of the test runs and removed after the last one ended (spdlog's default logger is not safe to swap while
// others log).
class TraceCapture {
public:
    struct Line {
        Clock::time_point at;
        std::string text;
    };

    TraceCapture() : previous_(spdlog::default_logger()) {
        std::vector<spdlog::sink_ptr> sinks{sink_};
        if (previous_) sinks.insert(sinks.end(), previous_->sinks().begin(), previous_->sinks().end());
        auto logger = std::make_shared<spdlog::logger>("session-test", sinks.begin(), sinks.end());
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(std::move(logger));
    }
    ~TraceCapture() { spdlog::set_default_logger(previous_); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Lines that start with `prefix`, oldest first.
    std::vector<Line> starting_with(std::string_view prefix) const {
        std::vector<Line> out;
        for (auto& l : sink_->lines())
            if (std::string_view(l.text).substr(0, prefix.size()) == prefix) out.push_back(std::move(l));
        return out;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<Line> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.push_back({Clock::now(), std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<Line> lines_;
    };

    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
    std::shared_ptr<spdlog::logger> previous_;
};

class ControllerSession : public ::testing::Test {
protected:
    ControllerSession() {
        device::set_device_id_override("controller-session-test-device");
        script_path = dir.path() / "engines.script";
        displays_path = dir.path() / "displays.json";
        set_script({"ok"});
        set_displays(2);
        relay_standin::Options relay_options;
        relay_options.on_connection = [this](std::size_t, bool open) {
            if (!open) ++relay_connections_ended;
        };
        relay = std::move(relay_standin::RelayStandin::start(std::move(relay_options)).value());
    }
    ~ControllerSession() override {
        test::run_async(rt, ctl.stop());
        rt.stop();
    }

    ControllerOptions options() {
        ControllerOptions o;
        o.blocking_pool = &rt.blocking_pool();
        o.timings = timings;
        return o;
    }

    // One fault list per engine started from now on, in order; the last one repeats.
    void set_script(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        test::write_file(script_path, text);
        std::error_code ec;
        fs::remove(fs::path(script_path.string() + ".instance"), ec);
    }

    void set_displays(int n) {
        std::string text = "{\"displays\":[";
        for (int i = 0; i < n; ++i) {
            if (i) text += ",";
            text += "{\"id\":" + std::to_string(i + 1) + ",\"x\":" + std::to_string(1920 * i) +
                    ",\"y\":0,\"width\":1920,\"height\":1080}";
        }
        text += "],\"main_display\":1}";
        // Replaced in one step: the display refresh reads the file at any moment, and a half-written file reads as
        // a failed query (one fallback display), which would move the session to display 0.
        const auto tmp = displays_path.string() + ".tmp";
        test::write_file(tmp, text);
        std::filesystem::rename(tmp, displays_path);
    }

    Result<SessionSnapshot> start(bool read_only = false, bool audio = true, std::string telk_bin = kStandin,
                                  std::optional<std::string> url = std::nullopt) {
        return test::run_async(rt, ctl.start({.relay_url = url.value_or(relay->http_url()),
                                              .telk_bin = std::move(telk_bin),
                                              .read_only = read_only,
                                              .audio_enabled = audio}));
    }
    void stop() { test::run_async(rt, ctl.stop()); }

    bool wait_phase(ConnectionPhase phase, std::chrono::milliseconds limit = 10s) {
        return eventually([&] { return ctl.snapshot().phase == phase; }, limit);
    }

    // The engine endpoint the tunnel uses for new streams; none without a session.
    std::optional<tunnel::LocalTarget::Endpoint> endpoint() {
        auto& slot = session_slot(ctl);
        const auto until = Clock::now() + 20s;
        while (Clock::now() < until) {
            if (auto guard = slot.lock.try_lock()) {
                if (!slot.session) return std::nullopt;
                return slot.session->local_target->get();
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "session slot stayed locked";
        return std::nullopt;
    }

    EngineInfo current_engine() {
        auto ep = endpoint();
        if (!ep) return {};
        return engine_info(*ep);
    }

    std::vector<state::LogEntry> logs_with(const std::string& summary) {
        std::vector<state::LogEntry> out;
        for (const auto& e : ctl.get_logs())
            if (e.summary == summary) out.push_back(e);
        return out;
    }

    // The summaries and details of the engine ends the session log holds, for a failure message.
    std::string crash_details() {
        std::string out;
        for (const auto& e : ctl.get_logs())
            if (e.summary.starts_with("Bildschirm")) out += "\n" + e.summary + ": " + e.detail.value_or("");
        return out;
    }

    // A session whose engine crashes soon after it is ready and whose every recovery attempt gets an engine that
    // ends at start; returns once the recovery has given up.
    void run_recovery_that_gives_up() {
        timings.telk.ready_limit = 20s;  // an engine that ends at start is never mistaken for a slow one
        ctl = SupportController("https://relay.invalid", false, {}, options());
        set_script({kCrashesSoon, "exit=3"});
        ASSERT_TRUE(start());
        ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
        ASSERT_TRUE(eventually(
            [&] { return !logs_with("Bildschirmfreigabe konnte nicht wiederhergestellt werden").empty(); }, 90s));
    }

    // Failed recovery attempts whose engine ended during its readiness check (`failures`: their trace lines).
    static std::size_t ended_at_start_count(const std::vector<TraceCapture::Line>& failures) {
        return static_cast<std::size_t>(std::count_if(failures.begin(), failures.end(), [](const auto& l) {
            return l.text.find("telk wurde beim Start beendet") != std::string::npos;
        }));
    }

    // Exit reports of replaced or failed engines: ignored by the supervisor, or dropped as their engines were stopped.
    std::size_t accounted_reports() const {
        return trace.starting_with("ignoring exit of a replaced local telk engine").size() +
            trace.starting_with("dropping exit report of a local telk that is being stopped").size();
    }

    int instances() { return std::atoi(test::read_file(script_path.string() + ".instance").value_or("0").c_str()); }

    TraceCapture trace;  // first: outlives every thread of the test
    test::TempDir dir;
    fs::path script_path;
    fs::path displays_path;
    test::ScopedEnv script_env{"TELK_STANDIN_SCRIPT", (dir.path() / "engines.script").string()};
    test::ScopedEnv displays_env{"QUIRN_MACOS_STANDIN", (dir.path() / "displays.json").string()};
    SessionTimings timings = test::fast_session_timings();
    async::Runtime rt{{.io_threads = 2, .blocking_threads = 2}};
    std::atomic<std::size_t> relay_connections_ended{0};  // WebSocket connections the relay saw end
    std::unique_ptr<relay_standin::RelayStandin> relay;
    SupportController ctl{"https://relay.invalid", false, {}, options()};
};

TEST_F(ControllerSession, WholeRoadFromStartToStop) {
    auto started = start(true, false);
    ASSERT_TRUE(started) << started.error().full();
    EXPECT_EQ(started->relay_url, relay->http_url());
    EXPECT_TRUE(started->read_only);
    EXPECT_FALSE(started->audio_enabled);
    EXPECT_EQ(started->selected_display, 0u);
    EXPECT_EQ(started->displays.size(), 2u);
    EXPECT_EQ(started->quality_preset, proto::QualityPreset::Sharp);
    const auto started_log = logs_with("Support-Dienst gestartet");
    ASSERT_EQ(started_log.size(), 1u);
    EXPECT_EQ(started_log[0].detail, "Relay: " + relay->http_url());

    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    const auto registered = relay->last_registered();
    ASSERT_TRUE(registered);
    EXPECT_EQ(ctl.snapshot().session_code, registered->session_code);
    ASSERT_EQ(relay->registers().size(), 1u);
    EXPECT_EQ(relay->registers()[0].device_id, "controller-session-test-device");

    // The engine the tunnel points at serves with the session's options and its own password.
    auto ep = endpoint();
    ASSERT_TRUE(ep && ep->password);
    EXPECT_EQ(ep->password->size(), 32u);
    const auto info = engine_info(*ep);
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.instance, 1);
    EXPECT_TRUE(info.view_only);
    EXPECT_FALSE(info.audio);
    EXPECT_EQ(raw_http::request(ep->port, "GET", "/api/info").status, 401);
    EXPECT_EQ(child_count(), 1);

    // A chat line from the relay counts as unread; stop clears it and tells the relay.
    proto::ControlMsg chat{proto::msg::Chat{{"c1", "supporter", "Sam", "Hallo", 1}}};
    ASSERT_TRUE(relay->send(chat));
    ASSERT_TRUE(eventually([&] { return ctl.snapshot().unread_chat_count == 1; }));

    stop();
    EXPECT_TRUE(relay->wait_for_control("close_session", 1, 2s));
    const auto s = ctl.snapshot();
    EXPECT_EQ(s.phase, ConnectionPhase::Stopped);
    EXPECT_FALSE(s.session_code);
    EXPECT_FALSE(s.viewer_url);
    EXPECT_EQ(s.unread_chat_count, 0u);
    EXPECT_TRUE(ctl.get_chat_messages().empty());
    EXPECT_FALSE(endpoint());
    EXPECT_EQ(raw_http::request(ep->port, "GET", "/healthz", {}, {}, 1s).status, 0) << "engine still serves";
    EXPECT_TRUE(eventually([] { return child_count() == 0; }));
}

// The phases a start publishes, as a subscriber of the state sees them. A subscriber gets only the latest value, so
// each phase is held until it was seen: "stopped" by a busy blocking pool (the start reads the displays there
// next), "starting_telk" by an engine that waits for a file before it runs, "connecting" by a relay that holds the
// accepted connection.
// The Ctrl+Alt+Del call of the options reaches the session's tunnel: the supporter's request runs it and the
// session log says so.
TEST_F(ControllerSession, SupportersCtrlAltDelRunsTheCallOfTheOptions) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    ControllerOptions o = options();
    o.secure_attention = [calls]() -> Result<void> {
        ++*calls;
        return quirn::ok();
    };
    ctl = SupportController("https://relay.invalid", false, {}, o);
    auto started = start();
    ASSERT_TRUE(started) << started.error().full();
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    ASSERT_TRUE(relay->send(proto::ControlMsg{proto::msg::SendSas{}}));
    ASSERT_TRUE(eventually([&] { return !logs_with("Strg+Alt+Entf (SAS) ausgeführt").empty(); }));
    EXPECT_EQ(calls->load(), 1);
}

TEST_F(ControllerSession, StartPublishesItsPhasesInOrder) {
    auto held_accept = std::make_shared<test::Gate>();
    relay_standin::Options relay_options;
    relay_options.on_accept = [held_accept] { held_accept->pass(); };
    relay = std::move(relay_standin::RelayStandin::start(relay_options).value());

    const fs::path engine_gate = dir.path() / "engine-may-start";
    const fs::path held_engine = dir.path() / "held-telk";
    test::write_file(held_engine, "#!/bin/sh\nwhile [ ! -e '" + engine_gate.string() +
                                      "' ]; do sleep 0.01; done\nexec '" + kStandin + "' \"$@\"\n");
    ::chmod(held_engine.c_str(), 0755);

    auto held_pool = std::make_shared<test::Gate>();
    for (int i = 0; i < 2; ++i) asio::post(rt.blocking_pool(), [held_pool] { held_pool->pass(); });
    ASSERT_TRUE(held_pool->wait_arrivals(2, 10s));

    struct Recorded {
        std::mutex mutex;
        std::vector<ConnectionPhase> phases;
    };
    auto record = std::make_shared<Recorded>();
    record->phases.push_back(ctl.snapshot().phase);  // the value present at the subscription counts as seen
    auto seen = [record] {
        std::lock_guard lock(record->mutex);
        return record->phases;
    };
    auto recorded = asio::co_spawn(
        asio::make_strand(rt.executor()),
        [](async::WatchReceiver<SessionSnapshot> rx, std::shared_ptr<Recorded> out) -> asio::awaitable<void> {
            for (;;) {
                const bool alive = co_await rx.changed();
                if (!alive) co_return;
                const auto phase = rx.get().phase;
                std::lock_guard lock(out->mutex);
                if (out->phases.empty() || out->phases.back() != phase) out->phases.push_back(phase);
                if (phase == ConnectionPhase::Connected || phase == ConnectionPhase::Error) co_return;
            }
        }(ctl.subscribe(), record),
        asio::use_future);

    auto started = asio::co_spawn(asio::make_strand(rt.executor()),
                                  ctl.start({.relay_url = relay->http_url(), .telk_bin = held_engine.string()}),
                                  asio::use_future);
    const auto last_seen = [&](ConnectionPhase p) {
        return eventually([&] { return !seen().empty() && seen().back() == p; }, 10s);
    };
    EXPECT_TRUE(last_seen(ConnectionPhase::Stopped));
    held_pool->open();
    EXPECT_TRUE(last_seen(ConnectionPhase::StartingTelk));
    test::write_file(engine_gate, "");
    EXPECT_TRUE(held_accept->wait_arrivals(1, 10s));
    EXPECT_TRUE(last_seen(ConnectionPhase::Connecting));
    held_accept->open();

    ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
    auto r = started.get();
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(recorded.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(seen(), (std::vector<ConnectionPhase>{ConnectionPhase::Idle, ConnectionPhase::Stopped,
                                                    ConnectionPhase::StartingTelk, ConnectionPhase::Connecting,
                                                    ConnectionPhase::Connected}));
}

// User information in the relay URL (credentials) never reaches the session log; the URL is shown without it.
TEST_F(ControllerSession, RelayCredentialsStayOutOfTheLog) {
    const std::string plain = relay->http_url();
    std::string with_credentials = plain;
    with_credentials.insert(with_credentials.find("://") + 3, "quirn-user:s3cret-pass@");
    auto started = start(false, true, kStandin, with_credentials);
    ASSERT_TRUE(started) << started.error().full();
    const auto entries = logs_with("Support-Dienst gestartet");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].detail, "Relay: " + plain);
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    for (const auto& e : ctl.get_logs()) {
        const std::string text = e.summary + "\n" + e.detail.value_or("");
        EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
        EXPECT_EQ(text.find("quirn-user"), std::string::npos) << text;
    }
}

TEST_F(ControllerSession, StartWhileRunningEndsTheOldSessionFirst) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    const auto first = current_engine();
    ASSERT_TRUE(start());
    EXPECT_TRUE(relay->wait_for_control("close_session", 1, 2s));
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    EXPECT_EQ(current_engine().instance, first.instance + 1);
    EXPECT_TRUE(eventually([] { return child_count() == 1; }));
    EXPECT_EQ(relay->registers().size(), 2u);
}

TEST_F(ControllerSession, EngineThatCannotStartLeavesNothingRunning) {
    auto r = start(false, true, (dir.path() / "missing-telk").string());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().outermost(), HasSubstr("specified --telk-bin does not exist"));
    const auto s = ctl.snapshot();
    EXPECT_EQ(s.phase, ConnectionPhase::Error);
    EXPECT_EQ(s.last_error, "Bildschirmfreigabe konnte nicht gestartet werden");
    const auto entries = logs_with("Bildschirmfreigabe konnte nicht gestartet werden");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::Error);
    EXPECT_EQ(entries[0].detail, r.error().outermost());
    EXPECT_FALSE(endpoint());
    // No tunnel task runs that could still connect; a request of our own then passes the relay's accept queue
    // behind any connection made before, so the relay has seen every one.
    EXPECT_TRUE(eventually([&] {
        auto& slot = session_slot(ctl);
        auto guard = slot.lock.try_lock();
        return guard && !slot.session && slot.tunnel.is_finished();
    }));
    EXPECT_EQ(raw_http::request(relay->port(), "GET", "/after-the-start").status, 404);
    EXPECT_EQ(relay->attempt_times().size(), 1u) << "only our own request reached the relay";
    EXPECT_EQ(relay->ws_connections(), 0u);
}

TEST_F(ControllerSession, UnusableRelayUrlEndsTheSessionAndItsEngine) {
    auto r = start(false, true, kStandin, "ftp://127.0.0.1/");
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(wait_phase(ConnectionPhase::Error));
    EXPECT_EQ(ctl.snapshot().last_error, "Verbindung zum Support-Server abgebrochen");
    const auto entries = logs_with("Verbindung zum Support-Server abgebrochen");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].detail, "unsupported relay scheme: ftp");
    // The supervisor found its own session stored and took it down.
    EXPECT_TRUE(eventually([&] { return !endpoint(); }));
    EXPECT_TRUE(eventually([] { return child_count() == 0; }));
}

// A tunnel task that ends without handing over a result (here: aborted while no stop was asked for) leaves nothing
// serving the session: a failed tunnel, not a normal end that would leave the phase "connected".
TEST_F(ControllerSession, TunnelTaskEndingWithoutResultFailsTheSession) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    auto& slot = session_slot(ctl);
    ASSERT_TRUE(eventually([&] {
        auto guard = slot.lock.try_lock();
        if (!guard) return false;
        slot.tunnel.abort();
        return true;
    }));
    ASSERT_TRUE(wait_phase(ConnectionPhase::Error));
    EXPECT_EQ(ctl.snapshot().last_error, "Verbindung zum Support-Server abgebrochen");
    const auto entries = logs_with("Verbindung zum Support-Server abgebrochen");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::Error);
    EXPECT_EQ(entries[0].detail, "tunnel task ended without a result");
    // The supervisor took its session out and stopped the engine.
    EXPECT_TRUE(eventually([&] { return !endpoint(); }));
    EXPECT_TRUE(eventually([] { return child_count() == 0; }));
}

TEST_F(ControllerSession, DetachEndsWithoutTellingTheRelayAndKeepsTheChat) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    ctl.push_chat_message({"c1", "supporter", "Sam", "Hallo", 1}, true);
    test::run_async(rt, ctl.stop_with_mode(tunnel::ShutdownMode::Detach));
    EXPECT_EQ(ctl.snapshot().phase, ConnectionPhase::Stopped);
    EXPECT_EQ(ctl.get_chat_messages().size(), 1u);
    // The relay has read everything the client sent once it saw the connection end.
    ASSERT_TRUE(eventually([&] { return relay_connections_ended.load() == 1; }));
    for (const auto& m : relay->controls()) EXPECT_FALSE(m.is<proto::msg::CloseSession>());
    EXPECT_TRUE(eventually([] { return child_count() == 0; }));
}

// A supervisor that has not ended when the stop's wait runs out is aborted, and the engine is stopped all the same.
// The tunnel is held here in the host facts of its registration (a system tool that does not answer), where the
// shutdown does not reach it; the tool runner itself would give up only after 10 s.
TEST_F(ControllerSession, StopAbortsASupervisorThatDoesNotEnd) {
    timings.supervisor_stop_wait = 300ms;
    ctl = SupportController("https://relay.invalid", false, {}, options());
    const fs::path asked = dir.path() / "sw_vers.asked";
    const fs::path release = dir.path() / "sw_vers.release";
    const fs::path tool = dir.path() / "sw_vers";
    test::write_file(tool, "#!/bin/sh\ntouch '" + asked.string() + "'\nwhile [ ! -e '" + release.string() +
                               "' ]; do sleep 0.01; done\necho 12\n");
    ::chmod(tool.c_str(), 0755);
    test::ScopedTool held_facts(platform::Tool::SwVers, tool.string());
    struct ReleaseAtEnd {
        fs::path file;
        ~ReleaseAtEnd() { test::write_file(file, ""); }
    } release_at_end{release};

    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return fs::exists(asked); }, 10s)) << "the tunnel never asked for the host facts";
    const auto ep = endpoint();
    ASSERT_TRUE(ep);
    const auto t0 = Clock::now();
    stop();
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, timings.supervisor_stop_wait) << "the stop did not wait for the supervisor";
    EXPECT_LT(took, 8s) << "the stop waited for the held tunnel instead of aborting it";
    EXPECT_EQ(ctl.snapshot().phase, ConnectionPhase::Stopped);
    EXPECT_FALSE(endpoint());
    EXPECT_EQ(raw_http::request(ep->port, "GET", "/healthz", {}, {}, 1s).status, 0) << "engine still serves";
    EXPECT_TRUE(logs_with("Verbindung zum Support-Server abgebrochen").empty()) << "a stop is no failed tunnel";
}

// Hot swaps ------------------------------------------------------------------------------------------------------

struct SwapCase {
    std::string name;
    std::function<asio::awaitable<Result<SessionSnapshot>>(SupportController&)> change;
    std::function<bool(const EngineInfo&)> engine_has_it;
    std::function<bool(const SessionSnapshot&)> published;
    std::string relay_message;  // what the relay hears of it; empty: nothing
    friend void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }
};

class ControllerSwap : public ControllerSession, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(ControllerSwap, NewEngineServesAndTheOldOneIsGone) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    const auto old_ep = endpoint();
    ASSERT_TRUE(old_ep);
    const auto relay_before = relay->controls().size();

    auto r = test::run_async(rt, GetParam().change(ctl));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(GetParam().published(*r));
    EXPECT_TRUE(GetParam().published(ctl.snapshot()));

    const auto new_ep = endpoint();
    ASSERT_TRUE(new_ep);
    EXPECT_NE(new_ep->port, old_ep->port);
    EXPECT_NE(new_ep->password, old_ep->password);
    const auto info = engine_info(*new_ep);
    EXPECT_EQ(info.instance, 2);
    EXPECT_TRUE(GetParam().engine_has_it(info));
    EXPECT_EQ(raw_http::request(old_ep->port, "GET", "/healthz", {}, {}, 1s).status, 0) << "old engine serves";
    EXPECT_TRUE(eventually([] { return child_count() == 1; }));
    // The relay connection stayed up.
    EXPECT_EQ(ctl.snapshot().phase, ConnectionPhase::Connected);
    EXPECT_EQ(relay->ws_connections(), 1u);
    if (!GetParam().relay_message.empty()) {
        EXPECT_TRUE(relay->wait_until(
            [&] {
                const auto all = relay->controls();
                for (std::size_t i = relay_before; i < all.size(); ++i)
                    if (json::write(all[i]).find(GetParam().relay_message) != std::string::npos) return true;
                return false;
            },
            3s));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ControllerSwap,
    ::testing::Values(
        SwapCase{"ReadOnly", [](SupportController& c) { return c.set_read_only(true); },
                 [](const EngineInfo& i) { return i.view_only; },
                 [](const SessionSnapshot& s) { return s.read_only; }, "\"type\":\"update_mode\""},
        SwapCase{"Audio", [](SupportController& c) { return c.set_audio_enabled(false); },
                 [](const EngineInfo& i) { return !i.audio; },
                 [](const SessionSnapshot& s) { return !s.audio_enabled; }, ""},
        SwapCase{"Display", [](SupportController& c) { return c.select_display(1); },
                 [](const EngineInfo& i) { return i.display == 1; },
                 [](const SessionSnapshot& s) { return s.selected_display == 1 && s.displays.size() == 2; },
                 "\"selected_display\":1"},
        SwapCase{"Quality", [](SupportController& c) { return select_quality(c, proto::QualityPreset::LowBandwidth); },
                 [](const EngineInfo& i) { return i.quality == "low_bandwidth"; },
                 [](const SessionSnapshot& s) { return s.quality_preset == proto::QualityPreset::LowBandwidth; },
                 "low_bandwidth"}),
    [](const ::testing::TestParamInfo<SwapCase>& p) { return p.param.name; });

TEST_F(ControllerSession, UnchangedValuesStartNoEngine) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    ASSERT_TRUE(test::run_async(rt, ctl.set_read_only(false)));
    ASSERT_TRUE(test::run_async(rt, ctl.set_audio_enabled(true)));
    // Index 2 of two displays means display 0, which the engine already shows.
    auto d = test::run_async(rt, ctl.select_display(2));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->selected_display, 0u);
    auto q = test::run_async(rt, select_quality(ctl, proto::QualityPreset::Sharp));
    ASSERT_TRUE(q);
    EXPECT_EQ(current_engine().instance, 1);
}

// A failed switch changes nothing, and the exit of its engine does not "recover" the healthy one.
class ControllerFailedSwap : public ControllerSession, public ::testing::WithParamInterface<std::string> {};

TEST_P(ControllerFailedSwap, OldEngineKeepsServing) {
    timings.telk.ready_limit = kSlowBuild ? 4s : 2s;
    ctl = SupportController("https://relay.invalid", false, {}, options());
    set_script({"ok", GetParam(), "ok"});
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    auto r = test::run_async(rt, ctl.set_read_only(true));
    ASSERT_FALSE(r);
    EXPECT_FALSE(ctl.snapshot().read_only);
    // The failed engine's end is dealt with: its exit report ignored by the supervisor (an engine that ended by
    // itself), or none sent (an engine the switch stopped).
    EXPECT_TRUE(eventually([&] {
        return accounted_reports() + trace.starting_with("stopping local telk child process").size() >= 1;
    }));
    EXPECT_EQ(current_engine().instance, 1);
    EXPECT_TRUE(logs_with("Bildschirmfreigabe unterbrochen – starte neu…").empty());
    EXPECT_TRUE(logs_with("Bildschirmfreigabe automatisch wiederhergestellt").empty());

    // A failed quality switch is logged with its label.
    set_script({GetParam()});
    auto q = test::run_async(rt, select_quality(ctl, proto::QualityPreset::LowBandwidth));
    ASSERT_FALSE(q);
    EXPECT_EQ(logs_with("Qualitätswechsel auf Sparsam fehlgeschlagen").size(), 1u);
    EXPECT_EQ(ctl.snapshot().quality_preset, proto::QualityPreset::Sharp);
    EXPECT_EQ(current_engine().instance, 1);
    EXPECT_TRUE(eventually([] { return child_count() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Faults, ControllerFailedSwap, ::testing::Values("never-ready", "exit=3"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             return p.param == "never-ready" ? std::string("NeverReady") : std::string("ExitsAtStart");
                         });

TEST_F(ControllerSession, WithoutSessionOnlyTheStateChanges) {
    auto ro = test::run_async(rt, ctl.set_read_only(true));
    ASSERT_TRUE(ro);
    EXPECT_TRUE(ro->read_only);
    auto audio = test::run_async(rt, ctl.set_audio_enabled(false));
    ASSERT_TRUE(audio);
    EXPECT_FALSE(audio->audio_enabled);
    auto d = test::run_async(rt, ctl.select_display(7));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->selected_display, 0u);
    EXPECT_EQ(d->displays.size(), 2u);

    ctl.snapshot_tx().send_modify(
        [](SessionSnapshot& s) { s.pending_request = state::PendingSessionRequest{"r1", "Sam", "sam@example.org"}; });
    auto off = test::run_async(rt, ctl.set_auto_accept(false));
    EXPECT_TRUE(off.pending_request);
    auto on = test::run_async(rt, ctl.set_auto_accept(true));
    EXPECT_TRUE(on.auto_accept);
    EXPECT_FALSE(on.pending_request);

    ctl.snapshot_tx().send_modify(
        [](SessionSnapshot& s) { s.pending_request = state::PendingSessionRequest{"r2", "Sam", "sam@example.org"}; });
    auto declined = test::run_async(rt, ctl.respond_session_request("other-id", false));
    EXPECT_FALSE(declined.pending_request);
    EXPECT_EQ(ctl.get_logs().front().summary, "Support-Anfrage abgelehnt");
    EXPECT_FALSE(ctl.get_logs().front().detail);

    ctl.push_chat_message({"c1", "supporter", "Sam", "Hallo", 1}, true);
    auto gone = test::run_async(rt, ctl.disconnect_viewers());
    EXPECT_EQ(gone.unread_chat_count, 0u);
    EXPECT_TRUE(ctl.get_chat_messages().empty());
    EXPECT_EQ(ctl.get_logs().front().summary, "Aktive Support-Verbindung getrennt");
    EXPECT_EQ(child_count(), 0);
}

TEST_F(ControllerSession, DecisionsAndDisconnectsReachTheRelay) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    (void)test::run_async(rt, ctl.respond_session_request("req-1", true));
    ASSERT_TRUE(relay->wait_for_control("session_decision", 1, 3s));
    EXPECT_EQ(ctl.get_logs().front().summary, "Support-Anfrage angenommen");
    (void)test::run_async(rt, ctl.disconnect_viewers());
    ASSERT_TRUE(relay->wait_for_control("disconnect_viewers", 1, 3s));
    (void)test::run_async(rt, ctl.set_auto_accept(true));
    bool decision_ok = false;
    for (const auto& m : relay->controls())
        if (auto* d = m.get_if<proto::msg::SessionDecision>()) decision_ok = d->request_id == "req-1" && d->accepted;
    EXPECT_TRUE(decision_ok);
}

TEST_F(ControllerSession, SupporterSwitchesQualityAndDisplayThroughTheRelay) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    proto::ControlMsg quality{proto::msg::SelectQuality{proto::QualityPreset::Balanced}};
    ASSERT_TRUE(relay->send(quality));
    ASSERT_TRUE(eventually([&] { return current_engine().quality == "balanced"; }, 10s));
    EXPECT_TRUE(eventually([&] { return ctl.snapshot().quality_preset == proto::QualityPreset::Balanced; }));

    // Index 7 of two displays falls back to display 0, which is shown already: nothing fails, no engine starts.
    proto::ControlMsg far{proto::msg::SelectDisplay{7}};
    ASSERT_TRUE(relay->send(far));
    proto::ControlMsg second{proto::msg::SelectDisplay{1}};
    ASSERT_TRUE(relay->send(second));
    ASSERT_TRUE(eventually([&] { return current_engine().display == 1; }, 10s));
    EXPECT_EQ(current_engine().instance, 3);
    EXPECT_TRUE(eventually([&] { return ctl.snapshot().selected_display == 1; }));
}

// A quality switch whose engine never gets ready takes the whole readiness wait; the relay connection is served
// all the while: heartbeats, chat lines and the customer's decisions pass.
TEST_F(ControllerSession, TunnelIsServedWhileTheSupervisorSwitchesQuality) {
    timings.telk.ready_limit = 6s;
    ctl = SupportController("https://relay.invalid", false, {}, options());
    set_script({"ok", "never-ready"});
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    proto::ControlMsg quality{proto::msg::SelectQuality{proto::QualityPreset::Balanced}};
    ASSERT_TRUE(relay->send(quality));
    // The switch holds the session: wait until the new engine has been asked for.
    ASSERT_TRUE(
        eventually([&] { return test::read_file(script_path.string() + ".instance").value_or("") == "2"; }));
    const auto switch_started = Clock::now();
    const auto heartbeats = relay->controls().size();
    proto::ControlMsg chat{proto::msg::Chat{{"c9", "supporter", "Sam", "Noch da?", 2}}};
    ASSERT_TRUE(relay->send(chat));
    EXPECT_TRUE(eventually([&] { return ctl.snapshot().unread_chat_count == 1; }, 4s));
    EXPECT_TRUE(relay->wait_until([&] { return relay->controls().size() >= heartbeats + 3; }, 4s));
    EXPECT_LT(Clock::now() - switch_started, 5s) << "the relay connection waited for the switch";

    ASSERT_TRUE(eventually([&] { return !logs_with("Qualitätswechsel auf Standard fehlgeschlagen").empty(); }, 10s));
    EXPECT_EQ(current_engine().instance, 1);
    EXPECT_EQ(ctl.snapshot().quality_preset, proto::QualityPreset::Sharp);
}

// Recovery ---------------------------------------------------------------------------------------------------------

struct CrashCase {
    std::string name;
    std::string fault;
    std::string summary;
    LogLevel level;
    std::string detail_start;
    friend void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }
};

class ControllerCrash : public ControllerSession, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(ControllerCrash, EngineIsReplacedAndTheSessionGoesOn) {
    set_script({GetParam().fault, "ok"});
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    ASSERT_TRUE(eventually([&] { return !logs_with("Bildschirmfreigabe automatisch wiederhergestellt").empty(); },
                           15s));
    const auto crash = logs_with(GetParam().summary);
    ASSERT_EQ(crash.size(), 1u);
    EXPECT_EQ(crash[0].level, GetParam().level);
    ASSERT_TRUE(crash[0].detail);
    EXPECT_THAT(*crash[0].detail, ::testing::StartsWith(GetParam().detail_start));
    EXPECT_EQ(logs_with("Bildschirmfreigabe automatisch wiederhergestellt")[0].detail, "Erfolgreich nach Versuch 1");
    EXPECT_FALSE(ctl.snapshot().last_error);
    EXPECT_EQ(current_engine().instance, 2);
    EXPECT_EQ(ctl.snapshot().phase, ConnectionPhase::Connected);
    EXPECT_EQ(relay->ws_connections(), 1u);
    EXPECT_TRUE(eventually([] { return child_count() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Exits, ControllerCrash,
    ::testing::Values(CrashCase{"DisplayAsleep", kCrashesSoon,
                                "Bildschirm im Ruhezustand – verbinde automatisch neu…", LogLevel::Warn,
                                "Prozess beendet (exit status: 101)\n"},
                      CrashCase{"Killed", "signal=9,exit-after=1500", "Bildschirmfreigabe unterbrochen – starte neu…",
                                LogLevel::Error, "Prozess beendet (signal: 9 (SIGKILL))"}),
    [](const ::testing::TestParamInfo<CrashCase>& p) { return p.param.name; });

TEST(ControllerClassify, ExitTexts) {
    telk_proc::TelkUnexpectedExit none;
    auto r = classify_telk_exit(none);
    EXPECT_EQ(r.summary, "Bildschirmfreigabe unterbrochen – starte neu…");
    EXPECT_EQ(r.level, LogLevel::Error);
    EXPECT_EQ(r.detail, "Prozess beendet (unbekannt)");

    telk_proc::TelkUnexpectedExit asleep{0, "x | DISPLAY went ASLEEP", ExitStatus::exited(1)};
    r = classify_telk_exit(asleep);
    EXPECT_EQ(r.level, LogLevel::Warn);
    EXPECT_EQ(r.detail, "Prozess beendet (exit status: 1)\nx | DISPLAY went ASLEEP");

    // Both words are needed.
    telk_proc::TelkUnexpectedExit only_display{0, "display lost", ExitStatus::exited(1)};
    EXPECT_EQ(classify_telk_exit(only_display).level, LogLevel::Error);
    telk_proc::TelkUnexpectedExit german{0, "Display: keine Displays gefunden", std::nullopt};
    EXPECT_EQ(classify_telk_exit(german).level, LogLevel::Warn);
}

// Every recovery attempt gets an engine that ends at start. Attempts are counted by the engine starts and failures
// the process traces, not by script lines: a start that fails before its engine reads the script (under load, for
// example) would shift every later line by one.
TEST_F(ControllerSession, RecoveryGivesUpAfterTwentyAttemptsWithOneEntry) {
    ASSERT_NO_FATAL_FAILURE(run_recovery_that_gives_up());
    const auto crashed = trace.starting_with("local telk exited unexpectedly");
    ASSERT_EQ(crashed.size(), 1u) << "engine ends seen: " << crash_details();
    const auto attempts = trace.starting_with("telk recovery attempt failed; retrying");
    ASSERT_EQ(attempts.size(), 20u);
    const auto engine_starts = trace.starting_with("starting local telk process");
    ASSERT_EQ(engine_starts.size(), 21u) << "the session's engine and one per attempt";

    // Each failed attempt's engine ended by itself and reported it: the reports that found room in the queue are
    // ignored by the supervisor once the recovery is over, the others were dropped when their engines were stopped.
    // Wait until all are accounted for: none may start another recovery.
    const auto ended_at_start = ended_at_start_count(attempts);
    EXPECT_TRUE(eventually([&] { return accounted_reports() >= ended_at_start; }, 10s));
    EXPECT_EQ(trace.starting_with("local telk exited unexpectedly").size(), 1u);
    EXPECT_EQ(trace.starting_with("starting local telk process").size(), 21u);

    const auto given_up = logs_with("Bildschirmfreigabe konnte nicht wiederhergestellt werden");
    ASSERT_EQ(given_up.size(), 1u);
    EXPECT_EQ(given_up[0].level, LogLevel::Error);
    EXPECT_THAT(given_up[0].detail.value_or(""), HasSubstr("telk wurde beim Start beendet (exit status: 3)"));
    EXPECT_THAT(attempts.back().text, HasSubstr("attempt=20 err=" + given_up[0].detail.value_or("")));
    EXPECT_EQ(logs_with("Bildschirm im Ruhezustand – verbinde automatisch neu…").size(), 1u);
    EXPECT_TRUE(logs_with("Bildschirmfreigabe automatisch wiederhergestellt").empty());
    const auto s = ctl.snapshot();
    EXPECT_EQ(s.last_error, "Bildschirmfreigabe konnte nicht wiederhergestellt werden");
    EXPECT_EQ(s.phase, ConnectionPhase::Connected);
    EXPECT_TRUE(eventually([] { return child_count() == 0; }));

    // The session still answers: a live change gets it an engine again (a fresh script: every engine is fine).
    set_script({"ok"});
    auto r = test::run_async(rt, ctl.set_read_only(true));
    ASSERT_TRUE(r) << r.error().full();
    const auto info = current_engine();
    EXPECT_EQ(info.instance, 1);
    EXPECT_TRUE(info.view_only);
}

// The exit reports of failed attempts fill the engine-exit queue while the recovery runs (the supervisor reads it only
// afterwards). The stop of each later failed engine must not wait for room in the queue until its grace time runs
// out; the reports of such engines are dropped. The current engine's crash still reaches the supervisor afterwards,
// behind the reports left in the queue.
TEST_F(ControllerSession, FailedRecoveryAttemptsAreStoppedWithoutWaitingTheGrace) {
    timings.recovery_attempts = 9;  // more than the queue holds
    timings.telk.shutdown_grace = 3s;
    ASSERT_NO_FATAL_FAILURE(run_recovery_that_gives_up());
    const auto attempts = trace.starting_with("telk recovery attempt failed; retrying");
    ASSERT_EQ(attempts.size(), 9u);
    const auto ended_at_start = ended_at_start_count(attempts);
    EXPECT_GT(ended_at_start, 4u) << "too few attempts filled the queue";
    EXPECT_TRUE(trace.starting_with("local telk did not confirm its end in time").empty())
        << "a failed engine's stop waited the grace time";
    EXPECT_TRUE(eventually([&] { return accounted_reports() >= ended_at_start; }, 10s));

    set_script({kCrashesSoon, "ok"});
    auto r = test::run_async(rt, ctl.set_read_only(true));
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(eventually([&] { return !logs_with("Bildschirmfreigabe automatisch wiederhergestellt").empty(); },
                           15s));
    EXPECT_EQ(trace.starting_with("local telk exited unexpectedly").size(), 2u);
    EXPECT_EQ(current_engine().instance, 2);
    EXPECT_TRUE(current_engine().view_only);
    EXPECT_FALSE(ctl.snapshot().last_error);
}

// The waits before the recovery attempts grow by one step up to the longest wait (3, 6, 9, 12, 12 ... s; here the
// same schedule with a shorter step). A wait runs from the crash report (the first) or the previous attempt's failure
// to the start of the next engine. Load only lengthens waits, so the checks are lower bounds and order; the one
// upper bound (the longest wait is not grown further) allows a whole step of delay.
TEST_F(ControllerSession, RecoveryWaitsGrowByOneStepUpToTheLongest) {
    const auto step = 400ms;
    timings.recovery_step = step;
    timings.recovery_max_wait = 4 * step;
    timings.recovery_attempts = 6;
    timings.telk.ready_limit = 20s;
    ctl = SupportController("https://relay.invalid", false, {}, options());
    set_script({kCrashesSoon, "exit=3"});
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually(
        [&] { return !logs_with("Bildschirmfreigabe konnte nicht wiederhergestellt werden").empty(); }, 60s));

    const auto crashed = trace.starting_with("local telk exited unexpectedly");
    ASSERT_EQ(crashed.size(), 1u);
    std::vector<Clock::time_point> starts;
    for (const auto& l : trace.starting_with("starting local telk process"))
        if (l.at > crashed[0].at) starts.push_back(l.at);
    const auto failures = trace.starting_with("telk recovery attempt failed; retrying");
    ASSERT_EQ(starts.size(), 6u);
    ASSERT_EQ(failures.size(), 6u);

    using Ms = std::chrono::milliseconds;
    std::vector<Ms> waits;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto from = i == 0 ? crashed[0].at : failures[i - 1].at;
        ASSERT_LT(from, starts[i]) << "attempt " << i + 1;
        waits.push_back(std::chrono::duration_cast<Ms>(starts[i] - from));
    }
    const std::vector<Ms> nominal{step, 2 * step, 3 * step, 4 * step, 4 * step, 4 * step};
    for (std::size_t i = 0; i < waits.size(); ++i)
        EXPECT_GE(waits[i], nominal[i]) << "wait before attempt " << i + 1;
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_LT(waits[i - 1], waits[i]) << "wait before attempt " << i + 1 << " did not grow";
    for (std::size_t i = 4; i < waits.size(); ++i)
        EXPECT_LT(waits[i], 5 * step) << "wait before attempt " << i + 1 << " grew past the longest";
}

// The session shares display 2; the list then changes twice at refreshes: to one that keeps it, then to one without it.
struct ShrinkCase {
    std::string name;
    int displays;  // at the start
    int kept;      // the list that keeps the shared display
    int shrunk;    // the list without it
    friend void PrintTo(const ShrinkCase& c, std::ostream* os) { *os << c.name; }
};

class ControllerShrinkingDisplays : public ControllerSession, public ::testing::WithParamInterface<ShrinkCase> {};

TEST_P(ControllerShrinkingDisplays, FallBackToDisplayZero) {
    const auto& c = GetParam();
    set_displays(c.displays);
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    // Refreshes that find nothing new send nothing to the relay.
    const auto count_updates = [&] {
        std::size_t n = 0;
        for (const auto& m : relay->controls()) n += m.is<proto::msg::UpdateDisplays>() ? 1 : 0;
        return n;
    };
    const auto updates = count_updates();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(count_updates(), updates);
    ASSERT_TRUE(test::run_async(rt, ctl.select_display(2)));
    ASSERT_EQ(current_engine().display, 2);

    // A display list change that keeps the shared display is only published.
    set_displays(c.kept);
    ASSERT_TRUE(eventually([&] { return ctl.snapshot().displays.size() == static_cast<std::size_t>(c.kept); }));
    EXPECT_EQ(current_engine().instance, 2);

    set_displays(c.shrunk);
    ASSERT_TRUE(eventually([&] { return current_engine().display == 0; }, 10s));
    const auto s = ctl.snapshot();
    EXPECT_EQ(s.selected_display, 0u);
    EXPECT_EQ(s.displays.size(), static_cast<std::size_t>(c.shrunk));
    EXPECT_EQ(current_engine().instance, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Refresh, ControllerShrinkingDisplays,
    ::testing::Values(ShrinkCase{"GrowsThenShrinksToOne", 3, 4, 1},
                      // The shared display is the list's last entry, and the list loses just that one.
                      ShrinkCase{"SharedLastEntryGoes", 4, 3, 2}),
    [](const ::testing::TestParamInfo<ShrinkCase>& p) { return p.param.name; });

TEST_F(ControllerSession, RecoveryStartsOnDisplayZeroWhenTheSharedDisplayWentAway) {
    timings.display_refresh = 1h;  // only the recovery looks at the list
    ctl = SupportController("https://relay.invalid", false, {}, options());
    set_script({"ok", kCrashesSoon, "ok"});
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    ASSERT_TRUE(test::run_async(rt, ctl.select_display(1)));
    set_displays(1);
    ASSERT_TRUE(eventually([&] { return !logs_with("Bildschirmfreigabe automatisch wiederhergestellt").empty(); },
                           15s));
    EXPECT_EQ(current_engine().display, 0);
    EXPECT_EQ(ctl.snapshot().selected_display, 0u);
    EXPECT_EQ(ctl.snapshot().displays.size(), 1u);
}

TEST_F(ControllerSession, StopDuringRecoveryEndsQuietly) {
    timings.recovery_step = 300ms;
    timings.recovery_max_wait = 300ms;
    timings.supervisor_stop_wait = 5s;  // an abort would show as a stop of 5 s
    ctl = SupportController("https://relay.invalid", false, {}, options());
    set_script({kCrashesSoon, "exit=3"});
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    ASSERT_TRUE(eventually(
        [&] { return !logs_with("Bildschirm im Ruhezustand – verbinde automatisch neu…").empty(); }, 10s));
    // Inside the attempts: the first replacement engine has been asked for.
    ASSERT_TRUE(eventually(
        [&] { return std::atoi(test::read_file(script_path.string() + ".instance").value_or("0").c_str()) >= 2; },
        10s));
    const auto logs_before = ctl.get_logs().size();
    const auto t0 = Clock::now();
    stop();
    EXPECT_LT(Clock::now() - t0, 4s) << "the supervisor had to be aborted";
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(ctl.get_logs().size(), logs_before);
    EXPECT_EQ(ctl.snapshot().phase, ConnectionPhase::Stopped);
    EXPECT_TRUE(eventually([] { return child_count() == 0; }));
}

// The relay ends the session while a recovery runs (its wait, or an engine start that never gets ready): the recovery
// ends with the tunnel, no further engine is started, nothing is reported recovered after the phase reads "stopped",
// and the supervisor takes the session down at once instead of after the recovery.
struct TerminateCase {
    std::string name;
    std::vector<std::string> script;
    std::chrono::milliseconds recovery_step;
    int engines_started;  // the relay ends the session once this many engines were started
    friend void PrintTo(const TerminateCase& c, std::ostream* os) { *os << c.name; }
};

class ControllerTerminatedDuringRecovery : public ControllerSession,
                                           public ::testing::WithParamInterface<TerminateCase> {};

TEST_P(ControllerTerminatedDuringRecovery, RecoveryEndsWithTheTunnel) {
    timings.recovery_step = GetParam().recovery_step;
    timings.recovery_max_wait = GetParam().recovery_step;
    timings.telk.ready_limit = 20s;  // how long a replacement that never gets ready would hold the recovery
    ctl = SupportController("https://relay.invalid", false, {}, options());
    set_script(GetParam().script);
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_phase(ConnectionPhase::Connected));
    ASSERT_TRUE(eventually(
        [&] { return !logs_with("Bildschirm im Ruhezustand – verbinde automatisch neu…").empty(); }, 10s));
    ASSERT_TRUE(eventually([&] { return instances() >= GetParam().engines_started; }, 10s));

    proto::ControlMsg terminate{proto::msg::Terminate{"Sitzung beendet"}};
    ASSERT_TRUE(relay->send(terminate));
    ASSERT_TRUE(wait_phase(ConnectionPhase::Stopped));
    // The supervisor has taken its session out, so its recovery is over (it serves one source at a time).
    EXPECT_TRUE(eventually([&] { return !endpoint(); }, 10s));
    EXPECT_TRUE(eventually([] { return child_count() == 0; }));
    EXPECT_EQ(instances(), GetParam().engines_started);
    EXPECT_TRUE(logs_with("Bildschirmfreigabe automatisch wiederhergestellt").empty());
    EXPECT_EQ(ctl.snapshot().phase, ConnectionPhase::Stopped);
    EXPECT_EQ(ctl.snapshot().last_error, "Verbindung vom Server beendet");
}

INSTANTIATE_TEST_SUITE_P(
    Recoveries, ControllerTerminatedDuringRecovery,
    ::testing::Values(TerminateCase{"DuringTheWait", {kCrashesSoon, "ok"}, std::chrono::hours(1), 1},
                      TerminateCase{"DuringTheEngineStart", {kCrashesSoon, "never-ready", "ok"}, 30ms, 2}),
    [](const ::testing::TestParamInfo<TerminateCase>& p) { return p.param.name; });

// Concurrency ------------------------------------------------------------------------------------------------------

TEST_F(ControllerSession, StressConcurrentStartStopAndSwaps) {
    timings.tunnel.close_session_pause = 5ms;
    ctl = SupportController("https://relay.invalid", false, {}, options());
#if defined(__SANITIZE_THREAD__)
    const int cycles = 60;
#else
    const int cycles = kSlowBuild ? 100 : 200;
#endif
    std::size_t fds_after_warmup = 0;
    for (int i = 0; i < cycles; ++i) {
        std::vector<std::future<void>> ops;
        auto launch = [&](asio::awaitable<void> op) {
            ops.push_back(asio::co_spawn(asio::make_strand(rt.executor()), std::move(op), asio::use_future));
        };
        SupportController handle = ctl;
        const std::string relay_url = relay->http_url();
        launch([](SupportController c, std::string url) -> asio::awaitable<void> {
            SessionStart what{.relay_url = std::move(url), .telk_bin = kStandin};
            (void)co_await c.start(std::move(what));
        }(handle, relay_url));
        launch([](SupportController c, bool ro) -> asio::awaitable<void> {
            (void)co_await c.set_read_only(ro);
        }(handle, i % 2 == 0));
        if (i % 3 == 0) {
            launch([](SupportController c) -> asio::awaitable<void> { co_await c.stop(); }(handle));
        } else if (i % 3 == 1) {
            launch([](SupportController c) -> asio::awaitable<void> { (void)co_await c.select_display(1); }(handle));
        } else {
            launch([](SupportController c) -> asio::awaitable<void> {
                SessionStart what{.relay_url = "ftp://127.0.0.1/", .telk_bin = kStandin, .read_only = true};
                (void)co_await c.start(std::move(what));
            }(handle));
        }
        for (auto& f : ops) ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "deadlock in cycle " << i;
        for (auto& f : ops) f.get();
        // A session whose tunnel failed stops its engine on its own, shortly after.
        EXPECT_TRUE(eventually([] { return child_count() <= 1; }, 5s)) << "cycle " << i;
        if (i == 4) {
            stop();
            ASSERT_TRUE(eventually([] { return child_count() == 0; }));
            fds_after_warmup = open_fd_count();
        }
    }
    stop();
    EXPECT_TRUE(eventually([] { return child_count() == 0; }));
    EXPECT_FALSE(endpoint());
    // Relay connections and engine pipes of ended sessions are all closed.
    EXPECT_TRUE(eventually([&] { return open_fd_count() <= fds_after_warmup + 4; }, 10s))
        << open_fd_count() << " descriptors open, " << fds_after_warmup << " after warm-up";
}

}  // namespace
}  // namespace quirn::controller
