/*
 * Feeds rule text to parse_rule and checks either the rule object that comes back or the exact
 * error text. Two tables carry most of the cases: one lists lines that must parse together with
 * the properties of the resulting rule, the other lists lines that must fail together with their
 * message. The later tests take composed AND, OR and NOT rules, run them against hand-filled
 * Metadata, and probe how deeply they may nest. All parse_rule calls but one pass an empty
 * context, so rules that need a database fail here for lack of one.
 */
#include "rules/rule_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace {

struct Ok {
  const char* line;
  RuleType type;
  // Expected payload() result, which is not always the input text: DOMAIN and DOMAIN-KEYWORD come
  // back in lower case ("A.com" gives "a.com"), while DOMAIN-WILDCARD and GEOSITE keep their case.
  // Logic rules build theirs from the inner payloads, as in "a.com AND 443".
  const char* payload;
  const char* adapter;
  // True for the destination address rules and GEOSITE unless no-resolve follows the adapter;
  // SRC-IP-CIDR is false even without that option. A logic rule takes the need over from its inner
  // rules, so NOT around IP-CIDR asks for an address and NOT around IP-CIDR with no-resolve does
  // not.
  bool resolve;
  // True for UID and the PROCESS rules, and for a logic rule that wraps one of them.
  bool process;
};

TEST(RuleParser, AcceptedLines) {
  // Field positions differ by kind. MATCH has no payload, so its second field is the adapter and a
  // third is ignored. For logic rules everything after the closing parenthesis and comma is the
  // adapter, hence "P,no-resolve" as one adapter name. Logic type names are accepted in lower or
  // mixed case, whereas the other table shows "domain-suffix" being refused.
  const std::vector<Ok> table = {
      {"DOMAIN-SUFFIX,example.com,PROXY", RuleType::DomainSuffix, "example.com", "PROXY", false, false},
      {"  DOMAIN-SUFFIX , example.com ,  PROXY ", RuleType::DomainSuffix, "example.com", "PROXY", false, false},
      {"DOMAIN,A.com,P", RuleType::Domain, "a.com", "P", false, false},
      {"DOMAIN-KEYWORD,Ads,P", RuleType::DomainKeyword, "ads", "P", false, false},
      {"DOMAIN-REGEX,^a.*$,P", RuleType::DomainRegex, "^a.*$", "P", false, false},
      {"DOMAIN-WILDCARD,*.A.com,P", RuleType::DomainWildcard, "*.A.com", "P", false, false},
      {"GEOSITE,CN@ads,P", RuleType::GeoSite, "CN@ads", "P", true, false},
      {"GEOSITE,cn,P,no-resolve", RuleType::GeoSite, "cn", "P", false, false},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", RuleType::IpCidr, "10.0.0.0/8", "DIRECT", false, false},
      {"IP-CIDR6,::1/128,DIRECT", RuleType::IpCidr, "::1/128", "DIRECT", true, false},
      {"SRC-IP-CIDR,10.0.0.0/8,DIRECT", RuleType::SrcIpCidr, "10.0.0.0/8", "DIRECT", false, false},
      {"IP-SUFFIX,0.0.0.1/8,P", RuleType::IpSuffix, "0.0.0.1/8", "P", true, false},
      {"SRC-PORT,80,P", RuleType::SrcPort, "80", "P", false, false},
      {"DST-PORT,80/443,P", RuleType::DstPort, "80/443", "P", false, false},
      {"IN-PORT,7890,P", RuleType::InPort, "7890", "P", false, false},
      {"DSCP,63,P", RuleType::Dscp, "63", "P", false, false},
      {"NETWORK,udp,P", RuleType::Network, "udp", "P", false, false},
      {"UID,501,P", RuleType::Uid, "501", "P", false, true},
      {"IN-NAME,mixed,P", RuleType::InName, "mixed", "P", false, false},
      {"IN-USER,bob,P", RuleType::InUser, "bob", "P", false, false},
      {"IN-TYPE,socks5,P", RuleType::InType, "socks5", "P", false, false},
      {"PROCESS-NAME,curl,P", RuleType::ProcessName, "curl", "P", false, true},
      {"PROCESS-NAME-REGEX,^c,P", RuleType::ProcessNameRegex, "^c", "P", false, true},
      {"PROCESS-NAME-WILDCARD,c*,P", RuleType::ProcessNameWildcard, "c*", "P", false, true},
      {"PROCESS-PATH,/usr/bin/curl,P", RuleType::ProcessPath, "/usr/bin/curl", "P", false, true},
      {"MATCH,DIRECT", RuleType::Match, "", "DIRECT", false, false},
      {"MATCH,DIRECT,x", RuleType::Match, "", "DIRECT", false, false},
      {"and,((DOMAIN,a.com)),PROXY", RuleType::And, "a.com", "PROXY", false, false},
      {"AND,((DOMAIN,a.com),(DST-PORT,443)),P", RuleType::And, "a.com AND 443", "P", false, false},
      {"AND,((DOMAIN,a.com),(NETWORK,tcp)),P", RuleType::And, "a.com AND tcp", "P", false, false},
      {"AND,((DOMAIN,a.com)),P,no-resolve", RuleType::And, "a.com", "P,no-resolve", false, false},
      {"OR,((AND,((DOMAIN,a.com),(DST-PORT,443))),(DOMAIN-SUFFIX,b.com)),P", RuleType::Or,
       "a.com AND 443 OR b.com", "P", false, false},
      {"NOT,((IP-CIDR,1.0.0.0/8)),P", RuleType::Not, "NOT 1.0.0.0/8", "P", true, false},
      {"NOT,((IP-CIDR,1.0.0.0/8,no-resolve)),P", RuleType::Not, "NOT 1.0.0.0/8", "P", false, false},
      {"Or , ((PROCESS-NAME,x)) , P", RuleType::Or, "x", "P", false, true},
  };
  for (const auto& c : table) {
    auto r = parse_rule(c.line, {});
    // ASSERT leaves the test at the first line that fails to parse, which keeps the dereference
    // below from touching a missing rule. The streamed r.error() is evaluated only on that failure
    // path.
    ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error();
    const Rule& rule = **r;
    EXPECT_EQ(rule.rule_type(), c.type) << c.line;
    EXPECT_EQ(rule.payload(), c.payload) << c.line;
    EXPECT_EQ(rule.adapter(), c.adapter) << c.line;
    EXPECT_EQ(rule.should_resolve_ip(), c.resolve) << c.line;
    EXPECT_EQ(rule.should_find_process(), c.process) << c.line;
  }
}

