/*
 * Checks the DNS cache at two levels: DnsCache, which maps names to address lists and addresses
 * back to names, and ArcCache, the adaptive replacement lists, driven directly. Shared behaviour
 * runs once with LRU and once with ARC through a bool parameter. Capacity is kept per shard, so
 * the eviction tests first search for names or addresses that hash to one shard and then fill it.
 * Most calls take an explicit instant counted from t0 in place of the real clock. Reads drop
 * entries they find expired, so the order of calls inside a test matters.
 */
#include "dns/cache.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::dns {
namespace {

using namespace std::chrono_literals;

IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return IpAddr::v4(a, b, c, d); }
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

// A miss and a cached empty list both come out as an empty vector, so tests that must tell them
// apart look at the optional itself.
std::vector<IpAddr> vec(const std::optional<AddrList>& l) {
  return l ? std::vector<IpAddr>(l->begin(), l->end()) : std::vector<IpAddr>{};
}

// `count` distinct names that all land in forward shard `shard`.
std::vector<std::string> names_in_shard(std::size_t shard, std::size_t count, std::string_view tag = "n") {
  // Tries tag0.example, tag1.example and so on and keeps the names that hash to the shard, about
  // one in sixteen. The result is the same on every run. A shard number that no name maps to would
  // leave the loop without an end.
  std::vector<std::string> out;
  for (int i = 0; out.size() < count; ++i) {
    std::string name = std::string(tag) + std::to_string(i) + ".example";
    if (DnsCache::forward_shard_of(name) == shard) out.push_back(std::move(name));
  }
  return out;
}

// `count` distinct IPv4 addresses that all land in reverse shard `shard`.
std::vector<IpAddr> addrs_in_shard(std::size_t shard, std::size_t count) {
  std::vector<IpAddr> out;
  for (std::uint32_t i = 1; out.size() < count; ++i) {
    const IpAddr a = IpAddr::v4_from_u32(0x0A000000u + i);
    if (DnsCache::reverse_shard_of(a) == shard) out.push_back(a);
  }
  return out;
}

// A separate 32-bit FNV-1a to compare the cache's hash against. The exclusive or comes before the
// multiplication, the product wraps modulo 2^32, and bytes are read as unsigned so that 0xFF
// enters as 255 and not sign-extended.
std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t h = 0x811C9DC5u;
  for (unsigned char c : bytes) h = (h ^ c) * 0x01000193u;
  return h;
}

// One base instant for the whole run: tests pass t0 plus an offset as the current time, so expiry
// is exact and nothing has to sleep.
const CacheInstant t0 = CacheClock::now();
constexpr Duration kReverse = 600s;

TEST(DnsCacheLayout, CapacitiesFollowTheConfiguredSize) {
  struct Case {
    std::size_t size, forward, reverse;
  };
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Results are per shard. The rows fit max(8, size / 16) for names and max(16, size / 4) for
  // addresses: 127 gives 7, raised to 8, and 31. In the last row both are kMax / 16, which fits
  // four times the size being held at kMax before a division by 16.
  const Case cases[] = {
      {0, 8, 16},        {16, 8, 16},         {127, 8, 31},     {128, 8, 32},
      {4096, 256, 1024}, {65536, 4096, 16384}, {kMax, kMax / 16, kMax / 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DnsCache::forward_capacity_for(c.size), c.forward) << c.size;
    EXPECT_EQ(DnsCache::reverse_capacity_for(c.size), c.reverse) << c.size;
  }
}

TEST(DnsCacheLayout, ShardsAreTheLowBitsOfFnv1a) {
  // With no bytes the hash stays at its start value 0x811C9DC5, whose low four bits are 5.
  EXPECT_EQ(DnsCache::forward_shard_of(""), 5u);
  for (std::string_view name : {"a", "example.com", "www.google.com", "xn--bcher-kva.example", "\xff\x00\x80"}) {
    EXPECT_EQ(DnsCache::forward_shard_of(name), fnv1a32(name) & 15u) << name;
  }
  const IpAddr v6 = ip("2001:db8::1");
  EXPECT_EQ(DnsCache::reverse_shard_of(v4(1, 2, 3, 4)), fnv1a32(std::string_view("\x01\x02\x03\x04", 4)) & 15u);
  EXPECT_EQ(DnsCache::reverse_shard_of(v6),
            fnv1a32(std::string_view(reinterpret_cast<const char*>(v6.bytes().data()), 16)) & 15u);
}

