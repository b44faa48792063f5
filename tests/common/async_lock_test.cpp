// The semaphore and lock: first come first served, cancellation that never
// keeps or loses a permit, and the same under a multi-threaded event loop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_lock.h"
#include "common/sleep.h"
#include "common/strand.h"
#include "tests/support/eventually.h"
#include "tests/support/run_task.h"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run;
using test_support::run_threaded;

// The permit, or nothing when `limit` passed first.
Task<std::optional<AsyncSemaphore::Permit>> acquire_within(AsyncSemaphore& sem, std::chrono::microseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (sem.acquire() || sleep_for(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

using test_support::eventually;

TEST(AsyncSemaphore, ServesWaitersInArrivalOrder) {
  auto order = run([]() -> Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    EXPECT_TRUE(held.held());
    auto seen = std::make_shared<std::vector<int>>();
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(
          ex,
          [](AsyncSemaphore& sem, std::shared_ptr<std::vector<int>> seen, int i) -> Task<void> {
            auto p = co_await sem.acquire();
            EXPECT_TRUE(p.held());
            seen->push_back(i);
            co_await sleep_for(100us);
          }(sem, seen, i),
          asio::detached);
    }
    EXPECT_TRUE(co_await eventually([&] { return sem.waiting() == 6; }));
    // A newcomer does not jump the queue.
    EXPECT_FALSE(sem.try_acquire().held());
    held.release();
    EXPECT_TRUE(co_await eventually([&] { return seen->size() == 6 && sem.available() == 1; }));
    co_return *seen;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncSemaphore, CancelledWaitHoldsNothingAndLeavesTheQueue) {
  auto out = run([]() -> Task<std::vector<std::size_t>> {
    AsyncSemaphore sem(2);
    auto a = co_await sem.acquire();
    auto b = co_await sem.acquire();
    std::vector<std::size_t> out;
    out.push_back(sem.available());
    auto cut = co_await acquire_within(sem, 2ms);
    out.push_back(cut ? 1 : 0);
    out.push_back(sem.waiting());
    a.release();
    a.release();  // idempotent
    out.push_back(sem.available());
    auto c = co_await acquire_within(sem, 1s);
    out.push_back(c && c->held() ? 1 : 0);
    out.push_back(sem.available());
    c.reset();
    b = AsyncSemaphore::Permit();
    out.push_back(sem.available());
    co_return out;
  }());
  EXPECT_EQ(out, (std::vector<std::size_t>{0, 0, 0, 1, 1, 0, 2}));
}

TEST(AsyncSemaphore, PermitOutlivesTheSemaphore) {
  auto sem = std::make_unique<AsyncSemaphore>(1);
  auto p = sem->try_acquire();
  ASSERT_TRUE(p.held());
  sem.reset();
  p.release();  // goes back to the shared state, nothing dangles
  EXPECT_FALSE(p.held());
}

TEST(AsyncSemaphore, GrantToATornDownLoopPassesOn) {
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  auto got = std::make_shared<int>(0);
  {
    asio::io_context doomed;
    asio::co_spawn(
        doomed,
        [](AsyncSemaphore& sem, std::shared_ptr<int> got) -> Task<void> {
          auto p = co_await sem.acquire();
          ++*got;
        }(sem, got),
        asio::detached);
    doomed.poll();
    ASSERT_EQ(sem.waiting(), 1u);
    held.release();  // the grant is posted to `doomed`, which never runs it
    EXPECT_EQ(sem.available(), 0u);
  }
  EXPECT_EQ(*got, 0);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(AsyncMutex, ExcludesAndHandsOver) {
  auto out = run([]() -> Task<int> {
    AsyncMutex m;
    auto g = co_await m.lock();
    EXPECT_TRUE(m.locked());
    EXPECT_FALSE(m.try_lock().held());
    g.release();
    EXPECT_FALSE(m.locked());
    auto again = m.try_lock();
    co_return again.held() ? 1 : 0;
  }());
  EXPECT_EQ(out, 1);
}

// Many coroutines on their own strands of a four-thread loop take permits,
// half of them racing a short timer that cuts the wait at random points.
// At no time are more permits out than exist, and all come back.
TEST(AsyncSemaphore, CancellationRacesOnSeveralThreads) {
  struct Counters {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    std::atomic<int> got{0};
    std::atomic<int> cut{0};
  };
  constexpr int kPermits = 3;
  constexpr int kWorkers = 400;
  auto c = std::make_shared<Counters>();
  auto sem = std::make_shared<AsyncSemaphore>(kPermits);
  const bool settled = run_threaded([](std::shared_ptr<AsyncSemaphore> sem, std::shared_ptr<Counters> c) -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    std::mt19937 rng(12345);
    for (int i = 0; i < kWorkers; ++i) {
      const auto limit = std::chrono::microseconds(rng() % 3000);
      const bool racing = (i % 2) == 0;
      const auto hold = std::chrono::microseconds(rng() % 300);
      asio::co_spawn(
          fresh_strand(ex),
          [](std::shared_ptr<AsyncSemaphore> sem, std::shared_ptr<Counters> c, bool racing,
             std::chrono::microseconds limit, std::chrono::microseconds hold) -> Task<void> {
            std::optional<AsyncSemaphore::Permit> p;
            if (racing) {
              p = co_await acquire_within(*sem, limit);
            } else {
              p = co_await sem->acquire();
            }
            if (p && p->held()) {
              const int now = ++c->inside;
              int seen = c->most.load();
              while (now > seen && !c->most.compare_exchange_weak(seen, now)) {
              }
              co_await sleep_for(hold);
              --c->inside;
              ++c->got;
            } else {
              ++c->cut;
            }
            ++c->finished;
          }(sem, c, racing, limit, hold),
          asio::detached);
    }
    co_return co_await eventually([&] {
      return c->finished.load() == kWorkers && sem->available() == kPermits && sem->waiting() == 0;
    });
  }(sem, c));
  EXPECT_TRUE(settled);
  EXPECT_LE(c->most.load(), kPermits);
  EXPECT_EQ(c->got.load() + c->cut.load(), kWorkers);
  EXPECT_GE(c->got.load(), kWorkers / 2);  // the ones that wait without a limit
  EXPECT_GT(c->cut.load(), 0);
  EXPECT_EQ(sem->available(), static_cast<std::size_t>(kPermits));
}

// Several permits at once: a large request at the head of the queue holds
// back smaller ones behind it until enough are free together, and leaves
// them in when it is cancelled.
TEST(AsyncSemaphore, AcquireManyWaitsInOrderForAllItsPermits) {
  auto out = run([]() -> Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto seen = std::make_shared<std::vector<std::string>>();
    AsyncSemaphore sem(4);
    auto three = co_await sem.acquire_many(3);
    EXPECT_EQ(three.count(), 3u);
    EXPECT_EQ(sem.available(), 1u);
    // Wants 3: only 1 is free, so it queues, and the single request behind
    // it waits although a permit is free.
    auto spawn = [&](std::size_t n, std::string name) {
      asio::co_spawn(
          ex,
          [](AsyncSemaphore& sem, std::size_t n, std::string name,
             std::shared_ptr<std::vector<std::string>> seen) -> Task<void> {
            auto p = co_await sem.acquire_many(n);
            seen->push_back(name + "=" + std::to_string(p.count()));
            co_await sleep_for(200us);
          }(sem, n, std::move(name), seen),
          asio::detached);
    };
    spawn(3, "big");
    spawn(1, "small");
    EXPECT_TRUE(co_await eventually([&] { return sem.waiting() == 2; }));
    EXPECT_FALSE(sem.try_acquire().held());
    EXPECT_TRUE(seen->empty());
    three.release();
    EXPECT_TRUE(co_await eventually([&] { return seen->size() == 2 && sem.available() == 4; }));
    co_return *seen;
  }());
  EXPECT_EQ(out, (std::vector<std::string>{"big=3", "small=1"}));
}

// Forgotten permits stand for places taken until someone adds them back;
// added permits serve the waiters first, and while anyone waits nothing is
// there to try for.
TEST(AsyncSemaphore, ForgottenPermitsComeBackThroughAddPermits) {
  auto out = run([]() -> Task<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSemaphore sem(4);
    std::vector<std::size_t> out;
    auto three = sem.try_acquire_many(3);
    out.push_back(three.forget());
    out.push_back(three.held() ? 1 : 0);
    out.push_back(sem.available());
    auto got = std::make_shared<std::size_t>(0);
    asio::co_spawn(
        ex,
        [](AsyncSemaphore& sem, std::shared_ptr<std::size_t> got) -> Task<void> {
          auto p = co_await sem.acquire_many(2);
          *got = p.forget();
        }(sem, got),
        asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return sem.waiting() == 1; }));
    out.push_back(sem.available_to_try());  // 1 free, but someone waits
    sem.add_permits(1);
    EXPECT_TRUE(co_await eventually([&] { return *got == 2; }));
    out.push_back(sem.available());
    out.push_back(sem.available_to_try());
    sem.add_permits(4);
    out.push_back(sem.available());
    co_return out;
  }());
  EXPECT_EQ(out, (std::vector<std::size_t>{3, 0, 1, 0, 0, 0, 4}));
}

