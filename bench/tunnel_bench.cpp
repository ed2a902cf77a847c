// Relay tunnel streams: the supporter through the stand-in relay's gateway, the relay connection and the tunnel's
// stream forwarders to the stand-in engine, measured side by side with the same requests made directly to the
// engine on loopback. Everything but the engine runs in this process.
//
//   quirn_tunnel_bench [--bulk-mib N] [--streams N] [--ws-streams N] [--samples N] [--smoke] [--serve]
//
//   --bulk-mib N    size of the bulk download and upload (default 256)
//   --streams N     concurrent HTTP streams (default 1000)
//   --ws-streams N  concurrent WebSocket streams (default 200)
//   --samples N     latency samples per series (default 1000)
//   --smoke         small sizes for a quick check (8 MiB, 100 streams, 20 WebSocket streams, 100 samples)
//   --serve         set the chain up, print the supporter URL and wait until standard input ends (for a browser)
#include "quirn/base/async/runtime.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/engine/telk_proc.hpp"
#include "quirn/telk_standin/program_path.hpp"
#include "quirn/tunnel/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Settings {
    std::uint64_t bulk_bytes = 256ull << 20;
    std::size_t streams = 1000;
    std::size_t ws_streams = 200;
    std::size_t samples = 1000;
    bool serve = false;
};

// Where the supporter's requests go: host, port, path prefix and the engine's bearer for direct requests.
struct Target {
    std::string name;
    std::uint16_t port = 0;
    std::string prefix;                 // "" (direct) or the viewer path (gateway)
    std::optional<std::string> bearer;  // direct only
};

// A figure of /proc/self/status; the allocator first hands back what it keeps free, so growth shows what is held.
std::string vm_value(const char* key) {
    ::malloc_trim(0);
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            auto v = line.substr(std::string(key).size());
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    }
    return "?";
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// HTTP client ------------------------------------------------------------------------------------

struct Conn {
    tcp::socket sock;
    beast::flat_buffer buf;
};

asio::awaitable<std::optional<Conn>> connect(Target t) {
    const auto ex = co_await asio::this_coro::executor;
    Conn c{tcp::socket(ex), {}};
    c.buf.reserve(256 * 1024);  // Beast reads no more than fits without growing
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), t.port);
    auto [ec] = co_await c.sock.async_connect(endpoint, kTuple);
    if (ec) co_return std::nullopt;
    c.sock.set_option(tcp::no_delay(true), ec);
    co_return std::optional<Conn>(std::move(c));
}

std::string request_head(const Target& t, std::string_view method, std::string_view path,
                         std::optional<std::uint64_t> length) {
    std::string h = std::string(method) + " " + t.prefix + std::string(path) + " HTTP/1.1\r\nhost: 127.0.0.1:" +
                    std::to_string(t.port) + "\r\n";
    if (t.bearer) h += "authorization: Bearer " + *t.bearer + "\r\n";
    if (length) h += "content-length: " + std::to_string(*length) + "\r\n";
    return h + "\r\n";
}

// One exchange on a kept connection; the body bytes of the answer (-1 on failure or a status other than 200).
// Arguments are owned: GCC 12 can destroy temporaries of a co_await expression twice, so callers pass named locals.
asio::awaitable<std::int64_t> exchange(Conn& c, Target t, std::string method, std::string path,
                                       std::uint64_t upload = 0, bool large = false) {
    static const std::string pattern(64 * 1024, 'u');
    const std::string head = request_head(t, method, path, upload ? std::optional<std::uint64_t>(upload) : std::nullopt);
    auto [wec, wn] = co_await asio::async_write(c.sock, asio::buffer(head), kTuple);
    if (wec) co_return -1;
    for (std::uint64_t left = upload; left > 0;) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, pattern.size()));
        auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(pattern.data(), k), kTuple);
        if (ec) co_return -1;
        left -= k;
    }
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    if (method == "HEAD") parser.skip(true);
    const std::size_t sink_size = large ? 256 * 1024 : 16 * 1024;
    std::unique_ptr<char[]> sink(new char[sink_size]);  // not zero-filled: the answer is only counted
    std::int64_t total = 0;
    auto [hec, hn] = co_await http::async_read_header(c.sock, c.buf, parser, kTuple);
    if (hec) co_return -1;
    while (!parser.is_done()) {
        parser.get().body().data = sink.get();
        parser.get().body().size = sink_size;
        auto [ec, n] = co_await http::async_read(c.sock, c.buf, parser, kTuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return -1;
        total += static_cast<std::int64_t>(sink_size - parser.get().body().size);
    }
    if (parser.get().result_int() != 200) co_return -1;
    co_return total;
}

