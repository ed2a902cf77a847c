/*
 * Tests the command dispatcher that the page calls by name: the command table and its exact-name
 * lookup, how arguments are read and the German error texts they fail with, which commands answer
 * inline, and the session, log, chat, update and service-mode commands. Each test builds the
 * application through AppFixture; call sends a command and returns an Answers collector, answer
 * waits for the result, and handled_ tells whether the dispatcher took the call. Every call taken
 * must get exactly one answer, also when its task is dropped at the runtime's stop or forty calls
 * run at once.
 */
#include "app_test_support.hpp"

#include "quirn/app/dispatcher.hpp"
#include "quirn/base/json.hpp"
#include "quirn/session/detail/controller.hpp"

#include <gmock/gmock.h>

#include <set>

namespace quirn::app {
namespace {

using test::AppFixture;
using test::Answers;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The table must hold 27 distinct names in order of nondecreasing length, and find_command must
// return the address of the table entry itself. Exactly the nine names below run inline.
TEST(CommandTable, TwentySevenNamesNineInline) {
    const std::set<std::string> expected_inline = {
        "get_permissions",           "get_update_state",          "close_window_only",
        "get_service_status",        "dismiss_update_notice",     "cmd_open_privacy_settings",
        "cmd_request_accessibility", "dismiss_elevation_request", "cmd_request_screen_recording"};
    std::set<std::string> names, inline_names;
    // Holds the previous entry's name length; EXPECT_GE lets equal lengths follow each other, so
    // only a shorter name after a longer one fails.
    std::size_t last_len = 0;
    for (const auto& c : command_table()) {
        names.insert(std::string(c.name));
        if (c.runs_inline) inline_names.insert(std::string(c.name));
        EXPECT_GE(c.name.size(), last_len) << c.name;
        last_len = c.name.size();
        // Comparing addresses, not names, proves the lookup hands back the entry in the table
        // rather than a copy or another entry with the same name.
        EXPECT_EQ(find_command(c.name), &c);
    }
    // names is a set, so a repeated name in the table would bring this count below 27.
    EXPECT_EQ(names.size(), 27u);
    EXPECT_EQ(inline_names, expected_inline);
}

// Lookup is exact: no case folding, no trimming of spaces or a newline, no '-' for '_', no prefix
// match. A name one character longer than a table entry, the empty name and a one-letter name all
// miss.
TEST(CommandTable, NamesMatchExactly) {
    for (const char* bad : {"GET_STATE", "get_state ", " get_state", "get-state", "get_stat", "", "x",
                            "cmd_request_screen_recordings", "get_state\n"})
        EXPECT_EQ(find_command(bad), nullptr) << bad;
}

// One row per bad argument text. name becomes the instance's test name through the generator
// lambda and is what PrintTo shows.
struct ArgCase {
    const char* name;
    friend void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }
    const char* command;
    const char* args;
    const char* key;  // the argument named in the error; empty: the arguments as a whole
};

class ArgumentErrorTest : public AppFixture, public ::testing::WithParamInterface<ArgCase> {};

// Expected payload for a named key, e.g. command send_chat with key text: "Ungültiges Argument
// `text` für den Befehl `send_chat`.". Without a key the message names the arguments as a whole.
TEST_P(ArgumentErrorTest, AnsweredOnceWithTheArgumentError) {
    make_app();
    const auto& p = GetParam();
    auto& answers = call(p.command, p.args);
    EXPECT_TRUE(handled_);
    auto a = answers.wait();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    // Tests the first character, so a row with key "" selects the whole-arguments message.
    if (*p.key) {
        EXPECT_EQ(a->payload, std::string("Ungültiges Argument `") + p.key + "` für den Befehl `" + p.command + "`.");
    } else {
        EXPECT_EQ(a->payload, std::string("Ungültige Argumente für den Befehl `") + p.command + "`.");
    }
    // Nothing ran: no log entry, no state change.
    EXPECT_TRUE(controller_.get_logs().empty());
    EXPECT_EQ(controller_.snapshot().phase, state::ConnectionPhase::Idle);
    EXPECT_TRUE(opened().empty());
    // Exactly one answer: the argument error is not followed by a second answer from the command
    // itself.
    EXPECT_EQ(answers.count(), 1u);
}

// Rows cover missing, null, mistyped and wrongly cased keys, the first of two repeated keys
// counting, object members that fail like the settings file, and argument texts that are not a
// JSON object or not JSON at all.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentErrorTest,
    ::testing::Values(ArgCase{"StartWithoutReadOnly", "start_session", R"({"relayUrl":"https://r"})", "readOnly"},
                      ArgCase{"StartWithoutRelay", "start_session", R"({"readOnly":true})", "relayUrl"},
                      ArgCase{"StartReadOnlyAsText", "start_session", R"({"relayUrl":"r","readOnly":"true"})",
                              "readOnly"},
                      ArgCase{"StartRelayNull", "start_session", R"({"relayUrl":null,"readOnly":true})", "relayUrl"},
                      ArgCase{"SetReadOnlyNumber", "set_read_only", R"({"readOnly":1})", "readOnly"},
                      ArgCase{"RespondSnakeCaseKeys", "respond_session_request",
                              R"({"request_id":"a","accepted":true})", "requestId"},
                      ArgCase{"RespondWithoutAccepted", "respond_session_request", R"({"requestId":"a"})",
                              "accepted"},
                      ArgCase{"SendChatNumber", "send_chat", R"({"text":5})", "text"},
                      ArgCase{"SaveConfigString", "save_config", R"({"next":"{}"})", "next"},
                      ArgCase{"ServiceActionMissing", "service_action", "{}", "action"},
                      ArgCase{"OpenPrivacyMissingKind", "cmd_open_privacy_settings", "{}", "kind"},
                      ArgCase{"ArgumentsNotAnObject", "send_chat", "[]", ""},
                      ArgCase{"ArgumentsNotJson", "set_read_only", "{readOnly:true}", ""},
                      // Declaration order decides which key is named, not the order in the text.
                      ArgCase{"StartBothMissingNamesRelay", "start_session", "{}", "relayUrl"},
                      ArgCase{"StartReadOnlyBadRelayMissing", "start_session", R"({"readOnly":"x"})", "relayUrl"},
                      ArgCase{"StartRelayNumber", "start_session", R"({"relayUrl":5,"readOnly":true})", "relayUrl"},
                      ArgCase{"StartReadOnlyNull", "start_session", R"({"relayUrl":"r","readOnly":null})",
                              "readOnly"},
                      ArgCase{"SetReadOnlyKeyCase", "set_read_only", R"({"ReadOnly":true})", "readOnly"},
                      ArgCase{"SetReadOnlyFirstOfRepeatedKeysCounts", "set_read_only",
                              R"({"readOnly":1,"readOnly":true})", "readOnly"},
                      ArgCase{"RespondRequestIdNumber", "respond_session_request",
                              R"({"requestId":7,"accepted":true})", "requestId"},
                      ArgCase{"RespondAcceptedNull", "respond_session_request",
                              R"({"requestId":"a","accepted":null})", "accepted"},
                      ArgCase{"SendChatNull", "send_chat", R"({"text":null})", "text"},
                      ArgCase{"SendChatArray", "send_chat", R"({"text":["hallo"]})", "text"},
                      ArgCase{"SaveConfigArray", "save_config", R"({"next":[]})", "next"},
                      ArgCase{"SaveConfigNull", "save_config", R"({"next":null})", "next"},
                      ArgCase{"SaveConfigMissing", "save_config", R"({"config":{}})", "next"},
                      // The object is read like the settings file: a member of the wrong type or a repeated key.
                      ArgCase{"SaveConfigMemberMistyped", "save_config", R"({"next":{"auto_accept":"ja"}})", "next"},
                      ArgCase{"SaveConfigRelayNumber", "save_config", R"({"next":{"relay_url":5}})", "next"},
                      ArgCase{"SaveConfigRepeatedKey", "save_config", R"({"next":{"autostart":true,"autostart":false}})",
                              "next"},
                      ArgCase{"ServiceActionBoolean", "service_action", R"({"action":true})", "action"},
                      ArgCase{"OpenPrivacyKindNull", "cmd_open_privacy_settings", R"({"kind":null})", "kind"},
                      ArgCase{"OpenPrivacyArgumentsString", "cmd_open_privacy_settings", R"("screen_recording")",
                              ""},
                      ArgCase{"ArgumentsNull", "start_session", "null", ""},
                      ArgCase{"ArgumentsEmptyText", "send_chat", "", ""},
                      ArgCase{"ArgumentsTrailingText", "send_chat", R"({"text":"a"} x)", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ReadArguments, EachMemberTakesTheFirstValueOfItsKey) {
    auto start = read_arguments<StartSessionArgs>(
        "start_session", R"({"readOnly":true,"extra":[1,{"relayUrl":2}],"relayUrl":"wss://r","relayUrl":5})");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->relayUrl, "wss://r");
    EXPECT_TRUE(start->readOnly);

    auto respond = read_arguments<RespondSessionRequestArgs>("respond_session_request",
                                                            R"({"accepted":false,"requestId":"q-1"})");
    ASSERT_TRUE(respond);
    EXPECT_EQ(respond->requestId, "q-1");
    EXPECT_FALSE(respond->accepted);

    // An object argument is kept as sent, repeated keys included.
    auto save = read_arguments<SaveConfigArgs>("save_config", R"({"next":{"relayUrl":"a","relayUrl":"b"}})");
    ASSERT_TRUE(save);
    // Both relayUrl members of the inner object are kept in order, and the second one reads "b".
    ASSERT_EQ(save->next.value.members().size(), 2u);
    EXPECT_EQ(save->next.value.members()[1].value.text(), "b");
}

// Through the dispatcher the first readOnly (false) is used, so the later "x" does not fail the
// call, and the unknown other key is ignored.
TEST_F(AppFixture, ArgumentsReachTheCommandDespiteExtraAndRepeatedKeys) {
    make_app();
    auto off = answer("set_read_only", R"({"other":null,"readOnly":false,"readOnly":"x"})");
    ASSERT_TRUE(off.ok) << off.payload;
    EXPECT_FALSE(controller_.snapshot().read_only);
    // relayUrl is not an argument of set_read_only, so its wrong type is never looked at.
    ASSERT_TRUE(answer("set_read_only", R"({"readOnly":true,"relayUrl":5})").ok);
    EXPECT_TRUE(controller_.snapshot().read_only);

    // The first kind, "accessibility", is used; the repeated numeric kind and the extra object are
    // ignored, and exactly one settings pane is opened.
    auto opened_ok = answer("cmd_open_privacy_settings", R"({"kind":"accessibility","kind":5,"extra":{}})");
    EXPECT_TRUE(opened_ok.ok) << opened_ok.payload;
    EXPECT_EQ(opened(), (std::vector<std::string>{"accessibility"}));
}

// Commands without arguments never read the text, so empty text, null, an array, broken JSON or a
// mistyped key all pass unchecked; relaunch_as_admin answers with its fixed text on this platform.
TEST_F(AppFixture, CommandsWithoutArgumentsIgnoreWhatThePageSends) {
    make_app();
    for (const char* args : {"", "null", "[1]", "{not json", R"({"readOnly":"x"})"}) {
        EXPECT_TRUE(answer("get_logs", args).ok) << args;
        EXPECT_EQ(answer("cmd_request_accessibility", args).payload, "true") << args;
        EXPECT_EQ(answer("relaunch_as_admin", args).payload, "Administrator-Neustart ist nur unter Windows verfügbar.")
            << args;
    }
}

TEST_F(AppFixture, UnknownNamesAreNotHandled) {
    make_app();
    for (const char* bad : {"Get_State", "get_state ", "quit", "get_config2"}) {
        Answers& a = call(bad);
        EXPECT_FALSE(handled_) << bad;
        // The shell answers unhandled calls; the dispatcher did not.
        (void)a;
    }
}

// An inline command has its answer before call returns: the count is already 1 without waiting.
TEST_F(AppFixture, InlineCommandsAnswerAtOnce) {
    make_app();
    auto& status = call("get_service_status");
    ASSERT_EQ(status.count(), 1u);
    EXPECT_EQ(status.wait()->payload, "\"not_supported\"");

    // Screen recording off and accessibility on, as the payload shows; with screen recording
    // missing, needs_setup is true.
    perms_->set(false, true);
    EXPECT_EQ(answer("get_permissions").payload,
              R"({"platform":"macos","screen_recording":false,"accessibility":true,"needs_setup":true})");
    EXPECT_EQ(answer("cmd_request_accessibility").payload, "true");
    EXPECT_EQ(answer("cmd_request_screen_recording").payload, "false");

    // A successful open answers null whatever the kind text. The kind "fail" makes the opener
    // fail; its error text is the answer and it is left out of opened(), which lists the other
    // kinds in call order.
    auto opened_ok = answer("cmd_open_privacy_settings", R"({"kind":"screen_recording"})");
    EXPECT_TRUE(opened_ok.ok);
    EXPECT_EQ(opened_ok.payload, "null");
    EXPECT_EQ(answer("cmd_open_privacy_settings", R"({"kind":"anything"})").payload, "null");
    auto failed = answer("cmd_open_privacy_settings", R"({"kind":"fail"})");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.payload, "open konnte nicht gestartet werden");
    EXPECT_EQ(opened(), (std::vector<std::string>{"screen_recording", "anything"}));

    // With no update seeded the updater reports the idle state, written the same way json::write
    // writes it.
    EXPECT_EQ(answer("get_update_state").payload, json::write(idle_update_state()));
}

TEST_F(AppFixture, DismissUpdateNoticeAfterAnUpdateEmitsIdle) {
    // The updater starts in the state after an update to 0.6.0 (from 0.5.2), which reads as phase
    // updated at 100 percent.
    rt_.updater = UpdaterHandle(start_update_state(std::string("0.6.0")));
    start_app();
    const auto before = answer("get_update_state");
    EXPECT_THAT(before.payload, HasSubstr(R"("phase":"updated","current_version":"0.5.2","latest_version":"0.6.0")"));
    EXPECT_THAT(before.payload, HasSubstr(R"("progress_percent":100)"));
    // Dismissing answers with the idle state and emits exactly one update-state event carrying
    // that same payload.
    EXPECT_EQ(answer("dismiss_update_notice").payload, json::write(idle_update_state()));
    auto events = shell_.events_named("update-state");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, json::write(idle_update_state()));
}

// With this fixture's options both update commands fail with the fixed kNotAvailable text.
TEST_F(AppFixture, FunctionsOfLaterVersionsAnswerWithAFixedText) {
    make_app();
    for (auto [name, args] : std::vector<std::pair<const char*, const char*>>{
             {"check_update_now", "{}"},
             {"install_update_now", "{}"}}) {
        auto a = answer(name, args);
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.payload, kNotAvailable) << name;
    }
}

// --- session, log and chat commands in-process -------------------------------------------------------------

proto::ChatMessage line(std::string id, std::string role) {
    // A chat message with the given id and role; sender, text and the last field are the same for
    // every line.
    return proto::ChatMessage{std::move(id), std::move(role), "Sam", "hallo", 1};
}

// The shared config is replaced before make_app, so get_config answers these values; get_state
// answers the controller's snapshot as json::write writes it.
TEST_F(AppFixture, GetStateAndConfigAnswerWithTheCurrentValues) {
    config::ClientConfig cfg;
    cfg.relay_url = "https://cfg";
    cfg.auto_accept = true;
    rt_.shared_config->replace(cfg);
    make_app();
    EXPECT_EQ(answer("get_state").payload, json::write(controller_.snapshot()));
    EXPECT_EQ(answer("get_config").payload, config::to_json(cfg));
}

TEST_F(AppFixture, LogCommands) {
    make_app();
    EXPECT_EQ(answer("get_logs").payload, "[]");
    controller_.push_log(state::LogLevel::Info, "eins");
    controller_.push_log(state::LogLevel::Error, "zwei", "detail");
    // The Error entry is the newest and comes first; it alone raises error_count to 1.
    auto logs = json::read<std::vector<state::LogEntry>>(answer("get_logs").payload);
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 2u);
    EXPECT_EQ((*logs)[0].summary, "zwei");  // newest first
    EXPECT_EQ(controller_.snapshot().error_count, 1u);

