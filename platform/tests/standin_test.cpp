#include "host_facts.hpp"
#include "quirn/platform/displays.hpp"
#include "quirn/platform/privacy.hpp"
#include "quirn/platform/process.hpp"
#include "quirn/platform/standin.hpp"
#include "quirn/platform/tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace quirn::platform {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Facts the stand-in tools report

struct UuidCase {
    std::string name;
    // PrintTo prints only the case name, so a failing parameterized case is reported by name
    // rather than as raw bytes.
    friend void PrintTo(const UuidCase& c, std::ostream* os) { *os << c.name; }
    std::string machine_id;
    std::optional<std::string> uuid;
};

class MachineId : public ::testing::TestWithParam<UuidCase> {};

TEST_P(MachineId, BecomesAHardwareUuid) {
    // Each case traces one rule: 32 hex digits, with or without a trailing line feed, become
    // uppercase and split 8-4-4-4-12; 31 digits, a non-hex character, or empty input give nullopt.
    EXPECT_EQ(standin::hardware_uuid_from_machine_id(GetParam().machine_id), GetParam().uuid);
}

// The lambda names each instance after its case, e.g.
// MachineId/Standin.BecomesAHardwareUuid/Typical.
INSTANTIATE_TEST_SUITE_P(
    Standin, MachineId,
    ::testing::Values(UuidCase{"Typical", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
                      UuidCase{"NoLineFeed", "00000000000000000000000000000000", "00000000-0000-0000-0000-000000000000"},
                      UuidCase{"TooShort", "3d1219c7c4c5404aaa1f6d2a48adfda\n", std::nullopt},
                      UuidCase{"NotHex", "3d1219c7c4c5404aaa1f6d2a48adfdaz\n", std::nullopt},
                      UuidCase{"Empty", "", std::nullopt}),
    [](const auto& p) { return p.param.name; });

struct ReleaseCase {
    std::string name;
    friend void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }
    std::string text;
    std::optional<std::string> version;
};

class OsRelease : public ::testing::TestWithParam<ReleaseCase> {};

// Per the cases, double, single or no quotes are stripped, the key must start a line
// ("XVERSION_ID" does not count), VERSION alone is not VERSION_ID, and an empty value counts as
// missing.
TEST_P(OsRelease, GivesTheVersionId) { EXPECT_EQ(standin::os_release_version(GetParam().text), GetParam().version); }

