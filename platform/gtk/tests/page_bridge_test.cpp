/*
 * Tests the page-bridge texts against exact outputs. It covers envelopes for values and errors,
 * and event scripts whose name and payload cannot escape their JSON. It also checks the app-origin
 * test over a table of URIs, and the clipping and one-line rules for log texts.
 */
#include "page_bridge.hpp"

#include "quirn/base/json.hpp"

#include <gtest/gtest.h>

namespace quirn::shell::bridge {
namespace {

TEST(ReplyEnvelope, WrapsValuesAndErrors) {
    EXPECT_EQ(reply_envelope(true, R"({"phase":"idle"})"), R"({"ok":true,"value":{"phase":"idle"}})");
    EXPECT_EQ(reply_envelope(true, "null"), R"({"ok":true,"value":null})");
    EXPECT_EQ(reply_envelope(true, R"("not_supported")"), R"({"ok":true,"value":"not_supported"})");
    EXPECT_EQ(reply_envelope(false, "Sitzung läuft nicht"), R"({"ok":false,"error":"Sitzung läuft nicht"})");
    // Error texts are strings, whatever they contain.
    EXPECT_EQ(reply_envelope(false, R"(a "quoted" \ text</script>)"),
              R"({"ok":false,"error":"a \"quoted\" \\ text</script>"})");
}

TEST(ReplyEnvelope, ValueThatIsNotJsonBecomesAFailure) {
    // The inputs are empty, truncated, two values, a JS identifier, a value with trailing text,
    // and script code. Each must yield an envelope that itself parses, with ok false and the fixed
    // invalid_reply_text.
    for (const char* bad : {"", "{", "1 2", "undefined", R"({"a":1}x)", "alert(1)"}) {
        const auto out = reply_envelope(true, bad);
        auto parsed = json::parse(out);
        ASSERT_TRUE(parsed) << bad;
        const auto* ok = parsed->find("ok");
        ASSERT_NE(ok, nullptr);
        EXPECT_FALSE(ok->boolean()) << bad;
        EXPECT_EQ(parsed->find("error")->text(), invalid_reply_text) << bad;
    }
}

TEST(ReplyEnvelope, InvalidUtf8InAnErrorIsRepaired) {
    const auto out = reply_envelope(false, std::string("bad \xff byte"));
    auto parsed = json::parse(out);
    ASSERT_TRUE(parsed);
    // The 0xFF byte becomes U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(parsed->find("error")->text(), "bad \xEF\xBF\xBD byte");
}

TEST(EventScript, PassesNameAndPayloadAsJsonTexts) {
    const auto script = event_script("session-state", R"({"phase":"connected","session_code":"1"})");
    ASSERT_TRUE(script);
    EXPECT_EQ(*script,
              R"(void (typeof window.__quirnEvent === "function" && )"
              R"(window.__quirnEvent("session-state",{"phase":"connected","session_code":"1"}));)");
}

TEST(EventScript, NameCannotBreakOutOfItsString) {
    // The name holds a quote meant to close its string. The expected text shows it escaped as \",
    // so the whole name stays one string argument.
    const auto script = event_script(R"(x"),alert(1),(")", "null");
    ASSERT_TRUE(script);
    EXPECT_NE(script->find(R"(window.__quirnEvent("x\"),alert(1),(\"",null))"), std::string::npos);
}

TEST(EventScript, PayloadThatIsNotJsonIsDropped) {
    // These payloads are code, empty, or two values, and all are refused. A lone JSON string such
    // as "running" is accepted.
    EXPECT_FALSE(event_script("session-state", "1);alert(1);(1"));
    EXPECT_FALSE(event_script("session-state", ""));
    EXPECT_FALSE(event_script("session-state", R"({"a":1} , 2)"));
    EXPECT_TRUE(event_script("service-status", R"("running")"));
}

// One row of the origin table: the test name, the URI, and whether is_app_uri should accept it
// with scheme quirn.
struct UriCase {
    const char* name;
    const char* uri;
    bool ours;
};

class AppUri : public testing::TestWithParam<UriCase> {};

TEST_P(AppUri, OnlyTheApplicationsOriginIsOurs) { EXPECT_EQ(is_app_uri(GetParam().uri, "quirn"), GetParam().ours); }

// The last argument names each instantiated test after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppUri,
    testing::Values(UriCase{"Root", "quirn://localhost/", true},
                    UriCase{"NoPath", "quirn://localhost", true},
                    UriCase{"Asset", "quirn://localhost/assets/index-BBUUdS0r.js", true},
                    UriCase{"Query", "quirn://localhost/index.html?x=1#y", true},
                    UriCase{"UpperCase", "QUIRN://LOCALHOST/", true},
                    UriCase{"OtherHost", "quirn://evil.example/", false},
                    UriCase{"HostPrefix", "quirn://localhost.evil.example/", false},
                    UriCase{"UserInfo", "quirn://user@localhost/", false},
                    UriCase{"Port", "quirn://localhost:8080/", false},
                    UriCase{"Https", "https://localhost/", false},
                    UriCase{"File", "file:///etc/passwd", false},
                    UriCase{"AboutBlank", "about:blank", false},
                    UriCase{"Data", "data:text/html,hi", false},
                    UriCase{"Garbage", "not a uri", false},
                    UriCase{"Empty", "", false}),
    [](const testing::TestParamInfo<UriCase>& p) { return std::string(p.param.name); });

