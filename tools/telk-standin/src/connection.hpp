// One HTTP/1.1 connection of the stand-in engine: requests in, answers out, or an upgrade to the WebSocket echo.
#pragma once

#include "endpoints.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace telk_standin {

// Serves requests on `socket` until the client or an endpoint ends the connection.
boost::asio::awaitable<void> serve_connection(const Service& srv, boost::asio::ip::tcp::socket socket);

}  // namespace telk_standin
