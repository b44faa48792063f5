// DomainTrie lookups on 100,000 patterns (exact, "+.", "*." and "." forms),
// with a query mix of hits and misses. Reports ns per lookup as the benchmark
// time and heap allocations per lookup as the `allocs_per_lookup` counter
// (global operator new is replaced by the counting version of
// bench/alloc_counter.h).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "trie/domain_trie.h"

// ---------------------------------------------------------------------------
// Data set.

namespace {

constexpr std::size_t kEntries = 100000;
constexpr std::size_t kQueries = 1 << 16;  // a power of two: cheap wrap-around

const char* const kTlds[] = {"com", "net", "org", "io",  "de",  "cn", "ru",  "jp",
                             "uk",  "fr",  "app", "dev", "xyz", "co", "info", "tv"};
const char* const kSubs[] = {"www", "api", "cdn", "m", "mail", "static", "img", "login"};

std::string random_label(std::mt19937& rng) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  std::uniform_int_distribution<int> len(3, 14);
  std::uniform_int_distribution<int> ch(0, 35);  // '-' only inside the label
  std::uniform_int_distribution<int> any(0, 36);
  std::string s;
  const int n = len(rng);
  for (int i = 0; i < n; ++i) s.push_back(kChars[i == 0 || i == n - 1 ? ch(rng) : any(rng)]);
  return s;
}

// Query names packed back to back in one buffer, as a host name arrives in a
// recently touched request buffer rather than in a scattered heap string.
struct QueryList {
  void assign(const std::vector<std::string>& names) {
    std::size_t total = 0;
    for (const auto& n : names) total += n.size();
    bytes.reserve(total);
    for (const auto& n : names) bytes += n;
    std::size_t at = 0;
    for (const auto& n : names) {
      views.emplace_back(bytes.data() + at, n.size());
      at += n.size();
    }
  }
  std::string bytes;
  std::vector<std::string_view> views;
};

struct DataSet {
  std::vector<std::string> patterns;
  QueryList hit_queries;
  QueryList miss_queries;
  QueryList mixed_queries;  // half hits, half misses, shuffled
};

const DataSet& data_set() {
  static const DataSet data = [] {
    DataSet d;
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::size_t> tld(0, std::size(kTlds) - 1);
    std::uniform_int_distribution<std::size_t> sub(0, std::size(kSubs) - 1);
    std::uniform_int_distribution<int> form(0, 3);
    std::vector<std::pair<std::string, int>> names;  // base name and form
    d.patterns.reserve(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) {
      std::string base = random_label(rng) + "." + kTlds[tld(rng)];
      if (i % 5 == 0) base = random_label(rng) + "." + base;  // some three-label names
      const int f = form(rng);
      static const char* const kPrefixes[] = {"", "+.", "*.", "."};
      d.patterns.push_back(kPrefixes[f] + base);
      names.emplace_back(std::move(base), f);
    }
    std::uniform_int_distribution<std::size_t> entry(0, kEntries - 1);
    std::vector<std::string> hits, misses, mixed;
    for (std::size_t i = 0; i < kQueries; ++i) {
      const auto& [base, f] = names[entry(rng)];
      // A name the pattern covers: the name itself for exact, one label deeper
      // for "*.", one or two deeper for "+." and ".".
      std::string q = base;
      if (f != 0) q = std::string(kSubs[sub(rng)]) + "." + q;
      if ((f == 1 || f == 3) && i % 2 == 0) q = random_label(rng) + "." + q;
      if (i % 8 == 0 && q[0] >= 'a' && q[0] <= 'z') q[0] = static_cast<char>(q[0] - 'a' + 'A');
      hits.push_back(std::move(q));
    }
    for (std::size_t i = 0; i < kQueries; ++i) {
      // Misses: unknown names under known TLDs, and near-misses (a covered
      // name one label too deep for "*." or bare names of wildcard patterns).
      const auto& [base, f] = names[entry(rng)];
      std::string q;
      if (i % 3 == 0 && f == 2) {
        q = "a.b." + base;
      } else if (i % 3 == 1 && f != 0) {
        q = base;
      } else {
        q = std::string(kSubs[sub(rng)]) + "." + random_label(rng) + "." + kTlds[tld(rng)];
      }
      misses.push_back(std::move(q));
    }
    for (std::size_t i = 0; i < kQueries; ++i) mixed.push_back(i % 2 == 0 ? hits[i] : misses[i]);
    std::shuffle(mixed.begin(), mixed.end(), rng);
    d.hit_queries.assign(hits);
    d.miss_queries.assign(misses);
    d.mixed_queries.assign(mixed);
    return d;
  }();
  return data;
}

