/*
 * Builds rules from configuration lines and probes them with hand-filled Metadata. Most tests
 * follow one path: parse turns a line into a rule, the test sets the fields that matter, and
 * matches puts the question. Geo rules also need a ParserContext holding small in-memory indexes,
 * while rule sets and sub-rules go through parse_one_rule_or_subrule with lookup callbacks.
 * Metadata objects are often reused within a test, so a later check depends on the fields set
 * before it.
 */
#include "rules/rule_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/unicode.h"
#include "rules/rule_parser.h"
#include "tests/app/log_capture.h"

namespace quarn {
namespace {

// The result is dereferenced unchecked, so pass only literals that are valid addresses.
IpAddr ip(std::string_view t) { return *IpAddr::parse(t); }

// A helper that returns a value cannot use ASSERT, so a failed parse is recorded with its line and
// error and nullptr comes back. Callers that dereference at once rely on the line being valid.
RulePtr parse(std::string_view line, const ParserContext& ctx = {}) {
  auto r = parse_rule(line, ctx);
  EXPECT_TRUE(r.has_value()) << line << ": " << (r ? "" : r.error());
  return r ? std::move(*r) : nullptr;
}

Metadata host(std::string_view h, std::string_view sniff = {}) {
  Metadata m;
  m.host = h;
  m.sniff_host = sniff;
  return m;
}

// The match context is null, so the rule has to decide from the metadata alone.
bool matches(const Rule& r, const Metadata& m) { return r.match_metadata(m, nullptr); }

// Owner uids are known on Linux: building a UID rule warns of nothing.
TEST(RuleTypes, UidRuleBuildsWithoutWarning) {
  // The sink has to exist before the rule is built, since it is there to catch what the build
  // logs.
  testing_support::CaptureSink sink;
  auto uid = parse("UID,501,P");
  ASSERT_NE(uid, nullptr);
  // Events with other targets are tolerated; one from the uid target fails the test and prints its
  // message.
  for (const auto& e : sink.events()) EXPECT_NE(e.target, "quarn_rules::uid") << e.message;
}

TEST(RuleTypes, UnicodeUpper) {
  EXPECT_EQ(unicode_upper("cn"), "CN");
  // The literal is split so that the e is not read as another hex digit of the escape. One sharp s
  // becomes two letters, so upper-casing can change the number of characters.
  EXPECT_EQ(unicode_upper("stra\xc3\x9f" "e"), "STRASSE");
  EXPECT_EQ(unicode_upper("\xc3\xa9t\xc3\xa9"), "\xc3\x89T\xc3\x89");
  // A byte that is not valid UTF-8 passes through unchanged and the letter after it is still
  // converted.
  EXPECT_EQ(unicode_upper("\xff" "a"), "\xff" "A");
}

TEST(RuleTypes, DomainMatching) {
  auto d = parse("DOMAIN,Example.COM,P");
  EXPECT_EQ(d->payload(), "example.com");
  EXPECT_TRUE(matches(*d, host("EXAMPLE.com")));
  EXPECT_FALSE(matches(*d, host("a.example.com")));
  // An empty payload is accepted and equals the empty host of a default Metadata.
  auto empty = parse("DOMAIN,,X");
  EXPECT_TRUE(matches(*empty, Metadata{}));

  auto s = parse("DOMAIN-SUFFIX,example.com,P");
  // The suffix matches the name itself and anything below it, but only at a label boundary:
  // badexample.com ends in the same text, yet a d stands before it where a dot is needed.
  for (auto h : {"example.com", "WWW.Example.COM", "a.b.example.com"}) EXPECT_TRUE(matches(*s, host(h))) << h;
  for (auto h : {"badexample.com", "example.com.cn", ""}) EXPECT_FALSE(matches(*s, host(h))) << h;

  auto k = parse("DOMAIN-KEYWORD,GOOG,P");
  EXPECT_EQ(k->rule_type(), RuleType::DomainKeyword);
  EXPECT_EQ(k->payload(), "goog");
  EXPECT_TRUE(matches(*k, host("mail.Google.com")));
  EXPECT_FALSE(matches(*k, host("goo.gle")));
  // The empty keyword is contained in every host, even an empty one.
  auto kempty = parse("DOMAIN-KEYWORD,,P");
  EXPECT_TRUE(matches(*kempty, Metadata{}));

  // The sniffed host wins when it is known.
  EXPECT_TRUE(matches(*s, host("other.org", "a.example.com")));
  EXPECT_FALSE(matches(*s, host("a.example.com", "other.org")));
  EXPECT_TRUE(matches(*s, host("a.example.com", "")));

  // The expression sees the host's letters as they are: abbc.com matches and ABC.com does not,
  // unlike the other domain rules here and PROCESS-NAME-REGEX.
  auto re = parse("DOMAIN-REGEX,^ab+c\\.,P");
  EXPECT_TRUE(matches(*re, host("abbc.com")));
  EXPECT_FALSE(matches(*re, host("ABC.com")));
  // An empty host is still handed to the expression, so ^$ can match a connection without a host.
  auto re_empty = parse("DOMAIN-REGEX,^$,P");
  EXPECT_TRUE(matches(*re_empty, Metadata{}));
  EXPECT_NE(re->as_any<DomainRegexRule>(), nullptr);

  auto w = parse("DOMAIN-WILDCARD,*.example.com,P");
  EXPECT_TRUE(matches(*w, host("a.example.com")));
  EXPECT_FALSE(matches(*w, Metadata{}));
}

TEST(RuleTypes, AddressRules) {
  auto c = parse("IP-CIDR,10.0.0.1/8,P");
  Metadata m;
  // Without a destination address the rule cannot match, which is why it asks for resolving below.
  EXPECT_FALSE(matches(*c, m));
  m.destination_ip = ip("10.200.1.1");
  EXPECT_TRUE(matches(*c, m));
  m.destination_ip = ip("::1");
  EXPECT_FALSE(matches(*c, m));
  EXPECT_TRUE(c->should_resolve_ip());
  EXPECT_FALSE(parse("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve")->should_resolve_ip());
  EXPECT_FALSE(parse("IP-CIDR,10.0.0.0/8,DIRECT,NO-RESOLVE")->should_resolve_ip());
  // With src following no-resolve, the rule asks for resolving again.
  EXPECT_TRUE(parse("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve,src")->should_resolve_ip());

  // A source address is never looked up from a host name, so this rule does not ask for resolving
  // even without no-resolve.
  auto src = parse("SRC-IP-CIDR,192.168.0.0/16,P");
  EXPECT_EQ(src->rule_type(), RuleType::SrcIpCidr);
  EXPECT_FALSE(src->should_resolve_ip());
  Metadata s;
  EXPECT_FALSE(matches(*src, s));
  s.source_ip = ip("192.168.3.4");
  EXPECT_TRUE(matches(*src, s));
  EXPECT_EQ(parse("SOURCE-IP-CIDR,::/0,P")->rule_type(), RuleType::SrcIpCidr);
  EXPECT_EQ(parse("IP-CIDR6,::/0,P")->rule_type(), RuleType::IpCidr);

  auto suf = parse("IP-SUFFIX,0.0.0.7/8,P");
  Metadata a;
  a.destination_ip = ip("192.168.1.7");
  EXPECT_TRUE(matches(*suf, a));
  a.destination_ip = ip("10.0.0.7");
  EXPECT_TRUE(matches(*suf, a));
  a.destination_ip = ip("10.0.1.8");
  EXPECT_FALSE(matches(*suf, a));
  // Zero bits leave nothing to compare, so the IPv4 address still held in the metadata matches.
  // The family must agree all the same, and ::1 fails.
  auto zero = parse("IP-SUFFIX,0.0.0.0/0,P");
  EXPECT_TRUE(matches(*zero, a));
  a.destination_ip = ip("::1");
  EXPECT_FALSE(matches(*zero, a));
  // The last 32 bits are the final two groups, 1:2, whatever network comes before them.
  auto v6 = parse("IP-SUFFIX,::1:2/32,P");
  a.destination_ip = ip("2001:db8::1:2");
  EXPECT_TRUE(matches(*v6, a));
  a.destination_ip = ip("2001:db8::1:3");
  EXPECT_FALSE(matches(*v6, a));
  // At /128 the whole address takes part, so db9 in the second group is enough to fail.
  auto full6 = parse("IP-SUFFIX,2001:db8::5/128,P");
  a.destination_ip = ip("2001:db8::5");
  EXPECT_TRUE(matches(*full6, a));
  a.destination_ip = ip("2001:db9::5");
  EXPECT_FALSE(matches(*full6, a));
  // Unlike SRC-IP-CIDR, this rule asks for resolving unless told otherwise, though it compares the
  // source address: a destination alone does not match.
  auto srcsuf = parse("SRC-IP-SUFFIX,0.0.0.1/8,P");
  EXPECT_TRUE(srcsuf->should_resolve_ip());
  EXPECT_FALSE(parse("SRC-IP-SUFFIX,0.0.0.1/8,P,no-resolve")->should_resolve_ip());
  Metadata b;
  b.destination_ip = ip("1.1.1.1");
  EXPECT_FALSE(matches(*srcsuf, b));
  b.source_ip = ip("9.9.9.1");
  EXPECT_TRUE(matches(*srcsuf, b));
}

TEST(RuleTypes, PortMatcherTable) {
  // Entries are sorted and neighbours joined: 79, 80 and 81 become the pair 79-81, and 443 stays
  // apart.
  auto list = PortMatcher::parse_with_context("443/80/81/79", 0);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->kind(), PortMatcher::Kind::List);
  EXPECT_EQ(list->pairs(), (std::vector<PortMatcher::Pair>{{79, 81}, {443, 443}}));
  auto range = PortMatcher::parse_with_context("1-65535", 0);
  EXPECT_EQ(range->kind(), PortMatcher::Kind::Range);
  EXPECT_EQ(range->low(), 1);
  EXPECT_EQ(range->high(), 65535);
  // The kind follows the merged result and not the text: 1-10 and 5-20 overlap into the single
  // interval 1-20, so this is a Range and not a List.
  auto merged = PortMatcher::parse_with_context("1-10/5-20", 0);
  EXPECT_EQ(merged->kind(), PortMatcher::Kind::Range);
  EXPECT_EQ(merged->high(), 20);
  // Surrounding blanks and a leading plus sign are accepted.
  auto single = PortMatcher::parse_with_context(" +80 ", 0);
  EXPECT_EQ(single->kind(), PortMatcher::Kind::Single);
  EXPECT_TRUE(single->matches(80));
  EXPECT_FALSE(single->matches(81));
  // This exercises the top of the range, where adding one to a 16-bit end would wrap to 0,
  // together with a duplicate and an entry out of order.
  EXPECT_TRUE(PortMatcher::parse_with_context("65535/65535-65535/1", 0)->matches(65535));

