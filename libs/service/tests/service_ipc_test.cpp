// The service IPC records: exact bytes written, strict reading with its error texts, the debug form of replies and
// the endpoint path.
#include "quirn/service/service_ipc.hpp"
#include "quirn/service/win_service.hpp"

#include "quirn/testing/support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quirn::service_ipc {
namespace {

using state::ConnectionPhase;
using state::LogEntry;
using state::LogLevel;
using state::SessionSnapshot;

// A snapshot with every kind of value set, absent optionals included.
SessionSnapshot full_snapshot() {
    // Fields left unset keep their defaults: `viewer_url` and `last_error` stay absent,
    // `auto_accept`, `elevated` and `elevation_requested` stay false, `audio_enabled` stays true
    // and `selected_display` stays 0. `kFullSnapshotJson` and `kFullSnapshotDebug` expect exactly
    // these values.
    SessionSnapshot s;
    s.phase = ConnectionPhase::Connected;
    s.relay_url = "https://relay.example";
    s.session_code = "123-456";
    s.session_id = "s-1";
    s.read_only = true;
    s.pending_request = state::PendingSessionRequest{"r-9", "Eva", "eva@example.com"};
    s.active_viewers = 1;
    // The positional values follow the key order of the written display object: id 1, index 0,
    // name "Main", 1920 by 1080 at 0,0, primary.
    s.displays = {proto::DisplayInfo{1, 0, "Main", 1920, 1080, 0, 0, true}};
    s.quality_preset = proto::QualityPreset::Balanced;
    s.ttl_secs = 3600;
    s.error_count = 2;
    s.unread_chat_count = 3;
    return s;
}

// The exact compact text with no spaces, split into raw pieces that the compiler joins. Keys
// appear in writing order. Absent optionals such as `viewer_url` and `last_error` are written as
// `null`, not left out.
constexpr const char* kFullSnapshotJson =
    R"({"phase":"connected","relay_url":"https://relay.example","session_code":"123-456","session_id":"s-1",)"
    R"("viewer_url":null,"read_only":true,"auto_accept":false,"audio_enabled":true,"elevated":false,)"
    R"("elevation_requested":false,"pending_request":{"request_id":"r-9","supporter_name":"Eva",)"
    R"("supporter_email":"eva@example.com"},"active_viewers":1,"displays":[{"id":1,"index":0,"name":"Main",)"
    R"("width":1920,"height":1080,"x":0,"y":0,"is_primary":true}],"selected_display":0,"quality_preset":"balanced",)"
    R"("ttl_secs":3600,"last_error":null,"error_count":2,"unread_chat_count":3})";

// The debug form prints optionals as `Some(...)` or `None` and enums by variant name (`Connected`,
// `Balanced`). `relay_url` is a plain quoted string, while `ttl_secs` is optional and shows as
// `Some(3600)`.
constexpr const char* kFullSnapshotDebug =
    R"(SessionSnapshot { phase: Connected, relay_url: "https://relay.example", session_code: Some("123-456"), )"
    R"(session_id: Some("s-1"), viewer_url: None, read_only: true, auto_accept: false, audio_enabled: true, )"
    R"(elevated: false, elevation_requested: false, pending_request: Some(PendingSessionRequest { request_id: "r-9", )"
    R"(supporter_name: "Eva", supporter_email: "eva@example.com" }), active_viewers: 1, displays: [DisplayInfo { )"
    R"(id: 1, index: 0, name: "Main", width: 1920, height: 1080, x: 0, y: 0, is_primary: true }], )"
    R"(selected_display: 0, quality_preset: Balanced, ttl_secs: Some(3600), last_error: None, error_count: 2, )"
    R"(unread_chat_count: 3 })";

// The two entries are listed with the higher id first. The first has a detail and the second has
// `std::nullopt`, so both the `null` and the string form of `detail` are checked.
std::vector<LogEntry> two_log_entries() {
    return {LogEntry{8, 1700000000123, LogLevel::Warn, "Verbindung verloren", std::string("timed out")},
            LogEntry{7, 1700000000000, LogLevel::Info, "Sitzung gestartet", std::nullopt}};
}

// The text holds quotes and a newline, so both the JSON and the debug form must escape them as
// `\"` and `\n`.
proto::ChatMessage chat_line() { return {"a1b2c3d4e5f60718", "customer", "Anwender", "Hallo \"Welt\"\n", 42}; }

// The relay URL keeps its surrounding spaces in both goldens, so writing and reading must carry it
// through unchanged. `default_allow_control`, `auto_update` and `autostart` keep their defaults
// (false, true, false).
config::ClientConfig custom_config() {
    config::ClientConfig c;
    c.relay_url = " https://relay.example ";
    c.auto_accept = true;
    c.audio_enabled = false;
    return c;
}

// ---------------------------------------------------------------------------------------------
// Writing

struct CommandGolden {
    // `name` only labels the case. `PrintTo` makes gtest show that label instead of the raw bytes
    // of the struct.
    const char* name;
    friend void PrintTo(const CommandGolden& c, std::ostream* os) { *os << c.name; }
    IpcCommand command;
    const char* json;
};

// There is one golden per operation, in declaration order, and only `SaveServiceConfig` appears
// twice, next to itself. `FollowDeclarationOrder` relies on that order. The null-relay case shows
// that a default `ClientConfig` writes `relay_url` as `null`. In the `SendChat` C++ literal, `ü`
// stays raw UTF-8 in the JSON, while the quote, newline, tab and backslash become escapes.
std::vector<CommandGolden> command_goldens() {
    return {
        {"GetState", IpcCommand::GetState{}, R"({"op":"get_state"})"},
        {"GetConfig", IpcCommand::GetConfig{}, R"({"op":"get_config"})"},
        {"GetLogs", IpcCommand::GetLogs{}, R"({"op":"get_logs"})"},
        {"ClearLogs", IpcCommand::ClearLogs{}, R"({"op":"clear_logs"})"},
        {"SetReadOnly", IpcCommand::SetReadOnly{true}, R"({"op":"set_read_only","read_only":true})"},
        {"SetAutoAccept", IpcCommand::SetAutoAccept{false}, R"({"op":"set_auto_accept","auto_accept":false})"},
        {"SetAudioEnabled", IpcCommand::SetAudioEnabled{true}, R"({"op":"set_audio_enabled","audio_enabled":true})"},
        {"RespondSessionRequest", IpcCommand::RespondSessionRequest{"req-1", true},
         R"({"op":"respond_session_request","request_id":"req-1","accepted":true})"},
        {"DisconnectViewers", IpcCommand::DisconnectViewers{}, R"({"op":"disconnect_viewers"})"},
        {"SaveServiceConfig", IpcCommand::SaveServiceConfig{custom_config()},
         R"({"op":"save_service_config","config":{"relay_url":" https://relay.example ","auto_accept":true,)"
         R"("default_allow_control":false,"audio_enabled":false,"auto_update":true,"autostart":false}})"},
        {"SaveServiceConfigNullRelay", IpcCommand::SaveServiceConfig{config::ClientConfig{}},
         R"({"op":"save_service_config","config":{"relay_url":null,"auto_accept":false,)"
         R"("default_allow_control":false,"audio_enabled":true,"auto_update":true,"autostart":false}})"},
        {"TriggerUpdate", IpcCommand::TriggerUpdate{}, R"({"op":"trigger_update"})"},
        {"GetChat", IpcCommand::GetChat{}, R"({"op":"get_chat"})"},
        {"SendChat", IpcCommand::SendChat{"Grüße \"du\"\n\t\\"}, R"({"op":"send_chat","text":"Grüße \"du\"\n\t\\"})"},
        {"MarkChatRead", IpcCommand::MarkChatRead{}, R"({"op":"mark_chat_read"})"},
    };
}

