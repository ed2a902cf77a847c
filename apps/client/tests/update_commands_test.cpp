// check_update_now through the dispatcher, against a scripted update check: the states it shows, what it keeps of a
// found update, its log entry and answer on failure, and its silence during an install.
#include "app_test_support.hpp"

#include "quirn/app/update_commands.hpp"
#include "quirn/base/json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>

namespace quirn::app {
namespace {

using test::AppFixture;
using ::testing::HasSubstr;

// Every field but the version and notes is fixed, so two calls with the same arguments give equal
// records and whole stored updates can be compared with EXPECT_EQ.
AvailableUpdate update_to(std::string version, std::string notes) {
    AvailableUpdate u;
    u.latest_version = std::move(version);
    u.notes = std::move(notes);
    u.download_url = "https://relay.test/dl/Quirn.zip";
    u.filename = "Quirn.zip";
    u.sha256 = "ab";
    u.size = 7;
    return u;
}

// What the scripted check answers next, and the relay URLs it was asked with.
struct ScriptedCheck {
    // Guards both fields, since the check coroutine runs on the runtime's executor while the test
    // thread scripts answers and reads the asked URLs.
    std::mutex mutex;
    // Starts as a successful "nothing newer" (a value holding nullopt), which is what tests that
    // script no answer get.
    Result<std::optional<AvailableUpdate>> next{boost::system::in_place_value, std::nullopt};
    std::vector<std::string> relay_urls;

    void answer(Result<std::optional<AvailableUpdate>> r) {
        std::lock_guard lock(mutex);
        next = std::move(r);
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex);
        return relay_urls;
    }
};

class CheckUpdateNow : public AppFixture {
protected:
    void SetUp() override {
        auto o = options();
        // Holds its own shared_ptr to the script, records each relay URL it is asked with and
        // returns a copy of `next`. The answer is not consumed, so every later check gets the same
        // one until the test changes it.
        o.check_for_update = [s = script_](std::string relay_url)
            -> boost::asio::awaitable<Result<std::optional<AvailableUpdate>>> {
            std::lock_guard lock(s->mutex);
            s->relay_urls.push_back(std::move(relay_url));
            co_return s->next;
        };
        make_app(std::move(o));
        // Attached to the shell, as the page sees it; the session started by the setup fails (no engine here) and
        // the tests go on once it has.
        ASSERT_TRUE(app_->setup(shell_));
        // The session that setup starts has no engine and ends in Error. Clearing the logs after
        // that keeps its entries out of each test's log assertions.
        ASSERT_TRUE(shell_.wait_for([&] { return controller_.snapshot().phase == state::ConnectionPhase::Error; }));
        controller_.clear_logs();
    }

    // Runs the updater's coroutine on the runtime's executor and blocks on the future, so the test
    // reads the kept update from outside that executor.
    std::optional<AvailableUpdate> stored() {
        return boost::asio::co_spawn(runtime_.executor(), rt_.updater.available(), boost::asio::use_future).get();
    }
    void store(AvailableUpdate u) {
        boost::asio::co_spawn(runtime_.executor(), rt_.updater.store_available(std::move(u)), boost::asio::use_future)
            .get();
    }
    // Decodes the phase of every update-state event in emission order. An event without a phase,
    // or with one that read reports an error for, fails the test and is still counted with a
    // default phase.
    std::vector<UpdatePhase> phases() {
        std::vector<UpdatePhase> out;
        for (const auto& e : shell_.events_named("update-state")) {
            auto s = json::parse(e.payload);
            EXPECT_TRUE(s);
            if (!s) continue;
            const json::Value* phase = s->find("phase");
            UpdatePhase p{};
            EXPECT_TRUE(phase && !json::Codec<UpdatePhase>::read(*phase, p)) << e.payload;
            out.push_back(p);
        }
        return out;
    }
    // Gives an empty string when no update-state event was sent, which never equals a JSON answer.
    std::string last_event() {
        auto events = shell_.events_named("update-state");
        return events.empty() ? std::string() : events.back().payload;
    }

    std::shared_ptr<ScriptedCheck> script_ = std::make_shared<ScriptedCheck>();
};

struct FoundCase {
    const char* name;
    std::string notes;
    // nullopt where the shown state is expected to carry no notes.
    std::optional<std::string> shown;  // the record's notes
};

class CheckUpdateNowFound : public CheckUpdateNow, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(CheckUpdateNowFound, OffersTheUpdateAndKeepsIt) {
    const FoundCase& c = GetParam();
    // An earlier find for an older version, which the new result must replace.
    store(update_to("0.5.9", "older find"));
    script_->answer(Result<std::optional<AvailableUpdate>>(boost::system::in_place_value, update_to("0.6.0", c.notes)));

