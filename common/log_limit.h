#pragma once
// A log line that one packet or one datagram can trigger, written at most
// once a second: each call counts an occurrence, and the call that may
// write learns how many occurrences the line stands for (its own and those
// since the last line that were not written). Among concurrent callers at
// most one writes in a given second.

#include <atomic>
#include <cstdint>
#include <optional>

namespace quarn {

class LogLimit {
 public:
  static constexpr std::uint64_t kPeriodMs = 1000;

  // Counts one occurrence; the number of occurrences to report when this
  // call is the one that writes, nothing otherwise. `now_ms` is any
  // monotonic millisecond clock.
  std::optional<std::uint64_t> occurred(std::uint64_t now_ms) noexcept;
  // The same on the steady clock.
  std::optional<std::uint64_t> occurred() noexcept;

  // Occurrences counted since the start.
  std::uint64_t total() const noexcept { return total_.load(std::memory_order_relaxed); }

 private:
  // One past the time of the last line (0: none yet).
  std::atomic<std::uint64_t> last_{0};
  // Occurrences not yet reported.
  std::atomic<std::uint64_t> unreported_{0};
  std::atomic<std::uint64_t> total_{0};
};

// Milliseconds of the steady clock.
std::uint64_t steady_ms() noexcept;

}  // namespace quarn
