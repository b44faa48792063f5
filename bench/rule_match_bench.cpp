// Rule matching: the compiled rule list against asking each rule object in
// order, for 10, 1,000 and 100,000 rules in three shapes:
//   suffix - DOMAIN-SUFFIX rules (with some DOMAIN and DOMAIN-KEYWORD rules);
//   cidr   - IP-CIDR rules (no-resolve) on distinct /24 networks;
//   mixed  - domain, IP-CIDR, port, process and AND/OR/NOT rules.
// Each list ends with MATCH. The connections are a fixed rotation of hits at
// every depth and misses that fall through to MATCH. Reports ns per match as
// the benchmark time and heap allocations per match as the `allocs_per_match`
// counter (global operator new is replaced by the counting version of
// bench/alloc_counter.h). At the end a summary gives, per shape at 100,000
// rules, the compiled match time, the plain scan's time measured in the same
// run and their ratio.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/alloc_counter.h"
#include "rules/rule_parser.h"
#include "tunnel/rule_ir.h"

namespace {

using namespace quarn;

// The numeric value enters both the fixture's cache key and its random seed, so reordering the
// enumerators changes the generated rules.
enum class Shape { Suffix, Cidr, Mixed };
constexpr std::size_t kConnections = 256;

// Draws the length first, then one character at a time; the index stops at 35 so that the
// terminating zero of kChars is never picked.
std::string label(std::mt19937& rng) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> len(3, 10);
  std::uniform_int_distribution<int> ch(0, 35);
  std::string s;
  const int n = len(rng);
  for (int i = 0; i < n; ++i) s.push_back(kChars[ch(rng)]);
  return s;
}

const char* const kTlds[] = {"com", "net", "org", "io", "de", "cn", "jp", "dev"};

struct Fixture {
  RuleList rules;          // the objects the plain scan asks
  CompiledRuleSet set;     // compiled from an identical list
  std::vector<Metadata> connections;
};

// Returns the lines in rule order and fills `hosts` and `nets` with values from which connections
// are later drawn to hit a rule. One rng drives every choice, so adding a draw shifts all that
// follow.
std::vector<std::string> make_lines(Shape shape, std::size_t n, std::mt19937& rng, std::vector<std::string>& hosts,
                                    std::vector<std::uint32_t>& nets) {
  std::vector<std::string> lines;
  std::uniform_int_distribution<int> pct(0, 99);
  std::uniform_int_distribution<int> tld(0, 7);
  const auto domain = [&] { return label(rng) + "." + kTlds[tld(rng)]; };
  const auto cidr = [&](std::size_t i) {
    // Distinct /24 networks in 10.0.0.0/8 and 172.16.0.0/12.
    const std::uint32_t base = (i % 2 == 0 ? 0x0A000000u : 0xAC100000u) + static_cast<std::uint32_t>((i / 2) << 8);
    nets.push_back(base);
    return fmt::format("IP-CIDR,{}.{}.{}.0/24,P{},no-resolve", base >> 24, (base >> 16) & 0xFF, (base >> 8) & 0xFF,
                       i % 5);
  };
  // Generates n - 1 rules and leaves the last place to MATCH. The form i + 1 < n also holds for an
  // n of zero, where an unsigned n - 1 would wrap.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const int k = pct(rng);
    switch (shape) {
      case Shape::Suffix: {
        const std::string d = domain();
        hosts.push_back(d);
        if (k < 80) {
          lines.push_back(fmt::format("DOMAIN-SUFFIX,{},P{}", d, i % 5));
        } else if (k < 98) {
          lines.push_back(fmt::format("DOMAIN,{},P{}", d, i % 5));
        } else {
          lines.push_back(fmt::format("DOMAIN-KEYWORD,{}{},K", label(rng), label(rng)));
        }
        break;
      }
      case Shape::Cidr: lines.push_back(cidr(i)); break;
      case Shape::Mixed: {
        if (k < 35) {
          const std::string d = domain();
          hosts.push_back(d);
          lines.push_back(fmt::format("DOMAIN-SUFFIX,{},P{}", d, i % 5));
        } else if (k < 40) {
          const std::string d = domain();
          hosts.push_back("img." + d);
          lines.push_back(fmt::format("DOMAIN-WILDCARD,*.{},W", d));
        } else if (k < 65) {
          lines.push_back(cidr(i));
        } else if (k < 70) {
          // Ports run from 10000 to 59999, while the fixture's connections all go to 443, so these
          // rules are there to be passed over.
          lines.push_back(fmt::format("DST-PORT,{},PORT", 10000 + i % 50000));
        } else if (k < 75) {
          lines.push_back(fmt::format("PROCESS-NAME,{},PROC", label(rng)));
        } else if (k < 85) {
          const std::string d = domain();
          hosts.push_back(d);
          // Only UDP connections can match, about 30 in 100; a TCP one to the same host passes the
          // domain part and goes on to later rules.
          lines.push_back(fmt::format("AND,((DOMAIN-SUFFIX,{}),(NETWORK,udp)),QUIC", d));
        } else if (k < 93) {
          lines.push_back(fmt::format("OR,((DST-PORT,{}),(PROCESS-NAME,{})),ALT", 20000 + i % 40000, label(rng)));
        } else {
          // This domain stays out of `hosts`: the NOT holds for nearly every connection, and the
          // port, 1 to 9 here, decides against 443.
          const std::string d = domain();
          lines.push_back(fmt::format("AND,((NOT,((DOMAIN-SUFFIX,{}))),(DST-PORT,{})),NOTP", d, 1 + i % 9));
        }
        break;
      }
    }
  }
  lines.push_back("MATCH,FINAL");
  return lines;
}