  struct E {
    const char* text;
    // Selects the wording of the error: 0 speaks of a port, 1 names IN-PORT and can quote the
    // offending text.
    std::uint8_t ctx;
    const char* error;
  };
  // The reason depends on how the text is split. "-5" is a range with an empty start and not a
  // negative number, 70000 exceeds the 16-bit maximum of 65535, and "/" holds nothing but empty
  // entries, so it ends in the same complaint as empty text.
  const std::vector<E> errors = {
      {"100-10", 0, "invalid port range 100-10: start must be <= end"},
      {"100-10", 1, "invalid IN-PORT range 100-10: start must be <= end"},
      {"abc", 0, "invalid port: invalid digit found in string"},
      {"abc", 1, "invalid IN-PORT 'abc': invalid digit found in string"},
      {"7890-x", 1, "invalid IN-PORT range end 'x': invalid digit found in string"},
      {"-5", 1, "invalid IN-PORT range start '': cannot parse integer from empty string"},
      {"70000", 0, "invalid port: number too large to fit in target type"},
      {"/", 0, "invalid port: empty range list"},
      {"", 1, "invalid IN-PORT: empty range list"},
  };
  for (const auto& e : errors) {
    auto r = PortMatcher::parse_with_context(e.text, e.ctx);
    // Stops the test before error() is called on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << e.text;
    EXPECT_EQ(r.error(), e.error);
  }
}

TEST(RuleTypes, PortRules) {
  auto dst = parse("DST-PORT,80/443/8000-8100,P");
  Metadata m;
  m.destination_port = 8050;
  EXPECT_TRUE(matches(*dst, m));
  m.destination_port = 81;
  EXPECT_FALSE(matches(*dst, m));
  auto src = parse("SRC-PORT,81,P");
  EXPECT_EQ(src->rule_type(), RuleType::SrcPort);
  m.source_port = 81;
  EXPECT_TRUE(matches(*src, m));
  auto in = parse("IN-PORT,0-100,P");
  Metadata i;
  // An inbound port that was not set does not count as 0, although 0 lies within the range.
  EXPECT_FALSE(matches(*in, i));
  i.inbound_port = 7;
  EXPECT_TRUE(matches(*in, i));
  // Commas split the line first.
  auto comma = parse("DST-PORT,80,443,PROXY");
  // So 443 lands in the adapter field and PROXY is left over as an extra field. Several ports in
  // one rule need slashes.
  EXPECT_EQ(comma->payload(), "80");
  EXPECT_EQ(comma->adapter(), "443");
}

TEST(RuleTypes, SmallValueRules) {
  auto d = parse("DSCP,46,P");
  Metadata m;
  // A DSCP that was not set matches nothing; the 0 set further down is a real value that differs
  // from 46.
  EXPECT_FALSE(matches(*d, m));
  m.dscp = 46;
  EXPECT_TRUE(matches(*d, m));
  m.dscp = 0;
  EXPECT_FALSE(matches(*d, m));

  auto n = parse("NETWORK,TCP,P");
  EXPECT_EQ(n->payload(), "TCP");
  // A default Metadata counts as TCP, so the rule matches before the network is set.
  Metadata t;
  EXPECT_TRUE(matches(*n, t));
  t.network = Network::Udp;
  EXPECT_FALSE(matches(*n, t));

  auto uid = parse("UID,501,P");
  EXPECT_FALSE(matches(*uid, t));  // no owner known
  // Tells the caller that the owner has to be looked up before this rule can match.
  EXPECT_TRUE(uid->should_find_process());
  t.uid = 502;
  EXPECT_FALSE(matches(*uid, t));
  t.uid = 501;
  EXPECT_TRUE(matches(*uid, t));  // the socket lookup gives the owner's uid on Linux

  // The http type also covers Https, while neither SOCKS version is included.
  auto it = parse("IN-TYPE,http,P");
  Metadata x;
  for (auto [type, want] : std::vector<std::pair<InboundType, bool>>{{InboundType::Http, true},
                                                                     {InboundType::Https, true},
                                                                     {InboundType::Socks5, false},
                                                                     {InboundType::Socks4, false}}) {
    x.type = type;
    EXPECT_EQ(matches(*it, x), want);
  }
  auto tp = parse("IN-TYPE,TProxy,P");
  x.type = InboundType::TProxy;
  EXPECT_TRUE(matches(*tp, x));

  auto name = parse("IN-NAME,mixed,P");
  Metadata y;
  EXPECT_FALSE(matches(*name, y));
  y.inbound_name = "mixed";
  EXPECT_TRUE(matches(*name, y));
  // Inbound names are compared with case, unlike process names.
  y.inbound_name = "Mixed";
  EXPECT_FALSE(matches(*name, y));
  auto user = parse("IN-USER,alice,P");
  EXPECT_EQ(user->rule_type(), RuleType::InUser);
  EXPECT_FALSE(matches(*user, y));
  y.inbound_user = ShortStr("alice");
  EXPECT_TRUE(matches(*user, y));
  auto empty_user = parse("IN-USER,,P");
  // An empty user name that has been set equals the empty payload.
  y.inbound_user = ShortStr("");
  EXPECT_TRUE(matches(*empty_user, y));
}

TEST(RuleTypes, ProcessRules) {
  Metadata m;
  m.process = "Safari";
  EXPECT_TRUE(matches(*parse("PROCESS-NAME,safari,P"), m));
  // The question mark stands for exactly one character in either case: Chrome has one after the
  // stem, Chromium has three.
  auto w = parse("PROCESS-NAME-WILDCARD,chrom?,P");
  EXPECT_EQ(w->rule_type(), RuleType::ProcessNameWildcard);
  for (auto [name, want] : std::vector<std::pair<const char*, bool>>{{"Chrome", true}, {"chromE", true}, {"Chromium", false}}) {
    m.process = name;
    EXPECT_EQ(matches(*w, m), want) << name;
  }
  // A star also accepts no characters at all, so it matches an empty process name.
  auto star = parse("PROCESS-NAME-WILDCARD,*,P");
  m.process = "";
  EXPECT_TRUE(matches(*star, m));
  auto re = parse("PROCESS-NAME-REGEX,^fire,P");
  m.process = "FireFox";
  EXPECT_TRUE(matches(*re, m));
  EXPECT_TRUE(re->should_find_process());

  // A bundle path covers the files inside it, but only at a directory boundary: Safari.app2 shares
  // the text and is rejected.
  auto app = parse("PROCESS-PATH,/Applications/Safari.app,P");
  Metadata p;
  p.process_path = "/Applications/Safari.app/Contents/MacOS/Safari";
  EXPECT_TRUE(matches(*app, p));
  p.process_path = "/Applications/Safari.app2/x";
  EXPECT_FALSE(matches(*app, p));
  // A process outside the bundle still matches when the path of the process responsible for it
  // lies inside.
  p.process_path = "/System/helper";
  p.responsible_path = "/Applications/Safari.app/Contents/MacOS/Safari";
  EXPECT_TRUE(matches(*app, p));
  // The responsible path is still set here, but it does not count when the process's own path is
  // empty.
  p.process_path = "";
  EXPECT_FALSE(matches(*app, p));

  // A payload without a slash is compared with the last component of the path.
  auto file = parse("PROCESS-PATH,Safari,P");
  Metadata f;
  f.process_path = "/Applications/Safari.app/Contents/MacOS/Safari";
  EXPECT_TRUE(matches(*file, f));
  // The star stays within one path component: bin fits, local/bin would need two.
  auto glob = parse("PROCESS-PATH,/usr/*/curl,P");
  for (auto [path, want] : std::vector<std::pair<const char*, bool>>{
           {"/usr/bin/curl", true}, {"/USR/BIN/CURL", true}, {"/usr/local/bin/curl", false}}) {
    f.process_path = path;
    EXPECT_EQ(matches(*glob, f), want) << path;
  }
}

TEST(RuleTypes, FinalAndCapabilities) {
  // MATCH carries no payload, so its second field is the adapter.
  auto f = parse("MATCH,DIRECT");
  EXPECT_EQ(f->rule_type(), RuleType::Match);
  EXPECT_EQ(f->payload(), "");
  EXPECT_EQ(f->adapter(), "DIRECT");
  EXPECT_TRUE(matches(*f, Metadata{}));
  EXPECT_EQ(f->match_and_resolve(Metadata{}, nullptr), std::optional<std::string_view>("DIRECT"));
  // Further fields are ignored, and an empty adapter gets through the parser.
  EXPECT_EQ(parse("MATCH,DIRECT,x")->adapter(), "DIRECT");
  EXPECT_EQ(parse("MATCH,")->adapter(), "");
}

TEST(RuleTypes, GeoRules) {
  ParserContext ctx;
  IpRangeSetBuilder b4(IpAddr::Family::V4);
  b4.add(*IpNet::parse("1.0.0.0/8"));
  CountryIndex::Map cmap;
  // An entry holds one set for each address family, so the unused IPv6 side gets an explicit empty
  // set.
  cmap["CN"] = CountryRanges{b4.build(), IpRangeSet::empty_set(IpAddr::Family::V6)};
  ctx.country = std::make_shared<CountryIndex>(std::move(cmap));
  // The code is upper-cased on parsing, which lets cn find the CN entry.
  auto g = parse("GEOIP,cn,P", ctx);
  EXPECT_EQ(g->payload(), "CN");
  EXPECT_FALSE(g->never_matches());
  Metadata m;
  EXPECT_FALSE(matches(*g, m));
  m.destination_ip = ip("1.2.3.4");
  EXPECT_TRUE(matches(*g, m));
  EXPECT_TRUE(g->should_resolve_ip());
  EXPECT_FALSE(parse("GEOIP,cn,P,no-resolve", ctx)->should_resolve_ip());
  // An unknown country is not a parse error; the rule is built and reports that it can never
  // match.
  auto unknown = parse("GEOIP,zz,P", ctx);
  EXPECT_TRUE(unknown->never_matches());
  auto src = parse("SRC-GEOIP,cn,P", ctx);
  // At this point only the destination is set, and it is inside the CN range, so a match would
  // mean the wrong address was read.
  EXPECT_FALSE(matches(*src, m));
  m.source_ip = ip("1.1.1.1");
  EXPECT_TRUE(matches(*src, m));

  IpRangeSetBuilder a4(IpAddr::Family::V4);
  a4.add(*IpNet::parse("104.16.0.0/12"));
  AsnIndex::Map amap;
  amap[13335] = AsnRanges{a4.build(), IpRangeSet::empty_set(IpAddr::Family::V6)};
  ctx.asn = std::make_shared<AsnIndex>(std::move(amap));
  // The payload is read as a number, so the plus sign does no harm.
  auto asn = parse("IP-ASN,+13335,P", ctx);
  Metadata n;
  n.destination_ip = ip("104.16.1.1");
  EXPECT_TRUE(matches(*asn, n));
  EXPECT_TRUE(asn->should_resolve_ip());
  auto sasn = parse("SRC-IP-ASN,13335,P", ctx);
  EXPECT_FALSE(sasn->should_resolve_ip());
  EXPECT_FALSE(matches(*sasn, n));
  EXPECT_TRUE(parse("IP-ASN,1,P", ctx)->never_matches());

  // No context is passed, so the rule has no site data and cannot match, yet it still asks for
  // resolving. The payload keeps its spelling while spec() is lower-cased.
  auto site = parse("GEOSITE,CN@ads,P");
  const auto* gs = site->as_any<GeoSiteRule>();
  ASSERT_NE(gs, nullptr);
  EXPECT_EQ(gs->payload(), "CN@ads");
  EXPECT_EQ(gs->spec(), "cn@ads");
  EXPECT_TRUE(gs->never_matches());
  EXPECT_TRUE(gs->should_resolve_ip());
  EXPECT_FALSE(matches(*gs, host("a.cn")));
}

// The answer hangs on one fixed host and not on the behaviour, so tests can vary the behaviour and
// watch its effect on resolving alone.
struct FakeSet : RuleSet {
  RuleSetBehavior b;
  explicit FakeSet(RuleSetBehavior b) : b(b) {}
  RuleSetBehavior behavior() const override { return b; }
  bool matches(const Metadata& m, MatchContext*) const override { return m.host == "set.example"; }
  std::size_t len() const override { return 1; }
};

TEST(RuleTypes, RuleSetAndSubRule) {
  auto ipset = std::make_shared<FakeSet>(RuleSetBehavior::Ipcidr);
  auto domset = std::make_shared<FakeSet>(RuleSetBehavior::Domain);
  // The lookups capture the locals by reference, so they must not outlive this test. Returning
  // null for a name is what leads to the unknown-provider error.
  RuleSetLookup sets = [&](std::string_view name) -> RuleSetPtr {
    if (name == "ips") return ipset;
    if (name == "doms") return domset;
    return nullptr;
  };
  auto sub = std::make_shared<RuleList>();
  sub->push_back(parse("DOMAIN,a.com,A"));
  sub->push_back(parse("IP-CIDR,1.0.0.0/8,B"));
  SubRuleLookup subs = [&](std::string_view name) -> SharedRuleList { return name == "blk" ? sub : nullptr; };

  // Whether resolving is wanted follows from the set's behaviour: yes for Ipcidr, no for Domain,
  // and no-resolve in any case turns it off.
  auto r = parse_one_rule_or_subrule("RULE-SET,ips,P", sets, {}, subs);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->should_resolve_ip());
  EXPECT_EQ((*r)->payload(), "ips");
  EXPECT_TRUE(matches(**r, host("set.example")));
  auto nr = parse_one_rule_or_subrule("RULE-SET,ips,P,No-Resolve", sets, {}, subs);
  EXPECT_FALSE((*nr)->should_resolve_ip());
  auto dr = parse_one_rule_or_subrule("RULE-SET,doms,P", sets, {}, subs);
  EXPECT_FALSE((*dr)->should_resolve_ip());
  EXPECT_EQ(parse_one_rule_or_subrule("RULE-SET,nope,P", sets, {}, subs).error(), "unknown rule-provider 'nope'");
  // The missing field is reported although x is unknown too, so the field check comes before the
  // lookup.
  EXPECT_EQ(parse_one_rule_or_subrule("RULE-SET,x", sets, {}, subs).error(), "RULE-SET needs <name>,<adapter>");

