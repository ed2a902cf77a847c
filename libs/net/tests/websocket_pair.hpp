// A WebSocket client and server connected over loopback, and the frames of the client as its peer gets them, for the
// WebSocket tests.
#pragma once

#include "quirn/net/websocket.hpp"
#include "quirn/ws_server/ws_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The frames a client sends (masked), read from its bytes as they reach the peer: each frame's opcode, FIN bit and
// payload length. Fed on one thread; read on any.
class ClientFrames {
public:
    struct Frame {
        std::uint8_t opcode = 0;
        bool fin = false;
        std::uint64_t length = 0;
    };

    void feed(std::string_view bytes) {
        while (!bytes.empty()) {
            if (skip_ > 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
                skip_ -= n;
                bytes.remove_prefix(n);
                continue;
            }
            head_.push_back(static_cast<std::uint8_t>(bytes.front()));
            bytes.remove_prefix(1);
            if (head_.size() < 2) continue;
            const std::uint8_t len7 = head_[1] & 0x7F;
            const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
            const std::size_t mask = (head_[1] & 0x80) != 0 ? 4 : 0;
            if (head_.size() < 2 + extended + mask) continue;
            std::uint64_t length = len7;
            if (extended > 0) {
                length = 0;
                for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | head_[2 + i];
            }
            {
                std::lock_guard lock(mutex_);
                frames_.push_back(Frame{static_cast<std::uint8_t>(head_[0] & 0x0F), (head_[0] & 0x80) != 0, length});
            }
            skip_ = length;
            head_.clear();
        }
    }
    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // How many of the frames so far have `opcode` (0x8 close, 0xA pong).
    std::size_t count(std::uint8_t opcode) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(frames_.begin(), frames_.end(), [opcode](const Frame& f) { return f.opcode == opcode; }));
    }

private:
    std::vector<std::uint8_t> head_;
    std::uint64_t skip_ = 0;
    mutable std::mutex mutex_;
    std::vector<Frame> frames_;
};

}  // namespace quirn::test