TEST(AsyncSemaphore, CancelledLargeRequestLetsSmallerOnesIn) {
  auto out = run([]() -> Task<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSemaphore sem(2);
    auto one = sem.try_acquire();
    auto got_small = std::make_shared<std::size_t>(0);
    auto big_done = std::make_shared<bool>(false);
    asio::cancellation_signal cut;
    // The large request queues first, the small one behind it although a
    // permit is free; cancelling the large one lets the small one in.
    asio::co_spawn(
        ex,
        [](AsyncSemaphore& sem, std::shared_ptr<bool> done) -> Task<void> {
          auto p = co_await sem.acquire_many(2);
          EXPECT_FALSE(p.held());
          *done = true;
        }(sem, big_done),
        asio::bind_cancellation_slot(cut.slot(), asio::detached));
    EXPECT_TRUE(co_await eventually([&] { return sem.waiting() == 1; }));
    asio::co_spawn(
        ex,
        [](AsyncSemaphore& sem, std::shared_ptr<std::size_t> got) -> Task<void> {
          auto p = co_await sem.acquire();
          *got = p.count();
          co_await sleep_for(10s);  // holds it; dropped with the loop
        }(sem, got_small),
        asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return sem.waiting() == 2; }));
    std::vector<std::size_t> out{*got_small};
    cut.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await eventually([&] { return *got_small == 1 && *big_done; }));
    out.push_back(sem.available());
    out.push_back(sem.waiting());
    co_return out;
  }());
  EXPECT_EQ(out, (std::vector<std::size_t>{0, 0, 0}));
}

