// The frames a WebSocket client writes, as a server sees them on the wire, over plain TCP and TLS: a hand-written
// server here parses every byte itself (mask bit, shortest length encoding, masking) instead of trusting a WebSocket
// library. Also: the pongs and the close answer the client's read side writes while a large frame of its own is
// under way never land inside that frame.
#include "quirn/net/websocket.hpp"

#include "quirn/relay_standin/test_pki.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/trust_anchors.hpp"
#include "quirn/ws_server/ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

namespace quirn::websocket {
namespace {

namespace ssl = asio::ssl;
using test::run_async;

// One frame as the server parsed it (payload unmasked).
struct WireFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    bool shortest_length = false;  // the length in the shortest of its three encodings
    std::string payload;
};

std::string accept_key(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// A server that speaks the protocol by hand over `Stream` (a socket, or a TLS stream over one).
template <class Stream>
class RawServer {
public:
    explicit RawServer(Stream s) : s_(std::move(s)) {}

    asio::awaitable<void> accept_upgrade() {
        if constexpr (!std::is_same_v<Stream, tcp::socket>) {
            co_await s_.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        }
        while (in_.find("\r\n\r\n") == std::string::npos) co_await read_more();
        const auto head_end = in_.find("\r\n\r\n") + 4;
        const std::string head = in_.substr(0, head_end);
        in_.erase(0, head_end);
        const std::string field = "Sec-WebSocket-Key: ";
        const auto at = head.find(field);
        EXPECT_NE(at, std::string::npos) << head;
        const auto end = head.find("\r\n", at);
        const std::string key = head.substr(at + field.size(), end - at - field.size());
        co_await write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                       accept_key(key) + "\r\n\r\n");
    }

    asio::awaitable<WireFrame> read_frame() {
        co_await need(2);
        WireFrame f;
        const auto b0 = static_cast<std::uint8_t>(in_[0]);
        const auto b1 = static_cast<std::uint8_t>(in_[1]);
        f.fin = (b0 & 0x80) != 0;
        f.opcode = b0 & 0x0F;
        f.masked = (b1 & 0x80) != 0;
        std::uint64_t len = b1 & 0x7F;
        std::size_t at = 2;
        if (len == 126) {
            co_await need(4);
            len = (std::uint64_t{static_cast<std::uint8_t>(in_[2])} << 8) | static_cast<std::uint8_t>(in_[3]);
            at = 4;
            f.shortest_length = len >= 126;
        } else if (len == 127) {
            co_await need(10);
            len = 0;
            for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(in_[2 + i]);
            at = 10;
            f.shortest_length = len > 0xFFFF;
        } else {
            f.shortest_length = true;
        }
        std::array<std::uint8_t, 4> key{};
        if (f.masked) {
            co_await need(at + 4);
            std::memcpy(key.data(), in_.data() + at, 4);
            at += 4;
        }
        co_await need(at + len);
        f.payload = in_.substr(at, len);
        in_.erase(0, at + len);
        if (f.masked) {
            for (std::size_t i = 0; i < f.payload.size(); ++i) {
                f.payload[i] = static_cast<char>(f.payload[i] ^ key[i & 3]);
            }
        }
        co_return f;
    }

    // A server's control frame (unmasked).
    asio::awaitable<void> write_control(std::uint8_t opcode, const std::string& payload) {
        std::string frame;
        frame.push_back(static_cast<char>(0x80 | opcode));
        frame.push_back(static_cast<char>(payload.size()));
        co_await write(frame + payload);
    }

    asio::awaitable<void> write(std::string bytes) {
        co_await asio::async_write(s_, asio::buffer(bytes), asio::use_awaitable);
    }

    // Ends the transport as a server does after the close handshake (over TLS with its own close alert first).
    asio::awaitable<void> close_transport() {
        if constexpr (!std::is_same_v<Stream, tcp::socket>) {
            auto [ec] = co_await s_.async_shutdown(asio::as_tuple(asio::use_awaitable));
            (void)ec;
        }
        boost::system::error_code ignored;
        s_.lowest_layer().close(ignored);
    }

    // Called after each read from the transport (a read takes at most 16 KiB).
    std::function<asio::awaitable<void>()> after_read;

private:
    asio::awaitable<void> need(std::uint64_t n) {
        while (in_.size() < n) co_await read_more();
    }
    asio::awaitable<void> read_more() {
        char buf[16384];
        const std::size_t n = co_await s_.async_read_some(asio::buffer(buf), asio::use_awaitable);
        in_.append(buf, n);
        if (after_read) co_await after_read();
    }

    Stream s_;
    std::string in_;
};

std::string pattern(std::size_t n, std::size_t seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
}

Bytes bytes_of(const std::string& s) { return Bytes::copy_of(s); }

class WriteTest : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override { trust_anchors::clear_extra_anchors(); }

