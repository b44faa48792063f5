// The nameserver URL grammar: accepted forms with their parsed fields and
// display texts, and every failure with its exact error text.

#include "dns/nameserver_url.h"

#include <gtest/gtest.h>

namespace quarn::dns {
namespace {

struct Accepted {
  std::string input;
  std::string display;  // NameServerUrl::to_string
  bool host_is_ip = false;
  std::optional<std::string> proxy = std::nullopt;
  bool disable_ipv6 = false;
};

TEST(NameServerUrl, AcceptedForms) {
  const std::vector<Accepted> table = {
      {"  udp://192.0.2.1  ", "udp://192.0.2.1:53", true},
      {"192.0.2.1:5353", "udp://192.0.2.1:5353", true},
      {"[2001:db8::1]:5353", "udp://2001:db8::1:5353", true},
      {"[192.0.2.1]", "udp://192.0.2.1:53", true},
      {"SYSTEM", "system"},
      {"system", "system"},
      {"system://", "system"},
      {"tls://192.0.2.1", "tls://192.0.2.1:853#192.0.2.1", true},
      {"tls://dns.example:8853", "tls://dns.example:8853#dns.example"},
      {"tcp://dns.example", "tcp://dns.example:53"},
      {"https://dns.example", "https://dns.example:443/dns-query#dns.example"},
      {"https://dns.example/", "https://dns.example:443/#dns.example"},
      {"https://[2001:db8::2]:8443/q/a", "https://2001:db8::2:8443/q/a#2001:db8::2", true},
      {"[::1]:+53", "udp://::1:53", true},
      {"udp://192.0.2.1:00053", "udp://192.0.2.1:53", true},
      // A bare IPv6 address is an address, never host plus port.
      {"2001:db8::1", "udp://2001:db8::1:53", true},
      {"2001:db8::abcd", "udp://2001:db8::abcd:53", true},
      {"tcp://::1", "tcp://::1:53", true},
      {"01.2.3.4", "udp://01.2.3.4:53", false},
      {"1.2.3.256", "udp://1.2.3.256:53", false},
      {"Dns.Example.", "udp://Dns.Example.:53", false},
      {"rcode:// refused ", "rcode://refused"},
      {"rcode://success", "rcode://success"},
      {"192.0.2.1#a", "udp://192.0.2.1:53", true, "a"},
      {"192.0.2.1#a&b", "udp://192.0.2.1:53", true, "b"},
      {"192.0.2.1#a&DISABLE-IPV6=TRUE", "udp://192.0.2.1:53", true, "a", true},
      {"192.0.2.1#disable-ipv6=false", "udp://192.0.2.1:53", true},
      {"192.0.2.1#&&x=y&", "udp://192.0.2.1:53", true},
      {"192.0.2.1#my%20proxy", "udp://192.0.2.1:53", true, "my proxy"},
      {"192.0.2.1#%E4%BB%A3%e7%90%86", "udp://192.0.2.1:53", true, "\xE4\xBB\xA3\xE7\x90\x86"},
      {"\xE3\x80\x80udp://192.0.2.1\xC2\xA0", "udp://192.0.2.1:53", true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.input);
    auto e = NameServerEntry::parse(row.input);
    ASSERT_TRUE(e.has_value()) << e.error().to_string();
    EXPECT_EQ(e->url.to_string(), row.display);
    if (e->url.kind != NameServerKind::System && e->url.kind != NameServerKind::RCode) {
      EXPECT_EQ(e->url.host.is_ip(), row.host_is_ip);
    }
    EXPECT_EQ(e->proxy_name, row.proxy);
    EXPECT_EQ(e->disable_ipv6, row.disable_ipv6);
  }
}

TEST(NameServerUrl, Fields) {
  auto e = NameServerEntry::parse("https://dns.example:8443/dns-query?token=secret");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->url.kind, NameServerKind::Https);
  EXPECT_EQ(e->url.port, 8443);
  EXPECT_EQ(e->url.path, "/dns-query?token=secret");  // kept verbatim for the request
  EXPECT_EQ(e->url.server_name, "dns.example");
  // ... but never shown in logs.
  EXPECT_EQ(e->url.to_string(), "https://dns.example:8443/dns-query#dns.example");

  auto r = NameServerEntry::parse("rcode://refused");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->url.kind, NameServerKind::RCode);
  EXPECT_EQ(r->url.rcode, Rcode::Refused);
  EXPECT_EQ(r->url.rcode_name, "refused");

  auto v6 = NameServerEntry::parse("2001:db8::1");
  ASSERT_TRUE(v6.has_value());
  ASSERT_NE(v6->url.host.ip(), nullptr);
  EXPECT_EQ(*v6->url.host.ip(), *IpAddr::parse("2001:db8::1"));
  EXPECT_EQ(v6->url.port, 53);
}

TEST(NameServerUrl, DohPathForLog) {
  EXPECT_EQ(doh_path_for_log("/dns-query"), "/dns-query");
  EXPECT_EQ(doh_path_for_log("/"), "/");
  EXPECT_EQ(doh_path_for_log("/dns-query?token=abc"), "/dns-query");
  EXPECT_EQ(doh_path_for_log("/resolve#frag"), "/resolve");
  EXPECT_EQ(doh_path_for_log("/abc123"), "/***");
  EXPECT_EQ(doh_path_for_log("/dns-query/Xy9_z-0"), "/dns-query/***");
}

