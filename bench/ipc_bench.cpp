// The service IPC server under load, with the desktop application's client (each request reads the endpoint file and
// opens a connection of its own):
//
//   sequential      one client, one get_state after the other: the latency without contention
//   concurrent      N clients at once, each M get_state requests one after the other
//   idle            K connections that send nothing, held open while other clients are served; the server closes
//                   each one 3 s after it began, and the others are answered meanwhile
//
// The server runs on a runtime of four threads (the worker's), the clients on a runtime of two. A controller without a
// session answers; its state is the full record.
//
//   quirn_ipc_bench [--clients N] [--requests M] [--idle K] [--smoke]      (defaults 200, 50, 1000)
#include "quirn/base/async/runtime.hpp"
#include "quirn/service/service_ipc.hpp"
#include "quirn/service_worker/service_ipc_server.hpp"

#include "bench_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quirn;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Defaults for the concurrent round and the idle phase; --smoke replaces all three at once with
// 20, 10 and 100.
struct Settings {
    std::size_t clients = 200;
    std::size_t requests = 50;
    std::size_t idle = 1000;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Collected from many client coroutines at once, so the latency list is guarded by the mutex and
// the failure count is atomic.
struct Samples {
    std::mutex mutex;
    std::vector<double> latencies_ms;
    std::atomic<std::size_t> failed{0};

