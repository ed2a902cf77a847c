// A WebSocket client and server connected over loopback, for the WebSocket tests.
#pragma once

#include "quirn/net/websocket.hpp"
#include "quirn/ws_server/ws_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <utility>

namespace quirn::test {

using websocket::ClientRequest;
using websocket::Connection;
using websocket::Limits;

struct WsPair {
    Connection client;
    Connection server;
};

// A client with `limits` connected through `front_port` (the server's own port, or a forwarder in front of it) to a
// server accepted on `acceptor`; over TLS with `tls` (the client must trust its authority: add_extra_anchor_pem). A
// `client_send_buffer` above 0 is the client socket's SO_SNDBUF (the system doubles it).
inline boost::asio::awaitable<Result<WsPair>> open_ws_pair(websocket::tcp::acceptor& acceptor, std::uint16_t front_port,
                                               Limits limits = {},
                                               std::shared_ptr<const ws_server::TlsServer> tls = nullptr,
                                               int client_send_buffer = 0) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto ex = co_await boost::asio::this_coro::executor;
    websocket::tcp::socket client_socket(websocket::fresh_strand(ex));
    websocket::tcp::socket server_socket(websocket::fresh_strand(ex));
    const websocket::tcp::endpoint front(boost::asio::ip::make_address("127.0.0.1"), front_port);
    if (client_send_buffer > 0) {
        client_socket.open(front.protocol());
        client_socket.set_option(boost::asio::socket_base::send_buffer_size(client_send_buffer));
    }
    co_await client_socket.async_connect(front, boost::asio::use_awaitable);
    co_await acceptor.async_accept(server_socket, boost::asio::use_awaitable);
    ClientRequest request{"127.0.0.1:" + std::to_string(front_port), "/", {}, {}};
    std::optional<websocket::TlsClient> client_tls;
    if (tls) client_tls = websocket::TlsClient{"127.0.0.1"};
    auto client_op = websocket::connect(std::move(client_socket), std::move(client_tls), std::move(request), limits);
    auto server_op = ws_server::accept(std::move(server_socket), std::move(tls), Limits{}, ws_server::AcceptDecision{});
    auto [client, server] = co_await (std::move(client_op) && std::move(server_op));
    if (!client) co_return std::move(client).error();
    if (!server) co_return std::move(server).error();
    co_return WsPair{std::move(client->connection), std::move(server->connection)};
}

}  // namespace quirn::test