struct Bad {
  const char* line;
  // Owns its text because the two ASN messages are joined at run time; a const char* would point
  // into a destroyed temporary.
  std::string error;
};

TEST(RuleParser, RejectedLines) {
  // Starts with a space so that either type name can be put in front of it.
  const std::string asn_tail =
      " rule requires an ASN database (GeoLite2-ASN.mmdb); drop the file at $XDG_CONFIG_HOME/quarn/GeoLite2-ASN.mmdb, "
      "$HOME/.config/quarn/GeoLite2-ASN.mmdb, or ./quarn/GeoLite2-ASN.mmdb";
  // Several rows sit on a boundary or fix the order of checks. DSCP 64 is a readable number out of
  // range, while 256 already fails as a number, so the messages differ. "SRC-GEOIP,,DIRECT"
  // reports the absent database and not the empty payload, which shows that the database is
  // checked first. "AND,(()),P" hands an empty inner rule to the parser, so nothing follows the
  // colon in its message.
  const std::vector<Bad> table = {
      {"domain-suffix,example.com,PROXY", "unknown rule type: domain-suffix"},
      {"MATCH", "invalid rule: MATCH"},
      {"DOMAIN,example.com", "rule needs at least 3 parts: DOMAIN,example.com"},
      {"RULE-SET,name,PROXY", "unknown rule type: RULE-SET"},
      {"SUB-RULE,name,PROXY", "unknown rule type: SUB-RULE"},
      {"AND,((RULE-SET,x)),P", "unknown rule type: RULE-SET"},
      {"NOT,((DOMAIN,a.com),(DOMAIN,b.com)),P", "NOT rule requires exactly 1 inner rule, got 2"},
      {"AND,(DOMAIN,a.com),P", "AND rule: expected '(' starting a group, got 'D'"},
      {"AND,((DOMAIN,a.com),P", "AND rule: unbalanced parentheses"},
      {"AND,((DOMAIN,a.com)) P", "AND rule: expected ',ADAPTER' after payload"},
      {"AND,((DOMAIN,a.com)),", "AND rule: missing adapter"},
      {"AND,(),P", "AND rule: empty payload"},
      {"AND,( ),P", "AND rule: empty payload"},
      {"AND,(()),P", "invalid rule: "},
      {"AND,((DOMAIN,a.com)\t(DOMAIN,b.com)),P", "AND rule: expected '(' starting a group, got '\t'"},
      {"OR,DOMAIN,P", "OR rule: expected '(' after rule type, got: DOMAIN,P"},
      {"AND,((FOO,a.com)),P", "unknown rule type: FOO"},
      {"GEOIP,CN,DIRECT", "GEOIP rule requires a GeoIP database, but none is configured"},
      {"SRC-GEOIP,,DIRECT", "SRC-GEOIP rule requires a GeoIP database, but none is configured"},
      {"IP-ASN,AS13335,P", "IP-ASN" + asn_tail},
      {"SRC-IP-ASN,1,P", "SRC-IP-ASN" + asn_tail},
      {"GEOSITE,@cn,P", "GEOSITE rule requires a category name"},
      {"IP-CIDR,10.0.0.1,P", "invalid CIDR: invalid IP address syntax"},
      {"IP-CIDR,10.0.0.1/33,P", "invalid CIDR: invalid IP address syntax"},
      {"IP-SUFFIX,x/8,P",
       "invalid IP-SUFFIX: expected addr/prefix_len where prefix_len \u2264 32 (IPv4) or 128 (IPv6): x/8 (invalid IP "
       "address syntax)"},
      {"DST-PORT,100-10,P", "invalid port range 100-10: start must be <= end"},
      {"DST-PORT,abc,P", "invalid port: invalid digit found in string"},
      {"IN-PORT,7890-x,P", "invalid IN-PORT range end 'x': invalid digit found in string"},
      {"DST-PORT,/,P", "invalid port: empty range list"},
      {"DSCP,64,P", "invalid DSCP value 64: must be 0\u201363 (6 bits)"},
      {"DSCP,256,P", "invalid DSCP value '256': number too large to fit in target type"},
      {"NETWORK,icmp,P", "unknown network: icmp"},
      {"UID,-1,P", "invalid UID value '-1': invalid digit found in string"},
      {"PROCESS-PATH,\xff*,P", "invalid PROCESS-PATH glob '\xff*': "},
  };
  for (const auto& c : table) {
    auto r = parse_rule(c.line, {});
    ASSERT_FALSE(r.has_value()) << c.line;
    // The PROCESS-PATH row pins only the start of its message. Testing the ": " ending alone would
    // not do, because the "AND,(()),P" row ends the same way and must still be compared in full.
    if (c.error.ends_with(": ") && std::string_view(c.line).starts_with("PROCESS-PATH")) {
      // rfind with position 0 can only find the text at the very start, so a result of 0 means
      // "begins with".
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.line;
    }
  }
  // The message repeats the value in upper case, so "socks4" is reported as 'SOCKS4'. Only the
  // beginning and the final parenthesis are checked, which leaves the text between them free to
  // change.
  auto t = parse_rule("IN-TYPE,socks4,P", {});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().rfind("unknown IN-TYPE value 'SOCKS4'; expected HTTP, HTTPS, SOCKS5, TPROXY, or INNER (Class A "
                            "per ADR-0002, ",
                            0),
            0u);
  EXPECT_EQ(t.error().back(), ')');
  EXPECT_EQ(parse_rule("DOMAIN-REGEX,(,P", {}).error().rfind("invalid regex: ", 0), 0u);
  EXPECT_EQ(parse_rule("PROCESS-NAME-REGEX,(,P", {}).error().rfind("invalid process-name regex: ", 0), 0u);
  EXPECT_EQ(parse_rule("PROCESS-NAME-WILDCARD,\xff,P", {}).error().rfind("invalid process-name wildcard: ", 0), 0u);

  ParserContext ctx;
  // An index with nothing loaded is enough to get past the database check, so parsing now reaches
  // the payload. The same line fails in the table above with the missing-database message.
  ctx.asn = std::make_shared<AsnIndex>();
  EXPECT_EQ(parse_rule("IP-ASN,AS13335,P", ctx).error(), "invalid IP-ASN value 'AS13335': invalid digit found in string");
  // Surrounding blanks and a leading plus sign are accepted, but the "AS" prefix is not.
  EXPECT_EQ(*parse_asn_payload(" +13335 "), 13335u);
  EXPECT_EQ(parse_asn_payload("").error(), "invalid IP-ASN value '': cannot parse integer from empty string");
}

