/*
 * Checks the JSON form of the session snapshot, log entry and pending request: the exact key order
 * and nulls of a fresh snapshot, round trips, which keys may be missing, and the reader's error
 * messages. full() builds a snapshot with every optional set and many non-default values. The
 * tests edit its written text by cutting or replacing substrings, so they depend on the writer's
 * exact spelling of each key and value. Error checks mostly compare only a leading part of the
 * message, dropping the position suffix.
 */
#include "quirn/state/state.hpp"

#include <gtest/gtest.h>

namespace quirn::state {
namespace {

// All six optionals are absent and are written as null rather than left out; the default preset
// appears as "sharp".
TEST(SessionSnapshot, FreshSnapshotWritesAllKeysWithNulls) {
    SessionSnapshot s;
    s.relay_url = "https://relay.example";
    EXPECT_EQ(json::write(s),
              R"({"phase":"idle","relay_url":"https://relay.example","session_code":null,"session_id":null,)"
              R"("viewer_url":null,"read_only":false,"auto_accept":false,"audio_enabled":true,"elevated":false,)"
              R"("elevation_requested":false,"pending_request":null,"active_viewers":0,"displays":[],)"
              R"("selected_display":0,"quality_preset":"sharp","ttl_secs":null,"last_error":null,"error_count":0,)"
              R"("unread_chat_count":0})");
}

// Every optional is set and several fields differ from their defaults, so a round trip shows these
// values surviving rather than falling back to defaults.
SessionSnapshot full() {
    SessionSnapshot s;
    s.phase = ConnectionPhase::StartingTelk;
    s.relay_url = "r";
    s.session_code = "123";
    s.session_id = "sid";
    s.viewer_url = "https://r/s/sid";
    s.read_only = true;
    s.pending_request = PendingSessionRequest{"q", "B", "b@x"};
    s.active_viewers = 2;
    s.displays = {proto::DisplayInfo{1, 0, "M", 10, 20, 0, 0, true}};
    s.quality_preset = proto::QualityPreset::Balanced;
    s.ttl_secs = 60;
    s.last_error = "Fehler";
    s.error_count = 3;
    s.unread_chat_count = 1;
    return s;
}

TEST(SessionSnapshot, RoundTripsEveryCombinationOfOptionals) {
    // Each of the six low bits clears one optional, so 64 masks cover every present/absent mix;
    // for example mask 9 (1+8) clears session_code and pending_request.
    for (unsigned mask = 0; mask < 64; ++mask) {
        SessionSnapshot s = full();
        if (mask & 1) s.session_code.reset();
        if (mask & 2) s.session_id.reset();
        if (mask & 4) s.viewer_url.reset();
        if (mask & 8) s.pending_request.reset();
        if (mask & 16) s.ttl_secs.reset();
        if (mask & 32) s.last_error.reset();
        auto back = json::read<SessionSnapshot>(json::write(s));
        ASSERT_TRUE(back) << back.error().full();
        EXPECT_EQ(*back, s) << mask;
    }
}

// Removes the first occurrence only; callers pass the member with its leading comma so the rest
// stays well-formed JSON.
std::string without(std::string text, const std::string& member) {
    const auto pos = text.find(member);
    EXPECT_NE(pos, std::string::npos) << member;
    text.erase(pos, member.size());
    return text;
}

TEST(SessionSnapshot, ReaderDefaultsAndRequiredKeys) {
    const std::string text = json::write(full());
    // Both keys named by json_has_default are removed; the reader must fill in Sharp and 0 instead
    // of failing.
    std::string lean = without(without(text, R"(,"quality_preset":"balanced")"), R"(,"unread_chat_count":1)");
    auto r = json::read<SessionSnapshot>(lean);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->quality_preset, proto::QualityPreset::Sharp);
    EXPECT_EQ(r->unread_chat_count, 0u);