// A line the parser rejects is dropped without a message, so the result can be shorter than
// `lines` and later rules move up.
RuleList parse_lines(const std::vector<std::string>& lines) {
  RuleList out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    auto r = parse_rule(l, ParserContext{});
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// Built once per (shape, size) and kept for the whole run.
Fixture& fixture(Shape shape, std::size_t n) {
  // The compiled and the scan benchmark of one shape and size share an entry, and so see the same
  // rules and connections.
  static std::map<std::pair<int, std::size_t>, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[{static_cast<int>(shape), n}];
  if (slot) return *slot;
  // Seeded from size and shape alone, so a rerun builds the same list: 10 Cidr rules give 10 * 31
  // + 1 = 311.
  std::mt19937 rng(static_cast<std::uint32_t>(n * 31 + static_cast<std::size_t>(shape)));
  std::vector<std::string> hosts;
  std::vector<std::uint32_t> nets;
  const auto lines = make_lines(shape, n, rng, hosts, nets);
  slot = std::make_unique<Fixture>();
  slot->rules = parse_lines(lines);
  RuleList for_set = parse_lines(lines);
  // Compiling comes before the attach, since the move there hands the list over. The scan keeps
  // its own separately parsed objects in `rules`.
  slot->set = CompiledRuleSet::build(for_set);
  slot->set.attach_fallback_rules(std::move(for_set));

  std::uniform_int_distribution<int> pct(0, 99);
  for (std::size_t i = 0; i < kConnections; ++i) {
    Metadata m;
    m.network = pct(rng) < 30 ? Network::Udp : Network::Tcp;
    m.destination_port = 443;
    m.source_ip = IpAddr::v4(192, 168, 1, 20);
    m.source_port = 50000;
    m.process = "browser";
    const bool hit = pct(rng) < 70;
    // Cidr lists add no hosts and a short Mixed list may have none; the check then leaves the host
    // unset and keeps size() - 1 from wrapping.
    if (!hosts.empty()) {
      const std::string h = hit ? hosts[std::uniform_int_distribution<std::size_t>(0, hosts.size() - 1)(rng)]
                                : label(rng) + ".miss.example";
      m.host = (pct(rng) < 50 ? "www." : "") + h;
    }
    // In the Mixed shape about half the connections get an address, besides a possible host; the
    // Suffix shape has no networks and gets none.
    if (!nets.empty() && (shape == Shape::Cidr || pct(rng) < 50)) {
      const std::uint32_t base = hit ? nets[std::uniform_int_distribution<std::size_t>(0, nets.size() - 1)(rng)]
                                     : 0xC6336400u;  // 198.51.100.0
      m.destination_ip = IpAddr::v4_from_u32(base + 7);
    }
    slot->connections.push_back(std::move(m));
  }
  return *slot;
}

// The plain first-match scan over the rule objects.
std::size_t scan_rules(const RuleList& rules, const Metadata& m) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i]->match_and_resolve(m, nullptr)) return i;
  }
  return rules.size();
}

