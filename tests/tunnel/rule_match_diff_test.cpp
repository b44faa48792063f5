// Differential test: the compiled rule list must give the same first match as
// asking each parsed rule in order, for random rule lists below and above the
// domain-index threshold and random connections; and the lazy match must stop
// exactly where a lazy walk over the rule objects would, at most once for each
// kind of data.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "rules/ip_ranges.h"
#include "rules/rule_parser.h"
#include "rules/rule_set.h"
#include "tunnel/rule_ir.h"

namespace quarn {
namespace {

// A small domain-like rule set: matches when the target host ends with one of
// its names (ASCII case-insensitive).
class SuffixSet final : public RuleSet {
 public:
  SuffixSet(RuleSetBehavior b, std::vector<std::string> names) : behavior_(b), names_(std::move(names)) {}
  RuleSetBehavior behavior() const override { return behavior_; }
  bool matches(const Metadata& m, MatchContext*) const override {
    const std::string_view h = target_host(m);
    for (const auto& n : names_) {
      if (h.size() >= n.size() && ascii_iequals(h.substr(h.size() - n.size()), n)) return true;
    }
    return false;
  }
  std::size_t len() const override { return names_.size(); }

 private:
  RuleSetBehavior behavior_;
  std::vector<std::string> names_;
};

struct Result {
  enum Kind { Matched, NeedsMore, NoMatch } kind = NoMatch;
  std::string adapter, payload;
  std::size_t index = 0;
  RuleType type = RuleType::Match;
  bool resolve_ip = false, find_process = false;

  bool operator==(const Result&) const = default;
};

std::string describe(const Result& r) {
  switch (r.kind) {
    case Result::Matched:
      return fmt::format("Matched[{}] {} {}({})", r.index, r.adapter, to_string(r.type), r.payload);
    case Result::NeedsMore: return fmt::format("NeedsMore(ip={}, process={})", r.resolve_ip, r.find_process);
    case Result::NoMatch: return "NoMatch";
  }
  return "?";
}

Result from(const CompiledMatch& m) {
  Result r;
  if (m.is_matched()) {
    r.kind = Result::Matched;
    r.adapter = m.adapter;
    r.payload = m.payload;
    r.index = m.rule_index;
    r.type = m.rule_type;
  } else if (m.is_needs_more()) {
    r.kind = Result::NeedsMore;
    r.resolve_ip = m.resolve_ip;
    r.find_process = m.find_process;
  }
  return r;
}

// Whether a rule's condition is constant, as the list compiler sees it: UID
// conditions never hold where owner uids are unknown, MATCH always holds, and
// logic rules combine these.
bool never_holds(const Rule& r);
bool always_holds(const Rule& r) {
  switch (r.rule_type()) {
    case RuleType::Match: return true;
    case RuleType::Not: return never_holds(r.as_any<NotRule>()->inner());
    case RuleType::And: {
      for (const auto& c : r.as_any<AndRule>()->rules())
        if (!always_holds(*c)) return false;
      return true;
    }
    case RuleType::Or: {
      for (const auto& c : r.as_any<OrRule>()->rules())
        if (always_holds(*c)) return true;
      return false;
    }
    default: return false;
  }
}
bool never_holds(const Rule& r) {
  switch (r.rule_type()) {
#ifndef __linux__
    case RuleType::Uid: return true;  // no owner uids on this platform
#endif
    case RuleType::Not: return always_holds(r.as_any<NotRule>()->inner());
    case RuleType::And: {
      for (const auto& c : r.as_any<AndRule>()->rules())
        if (never_holds(*c)) return true;
      return false;
    }
    case RuleType::Or: {
      for (const auto& c : r.as_any<OrRule>()->rules())
        if (!never_holds(*c)) return false;
      return true;
    }
    default: return false;
  }
}

// The reference: ask every rule object in order. In lazy mode, stop where a
// rule that can match at all needs data that is missing and not attempted.
Result reference(const RuleList& rules, const Metadata& m, bool lazy, bool ip_attempted, bool process_attempted) {
  const std::string_view host = target_host(m);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = *rules[i];
    if (lazy && !r.never_matches() && !never_holds(r)) {
      const bool ip = r.should_resolve_ip() && !ip_attempted && !host.empty() && !m.destination_ip;
      const bool proc = r.should_find_process() && !process_attempted && m.process.empty() && m.source_ip &&
                        m.source_port != 0;
      if (ip || proc) {
        Result out;
        out.kind = Result::NeedsMore;
        out.resolve_ip = ip;
        out.find_process = proc;
        return out;
      }
    }
    if (auto a = r.match_and_resolve(m, nullptr)) {
      Result out;
      out.kind = Result::Matched;
      out.adapter = *a;
      out.payload = r.payload();
      out.index = i;
      out.type = r.rule_type();
      return out;
    }
  }
  return {};
}

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {
    const std::vector<IpNet> v4 = {*IpNet::parse("10.0.0.0/8"), *IpNet::parse("192.168.0.0/16")};
    const std::vector<IpNet> v6 = {*IpNet::parse("2001:db8::/32")};
    geo_v4_ = IpRangeSet::from_networks(IpAddr::Family::V4, v4);
    geo_v6_ = IpRangeSet::from_networks(IpAddr::Family::V6, v6);
    domain_set_ = std::make_shared<SuffixSet>(RuleSetBehavior::Domain, std::vector<std::string>{"net", "b.org"});
    ip_set_ = std::make_shared<SuffixSet>(RuleSetBehavior::Ipcidr, std::vector<std::string>{"example.com"});
    sub_rules_ = std::make_shared<RuleList>();
    for (const char* line : {"DOMAIN-SUFFIX,sub.com,SUB-A", "DST-PORT,8080,SUB-B", "PROCESS-NAME,curl,SUB-C"}) {
      sub_rules_->push_back(std::move(*parse_rule(line, {})));
    }
  }

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

