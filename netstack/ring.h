#pragma once
// The byte stores of the engine's flows and the pools behind them.
//
// Both stores are rings of fixed 32 KiB slabs addressed by the flow's 64-bit
// byte offset (slab number = offset / 32,768), taken from and returned to
// the stack's SlabPool, so a busy stack reuses memory instead of allocating
// per segment or per write:
//   TransmitStore  bytes written and not yet acknowledged; pinned by
//                  zero-copy frames in flight, which defer its releases;
//   SlabChain      in-order bytes received and not yet read.
// DescriptorRing holds one SentDescriptor per transmitted piece, in blocks
// of 64 from the stack's DescriptorPool.
//
// A broken invariant (a copy through a slab that was never reserved, an
// unpin without a pin) throws std::logic_error naming it.

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

namespace quarn::netstack {

inline constexpr std::uint64_t kSlabSize = 32'768;
inline constexpr unsigned kSlabShift = 15;

using Slab = std::unique_ptr<std::uint8_t[]>;

class SlabPool {
 public:
  // A pool holding `initial` zero-filled slabs, which is also its low-water
  // mark.
  static std::shared_ptr<SlabPool> create(std::size_t initial);

  Slab take();
  void release(Slab slab);
  // From now on released slabs are freed; the cached ones are freed now.
  void close();
  // Keeps max(low water, cached / 2) when more than the low-water mark is
  // cached; frees the rest.
  void reclaim();
  // Frees every cached slab above the low-water mark.
  void trim_to_low_water();
  std::size_t cached() const;
  std::size_t low_water() const noexcept { return low_water_; }
  std::int32_t outstanding() const noexcept { return outstanding_.load(); }

 private:
  explicit SlabPool(std::size_t low_water) : low_water_(low_water) {}
  mutable std::mutex mutex_;
  std::vector<Slab> free_;
  bool closed_ = false;
  const std::size_t low_water_;
  std::atomic<std::int32_t> outstanding_{0};
};

// A growable ring of optional slabs: slab n lives in slot n % size.
struct SlotRing {
  std::vector<Slab> slots;
  Slab& at(std::uint64_t slab) { return slots[slab % slots.size()]; }
  // Whether slab `slab` is held, `first_live` being the ring's first slab.
  bool holds(std::uint64_t first_live, std::uint64_t slab) {
    return !slots.empty() && slab >= first_live && slab - first_live < slots.size() && at(slab) != nullptr;
  }
  // Makes room for slabs first_live..last_needed (growing towards `limit`,
  // which a larger need still exceeds).
  void ensure(std::uint64_t first_live, std::uint32_t limit, std::uint64_t last_needed);
};

class TransmitStore {
 public:
  static constexpr std::uint32_t kSlotLimit = 65;
  explicit TransmitStore(std::shared_ptr<SlabPool> pool) : pool_(std::move(pool)) {}
  ~TransmitStore();

  void reserve(std::uint64_t start, std::uint64_t length);
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  void copy_out(std::uint64_t offset, std::uint64_t length, std::vector<std::uint8_t>& out);
  // copy_out into a buffer of exactly the range's length.
  void copy_into(std::uint64_t offset, std::span<std::uint8_t> out);
  void shrink_reserve(std::uint64_t length);
  void release_below(std::uint64_t offset);
  void release_drained(std::uint64_t offset);
  void pin();
  void unpin();
  // Zero-copy: [offset, offset + length) as at most four pieces of slab
  // memory, the store pinned; false (nothing pinned) when the range starts
  // below the first live slab, reaches a missing slab or needs more pieces.
  bool pin_pieces(std::uint64_t offset, std::uint64_t length, std::array<std::span<const std::uint8_t>, 4>& pieces,
                  std::size_t& count);
  // Writable memory of a reserved range [offset, offset + length), as runs
  // of slab memory into `out` (as many as fit); the number of runs.
  std::size_t writable_runs(std::uint64_t offset, std::uint64_t length, std::span<iovec> out);
  // Teardown: everything is released now, or with the last pin.
  void request_reset();