TEST(UnknownCommand, NamesTheCommandClipped) {
    EXPECT_EQ(unknown_command_text("get_nothing"), "Unbekannter Befehl: get_nothing");
    // The bound is the prefix, 64 bytes of name, and the three bytes of the ellipsis that
    // clip_for_log appends.
    EXPECT_LE(unknown_command_text(std::string(500, 'x')).size(), std::string("Unbekannter Befehl: ").size() + 64 + 3);
}

TEST(ClipForLog, KeepsCharactersWhole) {
    EXPECT_EQ(clip_for_log("kurz"), "kurz");
    // Each ä is two bytes, so a limit of 3 keeps one ä and adds the ellipsis.
    EXPECT_EQ(clip_for_log("ääää", 3), "ä…");  // never half a character
    // Invalid input is repaired before it is measured, so a lone 0xFF becomes the three-byte
    // replacement character.
    EXPECT_EQ(clip_for_log(std::string("\xff"), 10), "\xEF\xBF\xBD");
}

TEST(DiagnosticLine, DrawnReportsAreInfoLinesOfTheirOwn) {
    using Level = DiagnosticLine::Level;
    // Each case gives one diagnostics message and the expected level and log line.
    struct Case {
        const char* level;
        std::string text;
        Level want_level;
        std::string want_text;
    };
    const Case cases[] = {
        {"drawn", "main phase=connected viewers=0 banner=normal dialog=none", Level::info,
         "page drew view main phase=connected viewers=0 banner=normal dialog=none"},
        // A report stays one line: a forged second line cannot appear in the log.
        {"drawn", "main\nwindow shell exiting code=0", Level::info, "page drew view main window shell exiting code=0"},
        {"warn", "permission check failed: x", Level::warning, "page console warning text=permission check failed: x"},
        {"error", "uncaught boom", Level::error, "page console error text=uncaught boom"},
        {"", "no level", Level::error, "page console error text=no level"},
        {"Drawn", "main", Level::error, "page console error text=main"},
    };
    // The last two rows show that an empty level and a differently cased "Drawn" both fall through
    // to the error line. The length check after the loop allows 200 bytes of clipped text plus 3
    // for the ellipsis.
    for (const auto& c : cases) {
        const auto line = diagnostic_line(c.level, c.text);
        EXPECT_EQ(line.level, c.want_level) << c.level << " " << c.text;
        EXPECT_EQ(line.text, c.want_text) << c.level;
    }
    // Long reports are clipped.
    EXPECT_LE(diagnostic_line("drawn", std::string(5000, 'x')).text.size(), std::string("page drew view ").size() + 203);
}

}  // namespace
}  // namespace quirn::shell::bridge
