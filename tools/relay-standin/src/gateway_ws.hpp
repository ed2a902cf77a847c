// The supporter gateway's WebSocket side.
#pragma once

#include "gateway_impl.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <string>

namespace quirn::relay_standin::detail {

// One WebSocket upgrade as one stream: `req` is the upgrade request read from `sock`, `path` its target below the
// viewer path.
boost::asio::awaitable<void> serve_ws(std::shared_ptr<Gateway::Impl> g, std::shared_ptr<boost::asio::ip::tcp::socket> sock,
                                      boost::beast::http::request<boost::beast::http::empty_body> req, std::string path);

}  // namespace quirn::relay_standin::detail
