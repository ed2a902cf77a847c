// Relay tunnel streams: the supporter through the stand-in relay's gateway, the relay connection and the tunnel's
// stream forwarders to the stand-in engine, over ws and over wss, side by side with the same requests made
// directly to the engine on loopback and through an OpenSSH local forward to the same engine. Everything but the
// engine and the ssh pair runs in this process. The chains take turns, their order rotated by one each round; the
// table gives medians over the rounds, then min / median / max.
//
//   quirn_tunnel_bench [--bulk-mib N] [--streams N] [--ws-streams N] [--samples N] [--echo N] [--rounds N]
//                      [--no-ssh] [--smoke] [--serve]
//
//   --bulk-mib N    size of the bulk download and upload (default 256)
//   --streams N     concurrent HTTP streams (default 1000)
//   --ws-streams N  concurrent WebSocket streams (default 200)
//   --samples N     latency samples per series (default 1000)
//   --echo N        100 B WebSocket messages per echo run (default 20000)
//   --rounds N      rounds of the side-by-side measures (default 5, at least 3)
//   --no-ssh        leave the ssh column out
//   --smoke         small sizes for a quick check (8 MiB, 100 streams, 20 WebSocket streams, 100 samples, 2000
//                   messages, 3 rounds)
//   --serve         set the ws and wss chains up, print their supporter URLs and wait until standard input ends
//
// CPU time of the client side: the tunnel's threads are the ones that appear while its runtime is made and the
// tunnel connects (it starts none later; the bench checks), named "tunnel-ws-N" / "tunnel-wss-N". Their user and
// system time from /proc/self/task is set beside the private sshd's (all its processes), the end of the ssh forward
// that sits where the client sits. Exceptions are counted per thread by the program's own __cxa_throw and unwind
// entry points (throw_count.cpp), summed over the same threads.
#include "quirn/base/async/runtime.hpp"
#include "quirn/base/async/task.hpp"
#include "quirn/relay_standin/relay_standin.hpp"
#include "quirn/engine/telk_proc.hpp"
#include "quirn/telk_standin/program_path.hpp"
#include "quirn/testing/trust_anchors.hpp"
#include "quirn/tunnel/tunnel.hpp"

#include "proc_cpu.hpp"
#include "ssh_forward.hpp"
#include "throw_count.hpp"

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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <variant>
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
    std::size_t echo_messages = 20000;
    std::size_t rounds = 5;
    bool ssh = true;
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

// The engine writes the answer to /bulk as a head and then the body; kOneWrite is answered in one write (an echo
// of the request, about 1 KiB with the padding).
const std::string kTwoWrites = "/bulk?n=1024";
const std::string kOneWrite = "/echo?pad=" + std::string(700, 'p');