void run(benchmark::State& state, Shape shape, bool compiled) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Fixture& f = fixture(shape, n);
  std::size_t i = 0;
  // Warm up expression caches before counting.
  for (const auto& m : f.connections) benchmark::DoNotOptimize(f.set.match_rules(m));
  // Taken after the fixture and the warm-up pass, so that their allocations stay out of the count.
  const std::uint64_t before = bench::allocation_count();
  for (auto _ : state) {
    const Metadata& m = f.connections[i++ % kConnections];
    if (compiled) {
      auto r = f.set.match_rules(m);
      benchmark::DoNotOptimize(r);
    } else {
      benchmark::DoNotOptimize(scan_rules(f.rules, m));
    }
  }
  const std::uint64_t allocs = bench::allocation_count() - before;
  // kAvgIterations divides by the iteration count: 512 allocations over 256 matches report 2.
  state.counters["allocs_per_match"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["live_slots"] = static_cast<double>(f.set.live());
}

// The summary in main looks results up by these function names plus the size, as in
// Compiled_Suffix/100000, so a rename must be made there too.
void Compiled_Suffix(benchmark::State& s) { run(s, Shape::Suffix, true); }
void Scan_Suffix(benchmark::State& s) { run(s, Shape::Suffix, false); }
void Compiled_Cidr(benchmark::State& s) { run(s, Shape::Cidr, true); }
void Scan_Cidr(benchmark::State& s) { run(s, Shape::Cidr, false); }
void Compiled_Mixed(benchmark::State& s) { run(s, Shape::Mixed, true); }
void Scan_Mixed(benchmark::State& s) { run(s, Shape::Mixed, false); }

#define SIZES Arg(10)->Arg(1000)->Arg(100000)
BENCHMARK(Compiled_Suffix)->SIZES;
BENCHMARK(Scan_Suffix)->SIZES;
BENCHMARK(Compiled_Cidr)->SIZES;
BENCHMARK(Scan_Cidr)->SIZES;
BENCHMARK(Compiled_Mixed)->SIZES;
BENCHMARK(Scan_Mixed)->SIZES;

// The console output, keeping each run's time and allocation counter.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double ns = 0;
    double allocs = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregates such as mean and median are skipped; when a benchmark is repeated, the last
      // repetition overwrites the earlier ones.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      Figure f;
      // Given in the run's time unit, which is nanoseconds as long as no benchmark here sets
      // another.
      f.ns = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("allocs_per_match"); it != r.counters.end()) f.allocs = it->second.value;
      figures[r.benchmark_name()] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Figure> figures;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nper shape at 100,000 rules (ns per match; the plain scan asks each rule object in order):\n");
  for (const char* shape : {"Suffix", "Cidr", "Mixed"}) {
    const auto compiled = reporter.figures.find(fmt::format("Compiled_{}/100000", shape));
    const auto scan = reporter.figures.find(fmt::format("Scan_{}/100000", shape));
    // A benchmark filter can leave a shape out, which drops its line; without the scan figure the
    // line ends after the allocations.
    if (compiled == reporter.figures.end()) continue;
    std::printf("  %-7s compiled %9.1f ns, %.2f allocations per match", shape, compiled->second.ns,
                compiled->second.allocs);
    if (scan != reporter.figures.end() && compiled->second.ns > 0) {
      std::printf("; scan %12.1f ns: %.0fx faster", scan->second.ns, scan->second.ns / compiled->second.ns);
    }
    std::printf("\n");
  }
  return 0;
}