TEST(RuleParser, LogicInnerRules) {
  auto r = parse_rule("AND,((DOMAIN,a.com),(NETWORK,udp)),REJECT", {});
  ASSERT_TRUE(r.has_value());
  // The typed pointer refers to the rule held by r, so it may be used only while r is alive. It is
  // null when the rule is of another type.
  const auto* a = (*r)->as_any<AndRule>();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->rules().size(), 2u);
  // Inner rules are written without an adapter, so the parser gives them this fixed one; a match
  // reports the outer adapter, REJECT.
  EXPECT_EQ(a->rules()[0]->adapter(), kLogicInnerAdapter);
  EXPECT_EQ(a->rules()[1]->rule_type(), RuleType::Network);

  Metadata m;
  m.host = "a.com";
  m.network = Network::Udp;
  EXPECT_TRUE((*r)->match_metadata(m, nullptr));
  EXPECT_EQ((*r)->match_and_resolve(m, nullptr), std::optional<std::string_view>("REJECT"));
  // Tcp stays set for the checks that follow: with host a.com the OR rule can match only through
  // its NETWORK branch.
  m.network = Network::Tcp;
  EXPECT_FALSE((*r)->match_metadata(m, nullptr));

  auto o = parse_rule("OR,((DOMAIN,x.com),(NETWORK,tcp)),P", {});
  EXPECT_TRUE((*o)->match_metadata(m, nullptr));
  auto n = parse_rule("NOT,((DOMAIN,a.com)),P", {});
  EXPECT_FALSE((*n)->match_metadata(m, nullptr));
  m.host = "b.com";
  EXPECT_TRUE((*n)->match_metadata(m, nullptr));
  EXPECT_EQ((*n)->match_and_resolve(m, nullptr), std::optional<std::string_view>("P"));

  // Nested NOT inside OR inside AND.
  auto deep = parse_rule("AND,((OR,((NOT,((DOMAIN,a.com))),(DOMAIN,c.com))),(DST-PORT,443)),P", {});
  ASSERT_TRUE(deep.has_value()) << deep.error();
  // The host is still b.com, so NOT is true, which makes the OR true, and port 443 completes the
  // AND. Switching the host to a.com makes NOT false, and DOMAIN,c.com cannot rescue the OR.
  m.destination_port = 443;
  EXPECT_TRUE((*deep)->match_metadata(m, nullptr));
  m.host = "a.com";
  EXPECT_FALSE((*deep)->match_metadata(m, nullptr));

  // The direct entry point takes the type name apart from the rest of the line, and the rest may
  // start with a blank.
  auto direct = parse_logic_rule("OR", " ((DOMAIN,a.com)),P", {});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ((*direct)->rule_type(), RuleType::Or);
}

