// Stand-in for the screen-sharing engine: command line, scripted faults, start-up.
#include "standin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace telk_standin {

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parse_bool(std::string_view text, bool& out) {
    if (text == "true") {
        out = true;
        return true;
    }
    if (text == "false") {
        out = false;
        return true;
    }
    return false;
}

// Skips destructors and atexit handlers; the message still goes out because write_stderr writes
// straight to descriptor 2 with no buffering.
[[noreturn]] void fail(const std::string& message) {
    write_stderr("telk-standin: " + message + "\n");
    std::_Exit(2);
}

// Reads "--name=value" flags; unknown flags are kept in `args` and otherwise ignored.
void parse_command_line(int argc, char** argv, Settings& s, std::optional<std::string>& fault_list,
                        std::optional<unsigned>& instance) {
    // Each argument, known or not, lands in `args` in order, so info_json can report the command
    // line as given; a repeated flag overwrites its earlier value.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        s.args.emplace_back(arg);
        // Only this exact spelling sets read-only; "--read-only=true" becomes name "read-only",
        // which matches no branch and is ignored.
        if (arg == "--read-only") {
            s.read_only = true;
            continue;
        }
        auto eq = arg.find('=');
        // Arguments without a leading "--" or without '=' (other than --read-only) are kept in
        // `args` but set nothing.
        if (!arg.starts_with("--") || eq == std::string_view::npos) continue;
        std::string_view name = arg.substr(2, eq - 2);
        std::string_view value = arg.substr(eq + 1);
        bool good = true;
        auto opt_int = [&](std::optional<int>& field) {
            int v = 0;
            good = parse_number(value, v);
            field = v;
        };
        if (name == "addr") {
            s.addr = value;
        } else if (name == "port") {
            // Parsing into the uint16_t port rejects "70000" as out of range and "-1" as not a
            // number, so both end in fail().
            good = parse_number(value, s.port);
        } else if (name == "enable-basic-auth") {
            good = parse_bool(value, s.basic_auth);
        } else if (name == "title") {
            s.title = value;
        } else if (name == "audio-enabled") {
            good = parse_bool(value, s.audio);
        } else if (name == "file-transfers") {
            s.file_transfers = value;
        } else if (name == "display") {
            good = parse_number(value, s.display);
        } else if (name == "crf") {
            opt_int(s.crf);
        } else if (name == "paintover-crf") {
            opt_int(s.paintover_crf);
        } else if (name == "framerate") {
            opt_int(s.framerate);
        } else if (name == "max-kbps") {
            opt_int(s.max_kbps);
        } else if (name == "max-capture-pixels") {
            std::uint64_t v = 0;
            good = parse_number(value, v);
            s.max_capture_pixels = v;
        } else if (name == "capture-scale") {
            s.capture_scale = std::string(value);
        } else if (name == "standin-fault") {
            fault_list = std::string(value);
        } else if (name == "standin-instance") {
            unsigned v = 0;
            good = parse_number(value, v);
            instance = v;
        }
        if (!good) fail("invalid value for --" + std::string(name));
    }
}

// The script file: one fault list per line for instance 1, 2, ...; later instances use the last line.
// A counter file beside it hands out the instance numbers, also across concurrently starting processes.
void apply_script(const char* path, Settings& s, std::optional<std::string>& fault_list) {
    // Lines keep their order; comments after '#' and trailing spaces, tabs and CRs are stripped,
    // and lines left empty are dropped, so blank lines do not count as instances.
    std::ifstream in(path);
    if (!in) fail(std::string("cannot read script ") + path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    std::string counter = std::string(path) + ".instance";
    int fd = ::open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The exclusive flock serializes the read-increment-write of the counter, so two processes
    // starting at once never get the same instance number.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) fail("cannot lock " + counter);
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    unsigned last = 0;
    // An empty or new counter file leaves `last` at 0, so the first process becomes instance 1.
    if (n > 0) parse_number(std::string_view(buf, static_cast<std::size_t>(n)), last);
    s.instance = last + 1;
    std::string next = std::to_string(s.instance);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size()))
        fail("cannot write " + counter);
    ::close(fd);  // releases the lock
    // A fault list from --standin-fault wins over the script. With 3 script lines, instance 1
    // takes lines[0] and instance 5 takes min(5,3)-1 = lines[2]. The line is picked by the
    // counter's number, before main applies any --standin-instance.
    if (!fault_list && !lines.empty()) fault_list = lines[std::min<std::size_t>(s.instance, lines.size()) - 1];
}