// Behaviour shared by both replacement algorithms.
class DnsCacheBoth : public ::testing::TestWithParam<bool> {
 protected:
  // Size 4096 gives 256 names and 1024 addresses per shard, so tests with a few entries evict
  // nothing. The parameter picks ARC when true.
  DnsCache cache{4096, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Algorithms, DnsCacheBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Arc" : "Lru"; });

TEST_P(DnsCacheBoth, NamesFoldOnlyAsciiLetters) {
  struct Case {
    std::string_view stored, queried;
    bool hit;
  };
  // The UTF-8 bytes stand in a literal of their own because a hex escape takes in every hex digit
  // that follows: joined up, the b and c of "bc.com" would become part of the escape.
  const Case cases[] = {
      {"Example.COM", "example.com", true},
      {"example.com", "EXAMPLE.com", true},
      {"MiXeD.org", "mixed.ORG", true},
      {"\xC3\x84" "bc.com", "\xC3\xA4" "bc.com", false},  // U+00C4 vs U+00E4: not folded
      {"\xC3\x84" "BC.com", "\xC3\x84" "bc.com", true},
      {"example.com", "example.com.", false},  // no trailing-dot folding
  };
  for (const Case& c : cases) {
    // A cache for each row, so that a hit can come from that row's name alone.
    DnsCache fresh(4096, GetParam());
    fresh.put_with_source_at(c.stored, std::vector{v4(1, 1, 1, 1)}, 60s, "up", t0, kReverse);
    EXPECT_EQ(fresh.get_at(c.queried, t0).has_value(), c.hit) << c.stored << " / " << c.queried;
  }
  // The stored key is the lower-cased text.
  cache.put_with_source_at("WWW.Example.Com", std::vector{v4(1, 1, 1, 1)}, 60s, std::nullopt, t0, kReverse);
  const auto snap = cache.snapshot_at(t0);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].domain, "www.example.com");
  EXPECT_EQ(**cache.reverse_lookup_at(v4(1, 1, 1, 1), t0), "www.example.com");
}

TEST_P(DnsCacheBoth, ExpiryIsStrictAndRemovesTheEntry) {
  cache.put_with_source_at("a.example", std::vector{v4(1, 2, 3, 4), ip("::1")}, 5s, "udp://1.1.1.1", t0, kReverse);
  EXPECT_EQ(vec(cache.get_at("a.example", t0 + 5s - 1ns)), (std::vector{v4(1, 2, 3, 4), ip("::1")}));
  EXPECT_FALSE(cache.get_at("a.example", t0 + 5s));  // expiry == now: expired
  // It is gone, not merely hidden: an earlier instant finds nothing either.
  EXPECT_FALSE(cache.get_at("a.example", t0));
}

TEST_P(DnsCacheBoth, TimeLeftPeeksWithoutRemovingAndClearEmptiesEverything) {
  cache.put_with_source_at("Left.Example", std::vector{v4(10, 9, 9, 9)}, 30s, std::nullopt, t0, kReverse);
  EXPECT_EQ(cache.time_left_at("left.example", t0 + 10s), std::optional<Duration>(20s));
  // Expired but still present: zero, and the entry stays for the next read.
  EXPECT_EQ(cache.time_left_at("left.example", t0 + 31s), std::optional<Duration>(Duration::zero()));
  // A second zero; std::nullopt here would mean that the peek before had dropped the entry.
  EXPECT_EQ(cache.time_left_at("LEFT.example", t0 + 40s), std::optional<Duration>(Duration::zero()));
  EXPECT_EQ(cache.time_left_at("absent.example", t0), std::nullopt);

  cache.clear();
  // Asked at t0, when the entry would still be fresh, so its absence comes from clear() and not
  // from expiry.
  EXPECT_EQ(cache.time_left_at("left.example", t0), std::nullopt);
  EXPECT_FALSE(cache.get_at("left.example", t0 + 1s).has_value());
  EXPECT_FALSE(cache.reverse_lookup_at(v4(10, 9, 9, 9), t0 + 1s).has_value());
  // Still usable after clearing.
  cache.put_with_source_at("again.example", std::vector{v4(10, 9, 9, 8)}, 30s, std::nullopt, t0, kReverse);
  EXPECT_TRUE(cache.get_at("again.example", t0 + 1s).has_value());
}

