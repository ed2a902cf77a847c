// What a TCP socket has taken of our writes, as far as we can know it at any moment: the bytes of the writes that
// have completed, and the bytes offered by the one write under way (Asio performs its system call wherever the socket
// becomes writable, on a thread of the reactor, and tells us later, so part of those may be in the socket already).
// The keep-alive compares these with what the peer has not acknowledged yet (keep_alive.hpp).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace quirn::websocket::detail {

// Read and changed on the connection's strand.
struct WriteMeter {
    std::uint64_t written = 0;  // taken by the writes that have completed
    std::uint64_t pending = 0;  // offered by the write under way: the socket may hold up to this much more
};

template <class Next, class ConstBuffers>
struct MeteredWriteOp {
    MeteredWriteOp(Next* n, const ConstBuffers& b, WriteMeter* m) : next(n), buffers(b), meter(m) {}

    Next* next;
    ConstBuffers buffers;
    WriteMeter* meter;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
        if (!started) {
            started = true;
            meter->pending = boost::asio::buffer_size(buffers);
            return next->async_write_some(buffers, std::move(self));
        }
        meter->written += n;
        meter->pending = 0;
        self.complete(ec, n);
    }
};

// One write_some on `next` (one at a time), told to `meter`.
template <class Next, class ConstBuffers, class Token>
auto async_write_some_metered(Next& next, const ConstBuffers& buffers, WriteMeter& meter, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        MeteredWriteOp<Next, ConstBuffers>(&next, buffers, &meter), token, next);
}

// A TCP socket whose writes are told to a meter, as a stream for asio::async_write.
class MeteredSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    MeteredSocket(boost::asio::ip::tcp::socket& socket, WriteMeter& meter) : socket_(&socket), meter_(&meter) {}

    executor_type get_executor() { return socket_->get_executor(); }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return async_write_some_metered(*socket_, buffers, *meter_, std::forward<Token>(token));
    }

private:
    boost::asio::ip::tcp::socket* socket_;
    WriteMeter* meter_;
};

}  // namespace quirn::websocket::detail
