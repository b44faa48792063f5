/*
 * Pins the texts and numbers of the enums, and the value behaviour of Metadata and ShortStr. The
 * enum tests turn a loop index into an enumerator and compare its text with a hand-written table,
 * so a table's order is the enum's numeric order. The Metadata tests fill a record field by field
 * and check its printed form or the reduced copy from pure(). Where a long string should be shared
 * and not copied, shares_storage_with() tells the two apart, since the text is equal either way.
 */
#include <gtest/gtest.h>

#include "common/metadata.h"
#include "common/rule.h"

namespace quarn {
namespace {

TEST(Enums, InboundTypeTexts) {
  // Entry i is the text of the enumerator with value i: 0 is Http and 11 is Inner. An enumerator
  // inserted in the middle shifts the rest, so enum and table change together.
  const char* names[] = {"Http",  "Https",  "Socks4", "Socks5", "Vless",     "Redir",
                         "TProxy", "Trojan", "Tunnel", "Tuic",  "Hysteria2", "Inner"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(to_string(InboundType(i)), names[i]);
}

TEST(Enums, AdapterTypeTexts) {
  const char* names[] = {"Direct", "Reject", "RejectDrop", "Selector", "Fallback", "URLTest",   "LoadBalance",
                         "Relay",  "Socks5", "Http",       "Vless",    "Trojan",   "Tuic",      "WireGuard",
                         "Hysteria2", "Naive", "AnyTLS",   "Sudoku",   "Tailscale"};
  // The bound is written by hand: a twentieth name in the table goes unchecked until it grows too.
  for (int i = 0; i < 19; ++i) EXPECT_EQ(to_string(AdapterType(i)), names[i]);
}

TEST(Enums, SmallEnumTexts) {
  EXPECT_EQ(to_string(Network::Tcp), "tcp");
  EXPECT_EQ(to_string(Network::Udp), "udp");
  EXPECT_EQ(debug_name(Network::Tcp), "Tcp");
  EXPECT_EQ(debug_name(Network::Udp), "Udp");
  EXPECT_EQ(to_string(DnsMode::Normal), "normal");
  EXPECT_EQ(to_string(DnsMode::Mapping), "mapping");
  EXPECT_EQ(to_string(DnsMode::FakeIp), "fake-ip");
  EXPECT_EQ(to_string(TunnelMode::Global), "global");
  EXPECT_EQ(to_string(TunnelMode::Rule), "rule");
  EXPECT_EQ(to_string(TunnelMode::Direct), "direct");
  // The numbers are pinned apart from the texts, so reordering the modes fails here even if each
  // keeps its name.
  EXPECT_EQ(int(TunnelMode::Global), 0);
  EXPECT_EQ(int(TunnelMode::Rule), 1);
  EXPECT_EQ(int(TunnelMode::Direct), 2);
}

TEST(Enums, RuleTypeNamesRoundTrip) {
  const char* names[] = {"DOMAIN",       "DOMAIN-SUFFIX",      "DOMAIN-KEYWORD",        "DOMAIN-REGEX",
                         "GEOSITE",      "GEOIP",              "SRC-GEOIP",             "IP-CIDR",
                         "SRC-IP-CIDR",  "SRC-PORT",           "DST-PORT",              "IN-PORT",
                         "DSCP",         "PROCESS-NAME",       "PROCESS-NAME-REGEX",    "PROCESS-NAME-WILDCARD",
                         "PROCESS-PATH", "NETWORK",            "UID",                   "MATCH",
                         "RULE-SET",     "AND",                "OR",                    "NOT",
                         "DOMAIN-WILDCARD", "IP-SUFFIX",       "IP-ASN",                "SUB-RULE",
                         "IN-NAME",      "IN-TYPE",            "IN-USER"};
  for (int i = 0; i < 31; ++i) {
    EXPECT_EQ(to_string(RuleType(i)), names[i]);
    // The way back must give the same value: 7 prints IP-CIDR, and IP-CIDR parses to 7.
    EXPECT_EQ(parse_rule_type(names[i]), RuleType(i));
  }
  // Rule names are case-sensitive, unlike the tunnel modes below.
  EXPECT_FALSE(parse_rule_type("domain").has_value());
}

TEST(TunnelModeParse, AcceptsAnyCaseRejectsOthers) {
  // The second text is the mode's name or the whole error. The input is neither trimmed nor
  // changed in the error, so " rule" leaves two spaces after the colon.
  const std::pair<std::string, std::string> cases[] = {
      {"RULE", "rule"},       {"Global", "global"}, {"direct", "direct"},
      {"Rules", "unknown tunnel mode: Rules"},
      {" rule", "unknown tunnel mode:  rule"},
      {"", "unknown tunnel mode: "},
  };
  for (const auto& [in, out] : cases) {
    auto r = parse_tunnel_mode(in);
    EXPECT_EQ(r ? std::string(to_string(*r)) : r.error(), out) << in;
  }
}

TEST(Metadata, LowerHost) {
  EXPECT_EQ(Metadata::lower_host("Example.COM"), "example.com");
  EXPECT_EQ(Metadata::lower_host("example.com"), "example.com");
  // C3 84 is one UTF-8 capital letter and stays as it is. The literal is split because B is a hex
  // digit and would be read as part of the escape.
  EXPECT_EQ(Metadata::lower_host("\xC3\x84" "B"), "\xC3\x84" "b");  // only ASCII letters are lowered
  ShortStr long_host = Metadata::lower_host("a-rather-long-host-name.example.com");
  ShortStr copy = long_host;
  EXPECT_TRUE(copy.shares_storage_with(long_host));
}

TEST(Metadata, DisplayForms) {
  Metadata m;
  m.host = "example.com";
  m.source_ip = IpAddr::v4(10, 0, 0, 2);
  m.source_port = 50000;
  m.destination_port = 443;
  // With a host set, a colon follows the source port; the cases without a host have none.
  EXPECT_EQ(m.to_string(), "10.0.0.2:50000: --> example.com:443 (tcp)");

  Metadata u;
  u.network = Network::Udp;
  u.source_ip = IpAddr::v4(10, 0, 0, 2);
  u.source_port = 5353;
  u.destination_ip = IpAddr::parse("2001:db8::1");
  u.destination_port = 443;
  EXPECT_EQ(u.to_string(), "10.0.0.2:5353 --> 2001:db8::1:443 (udp)");

  // Unset addresses print as nothing while the ports stay, so source port 0 and the default
  // network, tcp, show up.
  Metadata none;
  none.destination_port = 443;
  EXPECT_EQ(none.to_string(), ":0 --> :443 (tcp)");

  Metadata v6src;
  v6src.source_ip = IpAddr::parse("::1");
  v6src.source_port = 7;
  v6src.host = "a.b";
  v6src.destination_port = 80;
  EXPECT_EQ(v6src.to_string(), "[::1]:7: --> a.b:80 (tcp)");
}

TEST(Metadata, AddrDisplayForms) {
  EXPECT_EQ((AddrDisplay{"h", 80, std::nullopt}.to_string()), "h:80");
  EXPECT_EQ((AddrDisplay{"", 80, IpAddr::parse("2001:db8::1")}.to_string()), "[2001:db8::1]:80");
  EXPECT_EQ((AddrDisplay{"", 80, IpAddr::v4(1, 2, 3, 4)}.to_string()), "1.2.3.4:80");
  EXPECT_EQ((AddrDisplay{"", 80, std::nullopt}.to_string()), ":80");
}

TEST(Metadata, PureKeepsIdentityAndDropsTransientFields) {
  // The fields checked below all get a value first, so an empty one in the copy means pure()
  // dropped it.
  Metadata m;
  m.network = Network::Udp;
  m.type = InboundType::Socks5;
  m.source_ip = IpAddr::v4(1, 1, 1, 1);
  m.source_port = 1;
  m.destination_ip = IpAddr::v4(2, 2, 2, 2);
  m.destination_port = 2;
  m.host = "a-host-name-longer-than-inline.example";
  m.dns_mode = DnsMode::FakeIp;
  m.process = "curl";
  m.process_path = "/usr/bin/curl";
  m.responsible_path = "/Applications/X.app";
  m.uid = 501;
  m.dscp = 46;
  m.source_geo_ip = {"CN"};
  m.destination_geo_ip = {"US"};
  m.sniff_host = "sniffed.example";
  m.inbound_name = "mixed";
  m.inbound_port = 7890;
  m.inbound_user = ShortStr("alice");
  m.special_proxy = "p";
  m.inbound_local_addr = SocketAddr(IpAddr::v4(127, 0, 0, 1), 7890);
  m.dial_ip = IpAddr::v4(3, 3, 3, 3);

  Metadata p = m.pure();
  EXPECT_EQ(p.network, Network::Udp);
  EXPECT_EQ(p.type, InboundType::Socks5);
  EXPECT_EQ(p.source_ip, m.source_ip);
  EXPECT_EQ(p.source_port, 1);
  EXPECT_EQ(p.destination_ip, m.destination_ip);
  EXPECT_EQ(p.destination_port, 2);
  EXPECT_TRUE(p.host.shares_storage_with(m.host));
  EXPECT_EQ(p.dns_mode, DnsMode::FakeIp);
  EXPECT_EQ(p.process, "curl");
  EXPECT_EQ(p.process_path, "/usr/bin/curl");
  EXPECT_EQ(p.uid, 501u);
  EXPECT_EQ(p.sniff_host, "sniffed.example");

  // From here on, what the copy must not carry: optionals are unset, not zero, and the inbound
  // port falls back to 0.
  EXPECT_TRUE(p.responsible_path.empty());
  EXPECT_FALSE(p.dscp.has_value());
  EXPECT_TRUE(p.source_geo_ip.empty());
  EXPECT_TRUE(p.destination_geo_ip.empty());
  EXPECT_TRUE(p.inbound_name.empty());
  EXPECT_EQ(p.inbound_port, 0);
  EXPECT_FALSE(p.inbound_user.has_value());
  EXPECT_TRUE(p.special_proxy.empty());
  EXPECT_FALSE(p.inbound_local_addr.has_value());
  EXPECT_FALSE(p.dial_ip.has_value());
}

TEST(ShortStr, InlineHeapCopyMove) {
  ShortStr empty;
  EXPECT_TRUE(empty.empty());
  ShortStr small("0123456789012345678901");  // 22 bytes: inline
  ShortStr big("01234567890123456789012");   // 23 bytes: heap
  EXPECT_EQ(small.size(), 22u);
  EXPECT_EQ(big.size(), 23u);
  ShortStr small2 = small;
  EXPECT_FALSE(small2.shares_storage_with(small));
  ShortStr big2 = big;
  EXPECT_TRUE(big2.shares_storage_with(big));
  ShortStr moved = std::move(big2);
  EXPECT_EQ(moved, big);
  EXPECT_TRUE(big2.empty());  // NOLINT: moved-from is empty by contract
  // The block moved out of big2 is still shared with big; taking an inline value must let go of it
  // without touching big, which is hashed below.
  moved = small;
  EXPECT_EQ(moved, "0123456789012345678901");
  moved = moved;  // self-assignment keeps the value
  EXPECT_EQ(moved.size(), 22u);
  // Equal to the hash of a plain view of the same bytes, so either form of a key hashes alike.
  EXPECT_EQ(std::hash<ShortStr>{}(big), std::hash<std::string_view>{}(big.view()));
}

}  // namespace
}  // namespace quarn
