#pragma once
// A one-shot channel: one value, sent once from any thread, awaited by one
// coroutine. Dropping the sending end unsent ends the wait with nothing;
// dropping the receiving end makes the send fail and hand the value back.
// A wait raced against another (awaitable ||) is ready(), which takes
// nothing.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async.h"
#include "common/wake_signal.h"
#include "common/waker.h"

namespace quarn {

template <class T>
class OneshotReceiver;

namespace oneshot_detail {
template <class T>
struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  Waker waiter;
};
}  // namespace oneshot_detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    release();
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneshotSender() { release(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Delivers `value`; when the receiver is gone, nothing is sent and the
  // value is handed back.
  std::optional<T> send(T value) {
    if (!state_) return std::optional<T>(std::move(value));
    auto st = std::move(state_);
    Waker w;
    {
      std::lock_guard<std::mutex> g(st->mutex);
      st->sender_alive = false;
      if (!st->receiver_alive) return std::optional<T>(std::move(value));
      st->value.emplace(std::move(value));
      w = std::exchange(st->waiter, Waker());
    }
    w.wake();
    return std::nullopt;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> g(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<oneshot_detail::State<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    Waker w;
    {
      std::lock_guard<std::mutex> g(state_->mutex);
      state_->sender_alive = false;
      w = std::exchange(state_->waiter, Waker());
    }
    state_.reset();
    w.wake();
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    release();
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or nothing when the sender went away unsent (or the wait was
  // cancelled). Not for a race (awaitable ||): a value it has taken when the
  // other side wins is lost with its result. Race ready() instead.
  Task<std::optional<T>> recv() {
    auto st = state_;
    WakeSignal signal;
    for (;;) {
      std::optional<T> out;
      bool done = false;
      {
        std::lock_guard<std::mutex> g(st->mutex);
        if (st->value) {
          out.emplace(std::move(*st->value));
          st->value.reset();
          done = true;
        } else if (!st->sender_alive) {
          done = true;
        } else {
          st->waiter = signal.waker();
        }
      }
      if (done) co_return out;
      if (co_await signal.wait() == WakeSignal::Outcome::Cancelled) co_return std::nullopt;
    }
  }

  // Waits until the value is there or the sender went away, and takes
  // nothing: raced against a timer or a cancel, whichever side wins leaves
  // the value for try_recv. Also ends when the wait is cancelled.
  Task<void> ready() {
    auto st = state_;
    WakeSignal signal;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(st->mutex);
        if (st->value || !st->sender_alive) co_return;
        st->waiter = signal.waker();
      }
      if (co_await signal.wait() == WakeSignal::Outcome::Cancelled) co_return;
    }
  }

  // True once the sender went away without sending and nothing is left:
  // a wait that ended with nothing while this is false was cancelled.
  bool is_terminated() const {
    std::lock_guard<std::mutex> g(state_->mutex);
    return !state_->sender_alive && !state_->value;
  }

  // The value if it is there now.
  std::optional<T> try_recv() {
    std::lock_guard<std::mutex> g(state_->mutex);
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<oneshot_detail::State<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard<std::mutex> g(state_->mutex);
      state_->receiver_alive = false;
      dropped = std::move(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<oneshot_detail::State<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace quarn