  std::string label() {
    static const std::vector<std::string> words = {"a", "b", "ex", "example", "www", "api", "cdn", "goog",
                                                   "key", "img", "x", "mail", "sub", "one", "s3"};
    return pick(words);
  }
  std::string tld() { return pick(std::vector<std::string>{"com", "net", "org", "io"}); }
  std::string domain(std::size_t max_labels = 3) {
    std::string d = label();
    const std::size_t extra = below(max_labels);
    for (std::size_t i = 0; i < extra; ++i) d = label() + "." + d;
    d += "." + tld();
    pool_.push_back(d);
    return d;
  }
  // Names that rules of the last generated lists mention.
  const std::vector<std::string>& pool() const noexcept { return pool_; }
  std::string mixed_case(std::string s) {
    if (chance(30)) {
      for (char& c : s)
        if (c >= 'a' && c <= 'z' && chance(40)) c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }

  // A keyword cut from a name the hosts use: overlapping, nested and
  // repeated keywords, some with dots, upper case or a byte the host spells
  // as a Kelvin sign.
  std::string keyword() {
    std::string name = chance(80) ? domain(2) : label();
    const std::size_t start = below(name.size());
    // Mostly three bytes or more: shorter ones would shadow most later rules.
    const std::size_t len = chance(10) ? 1 + below(2) : 3 + below(6);
    std::string kw = name.substr(start, len);
    if (chance(3)) kw += "\xe2\x84\xaa";
    return mixed_case(kw);
  }

  // Mostly domain rules; the other kinds with narrow conditions, so that
  // scans reach deep into the list and the domain index decides often. In
  // keyword-heavy lists a fifth of the rules are keyword rules.
  std::string leaf_line(bool domain_only = false) {
    if (keyword_heavy_ && chance(20)) return "DOMAIN-KEYWORD," + keyword();
    const std::size_t k = domain_only ? below(50) : below(100);
    if (k < 14) return "DOMAIN," + mixed_case(domain()) + (chance(5) ? "." : "");
    if (k < 34) {
      if (chance(3)) return "DOMAIN-SUFFIX," + tld();
      if (chance(7)) return "DOMAIN-SUFFIX,." + domain(1);
      return "DOMAIN-SUFFIX," + mixed_case(domain(2));
    }
    if (k < 38) return "DOMAIN-KEYWORD," + pick(std::vector<std::string>{"goog", "mail.", "s3.", "exam", "ey.n"});
    if (k < 50) {
      static const std::vector<std::string> pats = {"*.", "*.", "*.", "*.", "img*.", "*.*.", "a*b."};
      return "DOMAIN-WILDCARD," + pick(pats) + domain(1);
    }
    if (k < 54) {
      return "DOMAIN-REGEX," + pick(std::vector<std::string>{"^api\\.", "goog", "^$", "(?i)MAIL\\.", "b\\.org$", "cdn"});
    }
    if (k < 64) {
      static const std::vector<std::string> nets = {"10.0.0.0/8",     "10.1.0.0/16",  "10.1.2.0/24",
                                                    "192.168.1.0/24", "1.2.3.4/32",   "172.16.0.0/12",
                                                    "10.128.0.0/9",   "10.0.0.0/9",   "0.0.0.0/0"};
      static const std::vector<std::string> nets6 = {"2001:db8::/32", "2001:db8:1::/48", "fd00::/8", "::/0"};
      if (chance(30)) return "IP-CIDR6," + pick(nets6) + (chance(50) ? ",X,no-resolve" : "");
      return "IP-CIDR," + pick(nets) + (chance(50) ? ",X,no-resolve" : "");
    }
    if (k < 67) return "SRC-IP-CIDR," + pick(std::vector<std::string>{"192.168.0.0/16", "10.0.0.0/8", "::/0"});
    if (k < 71) {
      return pick(std::vector<std::string>{"DST-PORT", "SRC-PORT"}) + "," +
             pick(std::vector<std::string>{"8050", "443/80", "1000-2000", "53/5353/8000-8100"});
    }
    if (k < 72) return "NETWORK," + pick(std::vector<std::string>{"tcp", "udp", "TCP"});
    if (k < 74) return "PROCESS-NAME," + pick(std::vector<std::string>{"curl", "Chrome", "safari", ""});
    if (k < 75) return "PROCESS-NAME-WILDCARD," + pick(std::vector<std::string>{"chrom?", "*fox", "*"});
    if (k < 76) return "PROCESS-NAME-REGEX," + pick(std::vector<std::string>{"^cu", "ome$"});
    if (k < 78) return "PROCESS-PATH," + pick(std::vector<std::string>{"/usr/bin", "curl", "/usr/*/curl"});
    if (k < 80) return "UID,501";
    if (k < 83) return "IN-PORT," + pick(std::vector<std::string>{"7890", "0-100"});
    if (k < 85) return "IN-TYPE," + pick(std::vector<std::string>{"HTTP", "socks5", "https"});
    if (k < 88) return pick(std::vector<std::string>{"IN-NAME,in1", "IN-USER,alice", "IN-NAME,in2"});
    if (k < 90) return "DSCP," + pick(std::vector<std::string>{"0", "46"});
    if (k < 93) return "IP-SUFFIX," + pick(std::vector<std::string>{"0.0.0.4/8", "::1/16"});
    return "DOMAIN-SUFFIX," + domain(1);
  }

  std::string adapter() { return pick(std::vector<std::string>{"DIRECT", "PROXY", "REJECT", "A1", "A2"}); }

  // A leaf rule line with its adapter (and no-resolve where given).
  std::string top_line(const std::string& leaf) {
    const std::size_t x = leaf.find(",X,");
    if (x != std::string::npos) return leaf.substr(0, x) + "," + adapter() + leaf.substr(x + 2);
    return leaf + "," + adapter();
  }
  std::string group_item(const std::string& leaf) {
    const std::size_t x = leaf.find(",X,");
    if (x != std::string::npos) return "(" + leaf.substr(0, x) + leaf.substr(x + 2) + ")";
    return "(" + leaf + ")";
  }
  std::string logic_line(int depth = 0) {
    const std::size_t roll = below(10);
    const int kind = roll < 6 ? 0 : (roll < 9 ? 1 : 2);
    const auto item = [&]() {
      if (depth < 1 && chance(20)) return "(" + logic_body(depth + 1) + ")";
      return group_item(leaf_line());
    };
    if (kind == 2) return "NOT,(" + item() + ")";
    std::string out = kind == 0 ? "AND,(" : "OR,(";
    const std::size_t n = 1 + below(3);
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item();
    return out + ")";
  }
  std::string logic_body(int depth) { return logic_line(depth); }

  RulePtr rule(bool domain_heavy) {
    if (domain_heavy && !chance(5)) return std::move(*parse_rule(top_line(leaf_line(true)), {}));
    const std::size_t k = below(100);
    if (k < 4) {
      return std::make_unique<GeoIpRule>("XX", adapter(), chance(50), geo_v4_, geo_v6_);
    }
    if (k < 6) return std::make_unique<IpAsnRule>("64500", adapter(), geo_v4_, geo_v6_, chance(30), chance(50));
    if (k < 8) {
      return std::make_unique<RuleSetRule>("set", chance(50) ? domain_set_ : ip_set_, adapter(), chance(50));
    }
    if (k < 9) return std::make_unique<SubRuleRule>("sub", sub_rules_);
    if (k < 10) return std::make_unique<FinalRule>(adapter());
    if (k < 12) {
      // A GEOSITE rule without a database never matches.
      return std::move(*parse_rule("GEOSITE,cn," + adapter(), {}));
    }
    const std::string line = k < 22 ? logic_line() + "," + adapter() : top_line(leaf_line());
    auto r = parse_rule(line, {});
    if (!r) {
      ADD_FAILURE() << line << ": " << r.error();
      return std::make_unique<FinalRule>("BROKEN");
    }
    return std::move(*r);
  }

  RuleList rules(std::size_t n, bool domain_heavy) {
    RuleList out;
    for (std::size_t i = 0; i < n; ++i) {
      RulePtr r = rule(domain_heavy);
      // Keep unconditional rules rare and late, so that most lists have
      // something to scan.
      if (r->rule_type() == RuleType::Match && i + 5 < n) continue;
      out.push_back(std::move(r));
    }
    return out;
  }

  Metadata metadata(const std::vector<std::string>& names) {
    Metadata m;
    if (!chance(15)) {
      std::string h;
      if (!names.empty() && chance(60)) {
        h = pick(names);
        if (chance(50)) h = label() + "." + h;
      } else {
        h = chance(80) ? domain() : label();
      }
      h = mixed_case(h);
      if (chance(10)) h += ".";
      if (chance(3)) h += "..";
      if (chance(4)) h = "." + h;
      if (chance(10)) {
        // Kelvin sign for k, long s for s: only wildcard rules fold these.
        std::string u;
        for (char c : h) {
          if (c == 'k' || c == 'K') {
            u += "\xe2\x84\xaa";
          } else if (c == 's' && chance(50)) {
            u += "\xc5\xbf";
          } else {
            u += c;
          }
        }
        h = u;
      }
      m.host = h;
      if (chance(15)) m.sniff_host = mixed_case(domain());
    }
    static const std::vector<std::string> dst = {"10.1.2.3",  "10.200.0.1", "192.168.1.9", "1.2.3.4",
                                                 "172.20.0.4", "8.8.4.4",    "2001:db8:1::4", "fd00::1",
                                                 "::ffff:10.1.2.3"};
    if (chance(50)) m.destination_ip = *IpAddr::parse(pick(dst));
    if (chance(60)) m.source_ip = *IpAddr::parse(pick(std::vector<std::string>{"192.168.1.5", "10.9.9.9", "::1"}));
    m.source_port = static_cast<std::uint16_t>(pick(std::vector<int>{0, 40000, 1500, 80}));
    m.destination_port = static_cast<std::uint16_t>(pick(std::vector<int>{80, 443, 53, 8080, 1500, 8050}));
    m.network = chance(50) ? Network::Tcp : Network::Udp;
    if (chance(50)) m.process = pick(std::vector<std::string>{"curl", "CURL", "Chrome", "firefox", "cu"});
    if (chance(40)) m.process_path = pick(std::vector<std::string>{"/usr/bin/curl", "/usr/local/bin/curl", "/opt/x"});
    m.inbound_port = static_cast<std::uint16_t>(pick(std::vector<int>{0, 7890, 50}));
    m.type = pick(std::vector<InboundType>{InboundType::Http, InboundType::Https, InboundType::Socks5,
                                           InboundType::Socks4});
    if (chance(30)) m.inbound_name = pick(std::vector<std::string>{"in1", "in2"});
    if (chance(20)) m.inbound_user = ShortStr(pick(std::vector<std::string>{"alice", "bob"}));
    if (chance(20)) m.dscp = static_cast<std::uint8_t>(pick(std::vector<int>{0, 46}));
    return m;
  }

  // What a lookup of the host would give, and what a process lookup would.
  std::optional<IpAddr> resolve() {
    if (chance(30)) return std::nullopt;
    return *IpAddr::parse(pick(std::vector<std::string>{"10.1.2.3", "192.168.1.1", "2001:db8::5", "9.9.9.9"}));
  }
  std::string lookup_process() { return chance(30) ? std::string() : pick(std::vector<std::string>{"curl", "Chrome"}); }

  bool keyword_heavy_ = false;

 private:
  std::mt19937 rng_;
  IpRangeSet::Ptr geo_v4_, geo_v6_;
  RuleSetPtr domain_set_, ip_set_;
  std::shared_ptr<RuleList> sub_rules_;
  std::vector<std::string> pool_;
};

// The set takes the rule objects it keeps and releases the rest, so the
// reference walks a second, identical list: rules are built from lines by a
// generator with the same seed.
struct ListPair {
  RuleList for_set;
  RuleList for_reference;
  std::vector<std::string> names;
};

ListPair make_lists(std::uint32_t seed, std::size_t n, bool domain_heavy, bool keyword_heavy) {
  Generator a(seed), b(seed);
  a.keyword_heavy_ = b.keyword_heavy_ = keyword_heavy;
  ListPair out{a.rules(n, domain_heavy), b.rules(n, domain_heavy), {}};
  out.names = a.pool();
  return out;
}

// Drops every event: UID rules warn once per rule built.
class QuietSink final : public log::Sink {
 public:
  QuietSink() { log::set_sink(this); }
  ~QuietSink() override { log::set_sink(nullptr); }
  bool enabled(log::Level, std::string_view) const override { return false; }
  void write(const log::Event&) override {}
};

struct DiffCounts {
  std::size_t cases = 0, indexed_lists = 0, lazy_stops = 0, matched = 0, by_index = 0, wildcard_by_index = 0,
              by_keyword = 0;
};

// Compiles 80 random lists (short and above the index threshold, half of
// them mostly domain rules) and checks the plain and the lazy match of 200
// connections each against the rule objects.
void run_differential(std::uint32_t base_seed, bool keyword_heavy, DiffCounts& c) {
  for (std::uint32_t li = 0; li < 80; ++li) {
    Generator sizes(base_seed + 1000 + li);
    const std::size_t n = li % 2 == 0 ? 1 + sizes.below(60) : 70 + sizes.below(400);
    // Every other list of each size class is mostly domain rules.
    ListPair lists = make_lists(base_seed + li, n, li % 4 >= 2, keyword_heavy);
    ASSERT_EQ(lists.for_set.size(), lists.for_reference.size());
    const RuleList& ref = lists.for_reference;
    CompiledRuleSet set = CompiledRuleSet::build(lists.for_set);
    set.attach_fallback_rules(std::move(lists.for_set));
    if (set.has_domain_index()) ++c.indexed_lists;

    Generator conn(base_seed * 7 + li);
    for (int ci = 0; ci < 200; ++ci) {
      Metadata m = conn.metadata(lists.names);
      ++c.cases;
      const Result plain = from(set.match_rules(m));
      const Result want = reference(ref, m, false, false, false);
      ASSERT_EQ(plain, want) << "list " << li << " host '" << target_host(m) << "': compiled " << describe(plain)
                             << ", rule objects " << describe(want);
      c.matched += plain.kind == Result::Matched;
      c.by_keyword += plain.kind == Result::Matched && plain.type == RuleType::DomainKeyword;
      if (set.has_domain_index() && plain.kind == Result::Matched &&
          (plain.type == RuleType::Domain || plain.type == RuleType::DomainSuffix ||
           plain.type == RuleType::DomainWildcard)) {
        ++c.by_index;
        c.wildcard_by_index += plain.type == RuleType::DomainWildcard;
      }

      // The lazy protocol, as the dispatcher runs it.
      bool ip_attempted = false, process_attempted = false;
      int ip_stops = 0, process_stops = 0;
      const auto resolved = conn.resolve();
      const std::string process = conn.lookup_process();
      for (int round = 0; round < 4; ++round) {
        const Result lazy = from(set.match_rules_lazy_owned_after_attempts(m, ip_attempted, process_attempted));
        const Result lazy_want = reference(ref, m, true, ip_attempted, process_attempted);
        ASSERT_EQ(lazy, lazy_want) << "list " << li << " round " << round << " host '" << target_host(m)
                                   << "': compiled " << describe(lazy) << ", rule objects " << describe(lazy_want);
        if (lazy.kind != Result::NeedsMore) {
          // The final answer is the plain answer for the data gathered.
          ASSERT_EQ(lazy, reference(ref, m, false, false, false));
          break;
        }
        ++c.lazy_stops;
        ASSERT_TRUE(lazy.resolve_ip || lazy.find_process);
        if (lazy.find_process) {
          ASSERT_FALSE(process_attempted);
          ++process_stops;
          process_attempted = true;
          m.process = process;
        }
        if (lazy.resolve_ip) {
          ASSERT_FALSE(ip_attempted);
          ++ip_stops;
          ip_attempted = true;
          if (resolved) m.destination_ip = resolved;
        }
        ASSERT_LE(ip_stops, 1);
        ASSERT_LE(process_stops, 1);
        ASSERT_LT(round, 2) << "more than two stops";
      }
    }
  }
}

TEST(CompiledRuleMatchDiff, AgreesWithRuleByRuleScan) {
  QuietSink quiet;
  DiffCounts c;
  run_differential(0x5eed1234, false, c);
  // The generator must exercise what it is meant to.
  EXPECT_GE(c.cases, 15000u);
  EXPECT_GE(c.indexed_lists, 30u);
  EXPECT_GE(c.lazy_stops, 1500u);
  EXPECT_GE(c.matched, c.cases / 2);
  EXPECT_GE(c.by_index, 800u);
  EXPECT_GE(c.wildcard_by_index, 80u);
}

// A third of the rules are keyword rules: the keyword automaton decides
// often, its first match has to win over later domain, CIDR and keyword
// rules, and the shadowing test drops many rules.
TEST(CompiledRuleMatchDiff, AgreesWithRuleByRuleScanOnKeywordRichLists) {
  QuietSink quiet;
  DiffCounts c;
  run_differential(0x6b657977, true, c);
  // Keywords shadow many later rules, so fewer lists stay above the index
  // threshold.
  EXPECT_GE(c.cases, 15000u);
  EXPECT_GE(c.indexed_lists, 20u);
  EXPECT_GE(c.matched, c.cases / 2);
  EXPECT_GE(c.by_keyword, c.cases / 4);
  EXPECT_GE(c.by_index, 200u);
}

}  // namespace
}  // namespace quarn
