#include "quirn/net/detail/send_queue.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace quirn::websocket::detail {

std::optional<std::uint64_t> unacked_bytes(int fd) {
    if (fd < 0) return std::nullopt;
    int held = 0;
#if defined(__linux__)
    // The send queue of a TCP socket: written, and not acknowledged by the peer yet.
    if (::ioctl(fd, SIOCOUTQ, &held) != 0) return std::nullopt;
#elif defined(__APPLE__)
    // The same count on macOS: the bytes in the send buffer, sent or not, that the peer has not acknowledged.
    socklen_t size = sizeof held;
    if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &held, &size) != 0) return std::nullopt;
#else
    return std::nullopt;
#endif
    if (held < 0) return std::nullopt;
    return static_cast<std::uint64_t>(held);
}

}  // namespace quirn::websocket::detail