    auto a = answer("check_update_now");
    ASSERT_TRUE(a.ok) << a.payload;
    UpdateState expected = idle_update_state();
    expected.phase = UpdatePhase::Available;
    expected.latest_version = "0.6.0";
    expected.notes = c.shown;
    EXPECT_EQ(a.payload, json::write(expected));
    EXPECT_EQ(last_event(), a.payload);
    EXPECT_EQ(phases(), (std::vector{UpdatePhase::Checking, UpdatePhase::Available}));
    EXPECT_EQ(stored(), update_to("0.6.0", c.notes));  // the notes are kept whole for the install
    // The check asks the update server of the session's relay, also without a running session.
    EXPECT_EQ(script_->asked(), std::vector<std::string>{controller_.snapshot().relay_url});
    EXPECT_TRUE(controller_.get_logs().empty());
}

// Notes with visible text are shown verbatim with their surrounding blanks, while notes of only
// whitespace or nothing are shown as none. The stored record keeps the original notes in every
// case.
INSTANTIATE_TEST_SUITE_P(Notes, CheckUpdateNowFound,
                         ::testing::Values(FoundCase{"WithText", "  Neu:\n- schneller \n", "  Neu:\n- schneller \n"},
                                           FoundCase{"BlanksAndLineBreaksOnly", " \n\t \r\n", std::nullopt},
                                           FoundCase{"Empty", "", std::nullopt}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CheckUpdateNow, NothingNewerDropsTheStoredUpdate) {
    store(update_to("0.6.0", "Neu"));
    auto a = answer("check_update_now");
    ASSERT_TRUE(a.ok) << a.payload;
    UpdateState expected = idle_update_state();
    expected.phase = UpdatePhase::UpToDate;
    EXPECT_EQ(a.payload, json::write(expected));
    EXPECT_EQ(phases(), (std::vector{UpdatePhase::Checking, UpdatePhase::UpToDate}));
    EXPECT_FALSE(stored().has_value());
}

TEST_F(CheckUpdateNow, FailureIsShownLoggedAndAnsweredWithItsOutermostMessage) {
    store(update_to("0.6.0", "Neu"));
    // The scripted error carries a cause ("connection refused") under a context. The answer, the
    // state and the log detail all use only the outer context.
    script_->answer(Error("connection refused").context("Update-Server nicht erreichbar"));

    auto a = answer("check_update_now");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "Update-Server nicht erreichbar");
    EXPECT_EQ(phases(), (std::vector{UpdatePhase::Checking, UpdatePhase::Error}));
    UpdateState expected = idle_update_state();
    expected.phase = UpdatePhase::Error;
    expected.error = "Update-Server nicht erreichbar";
    EXPECT_EQ(last_event(), json::write(expected));
    // The error stays the current state, so a later get_update_state answers the same JSON the
    // event carried.
    EXPECT_EQ(answer("get_update_state").payload, json::write(expected));

    const auto logs = controller_.get_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, state::LogLevel::Warn);
    EXPECT_EQ(logs[0].summary, "Update-Prüfung fehlgeschlagen");
    EXPECT_EQ(logs[0].detail, "Update-Server nicht erreichbar");
    // A failed check keeps what an earlier one found.
    EXPECT_EQ(stored(), update_to("0.6.0", "Neu"));
}

// The state is set through a sink that drops the event, so the shell has seen no update-state
// event before the command runs. Together with the installing flag, this shows the command answers
// the current state without checking or emitting.
TEST_F(CheckUpdateNow, DuringAnInstallAnswersTheCurrentStateAlone) {
    UpdateState installing = idle_update_state();
    installing.phase = UpdatePhase::Installing;
    installing.latest_version = "0.6.0";
    installing.progress_percent = 100;
    rt_.updater.set_and_emit([](std::string_view, std::string) {}, installing);
    rt_.updater.installing().store(true);

    auto a = answer("check_update_now");
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, json::write(installing));
    EXPECT_EQ(shell_.count("update-state"), 0u);
    EXPECT_TRUE(script_->asked().empty());
    EXPECT_TRUE(controller_.get_logs().empty());
}

// No worker endpoint is published here, so the check still runs in process against the
// controller's relay. With the script's default "nothing newer" answer it reports up_to_date and
// writes no log entry.
TEST_F(CheckUpdateNow, ServiceModeWithoutWorkerChecksTheInProcessRelaySilently) {
    rt_.service_mode->store(true);
    auto a = answer("check_update_now");
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_THAT(a.payload, HasSubstr(R"("phase":"up_to_date")"));
    EXPECT_EQ(script_->asked(), std::vector<std::string>{controller_.snapshot().relay_url});
    EXPECT_TRUE(controller_.get_logs().empty());
}

}  // namespace
}  // namespace quirn::app
