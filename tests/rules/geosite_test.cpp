/*
 * Checks loading geosite categories from V2Ray .dat bytes and from the framed .mrs layout,
 * matching domains against them, and finding the database file on disk. The .dat input is produced
 * by protoc from a text fixture, while the framed input is built by hand from small helpers that
 * nest: payload, then zstd, then framed. Both go through GeositeDB::from_bytes with a set of
 * wanted categories, so what a test can look up depends on that set as well as on the data.
 * Discovery tests write such files into a temporary directory and compare both the result and the
 * log events.
 */
#include "rules/geosite.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/tuning.h"
#include "tests/app/log_capture.h"
#include "tests/rules/fixture_util.h"

namespace quarn {
namespace {

using rules_test::TempDir;
using testing_support::CaptureSink;

// Names are stored exactly as written. The tests pass them in lower case, even where the data
// spells the category "CN".
GeositeWanted wanted(std::initializer_list<const char*> names) {
  GeositeWanted w;
  for (const char* n : names) w.emplace(n);
  return w;
}

#define REQUIRE_PROTOC() QUARN_REQUIRE_PROGRAM(QUARN_PROTOC)

// Categories with every domain type, attributes, an empty value, an invalid
// regex, an unknown type and a category nobody asks for.
constexpr std::string_view kFixture = R"pb(
entry {
  country_code: "CN"
  domain { type: 2 value: "Example.CN" }
  domain { type: 3 value: "full.cn" attribute { key: "!cn" } }
  domain { type: 0 value: "baidu" attribute { key: "ads" } attribute { key: " Ads2 " bool_value: true } }
  domain { type: 1 value: "^\\d+\\.num\\.cn$" }
  domain { type: 1 value: "^Caps\\D+$" }
  domain { type: 2 value: "tagged.cn" attribute { key: "" } attribute { key: "!CN" int_value: 3 } }
}
entry {
  country_code: "google"
  domain { type: 2 value: "google.com" attribute { key: "ads" } }
  domain { type: 2 value: "youtube.com" }
  domain { type: 1 value: "(" }
  domain { value: "" }
  domain { type: 7 value: "ignored.com" }
}
entry {
  country_code: "unwanted"
  domain { type: 2 value: "unwanted.com" }
}
)pb";

class GeositeDat : public ::testing::Test {
 protected:
  // Encodes and loads afresh for each test. A failed assertion here makes gtest skip the test
  // body, so the tests can use db_ without checking it.
  void SetUp() override {
    REQUIRE_PROTOC();
    bytes_ = rules_test::encode_geosite(dir_, kFixture);
    ASSERT_FALSE(bytes_.empty());
    auto db = GeositeDB::from_bytes(bytes_, wanted({"cn", "google"}));
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
  }

