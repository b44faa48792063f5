#pragma once
// A shareable one-shot cancellation signal. Copies share one state; cancel()
// wakes every coroutine waiting in cancelled(), on its own executor (waiters
// are posted to, never resumed inline from the cancelling thread).
//
// A child token is cancelled with its parent (and with its parent's
// ancestors), or on its own without touching the parent. CancelOnDrop
// cancels a token when it goes out of scope, so that work tied to an owner's
// child token ends with the owner however the owner ends.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/async.h"

namespace quarn {

class CancelWatch;

class CancelToken {
 public:
  struct State;

  CancelToken();
  // A token over a state its owner allocated (with the aliasing constructor
  // of shared_ptr, inside a record of its own: one allocation for both).
  explicit CancelToken(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

  // Idempotent; any thread. Cancels the children too.
  void cancel() const;
  // A new token cancelled when this one is (at once when it already is);
  // cancelling the child leaves this one alone. The parent keeps only a
  // weak reference to it.
  CancelToken child() const;
  bool is_cancelled() const noexcept;
  // Completes once the token is cancelled (at once when it already is).
  // Cancelling the awaiting coroutine ends the wait early.
  Task<void> cancelled() const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) noexcept { return a.state_ == b.state_; }

 private:
  friend class CancelWatch;
  void wake_waiters() const;
  std::shared_ptr<State> state_;
};

// What a token's copies share. Its waiters are the watches (those of the
// coroutines in cancelled() among them); each lives in its owner.
struct CancelToken::State {
  // One watch's timer and its place in the list.
  struct Waiter {
    boost::asio::steady_timer* timer = nullptr;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A child tells its parent it has gone.
  ~State();

  std::mutex lock;
  bool cancelled = false;
  Waiter* waiters = nullptr;
  // Children still to cancel with this state. A weak reference keeps its
  // child's block allocated, so the expired ones are pruned as children go
  // (`gone` counts them since the last prune): after many children have
  // ended, none of their blocks stays behind pinning a page of the heap.
  std::vector<std::weak_ptr<State>> children;
  std::size_t gone = 0;
  // The state whose children hold this one (set once, when it joins).
  std::weak_ptr<State> parent;
};

// While it watches a token, cancelling the token cancels the watch's timer
// (on the timer's executor), so that whoever waits on that timer learns of
// it: one timer can stand for several tokens and a deadline. The watch
// lives in its owner and costs no allocation; it must not outlive its timer.
class CancelWatch {
 public:
  CancelWatch() = default;
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch() { stop(); }

  // Starts watching `token` for `timer` (after any watch before); false,
  // watching nothing, when the token is cancelled already.
  bool watch(const CancelToken& token, boost::asio::steady_timer& timer);
  // Ends the watch; idempotent.
  void stop() noexcept;

 private:
  std::shared_ptr<CancelToken::State> state_;
  CancelToken::State::Waiter waiter_;
};

// Cancels its token when destroyed, unless disarmed.
class CancelOnDrop {
 public:
  explicit CancelOnDrop(CancelToken token) : token_(std::move(token)) {}
  CancelOnDrop(CancelOnDrop&& o) noexcept : token_(std::move(o.token_)), armed_(std::exchange(o.armed_, false)) {}
  CancelOnDrop& operator=(CancelOnDrop&&) = delete;
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() {
    if (armed_) token_.cancel();
  }

  const CancelToken& token() const noexcept { return token_; }
  // Lets the token live on uncancelled.
  void disarm() noexcept { armed_ = false; }

 private:
  CancelToken token_;
  bool armed_ = true;
};

}  // namespace quarn
