// The sender's pacer on a simulated clock: the burst it starts with, the
// credit the rate earns and its cap, debts, rate changes and the instants
// it names for a size.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "wg-netstack/pacer.h"

namespace quarn::ipstack {
namespace {

constexpr Pacer::Instant kT0 = 5'000'000;

// One pacer set to `rate` and `burst` at kT0 that then sent `spent` bytes
// at kT0: what it allows at kT0 + `after`, and when `size` bytes may leave.
struct Case {
  std::string name;
  double rate;  // bytes per second
  std::uint64_t burst;
  std::uint64_t spent;
  Pacer::Instant after;
  std::uint64_t want_allowance;
  std::uint64_t size;
  Pacer::Instant want_ready;  // relative to kT0
};

TEST(Pacer, CreditBurstAndDebt) {
  const std::vector<Case> cases = {
      {"starts with a full burst", 1e6, 10'000, 0, 0, 10'000, 10'000, 0},
      {"part of the burst spent", 1e6, 10'000, 4'000, 0, 6'000, 6'000, 0},
      {"a size beyond what is left waits for the rate", 1e6, 10'000, 4'000, 0, 6'000, 7'000, 1'000},
      {"the burst spent: credit comes at the rate", 1e6, 10'000, 10'000, 1'000, 1'000, 1'500, 1'500},
      {"idle credit stops at the burst", 1e6, 10'000, 10'000, 60'000'000, 10'000, 10'000, 10'000},
      {"a size beyond the burst counts as the burst", 1e6, 10'000, 10'000, 0, 0, 50'000, 10'000},
      {"a send past the credit leaves a debt", 1e6, 10'000, 15'000, 4'000, 0, 1'000, 6'000},
      {"a debt is at most one burst", 1e6, 10'000, 50'000, 10'000, 0, 1'000, 11'000},
      {"a fast rate", 125e6, 28'960, 28'960, 100, 12'500, 14'480, 116},
      {"a slow rate", 10'000, 2'896, 2'896, 100'000, 1'000, 1'448, 144'800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pacer p;
    p.set_rate(c.rate, c.burst, kT0);
    ASSERT_TRUE(p.paced());
    p.sent(c.spent, kT0);
    EXPECT_EQ(p.allowance(kT0 + c.after), c.want_allowance);
    EXPECT_EQ(p.ready_at(c.size, kT0) - kT0, c.want_ready);
  }
}

TEST(Pacer, RateChangesKeepWhatWasEarned) {
  struct Step {
    Pacer::Instant at;  // relative to kT0
    double rate;        // set at `at` (0: pacing stops; -1: unchanged)
    std::uint64_t spend;
    std::uint64_t want_allowance;  // after the step
  };
  struct Scenario {
    std::string name;
    std::vector<Step> steps;
  };
  constexpr std::uint64_t kBurst = 10'000;
  const std::vector<Scenario> scenarios = {
      {"a faster rate counts from its change",
       {{0, 1e6, kBurst, 0}, {2'000, 2e6, 0, 2'000}, {3'000, -1, 0, 4'000}}},
      {"a slower rate counts from its change",
       {{0, 2e6, kBurst, 0}, {2'000, 1e6, 0, 4'000}, {3'000, -1, 0, 5'000}}},
      {"a debt carries over a rate change",
       {{0, 1e6, kBurst + 4'000, 0}, {2'000, 2e6, 0, 0}, {4'000, -1, 0, 2'000}}},
      {"stopping forgets the credit and starting gives a full burst",
       {{0, 1e6, kBurst, 0}, {1'000, 0, 0, std::numeric_limits<std::uint64_t>::max()}, {1'500, 1e6, 0, kBurst}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    Pacer p;
    double rate = 0;
    for (const Step& st : s.steps) {
      if (st.rate >= 0) rate = st.rate;
      p.set_rate(rate, kBurst, kT0 + st.at);
      p.sent(st.spend, kT0 + st.at);
      EXPECT_EQ(p.allowance(kT0 + st.at), st.want_allowance) << "at +" << st.at << " us";
    }
  }
}

TEST(Pacer, UnpacedLetsEverythingOut) {
  for (const double rate : {0.0, -1.0}) {
    Pacer p;
    p.set_rate(rate, 10'000, kT0);
    EXPECT_FALSE(p.paced());
    p.sent(1 << 20, kT0);
    EXPECT_EQ(p.allowance(kT0), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(p.ready_at(1 << 20, kT0), kT0);
  }
  Pacer p;
  p.set_rate(1e6, 0, kT0);  // no burst at all: not paced rather than stuck
  EXPECT_FALSE(p.paced());
}

// At the instant the pacer names for a size, that size may leave, whatever
// the rounding of awkward rates; and it names no later instant than it must
// (two microseconds before, the size may not leave yet: one of them may go
// to rounding).
TEST(Pacer, TheNamedInstantLetsTheSizeOut) {
  for (const double rate : {1.0 / 3.0 * 1e6, 7'777'777.7, 123'456.789, 99e6}) {
    for (const std::uint64_t size : {1u, 536u, 1'448u, 9'000u}) {
      Pacer p;
      p.set_rate(rate, 28'960, kT0);
      Pacer::Instant now = kT0;
      for (int i = 0; i < 200; ++i) {
        const Pacer::Instant at = p.ready_at(size, now);
        ASSERT_GE(at, now);
        ASSERT_GE(p.allowance(at), size) << "rate " << rate << ", size " << size << ", send " << i;
        if (at > now + 2) ASSERT_LT(p.allowance(at - 2), size) << "rate " << rate << ", size " << size;
        p.sent(size, at);
        now = at;
      }
    }
  }
}

}  // namespace
}  // namespace quarn::ipstack
