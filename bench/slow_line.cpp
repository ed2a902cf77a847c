#include "slow_line.hpp"

#include "tunnel_client.hpp"
#include "tunnel_table.hpp"

#include "quirn/proto/frame.hpp"
#include "quirn/proto/heads.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quirn::bench {

namespace asio = boost::asio;

namespace {

// What a row's figure is set beside the separate connection's as.
enum class Compare {
    Ratio,       // throughput: the share of the line rate
    Difference,  // p50: how much longer than on a connection of its own
    Times,       // p99: how many times as long
};

// One printed measure: its label, its unit, the decimals it is shown with, and how it is set
// beside the separate column.
struct Row {
    std::string label;
    const char* unit;
    int decimals;
    Compare compare;
};

// A printed chain: its heading and the target the bulk and latency helpers are pointed at.
struct Column {
    std::string label;
    Target target;
};

// A setting of wan's link from the environment it runs with, or wan's default where it is unset.
std::string setting(const char* name, const char* wan_default) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so WAN_DELAY_MS="" prints the default "25".
    return v != nullptr && *v != '\0' ? std::string(v) : std::string(wan_default);
}

std::string compared(Compare how, double v, double reference) {
    // Any non-finite median, such as one from a column that failed every round, prints as "-".
    if (!std::isfinite(v) || !std::isfinite(reference)) return "-";
    switch (how) {
        case Compare::Ratio: return ratio(v, reference);
        // For example, 31.4 against 26.0 prints "+5.4 ms"; a smaller value gets its minus sign
        // from fixed itself.
        case Compare::Difference: return (v >= reference ? "+" : "") + fixed(v - reference, 1) + " ms";
        // The zero guard avoids dividing by a zero reference; 12 against 4 prints "3.00x".
        case Compare::Times: return reference > 0 ? fixed(v / reference, 2) + "x" : "-";
    }
    return "-";
}

}  // namespace

// Lists the interfaces and compares each IPv4 address with kFarAddress; returns false when the
// listing itself fails.
bool far_address_present() {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return false;
    in_addr far{};
    ::inet_pton(AF_INET, kFarAddress, &far);
    bool found = false;
    // The loop stops at the first match, and the list is freed on either outcome.
    for (const ifaddrs* a = all; a != nullptr && !found; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == far.s_addr;
    }
    ::freeifaddrs(all);
    return found;
}

namespace {

// One relay message of `bytes` to the tunnel, sent by the relay stand-in itself: a Data frame for a stream that is
// not open, which the client reads whole and drops, followed by a small request to the engine whose answer can only
// come once the message has been read. Seconds from the message's send to that answer; NaN when it fails.
double one_relay_message(const TunnelChain& chain, std::uint64_t bytes, std::uint32_t id) {
    using proto::Frame;
    using proto::FrameKind;
    auto& relay = *chain.relay;
    // The request head goes on stream id + 1, next to the Data frame's stream id. A head that
    // cannot be built makes the whole measure NaN.
    auto head = Frame::json(FrameKind::HttpHead, id + 1, proto::HttpRequestHead{"GET", "/api/info", {}});
    if (!head) return NAN;
    // The watch is set up before any frame goes out, so the answer cannot arrive before it is
    // being watched for.
    chain.stream_watch->watch(id + 1);
    const auto t0 = std::chrono::steady_clock::now();
    // On a slow line the message takes minutes to leave.
    constexpr auto kLeave = std::chrono::hours(1);
    // The Data payload is `bytes` less the frame header, so the whole frame is `bytes` long. It is
    // sent with a one-hour limit, followed by the request head and an End frame that closes the
    // request stream.
    if (!relay.send_frame(Frame{FrameKind::Data, id, Bytes::from(std::string(bytes - Frame::kHeaderLen, 'x'))}, kLeave) ||
        !relay.send_frame(*head) || !relay.send_frame(Frame{FrameKind::End, id + 1, Bytes()})) {
        return NAN;
    }
    const auto body = chain.stream_watch->wait(std::chrono::hours(1));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Only a non-empty body counts as answered; a wait that times out or an empty body yields NaN.
    return body && !body->empty() ? secs : NAN;
}

}  // namespace

