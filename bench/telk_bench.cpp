// Engine start and stop against the stand-in engine: time from spawn to ready (dominated by the 100 ms step
// between readiness probes) and shutdown time (the exit watcher's SIGKILL and reap). Prints medians.
//
//   quirn_telk_bench [cycles]     (default 30)
#include "quirn/base/async/runtime.hpp"
#include "quirn/engine/telk_proc.hpp"
#include "quirn/telk_standin/program_path.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace quirn::telk_proc;
using Clock = std::chrono::steady_clock;

// Spawns on the strand and waits; the result is wrapped because a future needs a default-constructible value.
std::optional<quirn::Result<ManagedTelk>> start(const asio::strand<asio::any_io_executor>& strand,
                                               const TelkLaunchConfig& config, const TelkTimings& timings) {
    // `c` is a reference to the caller's config, valid because start blocks on the future until
    // the coroutine ends.
    auto op = [](const TelkLaunchConfig& c, TelkTimings t) -> asio::awaitable<std::optional<quirn::Result<ManagedTelk>>> {
        co_return co_await ManagedTelk::spawn(c, std::nullopt, t);
    };
    // Runs the spawn on the strand and blocks this thread until ready or failed; t1 - t0 in main
    // measures this wait.
    return asio::co_spawn(strand, op(config, timings), asio::use_future).get();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value to sort a copy. The median is the element at size/2, the upper middle
// for even counts: n = 30 gives index 15. The vector is never empty since cycles is at least 1.
void report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-18s median %8.2f ms   min %8.2f ms   max %8.2f ms   (n=%zu)\n", what, v[v.size() / 2], v.front(),
                v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric or non-positive argument gives 0 or less from atoi, raised to 1.
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    spdlog::set_level(spdlog::level::warn);
    quirn::async::Runtime rt({.io_threads = 2, .blocking_threads = 1});
    auto strand = asio::make_strand(rt.executor());

    TelkLaunchConfig config;
    config.file_transfers = "upload,download";
    config.telk_bin = telk_standin::program_path();

    // Two passes over the same cycles: the default timings, then a probe step of 10 ms.
    for (const auto& [label, timings] : {std::pair{"system timings", TelkTimings{}},
                                         std::pair{"10 ms probe step", TelkTimings{.poll_step = std::chrono::milliseconds(10)}}}) {
        std::vector<double> ready, stop;
        for (int i = 0; i < cycles; ++i) {
            auto t0 = Clock::now();
            auto started = start(strand, config, timings);
            auto& engine = *started;
            auto t1 = Clock::now();
            // The first failed spawn ends the whole run with status 1.
            if (!engine) {
                std::fprintf(stderr, "spawn failed: %s\n", engine.error().full().c_str());
                return 1;
            }
            // Shutdown also runs on the strand and is waited for; t2 - t1 is the stop time.
            asio::co_spawn(strand, engine->shutdown(), asio::use_future).get();
            auto t2 = Clock::now();
            ready.push_back(ms(t1 - t0));
            stop.push_back(ms(t2 - t1));
        }
        std::printf("%s:\n", label);
        report("spawn to ready", ready);
        report("shutdown", stop);
    }
    return 0;
}
