#include "common/log_limit.h"

#include <chrono>

namespace quarn {

std::uint64_t steady_ms() noexcept {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::optional<std::uint64_t> LogLimit::occurred(std::uint64_t now_ms) noexcept {
  total_.fetch_add(1, std::memory_order_relaxed);
  unreported_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t stamp = now_ms + 1;
  std::uint64_t last = last_.load(std::memory_order_relaxed);
  if (last != 0 && (stamp < last || stamp - last < kPeriodMs)) return std::nullopt;
  if (!last_.compare_exchange_strong(last, stamp, std::memory_order_acq_rel)) return std::nullopt;
  return unreported_.exchange(0, std::memory_order_acq_rel);
}

std::optional<std::uint64_t> LogLimit::occurred() noexcept { return occurred(steady_ms()); }

}  // namespace quarn