// WebSocket client -------------------------------------------------------------------------------

using WsStream = ws::stream<tcp::socket>;

asio::awaitable<std::unique_ptr<WsStream>> ws_connect(Target t) {
    auto c = co_await connect(t);
    if (!c) co_return nullptr;
    auto w = std::make_unique<WsStream>(std::move(c->sock));
    w->read_message_max(64u << 20);
    w->auto_fragment(false);
    const auto bearer = t.bearer;
    w->set_option(ws::stream_base::decorator([bearer](ws::request_type& req) {
        if (bearer) req.set(http::field::authorization, "Bearer " + *bearer);
    }));
    const std::string host = "127.0.0.1:" + std::to_string(t.port);
    const std::string target = t.prefix + "/ws";
    auto [ec] = co_await w->async_handshake(host, target, kTuple);
    if (ec) co_return nullptr;
    co_return w;
}

// `count` messages of `size` bytes sent while their echoes are read; whether every echo came back.
asio::awaitable<bool> ws_echo_run(WsStream& w, std::size_t size, std::size_t count) {
    const std::string message(size, 'w');
    std::atomic<std::size_t> sent{0};
    auto ex = co_await asio::this_coro::executor;
    // Keep a bounded window in flight so neither side buffers without end.
    constexpr std::size_t kWindow = 32;
    std::size_t received = 0;
    beast::flat_buffer buf;
    w.binary(true);
    while (received < count) {
        while (sent < count && sent - received < kWindow) {
            auto [ec, n] = co_await w.async_write(asio::buffer(message), kTuple);
            if (ec) co_return false;
            ++sent;
        }
        buf.clear();
        auto [ec, n] = co_await w.async_read(buf, kTuple);
        if (ec || n != size) co_return false;
        ++received;
    }
    (void)ex;
    co_return true;
}

// Measurements -----------------------------------------------------------------------------------

template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
    auto f = asio::co_spawn(asio::make_strand(io), std::move(aw), asio::use_future);
    return f.get();
}

struct Throughput {
    double mib_per_s = 0;
    bool ok = false;
};

asio::awaitable<Throughput> bulk(Target t, bool upload, std::uint64_t bytes) {
    auto c = co_await connect(t);
    if (!c) co_return Throughput{};
    const auto t0 = Clock::now();
    std::int64_t got = 0;
    if (upload) {
        std::string method = "POST";
        std::string path = "/sink";
        got = co_await exchange(*c, t, std::move(method), std::move(path), bytes);
        if (got < 0) co_return Throughput{};
    } else {
        std::string method = "GET";
        std::string path = "/bulk?n=" + std::to_string(bytes);
        got = co_await exchange(*c, t, std::move(method), std::move(path), 0, true);
        if (got != static_cast<std::int64_t>(bytes)) co_return Throughput{};
    }
    co_return Throughput{mib(bytes) / secs(Clock::now() - t0), true};
}

struct Latency {
    double p50_ms = 0;
    double p99_ms = 0;
    bool ok = false;
};

asio::awaitable<Latency> latency(Target t, std::size_t samples, std::shared_ptr<std::atomic<bool>> keep_going) {
    auto c = co_await connect(t);
    if (!c) co_return Latency{};
    std::vector<double> ms;
    for (std::size_t i = 0; i < samples && (!keep_going || *keep_going); ++i) {
        const auto t0 = Clock::now();
        std::string method = "GET";
        std::string path = "/bulk?n=1024";
        const auto got = co_await exchange(*c, t, std::move(method), std::move(path));
        if (got != 1024) co_return Latency{};
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (ms.empty()) co_return Latency{};
    std::sort(ms.begin(), ms.end());
    co_return Latency{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], true};
}

struct Ws {
    double msgs_per_s = 0;
    double mib_per_s = 0;
    bool ok = false;
};

