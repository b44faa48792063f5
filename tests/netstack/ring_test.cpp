// The flows' byte stores and descriptor ring over their pools.

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

#include "netstack/ring.h"

namespace quarn::netstack {
namespace {

// Offsets are absolute stream positions, and a slab covers 32,768 of them. The 16 bytes from
// 32,760 straddle a boundary, 8 in slab 0 and 8 in slab 1, so both the write and the copy must
// cross it.
TEST(TransmitStore, ReservationSpansSlabsAndCopiesComeOutInPieces) {
  auto pool = SlabPool::create(8);
  TransmitStore store(pool);
  store.reserve(32'760, 16);
  EXPECT_EQ(store.slabs_held(), 2u);
  EXPECT_EQ(pool->outstanding(), 2);
  std::vector<std::uint8_t> in(16);
  std::iota(in.begin(), in.end(), 1);
  store.write_at(32'760, in);
  std::vector<std::uint8_t> out;
  store.copy_out(32'760, 16, out);
  EXPECT_EQ(out, in);
  // Touching an offset whose slab isn't held throws instead of allocating one; only reserving
  // brings slabs in.
  EXPECT_THROW(store.copy_out(3 * 32'768, 1, out), std::logic_error);
  EXPECT_THROW(store.write_at(5 * 32'768, in), std::logic_error);
  store.shrink_reserve(32'768);
  EXPECT_EQ(store.slabs_held(), 1u) << "the slab holding only bytes past the new end went";
}

TEST(TransmitStore, ReleasesAreDeferredWhilePinned) {
  auto pool = SlabPool::create(8);
  TransmitStore store(pool);
  store.reserve(0, 3 * 32'768);
  ASSERT_EQ(store.slabs_held(), 3u);
  store.pin();
  // 65,536 is 2 * 32,768, so slabs 0 and 1 lie wholly below it. The pin postpones their release
  // but the request is remembered.
  store.release_below(65'536);
  EXPECT_EQ(store.slabs_held(), 3u) << "nothing goes while a frame points into the slabs";
  store.unpin();
  EXPECT_EQ(store.slabs_held(), 1u) << "slabs 0 and 1 went with the last pin, slab 2 stays";
  // Pins are counted, and an unpin without a matching pin throws.
  EXPECT_THROW(store.unpin(), std::logic_error);
  // One byte short of the reserved end keeps slab 2, since that byte is still owed.
  store.release_drained(3 * 32'768 - 1);
  EXPECT_EQ(store.slabs_held(), 1u) << "below the reserved end nothing is drained";
  store.release_drained(3 * 32'768);
  EXPECT_EQ(store.slabs_held(), 0u);
  EXPECT_EQ(pool->outstanding(), 0);
}

TEST(TransmitStore, ResetWithAPinReleasesWithTheLastPin) {
  auto pool = SlabPool::create(2);
  TransmitStore store(pool);
  store.reserve(0, 100);
  store.pin();
  store.request_reset();
  EXPECT_EQ(store.slabs_held(), 1u);
  store.unpin();
  EXPECT_EQ(store.slabs_held(), 0u);
}

TEST(SlabPool, ClosedPoolFreesLateReleasesAndReclaimKeepsHalf) {
  auto pool = SlabPool::create(8);
  EXPECT_EQ(pool->cached(), 8u);
  {
    TransmitStore store(pool);
    // Twenty slabs exceed the 8 cached at creation, so the pool grows; the store's destructor then
    // returns all 20 to the cache.
    store.reserve(0, 20 * 32'768);
  }
  EXPECT_EQ(pool->cached(), 20u);
  pool->reclaim();
  EXPECT_EQ(pool->cached(), 10u) << "20 cached, low water 8: 10 stay";
  // Half of 10 would be 5, but the low-water mark of 8 is the floor.
  pool->reclaim();
  EXPECT_EQ(pool->cached(), 8u) << "10 cached: down to the low-water mark";
  pool->reclaim();
  EXPECT_EQ(pool->cached(), 8u);
  SlabChain chain(pool);
  chain.reserve(0, 10);
  pool->close();
  EXPECT_EQ(pool->cached(), 0u);
  // The arguments are slab indices with the last one included, so (0, 0) releases slab 0.
  chain.release_range(0, 0);
  EXPECT_EQ(pool->cached(), 0u) << "a slab released after closing is freed";
  EXPECT_EQ(pool->outstanding(), 0);
}

TEST(SlabChain, BytesInAndOut) {
  auto pool = SlabPool::create(4);
  SlabChain chain(pool);
  // Bytes 1 to 70,000 touch slabs 0 to 2, as 70,000 / 32,768 is a little over 2.
  chain.reserve(1, 70'000);
  EXPECT_EQ(chain.slabs_held(), 3);
  std::vector<std::uint8_t> in(70'000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 13);
  chain.write_at(1, in);
  std::vector<std::uint8_t> out(in.size());
  chain.read_at(1, out);
  EXPECT_EQ(out, in);
  chain.release_range(0, 1);
  EXPECT_EQ(chain.slabs_held(), 1);
  std::vector<std::uint8_t> one(1);
  EXPECT_THROW(chain.read_at(10, one), std::logic_error);
}

TEST(DescriptorRing, FullAtTwoThousandFortyEightUntilTheHeadMoves) {
  auto pool = DescriptorPool::create(4);
  DescriptorRing ring(pool);
  // 2,048 descriptors fill 32 blocks, 64 to a block.
  for (std::uint32_t i = 0; i < DescriptorRing::kCapacity; ++i) {
    ASSERT_TRUE(ring.store(SentDescriptor{i + 1, i, 0})) << i;
  }
  EXPECT_FALSE(ring.store(SentDescriptor{1, 0, 0})) << "the 2,049th without consumption";
  EXPECT_EQ(ring.blocks_held(), 32u);
  EXPECT_EQ(ring.at(70).end, 71u);
  // Moving the head past descriptors 0 to 63 empties the first block, which returns to the pool.
  ring.advance_head(64);
  EXPECT_EQ(ring.blocks_held(), 31u);
  EXPECT_EQ(pool->cached(), 1u);
  // Descriptor 2,048 starts a new block, so this store needs one from the pool.
  EXPECT_TRUE(ring.store(SentDescriptor{9, 9, 0}));
  EXPECT_EQ(pool->cached(), 0u) << "the released block was reused";
  ring.release();
  EXPECT_EQ(ring.blocks_held(), 0u);
  EXPECT_EQ(pool->cached(), 32u);
  pool->reclaim();
  EXPECT_EQ(pool->cached(), 16u);
}

}  // namespace
}  // namespace quarn::netstack
