// Helpers for the tests of this library: temporary folders, environment changes undone at the end
// of a test, the stand-ins' state file, fixture tools that print canned output, waiting for a condition and holding
// a callback.
#pragma once

#include "quirn/platform/files.hpp"
#include "quirn/platform/standin.hpp"
#include "quirn/platform/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

// Every header of testing/ declares quirn::test: one short namespace for what all tests share.
namespace quirn::test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quirn-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets (or with nullopt unsets) an environment variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        apply(value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { apply(old_); }

private:
    void apply(const std::optional<std::string>& value) {
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

// Runs the given program in place of a system tool until the end of the scope.
class ScopedTool {
public:
    ScopedTool(platform::Tool tool, std::string program) : tool_(tool) {
        platform::set_tool_program(tool, std::move(program));
    }
    ScopedTool(const ScopedTool&) = delete;
    ScopedTool& operator=(const ScopedTool&) = delete;
    ~ScopedTool() { platform::set_tool_program(tool_, std::nullopt); }

private:
    platform::Tool tool_;
};

inline void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::optional<std::string> read_file(const fs::path& path) {
    auto content = platform::read_file(path);
    if (!content) return std::nullopt;
    return std::move(content).value();
}

// The state file of the macOS stand-ins (displays, permissions) in a folder of its own, named in their environment
// variable until the end of the scope.
class StandinStateFile {
public:
    // Names the file; the test writes it with `write`.
    StandinStateFile() : env_(platform::standin::kStateVariable, file().string()) {}
    // Writes `content` and names the file; without content there is no file, the variable is unset and the
    // stand-ins answer with their defaults.
    explicit StandinStateFile(const std::optional<std::string>& content)
        : env_(platform::standin::kStateVariable, write_if(content)) {}
    StandinStateFile(const StandinStateFile&) = delete;
    StandinStateFile& operator=(const StandinStateFile&) = delete;

    fs::path file() const { return dir_.path() / "state.json"; }
    void write(std::string_view content) const { write_file(file(), content); }

private:
    std::optional<std::string> write_if(const std::optional<std::string>& content) const {
        if (!content) return std::nullopt;
        write(*content);
        return file().string();
    }

    TempDir dir_;  // before env_: the file's folder exists when the variable names it
    ScopedEnv env_;
};

// A tool in `dir` that records its arguments (one per line) in <name>.args, appends a line to
// <name>.calls, waits `delay_ms`, prints <name>.out byte for byte and exits with `exit_code`.
struct FixtureTool {
    fs::path program;
    fs::path args_file;
    fs::path calls_file;

    std::string args() const { return read_file(args_file).value_or("<not run>"); }
    std::size_t calls() const {
        const std::string text = read_file(calls_file).value_or("");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

inline FixtureTool make_tool(const fs::path& dir, const std::string& name, std::string_view output,
                             int exit_code = 0, int delay_ms = 0) {
    FixtureTool t{dir / name, dir / (name + ".args"), dir / (name + ".calls")};
    const fs::path out = dir / (name + ".out");
    write_file(out, output);
    std::ostringstream script;
    script << "#!/bin/sh\n"
           << "printf '%s\\n' \"$@\" > '" << t.args_file.string() << "'\n"
           << "echo run >> '" << t.calls_file.string() << "'\n";
    if (delay_ms > 0) script << "sleep " << delay_ms / 1000.0 << "\n";
    script << "cat '" << out.string() << "'\n"
           << "exit " << exit_code << "\n";
    write_file(t.program, script.str());
    ::chmod(t.program.c_str(), 0755);
    return t;
}

// Waits up to `timeout` for `done` to hold.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Holds a thread that calls `pass()` (a callback of the code under test) until the test opens the gate, so the test
// can act while that code is known to stand still. Once open, it stays open; the end of the gate opens it, so a test
// that fails half-way leaves no thread held. A held thread gives up after `limit`.
class Gate {
public:
    explicit Gate(std::chrono::milliseconds limit = std::chrono::seconds(60)) : limit_(limit) {}
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() { open(); }

    void pass() {
        std::unique_lock lock(mutex_);
        ++arrivals_;
        changed_.notify_all();
        changed_.wait_for(lock, limit_, [this] { return open_; });
    }
    // Waits until `n` calls have reached the gate (held, or passed once it is open).
    bool wait_arrivals(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return arrivals_ >= n; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t arrivals_ = 0;
    bool open_ = false;
};

}  // namespace quirn::test
