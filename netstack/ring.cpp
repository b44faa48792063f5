/*
 * Maps 64-bit byte offsets onto rings of recycled slabs, and sent descriptors onto a ring of
 * recycled blocks. A range is reserved first, which pulls slabs from the shared pool into ring
 * slots; copies then walk it slab by slab and throw on a slab that is not held. Releasing hands
 * slabs back and moves first_live_ up, so the same slots serve later offsets. The stores call the
 * pool while holding their own lock, so the order is store lock first, pool mutex second.
 * Descriptors go from one producer to a consumer through atomic head and tail counters, with
 * blocks borrowed from their own pool in the same way.
 */
#include "netstack/ring.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace quarn::netstack {

namespace {

// The trailing () value-initialises the array, so a fresh slab is all zeros.
Slab new_slab() { return Slab(new std::uint8_t[kSlabSize]()); }

std::uint64_t slab_of(std::uint64_t offset) { return offset >> kSlabShift; }

// Walks [offset, offset + length) slab by slab: fn(slab, position, piece).
template <class Fn>
void for_each_piece(std::uint64_t offset, std::uint64_t length, Fn&& fn) {
  // Offset 32,000 with length 2,000 gives two calls: slab 0, pos 32,000, done 0, piece 768; then
  // slab 1, pos 0, done 768, piece 1,232. A zero length makes no call.
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t at = offset + done;
    const std::uint64_t pos = at & (kSlabSize - 1);
    const std::uint64_t piece = std::min(kSlabSize - pos, length - done);
    fn(slab_of(at), pos, done, piece);
    done += piece;
  }
}

// Keeps max(low water, cached / 2) of a cache above its low-water mark; the
// rest is handed back to be freed outside the caller's lock.
template <class T>
std::vector<T> trim_cache(std::vector<T>& cache, std::size_t low_water, bool halve = true) {
  std::vector<T> gone;
  if (cache.size() <= low_water) return gone;
  // With a low water of 8, 40 cached entries shrink to 20 and 12 shrink to 8, so repeated calls
  // step down towards the mark. With halve false, both go straight to 8.
  const std::size_t keep = halve ? std::max(low_water, cache.size() / 2) : low_water;
  std::move(cache.begin() + static_cast<std::ptrdiff_t>(keep), cache.end(), std::back_inserter(gone));
  cache.resize(keep);
  return gone;
}

}  // namespace

// ---- SlabPool ------------------------------------------------------------------------

std::shared_ptr<SlabPool> SlabPool::create(std::size_t initial) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<SlabPool> p(new SlabPool(initial));
  p->free_.reserve(initial);
  for (std::size_t i = 0; i < initial; ++i) p->free_.push_back(new_slab());
  return p;
}

