/*
 * Builds domain, ipcidr and classical rule sets from lists of text entries and checks how many
 * entries survive, what gets logged about the rest, and which connections match. Domain sets are
 * exercised in two forms, one built from entries and one from the leaves, bitmap and labels made
 * by the test encoder. A log sink is set up before a build whose messages matter, since entries
 * are judged while the set is being built. The last tests cover choosing a set class by behaviour,
 * wrapping a set in a RuleSetRule and reading format names.
 */
#include "rules/rule_sets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/log_capture.h"
#include "tests/rules/mrs_encoder.h"

namespace quarn {
namespace {

using testing_support::CaptureSink;

// With the default argument the sniffed host stays empty, so matching falls back to host.
Metadata with_host(std::string_view host, std::string_view sniffed = {}) {
  Metadata m;
  m.host = host;
  m.sniff_host = sniffed;
  return m;
}

// Sets the destination address only, so a hit cannot come from a host name.
Metadata with_ip(std::string_view ip) {
  Metadata m;
  m.destination_ip = IpAddr::parse(ip);
  return m;
}

// ---------------------------------------------------------------------------
// Domain sets

TEST(DomainRuleSet, EntriesCountAndMatch) {
  struct Case {
    std::vector<std::string> entries;
    // Counts accepted entries and not distinct names: "  example.com " and "example.com" are equal
    // after trimming, yet give 2. "." counts as 1, while blank entries and "+." count as 0.
    std::size_t len;
    std::vector<std::string> match;
    std::vector<std::string> no_match;
    std::string warn;  // expected WARN message, if any
  };
  // The prefixes differ in reach. "+." takes the name itself and every depth below it, a leading
  // "." takes every depth below but not the name, and "*." takes exactly one label, so a.b.one.org
  // is refused. Blank entries vanish silently, whereas "+." is reported.
  const std::vector<Case> cases = {
      {{"  example.com ", "example.com"}, 2, {"example.com", "EXAMPLE.com"}, {"a.example.com", "example.org"}, ""},
      {{"+.example.com"}, 1, {"example.com", "a.example.com", "a.b.example.com"}, {"badexample.com", "com"}, ""},
      {{"+."}, 0, {}, {"example.com"}, "rule-set (domain): skipping invalid entry '+.'"},
      {{"."}, 1, {}, {"example.com"}, ""},
      {{"", "   ", "\t"}, 0, {}, {"example.com"}, ""},
      {{"*.one.org"}, 1, {"a.one.org"}, {"one.org", "a.b.one.org"}, ""},
      {{".sub.net"}, 1, {"a.sub.net", "a.b.sub.net"}, {"sub.net"}, ""},
  };
  for (const Case& c : cases) {
    // Names the case in failure output by its first entry, so a case needs at least one entry.
    SCOPED_TRACE(c.entries.front());
    // Created anew in each round and ahead of from_entries, so it holds the messages of this case
    // alone.
    CaptureSink sink;
    const auto set = DomainRuleSet::from_entries(c.entries);
    EXPECT_EQ(set.len(), c.len);
    EXPECT_FALSE(set.is_succinct());
    EXPECT_EQ(set.behavior(), RuleSetBehavior::Domain);
    for (const auto& h : c.match) EXPECT_TRUE(set.matches(with_host(h), nullptr)) << h;
    for (const auto& h : c.no_match) EXPECT_FALSE(set.matches(with_host(h), nullptr)) << h;
    const auto warns = sink.with_message(c.warn);
    if (c.warn.empty()) {
      // A case without an expected warning must log nothing at all, at whatever level.
      EXPECT_TRUE(sink.events().empty());
    } else {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].level, log::Level::Warn);
      EXPECT_EQ(warns[0].target, "quarn_rules::rule_set");
    }
  }
}

