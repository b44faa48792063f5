#include "common/async_lock.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {

namespace asio = boost::asio;

namespace {

// The waiting coroutine's completion handler, type-erased.
struct Resume {
  virtual ~Resume() = default;
  virtual void operator()(boost::system::error_code ec) = 0;
};

template <class Handler>
struct ResumeWith final : Resume {
  explicit ResumeWith(Handler h) : handler(std::move(h)) {}
  void operator()(boost::system::error_code ec) override { std::move(handler)(ec); }
  Handler handler;
};

}  // namespace

struct AsyncSemaphore::State : std::enable_shared_from_this<AsyncSemaphore::State> {
  struct Waiter {
    std::unique_ptr<Resume> resume;
    asio::any_io_executor executor;
    asio::cancellation_slot slot;
    std::weak_ptr<State> owner;  // queued waiters die with the state
    std::size_t need = 1;
    bool granted = false;  // under the owner's mutex
    std::atomic<bool> delivered{false};

    ~Waiter() {
      // A grant whose coroutine never resumed (its loop was torn down)
      // goes to the next waiters.
      if (granted && !delivered.load(std::memory_order_acquire)) {
        if (auto o = owner.lock()) o->give_back(need);
      }
    }
  };

  explicit State(std::size_t n) : available(n) {}

  // Takes the waiters at the head of the queue whose needs the free permits
  // cover, in order; the first one that does not fit holds back the rest.
  // Under the mutex.
  void grant_head(std::vector<std::shared_ptr<Waiter>>& out) {
    while (!waiters.empty() && waiters.front()->need <= available) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      available -= w->need;
      w->granted = true;
      out.push_back(std::move(w));
    }
  }

  // Returns `n` permits and hands them on to the waiters they now cover.
  void give_back(std::size_t n) {
    std::vector<std::shared_ptr<Waiter>> ready;
    {
      std::lock_guard<std::mutex> g(mutex);
      available += n;
      if (waiters.empty()) return;
      grant_head(ready);
    }
    for (auto& w : ready) complete(std::move(w), {});
  }

  template <class Handler>
  void enqueue(Handler handler, std::size_t need) {
    auto w = std::make_shared<Waiter>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    w->executor = asio::get_associated_executor(handler);
    w->resume = std::make_unique<ResumeWith<Handler>>(std::move(handler));
    w->owner = shared_from_this();
    w->need = need;
    std::unique_lock<std::mutex> g(mutex);
    if (available >= need && waiters.empty()) {
      available -= need;
      w->granted = true;
      g.unlock();
      complete(std::move(w), {});
      return;
    }
    waiters.push_back(w);
    if (slot.is_connected()) {
      w->slot = slot;
      // A weak reference: the slot lives in the waiting coroutine, which
      // the waiter owns.
      std::weak_ptr<Waiter> weak = w;
      slot.assign([weak](asio::cancellation_type) {
        auto w = weak.lock();
        if (!w) return;
        if (auto o = w->owner.lock()) o->cancel(w);
      });
    }
  }

  void cancel(const std::shared_ptr<Waiter>& w) {
    std::vector<std::shared_ptr<Waiter>> ready;
    {
      std::lock_guard<std::mutex> g(mutex);
      auto it = std::find(waiters.begin(), waiters.end(), w);
      if (it == waiters.end()) return;  // already granted
      const bool was_head = it == waiters.begin();
      waiters.erase(it);
      // A large request leaving the head may let smaller ones behind it in.
      if (was_head) grant_head(ready);
    }
    complete(w, asio::error::operation_aborted);
    for (auto& r : ready) complete(std::move(r), {});
  }

  // Resumes the waiter on its own executor, never inline.
  static void complete(std::shared_ptr<Waiter> w, boost::system::error_code ec) {
    asio::any_io_executor ex = w->executor;
    auto run = [w = std::move(w), ec]() mutable {
      if (w->slot.is_connected()) w->slot.clear();
      auto resume = std::move(w->resume);
      w->delivered.store(true, std::memory_order_release);
      (*resume)(ec);
    };
    asio::post(ex, std::move(run));
  }

  mutable std::mutex mutex;
  std::size_t available;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : capacity_(std::min(permits, kMaxPermits)), state_(std::make_shared<State>(capacity_)) {}

AsyncSemaphore::~AsyncSemaphore() = default;

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() { return acquire_many(1); }

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire_many(std::size_t n) {
  std::shared_ptr<State> state = state_;
  if (n == 0) co_return Permit(std::move(state), 0);
  if (n > capacity_) co_return Permit();
  {
    std::lock_guard<std::mutex> g(state->mutex);
    if (state->available >= n && state->waiters.empty()) {
      state->available -= n;
      co_return Permit(std::move(state), n);
    }
  }
  auto initiation = [state, n](auto handler) { state->enqueue(std::move(handler), n); };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
  if (ec) co_return Permit();
  co_return Permit(std::move(state), n);
}

AsyncSemaphore::Permit AsyncSemaphore::try_acquire() { return try_acquire_many(1); }

AsyncSemaphore::Permit AsyncSemaphore::try_acquire_many(std::size_t n) {
  std::lock_guard<std::mutex> g(state_->mutex);
  if (state_->available < n || !state_->waiters.empty()) return Permit();
  state_->available -= n;
  return Permit(state_, n);
}

std::size_t AsyncSemaphore::available() const noexcept {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->available;
}

std::size_t AsyncSemaphore::available_to_try() const noexcept {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->waiters.empty() ? state_->available : 0;
}

void AsyncSemaphore::add_permits(std::size_t n) noexcept {
  if (n > 0) state_->give_back(n);
}

std::size_t AsyncSemaphore::waiting() const noexcept {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->waiters.size();
}

void AsyncSemaphore::Permit::release() noexcept {
  if (state_) std::exchange(state_, nullptr)->give_back(count_);
}

}  // namespace quarn