// Round trips of `path` on one kept connection; `expect` is the answer's body size (0: any but empty).
asio::awaitable<Latency> latency(Target t, std::size_t samples, std::shared_ptr<std::atomic<bool>> keep_going,
                                 std::string path = kTwoWrites, std::int64_t expect = 1024) {
    auto c = co_await connect(t);
    if (!c) co_return Latency{};
    std::vector<double> ms;
    for (std::size_t i = 0; i < samples && (!keep_going || *keep_going); ++i) {
        const auto t0 = Clock::now();
        std::string method = "GET";
        std::string p = path;
        const auto got = co_await exchange(*c, t, std::move(method), std::move(p));
        if (expect > 0 ? got != expect : got <= 0) co_return Latency{};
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

// The chains ---------------------------------------------------------------------------------------

// The stand-in engine, started as the session starts it (password as bearer), on a runtime of its own.
struct Engine {
    quirn::async::Runtime rt{{.io_threads = 1, .blocking_threads = 1}};
    std::optional<quirn::telk_proc::ManagedTelk> telk;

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
        telk.emplace(std::move(**started));
        return true;
    }

    ~Engine() {
        if (telk) {
            auto stop = [](quirn::telk_proc::ManagedTelk& e) -> asio::awaitable<void> { co_await e.shutdown(); };
            asio::co_spawn(asio::make_strand(rt.executor()), stop(*telk), asio::use_future).get();
        }
        rt.stop();
    }
};

// A relay stand-in with its gateway (plain or TLS towards the client) and a tunnel registered with it.
struct TunnelChain {
    std::unique_ptr<quirn::async::Runtime> rt;
    std::unique_ptr<quirn::relay_standin::RelayStandin> relay;
    quirn::async::WatchSender<bool> read_only{false};
    quirn::async::WatchSender<bool> auto_accept{true};
    quirn::async::WatchSender<quirn::tunnel::DisplayState> displays{quirn::tunnel::DisplayState{}};
    quirn::async::WatchSender<quirn::proto::QualityPreset> quality{quirn::proto::QualityPreset::Sharp};
    quirn::async::WatchSender<quirn::tunnel::ShutdownMode> shutdown{quirn::tunnel::ShutdownMode::Running};
    quirn::async::Task loop;
    std::set<pid_t> threads;  // the tunnel's own threads: the client side

    bool start(const Engine& engine, bool tls) {
        quirn::relay_standin::Options options;
        options.tls = tls;
        options.gateway = true;
        options.record_stream_frames = false;
        auto relay_started = quirn::relay_standin::RelayStandin::start(options);
        if (!relay_started) {
            std::fprintf(stderr, "relay stand-in: %s\n", relay_started.error().outermost().c_str());
            return false;
        }
        relay = std::move(*relay_started);
        if (tls) {
            if (auto trusted = quirn::trust_anchors::add_extra_anchor_pem(relay->ca_pem()); !trusted) {
                std::fprintf(stderr, "test authority: %s\n", trusted.error().outermost().c_str());
                return false;
            }
        }

        // Every thread that appears from here until the tunnel is registered is the tunnel's.
        const auto before = quirn::bench::own_threads();
        rt = std::make_unique<quirn::async::Runtime>(quirn::async::RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
        quirn::tunnel::TunnelConfig tc;
        tc.relay_url = relay->http_url();
        tc.read_only = read_only.subscribe();
        tc.auto_accept = auto_accept.subscribe();
        tc.displays = displays.subscribe();
        tc.quality = quality.subscribe();
        tc.run_mode = "user";
        tc.hostname = "bench";
        tc.local_target = std::make_shared<quirn::tunnel::LocalTarget>(engine.telk->port(), engine.telk->password());
        quirn::tunnel::Options opts;
        opts.blocking_pool = &rt->blocking_pool();
        auto body = [](quirn::tunnel::TunnelConfig c, quirn::async::WatchReceiver<quirn::tunnel::ShutdownMode> s,
                       quirn::tunnel::Options o) -> asio::awaitable<void> {
            auto r = co_await quirn::tunnel::run_tunnel_loop(std::move(c), std::move(s), std::nullopt, std::nullopt, o);
            if (!r) std::fprintf(stderr, "tunnel: %s\n", r.error().outermost().c_str());
        };
        loop = quirn::async::Task::spawn(rt->executor(), body(std::move(tc), shutdown.subscribe(), opts));
        if (!relay->wait_until([&] { return relay->gateway_base_url().has_value(); }, std::chrono::seconds(15))) {
            return false;
        }
        std::size_t n = 0;
        for (const pid_t tid : quirn::bench::own_threads()) {
            if (before.count(tid) != 0) continue;
            threads.insert(tid);
            // Named for top -H and perf; the attribution above does not depend on it.
            std::ofstream(std::string("/proc/self/task/") + std::to_string(tid) + "/comm")
                << (tls ? "tunnel-wss-" : "tunnel-ws-") << ++n;
        }
        return true;
    }

    ~TunnelChain() {
        shutdown.send(quirn::tunnel::ShutdownMode::Detach);
        relay.reset();
        if (rt) rt->stop();
    }
};

// One column: where the supporter's requests go, and whose CPU time and exceptions count.
struct Peer {
    std::string label;
    Target target;
    const TunnelChain* tunnel = nullptr;         // the tunnel's threads
    const quirn::bench::SshForward* ssh = nullptr;  // the sshd processes (and the ssh client, reported apart)
};

// CPU time and exceptions of a peer's client side over one measurement.
struct Cost {
    double cpu_ms = NAN;
    double ssh_client_ms = NAN;
    double thrown = NAN;
    double raised = NAN;
};

class CostMeter {
public:
    explicit CostMeter(const Peer& p) : p_(p) {
        if (p_.tunnel) {
            ticks_ = quirn::bench::own_thread_ticks();
            throws_ = quirn::bench::throw_counts();
        } else if (p_.ssh) {
            server_ = p_.ssh->server_ticks();
            client_ = p_.ssh->client_ticks();
        }
    }

    Cost done() const {
        Cost c;
        if (p_.tunnel) {
            c.cpu_ms = quirn::bench::ticks_to_ms(
                quirn::bench::ticks_between(ticks_, quirn::bench::own_thread_ticks(), p_.tunnel->threads));
            const auto [t0, u0] = sum(throws_);
            const auto [t1, u1] = sum(quirn::bench::throw_counts());
            c.thrown = static_cast<double>(t1 - t0);
            c.raised = static_cast<double>(u1 - u0);
        } else if (p_.ssh) {
            c.cpu_ms = quirn::bench::ticks_to_ms(p_.ssh->server_ticks() - server_);
            c.ssh_client_ms = quirn::bench::ticks_to_ms(p_.ssh->client_ticks() - client_);
        }
        return c;
    }

private:
    std::pair<std::uint64_t, std::uint64_t> sum(const std::vector<quirn::bench::ThreadThrows>& counts) const {
        std::uint64_t thrown = 0;
        std::uint64_t raised = 0;
        for (const auto& c : counts) {
            if (p_.tunnel->threads.count(c.tid) == 0) continue;
            thrown += c.thrown;
            raised += c.raised;
        }
        return {thrown, raised};
    }

    const Peer& p_;
    std::map<pid_t, std::uint64_t> ticks_;
    std::vector<quirn::bench::ThreadThrows> throws_;
    std::uint64_t server_ = 0;
    std::uint64_t client_ = 0;
};

void raise_fd_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// The table ----------------------------------------------------------------------------------------

enum class Kind { Value, Exceptions };

struct RowLayout {
    std::string label;
    const char* unit;
    int decimals;
    Kind kind = Kind::Value;
};

// Values of every round: row -> peer -> one value per round (NaN where the peer has none).
struct Results {
    std::vector<RowLayout> rows;
    std::map<std::size_t, std::map<std::size_t, std::vector<double>>> values;
    std::map<std::size_t, std::map<std::size_t, std::vector<double>>> second;  // unwinds beside exceptions thrown

    std::size_t add_row(RowLayout layout) {
        rows.push_back(std::move(layout));
        return rows.size() - 1;
    }
    void put(std::size_t row, std::size_t peer, double v, double v2 = NAN) {
        values[row][peer].push_back(v);
        second[row][peer].push_back(v2);
    }
};

std::vector<double> finite(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }), v.end());
    std::sort(v.begin(), v.end());
    return v;
}