TEST(DomainRuleSet, SniffedHostWinsAndEmptyHostsNeverMatch) {
  const std::vector<std::string> entries = {"example.com"};
  const auto trie = DomainRuleSet::from_entries(entries);
  const auto parts = mrs_test::succinct_from_names(entries);
  // The encoder's labels are copied into a byte vector, the form in which build takes them.
  auto succinct_set = UpstreamDomainSet::build(parts.leaves, parts.bitmap,
                                               std::vector<std::uint8_t>(parts.labels.begin(), parts.labels.end()));
  ASSERT_TRUE(succinct_set) << succinct_set.error().to_string();
  // The length is whatever the caller passes in: 7 is reported below although the set was made
  // from one name. The built set is moved out, so succinct_set must not be used afterwards.
  const auto succinct = DomainRuleSet::from_succinct(std::move(*succinct_set), 7);
  EXPECT_EQ(succinct.len(), 7u);
  EXPECT_TRUE(succinct.is_succinct());
  // Both forms must choose the host the same way. A non-empty sniffed host replaces host
  // completely, so a sniffed other.org hides a matching example.com, and two empty hosts match
  // nothing.
  for (const DomainRuleSet* set : {&trie, &succinct}) {
    EXPECT_TRUE(set->matches(with_host("other.org", "example.com"), nullptr));
    EXPECT_FALSE(set->matches(with_host("example.com", "other.org"), nullptr));
    EXPECT_TRUE(set->matches(with_host("example.com", ""), nullptr));
    EXPECT_FALSE(set->matches(with_host("", ""), nullptr));
  }
}

