// The stand-in engine's WebSocket echo.
#pragma once

#include "endpoints.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace telk_standin {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Accepts the upgrade `req` read from `socket` and echoes messages until either side closes.
boost::asio::awaitable<void> serve_websocket(boost::asio::ip::tcp::socket socket, HttpRequest req, Upgrade up);

}  // namespace telk_standin
