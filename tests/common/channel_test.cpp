// The channel, one-shot and wake signal: bounds, weak senders,
// disconnection from either end, sends from foreign threads, cancellation
// and time limits of waits.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/channel.h"
#include "common/oneshot.h"
#include "common/strand.h"
#include "common/wake_signal.h"
#include "tests/support/heap_count.h"
#include "tests/support/run_task.h"
#include "tests/support/thread_hold.h"
#include "tests/support/wait.h"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::run;
using test_support::run_threaded;

TEST(Channel, BoundAndOverflow) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  int three = 3;
  EXPECT_EQ(tx.try_send(three), TrySend::Full);
  EXPECT_EQ(three, 3);  // kept for the caller
  EXPECT_TRUE(tx.push_over(three));
  std::optional<int> v;
  for (int want : {1, 2, 3}) {
    ASSERT_EQ(rx.try_recv(v), TryRecv::Got);
    EXPECT_EQ(*v, want);
    v.reset();
  }
  EXPECT_EQ(rx.try_recv(v), TryRecv::Empty);
}

TEST(Channel, WeakSendersDoNotKeepItOpen) {
  auto [tx, rx] = make_channel<int>(4);
  auto weak = tx.downgrade();
  {
    auto up = weak.upgrade();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->try_send(7), TrySend::Sent);
  }
  { auto gone = std::move(tx); }
  EXPECT_FALSE(weak.upgrade());
  std::optional<int> v;
  EXPECT_EQ(rx.try_recv(v), TryRecv::Got);  // queued items outlive the senders
  EXPECT_EQ(rx.try_recv(v), TryRecv::Disconnected);
}

TEST(Channel, ReceiverGoneClosesSenders) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(4);
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> seen = item;
  EXPECT_EQ(tx.try_send(std::move(item)), TrySend::Sent);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(seen.expired());  // queued items are freed with the receiver
  EXPECT_EQ(tx.try_send(std::make_shared<int>(2)), TrySend::Closed);
  auto three = std::make_shared<int>(3);
  EXPECT_FALSE(run(tx.send(std::move(three))));
}

TEST(Channel, AwaitingSendResumesWhenRoomComes) {
  auto [tx, rx] = make_channel<int>(1);
  auto got = run_threaded([&, &rx = rx, tx = tx]() -> Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(fresh_strand(ex), [tx]() -> Task<void> {
      for (int i = 0; i < 50; ++i) co_await tx.send(i);
    }, asio::detached);
    std::vector<int> out;
    while (out.size() < 50) {
      auto v = co_await rx.recv();
      if (!v) break;
      out.push_back(*v);
    }
    co_return out;
  }());
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[std::size_t(i)], i);
}

TEST(Channel, ForeignThreadsTrySend) {
  auto [tx, rx] = make_channel<int>(kUnbounded);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < 250; ++i) EXPECT_EQ(tx.try_send(t * 1000 + i), TrySend::Sent);
    });
  }
  { auto drop = std::move(tx); }
  int n = run_threaded([&, &rx = rx]() -> Task<int> {
    int count = 0;
    while (co_await rx.recv()) ++count;
    co_return count;
  }());
  for (auto& t : threads) t.join();
  EXPECT_EQ(n, 1000);
}

TEST(Channel, BlockingReceiveHonoursItsLimit) {
  auto [tx, rx] = make_channel<int>(4);
  std::optional<int> v;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_blocking_for(v, 20ms), TryRecv::Empty);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
  std::thread later([tx = tx] { tx.try_send(5); });
  EXPECT_EQ(rx.recv_blocking_for(v, 5s), TryRecv::Got);
  later.join();
  EXPECT_EQ(*v, 5);
}

TEST(Oneshot, ValueDropAndCancellation) {
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_FALSE(tx.send(42)); });
    EXPECT_EQ(run_threaded(rx.recv()), 42);
    t.join();
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(1), std::optional<int>(1));  // handed back
  }
  {
    // A wait that loses a race is cancelled and leaves nothing behind.
    auto [tx, rx] = make_oneshot<int>();
    auto r = run_threaded([&, &rx = rx]() -> Task<int> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      auto v = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
      co_return static_cast<int>(v.index());
    }());
    EXPECT_EQ(r, 1);
    EXPECT_FALSE(tx.send(3));  // the receiver still exists and takes it
  }
}