TEST(DomainRuleSet, SuccinctMatching) {
  // Mixes plain names, "*" at the front and in the middle, "+", a non-ASCII name and a single
  // label, so that the lookup has to tell neighbouring branches apart.
  const std::vector<std::string> names = {"example.com", "*.wild.org", "+.plus.net", "bücher.de", "a.b.c.d", "x", "a.*.mid.org"};
  const auto parts = mrs_test::succinct_from_names(names);
  auto built = UpstreamDomainSet::build(parts.leaves, parts.bitmap,
                                        std::vector<std::uint8_t>(parts.labels.begin(), parts.labels.end()));
  ASSERT_TRUE(built) << built.error().to_string();
  const auto set = DomainRuleSet::from_succinct(std::move(*built), names.size());
  struct Case {
    std::string host;
    bool match;
  };
  // "+.plus.net" does not take plus.net itself here, unlike the "+." entries of a set built by
  // from_entries. Letter case is ignored beyond ASCII too, so "BÜCHER.DE" matches. The last host
  // holds a byte that is not valid UTF-8; it is written in octal because a hex escape would
  // swallow the following "c" as another digit.
  const std::vector<Case> cases = {
      {"example.com", true},
      {"EXAMPLE.COM", true},
      {"eXample.com", true},
      {"a.example.com", false},
      {"xample.com", false},
      {"a.wild.org", true},
      {".wild.org", false},  // the "*" label needs a character to start from
      {"a.x.mid.org", true},
      {"a..mid.org", true},  // "*" takes an empty label
      {"a.x.y.mid.org", false},
      {"a.b.wild.org", false},
      {"wild.org", false},
      {"a.plus.net", true},
      {"a.b.plus.net", true},
      {"plus.net", false},
      {"bücher.de", true},
      {"BÜCHER.DE", true},
      {"Bücher.de", true},
      {"bucher.de", false},
      {"a.b.c.d", true},
      {"A.B.C.D", true},
      {"x", true},
      {"X", true},
      {"", false},
      {std::string("b\377cher.de"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(set.matches_host(c.host), c.match) << c.host;
}

TEST(DomainRuleSet, SuccinctLengthLimits) {
  // 249 letters plus the four characters of ".com" make 253, the longest host that is still looked
  // up; one more letter gives the first length refused.
  const std::string long253 = std::string(249, 'a') + ".com";
  ASSERT_EQ(long253.size(), 253u);
  const std::string long254 = "a" + long253;
  const std::vector<std::string> names = {long253, long254, "+.com"};
  const auto parts = mrs_test::succinct_from_names(names);
  auto built = UpstreamDomainSet::build(parts.leaves, parts.bitmap,
                                        std::vector<std::uint8_t>(parts.labels.begin(), parts.labels.end()));
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->matches_host(long253));
  EXPECT_FALSE(built->matches_host(long254));                 // member, but too long to ask about
  EXPECT_FALSE(built->matches_host(std::string(300, 'b') + ".com"));  // "+.com" would take it
  // Shows that "+.com" is in effect, so the 304-character host above was refused for its length
  // and not for want of a pattern.
  EXPECT_TRUE(built->matches_host("b.com"));
}

// ---------------------------------------------------------------------------
// IP-CIDR sets

TEST(IpCidrRuleSet, EntriesFamiliesAndMatching) {
  CaptureSink sink;
  const std::vector<std::string> entries = {"10.0.0.0/8", " ::ffff:0:0/96 ", "10.1.2.3", "", "2001:db8::/32",
                                            "1.2.3.4/33"};
  const auto set = IpCidrRuleSet::from_entries(entries);
  EXPECT_EQ(set.len(), 3u);
  EXPECT_EQ(set.behavior(), RuleSetBehavior::Ipcidr);
  EXPECT_EQ(sink.with_message("rule-set (ipcidr): skipping invalid entry '10.1.2.3': invalid IP address syntax").size(),
            1u);
  EXPECT_EQ(sink.with_message("rule-set (ipcidr): skipping invalid entry '1.2.3.4/33': invalid IP address syntax").size(),
            1u);
  // The ::ffff:0:0/96 range counts as IPv6 and is not folded into the IPv4 table, so IPv6 holds
  // two intervals and IPv4 holds one.
  EXPECT_EQ(set.ipv4()->interval_count(), 1u);
  EXPECT_EQ(set.ipv6()->interval_count(), 2u);

  struct Case {
    std::string ip;
    bool match;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", true},          {"10.255.255.255", true}, {"11.0.0.0", false},
      {"::ffff:10.0.0.1", true},   // in ::ffff:0:0/96, looked up as IPv6
      {"::ffff:0:1", true},        {"2001:db8::1", true},    {"2001:db9::1", false},
      {"1.2.3.4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(set.matches(with_ip(c.ip), nullptr), c.match) << c.ip;
  // Without a destination address there is no match; the set does not look the host up itself.
  EXPECT_FALSE(set.matches(with_host("example.com"), nullptr));
}

TEST(IpCidrRuleSet, MappedAddressIsNotConverted) {
  const std::vector<std::string> entries = {"10.0.0.0/8"};
  const auto set = IpCidrRuleSet::from_entries(entries);
  EXPECT_TRUE(set.matches(with_ip("10.0.0.1"), nullptr));
  EXPECT_FALSE(set.matches(with_ip("::ffff:10.0.0.1"), nullptr));
}

// ---------------------------------------------------------------------------
// Classical sets

TEST(ClassicalRuleSet, RuleLines) {
  // Set entries carry no adapter, but parse_rule expects one after the payload, so a placeholder
  // goes in there. Appending it at the end would leave "no-resolve" in the adapter's place. Logic
  // entries do get it at the end, since the commas inside their parentheses do not separate
  // fields. A lone MATCH comes back as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DOMAIN,example.com", "DOMAIN,example.com,RULE-SET-PLACEHOLDER"},
      {"IP-CIDR,10.0.0.0/8,no-resolve", "IP-CIDR,10.0.0.0/8,RULE-SET-PLACEHOLDER,no-resolve"},
      {"IP-CIDR , 10.0.0.0/8 , no-resolve", "IP-CIDR,10.0.0.0/8,RULE-SET-PLACEHOLDER,no-resolve"},
      {"DST-PORT,80,a,b", "DST-PORT,80,RULE-SET-PLACEHOLDER,a,b"},
      {"MATCH", "MATCH"},
      {"AND,((DOMAIN,a.com),(NETWORK,tcp))", "AND,((DOMAIN,a.com),(NETWORK,tcp)),RULE-SET-PLACEHOLDER"},
      {"not,((DOMAIN,a.com))", "not,((DOMAIN,a.com)),RULE-SET-PLACEHOLDER"},
  };
  for (const auto& [entry, line] : cases) EXPECT_EQ(classical_rule_line(entry), line);
}

TEST(ClassicalRuleSet, DuplicatesUnknownTypesAndOptions) {
  CaptureSink sink;
  // The second entry equals the first once trimmed and FOO is unknown, so five entries leave three
  // rules. Unlike a domain set, this one does not count the duplicate.
  const std::vector<std::string> entries = {"DOMAIN,example.com", " DOMAIN,example.com ", "FOO,bar",
                                            "IP-CIDR,10.0.0.0/8,no-resolve", "DOMAIN-SUFFIX,example.org"};
  const auto set = ClassicalRuleSet::from_entries(entries, ParserContext{});
  ASSERT_EQ(set.len(), 3u);
  EXPECT_EQ(set.behavior(), RuleSetBehavior::Classical);
  const auto dup = sink.with_message("skipped duplicate classical rule-set entries");
  // Duplicates are summed up in one Debug event with a count, while an unknown type gets a message
  // naming the entry.
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].level, log::Level::Debug);
  EXPECT_EQ(dup[0].field("duplicates"), "1");
  EXPECT_EQ(sink.with_message("rule-set (classical): skipping 'FOO,bar': unknown rule type: FOO").size(), 1u);

  // Rules keep the order of their entries; with the duplicate and FOO gone, the CIDR rule moves up
  // to index 1.
  const Rule& cidr = *set.rules()[1];
  EXPECT_EQ(cidr.rule_type(), RuleType::IpCidr);
  // False here means that no-resolve was read as an option, although the placeholder was put in
  // front of it.
  EXPECT_FALSE(cidr.should_resolve_ip());
  EXPECT_EQ(cidr.adapter(), "RULE-SET-PLACEHOLDER");

  // One matching rule is enough for the set to match; each of these three hits comes from a
  // different rule.
  EXPECT_TRUE(set.matches(with_host("example.com"), nullptr));
  EXPECT_TRUE(set.matches(with_host("a.example.org"), nullptr));
  EXPECT_TRUE(set.matches(with_ip("10.9.9.9"), nullptr));
  EXPECT_FALSE(set.matches(with_host("example.net"), nullptr));
}

TEST(ClassicalRuleSet, LogicEntriesParse) {
  CaptureSink sink;
  const std::vector<std::string> entries = {"AND,((DOMAIN,a.com),(NETWORK,udp))", "or,((DOMAIN,b.com),(DOMAIN,c.com))",
                                            " NOT,((DOMAIN-SUFFIX,d.com)) ", "AND,((DOMAIN,e.com),(OR,((NETWORK,tcp),(DST-PORT,53))))"};
  const auto set = ClassicalRuleSet::from_entries(entries, ParserContext{});
  // Skipped entries are logged, so an empty sink means that all four were taken, including the
  // lower-case "or" and the entry with blanks around it.
  EXPECT_TRUE(sink.events().empty());
  ASSERT_EQ(set.len(), 4u);
  EXPECT_EQ(set.rules()[0]->rule_type(), RuleType::And);
  EXPECT_EQ(set.rules()[1]->rule_type(), RuleType::Or);
  EXPECT_EQ(set.rules()[2]->rule_type(), RuleType::Not);

  Metadata a = with_host("a.com");
  a.network = Network::Udp;
  EXPECT_TRUE(set.rules()[0]->match_metadata(a, nullptr));
  a.network = Network::Tcp;
  EXPECT_FALSE(set.rules()[0]->match_metadata(a, nullptr));
  EXPECT_TRUE(set.rules()[1]->match_metadata(with_host("c.com"), nullptr));
  EXPECT_TRUE(set.rules()[2]->match_metadata(with_host("x.org"), nullptr));
  EXPECT_FALSE(set.rules()[2]->match_metadata(with_host("x.d.com"), nullptr));
  // The network is Udp, so the inner OR depends on the port alone: 53 satisfies it and 54 does
  // not.
  Metadata e = with_host("e.com");
  e.network = Network::Udp;
  e.destination_port = 53;
  EXPECT_TRUE(set.rules()[3]->match_metadata(e, nullptr));
  e.destination_port = 54;
  EXPECT_FALSE(set.rules()[3]->match_metadata(e, nullptr));
}

// ---------------------------------------------------------------------------
// Entry points

TEST(RuleSets, BuildDispatchesOnBehavior) {
  // One fitting entry for each behaviour. Every builder receives all three, and the ipcidr and
  // classical sets must each keep just their own.
  const std::vector<std::string> entries = {"example.com", "10.0.0.0/8", "DOMAIN,example.com"};
  CaptureSink sink;  // the entries that do not fit a behaviour are logged
  auto d = build_rule_set(RuleSetBehavior::Domain, entries, ParserContext{});
  auto i = build_rule_set(RuleSetBehavior::Ipcidr, entries, ParserContext{});
  auto c = build_rule_set(RuleSetBehavior::Classical, entries, ParserContext{});
  // The pointer form of dynamic_cast gives null for another class, so these lines check which
  // class was built.
  EXPECT_NE(dynamic_cast<DomainRuleSet*>(d.get()), nullptr);
  EXPECT_NE(dynamic_cast<IpCidrRuleSet*>(i.get()), nullptr);
  EXPECT_NE(dynamic_cast<ClassicalRuleSet*>(c.get()), nullptr);
  EXPECT_EQ(i->len(), 1u);
  EXPECT_EQ(c->len(), 1u);
  EXPECT_TRUE(c->matches(with_host("example.com"), nullptr));
}

TEST(RuleSets, RuleSetRuleAsksForIpOnlyForIpcidrSets) {
  RuleSetPtr ip = build_rule_set(RuleSetBehavior::Ipcidr, std::vector<std::string>{"10.0.0.0/8"}, ParserContext{});
  RuleSetPtr dom = build_rule_set(RuleSetBehavior::Domain, std::vector<std::string>{"a.com"}, ParserContext{});
  // The last argument acts like no-resolve: false lets an ipcidr set ask for an address and true
  // stops it. A domain set does not ask even with false.
  EXPECT_TRUE(RuleSetRule("ip", ip, "P", false).should_resolve_ip());
  EXPECT_FALSE(RuleSetRule("ip", ip, "P", true).should_resolve_ip());
  EXPECT_FALSE(RuleSetRule("dom", dom, "P", false).should_resolve_ip());
  EXPECT_TRUE(RuleSetRule("ip", ip, "P", false).match_metadata(with_ip("10.1.1.1"), nullptr));
  EXPECT_TRUE(RuleSetRule("dom", dom, "P", false).match_metadata(with_host("a.com"), nullptr));
}

TEST(RuleSetFormat, FromStr) {
  const std::vector<std::pair<std::string, RuleSetFormat::Value>> ok = {
      {"yaml", RuleSetFormat::Yaml}, {"YAML", RuleSetFormat::Yaml}, {"text", RuleSetFormat::Text},
      {"Text", RuleSetFormat::Text}, {"mrs", RuleSetFormat::Mrs},   {"MRS", RuleSetFormat::Mrs}};
  for (const auto& [text, value] : ok) {
    auto f = RuleSetFormat::from_str(text);
    ASSERT_TRUE(f) << text;
    // The parsed format is converted to its plain enum value for the comparison.
    EXPECT_EQ(RuleSetFormat::Value(*f), value);
  }
  // The message shows the name in lower case, so "JSON" is reported as json. Names are not
  // trimmed: " yaml" is refused and its blank is kept, which gives two spaces after the colon.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"json", "unsupported rule-set format: json"},
      {"JSON", "unsupported rule-set format: json"},
      {"", "unsupported rule-set format: "},
      {" yaml", "unsupported rule-set format:  yaml"}};
  for (const auto& [text, message] : bad) {
    auto f = RuleSetFormat::from_str(text);
    ASSERT_FALSE(f) << text;
    EXPECT_EQ(f.error(), message);
  }
}

}  // namespace
}  // namespace quarn
