#include "quirn/tunnel/frame_writer.hpp"

#include "quirn/base/async/task.hpp"
#include "quirn/testing/net.hpp"
#include "quirn/testing/support.hpp"
#include "quirn/ws_server/ws_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
using namespace std::chrono_literals;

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

// What one stream may keep queued follows the rate the writer measures on the line: a peer that takes the messages
// slowly brings it down to a few KiB, and once the peer takes them as they come it goes back up.
TEST(FrameWriter, TheStreamsBoundFollowsTheRateItMeasures) {
    async::Runtime rt({.io_threads = 2, .blocking_threads = 1});
    auto pair = run_async(rt, connect_pair());
    auto [tx, rx] = detail::make_outbound_queue();
    const auto queue = rx.view();
    // One stream that always has a frame queued, so the writer has a backlog all along.
    auto producer = async::Task::spawn(
        rt.executor(), [](detail::OutboundSender out, Bytes piece) -> asio::awaitable<void> {
            for (;;) {
                Frame frame{FrameKind::Data, 1, piece};
                auto sent = co_await out.send(std::move(frame));
                if (!sent.ok()) co_return;
            }
        }(std::move(tx), Bytes::from(std::string(64u << 10, 'x'))));
    // The peer takes one message every 50 ms while `slow` holds, then each as it comes.
    std::atomic<bool> slow{true};
    auto peer = async::Task::spawn(
        rt.executor(), [](websocket::Receiver in, const std::atomic<bool>& paced) -> asio::awaitable<void> {
            asio::steady_timer pause(co_await asio::this_coro::executor);
            for (;;) {
                auto message = co_await in.recv();
                if (!message || !*message) co_return;
                if (!paced) continue;
                pause.expires_after(50ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
        }(pair.server.receiver, slow));
    auto writer = async::Task::spawn(
        rt.executor(), [](detail::OutboundReceiver& q, websocket::Sender out) -> asio::awaitable<void> {
            auto written = co_await write_frames(q, out);
            if (!written) throw std::runtime_error(written.error().full());
        }(rx, pair.client.sender));

    // The slow peer takes at most 64 KiB in 50 ms (1.3 MB/s): a bound of 6.6 KB at most. Until the writer has
    // measured a rate the bound is the ceiling; on loopback it is several times this, up to the ceiling.
    constexpr std::size_t kSlowBound = 16u << 10;
    std::size_t lowest = detail::kStreamQueuedCeiling;
    EXPECT_TRUE(quirn::test::eventually(
        [&] {
            lowest = std::min(lowest, queue->stream_bound());
            return lowest <= kSlowBound;
        },
        30s))
        << "lowest bound " << lowest;
    slow = false;
    std::size_t highest = 0;
    EXPECT_TRUE(quirn::test::eventually(
        [&] {
            highest = std::max(highest, queue->stream_bound());
            return highest > kSlowBound;
        },
        30s))
        << "highest bound " << highest;

    // Closed, the queue ends the producer, and the writer ends once it has sent what is queued.
    rx.close();
    EXPECT_TRUE(run_async(rt, producer.join(10s)));
    EXPECT_TRUE(run_async(rt, writer.join(10s)));
    EXPECT_FALSE(writer.exception());
    pair.client.sender.close_transport();
    EXPECT_TRUE(run_async(rt, peer.join(10s)));
    rt.stop();  // before the queue that a writer still running would use
}

}  // namespace
}  // namespace quirn::tunnel::test