asio::awaitable<Ws> ws_messages(Target t, std::size_t size, std::size_t count) {
    auto w = co_await ws_connect(t);
    if (!w) co_return Ws{};
    const auto t0 = Clock::now();
    const bool ok = co_await ws_echo_run(*w, size, count);
    const double s = secs(Clock::now() - t0);
    ws::close_reason reason(ws::close_code::normal);
    co_await w->async_close(reason, kTuple);
    co_return Ws{static_cast<double>(count) / s, mib(static_cast<std::uint64_t>(size) * count * 2) / s, ok};
}

struct Many {
    std::size_t completed = 0;
    double secs = 0;
};

asio::awaitable<void> one_http_stream(Target t, std::atomic<std::size_t>& done) {
    auto c = co_await connect(t);
    if (!c) co_return;
    std::string method = "GET";
    std::string path = "/bulk?n=4096";
    const auto got = co_await exchange(*c, t, std::move(method), std::move(path));
    if (got == 4096) ++done;
}

asio::awaitable<void> one_ws_stream(Target t, std::atomic<std::size_t>& done) {
    auto w = co_await ws_connect(t);
    if (!w) co_return;
    const bool ok = co_await ws_echo_run(*w, 100, 10);
    ws::close_reason reason(ws::close_code::normal);
    auto [ec] = co_await w->async_close(reason, kTuple);
    if (ok && !ec) ++done;
}

Many many(asio::io_context& io, const Target& t, std::size_t n, bool websocket) {
    std::atomic<std::size_t> done{0};
    std::vector<std::future<void>> all;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        if (websocket) all.push_back(asio::co_spawn(asio::make_strand(io), one_ws_stream(t, done), asio::use_future));
        else all.push_back(asio::co_spawn(asio::make_strand(io), one_http_stream(t, done), asio::use_future));
    }
    for (auto& f : all) f.get();
    return Many{done.load(), secs(Clock::now() - t0)};
}

// The chain ----------------------------------------------------------------------------------------

struct Chain {
    quirn::async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
    std::optional<quirn::telk_proc::ManagedTelk> engine;
    std::unique_ptr<quirn::relay_standin::RelayStandin> relay;
    quirn::async::WatchSender<bool> read_only{false};
    quirn::async::WatchSender<bool> auto_accept{true};
    quirn::async::WatchSender<quirn::tunnel::DisplayState> displays{quirn::tunnel::DisplayState{}};
    quirn::async::WatchSender<quirn::proto::QualityPreset> quality{quirn::proto::QualityPreset::Sharp};
    quirn::async::WatchSender<quirn::tunnel::ShutdownMode> shutdown{quirn::tunnel::ShutdownMode::Running};
    quirn::async::Task loop;

    bool start() {
        quirn::telk_proc::TelkLaunchConfig config;
        config.file_transfers = "upload,download";
        config.telk_bin = telk_standin::program_path();
        auto spawn = [](quirn::telk_proc::TelkLaunchConfig c)
            -> asio::awaitable<std::optional<quirn::Result<quirn::telk_proc::ManagedTelk>>> {
            co_return co_await quirn::telk_proc::ManagedTelk::spawn(c, std::nullopt, {});
        };
        auto started = asio::co_spawn(asio::make_strand(rt.executor()), spawn(config), asio::use_future).get();
        if (!*started) {
            std::fprintf(stderr, "engine did not start: %s\n", started->error().outermost().c_str());
            return false;
        }
        engine.emplace(std::move(**started));

        quirn::relay_standin::Options options;
        options.gateway = true;
        options.record_stream_frames = false;
        auto relay_started = quirn::relay_standin::RelayStandin::start(options);
        if (!relay_started) {
            std::fprintf(stderr, "relay stand-in: %s\n", relay_started.error().outermost().c_str());
            return false;
        }
        relay = std::move(*relay_started);

        quirn::tunnel::TunnelConfig tc;
        tc.relay_url = relay->http_url();
        tc.read_only = read_only.subscribe();
        tc.auto_accept = auto_accept.subscribe();
        tc.displays = displays.subscribe();
        tc.quality = quality.subscribe();
        tc.run_mode = "user";
        tc.hostname = "bench";
        tc.local_target = std::make_shared<quirn::tunnel::LocalTarget>(engine->port(), engine->password());
        quirn::tunnel::Options opts;
        opts.blocking_pool = &rt.blocking_pool();
        auto body = [](quirn::tunnel::TunnelConfig c, quirn::async::WatchReceiver<quirn::tunnel::ShutdownMode> s,
                       quirn::tunnel::Options o) -> asio::awaitable<void> {
            auto r = co_await quirn::tunnel::run_tunnel_loop(std::move(c), std::move(s), std::nullopt, std::nullopt, o);
            if (!r) std::fprintf(stderr, "tunnel: %s\n", r.error().outermost().c_str());
        };
        loop = quirn::async::Task::spawn(rt.executor(), body(std::move(tc), shutdown.subscribe(), opts));
        return relay->wait_until([&] { return relay->gateway_base_url().has_value(); }, std::chrono::seconds(15));
    }