    // last_error is set by hand so that clear_logs can be seen clearing it together with
    // error_count and the log.
    controller_.snapshot_tx().send_modify([](state::SessionSnapshot& s) { s.last_error = "kaputt"; });
    auto cleared = json::read<state::SessionSnapshot>(answer("clear_logs").payload);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->error_count, 0u);
    EXPECT_FALSE(cleared->last_error);
    EXPECT_EQ(answer("get_logs").payload, "[]");
}

TEST_F(AppFixture, ChatCommands) {
    make_app();
    EXPECT_EQ(answer("get_chat").payload, "[]");
    // Both lines are pushed as unread, which makes the unread count 2.
    controller_.push_chat_message(line("a", "supporter"), true);
    controller_.push_chat_message(line("b", "supporter"), true);
    auto chat = json::read<std::vector<proto::ChatMessage>>(answer("get_chat").payload);
    ASSERT_TRUE(chat);
    ASSERT_EQ(chat->size(), 2u);
    EXPECT_EQ((*chat)[0].id, "a");  // oldest first
    // Reading the chat does not mark it read.
    EXPECT_EQ(controller_.snapshot().unread_chat_count, 2u);

    auto read = json::read<state::SessionSnapshot>(answer("mark_chat_read").payload);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->unread_chat_count, 0u);

    // Text made only of spaces, newline and tab is refused first; real text is then refused for
    // lack of a connection. Neither reaches the history, which stays at 2 lines.
    auto blank = answer("send_chat", R"({"text":"  \n\t "})");
    EXPECT_FALSE(blank.ok);
    EXPECT_EQ(blank.payload, "Nachricht darf nicht leer sein.");
    auto idle = answer("send_chat", R"({"text":"hallo"})");
    EXPECT_FALSE(idle.ok);
    EXPECT_EQ(idle.payload, "Keine aktive Verbindung zum Support-Server.");
    EXPECT_EQ(controller_.get_chat_messages().size(), 2u);
}