    bool tls() const { return GetParam(); }

    // Runs `server(raw)` on the server's end of a fresh connection (a RawServer over a socket or a TLS stream) and,
    // at the same time, `client(connection)` on the connection's own strand.
    template <class ServerFn, class ClientFn>
    void run(ServerFn server, ClientFn client, bool small_buffers = false) {
        auto pki = relay_standin::make_loopback_pki();
        ASSERT_TRUE(pki) << pki.error().full();
        ASSERT_TRUE(trust_anchors::add_extra_anchor_pem(pki->ca_cert_pem));
        auto body = [&]() -> asio::awaitable<void> {
            const auto ex = co_await asio::this_coro::executor;
            tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            tcp::socket client_socket(fresh_strand(ex));
            client_socket.open(tcp::v4());
            // Small socket buffers: a large frame stays under way until the server reads it.
            if (small_buffers) client_socket.set_option(asio::socket_base::send_buffer_size(16384));
            tcp::socket server_socket(ex);
            co_await client_socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
            co_await acceptor.async_accept(server_socket, asio::use_awaitable);
            if (small_buffers) server_socket.set_option(asio::socket_base::receive_buffer_size(16384));
            std::optional<TlsClient> tls_client;
            if (tls()) tls_client = TlsClient{"127.0.0.1"};
            auto connecting = connect(std::move(client_socket), tls_client, {"127.0.0.1", "/", {}, {}}, Limits{});
            if (tls()) {
                ssl::context ctx(ssl::context::tls_server);
                ctx.use_certificate_chain(asio::buffer(pki->server_cert_pem));
                ctx.use_private_key(asio::buffer(pki->server_key_pem), ssl::context::pem);
                RawServer<ssl::stream<tcp::socket>> raw(ssl::stream<tcp::socket>(std::move(server_socket), ctx));
                co_await serve(raw, std::move(connecting), server, client);
            } else {
                RawServer<tcp::socket> raw(std::move(server_socket));
                co_await serve(raw, std::move(connecting), server, client);
            }
        };
        run_async(rt, body());
    }

    template <class Raw, class ServerFn, class ClientFn>
    static asio::awaitable<void> serve(Raw& raw, asio::awaitable<Result<ClientConnected>> connecting,
                                       ServerFn& server, ClientFn& client) {
        using namespace asio::experimental::awaitable_operators;
        auto connected = co_await (std::move(connecting) && raw.accept_upgrade());
        EXPECT_TRUE(connected) << connected.error().full();
        if (!connected) co_return;
        Connection c = std::move(connected->connection);
        co_await (server(raw) && asio::co_spawn(c.sender.executor(), client(c), asio::use_awaitable));
    }

    async::Runtime rt{{.io_threads = 2, .blocking_threads = 1}};
};

