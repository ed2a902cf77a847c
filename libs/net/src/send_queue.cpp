#include "quirn/net/detail/send_queue.hpp"

#include <algorithm>

#include <sys/ioctl.h>
#include <sys/socket.h>

#if defined(__linux__)
#include <linux/sockios.h>
#elif defined(__APPLE__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace quirn::websocket::detail {

std::optional<SocketQueue> socket_queue(int fd) {
    if (fd < 0) return std::nullopt;
#if defined(__linux__)
    // The send queue of a TCP socket: written and not acknowledged by the peer yet; and the part of it not sent yet.
    int held = 0;
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &held) != 0 || ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) return std::nullopt;
    if (held < 0 || unsent < 0) return std::nullopt;
    return SocketQueue{static_cast<std::uint64_t>(held), static_cast<std::uint64_t>(std::min(unsent, held))};
#elif defined(__APPLE__)
    // The bytes in the send buffer, sent or not, that the peer has not acknowledged.
    int held = 0;
    socklen_t size = sizeof held;
    if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &held, &size) != 0 || held < 0) return std::nullopt;
    // The system keeps no count of the unsent ones: what the send buffer holds beyond what the peer's window and the
    // congestion window let be in flight surely waits unsent (all of it while the peer's window is closed).
    tcp_connection_info info{};
    socklen_t info_size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &info_size) != 0) return std::nullopt;
    const std::uint64_t buffered = info.tcpi_snd_sbbytes;
    const std::uint64_t in_flight_at_most = std::min(info.tcpi_snd_wnd, info.tcpi_snd_cwnd);
    const std::uint64_t unsent = buffered > in_flight_at_most ? buffered - in_flight_at_most : 0;
    return SocketQueue{static_cast<std::uint64_t>(held), std::min<std::uint64_t>(unsent, held)};
#else
    return std::nullopt;
#endif
}

}  // namespace quirn::websocket::detail