TEST_F(AppFixture, StopAndDisconnectAnswerWithTheState) {
    make_app();
    controller_.push_chat_message(line("a", "supporter"), true);
    auto stopped = answer("stop_session");
    ASSERT_TRUE(stopped.ok) << stopped.payload;
    EXPECT_TRUE(json::read<state::SessionSnapshot>(stopped.payload));
    // A stop empties the chat history, also without a session.
    EXPECT_TRUE(controller_.get_chat_messages().empty());

    auto disconnected = answer("disconnect_viewers");
    ASSERT_TRUE(disconnected.ok) << disconnected.payload;
    EXPECT_TRUE(json::read<state::SessionSnapshot>(disconnected.payload));

    // Without a session, disconnect_viewers and respond_session_request still succeed and answer
    // with the snapshot.
    auto responded = answer("respond_session_request", R"({"requestId":"r-1","accepted":false})");
    ASSERT_TRUE(responded.ok) << responded.payload;
    EXPECT_TRUE(json::read<state::SessionSnapshot>(responded.payload));
}

TEST_F(AppFixture, DismissElevationRequestClearsTheFlag) {
    make_app();
    // The flag is set directly on the snapshot so that only the dismiss command can have cleared
    // it.
    controller_.snapshot_tx().send_modify([](state::SessionSnapshot& s) { s.elevation_requested = true; });
    auto a = answer("dismiss_elevation_request");
    auto s = json::read<state::SessionSnapshot>(a.payload);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->elevation_requested);
}

