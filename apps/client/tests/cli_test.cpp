/*
 * Table tests for the command-line layer. They cover how scan_command_line reads words into a
 * CommandLine, and how the start values and the service-install configuration combine flags,
 * loaded settings and a fallback relay. They also cover how the default relay and the log level
 * come from the environment, and how each headless mode ends with exit code 1 and a logged error.
 * Each table case carries a name that PrintTo and each instantiation's name generator use, so a
 * failing case is reported by that name.
 */
#include "quirn/app/cli.hpp"
#include "quirn/testing/support.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <sstream>

namespace quirn::app {
namespace {

using config::ClientConfig;

using test::ScopedEnv;

// --- the argument scan -------------------------------------------------------------------------------------

struct ScanCase {
    // Printed by gtest for the case in place of the struct's raw bytes.
    const char* name;
    friend void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> args;
    CommandLine expected;
};

// Builds an expected CommandLine from the defaults plus only the fields the lambda sets, so each
// case names just what it expects to differ.
CommandLine with(std::function<void(CommandLine&)> fn) {
    CommandLine c;
    fn(c);
    return c;
}

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, ReadsFlagsAsSpecified) { EXPECT_EQ(scan_command_line(GetParam().args), GetParam().expected); }

// The table pins the scan's rules. A value flag takes the next word even when that word looks like
// a flag. A value flag as the last word sets nothing and leaves earlier flags as scanned. A blank
// relay is ignored and an earlier one stays, while a non-blank relay is kept untrimmed and the
// last one wins. Only exact, case-sensitive spellings count, and every other word is skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanTest,
    ::testing::Values(
        ScanCase{"Empty", {}, CommandLine{}},
        ScanCase{"RelayAsLastArgumentChangesNothing", {"--audio", "--relay"},
                 with([](CommandLine& c) { c.audio = Tri::Yes; })},
        ScanCase{"RelayConsumesAFlag", {"--relay", "--control"},
                 with([](CommandLine& c) { c.relay = "--control"; })},
        ScanCase{"BlankRelayKeepsEarlierValue", {"--relay", "a", "--relay", " \t "},
                 with([](CommandLine& c) { c.relay = "a"; })},
        ScanCase{"BlankRelayAloneIsDropped", {"--relay", "   "}, CommandLine{}},
        ScanCase{"LastRelayWinsUntrimmed", {"--relay", "a", "--relay", " b "},
                 with([](CommandLine& c) { c.relay = " b "; })},
        ScanCase{"MissingValueEndsTheScan", {"--device-id"}, CommandLine{}},
        ScanCase{"DeviceIdConsumesAModeFlag", {"--device-id", "--service"},
                 with([](CommandLine& c) { c.device_id = "--service"; })},
        ScanCase{"JustUpdated", {"--just-updated", "0.6.0", "--control"},
                 with([](CommandLine& c) {
                     // --just-updated takes the version as its value, and --control after it is
                     // still read as a flag.
                     c.just_updated = "0.6.0";
                     c.control = true;
                 })},
        ScanCase{"ReadOnlyThenAllowControl", {"--read-only", "--allow-control"},
                 with([](CommandLine& c) { c.allow_control = Tri::Yes; })},
        ScanCase{"AllowControlThenReadOnly", {"--allow-control", "--read-only"},
                 with([](CommandLine& c) { c.allow_control = Tri::No; })},
        ScanCase{"ControlWithReadOnly", {"--read-only", "--control"},
                 with([](CommandLine& c) {
                     // --read-only writes allow_control while --control sets its own bool, so both
                     // survive together.
                     c.allow_control = Tri::No;
                     c.control = true;
                 })},
        ScanCase{"TriStatesLastWins",
                 {"--audio", "--no-audio", "--auto-accept", "--no-auto-update", "--auto-update", "--no-auto-accept"},
                 with([](CommandLine& c) {
                     // Each flag and its --no- form share one field, and the last of the pair
                     // wins: --no-audio after --audio gives No.
                     c.audio = Tri::No;
                     c.auto_accept = Tri::No;
                     c.auto_update = Tri::Yes;
                 })},
        ScanCase{"LastModeWinsStop", {"--service-worker", "--stop-service"},
                 with([](CommandLine& c) { c.mode = Mode::StopService; })},
        ScanCase{"LastModeWinsWorker", {"--stop-service", "--service-worker"},
                 with([](CommandLine& c) { c.mode = Mode::ServiceWorker; })},
        ScanCase{"EveryModeFlag", {"--service", "--install-service", "--uninstall-service", "--start-service",
                                   "--restart-service"},
                 with([](CommandLine& c) { c.mode = Mode::RestartService; })},
        ScanCase{"UnknownWordsAreSkipped",
                 {"relay", "--RELAY", "--relay=x", "-control", "--control ", "--Audio", "x", "--service-workers"},
                 CommandLine{}}),
    [](const auto& p) { return std::string(p.param.name); });

