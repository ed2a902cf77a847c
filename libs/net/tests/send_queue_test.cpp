// What the keep-alive reads of a socket: the bytes written to it less the ones the peer has not acknowledged is what
// the peer acknowledged. Checked against the kernel's own count of acknowledged bytes where it keeps one, while the
// peer reads nothing (its receive buffer fills and the rest waits in ours) and after it read everything.
#include "quirn/net/detail/keep_alive.hpp"
#include "quirn/net/detail/send_queue.hpp"

#include "quirn/testing/support.hpp"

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
}  // namespace quirn::websocket::test_support

namespace quirn::websocket::detail {
namespace {

using test_support::kernel_acked_bytes;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(SendQueue, WrittenLessUnackedIsWhatThePeerAcknowledged) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket ours(io);
    tcp::socket peer(io);
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    peer.set_option(asio::socket_base::receive_buffer_size(16384));
    ours.non_blocking(true);
    const int fd = ours.native_handle();
    ASSERT_EQ(unacked_bytes(fd), std::optional<std::uint64_t>(0)) << "nothing written yet";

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
    // Read between two equal readings of the kernel's count, so that no acknowledgement came in between.
    std::optional<std::uint64_t> held;
    std::optional<std::uint64_t> kernel;
    ASSERT_TRUE(test::eventually([&] {
        const auto before = kernel_acked_bytes(fd);
        held = unacked_bytes(fd);
        kernel = kernel_acked_bytes(fd);
        return before == kernel;
    })) << "the acknowledgements never stood still";
    ASSERT_TRUE(held);
    EXPECT_GT(*held, 0u) << "our socket holds what the peer's buffer could not take";
    const SentBytes sent{written, *held};
    EXPECT_LT(sent.acked_at_least(), written);
    // The kernel's count has our connection request in it too.
    if (kernel) {
        EXPECT_EQ(sent.acked_at_least() + 1, *kernel);
    }

    // The peer reads everything: all of it is acknowledged.
    std::vector<char> sink(written);
    asio::read(peer, asio::buffer(sink));
    ASSERT_TRUE(test::eventually([&] { return unacked_bytes(fd) == std::optional<std::uint64_t>(0); }))
        << "the peer's acknowledgements never came";
    if (const auto all = kernel_acked_bytes(fd)) {
        EXPECT_EQ(*all, written + 1);
    }

    ours.close();
    EXPECT_EQ(unacked_bytes(-1), std::nullopt) << "no socket, no count";
}

}  // namespace
}  // namespace quirn::websocket::detail