bool SlowLine::run_message(asio::io_context& io, const Target& separate, std::uint64_t bytes) {
    bool ok = true;
    const std::string size = fixed(mib(bytes), 1) + " MiB";
    // id is bumped by 2 before each use, so ws uses 0x7FFF0002 and 0x7FFF0003, and wss uses
    // 0x7FFF0004 and 0x7FFF0005.
    std::uint32_t id = 0x7FFF0000;  // two ids a message, far from the gateway's
    for (const auto& [label, chain] : {std::pair{"tunnel (ws)", &ws_}, std::pair{"tunnel (wss)", &wss_}}) {
        const double secs = one_relay_message(*chain, bytes, id += 2);
        if (!std::isfinite(secs)) {
            ok = false;
            std::printf("  FAILED: one relay message of %s over %s (slow line)\n", size.c_str(), label);
        } else {
            std::printf("one relay message of %s over %-14s %8.1f s, %6.3f MiB/s\n", size.c_str(), label, secs,
                        mib(bytes) / secs);
        }
        std::fflush(stdout);
    }
    // The line's own rate beside it: an upload of the same size on a connection of its own.
    const auto t = quirn::bench::run(io, bulk(separate, true, bytes));
    if (!t.ok) {
        ok = false;
        std::printf("  FAILED: upload of %s over the separate connection (slow line)\n", size.c_str());
    } else {
        std::printf("upload of %s over the separate connection: %6.1f s, %6.3f MiB/s\n", size.c_str(),
                    mib(bytes) / t.mib_per_s, t.mib_per_s);
    }
    std::fflush(stdout);
    return ok;
}

bool SlowLine::start(const Engine& engine, bool with_ssh) {
    // Both tunnels dial kFarName across the link, each with its own prefix, and either one failing
    // ends start with false.
    if (!ws_.start(engine, false, kFarAddress, kFarName, "slow-ws-") ||
        !wss_.start(engine, true, kFarAddress, kFarName, "slow-wss-")) {
        std::fprintf(stderr, "the tunnel did not register with the relay stand-in across the slow line\n");
        return false;
    }
    bearer_ = engine.telk->password();
    auto forward = TcpForward::start(kFarAddress, engine.telk->port());
    // The forwarder result is a variant: the forwarder itself, or an error text that is printed
    // before giving up.
    if (auto* f = std::get_if<std::unique_ptr<TcpForward>>(&forward)) {
        separate_ = std::move(*f);
    } else {
        std::fprintf(stderr, "%s\n", std::get<std::string>(forward).c_str());
        return false;
    }
    if (with_ssh) {
        auto started = SshForward::start(engine.telk->port(), kFarAddress);
        // An ssh failure is not fatal; its reason replaces the default text and is printed when
        // the ssh column is skipped.
        if (auto* f = std::get_if<std::unique_ptr<SshForward>>(&started)) ssh_ = std::move(*f);
        else ssh_missing_ = std::get<std::string>(started);
    }
    return true;
}

