// Writes to a TCP socket that count what the socket took at the moment it took it. Asio performs a write's system call
// wherever the socket becomes writable (on a thread of the reactor) and tells the caller later: in between, the socket
// holds bytes that no count of the caller's has. The keep-alive compares what was written with what the peer has not
// acknowledged yet (keep_alive.hpp), on the connection's strand; so here the system call runs on the caller's executor
// (the connection's strand), and the count moves with it.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace quirn::websocket::detail {

// Sends what `buffers` hold (their first 64 pieces) without waiting: the bytes the socket took, or none with the
// error (`asio::error::would_block` while it has no room).
template <class ConstBuffers>
std::size_t send_now(int fd, const ConstBuffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, 64> pieces{};
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
        const boost::asio::const_buffer b(*it);
        if (b.size() == 0) continue;
        pieces[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
#if defined(MSG_NOSIGNAL)
    constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
    constexpr int kFlags = MSG_DONTWAIT;  // macOS: Asio sets SO_NOSIGPIPE on its sockets
#endif
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &message, kFlags);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
        return 0;
    }
}

template <class ConstBuffers>
struct CountedWriteOp {
    CountedWriteOp(boost::asio::ip::tcp::socket* s, const ConstBuffers& b, std::uint64_t* w)
        : socket(s), buffers(b), written(w) {}

    boost::asio::ip::tcp::socket* socket;
    ConstBuffers buffers;
    std::uint64_t* written;
    enum class Step { Start, Waiting, Posted } step = Step::Start;
    boost::system::error_code result;
    std::size_t taken = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
        if (step == Step::Posted) return self.complete(result, taken);
        if (step == Step::Waiting && ec) return self.complete(ec, 0);  // called off, or the socket closed
        taken = send_now(socket->native_handle(), buffers, result);
        if (result == boost::asio::error::would_block || result == boost::asio::error::try_again) {
            step = Step::Waiting;
            return socket->async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
        }
        *written += taken;
        if (step == Step::Start) {  // never completed inside the initiating call
            step = Step::Posted;
            return boost::asio::post(std::move(self));
        }
        self.complete(result, taken);
    }
};

// One write of what the socket takes of `buffers` (as async_write_some), adding it to `written` when it takes it.
// Start it on the executor that `written` is read on; it goes on there.
template <class ConstBuffers, class Token>
auto async_write_some_counted(boost::asio::ip::tcp::socket& socket, const ConstBuffers& buffers,
                              std::uint64_t& written, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        CountedWriteOp<ConstBuffers>(&socket, buffers, &written), token, socket);
}

// A TCP socket whose writes are counted that way, as a stream for asio::async_write.
class CountedSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    CountedSocket(boost::asio::ip::tcp::socket& socket, std::uint64_t& written)
        : socket_(&socket), written_(&written) {}

    executor_type get_executor() { return socket_->get_executor(); }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return async_write_some_counted(*socket_, buffers, *written_, std::forward<Token>(token));
    }

private:
    boost::asio::ip::tcp::socket* socket_;
    std::uint64_t* written_;
};

}  // namespace quirn::websocket::detail
