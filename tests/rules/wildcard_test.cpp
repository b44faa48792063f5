/*
 * Pins how a host pattern is turned into one of three matcher forms and what each form answers. A
 * leading "*." before ASCII text gives a suffix comparison, simple star patterns give a glob, and
 * the rest fall back to a regular expression. One table fixes the expected answers, another test
 * runs the chosen form against the expression for the same pattern, and the helpers beneath the
 * suffix form are checked directly. The last tests cover the compile error and the separate syntax
 * for process names.
 */
#include "rules/wildcard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace {

// EXPECT does not stop the helper, so the pattern has to compile or the dereference below has no
// value to read.
DomainWildcardMatcher make(std::string_view pattern) {
  auto m = DomainWildcardMatcher::from_pattern(pattern);
  EXPECT_TRUE(m.has_value()) << pattern;
  return *m;
}

enum class K { Regex, Suffix, Glob };
K kind_of(const DomainWildcardMatcher& m) {
  if (std::holds_alternative<WildcardRegex>(m.kind())) return K::Regex;
  if (std::holds_alternative<WildcardSuffix>(m.kind())) return K::Suffix;
  // Anything that is neither of the two forms above is reported as a glob, so a further form would
  // need its own check here.
  return K::Glob;
}

struct Case {
  const char* pattern;
  const char* host;
  bool expected;
};