// --- service mode (no worker reachable) --------------------------------------------------------------------

TEST_F(AppFixture, ServiceModeFallsBackOnlyForStateAndLogs) {
    // Service mode with no IPC file: get_state and get_logs fall back to the in-process
    // controller, get_config answers the default settings, and every command in the list fails
    // with the missing-file text.
    rt_.service_mode->store(true);
    make_app();
    controller_.push_log(state::LogLevel::Info, "lokal");
    EXPECT_EQ(answer("get_state").payload, json::write(controller_.snapshot()));
    EXPECT_THAT(answer("get_logs").payload, HasSubstr("lokal"));
    EXPECT_EQ(answer("get_config").payload, config::to_json(config::ClientConfig{}));
    for (auto [name, args] : std::vector<std::pair<const char*, const char*>>{
             {"get_chat", "{}"},
             {"send_chat", R"({"text":"hallo"})"},
             {"clear_logs", "{}"},
             {"mark_chat_read", "{}"},
             {"start_session", R"({"relayUrl":"r","readOnly":true})"},
             {"stop_session", "{}"},
             {"set_read_only", R"({"readOnly":false})"},
             {"respond_session_request", R"({"requestId":"a","accepted":true})"},
             {"disconnect_viewers", "{}"}}) {
        auto a = answer(name, args);
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.payload, "Service-IPC-Datei nicht gefunden") << name;
    }
    // Nothing reached the in-process controller.
    EXPECT_EQ(controller_.get_logs().size(), 1u);
}

