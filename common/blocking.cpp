#include "common/blocking.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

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

// One lock for every link between a waiter and the context it completes
// into (never destroyed: pool threads may take it at process exit).
std::mutex& links_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

class BlockingWaitService;

// What a context's shutdown needs of a waiter whose job is still running.
class AbandonableWaiter {
 public:
  virtual ~AbandonableWaiter() = default;
  // Under links_mutex(): gives up the waiter's handler (empty once the job
  // completed) for the caller to destroy outside the lock.
  virtual std::function<void()> take_for_abandon_locked() = 0;
  BlockingWaitService* service = nullptr;  // under links_mutex()
};

// Tracks the waiters of one execution context whose jobs have not completed.
// When the context shuts down (before it is destroyed, while its scheduler
// still takes work) it drops their handlers, as it drops its own pending
// operations; a job that completes afterwards finds no handler and posts
// nothing. A pool thread thus never posts into, or holds a handler of, a
// loop that is gone, and the loop's destruction never waits for a job.
class BlockingWaitService : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingWaitService;
  static boost::asio::execution_context::id id;

  explicit BlockingWaitService(boost::asio::execution_context& context) : service(context) {}

  // Under links_mutex().
  void add_locked(AbandonableWaiter* w) {
    waiters_.insert(w);
    w->service = this;
  }
  void remove_locked(AbandonableWaiter* w) {
    waiters_.erase(w);
    w->service = nullptr;
  }

 private:
  void shutdown() override {
    std::vector<std::function<void()>> dropped;
    {
      std::lock_guard lock(links_mutex());
      for (AbandonableWaiter* w : waiters_) {
        dropped.push_back(w->take_for_abandon_locked());
        w->service = nullptr;
      }
      waiters_.clear();
    }
    // Destroying a handler unwinds the coroutines that waited: outside the
    // lock, since their destructors may start blocking work themselves.
    dropped.clear();
  }

  std::unordered_set<AbandonableWaiter*> waiters_;
};

boost::asio::execution_context::id BlockingWaitService::id;

// The rendezvous between a job on the pool and the coroutine awaiting it.
// Exactly one of "job finished" and "waiter cancelled" completes the wait;
// both post the completion to the waiter's executor.
template <class Handler>
class BlockingWaiter final : public AbandonableWaiter {
 public:
  explicit BlockingWaiter(Handler handler) : handler_(std::move(handler)) {}
  ~BlockingWaiter() override {
    std::lock_guard lock(links_mutex());
    if (service != nullptr) service->remove_locked(this);
  }

  // Joins the waiter to the context its handler completes into.
  void attach() {
    auto& context =
        boost::asio::query(boost::asio::get_associated_executor(*handler_), boost::asio::execution::context);
    auto& service = boost::asio::use_service<BlockingWaitService>(context);
    std::lock_guard lock(links_mutex());
    service.add_locked(this);
  }

  // Posts the completion unless it was posted already or the context shut
  // down. The post happens under the lock, so the context cannot finish its
  // shutdown in between.
  void complete(boost::system::error_code ec) {
    std::lock_guard lock(links_mutex());
    if (!handler_) return;
    if (service != nullptr) service->remove_locked(this);
    auto ex = boost::asio::get_associated_executor(*handler_);
    boost::asio::post(ex, [h = std::move(*handler_), ec]() mutable { std::move(h)(ec); });
    handler_.reset();
  }

  boost::asio::cancellation_slot cancellation_slot() {
    std::lock_guard lock(links_mutex());
    return handler_ ? boost::asio::get_associated_cancellation_slot(*handler_) : boost::asio::cancellation_slot();
  }

  std::function<void()> take_for_abandon_locked() override {
    if (!handler_) return {};
    auto held = std::make_shared<Handler>(std::move(*handler_));
    handler_.reset();
    return [held] {};
  }

 private:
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

    waiter->attach();
    g_in_flight.fetch_add(1, std::memory_order_acq_rel);
    boost::asio::post(blocking_pool(), [waiter, job = std::move(job)]() mutable {
      run_thread_start_hook();
      job->run();
      // Drop the job (and what the function captured) here, on the pool,
      // before the waiter can observe completion.
      job.reset();
      waiter->complete({});
      waiter.reset();
      g_in_flight.fetch_sub(1, std::memory_order_acq_rel);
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