    ~Chain() {
        shutdown.send(quirn::tunnel::ShutdownMode::Detach);
        relay.reset();
        if (engine) {
            auto stop = [](quirn::telk_proc::ManagedTelk& e) -> asio::awaitable<void> { co_await e.shutdown(); };
            asio::co_spawn(asio::make_strand(rt.executor()), stop(*engine), asio::use_future).get();
        }
        rt.stop();
    }
};

void raise_fd_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

std::string pct(double tunnel, double direct) {
    if (direct <= 0) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.0f %%", 100.0 * tunnel / direct);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto number = [&]() -> std::uint64_t { return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0; };
        if (a == "--bulk-mib") s.bulk_bytes = std::max<std::uint64_t>(1, number()) << 20;
        else if (a == "--streams") s.streams = std::max<std::uint64_t>(1, number());
        else if (a == "--ws-streams") s.ws_streams = std::max<std::uint64_t>(1, number());
        else if (a == "--samples") s.samples = std::max<std::uint64_t>(2, number());
        else if (a == "--serve") s.serve = true;
        else if (a == "--smoke") {
            s.bulk_bytes = 8ull << 20;
            s.streams = 100;
            s.ws_streams = 20;
            s.samples = 100;
        } else {
            std::fprintf(stderr,
                         "usage: quirn_tunnel_bench [--bulk-mib N] [--streams N] [--ws-streams N] [--samples N] "
                         "[--smoke] [--serve]\n");
            return 2;
        }
    }
    spdlog::set_level(spdlog::level::warn);
    raise_fd_limit();

    Chain chain;
    if (!chain.start()) {
        std::fprintf(stderr, "the tunnel did not register with the relay stand-in\n");
        return 1;
    }
    const auto registered = chain.relay->last_registered();
    const Target direct{"direct", chain.engine->port(), "", chain.engine->password()};
    const Target tunnel{"tunnel", chain.relay->gateway_port(), registered->viewer_path, std::nullopt};

    if (s.serve) {
        std::printf("supporter url %s\n(standard input closed or Ctrl+D ends)\n", chain.relay->gateway_base_url()->c_str());
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }

    asio::io_context io(2);
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    std::printf("relay tunnel streams: supporter -> gateway -> relay stand-in -> tunnel -> stand-in engine,\n"
                "against the same requests straight to the engine (loopback). %u cores.\n\n",
                std::thread::hardware_concurrency());
    std::printf("%-40s %16s %16s %10s\n", "measure", "direct", "tunnel", "ratio");
    bool all_ok = true;
    auto row = [](const std::string& what, const std::string& d, const std::string& t, const std::string& r) {
        std::printf("%-40s %16s %16s %10s\n", what.c_str(), d.c_str(), t.c_str(), r.c_str());
        std::fflush(stdout);
    };
    auto num = [](double v, const char* unit) {
        char b[48];
        std::snprintf(b, sizeof b, "%.2f %s", v, unit);
        return std::string(b);
    };

    const std::string size_label = std::to_string(s.bulk_bytes >> 20) + " MiB";
    for (bool upload : {false, true}) {
        auto d = run(io, bulk(direct, upload, s.bulk_bytes));
        auto t = run(io, bulk(tunnel, upload, s.bulk_bytes));
        all_ok = all_ok && d.ok && t.ok;
        row(std::string(upload ? "bulk upload " : "bulk download ") + size_label, num(d.mib_per_s, "MiB/s"),
            t.ok ? num(t.mib_per_s, "MiB/s") : "FAILED", pct(t.mib_per_s, d.mib_per_s));
    }
    for (std::size_t size : {std::size_t{100}, std::size_t{64 * 1024}}) {
        const std::size_t count = size == 100 ? 20000 : std::max<std::size_t>(64, (s.bulk_bytes / 4) / size);
        auto d = run(io, ws_messages(direct, size, count));
        auto t = run(io, ws_messages(tunnel, size, count));
        all_ok = all_ok && d.ok && t.ok;
        row("websocket echo " + std::string(size == 100 ? "100 B" : "64 KiB") + " messages", num(d.msgs_per_s, "msg/s"),
            t.ok ? num(t.msgs_per_s, "msg/s") : "FAILED", pct(t.msgs_per_s, d.msgs_per_s));
    }
    Latency idle_d = run(io, latency(direct, s.samples, nullptr));
    Latency idle_t = run(io, latency(tunnel, s.samples, nullptr));
    all_ok = all_ok && idle_d.ok && idle_t.ok;
    row("1 KiB request p50, idle", num(idle_d.p50_ms, "ms"), num(idle_t.p50_ms, "ms"),
        "+" + num(idle_t.p50_ms - idle_d.p50_ms, "ms"));
    row("1 KiB request p99, idle", num(idle_d.p99_ms, "ms"), num(idle_t.p99_ms, "ms"),
        "+" + num(idle_t.p99_ms - idle_d.p99_ms, "ms"));
    for (const Target* t : {&direct, &tunnel}) {
        // Samples are taken while a bulk download of the same path runs.
        auto keep_going = std::make_shared<std::atomic<bool>>(true);
        auto download = asio::co_spawn(asio::make_strand(io), bulk(*t, false, s.bulk_bytes), asio::use_future);
        auto lat = asio::co_spawn(asio::make_strand(io), latency(*t, s.samples, keep_going), asio::use_future);
        auto d = download.get();
        *keep_going = false;
        auto l = lat.get();
        all_ok = all_ok && d.ok && l.ok;
        row("1 KiB request p50/p99, bulk running (" + t->name + ")", "", num(l.p50_ms, "ms") + " / " + num(l.p99_ms, "ms"),
            "");
    }
    std::printf("\nmemory (this process: gateway, relay stand-in, tunnel, clients) before the stream rounds: %s\n",
                vm_value("VmRSS:").c_str());
    for (int round = 1; round <= 5; ++round) {
        auto d = many(io, direct, s.streams, false);
        auto t = many(io, tunnel, s.streams, false);
        all_ok = all_ok && d.completed == s.streams && t.completed == s.streams;
        row(std::to_string(s.streams) + " concurrent http streams, round " + std::to_string(round),
            std::to_string(d.completed) + " ok " + num(d.secs, "s"), std::to_string(t.completed) + " ok " + num(t.secs, "s"),
            "rss " + vm_value("VmRSS:"));
    }
    for (int round = 1; round <= 5; ++round) {
        auto d = many(io, direct, s.ws_streams, true);
        auto t = many(io, tunnel, s.ws_streams, true);
        all_ok = all_ok && d.completed == s.ws_streams && t.completed == s.ws_streams;
        row(std::to_string(s.ws_streams) + " concurrent websocket streams, round " + std::to_string(round),
            std::to_string(d.completed) + " ok " + num(d.secs, "s"), std::to_string(t.completed) + " ok " + num(t.secs, "s"),
            "rss " + vm_value("VmRSS:"));
    }
    chain.relay->wait_until([&] { return chain.relay->gateway_streams() == 0; }, std::chrono::seconds(5));
    std::printf("\npeak memory of this process: %s; gateway streams left open: %zu\n", vm_value("VmHWM:").c_str(),
                chain.relay->gateway_streams());
    std::printf("%s\n", all_ok ? "every stream completed" : "SOME STREAMS FAILED");
    guard.reset();
    io.stop();
    for (auto& th : threads) th.join();
    return all_ok ? 0 : 1;
}
