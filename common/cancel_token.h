#pragma once
// A shareable one-shot cancellation signal. Copies share one state; cancel()
// wakes every coroutine waiting in cancelled(), on its own executor (waiters
// are posted to, never resumed inline from the cancelling thread).

#include <memory>
#include <mutex>

#include "common/async.h"

namespace quarn {

class CancelToken {
 public:
  struct State;

  CancelToken();
  // A token over a state its owner allocated (with the aliasing constructor
  // of shared_ptr, inside a record of its own: one allocation for both).
  explicit CancelToken(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

  // Idempotent; any thread.
  void cancel() const;
  bool is_cancelled() const noexcept;
  // Completes once the token is cancelled (at once when it already is).
  // Cancelling the awaiting coroutine ends the wait early.
  Task<void> cancelled() const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) noexcept { return a.state_ == b.state_; }

 private:
  std::shared_ptr<State> state_;
};

// What a token's copies share. Its waiters are the coroutines in
// cancelled(); each lives in its waiting frame.
struct CancelToken::State {
  struct Waiter;

  std::mutex lock;
  bool cancelled = false;
  Waiter* waiters = nullptr;
};

}  // namespace quarn
