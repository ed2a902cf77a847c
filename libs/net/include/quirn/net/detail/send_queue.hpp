// What our socket still holds of the bytes written to it, apart from the one heavy translation unit.
#pragma once

#include <cstdint>
#include <optional>

namespace quirn::websocket::detail {

// The bytes written to the connected TCP socket `fd` that the peer has not acknowledged yet: still unsent, or sent
// and unanswered. Together with what was written to the socket in all it tells what the peer acknowledged
// (SentBytes in keep_alive.hpp); nullopt where the system does not tell (or the socket is gone).
std::optional<std::uint64_t> unacked_bytes(int fd);

}  // namespace quirn::websocket::detail