    void add(double v) {
        std::lock_guard lock(mutex);
        latencies_ms.push_back(v);
    }
    double percentile(double p) {
        std::lock_guard lock(mutex);
        if (latencies_ms.empty()) return 0;
        std::sort(latencies_ms.begin(), latencies_ms.end());
        // Nearest-rank index rounded to nearest: with 1000 samples, p 0.99 gives 0.99 * 999 + 0.5
        // = 989.51, index 989; p 0.5 gives index 500; p 1.0 gives 999, the maximum.
        const auto at = static_cast<std::size_t>(p * static_cast<double>(latencies_ms.size() - 1) + 0.5);
        return latencies_ms[std::min(at, latencies_ms.size() - 1)];
    }
    std::size_t answered() {
        std::lock_guard lock(mutex);
        return latencies_ms.size();
    }
};

// One client: `requests` get_state calls one after the other.
asio::awaitable<void> client(fs::path endpoint, std::size_t requests, std::shared_ptr<Samples> samples) {
    for (std::size_t i = 0; i < requests; ++i) {
        const auto t0 = Clock::now();
        service_ipc::IpcTiming timing;
        service_ipc::IpcCommand command = service_ipc::IpcCommand::GetState{};
        // Each call reads the endpoint file and opens its own connection, so a measured latency
        // covers both as well as the exchange.
        auto reply = co_await service_ipc::call_service_ipc(endpoint, std::move(command), timing);
        // A reply that is missing or is any variant other than State counts as a failure and adds
        // no latency.
        if (reply && reply->is<service_ipc::IpcReply::State>()) {
            samples->add(ms(Clock::now() - t0));
        } else {
            ++samples->failed;
        }
    }
}

// `count` clients at once; the wall time of the whole round.
double round_of(async::Runtime& rt, const fs::path& endpoint, std::size_t count, std::size_t requests,
                const std::shared_ptr<Samples>& samples) {
    const auto t0 = Clock::now();
    std::vector<std::future<void>> done;
    done.reserve(count);
    // Each client gets its own strand, so the clients run at once across the runtime's threads
    // while each client's requests stay one after the other.
    for (std::size_t c = 0; c < count; ++c)
        done.push_back(asio::co_spawn(asio::make_strand(rt.executor()), client(endpoint, requests, samples),
                                      asio::use_future));
    // Blocks until every client has finished; get() rethrows an exception that escaped a client
    // coroutine.
    for (auto& d : done) d.get();
    // Seconds from before the first spawn to the last completion, used to derive requests per
    // second.
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// How an idle connection ended.
struct IdleEnd {
    double after_ms = -1;  // from the connect call to the server's close; -1: not closed
    std::size_t bytes = 0;  // what the server sent (nothing is expected)
};

// The result goes through a raw pointer into a vector that is sized before spawning and never
// resized, so the pointer stays valid until the coroutine ends.
asio::awaitable<void> idle_connection(std::uint16_t port, IdleEnd* out, std::shared_ptr<std::atomic<std::size_t>> open) {
    const auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    // From the connect call: the server's 3 s begin when it has taken the connection, which is later.
    const auto t0 = Clock::now();
    // as_tuple hands the error back as a value instead of throwing, so a failed connect only
    // leaves after_ms at -1 and the connection is not counted as open.
    auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++*open;
    char buffer[256];
    for (;;) {
        // Reads until the server closes: the close arrives as an error such as end of file, and
        // any bytes read before it are added to bytes.
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        out->bytes += n;
        if (rec) break;
    }
    out->after_ms = ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    bench::Args args(argc, argv);
    while (args.next()) {
        // A flag given without a value reads as 0 and is raised to 1 here; for --idle, 0 skips the
        // idle phase.
        if (args.is("--clients")) s.clients = std::max<std::size_t>(1, args.number());
        else if (args.is("--requests")) s.requests = std::max<std::size_t>(1, args.number());
        else if (args.is("--idle")) s.idle = args.number();
        else if (args.is("--smoke")) s = {20, 10, 100};
        else {
            // Exit code 2 marks a usage error, apart from 1 for a failed setup or run.
            std::fprintf(stderr, "usage: quirn_ipc_bench [--clients N] [--requests M] [--idle K] [--smoke]\n");
            return 2;
        }
    }
    spdlog::set_level(spdlog::level::warn);
    // Server and clients share this process, so each connection costs two descriptors; the
    // defaults of 200 clients and 1000 idle connections can exceed a low soft limit.
    bench::raise_fd_limit();
    std::string folder_pattern = (fs::temp_directory_path() / "quirn-ipc-bench-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place inside the string's buffer, which is why the name is
    // read back only afterwards.
    if (::mkdtemp(folder_pattern.data()) == nullptr) return 1;
    const fs::path folder = folder_pattern;
    const fs::path endpoint = folder / "quirn-support-service" / "ipc.json";

    async::Runtime server_rt({.io_threads = 4, .blocking_threads = 2});
    async::Runtime client_rt({.io_threads = 2, .blocking_threads = 1});
    controller::SupportController ctl("https://relay.invalid", true, std::vector<proto::DisplayInfo>{});
    // The start coroutine runs on a server strand, and get() blocks main until the server is
    // listening or has failed.
    auto started = asio::co_spawn(asio::make_strand(server_rt.executor()),
                                  service_ipc::ServiceIpcServer::start(endpoint, ctl, std::nullopt,
                                                                       service_ipc::ServerTiming{}),
                                  asio::use_future)
                       .get();
    if (!started) {
        std::fprintf(stderr, "server: %s\n", started.error().full().c_str());
        return 1;
    }
    // Held on the heap so that it can be destroyed explicitly, after close and before the runtimes
    // stop.
    auto server = std::make_unique<service_ipc::ServiceIpcServer>(std::move(*started));
    bool ok = true;

    std::printf("service IPC server: get_state over the desktop application's client (endpoint file read, one\n"
                "connection per request); server 4 threads, clients 2 threads, %u cores.\n\n",
                std::thread::hardware_concurrency());
    std::printf("resident memory before: %s\n", bench::vm_value("VmRSS:").c_str());

    auto sequential = std::make_shared<Samples>();
    // Always 1 client with 1000 requests, whatever the flags, so that the baseline stays
    // comparable between runs.
    const double seq_secs = round_of(client_rt, endpoint, 1, 1000, sequential);
    ok = ok && sequential->failed == 0;
    std::printf("%-44s %zu answered, %zu failed, %.0f req/s, p50 %.2f ms, p99 %.2f ms\n", "sequential (1 client x 1000)",
                sequential->answered(), sequential->failed.load(),
                static_cast<double>(sequential->answered()) / seq_secs, sequential->percentile(0.5),
                sequential->percentile(0.99));

    auto concurrent = std::make_shared<Samples>();
    const double con_secs = round_of(client_rt, endpoint, s.clients, s.requests, concurrent);
    const std::size_t expected = s.clients * s.requests;
    // Succeeds only if every one of clients × requests calls was answered, for example 200 × 50 =
    // 10000 with the defaults.
    ok = ok && concurrent->answered() == expected;
    char label[128];
    std::snprintf(label, sizeof label, "concurrent (%zu clients x %zu)", s.clients, s.requests);
    std::printf("%-44s %zu answered, %zu failed, %.0f req/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", label,
                concurrent->answered(), concurrent->failed.load(),
                static_cast<double>(concurrent->answered()) / con_secs, concurrent->percentile(0.5),
                concurrent->percentile(0.99), concurrent->percentile(1.0));
    // The 0.001 floor avoids division by zero when the sequential round has no samples and its
    // percentile reads 0.
    std::printf("%-44s p50 x%.1f, p99 x%.1f\n", "concurrent / sequential", concurrent->percentile(0.5) /
                std::max(0.001, sequential->percentile(0.5)), concurrent->percentile(0.99) /
                std::max(0.001, sequential->percentile(0.99)));
    // vm_value trims the allocator before each read, so the resident figure shows what is still
    // held.
    std::printf("resident memory after: %s, peak: %s\n\n", bench::vm_value("VmRSS:").c_str(), bench::vm_value("VmHWM:").c_str());

    if (s.idle > 0) {
        std::vector<IdleEnd> ends(s.idle);
        auto open = std::make_shared<std::atomic<std::size_t>>(0);
        std::vector<std::future<void>> idle_done;
        for (std::size_t i = 0; i < s.idle; ++i)
            idle_done.push_back(asio::co_spawn(asio::make_strand(client_rt.executor()),
                                               idle_connection(server->port(), &ends[i], open), asio::use_future));
        // Waits until every idle connection is counted as open or until one has already been
        // closed, so a connect that fails holds this wait only until the server closes a first
        // connection.
        while (*open < s.idle && std::all_of(ends.begin(), ends.end(), [](const IdleEnd& e) { return e.after_ms < 0; }))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto beside = std::make_shared<Samples>();
        // A quarter of the clients and half the requests, each at least 1: the defaults give 50
        // clients × 25 requests, and --smoke gives 5 × 5.
        const std::size_t beside_clients = std::max<std::size_t>(1, s.clients / 4);
        const std::size_t beside_requests = std::max<std::size_t>(1, s.requests / 2);
        const double beside_secs = round_of(client_rt, endpoint, beside_clients, beside_requests, beside);
        std::size_t idle_closed_meanwhile = 0;
        // Counted before waiting on the idle futures, so it shows how many idle connections the
        // server had closed by the time the beside round ended.
        for (const auto& e : ends) idle_closed_meanwhile += e.after_ms >= 0 ? 1 : 0;
        // Each idle coroutine ends only when the server closes its connection or its connect
        // fails.
        for (auto& d : idle_done) d.get();

        std::vector<double> closes;
        std::size_t bytes = 0;
        for (const auto& e : ends) {
            if (e.after_ms >= 0) closes.push_back(e.after_ms);
            bytes += e.bytes;
        }
        std::sort(closes.begin(), closes.end());
        // Passes only if the server closed every idle connection and sent none of them a byte.
        const bool all_closed = closes.size() == s.idle && bytes == 0;
        const bool beside_ok = beside->answered() == beside_clients * beside_requests;
        ok = ok && all_closed && beside_ok;
        std::snprintf(label, sizeof label, "%zu idle connections", s.idle);
        std::printf("%-44s %zu opened, %zu closed by the server, %zu bytes sent to them;\n%-44s closed after "
                    "min %.0f ms, median %.0f ms, max %.0f ms\n",
                    label, open->load(), closes.size(), bytes, "",
                    closes.empty() ? 0.0 : closes.front(), closes.empty() ? 0.0 : closes[closes.size() / 2],
                    closes.empty() ? 0.0 : closes.back());
        std::snprintf(label, sizeof label, "beside them (%zu clients x %zu)", beside_clients, beside_requests);
        std::printf("%-44s %zu answered, %zu failed in %.2f s (%zu idle ones closed meanwhile), p50 %.2f ms, "
                    "p99 %.2f ms\n",
                    label, beside->answered(), beside->failed.load(), beside_secs, idle_closed_meanwhile,
                    beside->percentile(0.5), beside->percentile(0.99));
        std::printf("resident memory after: %s, peak: %s\n", bench::vm_value("VmRSS:").c_str(), bench::vm_value("VmHWM:").c_str());
    }

    std::printf("%s\n", ok ? "every request answered" : "SOME REQUESTS FAILED");
    // The server is closed on one of its own strands and waited for before being destroyed, and
    // both runtimes are stopped only after that.
    asio::co_spawn(asio::make_strand(server_rt.executor()), server->close(), asio::use_future).get();
    server.reset();
    client_rt.stop();
    server_rt.stop();
    std::error_code ec;
    // The error_code overload reports a failed cleanup through ec instead of throwing, so the exit
    // code still reflects the benchmark's result.
    fs::remove_all(folder, ec);
    return ok ? 0 : 1;
}