  auto s = parse_one_rule_or_subrule("SUB-RULE,blk", sets, {}, subs);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->adapter(), "blk");
  EXPECT_TRUE((*s)->should_resolve_ip());
  // The result is the adapter of the inner rule that matched, A or B, and not the sub-rule's own
  // name. When no inner rule matches there is no adapter and the rule counts as not matching.
  EXPECT_EQ((*s)->match_and_resolve(host("a.com"), nullptr), std::optional<std::string_view>("A"));
  Metadata m;
  m.destination_ip = ip("1.2.3.4");
  EXPECT_EQ((*s)->match_and_resolve(m, nullptr), std::optional<std::string_view>("B"));
  EXPECT_EQ((*s)->match_and_resolve(host("z.com"), nullptr), std::nullopt);
  EXPECT_FALSE(matches(**s, host("z.com")));
  EXPECT_EQ(parse_one_rule_or_subrule("sub-rule,zzz", sets, {}, subs).error(), "sub-rule 'zzz' not defined");
  // Lines of other types are handled as ordinary rules.
  EXPECT_EQ(parse_one_rule_or_subrule("DOMAIN,a.com,P", sets, {}, subs).value()->rule_type(), RuleType::Domain);

  EXPECT_EQ(to_string(RuleSetBehavior::Ipcidr), "IPCIDR");
  EXPECT_EQ(*parse_rule_set_behavior("IP-CIDR"), RuleSetBehavior::Ipcidr);
  EXPECT_EQ(parse_rule_set_behavior("x").error(), "unknown rule-set behavior: x");
}

TEST(RuleTypes, MissingProxyWarning) {
  RuleList rules;
  rules.push_back(parse("DOMAIN,a.com,PROXY"));
  rules.push_back(parse("MATCH,DIRECT"));
  // The callback says which adapters exist. PROXY is not among them, so one is counted, but the
  // rule stays in the list.
  auto n = warn_missing_proxies(rules, [](std::string_view a) { return a == "DIRECT"; });
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(rules.size(), 2u);
}

}  // namespace
}  // namespace quarn
