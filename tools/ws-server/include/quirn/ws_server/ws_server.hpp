// The server side of the message-oriented WebSocket (quirn/net/websocket.hpp), for the stand-in relay and the tests:
//
//   auto tls = ws_server::make_tls_server(cert_chain_pem, key_pem);
//   auto a = co_await ws_server::accept(std::move(socket), *tls, limits, [](const ws_server::UpgradeRequest& r) {
//       return r.target == "/tunnel" ? std::nullopt : std::optional<unsigned>(404);
//   });
//   co_await a->connection.sender.send(websocket::Message::text("hello"));
//
// An accepted connection is the same Connection as a client's, with the same limits, keep-alive and halves.
#pragma once

#include "quirn/base/error.hpp"
#include "quirn/net/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quirn::ws_server {

namespace asio = boost::asio;
using websocket::tcp;

class TlsServer;

// A server TLS configuration from a PEM certificate chain (leaf first) and its PEM private key.
Result<std::shared_ptr<const TlsServer>> make_tls_server(std::string_view cert_chain_pem, std::string_view key_pem);

struct UpgradeRequest {
    std::string target;
    websocket::HeaderList headers;
    bool is_upgrade = false;  // a valid WebSocket upgrade request
};

// Decides on a request: nullopt accepts it, a status refuses it with that HTTP status. Requests that are no
// WebSocket upgrade are refused with 400 before the decision.
using AcceptDecision = std::function<std::optional<unsigned>(const UpgradeRequest&)>;

struct ServerAccepted {
    websocket::Connection connection;
    UpgradeRequest request;
};

// TLS (when `tls` is set), reads the upgrade request and answers it. A refused request ends with an error whose
// message is "refused with status N".
asio::awaitable<Result<ServerAccepted>> accept(tcp::socket socket, std::shared_ptr<const TlsServer> tls,
                                               websocket::Limits limits, AcceptDecision decide);

// A request that is no WebSocket upgrade, for a server that answers such requests itself.
struct PlainRequest {
    std::string method;
    std::string target;
    unsigned version = 11;  // 10 or 11
    websocket::HeaderList headers;
};
// Writes bytes of the answer as they are (status line, headers, body); false once the peer is gone.
using RawWriter = std::function<asio::awaitable<bool>(std::string bytes)>;
// Answers a plain request by writing its raw bytes; the connection is closed when it returns.
using PlainResponder = std::function<asio::awaitable<void>(PlainRequest request, RawWriter write)>;

// The same, with requests that are no WebSocket upgrade handed to `respond` instead of refused with 400; such a
// connection ends with the error "answered plain request".
asio::awaitable<Result<ServerAccepted>> accept(tcp::socket socket, std::shared_ptr<const TlsServer> tls,
                                               websocket::Limits limits, AcceptDecision decide,
                                               PlainResponder respond);

}  // namespace quirn::ws_server
