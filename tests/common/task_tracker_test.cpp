// The task tracker (close, then wait until every tracked task is gone) and
// the cancellation token's children and drop guard.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/cancel_token.h"
#include "common/sleep.h"
#include "common/task_tracker.h"
#include "tests/support/heap_count.h"
#include "tests/support/run_task.h"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Whether `task` completes within `limit`.
Task<bool> within(Task<void> task, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(limit));
  co_return r.index() == 0;
}

TEST(TaskTracker, WaitEndsOnlyOnceClosedAndEmpty) {
  auto out = test_support::run([]() -> Task<std::vector<int>> {
    TaskTracker tracker;
    std::vector<int> out;
    // Open and empty: the wait goes on.
    out.push_back(co_await within(tracker.wait(), 20ms) ? 1 : 0);
    auto a = tracker.track();
    auto b = tracker.track();
    out.push_back(static_cast<int>(tracker.size()));
    tracker.close();
    out.push_back(tracker.is_closed() ? 1 : 0);
    // Closed with two live: still waiting.
    out.push_back(co_await within(tracker.wait(), 20ms) ? 1 : 0);
    // Closing does not refuse new tasks; they count as well.
    auto c = tracker.track();
    a.release();
    a.release();  // idempotent
    b = TaskTracker::Tracked();
    out.push_back(static_cast<int>(tracker.size()));
    out.push_back(co_await within(tracker.wait(), 20ms) ? 1 : 0);
    c.release();
    out.push_back(co_await within(tracker.wait(), 5000ms) ? 1 : 0);
    co_return out;
  }());
  EXPECT_EQ(out, (std::vector<int>{0, 2, 1, 0, 1, 0, 1}));
}

// A waiter parked before the last task ends is woken by it, on its own
// loop, while the tasks end on other threads.
TEST(TaskTracker, LastTaskOnAnotherThreadWakesTheWaiter) {
  TaskTracker tracker;
  std::vector<TaskTracker::Tracked> held;
  for (int i = 0; i < 16; ++i) held.push_back(tracker.track());
  tracker.close();
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    test_support::run([](TaskTracker t, std::atomic<bool>& woke) -> Task<void> {
      co_await t.wait();
      woke = true;
    }(tracker, woke));
  });
  std::vector<std::thread> enders;
  for (auto& h : held) enders.emplace_back([t = std::move(h)]() mutable { t.release(); });
  for (auto& t : enders) t.join();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(tracker.size(), 0u);
}

// A tracked task whose loop is torn down before it ends still leaves the
// count: the frame's destruction releases it.
TEST(TaskTracker, TaskDroppedWithItsLoopLeavesTheCount) {
  TaskTracker tracker;
  {
    asio::io_context doomed;
    asio::co_spawn(
        doomed,
        [](TaskTracker::Tracked t) -> Task<void> {
          co_await sleep_for(1h);
          t.release();
        }(tracker.track()),
        asio::detached);
    doomed.poll();
    EXPECT_EQ(tracker.size(), 1u);
  }
  EXPECT_EQ(tracker.size(), 0u);
}

TEST(CancelToken, ChildrenFollowTheirParentNotTheOtherWay) {
  CancelToken root;
  CancelToken child = root.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = root.child();
  sibling.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  // A child of a cancelled token starts cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
  EXPECT_TRUE(grandchild.child().is_cancelled());
}

TEST(CancelToken, ParentCancelWakesAWaitingChild) {
  CancelToken root;
  CancelToken child = root.child();
  boost::asio::io_context io;
  auto woke = boost::asio::co_spawn(io, within(child.cancelled(), 5000ms), boost::asio::use_future);
  // The child waits; only then does another thread cancel the parent.
  io.poll();
  ASSERT_NE(woke.wait_for(0s), std::future_status::ready);
  std::thread canceller([root] { root.cancel(); });
  io.run();
  canceller.join();
  EXPECT_TRUE(woke.get());
}