// --- one answer per call -----------------------------------------------------------------------------------

TEST_F(AppFixture, TaskDroppedAtExitStillAnswersOnce) {
    make_app();
    // The chat send waits for the session slot, which the test holds.
    auto guard = controller::detail::session_slot(controller_).lock.try_lock();
    ASSERT_TRUE(guard);
    auto& answers = call("send_chat", R"({"text":"hallo"})");
    EXPECT_TRUE(handled_);
    // The predicate never becomes true, so this waits the full 100ms and shows that no answer
    // arrived meanwhile.
    EXPECT_FALSE(answers.wait_for([&] { return false; }, 100ms));
    EXPECT_EQ(answers.count(), 0u);
    // Stopping the runtime drops the blocked task; it must still answer once, with a failure and a
    // non-empty text.
    runtime_.stop();
    auto a = answers.wait();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_FALSE(a->payload.empty());
    EXPECT_EQ(answers.count(), 1u);
}

TEST_F(AppFixture, ConcurrentCallsEachGetOneAnswer) {
    make_app();
    std::vector<Answers*> all;
    // Odd i calls get_state, even i calls get_logs: 20 of each, all issued before any answer is
    // awaited.
    for (int i = 0; i < 40; ++i) all.push_back(&call(i % 2 ? "get_state" : "get_logs"));
    for (auto* a : all) {
        ASSERT_TRUE(a->wait());
        EXPECT_EQ(a->count(), 1u);
    }
}

}  // namespace
}  // namespace quirn::app
