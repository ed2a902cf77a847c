// The stand-in engine for tests, two ways: as a child process of the test on a port of its own choosing, and as the
// program `telk` on the search path, which the code under test starts itself. For tests that link the stand-in's
// path (quirn::telk_standin_path).
#pragma once

#include "quirn/base/child_process.hpp"
#include "quirn/telk_standin/program_path.hpp"
#include "quirn/testing/support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quirn::test {

// The password every stand-in started by StandinEngine expects.
inline const std::string kStandinPassword = "0123456789abcdef0123456789abcdef";

// One stand-in process on 127.0.0.1 and a port of its own choosing, with basic authorization and
// kStandinPassword; its standard error is collected in the background. `args` come after the defaults.
class StandinEngine {
public:
    explicit StandinEngine(std::vector<std::string> args = {},
                           std::vector<std::pair<std::string, std::string>> env = {}) {
        ChildProcess::Options o;
        o.argv = {telk_standin::program_path(), "--addr=127.0.0.1", "--port=0", "--enable-basic-auth=true"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = ChildProcess::current_environment();
        ChildProcess::set_env(o.env, "TELK_PASSWORD", kStandinPassword);
        for (const auto& [k, v] : env) ChildProcess::set_env(o.env, k, v);
        auto child = ChildProcess::spawn(o);
        if (!child) {
            ADD_FAILURE() << "cannot start the stand-in engine: " << child.error().full();
            return;
        }
        child_.emplace(std::move(*child));
        err_ = child_->take_stderr();
        reader_ = std::thread([this] { read_stderr(); });
    }
    StandinEngine(const StandinEngine&) = delete;
    StandinEngine& operator=(const StandinEngine&) = delete;
    ~StandinEngine() { stop(); }

    // The port from the listening line; 0 when it did not come within `wait` (the process ended or hangs).
    std::uint16_t port(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        static const std::regex line(R"(listening on 127\.0\.0\.1:(\d+))");
        std::unique_lock lock(m_);
        if (port_ != 0) return port_;
        std::smatch m;
        cv_.wait_for(lock, wait, [&] { return std::regex_search(stderr_, m, line) || eof_; });
        if (std::regex_search(stderr_, m, line)) port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        return port_;
    }

    // Whether standard error shows `text` within `limit`.
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return stderr_.find(text) != std::string::npos || eof_; }) &&
               stderr_.find(text) != std::string::npos;
    }

    // How the process ended (it is waited for).
    ExitStatus wait() {
        if (!child_) return ExitStatus::exited(-1);
        auto st = child_->wait();
        return st ? *st : ExitStatus::exited(-1);
    }

    // Kills the process (if it still runs) and returns everything it wrote to standard error.
    std::string stop() {
        if (child_) {
            child_->kill(SIGKILL);
            (void)child_->wait();
        }
        if (reader_.joinable()) reader_.join();
        std::lock_guard lock(m_);
        return stderr_;
    }

    pid_t pid() const { return child_ ? child_->pid() : -1; }

private:
    void read_stderr() {
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(err_.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(m_);
            if (n <= 0) {
                eof_ = true;
                cv_.notify_all();
                return;
            }
            stderr_.append(buf, static_cast<std::size_t>(n));
            cv_.notify_all();
        }
    }

    std::optional<ChildProcess> child_;
    UniqueFd err_;
    std::thread reader_;
    std::mutex m_;  // guards the members below
    std::condition_variable cv_;
    std::string stderr_;
    bool eof_ = false;
    std::uint16_t port_ = 0;
};

// The stand-in as the program `telk` in a folder of its own at the front of the search path until the end of the
// scope. Each start appends its arguments as one line to calls_file(); the script file (TELK_STANDIN_SCRIPT) gives
// each started instance its faults, one line per start ("ok" for none; the last line repeats, and at first there
// is just "ok").
class StandinOnPath {
public:
    StandinOnPath() {
        std::ostringstream wrapper;
        wrapper << "#!/bin/sh\n"
                << "printf '%s\\n' \"$*\" >> '" << calls_file().string() << "'\n"
                << "exec '" << telk_standin::program_path() << "' \"$@\"\n";
        write_file(program(), wrapper.str());
        std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
        set_faults("ok\n");
    }
    StandinOnPath(const StandinOnPath&) = delete;
    StandinOnPath& operator=(const StandinOnPath&) = delete;

    std::filesystem::path program() const { return dir_.path() / "telk"; }
    std::filesystem::path calls_file() const { return dir_.path() / "telk.calls"; }

    // One line per engine start, in order: "ok", or the start's faults.
    void set_faults(const std::string& lines) const { write_file(dir_.path() / "faults", lines); }

    // The arguments of each engine start so far, one line per start.
    std::vector<std::string> starts() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(calls_file()).value_or(""));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    static std::string search_path() {
        const char* path = std::getenv("PATH");
        return path ? std::string(path) : std::string();
    }

    TempDir dir_;  // before the variables: the folder exists when they name it
    ScopedEnv path_{"PATH", dir_.path().string() + ":" + search_path()};
    ScopedEnv script_{"TELK_STANDIN_SCRIPT", (dir_.path() / "faults").string()};
};

}  // namespace quirn::test
