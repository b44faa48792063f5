#include "lwip/binding/mutex.h"

#include <sched.h>
#include <time.h>

#include <mutex>

namespace quarn::lwip {

namespace lock_stats {

std::atomic<std::uint8_t> ENABLED{0};
std::array<Site, kSites> SITES;

std::string_view label(std::size_t site) noexcept {
  static constexpr std::string_view kLabels[kSites] = {"other", "input", "timer", "read",
                                                       "write", "flush", "retry"};
  return site < kSites ? kLabels[site] : std::string_view("?");
}

std::array<Snapshot, kSites> take() noexcept {
  std::array<Snapshot, kSites> out;
  for (std::size_t i = 0; i < kSites; ++i) {
    out[i].acquisitions = SITES[i].acquisitions.exchange(0, std::memory_order_relaxed);
    out[i].hold_ns = SITES[i].hold_ns.exchange(0, std::memory_order_relaxed);
    out[i].wait_ns = SITES[i].wait_ns.exchange(0, std::memory_order_relaxed);
  }
  return out;
}

}  // namespace lock_stats

std::atomic<std::uint8_t> PARK_ENABLED{1};

std::uint64_t raw_clock_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

namespace {

// ---- parking table ---------------------------------------------------------
// Buckets chosen by a hash of the address, each a small lock and a FIFO of
// the threads parked on addresses of that bucket. A parker re-checks its
// condition under the bucket lock before it enqueues, so a wake-up that
// comes between the check and the sleep is never lost.

struct Waiter {
  const void* address = nullptr;
  Waiter* next = nullptr;
  std::atomic<std::uint32_t> woken{0};
};

struct alignas(64) Bucket {
  std::mutex mutex;
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
};

constexpr std::size_t kBuckets = 64;
Bucket g_buckets[kBuckets];
std::atomic<std::uint64_t> g_parks{0};

Bucket& bucket_of(const void* address) noexcept {
  auto a = reinterpret_cast<std::uintptr_t>(address);
  a ^= a >> 17;
  a *= 0x9E3779B97F4A7C15ull;
  return g_buckets[(a >> 32) % kBuckets];
}

// Parks the calling thread on `address` if `still_valid` holds under the
// bucket lock; returns once woken (or at once when it did not hold).
template <class Check>
void park(const void* address, Check&& still_valid) noexcept {
  Bucket& b = bucket_of(address);
  Waiter me;
  me.address = address;
  {
    std::lock_guard g(b.mutex);
    if (!still_valid()) return;
    if (b.tail != nullptr) {
      b.tail->next = &me;
    } else {
      b.head = &me;
    }
    b.tail = &me;
  }
  g_parks.fetch_add(1, std::memory_order_relaxed);
  while (me.woken.load(std::memory_order_acquire) == 0) me.woken.wait(0, std::memory_order_acquire);
  // The waker notifies under the bucket lock: once we hold it, it is done
  // with `me`, which then may go.
  std::lock_guard g(b.mutex);
}

void unpark_one(const void* address) noexcept {
  Bucket& b = bucket_of(address);
  std::lock_guard g(b.mutex);
  Waiter* prev = nullptr;
  for (Waiter* w = b.head; w != nullptr; prev = w, w = w->next) {
    if (w->address != address) continue;
    if (prev != nullptr) {
      prev->next = w->next;
    } else {
      b.head = w->next;
    }
    if (b.tail == w) b.tail = prev;
    w->woken.store(1, std::memory_order_release);
    w->woken.notify_one();
    return;
  }
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

std::size_t parked_on(const void* address) noexcept {
  Bucket& b = bucket_of(address);
  std::lock_guard g(b.mutex);
  std::size_t n = 0;
  for (Waiter* w = b.head; w != nullptr; w = w->next) n += w->address == address ? 1 : 0;
  return n;
}

std::uint64_t parks_total() noexcept { return g_parks.load(std::memory_order_relaxed); }

// ---- the lock ----------------------------------------------------------------

AtomicMutexGuard AtomicMutex::lock(LockSite site) noexcept {
  const bool stats = lock_stats::ENABLED.load(std::memory_order_relaxed) != 0;
  const std::uint64_t t0 = stats ? raw_clock_ns() : 0;
  std::uint8_t expected = 0;
  if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    acquire_contended();
  }
  const auto s = static_cast<std::uint8_t>(site);
  if (!stats) return AtomicMutexGuard(this, s, 0);
  std::uint64_t t1 = raw_clock_ns();
  auto& rec = lock_stats::SITES[s];
  rec.acquisitions.fetch_add(1, std::memory_order_relaxed);
  rec.wait_ns.fetch_add(t1 >= t0 ? t1 - t0 : 0, std::memory_order_relaxed);
  // 0 stands for "no statistics": a clock at 0 counts as 1 ns.
  return AtomicMutexGuard(this, s, t1 == 0 ? 1 : t1);
}

AtomicMutexGuard AtomicMutex::lock_contended() noexcept {
  acquire_contended();
  return AtomicMutexGuard(this, 0, 0);
}

void AtomicMutex::acquire_contended() noexcept {
  const bool park_on = PARK_ENABLED.load(std::memory_order_relaxed) != 0;
  unsigned counter = 0;
  std::uint8_t desired = 1;
  for (;;) {
    std::uint8_t seen = state_.load(std::memory_order_relaxed);
    if (seen == 0) {
      if (state_.compare_exchange_weak(seen, desired, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    ++counter;
    if (counter < 64) {
      cpu_relax();
      continue;
    }
    if (counter < 80 || !park_on) {
      ::sched_yield();
      continue;
    }
    if (seen == 1 && !state_.compare_exchange_strong(seen, 2, std::memory_order_relaxed, std::memory_order_relaxed)) {
      continue;
    }
    park(this, [this] { return state_.load(std::memory_order_relaxed) == 2; });
    // Others may still be parked: this thread holds the lock in state 2.
    counter = 64;
    desired = 2;
  }
}

void AtomicMutex::release() noexcept {
  if (state_.exchange(0, std::memory_order_release) == 2) unpark_one(this);
}

void AtomicMutexGuard::unlock() noexcept {
  if (lock_ == nullptr) return;
  if (acquired_ns_ != 0) {
    const std::uint64_t now = raw_clock_ns();
    if (site_ < lock_stats::kSites) {
      lock_stats::SITES[site_].hold_ns.fetch_add(now >= acquired_ns_ ? now - acquired_ns_ : 0,
                                                 std::memory_order_relaxed);
    }
  }
  std::exchange(lock_, nullptr)->release();
}

}  // namespace quarn::lwip
