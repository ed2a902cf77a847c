#include "quirn/tunnel/frame_writer.hpp"

#include "quirn/testing/net.hpp"
#include "quirn/ws_server/ws_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quirn::tunnel::test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using proto::Frame;
using proto::FrameKind;
using quirn::test::run_async;
using tcp = asio::ip::tcp;

struct WsPair {
    websocket::Connection client;
    websocket::Connection server;
};

// Both ends of a WebSocket over loopback.
asio::awaitable<WsPair> connect_pair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client_socket(websocket::fresh_strand(ex));
    tcp::socket server_socket(websocket::fresh_strand(ex));
    co_await client_socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    co_await acceptor.async_accept(server_socket, asio::use_awaitable);
    websocket::ClientRequest request;
    request.host = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    request.target = "/tunnel";
    ws_server::AcceptDecision accept_all = [](const ws_server::UpgradeRequest&) { return std::optional<unsigned>(); };
    auto accepting = ws_server::accept(std::move(server_socket), nullptr, websocket::Limits{}, accept_all);
    auto connecting = websocket::connect(std::move(client_socket), std::nullopt, request, websocket::Limits{});
    auto [accepted, connected] = co_await (std::move(accepting) && std::move(connecting));
    if (!accepted || !connected) throw std::runtime_error("websocket pair failed");
    WsPair pair{std::move(connected->connection), std::move(accepted->connection)};
    co_return pair;
}

std::vector<Frame> sample_frames() {
    return {Frame{FrameKind::WsText, 7, Bytes::copy_of("hello")},
            Frame{FrameKind::Data, 3, Bytes::from(std::string(300u << 10, 'x'))},  // more than one read piece
            Frame{FrameKind::End, 3, Bytes()}};
}

// Every queued frame reaches the peer as one message, in order and unchanged, also those queued before the queue
// closed; then the writer ends without error.
TEST(FrameWriter, WritesEveryQueuedFrameInOrderThenEnds) {
    async::Runtime rt({.io_threads = 2, .blocking_threads = 1});
    auto pair = run_async(rt, connect_pair());
    auto [tx, rx] = async::make_mpsc<Frame>(8);
    for (auto& f : sample_frames()) ASSERT_TRUE(tx.try_send(std::move(f)).ok());
    tx = {};
    auto written = run_async(rt, write_frames(rx, pair.client.sender));
    EXPECT_TRUE(written) << written.error().outermost();

    for (const auto& want : sample_frames()) {
        auto got = run_async(rt, pair.server.receiver.recv());
        ASSERT_TRUE(got && *got) << "message missing";
        ASSERT_EQ((*got)->kind, websocket::MessageKind::Binary);
        auto frame = Frame::decode((*got)->data);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->kind, want.kind);
        EXPECT_EQ(frame->stream_id, want.stream_id);
        EXPECT_TRUE(frame->payload == want.payload) << "payload of " << proto::frame_kind_name(want.kind);
    }
}

// A send that fails ends the writer with the transport's error; the frames behind it stay unsent.
TEST(FrameWriter, AFailedSendEndsWithItsError) {
    async::Runtime rt({.io_threads = 2, .blocking_threads = 1});
    auto pair = run_async(rt, connect_pair());
    pair.client.sender.close_transport();
    auto [tx, rx] = async::make_mpsc<Frame>(8);
    for (auto& f : sample_frames()) ASSERT_TRUE(tx.try_send(std::move(f)).ok());
    auto written = run_async(rt, write_frames(rx, pair.client.sender));
    EXPECT_FALSE(written);
    EXPECT_EQ(rx.size(), 2u) << "only the failed frame was taken";
}

}  // namespace
}  // namespace quirn::tunnel::test
