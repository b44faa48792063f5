/*
 * Runs encoded rule files through read_mrs and compares the decoded content or the exact error
 * text, then turns good content into rule sets and matches hosts and addresses against them. Later
 * tests leave the file layer and work on the succinct trie itself: its validation, its index
 * blocks and its walk. The walk is compared with ReferenceWalk, a plain recursive version, on
 * tries built from keys and on arbitrary index data. Fixed random seeds let a failing round be
 * repeated.
 */
#include "rules/mrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rules/rule_sets.h"
#include "tests/app/log_capture.h"
#include "tests/rules/mrs_encoder.h"
#include "tests/support/cpu_time.h"

namespace quarn {
namespace {

using namespace mrs_test;

// The span does not own its bytes. Callers often pass a temporary string, which lives until the
// end of the full expression, so the content read from it must hold its own copies.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Success becomes the text "<ok>", so a case that passes unexpectedly shows up as an ordinary
// string mismatch, and one comparison serves both outcomes.
std::string read_error(const std::string& file, RuleSetBehavior configured, const MrsLimits& limits = {}) {
  auto r = read_mrs(bytes_of(file), configured, limits);
  return r ? std::string("<ok>") : r.error();
}

// The three escaped bytes are the UTF-8 form of an em dash; the space after them ends the last hex
// escape.
const std::string kWrongFormat = "mrs: wrong format (not an mrs file \xE2\x80\x94 first 4 bytes are not 'MRS!')";

std::vector<std::uint8_t> label_bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Framed layout

TEST(MrsFramed, RoundTrips) {
  const ParserContext ctx;
  {
    // The reader keeps the blanks and the empty entry untouched. Cleaning up is left to the rule
    // set, which drops the empty one (three remain of four) and matches " spaced.net " without its
    // blanks.
    const std::vector<std::string> entries = {"example.com", "+.plus.org", " spaced.net ", ""};
    auto r = read_mrs(bytes_of(framed(0, string_list(entries))), RuleSetBehavior::Domain);
    ASSERT_TRUE(r) << r.error();
    const auto& c = std::get<MrsFramedContent>(*r);
    EXPECT_EQ(c.behavior, RuleSetBehavior::Domain);
    EXPECT_EQ(c.entries, entries);  // taken as they are
    auto set = rule_set_from_mrs(std::move(*r), ctx);
    EXPECT_EQ(set->len(), 3u);
    Metadata m;
    m.host = "a.plus.org";
    EXPECT_TRUE(set->matches(m, nullptr));
    m.host = "spaced.net";
    EXPECT_TRUE(set->matches(m, nullptr));
  }
  {
    const std::string payload = v4_record({10, 0, 0, 0}, 8) +
                                v6_record({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 32) +
                                v6_record(mapped({1, 2, 3, 0}), 120) + v4_record({1, 1, 1, 1}, 40);
    auto r = read_mrs(bytes_of(framed(1, payload)), RuleSetBehavior::Ipcidr);
    ASSERT_TRUE(r) << r.error();
    const auto& c = std::get<MrsFramedContent>(*r);
    EXPECT_EQ(c.entries,
              (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32", "::ffff:1.2.3.0/120", "1.1.1.1/40"}));
    // Must exist before the conversion, because the message about the bad entry is logged during
    // that call.
    testing_support::CaptureSink sink;
    auto set = rule_set_from_mrs(std::move(*r), ctx);
    EXPECT_EQ(set->len(), 3u);  // the out-of-range prefix is refused by the set
    EXPECT_EQ(sink.with_message("rule-set (ipcidr): skipping invalid entry '1.1.1.1/40': invalid IP address syntax")
                  .size(),
              1u);
    Metadata m;
    m.destination_ip = IpAddr::parse("::ffff:1.2.3.9");
    EXPECT_TRUE(set->matches(m, nullptr));
  }
  {
    // Classical rules use the same length-prefixed list as domains, so commas and brackets inside
    // a rule need no escaping.
    const std::vector<std::string> entries = {"DOMAIN,example.com", "AND,((DOMAIN,a.com),(NETWORK,tcp))"};
    auto set = parse_mrs_rule_set(bytes_of(framed(2, string_list(entries))), RuleSetBehavior::Classical, ctx);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ((*set)->behavior(), RuleSetBehavior::Classical);
    EXPECT_EQ((*set)->len(), 2u);
    Metadata m;
    // The first rule does not fit this host, so the match comes from the AND rule. That relies on
    // a default Metadata counting as tcp.
    m.host = "a.com";
    EXPECT_TRUE((*set)->matches(m, nullptr));
  }
  {
    // An empty payload is an empty list; so is an empty zstd input.
    auto r = read_mrs(bytes_of(framed(0, "")), RuleSetBehavior::Domain);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::get<MrsFramedContent>(*r).entries.empty());
    // Ten bytes are the bare header with nothing after it. The explicit length is needed because
    // the string would otherwise end at the first zero byte.
    auto bare = read_mrs(bytes_of(std::string("MRS!\x01\x00\x00\x00\x00\x00", 10)), RuleSetBehavior::Domain);
    ASSERT_TRUE(bare) << bare.error();
  }
}

TEST(MrsFramed, HeaderErrors) {
  struct Case {
    std::string file;
    RuleSetBehavior configured;
    std::string error;
  };
  // After the four magic bytes come six more: version, type tag and four reserved bytes. Five of
  // them give "need 6 bytes, have 5" at offset 4. A file shorter than the magic is reported as a
  // wrong format, not as a truncated header.
  const std::vector<Case> cases = {
      {std::string("MRS!\x01\x00\x00\x00\x00", 9), RuleSetBehavior::Domain,
       "mrs: truncated header at offset 4: need 6 bytes, have 5"},
      {"MRS!", RuleSetBehavior::Domain, "mrs: truncated header at offset 4: need 6 bytes, have 0"},
      {framed(0, "", 2), RuleSetBehavior::Domain, "mrs: unsupported version 2 (expected 1)"},
      {framed(3, ""), RuleSetBehavior::Domain, "mrs: unsupported type tag 3"},
      {framed(1, ""), RuleSetBehavior::Domain, "mrs: behavior mismatch: config says Domain, file says IPCIDR"},
      {framed(0, ""), RuleSetBehavior::Classical, "mrs: behavior mismatch: config says Classical, file says Domain"},
      // The behaviour is compared before the (broken) payload is looked at.
      {std::string("MRS!\x01\x02\x00\x00\x00\x00garbage", 17), RuleSetBehavior::Ipcidr,
       "mrs: behavior mismatch: config says IPCIDR, file says Classical"},
      {"MRS", RuleSetBehavior::Domain, kWrongFormat},
      {"", RuleSetBehavior::Domain, kWrongFormat},
      {"PK\x03\x04rest", RuleSetBehavior::Domain, kWrongFormat},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.file, c.configured), c.error) << c.error;

  const std::string garbage = read_error(std::string("MRS!\x01\x00\x00\x00\x00\x00garbage", 17), RuleSetBehavior::Domain);
  // Just the start of the message is compared; the rest, the decoder's own detail, is left open.
  EXPECT_EQ(garbage.rfind("mrs: zstd decompression failed: ", 0), 0u) << garbage;
  std::string cut = framed(0, string_list({"example.com", "example.org"}));
  // What remains is a correct beginning of a zstd frame, so the decoder runs out of input instead
  // of meeting bad data, and the error has its own fixed text.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(read_error(cut, RuleSetBehavior::Domain), "mrs: zstd decompression failed: incomplete zstd stream");
}

TEST(MrsFramed, PayloadErrors) {
  struct Case {
    std::uint8_t tag;
    std::string payload;
    std::string error;
  };
  // Offsets count bytes of the decompressed payload. A length of 5 with two bytes behind it fails
  // at offset 2, where the text should start; after a complete entry "a" (three bytes) the same
  // fault is at 3 + 2 = 5. C3 opens a two-byte character: followed by 28 it is invalid, at the end
  // of the entry it is incomplete. Literals are split before "ab" because a and b are hex digits
  // and would extend the escape.
  const std::vector<Case> cases = {
      {0, std::string("\x00\x05" "ab", 4), "mrs: truncated string entry at offset 2"},
      {0, be16(1) + "a" + std::string("\x00\x05" "ab", 4), "mrs: truncated string entry at offset 5"},
      {2, be16(1) + "a" + "x", "mrs: truncated string length"},
      {0, be16(2) + "\xC3\x28", "mrs: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {0, be16(1) + "\xC3", "mrs: invalid UTF-8: incomplete utf-8 byte sequence from index 0"},
      {1, std::string("\x06\x01\x02\x03\x04\x05", 6), "mrs: unknown ip family 6"},
      {1, std::string("\x04\x01\x02\x03\x04", 5), "mrs: truncated ip address"},
      {1, v4_record({1, 2, 3, 4}, 32) + std::string("\x10\x00", 2), "mrs: truncated ip address"},
  };
  for (const Case& c : cases) {
    // Works because the type tags 0, 1 and 2 equal the enum values of the behaviours, so the
    // configured behaviour agrees with the file and the payload error is reached.
    const auto b = static_cast<RuleSetBehavior>(c.tag);
    EXPECT_EQ(read_error(framed(c.tag, c.payload), b), c.error) << c.error;
  }
}

TEST(MrsFramed, FormatOverriddenByContent) {
  // A provider configured as YAML or text whose file carries a binary magic
  // is read as binary; has_mrs_magic is the test the loader makes.
  const std::string file = framed(0, string_list({"example.com"}));
  EXPECT_TRUE(has_mrs_magic(bytes_of(file)));
  // A zstd frame counts by its first bytes alone; what it decompresses to is not looked at.
  EXPECT_TRUE(has_mrs_magic(bytes_of(compressed("anything"))));
  EXPECT_FALSE(has_mrs_magic(bytes_of(std::string("MRS"))));
  EXPECT_FALSE(has_mrs_magic(bytes_of(std::string("payload:\n  - a.com\n"))));
}

// ---------------------------------------------------------------------------
// Capped decoding

TEST(MrsLimitsTest, DecompressionIsCapped) {
  // Two MiB of zeros compress to a few hundred bytes.
  const std::string bomb_payload(2u << 20, '\0');
  MrsLimits small;
  small.max_decompressed_bytes = 1u << 20;
  // The zeros would also parse as a long list of empty strings. The error shows that the size
  // limit is applied during decompression, before entries are read, and the next check shows the
  // same for the other layout.
  EXPECT_EQ(read_error(framed(0, bomb_payload), RuleSetBehavior::Domain, small),
            "mrs: zstd decompression failed: decompressed payload exceeds 1048576 bytes");
  EXPECT_EQ(read_error(compressed(body_header(0, 1) + bomb_payload), RuleSetBehavior::Domain, small),
            "mrs: zstd decompression failed: decompressed payload exceeds 1048576 bytes");
  // Exactly at the cap is fine.
  MrsLimits exact;
  exact.max_decompressed_bytes = 2u << 20;
  auto ok = decompress_payload(bytes_of(zstd(bomb_payload)), exact.max_decompressed_bytes);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->size(), 2u << 20);
}

TEST(MrsLimitsTest, DefaultCapStopsABomb) {
  // The content is no valid body either, yet the size is what gets reported, so the cap acts
  // before the magic is examined.
  const std::string bomb(kMrsMaxDecompressedBytes + 4096, 'a');
  const std::string file = compressed(bomb);
  // Shows that the input is tiny, so the refusal must come from the size of the output.
  ASSERT_LT(file.size(), 64u * 1024);
  EXPECT_EQ(read_error(file, RuleSetBehavior::Domain),
            "mrs: zstd decompression failed: decompressed payload exceeds 67108864 bytes");
}

TEST(MrsLimitsTest, EntryCountsAreCapped) {
  MrsLimits limits;
  // The limit is inclusive: three entries pass and the fourth is refused, even when the entries
  // are empty.
  limits.max_entries = 3;
  EXPECT_EQ(read_error(framed(0, string_list({"", "", "", ""})), RuleSetBehavior::Domain, limits),
            "mrs: payload holds more than 3 entries");
  EXPECT_EQ(read_error(framed(0, string_list({"", "", ""})), RuleSetBehavior::Domain, limits), "<ok>");
  const std::string rec = v4_record({1, 1, 1, 1}, 32);
  EXPECT_EQ(read_error(framed(1, rec + rec + rec + rec), RuleSetBehavior::Ipcidr, limits),
            "mrs: payload holds more than 3 entries");
  // 10.0.0.1 - 10.0.0.6 needs four networks.
  const std::string body = body_header(1, 0) + ip_cidr_set({{mapped({10, 0, 0, 1}), mapped({10, 0, 0, 6})}});
  // One stored range counts as the number of networks it expands to, here .1/32, .2/31, .4/31 and
  // .6/32. Limiting the ranges alone would let a small file grow into a much longer list.
  EXPECT_EQ(read_error(compressed(body), RuleSetBehavior::Ipcidr, limits),
            "mrs: ip-cidr set expands to more than 3 networks");
  limits.max_entries = 4;
  EXPECT_EQ(read_error(compressed(body), RuleSetBehavior::Ipcidr, limits), "<ok>");
}

// ---------------------------------------------------------------------------
// Compressed layout

TEST(MrsCompressed, DomainSetRoundTrip) {
  const std::vector<std::string> names = {"example.com", "*.wild.org", "+.plus.net", "Bücher.de", "x"};
  const auto parts = succinct_from_names(names);
  // The header count of 42 deliberately differs from the five names: it is carried through and
  // becomes len() of the rule set. The extra bytes after the header are skipped by their stated
  // length.
  const std::string file = compressed(body_header(0, 42, "extra bytes") + domain_set(parts));
  auto r = read_mrs(bytes_of(file), RuleSetBehavior::Domain);
  ASSERT_TRUE(r) << r.error();
  const auto& c = std::get<MrsDomainSetContent>(*r);
  EXPECT_EQ(c.count, 42u);
  EXPECT_EQ(c.set.label_count(), parts.labels.size());
  // Each label leads to one node and the root has no label, hence one node more than labels.
  EXPECT_EQ(c.set.node_offsets().size(), parts.labels.size() + 1);
  // A block spans 256 nodes, and these short names need fewer.
  EXPECT_EQ(c.set.block_bases().size(), 1u);
  EXPECT_TRUE(c.set.matches_reversed("moc.elpmaxe"));
  // With 1 as the last argument the walk starts at the second byte: "oc.elpmaxe" is no member,
  // while the next key becomes one once its "x" is skipped.
  EXPECT_FALSE(c.set.matches_reversed("moc.elpmaxe", 0, 1));
  EXPECT_TRUE(c.set.matches_reversed("xmoc.elpmaxe", 0, 1));
  auto set = rule_set_from_mrs(std::move(*r), ParserContext{});
  EXPECT_EQ(set->len(), 42u);
  Metadata m;
  // "*" stands for one label, so "a" fits; "+" in the next check takes the rest of the name, here
  // the two labels "a.b".
  m.host = "a.wild.org";
  EXPECT_TRUE(set->matches(m, nullptr));
  m.host = "a.b.plus.net";
  EXPECT_TRUE(set->matches(m, nullptr));
  // The reversed host "ten.sulp" ends before the dot that leads to the "+" edge, and the node
  // reached there is no leaf.
  m.host = "plus.net";
  EXPECT_FALSE(set->matches(m, nullptr));
  // Members are stored as written: an upper-case member cannot match a
  // lower-cased host.
  m.host = "bücher.de";
  EXPECT_FALSE(set->matches(m, nullptr));

  EXPECT_EQ(read_error(file, RuleSetBehavior::Ipcidr), "mrs: behavior mismatch: config says IPCIDR, file says Domain");
}

TEST(MrsCompressed, LargeDomainSetUsesSeveralIndexBlocks) {
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("host" + std::to_string(i * 7919) + ".example" + std::to_string(i % 13));
  const auto parts = succinct_from_names(names);
  auto built = UpstreamDomainSet::build(parts.leaves, parts.bitmap, label_bytes(parts.labels));
  ASSERT_TRUE(built) << built.error().to_string();
  // Rounds the node count up to blocks of 256: 255 labels make 256 nodes and one block, 256 labels
  // make 257 nodes and two.
  EXPECT_EQ(built->block_bases().size(), (parts.labels.size() + 1 + 255) / 256);
  for (int i = 0; i < 3000; i += 37) {
    EXPECT_TRUE(built->matches_host("host" + std::to_string(i * 7919) + ".example" + std::to_string(i % 13)));
    // One more than a multiple of 7919 is never a multiple itself, so this name was not generated,
    // though it shares its suffix with real members.
    EXPECT_FALSE(built->matches_host("host" + std::to_string(i * 7919 + 1) + ".example" + std::to_string(i % 13)));
  }
}

TEST(MrsCompressed, IpCidrRanges) {
  using Nets = std::vector<std::string>;
  struct Case {
    std::vector<Range> ranges;
    Nets nets;
  };
  std::array<std::uint8_t, 16> zero{}, ones{};
  ones.fill(0xFF);
  std::array<std::uint8_t, 16> v6a{0x20, 0x01, 0x0d, 0xb8}, v6b{0x20, 0x01, 0x0d, 0xb8};
  v6a[15] = 0x01;
  v6b[15] = 0x04;
  std::array<std::uint8_t, 16> five{};
  five[15] = 5;
  // Two mapped ends produce IPv4 networks. Ranges that finish at the highest address check that
  // the expansion stops there instead of wrapping round to zero. A range whose first address is
  // above its last yields no network and no error. From :: to ::5, addresses 0-3 form the /126 and
  // 4-5 the /127.
  const std::vector<Case> cases = {
      {{{mapped({10, 0, 0, 1}), mapped({10, 0, 0, 6})}}, {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
      {{{mapped({0, 0, 0, 0}), mapped({255, 255, 255, 255})}}, {"0.0.0.0/0"}},
      {{{mapped({255, 255, 255, 255}), mapped({255, 255, 255, 255})}}, {"255.255.255.255/32"}},
      {{{mapped({255, 255, 255, 0}), mapped({255, 255, 255, 255})}}, {"255.255.255.0/24"}},
      {{{mapped({0, 0, 0, 0}), mapped({0, 0, 0, 255})}}, {"0.0.0.0/24"}},
      {{{mapped({10, 0, 0, 6}), mapped({10, 0, 0, 1})}}, {}},
      {{{zero, ones}}, {"::/0"}},
      {{{v6a, v6b}}, {"2001:db8::1/128", "2001:db8::2/127", "2001:db8::4/128"}},
      {{{ones, ones}}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"}},
      {{{v6a, mapped({1, 2, 3, 4})}}, {}},  // a mixed pair is IPv6, and here last < first
      {{{mapped({1, 2, 3, 4}), five}}, {}},
      {{{zero, five}}, {"::/126", "::4/127"}},
  };
  for (const Case& c : cases) {
    // The count of 999 has no influence here, unlike for domain sets: the length of the rule set
    // comes from the expanded networks. Bytes after the last range are accepted, whereas a domain
    // set refuses them.
    const std::string file = compressed(body_header(1, 999) + ip_cidr_set(c.ranges) + "ignored tail");
    auto r = read_mrs(bytes_of(file), RuleSetBehavior::Ipcidr);
    ASSERT_TRUE(r) << r.error();
    Nets got;
    for (const IpNet& n : std::get<MrsIpCidrContent>(*r).networks) got.push_back(n.to_string());
    EXPECT_EQ(got, c.nets);
    auto set = rule_set_from_mrs(std::move(*r), ParserContext{});
    EXPECT_EQ(set->len(), c.nets.size());
  }
  // The rule set tests membership by family.
  const std::string file = compressed(body_header(1, 0) + ip_cidr_set({{mapped({10, 0, 0, 1}), mapped({10, 0, 0, 6})},
                                                                       {v6a, v6b}}));
  auto set = parse_mrs_rule_set(bytes_of(file), RuleSetBehavior::Ipcidr, ParserContext{});
  ASSERT_TRUE(set) << set.error();
  // The IPv4 range gives four networks and the IPv6 range three.
  EXPECT_EQ((*set)->len(), 7u);
  const auto* ip = dynamic_cast<const IpCidrRuleSet*>(set->get());
  // Stops the test here if the set has another type, since the checks below dereference the
  // pointer.
  ASSERT_NE(ip, nullptr);
  for (const char* in : {"10.0.0.1", "10.0.0.6", "2001:db8::1", "2001:db8::4"}) EXPECT_TRUE(ip->contains(*IpAddr::parse(in))) << in;
  for (const char* out : {"10.0.0.0", "10.0.0.7", "2001:db8::", "2001:db8::5", "::ffff:10.0.0.1"})
    EXPECT_FALSE(ip->contains(*IpAddr::parse(out))) << out;
  EXPECT_EQ(read_error(file, RuleSetBehavior::Domain), "mrs: behavior mismatch: config says Domain, file says IPCIDR");
}

TEST(MrsCompressed, BodyErrors) {
  const auto parts = succinct_from_names({"a.com"});
  // This header is 21 bytes long: magic 4, behaviour 1, count 8, extra length 8. The set version
  // therefore lies at offset 21, the first length at 22 and the first leaf word or range at 30,
  // which explains the offsets in the errors below.
  const std::string header0 = body_header(0, 1);
  const std::string good_set = domain_set(parts);
  struct Case {
    std::string body;
    std::string error;
  };
  // With one leaf word and one bitmap word the labels begin at 30 + 8 + 8 + 8 + 8 = 62. A leaf
  // count of 2^61 words would be 2^64 bytes, which overflows, and is reported as the largest
  // signed value. A range count of 2^60 is not refused up front; reading stops at offset 62, after
  // the single 32-byte range that is present.
  const std::vector<Case> cases = {
      {"MR", "mrs: truncated upstream_magic at offset 0: need 4 bytes, have 2"},
      {"", "mrs: truncated upstream_magic at offset 0: need 4 bytes, have 0"},
      {"MRS!xxxxxxxxxxxxxxxxxxxxx", kWrongFormat},
      {std::string("MRS\x01", 4), "mrs: truncated behavior at offset 4: need 1 bytes, have 0"},
      {std::string("MRS\x01\x00\x01\x02", 7), "mrs: truncated count at offset 5: need 8 bytes, have 2"},
      {std::string("MRS\x01\x00", 5) + be64(-1), "mrs: invalid length for count: -1"},
      {std::string("MRS\x01\x00", 5) + be64(1) + "abc", "mrs: truncated extra_len at offset 13: need 8 bytes, have 3"},
      {std::string("MRS\x01\x00", 5) + be64(1) + be64(-1), "mrs: invalid reserved length -1"},
      {std::string("MRS\x01\x00", 5) + be64(1) + be64(10) + "abc",
       "mrs: truncated extra at offset 21: need 10 bytes, have 3"},
      {body_header(2, 1), "mrs: invalid behavior 2"},
      {body_header(7, 1, "x") + "y", "mrs: invalid behavior 7"},
      // Domain set
      {header0, "mrs: truncated domain_set_version at offset 21: need 1 bytes, have 0"},
      {header0 + "\x02", "mrs: invalid domain-set version 2"},
      {header0 + "\x01" + be64(0), "mrs: invalid length for domain_set_leaves: 0"},
      {header0 + "\x01" + be64(-5), "mrs: invalid length for domain_set_leaves: -5"},
      {header0 + "\x01" + be64(std::int64_t{1} << 61), "mrs: invalid length for domain_set_leaves: 9223372036854775807"},
      {header0 + "\x01" + be64(2) + be64(0), "mrs: truncated domain_set_leaves at offset 30: need 16 bytes, have 8"},
      {header0 + "\x01" + be64(1) + be64(0) + be64(0), "mrs: invalid length for domain_set_label_bitmap: 0"},
      {header0 + "\x01" + be64(1) + be64(1) + be64(1) + be64(1) + be64(0),
       "mrs: invalid length for domain_set_labels_len: 0"},
      {header0 + "\x01" + be64(1) + be64(1) + be64(1) + be64(1) + be64(5) + "ab",
       "mrs: truncated domain_set_labels at offset 62: need 5 bytes, have 2"},
      {header0 + good_set + "!", "mrs: invalid domain-set topology: unexpected trailing bytes after labels"},
      // IP-CIDR set
      {body_header(1, 0), "mrs: truncated ipcidr_set_version at offset 21: need 1 bytes, have 0"},
      {body_header(1, 0) + "\x03", "mrs: invalid ip-cidr-set version 3"},
      {body_header(1, 0) + "\x01" + be64(0), "mrs: invalid length for ipcidr_set_ranges_len: 0"},
      {body_header(1, 0) + "\x01" + be64(-3), "mrs: invalid length for ipcidr_set_ranges_len: -3"},
      {body_header(1, 0) + "\x01" + be64(1) + std::string(15, '\0'),
       "mrs: truncated ipcidr_from at offset 30: need 16 bytes, have 15"},
      {body_header(1, 0) + "\x01" + be64(2) + std::string(32 + 20, '\0'),
       "mrs: truncated ipcidr_to at offset 78: need 16 bytes, have 4"},
      {body_header(1, 0) + "\x01" + be64(std::int64_t{1} << 60) + std::string(32, '\0'),
       "mrs: truncated ipcidr_from at offset 62: need 16 bytes, have 0"},
  };
  // The address-set cases also run with Domain configured and still report their own errors, so in
  // this layout the body is parsed before the behaviours are compared. The framed layout does it
  // the other way round.
  for (const Case& c : cases) EXPECT_EQ(read_error(compressed(c.body), RuleSetBehavior::Domain), c.error) << c.error;
  // The set used for the trailing-byte case is valid by itself, so that case fails because of the
  // added "!".
  EXPECT_EQ(read_error(compressed(header0 + good_set), RuleSetBehavior::Domain), "<ok>");
  // Starts with the zstd magic, so it is sent to the decoder and not rejected as a wrong format.
  // The literal is split because "b" would extend the hex escape.
  EXPECT_EQ(read_error(std::string("\x28\xB5\x2F\xFD" "broken", 10), RuleSetBehavior::Domain)
                .rfind("mrs: zstd decompression failed: ", 0),
            0u);
}

// ---------------------------------------------------------------------------
// Succinct trie validation

TEST(UpstreamDomainSetTest, TopologyErrors) {
  struct Case {
    std::vector<std::uint64_t> leaves;
    std::vector<std::uint64_t> bitmap;
    std::string labels;
    std::string reason;
  };
  // Bits are read from the lowest up, 0 for an edge and 1 to close a node. For one label 0b110 is
  // right: root edge, root closed, child closed. That uses 2 * 1 + 1 = 3 bits, so bit 3 is
  // padding; in the leaf word bits 0 and 1 belong to the two nodes and bit 2 is padding. 0b000
  // holds three edges for one label. For two labels 0b11100 gives the root both edges, where equal
  // labels are refused just like descending ones.
  const std::vector<Case> cases = {
      // L = 1: both nodes closed, no edge.
      {{0}, {3}, "a", "label bitmap topology does not match labels"},
      {{0}, {0b101, 0}, "a", "label bitmap length does not match label count"},
      {{0, 0}, {0b110}, "a", "leaf bitmap length does not match node count"},
      {{0}, {0b110 | (1ull << 3)}, "a", "bitmap padding bits must be zero"},
      {{0b100}, {0b110}, "a", "bitmap padding bits must be zero"},
      {{0}, {0b000}, "a", "label bitmap contains too many edges"},
      // Root with two edges "a", "a".
      {{0}, {0b11100}, "aa", "node labels must be strictly sorted"},
      {{0}, {0b11100}, "ba", "node labels must be strictly sorted"},
      // Node 0 has no edge, node 1 has both: still a valid shape.
      {{0}, {0b10011}, "ab", ""},
      {{0}, {0b11010}, "ab", ""},
  };
  for (const Case& c : cases) {
    auto r = validate_upstream_domain_set(c.leaves, c.bitmap, std::span<const std::uint8_t>(
                                                                  reinterpret_cast<const std::uint8_t*>(c.labels.data()),
                                                                  c.labels.size()));
    // An empty reason marks a shape that must be accepted.
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.reason;
      EXPECT_EQ(r.error().to_string(), "mrs: invalid domain-set topology: " + c.reason);
    }
  }
  // Through a whole file.
  const std::string body = body_header(0, 1) + "\x01" + be64(1) + be64(0) + be64(1) + be64(3) + be64(1) + "a";
  EXPECT_EQ(read_error(compressed(body), RuleSetBehavior::Domain),
            "mrs: invalid domain-set topology: label bitmap topology does not match labels");
}

TEST(UpstreamDomainSetTest, ErrorTexts) {
  EXPECT_EQ(MrsError::unsupported_type(9).to_string(), "mrs: unsupported type 9");
  EXPECT_EQ(MrsError::invalid_utf8("domain", "x").to_string(), "mrs: invalid UTF-8 in domain: x");
  // The arguments are the field, its offset, the bytes needed and the bytes there.
  EXPECT_EQ(MrsError::truncated("header", 4, 6, 5).to_string(), "mrs: truncated header at offset 4: need 6 bytes, have 5");
}

// ---------------------------------------------------------------------------
// The walk against a literal recursive reading of the rules, and on crafted
// index data.

// Reference walk: recursion as the matching rules describe it, with a call
// cap; nullopt when the cap is hit.
struct ReferenceWalk {
  const UpstreamDomainSet& set;
  std::string_view key;
  std::size_t calls = 0;
  std::size_t cap;

  // Finds the labels of a node's edges as the half-open range [first, last). A node starts at bit
  // s of the bitmap, after one closing bit for each earlier node, so s - node edges come before
  // it. For the key "a" the starts are 0 and 2: node 0 has s = 0 and e = 1, giving label 0; node 1
  // has s = e = 2 and no edges, which returns false.
  bool range(std::uint64_t node, std::size_t& first, std::size_t& last) const {
    const auto& bases = set.block_bases();
    const auto& offs = set.node_offsets();
    const std::uint64_t l = set.labels().size();
    const auto start = [&](std::uint64_t k, std::uint64_t& out) {
      // Both tables are checked because raw index data can be shorter than the labels suggest.
      if (k / 256 >= bases.size() || k >= offs.size()) return false;
      out = bases[k / 256] + offs[k];
      return true;
    };
    if (node > l) return false;
    // The last node has no successor, so its end is the final closing bit at 2 * l.
    std::uint64_t s = 0, e = 2 * l;
    if (!start(node, s)) return false;
    if (node < l) {
      std::uint64_t nx = 0;
      // A start of zero for the next node would wrap in the subtraction below.
      if (!start(node + 1, nx) || nx == 0) return false;
      e = nx - 1;
    }
    // Rejects an empty node, then the values that would make s - node wrap or lead past the last
    // label.
    if (e <= s || s < node || e - node > l) return false;
    first = s - node;
    last = e - node;
    return true;
  }
  bool leaf(std::uint64_t node) const {
    // A node without a leaf word counts as no leaf.
    const auto& lv = set.leaves();
    return node / 64 < lv.size() && ((lv[node / 64] >> (node % 64)) & 1) != 0;
  }
  std::optional<bool> walk(std::uint64_t node, std::size_t i) {
    if (++calls > cap) return std::nullopt;
    // When the key is used up the leaf bit alone decides; a "+" edge is not followed, since it
    // needs at least one more byte.
    if (i == key.size()) return leaf(node);
    const auto c = static_cast<std::uint8_t>(key[i]);
    std::size_t first = 0, last = 0;
    if (!range(node, first, last)) return false;
    const auto& labels = set.labels();
    // Node behind the "*" edge, kept as the fallback for when the literal edge fails.
    std::optional<std::uint64_t> star;
    for (std::size_t k = first; k < last; ++k) {
      const std::uint8_t lab = labels[k];
      if (lab == '*') {
        star = k + 1;
        continue;
      }
      // Takes whatever is left of the key, so no leaf bit is consulted.
      if (lab == '+') return true;
      if (lab == c) {
        // With no "*" seen before it, the literal edge decides alone. Since "!" sorts below "*", a
        // literal "!" edge is followed without a fallback.
        if (!star) return walk(k + 1, i + 1);
        auto r = walk(k + 1, i + 1);
        // Passes on a hit and also a reached cap; a capped branch must not be taken for a failed
        // one.
        if (!r || *r) return r;
        break;
      }
      // Labels ascend, so the search can stop past c, but not before "+": for "!" (0x21) the edges
      // "*" (0x2A) and "+" (0x2B) still have to be seen.
      if (lab > std::max<std::uint8_t>(c, '+')) break;
    }
    if (!star) return false;
    // "*" consumes up to the next dot. If the key stands on a dot already, it takes an empty
    // label.
    std::size_t j = i;
    while (j < key.size() && key[j] != '.') ++j;
    if (j == key.size()) return leaf(*star);
    if (!range(*star, first, last)) return false;
    for (std::size_t k = first; k < last; ++k) {
      // Below "*" just a dot edge can continue the key; other edges there are ignored.
      if (labels[k] == '.') return walk(k + 1, j + 1);
    }
    return false;
  }
};

TEST(UpstreamDomainSetTest, WalkAgreesWithReferenceOnValidTries) {
  std::mt19937 rng(7);
  // Beside the two wildcards and the dot it holds "!", which sorts before "*", and "-", which lies
  // between "+" and ".", so the order in which edges are met gets tested.
  const std::string alphabet = "ab.*+-!";
  const auto random_text = [&](std::size_t max_len) {
    std::string s;
    const std::size_t n = rng() % (max_len + 1);
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> keys;
    const std::size_t count = 1 + rng() % 12;
    for (std::size_t i = 0; i < count; ++i) keys.push_back(random_text(7));
    const auto parts = succinct_from_keys(keys);
    auto set = UpstreamDomainSet::build(parts.leaves, parts.bitmap, label_bytes(parts.labels));
    ASSERT_TRUE(set) << set.error().to_string();
    for (int q = 0; q < 40; ++q) {
      // The first queries are the keys themselves, as random texts would seldom hit a member. The
      // random ones may have nine bytes, two more than the longest key.
      const std::string key = q < 12 && q < static_cast<int>(keys.size()) ? keys[q] : random_text(9);
      ReferenceWalk ref{*set, key, 0, 100000};
      const auto expected = ref.walk(0, 0);
      // Tries built from keys have no cycles, so reaching this large cap is treated as a failure
      // and the query is not skipped.
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(set->matches_reversed(key), *expected) << "key " << key;
    }
  }
}

TEST(UpstreamDomainSetTest, WalkAgreesWithReferenceOnArbitraryIndexData) {
  std::mt19937 rng(11);
  const std::string alphabet = "*a.+";
  for (int round = 0; round < 3000; ++round) {
    const std::size_t l = 1 + rng() % 8;
    std::vector<std::uint8_t> labels;
    for (std::size_t i = 0; i < l; ++i) labels.push_back(static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()]));
    // Sorted, so that every window the index picks is in order as well.
    std::sort(labels.begin(), labels.end());
    std::vector<std::uint16_t> offsets;
    const std::size_t nodes = rng() % 4 == 0 ? rng() % (l + 1) : l + 1;  // sometimes truncated
    // Values go up to 2l + 1, one past the last bit position, and need not ascend, so ranges can
    // be empty, overlap or lead back to earlier nodes.
    for (std::size_t i = 0; i < nodes; ++i) offsets.push_back(static_cast<std::uint16_t>(rng() % (2 * l + 2)));
    std::vector<std::uint32_t> bases;
    // In some rounds there is no base at all, in others the base moves all starts by up to three.
    if (rng() % 8 != 0) bases.push_back(rng() % 3 == 0 ? rng() % 4 : 0);
    std::vector<std::uint64_t> leaves;
    if (rng() % 8 != 0) leaves.push_back((static_cast<std::uint64_t>(rng()) << 32) | rng());
    // Takes the tables as they are and returns a set directly, without the error result that
    // build() has.
    const auto set = UpstreamDomainSet::from_raw_parts(leaves, labels, bases, offsets);
    for (int q = 0; q < 8; ++q) {
      std::string key;
      const std::size_t n = rng() % 10;
      for (std::size_t i = 0; i < n; ++i) key += "a.*x"[rng() % 4];
      // A low cap, because arbitrary starts can form loops on which the recursion repeats work
      // many times.
      ReferenceWalk ref{set, key, 0, 40};
      const auto expected = ref.walk(0, 0);
      if (!expected) continue;  // beyond what the bounded walk must agree on
      EXPECT_EQ(set.matches_reversed(key), *expected) << "round " << round << " key " << key;
    }
  }
}

TEST(UpstreamDomainSetTest, CraftedIndexDataCannotBlowUpTheWalk) {
  // Shared and cyclic edge ranges: every "a." step offers a literal and a "*"
  // branch that lead back to the same two nodes, so a plain backtracking walk
  // takes 2^n steps for n labels.
  const std::vector<std::uint8_t> labels = {'.', '.', '*', '*', 'a', '*', 'a', '*'};
  // With "a." next, node 2 can take "a" to node 5, whose "*" matches the empty label before the
  // dot, or take its own "*" over the "a". Both ways continue at node 4, whose dot edge leads back
  // to node 2 two bytes further on, so each pair of bytes doubles the number of branches.
  const std::vector<std::uint16_t> starts = {4, 9, 5, 10, 5, 8, 10, 11, 8};
  const auto set = UpstreamDomainSet::from_raw_parts({0}, labels, {0}, starts);

  std::string small;
  for (int i = 0; i < 10; ++i) small += "a.";
  // No edge is labelled "c" and the one leaf word is zero, so every branch fails at the end and
  // backtracking has to try them all.
  small += "c";
  ReferenceWalk ref{set, small, 0, 1u << 20};
  ASSERT_TRUE(ref.walk(0, 0).has_value());
  // Ten repeats cost the reference 1536 calls: 1023 at node 2, 512 at node 5 and one at the root.
  EXPECT_GT(ref.calls, 1000u);  // the shape really is exponential

  std::string key;
  for (int i = 0; i < 126; ++i) key += "a.";
  key += "c";
  // 126 * 2 + 1 = 253 bytes, the longest a DNS name can be in text form.
  ASSERT_EQ(key.size(), 253u);
  // The thread's own processor time: a busy machine, which makes the walk
  // wait for a core, does not count.
  const auto t0 = test_support::thread_cpu_time();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(set.matches_reversed(key));
  // matches_host takes the name in written order, so the key is turned round first.
  EXPECT_FALSE(set.matches_host(std::string(key.rbegin(), key.rend())));
  EXPECT_LT(test_support::thread_cpu_time() - t0, std::chrono::seconds(2));
}

TEST(UpstreamDomainSetTest, TruncatedAndOutOfRangeIndexData) {
  const auto parts = succinct_from_names({"a.com", "*.b.org", "+.c.net"});
  auto good = UpstreamDomainSet::build(parts.leaves, parts.bitmap, label_bytes(parts.labels));
  ASSERT_TRUE(good);
  const auto& labels = good->labels();
  const auto& offs = good->node_offsets();
  const std::vector<std::string> hosts = {"a.com", "x.b.org", "x.c.net", "q", ""};
  // The positions matter: element 7, which has labels and index but no leaf words, is used by
  // number below.
  const std::vector<UpstreamDomainSet> broken = {
      UpstreamDomainSet::from_raw_parts({}, {}, {}, {}),
      UpstreamDomainSet::from_raw_parts({}, labels, {}, {}),
      UpstreamDomainSet::from_raw_parts(good->leaves(), labels, {0}, {}),
      UpstreamDomainSet::from_raw_parts(good->leaves(), labels, {0},
                                        std::vector<std::uint16_t>(offs.begin(), offs.begin() + offs.size() / 2)),
      UpstreamDomainSet::from_raw_parts(good->leaves(), labels, {0xFFFFFFFF}, offs),
      UpstreamDomainSet::from_raw_parts(good->leaves(), labels, {0}, std::vector<std::uint16_t>(offs.size(), 0xFFFF)),
      UpstreamDomainSet::from_raw_parts(good->leaves(), labels, {0}, std::vector<std::uint16_t>(offs.size(), 0)),
      UpstreamDomainSet::from_raw_parts({}, labels, good->block_bases(), offs),
      // Every node's range covers all labels: edges lead back into the trie.
      UpstreamDomainSet::from_raw_parts({~0ull}, labels, {0}, [&] {
        std::vector<std::uint16_t> v;
        for (std::size_t k = 0; k < offs.size(); ++k) v.push_back(static_cast<std::uint16_t>(k));
        return v;
      }()),
  };
  for (const auto& set : broken) {
    // Results are discarded; the point is that each lookup returns without reading outside the
    // tables. The two calls after it also pass offsets far beyond the key.
    for (const auto& h : hosts) (void)set.matches_host(h);
    (void)set.matches_reversed("moc.a", 1000000, 0);
    (void)set.matches_reversed("moc.a", 0, 99);
  }
  // Without leaves nothing is a member.
  EXPECT_FALSE(broken[7].matches_host("a.com"));
  EXPECT_TRUE(broken[7].matches_host("x.c.net"));  // "+" needs no leaf bit
  // The same trie with its leaf words does match, so the miss above comes from the absent leaves.
  EXPECT_TRUE(good->matches_host("a.com"));
}

}  // namespace
}  // namespace quarn
