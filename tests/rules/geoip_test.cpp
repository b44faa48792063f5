/*
 * Checks that MaxMind databases are read into per-country and per-ASN address ranges, and that the
 * codes and numbers to load are gathered from rule lines. The database tests share one set of
 * files generated by a Perl script, and each opens its own reader, builds an index for a wanted
 * list and queries it. The remaining tests need no Perl: they use plain strings, a junk file or a
 * hand-made map.
 */
#include "rules/geoip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rules/fixture_util.h"

namespace quarn {
namespace {

using rules_test::TempDir;

// Dereferences the parse result unchecked, so pass only valid address literals.
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

std::vector<std::string> texts(const IpRangeSet::Ptr& set) {
  std::vector<std::string> out;
  for (const auto& n : set->to_networks()) out.push_back(n.to_string());
  return out;
}

// The three fixture databases, written once for the whole suite.
class MmdbFixtures : public ::testing::Test {
 protected:
  // Without the Perl module this returns early, leaving dir_ null and ok_ false. SetUp then deals
  // with that for each test.
  static void SetUpTestSuite() {
    if (!test_support::missing_perl_module("MaxMind::DB::Writer::Tree").empty()) return;
    dir_ = new TempDir();
    ok_ = rules_test::write_mmdb_fixtures(*dir_);
  }
  // Resetting the pointer lets the suite be set up again in the same process.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The module check comes first; otherwise a missing module would be reported as a failure of the
  // fixture writer.
  void SetUp() override {
    QUARN_REQUIRE_PERL_MODULE("MaxMind::DB::Writer::Tree");
    ASSERT_TRUE(ok_) << "the GeoIP fixture writer (tests/rules/write_mmdb.pl) failed";
  }

  // Needs dir_, so call it only after SetUp has passed. A failed open is recorded as a test
  // failure and gives nullptr, which callers must check before use.
  static std::unique_ptr<MmdbReader> open(std::string_view name) {
    auto r = MmdbReader::open(*dir_ / name);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? std::move(*r) : nullptr;
  }

  static TempDir* dir_;
  static bool ok_;
};
TempDir* MmdbFixtures::dir_ = nullptr;
bool MmdbFixtures::ok_ = false;

TEST_F(MmdbFixtures, EnumeratesTheIpv4SubtreeOnceAsIpv4) {
  auto db = open("country.mmdb");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->ip_version(), 6u);
  std::vector<std::string> v4, v6;
  auto r = db->for_each_network([&](const MmdbReader::Network& n) {
    (n.net.addr().is_v4() ? v4 : v6).push_back(n.net.to_string());
  });
  ASSERT_TRUE(r) << r.error();
  std::sort(v4.begin(), v4.end());
  std::sort(v6.begin(), v6.end());
  EXPECT_EQ(v4, (std::vector<std::string>{"1.0.0.0/24", "1.0.1.0/24", "8.8.8.0/24", "81.0.0.0/8", "9.9.9.0/24"}));
  // Nothing under ::/96 nor the aliases ::ffff:0:0/96, 2001::/32, 2002::/16.
  EXPECT_EQ(v6, (std::vector<std::string>{"2400:da00::/32", "2404:6800::/32"}));
}

TEST_F(MmdbFixtures, CountryIndexBothFamilies) {
  auto db = open("country.mmdb");
  ASSERT_TRUE(db);
  const std::vector<std::string> want = {"cn", "US", "FR"};
  auto index = CountryIndex::build(*db, want);
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->size(), 2u);  // FR has no network

  const CountryRanges cn = index->ranges_for("cn");
  const CountryRanges CN = index->ranges_for("CN");
  // Compares pointers: both spellings must reach the same shared set, not equal copies.
  EXPECT_EQ(cn.v4.get(), CN.v4.get());
  EXPECT_EQ(cn.v6.get(), CN.v6.get());
  EXPECT_EQ(texts(cn.v4), (std::vector<std::string>{"1.0.0.0/23"}));  // two /24s merged
  EXPECT_EQ(texts(cn.v6), (std::vector<std::string>{"2400:da00::/32"}));
  EXPECT_TRUE(cn.contains(ip("1.0.1.200")));
  EXPECT_FALSE(cn.contains(ip("1.0.2.1")));
  EXPECT_TRUE(cn.contains(ip("2400:da00::1")));
  EXPECT_FALSE(cn.contains(ip("::ffff:1.0.0.1")));  // an IPv6 address only meets the IPv6 set

  const CountryRanges us = index->ranges_for("us");
  EXPECT_TRUE(us.v4->contains(ip("8.8.8.8")));
  EXPECT_TRUE(us.v6->contains(ip("2404:6800:4000::1")));
  EXPECT_FALSE(us.v4->contains(ip("1.0.0.1")));

  // Not wanted (DE), wanted but absent (FR) and unknown (ZZ): the shared empty ranges.
  for (const char* code : {"DE", "fr", "ZZ"}) {
    const CountryRanges miss = index->ranges_for(code);
    EXPECT_TRUE(miss.empty()) << code;
    EXPECT_EQ(miss.v4.get(), IpRangeSet::empty_set(IpAddr::Family::V4).get());
    EXPECT_EQ(miss.v6.get(), CountryIndex::empty_ranges().v6.get());
  }
  EXPECT_FALSE(index->ranges_for("DE").contains(ip("81.1.2.3")));
}

TEST_F(MmdbFixtures, SingGeoipBareStringRecords) {
  auto db = open("sing.mmdb");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->database_type(), "sing-geoip");
  const std::vector<std::string> want = {"CN", "US"};
  auto index = CountryIndex::build(*db, want);
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(texts(index->ranges_for("CN").v4), (std::vector<std::string>{"1.0.0.0/23"}));
  EXPECT_EQ(texts(index->ranges_for("cn").v6), (std::vector<std::string>{"2400:da00::/32"}));
  EXPECT_TRUE(index->ranges_for("US").contains(ip("8.8.8.1")));
  // Asking for the missing family still gives a set that can be dereferenced, just an empty one.
  EXPECT_TRUE(index->ranges_for("US").v6->empty());

  // A standard database read as "sing-geoip" shape finds no string records.
  auto country = open("country.mmdb");
  auto other = CountryIndex::build(*country, want);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), 2u);
}

TEST_F(MmdbFixtures, AsnIndex) {
  auto db = open("asn.mmdb");
  ASSERT_TRUE(db);
  // 64512 has no network in the database, so three wanted numbers give an index of size 2.
  const std::vector<std::uint32_t> want = {15169, 13335, 64512};
  auto index = AsnIndex::build(*db, want);
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->size(), 2u);
  const AsnRanges g = index->ranges_for(15169);
  EXPECT_EQ(texts(g.v4), (std::vector<std::string>{"8.8.8.0/24"}));
  EXPECT_EQ(texts(g.v6), (std::vector<std::string>{"2404:6800::/32"}));
  const AsnRanges c = index->ranges_for(13335);
  EXPECT_EQ(texts(c.v4), (std::vector<std::string>{"1.0.0.0/24", "1.1.1.0/24"}));
  EXPECT_TRUE(c.v6->empty());
  EXPECT_TRUE(c.contains(ip("1.1.1.1")));
  EXPECT_FALSE(c.contains(ip("1.0.1.1")));
  const AsnRanges miss = index->ranges_for(64512);
  EXPECT_TRUE(miss.empty());
  EXPECT_EQ(miss.v4.get(), AsnIndex::empty_ranges().v4.get());
  EXPECT_EQ(index->ranges_for(1).v6.get(), IpRangeSet::empty_set(IpAddr::Family::V6).get());

  // Wanted-set filtering: only the asked numbers get entries.
  const std::vector<std::uint32_t> only = {13335};
  auto filtered = AsnIndex::build(*db, only);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->size(), 1u);
  EXPECT_TRUE(filtered->ranges_for(15169).empty());
}

TEST(MmdbReaderTest, OpenErrors) {
  TempDir dir;
  EXPECT_FALSE(MmdbReader::open(dir / "missing.mmdb"));
  // The file exists and has a plausible size, but holds no metadata marker, which the MaxMind DB
  // format requires.
  rules_test::write_file(dir / "junk.mmdb", std::string(4096, 'x'));
  auto junk = MmdbReader::open(dir / "junk.mmdb");
  ASSERT_FALSE(junk);
  EXPECT_FALSE(junk.error().empty());
}

TEST(GeoRuleScan, GeoipCodes) {
  const std::vector<std::string> lines = {"GEOIP,cn,DIRECT", "SRC-GEOIP,JP,DIRECT", "# GEOIP,US,DIRECT",
                                          "   ",              "geoip , de ,x",       "GEOIP,CN,Proxy",
                                          "DOMAIN,geoip.com", "MATCH,DIRECT"};
  auto codes = geoip_codes_from_rules(lines);
  ASSERT_TRUE(codes);
  // Codes come out trimmed, in upper case and in order of first appearance. "GEOIP,CN,Proxy"
  // repeats the "cn" of the first line and adds nothing; commented lines, blank lines and a domain
  // that merely contains "geoip" are ignored.
  EXPECT_EQ(*codes, (std::vector<std::string>{"CN", "JP", "DE"}));
}

TEST(GeoRuleScan, AsnNumbers) {
  const std::vector<std::string> lines = {"IP-ASN,15169,x", "SRC-IP-ASN,13335,y", "#IP-ASN,1,z", "ip-asn, 15169",
                                          "IP-ASN,99999999999,x"};
  auto numbers = asn_numbers_from_rules(lines);
  ASSERT_TRUE(numbers);
  // 99999999999 does not fit in 32 bits and is skipped without failing the scan. The line with no
  // target still parses, but its 15169 is a duplicate.
  EXPECT_EQ(*numbers, (std::vector<std::uint32_t>{15169, 13335}));
}

TEST(GeoRuleScan, AllowlistLimits) {
  std::vector<std::string> lines;
  // Every code must differ, because repeats are dropped before they could count. C0 to C65535 is
  // one over the limit; removing the last line lands exactly on 65535, which is accepted.
  for (int i = 0; i < 65536; ++i) lines.push_back("GEOIP,C" + std::to_string(i) + ",DIRECT");
  auto codes = geoip_codes_from_rules(lines);
  ASSERT_FALSE(codes);
  EXPECT_EQ(codes.error(), "GeoIP allowlist has 65536 entries, exceeds 65535");
  lines.pop_back();
  EXPECT_TRUE(geoip_codes_from_rules(lines));

  std::vector<std::string> asn;
  // Counts from 0, so number 0 has to count as an entry for the total to reach 65536.
  for (int i = 0; i < 65536; ++i) asn.push_back("IP-ASN," + std::to_string(i) + ",x");
  auto numbers = asn_numbers_from_rules(asn);
  ASSERT_FALSE(numbers);
  EXPECT_EQ(numbers.error(), "ASN allowlist has 65536 entries, exceeds 65535");
}

TEST(GeoIndexes, HandMadeEntries) {
  CountryIndex::Map m;
  const std::vector<IpNet> nets = {*IpNet::parse("10.0.0.0/8")};
  // The key is upper case because the index takes the map as it is, and the lookup of "cn" below
  // finds "CN". Only v4 is given; v6 keeps its default, an empty set that can still be
  // dereferenced.
  m["CN"] = CountryRanges{IpRangeSet::from_networks(IpAddr::Family::V4, nets)};
  const CountryIndex index(std::move(m));
  EXPECT_TRUE(index.ranges_for("cn").contains(ip("10.1.2.3")));
  EXPECT_TRUE(index.ranges_for("cn").v6->empty());
  EXPECT_TRUE(CountryRanges{}.empty());
}

}  // namespace
}  // namespace quarn
