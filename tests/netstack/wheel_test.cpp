// The engine's timer wheel: filing by distance, refiling at the outer
// boundaries, and firing at the first whole millisecond at or after the
// deadline, never earlier.

#include <gtest/gtest.h>

#include <vector>

#include "netstack/wheel.h"

namespace quarn::netstack {
namespace {

// Deadlines and advance() are in nanoseconds while ticks count milliseconds, so a tick times
// kMilli gives the time at which that tick falls.
constexpr std::int64_t kMilli = 1'000'000;

// Advances a millisecond at a time and returns the tick at which `node`
// expired (or -1 by `until_ms`).
std::int64_t fire_tick(Wheel& w, std::uint32_t node, std::int64_t until_ms) {
  std::vector<std::uint32_t> expired;
  // Starts one past the current tick, so a deadline already in the past is seen on the next tick:
  // from tick 10, a 3-ms deadline gives 11.
  for (std::int64_t t = static_cast<std::int64_t>(w.current_tick()) + 1; t <= until_ms; ++t) {
    // Emptied before each advance, so a match below belongs to tick `t`.
    expired.clear();
    w.advance(t * kMilli, expired);
    for (const auto i : expired) {
      if (i == node) return t;
    }
  }
  return -1;
}

TEST(Wheel, DeadlinesFireAtTheFirstWholeMillisecondAtOrAfterThem) {
  struct Row {
    const char* name;
    std::int64_t start_ms;
    std::int64_t deadline_ns;
    std::int64_t fires_ms;
    // The level right after schedule(), before any refiling.
    std::uint8_t level;
  };
  const Row rows[] = {
      {"1 ns into the next tick", 0, 1, 1, 0},
      {"exactly on a tick", 0, 5 * kMilli, 5, 0},
      {"just after a tick", 0, 5 * kMilli + 1, 6, 0},
      {"in the past", 10, 3 * kMilli, 11, 0},
      {"127 ticks away", 0, 127 * kMilli, 127, 0},
      {"128 ticks away", 0, 128 * kMilli, 128, 1},
      {"on a level-1 boundary", 0, 256 * kMilli, 256, 1},
      {"500 ms", 0, 500 * kMilli, 500, 1},
      {"10 s: overflow", 0, 10'000 * kMilli, 10'000, 2},
      {"15.5 s from 7.5 s", 7'500, 15'500 * kMilli, 15'500, 1},
  };
  for (const Row& r : rows) {
    Wheel w;
    // The tick has to be set before filing, because the level follows from the distance to it:
    // 15,500 ms seen from 7,500 is 8,000 ticks away and gets level 1, while 10,000 ticks from 0
    // gets level 2.
    w.set_current_tick(static_cast<std::uint64_t>(r.start_ms));
    const auto n = w.add_node(TimerOwner::Connection);
    w.schedule(n, r.deadline_ns);
    EXPECT_EQ(w.node(n).level, r.level) << r.name;
    EXPECT_EQ(w.filed_count(), 1u);
    // The 300 ms of slack let a late expiry show up as its real tick instead of -1.
    EXPECT_EQ(fire_tick(w, n, r.fires_ms + 300), r.fires_ms) << r.name;
    EXPECT_EQ(w.filed_count(), 0u) << r.name;
    EXPECT_FALSE(w.filed(n));
  }
}

TEST(Wheel, OverflowMovesInwardAtItsBoundaries) {
  Wheel w;
  const auto n = w.add_node(TimerOwner::Connection);
  w.schedule(n, 10'000 * kMilli);
  ASSERT_EQ(w.node(n).level, 2);
  // The wake-up is the boundary where the node is refiled, ahead of its real deadline.
  EXPECT_EQ(w.next_deadline(), 8'192 * kMilli);
  std::vector<std::uint32_t> expired;
  w.advance(8'192 * kMilli, expired);
  EXPECT_TRUE(expired.empty());
  EXPECT_EQ(w.node(n).level, 1) << "moved to level 1 at the 8,192-ms boundary";
  // 9,984 is 78 * 128, the last level-1 boundary before 10,000; the 16 ticks left fit level 0.
  w.advance(9'984 * kMilli, expired);
  EXPECT_EQ(w.node(n).level, 0) << "moved to level 0 at its 128-ms boundary";
  w.advance(9'999 * kMilli, expired);
  EXPECT_TRUE(expired.empty());
  w.advance(10'000 * kMilli, expired);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0], n);
}

TEST(Wheel, NextDeadlineAndNodeReuse) {
  Wheel w;
  EXPECT_FALSE(w.next_deadline());
  const auto a = w.add_node(TimerOwner::AckFlush);
  const auto b = w.add_node(TimerOwner::Reclaim);
  w.schedule(a, 40 * kMilli + 3);
  w.schedule(b, 300 * kMilli);
  EXPECT_EQ(w.next_deadline(), 41 * kMilli);
  // unlink() takes the node off the wheel but keeps its index in use, so the index reused below is
  // b's and not a's.
  w.unlink(a);
  EXPECT_EQ(w.next_deadline(), 256 * kMilli) << "a level-1 bucket wakes at its start";
  EXPECT_EQ(w.filed_count(), 1u);
  // b is still filed here; removing it unfiles it too.
  w.remove_node(b);
  EXPECT_EQ(w.filed_count(), 0u);
  const auto c = w.add_node(TimerOwner::FlowScan);
  EXPECT_EQ(c, b) << "a freed index is reused";
  EXPECT_EQ(w.node(c).owner, TimerOwner::FlowScan);
  // Nothing filed: advancing jumps straight to the target.
  std::vector<std::uint32_t> expired;
  w.advance(1'000'000 * kMilli, expired);
  EXPECT_EQ(w.current_tick(), 1'000'000u);
}

TEST(Wheel, ManyNodesFireInDeadlineOrderAcrossLevels) {
  Wheel w;
  std::vector<std::uint32_t> nodes;
  for (int i = 0; i < 200; ++i) {
    const auto n = w.add_node(TimerOwner::Connection);
    // 199 * 97 is 19,303, so the modulo does not wrap: the deadlines run 1, 98, 195 and so on up
    // to 19,304 ms, all different.
    w.schedule(n, (static_cast<std::int64_t>(i) * 97 % 20'000 + 1) * kMilli);
    nodes.push_back(n);
  }
  std::vector<std::uint32_t> expired;
  std::int64_t last = 0;
  for (std::int64_t t = 1; t <= 20'001; ++t) {
    expired.clear();
    w.advance(t * kMilli, expired);
    for (const auto i : expired) {
      // Each deadline is a whole millisecond, so it must equal the expiry time exactly, whatever
      // level the node was first filed on.
      EXPECT_EQ(w.node(i).deadline, t * kMilli) << "node " << i;
      EXPECT_GE(t, last);
      last = t;
    }
  }
  EXPECT_EQ(w.filed_count(), 0u);
}

}  // namespace
}  // namespace quarn::netstack
