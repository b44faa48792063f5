#include "common/wake_signal.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct Resume {
  virtual ~Resume() = default;
  virtual void operator()(error_code ec) = 0;
};

template <class Handler>
struct ResumeWith final : Resume {
  explicit ResumeWith(Handler h) : handler(std::move(h)) {}
  void operator()(error_code ec) override { std::move(handler)(ec); }
  Handler handler;
};

struct FunctionTarget final : Waker::Target {
  explicit FunctionTarget(std::function<void()> f) : fn(std::move(f)) {}
  void wake() noexcept override { fn(); }
  std::function<void()> fn;
};

}  // namespace

Waker Waker::from_function(std::function<void()> fn) {
  return Waker(std::make_shared<FunctionTarget>(std::move(fn)));
}

// The signals that have parked a waiter on some execution context. A parked
// waiter's handler holds its coroutine, and that coroutine often owns the
// signal it waits on (a task's loop state), so nothing else would ever free
// it: when a context shuts down with such a waiter still parked, the
// handler is destroyed there, as the context destroys its own pending
// operations. A signal joins the list when it first parks and leaves it
// when it goes, so the list holds live signals only and no block of a
// signal long gone stays allocated for it. The list outlives every context.
namespace {

struct ParkedList {
  std::mutex mutex;
  WakeSignal::State* head = nullptr;
};

ParkedList& parked_list() {
  static ParkedList* list = new ParkedList();  // process-wide, never torn down
  return *list;
}

}  // namespace

// The per-context hook whose shutdown drops that context's parked waiters.
class ParkedWaiters final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  // Services shut down newest first. The context's strands are made to
  // outlive this service's shutdown: a wake still posting a waiter to one of
  // them when the context shuts down (see drop_parked) queues it there,
  // never destroying it on the waking thread.
  explicit ParkedWaiters(asio::execution_context& ctx) : asio::execution_context::service(ctx) {
    asio::use_service<asio::detail::strand_executor_service>(ctx);
  }

 private:
  void shutdown() override;
};

asio::execution_context::id ParkedWaiters::id;

struct WakeSignal::State final : Waker::Target, std::enable_shared_from_this<WakeSignal::State> {
  std::mutex mutex;
  bool notified = false;
  std::uint64_t generation = 0;
  // The parked waiter, when one waits.
  std::unique_ptr<Resume> parked;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
  // The context of the parked waiter's executor, and the last context whose
  // ParkedWaiters knows this signal.
  asio::execution_context* parked_context = nullptr;
  std::atomic<asio::execution_context*> registered{nullptr};
  // Wakes that took the parked waiter and are still posting it: they hold
  // a copy of its executor until `posting` is back to zero.
  int posting = 0;
  std::condition_variable posted;
  // The place in the parked list (under its mutex); `listed` is set once,
  // by the first park.
  State* prev = nullptr;
  State* next = nullptr;
  std::atomic<bool> listed{false};

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() override {
    if (!listed.load(std::memory_order_acquire)) return;
    ParkedList& list = parked_list();
    std::lock_guard<std::mutex> g(list.mutex);
    if (prev != nullptr) {
      prev->next = next;
    } else {
      list.head = next;
    }
    if (next != nullptr) next->prev = prev;
  }

  // Joins the parked list unless it is there already.
  void join_parked_list() {
    if (listed.load(std::memory_order_relaxed)) return;
    ParkedList& list = parked_list();
    std::lock_guard<std::mutex> g(list.mutex);
    next = list.head;
    if (next != nullptr) next->prev = this;
    list.head = this;
    listed.store(true, std::memory_order_release);
  }

  // The context `ctx` shuts down: a waiter parked on it is destroyed
  // without being resumed. A wake that is posting a waiter (from any
  // thread) finishes first: once the context's services go, no thread
  // still posts to or holds an executor of it.
  void drop_parked(asio::execution_context& ctx) {
    std::unique_ptr<Resume> dropped;
    {
      std::unique_lock<std::mutex> g(mutex);
      posted.wait(g, [this] { return posting == 0; });
      asio::execution_context* was = &ctx;
      registered.compare_exchange_strong(was, nullptr);
      if (!parked || parked_context != &ctx) return;
      dropped = std::move(parked);
      executor = asio::any_io_executor();
      parked_context = nullptr;
      if (slot.is_connected()) slot.clear();
      slot = asio::cancellation_slot();
      ++generation;
    }
  }

  void wake() noexcept override {
    std::unique_lock<std::mutex> g(mutex);
    if (!parked) {
      notified = true;
      return;
    }
    finish_locked(g, error_code());
  }

