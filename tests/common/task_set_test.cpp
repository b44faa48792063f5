// The task set: results in the order the tasks finish, an exception as the
// task's outcome, the running tasks cancelled with the set when its owner
// is cancelled, left running after detach(), and an outcome kept by a wait
// that loses a race.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sleep.h"
#include "common/task_set.h"
#include "common/wake_signal.h"
#include "tests/support/eventually.h"
#include "tests/support/run_task.h"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the tasks of one case did: how many ended (however), how many ran
// to their end.
struct Tally {
  int ended = 0;
  int finished = 0;
};

// Sleeps `d` and gives `value`; counts itself in `tally` when its frame ends.
Task<int> sleeper(std::shared_ptr<Tally> tally, std::chrono::milliseconds d, int value) {
  struct Count {
    Tally& t;
    ~Count() { ++t.ended; }
  } count{*tally};
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  ++tally->finished;
  co_return value;
}

Task<int> thrower() {
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}

TEST(TaskSet, OutcomesInCompletionOrder) {
  auto body = []() -> Task<std::vector<std::string>> {
    auto tally = std::make_shared<Tally>();
    TaskSet<int> set(co_await asio::this_coro::executor, 4);
    set.spawn(sleeper(tally, 250ms, 3));
    set.spawn(sleeper(tally, 40ms, 1));
    set.spawn(thrower());
    set.spawn(sleeper(tally, 120ms, 2));
    std::vector<std::string> seen;
    while (set.running() > 0) {
      auto outcome = co_await set.next();
      if (outcome) {
        seen.push_back(std::to_string(*outcome));
        continue;
      }
      try {
        std::rethrow_exception(outcome.error());
      } catch (const std::exception& e) {
        seen.push_back(e.what());
      }
    }
    co_return seen;
  };
  const auto seen = test_support::run(body());
  EXPECT_EQ(seen, (std::vector<std::string>{"boom", "1", "2", "3"}));
}

TEST(TaskSet, CancelledOwnerStopsItsTasks) {
  auto body = []() -> Task<Tally> {
    using namespace asio::experimental::awaitable_operators;
    auto tally = std::make_shared<Tally>();
    auto owner = [](std::shared_ptr<Tally> t) -> Task<void> {
      TaskSet<int> set(co_await asio::this_coro::executor, 3);
      for (int i = 0; i < 3; ++i) set.spawn(sleeper(t, std::chrono::hours(1), i));
      while (set.running() > 0) (void)co_await set.next();
    };
    // The owner loses the race: it is cancelled while its tasks run.
    (void)co_await (owner(tally) || sleep_for(50ms));
    (void)co_await test_support::eventually([&] { return tally->ended == 3; });
    co_return *tally;
  };
  const Tally t = test_support::run_threaded(body());
  EXPECT_EQ(t.ended, 3);
  EXPECT_EQ(t.finished, 0);
}

TEST(TaskSet, DetachedTasksRunToTheirEnd) {
  auto body = []() -> Task<Tally> {
    auto tally = std::make_shared<Tally>();
    {
      TaskSet<int> set(co_await asio::this_coro::executor, 2);
      set.spawn(sleeper(tally, 30ms, 1));
      set.spawn(sleeper(tally, 60ms, 2));
      set.detach();
    }
    (void)co_await test_support::eventually([&] { return tally->ended == 2; });
    co_return *tally;
  };
  const Tally t = test_support::run_threaded(body());
  EXPECT_EQ(t.ended, 2);
  EXPECT_EQ(t.finished, 2);
}

// The other side of a race becomes ready as a task finishes, in one turn on
// one thread: the task wakes it right before its end. The race is the other
// side's, and the outcome is still there to take. The same with both ready
// before the race starts.
TEST(TaskSet, AReadyWaitThatLosesARaceLeavesTheOutcome) {
  auto body = []() -> Task<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::string> seen;
    auto note = [&](std::size_t winner, const std::optional<TaskSet<int>::Outcome>& outcome) {
      seen.push_back(std::to_string(winner) + ":" + (outcome && *outcome ? std::to_string(**outcome) : "none"));
    };
    auto finisher = [](WakeSignal& go, WakeSignal& other, int value) -> Task<int> {
      co_await go.wait();
      other.wake();
      co_return value;
    };
    TaskSet<int> set(co_await asio::this_coro::executor, 2);
    WakeSignal go, other;
    set.spawn(finisher(go, other, 1));
    asio::post(co_await asio::this_coro::executor, [&] { go.wake(); });
    auto raced = co_await (other.wait() || set.ready());
    note(raced.index(), set.try_next());

    WakeSignal go2, other2;
    set.spawn(finisher(go2, other2, 2));
    go2.wake();
    // Until the task has ended: its outcome and the other side's wake wait.
    co_await set.ready();
    raced = co_await (other2.wait() || set.ready());
    note(raced.index(), set.try_next());
    co_return seen;
  };
  EXPECT_EQ(test_support::run(body()), (std::vector<std::string>{"0:1", "0:2"}));
}

}  // namespace
}  // namespace quarn
