#pragma once
// A multi-subscriber broadcast channel for the async runtime.
//
//   BroadcastSender<Msg> tx(128);           // no receiver yet
//   auto rx = tx.subscribe();                // sees what is sent from now on
//   tx.send(msg);                            // any thread, never waits
//   auto r = co_await rx.recv();             // in an asio coroutine
//   if (r) use(*r);
//   else if (r.error().lagged()) note(r.error().missed);  // then goes on
//   else /* closed */ return;
//
// The channel is a ring of `capacity` slots shared by all receivers. A send
// delivers to every receiver that exists at that moment; with no receiver
// the value is dropped at once. A receiver that falls more than `capacity`
// values behind loses the oldest ones: its next receive reports how many it
// missed (lagged), after which it continues with the oldest value still
// held. When the last sender is gone, receivers drain what is left and then
// see the channel closed.
//
// Senders take the channel's short internal lock and never wait for
// receivers. A receiver waiting in recv() is woken by posting its completion
// to the waiting coroutine's own executor, never inline on the sending
// thread. Cancelling the awaiting coroutine ends a waiting recv() with
// boost::system::system_error(operation_aborted); the receiver keeps its
// position, so nothing is lost and it may receive again. A pending recv
// counts as outstanding work of its executor (like any asio operation), and
// destroying the execution context destroys the waiting coroutine without
// resuming it, as asio does with its own pending operations.
//
// A receiver is used by one coroutine at a time (one recv in flight) and must
// outlive its pending recv. Values are copied to each receiver; the last
// receiver to take a value gets it moved.

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.h"
#include "common/result.h"

namespace quarn {

// Why a receive produced no value.
struct BroadcastError {
  enum class Kind : std::uint8_t {
    Empty,   // try_recv only: nothing new yet
    Lagged,  // the receiver fell behind; `missed` values were lost
    Closed,  // every sender is gone and everything was received
  };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;

  bool empty() const noexcept { return kind == Kind::Empty; }
  bool lagged() const noexcept { return kind == Kind::Lagged; }
  bool closed() const noexcept { return kind == Kind::Closed; }
  friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

template <class T>
using BroadcastResult = Result<T, BroadcastError>;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

// One pending recv wait (type-erased over its completion handler).
class BroadcastWait {
 public:
  virtual ~BroadcastWait() = default;
  // Posts the completion (the waiter's executor). Called by whoever unlinked
  // the wait from its channel.
  virtual void complete(boost::system::error_code ec) noexcept = 0;
  // The execution context is shutting down: destroy the handler unrun.
  virtual void abandon() noexcept = 0;
};

// The pending waits of one execution context, so that its shutdown can
// destroy them (as it destroys its own pending operations).
struct BroadcastWaitRegistry {
  std::mutex mu;
  bool shut_down = false;
  std::unordered_map<BroadcastWait*, std::shared_ptr<BroadcastWait>> waits;
};

class BroadcastWaitService final : public boost::asio::execution_context::service {
 public:
  using key_type = BroadcastWaitService;
  static inline boost::asio::execution_context::id id;

  explicit BroadcastWaitService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), registry_(std::make_shared<BroadcastWaitRegistry>()) {}

  const std::shared_ptr<BroadcastWaitRegistry>& registry() const noexcept { return registry_; }

 private:
  void shutdown() override {
    std::unordered_map<BroadcastWait*, std::shared_ptr<BroadcastWait>> waits;
    {
      std::lock_guard lock(registry_->mu);
      registry_->shut_down = true;
      waits.swap(registry_->waits);
    }
    for (auto& [ptr, wait] : waits) wait->abandon();
  }

  std::shared_ptr<BroadcastWaitRegistry> registry_;
};

// The part of the channel state that does not depend on the value type.
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  std::mutex mu;
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  bool closed = false;
  std::atomic<std::size_t> receivers{0};  // written under mu
  std::vector<std::shared_ptr<BroadcastWait>> waiting;  // under mu