class CommandGoldenTest : public ::testing::TestWithParam<CommandGolden> {};

// Writes the command and compares it byte for byte with the golden. The golden text is then read
// back and must equal the original command, so writing and reading are checked against each other.
TEST_P(CommandGoldenTest, WritesCompactWithTheTagFirstAndReadsBack) {
    const auto& g = GetParam();
    EXPECT_EQ(to_json(g.command), g.json);
    auto back = read_command(g.json);
    // `back.error()` is only streamed when the assertion fails, so it is never reached on a value.
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, g.command);
}

// The test name comes from `name`, so each golden name must be unique and made of letters, digits
// or underscores only.
INSTANTIATE_TEST_SUITE_P(AllCommands, CommandGoldenTest, ::testing::ValuesIn(command_goldens()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The expected list must match `command_op_names()`, `kOpList` and the order of
// `command_goldens()`.
TEST(CommandNames, FollowDeclarationOrder) {
    const std::vector<std::string_view> expected = {
        "get_state",          "get_config",          "get_logs",       "clear_logs",
        "set_read_only",      "set_auto_accept",     "set_audio_enabled", "respond_session_request",
        "disconnect_viewers", "save_service_config", "trigger_update", "get_chat",
        "send_chat",          "mark_chat_read"};
    EXPECT_EQ(command_op_names(), expected);
    // Every golden covers a different operation, so all 14 are written above.
    std::vector<std::string_view> covered;
    for (const auto& g : command_goldens()) {
        // Only a repeat of the previous name is dropped, so the two `save_service_config` goldens
        // count once. A golden moved out of order would still appear twice in `covered` and fail
        // the comparison.
        if (covered.empty() || covered.back() != g.command.op_name()) covered.push_back(g.command.op_name());
    }
    EXPECT_EQ(covered, expected);
}

struct ReplyGolden {
    const char* name;
    friend void PrintTo(const ReplyGolden& c, std::ostream* os) { *os << c.name; }
    IpcReply reply;
    // The JSON and debug texts are `std::string` so that the State golden can be built by joining
    // the snapshot constants.
    std::string json;
    std::string debug;
};

// The State reply nests the full snapshot under `snapshot`. `LogsEmpty` shows that an empty list
// is written as `[]`, not left out. The Config debug form wraps `relay_url` in `Some(...)`, unlike
// the snapshot.
std::vector<ReplyGolden> reply_goldens() {
    return {
        {"State", IpcReply::State{full_snapshot()}, std::string(R"({"kind":"state","snapshot":)") + kFullSnapshotJson + "}",
         std::string("State { snapshot: ") + kFullSnapshotDebug + " }"},
        {"Logs", IpcReply::Logs{two_log_entries()},
         R"({"kind":"logs","entries":[{"id":8,"ts_ms":1700000000123,"level":"warn","summary":"Verbindung verloren",)"
         R"("detail":"timed out"},{"id":7,"ts_ms":1700000000000,"level":"info","summary":"Sitzung gestartet",)"
         R"("detail":null}]})",
         R"(Logs { entries: [LogEntry { id: 8, ts_ms: 1700000000123, level: Warn, summary: "Verbindung verloren", )"
         R"(detail: Some("timed out") }, LogEntry { id: 7, ts_ms: 1700000000000, level: Info, )"
         R"(summary: "Sitzung gestartet", detail: None }] })"},
        {"LogsEmpty", IpcReply::Logs{}, R"({"kind":"logs","entries":[]})", "Logs { entries: [] }"},
        {"Chat", IpcReply::Chat{{chat_line()}},
         R"({"kind":"chat","messages":[{"id":"a1b2c3d4e5f60718","sender_role":"customer","sender_name":"Anwender",)"
         R"("text":"Hallo \"Welt\"\n","ts_ms":42}]})",
         R"(Chat { messages: [ChatMessage { id: "a1b2c3d4e5f60718", sender_role: "customer", )"
         R"(sender_name: "Anwender", text: "Hallo \"Welt\"\n", ts_ms: 42 }] })"},
        {"Config", IpcReply::Config{custom_config()},
         R"({"kind":"config","config":{"relay_url":" https://relay.example ","auto_accept":true,)"
         R"("default_allow_control":false,"audio_enabled":false,"auto_update":true,"autostart":false}})",
         R"(Config { config: ClientConfig { relay_url: Some(" https://relay.example "), auto_accept: true, )"
         R"(default_allow_control: false, audio_enabled: false, auto_update: true, autostart: false } })"},
        {"Error", IpcReply::Error{"Unauthorized"}, R"({"kind":"error","message":"Unauthorized"})",
         R"(Error { message: "Unauthorized" })"},
    };
}

