// The descriptor budget: the reserve and the tables' shares for a limit,
// the bound a configured limit gives (0 never meaning "no limit"), the
// capped eviction warning, the soft limit raised to the hard one and
// logged once, the once-a-second log limit with its count, and the
// idlest-first eviction order of the candidates kept between scans.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/descriptor_budget.h"
#include "common/idlest.h"
#include "common/log_limit.h"
#include "tests/support/log_capture.h"

namespace quarn {
namespace {

constexpr FlowTable kTables[] = {FlowTable::TunTcp, FlowTable::SystemTcp, FlowTable::UdpNat, FlowTable::UdpReaders,
                                 FlowTable::EchoSockets};

// The reserve and every share for limits from the smallest to a large
// host's; the tables that can hold descriptors at once never need more
// than the flows' part, and the readers of one stack stay below the NAT
// table that backs them.
TEST(DescriptorBudget, ReserveAndSharesForALimit) {
  struct Case {
    std::uint64_t limit;
    std::uint64_t reserve;
    std::uint64_t tun_tcp, system_tcp, udp_nat, udp_readers, echo;
  };
  const Case cases[] = {
      {64, 64, 8, 8, 8, 8, 8},
      {1024, 128, 448, 224, 294, 280, 112},
      {20'000, 1024, 9488, 4744, 6226, 5930, 2372},
      {1'048'576, 1024, 523'776, 261'888, 343'728, 327'360, 130'944},
  };
  for (const Case& c : cases) {
    const DescriptorBudget b(c.limit);
    EXPECT_EQ(b.reserve(), c.reserve) << c.limit;
    EXPECT_EQ(b.flows(), c.limit > c.reserve ? c.limit - c.reserve : 0) << c.limit;
    EXPECT_EQ(b.share(FlowTable::TunTcp), c.tun_tcp) << c.limit;
    EXPECT_EQ(b.share(FlowTable::SystemTcp), c.system_tcp) << c.limit;
    EXPECT_EQ(b.share(FlowTable::UdpNat), c.udp_nat) << c.limit;
    EXPECT_EQ(b.share(FlowTable::UdpReaders), c.udp_readers) << c.limit;
    EXPECT_EQ(b.share(FlowTable::EchoSockets), c.echo) << c.limit;
    if (b.flows() >= 64 * DescriptorBudget::kLeastShare) {
      const std::uint64_t tcp = std::max(b.share(FlowTable::TunTcp), 2 * b.share(FlowTable::SystemTcp));
      EXPECT_LE(tcp + b.share(FlowTable::UdpNat) + b.share(FlowTable::EchoSockets), b.flows()) << c.limit;
      EXPECT_LT(b.share(FlowTable::UdpReaders), b.share(FlowTable::UdpNat)) << c.limit;
    }
  }
}

// A configured limit only makes a bound smaller; 0 is "none configured",
// which leaves the budget's share, not an unbounded table.
TEST(DescriptorBudget, AConfiguredLimitOnlyLowersTheBound) {
  const DescriptorBudget b(20'000);
  struct Case {
    std::uint64_t configured;
    std::uint64_t value;
    bool from_budget;
  };
  const Case cases[] = {{0, 9488, true}, {8, 8, false}, {9488, 9488, false}, {9489, 9488, true},
                        {std::uint64_t{1} << 61, 9488, true}};
  for (const Case& c : cases) {
    const FlowBound bound = b.bound(FlowTable::TunTcp, c.configured);
    EXPECT_EQ(bound.value, c.value) << c.configured;
    EXPECT_EQ(bound.from_budget, c.from_budget) << c.configured;
  }
  for (const FlowTable t : kTables) EXPECT_GE(b.bound(t).value, DescriptorBudget::kLeastShare);
}

// One warning a second per table at most, naming the table and its bound
// and counting the evictions it stands for; tables do not silence each
// other.
TEST(DescriptorBudget, EvictionWarningsAreCappedPerTableWithTheirCount) {
  test_support::LogCapture logs;
  DescriptorBudget b(20'000);
  const std::uint64_t t0 = 5'000'000;
  EXPECT_TRUE(b.note_eviction_at(FlowTable::UdpNat, 6226, t0));
  EXPECT_FALSE(b.note_eviction_at(FlowTable::UdpNat, 6226, t0 + 1));
  EXPECT_FALSE(b.note_eviction_at(FlowTable::UdpNat, 6226, t0 + 999));
  EXPECT_TRUE(b.note_eviction_at(FlowTable::EchoSockets, 2372, t0 + 999));
  EXPECT_TRUE(b.note_eviction_at(FlowTable::UdpNat, 6226, t0 + 1000));
  EXPECT_EQ(b.evictions(FlowTable::UdpNat), 4u);
  const auto lines = logs.with_message("descriptor budget: table at its bound; evicting its idlest entries");
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::map<std::string, std::string>> want{
      {{"table", "UDP NAT sessions"}, {"bound", "6226"}, {"evicted", "1"}, {"descriptor_limit", "20000"}},
      {{"table", "ICMP Echo sockets"}, {"bound", "2372"}, {"evicted", "1"}, {"descriptor_limit", "20000"}},
      {{"table", "UDP NAT sessions"}, {"bound", "6226"}, {"evicted", "3"}, {"descriptor_limit", "20000"}},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].fields, want[i]) << i;
    EXPECT_EQ(lines[i].level, log::Level::Warn);
  }
}

// The soft limit goes up to the hard one, the process's budget follows,
// and the figures are logged by the first call only.
TEST(DescriptorBudget, RaisingTheSoftLimitLogsBothFiguresOnce) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  test_support::LogCapture logs;
  const DescriptorLimits first = raise_descriptor_limit();
  EXPECT_EQ(first.soft_before, lowered.rlim_cur);
  EXPECT_EQ(first.soft, before.rlim_max);
  EXPECT_EQ(first.hard, before.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
  EXPECT_EQ(DescriptorBudget::process().limit(), now.rlim_max);
  const DescriptorLimits again = raise_descriptor_limit();
  EXPECT_EQ(again.soft_before, now.rlim_max);
  const auto lines = logs.starting_with("descriptor limit");
  ASSERT_EQ(lines.size(), 1u);
  // (Where the soft limit was the hard one already, it stays as it was.)
  EXPECT_EQ(lines[0].message, lowered.rlim_cur == now.rlim_max
                                  ? std::string("descriptor limit")
                                  : "descriptor limit raised from " + std::to_string(lowered.rlim_cur) + " to " +
                                        std::to_string(now.rlim_max));
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].fields.at("soft_before"), std::to_string(lowered.rlim_cur));
  EXPECT_EQ(lines[0].fields.at("soft"), std::to_string(now.rlim_max));
  EXPECT_EQ(lines[0].fields.at("hard"), std::to_string(now.rlim_max));
  EXPECT_EQ(lines[0].fields.at("reserved"), std::to_string(DescriptorBudget::process().reserve()));
  ::setrlimit(RLIMIT_NOFILE, &before);
  DescriptorBudget::process().adopt(before.rlim_cur);
}

// The first occurrence writes; later ones within the second are counted
// into the next line; a clock set back writes nothing until it passes the
// last line by a second.
TEST(LogLimit, OnceASecondWithTheCountItStandsFor) {
  LogLimit limit;
  struct Step {
    std::uint64_t now;
    std::optional<std::uint64_t> writes;
  };
  const Step steps[] = {{10'000, 1},           {10'001, std::nullopt}, {10'999, std::nullopt}, {11'000, 3},
                        {11'500, std::nullopt}, {9'000, std::nullopt},  {11'999, std::nullopt}, {12'000, 4},
                        {20'000, 1}};
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(limit.occurred(s.now), s.writes) << "step " << i++;
  }
  EXPECT_EQ(limit.total(), 9u);
}

// Evictions through the kept candidates follow the true idlest-first
// order of a full scan each time, with entries touched, removed and added
// between them.
TEST(IdlestCandidates, EvictIdlestFirstAcrossScans) {
  std::mt19937 rng(7);
  std::map<int, std::uint64_t> table;  // key -> activity
  std::uint64_t clock = 0;
  for (int k = 0; k < 1000; ++k) table[k] = ++clock + rng() % 5000;
  IdlestCandidates<int, int> candidates;
  int next_key = 1000;
  int scans = 0;
  for (int round = 0; round < 600; ++round) {
    if (round % 3 == 0) table[next_key++] = clock + 10'000;  // a newcomer
    if (round % 5 == 0) {
      auto it = table.begin();
      std::advance(it, static_cast<long>(rng() % table.size()));
      it->second = clock + 20'000;  // touched
    }
    if (round % 7 == 0) table.erase(std::next(table.begin(), static_cast<long>(rng() % table.size())));
    ++clock;
    const auto idlest = std::min_element(table.begin(), table.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto still = [&](const IdlestCandidates<int, int>::Candidate& c) {
      const auto it = table.find(c.key);
      return it != table.end() && it->second <= c.activity;
    };
    auto c = candidates.take(still);
    if (!c) {
      ++scans;
      candidates.refill([&](const auto& offer) {
        for (const auto& [k, a] : table) offer(k, k, a);
      });
      c = candidates.take(still);
    }
    ASSERT_TRUE(c);
    EXPECT_EQ(table.at(c->key), idlest->second) << "round " << round;
    table.erase(c->key);
  }
  // A scan serves about a 64th of the table in evictions.
  EXPECT_LE(scans, 600 / 10);
}

}  // namespace
}  // namespace quarn