  // Removes the wait from `waiting`; true when it was there (the caller then
  // owns its completion).
  bool unlink(BroadcastWait* w) noexcept {
    std::lock_guard lock(mu);
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->get() == w) {
        waiting.erase(it);
        return true;
      }
    }
    return false;
  }

  static void wake(std::vector<std::shared_ptr<BroadcastWait>>& woken) noexcept {
    for (auto& w : woken) w->complete({});
  }
};

template <class T>
struct BroadcastShared final : BroadcastCore {
  struct Slot {
    std::uint64_t pos = 0;
    std::size_t rem = 0;  // receivers that have yet to take the value
    std::optional<T> value;
  };

  explicit BroadcastShared(std::size_t cap) : BroadcastCore(cap), ring(capacity) {}

  std::vector<Slot> ring;
};

template <class Handler>
class BroadcastWaitOp final : public BroadcastWait, public std::enable_shared_from_this<BroadcastWaitOp<Handler>> {
 public:
  BroadcastWaitOp(std::shared_ptr<BroadcastCore> core, std::shared_ptr<BroadcastWaitRegistry> registry,
                  Handler handler)
      : core_(std::move(core)),
        registry_(std::move(registry)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(boost::system::error_code ec) noexcept override {
    auto self = this->shared_from_this();
    std::lock_guard lock(registry_->mu);
    if (registry_->shut_down) {
      // The context is going away; its shutdown destroys the handler.
      orphaned_ = true;
      return;
    }
    registry_->waits.erase(this);
    if (!handler_) return;
    auto ex = boost::asio::get_associated_executor(*handler_);
    boost::asio::post(ex, [h = std::move(*handler_), ec]() mutable { std::move(h)(ec); });
    handler_.reset();
    work_.reset();
  }

  void abandon() noexcept override {
    bool own = core_->unlink(this);
    if (!own) {
      std::lock_guard lock(registry_->mu);
      own = std::exchange(orphaned_, false);
    }
    if (!own) return;
    // Destroying the handler destroys the waiting coroutine; no lock is held.
    handler_.reset();
    work_.reset();
  }

  void cancel() noexcept {
    if (core_->unlink(this)) complete(boost::asio::error::operation_aborted);
  }

 private:
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      boost::asio::get_associated_executor(std::declval<Handler&>()),
      boost::asio::execution::outstanding_work.tracked))>;

  std::shared_ptr<BroadcastCore> core_;
  std::shared_ptr<BroadcastWaitRegistry> registry_;
  std::optional<WorkExecutor> work_;
  std::optional<Handler> handler_;
  bool orphaned_ = false;  // under registry_->mu
};

struct InitiateBroadcastWait {
  // Completes (posted) once the channel holds a value at or past `next`, or
  // is closed.
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<BroadcastCore> core, std::uint64_t next) const {
    using H = std::decay_t<Handler>;
    auto ex = boost::asio::get_associated_executor(handler);
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    auto registry = boost::asio::use_service<BroadcastWaitService>(ctx).registry();

    // The slot belongs to the awaiting coroutine and is only touched on its
    // executor: here (before the wait becomes visible to senders), and when
    // the awaitable machinery clears it on resume.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<BroadcastWaitOp<H>>(core, registry, std::forward<Handler>(handler));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<BroadcastWaitOp<H>>(op)](boost::asio::cancellation_type_t type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto o = weak.lock()) o->cancel();
      });
    }

    bool ready;
    {
      std::lock_guard lock(core->mu);
      ready = core->tail > next || core->closed;
      if (!ready) {
        std::lock_guard reg_lock(registry->mu);
        if (registry->shut_down) {
          ready = true;
        } else {
          registry->waits.emplace(op.get(), op);
          core->waiting.push_back(op);
        }
      }
    }
    if (ready) op->complete({});
  }
};

