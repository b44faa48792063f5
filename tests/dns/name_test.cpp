#include "dns/name.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dns/test_util.h"

namespace quarn::dns {
namespace {

using test::hex;
using test::to_hex;

struct ParseCase {
  std::string text;
  std::string wire_hex;  // empty when the parse fails
  std::string display;
  bool fqdn;
  std::optional<ErrorKind> error;
};

TEST(DnsName, ParseTable) {
  const std::string l63(63, 'a');
  const std::string l64(64, 'a');
  // 3 labels of 63 plus one of 61: 4 * 64 - 2 + 1 = 255 bytes on the wire.
  const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  const std::vector<ParseCase> cases = {
      {"example.com", "076578616d706c6503636f6d00", "example.com", false, {}},
      {"example.com.", "076578616d706c6503636f6d00", "example.com.", true, {}},
      {"Www.Example.COM.", "03577777074578616d706c6503434f4d00", "Www.Example.COM.", true, {}},
      {".", "00", ".", true, {}},
      {"", "00", "", false, {}},
      {"a\\.b.c", "03612e620163" "00", "a\\.b.c", false, {}},
      {"a\\\\b", "03615c62" "00", "a\\\\b", false, {}},
      {"\\065\\032x", "03412078" "00", "A\\032x", false, {}},
      {"_sip._tcp.example", "045f736970045f746370076578616d706c65" "00", "_sip._tcp.example", false, {}},
      {"a..b", "", "", false, ErrorKind::EmptyLabel},
      {".a", "", "", false, ErrorKind::EmptyLabel},
      {"a.b..", "", "", false, ErrorKind::EmptyLabel},
      {"a\\", "", "", false, ErrorKind::BadEscape},
      {"a\\25", "", "", false, ErrorKind::BadEscape},
      {"a\\256", "", "", false, ErrorKind::BadEscape},
      {"a\\2x5", "", "", false, ErrorKind::BadEscape},
      {l63 + ".com", "3f" + to_hex(std::vector<std::uint8_t>(63, 'a')) + "03636f6d00", l63 + ".com", false, {}},
      {l64 + ".com", "", "", false, ErrorKind::LabelTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = Name::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().kind, *c.error);
      continue;
    }
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    EXPECT_EQ(to_hex(n->wire()), c.wire_hex);
    EXPECT_EQ(n->to_string(), c.display);
    EXPECT_EQ(n->is_fqdn(), c.fqdn);
    // The display form reads back to the same name.
    auto again = Name::parse(n->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->same_bytes(*n));
  }
  auto ok = Name::parse(longest);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->wire_length(), 255u);
  auto too_long = Name::parse(longest + "b");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, ErrorKind::NameTooLong);
  auto too_long2 = Name::parse(longest + ".x");
  ASSERT_FALSE(too_long2.has_value());
  EXPECT_EQ(too_long2.error().kind, ErrorKind::NameTooLong);
}

TEST(DnsName, ComparisonIgnoresAsciiCaseOnly) {
  const Name a = test::name("WWW.Example.com.");
  const Name b = test::name("www.example.COM");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a.same_bytes(b));
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_TRUE(a.equals_text("www.EXAMPLE.com"));
  EXPECT_FALSE(a.equals_text("www.example.org"));
  // Bytes outside A-Z are compared exactly.
  EXPECT_FALSE(test::name("\\196x") == test::name("\\228x"));
  EXPECT_TRUE(a.to_lowercase().same_bytes(test::name("www.example.com")));
  // A length byte never equals a letter after folding: "a.bc" vs "ab.c".
  EXPECT_FALSE(test::name("a.bc") == test::name("ab.c"));
}

TEST(DnsName, Subdomains) {
  const Name zone = test::name("Example.com");
  EXPECT_TRUE(test::name("a.b.example.COM").is_subdomain_of(zone));
  EXPECT_TRUE(test::name("example.com").is_subdomain_of(zone));
  EXPECT_FALSE(test::name("badexample.com").is_subdomain_of(zone));
  EXPECT_FALSE(test::name("com").is_subdomain_of(zone));
  EXPECT_TRUE(test::name("anything").is_subdomain_of(Name::root()));
}

TEST(DnsName, LabelsAndHostText) {
  const Name n = test::name("a\\.b.example.com.");
  std::vector<std::string> labels;
  for (std::string_view l : n) labels.emplace_back(l);
  EXPECT_EQ(labels, (std::vector<std::string>{"a.b", "example", "com"}));
  EXPECT_EQ(n.label_count(), 3u);
  EXPECT_EQ(n.to_host(), "a.b.example.com");
  EXPECT_EQ(Name::root().to_host(), "");
  EXPECT_EQ(Name::root().label_count(), 0u);
  const std::string_view parts[] = {"x y", "example"};
  auto built = Name::from_labels(parts);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->to_string(), "x\\032y.example.");
  const std::string_view empty[] = {"a", ""};
  EXPECT_FALSE(Name::from_labels(empty).has_value());
}

TEST(DnsName, FromWire) {
  auto n = Name::from_wire(hex("03 77 77 77 00"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->to_string(), "www.");
  EXPECT_EQ(Name::from_wire(hex("03 77 77")).error().kind, ErrorKind::Truncated);
  EXPECT_EQ(Name::from_wire(hex("c0 0c")).error().kind, ErrorKind::BadLabelType);
  EXPECT_EQ(Name::from_wire(hex("")).error().kind, ErrorKind::Truncated);
}

TEST(DnsName, ReversePointers) {
  struct Case {
    std::string addr;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", "1.2.0.192.in-addr.arpa."},
      {"10.0.0.255", "255.0.0.10.in-addr.arpa."},
      {"2001:db8::1",
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa."},
  };
  for (const auto& c : cases) {
    const Name n = Name::reverse_pointer(test::ip(c.addr));
    EXPECT_EQ(n.to_string(), c.name);
    auto back = n.parse_reverse_pointer();
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(back->to_string(), c.addr);
  }
  EXPECT_EQ(test::name("4.3.2.1.IN-ADDR.ARPA").parse_reverse_pointer()->to_string(), "1.2.3.4");
  for (const char* bad : {"3.2.1.in-addr.arpa", "256.3.2.1.in-addr.arpa", "01.3.2.1.in-addr.arpa",
                          "a.3.2.1.in-addr.arpa", "example.com", "1.0.ip6.arpa"}) {
    EXPECT_FALSE(test::name(bad).parse_reverse_pointer().has_value()) << bad;
  }
}

}  // namespace
}  // namespace quarn::dns
