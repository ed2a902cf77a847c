// The bytes of the WebSocket data frames the connection writes itself, and the socket's bound on unsent bytes:
// nothing here needs Beast, so it stays out of the one heavy translation unit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quirn::websocket::detail {

using MaskKey = std::array<std::uint8_t, 4>;

// Writes the header of an unfragmented data frame (opcode 1 text, 2 binary) of `size` payload bytes into `out`,
// with the masking key when there is one; gives its length (at most 14).
std::size_t frame_header(std::uint8_t* out, std::uint8_t opcode, std::uint64_t size, const std::optional<MaskKey>& key);

// Copies `n` bytes from `src` to `dst`, masking them with `key` from byte `phase` of the key on; gives the phase
// after them. One pass, eight bytes at a time.
std::size_t copy_masked(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const MaskKey& key,
                        std::size_t phase);

// A fresh masking key per frame, from the TLS library's random source, taken in batches.
class MaskKeys {
public:
    // Nothing when the random source fails (its error is left on the TLS library's error queue).
    std::optional<MaskKey> next();

private:
    std::array<MaskKey, 64> keys_{};
    std::size_t used_ = keys_.size();
};

// TCP_NOTSENT_LOWAT on the socket `fd`: writes wait while it holds `bytes` or more unsent. A failure (a closed
// socket, a system without the option) leaves the socket as it is.
void set_unsent_limit(int fd, std::size_t bytes);

}  // namespace quirn::websocket::detail
