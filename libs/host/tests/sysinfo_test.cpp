/*
 * Tests how the host's user name, host name, OS version and a local IPv4 address are found, either
 * from environment variables or from a tool that the test support swaps in for the real one.
 * sanitize_field drops control characters and keeps at most 64 characters, and the same cut shows
 * up in user names and version strings. The per-case tests set or unset variables and install a
 * recording tool. They then check both the result and how often, and with which arguments, the
 * tool was run.
 */
#include "quirn/host/sysinfo.hpp"

#include "quirn/testing/support.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <climits>

namespace quirn::sysinfo {
namespace {

using platform::Tool;
using test::make_tool;
using test::read_file;
using test::ScopedEnv;
using test::ScopedTool;
using test::TempDir;

// Builds long inputs from a multi-byte character, where counting bytes and counting characters
// give different lengths.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// ---------------------------------------------------------------------------------------------
// sanitize_field

struct SanitizeCase {
    std::string name;
    friend void PrintTo(const SanitizeCase& c, std::ostream* os) { *os << c.name; }
    std::string input;
    std::string expected;
};

class Sanitize : public ::testing::TestWithParam<SanitizeCase> {};

// Each case passes its input straight to sanitize_field and compares the result exactly, byte for
// byte.
TEST_P(Sanitize, DropsControlsAndKeepsSixtyFourCharacters) {
    EXPECT_EQ(sanitize_field(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sysinfo, Sanitize,
    ::testing::Values(SanitizeCase{"Plain", "Jürgen Müller", "Jürgen Müller"},
                      SanitizeCase{"TabInside", "ali\tce", "alice"},
                      SanitizeCase{"NulAndEscape", std::string("a\0b\x1b[1mc", 8), "ab[1mc"},
                      SanitizeCase{"DeleteAndC1", "a\x7f" "b\xC2\x85" "c\xC2\x9F" "d\xC2\xA0" "e", "abcd\xC2\xA0" "e"},
                      SanitizeCase{"SeventyAscii", std::string(70, 'n'), std::string(64, 'n')},
                      SanitizeCase{"CountsCharactersNotBytes", repeat("ä", 70), repeat("ä", 64)},
                      SanitizeCase{"ControlsDoNotCount", repeat("x\n", 70), std::string(64, 'x')},
                      SanitizeCase{"Empty", "", ""}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// detect_username

struct UserCase {
    std::string name;
    friend void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }
    std::optional<std::string> username, user, logname;
    std::string expected;
};

class Username : public ::testing::TestWithParam<UserCase> {};

TEST_P(Username, FollowsTheEnvironmentRules) {
    const auto& c = GetParam();
    // A nullopt field leaves that variable unset for the case.
    ScopedEnv a("USERNAME", c.username);
    ScopedEnv b("USER", c.user);
    ScopedEnv d("LOGNAME", c.logname);
    EXPECT_EQ(detect_username(), c.expected);
}

const std::string kNotUtf8 = "bad\xff";

// The order is USERNAME, then USER, then LOGNAME. Only a value that is not UTF-8 falls through to
// the next one; an empty or all-space value gives an empty name. A name ending in $, or equal to
// system in any letter case, is refused, while a $ inside a name or a longer name starting with
// system is kept.
INSTANTIATE_TEST_SUITE_P(
    Sysinfo, Username,
    ::testing::Values(UserCase{"UsernameFirst", "anna", "bert", "carl", "anna"},
                      UserCase{"EmptyUsernameHidesUser", "", "bert", "carl", ""},
                      UserCase{"UserSecond", std::nullopt, "bert", "carl", "bert"},
                      UserCase{"LognameLast", std::nullopt, std::nullopt, "carl", "carl"},
                      UserCase{"NoneSet", std::nullopt, std::nullopt, std::nullopt, ""},
                      UserCase{"NotUtf8Skipped", kNotUtf8, "bert", std::nullopt, "bert"},
                      UserCase{"Trimmed", "  anna \t", std::nullopt, std::nullopt, "anna"},
                      UserCase{"OnlySpace", "   ", "bert", std::nullopt, ""},
                      UserCase{"MachineAccount", "DESKTOP-1$", std::nullopt, std::nullopt, ""},
                      UserCase{"DollarInside", "a$b", std::nullopt, std::nullopt, "a$b"},
                      UserCase{"SystemUpper", "SYSTEM", std::nullopt, std::nullopt, ""},
                      UserCase{"SystemMixed", "System", std::nullopt, std::nullopt, ""},
                      UserCase{"SystemPrefix", "systemd-user", std::nullopt, std::nullopt, "systemd-user"},
                      UserCase{"TabRemoved", "an\tna", std::nullopt, std::nullopt, "anna"},
                      UserCase{"CutAtSixtyFour", std::string(70, 'u'), std::nullopt, std::nullopt,
                               std::string(64, 'u')}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// detect_hostname

struct HostCase {
    std::string name;
    friend void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }
    std::optional<std::string> hostname_var, computername_var;
    std::string tool_output;
    int tool_exit;
    std::optional<std::string> expected;
    bool tool_runs;
};

class Hostname : public ::testing::TestWithParam<HostCase> {};

TEST_P(Hostname, FollowsTheEnvironmentThenTheTool) {
    const auto& c = GetParam();
    TempDir dir;
    const auto tool = make_tool(dir.path(), "hostname", c.tool_output, c.tool_exit);
    ScopedTool scoped(Tool::Hostname, tool.program.string());
    ScopedEnv a("HOSTNAME", c.hostname_var);
    ScopedEnv b("COMPUTERNAME", c.computername_var);
    EXPECT_EQ(detect_hostname(), c.expected);
    // The tool runs exactly once when the variables give nothing usable, and not at all otherwise.
    EXPECT_EQ(tool.calls(), c.tool_runs ? 1u : 0u);
    if (c.tool_runs) {
        EXPECT_EQ(tool.args(), "\n") << "no arguments";
    }
}

// HOSTNAME is returned untrimmed. COMPUTERNAME is used when HOSTNAME is unset or not UTF-8, but an
// empty HOSTNAME skips COMPUTERNAME and runs the tool. The tool's output is trimmed, its exit
// status is ignored, and blank or non-UTF-8 output gives nullopt.
INSTANTIATE_TEST_SUITE_P(
    Sysinfo, Hostname,
    ::testing::Values(
        HostCase{"VariableUntrimmed", " box one ", "pc", "tool\n", 0, " box one ", false},
        HostCase{"ComputernameWhenUnset", std::nullopt, "pc", "tool\n", 0, "pc", false},
        HostCase{"ComputernameWhenNotUtf8", kNotUtf8, "pc", "tool\n", 0, "pc", false},
        HostCase{"EmptyVariableRunsTool", "", "pc", "  tool-host \n", 0, "tool-host", true},
        HostCase{"NeitherSetRunsTool", std::nullopt, std::nullopt, "tool-host\n", 0, "tool-host", true},
        HostCase{"ExitStatusIgnored", std::nullopt, std::nullopt, "tool-host\n", 3, "tool-host", true},
        HostCase{"BlankOutput", std::nullopt, std::nullopt, " \n\t\n", 0, std::nullopt, true},
        HostCase{"OutputNotUtf8", std::nullopt, std::nullopt, "host\xff\n", 0, std::nullopt, true}),
    [](const auto& p) { return p.param.name; });

// A tool that cannot be started gives nullopt rather than an error.
TEST(HostnameTool, MissingToolGivesNothing) {
    TempDir dir;
    ScopedTool scoped(Tool::Hostname, (dir.path() / "no-such-tool").string());
    ScopedEnv a("HOSTNAME", std::nullopt);
    ScopedEnv b("COMPUTERNAME", std::nullopt);
    EXPECT_EQ(detect_hostname(), std::nullopt);
}

TEST(HostnameTool, SystemToolGivesTheRealHostName) {
    ScopedEnv a("HOSTNAME", std::nullopt);
    ScopedEnv b("COMPUTERNAME", std::nullopt);
    // The buffer is one byte longer than the longest host name and zero-filled, so it still ends
    // in a NUL if gethostname fills it completely.
    std::array<char, HOST_NAME_MAX + 1> name{};
    ASSERT_EQ(::gethostname(name.data(), name.size()), 0);
    // With both variables unset, the default tool must agree with the system's own host name.
    EXPECT_EQ(detect_hostname(), std::string(name.data()));
}

// ---------------------------------------------------------------------------------------------
// detect_os_version

struct OsCase {
    std::string name;
    friend void PrintTo(const OsCase& c, std::ostream* os) { *os << c.name; }
    std::string output;
    int exit_code;
    std::string expected;
};

class OsVersion : public ::testing::TestWithParam<OsCase> {};

TEST_P(OsVersion, FormatsTheProductVersion) {
    TempDir dir;
    const auto tool = make_tool(dir.path(), "sw_vers", GetParam().output, GetParam().exit_code);
    ScopedTool scoped(Tool::SwVers, tool.program.string());
    EXPECT_EQ(detect_os_version(), GetParam().expected);
    // -productVersion is the only argument passed to the tool.
    EXPECT_EQ(tool.args(), "-productVersion\n");
}

// A non-zero exit discards the output and leaves the bare "macOS". Invalid bytes become the
// replacement character, and controls are removed. The 64-character cut applies to the whole
// result: the 6 characters of "macOS " plus 58 nines.
INSTANTIATE_TEST_SUITE_P(
    Sysinfo, OsVersion,
    ::testing::Values(OsCase{"FinalLineFeed", "14.2.1\n", 0, "macOS 14.2.1"},
                      OsCase{"SurroundingSpace", "  \t11.7 \r\n", 0, "macOS 11.7"},
                      OsCase{"Failure", "14.2.1\n", 1, "macOS"},
                      OsCase{"NoOutput", "", 0, "macOS"},
                      OsCase{"BlankOutput", " \n\n", 0, "macOS"},
                      OsCase{"NotUtf8Replaced", "14\xff\n", 0, "macOS 14\xEF\xBF\xBD"},
                      OsCase{"ControlRemoved", "14\x01.2\n", 0, "macOS 14.2"},
                      OsCase{"CutAtSixtyFour", std::string(100, '9') + "\n", 0, "macOS " + std::string(58, '9')}),
    [](const auto& p) { return p.param.name; });

TEST(OsVersionTool, MissingToolGivesPlainName) {
    TempDir dir;
    ScopedTool scoped(Tool::SwVers, (dir.path() / "no-such-tool").string());
    EXPECT_EQ(detect_os_version(), "macOS");
}

// Without a tool override, the version reported is this machine's VERSION_ID from /etc/os-release,
// behind the macOS prefix. The test is skipped where that file or that key is missing.
TEST(OsVersionTool, StandInReportsThisSystemsVersion) {
    const auto release = read_file("/etc/os-release");
    if (!release) GTEST_SKIP() << "no /etc/os-release";
    const auto at = release->find("VERSION_ID=");
    if (at == std::string::npos) GTEST_SKIP() << "no VERSION_ID";
    // 11 is the length of "VERSION_ID=". If no line feed follows, find returns npos, and substr
    // takes the rest of the file.
    std::string version = release->substr(at + 11, release->find('\n', at) - at - 11);
    // Quoted values lose their quotes before the comparison.
    std::erase(version, '"');
    EXPECT_EQ(detect_os_version(), "macOS " + version);
}

// ---------------------------------------------------------------------------------------------
// local address

TEST(LocalAddress, LoopbackAndUnusableProbesGiveNothing) {
    // Loopback targets, a name that is not an address and a probe without a port all give nothing,
    // and so does an empty list of probes.
    const std::array<std::string_view, 4> probes{"127.0.0.1:80", "not-an-address:80", "127.0.0.1", "127.8.9.10:9"};
    EXPECT_EQ(local_ipv4_towards(probes), std::nullopt);
    EXPECT_EQ(local_ipv4_towards({}), std::nullopt);
}

}  // namespace
}  // namespace quirn::sysinfo