TEST_P(DnsCacheBoth, ReadWithTimeLeftMatchesTheTwoSeparateReads) {
  cache.put_with_source("timed.example", std::vector{v4(10, 1, 1, 1)}, 30s, std::nullopt);
  auto hit = cache.get_with_time_left("TIMED.example");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(vec(std::optional<AddrList>(hit->addresses)), std::vector{v4(10, 1, 1, 1)});
  // These calls read the real clock, so the time left is checked as a range that allows almost 5 s
  // between store and read.
  EXPECT_GT(hit->time_left, 25s);
  EXPECT_LE(hit->time_left, 30s);
  const std::optional<Duration> separate = cache.time_left("timed.example");
  ASSERT_TRUE(separate.has_value());
  EXPECT_LE(*separate, hit->time_left);
  EXPECT_FALSE(cache.get_with_time_left("absent.example").has_value());
}

TEST_P(DnsCacheBoth, CachedFailureIsAnEmptyListUntilItExpires) {
  // An empty list is a stored value of its own: a hit without addresses is a remembered failure,
  // while a miss means nothing is known.
  cache.put_with_source_at("fail.example", {}, 2s, std::nullopt, t0, kReverse);
  const auto hit = cache.get_at("fail.example", t0 + 1s);
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->empty());
  EXPECT_FALSE(cache.get_at("fail.example", t0 + 2s).has_value());
}

TEST_P(DnsCacheBoth, ExtremeTtlsAreCappedNotOverflowed) {
  // t0 plus the longest duration would pass the end of the clock's range, so the expiry is held at
  // CacheInstant::max(). The entry is fresh one nanosecond before that instant and, as expiry is
  // strict, gone at it.
  cache.put_with_source_at("forever.example", std::vector{v4(9, 9, 9, 9)}, Duration::max(), std::nullopt, t0,
                           kReverse);
  EXPECT_TRUE(cache.get_at("forever.example", CacheInstant::max() - 1ns));
  EXPECT_FALSE(cache.get_at("forever.example", CacheInstant::max()));
  cache.put_with_source_at("past.example", std::vector{v4(9, 9, 9, 8)}, Duration::min(), std::nullopt, t0, 0s);
  EXPECT_FALSE(cache.get_at("past.example", t0));
  // One second below the end plus two would land one second past it, so the sum stops at the end.
  // The next line does the same at the lower end.
  EXPECT_EQ(saturating_add(CacheInstant::max() - 1s, 2s), CacheInstant::max());
  EXPECT_EQ(saturating_add(CacheInstant::min() + 1s, -2s), CacheInstant::min());
}

TEST_P(DnsCacheBoth, SmallestSizeStillHoldsEightNamesAndSixteenAddressesPerShard) {
  DnsCache small(16, GetParam());
  // Nine names for a shard that holds eight. Their address lists are empty, so the reverse side
  // has nothing to index.
  const auto names = names_in_shard(3, 9);
  for (std::size_t i = 0; i < 8; ++i) {
    small.put_with_source_at(names[i], {}, 60s, std::nullopt, t0, kReverse);
  }
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(small.get_at(names[i], t0)) << i;
  small.put_with_source_at(names[8], {}, 60s, std::nullopt, t0, kReverse);
  std::size_t present = 0;
  for (const auto& n : names) present += small.get_at(n, t0).has_value();
  EXPECT_EQ(present, 8u);

  const auto addrs = addrs_in_shard(7, 17);
  for (std::size_t i = 0; i < 16; ++i) {
    small.put_with_source_at("r" + std::to_string(i), std::vector{addrs[i]}, 60s, std::nullopt, t0, kReverse);
  }
  // Reading in store order leaves addrs[0] the oldest whether or not a reverse read refreshes
  // recency, so the victim below is certain.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_TRUE(small.reverse_lookup_at(addrs[i], t0)) << i;
  small.put_with_source_at("r16", std::vector{addrs[16]}, 60s, std::nullopt, t0, kReverse);
  EXPECT_FALSE(small.reverse_lookup_at(addrs[0], t0));  // least recently used address
  EXPECT_TRUE(small.reverse_lookup_at(addrs[16], t0));
}

