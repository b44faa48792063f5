#pragma once
// Wakers: how a producer on any thread tells a waiting task that something
// it waits for may have happened.
//
// A Waker is a cheap, copyable reference to a wake target (a waiting task's
// signal, a test callback). Waking never runs the woken task inline: the
// target posts the resumption to the task's own executor. AtomicWaker is a
// slot holding one waker, shared between the side that waits (registers)
// and the side that wakes; the waiting side registers before it checks its
// condition, so a wake that races with the registration is never lost.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace quarn {

class Waker {
 public:
  struct Target {
    virtual ~Target() = default;
    virtual void wake() noexcept = 0;
  };

  Waker() noexcept = default;
  explicit Waker(std::shared_ptr<Target> target) noexcept : target_(std::move(target)) {}

  // A waker that calls `fn` on the waking thread (tests, thread wake-ups).
  static Waker from_function(std::function<void()> fn);

  void wake() const noexcept {
    if (target_) target_->wake();
  }
  bool will_wake(const Waker& other) const noexcept { return target_ == other.target_; }
  explicit operator bool() const noexcept { return target_ != nullptr; }

 private:
  std::shared_ptr<Target> target_;
};

class AtomicWaker {
 public:
  AtomicWaker() = default;
  AtomicWaker(const AtomicWaker&) = delete;
  AtomicWaker& operator=(const AtomicWaker&) = delete;

  // Stores `waker`, replacing a different one held before.
  void register_waker(const Waker& waker) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!slot_.will_wake(waker)) slot_ = waker;
  }
  // Takes the stored waker out and wakes it.
  void wake() noexcept {
    Waker w = take();
    w.wake();
  }
  Waker take() noexcept {
    std::lock_guard<std::mutex> g(mutex_);
    return std::exchange(slot_, Waker());
  }

 private:
  std::mutex mutex_;
  Waker slot_;
};

}  // namespace quarn
