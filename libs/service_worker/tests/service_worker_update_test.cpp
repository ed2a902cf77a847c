// The worker's update routine against the stand-in relay's update server (a signed manifest and its faults) with a
// session on the stand-in engine: the log entries of each outcome, whether the session was interrupted (without telling
// the relay) and started again with the values it had before, and a failed version that periodic runs leave alone.
// The download and the replacement are scripted.
#include "quirn/service_worker/service_worker_update.hpp"

#include "quirn/base/async/runtime.hpp"
#include "quirn/base/version.hpp"
#include "quirn/host/device.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/service/win_service.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/session_timings.hpp"
#include "quirn/testing/support.hpp"
#include "quirn/update_signing/update_signing.hpp"
#include "quirn/updater/check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quirn::service_worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay_standin::HttpAnswer;
using state::ConnectionPhase;
using state::LogLevel;

// Path of the engine binary used for every session in these tests.
const std::string kStandin = QUIRN_TELK_STANDIN;

// Builds a manifest for `version`, signed with the test key; signing errors throw and fail the
// test. The artifact's hash and size are never checked here, because steps() scripts the download.
std::string signed_manifest(const std::string& version) {
    const std::string payload = R"({"version":")" + version +
                                R"(","artifacts":{"macos-arm64":{"filename":"Quirn.zip","url":"/dl/Quirn.zip",)"
                                R"("sha256":"ab12","size":7}}})";
    auto pair = update_signing::test_key_pair();
    if (!pair) throw std::runtime_error(pair.error().full());
    auto body = update_signing::sign_manifest(payload, pair->private_key_pem);
    if (!body) throw std::runtime_error(body.error().full());
    return *body;
}

// A log entry in comparable form; PrintTo prints the level as a number on a mismatch.
struct Entry {
    LogLevel level;
    std::string summary;
    std::optional<std::string> detail;
    friend bool operator==(const Entry&, const Entry&) = default;
    friend void PrintTo(const Entry& e, std::ostream* os) {
        *os << static_cast<int>(e.level) << " " << e.summary << " | " << e.detail.value_or("<none>");
    }
};

// A controller on rt_ with fast timings, plus relay_. memory_ is shared by every run() of one
// test, which lets the periodic runs remember a failed version.
class WorkerUpdate : public ::testing::Test {
protected:
    WorkerUpdate() {
        device::set_device_id_override("worker-update-test-device");
        relay_ = std::move(relay_standin::RelayStandin::start().value());
    }
    void SetUp() override {
        ASSERT_TRUE(update_signing::built_in_key_is_test_key()) << "the tests need the build folder's test key";
    }
    ~WorkerUpdate() override {
        // The controller's session is stopped while the runtime still runs.
        test::run_async(rt_, ctl_.stop());
        rt_.stop();
    }

    // The real check against the session's relay; download and replacement as the test sets them.
    UpdateSteps steps() {
        UpdateSteps s;
        // The check really talks to the given relay URL over the runtime's blocking pool.
        s.check = [this](std::string relay_url) { return updater::check_for_update(std::move(relay_url), rt_.blocking_pool()); };
        s.check_install_location_writable = [this]() -> Result<std::filesystem::path> {
            if (probe_throws) throw std::runtime_error("probe broke");
            if (probe_error) return Error(*probe_error);
            return Result<std::filesystem::path>(boost::system::in_place_value, "/Applications/Quirn Support.app");
        };
        s.download_and_stage = [this](updater::AvailableUpdate update) -> asio::awaitable<Result<updater::PreparedUpdate>> {
            // Counts each download, so tests can tell when a run got past the check.
            ++downloads;
            // Changes auto_accept during the download, which shows that the restarted session uses
            // the values from before it.
            if (change_during_download) (void)co_await ctl_.set_auto_accept(true);
            if (download_error) co_return Error(*download_error);
            co_return updater::PreparedUpdate{update.latest_version, "/tmp/work", "/tmp/work/Quirn Support.app"};
        };
        s.apply_service_binary_update = [this](const std::filesystem::path& staged) -> Result<void> {
            // Without a scripted `apply`, the real replacement runs, which on this platform fails
            // with the "only under Windows" error.
            if (apply) return apply(staged);
            return win_service::apply_service_binary_update(staged);
        };
        return s;
    }

