// Session timings shrunk for the worker's tests that run real sessions against the stand-in engine and relay.
#pragma once

#include "quirn/session/controller.hpp"

#include <chrono>

namespace quirn::test {

inline controller::SessionTimings fast_worker_session_timings() {
    using namespace std::chrono_literals;
    controller::SessionTimings t;
    t.telk.ready_limit = 10s;
    t.telk.poll_step = 20ms;
    t.telk.probe_limit = 1s;
    t.telk.shutdown_grace = 500ms;
    t.tunnel.registration_timeout = 3s;
    t.tunnel.heartbeat_interval = 200ms;
    t.tunnel.close_session_pause = 30ms;
    t.supervisor_stop_wait = 2s;
    return t;
}

}  // namespace quirn::test