// A receive raced against another wait (awaitable ||) where both become
// ready in one turn, on one thread: the other first, so that the race is
// the other's; the item first; or both before the race starts, the other
// wait the first operand. ready() takes nothing, so whichever side wins,
// the item is still there to take. (The other side is a wake signal: it
// resumes its waiter in one step, as the item's arrival does.)
enum class Turn { OtherThenItem, ItemThenOther, BothBeforeTheRace };

struct RaceOutcome {
  std::size_t winner = 0;  // 0: the other wait, 1: the receive
  std::optional<int> taken;
};

// `put` makes the item ready, `wait` is the receive raced, `take` takes the
// item afterwards.
template <class Put, class Wait, class Take>
Task<RaceOutcome> race_in_one_turn(Turn turn, Put put, Wait wait, Take take) {
  using namespace asio::experimental::awaitable_operators;
  WakeSignal other;
  if (turn == Turn::BothBeforeTheRace) {
    other.wake();
    put();
  } else {
    asio::post(co_await asio::this_coro::executor, [&, turn] {
      if (turn == Turn::OtherThenItem) other.wake();
      put();
      if (turn == Turn::ItemThenOther) other.wake();
    });
  }
  auto raced = co_await (other.wait() || wait());
  co_return RaceOutcome{raced.index(), take()};
}

TEST(Channel, AReadyWaitThatLosesARaceLeavesTheItem) {
  struct Case {
    Turn turn;
    std::size_t winner;
  };
  for (const Case c : {Case{Turn::OtherThenItem, 0}, Case{Turn::ItemThenOther, 1}, Case{Turn::BothBeforeTheRace, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.turn));
    {
      auto [tx, rx] = make_channel<int>(4);
      auto out = run(race_in_one_turn(
          c.turn, [&, &tx = tx] { EXPECT_EQ(tx.try_send(7), TrySend::Sent); }, [&, &rx = rx] { return rx.ready(); },
          [&, &rx = rx] {
            std::optional<int> v;
            rx.try_recv(v);
            return v;
          }));
      EXPECT_EQ(out.winner, c.winner);
      EXPECT_EQ(out.taken, 7);
    }
    {
      auto [tx, rx] = make_oneshot<int>();
      auto out = run(race_in_one_turn(
          c.turn, [&, &tx = tx] { EXPECT_FALSE(tx.send(7)); }, [&, &rx = rx] { return rx.ready(); },
          [&, &rx = rx] { return rx.try_recv(); }));
      EXPECT_EQ(out.winner, c.winner);
      EXPECT_EQ(out.taken, 7);
    }
  }
}