    // Blocks until the routine ends. memory_ carries what earlier runs learned into this one.
    void run(UpdateReason reason = UpdateReason::Requested) {
        test::run_async(rt_, perform_service_worker_update(ctl_, kStandin, steps(), &rt_.blocking_pool(), reason,
                                                           memory_));
    }
    void start_session() {
        auto started = test::run_async(rt_, ctl_.start({.relay_url = relay_->http_url(),
                                                        .telk_bin = kStandin,
                                                        .read_only = true,
                                                        .audio_enabled = false}));
        ASSERT_TRUE(started) << started.error().full();
        ASSERT_TRUE(test::eventually([&] { return ctl_.snapshot().phase == ConnectionPhase::Connected; }, 10s));
    }
    // The routine's own entries ("Dienst..."), oldest first.
    std::vector<Entry> entries() {
        std::vector<Entry> out;
        for (const auto& e : ctl_.get_logs())
            if (e.summary.starts_with("Dienst")) out.insert(out.begin(), Entry{e.level, e.summary, e.detail});
        return out;
    }
    bool relay_told_close() {
        for (const auto& m : relay_->controls())
            if (m.is<proto::msg::CloseSession>()) return true;
        return false;
    }

public:
    // What the scripted steps do; the cases set them.
    std::optional<std::string> probe_error;
    bool probe_throws = false;
    std::optional<std::string> download_error;
    std::function<Result<void>(const std::filesystem::path&)> apply;
    bool change_during_download = false;
    // Atomic because the download coroutine increments it on runtime threads while the test reads
    // it.
    std::atomic<int> downloads{0};

protected:
    async::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    std::unique_ptr<relay_standin::RelayStandin> relay_;
    // ControllerOptions are built by a lambda that is called at once. start_session() gives the
    // relay_ URL explicitly in each start.
    controller::SupportController ctl_{"https://relay.invalid", true, std::vector<proto::DisplayInfo>{}, [this] {
                                           controller::ControllerOptions o;
                                           o.blocking_pool = &rt_.blocking_pool();
                                           o.timings = test::fast_session_timings();
                                           return o;
                                       }()};
    std::shared_ptr<UpdateMemory> memory_ = std::make_shared<UpdateMemory>();
};

// One outcome of the routine: how to arrange it, the "Dienst" entries it logs, and what happens to
// the session. `interrupted` means stopped without telling the relay, and `restarted` means
// started again afterwards.
struct Outcome {
    const char* name;
    std::function<void(WorkerUpdate&, relay_standin::RelayStandin&)> arrange;
    std::function<std::vector<Entry>(const std::string& relay)> expected;
    bool interrupted;  // stopped without telling the relay
    bool restarted;    // and started again
};
void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }

Entry loading(const std::string& relay) {
    return {LogLevel::Info, "Dienst-Update auf v9.9.9 wird geladen", "Quelle: " + relay + "/dl/Quirn.zip"};
}

class WorkerUpdateOutcomes : public WorkerUpdate, public ::testing::WithParamInterface<Outcome> {};