INSTANTIATE_TEST_SUITE_P(
    Standin, OsRelease,
    ::testing::Values(ReleaseCase{"Quoted", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
                      ReleaseCase{"Unquoted", "VERSION_ID=22.04", "22.04"},
                      ReleaseCase{"SingleQuoted", "VERSION_ID='3.19.1'\n", "3.19.1"},
                      ReleaseCase{"Missing", "NAME=Debian\nVERSION=\"12 (bookworm)\"\n", std::nullopt},
                      ReleaseCase{"Empty", "VERSION_ID=\"\"\n", std::nullopt},
                      ReleaseCase{"NotAPrefix", "XVERSION_ID=9\n", std::nullopt}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// The stand-in tools as the product runs them

// The output of a tool that must start; a failure is reported and gives an impossible exit code.
RunOutput must(Result<RunOutput> r) {
    // A start failure is reported here; the exit code -1000 then also fails any comparison with an
    // expected code instead of matching it by chance.
    if (!r) {
        ADD_FAILURE() << r.error().full();
        return RunOutput{-1000, {}};
    }
    return std::move(r).value();
}

TEST(StandinTools, IoregPrintsTheMachineIdentity) {
    const std::vector<std::string> argv{tool_program(Tool::Ioreg), "-rd1", "-c", "IOPlatformExpertDevice"};
    // The arguments are the ones the product passes to ioreg to read the platform UUID.
    const RunOutput r = must(run_capture(argv));
    const auto id = standin::read_small_file("/etc/machine-id");
    if (!id) GTEST_SKIP() << "no /etc/machine-id";
    // The expected UUID is derived the same way the tool derives it; "?" only fills the optional
    // and cannot match real output.
    const std::string uuid = standin::hardware_uuid_from_machine_id(id.value_or("")).value_or("?");
    EXPECT_TRUE(r.success());
    // The match includes the six-space indent, the quotes and the line feed, so the output layout
    // is checked, not just the value.
    EXPECT_NE(r.out.find("      \"IOPlatformUUID\" = \"" + uuid + "\"\n"), std::string::npos) << r.out;

    // Any other arguments are refused with exit code 1.
    const std::vector<std::string> wrong{tool_program(Tool::Ioreg), "-l"};
    EXPECT_EQ(must(run_capture(wrong)).exit_code, 1);
}

TEST(StandinTools, SwVersPrintsTheProductVersion) {
    const std::vector<std::string> argv{tool_program(Tool::SwVers), "-productVersion"};
    const RunOutput r = must(run_capture(argv));
    const auto release = standin::read_small_file("/etc/os-release");
    const auto version = standin::os_release_version(release.value_or(""));
    // Without a VERSION_ID the tool has nothing to print, so the comparison below would be
    // meaningless.
    if (!version) GTEST_SKIP() << "no VERSION_ID";
    EXPECT_TRUE(r.success());
    // The output is the version followed by exactly one line feed.
    EXPECT_EQ(r.out, version.value_or("") + "\n");
}

TEST(StandinTools, OpenAcceptsAnAddress) {
    // Only success is checked for an address; no program is expected to start.
    const std::vector<std::string> argv{tool_program(Tool::Open), "x-apple.systempreferences:x"};
    EXPECT_TRUE(must(run_capture(argv)).success());
}

struct BundlePlistCase {
    std::string name;
    friend void PrintTo(const BundlePlistCase& c, std::ostream* os) { *os << c.name; }
    std::string plist;
    std::optional<std::string> executable;
};

class BundlePlist : public ::testing::TestWithParam<BundlePlistCase> {};

TEST_P(BundlePlist, NamesTheExecutable) {
    // Per the cases, the string after the CFBundleExecutable key is taken wherever the key sits; a
    // non-string value, an unclosed tag, a blank name or a path such as ../../bin/sh give nullopt.
    EXPECT_EQ(standin::bundle_executable(GetParam().plist), GetParam().executable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BundlePlist,
    ::testing::Values(
        BundlePlistCase{"Plain", "<dict>\n  <key>CFBundleExecutable</key>\n  <string>quirn-support</string>\n</dict>",
                        "quirn-support"},
        BundlePlistCase{"OtherKeysFirst",
                        "<key>CFBundleIdentifier</key><string>x</string><key>CFBundleExecutable</key><string>a b</string>",
                        "a b"},
        BundlePlistCase{"NoKey", "<key>CFBundleName</key><string>x</string>", std::nullopt},
        BundlePlistCase{"NotAString", "<key>CFBundleExecutable</key><true/>", std::nullopt},
        BundlePlistCase{"Unterminated", "<key>CFBundleExecutable</key><string>x", std::nullopt},
        BundlePlistCase{"Empty", "<key>CFBundleExecutable</key><string> </string>", std::nullopt},
        BundlePlistCase{"APath", "<key>CFBundleExecutable</key><string>../../bin/sh</string>", std::nullopt}),
    [](const auto& p) { return p.param.name; });

// A bundle whose executable writes its $0 and arguments, each ended by a NUL byte, to `record`.
fs::path make_bundle(const fs::path& folder, const fs::path& record, bool with_plist) {
    const fs::path bundle = folder / "Quirn Support.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    if (with_plist) {
        std::ofstream(bundle / "Contents" / "Info.plist")
            << "<plist><dict><key>CFBundleExecutable</key><string>prog</string></dict></plist>\n";
    }
    const fs::path prog = bundle / "Contents" / "MacOS" / "prog";
    // The script writes to a .part file and then renames it, so a poll that sees `record` exist
    // reads complete contents; $0 is the path the program was started as.
    std::ofstream(prog) << "#!/bin/sh\n{ printf '%s\\0' \"$0\" \"$@\"; } > '" << record.string() << ".part'\nmv '"
                        << record.string() << ".part' '" << record.string() << "'\n";
    // owner_all makes the script executable for the user running the test.
    fs::permissions(prog, fs::perms::owner_all);
    return bundle;
}

std::vector<std::string> nul_separated(const fs::path& record) {
    std::ifstream in(record, std::ios::binary);
    std::vector<std::string> out;
    // Each NUL-ended item becomes one element; a missing file yields an empty vector.
    for (std::string item; std::getline(in, item, '\0');) out.push_back(item);
    return out;
}

TEST(StandinTools, OpenStartsTheProgramThatTheBundlesInfoPlistNames) {
    // The process id keeps concurrent test processes apart; remove_all clears whatever an earlier
    // run left.
    const fs::path folder = fs::temp_directory_path() / ("quirn-open-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    const fs::path record = folder / "calls";
    const fs::path bundle = make_bundle(folder, record, true);
    const fs::path prog = bundle / "Contents" / "MacOS" / "prog";
    // open returns before the started program has written, so the record is polled for up to 10
    // seconds.
    auto wait_record = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(record) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return nul_separated(record);
    };

    EXPECT_TRUE(must(run_capture(std::vector<std::string>{tool_program(Tool::Open), "-n", bundle.string()})).success());
    // A single element, the absolute path of prog, shows open resolved the name from Info.plist
    // and passed no arguments.
    EXPECT_EQ(wait_record(), std::vector<std::string>{prog.string()});
    fs::remove(record);

    // Without an Info.plist the program is "quirn-support", which this bundle does not have.
    fs::remove(bundle / "Contents" / "Info.plist");
    const auto without = must(run_capture(std::vector<std::string>{tool_program(Tool::Open), "-n", bundle.string()}));
    // Without Info.plist open looks for quirn-support, which this bundle lacks, and exits with 1.
    EXPECT_EQ(without.exit_code, 1);
    fs::remove_all(folder);
}

TEST(StandinTools, OpenStartsABundlesProgramDetached) {
    const fs::path dir = fs::temp_directory_path() / ("quirn-open-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path macos = dir / "Quirn Support.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    const fs::path record = dir / "started";
    {
        // Records its arguments and whether it leads a session of its own (field 6 of its stat line).
        std::ofstream script(macos / "quirn-support");
        // Field 6 of /proc/PID/stat is the session id; it equals $$ only when the script leads its
        // own session, i.e. open detached it.
        script << "#!/bin/sh\nsid=$(cut -d' ' -f6 /proc/$$/stat)\n"
               << "{ printf '%s\\n' \"$@\"; [ \"$sid\" = \"$$\" ] && echo own-session; } > '" << record.string()
               << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string() << "'\n";
    }
    fs::permissions(macos / "quirn-support", fs::perms::owner_all);

    const std::vector<std::string> argv{tool_program(Tool::Open), "-n", "-a", (dir / "Quirn Support.app").string(),
                                        "--args", "--relay", "a b", "--control"};
    const RunOutput started = must(run_capture(argv));
    EXPECT_TRUE(started.success());
    // Polls for at most 500 × 10 ms, five seconds.
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(standin::read_small_file(record.c_str()).value_or("<not started>"),
              "--relay\na b\n--control\nown-session\n");

    // Without a program to start, the launcher fails.
    fs::remove(macos / "quirn-support");
    // The same command, with the bundle's program removed, must now fail with exit code 1.
    EXPECT_EQ(must(run_capture(argv)).exit_code, 1);
    // Without a bundle given by -a there is nothing to start, so open exits with 1.
    const std::vector<std::string> no_bundle{tool_program(Tool::Open), "-n", "--args", "x"};
    EXPECT_EQ(must(run_capture(no_bundle)).exit_code, 1);
    fs::remove_all(dir);
}

TEST(StandinTools, OverrideAndRestore) {
    const std::string standard = tool_program(Tool::Open);
    // The override affects only Open; Hostname keeps its plain name.
    set_tool_program(Tool::Open, "/fixture/open");
    EXPECT_EQ(tool_program(Tool::Open), "/fixture/open");
    EXPECT_EQ(tool_program(Tool::Hostname), "hostname");
    // nullopt drops the override and brings back the standard path saved above.
    set_tool_program(Tool::Open, std::nullopt);
    EXPECT_EQ(tool_program(Tool::Open), standard);
}

// No tool that the client starts is looked up on PATH, but the system's own hostname on Linux.
TEST(StandinTools, ToolsRunByAbsolutePaths) {
    // On Linux each tool except Hostname must be an absolute path that exists; on Apple only the
    // absolute path is checked.
    for (const Tool tool : {Tool::Ioreg, Tool::SwVers, Tool::Hostname, Tool::Open, Tool::Ditto, Tool::Hdiutil,
                            Tool::Xattr}) {
        const fs::path program = tool_program(tool);
#if defined(__APPLE__)
        EXPECT_TRUE(program.is_absolute()) << program;
#else
        // Hostname is the system's own tool on Linux, so its path is not checked.
        if (tool == Tool::Hostname) continue;
        EXPECT_TRUE(program.is_absolute()) << program;
        EXPECT_TRUE(fs::exists(program)) << program;
#endif
    }
}

// ---------------------------------------------------------------------------------------------
// Display and privacy state

class StateFile : public ::testing::Test {
protected:
    // The process id in the name keeps test processes running side by side from sharing one state
    // file.
    fs::path file = fs::temp_directory_path() / ("quirn-standin-" + std::to_string(::getpid()) + ".json");
    // The last argument 1 replaces any value the variable already has.
    void SetUp() override { ::setenv(standin::kStateVariable, file.c_str(), 1); }
    void TearDown() override {
        ::unsetenv(standin::kStateVariable);
        fs::remove(file);
    }
    void write(std::string_view text) {
        std::ofstream out(file, std::ios::trunc);
        out << text;
    }
};

TEST(StandinDefaults, OneFullHdMainDisplayAndBothPermissions) {
    ::unsetenv(standin::kStateVariable);
    EXPECT_EQ(active_display_list(16).value(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(main_display_id(), 1u);
    EXPECT_TRUE(display_is_main(1));
    const auto b = display_bounds(1);
    EXPECT_EQ(b.width, 1920);
    EXPECT_EQ(b.height, 1080);
    EXPECT_TRUE(preflight_screen_capture_access());
    EXPECT_TRUE(is_process_trusted());
    EXPECT_EQ(is_process_trusted_with_prompt().value(), true);
}

TEST_F(StateFile, AnswersFromTheFile) {
    // Display 6 has no x or y, and fractional positions and sizes are kept as given.
    write(R"({"displays":[{"id":5,"x":-1.5,"y":2,"width":1512.5,"height":982},{"id":6,"width":1,"height":2}],
              "main_display":6,"screen_recording":false})");
    EXPECT_EQ(active_display_list(16).value(), (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(active_display_list(1).value(), std::vector<std::uint32_t>{5});
    EXPECT_EQ(main_display_id(), 6u);
    EXPECT_FALSE(display_is_main(5));
    EXPECT_TRUE(display_is_main(6));
    const auto b = display_bounds(5);
    EXPECT_EQ(b.x, -1.5);
    EXPECT_EQ(b.y, 2);
    EXPECT_EQ(b.width, 1512.5);
    // An unknown id gives zero-size bounds instead of an error.
    EXPECT_EQ(display_bounds(77).width, 0) << "unknown display";
    EXPECT_FALSE(preflight_screen_capture_access());
    EXPECT_FALSE(request_screen_capture_access());
    // The file names no accessibility key, so that permission keeps its granted default.
    EXPECT_TRUE(is_process_trusted());
}

TEST_F(StateFile, MainDefaultsToTheFirstListedDisplay) {
    write(R"({"displays":[{"id":9,"width":1,"height":1},{"id":3,"width":1,"height":1}]})");
    // With no main_display key the first listed display is main; with no displays the main id is
    // 0.
    EXPECT_EQ(main_display_id(), 9u);
    write(R"({"displays":[]})");
    EXPECT_EQ(main_display_id(), 0u);
    EXPECT_TRUE(active_display_list(16).value().empty());
}

TEST_F(StateFile, FailuresAsConfigured) {
    // These flags make the display query and the prompting trust check fail, while the plain trust
    // check still answers true.
    write(R"({"display_query_fails":true,"accessibility_prompt_unavailable":true})");
    EXPECT_FALSE(active_display_list(16));
    EXPECT_FALSE(is_process_trusted_with_prompt());
    EXPECT_TRUE(is_process_trusted());
}

struct BadState {
    std::string name;
    friend void PrintTo(const BadState& c, std::ostream* os) { *os << c.name; }
    std::optional<std::string> text;  // nullopt: the file does not exist
};

class InvalidState : public StateFile, public ::testing::WithParamInterface<BadState> {};

TEST_P(InvalidState, FailsQueriesAndGrantsNothing) {
    // The "Missing" case writes nothing, so the variable names a file that does not exist.
    if (GetParam().text) write(*GetParam().text);
    EXPECT_FALSE(active_display_list(16));
    EXPECT_EQ(main_display_id(), 0u);
    EXPECT_FALSE(preflight_screen_capture_access());
    EXPECT_FALSE(is_process_trusted());
    // With bad state the prompting check still answers, and its answer is false rather than an
    // error.
    EXPECT_EQ(is_process_trusted_with_prompt().value(), false);
}

// Duplicate keys, a display without a size and a wrongly typed value all count as invalid, the
// same as a missing or unparseable file.
INSTANTIATE_TEST_SUITE_P(Standin, InvalidState,
                         ::testing::Values(BadState{"Missing", std::nullopt}, BadState{"Empty", ""},
                                           BadState{"NotJson", "displays"},
                                           BadState{"WrongType", R"({"accessibility":"yes"})"},
                                           BadState{"DisplayWithoutSize", R"({"displays":[{"id":1}]})"},
                                           BadState{"Duplicate", R"({"accessibility":true,"accessibility":true})"}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace quirn::platform
