/*
 * Tests the platform's service layer where Windows is not available. Every service operation must
 * fail at once with its own message and a single-level error, and it must do so on repeated calls.
 * ServiceStatus values must write to JSON and read back unchanged. build_install_service_args must
 * turn a configuration and a fallback relay URL into the expected argument list.
 */
#include "quirn/service/elevation.hpp"
#include "quirn/service/win_service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quirn::win_service {
namespace {

// A named call and the exact error text it must give; PrintTo makes gtest show the name rather
// than the struct's bytes.
struct Operation {
    const char* name;
    std::function<Result<void>()> call;
    const char* message;

    friend void PrintTo(const Operation& c, std::ostream* os) { *os << c.name; }
};

// The message shared by the install, uninstall, start, stop, restart and elevated-command
// operations; the others each expect their own text.
const char* const kService = "Windows-Dienst wird nur unter Windows unterstützt.";

std::vector<Operation> operations() {
    return {
        {"run_scm_service_main", [] { return run_scm_service_main(); }, "--service ist nur unter Windows verfügbar."},
        {"install_and_start_service", [] { return install_and_start_service(config::ClientConfig{}); }, kService},
        {"uninstall_service", [] { return uninstall_service(); }, kService},
        {"start_service", [] { return start_service(); }, kService},
        {"stop_service", [] { return stop_service(); }, kService},
        {"restart_service", [] { return restart_service(); }, kService},
        {"run_elevated_service_command",
         [] { return run_elevated_service_command("--install-service", {"--relay", "https://r.example"}); }, kService},
        {"apply_service_binary_update", [] { return apply_service_binary_update("/tmp/staged/Quirn.app"); },
         "Service-Update ist nur unter Windows verfügbar."},
        {"trigger_secure_attention_sequence", [] { return trigger_secure_attention_sequence(); },
         "Strg+Alt+Entf (SAS) wird nur im Windows SYSTEM-Dienst unterstützt."},
        {"relaunch_elevated", [] { return elevation::relaunch_elevated("https://r.example", true, "dev"); },
         "Administrator-Neustart ist nur unter Windows verfügbar."},
    };
}

class WindowsOnly : public ::testing::TestWithParam<Operation> {};

TEST_P(WindowsOnly, FailsAtOnceWithItsOwnMessageEveryTime) {
    // Runs twice, so a failing call must leave nothing behind that would change the second call's
    // result or message.
    for (int i = 0; i < 2; ++i) {
        auto r = GetParam().call();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().outermost(), GetParam().message);
        // Depth 1 means the error carries its message alone, with no cause wrapped under it.
        EXPECT_EQ(r.error().depth(), 1u) << "no cause chain";
    }
}

// Each instance is named after its operation, so a failure reports which call broke.
INSTANTIATE_TEST_SUITE_P(Operations, WindowsOnly, ::testing::ValuesIn(operations()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ServiceStatus, JsonAndDebugForms) {
    EXPECT_EQ(json::write(ServiceStatus::NotSupported), "\"not_supported\"");
    // 15 is the 13 characters of not_supported plus the two quotes.
    EXPECT_EQ(json::write(ServiceStatus::NotSupported).size(), 15u);
    EXPECT_EQ(json::debug(ServiceStatus::NotSupported), "NotSupported");
    const std::vector<std::pair<ServiceStatus, const char*>> all{
        {ServiceStatus::NotSupported, "\"not_supported\""}, {ServiceStatus::NotInstalled, "\"not_installed\""},
        {ServiceStatus::Stopped, "\"stopped\""},            {ServiceStatus::Starting, "\"starting\""},
        {ServiceStatus::Running, "\"running\""},            {ServiceStatus::Stopping, "\"stopping\""}};
    // Each status must write to its quoted text and read back to the same value.
    for (const auto& [status, text] : all) {
        EXPECT_EQ(json::write(status), text);
        auto back = json::read<ServiceStatus>(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, status);
    }
}

struct ArgsCase {
    const char* name;
    config::ClientConfig config;
    std::string fallback;
    std::vector<std::string> expected;

    friend void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }
};

// Sets only relay_url; the other fields keep their defaults, which the expected lists show as
// auto-accept off, control off, audio on and auto-update on.
config::ClientConfig with_relay(std::optional<std::string> relay) {
    config::ClientConfig c;
    c.relay_url = std::move(relay);
    return c;
}

// autostart is set but adds no argument, as the AllSwitchesOnAutostartNotPassed case expects.
config::ClientConfig all_on() {
    config::ClientConfig c;
    c.relay_url = "https://r.example";
    c.auto_accept = true;
    c.default_allow_control = true;
    c.audio_enabled = true;
    c.auto_update = true;
    c.autostart = true;
    return c;
}

// Turns off the two switches that are on by default; relay_url stays unset, so the fallback
// supplies --relay.
config::ClientConfig all_off() {
    config::ClientConfig c;
    c.audio_enabled = false;
    c.auto_update = false;
    return c;
}

class InstallArgs : public ::testing::TestWithParam<ArgsCase> {};

// A configured relay URL is trimmed and wins over the fallback. A missing or blank one takes the
// fallback as given, untrimmed. An empty fallback gives no --relay. The four switch flags always
// follow in the same order.
TEST_P(InstallArgs, Builds) {
    EXPECT_EQ(build_install_service_args(GetParam().config, GetParam().fallback), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallArgs,
    ::testing::Values(
        ArgsCase{"ConfiguredUrlTrimmed", with_relay("  https://relay.example/x \t"), "https://other",
                 {"--relay", "https://relay.example/x", "--no-auto-accept", "--read-only", "--audio", "--auto-update"}},
        ArgsCase{"NoUrlAndEmptyFallback", with_relay(std::nullopt), "",
                 {"--no-auto-accept", "--read-only", "--audio", "--auto-update"}},
        ArgsCase{"BlankUrlTakesUntrimmedFallback", with_relay("   "), " https://fallback",
                 {"--relay", " https://fallback", "--no-auto-accept", "--read-only", "--audio", "--auto-update"}},
        ArgsCase{"AllSwitchesOnAutostartNotPassed", all_on(), "",
                 {"--relay", "https://r.example", "--auto-accept", "--allow-control", "--audio", "--auto-update"}},
        ArgsCase{"AllSwitchesOff", all_off(), "https://f",
                 {"--relay", "https://f", "--no-auto-accept", "--read-only", "--no-audio", "--no-auto-update"}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quirn::win_service