TEST_P(DnsCacheBoth, ReverseEntriesFollowTheNewestNameAndOutliveShortTtls) {
  cache.put_with_source_at("old.example", std::vector{v4(10, 0, 0, 1), v4(10, 0, 0, 2)}, 5s, std::nullopt, t0,
                           600s);
  cache.put_with_source_at("new.example", std::vector{v4(10, 0, 0, 2)}, 5s, std::nullopt, t0, 600s);
  EXPECT_EQ(**cache.reverse_lookup_at(v4(10, 0, 0, 1), t0), "old.example");
  EXPECT_EQ(**cache.reverse_lookup_at(v4(10, 0, 0, 2), t0), "new.example");

  struct Case {
    Duration ttl;
    Duration reverse_lasts;
  };
  // A reverse entry lasts for the longer of the TTL and the 600 s minimum: 5 s becomes 600 s,
  // while 3600 s stays.
  const Case cases[] = {{5s, 600s}, {3600s, 3600s}, {600s, 600s}};
  for (const Case& c : cases) {
    DnsCache fresh(4096, GetParam());
    fresh.put_with_source_at("t.example", std::vector{v4(10, 9, 9, 9)}, c.ttl, std::nullopt, t0, 600s);
    EXPECT_FALSE(fresh.get_at("t.example", t0 + c.ttl));
    EXPECT_TRUE(fresh.reverse_lookup_at(v4(10, 9, 9, 9), t0 + c.reverse_lasts - 1ns)) << c.ttl.count();
    EXPECT_FALSE(fresh.reverse_lookup_at(v4(10, 9, 9, 9), t0 + c.reverse_lasts));
    EXPECT_FALSE(fresh.reverse_lookup_at(v4(10, 9, 9, 9), t0));  // removed when met expired
  }
  EXPECT_FALSE(cache.reverse_lookup_at(v4(10, 0, 0, 3), t0));
}

TEST_P(DnsCacheBoth, SnapshotListsFreshEntriesSortedAndDropsExpiredOnes) {
  cache.put_with_source_at("b.example", std::vector{v4(2, 2, 2, 2)}, 30s, "tls://dns", t0, kReverse);
  cache.put_with_source_at("a.example", std::vector{v4(1, 1, 1, 1)}, 10s, std::nullopt, t0, kReverse);
  cache.put_with_source_at("c.example", {}, 2s, std::nullopt, t0, kReverse);
  cache.put_with_source_at("0.example", std::vector{v4(3, 3, 3, 3)}, 1s, "x", t0, kReverse);
  // At 2 s, c.example meets its expiry exactly and 0.example is 1 s past it, so both go. The time
  // left is 10 - 2 = 8 s for a and 30 - 2 = 28 s for b, and a comes first although b was stored
  // first.
  const auto snap = cache.snapshot_at(t0 + 2s);
  const std::vector<DnsCacheSnapshotEntry> want = {
      {"a.example", {v4(1, 1, 1, 1)}, std::nullopt, 8s},
      {"b.example", {v4(2, 2, 2, 2)}, "tls://dns", 28s},
  };
  EXPECT_EQ(snap, want);
  // The expired ones were removed, not skipped.
  EXPECT_FALSE(cache.get_at("c.example", t0));
  EXPECT_FALSE(cache.get_at("0.example", t0));
  EXPECT_EQ(cache.snapshot_at(t0).size(), 2u);
}

TEST_P(DnsCacheBoth, ResizeShrinksEveryShardAndGrowingNeverEvicts) {
  std::vector<std::string> all;
  // Twenty names per shard, appended shard by shard, so name i of a shard sits at all[shard * 20 +
  // i]. The initial 256 places per shard hold them without eviction.
  for (std::size_t shard = 0; shard < DnsCache::kShards; ++shard) {
    for (auto& n : names_in_shard(shard, 20)) all.push_back(std::move(n));
  }
  for (const auto& n : all) cache.put_with_source_at(n, {}, 60s, std::nullopt, t0, kReverse);
  cache.resize(65536);
  EXPECT_EQ(cache.snapshot_at(t0).size(), all.size());
  cache.resize(16);
  EXPECT_EQ(cache.snapshot_at(t0).size(), 8u * DnsCache::kShards);
  // Least recently used went: the last eight stored in each shard remain.
  std::size_t survivors_from_tail = 0;
  for (std::size_t shard = 0; shard < DnsCache::kShards; ++shard) {
    // Indices 12 to 19 are the last eight of twenty. This relies on snapshot_at leaving the
    // recency order as it was.
    for (std::size_t i = 12; i < 20; ++i) survivors_from_tail += cache.get_at(all[shard * 20 + i], t0).has_value();
  }
  EXPECT_EQ(survivors_from_tail, 8u * DnsCache::kShards);

  // Reverse shards shrink as well.
  cache.resize(65536);
  const auto addrs = addrs_in_shard(2, 40);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    cache.put_with_source_at("rev" + std::to_string(i), std::vector{addrs[i]}, 60s, std::nullopt, t0, kReverse);
  }
  cache.resize(16);  // 16 per reverse shard
  std::size_t reverse_left = 0;
  for (const auto& a : addrs) reverse_left += cache.reverse_lookup_at(a, t0).has_value();
  EXPECT_EQ(reverse_left, 16u);
}

