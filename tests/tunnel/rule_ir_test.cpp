// The compiled rule list: lowering, clean-up passes, the domain index and the
// lazy match protocol.

#include "tunnel/rule_ir.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "rules/rule_parser.h"
#include "tests/app/log_capture.h"
#include "tests/support/cpu_time.h"
#include "tunnel/match_engine.h"

namespace quarn {
namespace {

// A line that fails to parse is reported and left out, which moves the later rules up by one.
// Index checks after such a failure mean nothing, so look at the parse message first.
RuleList parse_all(const std::vector<std::string>& lines) {
  RuleList out;
  for (const auto& line : lines) {
    auto r = parse_rule(line, ParserContext{});
    EXPECT_TRUE(r.has_value()) << line << ": " << (r ? "" : r.error());
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// The order matters: build reads the list, and attach_fallback_rules then takes ownership of the
// same list, because slots that could not be lowered still need their rule objects. Moving the
// list first would leave build with nothing to read.
CompiledRuleSet compile_rules(RuleList rules) {
  CompiledRuleSet set = CompiledRuleSet::build(rules);
  set.attach_fallback_rules(std::move(rules));
  return set;
}

CompiledRuleSet compile(const std::vector<std::string>& lines) { return compile_rules(parse_all(lines)); }

// Rules that no test connection below meets, to pad a list past the index
// threshold without changing its answers.
std::vector<std::string> padded(std::vector<std::string> lines, std::size_t total) {
  // Each padding rule gets its own number, so the duplicate pass removes none of them and the live
  // count equals `total`. IN-NAME is not a domain rule, so padding adds nothing to the domain
  // index. A list already at `total` is returned unchanged.
  for (std::size_t i = 0; lines.size() < total; ++i) lines.push_back("IN-NAME,pad" + std::to_string(i) + ",PAD");
  return lines;
}

// Unlike host_meta in the routing tests, the host is stored without a lower_host call, so tests
// can pass mixed case. There is no source address either, which rules out a stop for a process
// lookup.
Metadata host_md(std::string_view host) {
  Metadata m;
  m.host = host;
  return m;
}

// The result of parse is dereferenced unchecked, so pass only valid address text.
IpAddr ip(std::string_view t) { return *IpAddr::parse(t); }

// Slots hold what survived the clean-up, while source_index still refers to the original list. The
// result therefore shows which rules were kept, not just how many.
std::vector<std::uint32_t> slot_sources(const CompiledRuleSet& set) {
  std::vector<std::uint32_t> out;
  for (const auto& s : set.slots()) out.push_back(s.source_index);
  return out;
}

// ---- build ----

TEST(CompiledRuleSetBuild, EmptyListAndLeadingMatch) {
  const auto empty = compile(std::vector<std::string>{});
  EXPECT_EQ(empty.live(), 0u);
  EXPECT_FALSE(empty.has_domain_index());
  EXPECT_FALSE(empty.needs_ip_resolution());
  EXPECT_FALSE(empty.needs_process_lookup());
  EXPECT_TRUE(empty.match_rules(host_md("a.com")).is_no_match());

  // The sink has to exist before compile runs, since the message is logged during the build.
  testing_support::CaptureSink sink;
  // A leading MATCH ends the list: one rule is live, yet source and entries still count all three.
  const auto set = compile({"MATCH,DIRECT", "DOMAIN,a.com,P", "IP-CIDR,10.0.0.0/8,P"});
  EXPECT_EQ(set.live(), 1u);
  EXPECT_EQ(set.source(), 3u);
  EXPECT_EQ(set.entries().size(), 3u);
  const auto logs = sink.with_message("rule IR clean-up passes pruned rules");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].target, "quarn_tunnel::rule_ir");
  EXPECT_EQ(logs[0].level, log::Level::Debug);
  EXPECT_EQ(logs[0].field("source"), "3");
  EXPECT_EQ(logs[0].field("live"), "1");
  // Rules behind a final match are cut off without being charged to any of the four passes, so the
  // counters stay at zero although two rules are gone.
  for (const char* k : {"duplicates", "shadowed", "covered", "never_match"}) EXPECT_EQ(logs[0].field(k), "0") << k;
  const auto m = set.match_rules(host_md("a.com"));
  ASSERT_TRUE(m.is_matched());
  EXPECT_EQ(m.adapter, "DIRECT");
  EXPECT_EQ(m.payload, "");
  EXPECT_EQ(m.rule_type, RuleType::Match);
}

TEST(CompiledRuleSetBuild, AdaptersAreListedOnceInFirstAppearanceOrder) {
  // Adapter names are compared with case, so b is a third adapter beside B. The third rule reuses
  // B and must point back to index 0.
  const auto set = compile({"DOMAIN,a.com,B", "DOMAIN,b.com,A", "DOMAIN,c.com,B", "DOMAIN,d.com,b"});
  EXPECT_EQ(set.adapters(), (std::vector<std::string>{"B", "A", "b"}));
  EXPECT_EQ(set.entries()[2].adapter_index, 0u);
}

// The four counts are given in the order duplicates, shadowed, covered, never_match. Rules cut off
// behind a final match appear neither in `kept` nor in the counts.
struct PruneCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::uint32_t> kept;  // source indexes of the slots
  PruneCounts counts;
};

TEST(CompiledRuleSetBuild, CleanUpPasses) {
  const std::vector<PruneCase> cases = {
      {"duplicate suffix with another adapter", {"DOMAIN-SUFFIX,x.com,A", "DOMAIN-SUFFIX,x.com,B"}, {0}, {1, 0, 0, 0}},
      {"suffix shadows",
       {"DOMAIN-SUFFIX,x.com,A", "DOMAIN,x.com,B", "DOMAIN,a.x.com,B", "DOMAIN-SUFFIX,b.x.com,B",
        "DOMAIN-WILDCARD,*.x.com,B", "DOMAIN,ax.com,B"},
       {0, 5},
       {0, 4, 0, 0}},
      {"wildcard shadows one label only",
       {"DOMAIN-WILDCARD,*.x.com,A", "DOMAIN,a.x.com,B", "DOMAIN,a.b.x.com,B", "DOMAIN,x.com,B", "DOMAIN,.x.com,B"},
       {0, 2, 3, 4},
       {0, 1, 0, 0}},
      {"keyword shadows",
       {"DOMAIN-KEYWORD,goo,A", "DOMAIN,google.com,B", "DOMAIN-SUFFIX,goo.gl,B", "DOMAIN-KEYWORD,xgoox,B",
        "DOMAIN-WILDCARD,*.goo.com,B", "DOMAIN,gle.com,B"},
       {0, 5},
       {0, 4, 0, 0}},
      {"keyword shadows later rules only",
       {"DOMAIN,google.com,A", "DOMAIN-KEYWORD,oog,B", "DOMAIN,goog.com,C", "DOMAIN-KEYWORD,GOOG,C",
        "DOMAIN-KEYWORD,oo,D", "DOMAIN-SUFFIX,oo.io,D"},
       {0, 1, 4},
       {0, 3, 0, 0}},
      {"a duplicate keyword still shadows",
       {"DOMAIN-KEYWORD,goo,A", "DOMAIN-KEYWORD,goo,B", "DOMAIN,xgoo.com,C", "DOMAIN-KEYWORD,ogoo,C"},
       {0},
       {1, 2, 0, 0}},
      {"wildcard under a keyword with s", {"DOMAIN-KEYWORD,as,A", "DOMAIN-WILDCARD,*.as.com,B",
        "DOMAIN-KEYWORD,ab,A", "DOMAIN-WILDCARD,*.ab.com,B"}, {0, 1, 2}, {0, 1, 0, 0}},
      {"cidr coverage keeps the first resolving rule",
       {"IP-CIDR,10.0.0.0/8,A,no-resolve", "IP-CIDR,10.1.0.0/16,B", "IP-CIDR,10.2.0.0/16,B",
        "SRC-IP-CIDR,10.1.0.0/16,B", "IP-CIDR6,::/0,B,no-resolve", "IP-CIDR6,2001:db8::/32,B,no-resolve"},
       {0, 1, 3, 4},
       {0, 0, 2, 0}},
      {"cidr coverage by a union of earlier networks",
       {"IP-CIDR,10.0.0.0/9,A,no-resolve", "IP-CIDR,10.128.0.0/9,A,no-resolve", "IP-CIDR,10.64.0.0/10,B,no-resolve",
        "IP-CIDR,11.0.0.0/9,B,no-resolve", "IP-CIDR,10.0.0.0/7,B,no-resolve"},
       {0, 1, 3, 4},
       {0, 0, 1, 0}},
      {"uid rules match the owner's uid here", {"UID,501,A", "DOMAIN,a.com,B", "NOT,((UID,501)),C"}, {0, 1, 2}, {}},
      {"a never-matching rule is dropped; NOT of it is a final match",
       {"NOT,((MATCH,x)),A", "DOMAIN,a.com,B", "NOT,((NOT,((MATCH,x)))),C", "DOMAIN,b.com,D"},
       {1, 2},
       {0, 0, 0, 1}},
      {"and with a never child", {"AND,((NOT,((MATCH,x))),(DOMAIN,a.com)),A", "DOMAIN,a.com,B"}, {1}, {0, 0, 0, 1}},
      {"or of never children", {"OR,((NOT,((MATCH,x))),(NOT,((MATCH,y)))),A", "DOMAIN,a.com,B"}, {1}, {0, 0, 0, 1}},
      {"case of DOMAIN payloads is folded when the rule is built",
       {"DOMAIN,Example.com,A", "DOMAIN,example.com,B"},
       {0},
       {1, 0, 0, 0}},
      // A folded logic rule is compared by its condition, not by its payload
      // text: the second rule's payload equals the first's but its condition is
      // a suffix test, which matches more hosts.
      {"folded logic rules with equal payloads",
       {"AND,((DOMAIN,x.com),(NOT,((NOT,((MATCH,x)))))),A",
        "AND,((DOMAIN-SUFFIX,x.com),(NOT,((NOT,((MATCH,x)))))),B"},
       {0, 1},
       {0, 0, 0, 0}},
      // The Kelvin sign matches k in wildcards but not in suffix rules, so a
      // wildcard under a suffix holding k or s is not shadowed.
      {"wildcard under a suffix with k", {"DOMAIN-SUFFIX,key.com,A", "DOMAIN-WILDCARD,*.key.com,B"}, {0, 1}, {}},
      {"wildcard under a plain suffix", {"DOMAIN-SUFFIX,ab.com,A", "DOMAIN-WILDCARD,*.ab.com,B"}, {0}, {0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto set = compile(c.lines);
    // Checking the kept indexes as well as the counts catches a pass that drops the wrong rule of
    // a pair, for example the earlier one, whose adapter has to win.
    EXPECT_EQ(slot_sources(set), c.kept);
    EXPECT_EQ(set.prune_counts().duplicates, c.counts.duplicates);
    EXPECT_EQ(set.prune_counts().shadowed, c.counts.shadowed);
    EXPECT_EQ(set.prune_counts().covered, c.counts.covered);
    EXPECT_EQ(set.prune_counts().never_match, c.counts.never_match);
  }
}

TEST(CompiledRuleSetBuild, DroppedRulesKeepTheFirstLazyStop) {
  // The second rule is shadowed, but it is the first one that asks for the
  // owning process: the lazy match must still stop there.
  const auto set = compile({"DOMAIN-SUFFIX,x.com,A", "AND,((DOMAIN,a.x.com),(NOT,((UID,1)))),B", "MATCH,C"});
  EXPECT_EQ(slot_sources(set), (std::vector<std::uint32_t>{0, 1, 2}));
  // other.org meets neither domain condition, so the stop comes from what the second rule needs
  // and not from its outcome. The source address and port are required: without them no process
  // lookup is possible and matching would run on to MATCH.
  Metadata m = host_md("other.org");
  m.source_ip = ip("10.0.0.2");
  m.source_port = 5000;
  // The two flags say whether the address lookup and the process lookup have already been tried.
  // Nothing in this list asks for an address, so only find_process may be set.
  const auto r = set.match_rules_lazy_owned_after_attempts(m, false, false);
  ASSERT_TRUE(r.is_needs_more());
  EXPECT_TRUE(r.find_process);
  EXPECT_FALSE(r.resolve_ip);
}

TEST(CompiledRuleSetBuild, LoweringAndFolding) {
  const auto set = compile({"AND,((DOMAIN,x.com)),A", "IN-TYPE,http,B", "AND,((GEOSITE,cn),(DST-PORT,443)),C",
                            "NETWORK,TCP,D"});
  ASSERT_EQ(set.live(), 4u);
  const auto& s = set.slots();
  // An AND with a single child is lowered to that child's own operation, but the slot keeps the
  // type And, so matches are still reported under the rule the user wrote.
  ASSERT_TRUE(s[0].op.is<ops::Domain>());
  EXPECT_EQ(s[0].op.get<ops::Domain>()->domain, "x.com");
  EXPECT_EQ(s[0].rule_type, RuleType::And);
  const auto* t = s[1].op.get<ops::InType>();
  ASSERT_NE(t, nullptr);
  // IN-TYPE,http covers HTTP and HTTPS inbounds but not SOCKS5, which is why the Https connection
  // below ends at B.
  EXPECT_TRUE(t->http && t->https && !t->socks5);
  // GEOSITE without a database cannot be lowered: the AND stays a rule object.
  EXPECT_EQ(s[2].state, SlotState::Fallback);
  // fallback_index counts fallback rules only: the slot is third in the list but its rule is the
  // first fallback.
  EXPECT_EQ(s[2].fallback_index, 0u);
  EXPECT_EQ(set.fallback_rules().size(), 1u);
  ASSERT_TRUE(s[3].op.is<ops::NetworkType>());

  auto m = host_md("x.com");
  auto r = set.match_rules(m);
  ASSERT_TRUE(r.is_matched());
  EXPECT_EQ(r.rule_type, RuleType::And);
  EXPECT_EQ(r.payload, "x.com");
  EXPECT_EQ(r.adapter, "A");
  m = host_md("y.com");
  m.type = InboundType::Https;
  EXPECT_EQ(set.match_rules(m).adapter, "B");

  // An AND left without children after folding is a final match.
  const auto always = compile({"AND,((NOT,((NOT,((MATCH,x)))))),A", "DOMAIN,x.com,B"});
  // The inner NOT,((MATCH,x)) is never true, its negation always is, and the AND drops a child
  // that is always true. What remains matches everything, so the DOMAIN rule behind it is cut off.
  ASSERT_EQ(always.live(), 1u);
  EXPECT_TRUE(always.slots()[0].op.is<ops::Match>());
}

TEST(CompiledRuleSetBuild, DomainIndexThreshold) {
  // The limit is crossed between 64 and 65 live rules. It counts rules of any kind: the list of 65
  // holds only IN-NAME rules and still gets an index, one without entries.
  const auto at64 = compile(padded({"DOMAIN-SUFFIX,x.com,A"}, 64));
  EXPECT_EQ(at64.live(), 64u);
  EXPECT_FALSE(at64.has_domain_index());
  const auto at65 = compile(padded({"IN-NAME,only,A"}, 65));
  EXPECT_EQ(at65.live(), 65u);
  EXPECT_TRUE(at65.has_domain_index());
  EXPECT_EQ(at65.domain_index().entry_count(), 0u);

  // A suffix with a leading dot and a wildcard with a second star are left as Op slots and tested
  // in the scan; the three simpler forms go into the index. entry_count is not the number of
  // Indexed slots: here it is five against three.
  const auto big = compile(padded({"DOMAIN-SUFFIX,.dot.com,A", "DOMAIN-WILDCARD,*.a*.x.com,B", "DOMAIN,exact.com,C",
                                   "DOMAIN-SUFFIX,suf.com,D", "DOMAIN-WILDCARD,*.one.com,E"},
                                  100));
  ASSERT_TRUE(big.has_domain_index());
  const auto& s = big.slots();
  EXPECT_EQ(s[0].state, SlotState::Op);
  EXPECT_EQ(s[1].state, SlotState::Op);
  EXPECT_EQ(s[2].state, SlotState::Indexed);
  EXPECT_EQ(s[3].state, SlotState::Indexed);
  EXPECT_EQ(s[4].state, SlotState::Indexed);
  EXPECT_EQ(big.domain_index().entry_count(), 5u);
}

// The build stays linear in the length of the list: eight times the rules
// cost about eight times the allocations (a little more, as longer numbers
// outgrow the strings' inline room) and the processor time (the best of a
// few runs each), far from the 64 times a pass over the earlier rules for
// every rule would cost. The time is the thread's own processor time, so a
// busy machine, which makes the build wait for a core, does not count; the
// bound leaves room for caches that other work on the core cools.
TEST(CompiledRuleSetBuild, GrowsLinearlyWithTheList) {
  // The list mixes four kinds of rule in equal parts, so each clean-up pass has work that grows
  // with n. Some keywords contain earlier ones, as kw31 contains kw3, so the shadow pass also
  // drops rules.
  const auto lines_of = [](int n) {
    std::vector<std::string> lines;
    for (int r = 0; r < n; ++r) {
      const std::string target = "G" + std::to_string(r % 4);
      switch (r % 4) {
        case 0: lines.push_back("DOMAIN-SUFFIX,site" + std::to_string(r) + ".example," + target); break;
        case 1: lines.push_back("DOMAIN,host" + std::to_string(r) + ".example.net," + target); break;
        case 2:
          lines.push_back(fmt::format("IP-CIDR,10.{}.{}.0/24,{},no-resolve", (r / 256) % 256, r % 256, target));
          break;
        default: lines.push_back("DOMAIN-KEYWORD,kw" + std::to_string(r) + "," + target); break;
      }
    }
    // MATCH has to come last. Anywhere earlier it would cut off the rest and the build would look
    // cheaper than it is.
    lines.push_back("MATCH,DIRECT");
    return lines;
  };
  struct Cost {
    std::uint64_t allocations = 0;
    double seconds = 0;
  };
  const auto cost = [&](int n) {
    // Parsing happens outside the measured part, so only the build is charged.
    const RuleList rules = parse_all(lines_of(n));
    Cost c;
    // A start value far above any real run, so that the first measurement replaces it.
    c.seconds = 1e9;
    for (int run = 0; run < 3; ++run) {
      const std::uint64_t before = bench::allocation_count();
      const auto start = test_support::thread_cpu_time();
      const CompiledRuleSet set = CompiledRuleSet::build(rules);
      // Both measurements are taken while `set` is still alive, so the cost of destroying it is
      // not included.
      const double took = std::chrono::duration<double>(test_support::thread_cpu_time() - start).count();
      c.allocations = bench::allocation_count() - before;
      c.seconds = std::min(c.seconds, took);
      EXPECT_EQ(set.source(), rules.size());
    }
    return c;
  };
  const Cost small = cost(1000);
  const Cost large = cost(8000);
  // Eight times the rules may cost up to 16 times the allocations, twice the linear figure. The
  // time bound of 32 is looser but still half of the 64 that quadratic work would reach.
  EXPECT_LE(large.allocations, small.allocations * 16) << small.allocations << " -> " << large.allocations;
  EXPECT_LT(large.seconds, small.seconds * 32) << small.seconds << " s -> " << large.seconds << " s";
}

TEST(CompiledRuleSetAttach, RuleTakenTwiceIsRefused) {
  // GEOSITE without a database leaves one fallback slot, which needs its rule object from the
  // attached list. An empty list cannot supply it, so attach must throw instead of leaving a slot
  // that points at nothing.
  RuleList rules = parse_all({"AND,((GEOSITE,cn),(DST-PORT,443)),C"});
  CompiledRuleSet set = CompiledRuleSet::build(rules);
  RuleList empty;
  EXPECT_THROW(set.attach_fallback_rules(std::move(empty)), std::logic_error);
}

// ---- matching ----

TEST(CompiledMatching, IndexAgreesWithTheScanBelowAndAboveTheThreshold) {
  // Order carries meaning here. The regex comes first and takes ex.suf.com from the suffix rule,
  // and the one-label wildcard stands before the suffix for the same domain.
  const std::vector<std::string> rules = {
      "DOMAIN-REGEX,^ex\\.,RX",   "DOMAIN,exact.com,EXACT",    "DOMAIN-SUFFIX,suf.com,SUF",
      "DOMAIN-WILDCARD,*.one.com,ONE", "DOMAIN-SUFFIX,one.com,ONESUF", "DOMAIN,Mixed.ORG,MIXED",
      "DOMAIN,dot.com.,DOT",      "DOMAIN-WILDCARD,*.key.net,KEY",
  };
  const auto small = compile(rules);
  const auto large = compile(padded(rules, 120));
  ASSERT_FALSE(small.has_domain_index());
  ASSERT_TRUE(large.has_domain_index());
  // An empty second value means that no rule matches. a.one.com has one label before one.com and
  // meets the wildcard; a.b.one.com has two and falls to the suffix. A trailing dot is not
  // stripped, so suf.com. misses while dot.com. meets only the rule written with the dot.
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"exact.com", "EXACT"},      {"EXACT.com", "EXACT"},    {"exact.com.", ""},       {"exact.com..", ""},
      {"a.suf.com", "SUF"},        {"suf.com", "SUF"},        {"suf.com.", ""},         {"A.B.SUF.COM.", ""},
      {"a.one.com", "ONE"},        {"a.one.com.", ""},        {".one.com", "ONESUF"},   {"a.b.one.com", "ONESUF"},
      {"one.com", "ONESUF"},       {"mixed.org", "MIXED"},    {"dot.com.", "DOT"},      {"dot.com", ""},
      {"ex.suf.com", "RX"},        {"a..suf.com", "SUF"},     {"suf.com.x", ""},        {"x.key.net", "KEY"},
      {"x.\xe2\x84\xaa" "ey.net", "KEY"},  // Kelvin sign for k
      {"\xc3\xa9.suf.com", "SUF"}, {"", ""},
  };
  for (const auto& [h, want] : hosts) {
    // The same hosts run through both sets, so a difference between the linear scan and the index
    // shows up as a failure in just one of the traces.
    for (const CompiledRuleSet* set : {&small, &large}) {
      const auto m = set->match_rules(host_md(h));
      SCOPED_TRACE(h + (set == &small ? " (scan)" : " (index)"));
      if (want.empty()) {
        EXPECT_TRUE(m.is_no_match()) << m.adapter;
      } else {
        ASSERT_TRUE(m.is_matched());
        EXPECT_EQ(m.adapter, want);
      }
    }
  }
}

TEST(CompiledMatching, IndexedRuleAndEarlierScannedRule) {
  for (const bool regex_first : {true, false}) {
    std::vector<std::string> lines;
    for (int i = 0; i < 700; ++i) lines.push_back("DOMAIN,filler" + std::to_string(i) + ".org,F");
    // Replacing entries in place keeps the list at 700 rules and makes the expected rule_index
    // equal to the position written here.
    lines[500] = "DOMAIN-SUFFIX,target.com,SUF";
    lines[regex_first ? 10 : 600] = "DOMAIN-REGEX,target,RX";
    const auto set = compile(lines);
    ASSERT_TRUE(set.has_domain_index());
    const auto m = set.match_rules(host_md("www.target.com"));
    ASSERT_TRUE(m.is_matched());
    // The index gives a candidate at 500, but scanned slots before it may still win. The regex at
    // 10 does; at 600 it comes too late, and the indexed suffix rule is the answer.
    EXPECT_EQ(m.rule_index, regex_first ? 10u : 500u);
    EXPECT_EQ(m.adapter, regex_first ? "RX" : "SUF");
    EXPECT_EQ(m.payload, regex_first ? "target" : "target.com");
  }
}

TEST(CompiledMatching, SniffedHostWinsAndEmptyHostSkipsDomainRules) {
  const auto set = compile({"DOMAIN,a.com,A", "DOMAIN-REGEX,^$,EMPTY", "DOMAIN-KEYWORD,,KW"});
  Metadata m = host_md("a.com");
  // A sniffed name takes the place of host, so with b.com the first rule no longer applies
  // although host is still a.com. Clearing sniff_host brings host back into use.
  m.sniff_host = "b.com";
  EXPECT_EQ(set.match_rules(m).adapter, "KW");
  m.sniff_host = "";
  EXPECT_EQ(set.match_rules(m).adapter, "A");
  Metadata ip_only;
  ip_only.destination_ip = ip("1.2.3.4");
  EXPECT_EQ(set.match_rules(ip_only).adapter, "EMPTY");
}

TEST(CompiledMatching, LazyStopsOncePerKind) {
  // The order puts one rule of each kind before the domain rule that would match. Both stops
  // therefore have to be passed before x.a.com can be decided.
  const auto set = compile({"IP-CIDR,10.0.0.0/8,IP", "PROCESS-NAME,curl,PROC", "DOMAIN-SUFFIX,a.com,DOM"});
  Metadata m = host_md("x.a.com");
  m.source_ip = ip("192.168.1.2");
  m.source_port = 40000;

  // The caller does the lookup it is asked for and then calls again with the matching flag set. A
  // flag means tried, not succeeded: it keeps a failed lookup from causing the same stop again, so
  // a connection stops at most once per kind.
  auto r = set.match_rules_lazy_owned_after_attempts(m, false, false);
  ASSERT_TRUE(r.is_needs_more());
  EXPECT_TRUE(r.resolve_ip);
  EXPECT_FALSE(r.find_process);
  // The lookup found nothing: the IP rule is false and the scan goes on to
  // the process rule.
  r = set.match_rules_lazy_owned_after_attempts(m, true, false);
  ASSERT_TRUE(r.is_needs_more());
  EXPECT_FALSE(r.resolve_ip);
  EXPECT_TRUE(r.find_process);
  // Both lookups have been tried without result, so the address and process rules count as false
  // and the suffix rule decides.
  r = set.match_rules_lazy_owned_after_attempts(m, true, true);
  ASSERT_TRUE(r.is_matched());
  EXPECT_EQ(r.adapter, "DOM");

  // With the address filled in, matching restarts at the first rule.
  m.destination_ip = ip("10.1.2.3");
  r = set.match_rules_lazy_owned_after_attempts(m, true, false);
  ASSERT_TRUE(r.is_matched());
  EXPECT_EQ(r.adapter, "IP");

  // No source address: no process lookup is possible, so no stop.
  Metadata no_src = host_md("x.a.com");
  r = set.match_rules_lazy_owned_after_attempts(no_src, true, false);
  ASSERT_TRUE(r.is_matched());
  EXPECT_EQ(r.adapter, "DOM");
  // The plain match never stops.
  EXPECT_EQ(set.match_rules(host_md("x.a.com")).adapter, "DOM");
  // Empty host: nothing to resolve.
  Metadata no_host;
  // The source port is still zero and the process lookup is marked as tried, so the only possible
  // stop left would be for an address. Without a host there is no name to look up, and the address
  // rule simply fails.
  no_host.source_ip = ip("192.168.1.2");
  r = set.match_rules_lazy_owned_after_attempts(no_host, false, true);
  EXPECT_TRUE(r.is_no_match());
}

TEST(CompiledMatching, SubRuleAndRuleSetSlots) {
  auto inner = std::make_shared<RuleList>(parse_all({"DOMAIN,a.com,INNER-A", "DST-PORT,443,INNER-443"}));
  RuleList rules;
  // The sub-rule carries no adapter of its own; the adapter comes from whichever inner rule
  // matches. That is why its slot is marked resolves_own_adapter.
  rules.push_back(std::make_unique<SubRuleRule>("sub", inner));
  rules.push_back(std::make_unique<FinalRule>("LAST"));
  const auto set = compile_rules(std::move(rules));
  ASSERT_EQ(set.slots()[0].state, SlotState::Fallback);
  EXPECT_TRUE(set.slots()[0].resolves_own_adapter);
  auto m = host_md("a.com");
  auto r = set.match_rules(m);
  ASSERT_TRUE(r.is_matched());
  // The match mixes two levels: the adapter is the inner rule's, while payload and rule type
  // describe the outer sub-rule.
  EXPECT_EQ(r.adapter, "INNER-A");
  EXPECT_EQ(r.payload, "sub");
  EXPECT_EQ(r.rule_type, RuleType::SubRule);
  m = host_md("b.com");
  m.destination_port = 443;
  EXPECT_EQ(set.match_rules(m).adapter, "INNER-443");
  // With port 80 no inner rule matches. The sub-rule then counts as a miss, and the outer list
  // continues with its next rule.
  m.destination_port = 80;
  EXPECT_EQ(set.match_rules(m).adapter, "LAST");
}

TEST(CompiledMatching, ProcessPathBundleAndPrefix) {
  // Four forms of pattern are covered: an application bundle, a directory ending in a slash, a
  // bare program name, and a path with a wildcard.
  const auto set = compile({"PROCESS-PATH,/Applications/Safari.app,SAFARI", "PROCESS-PATH,/opt/tools/,TOOLS",
                            "PROCESS-PATH,curl,CURL", "PROCESS-PATH,/usr/*/wget,WGET"});
  struct Case {
    const char* path;
    const char* responsible;
    const char* want;
  };
  // A helper outside the bundle still counts as Safari when its responsible path lies inside it,
  // but a responsible path alone, with no process path, matches nothing. Prefixes end at a
  // separator, so Safari.app2 and /opt/toolsx miss. The star stands for a single path segment:
  // /usr/bin/wget fits, /usr/local/bin/wget does not.
  const Case cases[] = {
      {"/Applications/Safari.app/Contents/MacOS/Safari", "", "SAFARI"},
      {"/System/Helpers/WebContent", "/Applications/Safari.app/Contents/MacOS/Safari", "SAFARI"},
      {"", "/Applications/Safari.app", ""},
      {"/Applications/Safari.app2/x", "", ""},
      {"/opt/tools/", "", "TOOLS"},
      {"/opt/tools//x", "", "TOOLS"},
      {"/opt/tools/\\x", "", "TOOLS"},
      {"/opt/toolsx", "", ""},
      {"/usr/bin/curl", "", "CURL"},
      {"/usr/bin/curl/", "", "CURL"},
      {"/USR/BIN/WGET", "", "WGET"},
      {"/usr/local/bin/wget", "", ""},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.process_path = c.path;
    m.responsible_path = c.responsible;
    const auto r = set.match_rules(m);
    if (*c.want == '\0') {
      EXPECT_TRUE(r.is_no_match()) << c.path;
    } else {
      EXPECT_EQ(r.adapter, c.want) << c.path;
    }
  }
}

TEST(CompiledMatching, InboundAndPortConditions) {
  // IN-PORT,0-100 includes zero on paper, but an inbound port of 0 means none is set and must not
  // match. Port 50 does.
  const auto set = compile({"IN-PORT,0-100,INPORT", "IN-USER,,EMPTYUSER", "IN-NAME,,NEVER", "DSCP,46,EF",
                            "DST-PORT,443/80/81/79,WEB", "MATCH,FINAL"});
  Metadata m;
  EXPECT_EQ(set.match_rules(m).adapter, "FINAL");  // inbound port 0, no user, no DSCP
  m.inbound_port = 50;
  EXPECT_EQ(set.match_rules(m).adapter, "INPORT");
  m.inbound_port = 0;
  // A user that is present but empty differs from one that is absent: the first meets the IN-USER
  // rule, the second does not. Each field is put back before the next check, since an earlier rule
  // would otherwise keep winning.
  m.inbound_user = ShortStr("");
  EXPECT_EQ(set.match_rules(m).adapter, "EMPTYUSER");
  m.inbound_user.reset();
  m.dscp = 46;
  EXPECT_EQ(set.match_rules(m).adapter, "EF");
  m.dscp.reset();
  // The slash separates alternatives, so 80 matches as one of four listed ports, in whatever order
  // they are written.
  m.destination_port = 80;
  EXPECT_EQ(set.match_rules(m).adapter, "WEB");
}

TEST(CompiledMatching, RejectNamesAreExact) {
  const std::pair<const char*, bool> cases[] = {
      {"REJECT", true},      {"REJECT-DROP", true}, {"REJECTED", false}, {"REJECT-ME", false},
      {"Reject", false},     {"REJEC", false},      {"", false},         {"DIRECT", false},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(is_reject_adapter_name(name), want) << name;
    // The second function accepts the same names plus DIRECT. Both compare whole names with case,
    // so Reject is not a reject name and could belong to a user's proxy.
    EXPECT_EQ(is_direct_or_reject_adapter_name(name), want || std::string_view(name) == "DIRECT") << name;
  }
}

// Many nested, equal and disjoint networks (both families, both sides, with
// and without no-resolve) between port, network, process and logic rules:
// the first match and the lazy stops agree with asking the rule objects in
// order, below and above the domain-index threshold.
TEST(CompiledMatching, NetworkTablesAndPrefiltersAgreeWithTheRuleObjects) {
  // The seed is fixed so that a failing list and connection number can be reached again by running
  // the test once more.
  std::mt19937 rng(20261217);
  // Yields 0 to n - 1, so n must be at least 1; zero would wrap around to the largest unsigned
  // value.
  const auto below = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
  // The ranges are tiny, 3 * 3 * 6 = 54 addresses, so that random networks often nest, repeat and
  // contain the random connections.
  const auto v4 = [&] { return fmt::format("10.{}.{}.{}", below(3), below(3), below(6)); };
  const auto v6 = [&] { return fmt::format("2001:db8:{}::{}", below(3), below(4)); };
  const auto net = [&] {
    // Prefix lengths run from 28 to 128 for IPv6 and from 6 to 32 for IPv4, so single hosts and
    // very wide networks both occur.
    return below(4) == 0 ? fmt::format("IP-CIDR6,{}/{}", v6(), 28 + below(101))
                         : fmt::format("{},{}/{}", below(4) == 0 ? "SRC-IP-CIDR" : "IP-CIDR", v4(), 6 + below(27));
  };
  const std::vector<std::string> other = {
      "DST-PORT,443",        "DST-PORT,1000-2000",  "SRC-PORT,80/8000-8100", "IN-PORT,0-10",
      "NETWORK,udp",         "DSCP,46",             "PROCESS-NAME,Curl",     "DOMAIN,a.com",
      "DOMAIN-SUFFIX,b.net", "DOMAIN-KEYWORD,xyz",  "DOMAIN-KEYWORD,",       "IN-NAME,in1",
      "AND,((NETWORK,udp),(DST-PORT,443))",         "AND,((DOMAIN-SUFFIX,a.com),(IP-CIDR,10.1.0.0/16))",
      "OR,((DST-PORT,80),(PROCESS-NAME,curl))",     "OR,((SRC-PORT,1500),(DST-PORT,53),(IN-PORT,7890))",
      "OR,((DST-PORT,80),(DST-PORT,8080),(DOMAIN,xyz.b.net))",
      "NOT,((DST-PORT,1-1000))",                    "AND,((NOT,((NETWORK,tcp))),(IP-CIDR6,2001:db8:1::/48))"};
  const std::vector<std::string> hosts = {"", "a.com", "x.a.com", "b.net", "xyz.b.net", "XYZ.b.net", "c.org"};
  std::size_t matched_by_net = 0, stops = 0;
  for (int list = 0; list < 40; ++list) {
    // Even lists have 2 to 41 rules and stay below the index limit of 64. Odd lists have 70 to 469
    // before clean-up.
    const std::size_t n = list % 2 == 0 ? 2 + below(40) : 70 + below(400);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string adapter = fmt::format("A{}", below(4));
      if (below(10) < 7) {
        lines.push_back(net() + "," + adapter + (below(2) == 0 ? ",no-resolve" : ""));
      } else {
        lines.push_back(other[below(static_cast<unsigned>(other.size()))] + "," + adapter);
      }
    }
    // The reference keeps its own parsed rules because compile hands its list over to the set. It
    // is never pruned, so its positions can be compared with rule_index.
    const RuleList reference = parse_all(lines);
    const CompiledRuleSet set = compile(lines);
    for (int c = 0; c < 300; ++c) {
      Metadata m;
      m.host = hosts[below(static_cast<unsigned>(hosts.size()))];
      if (below(3) != 0) m.destination_ip = ip(below(4) == 0 ? v6() : v4());
      if (below(2) != 0) m.source_ip = ip(below(4) == 0 ? v6() : v4());
      m.source_port = static_cast<std::uint16_t>(std::vector<int>{0, 80, 1500, 8050}[below(4)]);
      m.destination_port = static_cast<std::uint16_t>(std::vector<int>{53, 80, 443, 1500, 8080}[below(5)]);
      m.inbound_port = static_cast<std::uint16_t>(std::vector<int>{0, 5, 7890}[below(3)]);
      m.network = below(2) == 0 ? Network::Tcp : Network::Udp;
      if (below(2) == 0) m.process = std::vector<std::string>{"curl", "CURL", "curlx"}[below(3)];
      if (below(3) == 0) m.dscp = static_cast<std::uint8_t>(below(2) == 0 ? 46 : 0);
      if (below(3) == 0) m.inbound_name = "in1";
      // The flags are drawn independently of the metadata, so a lookup may be marked as tried
      // while its result is still unknown, as after a failed lookup.
      const bool ip_attempted = below(2) == 0, process_attempted = below(2) == 0;

      std::string want = "NoMatch", want_lazy;
      for (std::size_t i = 0; i < reference.size(); ++i) {
        if (reference[i]->match_metadata(m, nullptr)) {
          want = fmt::format("{} {}", i, reference[i]->adapter());
          break;
        }
      }
      for (std::size_t i = 0; i < reference.size() && want_lazy.empty(); ++i) {
        const Rule& r = *reference[i];
        // An address stop needs a rule that resolves, a host to ask for, no address yet and no
        // earlier attempt. The process stop below follows the same pattern with the source address
        // and port. Both are checked before the rule itself is tested, as a stop takes precedence
        // over a match.
        const bool ip_stop = r.should_resolve_ip() && !ip_attempted && !m.host.empty() && !m.destination_ip;
        const bool process_stop = r.should_find_process() && !process_attempted && m.process.empty() &&
                                  m.source_ip && m.source_port != 0;
        if (ip_stop || process_stop) {
          // A single rule can ask for both lookups at once, so both flags are compared.
          want_lazy = fmt::format("NeedsMore {} {}", ip_stop, process_stop);
        } else if (r.match_metadata(m, nullptr)) {
          want_lazy = fmt::format("{} {}", i, r.adapter());
        }
      }
      if (want_lazy.empty()) want_lazy = "NoMatch";

      const auto text = [](const CompiledMatch& r) {
        if (r.is_matched()) return fmt::format("{} {}", r.rule_index, r.adapter);
        if (r.is_needs_more()) return fmt::format("NeedsMore {} {}", r.resolve_ip, r.find_process);
        return std::string("NoMatch");
      };
      const CompiledMatch plain = set.match_rules(m);
      ASSERT_EQ(text(plain), want) << "list " << list << " connection " << c;
      ASSERT_EQ(text(set.match_rules_lazy_owned_after_attempts(m, ip_attempted, process_attempted)), want_lazy)
          << "list " << list << " connection " << c;
      // These two counters guard the test itself: out of 12000 connections enough must hit network
      // rules and lazy stops, or the agreement above would prove little.
      matched_by_net += plain.is_matched() &&
                        (plain.rule_type == RuleType::IpCidr || plain.rule_type == RuleType::SrcIpCidr);
      stops += want_lazy.starts_with("NeedsMore");
    }
  }
  EXPECT_GE(matched_by_net, 2000u);
  EXPECT_GE(stops, 500u);
}