class ReplyGoldenTest : public ::testing::TestWithParam<ReplyGolden> {};

TEST_P(ReplyGoldenTest, WritesCompactWithTheTagFirstAndReadsBack) {
    const auto& g = GetParam();
    EXPECT_EQ(to_json(g.reply), g.json);
    // The appended newline matches the newline-ended form of a reply line; trailing whitespace
    // after the value must be accepted.
    auto back = read_reply(g.json + "\n");
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, g.reply);
}

// `fmt()` must match the golden debug text exactly, including spaces and nesting.
TEST_P(ReplyGoldenTest, DebugForm) { EXPECT_EQ(GetParam().reply.fmt(), GetParam().debug); }

INSTANTIATE_TEST_SUITE_P(AllReplies, ReplyGoldenTest, ::testing::ValuesIn(reply_goldens()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EnvelopeAndEndpoint, WriteCompactInDeclarationOrder) {
    // Fields are written in declaration order: `token` first, then the nested command with its tag
    // first.
    IpcRequestEnvelope envelope{"0123abcd", IpcCommand::SetReadOnly{false}};
    EXPECT_EQ(to_json(envelope), R"({"token":"0123abcd","command":{"op":"set_read_only","read_only":false}})");
    // 65535 is the largest `u16` port and is written as a plain integer, with `port` before
    // `token`.
    EXPECT_EQ(to_json(IpcEndpointInfo{65535, "ff00"}), R"({"port":65535,"token":"ff00"})");
}

// ---------------------------------------------------------------------------------------------
// Reading: one table per record. An empty `error` means the text is accepted.

struct ReadCase {
    const char* name;
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
    std::string text;
    // An empty `error` means success is expected. Otherwise it is the full message, including its
    // ` at line L column C` suffix.
    std::string error;
};

std::string case_name(const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; }

class CommandRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CommandRead, AcceptsOrNamesTheProblem) {
    const auto& c = GetParam();
    // Columns count from 1 and point at the last character consumed. In `{"op":"set_read_only"}`
    // the missing field is reported at column 22, the closing brace.
    auto r = read_command(c.text);
    if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error().full();
    } else {
        // `ASSERT_FALSE` stops the test when reading unexpectedly succeeds. The streamed
        // `to_json(*r)` then shows what was read, and `r.error()` is never called on a value.
        ASSERT_FALSE(r) << to_json(*r);
        EXPECT_EQ(r.error().full(), c.error);
    }
}

