#pragma once
// Per-outbound health state: a bounded history of latency samples and an
// alive flag.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <vector>

namespace quarn {

struct DelayHistory {
  std::chrono::system_clock::time_point time;
  std::uint16_t delay = 0;  // milliseconds; 0 records a failed probe

  friend bool operator==(const DelayHistory&, const DelayHistory&) = default;
};

class ProxyHealth {
 public:
  static constexpr std::size_t kDefaultMaxHistory = 10;

  explicit ProxyHealth(std::size_t max_history = kDefaultMaxHistory) : max_history_(max_history) {}

  // Appends a sample, drops the oldest beyond the bound and sets `alive` to
  // (delay != 0).
  void record(std::uint16_t delay, std::chrono::system_clock::time_point time = std::chrono::system_clock::now());

  bool alive() const;
  // The newest sample's delay, or 0 when there is none.
  std::uint16_t last_delay() const;
  // All samples, oldest first.
  std::vector<DelayHistory> delay_history() const;
  std::size_t max_history() const noexcept { return max_history_; }

 private:
  mutable std::shared_mutex lock_;
  std::deque<DelayHistory> history_;
  std::size_t max_history_;
  bool alive_ = true;
};

}  // namespace quarn
