// The supporter gateway's WebSocket side.
#pragma once

#include "gateway_impl.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <string>

namespace quirn::relay_standin::detail {

// The Beast namespaces of the gateway's HTTP and WebSocket sides.
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;

// One WebSocket upgrade as one stream: `req` is the upgrade request read from `sock`, `path` its target below the
// viewer path.
asio::awaitable<void> serve_ws(std::shared_ptr<Gateway::Impl> g, std::shared_ptr<tcp::socket> sock,
                               http::request<http::empty_body> req, std::string path);

}  // namespace quirn::relay_standin::detail
