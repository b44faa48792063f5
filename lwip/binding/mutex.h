#pragma once
// The shard lock: a one-byte lock that spins, then yields, then parks the
// waiting thread in an address-keyed FIFO table (std::atomic::wait wakes in
// no particular order). Every call into one lwIP shard holds that shard's
// lock; no thread holds two.
//
// States: 0 unlocked, 1 locked, 2 locked with threads possibly parked (the
// next unlock wakes the one that parked first). With lock statistics on,
// every acquisition is counted, and its wait and hold times are added, under
// one of seven call sites (process-wide, shared by all shards).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace quarn::lwip {

// The lock's error value; no operation of the binding produces it today.
struct AtomicMutexErr {};

enum class LockSite : std::uint8_t { Other = 0, Input, Timer, Read, Write, Flush, Retry };

namespace lock_stats {

inline constexpr std::size_t kSites = 7;

struct Site {
  std::atomic<std::uint64_t> acquisitions{0};
  std::atomic<std::uint64_t> hold_ns{0};
  std::atomic<std::uint64_t> wait_ns{0};
};

// Switched on by QUARN_LWIP_LOCK_STATS at a stack build; never off again.
extern std::atomic<std::uint8_t> ENABLED;
extern std::array<Site, kSites> SITES;

// "other", "input", "timer", "read", "write", "flush", "retry".
std::string_view label(std::size_t site) noexcept;

struct Snapshot {
  std::uint64_t acquisitions = 0;
  std::uint64_t hold_ns = 0;
  std::uint64_t wait_ns = 0;
};
// Reads and resets every site (each counter swapped to zero).
std::array<Snapshot, kSites> take() noexcept;

}  // namespace lock_stats

// Whether waiters park after spinning and yielding (on unless
// QUARN_LWIP_LOCK_PARK is "0").
extern std::atomic<std::uint8_t> PARK_ENABLED;

class AtomicMutex;

// Nanoseconds of the raw monotonic clock.
std::uint64_t raw_clock_ns() noexcept;

class [[nodiscard]] AtomicMutexGuard {
 public:
  AtomicMutexGuard(AtomicMutexGuard&& o) noexcept
      : acquired_ns_(o.acquired_ns_), site_(o.site_), lock_(std::exchange(o.lock_, nullptr)) {}
  AtomicMutexGuard& operator=(AtomicMutexGuard&&) = delete;
  ~AtomicMutexGuard() { unlock(); }

  // Releases early; the guard then does nothing more.
  void unlock() noexcept;

 private:
  friend class AtomicMutex;
  AtomicMutexGuard(AtomicMutex* lock, std::uint8_t site, std::uint64_t acquired_ns) noexcept
      : acquired_ns_(acquired_ns), site_(site), lock_(lock) {}

  std::uint64_t acquired_ns_;  // 0: taken without statistics
  std::uint8_t site_;
  AtomicMutex* lock_;
};

class AtomicMutex {
 public:
  constexpr AtomicMutex() noexcept = default;
  AtomicMutex(const AtomicMutex&) = delete;
  AtomicMutex& operator=(const AtomicMutex&) = delete;

  // Acquires; never fails, never times out.
  AtomicMutexGuard lock(LockSite site) noexcept;
  // The slow path after a failed first attempt; the guard records nothing.
  AtomicMutexGuard lock_contended() noexcept;

  std::uint8_t state() const noexcept { return state_.load(std::memory_order_relaxed); }

 private:
  friend class AtomicMutexGuard;
  void acquire_contended() noexcept;
  void release() noexcept;

  std::atomic<std::uint8_t> state_{0};
};

// The parking table, for tests: threads parked on `address` now, and the
// parks since start.
std::size_t parked_on(const void* address) noexcept;
std::uint64_t parks_total() noexcept;

}  // namespace quarn::lwip