TEST(AsyncSemaphore, CountsAndBounds) {
  // The largest count a semaphore holds; more is lowered to it.
  EXPECT_EQ(AsyncSemaphore::kMaxPermits, 2'305'843'009'213'693'951u);
  AsyncSemaphore huge(std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(huge.capacity(), AsyncSemaphore::kMaxPermits);
  EXPECT_EQ(huge.available(), AsyncSemaphore::kMaxPermits);
  auto many = huge.try_acquire_many(AsyncSemaphore::kMaxPermits - 1);
  EXPECT_EQ(many.count(), AsyncSemaphore::kMaxPermits - 1);
  EXPECT_EQ(huge.available(), 1u);
  many.release();
  EXPECT_EQ(huge.available(), AsyncSemaphore::kMaxPermits);

  auto out = run([]() -> Task<std::vector<std::size_t>> {
    AsyncSemaphore sem(3);
    std::vector<std::size_t> out;
    // More than the capacity can never be granted: an empty permit at once.
    auto never = co_await sem.acquire_many(4);
    out.push_back(never.held() ? 1 : 0);
    // None: held, of count 0, taking nothing.
    auto none = co_await sem.acquire_many(0);
    out.push_back(none.held() ? 1 : 0);
    out.push_back(none.count());
    auto two = sem.try_acquire_many(2);
    out.push_back(two.count());
    out.push_back(sem.try_acquire_many(2).held() ? 1 : 0);
    AsyncSemaphore::Permit moved;
    moved = std::move(two);
    out.push_back(moved.count());
    out.push_back(sem.available());
    moved.release();
    out.push_back(sem.available());
    co_return out;
  }());
  EXPECT_EQ(out, (std::vector<std::size_t>{0, 1, 0, 2, 0, 2, 1, 3}));
}

}  // namespace
}  // namespace quarn