  // Completes the parked waiter of generation `gen` with `ec`.
  void fire(std::uint64_t gen, error_code ec) {
    std::unique_lock<std::mutex> g(mutex);
    if (!parked || generation != gen) return;
    finish_locked(g, ec);
  }

  // Posts the waiter's resumption outside the lock and returns with it held
  // again, the executor copy gone.
  void finish_locked(std::unique_lock<std::mutex>& g, error_code ec) {
    auto resume = std::move(parked);
    auto ex = std::move(executor);
    parked_context = nullptr;
    auto s = std::exchange(slot, asio::cancellation_slot());
    ++posting;
    g.unlock();
    asio::post(ex, [resume = std::move(resume), s, ec]() mutable {
      if (s.is_connected()) s.clear();
      (*resume)(ec);
    });
    ex = asio::any_io_executor();
    g.lock();
    if (--posting == 0) posted.notify_all();
  }

  // Parks the waiter and returns its generation. Runs after the waiting
  // coroutine suspended: nothing of the coroutine's stack may be touched.
  // With a wake kept, the waiter's resumption is posted at once, and another
  // loop thread may resume it, end it and drop the last other owner of this
  // state before the post here has returned: the state holds itself until
  // then.
  template <class Handler>
  std::uint64_t park(Handler handler) {
    const std::shared_ptr<State> self = shared_from_this();
    auto s = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    if (registered.load(std::memory_order_relaxed) != &ctx) {
      registered.store(&ctx, std::memory_order_relaxed);
      asio::use_service<ParkedWaiters>(ctx);
      join_parked_list();
    }
    std::unique_lock<std::mutex> g(mutex);
    const std::uint64_t gen = ++generation;
    executor = ex;
    parked_context = &ctx;
    parked = std::make_unique<ResumeWith<Handler>>(std::move(handler));
    if (notified) {
      notified = false;
      finish_locked(g, error_code());
      return gen;
    }
    if (s.is_connected()) {
      slot = s;
      std::weak_ptr<State> weak = self;
      s.assign([weak, gen](asio::cancellation_type) {
        if (auto st = weak.lock()) st->fire(gen, asio::error::operation_aborted);
      });
    }
    return gen;
  }
};

void ParkedWaiters::shutdown() {
  // The signals this context knows, held while their waiters are dropped
  // (outside the list's lock: a signal dropped here may be the last of its
  // owner's and leave the list). One already going has left its owners and
  // waits to leave the list: it is passed over.
  std::vector<std::shared_ptr<WakeSignal::State>> states;
  {
    ParkedList& list = parked_list();
    std::lock_guard<std::mutex> g(list.mutex);
    for (WakeSignal::State* st = list.head; st != nullptr; st = st->next) {
      if (st->registered.load(std::memory_order_relaxed) != &context()) continue;
      if (auto held = st->weak_from_this().lock()) states.push_back(std::move(held));
    }
  }
  for (const auto& st : states) st->drop_parked(context());
}

namespace {

bool take_notified(WakeSignal::State& st) {
  std::lock_guard<std::mutex> g(st.mutex);
  return std::exchange(st.notified, false);
}

}  // namespace

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

WakeSignal::~WakeSignal() = default;

Waker WakeSignal::waker() const noexcept { return Waker(state_); }

void WakeSignal::wake() const noexcept { state_->wake(); }

namespace {

WakeSignal::Outcome outcome_of(error_code ec) {
  if (!ec) return WakeSignal::Outcome::Woken;
  if (ec == asio::error::timed_out) return WakeSignal::Outcome::TimedOut;
  return WakeSignal::Outcome::Cancelled;
}

}  // namespace

namespace {

// Takes a kept wake, if any.
bool take_notified(WakeSignal::State& st);

}  // namespace

Task<WakeSignal::Outcome> WakeSignal::wait() {
  std::shared_ptr<State> st = state_;
  if (take_notified(*st)) co_return Outcome::Woken;
  // The initiation runs after this coroutine suspended: it captures
  // nothing of its stack.
  auto initiation = [st](auto handler) { st->park(std::move(handler)); };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(initiation, token);
  co_return outcome_of(ec);
}

Task<WakeSignal::Outcome> WakeSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<State> st = state_;
  if (take_notified(*st)) co_return Outcome::Woken;
  if (deadline <= std::chrono::steady_clock::now()) co_return Outcome::TimedOut;
  // On the heap: the initiation runs after this coroutine suspended.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  auto initiation = [st, timer](auto handler) {
    const std::uint64_t gen = st->park(std::move(handler));
    timer->async_wait([st, gen](error_code ec) {
      if (!ec) st->fire(gen, asio::error::timed_out);
    });
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(initiation, token);
  timer->cancel();
  co_return outcome_of(ec);
}

}  // namespace quarn