TEST_P(DnsCacheBoth, ConcurrentUseKeepsEntriesConsistent) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The threads share 300 names, and each store writes exactly two addresses, the duplicate
        // kept. A hit of another size would be a damaged entry; a miss is fine.
        const std::string name = "h" + std::to_string((i * 7 + t) % 300) + ".example";
        const IpAddr a = IpAddr::v4_from_u32(static_cast<std::uint32_t>(0x0B000000 + (i % 300)));
        if (i % 3 == 0) {
          cache.put_with_source(name, std::vector{a, a}, 60s, "s");
        } else if (auto hit = cache.get(name); hit && hit->size() != 2) {
          bad = true;
        }
        if (i % 97 == 0) (void)cache.snapshot();
        if (i % 31 == 0) (void)cache.reverse_lookup(a);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
}

// LRU lets a burst of one-off names push out names that are read repeatedly;
// adaptive replacement keeps them in its frequent list.
TEST(DnsCacheEviction, AdaptiveReplacementResistsScans) {
  struct Case {
    bool adaptive;
    bool hot_survive;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    DnsCache cache(16, c.adaptive);  // 8 per shard
    const auto hot = names_in_shard(4, 2, "hot");
    const auto scan = names_in_shard(4, 30, "scan");
    for (const auto& n : hot) cache.put_with_source_at(n, {}, 60s, std::nullopt, t0, kReverse);
    // Under ARC this read moves the hot names to the frequent list. Under LRU it only makes them
    // the newest, and the thirty stores that follow push them out of a shard of eight.
    for (const auto& n : hot) ASSERT_TRUE(cache.get_at(n, t0));
    for (const auto& n : scan) cache.put_with_source_at(n, {}, 60s, std::nullopt, t0, kReverse);
    for (const auto& n : hot) EXPECT_EQ(cache.get_at(n, t0).has_value(), c.hot_survive) << c.adaptive << n;
  }
}

TEST(DnsCacheEviction, LruReadsRefreshRecency) {
  DnsCache cache(16, false);
  const auto names = names_in_shard(9, 9);
  for (std::size_t i = 0; i < 8; ++i) cache.put_with_source_at(names[i], {}, 60s, std::nullopt, t0, kReverse);
  ASSERT_TRUE(cache.get_at(names[0], t0));  // names[1] is now least recently used
  cache.put_with_source_at(names[8], {}, 60s, std::nullopt, t0, kReverse);
  EXPECT_TRUE(cache.get_at(names[0], t0));
  EXPECT_FALSE(cache.get_at(names[1], t0));
}

// ---------------------------------------------------------------------------
// ArcCache state transitions

class ArcCacheTest : public ::testing::Test {
 protected:
  using L = ArcCache::List;

  void put(std::string_view name, Duration ttl = 60s) {
    CacheEntry e;
    e.addresses.push_back(v4(1, 1, 1, 1));
    e.expires = t0 + ttl;
    arc.put(std::make_shared<const std::string>(name), std::move(e), trash);
  }
  std::optional<AddrList> get(std::string_view name, CacheInstant now = t0) { return arc.get(name, now, trash); }
  std::optional<L> where(std::string_view name) { return arc.where(name); }
  void check_invariants() {
    // T1 and T2 hold live entries and share one capacity. The ghost lists B1 and B2, which
    // remember names without data, are each bounded by the capacity separately, and so is the
    // target size of T1.
    EXPECT_LE(arc.size(L::T1) + arc.size(L::T2), arc.capacity());
    EXPECT_LE(arc.size(L::B1), arc.capacity());
    EXPECT_LE(arc.size(L::B2), arc.capacity());
    EXPECT_LE(arc.target_t1(), arc.capacity());
  }

  ArcCache arc{4};
  ArcCache::NodeList trash;
};

TEST_F(ArcCacheTest, SecondStoreOrFreshReadPromotesToT2) {
  put("a");
  EXPECT_EQ(where("a"), L::T1);
  put("a");
  EXPECT_EQ(where("a"), L::T2);
  put("b");
  ASSERT_TRUE(get("b"));
  EXPECT_EQ(where("b"), L::T2);
  put("c", 1s);
  EXPECT_FALSE(get("c", t0 + 1s));  // expired in t1: removed without a ghost
  EXPECT_EQ(where("c"), std::nullopt);
  EXPECT_EQ(arc.size(L::B1), 0u);
  check_invariants();
}

TEST_F(ArcCacheTest, GhostHitsAdaptTheTarget) {
  for (const char* n : {"a", "b", "c", "d"}) put(n);
  put("e");  // full: t1's least recently used ("a") becomes a ghost
  EXPECT_EQ(where("a"), L::B1);
  EXPECT_FALSE(get("a"));  // ghosts hold no data and reads leave them alone
  EXPECT_EQ(where("a"), L::B1);
  EXPECT_EQ(arc.target_t1(), 0u);
  // A store that finds its name in b1 raises p, here from 0, and puts the name in t2. To make
  // room, t1's oldest entry, b, becomes a ghost in turn.
  put("a");
  EXPECT_EQ(where("a"), L::T2);
  EXPECT_GE(arc.target_t1(), 1u);
  EXPECT_LE(arc.target_t1(), arc.capacity());
  check_invariants();

  // t1 = {e, d, c}, t2 = {a}, b1 = {b}, p = 1. Two more b1 hits raise p to
  // 3; at the second, |t1| is below p, so t2's "a" goes into b2.
  put("b");
  // Now t1 = {e, d}, t2 = {b, a} and b1 = {c}: |t1| was 3, above p = 2, so c was the one to leave.
  EXPECT_EQ(arc.target_t1(), 2u);
  EXPECT_EQ(where("c"), L::B1);
  put("c");
  EXPECT_EQ(arc.target_t1(), 3u);
  EXPECT_EQ(where("a"), L::B2);
  check_invariants();
  // A b2 hit lowers p by max(1, |b1| / |b2|) and brings the name back to t2.
  put("a");
  // b1 is empty and b2 held one name, so the step is max(1, 0 / 1) = 1 and p goes from 3 to 2.
  EXPECT_EQ(arc.target_t1(), 2u);
  EXPECT_EQ(where("a"), L::T2);
  check_invariants();
}

TEST_F(ArcCacheTest, TargetNeverExceedsCapacity) {
  // Repeated b1 hits keep raising p; it stops at c.
  for (int round = 0; round < 20; ++round) {
    // Six new names for four places, then the same six again: in the first round x4 and x5 push x0
    // and x1 into b1, so storing those again hits ghosts.
    for (int i = 0; i < 6; ++i) put("x" + std::to_string(round * 6 + i));
    for (int i = 0; i < 6; ++i) put("x" + std::to_string(round * 6 + i));
    check_invariants();
  }
  EXPECT_LE(arc.target_t1(), arc.capacity());
}

TEST_F(ArcCacheTest, ResizeTrimsListsWithoutGhostsAndRestoresTheInvariant) {
  for (const char* n : {"a", "b", "c", "d"}) put(n);
  put("a");
  put("b");  // t2 = {b, a}, t1 = {d, c}
  put("e");  // ghost of c in b1
  arc.resize(2, trash);
  EXPECT_EQ(arc.capacity(), 2u);
  check_invariants();
  EXPECT_LE(arc.size(L::T1) + arc.size(L::T2), 2u);
  arc.resize(8, trash);
  // Counted after growing: at most two of the eight places are taken, so the store of z must add
  // exactly one.
  const std::size_t held = arc.size(L::T1) + arc.size(L::T2);
  put("z");
  EXPECT_EQ(arc.size(L::T1) + arc.size(L::T2), held + 1);  // growing evicts nothing
}

TEST_F(ArcCacheTest, SnapshotCollectDropsExpiredWithoutGhosts) {
  put("a", 10s);
  put("b", 1s);
  put("b", 1s);  // t2
  put("c", 30s);
  std::vector<DnsCacheSnapshotEntry> out;
  arc.collect(t0 + 5s, out, trash);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].domain, "c");  // t1, most recent first
  EXPECT_EQ(out[1].domain, "a");
  EXPECT_EQ(out[1].ttl, Duration(5s));
  EXPECT_EQ(where("b"), std::nullopt);
  // b was in t2, so an ordinary eviction would have left its ghost in b2.
  EXPECT_EQ(arc.size(L::B2), 0u);
}

}  // namespace
}  // namespace quarn::dns
