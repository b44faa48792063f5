// The shard lock: the uncontended path, statistics per site, parking in
// FIFO order, waiters that never park with parking off; and the output
// pool shared by many threads.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lwip/binding/mutex.h"
#include "netstack/packet.h"

namespace quarn::lwip {
namespace {

using namespace std::chrono_literals;

// Waits (generously) until `done` holds.
template <class F>
bool eventually(F&& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Turns the statistics on for a scope and puts the earlier setting back. The take in the
// constructor throws away what was counted before, so the next take covers this scope alone.
struct StatsOn {
  StatsOn() : was(lock_stats::ENABLED.exchange(1)) { (void)lock_stats::take(); }
  ~StatsOn() { lock_stats::ENABLED.store(was); }
  std::uint8_t was;
};

TEST(AtomicMutex, UncontendedLockTouchesNothingElse) {
  AtomicMutex m;
  const auto parks = parks_total();
  {
    auto g = m.lock(LockSite::Other);
    // The state is 0 when free, 1 when held and 2 when held with waiters parked.
    EXPECT_EQ(m.state(), 1);
  }
  EXPECT_EQ(m.state(), 0);
  EXPECT_EQ(parks_total(), parks);
  EXPECT_EQ(parked_on(&m), 0u);
}

TEST(AtomicMutex, StatisticsCountEveryAcquisitionPerSite) {
  AtomicMutex m;
  StatsOn on;
  for (int i = 0; i < 3; ++i) auto g = m.lock(LockSite::Read);
  { auto g = m.lock(LockSite::Flush); }
  // A guard taken with statistics off records nothing when released.
  lock_stats::ENABLED.store(0);
  auto quiet = m.lock(LockSite::Write);
  lock_stats::ENABLED.store(1);
  // Acquired with statistics off and released with them on: without a recorded start a hold time
  // would be meaningless, so hold_ns must stay 0.
  quiet.unlock();
  const auto s = lock_stats::take();
  EXPECT_EQ(s[static_cast<std::size_t>(LockSite::Read)].acquisitions, 3u);
  EXPECT_EQ(s[static_cast<std::size_t>(LockSite::Flush)].acquisitions, 1u);
  EXPECT_EQ(s[static_cast<std::size_t>(LockSite::Write)].acquisitions, 0u);
  EXPECT_EQ(s[static_cast<std::size_t>(LockSite::Write)].hold_ns, 0u);
  EXPECT_EQ(lock_stats::take()[static_cast<std::size_t>(LockSite::Read)].acquisitions, 0u) << "taking resets";
  EXPECT_EQ(lock_stats::label(0), "other");
  EXPECT_EQ(lock_stats::label(6), "retry");
}

TEST(AtomicMutex, ParkedWaitersWakeInTheOrderTheyParked) {
  ASSERT_EQ(PARK_ENABLED.load(), 1);
  AtomicMutex m;
  std::mutex order_mutex;
  std::vector<int> order;
  // On the heap, so that reset can release the lock at a chosen point, after the three waiters
  // have parked.
  auto holder = std::make_unique<AtomicMutexGuard>(m.lock(LockSite::Other));
  std::vector<std::thread> threads;
  for (int id = 0; id < 3; ++id) {
    threads.emplace_back([&, id] {
      auto g = m.lock(LockSite::Other);
      // Taken while m is still held, so the ids are recorded in the order in which the lock was
      // granted.
      std::lock_guard lock(order_mutex);
      order.push_back(id);
    });
    // The next waiter starts once this one is parked.
    ASSERT_TRUE(eventually([&] { return parked_on(&m) == static_cast<std::size_t>(id + 1); })) << id;
  }
  EXPECT_EQ(m.state(), 2);
  holder.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(m.state(), 0);
  EXPECT_EQ(parked_on(&m), 0u);
}

TEST(AtomicMutex, ContentionParksOnlyWithParkingOn) {
  for (std::uint8_t park : {0, 1}) {
    PARK_ENABLED.store(park);
    AtomicMutex m;
    std::atomic<bool> start{false};
    std::atomic<int> waiting{0};
    std::atomic<bool> saw_two{false};
    const auto parks = parks_total();
    auto holder = std::make_unique<AtomicMutexGuard>(m.lock(LockSite::Other));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        // Counts a thread that is about to lock, not one that waits yet; the parking round
        // therefore also checks parked_on.
        waiting.fetch_add(1);
        auto g = m.lock(LockSite::Other);
      });
    }
    ASSERT_TRUE(eventually([&] { return waiting.load() == 2; }));
    if (park) {
      ASSERT_TRUE(eventually([&] { return parked_on(&m) == 2; }));
    } else {
      // Held long enough for many rounds of yielding: nobody parks, the lock
      // never shows waiters.
      const auto until = std::chrono::steady_clock::now() + 300ms;
      while (std::chrono::steady_clock::now() < until) saw_two = saw_two || m.state() == 2;
    }
    holder.reset();
    for (auto& t : threads) t.join();
    if (park) {
      // A lower bound, which leaves room for a waiter that parks more than once; with parking off
      // the total must not move at all.
      EXPECT_GE(parks_total(), parks + 2);
    } else {
      EXPECT_EQ(parks_total(), parks);
      EXPECT_FALSE(saw_two.load());
    }
    (void)start;
  }
  // The switch is global, and the FIFO case above requires it to be on.
  PARK_ENABLED.store(1);
}

// Many threads taking one lock in turn: every increment under it lands.
TEST(AtomicMutex, ExcludesUnderContention) {
  AtomicMutex m;
  std::uint64_t counter = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto g = m.lock(LockSite::Input);
        // Not atomic, so two threads inside the lock at once could lose an increment and the total
        // would fall short of 80,000.
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, std::uint64_t(kThreads) * kRounds);
  EXPECT_EQ(m.state(), 0);
}

// Heads taken on producer threads and given back on others: every acquire is
// either an allocation or a reuse.
TEST(OutputPool, CountsAddUpAcrossThreads) {
  auto pool = netstack::PacketPool::create(256, 2048);
  constexpr int kThreads = 4;
  constexpr int kRounds = 10'000;
  std::mutex m;
  std::vector<netstack::PacketBuffer> handed;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Acquired outside m, so that the producers meet in the pool itself; the sizes run from 64
        // to 1563 bytes.
        netstack::PacketBuffer b = pool->acquire(static_cast<std::size_t>(64 + (i % 1500)));
        std::lock_guard g(m);
        handed.push_back(std::move(b));
      }
      done.fetch_add(1);
    });
  }
  std::thread dropper([&] {
    for (;;) {
      // Destroyed at the end of each pass, outside m, which is where the buffers are given back on
      // this thread.
      std::vector<netstack::PacketBuffer> batch;
      {
        std::lock_guard g(m);
        batch.swap(handed);
      }
      // A producer may push its last buffer after the swap and then raise done, so an empty batch
      // proves nothing by itself. With done at 4 nobody pushes any more, and a second look under m
      // decides.
      if (batch.empty() && done.load() == kThreads) {
        std::lock_guard g(m);
        if (handed.empty()) return;
      }
    }
  });
  for (auto& t : threads) t.join();
  dropper.join();
  const auto s = pool->stats();
  EXPECT_EQ(s.allocated + s.reused, std::uint64_t(kThreads) * kRounds);
  EXPECT_EQ(s.returned + s.discarded, std::uint64_t(kThreads) * kRounds);
  // Each return adds one buffer to the cache and each reuse takes one out, so the difference is
  // what is left.
  EXPECT_EQ(s.cached, s.returned - s.reused);
}

}  // namespace
}  // namespace quarn::lwip
