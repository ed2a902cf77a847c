#include "acked_bytes.hpp"

#include <cstddef>

#if defined(__linux__)
// The kernel's own header: the C library's struct tcp_info lacks the acknowledged byte count.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace quirn::websocket::detail {

std::optional<std::uint64_t> acked_bytes(int fd) {
#if defined(__linux__)
    if (fd < 0) return std::nullopt;
    struct tcp_info info {};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    // A kernel older than the field fills less of the record.
    if (size < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    return static_cast<std::uint64_t>(info.tcpi_bytes_acked);
#else
    (void)fd;
    return std::nullopt;
#endif
}

}  // namespace quirn::websocket::detail
