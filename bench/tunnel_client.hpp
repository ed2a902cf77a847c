// The supporter's side of the tunnel benchmark: HTTP and WebSocket requests to one target (the engine itself, the
// stand-in relay's gateway, an ssh forward or a plain forwarder) and the measures taken with them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quirn::bench {

// Where the supporter's requests go: port, path prefix, the engine's bearer for direct requests and the address
// (loopback unless the target sits across the emulated slow line).
struct Target {
    std::string name;
    std::uint16_t port = 0;
    std::string prefix;                 // "" (direct) or the viewer path (gateway)
    std::optional<std::string> bearer;  // direct only
    std::string host = "127.0.0.1";
};

double mib(std::uint64_t bytes);

// Runs `aw` on a strand of `io` and waits for its result.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
    auto f = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(aw), boost::asio::use_future);
    return f.get();
}

struct Throughput {
    double mib_per_s = 0;
    bool ok = false;
};

// A download (GET /bulk) or an upload (POST /sink) of `bytes` on a connection of its own.
boost::asio::awaitable<Throughput> bulk(Target t, bool upload, std::uint64_t bytes);

struct Latency {
    double p50_ms = 0;
    double p99_ms = 0;
    bool ok = false;
    std::size_t samples = 0;  // taken (fewer than asked when `keep_going` ended the series)
};

// The engine writes the answer to /bulk as a head and then the body; kOneWrite is answered in one write (an echo
// of the request, about 1 KiB with the padding).
extern const std::string kTwoWrites;
extern const std::string kOneWrite;

// Round trips of `path` on one kept connection; `expect` is the answer's body size (0: any but empty).
boost::asio::awaitable<Latency> latency(Target t, std::size_t samples, std::shared_ptr<std::atomic<bool>> keep_going,
                                        std::string path = kTwoWrites, std::int64_t expect = 1024);

struct Ws {
    double msgs_per_s = 0;
    double mib_per_s = 0;
    bool ok = false;
};

// `count` WebSocket messages of `size` bytes echoed, 32 in flight, on a connection of its own.
boost::asio::awaitable<Ws> ws_messages(Target t, std::size_t size, std::size_t count);

struct Many {
    std::size_t completed = 0;
    double secs = 0;
};

// `n` streams at once, each on its connection: an HTTP request of 4 KiB or a WebSocket echoing ten messages.
Many many(boost::asio::io_context& io, const Target& t, std::size_t n, bool websocket);

}  // namespace quirn::bench
