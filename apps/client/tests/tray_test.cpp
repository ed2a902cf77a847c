/*
 * Checks format_tray_tooltip against a table of session snapshots, where each row sets the phase,
 * session code and viewer count and expects the exact tooltip text. The rows show that Idle and
 * Stopped both read "Getrennt" whatever the code or viewers, and that StartingTelk and Connecting
 * both read "Verbinde…". Connected reads "Supporter verbunden" with one or more viewers and
 * "Bereit" with none. It then adds the code as given, or an em dash when there is none.
 * Reconnecting ignores code and viewers.
 */
#include "quirn/app/tray.hpp"

#include <gtest/gtest.h>

namespace quirn::app {
namespace {

using state::ConnectionPhase;

struct TooltipCase {
    const char* name;
    // Printing only the name makes a failing row show up by its name instead of as a byte dump of
    // the struct.
    friend void PrintTo(const TooltipCase& c, std::ostream* os) { *os << c.name; }
    ConnectionPhase phase;
    std::optional<std::string> code;
    std::uint64_t viewers;
    const char* expected;
};

class TooltipTest : public ::testing::TestWithParam<TooltipCase> {};

TEST_P(TooltipTest, TextByPhase) {
    state::SessionSnapshot s;
    s.phase = GetParam().phase;
    s.session_code = GetParam().code;
    s.active_viewers = GetParam().viewers;
    EXPECT_EQ(format_tray_tooltip(s), GetParam().expected);
}

// Middle dot U+00B7, ellipsis U+2026, em dash U+2014.
INSTANTIATE_TEST_SUITE_P(
    Table, TooltipTest,
    ::testing::Values(
        TooltipCase{"Idle", ConnectionPhase::Idle, "123", 0, "Quirn Support \u00B7 Getrennt"},
        TooltipCase{"Stopped", ConnectionPhase::Stopped, std::nullopt, 2, "Quirn Support \u00B7 Getrennt"},
        TooltipCase{"StartingTelk", ConnectionPhase::StartingTelk, std::nullopt, 0, "Quirn Support \u00B7 Verbinde\u2026"},
        TooltipCase{"Connecting", ConnectionPhase::Connecting, std::nullopt, 0, "Quirn Support \u00B7 Verbinde\u2026"},
        TooltipCase{"ConnectedWithViewer", ConnectionPhase::Connected, "481 220", 1,
                    "Quirn Support \u00B7 Supporter verbunden \u00B7 Code 481 220"},
        TooltipCase{"ConnectedWithoutViewer", ConnectionPhase::Connected, "481220", 0,
                    "Quirn Support \u00B7 Bereit \u00B7 Code 481220"},
        TooltipCase{"ConnectedWithoutCode", ConnectionPhase::Connected, std::nullopt, 0,
                    "Quirn Support \u00B7 Bereit \u00B7 Code \u2014"},
        TooltipCase{"ViewerWithoutCode", ConnectionPhase::Connected, std::nullopt, 3,
                    "Quirn Support \u00B7 Supporter verbunden \u00B7 Code \u2014"},
        TooltipCase{"Reconnecting", ConnectionPhase::Reconnecting, "1", 1,
                    "Quirn Support \u00B7 Verbindung wird wiederhergestellt\u2026"},
        TooltipCase{"Error", ConnectionPhase::Error, std::nullopt, 0, "Quirn Support \u00B7 Fehler"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quirn::app
