#pragma once
// The pacing of the periodic streams (private to api/): when the next tick
// is due, the first one either at once or one period after the start, and
// ticks missed while the stream was not pulled either fired at once, one
// after another, to catch up, or skipped.

#include <chrono>
#include <cstdint>

#include "common/async.h"

namespace quarn::api {

enum class FirstTick : std::uint8_t { Immediate, AfterPeriod };
enum class MissedTicks : std::uint8_t { Burst, Skip };

class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // `period` is positive.
  TickSchedule(Clock::time_point start, Clock::duration period, FirstTick first, MissedTicks missed) noexcept
      : due_(first == FirstTick::Immediate ? start : start + period), period_(period), missed_(missed) {}

  // When the next tick is due.
  Clock::time_point due() const noexcept { return due_; }

  // The tick due was taken at `now` (not before it): the next one is due a
  // period later, or, when ticks are skipped and `now` is already past that,
  // at the first time on the original grid after `now`.
  void taken(Clock::time_point now) noexcept {
    if (missed_ == MissedTicks::Burst || now < due_ + period_) {
      due_ += period_;
      return;
    }
    due_ += period_ * ((now - due_) / period_ + 1);
  }

 private:
  Clock::time_point due_;
  Clock::duration period_;
  MissedTicks missed_;
};

// Waits on the current executor until the schedule's next tick is due and
// takes it.
Task<void> next_tick(TickSchedule& schedule);

}  // namespace quarn::api