    // error_count has no default, so dropping it fails; the 27 compared characters are exactly
    // "missing field" plus the backquoted name.
    auto no_errors = json::read<SessionSnapshot>(without(lean, R"(,"error_count":3)"));
    ASSERT_FALSE(no_errors);
    EXPECT_EQ(no_errors.error().outermost().substr(0, 27), "missing field `error_count`");
}

struct BadSnapshot {
    const char* name;
    // Lets gtest print the case by its name instead of dumping the struct's bytes.
    friend void PrintTo(const BadSnapshot& c, std::ostream* os) { *os << c.name; }
    std::string from;
    std::string to;
    const char* error;
};

class SnapshotErrors : public ::testing::TestWithParam<BadSnapshot> {};

TEST_P(SnapshotErrors, Rejects) {
    std::string text = json::write(full());
    const auto pos = text.find(GetParam().from);
    ASSERT_NE(pos, std::string::npos);
    // Only the first match of from is replaced; an empty to deletes it.
    text.replace(pos, GetParam().from.size(), GetParam().to);
    auto r = json::read<SessionSnapshot>(text);
    ASSERT_FALSE(r);
    const std::string msg = r.error().outermost();
    // Cutting at " at line " keeps positions, which move as the text changes, out of the table.
    EXPECT_EQ(msg.substr(0, msg.find(" at line ")), GetParam().error);
}

// preset_null and unread_null show that a defaulted key still rejects an explicit null; duplicate
// shows a repeated key is an error, not last-wins.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotErrors,
    ::testing::Values(
        BadSnapshot{"phase_capital", R"("phase":"starting_telk")", R"("phase":"Idle")",
                    "unknown variant `Idle`, expected one of `idle`, `starting_telk`, `connecting`, `connected`, "
                    "`reconnecting`, `stopped`, `error`"},
        BadSnapshot{"preset_null", R"("quality_preset":"balanced")", R"("quality_preset":null)",
                    "invalid type: null, expected enum QualityPreset"},
        BadSnapshot{"unread_null", R"("unread_chat_count":1)", R"("unread_chat_count":null)",
                    "invalid type: null, expected u64"},
        BadSnapshot{"duplicate", R"("read_only":true)", R"("read_only":true,"read_only":true)",
                    "duplicate field `read_only`"},
        BadSnapshot{"wrong_type", R"("active_viewers":2)", R"("active_viewers":"2")",
                    "invalid type: string \"2\", expected u64"},
        BadSnapshot{"request_missing_email", R"(,"supporter_email":"b@x")", "",
                    "missing field `supporter_email`"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SessionSnapshot, NotAnObject) {
    auto r = json::read<SessionSnapshot>("null");
    ASSERT_FALSE(r);
    // Here the whole message is compared, position included: column 4 is the end of the
    // four-character input.
    EXPECT_EQ(r.error().outermost(), "invalid type: null, expected struct SessionSnapshot at line 1 column 4");
}

TEST(LogEntry, DetailIsOptionalAndWrittenAsNull) {
    auto e = json::read<LogEntry>(R"({"id":1,"ts_ms":2,"level":"warn","summary":"Verbindung verloren"})");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->detail.has_value());
    EXPECT_EQ(e->level, LogLevel::Warn);
    // A missing detail reads as nullopt but is written back as an explicit null.
    EXPECT_EQ(json::write(*e), R"({"id":1,"ts_ms":2,"level":"warn","summary":"Verbindung verloren","detail":null})");
    auto list = json::read<std::vector<LogEntry>>(R"([{"id":1,"ts_ms":2,"level":"info","summary":"a","detail":"d"}])");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->at(0).detail, "d");
    auto bad = json::read<LogEntry>(R"({"id":1,"ts_ms":2,"level":"Info","summary":"a"})");
    ASSERT_FALSE(bad);
    // Variant names are lower case, so "Info" fails; the 63 characters end just after `error`.
    EXPECT_EQ(bad.error().outermost().substr(0, 63), "unknown variant `Info`, expected one of `info`, `warn`, `error`");
}

TEST(Debug, EnumsRenderAsValueNames) {
    // debug uses the C++ value names, not the snake-case JSON names.
    EXPECT_EQ(json::debug(ConnectionPhase::StartingTelk), "StartingTelk");
    EXPECT_EQ(json::debug(LogLevel::Error), "Error");
    EXPECT_EQ(json::debug(PendingSessionRequest{"q", "B", "b"}),
              "PendingSessionRequest { request_id: \"q\", supporter_name: \"B\", supporter_email: \"b\" }");
}

}  // namespace
}  // namespace quirn::state