// One timer watched for two tokens: cancelling either, from another
// thread, ends the timer's wait on its own loop; a stopped watch, or one
// that found its token cancelled already, never touches the timer.
TEST(CancelWatch, EitherTokenCancelsTheTimerAStoppedWatchNeither) {
  struct Case {
    const char* name;
    bool cancel_first;
    bool stop_first;
    bool cancelled;
  };
  const Case cases[] = {
      {"the first token", true, false, true},
      {"the second token", false, false, true},
      {"the first token, its watch stopped", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io, 5000ms);
    CancelToken first;
    CancelToken second;
    CancelWatch first_watch;
    CancelWatch second_watch;
    ASSERT_TRUE(first_watch.watch(first, timer));
    ASSERT_TRUE(second_watch.watch(second, timer));
    if (c.stop_first) first_watch.stop();
    std::optional<boost::system::error_code> woke;
    timer.async_wait([&](const boost::system::error_code& ec) { woke = ec; });
    io.poll();
    ASSERT_FALSE(woke);
    std::thread canceller([&] { (c.cancel_first ? first : second).cancel(); });
    canceller.join();
    if (c.cancelled) {
      // (A timer the cancel missed would end its wait after 5 s, not
      // aborted.)
      io.run();
      ASSERT_TRUE(woke);
      EXPECT_EQ(*woke, boost::asio::error::operation_aborted);
    } else {
      // What the cancel posted has run: the timer still waits.
      io.poll();
      EXPECT_FALSE(woke);
      timer.cancel();
      io.run();
    }
  }
  boost::asio::io_context io;
  boost::asio::steady_timer timer(io);
  CancelToken gone;
  gone.cancel();
  CancelWatch watch;
  EXPECT_FALSE(watch.watch(gone, timer));
}

TEST(CancelToken, ManyChildrenComeAndGo) {
  CancelToken root;
  for (int i = 0; i < 10'000; ++i) {
    CancelToken c = root.child();
  }
  CancelToken kept = root.child();
  root.cancel();
  EXPECT_TRUE(kept.is_cancelled());
}

// A parent keeps a weak reference to each child, and such a reference keeps
// the child's block allocated: once a crowd of children held at once has
// gone, no more than the ones still held (and a few) are left behind. The
// children still held are cancelled with the parent.
TEST(CancelToken, ChildrenThatWentLeaveNoMemoryBehind) {
  struct Case {
    const char* name;
    std::size_t keep_every;  // 0: none kept
  };
  constexpr std::size_t kChildren = 10'000;
  // A child's block and its place in the parent's list, with room for the
  // list's growth.
  constexpr std::uint64_t kPerKeptChild = 512;
  constexpr std::uint64_t kSlack = 4096;
  for (const Case c : {Case{"none kept", 0}, Case{"every fourth kept", 4}, Case{"every second kept", 2}}) {
    CancelToken root;
    const std::uint64_t before = test_support::heap_bytes_in_use();
    std::vector<CancelToken> kept;
    {
      std::vector<CancelToken> crowd;
      crowd.reserve(kChildren);
      for (std::size_t i = 0; i < kChildren; ++i) crowd.push_back(root.child());
      for (std::size_t i = 0; i < kChildren; ++i) {
        if (c.keep_every != 0 && i % c.keep_every == 0) kept.push_back(crowd[i]);
      }
    }
    const std::uint64_t after = test_support::heap_bytes_in_use();
    const std::uint64_t left = after > before ? after - before : 0;
    EXPECT_LE(left, kept.size() * kPerKeptChild + kSlack) << c.name << ": " << kept.size() << " kept";
    root.cancel();
    for (const CancelToken& k : kept) EXPECT_TRUE(k.is_cancelled()) << c.name;
  }
}

TEST(CancelOnDrop, CancelsItsTokenUnlessDisarmed) {
  CancelToken a;
  CancelToken b;
  {
    CancelOnDrop guard(a);
    CancelOnDrop moved(std::move(guard));
    EXPECT_FALSE(a.is_cancelled());
  }
  EXPECT_TRUE(a.is_cancelled());
  {
    CancelOnDrop guard(b);
    guard.disarm();
  }
  EXPECT_FALSE(b.is_cancelled());
}

}  // namespace
}  // namespace quarn
