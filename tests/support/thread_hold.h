#pragma once
// Catching a thread in the middle of waking a task. A task runs on a
// HoldingExecutor: its work goes to the executor it wraps, but the thread
// of a chosen name that hands it work is held right after, until the test
// lets it go. A socket or channel thread that wakes the task is so caught
// after posting the task's resumption, still holding a copy of the task's
// executor, as a thread preempted there would be, while the test closes
// what the task waited on or destroys its loop. A StepThread runs such a
// step and tells when it has ended or waits for the held thread.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "tests/support/wait.h"

namespace quarn::test_support {

// The system call thread `tid` of this process waits in ("202" is futex on
// x86-64 and "98" on arm64: a lock or a condition variable).
inline std::string syscall_of(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/syscall");
  std::string number;
  in >> number;
  return number;
}
inline bool waits_on_condition(const std::string& tid) {
#if defined(__x86_64__)
  return syscall_of(tid) == "202";
#elif defined(__aarch64__)
  return syscall_of(tid) == "98";
#else
  return false;
#endif
}

class ThreadHold {
 public:
  explicit ThreadHold(std::string thread_name) : name_(std::move(thread_name)) {}

  // Holds the calling thread when it has the name and the hold was not let
  // go yet.
  void hold_if_caught() {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::unique_lock g(mutex_);
    if (open_ || name_ != name) return;
    ++holding_;
    let_go_.wait(g, [this] { return open_; });
    --holding_;
  }
  bool holding() const {
    std::lock_guard g(mutex_);
    return holding_ > 0;
  }
  // Lets the held thread go, and every later one pass.
  void let_go() {
    std::lock_guard g(mutex_);
    open_ = true;
    let_go_.notify_all();
  }

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable let_go_;
  int holding_ = 0;
  bool open_ = false;
};

class HoldingExecutor {
 public:
  HoldingExecutor(boost::asio::any_io_executor inner, std::shared_ptr<ThreadHold> hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}

  template <class F>
  void execute(F&& f) const {
    boost::asio::require(inner_, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
    hold_->hold_if_caught();
  }
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  HoldingExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
  friend bool operator==(const HoldingExecutor& a, const HoldingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.hold_ == b.hold_;
  }
  friend bool operator!=(const HoldingExecutor& a, const HoldingExecutor& b) noexcept { return !(a == b); }

 private:
  boost::asio::any_io_executor inner_;
  std::shared_ptr<ThreadHold> hold_;
};

// Runs `step` on a thread of its own.
class StepThread {
 public:
  explicit StepThread(std::function<void()> step)
      : thread_([this, step = std::move(step)] {
          tid_.store(static_cast<int>(::gettid()));
          step();
          done_.store(true);
        }) {}
  ~StepThread() { join(); }
  StepThread(const StepThread&) = delete;
  StepThread& operator=(const StepThread&) = delete;

  // True once the step has ended or its thread waits on a lock or a
  // condition; false when neither came within `limit`.
  bool settle(std::chrono::milliseconds limit) {
    return wait_until(
        [this] {
          const int tid = tid_.load();
          return done_.load() || (tid != 0 && waits_on_condition(std::to_string(tid)));
        },
        limit);
  }
  bool done() const { return done_.load(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<int> tid_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace quarn::test_support
