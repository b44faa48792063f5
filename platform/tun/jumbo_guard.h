#pragma once
// The long-frame guard every TUN writer asks before it writes. A frame of
// more than 4096 bytes (packet and its 4-byte header) needs a 16 KiB kernel
// cluster where the kernel keeps jumbo-cluster statistics; while fewer
// than 512 of those are free the guard tells writers to drop long frames
// rather than block. Frames of 4096 bytes or less are always allowed, at the
// cost of one comparison.
//
// The process guard is created on the first long frame. Linux keeps no
// jumbo-cluster statistics, so there it is unavailable: one INFO line, and
// every frame is allowed from then on. The statistics parser and the
// sampling logic are kept whole, over an injected sampler and clock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace quarn::platform {

inline constexpr std::size_t kLongFrameThreshold = 4096;
inline constexpr std::uint32_t kJumboReserve = 512;
inline constexpr std::uint64_t kJumboSampleIntervalNs = 500'000;
inline constexpr std::size_t kJumboStatsBuffer = 4096;
inline constexpr std::uint32_t kJumboCapacityDivisor = 24;

// Free jumbo clusters in a kernel mbuf statistics record (a u32 class count,
// 4 bytes of padding, then 136-byte class records: NUL-terminated name in the
// first 15 bytes, total at offset 20, free at offset 28, little-endian),
// counting the "16kcl" and "mbuf_16kcl" free lists and the headroom below
// `capacity`. Nothing when the record is shorter than 4 bytes, lists no
// class, lists more classes than it holds, or has no "16kcl" class.
std::optional<std::uint32_t> sample_jumbo_free(std::span<const std::uint8_t> stats, std::uint32_t capacity);

class JumboGuard {
 public:
  // Free clusters now, for the capacity; nothing when unreadable.
  using Sampler = std::function<std::optional<std::uint32_t>(std::uint32_t capacity)>;
  // Monotonic nanoseconds.
  using Clock = std::function<std::uint64_t()>;

  // The guard for a cluster count read from the kernel (nothing when it
  // could not be read): armed when a first sample succeeds, else nothing.
  // Logs which of the two it is.
  static std::unique_ptr<JumboGuard> create(std::optional<std::int64_t> clusters, Sampler sampler, Clock clock);

  // May a frame of `len` bytes (header included) be written now?
  bool allowed(std::size_t len);
  void count_drop() noexcept { dropped_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  bool under_pressure() const noexcept { return pressure_.load(std::memory_order_relaxed); }
  std::uint32_t capacity() const noexcept { return capacity_; }
  std::uint64_t samples() const noexcept { return samples_.load(std::memory_order_relaxed); }

 private:
  JumboGuard(std::uint32_t capacity, Sampler sampler, Clock clock);

  Sampler sampler_;
  Clock clock_;
  std::uint64_t start_;
  std::uint32_t capacity_;
  std::atomic<std::uint64_t> last_sample_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> samples_{0};
  std::atomic<bool> pressure_{false};
};

// The process guard: whether a frame of `len` bytes may be written now.
bool frame_allowed(std::size_t len);
// Counts a frame dropped because frame_allowed said no (only while a guard
// exists).
void count_guard_drop() noexcept;
// Frames dropped by the process guard so far.
std::uint64_t guard_dropped() noexcept;

// Tests: puts `guard` in place of the process guard (nullptr: back to the
// platform's own).
void replace_jumbo_guard_for_tests(std::shared_ptr<JumboGuard> guard);

}  // namespace quarn::platform