bool SlowLine::run(asio::io_context& io, const SlowLineSettings& s) {
    std::vector<Column> columns;
    auto tunnel = [](const char* label, const TunnelChain& c) {
        // A tunnel column points at its relay's gateway port with the viewer path of the latest
        // registration; it carries no bearer.
        return Column{label, {label, c.relay->gateway_port(), c.relay->last_registered()->viewer_path, std::nullopt}};
    };
    columns.push_back(tunnel("tunnel (ws)", ws_));
    columns.push_back(tunnel("tunnel (wss)", wss_));
    if (ssh_) columns.push_back({"ssh -L", {"ssh -L", ssh_->port(), "", std::nullopt}});
    // The separate column's index equals the number of columns before it, 2 or 3, and the "vs sep"
    // cells are built only for the indices below it.
    const std::size_t separate = columns.size();
    columns.push_back({"separate", {"separate", separate_->port(), "", std::nullopt, kFarAddress}});
    // The engine's bearer for the columns that reach it without the gateway.
    for (auto& c : columns) {
        // The ssh and separate columns have an empty prefix because they reach the engine
        // directly, so they get the engine's bearer.
        if (c.target.prefix.empty()) c.target.bearer = bearer_;
    }

    std::printf("\nslow line: the relay stand-ins, a private sshd and a plain forwarder to the engine listen on %s "
                "across the emulated link;\nthe supporter and the engine stay on loopback at their own ends.\n"
                "Link (WAN_RATE_MBIT, WAN_DELAY_MS, WAN_LOSS_PCT, WAN_QUEUE_BYTES; wan's defaults where unset): "
                "%s Mbit/s, %s ms one way, loss %s %%, queue %s bytes.\n"
                "%zu rounds, the order of the chains rotated by one each round; %llu MiB transfers, %zu samples per "
                "latency series.\n",
                kFarAddress, setting("WAN_RATE_MBIT", "50").c_str(), setting("WAN_DELAY_MS", "25").c_str(),
                setting("WAN_LOSS_PCT", "0").c_str(), setting("WAN_QUEUE_BYTES", "312500").c_str(), s.rounds,
                static_cast<unsigned long long>(s.bulk_bytes >> 20), s.samples);
    if (!ssh_) std::printf("ssh column skipped: %s\n", ssh_missing_.c_str());
    std::printf("\n");
    std::fflush(stdout);

    // Message mode prints the header and then returns, without running any rounds.
    if (s.message_bytes > 0) return run_message(io, columns[separate].target, s.message_bytes);

    const std::string size_label = std::to_string(s.bulk_bytes >> 20) + " MiB";
    const std::vector<Row> rows = {
        {"download " + size_label, "MiB/s", 2, Compare::Ratio},
        {"upload " + size_label, "MiB/s", 2, Compare::Ratio},
        {"1 KiB request p50, idle", "ms", 1, Compare::Difference},
        {"1 KiB request p99, idle", "ms", 1, Compare::Times},
        {"1 KiB request p50, download running", "ms", 1, Compare::Difference},
        {"1 KiB request p99, download running", "ms", 1, Compare::Times},
    };
    // These indices follow the order of `rows`, so values[kUpload] is the second printed row.
    enum : std::size_t { kDownload, kUpload, kIdleP50, kIdleP99, kLoadP50, kLoadP99 };
    // row -> column -> one value per round (NaN where a measure failed)
    std::map<std::size_t, std::map<std::size_t, std::vector<double>>> values;
    // Holds, for each column, how many latency samples were taken while its download ran, one
    // entry per round.
    std::map<std::size_t, std::vector<double>> load_samples;  // column -> samples taken beside each download

    bool all_ok = true;
    auto fail = [&](const Column& c, const char* what) {
        all_ok = false;
        std::printf("  FAILED: %s over %s (slow line)\n", what, c.label.c_str());
        std::fflush(stdout);
    };
    for (std::size_t round = 0; round < s.rounds; ++round) {
        std::string names;
        // The order is rotated by one each round, and `names` is filled with the labels in that
        // order for the progress line.
        const auto order = round_order(columns, round, names);
        std::printf("slow line round %zu of %zu: %s\n", round + 1, s.rounds, names.c_str());
        std::fflush(stdout);

        // All downloads come first, then all uploads, each over every column in the round's order.
        for (bool upload : {false, true}) {
            for (const auto i : order) {
                const auto t = quirn::bench::run(io, bulk(columns[i].target, upload, s.bulk_bytes));
                if (!t.ok) fail(columns[i], upload ? "upload" : "download");
                // A failed transfer stores NaN, so every column keeps exactly one entry per round.
                values[upload ? kUpload : kDownload][i].push_back(t.ok ? t.mib_per_s : NAN);
            }
        }
        for (const auto i : order) {
            const auto l = quirn::bench::run(io, latency(columns[i].target, s.samples, nullptr));
            if (!l.ok) fail(columns[i], "requests (idle)");
            values[kIdleP50][i].push_back(l.ok ? l.p50_ms : NAN);
            values[kIdleP99][i].push_back(l.ok ? l.p99_ms : NAN);
        }
        for (const auto i : order) {
            // Samples on another stream of the same chain while its download runs, until either ends.
            const Target& t = columns[i].target;
            auto keep_going = std::make_shared<std::atomic<bool>>(true);
            // The download and the latency series are spawned together on separate strands of the
            // same io_context. The download is awaited first, then keep_going is cleared so the
            // latency series ends with it.
            auto download = asio::co_spawn(asio::make_strand(io), bulk(t, false, s.bulk_bytes), asio::use_future);
            auto lat = asio::co_spawn(asio::make_strand(io), latency(t, s.samples, keep_going), asio::use_future);
            const auto d = download.get();
            *keep_going = false;
            const auto l = lat.get();
            // A failure of either half makes all three figures NaN for that round.
            if (!d.ok || !l.ok) fail(columns[i], "requests beside a download");
            values[kLoadP50][i].push_back(d.ok && l.ok ? l.p50_ms : NAN);
            values[kLoadP99][i].push_back(d.ok && l.ok ? l.p99_ms : NAN);
            load_samples[i].push_back(d.ok && l.ok ? static_cast<double>(l.samples) : NAN);
        }
    }

    std::vector<std::string> heads;
    for (const auto& c : columns) heads.push_back(c.label);
    // The names follow column positions below `separate`, where ssh can only be third.
    const char* short_names[] = {"ws", "wss", "ssh"};
    for (std::size_t i = 0; i < separate; ++i) heads.push_back(std::string(short_names[i]) + " vs sep");
    constexpr int kLabel = 40;
    constexpr int kCell = 13;
    std::printf("\nslow line, medians of %zu rounds; \"vs sep\": for transfers the ratio to the separate connection "
                "(the line rate),\nfor p50 the difference to it, for p99 the ratio to it\n",
                s.rounds);
    print_row("measure", heads, kLabel, kCell);
    for (std::size_t row = 0; row < rows.size(); ++row) {
        std::vector<double> med(columns.size(), NAN);
        std::vector<std::string> cells;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            med[i] = median(values[row][i]);
            cells.push_back(std::isfinite(med[i]) ? fixed(med[i], rows[row].decimals) + " " + rows[row].unit : "-");
        }
        // Each chain's median is set beside the separate column's median, using the row's own way
        // of comparing.
        for (std::size_t i = 0; i < separate; ++i) cells.push_back(compared(rows[row].compare, med[i], med[separate]));
        print_row(rows[row].label, cells, kLabel, kCell);
    }
    std::string taken;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        taken += (i == 0 ? "" : ", ") + columns[i].label + " " + fixed(median(load_samples[i]), 0);
    }
    std::printf("requests beside the download end with it: samples taken (median of the rounds) %s\n", taken.c_str());
    std::printf("\nslow line, min / median / max over %zu rounds\n", s.rounds);
    // The second table uses only the column labels, without the "vs sep" headings, and wider
    // 22-character cells for the min / median / max text.
    print_row("measure", std::vector<std::string>(heads.begin(), heads.begin() + static_cast<long>(columns.size())),
              kLabel, 22);
    for (std::size_t row = 0; row < rows.size(); ++row) {
        std::vector<std::string> cells;
        for (std::size_t i = 0; i < columns.size(); ++i) cells.push_back(spread(values[row][i], rows[row].decimals));
        print_row(rows[row].label + ", " + rows[row].unit, cells, kLabel, 22);
    }
    for (const TunnelChain* c : {&ws_, &wss_}) {
        // Gives each relay up to 5 s for its gateway streams to drain. The result of the wait is
        // ignored, and the count is printed either way.
        c->relay->wait_until([&] { return c->relay->gateway_streams() == 0; }, std::chrono::seconds(5));
    }
    std::printf("slow line gateway streams left open: %zu (ws), %zu (wss)\n", ws_.relay->gateway_streams(),
                wss_.relay->gateway_streams());
    std::fflush(stdout);
    // The tables are printed even when a measure failed; only the return value reports the
    // failure.
    return all_ok;
}

}  // namespace quirn::bench
