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
#include <vector>

namespace quirn::relay_standin::detail {

inline constexpr auto kGatewayTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

struct Gateway::Impl : std::enable_shared_from_this<Gateway::Impl> {
    using tcp = boost::asio::ip::tcp;

    std::shared_ptr<GatewayHost> host;
    std::unique_ptr<boost::asio::io_context> io = std::make_unique<boost::asio::io_context>(1);
    std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*io);
    std::uint16_t port = 0;
    std::thread thread;
    std::promise<void> ran_out;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::weak_ptr<tcp::socket>> sockets;     // open supporter connections, closed on stop
    std::vector<std::weak_ptr<tcp::socket>> websockets;  // the transports of upgraded connections, closed on stop

    // Sends a frame to the client; false when none is connected.
    boost::asio::awaitable<bool> send(proto::Frame f);
};

// One supporter connection: requests under the session's viewer path become streams (gateway_http.cpp).
boost::asio::awaitable<void> serve_supporter(std::shared_ptr<Gateway::Impl> g,
                                             std::shared_ptr<boost::asio::ip::tcp::socket> sock);

// A short answer of the gateway's own; false when it could not be written (gateway_http.cpp).
boost::asio::awaitable<bool> simple_answer(boost::asio::ip::tcp::socket& s, unsigned status, std::string_view text,
                                           std::string_view extra_headers = {}, bool close = false);

}  // namespace quirn::relay_standin::detail