  std::uint32_t slabs_held() const;
  std::uint64_t reserved_end() const;

 private:
  void release_slab_locked(std::uint64_t slab);
  void release_below_locked(std::uint64_t offset);
  void release_drained_locked(std::uint64_t offset);
  void release_all_locked();

  std::shared_ptr<SlabPool> pool_;
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> deferred_below_;
  std::optional<std::uint64_t> deferred_drain_;
  SlotRing ring_;
  std::uint64_t first_live_ = 0;
  std::uint64_t reserved_end_ = 0;
  std::uint32_t slabs_held_ = 0;
  std::uint32_t pins_ = 0;
  bool reset_requested_ = false;
};

class SlabChain {
 public:
  static constexpr std::uint32_t kSlotLimit = 129;
  explicit SlabChain(std::shared_ptr<SlabPool> pool) : pool_(std::move(pool)) {}
  ~SlabChain();

  void reserve(std::uint64_t start, std::uint64_t length);
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out);
  // Releases slabs first..last (inclusive).
  void release_range(std::uint64_t first, std::uint64_t last);
  // Releases every slab wholly below `offset`.
  void release_below(std::uint64_t offset);
  // Releases every slab below and holding `offset`: nothing is held after.
  void release_through(std::uint64_t offset);
  void release_all();
  // [offset, offset + length) as at most `max` pieces of slab memory
  // (fewer bytes when they do not reach); returns the bytes covered.
  std::uint64_t slices(std::uint64_t offset, std::uint64_t length, std::size_t max,
                       std::vector<std::span<const std::uint8_t>>& out);
  std::int32_t slabs_held() const noexcept { return slabs_held_.load(); }

 private:
  std::shared_ptr<SlabPool> pool_;
  mutable std::shared_mutex lock_;
  SlotRing ring_;
  std::uint64_t first_live_ = 0;
  std::atomic<std::int32_t> slabs_held_{0};
};

// ---- sent descriptors ------------------------------------------------------------

struct SentDescriptor {
  std::uint64_t end = 0;
  std::uint32_t word = 0;
  std::uint8_t flags = 0;
};

class DescriptorPool {
 public:
  static constexpr std::size_t kPerBlock = 64;
  using Block = std::array<SentDescriptor, kPerBlock>;

  static std::shared_ptr<DescriptorPool> create(std::size_t low_water);
  std::unique_ptr<Block> take();
  void release(std::unique_ptr<Block> block);
  void reclaim();
  // Frees every cached buffer above the low-water mark.
  void trim_to_low_water();
  std::size_t cached() const;

 private:
  explicit DescriptorPool(std::size_t low_water) : low_water_(low_water) {}
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Block>> free_;
  const std::size_t low_water_;
};

class DescriptorRing {
 public:
  static constexpr std::uint32_t kBlocks = 32;
  static constexpr std::uint32_t kCapacity = kBlocks * DescriptorPool::kPerBlock;

  explicit DescriptorRing(std::shared_ptr<DescriptorPool> pool) : pool_(std::move(pool)) {}
  ~DescriptorRing() { release(); }

  // False when full, or when the block the tail enters was not released yet.
  bool store(const SentDescriptor& d);
  // Consumer side: the descriptor at `index`, advancing the head, and
  // returning a block to the pool once the head has left it.
  const SentDescriptor& at(std::uint32_t index) const;
  void advance_head(std::uint32_t count);
  // Returns every block to the pool and empties the ring.
  void release();

  std::uint32_t head() const noexcept { return head_.load(); }
  std::uint32_t tail() const noexcept { return tail_.load(); }
  std::uint32_t blocks_held() const noexcept { return blocks_held_.load(); }

 private:
  std::shared_ptr<DescriptorPool> pool_;
  std::array<std::atomic<DescriptorPool::Block*>, kBlocks> blocks_{};
  std::mutex consumer_;
  std::atomic<std::uint32_t> head_{0};
  std::atomic<std::uint32_t> tail_{0};
  std::atomic<std::uint32_t> blocks_held_{0};
};

}  // namespace quarn::netstack
