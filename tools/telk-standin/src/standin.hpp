// The stand-in screen-sharing engine: its settings, its scripted faults, and the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telk_standin {

using Millis = std::chrono::milliseconds;

// Misbehaviour of one instance, from "--standin-fault=" or a line of the script file.
struct Fault {
    Millis listen_after{0};           // ready-after=MS: bind the port only after this delay
    bool never_ready = false;         // never-ready: /healthz answers 503
    bool hang = false;                // hang: accept connections, never read or answer
    std::optional<int> exit_code;     // exit=N: end with this code ...
    std::optional<int> exit_signal;   // signal=N: ... or by this signal ...
    Millis exit_after{0};             // exit-after=MS: ... after this delay
    int stderr_lines = 0;             // stderr-lines=N: write N numbered lines at start
    std::optional<Millis> crash_after;  // crash-after=MS: MS after listening, report a sleeping display, exit 101
    std::size_t flood_bytes = 0;      // flood=BYTES: that many bytes without a newline on standard error
    bool invalid_utf8 = false;        // invalid-utf8: lines with invalid UTF-8 on standard error
};

// Parses a fault list: comma-separated tokens as above; "ok" or an empty list is no fault.
std::optional<Fault> parse_fault(std::string_view list, std::string& error);

// Everything the engine's command line and environment set.
struct Settings {
    std::string addr = "127.0.0.1";
    std::uint16_t port = 0;
    bool basic_auth = false;
    std::string title = "Telk";
    bool audio = true;
    std::string file_transfers;
    bool read_only = false;
    unsigned display = 0;
    std::optional<int> crf, paintover_crf, framerate, max_kbps;
    std::optional<std::uint64_t> max_capture_pixels;
    std::optional<std::string> capture_scale;
    std::vector<std::string> args;  // the command line after the program name, as given
    std::string password;           // TELK_PASSWORD; never printed
    unsigned instance = 1;
    Fault fault;
};

// "sharp", "balanced", "low_bandwidth" when the five quality flags match a preset, else "custom".
std::string quality_name(const Settings& s);

// Binds, prints the listening line on standard error, calls `on_listening` and serves until the process ends.
// Returns only when binding fails (after printing why).
int run_server(const Settings& settings, const std::function<void()>& on_listening);

// Writes all of `text` to standard error.
void write_stderr(std::string_view text);

}  // namespace telk_standin