// Wraps one DOMAIN rule in the given number of NOTs, so nested(2) yields
// "NOT,((NOT,((DOMAIN,a.com)))),P". Each level opens two parentheses and needs two closing ones.
std::string nested(std::size_t levels) {
  std::string line;
  for (std::size_t i = 0; i < levels; ++i) line += "NOT,((";
  line += "DOMAIN,a.com";
  for (std::size_t i = 0; i < levels; ++i) line += "))";
  return line + ",P";
}

TEST(RuleParser, LogicDepthLimit) {
  // Exactly the limit must still parse; one level more is the first depth refused.
  auto ok = parse_rule(nested(kMaxLogicDepth), {});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  Metadata m;
  m.host = "a.com";
  EXPECT_TRUE((*ok)->match_metadata(m, nullptr));  // an even number of NOTs
  auto too_deep = parse_rule(nested(kMaxLogicDepth + 1), {});
  ASSERT_FALSE(too_deep.has_value());
  // The number is spelled out, so changing kMaxLogicDepth means editing this text too, and an odd
  // limit would turn the match result above around.
  EXPECT_EQ(too_deep.error(), "NOT rule: nested deeper than 32 logic levels");
  // Far deeper input is refused the same way, without exhausting the stack.
  auto huge = parse_rule(nested(20000), {});
  EXPECT_FALSE(huge.has_value());
}

}  // namespace
}  // namespace quarn
