/*
 * Checks a bounded fan-out queue in which each subscribed receiver reads at its own position, and
 * failed reads say whether it is empty, lagged or closed. The simpler tests send and then poll
 * with try_recv on one thread. The asynchronous ones spawn a coroutine that awaits recv on an
 * io_context or a pool, and where the wake-up itself is under test they first let it park, then
 * send, drop the sender, cancel or destroy the context. Results are read after the coroutine has
 * finished or been destroyed.
 */
#include "common/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Broadcast, SendWithoutReceiverDropsTheValue) {
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 1u);
  auto r = rx.try_recv();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().empty());  // the earlier value was not kept
  {
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send(2), 2u);
  }
  // rx2 left with its scope without reading the 2, and its end alone lowers the count; rx still
  // has its own claim to that value.
  EXPECT_EQ(tx.receiver_count(), 1u);
  r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2);
}

TEST(Broadcast, ReceiverSeesOnlyValuesSentAfterSubscribing) {
  BroadcastSender<int> tx(8);
  auto early = tx.subscribe();
  tx.send(1);
  // late starts at the queue's current end, so the 1 that still waits for early is never offered
  // to it.
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(*early.try_recv(), 1);
  EXPECT_EQ(*early.try_recv(), 2);
  EXPECT_EQ(*late.try_recv(), 2);
  EXPECT_TRUE(late.try_recv().error().empty());
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedThenContinuesInOrder) {
  BroadcastSender<int> tx(128);
  auto rx = tx.subscribe();
  // With room for 128, sends 128 and 129 displace the values 0 and 1. The first read therefore
  // reports 2 missed and moves the position to the oldest value kept, which is 2.
  for (int i = 0; i < 130; ++i) tx.send(i);
  auto r = rx.try_recv();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().lagged());
  EXPECT_EQ(r.error().missed, 2u);
  for (int i = 2; i < 130; ++i) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(*v, i);
  }
  EXPECT_TRUE(rx.try_recv().error().empty());
}

TEST(Broadcast, LagIsReportedByAwaitedRecvToo) {
  asio::io_context ctx;
  BroadcastSender<int> tx(128);
  auto rx = tx.subscribe();
  for (int i = 0; i < 130; ++i) tx.send(i);
  std::vector<int> got;
  std::uint64_t missed = 0;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        auto first = co_await rx.recv();
        if (!first && first.error().lagged()) missed = first.error().missed;
        // The loop reads exactly the 128 values kept. One more recv would wait, as tx is still
        // alive, and ctx.run() would not return.
        for (int i = 0; i < 128; ++i) {
          auto v = co_await rx.recv();
          if (v) got.push_back(*v);
        }
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(missed, 2u);
  ASSERT_EQ(got.size(), 128u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(got[i], i + 2);
}

TEST(Broadcast, ClosedAfterLastSenderOnceDrained) {
  std::optional<BroadcastSender<std::string>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  std::optional<BroadcastSender<std::string>> tx2(*tx);  // a second sender
  tx->send("a");
  // Dropping one of two senders must not close the queue, so the send through tx2 still arrives.
  tx.reset();
  tx2->send("b");
  EXPECT_TRUE(rx.try_recv());
  // No sender is left now, but "b" is still unread: closed may be reported only after it has been
  // delivered.
  tx2.reset();
  auto b = rx.try_recv();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "b");
  auto c = rx.try_recv();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().closed());
}

TEST(Broadcast, UnsubscribedReceiverIsClosed) {
  BroadcastReceiver<int> rx;
  EXPECT_TRUE(rx.try_recv().error().closed());
}

TEST(Broadcast, WakeUpFromAnotherThreadIsPostedToTheReceiversExecutor) {
  asio::io_context ctx;
  BroadcastSender<int> tx(16);
  auto rx = tx.subscribe();
  const auto ctx_thread = std::this_thread::get_id();
  std::thread::id resumed_on;
  std::thread::id sender_thread;
  std::optional<int> value;

  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        auto r = co_await rx.recv();
        resumed_on = std::this_thread::get_id();
        if (r) value = *r;
      },
      asio::detached);

  // The receiver runs until it waits; only then does the other thread send.
  ctx.poll();
  // This is checked before the thread exists, because a fatal assertion returns from the test and
  // destroying a joinable std::thread would terminate the process.
  ASSERT_FALSE(value.has_value());
  std::thread sender([&] {
    sender_thread = std::this_thread::get_id();
    tx.send(42);
  });
  // The pending recv keeps the context's run() going until it completes.
  ctx.run();
  // The join also orders the write of sender_thread before the comparison below reads it.
  sender.join();
  ASSERT_EQ(value, 42);
  EXPECT_EQ(resumed_on, ctx_thread);
  EXPECT_NE(resumed_on, sender_thread);
}

