// The client side of TLS for the relay connection: the context with the built-in trust anchors, the name the
// certificate must carry, and why a handshake failed. Apart from websocket.cpp, which keeps Beast to itself.
#pragma once

#include "quirn/base/error.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

namespace quirn::websocket::detail {

// A client context: TLS 1.2 or newer, peers verified against the built-in trust anchors.
Result<std::shared_ptr<boost::asio::ssl::context>> client_context();

// The host the certificate must name: an IP address is checked as an address and not sent as server name; a DNS
// name is sent as SNI and checked as a host name.
Result<void> expect_server_name(SSL* handle, const std::string& server_name);

// Why a client handshake failed: the certificate's verification result when that was the reason, else `ec`.
std::string handshake_failure(const boost::system::error_code& ec, SSL* handle);

}  // namespace quirn::websocket::detail