struct Rejected {
  std::string input;
  std::string text;   // display text
  std::string debug;  // debug form
};

TEST(NameServerUrl, RejectedForms) {
  const std::string quic =
      "nameserver uses the 'quic' scheme which is not yet supported; tracked as roadmap M1.E-6 / M2. Use "
      "'tls://' or 'https://' for now.";
  const std::vector<Rejected> table = {
      {"", "nameserver string is empty", "EmptyInput"},
      {"   ", "nameserver string is empty", "EmptyInput"},
      {"#proxy", "nameserver string is empty", "EmptyInput"},
      {"quic://dns.example", quic, "QuicNotSupported"},
      {"System://", "nameserver uses unsupported scheme 'System'", "UnsupportedScheme(\"System\")"},
      {"system://x", "nameserver uses unsupported scheme 'system'", "UnsupportedScheme(\"system\")"},
      {"HTTPS://dns.example", "nameserver uses unsupported scheme 'HTTPS'", "UnsupportedScheme(\"HTTPS\")"},
      {"://x", "nameserver uses unsupported scheme ''", "UnsupportedScheme(\"\")"},
      {"sctp://x", "nameserver uses unsupported scheme 'sctp'", "UnsupportedScheme(\"sctp\")"},
      {"abcdefghijklmnopqrstu://x", "invalid host in nameserver: 'abcdefghijklmnopqrstu://x'",
       "InvalidHost(\"abcdefghijklmnopqrstu://x\")"},
      {"a_b://x", "invalid host in nameserver: 'a_b://x'", "InvalidHost(\"a_b://x\")"},
      {"udp://192.0.2.1:0", "invalid port in nameserver: '0'", "InvalidPort(\"0\")"},
      {"udp://192.0.2.1:65536", "invalid port in nameserver: '65536'", "InvalidPort(\"65536\")"},
      {"udp://192.0.2.1:99999999999", "invalid port in nameserver: '99999999999'", "InvalidPort(\"99999999999\")"},
      {"udp://192.0.2.1:", "invalid port in nameserver: ''", "InvalidPort(\"\")"},
      {"[::1]:+", "invalid port in nameserver: '+'", "InvalidPort(\"+\")"},
      {"[::1]:-53", "invalid port in nameserver: '-53'", "InvalidPort(\"-53\")"},
      {"udp://", "invalid host in nameserver: ''", "InvalidHost(\"\")"},
      {"udp://a b", "invalid host in nameserver: 'a b'", "InvalidHost(\"a b\")"},
      {"tcp://a/b:53", "invalid host in nameserver: 'a/b'", "InvalidHost(\"a/b\")"},
      {"[2001:db8::1", "invalid host in nameserver: '[2001:db8::1'", "InvalidHost(\"[2001:db8::1\")"},
      {"[2001:db8::1]x", "invalid host in nameserver: '[2001:db8::1]x'", "InvalidHost(\"[2001:db8::1]x\")"},
      {"[dns.example]", "invalid host in nameserver: '[dns.example]'", "InvalidHost(\"[dns.example]\")"},
      {"[fe80::1%eth0]", "invalid host in nameserver: '[fe80::1%eth0]'", "InvalidHost(\"[fe80::1%eth0]\")"},
      {"192.0.2.1#", "invalid host in nameserver: '192.0.2.1#'", "InvalidHost(\"192.0.2.1#\")"},
      {" 192.0.2.1#a%2 ", "invalid host in nameserver: '192.0.2.1#a%2'", "InvalidHost(\"192.0.2.1#a%2\")"},
      {"192.0.2.1#a%zz", "invalid host in nameserver: '192.0.2.1#a%zz'", "InvalidHost(\"192.0.2.1#a%zz\")"},
      {"192.0.2.1#%ff", "invalid host in nameserver: '192.0.2.1#%ff'", "InvalidHost(\"192.0.2.1#%ff\")"},
      {"rcode://Refused", "unsupported rcode nameserver type 'Refused'", "UnsupportedRCode(\"Refused\")"},
      {"rcode://  ", "unsupported rcode nameserver type ''", "UnsupportedRCode(\"\")"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.input);
    auto e = NameServerEntry::parse(row.input);
    ASSERT_FALSE(e.has_value()) << e->url.to_string();
    EXPECT_EQ(e.error().to_string(), row.text);
    EXPECT_EQ(e.error().debug_string(), row.debug);
  }
}

TEST(NameServerUrl, Helpers) {
  EXPECT_EQ(*parse_port("+00080"), 80);
  EXPECT_FALSE(parse_port(" 80").has_value());
  EXPECT_EQ(parse_host_port("host:8080", 1)->port, 8080);
  EXPECT_EQ(*parse_host_port("host:8080", 1)->host.name(), "host");
  EXPECT_EQ(parse_host_port("host:http", 7)->port, 7);  // not all digits: the whole text is the host
  EXPECT_EQ(*parse_host_port("host:http", 7)->host.name(), "host:http");
  EXPECT_EQ(parse_host_or_ip("").error().kind(), NameServerParseError::Kind::InvalidHost);
  EXPECT_EQ(parse_rcode("name_error")->rcode, Rcode::NXDomain);
}

}  // namespace
}  // namespace quarn::dns
