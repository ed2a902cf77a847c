/*
 * Tests of the update-state record and its handle: the JSON form with six keys in a fixed order
 * and null for each unset optional, and the record built at startup from an optional
 * just-installed version. UpdaterHandle copies share one stored record; set_and_emit stores a
 * record and then emits it as an "update-state" event. dismiss_update_notice resets to idle and
 * emits only for the UpToDate, Updated and Error phases, and otherwise leaves both record and sink
 * untouched. The last test drives the available-update slot's coroutines on a runtime and reads
 * their outcome through a promise.
 */
#include "quirn/app/updater_state.hpp"

#include "quirn/base/async/runtime.hpp"
#include "quirn/base/async/task.hpp"

#include <gtest/gtest.h>

#include <future>

namespace quirn::app {
namespace {

// Records each emitted event name and payload so that tests can check how many events came and
// what they carried; the returned EventSink captures this, so the Sink must outlive every call to
// it.
struct Sink {
    std::vector<std::pair<std::string, std::string>> events;
    EventSink fn() {
        return [this](std::string_view e, std::string p) { events.emplace_back(std::string(e), std::move(p)); };
    }
};

// The expected strings fix the key order and show that unset optionals are written as null rather
// than left out; a default-constructed UpdateState writes the same current_version as the idle
// record.
TEST(UpdateState, JsonFormHasSixKeysInOrderWithNulls) {
    EXPECT_EQ(json::write(idle_update_state()),
              R"({"phase":"idle","current_version":"0.5.2","latest_version":null,"notes":null,"progress_percent":0,"error":null})");
    UpdateState s;
    s.phase = UpdatePhase::UpToDate;
    s.error = "x";
    s.progress_percent = 100;
    EXPECT_EQ(json::write(s),
              R"({"phase":"up_to_date","current_version":"0.5.2","latest_version":null,"notes":null,"progress_percent":100,"error":"x"})");
}

TEST(UpdateState, StartRecordAfterAnUpdate) {
    // Without a version the start record equals the idle record; with one it is Updated at 100
    // percent, and the version string is kept exactly as given, leading space included.
    EXPECT_EQ(start_update_state(std::nullopt), idle_update_state());
    const UpdateState s = start_update_state(std::string(" 0.6.0-rc1"));
    EXPECT_EQ(s.phase, UpdatePhase::Updated);
    EXPECT_EQ(s.latest_version, std::optional<std::string>(" 0.6.0-rc1"));
    EXPECT_EQ(s.progress_percent, 100);
    EXPECT_EQ(s.current_version, "0.5.2");
    EXPECT_FALSE(s.notes);
    EXPECT_FALSE(s.error);
}

TEST(UpdaterHandle, SetAndEmitStoresThenEmitsAndCopiesShare) {
    UpdaterHandle h;
    // The copy is taken before anything is stored, so reading the new record through it shows that
    // copies share state rather than each holding its own.
    UpdaterHandle copy = h;
    Sink sink;
    UpdateState s;
    s.phase = UpdatePhase::Downloading;
    s.progress_percent = 40;
    h.set_and_emit(sink.fn(), s);
    EXPECT_EQ(copy.snapshot(), s);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "update-state");
    EXPECT_EQ(sink.events[0].second, json::write(s));

    // An emission that goes nowhere still stores the record.
    s.phase = UpdatePhase::Installing;
    // A default-constructed EventSink stands for an emission with no receiver; the store must
    // still happen.
    h.set_and_emit(EventSink{}, s);
    EXPECT_EQ(copy.snapshot().phase, UpdatePhase::Installing);
}

struct DismissCase {
    const char* name;
    // Lets gtest print a failing case by its name instead of its raw bytes.
    friend void PrintTo(const DismissCase& c, std::ostream* os) { *os << c.name; }
    UpdatePhase phase;
    bool resets;
};

class DismissTest : public ::testing::TestWithParam<DismissCase> {};

TEST_P(DismissTest, ResetsOnlyFinishedNotices) {
    UpdateState s;
    s.phase = GetParam().phase;
    s.latest_version = "0.6.0";
    s.error = "kaputt";
    s.progress_percent = 55;
    // Every field that a reset would clear is set, so a reset shows in version, error and progress
    // alike.
    UpdaterHandle h(s);
    Sink sink;
    const UpdateState after = dismiss_update_notice(h, sink.fn());
    if (GetParam().resets) {
        EXPECT_EQ(after, idle_update_state());
        ASSERT_EQ(sink.events.size(), 1u);
        EXPECT_EQ(sink.events[0].second, json::write(idle_update_state()));
    } else {
        EXPECT_EQ(after, s);
        EXPECT_TRUE(sink.events.empty());
    }
    // Holds in both branches: the handle keeps exactly what dismiss_update_notice returned.
    EXPECT_EQ(h.snapshot(), after);
}

// Covers all eight phases; only UpToDate, Updated and Error expect a reset, and each case's name
// labels it in the test output.
INSTANTIATE_TEST_SUITE_P(Table, DismissTest,
                         ::testing::Values(DismissCase{"Idle", UpdatePhase::Idle, false},
                                           DismissCase{"Checking", UpdatePhase::Checking, false},
                                           DismissCase{"UpToDate", UpdatePhase::UpToDate, true},
                                           DismissCase{"Available", UpdatePhase::Available, false},
                                           DismissCase{"Downloading", UpdatePhase::Downloading, false},
                                           DismissCase{"Installing", UpdatePhase::Installing, false},
                                           DismissCase{"Updated", UpdatePhase::Updated, true},
                                           DismissCase{"Error", UpdatePhase::Error, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(UpdaterHandle, AvailableSlot) {
    async::Runtime rt({.io_threads = 1, .blocking_threads = 1});
    UpdaterHandle h;
    std::promise<std::pair<bool, std::string>> seen;
    async::spawn_detached(rt.executor(), [](UpdaterHandle u, std::promise<std::pair<bool, std::string>>& out)
                                             -> boost::asio::awaitable<void> {
        AvailableUpdate a;
        a.latest_version = "0.6.0";
        co_await u.store_available(std::move(a));
        auto got = co_await u.available();
        co_await u.clear_available();
        auto gone = co_await u.available();
        // After clear_available the slot must read as empty, while got still holds the version
        // that was stored before the clear.
        out.set_value({!gone.has_value(), got ? got->latest_version : std::string()});
    }(h, seen));
    auto f = seen.get_future();
    // The 20 s bound makes a coroutine that never finishes fail the test instead of blocking it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), std::make_pair(true, std::string("0.6.0")));
    // Storing and clearing the available slot leaves the installing flag false.
    EXPECT_FALSE(h.installing().load());
    rt.stop();
}

}  // namespace
}  // namespace quirn::app