  TempDir dir_;
  std::string bytes_;
  GeositeDB db_;
};

// In the fixture, type 2 matches a domain and its subdomains, 3 the exact name, 0 a substring and
// 1 a regular expression.
TEST_F(GeositeDat, DomainKindsMatchAsTheirTypeSays) {
  EXPECT_TRUE(db_.lookup("cn", "example.cn"));
  EXPECT_TRUE(db_.lookup("cn", "a.b.example.cn"));
  EXPECT_TRUE(db_.lookup("cn", "WWW.Example.CN"));
  // A suffix has to match at a label boundary; ending in the same characters is not enough.
  EXPECT_FALSE(db_.lookup("cn", "notexample.cn"));
  EXPECT_TRUE(db_.lookup("cn", "full.cn"));
  EXPECT_FALSE(db_.lookup("cn", "a.full.cn"));
  EXPECT_TRUE(db_.lookup("cn", "www.baidu.com"));     // keyword
  EXPECT_TRUE(db_.lookup("cn", "123.num.cn"));        // regex
  EXPECT_FALSE(db_.lookup("cn", "abc.num.cn"));
  EXPECT_TRUE(db_.lookup("google", "www.youtube.com"));
  EXPECT_FALSE(db_.lookup("google", "ignored.com"));  // unknown type stores nothing
  EXPECT_FALSE(db_.lookup("unwanted", "unwanted.com"));
  EXPECT_FALSE(db_.lookup("nope", "example.cn"));
}

TEST_F(GeositeDat, RegexKeepsItsCase) {
  // Lower-cased, ^Caps\D+$ would become ^caps\d+$.
  EXPECT_TRUE(db_.lookup("cn", "Capsabc"));
  // This is the line that catches a lower-cased pattern: ^caps\d+$ would match "caps123", while
  // the real one wants a capital C and no digits.
  EXPECT_FALSE(db_.lookup("cn", "caps123"));
  EXPECT_FALSE(db_.lookup("cn", "capsabc"));  // the domain is matched as given
}

TEST_F(GeositeDat, CategoryCaseAndAttributes) {
  EXPECT_TRUE(db_.lookup("CN", "example.cn"));
  EXPECT_TRUE(db_.lookup(" Cn ", "example.cn"));
  EXPECT_TRUE(db_.lookup("cn@!cn", "full.cn"));
  // The fixture spells this key "!CN", so attribute keys are folded to lower case on loading and
  // in the query.
  EXPECT_TRUE(db_.lookup("cn@!CN", "tagged.cn"));
  EXPECT_FALSE(db_.lookup("cn@!cn", "example.cn"));  // only the attribute key is consulted
  EXPECT_TRUE(db_.lookup("cn@ads", "baidu.com"));
  // Several attributes must all be present. The fixture writes the second key as " Ads2 ", so it
  // is also trimmed. On the next line baidu has "ads" but not "!cn", and one missing attribute is
  // enough to fail.
  EXPECT_TRUE(db_.lookup("cn@ads@ads2", "baidu.com"));
  EXPECT_FALSE(db_.lookup("cn@ads@!cn", "baidu.com"));
  EXPECT_TRUE(db_.lookup("cn@", "example.cn"));  // an empty attribute is dropped
  EXPECT_TRUE(db_.lookup("google@ads", "mail.google.com"));
  EXPECT_FALSE(db_.lookup("google@ads", "youtube.com"));
  EXPECT_TRUE(db_.lookup_one("cn@!cn", "full.cn"));
  EXPECT_TRUE(db_.lookup_one("CN@!CN", "full.cn"));
}

TEST_F(GeositeDat, CategoryKeysAndResolve) {
  EXPECT_EQ(db_.category_key("CN"), std::optional<std::string_view>("cn"));
  // A name already in lower case comes back even though no such category is loaded. One that needs
  // folding, as on the next line, is answered only if the folded name exists.
  EXPECT_EQ(db_.category_key("whatever"), std::optional<std::string_view>("whatever"));
  EXPECT_EQ(db_.category_key("WHATEVER"), std::nullopt);

  EXPECT_EQ(db_.resolve_keys("CN"), (std::vector<std::string>{"cn"}));
  // Each attribute becomes a key of its own, joined to the category, rather than one combined key.
  // If any of them is missing the whole query resolves to nothing, as "cn@ads@missing" shows.
  EXPECT_EQ(db_.resolve_keys("cn@ads@!cn"), (std::vector<std::string>{"cn@ads", "cn@!cn"}));
  EXPECT_EQ(db_.resolve_keys("cn@"), (std::vector<std::string>{"cn"}));
  EXPECT_EQ(db_.resolve_keys("cn@missing"), std::nullopt);
  EXPECT_EQ(db_.resolve_keys("cn@ads@missing"), std::nullopt);
  EXPECT_EQ(db_.resolve_keys("unwanted"), std::nullopt);
  // A blank category name never resolves, whether or not an attribute follows it.
  EXPECT_EQ(db_.resolve_keys("  "), std::nullopt);
  EXPECT_EQ(db_.resolve_keys("@ads"), std::nullopt);
  // "" attribute keys are dropped, so no "cn@" key exists.
  EXPECT_FALSE(db_.tries().contains("cn@"));
  // Every key has an entry in all three maps.
  EXPECT_TRUE(db_.regexes().contains("google@ads"));
  // The one google domain tagged "ads" is a suffix, so there is no keyword to store here; the key
  // must exist all the same.
  EXPECT_TRUE(db_.keywords().contains("google@ads"));
}

TEST(Geosite, SplitCategoryAttrs) {
  // Splitting at '@' gives "CN", "Ads", "", "x" and "" after trimming. Empty parts are dropped and
  // attributes are lower-cased, but the category name keeps its case.
  auto [name, attrs] = split_category_attrs("  CN @ Ads @@ x @ ");
  EXPECT_EQ(name, "CN");
  EXPECT_EQ(attrs, (std::vector<std::string>{"ads", "x"}));
  auto [n2, a2] = split_category_attrs("google");
  EXPECT_EQ(n2, "google");
  EXPECT_TRUE(a2.empty());
}

TEST(Geosite, DatWarnsAboutSkippedEntries) {
  REQUIRE_PROTOC();
  TempDir dir;
  const std::string bytes = rules_test::encode_geosite(dir, kFixture);
  ASSERT_FALSE(bytes.empty());
  // The sink must exist before the load, since the warnings are logged while the data is parsed.
  CaptureSink sink;
  // Both faulty entries sit in the google category, so wanting only that one still yields a count
  // of one for each warning. The entry of unknown type is not part of either count.
  auto db = GeositeDB::from_bytes(bytes, wanted({"google"}));
  ASSERT_TRUE(db);
  EXPECT_EQ(sink.with_message("geosite.dat: skipped 1 empty-value entries").size(), 1u);
  EXPECT_EQ(sink.with_message("geosite.dat: skipped 1 invalid regex patterns").size(), 1u);
  EXPECT_FALSE(db->lookup("cn", "example.cn"));  // not wanted
}

TEST(Geosite, EmptyWantedSetLoadsNothing) {
  REQUIRE_PROTOC();
  TempDir dir;
  const std::string bytes = rules_test::encode_geosite(dir, kFixture);
  auto db = GeositeDB::from_bytes(bytes, GeositeWanted{});
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->empty());
}

