#pragma once
// A long-frame guard over made-up cluster statistics and a made-up clock,
// and one under pressure put in place of the process guard for one test.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/tun/jumbo_guard.h"

namespace quarn::platform {

struct FakeStats {
  std::uint64_t now = 1'000'000;
  std::optional<std::uint32_t> free = 5000;
  int samples = 0;
};

inline std::unique_ptr<JumboGuard> fake_guard(const std::shared_ptr<FakeStats>& s) {
  return JumboGuard::create(
      24 * 1000,
      [s](std::uint32_t) {
        ++s->samples;
        return s->free;
      },
      [s] { return s->now; });
}

// Puts a guard under pressure in place of the process guard for one test.
class PressureGuard {
 public:
  PressureGuard() {
    stats_->free = 10;
    guard_ = std::shared_ptr<JumboGuard>(fake_guard(stats_));
    replace_jumbo_guard_for_tests(guard_);
  }
  ~PressureGuard() { replace_jumbo_guard_for_tests(nullptr); }
  std::uint64_t dropped() const { return guard_->dropped(); }

 private:
  std::shared_ptr<FakeStats> stats_ = std::make_shared<FakeStats>();
  std::shared_ptr<JumboGuard> guard_;
};

}  // namespace quarn::platform
