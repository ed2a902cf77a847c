// The session lifecycle against the stand-in relay and the stand-in engine, with the system's timings:
//
//   start to connected   SupportController::start until the published phase is "connected"
//   swap                 one set_read_only toggle (new engine ready, target rewritten, old engine stopped)
//   supporter gap        the longest time between two answered requests of a client that keeps asking the
//                        session's current engine endpoint (as the tunnel's new streams do) during a swap
//   stop                 SupportController::stop with the relay told
//
//   quirn_session_bench [cycles]     (default 20)
#include "quirn/base/async/runtime.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/session/controller.hpp"
#include "quirn/session/detail/controller.hpp"
#include "quirn/host/device.hpp"
#include "quirn/service/win_service.hpp"
#include "quirn/telk_standin/program_path.hpp"
#include "quirn/testing/raw_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace quirn;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// v is taken by value, so sorting leaves the caller's vector alone. For even counts the reported
// median is the upper middle value: with four values it prints v[2].
void report(const char* what, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    std::printf("%-20s median %8.2f ms   min %8.2f ms   max %8.2f ms   (n=%zu)\n", what, v[v.size() / 2], v.front(),
                v.back(), v.size());
}

template <class T>
T run(async::Runtime& rt, asio::awaitable<T> op) {
    // The result is wrapped in std::optional for the future and unwrapped with *. get() blocks the
    // calling thread until the coroutine on the runtime finishes, and an exception thrown inside
    // the coroutine is rethrown from get().
    auto wrapped = [](asio::awaitable<T> o) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(o); };
    return std::move(*asio::co_spawn(asio::make_strand(rt.executor()), wrapped(std::move(op)), asio::use_future).get());
}

// The void overload also blocks until the coroutine ends; any exception is rethrown from get().
void run(async::Runtime& rt, asio::awaitable<void> op) {
    asio::co_spawn(asio::make_strand(rt.executor()), std::move(op), asio::use_future).get();
}

// Polls the published snapshot every 200 µs until the phase is Connected, or returns false once
// `limit` has passed. The poll step sets the resolution of the start-to-connected figure.
bool wait_connected(const controller::SupportController& c, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (c.snapshot().phase == state::ConnectionPhase::Connected) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

std::shared_ptr<tunnel::LocalTarget> session_target(controller::SupportController& c) {
    auto& slot = controller::detail::session_slot(c);
    for (;;) {
        // Retries try_lock with 1 ms sleeps until the slot's lock is free, then reads the target
        // under the guard. Returns null when the slot holds no session.
        if (auto guard = slot.lock.try_lock()) return slot.session ? slot.session->local_target : nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The cycle count comes from the first argument and is at least 1. atoi gives 0 for
    // non-numeric text, so "abc" runs one cycle.
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    spdlog::set_level(spdlog::level::warn);
    device::set_device_id_override("session-bench-device-0001");
    async::Runtime rt({.io_threads = 2, .blocking_threads = 2});
    auto relay = relay_standin::RelayStandin::start();
    if (!relay) {
        std::fprintf(stderr, "relay stand-in: %s\n", relay.error().full().c_str());
        return 1;
    }
    controller::ControllerOptions options;
    options.blocking_pool = &rt.blocking_pool();
    options.secure_attention = [] { return win_service::trigger_secure_attention_sequence(); };
    controller::SupportController ctl("https://relay.invalid", false, options);

    std::vector<double> connect, swap, gap, stop;
    for (int i = 0; i < cycles; ++i) {
        const auto t0 = Clock::now();
        auto started = run(rt, ctl.start({.relay_url = (*relay)->http_url(),
                                          .telk_bin = std::string(telk_standin::program_path())}));
        // Either a failed start or 30 s without reaching Connected ends the program with status 1.
        if (!started || !wait_connected(ctl, std::chrono::seconds(30))) {
            std::fprintf(stderr, "start failed\n");
            return 1;
        }
        connect.push_back(ms(Clock::now() - t0));

        // A client that keeps asking the current engine, as new streams of the tunnel do.
        auto target = session_target(ctl);
        std::atomic<bool> polling{true};
        std::vector<Clock::time_point> answered;
        // The poller asks the target for the endpoint before every request, so after a swap it
        // reaches the new engine. Only 200 answers are timestamped. Only this thread writes
        // `answered`, and main reads it after join.
        std::thread poller([&] {
            while (polling) {
                const auto ep = target->get();
                auto r = raw_http::request(ep.port, "GET", "/api/info", raw_http::bearer(ep.password.value_or("")), {},
                                           std::chrono::seconds(2));
                if (r.status == 200) answered.push_back(Clock::now());
            }
        });
        // The 50 ms of polling before the swap, and again after it, puts answers on both sides of
        // the swap for the gap figure.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto s0 = Clock::now();
        auto swapped = run(rt, ctl.set_read_only(true));
        const auto s1 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        polling = false;
        poller.join();
        if (!swapped) {
            std::fprintf(stderr, "swap failed: %s\n", swapped.error().full().c_str());
            return 1;
        }
        swap.push_back(ms(s1 - s0));
        double longest = 0;
        // Only intervals ending at or after s0 count. For example, answers at -2, 5 and 40 ms
        // relative to s0 give intervals of 7 and 35 ms, so the gap is 35 ms.
        for (std::size_t k = 1; k < answered.size(); ++k) {
            if (answered[k] < s0) continue;
            longest = std::max(longest, ms(answered[k] - answered[k - 1]));
        }
        gap.push_back(longest);

        const auto p0 = Clock::now();
        // The stop is timed whatever its outcome; its result is not checked.
        run(rt, ctl.stop());
        stop.push_back(ms(Clock::now() - p0));
    }
    report("start to connected", connect);
    report("swap", swap);
    report("supporter gap", gap);
    report("stop", stop);
    // The runtime is stopped after all cycles and reports are done.
    rt.stop();
    return 0;
}