TEST(Geosite, MalformedDatIsUnrecognised) {
  const std::string unrecognised = "geosite: unrecognised format (neither .mrs magic nor a parseable V2Ray .dat)";
  const auto w = wanted({"cn"});
  // Lengths are passed explicitly, and "cn" stands in a literal of its own: directly after a hex
  // escape, its 'c' would be read as another hex digit.
  const std::vector<std::string> bad = {
      std::string("\x0a\x05\x0a\x02", 4),                           // truncated category
      std::string(11, '\xff'),                                      // varint longer than 10 bytes
      std::string("\x0b", 1),                                       // wire type 3
      std::string("\x0a\x04\x0a\x02\xc3\x28", 6),                   // invalid UTF-8 code
      std::string("\x0a\x08\x0a\x02" "cn" "\x12\x02\x12\x05", 10),  // domain value runs past its message
  };
  // However the bytes are broken, the caller sees the same kind and the same text; parser details
  // do not leak into the message.
  for (const std::string& b : bad) {
    auto db = GeositeDB::from_bytes(b, w);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), GeositeError::Kind::UnrecognisedFormat);
    EXPECT_EQ(db.error().to_string(), unrecognised);
  }
  // An empty file is an empty list.
  auto empty = GeositeDB::from_bytes(std::string_view(), w);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The domain messages of an unwanted category are not decoded.
  auto skipped = GeositeDB::from_bytes(std::string("\x0a\x08\x0a\x02" "us" "\x12\x02\x12\x05", 10), w);
  // The faulty domain is the same as in the last bad input, but here it belongs to "us", which is
  // not wanted, so the load succeeds.
  EXPECT_TRUE(skipped);
}

// ----------------------------------------------------------------------------
// Framed layout