// The expected-variant list is in declaration order, joined by commas with backticks around each
// name. `TagCase`, `TagHyphen` and `UnknownOp` embed it.
const std::string kOpList =
    "one of `get_state`, `get_config`, `get_logs`, `clear_logs`, `set_read_only`, `set_auto_accept`, "
    "`set_audio_enabled`, `respond_session_request`, `disconnect_viewers`, `save_service_config`, `trigger_update`, "
    "`get_chat`, `send_chat`, `mark_chat_read`";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandRead,
    ::testing::Values(
        ReadCase{"TagAlone", R"({"op":"get_state"})", ""},
        ReadCase{"FieldlessIgnoresOtherKeys", R"({"op":"get_state","read_only":"x","zz":null})", ""},
        ReadCase{"TagAfterFields", R"({"read_only":true,"op":"set_read_only"})", ""},
        ReadCase{"TagBetweenFields", R"({"request_id":"r","op":"respond_session_request","accepted":false})", ""},
        ReadCase{"UnknownKeyBesideFields", R"({"op":"send_chat","text":"hi","extra":[1,{"a":null}]})", ""},
        ReadCase{"Whitespace", " \t{ \"op\" : \"get_logs\" }\r\n", ""},
        ReadCase{"NestedConfigTakesDefaults", R"({"op":"save_service_config","config":{}})", ""},
        ReadCase{"MissingTag", R"({"read_only":true})", "missing field `op` at line 1 column 18"},
        ReadCase{"MissingField", R"({"op":"set_read_only"})", "missing field `read_only` at line 1 column 22"},
        ReadCase{"MissingSecondField", R"({"op":"respond_session_request","request_id":"r"})",
                 "missing field `accepted` at line 1 column 49"},
        ReadCase{"DuplicateTag", R"({"op":"get_state","op":"get_state"})", "duplicate field `op` at line 1 column 22"},
        ReadCase{"DuplicateField", R"({"op":"set_read_only","read_only":true,"read_only":true})",
                 "duplicate field `read_only` at line 1 column 50"},
        ReadCase{"NullField", R"({"op":"set_read_only","read_only":null})",
                 "invalid type: null, expected a boolean at line 1 column 38"},
        ReadCase{"NullText", R"({"op":"send_chat","text":null})",
                 "invalid type: null, expected a string at line 1 column 29"},
        ReadCase{"WrongTypeField", R"({"op":"set_auto_accept","auto_accept":1})",
                 "invalid type: integer `1`, expected a boolean at line 1 column 39"},
        ReadCase{"NullTag", R"({"op":null})", "invalid type: null, expected variant identifier at line 1 column 10"},
        ReadCase{"NumberTag", R"({"op":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 7"},
        ReadCase{"TagCase", R"({"op":"Get_state"})",
                 "unknown variant `Get_state`, expected " + kOpList + " at line 1 column 17"},
        ReadCase{"TagHyphen", R"({"op":"get-state"})",
                 "unknown variant `get-state`, expected " + kOpList + " at line 1 column 17"},
        ReadCase{"NotAnObject", R"(["get_state"])",
                 "invalid type: sequence, expected internally tagged enum IpcCommand at line 1 column 13"},
        ReadCase{"NullCommand", "null", "invalid type: null, expected internally tagged enum IpcCommand at line 1 column 4"},
        ReadCase{"NestedConfigWrongType", R"({"op":"save_service_config","config":{"autostart":"yes"}})",
                 "invalid type: string \"yes\", expected a boolean at line 1 column 55"},
        ReadCase{"TrailingText", R"({"op":"get_state"} x)", "trailing characters at line 1 column 20"},
        ReadCase{"EmptyLine", "\n", "EOF while parsing a value at line 2 column 0"}),
    case_name);

class EnvelopeRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(EnvelopeRead, AcceptsOrNamesTheProblem) {
    const auto& c = GetParam();
    // A request is a token plus a nested command. An error inside the command is placed by its
    // column in the whole line: `shutdown` in `UnknownOp` ends at column 40.
    auto r = read_request(c.text);
    if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error().full();
    } else {
        ASSERT_FALSE(r) << to_json(*r);
        EXPECT_EQ(r.error().full(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeRead,
    ::testing::Values(
        ReadCase{"Plain", "{\"token\":\"ab\",\"command\":{\"op\":\"get_state\"}}\n", ""},
        ReadCase{"CommandFirst", R"({"command":{"op":"get_chat"},"token":"ab"})", ""},
        ReadCase{"UnknownKey", R"({"token":"ab","command":{"op":"get_state"},"client":"x"})", ""},
        ReadCase{"MissingToken", R"({"command":{"op":"get_state"}})", "missing field `token` at line 1 column 30"},
        ReadCase{"MissingCommand", R"({"token":"ab"})", "missing field `command` at line 1 column 14"},
        ReadCase{"DuplicateToken", R"({"token":"ab","token":"ab","command":{"op":"get_state"}})",
                 "duplicate field `token` at line 1 column 21"},
        ReadCase{"NullToken", R"({"token":null,"command":{"op":"get_state"}})",
                 "invalid type: null, expected a string at line 1 column 13"},
        ReadCase{"NumberToken", R"({"token":12,"command":{"op":"get_state"}})",
                 "invalid type: integer `12`, expected a string at line 1 column 11"},
        ReadCase{"NullCommand", R"({"token":"ab","command":null})",
                 "invalid type: null, expected internally tagged enum IpcCommand at line 1 column 28"},
        ReadCase{"StringCommand", R"({"token":"ab","command":"get_state"})",
                 "invalid type: string \"get_state\", expected internally tagged enum IpcCommand at line 1 column 35"},
        ReadCase{"UnknownOp", R"({"token":"ab","command":{"op":"shutdown"}})",
                 "unknown variant `shutdown`, expected " + kOpList + " at line 1 column 40"},
        ReadCase{"NotAnObject", R"("token")", "invalid type: string \"token\", expected struct IpcRequestEnvelope at line 1 column 7"},
        ReadCase{"TrailingText", "{\"token\":\"ab\",\"command\":{\"op\":\"get_state\"}}\n{}",
                 "trailing characters at line 2 column 1"},
        ReadCase{"EmptyLine", "\n", "EOF while parsing a value at line 2 column 0"},
        ReadCase{"CutShort", R"({"token":"ab","command":{"op")", "EOF while parsing a value at line 1 column 29"}),
    case_name);

class EndpointRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(EndpointRead, AcceptsOrNamesTheProblem) {
    const auto& c = GetParam();
    // The port must fit a `u16`. Out-of-range integers give "invalid value", while fractions,
    // strings and null give "invalid type".
    auto r = read_endpoint_info(c.text);
    if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error().full();
    } else {
        ASSERT_FALSE(r) << to_json(*r);
        EXPECT_EQ(r.error().full(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointRead,
    ::testing::Values(
        ReadCase{"Plain", R"({"port":4711,"token":"ab"})", ""},
        ReadCase{"PortZero", R"({"port":0,"token":"ab"})", ""},
        ReadCase{"PortMax", R"({"port":65535,"token":"ab"})", ""},
        ReadCase{"TokenFirstExtraKey", R"({"token":"ab","pid":7,"port":1})", ""},
        ReadCase{"PortTooLarge", R"({"port":70000,"token":"ab"})",
                 "invalid value: integer `70000`, expected u16 at line 1 column 13"},
        ReadCase{"PortJustTooLarge", R"({"port":65536,"token":"ab"})",
                 "invalid value: integer `65536`, expected u16 at line 1 column 13"},
        ReadCase{"PortNegative", R"({"port":-1,"token":"ab"})",
                 "invalid value: integer `-1`, expected u16 at line 1 column 10"},
        ReadCase{"PortFraction", R"({"port":80.5,"token":"ab"})",
                 "invalid type: floating point `80.5`, expected u16 at line 1 column 12"},
        ReadCase{"PortString", R"({"port":"80","token":"ab"})",
                 "invalid type: string \"80\", expected u16 at line 1 column 12"},
        ReadCase{"PortNull", R"({"port":null,"token":"ab"})", "invalid type: null, expected u16 at line 1 column 12"},
        ReadCase{"MissingToken", R"({"port":4711})", "missing field `token` at line 1 column 13"},
        ReadCase{"MissingPort", R"({"token":"ab"})", "missing field `port` at line 1 column 14"},
        ReadCase{"DuplicatePort", R"({"port":1,"port":2,"token":"ab"})", "duplicate field `port` at line 1 column 16"},
        ReadCase{"NotAnObject", "[4711]", "invalid type: sequence, expected struct IpcEndpointInfo at line 1 column 6"},
        ReadCase{"TrailingText", R"({"port":1,"token":"ab"}})", "trailing characters at line 1 column 24"},
        ReadCase{"Empty", "", "EOF while parsing a value at line 1 column 0"}),
    case_name);

class ReplyRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReplyRead, AcceptsOrNamesTheProblem) {
    const auto& c = GetParam();
    auto r = read_reply(c.text);
    if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error().full();
    } else {
        ASSERT_FALSE(r) << to_json(*r);
        EXPECT_EQ(r.error().full(), c.error);
    }
}

// The reply kinds in declaration order. Matching is exact, so `State` in `UnknownKind` fails.
const std::string kKindList = "one of `state`, `logs`, `chat`, `config`, `error`";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyRead,
    ::testing::Values(
        ReadCase{"TagLast", R"({"message":"x","kind":"error"})", ""},
        ReadCase{"UnknownKey", R"({"kind":"logs","entries":[],"more":true})", ""},
        ReadCase{"MissingTag", R"({"message":"x"})", "missing field `kind` at line 1 column 15"},
        ReadCase{"ErrorWithoutMessage", R"({"kind":"error"})", "missing field `message` at line 1 column 16"},
        ReadCase{"StateWithoutSnapshot", R"({"kind":"state"})", "missing field `snapshot` at line 1 column 16"},
        ReadCase{"DuplicateTag", R"({"kind":"error","message":"x","kind":"error"})",
                 "duplicate field `kind` at line 1 column 36"},
        ReadCase{"DuplicateField", R"({"kind":"chat","messages":[],"messages":[]})",
                 "duplicate field `messages` at line 1 column 39"},
        ReadCase{"UnknownKind", R"({"kind":"State","snapshot":{}})",
                 "unknown variant `State`, expected " + kKindList + " at line 1 column 15"},
        ReadCase{"NullKind", R"({"kind":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        ReadCase{"NullMessage", R"({"kind":"error","message":null})",
                 "invalid type: null, expected a string at line 1 column 30"},
        ReadCase{"NullEntries", R"({"kind":"logs","entries":null})",
                 "invalid type: null, expected a sequence at line 1 column 29"},
        ReadCase{"NullSnapshot", R"({"kind":"state","snapshot":null})",
                 "invalid type: null, expected struct SessionSnapshot at line 1 column 31"},
        ReadCase{"SnapshotMissingRequired", R"({"kind":"state","snapshot":{"phase":"idle"}})",
                 "missing field `relay_url` at line 1 column 43"},
        ReadCase{"ChatLineMissingKey", R"({"kind":"chat","messages":[{"id":"1","sender_role":"customer",)"
                                       R"("sender_name":"A","text":"t"}]})",
                 "missing field `ts_ms` at line 1 column 91"},
        ReadCase{"NotAnObject", "\"error\"", "invalid type: string \"error\", expected internally tagged enum IpcReply at line 1 column 7"},
        ReadCase{"TrailingText", "{\"kind\":\"error\",\"message\":\"x\"}\n{\"kind\":\"error\",\"message\":\"y\"}\n",
                 "trailing characters at line 2 column 1"},
        ReadCase{"EmptyLine", "\n", "EOF while parsing a value at line 2 column 0"}),
    case_name);

TEST(ReplyRead, StateWithoutOptionalKeysTakesTheirDefaults) {
    // Only the required keys of the snapshot; optionals are absent, quality and unread count default.
    const std::string text =
        R"({"snapshot":{"phase":"idle","relay_url":"https://r","read_only":false,"auto_accept":false,)"
        R"("audio_enabled":true,"elevated":false,"elevation_requested":false,"active_viewers":0,"displays":[],)"
        R"("selected_display":0,"error_count":0},"kind":"state"})";
    // The tag comes last here, after the nested snapshot, so reading must accept a tag at the end
    // of the object.
    auto r = read_reply(text);
    ASSERT_TRUE(r) << r.error().full();
    // `get_if` yields a null pointer when the reply is another kind, which the next assertion
    // catches.
    const auto* s = r->get_if<IpcReply::State>();
    ASSERT_NE(s, nullptr);
    // The comparison holds only if every absent key reads as the value of a default-constructed
    // `SessionSnapshot`, and `"idle"` matches its default phase.
    SessionSnapshot expected;
    expected.relay_url = "https://r";
    EXPECT_EQ(s->snapshot, expected);
}

TEST(ReplyRead, ConfigFillsMissingKeysWithDefaults) {
    // Only `auto_accept` is given, and the `unknown` key is ignored. Every other config key,
    // `relay_url` included, must come out as in a default `ClientConfig`.
    auto r = read_reply(R"({"kind":"config","config":{"auto_accept":true,"unknown":1}})");
    ASSERT_TRUE(r) << r.error().full();
    config::ClientConfig expected;
    expected.auto_accept = true;
    EXPECT_EQ(*r, IpcReply(IpcReply::Config{expected}));
}

// ---------------------------------------------------------------------------------------------
// Endpoint path

TEST(ServiceIpcPath, UnderTheTemporaryFolder) {
    {
        // Each environment change lives inside its own braces, so the three cases do not see each
        // other's value.
        test::ScopedEnv tmp("TMPDIR", "/var/tmp/someone");
        // The path is the value of `TMPDIR` followed by `/quirn-support-service/ipc.json`.
        EXPECT_EQ(win_service::service_ipc_path(), "/var/tmp/someone/quirn-support-service/ipc.json");
    }
    {
        test::ScopedEnv tmp("TMPDIR", std::nullopt);
        // With `TMPDIR` absent, the folder falls back to `/tmp`.
        EXPECT_EQ(win_service::service_ipc_path(), "/tmp/quirn-support-service/ipc.json");
    }
    {
        // An empty value would put the file below the working folder.
        test::ScopedEnv tmp("TMPDIR", "");
        // An empty `TMPDIR` is treated like an absent one and also falls back to `/tmp`.
        EXPECT_EQ(win_service::service_ipc_path(), "/tmp/quirn-support-service/ipc.json");
    }
}

}  // namespace
}  // namespace quirn::service_ipc
