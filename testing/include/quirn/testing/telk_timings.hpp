// The engine's timings shrunk for tests that start the stand-in engine. For tests that link the engine library.
#pragma once

#include "quirn/engine/telk_proc.hpp"

#include <chrono>

namespace quirn::test {

// Short steps and a generous readiness limit: a stand-in that starts slowly on a loaded machine is no failure.
// Tests about the readiness limit or the grace time set their own.
inline telk_proc::TelkTimings fast_telk_timings() {
    using namespace std::chrono_literals;
    telk_proc::TelkTimings t;
    t.ready_limit = 20s;
    t.poll_step = 20ms;
    t.probe_limit = 1s;
    t.shutdown_grace = 1s;
    return t;
}

}  // namespace quirn::test
