#pragma once
// A bounded multi-producer, single-consumer channel.
//
// Sending ends are counted: when the last one is gone the channel is
// disconnected for the receiver (after the queued items). Weak sending ends
// do not count; they upgrade to a full one while some full one still exists.
// try_send never waits and may be called from any thread (drop paths
// included); send awaits room; push_over ignores the bound (a producer that
// must never wait and is gated by its own readiness check). The receiving
// end awaits items in a coroutine, polls them with a waker, or blocks a
// plain thread with a time limit. When the receiving end is gone, sends fail
// and hand the item back. A wait raced against another (awaitable ||) is
// ready(), which takes nothing: whichever side wins, no item is lost.
//
// The capacity kUnbounded never makes a send wait.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/async.h"
#include "common/wake_signal.h"
#include "common/waker.h"

namespace quarn {

enum class TrySend { Sent, Full, Closed };
enum class TryRecv { Got, Empty, Disconnected };

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

namespace channel_detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  Waker receiver_waker;
  std::vector<Waker> send_waiters;
  std::condition_variable blocked;
  int blocked_count = 0;

  // Called with the lock held after the queue grew.
  void wake_receiver(std::unique_lock<std::mutex>& g) {
    Waker w = std::exchange(receiver_waker, Waker());
    const bool notify = blocked_count > 0;
    g.unlock();
    if (notify) blocked.notify_one();
    w.wake();
  }

  void wake_senders(std::unique_lock<std::mutex>& g) {
    if (send_waiters.empty()) return;
    std::vector<Waker> ws;
    ws.swap(send_waiters);
    g.unlock();
    for (auto& w : ws) w.wake();
  }

  TrySend try_push(T& item, bool bounded) {
    std::unique_lock<std::mutex> g(mutex);
    if (!receiver_alive) return TrySend::Closed;
    if (bounded && queue.size() >= capacity) return TrySend::Full;
    queue.push_back(std::move(item));
    wake_receiver(g);
    return TrySend::Sent;
  }

  void add_sender() {
    std::lock_guard<std::mutex> g(mutex);
    ++senders;
  }

  void drop_sender() {
    std::unique_lock<std::mutex> g(mutex);
    if (--senders == 0) wake_receiver(g);
  }
};

}  // namespace channel_detail

template <class T>
class WeakSender;
template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Moves from `item` only when it was sent.
  TrySend try_send(T& item) const { return state_->try_push(item, true); }
  TrySend try_send(T&& item) const { return state_->try_push(item, true); }

  // Queues beyond the bound; false (item kept) when the receiver is gone.
  bool push_over(T& item) const { return state_->try_push(item, false) == TrySend::Sent; }

  // Waits for room; false when the receiver is gone (the item is dropped).
  // Not a coroutine itself: the item is moved to the heap before the wait
  // starts. Inside a coroutine pass a named value (std::move(x)), never a
  // temporary, to anything awaited: GCC 12 may destroy such a temporary
  // twice.
  Task<bool> send(T&& item) const { return send_boxed(state_, std::make_unique<T>(std::move(item))); }
  Task<bool> send(const T& item) const { return send_boxed(state_, std::make_unique<T>(item)); }

  bool is_closed() const {
    std::lock_guard<std::mutex> g(state_->mutex);
    return !state_->receiver_alive;
  }
  std::size_t queued() const {
    std::lock_guard<std::mutex> g(state_->mutex);
    return state_->queue.size();
  }
  std::size_t capacity() const noexcept { return state_->capacity; }
  WeakSender<T> downgrade() const;

 private:
  template <class U>
  friend class WeakSender;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {
    if (state_) state_->add_sender();
  }

  static Task<bool> send_boxed(std::shared_ptr<channel_detail::State<T>> st, std::unique_ptr<T> item) {
    WakeSignal signal;
    for (;;) {
      const TrySend r = st->try_push(*item, true);
      if (r != TrySend::Full) co_return r == TrySend::Sent;
      bool wait = false;
      bool closed = false;
      {
        std::lock_guard<std::mutex> g(st->mutex);
        if (!st->receiver_alive) {
          closed = true;
        } else if (st->queue.size() >= st->capacity) {
          st->send_waiters.push_back(signal.waker());
          wait = true;
        }
      }
      if (closed) co_return false;
      if (wait && co_await signal.wait() == WakeSignal::Outcome::Cancelled) co_return false;
    }
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  // A full sending end while the channel exists and a full one remains.
  std::optional<Sender<T>> upgrade() const {
    auto s = state_.lock();
    if (!s) return std::nullopt;
    {
      std::lock_guard<std::mutex> g(s->mutex);
      if (s->senders == 0) return std::nullopt;
      ++s->senders;
    }
    Sender<T> out;
    out.state_ = std::move(s);
    return out;
  }

 private:
  friend class Sender<T>;
  std::weak_ptr<channel_detail::State<T>> state_;
};