inline Task<void> broadcast_wait(std::shared_ptr<BroadcastCore> core, std::uint64_t next) {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      InitiateBroadcastWait{}, boost::asio::use_awaitable, std::move(core), next);
}

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;  // not subscribed: recv() reports closed
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : shared_(std::move(other.shared_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { reset(); }

  // The next value without waiting: a value, Lagged, Closed, or Empty.
  BroadcastResult<T> try_recv() {
    if (!shared_) return unexpected(BroadcastError{BroadcastError::Kind::Closed, 0});
    std::lock_guard lock(shared_->mu);
    auto& s = *shared_;
    if (next_ >= s.tail) {
      if (s.closed) return unexpected(BroadcastError{BroadcastError::Kind::Closed, 0});
      return unexpected(BroadcastError{BroadcastError::Kind::Empty, 0});
    }
    if (s.tail - next_ > s.capacity) {
      std::uint64_t oldest = s.tail - s.capacity;
      std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed});
    }
    auto& slot = s.ring[next_ % s.capacity];
    assert(slot.pos == next_ && slot.value.has_value() && slot.rem > 0);
    ++next_;
    if (--slot.rem == 0) {
      T v = std::move(*slot.value);
      slot.value.reset();
      return v;
    }
    return T(*slot.value);
  }

  // The next value, waiting for it when there is none yet.
  Task<BroadcastResult<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r.has_value() || !r.error().empty()) co_return r;
      co_await detail::broadcast_wait(shared_, next_);
    }
  }

  bool is_subscribed() const noexcept { return shared_ != nullptr; }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> shared, std::uint64_t next)
      : shared_(std::move(shared)), next_(next) {}

  void reset() noexcept {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mu);
      auto& s = *shared_;
      s.receivers.store(s.receivers.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      // Release this receiver's claim on the values it has not taken.
      std::uint64_t from = s.tail > s.capacity ? std::max(next_, s.tail - s.capacity) : next_;
      for (std::uint64_t seq = from; seq < s.tail; ++seq) {
        auto& slot = s.ring[seq % s.capacity];
        if (slot.pos == seq && slot.rem > 0 && --slot.rem == 0) slot.value.reset();
      }
    }
    shared_.reset();
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  // A channel of `capacity` slots (at least 1) with this sender and no
  // receiver.
  explicit BroadcastSender(std::size_t capacity) : shared_(std::make_shared<detail::BroadcastShared<T>>(capacity)) {}

  // Another sender of the same channel.
  BroadcastSender(const BroadcastSender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mu);
      ++shared_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& other) noexcept : shared_(std::move(other.shared_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Delivers the value to every current receiver; the number of receivers
  // it went to (0: no receiver, the value was dropped). Never waits.
  std::size_t send(T value) const {
    if (!shared_) return 0;
    std::vector<std::shared_ptr<detail::BroadcastWait>> woken;
    std::optional<T> old;
    std::size_t count;
    {
      std::lock_guard lock(shared_->mu);
      auto& s = *shared_;
      count = s.receivers.load(std::memory_order_relaxed);
      if (count == 0) return 0;
      auto& slot = s.ring[s.tail % s.capacity];
      old.swap(slot.value);  // destroyed after the lock is released
      slot.pos = s.tail;
      slot.rem = count;
      slot.value.emplace(std::move(value));
      ++s.tail;
      woken.swap(s.waiting);
    }
    detail::BroadcastCore::wake(woken);
    return count;
  }

  // A new receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    if (!shared_) return {};
    std::lock_guard lock(shared_->mu);
    shared_->receivers.fetch_add(1, std::memory_order_relaxed);
    return BroadcastReceiver<T>(shared_, shared_->tail);
  }

  // The number of receivers at this moment (one atomic load).
  std::size_t receiver_count() const noexcept {
    return shared_ ? shared_->receivers.load(std::memory_order_relaxed) : 0;
  }

  std::size_t capacity() const noexcept { return shared_ ? shared_->capacity : 0; }

 private:
  void release() noexcept {
    if (!shared_) return;
    std::vector<std::shared_ptr<detail::BroadcastWait>> woken;
    {
      std::lock_guard lock(shared_->mu);
      if (--shared_->senders == 0) {
        shared_->closed = true;
        woken.swap(shared_->waiting);
      }
    }
    detail::BroadcastCore::wake(woken);
    shared_.reset();
  }

  std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

}  // namespace quarn
