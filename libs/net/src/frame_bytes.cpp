/*
 * Builds the bytes of the unfragmented WebSocket data frames the connection writes itself.
 * frame_header writes the FIN bit, the opcode, the length in the shortest of its three forms and
 * an optional masking key. copy_masked then XORs the payload into place and returns the key phase,
 * so a frame's payload can be copied in several pieces by passing each call's result to the next.
 * MaskKeys draws keys from OpenSSL's RAND_bytes sixty-four at a time, and set_unsent_limit applies
 * TCP_NOTSENT_LOWAT where the system defines it.
 */
#include "frame_bytes.hpp"

#include <openssl/rand.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace quirn::websocket::detail {

std::size_t frame_header(std::uint8_t* out, std::uint8_t opcode, std::uint64_t size, const std::optional<MaskKey>& key) {
    std::size_t n = 0;
    out[n++] = static_cast<std::uint8_t>(0x80 | opcode);
    const std::uint8_t mask_bit = key ? 0x80 : 0;
    // Sizes up to 125 fit the second byte; 126 to 65535 take the marker 126 and two big-endian
    // bytes (300 gives 126, 0x01, 0x2C); larger sizes take 127 and eight bytes, so with a key the
    // header is at most 2+8+4 = 14 bytes.
    if (size < 126) {
        out[n++] = static_cast<std::uint8_t>(mask_bit | size);
    } else if (size <= 0xFFFF) {
        out[n++] = static_cast<std::uint8_t>(mask_bit | 126);
        out[n++] = static_cast<std::uint8_t>(size >> 8);
        out[n++] = static_cast<std::uint8_t>(size);
    } else {
        out[n++] = static_cast<std::uint8_t>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(size >> shift);
    }
    if (key) {
        std::memcpy(out + n, key->data(), 4);
        n += 4;
    }
    return n;
}

std::size_t copy_masked(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const MaskKey& key,
                        std::size_t phase) {
    // The key is laid out eight bytes long starting at `phase` (phase 2 gives k2 k3 k0 k1 k2 k3 k0
    // k1); because 8 is a multiple of 4, the same word fits every block, and k8[i & 7] continues
    // the pattern for the tail.
    std::array<std::uint8_t, 8> k8{};
    for (std::size_t i = 0; i < 8; ++i) k8[i] = key[(phase + i) & 3];
    std::uint64_t k;
    std::memcpy(&k, k8.data(), 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, src + i, 8);
        v ^= k;
        std::memcpy(dst + i, &v, 8);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ k8[i & 7];
    // For example, phase 3 with 6 bytes gives phase 1 for the next piece.
    return (phase + n) & 3;
}

std::optional<MaskKey> MaskKeys::next() {
    if (used_ == keys_.size()) {
        // The whole batch is refilled at once; on failure used_ stays at the end, so the next call
        // tries again.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(keys_.data()), static_cast<int>(keys_.size() * 4)) != 1) {
            return std::nullopt;
        }
        used_ = 0;
    }
    return keys_[used_++];
}

void set_unsent_limit(int fd, std::size_t bytes) {
#ifdef TCP_NOTSENT_LOWAT
    if (fd < 0) return;
    // The option takes an int, so larger values are clamped to INT_MAX; a failing setsockopt is
    // ignored.
    const int value = static_cast<int>(std::min<std::size_t>(bytes, static_cast<std::size_t>(INT_MAX)));
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
#else
    (void)fd;
    (void)bytes;
#endif
}

}  // namespace quirn::websocket::detail
