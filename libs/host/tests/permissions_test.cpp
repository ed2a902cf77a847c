#include "quirn/host/permissions.hpp"

#include "quirn/testing/support.hpp"

#include <gtest/gtest.h>

namespace quirn::permissions {
namespace {

using platform::Tool;
using test::eventually;
using test::make_tool;
using test::ScopedTool;
using test::StandinStateFile;
using test::TempDir;

// Fixture that keeps one state file for the whole test; state() writes new JSON into it, so a test
// can change the permissions between calls.
class StandInState : public ::testing::Test {
protected:
    StandinStateFile standin_state;
    void state(std::string_view json) { standin_state.write(json); }
};

struct CheckCase {
    std::string name;
    // Lets gtest show a failing case by its name instead of as raw bytes.
    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
    std::optional<std::string> state;  // nullopt: no state file
    std::string json;
};

class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, ReadsBothPermissions) {
    // Installs this case's state for the scope of the test; with nullopt no file exists and the
    // defaults apply, which are both permissions granted.
    const StandinStateFile state(GetParam().state);
    const PermissionStatus status = check_permissions();
    EXPECT_EQ(to_json(status), GetParam().json);
    // needs_setup must be true exactly when either permission is missing, whatever JSON produced
    // the status.
    EXPECT_EQ(status.needs_setup, !(status.screen_recording && status.accessibility));
}

// The cases show that a key left out counts as granted (NoAccessibility still reports
// screen_recording true), while a file that is not valid JSON, such as a lone bracket, denies
// both.
INSTANTIATE_TEST_SUITE_P(
    Permissions, Check,
    ::testing::Values(
        CheckCase{"StandInDefault", std::nullopt,
                  R"({"platform":"macos","screen_recording":true,"accessibility":true,"needs_setup":false})"},
        CheckCase{"BothGranted", R"({"screen_recording":true,"accessibility":true})",
                  R"({"platform":"macos","screen_recording":true,"accessibility":true,"needs_setup":false})"},
        CheckCase{"NoAccessibility", R"({"accessibility":false})",
                  R"({"platform":"macos","screen_recording":true,"accessibility":false,"needs_setup":true})"},
        CheckCase{"NoScreenRecording", R"({"screen_recording":false})",
                  R"({"platform":"macos","screen_recording":false,"accessibility":true,"needs_setup":true})"},
        CheckCase{"Neither", R"({"screen_recording":false,"accessibility":false})",
                  R"({"platform":"macos","screen_recording":false,"accessibility":false,"needs_setup":true})"},
        CheckCase{"UnreadableState", "[",
                  R"({"platform":"macos","screen_recording":false,"accessibility":false,"needs_setup":true})"}),
    [](const auto& p) { return p.param.name; });

// Each prompt answers with the state at the moment of the call, so the second pair answers true
// once the file says both are granted.
TEST_F(StandInState, PromptsAnswerWithTheCurrentState) {
    state(R"({"screen_recording":false,"accessibility":false})");
    EXPECT_FALSE(request_screen_recording_prompt());
    EXPECT_FALSE(request_accessibility_prompt());
    state(R"({"screen_recording":true,"accessibility":true})");
    EXPECT_TRUE(request_screen_recording_prompt());
    EXPECT_TRUE(request_accessibility_prompt());
}

// Even with accessibility_prompt_unavailable set, the accessibility prompt still answers with the
// current accessibility state, true or false.
TEST_F(StandInState, AccessibilityPromptAnswersWithoutPromptOptions) {
    state(R"({"accessibility":true,"accessibility_prompt_unavailable":true})");
    EXPECT_TRUE(request_accessibility_prompt());
    state(R"({"accessibility":false,"accessibility_prompt_unavailable":true})");
    EXPECT_FALSE(request_accessibility_prompt());
}

// A default status has accessibility false and needs_setup true, so setting screen_recording alone
// still gives a status that needs setup.
TEST(PermissionStatusForms, DebugAndEquality) {
    PermissionStatus a;
    a.screen_recording = true;
    EXPECT_EQ(debug(a),
              "PermissionStatus { platform: \"macos\", screen_recording: true, accessibility: false, needs_setup: true }");
    PermissionStatus b = a;
    EXPECT_EQ(a, b);
    // Equality compares needs_setup as a stored field, even when the changed value no longer
    // agrees with the two permissions.
    b.needs_setup = false;
    EXPECT_NE(a, b);
}

// ---------------------------------------------------------------------------------------------
// Privacy panes

struct PaneCase {
    std::string name;
    friend void PrintTo(const PaneCase& c, std::ostream* os) { *os << c.name; }
    std::string kind;
    std::string address;
};

// Every pane address starts with this text; only the anchor after the question mark changes.
const std::string kPrefix = "x-apple.systempreferences:com.apple.preference.security?";

class Panes : public ::testing::TestWithParam<PaneCase> {};

TEST_P(Panes, OpenTheAddressOfTheKind) {
    EXPECT_EQ(privacy_pane_address(GetParam().kind), GetParam().address);

    TempDir dir;
    const auto open = make_tool(dir.path(), "open", "");
    ScopedTool tool(Tool::Open, open.program.string());
    ASSERT_TRUE(open_privacy_settings(GetParam().kind));
    // Waits for the recorded call before reading its arguments, because the tool may still be
    // starting after open_privacy_settings returns.
    ASSERT_TRUE(eventually([&] { return open.calls() == 1; }));
    EXPECT_EQ(open.args(), GetParam().address + "\n") << "the address is the only argument";
}

// The kind must match exactly: only the lowercase, underscored names pick their own anchor. A
// capital letter, a hyphen, empty text or shell syntax all fall back to the general Privacy
// anchor, and none of that text appears in the address.
INSTANTIATE_TEST_SUITE_P(Permissions, Panes,
                         ::testing::Values(PaneCase{"Accessibility", "accessibility", kPrefix + "Privacy_Accessibility"},
                                           PaneCase{"ScreenRecording", "screen_recording",
                                                    kPrefix + "Privacy_ScreenCapture"},
                                           PaneCase{"CapitalA", "Accessibility", kPrefix + "Privacy"},
                                           PaneCase{"Hyphen", "screen-recording", kPrefix + "Privacy"},
                                           PaneCase{"Empty", "", kPrefix + "Privacy"},
                                           PaneCase{"ShellText", "accessibility; rm -rf ~", kPrefix + "Privacy"}),
                         [](const auto& p) { return p.param.name; });

// The tool exits with status 1, yet the call still succeeds, so a non-zero exit of open is not
// reported as an error.
TEST(OpenPrivacySettings, SucceedsEvenWhenTheToolFails) {
    TempDir dir;
    const auto open = make_tool(dir.path(), "open", "", /*exit_code=*/1);
    ScopedTool tool(Tool::Open, open.program.string());
    EXPECT_TRUE(open_privacy_settings("accessibility"));
    EXPECT_TRUE(eventually([&] { return open.calls() == 1; }));
}

// A tool path that does not exist fails at once, and the error has a single level holding the
// system's own message.
TEST(OpenPrivacySettings, FailsWithTheSystemsMessageWhenTheToolIsMissing) {
    TempDir dir;
    ScopedTool tool(Tool::Open, (dir.path() / "no-such-open").string());
    auto opened = open_privacy_settings("accessibility");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().outermost(), "No such file or directory");
    EXPECT_EQ(opened.error().depth(), 1u);
}

// Without a tool override the call reaches the default tool and succeeds.
TEST(OpenPrivacySettings, StandInToolSucceeds) {
    EXPECT_TRUE(open_privacy_settings("screen_recording"));
}

}  // namespace
}  // namespace quirn::permissions
