// Storage for the large pieces that streams pass along (body chunks, tunnel frames, WebSocket messages).
//
// A piece of about 64 KiB is taken, filled, handed through a few queues and dropped on another thread, thousands
// of times a second during a transfer. Fresh storage for each would come from the allocator's returned pages and
// fault them in again on every fill; pieces of the pooled size are therefore kept for reuse (a bounded number).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quirn::chunk_pool {

// The size that is recycled: a 64 KiB piece with room for a frame header and WebSocket framing.
inline constexpr std::size_t kPooledSize = (64u << 10) + 64;

// Storage for at least `size` bytes, not zero-filled. Requests between a quarter of the pooled size and the pooled
// size get a recycled buffer of the pooled size; others get storage of their own size.
std::shared_ptr<std::uint8_t[]> take(std::size_t size);

// Buffers waiting for reuse right now (for tests).
std::size_t idle_buffers();

}  // namespace quirn::chunk_pool
