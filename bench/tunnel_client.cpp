/*
 * Drives benchmark traffic at a target over HTTP/1.1 and WebSocket and reports throughput, latency
 * and message rates. Each measure opens its own TCP connection with connect(). It sends hand-built
 * request heads carrying the Target's path prefix and optional bearer token, and reads answers
 * through a Beast parser into a scratch sink, keeping only byte counts. bulk, latency and
 * ws_messages are coroutines run on the caller's executor; many() blocks its thread until n
 * connections, each on its own strand of the given io_context, have finished. I/O errors come back
 * as failed results rather than exceptions.
 */
#include "tunnel_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <string_view>
#include <tuple>
#include <vector>

namespace quirn::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bytes to mebibytes; for example, 3145728 gives 3.0.
double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Request paths: one asks /bulk for 1024 bytes, and the other sends a 700-character pad to /echo.
const std::string kTwoWrites = "/bulk?n=1024";
const std::string kOneWrite = "/echo?pad=" + std::string(700, 'p');

namespace {

// Completion token that hands errors back in a tuple instead of throwing; every asynchronous call
// in this file uses it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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
    boost::system::error_code ec;
    // Only numeric addresses are accepted, because nothing here resolves host names.
    const auto address = asio::ip::make_address(t.host, ec);
    if (ec) co_return std::nullopt;
    const tcp::endpoint endpoint(address, t.port);
    std::tie(ec) = co_await c.sock.async_connect(endpoint, kTuple);
    if (ec) co_return std::nullopt;
    // Nagle's algorithm is turned off so that small requests and latency samples are sent without
    // delay.
    c.sock.set_option(tcp::no_delay(true), ec);
    co_return std::optional<Conn>(std::move(c));
}

std::string request_head(const Target& t, std::string_view method, std::string_view path,
                         std::optional<std::uint64_t> length) {
    std::string h = std::string(method) + " " + t.prefix + std::string(path) + " HTTP/1.1\r\nhost: " + t.host + ":" +
                    std::to_string(t.port) + "\r\n";
    if (t.bearer) h += "authorization: Bearer " + *t.bearer + "\r\n";
    if (length) h += "content-length: " + std::to_string(*length) + "\r\n";
    return h + "\r\n";
}

// One exchange on a kept connection; the body bytes of the answer (-1 on failure or a status other than 200).
// Arguments are owned: GCC 12 can destroy temporaries of a co_await expression twice, so callers pass named locals.
asio::awaitable<std::int64_t> exchange(Conn& c, Target t, std::string method, std::string path,
                                       std::uint64_t upload = 0, bool large = false) {
    // One shared 64 KiB filler block is written repeatedly, so an upload needs no buffer of its
    // own; for example, 150 KiB goes out as writes of 64, 64 and 22 KiB.
    static const std::string pattern(64 * 1024, 'u');
    // content-length is sent only for a non-zero upload, so a zero upload sends a head with no
    // body.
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
    // Without a body limit, bulk answers of any size parse. skip() tells the parser that a HEAD
    // answer has no body despite its content-length.
    parser.body_limit(boost::none);
    if (method == "HEAD") parser.skip(true);
    // A larger sink for bulk downloads means fewer read calls per answer.
    const std::size_t sink_size = large ? 256 * 1024 : 16 * 1024;
    std::unique_ptr<char[]> sink(new char[sink_size]);  // not zero-filled: the answer is only counted
    std::int64_t total = 0;
    auto [hec, hn] = co_await http::async_read_header(c.sock, c.buf, parser, kTuple);
    if (hec) co_return -1;
    while (!parser.is_done()) {
        // Each pass points the buffer body at the whole sink again. The parser lowers size by what
        // it wrote, so sink_size minus the remaining size is the number of bytes read in that
        // pass.
        parser.get().body().data = sink.get();
        parser.get().body().size = sink_size;
        auto [ec, n] = co_await http::async_read(c.sock, c.buf, parser, kTuple);
        // need_buffer only means the sink is full, which the next pass handles by resetting it.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return -1;
        total += static_cast<std::int64_t>(sink_size - parser.get().body().size);
    }
    // A non-200 answer is still read to its end before -1 is returned.
    if (parser.get().result_int() != 200) co_return -1;
    co_return total;
}

// WebSocket client -------------------------------------------------------------------------------

using WsStream = ws::stream<tcp::socket>;