// A session that was not interrupted keeps its single register and stays Connected. An interrupted
// and restarted session registers a second time with its old values; otherwise it stays Stopped.
TEST_P(WorkerUpdateOutcomes, LogsAndTreatsTheSessionAsTheOutcomeSays) {
    const Outcome& c = GetParam();
    start_session();
    c.arrange(*this, *relay_);
    run();
    EXPECT_EQ(entries(), c.expected(relay_->http_url()));
    EXPECT_FALSE(relay_told_close()) << "the relay is never told that the session ends";
    if (!c.interrupted) {
        EXPECT_EQ(relay_->registers().size(), 1u);
        EXPECT_EQ(ctl_.snapshot().phase, ConnectionPhase::Connected);
    } else if (c.restarted) {
        ASSERT_TRUE(relay_->wait_until([&] { return relay_->registers().size() == 2; }, 10s));
        ASSERT_TRUE(test::eventually([&] { return ctl_.snapshot().phase == ConnectionPhase::Connected; }, 10s));
        const state::SessionSnapshot s = ctl_.snapshot();
        EXPECT_EQ(s.relay_url, relay_->http_url());
        EXPECT_TRUE(s.read_only);
        // In ReplacementFailsOnThisPlatform, auto_accept was set during the download, yet the
        // restart uses the earlier false.
        EXPECT_FALSE(s.auto_accept) << "the values from before the download";
        EXPECT_FALSE(s.audio_enabled);
        EXPECT_TRUE(relay_->registers()[1].read_only);
    } else {
        EXPECT_EQ(ctl_.snapshot().phase, ConnectionPhase::Stopped);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, WorkerUpdateOutcomes,
    ::testing::Values(
        Outcome{"CheckFails",
                [](WorkerUpdate&, relay_standin::RelayStandin& r) {
                    HttpAnswer a;
                    a.status = 500;
                    r.set_http_answer(relay_standin::kUpdatePath, a);
                },
                [](const std::string&) {
                    // Answering 500 at the update path makes the check fail, which is logged as a
                    // warning; the session is untouched.
                    return std::vector<Entry>{{LogLevel::Warn, "Dienst-Update-Prüfung fehlgeschlagen",
                                               "Update-Abfrage fehlgeschlagen (HTTP 500 Internal Server Error)"}};
                },
                false, false},
        Outcome{"NoManifest", [](WorkerUpdate&, relay_standin::RelayStandin&) {},
                [](const std::string&) {
                    return std::vector<Entry>{{LogLevel::Info, "Dienst ist bereits aktuell", std::nullopt}};
                },
                false, false},
        Outcome{"SameVersion",
                [](WorkerUpdate&, relay_standin::RelayStandin& r) {
                    r.set_update_manifest(signed_manifest(std::string(version::kVersion)));
                },
                [](const std::string&) {
                    return std::vector<Entry>{{LogLevel::Info, "Dienst ist bereits aktuell", std::nullopt}};
                },
                false, false},
        Outcome{"ProbeFails",
                [](WorkerUpdate& test, relay_standin::RelayStandin& r) {
                    r.set_update_manifest(signed_manifest("9.9.9"));
                    // The probe fails after the loading entry and before any download, so the
                    // session goes on.
                    test.probe_error = "Installationsordner nicht beschreibbar";
                },
                [](const std::string& relay) {
                    return std::vector<Entry>{loading(relay), {LogLevel::Error, "Dienst-Update auf v9.9.9 fehlgeschlagen",
                                                               "Installationsordner nicht beschreibbar"}};
                },
                false, false},
        Outcome{"ProbeThrows",
                [](WorkerUpdate& test, relay_standin::RelayStandin& r) {
                    r.set_update_manifest(signed_manifest("9.9.9"));
                    test.probe_throws = true;
                },
                [](const std::string& relay) {
                    return std::vector<Entry>{loading(relay),
                                              {LogLevel::Error, "Dienst-Update auf v9.9.9 fehlgeschlagen",
                                               "Interner Update-Fehler: probe broke"}};
                },
                false, false},
        Outcome{"DownloadFails",
                [](WorkerUpdate& test, relay_standin::RelayStandin& r) {
                    r.set_update_manifest(signed_manifest("9.9.9"));
                    test.download_error = "Prüfsumme stimmt nicht";
                },
                [](const std::string& relay) {
                    return std::vector<Entry>{loading(relay), {LogLevel::Error, "Dienst-Update auf v9.9.9 fehlgeschlagen",
                                                               "Prüfsumme stimmt nicht"}};
                },
                false, false},
        Outcome{"ReplacementFailsOnThisPlatform",
                [](WorkerUpdate& test, relay_standin::RelayStandin& r) {
                    r.set_update_manifest(signed_manifest("9.9.9"));
                    test.change_during_download = true;
                },
                [](const std::string& relay) {
                    return std::vector<Entry>{loading(relay),
                                              {LogLevel::Error, "Dienst-Update v9.9.9 konnte nicht installiert werden",
                                               "Service-Update ist nur unter Windows verfügbar."}};
                },
                true, true},
        Outcome{"ReplacementTaskFails",
                [](WorkerUpdate& test, relay_standin::RelayStandin& r) {
                    r.set_update_manifest(signed_manifest("9.9.9"));
                    // A throwing replacement is caught and logged with the internal-error prefix,
                    // and the session is restarted.
                    test.apply = [](const std::filesystem::path&) -> Result<void> { throw std::runtime_error("boom"); };
                },
                [](const std::string& relay) {
                    return std::vector<Entry>{loading(relay),
                                              {LogLevel::Error, "Dienst-Update v9.9.9 konnte nicht installiert werden",
                                               "Interner Update-Fehler: boom"}};
                },
                true, true},
        Outcome{"ReplacementSucceeds",
                [](WorkerUpdate& test, relay_standin::RelayStandin& r) {
                    r.set_update_manifest(signed_manifest("9.9.9"));
                    test.apply = [](const std::filesystem::path&) -> Result<void> { return ok(); };
                },
                [](const std::string& relay) { return std::vector<Entry>{loading(relay)}; }, true, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(WorkerUpdate, UnreachableServerIsAWarning) {
    // A port from free_port with nothing listening makes the check fail as unreachable; no session
    // was started, so the phase stays Idle.
    ctl_ = controller::SupportController("http://127.0.0.1:" + std::to_string(test::free_port()), true,
                                         std::vector<proto::DisplayInfo>{});
    run();
    EXPECT_EQ(entries(), (std::vector<Entry>{{LogLevel::Warn, "Dienst-Update-Prüfung fehlgeschlagen",
                                               "Update-Server nicht erreichbar"}}));
    EXPECT_EQ(ctl_.snapshot().phase, ConnectionPhase::Idle);
}

// No session runs before the update, yet a failed replacement starts one; it registers as not
// read-only.
TEST_F(WorkerUpdate, WithoutASessionAFailedReplacementStartsOne) {
    ctl_ = controller::SupportController(relay_->http_url(), false, std::vector<proto::DisplayInfo>{}, [this] {
        controller::ControllerOptions o;
        o.blocking_pool = &rt_.blocking_pool();
        o.timings = test::fast_session_timings();
        return o;
    }());
    relay_->set_update_manifest(signed_manifest("9.9.9"));
    run();
    ASSERT_TRUE(relay_->wait_until([&] { return relay_->registers().size() == 1; }, 10s));
    EXPECT_FALSE(relay_->registers()[0].read_only);
    EXPECT_EQ(entries().back().summary, "Dienst-Update v9.9.9 konnte nicht installiert werden");
}

// Periodic runs leave a version whose installation failed alone (one check each, nothing downloaded, the session not
// interrupted); a request runs the whole routine again, and a newer version is taken up again.
TEST_F(WorkerUpdate, PeriodicRunsDoNotRepeatAFailedVersion) {
    start_session();
    relay_->set_update_manifest(signed_manifest("9.9.9"));
    // The first periodic run downloads 9.9.9, fails to install it, and restarts the session, which
    // gives the second register.
    run(UpdateReason::Periodic);
    ASSERT_EQ(downloads, 1);
    ASSERT_TRUE(relay_->wait_until([&] { return relay_->registers().size() == 2; }, 10s));
    const std::size_t logged = entries().size();

    // memory_ now holds the failed 9.9.9, so these periodic runs stop after their check: no
    // download, no entry, and no interruption.
    run(UpdateReason::Periodic);
    run(UpdateReason::Periodic);
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(entries().size(), logged) << "nothing new in the session log";
    EXPECT_EQ(relay_->registers().size(), 2u) << "the session was not interrupted";
    std::size_t checks = 0;
    for (const auto& r : relay_->http_requests()) checks += r.target == relay_standin::kUpdatePath ? 1 : 0;
    // One check per periodic run, for 3 update-path requests in all.
    EXPECT_EQ(checks, 3u) << "every run still checks";

    // A requested run ignores the remembered failure: it downloads again and restarts the session,
    // which gives the third register.
    run(UpdateReason::Requested);
    EXPECT_EQ(downloads, 2);
    ASSERT_TRUE(relay_->wait_until([&] { return relay_->registers().size() == 3; }, 10s));

    relay_->set_update_manifest(signed_manifest("9.9.10"));
    // 9.9.10 is not the remembered version, so a periodic run takes it up and downloads it.
    run(UpdateReason::Periodic);
    EXPECT_EQ(downloads, 3);
    EXPECT_EQ(entries().back().summary, "Dienst-Update v9.9.10 konnte nicht installiert werden");
}

}  // namespace
}  // namespace quirn::service_worker
