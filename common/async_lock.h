#pragma once
// The asynchronous semaphore and lock of the engine, for coroutines on any
// thread.
//
// Waiters are served first come, first served: a waiter for many permits
// at the head of the queue holds back later waiters for fewer, so a large
// request is never starved. A permit is an owned value (of one or more
// permits) that goes back to the semaphore when dropped (also when it
// outlives the semaphore object). A waiter whose wait is cancelled leaves the queue and
// gets an empty permit; a permit granted to a waiter that is torn down
// before it resumes (its event loop was destroyed) passes on to the next
// waiter. So a cancelled wait never holds or loses a permit. The waiting
// coroutine is always resumed on its own executor, never inline in the
// thread that released the permit.

#include <cstddef>
#include <memory>

#include "common/async.h"

namespace quarn {

class AsyncSemaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        count_ = o.count_;
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool held() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return held(); }
    // How many permits this value holds (0 when empty).
    std::size_t count() const noexcept { return state_ ? count_ : 0; }
    // Gives the permits back now; idempotent.
    void release() noexcept;
    // Lets the permits go without giving them back (they stand for places
    // taken until someone adds them back with add_permits); returns how
    // many they were.
    std::size_t forget() noexcept {
      const std::size_t n = count();
      state_.reset();
      return n;
    }

   private:
    friend class AsyncSemaphore;
    Permit(std::shared_ptr<State> state, std::size_t count) : state_(std::move(state)), count_(count) {}
    std::shared_ptr<State> state_;
    std::size_t count_ = 0;
  };

  // The largest number of permits a semaphore holds: 2^61 - 1. Larger
  // counts given to the constructor are lowered to it.
  static constexpr std::size_t kMaxPermits = (std::size_t{1} << 61) - 1;

  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  static std::shared_ptr<AsyncSemaphore> create(std::size_t permits) {
    return std::make_shared<AsyncSemaphore>(permits);
  }

  // Waits for a permit; an empty one when the wait was cancelled.
  Task<Permit> acquire();
  // Waits until `n` permits are free at once and takes them together; an
  // empty permit when the wait was cancelled, or at once when `n` exceeds
  // the capacity (the wait could never end). `n` = 0 completes at once with
  // a held permit of count 0.
  Task<Permit> acquire_many(std::size_t n);
  // A permit when one is free and nobody waits, else an empty one.
  Permit try_acquire();
  // `n` permits when that many are free and nobody waits, else an empty one.
  Permit try_acquire_many(std::size_t n);

  // Gives back `n` permits forgotten earlier; they go to the waiters first.
  void add_permits(std::size_t n) noexcept;

  std::size_t capacity() const noexcept { return capacity_; }
  // Permits free right now.
  std::size_t available() const noexcept;
  // Permits a try_acquire could take now: none while anyone waits.
  std::size_t available_to_try() const noexcept;
  // Coroutines waiting right now.
  std::size_t waiting() const noexcept;

 private:
  std::size_t capacity_;
  std::shared_ptr<State> state_;
};

// A lock is a semaphore of one permit; the permit is the lock guard.
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;
  AsyncMutex() : sem_(1) {}

  // The held lock, or an empty guard when the wait was cancelled.
  Task<Guard> lock() { return sem_.acquire(); }
  Guard try_lock() { return sem_.try_acquire(); }
  bool locked() const noexcept { return sem_.available() == 0; }

 private:
  AsyncSemaphore sem_;
};

}  // namespace quarn
