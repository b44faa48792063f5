#include "common/health.h"

#include <mutex>

namespace quarn {

void ProxyHealth::record(std::uint16_t delay, std::chrono::system_clock::time_point time) {
  std::unique_lock g(lock_);
  history_.push_back(DelayHistory{time, delay});
  if (history_.size() > max_history_) history_.pop_front();
  alive_ = delay != 0;
}

bool ProxyHealth::alive() const {
  std::shared_lock g(lock_);
  return alive_;
}

std::uint16_t ProxyHealth::last_delay() const {
  std::shared_lock g(lock_);
  return history_.empty() ? 0 : history_.back().delay;
}

std::vector<DelayHistory> ProxyHealth::delay_history() const {
  std::shared_lock g(lock_);
  return {history_.begin(), history_.end()};
}

}  // namespace quarn