TEST(DomainWildcard, KindChoice) {
  EXPECT_EQ(kind_of(make("*.example.com")), K::Suffix);
  EXPECT_EQ(std::get<WildcardSuffix>(make("*.example.com").kind()).suffix, "example.com");
  EXPECT_EQ(kind_of(make("img.*.com")), K::Glob);
  EXPECT_EQ(kind_of(make("api*")), K::Glob);
  EXPECT_EQ(kind_of(make("*")), K::Glob);
  // Segments are the pieces of text around the stars, so one star gives two, here both empty, and
  // a pattern without a star gives one.
  EXPECT_EQ(std::get<GlobMatcher>(make("*").kind()).segments(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(std::get<GlobMatcher>(make("*.").kind()).segments(), (std::vector<std::string>{"", "."}));
  EXPECT_EQ(std::get<GlobMatcher>(make("").kind()).segments(), (std::vector<std::string>{""}));
  EXPECT_EQ(kind_of(make("a**b")), K::Regex);
  // Two stars within one label need the expression, while the next pattern has one star in each
  // label and stays a glob.
  EXPECT_EQ(kind_of(make("a*b*")), K::Regex);
  EXPECT_EQ(kind_of(make("*.*.com")), K::Glob);
  EXPECT_EQ(kind_of(make("*.\xe4\xb8\xad\xe5\x9b\xbd")), K::Regex);
}

TEST(DomainWildcard, RegexLiteral) {
  // The literal is kept in lower case. Between ab and cd, equal in length, the later one is taken;
  // long is taken over the shorter x.
  EXPECT_EQ(std::get<WildcardRegex>(make("AB**cd").kind()).literal, "cd");
  EXPECT_EQ(std::get<WildcardRegex>(make("Long*x*").kind()).literal, "long");
  auto k = compile_regex_matcher("***");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(std::get<WildcardRegex>(*k).literal, "");
}

TEST(DomainWildcard, MatchTable) {
  // Each star needs at least one character and does not cross a dot: api* rejects both api and
  // api.x, and a**b needs two characters between its ends. A question mark is plain text. The
  // empty pattern matches nothing, not even an empty host. The Kelvin sign and the long s fold to
  // k and s, so they match those letters despite taking several bytes.
  const std::vector<Case> cases = {
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "A.EXAMPLE.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "a.b.example.com", false},
      {"*.example.com", "xexample.com", false},
      {"*.example.com", "\xe2\x84\xaa.example.com", true},  // Kelvin sign label
      {"*.example.com", "a.exa\xc5\xbfple.com", false},   // long s in the suffix: Unicode path, 'm' vs 's'
      {"*.test.com", "a.te\xc5\xbft.com", true},           // long s stands for s
      {"img.*.com", "img.abc.com", true},
      {"img.*.com", "img.com", false},
      {"img.*.com", "img.a.b.com", false},
      {"api*", "apix", true},
      {"api*", "API1", true},
      {"api*", "api", false},
      {"api*", "api.x", false},
      {"*", "localhost", true},
      {"*", "a.b", false},
      {"a**b", "axyb", true},
      {"a**b", "axb", false},
      {"a**b", "ax.yb", false},
      {"a*b*", "axbx", true},
      {"a*b*", "axb", false},
      {"ex*mple.com", "EXAMPLE.com", true},
      {"ex*mple.com", "exxxmple.com", true},
      {"ex*mple.com", "exmple.com", false},
      {"ex*mple.com", "ex.mple.com", false},
      {"example.com", "EXAMPLE.COM", true},
      {"example.com", "example.org", false},
      {"a?.com", "a?.com", true},
      {"a?.com", "ab.com", false},
      {"*.*.com", "a.b.com", true},
      {"*.*.com", "a.com", false},
      {"*.*.com", "a.b.c.com", false},
      {"", "", false},
      {"", "a", false},
      {"*.example.com", "", false},
      {"k*.com", "\xe2\x84\xaa" "x.com", true},
      {"*k.com", "x\xe2\x84\xaa.com", true},
      {"*.\xe4\xb8\xad\xe5\x9b\xbd", "a.\xe4\xb8\xad\xe5\x9b\xbd", true},
      {"*.\xe4\xb8\xad\xe5\x9b\xbd", "\xe4\xb8\xad\xe5\x9b\xbd", false},
      {"*.\xe4\xb8\xad\xe5\x9b\xbd", "a.b.\xe4\xb8\xad\xe5\x9b\xbd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make(c.pattern).matches(c.host), c.expected) << c.pattern << " vs " << c.host;
  }
}

TEST(DomainWildcard, KindsAgree) {
  // The ASCII fast paths and the expression form give the same answers.
  const std::vector<std::string> patterns = {"*.example.com", "img.*.com", "api*", "*", "ex*mple.com", "*.*.com",
                                             "a*b", "k*", "*s"};
  // The hosts with a Kelvin sign or a long s matter most for k* and *s, where a plain byte
  // comparison would answer differently from the expression.
  const std::vector<std::string> hosts = {"a.example.com", "example.com", "img.x.com", "apix", "localhost", "a.b",
                                          "exAmple.com", "a.b.com", "axb", "\xe2\x84\xaa" "z", "x\xc5\xbf",
                                          "\xe2\x84\xaa.example.com", "ab", "a.b.c"};
  for (const auto& p : patterns) {
    auto fast = make(p);
    // Calling the compiler directly skips the choice of form, so even *.example.com runs as an
    // expression here.
    auto slow = compile_regex_matcher(p);
    ASSERT_TRUE(slow.has_value());
    DomainWildcardMatcher re(std::move(*slow));
    for (const auto& h : hosts) EXPECT_EQ(fast.matches(h), re.matches(h)) << p << " vs " << h;
  }
}

TEST(DomainWildcard, AsciiThreeWay) {
  EXPECT_EQ(single_label_suffix_matches_ascii("a.example.com", "example.com"), WildcardAnswer::Match);
  EXPECT_EQ(single_label_suffix_matches_ascii("a.examplx.com", "example.com"), WildcardAnswer::NoMatch);
  // The ASCII comparison gives no verdict when it meets the long s, since that may still fold to
  // s; the Unicode version then settles it.
  EXPECT_EQ(single_label_suffix_matches_ascii("a.te\xc5\xbft", "test"), WildcardAnswer::Undecided);
  EXPECT_TRUE(single_label_suffix_matches_unicode("a.te\xc5\xbft", "test"));
  // The result is a byte offset into the host: three bytes for the Kelvin sign plus e and y make
  // 5.
  EXPECT_EQ(unicode_literal_prefix_end("\xe2\x84\xaa" "ey", "KEY"), std::optional<std::size_t>(5));
  EXPECT_EQ(unicode_literal_prefix_end("ke", "key"), std::nullopt);
  EXPECT_TRUE(contains_ascii_case_insensitive("abc", ""));
  EXPECT_TRUE(contains_ascii_case_insensitive("mail.GOOGLE.com", "google"));
  EXPECT_FALSE(contains_ascii_case_insensitive("go", "google"));
}

TEST(DomainWildcard, CompileFailureText) {
  auto bad = DomainWildcardMatcher::from_pattern("\xff*x");  // not UTF-8
  ASSERT_FALSE(bad.has_value());
  // Searching backwards from position 0 can only find the text at the very start, so this is a
  // prefix check. The reason after the colon is left open.
  EXPECT_EQ(bad.error().rfind("invalid DOMAIN-WILDCARD pattern '\xff*x': ", 0), 0u);
}

TEST(ProcessWildcard, Expression) {
  // Here a question mark is a wildcard and a star may be empty, unlike in domain patterns. Plain
  // dots are escaped, and the anchors make the whole name count.
  EXPECT_EQ(process_wildcard_expression("chrom?"), "^(?i:chrom.)$");
  EXPECT_EQ(process_wildcard_expression("a*.exe"), "^(?i:a.*\\.exe)$");
}

}  // namespace
}  // namespace quarn
