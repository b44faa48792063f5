#include "common/blocking.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {

namespace {

unsigned pool_size() noexcept {
  // Name lookups spend their time waiting, not computing; a few more threads
  // than cores keeps one slow lookup from holding up the others.
  return std::clamp(std::thread::hardware_concurrency(), 4U, 16U);
}

std::atomic<void (*)()> g_thread_start_hook{nullptr};

// Jobs queued or running on the pool whose completion is not yet posted.
std::atomic<std::size_t> g_in_flight{0};

// Runs the thread-start hook the first time the calling pool thread gets here.
void run_thread_start_hook() noexcept {
  thread_local bool started = false;
  if (started) return;
  started = true;
  if (auto hook = g_thread_start_hook.load(std::memory_order_acquire)) hook();
}

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(pool_size());
  return pool;
}

// Counts the pool jobs that will post a completion into one execution
// context. The context's shutdown waits until the last of them has posted:
// a pool thread never posts into, or drops a handler of, a loop that is
// gone. (Services shut down in reverse order of creation, so the
// scheduler is still there to take, and on its own shutdown destroy, what
// the last jobs posted.)
class BlockingWaitService : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingWaitService;
  static boost::asio::execution_context::id id;

  explicit BlockingWaitService(boost::asio::execution_context& context) : service(context) {}

  void job_started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // The last touch of the service by the pool thread.
  void job_finished() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

boost::asio::execution_context::id BlockingWaitService::id;

// The rendezvous between a job on the pool and the coroutine awaiting it.
// Exactly one of "job finished" and "waiter cancelled" completes the wait;
// both post the completion to the waiter's executor.
template <class Handler>
class BlockingWaiter {
 public:
  explicit BlockingWaiter(Handler handler) : handler_(std::move(handler)) {}

  void complete(boost::system::error_code ec) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    auto ex = boost::asio::get_associated_executor(*handler);
    boost::asio::post(ex, [h = std::move(*handler), ec]() mutable { std::move(h)(ec); });
  }

  // The handler, to find its executor's context; only before the job is
  // posted, while nothing else can touch it.
  const Handler& handler_for_context() const { return *handler_; }

  boost::asio::cancellation_slot cancellation_slot() {
    std::lock_guard lock(mutex_);
    return handler_ ? boost::asio::get_associated_cancellation_slot(*handler_) : boost::asio::cancellation_slot();
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

struct InitiateBlockingWait {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<detail::BlockingJob> job) const {
    using H = std::decay_t<Handler>;
    auto waiter = std::make_shared<BlockingWaiter<H>>(std::forward<Handler>(handler));

    // The slot belongs to the awaiting coroutine and is only touched on its
    // executor: here, and when the awaitable machinery clears it on resume.
    if (auto slot = waiter->cancellation_slot(); slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<BlockingWaiter<H>>(waiter)](boost::asio::cancellation_type_t type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto w = weak.lock()) w->complete(boost::asio::error::operation_aborted);
      });
    }

    auto& context = boost::asio::query(boost::asio::get_associated_executor(waiter->handler_for_context()),
                                       boost::asio::execution::context);
    auto& service = boost::asio::use_service<BlockingWaitService>(context);
    service.job_started();
    g_in_flight.fetch_add(1, std::memory_order_acq_rel);
    boost::asio::post(blocking_pool(), [waiter, job = std::move(job), &service]() mutable {
      run_thread_start_hook();
      job->run();
      // Drop the job (and what the function captured) here, on the pool,
      // before the waiter can observe completion.
      job.reset();
      waiter->complete({});
      waiter.reset();
      g_in_flight.fetch_sub(1, std::memory_order_acq_rel);
      service.job_finished();
    });
  }
};

}  // namespace

namespace detail {

// Not a coroutine: returns the awaitable that async_initiate makes.
Task<void> await_blocking_job(std::shared_ptr<BlockingJob> job) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      InitiateBlockingWait{}, boost::asio::use_awaitable, std::move(job));
}

void post_blocking_job(std::shared_ptr<BlockingJob> job) {
  g_in_flight.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::post(blocking_pool(), [job = std::move(job)]() mutable {
    run_thread_start_hook();
    job->run();
    job.reset();
    g_in_flight.fetch_sub(1, std::memory_order_acq_rel);
  });
}

}  // namespace detail

unsigned blocking_pool_threads() noexcept { return pool_size(); }

std::size_t blocking_jobs_in_flight() noexcept { return g_in_flight.load(std::memory_order_acquire); }

void wait_for_blocking_jobs() noexcept {
  while (blocking_jobs_in_flight() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void set_blocking_thread_start_hook(void (*hook)()) noexcept {
  g_thread_start_hook.store(hook, std::memory_order_release);
}

}  // namespace quarn