template <class Trie>
Trie build(bool sealed) {
  Trie trie;
  std::uint32_t slot = 1;
  for (const std::string& p : data_set().patterns) {
    if constexpr (std::is_same_v<Trie, quarn::DomainTrie<void>>) {
      trie.insert(p);
    } else {
      trie.insert(p, slot++);
    }
  }
  if (sealed) trie.seal();
  return trie;
}

const quarn::DomainTrie<std::uint32_t>& trie_of(bool sealed) {
  static const auto building = build<quarn::DomainTrie<std::uint32_t>>(false);
  static const auto sealed_trie = build<quarn::DomainTrie<std::uint32_t>>(true);
  return sealed ? sealed_trie : building;
}

enum Mix { kMixed, kHits, kMisses };

const std::vector<std::string_view>& queries_of(Mix mix) {
  const DataSet& d = data_set();
  return (mix == kHits ? d.hit_queries : mix == kMisses ? d.miss_queries : d.mixed_queries).views;
}

// One lookup per iteration, cycling through the query list.
void run_lookups(benchmark::State& state, const quarn::DomainTrie<std::uint32_t>& trie,
                 const std::vector<std::string_view>& queries) {
  std::size_t i = 0;
  std::size_t found = 0;
  const std::uint64_t before = quarn::bench::allocation_count();
  for (auto _ : state) {
    const std::uint32_t* v = trie.search(queries[i]);
    benchmark::DoNotOptimize(v);
    found += v != nullptr;
    i = (i + 1) & (kQueries - 1);
  }
  const std::uint64_t allocs = quarn::bench::allocation_count() - before;
  state.counters["allocs_per_lookup"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["hit_ratio"] =
      benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}

void BM_SealedLookup(benchmark::State& state) {
  const auto mix = static_cast<Mix>(state.range(0));
  run_lookups(state, trie_of(true), queries_of(mix));
}
BENCHMARK(BM_SealedLookup)->ArgName("mix(0=mixed,1=hits,2=misses)")->DenseRange(0, 2);

void BM_BuildingLookup(benchmark::State& state) {
  run_lookups(state, trie_of(false), queries_of(kMixed));
}
BENCHMARK(BM_BuildingLookup);

void BM_MembershipSealedLookup(benchmark::State& state) {
  static const auto trie = build<quarn::DomainTrie<void>>(true);
  const auto& queries = queries_of(kMixed);
  std::size_t i = 0;
  const std::uint64_t before = quarn::bench::allocation_count();
  for (auto _ : state) {
    benchmark::DoNotOptimize(trie.search(queries[i]));
    i = (i + 1) & (kQueries - 1);
  }
  state.counters["allocs_per_lookup"] = benchmark::Counter(
      static_cast<double>(quarn::bench::allocation_count() - before),
      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MembershipSealedLookup);

// Building is not allocation-free; its counter shows the counting works.
void BM_BuildAndSeal(benchmark::State& state) {
  data_set();
  const std::uint64_t before = quarn::bench::allocation_count();
  for (auto _ : state) {
    auto trie = build<quarn::DomainTrie<std::uint32_t>>(true);
    benchmark::DoNotOptimize(trie.count());
  }
  state.counters["allocs_per_entry"] = benchmark::Counter(
      static_cast<double>(quarn::bench::allocation_count() - before) /
      static_cast<double>(kEntries), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEntries));
}
BENCHMARK(BM_BuildAndSeal)->Unit(benchmark::kMillisecond);

}  // namespace