// Every data frame as the server parses it: one final frame, masked, its length in the shortest encoding, the
// payload as sent, whether it was given in one piece or as a head and a body; the sender's bytes, which others may
// hold too, stay as they were.
TEST_P(WriteTest, ClientFramesAreMaskedAndWhole) {
    struct Case {
        std::size_t size;
        std::size_t head;  // send_binary: the first piece's size; npos: send() in one piece
        MessageKind kind;
    };
    constexpr auto kWhole = std::string::npos;
    const std::vector<Case> cases{
        {0, kWhole, MessageKind::Binary},       {0, 0, MessageKind::Binary},
        {1, kWhole, MessageKind::Text},         {125, kWhole, MessageKind::Binary},
        {125, 7, MessageKind::Binary},          {126, kWhole, MessageKind::Binary},
        {126, 126, MessageKind::Binary},        {65535, kWhole, MessageKind::Binary},
        {65535, 3, MessageKind::Binary},        {65536, kWhole, MessageKind::Binary},
        {65536, 40000, MessageKind::Binary},    {300'001, kWhole, MessageKind::Binary},  // many TLS records, pieces
        {300'001, 16'385, MessageKind::Binary}, {200'000, kWhole, MessageKind::Text},
    };
    auto server = [&](auto& raw) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            const WireFrame f = co_await raw.read_frame();
            SCOPED_TRACE("case " + std::to_string(i) + ": " + std::to_string(c.size) + " bytes");
            EXPECT_TRUE(f.fin);
            EXPECT_EQ(f.opcode, c.kind == MessageKind::Text ? 1 : 2);
            EXPECT_TRUE(f.masked);
            EXPECT_TRUE(f.shortest_length);
            EXPECT_TRUE(f.payload == pattern(c.size, i)) << "payload differs";
        }
    };
    auto client = [&](Connection& conn) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            const std::string content = pattern(c.size, i);
            Bytes shared = bytes_of(content);
            Result<void> sent = ok();
            if (c.head == kWhole) {
                Message m = c.kind == MessageKind::Text ? Message::text(content) : Message::binary(shared);
                auto sending = conn.sender.send(std::move(m));
                sent = co_await std::move(sending);
            } else {
                auto sending = conn.sender.send_binary(shared.slice(0, c.head), shared.slice(c.head));
                sent = co_await std::move(sending);
            }
            EXPECT_TRUE(sent) << sent.error().full();
            EXPECT_EQ(shared.view(), content) << "the payload's storage was changed";
        }
    };
    run(server, client);
}

// While a large frame of the client's is under way (the server does not read it yet), the server pings after each
// piece it reads, or sends a close: the client's pongs and its close answer come whole after the frame, and the
// server parses every byte.
TEST_P(WriteTest, PongsAndCloseAnswerNeverLandInsideADataFrame) {
    constexpr std::size_t kLarge = 2u << 20;
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "pings");
        const std::string content = pattern(kLarge, 9);
        int pings = 0;
        auto server = [&](auto& raw) -> asio::awaitable<void> {
            if (close) {
                // Once the frame is under way (its first bytes came): a close frame this side started before would
                // rightly stop the client's frame from starting at all.
                raw.after_read = [&raw, sent_close = false]() mutable -> asio::awaitable<void> {
                    if (sent_close) co_return;
                    sent_close = true;
                    co_await raw.write_control(0x8, std::string("\x03\xE8" "bye", 5));
                };
            } else {
                raw.after_read = [&raw, &pings]() -> asio::awaitable<void> {
                    if (pings < 40) co_await raw.write_control(0x9, "p" + std::to_string(pings++));
                };
                co_await raw.write_control(0x9, "first");
            }
            std::vector<std::string> pongs;
            bool got_data = false;
            bool got_close = false;
            while (!got_data || (close ? !got_close : pongs.size() < static_cast<std::size_t>(pings) + 1)) {
                const WireFrame f = co_await raw.read_frame();
                EXPECT_TRUE(f.fin && f.masked && f.shortest_length);
                if (f.opcode == 0x2) {
                    EXPECT_FALSE(got_data);
                    EXPECT_TRUE(f.payload == content) << "the data frame arrived changed";
                    got_data = true;
                } else if (f.opcode == 0xA) {
                    pongs.push_back(f.payload);
                } else if (f.opcode == 0x8) {
                    EXPECT_EQ(f.payload.substr(0, 2), std::string("\x03\xE8", 2)) << "the close code is echoed";
                    got_close = true;
                } else {
                    ADD_FAILURE() << "unexpected opcode " << int(f.opcode);
                    co_return;
                }
                if (close || pings >= 40) raw.after_read = nullptr;
            }
            if (close) co_await raw.close_transport();  // the client's side of the close waits for the transport's end
            if (!close) {
                EXPECT_FALSE(pongs.empty());
                if (!pongs.empty()) {
                    EXPECT_EQ(pongs.front(), "first");
                }
                for (std::size_t i = 1; i < pongs.size(); ++i) EXPECT_EQ(pongs[i], "p" + std::to_string(i - 1));
            }
        };
        auto client = [&](Connection& conn) -> asio::awaitable<void> {
            auto sending = conn.sender.send(Message::binary(bytes_of(content)));
            auto sent = co_await std::move(sending);
            EXPECT_TRUE(sent) << sent.error().full();
            if (close) {
                auto m = co_await conn.receiver.recv();
                EXPECT_TRUE(m && *m) << (m ? "the stream ended" : m.error().full());
                if (m && *m) {
                    EXPECT_EQ((*m)->kind, MessageKind::Close);
                    EXPECT_EQ((*m)->close_code, std::optional<std::uint16_t>(1000));
                }
            }
        };
        run(server, client, /*small_buffers=*/true);
    }
}

