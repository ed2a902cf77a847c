// The relay socket's bound on unsent bytes, apart from the one heavy translation unit.
#pragma once

#include <cstddef>

namespace quirn::websocket::detail {

// TCP_NOTSENT_LOWAT on the socket `fd`: writes wait while it holds `bytes` or more unsent. A failure (a closed
// socket, a system without the option) leaves the socket as it is.
void set_unsent_limit(int fd, std::size_t bytes);

}  // namespace quirn::websocket::detail
