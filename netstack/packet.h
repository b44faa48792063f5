#pragma once
// Packet: one IPv4 or IPv6 packet without a link-layer header, in a shared,
// immutable, reference-counted buffer. Copying a Packet copies a reference;
// the buffer goes with the last reference, on whichever thread drops it:
// back into its PacketPool when it came from one (so a busy stack reuses
// buffers instead of allocating per packet), freed otherwise.
// PacketBuffer is the writable buffer a packet is built in (one
// allocation, or none when a pool has one cached), frozen into a Packet
// once written.
//
// PacketPool: a bounded lock-free cache of buffers shared by any number of
// threads, with counters; every pool is listed (weakly) in a process-wide
// registry for statistics.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace quarn::netstack {

class PacketPool;
class PacketBuffer;

namespace packet_detail {

// One buffer: this header, then `capacity` bytes.
struct Block {
  std::atomic<std::uint32_t> refs{1};
  // The cut size of a TCP super-segment the buffer holds (its transport
  // checksum then partial, for the device to finish), 0 for a plain packet.
  std::uint16_t gso_size = 0;
  std::size_t capacity = 0;
  std::shared_ptr<PacketPool> pool;  // where the block returns; empty while cached

  std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

Block* allocate_block(std::size_t capacity);
void free_block(Block* b) noexcept;
// Drops one reference; the last one hands the block back to its pool or
// frees it.
void release_block(Block* b) noexcept;

}  // namespace packet_detail

class Packet {
 public:
  Packet() noexcept = default;
  Packet(const Packet& o) noexcept : block_(o.block_), size_(o.size_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Packet(Packet&& o) noexcept : block_(std::exchange(o.block_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Packet& operator=(Packet o) noexcept {
    std::swap(block_, o.block_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~Packet() {
    if (block_) packet_detail::release_block(block_);
  }

  // A packet holding a copy of `bytes`.
  static Packet copy_of(std::span<const std::uint8_t> bytes);

  // The buffer as writable again: taken over without a copy when this is
  // its only reference, a copy of the bytes otherwise. The packet is empty
  // afterwards; its size() bytes lead the buffer.
  PacketBuffer into_buffer() &&;

  std::span<const std::uint8_t> bytes() const noexcept { return {data(), size_}; }
  const std::uint8_t* data() const noexcept { return block_ ? block_->data() : nullptr; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  explicit operator bool() const noexcept { return block_ != nullptr; }
  // Non-zero for a TCP super-segment: the payload size of each frame the
  // device cuts it into.
  std::uint16_t gso_size() const noexcept { return block_ ? block_->gso_size : 0; }

 private:
  friend class PacketBuffer;
  Packet(packet_detail::Block* b, std::size_t n) noexcept : block_(b), size_(n) {}

  packet_detail::Block* block_ = nullptr;
  std::size_t size_ = 0;
};

class PacketBuffer {
 public:
  friend class Packet;
  // Room for `capacity` bytes, not initialised, outside any pool.
  explicit PacketBuffer(std::size_t capacity) : block_(packet_detail::allocate_block(capacity)) {}
  PacketBuffer(PacketBuffer&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  PacketBuffer& operator=(PacketBuffer o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~PacketBuffer() {
    if (block_) packet_detail::release_block(block_);
  }

  std::span<std::uint8_t> bytes() noexcept { return {data(), capacity()}; }
  std::uint8_t* data() noexcept { return block_ ? block_->data() : nullptr; }
  std::size_t capacity() const noexcept { return block_ ? block_->capacity : 0; }

  // The first `size` bytes (at most the capacity) as a packet, a TCP
  // super-segment cut at `gso_size` when that is non-zero; the buffer is
  // empty afterwards.
  Packet freeze(std::size_t size, std::uint16_t gso_size = 0) && noexcept {
    const std::size_t n = size < capacity() ? size : capacity();
    if (block_) block_->gso_size = gso_size;
    return Packet(std::exchange(block_, nullptr), n);
  }

 private:
  friend class PacketPool;
  explicit PacketBuffer(packet_detail::Block* b) noexcept : block_(b) {}

  packet_detail::Block* block_ = nullptr;
};

inline PacketBuffer Packet::into_buffer() && {
  if (block_ == nullptr) return PacketBuffer(std::size_t{0});
  // The one reference is ours: nobody can take another one meanwhile.
  if (block_->refs.load(std::memory_order_acquire) == 1) {
    size_ = 0;
    return PacketBuffer(std::exchange(block_, nullptr));
  }
  PacketBuffer b(size_);
  if (size_ != 0) std::memcpy(b.data(), data(), size_);
  *this = Packet();
  return b;
}

inline Packet Packet::copy_of(std::span<const std::uint8_t> bytes) {
  PacketBuffer b(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
  return std::move(b).freeze(bytes.size());
}

// ---- pool -----------------------------------------------------------------------

struct PacketPoolStats {
  std::uint64_t pools = 0;
  std::uint64_t cached = 0;
  std::uint64_t cached_bytes = 0;
  std::uint64_t allocated = 0;
  std::uint64_t reused = 0;
  std::uint64_t returned = 0;
  std::uint64_t discarded = 0;
};

class PacketPool : public std::enable_shared_from_this<PacketPool> {
 public:
  // A pool caching up to `cache_count` buffers of at most `max_capacity`
  // bytes each; listed in the registry. Both must be non-zero
  // (std::invalid_argument otherwise).
  static std::shared_ptr<PacketPool> create(std::size_t cache_count, std::size_t max_capacity);
  ~PacketPool();
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  // An empty buffer of at least `size` bytes: a cached one when there is
  // one (grown to `size` if smaller), a new one otherwise.
  PacketBuffer acquire(std::size_t size);

  std::size_t max_capacity() const noexcept { return max_capacity_; }
  std::size_t cache_count() const noexcept { return slots_.size(); }
  std::size_t cached() const noexcept;
  PacketPoolStats stats() const noexcept;

  // Takes a block whose last reference went (packet_detail only).
  void give_back(packet_detail::Block* b) noexcept;

 private:
  struct Slot {
    std::atomic<std::size_t> sequence;
    packet_detail::Block* block = nullptr;
  };
  PacketPool(std::size_t cache_count, std::size_t max_capacity);
  bool push(packet_detail::Block* b) noexcept;
  packet_detail::Block* pop() noexcept;

  std::vector<Slot> slots_;
  const std::size_t mask_;
  std::size_t bound_ = 0;
  const std::size_t max_capacity_;
  alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
  alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
  std::atomic<std::uint64_t> allocated_{0};
  std::atomic<std::uint64_t> reused_{0};
  std::atomic<std::uint64_t> returned_{0};
  std::atomic<std::uint64_t> discarded_{0};
  std::atomic<std::uint64_t> cached_bytes_{0};
  std::atomic<std::int64_t> cached_count_{0};
};

// Sums over every live pool of the process (dead registry entries are
// dropped on the way).
PacketPoolStats packet_pool_runtime_stats();

}  // namespace quarn::netstack
