// Relay tunnel streams: the supporter through the stand-in relay's gateway, the relay connection and the tunnel's
// stream forwarders to the stand-in engine, over ws and over wss, side by side with the same requests made
// directly to the engine on loopback and through an OpenSSH local forward to the same engine. Everything but the
// engine and the ssh pair runs in this process. The chains take turns, their order rotated by one each round; the
// table gives medians over the rounds, then min / median / max.
//
//   quirn_tunnel_bench [--bulk-mib N] [--streams N] [--ws-streams N] [--samples N] [--echo N] [--rounds N]
//                      [--no-ssh] [--smoke] [--serve] [--slow-line [--slow-mib N] [--slow-samples N]
//                      [--slow-message-mib N | --slow-message-kib N]] [--tunnel-threads N]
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
//   --slow-line     after the loopback tables, the same chains with the relay across the emulated slow line of
//                   ../shared/tools/wan/wan (run inside it), beside a separate plain connection across the link
//                   (slow_line.hpp); the rounds are --rounds
//   --slow-mib N    size of the slow line's download and upload (default 64; --smoke: 4)
//   --slow-samples N  latency samples per series on the slow line (default 200; --smoke: 20)
//   --slow-message-mib N  only the slow line (implied), and instead of its rounds: one relay message of N MiB (an
//                   upload's body in one frame) over each tunnel beside an upload as large over a separate connection
//   --slow-message-kib N  the same with a message of N KiB (over 16 MiB + 5 bytes: read on and dropped, its stream
//                   answered with an error, the connection kept)
//   --tunnel-threads N  I/O threads of each tunnel's runtime (default 2)
//
// CPU time of the client side: the tunnel's threads are the ones that appear while its runtime is made and the
// tunnel connects (it starts none later; the bench checks), named "tunnel-ws-N" / "tunnel-wss-N". Their user and
// system time from /proc/self/task is set beside the private sshd's (all its processes), the end of the ssh forward
// that sits where the client sits. Exceptions are counted per thread by the program's own __cxa_throw and unwind
// entry points (throw_count.cpp), summed over the same threads.
#include "bench_support.hpp"
#include "proc_cpu.hpp"
#include "slow_line.hpp"
#include "ssh_forward.hpp"
#include "throw_count.hpp"
#include "tunnel_chains.hpp"
#include "tunnel_client.hpp"
#include "tunnel_table.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace quirn::bench;

struct Settings {
    std::uint64_t bulk_bytes = 256ull << 20;
    std::size_t streams = 1000;
    std::size_t ws_streams = 200;
    std::size_t samples = 1000;
    std::size_t echo_messages = 20000;
    std::size_t rounds = 5;
    bool ssh = true;
    bool serve = false;
    bool slow_line = false;
    std::size_t tunnel_threads = 2;
    SlowLineSettings slow;
};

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

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    Args args(argc, argv);
    while (args.next()) {
        if (args.is("--bulk-mib")) s.bulk_bytes = std::max<std::uint64_t>(1, args.number()) << 20;
        else if (args.is("--streams")) s.streams = std::max<std::uint64_t>(1, args.number());
        else if (args.is("--ws-streams")) s.ws_streams = std::max<std::uint64_t>(1, args.number());
        else if (args.is("--samples")) s.samples = std::max<std::uint64_t>(2, args.number());
        else if (args.is("--echo")) s.echo_messages = std::max<std::uint64_t>(1, args.number());
        else if (args.is("--rounds")) s.rounds = std::max<std::uint64_t>(3, args.number());
        else if (args.is("--no-ssh")) s.ssh = false;
        else if (args.is("--tunnel-threads")) s.tunnel_threads = std::max<std::uint64_t>(1, args.number());
        else if (args.is("--serve")) s.serve = true;
        else if (args.is("--slow-line")) s.slow_line = true;
        else if (args.is("--slow-mib")) s.slow.bulk_bytes = std::max<std::uint64_t>(1, args.number()) << 20;
        else if (args.is("--slow-samples")) s.slow.samples = std::max<std::uint64_t>(2, args.number());
        else if (args.is("--slow-message-mib")) {
            s.slow.message_bytes = std::max<std::uint64_t>(1, args.number()) << 20;
            s.slow_line = true;
        }
        else if (args.is("--slow-message-kib")) {
            s.slow.message_bytes = std::max<std::uint64_t>(1, args.number()) << 10;
            s.slow_line = true;
        }
        else if (args.is("--smoke")) {
            s.bulk_bytes = 8ull << 20;
            s.streams = 100;
            s.ws_streams = 20;
            s.samples = 100;
            s.echo_messages = 2000;
            s.rounds = 3;
            s.slow.bulk_bytes = 4ull << 20;
            s.slow.samples = 20;
        } else {
            std::fprintf(stderr,
                         "usage: quirn_tunnel_bench [--bulk-mib N] [--streams N] [--ws-streams N] [--samples N] "
                         "[--echo N] [--rounds N] [--no-ssh] [--smoke] [--serve] [--slow-line [--slow-mib N] "
                         "[--slow-samples N] [--slow-message-mib N | --slow-message-kib N]] [--tunnel-threads N]\n");
            return 2;
        }
    }
    s.slow.rounds = s.rounds;
    if (s.slow_line && !s.serve && !far_address_present()) {
        std::fprintf(stderr,
                     "--slow-line: no address %s here; run the bench inside ../shared/tools/wan/wan (as root)\n",
                     kFarAddress);
        return 2;
    }
    spdlog::set_level(spdlog::level::warn);
    raise_fd_limit();
    const bool counting = quirn::bench::throw_counting_works();

    Engine engine;
    if (!engine.start()) return 1;
    TunnelChain ws_chain;
    TunnelChain wss_chain;
    ws_chain.io_threads = wss_chain.io_threads = s.tunnel_threads;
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
    std::unique_ptr<SlowLine> slow;
    if (s.slow_line) {
        slow = std::make_unique<SlowLine>();
        if (!slow->start(engine, s.ssh)) return 1;
    }
    const auto setup_threads = quirn::bench::own_threads();

    asio::io_context io(2);
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    std::set<pid_t> bench_threads = setup_threads;
    for (const pid_t tid : quirn::bench::own_threads()) bench_threads.insert(tid);

    if (s.slow.message_bytes > 0) {
        // Only the one large message across the slow line.
        const bool ok = slow->run(io, s.slow);
        guard.reset();
        io.stop();
        for (auto& th : threads) th.join();
        return ok ? 0 : 1;
    }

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
        std::string names;
        const auto order = round_order(peers, round, names);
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

    if (slow && !slow->run(io, s.slow)) all_ok = false;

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
