// The session commands' real engine: the stand-in, started through a recording wrapper on the search path.
#pragma once

#include "app_test_support.hpp"

#include "quirn/telk_standin/program_path.hpp"
#include "quirn/testing/support.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace quirn::app::test {

namespace fs = std::filesystem;

// The engine is found by its bare name on the search path: a script there records each start's arguments and
// runs the stand-in, whose script file gives each started instance its faults.
class InProcessSession : public AppFixture {
protected:
    quirn::test::TempDir tools_;
    quirn::test::ScopedEnv path_{"PATH", tools_.path().string() + ":" + std::string(std::getenv("PATH"))};
    quirn::test::ScopedEnv script_{"TELK_STANDIN_SCRIPT", (tools_.path() / "faults").string()};

    void SetUp() override {
        std::ostringstream wrapper;
        wrapper << "#!/bin/sh\n"
                << "printf '%s\\n' \"$*\" >> '" << calls_file().string() << "'\n"
                << "exec '" << telk_standin::program_path() << "' \"$@\"\n";
        quirn::test::write_file(tools_.path() / "telk", wrapper.str());
        fs::permissions(tools_.path() / "telk", fs::perms::owner_all);
        // The first two engines are fine, the third dies at its start.
        set_faults("ok\nok\nexit=3\n");
    }
    void TearDown() override {
        if (app_) answer("stop_session");
        AppFixture::TearDown();
    }

    // One line per engine start, in order: "ok", or the start's fault.
    void set_faults(const std::string& lines) { quirn::test::write_file(tools_.path() / "faults", lines); }
    fs::path calls_file() const { return tools_.path() / "telk.calls"; }
    // One line of arguments per engine start.
    std::vector<std::string> engine_starts() const {
        std::vector<std::string> out;
        std::istringstream in(quirn::test::read_file(calls_file()).value_or(""));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

// Nothing listens on port 1: the tunnel keeps trying while the session and its engine run.
inline constexpr const char* kRelay = "http://127.0.0.1:1/pfad";

}  // namespace quirn::app::test