// --- start values ------------------------------------------------------------------------------------------

constexpr std::string_view kFallback = "https://fallback.test";

// Same pattern as with(): defaults plus the fields the case changes.
ClientConfig config_with(std::function<void(ClientConfig&)> fn) {
    ClientConfig c;
    fn(c);
    return c;
}

struct StartCase {
    const char* name;
    friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> args;
    ClientConfig loaded;
    std::string relay;
    bool read_only;
};

class StartValuesTest : public ::testing::TestWithParam<StartCase> {};

// The relay comes from a non-blank --relay, else from a non-blank configured relay kept untrimmed,
// else from the fallback. Read-only starts true. The settings' default_allow_control, --control or
// --allow-control clear it, and --read-only after --control sets it again.
TEST_P(StartValuesTest, RelayAndReadOnlyPrecedence) {
    const auto& p = GetParam();
    const DesktopStart s = desktop_start_values(scan_command_line(p.args), p.loaded, kFallback);
    EXPECT_EQ(s.relay_url, p.relay);
    EXPECT_EQ(s.read_only, p.read_only);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartValuesTest,
    ::testing::Values(
        StartCase{"NothingGiven", {}, ClientConfig{}, std::string(kFallback), true},
        StartCase{"RelayFlagBeatsSettings", {"--relay", "wss://flag"},
                  config_with([](ClientConfig& c) { c.relay_url = "https://file"; }), "wss://flag", true},
        StartCase{"ConfiguredRelayUntrimmed", {}, config_with([](ClientConfig& c) { c.relay_url = " https://file "; }),
                  " https://file ", true},
        StartCase{"BlankConfiguredRelayIsAbsent", {}, config_with([](ClientConfig& c) { c.relay_url = "  "; }),
                  std::string(kFallback), true},
        StartCase{"BlankRelayFlagFallsBack", {"--relay", " "}, ClientConfig{}, std::string(kFallback), true},
        StartCase{"SettingsAllowControl", {}, config_with([](ClientConfig& c) { c.default_allow_control = true; }),
                  std::string(kFallback), false},
        StartCase{"ControlBeatsSettings", {"--control"}, ClientConfig{}, std::string(kFallback), false},
        StartCase{"ReadOnlyBeatsControl", {"--control", "--read-only"}, ClientConfig{}, std::string(kFallback), true},
        StartCase{"ReadOnlyBeatsSettings", {"--read-only"},
                  config_with([](ClientConfig& c) { c.default_allow_control = true; }), std::string(kFallback), true},
        StartCase{"AllowControlBeatsSettings", {"--allow-control"}, ClientConfig{}, std::string(kFallback), false}),
    [](const auto& p) { return std::string(p.param.name); });

// The audio, auto-accept and auto-update flags are written into the shared configuration. The
// relay flag and --control only change the start values, while --allow-control also reaches
// default_allow_control.
TEST(StartValues, OverridesReachTheSharedConfigurationOnly) {
    ClientConfig file;
    file.relay_url = "https://file";
    file.autostart = true;
    const DesktopStart s = desktop_start_values(
        scan_command_line({"--relay", "wss://flag", "--control", "--no-audio", "--auto-accept", "--no-auto-update"}),
        file, kFallback);
    ClientConfig expected = file;
    expected.audio_enabled = false;
    expected.auto_accept = true;
    expected.auto_update = false;
    // --control leaves default_allow_control alone; the relay stays the file's.
    EXPECT_EQ(s.shared_config, expected);
    EXPECT_FALSE(s.read_only);

    const DesktopStart allowed = desktop_start_values(scan_command_line({"--allow-control"}), ClientConfig{}, kFallback);
    EXPECT_TRUE(allowed.shared_config.default_allow_control);
}

// A blank file relay becomes the fallback and autostart is always cleared. --read-only wins over
// --control for default_allow_control. A non-blank file relay is kept untrimmed unless --relay
// gives another.
TEST(InstallServiceConfig, RelayChoiceOverridesAndNoAutostart) {
    ClientConfig file;
    file.autostart = true;
    file.relay_url = " ";
    ClientConfig c = install_service_config(scan_command_line({"--read-only", "--audio", "--control"}), file, kFallback);
    EXPECT_EQ(c.relay_url, std::optional<std::string>(std::string(kFallback)));
    EXPECT_FALSE(c.autostart);
    EXPECT_FALSE(c.default_allow_control);
    EXPECT_TRUE(c.audio_enabled);

    file.relay_url = " kept ";
    EXPECT_EQ(install_service_config(CommandLine{}, file, kFallback).relay_url, std::optional<std::string>(" kept "));
    EXPECT_EQ(install_service_config(scan_command_line({"--relay", "x"}), file, kFallback).relay_url,
              std::optional<std::string>("x"));
}