template <class T>
WeakSender<T> Sender<T>::downgrade() const {
  WeakSender<T> w;
  w.state_ = state_;
  return w;
}

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~Receiver() { close(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  TryRecv try_recv(std::optional<T>& out) {
    std::unique_lock<std::mutex> g(state_->mutex);
    if (state_->queue.empty()) return state_->senders == 0 ? TryRecv::Disconnected : TryRecv::Empty;
    out.emplace(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->wake_senders(g);
    return TryRecv::Got;
  }

  // The next item; nothing once every sender is gone and the queue is empty
  // (or when the wait was cancelled). Not for a race (awaitable ||): an item
  // it has taken when the other side wins is lost with its result. Race
  // ready() instead and take the item with try_recv.
  Task<std::optional<T>> recv() {
    auto st = state_;
    WakeSignal signal;
    for (;;) {
      std::optional<T> out;
      if (try_recv(out) != TryRecv::Empty) co_return out;
      bool wait = false;
      {
        std::lock_guard<std::mutex> g(st->mutex);
        if (st->queue.empty() && st->senders != 0) {
          st->receiver_waker = signal.waker();
          wait = true;
        }
      }
      if (wait && co_await signal.wait() == WakeSignal::Outcome::Cancelled) co_return std::nullopt;
    }
  }

  // Waits until an item is queued or every sender is gone, and takes
  // nothing: raced against a timer or a cancel, whichever side wins leaves
  // the item queued for try_recv. Also ends when the wait is cancelled.
  Task<void> ready() {
    auto st = state_;
    WakeSignal signal;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(st->mutex);
        if (!st->queue.empty() || st->senders == 0) co_return;
        st->receiver_waker = signal.waker();
      }
      if (co_await signal.wait() == WakeSignal::Outcome::Cancelled) co_return;
    }
  }

  // For plain threads: waits at most `limit` for an item.
  TryRecv recv_blocking_for(std::optional<T>& out, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> g(state_->mutex);
    ++state_->blocked_count;
    state_->blocked.wait_until(g, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    --state_->blocked_count;
    if (state_->queue.empty()) return state_->senders == 0 ? TryRecv::Disconnected : TryRecv::Empty;
    out.emplace(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->wake_senders(g);
    return TryRecv::Got;
  }

  // Registers `waker` to be woken by the next send or the last sender's
  // drop; register before checking, as with AtomicWaker.
  void register_waker(const Waker& waker) {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->receiver_waker = waker;
  }

  bool empty() const {
    std::lock_guard<std::mutex> g(state_->mutex);
    return state_->queue.empty();
  }
  std::size_t queued() const {
    std::lock_guard<std::mutex> g(state_->mutex);
    return state_->queue.size();
  }
  bool is_disconnected() const {
    std::lock_guard<std::mutex> g(state_->mutex);
    return state_->senders == 0;
  }
  std::size_t capacity() const noexcept { return state_->capacity; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::unique_lock<std::mutex> g(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      state_->wake_senders(g);
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<channel_detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace quarn
