#pragma once
// WakeSignal: the point where one task waits until some thread wakes it.
//
// A wake that comes while nobody waits is kept: the next wait returns at
// once. Waits honour the cancellation of the awaiting coroutine, and the
// waiting coroutine is always resumed on its own executor, never inline on
// the waking thread. The loops of the packet pipes, the channels and the
// netstack task wait here after registering `waker()` wherever a producer
// will find it.

#include <chrono>
#include <memory>

#include "common/async.h"
#include "common/waker.h"

namespace quarn {

class WakeSignal {
 public:
  enum class Outcome { Woken, TimedOut, Cancelled };

  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  Waker waker() const noexcept;
  void wake() const noexcept;

  // Until woken; Cancelled when the awaiting coroutine was cancelled.
  Task<Outcome> wait();
  // Until woken or `deadline`, whichever comes first.
  Task<Outcome> wait_until(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarn
