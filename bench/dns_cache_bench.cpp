// DnsCache hits: lookups of names that are all cached and fresh, on the
// default size (16 shards of 256 names), by 1, 4 and 8 threads, for LRU and
// adaptive replacement. Reports the lookup rate (`lookups_per_second`) and
// heap allocations per lookup (`allocs_per_lookup`; global operator new is
// replaced by the counting version of bench/alloc_counter.h). Names carry one
// or two addresses, the inline size of the returned list, plus a share with
// upper-case letters that take the folding path.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "dns/cache.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kCacheSize = 4096;
constexpr std::size_t kNames = 2048;  // half the capacity: every lookup hits

struct Fixture {
  explicit Fixture(bool adaptive) : cache(kCacheSize, adaptive) {
    for (std::size_t i = 0; i < kNames; ++i) {
      std::string name = "host" + std::to_string(i) + ".service" + std::to_string(i % 97) + ".example.com";
      const std::vector<quarn::IpAddr> addrs = {
          quarn::IpAddr::v4_from_u32(static_cast<std::uint32_t>(0x0A000000u + i)),
          quarn::IpAddr::v4_from_u32(static_cast<std::uint32_t>(0x0B000000u + i))};
      cache.put_with_source(name, std::span(addrs.data(), 1 + i % 2), 3600s, "udp://1.1.1.1:53");
      if (i % 8 == 0) name[0] = 'H';  // one query in eight needs case folding
      queries.push_back(std::move(name));
    }
  }
  quarn::dns::DnsCache cache;
  std::vector<std::string> queries;
};

// One fixture per algorithm, shared by every thread of a run.
Fixture& fixture(bool adaptive) {
  static Fixture lru(false);
  static Fixture arc(true);
  return adaptive ? arc : lru;
}

void BM_CacheHit(benchmark::State& state) {
  const bool adaptive = state.range(0) != 0;
  Fixture& f = fixture(adaptive);
  // Each thread starts at its own offset so that threads spread over shards.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 613;
  std::size_t misses = 0;
  const std::uint64_t before = quarn::bench::allocation_count();
  for (auto _ : state) {
    auto hit = f.cache.get(f.queries[i % kNames]);
    misses += !hit;
    benchmark::DoNotOptimize(hit);
    ++i;
  }
  const std::uint64_t allocs = quarn::bench::allocation_count() - before;
  state.counters["lookups_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
  // Allocation counts are process-wide; with several threads each thread's
  // share includes the others' (zero on the hit path either way).
  state.counters["allocs_per_lookup"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["misses"] = static_cast<double>(misses);
}

BENCHMARK(BM_CacheHit)->ArgName("arc")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
