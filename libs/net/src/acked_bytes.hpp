// How much of what we sent the peer's system has taken, apart from the one heavy translation unit.
#pragma once

#include <cstdint>
#include <optional>

namespace quirn::websocket::detail {

// The bytes of ours that the peer's TCP has acknowledged on the connected socket `fd` since it opened (what its
// receive buffer took, read by the peer or not); nullopt where the system does not tell (or the socket is gone).
// Linux tells it through TCP_INFO; elsewhere this answers nullopt until the system's own count is read here.
std::optional<std::uint64_t> acked_bytes(int fd);

}  // namespace quirn::websocket::detail
