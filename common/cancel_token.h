#pragma once
// A shareable one-shot cancellation signal. Copies share one state; cancel()
// wakes every coroutine waiting in cancelled(), on its own executor (waiters
// are posted to, never resumed inline from the cancelling thread).

#include <memory>

#include "common/async.h"

namespace quarn {

class CancelToken {
 public:
  CancelToken();

  // Idempotent; any thread.
  void cancel() const;
  bool is_cancelled() const noexcept;
  // Completes once the token is cancelled (at once when it already is).
  // Cancelling the awaiting coroutine ends the wait early.
  Task<void> cancelled() const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) noexcept { return a.state_ == b.state_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarn
