/*
 * Feeds lists of networks to IpRangeSet and checks the merged intervals, the lookups and the
 * conversion back to networks. A set belongs to one address family: networks of the other family
 * are left out, and its addresses are not members. Expected networks are compared as text and in
 * order, so a test pins both the merging and the split into prefixes.
 */
#include "rules/ip_ranges.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarn {
namespace {

// Dereferences the parse result unchecked, so the literal must be a valid network.
IpNet net(std::string_view text) { return *IpNet::parse(text); }
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

std::vector<std::string> texts(const std::vector<IpNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.to_string());
  return out;
}

TEST(IpRangeSet, EmptySetsAreSharedPerFamily) {
  const auto& a = IpRangeSet::empty_set(IpAddr::Family::V4);
  const auto& b = IpRangeSet::empty_set(IpAddr::Family::V4);
  const auto& c = IpRangeSet::empty_set(IpAddr::Family::V6);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_TRUE(a->empty());
  EXPECT_EQ(c->family(), IpAddr::Family::V6);
  EXPECT_FALSE(a->contains(ip("1.2.3.4")));
  IpRangeSetBuilder builder(IpAddr::Family::V6);
  // A builder that received no network hands out the shared empty set of its family, not a new
  // object.
  EXPECT_EQ(builder.build().get(), c.get());
  const std::vector<IpNet> none;
  EXPECT_EQ(IpRangeSet::from_networks(IpAddr::Family::V4, none).get(), a.get());
}

TEST(IpRangeSet, MergesOverlappingAndAdjacentNetworks) {
  const std::vector<IpNet> nets = {net("10.0.1.0/24"), net("10.0.0.0/24"), net("10.0.0.128/25"),
                                   net("192.168.1.7/24"), net("::1/128")};
  const auto set = IpRangeSet::from_networks(IpAddr::Family::V4, nets);
  EXPECT_EQ(set->interval_count(), 2u);
  EXPECT_EQ(texts(set->to_networks()), (std::vector<std::string>{"10.0.0.0/23", "192.168.1.0/24"}));
  EXPECT_TRUE(set->contains(ip("10.0.0.0")));
  EXPECT_TRUE(set->contains(ip("10.0.1.255")));
  EXPECT_FALSE(set->contains(ip("10.0.2.0")));
  EXPECT_FALSE(set->contains(ip("9.255.255.255")));
  EXPECT_TRUE(set->contains(ip("192.168.1.200")));  // host bits of 192.168.1.7/24 cleared
  EXPECT_FALSE(set->contains(ip("::1")));           // other family
  EXPECT_FALSE(set->contains(ip("::ffff:10.0.0.1")));
}

TEST(IpRangeSet, Ipv6AndWholeSpaces) {
  const std::vector<IpNet> v6 = {net("2001:db8::/32"), net("2001:db9::/32"), net("fe80::1/64")};
  const auto set = IpRangeSet::from_networks(IpAddr::Family::V6, v6);
  EXPECT_EQ(texts(set->to_networks()), (std::vector<std::string>{"2001:db8::/31", "fe80::/64"}));
  EXPECT_TRUE(set->contains(ip("2001:db9:ffff::1")));
  EXPECT_FALSE(set->contains(ip("2001:dba::")));
  EXPECT_TRUE(set->contains(ip("fe80::abcd")));
  EXPECT_FALSE(set->contains(ip("10.0.0.1")));

  const std::vector<IpNet> all6 = {net("::/0"), net("::1/128")};
  const auto whole6 = IpRangeSet::from_networks(IpAddr::Family::V6, all6);
  EXPECT_EQ(texts(whole6->to_networks()), (std::vector<std::string>{"::/0"}));
  EXPECT_TRUE(whole6->contains(ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_TRUE(whole6->contains(ip("::")));

  const std::vector<IpNet> all4 = {net("0.0.0.0/1"), net("128.0.0.0/1")};
  const auto whole4 = IpRangeSet::from_networks(IpAddr::Family::V4, all4);
  EXPECT_EQ(texts(whole4->to_networks()), (std::vector<std::string>{"0.0.0.0/0"}));
  EXPECT_TRUE(whole4->contains(ip("255.255.255.255")));
}

TEST(IpRangeSet, ToNetworksSplitsUnalignedRuns) {
  // 10.0.0.1/32 .. 10.0.0.6/32 merge into one run that needs four networks.
  std::vector<IpNet> nets;
  for (int i = 1; i <= 6; ++i) nets.push_back(*IpNet::make(IpAddr::v4(10, 0, 0, static_cast<std::uint8_t>(i)), 32));
  const auto set = IpRangeSet::from_networks(IpAddr::Family::V4, nets);
  EXPECT_EQ(set->interval_count(), 1u);
  // Address 1 is odd and stands alone, 2-3 and 4-5 pair up, and 6 is left over because a /30 at 4
  // would reach 7.
  EXPECT_EQ(texts(set->to_networks()),
            (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}));
}

TEST(IpRangeSet, BuilderRejectsOtherFamily) {
  IpRangeSetBuilder b(IpAddr::Family::V4);
  EXPECT_FALSE(b.add(net("::/0")));
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.add(net("1.2.3.4/32")));
  const auto set = b.build();
  // Building takes the collected networks out of the builder.
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(set->contains(ip("1.2.3.4")));
  EXPECT_FALSE(set->contains(ip("1.2.3.5")));
}

}  // namespace
}  // namespace quarn
