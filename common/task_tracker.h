#pragma once
// A count of live tasks that an owner can close and wait on: every task it
// tracks holds a Tracked value for its lifetime (the count falls when the
// value goes, however the task ends, its frame destroyed with a loop
// included); wait() completes once the tracker is closed and the count is
// zero. Closing only marks the tracker: tasks tracked afterwards still
// count, so an owner closes it, cancels its tasks and then waits. Copies
// share one state; every operation is safe from any thread, and a waiter is
// resumed on its own executor.

#include <cstddef>
#include <memory>

#include "common/async.h"

namespace quarn {

class TaskTracker {
 public:
  struct State;

  // Held by one tracked task.
  class Tracked {
   public:
    Tracked() = default;
    Tracked(Tracked&& o) noexcept = default;
    Tracked& operator=(Tracked&& o) noexcept;
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked() { release(); }

    explicit operator bool() const noexcept { return state_ != nullptr; }
    // Ends the tracking now; idempotent.
    void release() noexcept;

   private:
    friend class TaskTracker;
    explicit Tracked(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  TaskTracker();

  // Counts one more task until the returned value goes.
  Tracked track() const;
  void close() const;
  bool is_closed() const noexcept;
  // Tasks tracked right now.
  std::size_t size() const noexcept;
  // Completes once the tracker is closed and no task is tracked; ends early
  // when the awaiting coroutine is cancelled.
  Task<void> wait() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarn
