// The supporter gateway's inner state, shared by its parts: the listener (gateway.cpp), plain HTTP requests
// (gateway_http.cpp) and WebSocket upgrades (gateway_ws.cpp). No Beast here.
#pragma once

#include "gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace quirn::relay_standin::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using proto::Frame;
using proto::FrameKind;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Gateway::Impl : std::enable_shared_from_this<Gateway::Impl> {
    std::shared_ptr<GatewayHost> host;
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
    std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*io);
    std::uint16_t port = 0;
    std::thread thread;
    std::promise<void> ran_out;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::weak_ptr<tcp::socket>> sockets;     // open supporter connections, closed on stop
    std::vector<std::weak_ptr<tcp::socket>> websockets;  // the transports of upgraded connections, closed on stop

    // Sends a frame to the client; false when none is connected.
    asio::awaitable<bool> send(Frame f);
};

// One stream of a supporter request to the client: its id and the queue of the client's frames for it. The route
// closes with it.
struct GatewayStream {
    explicit GatewayStream(GatewayHost& h) : host(h) { std::tie(id, rx) = host.router.open(); }
    GatewayStream(const GatewayStream&) = delete;
    GatewayStream& operator=(const GatewayStream&) = delete;
    ~GatewayStream() { host.router.close(id); }

    GatewayHost& host;
    std::uint32_t id = 0;
    async::MpscReceiver<Frame> rx;
};

// One supporter connection: requests under the session's viewer path become streams (gateway_http.cpp).
asio::awaitable<void> serve_supporter(std::shared_ptr<Gateway::Impl> g, std::shared_ptr<tcp::socket> sock);

// A short answer of the gateway's own; false when it could not be written (gateway_http.cpp).
asio::awaitable<bool> simple_answer(tcp::socket& s, unsigned status, std::string_view text,
                                    std::string_view extra_headers = {}, bool close = false);

// Sends a stream's opening frame to the client; false when there is none to send or no client is connected, which
// the supporter is told with a 502 on `sock` (gateway_http.cpp).
asio::awaitable<bool> open_stream(Gateway::Impl& g, tcp::socket& sock, Result<Frame> opening);

}  // namespace quirn::relay_standin::detail
