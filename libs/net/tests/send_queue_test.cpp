// What the keep-alive reads of a socket: the bytes written to it less the ones the peer has not acknowledged is what
// the peer acknowledged, and the ones not sent yet are a backlog. Checked against the kernel's own counts where it
// keeps them, while the peer reads nothing (its receive buffer fills and the rest waits in ours) and after it read
// everything.
#include "quirn/net/detail/keep_alive.hpp"
#include "quirn/net/detail/send_queue.hpp"
#include "quirn/net/detail/write_meter.hpp"

#include "quirn/testing/support.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quirn::websocket::test_support {
// The kernel's own count of our bytes the peer acknowledged, where it tells it (kernel_tcp_info.cpp).
std::optional<std::uint64_t> kernel_acked_bytes(int fd);
std::optional<std::uint64_t> kernel_notsent_bytes(int fd);
}  // namespace quirn::websocket::test_support

namespace quirn::websocket::detail {
namespace {

using test_support::kernel_acked_bytes;
using test_support::kernel_notsent_bytes;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Our socket connected over loopback to a peer with a small receive buffer, which fills soon when the peer reads
// nothing.
struct Connected {
    asio::io_context io;
    tcp::socket ours{io};
    tcp::socket peer{io};

    Connected() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ours.connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        peer.set_option(asio::socket_base::receive_buffer_size(16384));
    }
};

TEST(SendQueue, WrittenLessUnackedIsWhatThePeerAcknowledgedAndUnsentIsTheBacklog) {
    Connected c;
    tcp::socket& ours = c.ours;
    tcp::socket& peer = c.peer;
    ours.non_blocking(true);
    const int fd = ours.native_handle();
    const auto empty = socket_queue(fd);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->unacked, 0u) << "nothing written yet";
    EXPECT_EQ(empty->unsent, 0u) << "nothing written yet";

    // Writes until our socket takes no more: the peer's buffer is full and the rest waits in ours.
    std::uint64_t written = 0;
    const std::string chunk(64u << 10, 'q');
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = ours.write_some(asio::buffer(chunk), ec);
        if (ec == asio::error::would_block) break;
        ASSERT_FALSE(ec) << ec.message();
        written += n;
    }
    // Read between two equal readings of the kernel's counts, so that no acknowledgement came in between.
    std::optional<SocketQueue> held;
    std::optional<std::uint64_t> kernel;
    std::optional<std::uint64_t> kernel_unsent;
    ASSERT_TRUE(test::eventually([&] {
        const auto before = kernel_acked_bytes(fd);
        const auto unsent_before = kernel_notsent_bytes(fd);
        held = socket_queue(fd);
        kernel = kernel_acked_bytes(fd);
        kernel_unsent = kernel_notsent_bytes(fd);
        return before == kernel && unsent_before == kernel_unsent;
    })) << "the acknowledgements never stood still";
    ASSERT_TRUE(held);
    EXPECT_GT(held->unacked, 0u) << "our socket holds what the peer's buffer could not take";
    // The peer's window is closed: what our socket holds waits unsent (but for a probe's worth of bytes at most).
    EXPECT_GT(held->unsent, 0u) << "a closed window leaves our bytes unsent";
    EXPECT_LE(held->unsent, held->unacked);
    if (kernel_unsent) {
        EXPECT_EQ(held->unsent, *kernel_unsent);
    }
    const SentBytes sent{.written = written, .unacked = held->unacked, .unsent = held->unsent};
    EXPECT_LT(sent.acked_at_least(), written);
    // The kernel's count has our connection request in it too.
    if (kernel) {
        EXPECT_EQ(sent.acked_at_least() + 1, *kernel);
    }

    // The peer reads everything: all of it is acknowledged.
    std::vector<char> sink(written);
    asio::read(peer, asio::buffer(sink));
    ASSERT_TRUE(test::eventually([&] {
        const auto q = socket_queue(fd);
        return q && q->unacked == 0 && q->unsent == 0;
    })) << "the peer's acknowledgements never came";
    if (const auto all = kernel_acked_bytes(fd)) {
        EXPECT_EQ(*all, written + 1);
    }

    ours.close();
    EXPECT_EQ(socket_queue(-1), std::nullopt) << "no socket, no count";
}

// The meter the keep-alive reads beside those counts: while a write waits for the peer, what its socket write under
// way offered is pending and what the completed ones took is written; once the write has ended everything is written
// and nothing is pending any more (a stale pending count would hide as much of what the peer acknowledged).
TEST(WriteMeter, AWriteIsPendingWhileUnderWayAndNothingIsOnceItEnded) {
    Connected c;
    asio::io_context& io = c.io;
    tcp::socket& ours = c.ours;
    tcp::socket& peer = c.peer;
    auto work = asio::make_work_guard(io);  // polled between steps that leave nothing to do
    WriteMeter meter;
    MeteredSocket metered(ours, meter);

    // A short write: the socket takes it at once.
    const std::string hello = "hello";
    std::optional<std::size_t> short_write;
    asio::async_write(metered, asio::buffer(hello),
                      [&](boost::system::error_code ec, std::size_t n) { short_write = ec ? 0 : n; });
    EXPECT_EQ(meter.pending, hello.size()) << "offered to the socket";
    ASSERT_TRUE(test::eventually([&] {
        io.poll();
        return short_write.has_value();
    }));
    EXPECT_EQ(*short_write, hello.size());
    EXPECT_EQ(meter.written, hello.size());
    EXPECT_EQ(meter.pending, 0u);

    // A long write to a peer that reads nothing: its socket writes stop once the buffers are full, one under way.
    const std::string total(8u << 20, 'm');
    std::optional<boost::system::error_code> long_write;
    asio::async_write(metered, asio::buffer(total), [&](boost::system::error_code ec, std::size_t) { long_write = ec; });
    std::uint64_t seen = 0;
    ASSERT_TRUE(test::eventually([&] {
        io.poll();
        const bool still = meter.written == seen;
        seen = meter.written;
        const auto queue = socket_queue(ours.native_handle());
        return still && seen > hello.size() && queue && queue->unsent > 0;
    })) << "the socket never stopped taking";
    EXPECT_FALSE(long_write) << "the peer took 8 MiB without reading";
    EXPECT_GT(meter.pending, 0u) << "a socket write is under way";
    EXPECT_LE(meter.written + meter.pending, hello.size() + total.size());

    // The peer reads everything: the write ends, all of it written, nothing pending.
    std::vector<char> sink(hello.size() + total.size());
    bool read_all = false;
    asio::async_read(peer, asio::buffer(sink), [&](boost::system::error_code ec, std::size_t) { read_all = !ec; });
    ASSERT_TRUE(test::eventually([&] {
        io.poll();
        return long_write.has_value() && read_all;
    })) << "the write never ended";
    EXPECT_FALSE(*long_write) << long_write->message();
    EXPECT_EQ(meter.written, hello.size() + total.size());
    EXPECT_EQ(meter.pending, 0u) << "nothing is pending once the write ended";
}

}  // namespace
}  // namespace quirn::websocket::detail