std::string be16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// Most significant byte first: 258 becomes 00 00 01 02. Values must fit in 32 bits, as higher bits
// are lost.
std::string be32(std::size_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>(v & 0xFF)};
}

// ZSTD_compressBound gives the worst-case size, so the output buffer is large enough for any
// input. An error would yield an empty string.
std::string zstd(std::string_view raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// Builds the 10-byte header: four bytes of magic, version, type and four zero bytes. The payload
// must already be compressed, and the defaults are the values the reader accepts.
std::string framed(std::string_view payload_compressed, char version = 1, char type = 0) {
  std::string f = "MRS!";
  f += version;
  f += type;
  f += std::string(4, '\0');
  f += payload_compressed;
  return f;
}

// Layout before compression: a 32-bit category count, then for each category a 16-bit name length,
// the name, a 32-bit domain count, and each domain after its own 16-bit length. Names and domains
// therefore must stay below 65536 bytes.
std::string payload(const std::vector<std::pair<std::string, std::vector<std::string>>>& cats) {
  std::string p = be32(cats.size());
  for (const auto& [name, domains] : cats) {
    p += be16(name.size()) + name + be32(domains.size());
    for (const auto& d : domains) p += be16(d.size()) + d;
  }
  return p;
}

TEST(GeositeFramed, ReadsWantedCategories) {
  const std::string file = framed(zstd(payload({{"CN", {"Example.CN", "+.sub.cn", "exact.cn"}},
                                                {"other", {"other.com"}},
                                                {"cn", {"replaced.cn"}}})));
  // A later category with the same name replaces the earlier one.
  auto db = GeositeDB::from_bytes(file, wanted({"cn"}));
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_TRUE(db->lookup("cn", "replaced.cn"));
  // "CN" and "cn" fold to one key, and the later category replaces the domains of the earlier one
  // instead of adding to them.
  EXPECT_FALSE(db->lookup("cn", "example.cn"));
  EXPECT_FALSE(db->lookup("other", "other.com"));

  auto first = GeositeDB::from_bytes(framed(zstd(payload({{"CN", {"Example.CN", "+.sub.cn"}}}))), wanted({"cn"}));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->lookup("CN", "example.cn"));
  EXPECT_TRUE(first->lookup("cn", "a.sub.cn"));
  // In this layout a bare name matches only itself, while the "+." prefix also takes in
  // subdomains, as a.sub.cn shows above.
  EXPECT_FALSE(first->lookup("cn", "a.example.cn"));
  EXPECT_EQ(first->resolve_keys("Cn"), (std::vector<std::string>{"cn"}));
}

TEST(GeositeFramed, ErrorTexts) {
  const auto w = wanted({"cn"});
  const auto text = [&](const std::string& file) {
    auto db = GeositeDB::from_bytes(file, w);
    return db ? std::string("<ok>") : db.error().to_string();
  };
  // Nine bytes in all: after the four of magic, the header still needs six and only five are left.
  EXPECT_EQ(text(std::string("MRS!\x01\x00\x00\x00\x00", 9)),
            "geosite: mrs parse error: mrs: truncated header at offset 4: need 6 bytes, have 5");
  EXPECT_EQ(text(framed(zstd(payload({})), 2)), "geosite: mrs parse error: mrs: unsupported version 2 (expected 1)");
  EXPECT_EQ(text(framed(zstd(payload({})), 1, 1)), "geosite: mrs header type 1 is not 'domain' (expected 0)");
  // An empty payload is not a zstd failure: it reaches the parser as zero bytes, and the category
  // count is the first field missing.
  EXPECT_EQ(text(framed("")),
            "geosite: mrs parse error: mrs: truncated category_count at offset 0: need 4 bytes, have 0");
  // Offsets count in the decompressed payload, not in the file: 4 bytes of count and 2 of length
  // put the name at 6.
  EXPECT_EQ(text(framed(zstd(be32(1) + be16(5) + "ab"))),
            "geosite: mrs parse error: mrs: truncated category_name at offset 6: need 5 bytes, have 2");
  // The domain starts at 4 + 2 + 2 + 4 + 2 = 14: category count, name length, name, domain count,
  // domain length.
  EXPECT_EQ(text(framed(zstd(be32(1) + be16(2) + "cn" + be32(1) + be16(9) + "x"))),
            "geosite: mrs parse error: mrs: truncated domain at offset 14: need 9 bytes, have 1");
  EXPECT_EQ(text(framed(zstd(be32(1) + be16(2) + "\xc3\x28" + be32(0)))),
            "geosite: mrs parse error: mrs: invalid UTF-8 in category_name: invalid utf-8 sequence of 1 bytes from "
            "index 0");
  // Only the start is compared, because the rest of the message comes with the decompression
  // failure and its wording may vary.
  const std::string garbage = text(framed("not zstd at all"));
  EXPECT_EQ(garbage.rfind("geosite: mrs parse error: mrs: zstd decompression failed: ", 0), 0u) << garbage;
  // The payload is empty as well, yet the type error is the one reported, so the header type is
  // checked before the payload is parsed.
  auto header = GeositeDB::from_bytes(framed("", 1, 7), w);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().kind(), GeositeError::Kind::HeaderType);
  EXPECT_EQ(header.error().type_byte(), 7);
}

