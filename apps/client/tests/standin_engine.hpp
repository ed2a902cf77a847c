// The session commands' real engine: the stand-in on the search path.
#pragma once

#include "app_test_support.hpp"

#include "quirn/testing/engine_standin.hpp"

#include <string>
#include <vector>

namespace quirn::app::test {

// The engine is found by its bare name on the search path: the stand-in there records each start's arguments, and
// its script file gives each started instance its faults.
class InProcessSession : public AppFixture {
protected:
    quirn::test::StandinOnPath standin_;

    void SetUp() override {
        // The first two engines are fine, the third dies at its start.
        set_faults("ok\nok\nexit=3\n");
    }
    void TearDown() override {
        if (app_) answer("stop_session");
        AppFixture::TearDown();
    }

    // One line per engine start, in order: "ok", or the start's fault.
    void set_faults(const std::string& lines) { standin_.set_faults(lines); }
    // One line of arguments per engine start.
    std::vector<std::string> engine_starts() const { return standin_.starts(); }
};

// Nothing listens on port 1: the tunnel keeps trying while the session and its engine run.
inline constexpr const char* kRelay = "http://127.0.0.1:1/pfad";

}  // namespace quirn::app::test
