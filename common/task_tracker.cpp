#include "common/task_tracker.h"

#include <mutex>
#include <utility>
#include <vector>

#include "common/wake_signal.h"

namespace quarn {

struct TaskTracker::State {
  std::mutex lock;
  std::size_t live = 0;
  bool closed = false;
  std::vector<Waker> waiters;

  // Under the lock: the waiters to wake once the tracker is done.
  std::vector<Waker> take_if_done() {
    if (!closed || live != 0) return {};
    return std::exchange(waiters, {});
  }
};

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

TaskTracker::Tracked& TaskTracker::Tracked::operator=(Tracked&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void TaskTracker::Tracked::release() noexcept {
  if (!state_) return;
  const std::shared_ptr<State> st = std::exchange(state_, nullptr);
  std::vector<Waker> wake;
  {
    std::lock_guard g(st->lock);
    --st->live;
    wake = st->take_if_done();
  }
  for (const Waker& w : wake) w.wake();
}

TaskTracker::Tracked TaskTracker::track() const {
  std::lock_guard g(state_->lock);
  ++state_->live;
  return Tracked(state_);
}

void TaskTracker::close() const {
  std::vector<Waker> wake;
  {
    std::lock_guard g(state_->lock);
    state_->closed = true;
    wake = state_->take_if_done();
  }
  for (const Waker& w : wake) w.wake();
}

bool TaskTracker::is_closed() const noexcept {
  std::lock_guard g(state_->lock);
  return state_->closed;
}

std::size_t TaskTracker::size() const noexcept {
  std::lock_guard g(state_->lock);
  return state_->live;
}

Task<void> TaskTracker::wait() const {
  const std::shared_ptr<State> st = state_;
  WakeSignal signal;
  for (;;) {
    {
      std::lock_guard g(st->lock);
      if (st->closed && st->live == 0) co_return;
      st->waiters.push_back(signal.waker());
    }
    if (co_await signal.wait() == WakeSignal::Outcome::Cancelled) co_return;
  }
}

}  // namespace quarn
