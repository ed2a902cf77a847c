// The session's timings shrunk for tests that run real sessions against the stand-in engine and relay. For tests
// that link the session library.
#pragma once

#include "quirn/session/controller.hpp"
#include "quirn/testing/telk_timings.hpp"

#include <chrono>

namespace quirn::test {

inline controller::SessionTimings fast_session_timings() {
    using namespace std::chrono_literals;
    controller::SessionTimings t;
    t.telk = fast_telk_timings();
    t.tunnel.registration_timeout = 3s;
    t.tunnel.heartbeat_interval = 200ms;
    t.tunnel.close_session_pause = 30ms;
    t.tunnel.backoff_initial = 30ms;
    t.tunnel.backoff_max = 240ms;
    t.supervisor_stop_wait = 2s;
    t.display_refresh = 100ms;
    t.recovery_step = 30ms;
    t.recovery_max_wait = 120ms;
    return t;
}

}  // namespace quirn::test