// TELK_SUPPORT_RELAY is used untrimmed when it holds non-blank text. Unset, blank, or the value
// with the 0xFF byte gives the built-in URL.
TEST(DefaultRelayUrl, EnvironmentWhenNotBlank) {
    {
        ScopedEnv env("TELK_SUPPORT_RELAY", std::nullopt);
        EXPECT_EQ(default_relay_url(), kBuiltInRelayUrl);
    }
    {
        ScopedEnv env("TELK_SUPPORT_RELAY", " \t ");
        EXPECT_EQ(default_relay_url(), kBuiltInRelayUrl);
    }
    {
        ScopedEnv env("TELK_SUPPORT_RELAY", " https://env.test ");
        EXPECT_EQ(default_relay_url(), " https://env.test ");
    }
    {
        ScopedEnv env("TELK_SUPPORT_RELAY", "https://\xff");
        EXPECT_EQ(default_relay_url(), kBuiltInRelayUrl);
    }
    EXPECT_TRUE(std::string_view(kBuiltInRelayUrl).starts_with("https://"));
}

// Names match after trimming and regardless of case, "error" maps to err, and null, empty or
// unknown text gives info.
TEST(LogFilter, LevelNameElseInfo) {
    EXPECT_EQ(log_level_from_filter(nullptr), spdlog::level::info);
    EXPECT_EQ(log_level_from_filter("debug"), spdlog::level::debug);
    EXPECT_EQ(log_level_from_filter(" WARN "), spdlog::level::warn);
    EXPECT_EQ(log_level_from_filter("error"), spdlog::level::err);
    EXPECT_EQ(log_level_from_filter("off"), spdlog::level::off);
    EXPECT_EQ(log_level_from_filter("nonsense"), spdlog::level::info);
    EXPECT_EQ(log_level_from_filter(""), spdlog::level::info);
}

// --- headless modes ----------------------------------------------------------------------------------------

struct ModeCase {
    const char* name;
    friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
    const char* flag;
    Mode mode;
    const char* message;
    const char* err;
};

class HeadlessModeTest : public ::testing::TestWithParam<ModeCase> {
protected:
    // Sends the default logger's output to out_ so the test can search it for the error line.
    // TearDown puts the previous logger back so later tests log as before.
    void SetUp() override {
        previous_ = spdlog::default_logger();
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    }
    void TearDown() override { spdlog::set_default_logger(previous_); }
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

TEST_P(HeadlessModeTest, FailsWithItsMessageAndExitCodeOne) {
    const auto& p = GetParam();
    ScopedEnv home("HOME", "/nonexistent-quirn-home");
    // The service worker fails as it starts its IPC server: no folder can be made below a device.
    ScopedEnv tmpdir("TMPDIR", "/dev/null/quirn");
    const CommandLine cli = scan_command_line({p.flag});
    ASSERT_EQ(cli.mode, p.mode);
    // Each mode returns 1 and logs a line made of "[error] ", the case's message, " err=" and the
    // case's error text.
    EXPECT_EQ(dispatch_headless_mode(cli), 1);
    spdlog::default_logger()->flush();
    EXPECT_NE(out_.str().find(std::string("[error] ") + p.message + " err=" + p.err), std::string::npos) << out_.str();
}

// On this platform the service modes report that they are Windows-only, while the worker fails
// creating its folder below TMPDIR.
INSTANTIATE_TEST_SUITE_P(
    Table, HeadlessModeTest,
    ::testing::Values(
        ModeCase{"Service", "--service", Mode::Service, "SCM service exited with error",
                 "--service ist nur unter Windows verfügbar."},
        ModeCase{"ServiceWorker", "--service-worker", Mode::ServiceWorker, "service worker exited with error",
                 "Konnte Ordner /dev/null/quirn/quirn-support-service nicht anlegen"},
        ModeCase{"Install", "--install-service", Mode::InstallService, "failed to install Windows service",
                 "Windows-Dienst wird nur unter Windows unterstützt."},
        ModeCase{"Uninstall", "--uninstall-service", Mode::UninstallService, "failed to uninstall Windows service",
                 "Windows-Dienst wird nur unter Windows unterstützt."},
        ModeCase{"Start", "--start-service", Mode::StartService, "failed to start Windows service",
                 "Windows-Dienst wird nur unter Windows unterstützt."},
        ModeCase{"Stop", "--stop-service", Mode::StopService, "failed to stop Windows service",
                 "Windows-Dienst wird nur unter Windows unterstützt."},
        ModeCase{"Restart", "--restart-service", Mode::RestartService, "failed to restart Windows service",
                 "Windows-Dienst wird nur unter Windows unterstützt."}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quirn::app