// Reuses the slab returned last, or allocates one after the mutex is dropped so that other threads
// do not wait for the allocation. A recycled slab keeps its old bytes; just a newly allocated one
// is zeroed.
Slab SlabPool::take() {
  Slab s;
  {
    std::lock_guard g(mutex_);
    if (!free_.empty()) {
      s = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!s) s = new_slab();
  outstanding_.fetch_add(1, std::memory_order_relaxed);
  return s;
}

void SlabPool::release(Slab slab) {
  if (!slab) return;
  {
    std::lock_guard g(mutex_);
    // Once the pool is closed the slab stays in the parameter and is freed when the call returns,
    // after the mutex is unlocked. It still counts as returned below.
    if (!closed_) free_.push_back(std::move(slab));
  }
  outstanding_.fetch_sub(1, std::memory_order_relaxed);
}

void SlabPool::close() {
  // Declared before the guard, so it is destroyed after the guard: the slabs are freed with the
  // mutex already unlocked. The trim methods of both pools rely on the same order.
  std::vector<Slab> gone;
  std::lock_guard g(mutex_);
  closed_ = true;
  gone.swap(free_);
}

void SlabPool::reclaim() {
  std::vector<Slab> gone;
  std::lock_guard g(mutex_);
  gone = trim_cache(free_, low_water_);
}

void SlabPool::trim_to_low_water() {
  std::vector<Slab> gone;
  std::lock_guard g(mutex_);
  gone = trim_cache(free_, low_water_, false);
}

std::size_t SlabPool::cached() const {
  std::lock_guard g(mutex_);
  return free_.size();
}

void SlotRing::ensure(std::uint64_t first_live, std::uint32_t limit, std::uint64_t last_needed) {
  const std::uint64_t needed = last_needed + 1 - first_live;
  if (slots.size() >= needed) return;
  // Doubles from a minimum of 4, capped by the limit, but a larger need wins. With limit 65, 4
  // slots and a need of 5 give 8; 64 slots and a need of 65 give 65, not 128.
  const std::uint64_t doubled = std::max<std::uint64_t>(4, 2 * slots.size());
  const std::uint64_t size = std::max<std::uint64_t>(needed, std::min<std::uint64_t>(limit, doubled));
  std::vector<Slab> grown(size);
  // A slab's slot depends on the ring size, so each one must be rehomed: slab 5 sits in slot 1 of
  // 4 and moves to slot 5 of 8. Just the owning pointers move, so addresses of slab memory handed
  // out earlier stay the same. For an empty ring the loop does not run, which avoids a modulo by
  // zero.
  for (std::uint64_t n = first_live; n < first_live + slots.size(); ++n) {
    Slab& s = slots[n % slots.size()];
    if (s) grown[n % size] = std::move(s);
  }
  slots.swap(grown);
}

// ---- TransmitStore ------------------------------------------------------------------------

TransmitStore::~TransmitStore() {
  std::lock_guard g(mutex_);
  release_all_locked();
}

// The caller holds mutex_ and passes a slab inside the ring's current window, because the slot is
// found by modulo alone. An empty ring returns early, since at() would divide by zero. Moving from
// the slot leaves it null, so releasing twice does no harm to the count.
void TransmitStore::release_slab_locked(std::uint64_t slab) {
  if (ring_.slots.empty()) return;
  Slab& s = ring_.at(slab);
  if (!s) return;
  pool_->release(std::move(s));
  --slabs_held_;
}

void TransmitStore::reserve(std::uint64_t start, std::uint64_t length) {
  // An empty range has no last byte; start + length - 1 would wrap at offset 0.
  if (length == 0) return;
  std::lock_guard g(mutex_);
  const std::uint64_t last = slab_of(start + length - 1);
  ring_.ensure(first_live_, kSlotLimit, last);
  for (std::uint64_t n = slab_of(start); n <= last; ++n) {
    Slab& s = ring_.at(n);
    // A slab shared with an earlier reservation is already present and keeps its bytes.
    if (!s) {
      s = pool_->take();
      ++slabs_held_;
    }
  }
  reserved_end_ = start + length;
}

void TransmitStore::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::lock_guard g(mutex_);
  for_each_piece(offset, bytes.size(), [&](std::uint64_t slab, std::uint64_t pos, std::uint64_t done, std::uint64_t n) {
    // The check runs for each piece, so pieces before the missing slab have already been copied
    // when this throws.
    if (!ring_.holds(first_live_, slab)) throw std::logic_error("transmit store: write_at into an unreserved slab");
    std::memcpy(ring_.at(slab).get() + pos, bytes.data() + done, n);
  });
}

void TransmitStore::copy_out(std::uint64_t offset, std::uint64_t length, std::vector<std::uint8_t>& out) {
  std::lock_guard g(mutex_);
  for_each_piece(offset, length, [&](std::uint64_t slab, std::uint64_t pos, std::uint64_t, std::uint64_t n) {
    if (!ring_.holds(first_live_, slab)) throw std::logic_error("transmit store: copy_out from an unreserved slab");
    const std::uint8_t* p = ring_.at(slab).get() + pos;
    out.insert(out.end(), p, p + n);
  });
}

void TransmitStore::copy_into(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::lock_guard g(mutex_);
  for_each_piece(offset, out.size(), [&](std::uint64_t slab, std::uint64_t pos, std::uint64_t done, std::uint64_t n) {
    if (!ring_.holds(first_live_, slab)) throw std::logic_error("transmit store: copy_out from an unreserved slab");
    std::memcpy(out.data() + done, ring_.at(slab).get() + pos, n);
  });
}

void TransmitStore::shrink_reserve(std::uint64_t length) {
  std::lock_guard g(mutex_);
  if (length >= reserved_end_) return;
  // Rounds up so that the slab holding byte length - 1 is kept. Shrinking from 100,000 to 40,000
  // gives first = 2: slabs 2 and 3 go, while slab 1, which still holds bytes up to 40,000, stays.
  const std::uint64_t first = (length + kSlabSize - 1) >> kSlabShift;
  for (std::uint64_t n = first; n <= slab_of(reserved_end_ - 1); ++n) release_slab_locked(n);
  reserved_end_ = length;
}