double median(const std::vector<double>& values) {
    const auto v = finite(values);
    if (v.empty()) return NAN;
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) return "-";
    char b[48];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

std::string ratio(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b) || b <= 0) return "-";
    return fixed(a / b, 2);
}

void print_row(const std::string& label, const std::vector<std::string>& cells, int label_width, int cell_width) {
    std::printf("%-*s", label_width, label.c_str());
    for (const auto& c : cells) std::printf(" %*s", cell_width, c.c_str());
    std::printf("\n");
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
        else if (a == "--echo") s.echo_messages = std::max<std::uint64_t>(1, number());
        else if (a == "--rounds") s.rounds = std::max<std::uint64_t>(3, number());
        else if (a == "--no-ssh") s.ssh = false;
        else if (a == "--serve") s.serve = true;
        else if (a == "--smoke") {
            s.bulk_bytes = 8ull << 20;
            s.streams = 100;
            s.ws_streams = 20;
            s.samples = 100;
            s.echo_messages = 2000;
            s.rounds = 3;
        } else {
            std::fprintf(stderr,
                         "usage: quirn_tunnel_bench [--bulk-mib N] [--streams N] [--ws-streams N] [--samples N] "
                         "[--echo N] [--rounds N] [--no-ssh] [--smoke] [--serve]\n");
            return 2;
        }
    }
    spdlog::set_level(spdlog::level::warn);
    raise_fd_limit();
    const bool counting = quirn::bench::throw_counting_works();

    Engine engine;
    if (!engine.start()) return 1;
    TunnelChain ws_chain;
    TunnelChain wss_chain;
    if (!ws_chain.start(engine, false) || !wss_chain.start(engine, true)) {
        std::fprintf(stderr, "the tunnel did not register with the relay stand-in\n");
        return 1;
    }

    if (s.serve) {
        std::printf("supporter url (ws)  %s\nsupporter url (wss) %s\n(standard input closed or Ctrl+D ends)\n",
                    ws_chain.relay->gateway_base_url()->c_str(), wss_chain.relay->gateway_base_url()->c_str());
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }

    std::unique_ptr<quirn::bench::SshForward> ssh;
    std::string ssh_missing = "left out (--no-ssh)";
    if (s.ssh) {
        auto started = quirn::bench::SshForward::start(engine.telk->port());
        if (auto* f = std::get_if<std::unique_ptr<quirn::bench::SshForward>>(&started)) ssh = std::move(*f);
        else ssh_missing = std::get<std::string>(started);
    }

    std::vector<Peer> peers;
    peers.push_back({"direct", {"direct", engine.telk->port(), "", engine.telk->password()}});
    auto tunnel_peer = [](const char* label, const TunnelChain& c) {
        return Peer{label, {label, c.relay->gateway_port(), c.relay->last_registered()->viewer_path, std::nullopt}, &c};
    };
    peers.push_back(tunnel_peer("tunnel (ws)", ws_chain));
    peers.push_back(tunnel_peer("tunnel (wss)", wss_chain));
    if (ssh) {
        peers.push_back(Peer{"ssh -L", {"ssh -L", ssh->port(), "", engine.telk->password()}, nullptr, ssh.get()});
    }
    constexpr std::size_t kDirect = 0;
    constexpr std::size_t kWs = 1;
    constexpr std::size_t kWss = 2;
    const std::size_t kSsh = ssh ? 3 : SIZE_MAX;
    const auto setup_threads = quirn::bench::own_threads();

    asio::io_context io(2);
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    std::set<pid_t> bench_threads = setup_threads;
    for (const pid_t tid : quirn::bench::own_threads()) bench_threads.insert(tid);

    std::printf("relay tunnel streams: supporter -> gateway -> relay stand-in -> tunnel (ws or wss) -> stand-in engine,\n"
                "against the same requests straight to the engine and through ssh -L (aes128-gcm), all on loopback.\n"
                "%u cores; %zu rounds, the order of the chains rotated by one each round.\n",
                std::thread::hardware_concurrency(), s.rounds);
    if (!ssh) std::printf("ssh column skipped: %s\n", ssh_missing.c_str());
    if (!counting) std::printf("exception counts unavailable: the counting entry points are not reached\n");
    std::printf("\n");
    std::fflush(stdout);

    Results r;
    const std::string size_label = std::to_string(s.bulk_bytes >> 20) + " MiB";
    const auto row_download = r.add_row({"bulk download " + size_label, "MiB/s", 0});
    const auto row_download_cpu = r.add_row({"  cpu ms/MiB (client / sshd)", "ms", 2});
    const auto row_download_exc = r.add_row({"  exceptions/MiB (throw / raised)", "", 1, Kind::Exceptions});
    const auto row_upload = r.add_row({"bulk upload " + size_label, "MiB/s", 0});
    const auto row_upload_cpu = r.add_row({"  cpu ms/MiB (client / sshd)", "ms", 2});
    const auto row_upload_exc = r.add_row({"  exceptions/MiB (throw / raised)", "", 1, Kind::Exceptions});
    const auto row_echo_small = r.add_row({"websocket echo 100 B", "msg/s", 0});
    const auto row_echo_exc = r.add_row({"  exceptions/message (throw / raised)", "", 1, Kind::Exceptions});
    const auto row_echo_large = r.add_row({"websocket echo 64 KiB", "msg/s", 0});
    const auto row_idle_p50 = r.add_row({"1 KiB request p50, idle", "ms", 2});
    const auto row_idle_p99 = r.add_row({"1 KiB request p99, idle", "ms", 2});
    const auto row_one_p50 = r.add_row({"~1 KiB one-write answer p50, idle", "ms", 2});
    const auto row_one_p99 = r.add_row({"~1 KiB one-write answer p99, idle", "ms", 2});
    const auto row_load_p50 = r.add_row({"1 KiB request p50, download running", "ms", 2});
    const auto row_load_p99 = r.add_row({"1 KiB request p99, download running", "ms", 2});
    std::map<bool, std::vector<double>> ssh_client_ms_per_mib;

    bool all_ok = true;
    auto fail = [&](const Peer& p, const char* what) {
        all_ok = false;
        std::printf("  FAILED: %s over %s\n", what, p.label.c_str());
        std::fflush(stdout);
    };
    const double bulk_mib = mib(s.bulk_bytes);
    for (std::size_t round = 0; round < s.rounds; ++round) {
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < peers.size(); ++i) order.push_back((i + round) % peers.size());
        std::string names;
        for (const auto i : order) names += (names.empty() ? "" : ", ") + peers[i].label;
        std::printf("round %zu of %zu: %s\n", round + 1, s.rounds, names.c_str());
        std::fflush(stdout);

        for (bool upload : {false, true}) {
            for (const auto i : order) {
                const Peer& p = peers[i];
                CostMeter meter(p);
                const auto t = run(io, bulk(p.target, upload, s.bulk_bytes));
                const Cost c = meter.done();
                if (!t.ok) fail(p, upload ? "bulk upload" : "bulk download");
                r.put(upload ? row_upload : row_download, i, t.ok ? t.mib_per_s : NAN);
                r.put(upload ? row_upload_cpu : row_download_cpu, i, c.cpu_ms / bulk_mib);
                if (p.tunnel && counting) {
                    r.put(upload ? row_upload_exc : row_download_exc, i, c.thrown / bulk_mib, c.raised / bulk_mib);
                }
                if (p.ssh) ssh_client_ms_per_mib[upload].push_back(c.ssh_client_ms / bulk_mib);
            }
        }
        for (std::size_t size : {std::size_t{100}, std::size_t{64 * 1024}}) {
            const std::size_t count =
                size == 100 ? s.echo_messages : std::max<std::size_t>(64, (s.bulk_bytes / 4) / size);
            for (const auto i : order) {
                const Peer& p = peers[i];
                CostMeter meter(p);
                const auto t = run(io, ws_messages(p.target, size, count));
                const Cost c = meter.done();
                if (!t.ok) fail(p, "websocket echo");
                r.put(size == 100 ? row_echo_small : row_echo_large, i, t.ok ? t.msgs_per_s : NAN);
                if (size == 100 && p.tunnel && counting) {
                    const double n = static_cast<double>(count);
                    r.put(row_echo_exc, i, c.thrown / n, c.raised / n);
                }
            }
        }
        for (const auto i : order) {
            const auto l = run(io, latency(peers[i].target, s.samples, nullptr));
            if (!l.ok) fail(peers[i], "requests (idle)");
            r.put(row_idle_p50, i, l.ok ? l.p50_ms : NAN);
            r.put(row_idle_p99, i, l.ok ? l.p99_ms : NAN);
        }
        for (const auto i : order) {
            const auto l = run(io, latency(peers[i].target, s.samples, nullptr, kOneWrite, 0));
            if (!l.ok) fail(peers[i], "one-write requests (idle)");
            r.put(row_one_p50, i, l.ok ? l.p50_ms : NAN);
            r.put(row_one_p99, i, l.ok ? l.p99_ms : NAN);
        }
        for (const auto i : order) {
            // Samples are taken while a bulk download runs over the same chain.
            const Target& t = peers[i].target;
            auto keep_going = std::make_shared<std::atomic<bool>>(true);
            auto download = asio::co_spawn(asio::make_strand(io), bulk(t, false, s.bulk_bytes), asio::use_future);
            auto lat = asio::co_spawn(asio::make_strand(io), latency(t, s.samples, keep_going), asio::use_future);
            const auto d = download.get();
            *keep_going = false;
            const auto l = lat.get();
            if (!d.ok || !l.ok) fail(peers[i], "requests beside a download");
            r.put(row_load_p50, i, d.ok && l.ok ? l.p50_ms : NAN);
            r.put(row_load_p99, i, d.ok && l.ok ? l.p99_ms : NAN);
        }
    }

    // Medians and ratios.
    std::vector<std::string> heads;
    for (const auto& p : peers) heads.push_back(p.label);
    heads.push_back("ws/direct");
    if (ssh) {
        heads.push_back("ws/ssh");
        heads.push_back("wss/ssh");
    }
    constexpr int kLabel = 40;
    constexpr int kCell = 13;
    std::printf("\nmedians of %zu rounds (cpu: the tunnel's threads / the private sshd's processes; ratios of the "
                "medians)\n",
                s.rounds);
    print_row("measure", heads, kLabel, kCell);
    for (std::size_t row = 0; row < r.rows.size(); ++row) {
        const auto& layout = r.rows[row];
        std::vector<std::string> cells;
        std::vector<double> med(peers.size(), NAN);
        for (std::size_t i = 0; i < peers.size(); ++i) {
            med[i] = median(r.values[row][i]);
            std::string cell = fixed(med[i], layout.decimals);
            if (layout.kind == Kind::Exceptions && std::isfinite(med[i])) {
                cell += " / " + fixed(median(r.second[row][i]), layout.decimals);
            }
            if (layout.kind == Kind::Value && std::isfinite(med[i]) && *layout.unit != '\0' && row != row_download_cpu &&
                row != row_upload_cpu) {
                cell += std::string(" ") + layout.unit;
            }
            cells.push_back(cell);
        }
        const bool ratios = layout.kind == Kind::Value;
        cells.push_back(ratios ? ratio(med[kWs], med[kDirect]) : "");
        if (ssh) {
            cells.push_back(ratios ? ratio(med[kWs], med[kSsh]) : "");
            cells.push_back(ratios ? ratio(med[kWss], med[kSsh]) : "");
        }
        print_row(layout.label, cells, kLabel, kCell);
    }
    std::printf("exceptions: \"throw\" counts throw expressions, \"raised\" every exception that starts unwinding "
                "(throw, std::rethrow_exception, throw;),\nin the tunnel's threads; Asio hands an awaited operation's "
                "error to the coroutine as a stored exception, which shows under raised only.\n");
    if (ssh) {
        std::printf("ssh client process (the forward's supporter end): %s ms/MiB download, %s ms/MiB upload\n",
                    fixed(median(ssh_client_ms_per_mib[false]), 2).c_str(),
                    fixed(median(ssh_client_ms_per_mib[true]), 2).c_str());
    }
    std::printf("\nmin / median / max over %zu rounds\n", s.rounds);
    print_row("measure", std::vector<std::string>(heads.begin(), heads.begin() + static_cast<long>(peers.size())),
              kLabel, 20);
    for (std::size_t row = 0; row < r.rows.size(); ++row) {
        const auto& layout = r.rows[row];
        if (layout.kind != Kind::Value) continue;
        std::vector<std::string> cells;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            const auto v = finite(r.values[row][i]);
            cells.push_back(v.empty() ? "-"
                                      : fixed(v.front(), layout.decimals) + " / " + fixed(median(v), layout.decimals) + " / " +
                                            fixed(v.back(), layout.decimals));
        }
        print_row(layout.label, cells, kLabel, 20);
    }
    std::fflush(stdout);

    // Many streams at once, with the memory of this process after each round.
    std::printf("\nmemory (this process: gateways, relay stand-ins, tunnels, clients) before the stream rounds: %s\n",
                vm_value("VmRSS:").c_str());
    std::vector<std::string> stream_heads(heads.begin(), heads.begin() + static_cast<long>(peers.size()));
    stream_heads.push_back("rss");
    print_row("", stream_heads, kLabel, 15);
    for (bool websocket : {false, true}) {
        const std::size_t n = websocket ? s.ws_streams : s.streams;
        for (std::size_t round = 0; round < 5; ++round) {
            std::vector<std::string> cells(peers.size());
            for (std::size_t k = 0; k < peers.size(); ++k) {
                const std::size_t i = (k + round) % peers.size();
                const auto m = many(io, peers[i].target, n, websocket);
                if (m.completed != n) fail(peers[i], websocket ? "concurrent websocket streams" : "concurrent http streams");
                cells[i] = std::to_string(m.completed) + " ok " + fixed(m.secs, 2) + " s";
            }
            cells.push_back(vm_value("VmRSS:"));
            print_row(std::to_string(n) + (websocket ? " websocket" : " http") + " streams, round " +
                          std::to_string(round + 1),
                      cells, kLabel, 15);
            std::fflush(stdout);
        }
    }

    for (const TunnelChain* c : {&ws_chain, &wss_chain}) {
        c->relay->wait_until([&] { return c->relay->gateway_streams() == 0; }, std::chrono::seconds(5));
    }
    std::size_t late = 0;
    for (const pid_t tid : quirn::bench::own_threads()) {
        if (bench_threads.count(tid) == 0) ++late;
    }
    std::printf("\npeak memory of this process: %s; gateway streams left open: %zu (ws), %zu (wss)\n",
                vm_value("VmHWM:").c_str(), ws_chain.relay->gateway_streams(), wss_chain.relay->gateway_streams());
    std::printf("client threads: %zu (ws), %zu (wss)%s\n", ws_chain.threads.size(), wss_chain.threads.size(),
                late == 0 ? "; none started after setup"
                          : ("; " + std::to_string(late) + " started after setup, their CPU time not counted").c_str());
    std::printf("%s\n", all_ok ? "every stream completed" : "SOME STREAMS FAILED");
    guard.reset();
    io.stop();
    for (auto& th : threads) th.join();
    return all_ok ? 0 : 1;
}
