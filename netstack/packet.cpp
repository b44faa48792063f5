#include "netstack/packet.h"

#include <mutex>
#include <stdexcept>

namespace quarn::netstack {

namespace packet_detail {

Block* allocate_block(std::size_t capacity) {
  void* mem = ::operator new(sizeof(Block) + capacity, std::align_val_t(alignof(Block)));
  auto* b = new (mem) Block;
  b->capacity = capacity;
  return b;
}

void free_block(Block* b) noexcept {
  b->~Block();
  ::operator delete(static_cast<void*>(b), std::align_val_t(alignof(Block)));
}

void release_block(Block* b) noexcept {
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::shared_ptr<PacketPool> pool = std::move(b->pool);
  if (pool) {
    pool->give_back(b);
  } else {
    free_block(b);
  }
}

}  // namespace packet_detail

namespace {

struct PoolRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<PacketPool>> pools;

  void prune_locked() {
    std::erase_if(pools, [](const std::weak_ptr<PacketPool>& w) { return w.expired(); });
  }
};

PoolRegistry& packet_pool_registry() {
  static PoolRegistry* r = new PoolRegistry;  // outlives pools dropped at exit
  return *r;
}

std::size_t round_up_pow2(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p < 2 ? 2 : p;
}

}  // namespace

PacketPool::PacketPool(std::size_t cache_count, std::size_t max_capacity)
    : slots_(round_up_pow2(cache_count)), mask_(slots_.size() - 1), max_capacity_(max_capacity) {
  for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
  // The ring is a power of two; the counted bound is the requested count.
  bound_ = cache_count;
}

std::shared_ptr<PacketPool> PacketPool::create(std::size_t cache_count, std::size_t max_capacity) {
  if (cache_count == 0) throw std::invalid_argument("packet pool must cache at least one buffer");
  if (max_capacity == 0) throw std::invalid_argument("packet pool capacity must be non-zero");
  std::shared_ptr<PacketPool> pool(new PacketPool(cache_count, max_capacity));
  auto& reg = packet_pool_registry();
  std::lock_guard g(reg.mutex);
  reg.prune_locked();
  reg.pools.push_back(pool);
  return pool;
}

PacketPool::~PacketPool() {
  while (packet_detail::Block* b = pop()) packet_detail::free_block(b);
}

// A bounded multi-producer multi-consumer ring (one sequence number per
// slot): push and pop each claim a position with one compare-and-swap.
bool PacketPool::push(packet_detail::Block* b) noexcept {
  if (cached_count_.fetch_add(1, std::memory_order_acq_rel) >= static_cast<std::int64_t>(bound_)) {
    cached_count_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& s = slots_[pos & mask_];
    const std::size_t seq = s.sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        s.block = b;
        s.sequence.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      cached_count_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    } else {
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
}

packet_detail::Block* PacketPool::pop() noexcept {
  std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& s = slots_[pos & mask_];
    const std::size_t seq = s.sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
    if (diff == 0) {
      if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        packet_detail::Block* b = s.block;
        s.block = nullptr;
        s.sequence.store(pos + mask_ + 1, std::memory_order_release);
        cached_count_.fetch_sub(1, std::memory_order_acq_rel);
        return b;
      }
    } else if (diff < 0) {
      return nullptr;
    } else {
      pos = dequeue_pos_.load(std::memory_order_relaxed);
    }
  }
}

PacketBuffer PacketPool::acquire(std::size_t size) {
  packet_detail::Block* b = pop();
  if (b != nullptr) {
    cached_bytes_.fetch_sub(b->capacity, std::memory_order_relaxed);
    reused_.fetch_add(1, std::memory_order_relaxed);
    if (b->capacity < size) {
      packet_detail::free_block(b);
      b = packet_detail::allocate_block(size);
    }
  } else {
    allocated_.fetch_add(1, std::memory_order_relaxed);
    b = packet_detail::allocate_block(size);
  }
  b->refs.store(1, std::memory_order_relaxed);
  b->pool = shared_from_this();
  return PacketBuffer(b);
}

void PacketPool::give_back(packet_detail::Block* b) noexcept {
  if (b->capacity > max_capacity_) {
    discarded_.fetch_add(1, std::memory_order_relaxed);
    packet_detail::free_block(b);
    return;
  }
  cached_bytes_.fetch_add(b->capacity, std::memory_order_relaxed);
  if (!push(b)) {
    cached_bytes_.fetch_sub(b->capacity, std::memory_order_relaxed);
    discarded_.fetch_add(1, std::memory_order_relaxed);
    packet_detail::free_block(b);
    return;
  }
  returned_.fetch_add(1, std::memory_order_relaxed);
}

std::size_t PacketPool::cached() const noexcept {
  const auto n = cached_count_.load(std::memory_order_acquire);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

PacketPoolStats PacketPool::stats() const noexcept {
  PacketPoolStats s;
  s.pools = 1;
  s.cached = cached();
  s.cached_bytes = cached_bytes_.load(std::memory_order_relaxed);
  s.allocated = allocated_.load(std::memory_order_relaxed);
  s.reused = reused_.load(std::memory_order_relaxed);
  s.returned = returned_.load(std::memory_order_relaxed);
  s.discarded = discarded_.load(std::memory_order_relaxed);
  return s;
}

PacketPoolStats packet_pool_runtime_stats() {
  std::vector<std::shared_ptr<PacketPool>> live;
  {
    auto& reg = packet_pool_registry();
    std::lock_guard g(reg.mutex);
    reg.prune_locked();
    for (const auto& w : reg.pools) {
      if (auto p = w.lock()) live.push_back(std::move(p));
    }
  }
  PacketPoolStats sum;
  for (const auto& p : live) {
    const auto s = p->stats();
    sum.pools += 1;
    sum.cached += s.cached;
    sum.cached_bytes += s.cached_bytes;
    sum.allocated += s.allocated;
    sum.reused += s.reused;
    sum.returned += s.returned;
    sum.discarded += s.discarded;
  }
  return sum;
}

}  // namespace quarn::netstack