TEST(Broadcast, LastSenderGoneWakesWaitingReceiverWithClosed) {
  asio::io_context ctx;
  std::optional<BroadcastSender<int>> tx(std::in_place, 16);
  auto rx = tx->subscribe();
  std::optional<BroadcastError> err;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        auto r = co_await rx.recv();
        if (!r) err = r.error();
      },
      asio::detached);
  // The receiver runs until it waits; only then does the other thread drop
  // the sender.
  ctx.poll();
  ASSERT_FALSE(err.has_value());
  std::thread dropper([&] { tx.reset(); });
  ctx.run();
  dropper.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->closed());
}

TEST(Broadcast, CancelledRecvThrowsAbortedAndKeepsPosition) {
  asio::io_context ctx;
  BroadcastSender<int> tx(16);
  auto rx = tx.subscribe();
  asio::cancellation_signal signal;
  bool aborted = false;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        try {
          (void)co_await rx.recv();
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  ctx.poll();
  signal.emit(asio::cancellation_type::terminal);
  ctx.run();
  EXPECT_TRUE(aborted);
  // The receiver is still subscribed and usable.
  EXPECT_EQ(tx.receiver_count(), 1u);
  tx.send(7);
  // run() returned because it had no work left, which leaves the context stopped. Without
  // restart() the next run() would return at once and got would stay empty.
  ctx.restart();
  std::optional<int> got;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        auto r = co_await rx.recv();
        if (r) got = *r;
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(got, 7);
}

TEST(Broadcast, RecvLosingARaceAgainstATimerIsSafe) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  BroadcastSender<int> tx(16);
  auto rx = tx.subscribe();
  int timeouts = 0;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        for (int i = 0; i < 20; ++i) {
          asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
          // The operator cancels the losing side and waits for it to end before resuming, so each
          // of the 20 rounds starts with no recv left over from the last. Index 1 means that the
          // timer won, as nothing is sent during the loop.
          auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
          if (r.index() == 1) ++timeouts;
        }
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(timeouts, 20);
  tx.send(1);
  EXPECT_EQ(*rx.try_recv(), 1);
}

TEST(Broadcast, DestroyingTheContextDestroysTheWaitingCoroutine) {
  BroadcastSender<int> tx(16);
  auto rx = tx.subscribe();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&rx, keep = std::move(alive)]() -> Task<void> {
          (void)co_await rx.recv();
          ADD_FAILURE() << "resumed after the context was destroyed";
        },
        asio::detached);
    ctx.poll();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  // Nothing is left waiting: sending does not touch the dead context.
  EXPECT_EQ(tx.send(1), 1u);
  // Only the wait died with the context. rx lives outside it and keeps its subscription, so the
  // value is counted for one receiver and can be read.
  EXPECT_EQ(*rx.try_recv(), 1);
}

TEST(Broadcast, ValuesAreReleasedOnceEveryReceiverTookThem) {
  BroadcastSender<std::shared_ptr<int>> tx(8);
  auto value = std::make_shared<int>(5);
  auto a = tx.subscribe();
  std::optional<BroadcastReceiver<std::shared_ptr<int>>> b(tx.subscribe());
  tx.send(value);
  // One reference is the test's own and the other is the queue's slot, which is shared by both
  // receivers.
  EXPECT_EQ(value.use_count(), 2);
  {
    auto got = a.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(value.use_count(), 3);  // a's copy + the slot
  }
  // a has read the value and its copy is gone, yet the slot must keep the value while b has still
  // to read it.
  EXPECT_EQ(value.use_count(), 2);
  b.reset();  // b never took it: dropping b releases its claim
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Broadcast, ManySendersOnThreadsOneReceiverLosesNothingUnaccounted) {
  asio::thread_pool pool(2);
  BroadcastSender<int> tx(64);
  auto rx = tx.subscribe();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
  std::promise<void> finished;
  // The pool has two threads, so the strand keeps the coroutine's steps from overlapping. That
  // lets received and missed be plain integers.
  auto strand = asio::make_strand(pool);
  asio::co_spawn(
      strand,
      [&]() -> Task<void> {
        for (;;) {
          auto r = co_await rx.recv();
          if (r) {
            ++received;
          } else if (r.error().lagged()) {
            missed += r.error().missed;
          } else {
            break;
          }
        }
        finished.set_value();
      },
      asio::detached);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread sends through its own copy, while tx stays a sender until the threads have been
    // joined. The receiver therefore cannot see closed while values are still being sent.
    senders.emplace_back([&, copy = tx]() {
      for (int i = 0; i < kPerThread; ++i) copy.send(i);
    });
  }
  for (auto& s : senders) s.join();
  {
    BroadcastSender<int> last(std::move(tx));
  }  // the last sender goes: the receiver drains and sees closed
  // The counters may be read only after this wait, since the promise is set once the coroutine has
  // left its loop.
  finished.get_future().wait();
  pool.join();
  // How the 20000 sends split depends on timing, as a receiver more than 64 values behind loses
  // some. Only the sum is fixed: each value is either received or counted as missed.
  EXPECT_EQ(received + missed, static_cast<std::uint64_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace quarn