void sleep_for(Millis d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

void start_fault_threads(const Fault& f) {
    // Only delayed exits are handled here; a zero delay has already ended the process in main
    // before this runs.
    if ((f.exit_code || f.exit_signal) && f.exit_after.count() > 0) {
        std::thread([f] {
            sleep_for(f.exit_after);
            // Restoring the default action lets raise terminate the process by that signal; if the
            // signal does not end the process, control falls through to _Exit with the exit code,
            // or 1.
            if (f.exit_signal) {
                ::signal(*f.exit_signal, SIG_DFL);
                ::raise(*f.exit_signal);
            }
            std::_Exit(f.exit_code.value_or(1));
        }).detach();
    }
    if (f.flood_bytes > 0 || f.invalid_utf8) {
        std::thread([f] {
            std::string chunk(64 * 1024, 'x');
            // Writes flood_bytes 'x' bytes in chunks of at most 64 KiB, e.g. flood=100000 gives
            // 65536 then 34464, with the one newline only after all of them.
            for (std::size_t left = f.flood_bytes; left > 0;) {
                std::size_t n = std::min(left, chunk.size());
                write_stderr(std::string_view(chunk).substr(0, n));
                left -= n;
            }
            if (f.flood_bytes > 0) write_stderr("\n");
            if (f.invalid_utf8) {
                write_stderr("bad bytes: \xff\xfe\xc3\x28 end\n");
                write_stderr("truncated sequence \xe2\x82\n");
            }
            write_stderr("telk-standin: stderr flood done\n");
        }).detach();
    }
}

}  // namespace

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(2, text.data(), text.size());
        // A write interrupted by a signal is retried; any other error or a zero-byte write
        // abandons the rest, and partial writes advance the view and loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<Fault> parse_fault(std::string_view list, std::string& error) {
    Fault f;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view token = list.substr(0, comma);
        // Tokens are split on commas and trimmed of spaces only, so "exit=3, exit-after=500"
        // yields exit_code 3 and exit_after 500 ms; a later token overrides an earlier one of the
        // same key.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
        if (token.empty() || token == "ok") continue;
        auto eq = token.find('=');
        std::string_view key = token.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : token.substr(eq + 1);
        auto number = [&](auto& out) {
            if (!parse_number(value, out)) error = "bad value in fault token: " + std::string(token);
        };
        auto millis = [&](Millis& out) {
            std::int64_t ms = 0;
            number(ms);
            out = Millis(ms);
        };
        if (key == "ready-after") {
            millis(f.listen_after);
        } else if (key == "never-ready" && value.empty()) {
            f.never_ready = true;
        } else if (key == "hang" && value.empty()) {
            f.hang = true;
        } else if (key == "exit") {
            int code = 0;
            number(code);
            f.exit_code = code;
        } else if (key == "signal") {
            int sig = 0;
            number(sig);
            f.exit_signal = sig;
        } else if (key == "exit-after") {
            millis(f.exit_after);
        } else if (key == "stderr-lines") {
            number(f.stderr_lines);
        } else if (key == "crash-after") {
            // Stored as an optional so that crash-after=0 still means crashing right after
            // listening, whereas exit-after=0 means exiting at start-up.
            Millis ms{0};
            millis(ms);
            f.crash_after = ms;
        } else if (key == "flood") {
            number(f.flood_bytes);
        } else if (key == "invalid-utf8" && value.empty()) {
            f.invalid_utf8 = true;
        } else {
            error = "unknown fault token: " + std::string(token);
        }
        if (!error.empty()) return std::nullopt;
    }
    return f;
}

std::string quality_name(const Settings& s) {
    // Comparing an empty optional with an int is false, so a preset matches only when all four
    // flags are given with exactly these values.
    auto is = [&](int crf, int po, int fps, int kbps) {
        return s.crf == crf && s.paintover_crf == po && s.framerate == fps && s.max_kbps == kbps;
    };
    if (is(18, 8, 60, 40000) && s.max_capture_pixels == 16000000u && !s.capture_scale) return "sharp";
    // capture_scale must be the exact text "1.0"; "1" or "1.00" makes the settings "custom".
    if (is(20, 12, 60, 25000) && s.capture_scale == "1.0" && !s.max_capture_pixels) return "balanced";
    if (is(26, 18, 30, 8000) && s.max_capture_pixels == 2100000u && !s.capture_scale) return "low_bandwidth";
    return "custom";
}

}  // namespace telk_standin

int main(int argc, char** argv) {
    using namespace telk_standin;
    Settings s;
    std::optional<std::string> fault_list;
    std::optional<unsigned> instance;
    parse_command_line(argc, argv, s, fault_list, instance);
    if (const char* pw = std::getenv("TELK_PASSWORD")) s.password = pw;
    if (const char* script = std::getenv("TELK_STANDIN_SCRIPT"); script != nullptr && *script != '\0')
        apply_script(script, s, fault_list);
    // Replaces the reported instance number after the script's counter has already chosen the
    // fault line.
    if (instance) s.instance = *instance;
    if (fault_list) {
        std::string error;
        auto f = parse_fault(*fault_list, error);
        if (!f) fail(error);
        s.fault = *f;
    }

    const Fault& f = s.fault;
    // The numbered lines come before any fault exit, so even an instance that exits at once prints
    // them.
    for (int i = 1; i <= f.stderr_lines; ++i)
        write_stderr("telk-standin: stderr line " + std::to_string(i) + " of " + std::to_string(f.stderr_lines) + "\n");
    if ((f.exit_code || f.exit_signal) && f.exit_after.count() == 0) {
        if (f.exit_signal) {
            ::signal(*f.exit_signal, SIG_DFL);
            ::raise(*f.exit_signal);
        }
        std::_Exit(f.exit_code.value_or(1));
    }
    start_fault_threads(f);
    // The port is not bound during this delay, so connections are refused until it ends.
    sleep_for(f.listen_after);
    // The callback runs once the port is listening, so crash-after counts from then, not from
    // process start.
    return run_server(s, [&f] {
        if (f.crash_after) {
            std::thread([after = *f.crash_after] {
                sleep_for(after);
                write_stderr("telk: screen capture stopped: Display 1 is Asleep\n");
                std::_Exit(101);
            }).detach();
        }
    });
}