TEST(GeositeLimitsTest, DecompressionBombIsAnError) {
  // 8 MiB of zeros compress to a few hundred bytes.
  const std::string bomb = framed(zstd(std::string(8u << 20, '\0')));
  // Proves the file itself is far below the 1 MiB limit used next, so the error can only come from
  // the decompressed size: 8 MiB against 1048576 bytes.
  ASSERT_LT(bomb.size(), 4096u);
  auto db = GeositeDB::from_bytes(bomb, wanted({"cn"}), GeositeLimits{1u << 20});
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), GeositeError::Kind::Mrs);
  EXPECT_EQ(db.error().to_string(),
            "geosite: mrs parse error: mrs: zstd decompression failed: decompressed payload exceeds 1048576 bytes");
}

TEST(GeositeLimitsTest, StoredEntriesAreCapped) {
  REQUIRE_PROTOC();
  TempDir dir;
  // One long value stored under many attribute keys.
  std::string text = "entry { country_code: \"cn\" domain { type: 0 value: \"" + std::string(4000, 'k') + "\"";
  // Each attribute stores the value again under its own key. 300 copies of 4000 bytes are 1200000,
  // above the 1048576 limit, although the encoded file holds the value once and stays below 65536
  // bytes.
  for (int i = 0; i < 300; ++i) text += " attribute { key: \"a" + std::to_string(i) + "\" }";
  text += " } }";
  const std::string bytes = rules_test::encode_geosite(dir, text);
  ASSERT_FALSE(bytes.empty());
  ASSERT_LT(bytes.size(), 65536u);
  auto capped = GeositeDB::from_bytes(bytes, wanted({"cn"}), GeositeLimits{1u << 20});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().to_string(), "geosite: file I/O error: geosite data exceeds the limit of 1048576 bytes");
  // The same bytes load under the default limits, so it was the small limit that refused them and
  // not the data.
  EXPECT_TRUE(GeositeDB::from_bytes(bytes, wanted({"cn"})));
  // The file itself is capped too.
  auto big = GeositeDB::from_bytes(bytes, wanted({"cn"}), GeositeLimits{100});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), GeositeError::Kind::Io);
}

// ----------------------------------------------------------------------------
// Discovery

