/*
 * Bounds, where the platform defines TCP_NOTSENT_LOWAT, the unsent bytes a socket holds before
 * writes wait.
 */
#include "unsent_limit.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

namespace quirn::websocket::detail {

void set_unsent_limit(int fd, std::size_t bytes) {
#ifdef TCP_NOTSENT_LOWAT
    if (fd < 0) return;
    // Sizes above INT_MAX are clamped instead of wrapping negative.
    const int value = static_cast<int>(std::min<std::size_t>(bytes, static_cast<std::size_t>(INT_MAX)));
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
#else
    (void)fd;
    (void)bytes;
#endif
}

}  // namespace quirn::websocket::detail