std::string transport_name(const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; }

// The server's side of the same table: unmasked frames, the header joined with the payload's first bytes over TLS
// and the rest written from where it lies; the client's WebSocket reader checks every frame.
TEST_P(WriteTest, ServerFramesArriveWhole) {
    auto pki = relay_standin::make_loopback_pki();
    ASSERT_TRUE(pki) << pki.error().full();
    ASSERT_TRUE(trust_anchors::add_extra_anchor_pem(pki->ca_cert_pem));
    std::shared_ptr<const ws_server::TlsServer> tls_server;
    if (tls()) {
        auto made = ws_server::make_tls_server(pki->server_cert_pem, pki->server_key_pem);
        ASSERT_TRUE(made) << made.error().full();
        tls_server = *made;
    }
    const std::vector<std::pair<std::size_t, std::size_t>> cases{
        {0, 0}, {125, 7}, {126, 126}, {16'383, 5}, {16'384, 16'384}, {65'536, 20}, {300'001, 16'385}, {300'001, 1},
    };
    auto body = [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        const auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket client_socket(fresh_strand(ex));
        tcp::socket server_socket(fresh_strand(ex));
        co_await client_socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await acceptor.async_accept(server_socket, asio::use_awaitable);
        std::optional<TlsClient> tls_client;
        if (tls()) tls_client = TlsClient{"127.0.0.1"};
        // Built before the co_await: GCC 12 mishandles temporaries inside a co_await operand.
        auto client_op = connect(std::move(client_socket), tls_client, {"127.0.0.1", "/", {}, {}}, Limits{});
        auto server_op = ws_server::accept(std::move(server_socket), tls_server, Limits{}, ws_server::AcceptDecision{});
        auto [client, server] = co_await (std::move(client_op) && std::move(server_op));
        EXPECT_TRUE(client && server);
        if (!client || !server) co_return;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto [size, head] = cases[i];
            // (No SCOPED_TRACE across a co_await: the coroutine may go on on another thread.)
            const std::string where = "case " + std::to_string(i) + ": " + std::to_string(size) + " bytes";
            const std::string content = pattern(size, i);
            const Bytes shared = bytes_of(content);
            Result<void> sent = ok();
            if (i % 2 == 0) {
                auto sending = server->connection.sender.send(Message::binary(shared));
                sent = co_await std::move(sending);
            } else {
                auto sending = server->connection.sender.send_binary(shared.slice(0, head), shared.slice(head));
                sent = co_await std::move(sending);
            }
            EXPECT_TRUE(sent) << where << ": " << sent.error().full();
            auto m = co_await client->connection.receiver.recv();
            EXPECT_TRUE(m && *m) << where << ": " << (m ? "the stream ended" : m.error().full());
            if (!m || !*m) co_return;
            EXPECT_EQ((*m)->kind, MessageKind::Binary) << where;
            EXPECT_TRUE((*m)->data.view() == content) << where << ": payload differs";
        }
    };
    run_async(rt, body());
}

INSTANTIATE_TEST_SUITE_P(Transports, WriteTest, ::testing::Values(false, true), transport_name);

}  // namespace
}  // namespace quirn::websocket