TEST(Channel, AReadyWaitEndsWithTheLastSender) {
  {
    auto [tx, rx] = make_channel<int>(4);
    std::thread drop([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    run_threaded(rx.ready());
    drop.join();
    std::optional<int> v;
    EXPECT_EQ(rx.try_recv(v), TryRecv::Disconnected);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread drop([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    run_threaded(rx.ready());
    drop.join();
    EXPECT_TRUE(rx.is_terminated());
  }
}

TEST(WakeSignal, KeepsEarlyWakeAndTimesOut) {
  WakeSignal s;
  s.wake();
  EXPECT_EQ(run(s.wait()), WakeSignal::Outcome::Woken);
  EXPECT_EQ(run(s.wait_until(std::chrono::steady_clock::now() + 10ms)), WakeSignal::Outcome::TimedOut);
  // A wake from another thread while the signal is parked.
  asio::io_context io;
  auto parked = asio::co_spawn(io, s.wait_until(std::chrono::steady_clock::now() + 10s), asio::use_future);
  io.poll();
  ASSERT_NE(parked.wait_for(0s), std::future_status::ready);
  std::thread t([w = s.waker()] { w.wake(); });
  io.run();
  t.join();
  EXPECT_EQ(parked.get(), WakeSignal::Outcome::Woken);
}


// A task that owns the signal it waits on (a loop's state) and is still
// parked when its loop goes away: the loop's end frees the task and the
// signal, as it frees its own pending operations.
TEST(WakeSignal, ParkedTaskOwningItsSignalIsFreedWithItsLoop) {
  struct Owned {
    WakeSignal signal;
    std::atomic<int>* freed;
    ~Owned() { freed->fetch_add(1); }
  };
  for (const bool with_deadline : {false, true}) {
    std::atomic<int> freed{0};
    std::atomic<bool> parked{false};
    Waker waker;
    {
      boost::asio::io_context io;
      auto owned = std::make_unique<Owned>();
      owned->freed = &freed;
      waker = owned->signal.waker();
      boost::asio::co_spawn(
          io,
          [](std::unique_ptr<Owned> state, std::atomic<bool>& parked, bool with_deadline) -> Task<void> {
            parked = true;
            if (with_deadline) {
              co_await state->signal.wait_until(std::chrono::steady_clock::now() + 1h);
            } else {
              co_await state->signal.wait();
            }
          }(std::move(owned), parked, with_deadline),
          boost::asio::detached);
      while (!parked) io.run_one();
      io.poll();
      EXPECT_EQ(freed.load(), 0);
    }
    EXPECT_EQ(freed.load(), 1) << (with_deadline ? "wait_until" : "wait");
    waker.wake();  // the signal outlives nothing it refers to
  }
}

// Signals that have parked a waiter are known to their loop until they go
// (its end drops the waiters still parked): a crowd of them parked at once
// and gone leaves nothing of theirs allocated behind.
TEST(WakeSignal, SignalsThatParkedLeaveNoMemoryBehind) {
  boost::asio::io_context io;
  const auto burst = [&io](std::size_t n) {
    std::vector<std::unique_ptr<WakeSignal>> signals;
    std::size_t woken = 0;
    for (std::size_t i = 0; i < n; ++i) {
      signals.push_back(std::make_unique<WakeSignal>());
      boost::asio::co_spawn(
          io,
          [](WakeSignal& s, std::size_t& woken) -> Task<void> {
            if (co_await s.wait() == WakeSignal::Outcome::Woken) ++woken;
          }(*signals.back(), woken),
          boost::asio::detached);
    }
    io.restart();
    io.poll();
    for (const auto& s : signals) s->wake();
    // Every waiter ends; then the loop has no more work.
    io.restart();
    io.run();
    return woken;
  };
  // The loop's services and the frames' recycled blocks are made first.
  ASSERT_EQ(burst(64), 64u);
  constexpr std::size_t kSignals = 10'000;
  const std::uint64_t before = test_support::heap_bytes_in_use();
  ASSERT_EQ(burst(kSignals), kSignals);
  const std::uint64_t after = test_support::heap_bytes_in_use();
  EXPECT_LE(after > before ? after - before : 0, 16u * 1024) << kSignals << " signals";
}

// A thread caught in the middle of waking a parked task, the task's
// resumption posted and a copy of its executor still held, when the task's
// loop is destroyed: the loop's end waits until the thread is done with
// it (a thread that dropped the executor after the loop's services had
// gone would touch freed memory, caught under ASan).
TEST(WakeSignal, LoopEndWaitsForAWakeInProgress) {
  auto hold = std::make_shared<test_support::ThreadHold>("wake-in-flight");
  WakeSignal signal;
  auto io = std::make_unique<asio::io_context>(1);
  std::optional<test_support::HoldingExecutor> ex(std::in_place, asio::make_strand(*io), hold);
  asio::co_spawn(*ex, [](WakeSignal& s) -> Task<void> { co_await s.wait(); }(signal), asio::detached);
  io->poll();  // the task waits
  ex.reset();
  std::thread waking([w = signal.waker()] {
    ::pthread_setname_np(::pthread_self(), "wake-in-flight");
    w.wake();
  });
  EXPECT_TRUE(test_support::wait_until([&] { return hold->holding(); }, 10s));
  // The task's resumption is queued on the loop, which goes without
  // running it.
  test_support::StepThread step([&] { io.reset(); });
  EXPECT_TRUE(step.settle(10s));
  hold->let_go();
  step.join();
  waking.join();
  signal.wake();  // the signal refers to nothing of the loop any more
}

// The race of a wake with a waiter that is parking, made to happen: the
// waiter's park asks its executor for the execution context right before it
// looks for a kept wake, and this executor wakes the signal from there (and
// drops that waker). The park then hands the resumption to the loop, and the
// executor holds the parking thread right after that post until the test
// lets it go.
struct ParkRace {
  std::optional<Waker> waker;
  std::atomic<bool> armed{false};
  std::atomic<bool> post_pending{false};
  std::atomic<bool> held{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;

  void hold() {
    held = true;
    std::unique_lock g(mutex);
    cv.wait(g, [this] { return go; });
  }
  void let_go() {
    {
      std::lock_guard g(mutex);
      go = true;
    }
    cv.notify_all();
  }
};

class ParkRaceExecutor {
 public:
  ParkRaceExecutor(asio::any_io_executor inner, std::shared_ptr<ParkRace> race)
      : inner_(std::move(inner)), race_(std::move(race)) {}

  template <class F>
  void execute(F&& f) const {
    asio::require(inner_, asio::execution::blocking.never).execute(std::forward<F>(f));
    if (race_->post_pending.exchange(false)) race_->hold();
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept {
    if (race_->armed.exchange(false)) {
      race_->waker->wake();
      race_->waker.reset();
      race_->post_pending = true;
    }
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  ParkRaceExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  friend bool operator==(const ParkRaceExecutor& a, const ParkRaceExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.race_ == b.race_;
  }
  friend bool operator!=(const ParkRaceExecutor& a, const ParkRaceExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<ParkRace> race_;
};

// A wake that lands while the waiter is parking, from a waker that is gone
// right after: while the parking thread is still finishing the hand-off,
// another loop thread resumes the waiter, which ends and takes its signal
// with it. The signal's state must outlive the hand-off: here its memory is
// freed meanwhile (parking many other signals on the loop prunes the
// registrations of gone ones), which ASan reports when the hand-off then
// touches it.
TEST(WakeSignal, AWakeDuringParkingOutlivesTheSignalItWoke) {
  asio::io_context io(2);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  auto race = std::make_shared<ParkRace>();
  auto signal = std::make_unique<WakeSignal>();
  race->waker.emplace(signal->waker());
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  asio::co_spawn(ParkRaceExecutor(io.get_executor(), race),
                 [](std::unique_ptr<WakeSignal> s, std::shared_ptr<ParkRace> race) -> Task<void> {
                   race->armed = true;
                   co_await s->wait();
                 }(std::move(signal), race),
                 [&ended](std::exception_ptr) { ended.set_value(); });
  ASSERT_TRUE(test_support::wait_until([&] { return race->held.load(); }, 10s)) << "the park took no kept wake";
  // The other loop thread resumes the waiter, which ends.
  ASSERT_EQ(ended_future.wait_for(10s), std::future_status::ready);
  // Signals parked meanwhile prune the gone one's registration.
  std::vector<std::unique_ptr<WakeSignal>> others;
  std::atomic<int> parked{0};
  for (int i = 0; i < 200; ++i) {
    others.push_back(std::make_unique<WakeSignal>());
    asio::co_spawn(io.get_executor(),
                   [](WakeSignal& s, std::atomic<int>& parked) -> Task<void> {
                     ++parked;
                     co_await s.wait();
                   }(*others.back(), parked),
                   asio::detached);
  }
  EXPECT_TRUE(test_support::wait_until([&] { return parked.load() == 200; }, 10s));
  race->let_go();
  for (auto& s : others) s->wake();
  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace quarn
