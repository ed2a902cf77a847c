/*
 * Tests the pool behind take and idle_buffers. Pieces of the pooled size go back to a bounded idle
 * set when released and are handed out again. Requests smaller or larger than kPooledSize neither
 * draw on that set nor return to it.
 */
#include "quirn/net/chunk_pool.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace quirn::chunk_pool {
namespace {

TEST(ChunkPool, ReleasedPiecesAreReusedAndTheIdleSetIsBounded) {
    std::vector<std::shared_ptr<std::uint8_t[]>> held;
    // Holding 100 pieces at once means their release offers more than the idle set keeps.
    for (int i = 0; i < 100; ++i) held.push_back(take(64u << 10));
    std::set<const std::uint8_t*> first;
    for (auto& p : held) {
        std::memset(p.get(), 0xAB, kPooledSize);  // the whole pooled size is usable
        first.insert(p.get());
    }
    held.clear();
    const std::size_t idle = idle_buffers();
    EXPECT_GT(idle, 0u);
    EXPECT_LE(idle, 32u);  // the rest went back to the allocator

    auto again = take(kPooledSize);
    EXPECT_TRUE(first.count(again.get()));
    // The reused piece leaves the idle set, so the count drops by exactly one.
    EXPECT_EQ(idle_buffers(), idle - 1);
}

TEST(ChunkPool, SmallAndLargeRequestsGetStorageOfTheirOwn) {
    // Taking and releasing one piece first makes the idle count non-zero, so an unchanged count
    // below shows neither request used the set.
    auto taken = take(64u << 10);
    taken.reset();
    const std::size_t idle = idle_buffers();
    auto small = take(100);
    auto large = take(kPooledSize + 1);
    std::memset(large.get(), 1, kPooledSize + 1);
    EXPECT_EQ(idle_buffers(), idle);
    small.reset();
    large.reset();
    // Releasing them adds nothing to the idle set either.
    EXPECT_EQ(idle_buffers(), idle);
}

}  // namespace
}  // namespace quirn::chunk_pool
