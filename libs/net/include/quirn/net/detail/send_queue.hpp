// What our socket still holds of the bytes written to it, apart from the one heavy translation unit.
#pragma once

#include <cstdint>
#include <optional>

namespace quirn::websocket::detail {

// What a connected TCP socket holds of the bytes written to it.
struct SocketQueue {
    // Not acknowledged by the peer yet: still unsent, or sent and unanswered. Together with what was written to the
    // socket in all it tells what the peer acknowledged (SentBytes in keep_alive.hpp).
    std::uint64_t unacked = 0;
    // Of those, the ones not sent yet: they wait for the peer's window or for the line. Bytes merely in flight are
    // not among them.
    std::uint64_t unsent = 0;
};

// The counts of the connected TCP socket `fd`; nullopt where the system does not tell (or the socket is gone).
std::optional<SocketQueue> socket_queue(int fd);

}  // namespace quirn::websocket::detail
