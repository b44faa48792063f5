#pragma once
// A process-wide pool for blocking calls (system name lookups and the like).
//
//   auto lookup = [host] { return system_lookup(host); };
//   auto addrs = co_await run_blocking(std::move(lookup));
//
// (Build the function object before the co_await: GCC 12 destroys closures
// and other aggregates that are created inside a co_await expression twice.)
//
// The function runs on a pool thread; the awaiting coroutine is resumed on
// its own executor (the completion is posted there, never run on the pool
// thread). Cancelling the awaiting coroutine resumes it at once with
// boost::system::system_error(operation_aborted); the function itself cannot
// be interrupted and runs to completion on the pool, its result discarded.
// The function therefore must own everything it uses: capture by value.
// An exception thrown by the function is rethrown in the awaiting coroutine.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/async.h"

namespace quarn {

namespace detail {

// One blocking call, shared between the pool thread and the awaiting
// coroutine.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  // Runs the call on a pool thread, capturing its result or exception.
  virtual void run() noexcept = 0;
};

// Queues the job on the pool and suspends until it has run or the awaiting
// coroutine is cancelled (then throws operation_aborted).
Task<void> await_blocking_job(std::shared_ptr<BlockingJob> job);
// Queues the job on the pool; nobody waits for it.
void post_blocking_job(std::shared_ptr<BlockingJob> job);

template <class F, class R>
class BlockingJobImpl final : public BlockingJob {
 public:
  explicit BlockingJobImpl(F fn) : fn_(std::move(fn)) {}

  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
      } else {
        value_.emplace(fn_());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  R take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  struct NoValue {};
  using Storage = std::conditional_t<std::is_void_v<R>, NoValue, std::optional<std::conditional_t<std::is_void_v<R>, NoValue, R>>>;

  F fn_;
  Storage value_{};
  std::exception_ptr error_;
};

}  // namespace detail

// The result is returned by value (a reference result is copied on the pool).
template <class F>
Task<std::remove_cvref_t<std::invoke_result_t<F&>>> run_blocking(F fn) {
  using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
  auto job = std::make_shared<detail::BlockingJobImpl<F, R>>(std::move(fn));
  co_await detail::await_blocking_job(job);
  if constexpr (std::is_void_v<R>) {
    job->take();
  } else {
    co_return job->take();
  }
}

// Runs `fn` on the pool without waiting for it, for work whose outcome the
// caller does not need (a background file write). An exception it throws is
// dropped; `fn` must own everything it uses. The job counts as in flight
// until it has run.
template <class F>
void post_blocking(F fn) {
  using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
  detail::post_blocking_job(std::make_shared<detail::BlockingJobImpl<F, R>>(std::move(fn)));
}

// Number of threads of the pool (created on first use).
unsigned blocking_pool_threads() noexcept;

// Jobs queued or running whose completion has not been handed to the
// awaiting coroutine's executor yet. An event loop that is being torn down
// waits for them (after it stopped running) before it is destroyed, so that
// no completion is posted to a destroyed loop.
std::size_t blocking_jobs_in_flight() noexcept;
void wait_for_blocking_jobs() noexcept;

// Installs a function that every pool thread runs once, before its first job
// (the desktop runtime's thread-start hook). Install it before the first
// run_blocking call: a thread that has already run a job does not run it.
// nullptr removes it.
void set_blocking_thread_start_hook(void (*hook)()) noexcept;

}  // namespace quarn