// Frees the slabs that lie wholly below offset: for 70,000 the target is 2, so slabs 0 and 1 go
// and slab 2 stays. The walk stops after one turn of the ring, as further steps would land on
// slots already visited and could free slabs at or above the target. The max keeps first_live_
// from moving back.
void TransmitStore::release_below_locked(std::uint64_t offset) {
  const std::uint64_t target = slab_of(offset);
  const std::uint64_t turn = ring_.slots.size();
  for (std::uint64_t n = first_live_; n < target && n - first_live_ < turn; ++n) release_slab_locked(n);
  first_live_ = std::max(first_live_, target);
}

void TransmitStore::release_below(std::uint64_t offset) {
  std::lock_guard g(mutex_);
  if (pins_ > 0) {
    // Pinned pieces point straight into slab memory, so the release waits for the last unpin. The
    // highest offset covers all the lower ones, so one value is enough.
    deferred_below_ = std::max(deferred_below_.value_or(0), offset);
    return;
  }
  release_below_locked(offset);
}

// Does nothing while reserved bytes remain past offset. Otherwise the partly used slab holding
// offset goes too, while first_live_ stays on its number, so the next reserve there takes a new
// slab.
void TransmitStore::release_drained_locked(std::uint64_t offset) {
  if (offset < reserved_end_) return;
  release_below_locked(offset);
  release_slab_locked(slab_of(offset));
}

void TransmitStore::release_drained(std::uint64_t offset) {
  std::lock_guard g(mutex_);
  if (pins_ > 0) {
    deferred_drain_ = std::max(deferred_drain_.value_or(0), offset);
    return;
  }
  release_drained_locked(offset);
}

void TransmitStore::pin() {
  std::lock_guard g(mutex_);
  ++pins_;
}

// Takes no pin: the runs outlive the lock, but are usable just as long as their slabs stay
// reserved. When out is full the remaining pieces are skipped, so the runs cover a leading part of
// the range.
std::size_t TransmitStore::writable_runs(std::uint64_t offset, std::uint64_t length, std::span<iovec> out) {
  std::lock_guard g(mutex_);
  std::size_t n = 0;
  for_each_piece(offset, length, [&](std::uint64_t slab, std::uint64_t pos, std::uint64_t, std::uint64_t len) {
    if (n == out.size()) return;
    if (!ring_.holds(first_live_, slab)) throw std::logic_error("transmit store: writable_runs over an unreserved slab");
    out[n++] = iovec{ring_.at(slab).get() + pos, static_cast<std::size_t>(len)};
  });
  return n;
}

// Collects the pieces first and pins at the end, so a failure leaves pins_ untouched and count at
// 0. Offset 32,000 with length 70,000 fits in four pieces (768, 32,768, 32,768 and 3,696); length
// 100,000 would need a fifth and fails. Each success must be matched by one unpin.
bool TransmitStore::pin_pieces(std::uint64_t offset, std::uint64_t length,
                               std::array<std::span<const std::uint8_t>, 4>& pieces, std::size_t& count) {
  std::lock_guard g(mutex_);
  count = 0;
  if (length == 0 || slab_of(offset) < first_live_) return false;
  bool ok = true;
  for_each_piece(offset, length, [&](std::uint64_t slab, std::uint64_t pos, std::uint64_t, std::uint64_t n) {
    if (!ok) return;
    if (count == pieces.size() || !ring_.holds(first_live_, slab)) {
      ok = false;
      return;
    }
    pieces[count++] = std::span<const std::uint8_t>(ring_.at(slab).get() + pos, n);
  });
  if (!ok) {
    count = 0;
    return false;
  }
  ++pins_;
  return true;
}

void TransmitStore::release_all_locked() {
  for (auto& s : ring_.slots) {
    if (s) {
      pool_->release(std::move(s));
      --slabs_held_;
    }
  }
}

void TransmitStore::unpin() {
  std::lock_guard g(mutex_);
  // Checked before the decrement, as the unsigned counter would otherwise wrap.
  if (pins_ == 0) throw std::logic_error("transmit store: unpin without a pin");
  if (--pins_ > 0) return;
  // A reset frees everything, so it replaces the deferred releases.
  if (reset_requested_) {
    deferred_below_.reset();
    deferred_drain_.reset();
    release_all_locked();
    return;
  }
  // The exchange empties the optional, so a later pin cycle does not replay an old offset. The
  // drain is tested against reserved_end_ as it is now: a reserve made while pinned can turn it
  // into a no-op.
  if (deferred_below_) release_below_locked(*std::exchange(deferred_below_, std::nullopt));
  if (deferred_drain_) release_drained_locked(*std::exchange(deferred_drain_, std::nullopt));
}

void TransmitStore::request_reset() {
  std::lock_guard g(mutex_);
  if (pins_ > 0) {
    reset_requested_ = true;
    return;
  }
  release_all_locked();
}

std::uint32_t TransmitStore::slabs_held() const {
  std::lock_guard g(mutex_);
  return slabs_held_;
}

std::uint64_t TransmitStore::reserved_end() const {
  std::lock_guard g(mutex_);
  return reserved_end_;
}

// ---- SlabChain ------------------------------------------------------------------------------

SlabChain::~SlabChain() {
  std::unique_lock g(lock_);
  for (auto& s : ring_.slots) {
    if (s) pool_->release(std::move(s));
  }
}

void SlabChain::reserve(std::uint64_t start, std::uint64_t length) {
  if (length == 0) return;
  const std::uint64_t first = slab_of(start);
  const std::uint64_t last = slab_of(start + length - 1);
  {
    std::shared_lock g(lock_);
    // The empty test comes first because at() takes a modulo by the slot count.
    bool present = !ring_.slots.empty() && first >= first_live_ && last - first_live_ < ring_.slots.size();
    for (std::uint64_t n = first; present && n <= last; ++n) present = ring_.at(n) != nullptr;
    if (present) return;
  }
  // The shared lock was dropped in between, so another thread may have reserved some of these
  // slabs. The exclusive pass therefore tests each slot again before taking one. It must be
  // exclusive, since ensure may replace the slot vector under readers.
  std::unique_lock g(lock_);
  ring_.ensure(first_live_, kSlotLimit, last);
  for (std::uint64_t n = first; n <= last; ++n) {
    Slab& s = ring_.at(n);
    if (!s) {
      s = pool_->take();
      slabs_held_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void SlabChain::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Shared mode guards the slot table, not the bytes: copies may run side by side, so callers must
  // keep a write from overlapping another write or a read.
  std::shared_lock g(lock_);
  for_each_piece(offset, bytes.size(), [&](std::uint64_t slab, std::uint64_t pos, std::uint64_t done, std::uint64_t n) {
    if (!ring_.holds(first_live_, slab)) throw std::logic_error("slab chain: write_at into an unreserved slab");
    std::memcpy(ring_.at(slab).get() + pos, bytes.data() + done, n);
  });
}

void SlabChain::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::shared_lock g(lock_);
  for_each_piece(offset, out.size(), [&](std::uint64_t slab, std::uint64_t pos, std::uint64_t done, std::uint64_t n) {
    if (!ring_.holds(first_live_, slab)) throw std::logic_error("slab chain: read_at from an unreserved slab");
    std::memcpy(out.data() + done, ring_.at(slab).get() + pos, n);
  });
}

void SlabChain::release_range(std::uint64_t first, std::uint64_t last) {
  std::unique_lock g(lock_);
  if (ring_.slots.empty()) return;
  for (std::uint64_t n = first; n <= last && n - first < ring_.slots.size(); ++n) {
    Slab& s = ring_.at(n);
    if (s) {
      pool_->release(std::move(s));
      slabs_held_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  first_live_ = std::max(first_live_, last + 1);
}

void SlabChain::release_below(std::uint64_t offset) {
  const std::uint64_t target = slab_of(offset);
  {
    std::shared_lock g(lock_);
    // With no whole slab to free there is nothing to do. Past this test target is at least 1, so
    // target - 1 cannot wrap.
    if (target <= first_live_) return;
  }
  release_range(first_live_, target - 1);
}

void SlabChain::release_through(std::uint64_t offset) {
  release_range(first_live_, slab_of(offset));
  // The next byte lives in the slab just released: it stays the first live one.
  std::unique_lock g(lock_);
  // For offset 40,000 the range release leaves first_live_ at 2. Were it left there, holds() would
  // reject slab 1 and the next write at 40,000 would throw.
  first_live_ = slab_of(offset);
}

void SlabChain::release_all() {
  std::unique_lock g(lock_);
  for (auto& s : ring_.slots) {
    if (s) {
      pool_->release(std::move(s));
      slabs_held_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

std::uint64_t SlabChain::slices(std::uint64_t offset, std::uint64_t length, std::size_t max,
                                std::vector<std::span<const std::uint8_t>>& out) {
  std::shared_lock g(lock_);
  std::uint64_t covered = 0;
  for_each_piece(offset, length, [&](std::uint64_t slab, std::uint64_t pos, std::uint64_t, std::uint64_t n) {
    // Entries already in out count towards max. Once it is reached the later pieces are skipped
    // too, so covered is an unbroken run from offset. The spans are views, valid while their slabs
    // stay held.
    if (out.size() >= max) return;
    if (!ring_.holds(first_live_, slab)) throw std::logic_error("slab chain: with_slices over an unreserved slab");
    out.emplace_back(ring_.at(slab).get() + pos, n);
    covered += n;
  });
  return covered;
}

// ---- descriptors -----------------------------------------------------------------------------

std::shared_ptr<DescriptorPool> DescriptorPool::create(std::size_t low_water) {
  return std::shared_ptr<DescriptorPool>(new DescriptorPool(low_water));
}

std::unique_ptr<DescriptorPool::Block> DescriptorPool::take() {
  {
    std::lock_guard g(mutex_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::make_unique<Block>();
}

void DescriptorPool::release(std::unique_ptr<Block> block) {
  if (!block) return;
  std::lock_guard g(mutex_);
  free_.push_back(std::move(block));
}

void DescriptorPool::reclaim() {
  std::vector<std::unique_ptr<Block>> gone;
  std::lock_guard g(mutex_);
  gone = trim_cache(free_, low_water_);
}

void DescriptorPool::trim_to_low_water() {
  std::vector<std::unique_ptr<Block>> gone;
  std::lock_guard g(mutex_);
  gone = trim_cache(free_, low_water_, false);
}

std::size_t DescriptorPool::cached() const {
  std::lock_guard g(mutex_);
  return free_.size();
}

// Meant for one producer at a time, as tail_ is read and then stored without a compare. Positions
// are running counts, reduced only to find the place: 2,100 maps to block 0, slot 52.
bool DescriptorRing::store(const SentDescriptor& d) {
  const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
  // The acquire pairs with the release store in advance_head, so a producer that sees the new head
  // also sees the block pointers cleared before it.
  if (tail - head_.load(std::memory_order_acquire) >= kCapacity) return false;
  const std::uint32_t block = (tail / DescriptorPool::kPerBlock) % kBlocks;
  const std::uint32_t slot = tail % DescriptorPool::kPerBlock;
  DescriptorPool::Block* b = blocks_[block].load(std::memory_order_acquire);
  // Entering a block that is still set means the head has not left it since the last lap. With
  // head 10 and tail 2,048 just 2,038 entries are in use, yet block 0 still holds 10 to 63, so the
  // store is refused until the head reaches 64.
  if (slot == 0 && b != nullptr) return false;
  if (b == nullptr) {
    // The atomic slot now owns the block as a raw pointer, until advance_head or release wraps it
    // again.
    b = pool_->take().release();
    blocks_[block].store(b, std::memory_order_release);
    blocks_held_.fetch_add(1, std::memory_order_relaxed);
  }
  (*b)[slot] = d;
  // Published last: a consumer that reads this tail finds the descriptor fully written.
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

// Does no range check, so index must lie between head and tail; elsewhere the block may be null.
// The reference is good until the head leaves that block.
const SentDescriptor& DescriptorRing::at(std::uint32_t index) const {
  const auto* b = blocks_[(index / DescriptorPool::kPerBlock) % kBlocks].load(std::memory_order_acquire);
  return (*b)[index % DescriptorPool::kPerBlock];
}

void DescriptorRing::advance_head(std::uint32_t count) {
  std::lock_guard g(consumer_);
  const std::uint32_t old = head_.load(std::memory_order_relaxed);
  const std::uint32_t now = old + count;
  // Returns the blocks the head leaves completely: from 60, a count of 10 moves to 70 and returns
  // block 0, while a count of 3 returns none. The caller must not pass the tail.
  for (std::uint32_t i = old / DescriptorPool::kPerBlock; i < now / DescriptorPool::kPerBlock; ++i) {
    auto* b = blocks_[i % kBlocks].exchange(nullptr, std::memory_order_acq_rel);
    if (b != nullptr) {
      pool_->release(std::unique_ptr<DescriptorPool::Block>(b));
      blocks_held_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  head_.store(now, std::memory_order_release);
}

void DescriptorRing::release() {
  if (blocks_held_.load(std::memory_order_acquire) == 0) return;
  for (auto& slot : blocks_) {
    // The exchange gives each pointer to a single caller, so a block goes back to the pool once.
    auto* b = slot.exchange(nullptr, std::memory_order_acq_rel);
    if (b != nullptr) {
      pool_->release(std::unique_ptr<DescriptorPool::Block>(b));
      blocks_held_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  head_.store(0);
  tail_.store(0);
  std::lock_guard g(consumer_);
}

}  // namespace quarn::netstack
