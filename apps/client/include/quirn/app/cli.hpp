// Start-up of the executable: the diagnostic log, the command line, the relay URL and the headless modes.
#pragma once

#include "quirn/host/config.hpp"

#include <spdlog/common.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::app {

// The built-in relay server, used when neither the command line, the settings nor the environment name one.
inline constexpr std::string_view kBuiltInRelayUrl = "https://relay.quirn-support.de";

// A flag pair that may be given as yes, as no, or not at all.
enum class Tri : std::uint8_t { NotGiven, Yes, No };

// The working modes chosen by a mode flag; None is the desktop application.
enum class Mode : std::uint8_t {
    None = 0,
    Service = 1,
    ServiceWorker = 2,
    InstallService = 3,
    UninstallService = 4,
    StartService = 5,
    StopService = 6,
    RestartService = 7,
};

struct CommandLine {
    std::optional<std::string> relay;
    std::optional<std::string> device_id;
    std::optional<std::string> just_updated;
    bool control = false;
    Tri allow_control = Tri::NotGiven;
    Tri audio = Tri::NotGiven;
    Tri auto_accept = Tri::NotGiven;
    Tri auto_update = Tri::NotGiven;
    Mode mode = Mode::None;

    friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// Reads the arguments after the program path, left to right. Flags are matched whole and case-sensitively;
// anything else is skipped. A value flag takes the next argument whatever it is; a blank value keeps the
// earlier one; a missing value ends the scan.
CommandLine scan_command_line(const std::vector<std::string>& args);

// Whether the text is empty or only white space (text that is not UTF-8 is not blank).
bool is_blank(std::string_view text);

// TELK_SUPPORT_RELAY when it is set, valid text and not blank (returned untrimmed), else the built-in URL.
std::string default_relay_url();

// The start values of the desktop application.
struct DesktopStart {
    std::string relay_url;
    bool read_only = true;
    config::ClientConfig shared_config;  // the loaded settings with the command-line overrides, in memory only
};

// `loaded` is the settings file's content, `fallback_relay_url` the result of default_relay_url().
DesktopStart desktop_start_values(const CommandLine& cli, config::ClientConfig loaded,
                                  std::string_view fallback_relay_url);

// The configuration handed to the service installation.
config::ClientConfig install_service_config(const CommandLine& cli, config::ClientConfig loaded,
                                            std::string_view fallback_relay_url);

// The log level for the value of SPDLOG_LEVEL: a level name, else info.
spdlog::level::level_enum log_level_from_filter(const char* value);

// Installs the process-wide log: text lines on standard output, filtered by SPDLOG_LEVEL.
void init_logging();

// The message of the error event of a failed headless mode.
std::string_view mode_error_message(Mode mode);

// Runs a selected headless mode to its end; returns the exit code (0 success, 1 failure). A failure is logged as
// one error event with the mode's message and the error's outermost message as `err`.
int dispatch_headless_mode(const CommandLine& cli);

}  // namespace quirn::app