asio::awaitable<std::unique_ptr<WsStream>> ws_connect(Target t) {
    auto c = co_await connect(t);
    if (!c) co_return nullptr;
    auto w = std::make_unique<WsStream>(std::move(c->sock));
    // Messages of up to 64 MiB are accepted, and with auto_fragment off each write goes out as a
    // single frame.
    w->read_message_max(64u << 20);
    w->auto_fragment(false);
    // The stream keeps the decorator, so the decorator holds its own copy of the token.
    const auto bearer = t.bearer;
    w->set_option(ws::stream_base::decorator([bearer](ws::request_type& req) {
        if (bearer) req.set(http::field::authorization, "Bearer " + *bearer);
    }));
    const std::string host = t.host + ":" + std::to_string(t.port);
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
        // With count 10, all 10 writes go out before the first read because the window of 32 is
        // never reached. With count 100, 32 are sent, and then each echo read lets one more out.
        while (sent < count && sent - received < kWindow) {
            auto [ec, n] = co_await w.async_write(asio::buffer(message), kTuple);
            if (ec) co_return false;
            ++sent;
        }
        buf.clear();
        auto [ec, n] = co_await w.async_read(buf, kTuple);
        // An echo of a different length counts as failure, as does any read error.
        if (ec || n != size) co_return false;
        ++received;
    }
    (void)ex;
    co_return true;
}

asio::awaitable<void> one_http_stream(Target t, std::atomic<std::size_t>& done) {
    auto c = co_await connect(t);
    if (!c) co_return;
    std::string method = "GET";
    std::string path = "/bulk?n=4096";
    const auto got = co_await exchange(*c, t, std::move(method), std::move(path));
    // Counted only when exactly the 4096 requested bytes came back with status 200.
    if (got == 4096) ++done;
}

asio::awaitable<void> one_ws_stream(Target t, std::atomic<std::size_t>& done) {
    auto w = co_await ws_connect(t);
    if (!w) co_return;
    const bool ok = co_await ws_echo_run(*w, 100, 10);
    ws::close_reason reason(ws::close_code::normal);
    auto [ec] = co_await w->async_close(reason, kTuple);
    // Counted only when all 10 echoes returned and the close handshake succeeded.
    if (ok && !ec) ++done;
}

}  // namespace

asio::awaitable<Throughput> bulk(Target t, bool upload, std::uint64_t bytes) {
    auto c = co_await connect(t);
    if (!c) co_return Throughput{};
    // Timing starts after connecting, so connection setup is not part of the rate.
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
        // A download must return exactly the requested bytes, while an upload only needs a 200
        // answer.
        if (got != static_cast<std::int64_t>(bytes)) co_return Throughput{};
    }
    // The rate uses the requested size; for example, 100 MiB in 2 s gives 50 MiB/s.
    co_return Throughput{mib(bytes) / secs(Clock::now() - t0), true};
}

asio::awaitable<Latency> latency(Target t, std::size_t samples, std::shared_ptr<std::atomic<bool>> keep_going,
                                 std::string path, std::int64_t expect) {
    auto c = co_await connect(t);
    if (!c) co_return Latency{};
    std::vector<double> ms;
    // When keep_going is given, another task can stop the sampling early; a null pointer means
    // every sample is taken.
    for (std::size_t i = 0; i < samples && (!keep_going || *keep_going); ++i) {
        const auto t0 = Clock::now();
        std::string method = "GET";
        std::string p = path;
        const auto got = co_await exchange(*c, t, std::move(method), std::move(p));
        // With expect set, the body must be exactly that many bytes; otherwise any non-empty 200
        // answer passes. Any failed sample discards the whole run.
        if (expect > 0 ? got != expect : got <= 0) co_return Latency{};
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (ms.empty()) co_return Latency{};
    std::sort(ms.begin(), ms.end());
    // The median and the 99th percentile are taken by index into the sorted samples; for example,
    // 200 samples give ms[100] and ms[198].
    co_return Latency{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], true, ms.size()};
}

asio::awaitable<Ws> ws_messages(Target t, std::size_t size, std::size_t count) {
    auto w = co_await ws_connect(t);
    if (!w) co_return Ws{};
    const auto t0 = Clock::now();
    const bool ok = co_await ws_echo_run(*w, size, count);
    const double s = secs(Clock::now() - t0);
    ws::close_reason reason(ws::close_code::normal);
    co_await w->async_close(reason, kTuple);
    // The message rate counts one direction, while the byte rate counts each message twice, out
    // and back; for example, 1000 messages of 1 MiB in 4 s give 250 messages/s and 500 MiB/s.
    co_return Ws{static_cast<double>(count) / s, mib(static_cast<std::uint64_t>(size) * count * 2) / s, ok};
}

Many many(asio::io_context& io, const Target& t, std::size_t n, bool websocket) {
    std::atomic<std::size_t> done{0};
    std::vector<std::future<void>> all;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        // Each connection gets its own strand, so with a multi-threaded io_context the n
        // connections can run in parallel while each coroutine stays serialized.
        if (websocket) all.push_back(asio::co_spawn(asio::make_strand(io), one_ws_stream(t, done), asio::use_future));
        else all.push_back(asio::co_spawn(asio::make_strand(io), one_http_stream(t, done), asio::use_future));
    }
    // Blocks until every connection ends, so the io_context must be run by other threads. done
    // counts only the successes, and the time covers all n connections.
    for (auto& f : all) f.get();
    return Many{done.load(), secs(Clock::now() - t0)};
}

}  // namespace quirn::bench