// Keywords found together: the smallest value among those occurring, over
// overlapping keywords whose matches end inside one another.
TEST(KeywordAutomatonTest, SmallestValueOfTheKeywordsThatOccur) {
  KeywordAutomaton a;
  // An empty keyword would occur in any text, so it is refused and does not enter the count.
  EXPECT_FALSE(a.add("", 0));
  ASSERT_TRUE(a.add("he", 4));
  ASSERT_TRUE(a.add("SHE", 3));
  ASSERT_TRUE(a.add("his", 2));
  ASSERT_TRUE(a.add("hers", 1));
  ASSERT_TRUE(a.add("e.c", 7));
  ASSERT_TRUE(a.add("\xe2\x84\xaa", 6));
  ASSERT_TRUE(a.add("he", 9));  // the same keyword again keeps the smaller value
  // Adding ends here: a later add returns false and changes nothing. The searches in this test all
  // come after seal.
  a.seal();
  EXPECT_FALSE(a.add("late", 0));
  // The repeated keyword is counted again: six different keywords, seven accepted calls.
  EXPECT_EQ(a.keyword_count(), 7u);
  struct Case {
    const char* text;
    std::uint32_t want;
  };
  // The value decides, not the position in the text. In ushers the automaton passes she (3) and he
  // (4) before hers (1), and the answer is 1, so a search may not stop at its first hit.
  const Case cases[] = {
      {"", KeywordAutomaton::kNone},
      {"xyz", KeywordAutomaton::kNone},
      {"h", KeywordAutomaton::kNone},
      {"ushers", 1},   // she, he and hers end at different places
      {"ushe", 3},
      {"shers", 1},    // from she through the failure link to he, then hers
      {"hi.s", KeywordAutomaton::kNone},
      {"ahis", 2},
      {"HE", 4},       // ASCII letters fold
      {"the.com", 4},  // he before e.c
      {"x.e.cn", 7},
      {"\xe2\x84\xaa", 6},  // other bytes compare exactly
      {"\xe2\x84\xab", KeywordAutomaton::kNone},
      {"hhhhhhhhers", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(a.first(c.text), c.want) << c.text;

  // A keyword inside a longer one: its value reaches the longer one's states.
  KeywordAutomaton nested;
  // abcx never completes abcd, but after abc the shorter bc has ended and its value 1 must be
  // found there. In abcd the smaller 1 also beats the 5 of the longer keyword.
  nested.add("abcd", 5);
  nested.add("bc", 1);
  nested.seal();
  EXPECT_EQ(nested.first("abcx"), 1u);
  EXPECT_EQ(nested.first("abcd"), 1u);
  EXPECT_EQ(nested.first("abd"), KeywordAutomaton::kNone);

  KeywordAutomaton none;
  // Sealing without keywords is allowed, and a search then finds nothing.
  none.seal();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.first("anything"), KeywordAutomaton::kNone);
}

TEST(CompiledMatching, MatchingAllocatesNothing) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    lines.push_back("DOMAIN-SUFFIX,site" + std::to_string(i) + ".com,P" + std::to_string(i % 7));
    // no-resolve keeps the lazy calls below from stopping at the first network rule. They run
    // through to a match, so the whole path is measured.
    lines.push_back("IP-CIDR,10." + std::to_string(i) + ".0.0/16,I,no-resolve");
    if (i % 10 == 0) lines.push_back("DOMAIN-KEYWORD,word" + std::to_string(i) + ",K");
  }
  lines.push_back("DOMAIN-REGEX,^api[0-9]+\\.,RX");
  lines.push_back("DOMAIN-WILDCARD,img*.cdn.net,WC");
  lines.push_back("AND,((NETWORK,udp),(DST-PORT,443)),QUIC");
  lines.push_back("PROCESS-NAME-WILDCARD,chrom?,CHROME");
  lines.push_back("MATCH,FINAL");
  const auto set = compile(lines);
  ASSERT_TRUE(set.has_domain_index());

  std::vector<Metadata> inputs;
  inputs.push_back(host_md("www.site150.com"));
  inputs.push_back(host_md("api42.example.org"));
  inputs.push_back(host_md("a-fairly-long-host-name-that-is-not-inline.example.net"));
  inputs.push_back(host_md("cdn.word150x.example"));
  Metadata by_ip;
  by_ip.destination_ip = ip("10.199.3.4");
  inputs.push_back(by_ip);
  Metadata quic = host_md("imgx.cdn.net.org");
  quic.network = Network::Udp;
  quic.destination_port = 443;
  quic.process = "Chrome";
  inputs.push_back(quic);

  // Warm up (expression engines build their caches on first use).
  for (const auto& m : inputs) {
    (void)set.match_rules(m);
    (void)set.match_rules_lazy_owned_after_attempts(m, false, false);
  }
  // Read after the warm-up, so allocations made once on first use are left out. From here on the
  // allowed number is exactly zero, as this code runs for each connection.
  const std::uint64_t before = bench::allocation_count();
  for (int round = 0; round < 10; ++round) {
    for (const auto& m : inputs) {
      (void)set.match_rules(m);
      (void)set.match_rules_lazy_owned_after_attempts(m, false, false);
    }
  }
  EXPECT_EQ(bench::allocation_count() - before, 0u);
}

}  // namespace
}  // namespace quarn
