/*
 * Checks the text forms, comparisons and matching of IpAddr, SocketAddr and IpNet. Good input is
 * parsed and printed again, which pins one canonical text per address, and bad input must give no
 * value instead of a best guess. An IPv4 address and its IPv4-mapped IPv6 form are kept apart:
 * they compare unequal, and an IPv4 network doesn't contain the mapped form.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "common/net.h"

namespace quarn {
namespace {

TEST(IpAddr, ParseAndPrint) {
  // Printing shortens the longest run of zero groups: with a run of two and a later run of three,
  // the three collapse. On a tie the first run wins, and a lone zero group stays.
  const std::pair<std::string, std::string> ok[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0"},
      {"fe80:0:0:1:0:0:0:0", "fe80:0:0:1::"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
  };
  for (const auto& [in, out] : ok) {
    auto a = IpAddr::parse(in);
    ASSERT_TRUE(a.has_value()) << in;
    EXPECT_EQ(a->to_string(), out) << in;
  }
  // Leading zeros, spaces, brackets and zone names are refused too, not just malformed numbers.
  const char* bad[] = {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4 ", "[::1]",
                       "fe80::1%eth0", "1..2.3", "a.b.c.d", "::g", "1.2.3.-4", "1:2:3:4:5:6:7:8:9"};
  for (const char* in : bad) EXPECT_FALSE(IpAddr::parse(in).has_value()) << in;
}

TEST(IpAddr, Classification) {
  EXPECT_TRUE(IpAddr::v4(127, 0, 0, 1).is_loopback());
  EXPECT_TRUE(IpAddr::v4(127, 255, 0, 9).is_loopback());
  EXPECT_FALSE(IpAddr::v4(128, 0, 0, 1).is_loopback());
  EXPECT_TRUE(IpAddr::parse("::1")->is_loopback());
  EXPECT_FALSE(IpAddr::parse("::ffff:127.0.0.1")->is_loopback());
  EXPECT_TRUE(IpAddr::unspecified(IpAddr::Family::V6).is_unspecified());
  EXPECT_EQ(IpAddr::parse("::ffff:10.1.2.3")->to_v4_mapped(), IpAddr::v4(10, 1, 2, 3));
  EXPECT_NE(IpAddr::v4(1, 2, 3, 4), *IpAddr::parse("::ffff:1.2.3.4"));
  EXPECT_EQ(IpAddr::v4_from_u32(0x01020304), IpAddr::v4(1, 2, 3, 4));
}

TEST(SocketAddr, TextForms) {
  EXPECT_EQ(SocketAddr(IpAddr::v4(1, 2, 3, 4), 80).to_string(), "1.2.3.4:80");
  EXPECT_EQ(SocketAddr(*IpAddr::parse("::1"), 443).to_string(), "[::1]:443");
  EXPECT_EQ(SocketAddr::parse("0.0.0.0:0")->to_string(), "0.0.0.0:0");
  EXPECT_EQ(SocketAddr::parse("[::]:0")->to_string(), "[::]:0");
  EXPECT_EQ(SocketAddr::parse("[2001:db8::1]:65535")->port(), 65535);
  // The port is required and at most 65535. An IPv6 address needs brackets, as its last group
  // could otherwise be taken for the port. Host names aren't resolved.
  const char* bad[] = {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "::1:80", "[::1]80", "[::1]:x", "host:80"};
  for (const char* in : bad) EXPECT_FALSE(SocketAddr::parse(in).has_value()) << in;
}

TEST(SocketAddr, SockaddrRoundTrip) {
  for (const char* text : {"1.2.3.4:80", "[2001:db8::5]:8443"}) {
    auto a = *SocketAddr::parse(text);
    // sockaddr_storage is big enough for either family; the way back has to read the family from
    // the bytes.
    sockaddr_storage ss;
    a.to_sockaddr(ss);
    auto b = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, a);
  }
}

TEST(IpNet, ContainsOnlyItsOwnFamily) {
  auto net = *IpNet::parse("192.168.1.0/24");
  EXPECT_TRUE(net.contains(IpAddr::v4(192, 168, 1, 10)));
  EXPECT_FALSE(net.contains(IpAddr::v4(192, 168, 2, 10)));
  EXPECT_FALSE(net.contains(*IpAddr::parse("::ffff:192.168.1.10")));
  auto host = *IpNet::parse("::1/128");
  EXPECT_TRUE(host.contains(*IpAddr::parse("::1")));
  EXPECT_FALSE(host.contains(*IpAddr::parse("::2")));
  auto all = *IpNet::parse("0.0.0.0/0");
  EXPECT_TRUE(all.contains(IpAddr::v4(8, 8, 8, 8)));
  // A prefix that ends inside a byte: /9 fixes the top bit of the second byte, clear in 127 and
  // set in 128.
  EXPECT_TRUE(IpNet::parse("10.0.0.0/9")->contains(IpAddr::v4(10, 127, 0, 1)));
  EXPECT_FALSE(IpNet::parse("10.0.0.0/9")->contains(IpAddr::v4(10, 128, 0, 1)));
  EXPECT_FALSE(IpNet::parse("10.0.0.0/33").has_value());
  EXPECT_FALSE(IpNet::parse("10.0.0.0/").has_value());
  EXPECT_EQ(IpNet::parse("10.0.0.1")->prefix_len(), 32);
}

}  // namespace
}  // namespace quarn