TEST(GeositeDiscovery, DefaultCandidates) {
  // The expectations below depend on HOME and XDG_CONFIG_HOME alone, so the test stops if a home
  // directory has been set through home_dir().
  ASSERT_FALSE(home_dir().has_value());
  const char* old_home = std::getenv("HOME");
  // Copied before the setenv calls, which may invalidate the pointer that getenv returned.
  const std::string saved_home = old_home ? old_home : "";
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/Users/a", 1);
  auto c = default_geosite_candidates();
  // Two directories with two names each. The .mrs file comes before the .dat file in both, and the
  // configuration directory before ./quarn. This must be fatal, as the lines below index into the
  // list.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].string(), "/Users/a/.config/quarn/geosite.mrs");
  EXPECT_EQ(c[1].string(), "/Users/a/.config/quarn/geosite.dat");
  EXPECT_EQ(c[2].string(), "./quarn/geosite.mrs");
  EXPECT_EQ(c[3].string(), "./quarn/geosite.dat");
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(default_geosite_candidates()[0].string(), "/xdg/quarn/geosite.mrs");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set the configuration directory drops out, so the ./quarn entries move
  // up to index 0 and 1.
  EXPECT_EQ(default_geosite_candidates()[1].string(), "./quarn/geosite.dat");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(GeositeDiscovery, FirstExistingCandidateDecides) {
  TempDir dir;
  const auto w = wanted({"cn"});
  const auto good = dir / "good.mrs";
  rules_test::write_file(good, framed(zstd(payload({{"cn", {"example.cn"}}}))));
  const auto corrupt = dir / "corrupt.dat";
  rules_test::write_file(corrupt, std::string(11, '\xff'));
  const auto typed = dir / "typed.mrs";
  rules_test::write_file(typed, framed("", 1, 1));

  {
    CaptureSink sink;
    // A missing file is passed over without a log event. The corrupt one is never reached, because
    // the search ends at the first file that exists.
    const std::vector<std::filesystem::path> c = {dir / "missing.mrs", good, corrupt};
    auto db = discover_and_load_from(c, w);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->lookup("cn", "example.cn"));
    EXPECT_TRUE(sink.events().empty());
  }
  {
    CaptureSink sink;
    // The reverse case: the first existing file decides even when it is unusable, so the good one
    // behind it is not tried and the result is null.
    const std::vector<std::filesystem::path> c = {corrupt, good};
    EXPECT_EQ(discover_and_load_from(c, w), nullptr);
    const auto ev = sink.with_message("geosite file at " + corrupt.string() +
                                      " is neither a valid .mrs nor a parseable V2Ray .dat");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, log::Level::Error);
    EXPECT_EQ(ev[0].field("path"), corrupt.string());
  }
  {
    CaptureSink sink;
    const std::vector<std::filesystem::path> c = {typed};
    // A recognised file with a wrong header type takes the general "failed to load" message, not
    // the one for an unrecognised format.
    EXPECT_EQ(discover_and_load_from(c, w), nullptr);
    const auto ev =
        sink.with_message("failed to load geosite DB: geosite: mrs header type 1 is not 'domain' (expected 0)");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].field("path"), typed.string());
  }
  {
    CaptureSink sink;
    const std::vector<std::filesystem::path> c = {good};
    // The 10-byte header plus even a tiny zstd frame exceeds 16 bytes, so this otherwise valid
    // file is refused for its size.
    EXPECT_EQ(discover_and_load_from(c, w, GeositeLimits{16}), nullptr);
    EXPECT_EQ(sink.with_message("failed to load geosite DB: geosite: file I/O error: file is larger than the limit "
                                "of 16 bytes")
                  .size(),
              1u);
  }
  {
    CaptureSink sink;
    // Neither file exists. That is a warning rather than an error, and its text lists the paths in
    // search order so that the user knows where to put the file.
    const std::vector<std::filesystem::path> c = {dir / "a.mrs", dir / "b.dat"};
    EXPECT_EQ(discover_and_load_from(c, w), nullptr);
    const auto ev = sink.with_message(
        "geosite DB not found in any of the discovery paths; GEOSITE rules will not match. Place a geosite.mrs or "
        "geosite.dat file at one of: " +
        (dir / "a.mrs").string() + ", " + (dir / "b.dat").string());
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, log::Level::Warn);
  }
}

}  // namespace
}  // namespace quarn
