// Randomised checks: the trie against a brute-force matcher, and the building
// form against the sealed form on arbitrary bytes.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "trie/domain_trie.h"

namespace quarn {
namespace {

// ---------------------------------------------------------------------------
// Brute-force reference: keeps every accepted pattern in a list and, for a
// query, picks among the matching ones by the precedence rules: an exact
// pattern first; else the wildcard with the most labels; at equal depth a
// one-level pattern before a subdomain one; among equals the earliest insert.
// Works on ASCII text only (the generated patterns are ASCII).

std::string ascii_trim(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::vector<std::string> split_labels(const std::string& name) {
  std::vector<std::string> out(1);
  for (char c : name) {
    if (c == '.') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

class ReferenceMatcher {
 public:
  bool insert(std::string_view pattern, std::uint32_t value) {
    const std::string text = ascii_lower(ascii_trim(pattern));
    if (text.empty() || text == "." || text == "+." || text == "*.") return false;
    if (text.rfind("+.", 0) == 0) {
      add(text.substr(2), MatchKind::one_level, value);
      add(text.substr(2), MatchKind::subdomain, value);
    } else if (text.rfind("*.", 0) == 0) {
      add(text.substr(2), MatchKind::one_level, value);
    } else if (text[0] == '.') {
      add(text.substr(1), MatchKind::subdomain, value);
    } else {
      add(text, MatchKind::exact, value);
    }
    return true;
  }

  std::size_t count() const { return entries_.size(); }

  std::optional<std::uint32_t> match(std::string_view host) const {
    std::string name = ascii_lower(ascii_trim(host));
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return std::nullopt;
    const std::vector<std::string> q = split_labels(name);

    const Entry* best = nullptr;
    for (const Entry& e : entries_) {  // insertion order: the first of equals stays
      if (!ends_with(q, e.labels)) continue;
      const std::size_t extra = q.size() - e.labels.size();
      const bool hit = e.kind == MatchKind::exact       ? extra == 0
                       : e.kind == MatchKind::one_level ? extra == 1
                                                        : extra >= 1;
      if (hit && (best == nullptr || rank(e) > rank(*best))) best = &e;
    }
    if (best == nullptr) return std::nullopt;
    return best->value;
  }

 private:
  struct Entry {
    std::vector<std::string> labels;
    MatchKind kind;
    std::uint32_t value;
  };

  // Larger wins: exact above all, then depth, then one-level over subdomain.
  static std::size_t rank(const Entry& e) {
    if (e.kind == MatchKind::exact) return SIZE_MAX;
    return e.labels.size() * 2 + (e.kind == MatchKind::one_level ? 1 : 0);
  }

  static bool ends_with(const std::vector<std::string>& q, const std::vector<std::string>& p) {
    if (p.size() > q.size()) return false;
    return std::equal(p.rbegin(), p.rend(), q.rbegin());
  }

  void add(const std::string& name, MatchKind kind, std::uint32_t value) {
    entries_.push_back({split_labels(name), kind, value});
  }

  std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------
// Generators over a small alphabet so that patterns and queries collide often.
// The labels include ones longer than eight and sixteen bytes sharing a
// prefix, a label with a NUL byte and (rarely) the empty label.

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string pattern() {
    switch (pick(40)) {  // the occasional refused text
      case 0: return "";
      case 1: return " . ";
      case 2: return "+.";
      case 3: return "*.";
      default: break;
    }
    static const char* const kPrefixes[] = {"", "", "+.", "*.", "."};
    std::string p = kPrefixes[pick(5)] + name(1 + pick(3));
    if (pick(20) == 0) p += '.';  // a trailing empty label
    return pad(vary_case(p));
  }

  std::string query() {
    std::string q = name(1 + pick(5));
    if (pick(15) == 0) q = "." + q;  // leading empty label
    q.append(pick(3) == 0 ? 1 + pick(2) : 0, '.');
    if (pick(30) == 0) q = "..";
    return pad(vary_case(q));
  }

 private:
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

  std::string label() {
    static const std::string kLabels[] = {
        "a",          "b",          "c",          "ab",
        "com",        "abcdefgh",   "abcdefghij", "abcdefghik",
        "abcdefghijklmnop", "abcdefghijklmnopq", "abcdefghijklmnopqr", std::string("a\0", 2)};
    if (pick(40) == 0) return "";
    return kLabels[pick(std::size(kLabels))];
  }

  std::string name(std::uint32_t labels) {
    std::string n = label();
    for (std::uint32_t i = 1; i < labels; ++i) n = label() + "." + n;
    return n;
  }

  std::string vary_case(std::string s) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'z' && pick(4) == 0) c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }

  std::string pad(std::string s) {
    static const char* const kPads[] = {"", "", "", " ", "\t", "  "};
    return kPads[pick(6)] + s + kPads[pick(6)];
  }

  std::mt19937 rng_;
};

class RandomPatternTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RandomPatternTest, MatchesBruteForceInBothForms) {
  Generator gen(GetParam());
  ReferenceMatcher ref;
  DomainTrie<std::uint32_t> values;
  DomainTrie<void> members;

  const std::uint32_t patterns = 20 + GetParam() * 7;
  for (std::uint32_t i = 1; i <= patterns; ++i) {
    const std::string p = gen.pattern();
    const bool accepted = ref.insert(p, i);
    ASSERT_EQ(values.insert(p, i), accepted) << "'" << p << "'";
    ASSERT_EQ(members.insert(p), accepted) << "'" << p << "'";
  }
  ASSERT_EQ(values.count(), ref.count());
  ASSERT_EQ(members.count(), ref.count());

  std::vector<std::string> queries;
  for (int i = 0; i < 600; ++i) queries.push_back(gen.query());

  std::size_t hits = 0;
  for (const bool sealed : {false, true}) {
    if (sealed) {
      values.seal();
      members.seal();
    }
    for (const std::string& q : queries) {
      const std::optional<std::uint32_t> want = ref.match(q);
      const std::uint32_t* got = values.search(q);
      ASSERT_EQ(got != nullptr, want.has_value()) << "query '" << q << "' sealed=" << sealed;
      if (want) {
        ASSERT_EQ(*got, *want) << "query '" << q << "' sealed=" << sealed;
        ++hits;
      }
      ASSERT_EQ(members.search(q), want.has_value()) << "query '" << q << "' sealed=" << sealed;
    }
  }
  // The alphabet is small enough that a good share of queries must hit.
  EXPECT_GT(hits, queries.size() / 10);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomPatternTest, ::testing::Range<std::uint32_t>(0, 40));

// ---------------------------------------------------------------------------
// Arbitrary bytes: no crash or sanitizer report, and both forms agree.

std::string random_bytes(std::mt19937& rng) {
  // Weighted towards bytes that matter to the parser and the case tables.
  static const char kBytes[] = {'.', '.',    '.',    ' ',    '\t',   'a',    'A',    'z',
                                '+', '*',    '\0',   '\xC3', '\x84', '\xCE', '\xA3', '\xC4',
                                '\xB0', '\xE2', '\x80', '\xFF', '\xF0', '\x90', 'Z',  '\xC2'};
  std::uniform_int_distribution<int> len(0, 24);
  std::uniform_int_distribution<std::size_t> byte(0, sizeof kBytes - 1);
  std::uniform_int_distribution<int> any(0, 255);
  std::string s;
  for (int n = len(rng); n > 0; --n) {
    s.push_back(any(rng) < 32 ? static_cast<char>(any(rng)) : kBytes[byte(rng)]);
  }
  return s;
}

TEST(DomainTrieBytes, ArbitraryInputSameAnswersInBothForms) {
  std::mt19937 rng(20240601);
  for (int round = 0; round < 20; ++round) {
    DomainTrie<std::uint32_t> trie;
    std::vector<std::string> inputs;
    for (std::uint32_t i = 1; i <= 300; ++i) {
      inputs.push_back(random_bytes(rng));
      trie.insert(inputs.back(), i);
    }
    for (int i = 0; i < 300; ++i) inputs.push_back(random_bytes(rng));

    // Values, not pointers: sealing moves them out of the building form.
    auto answer = [&trie](const std::string& q) {
      const std::uint32_t* v = trie.search(q);
      return v != nullptr ? std::optional<std::uint32_t>(*v) : std::nullopt;
    };
    std::vector<std::optional<std::uint32_t>> building;
    for (const std::string& q : inputs) building.push_back(answer(q));
    trie.seal();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      ASSERT_EQ(answer(inputs[i]), building[i]) << "input " << i;
    }
  }
}

TEST(DomainTrieBytes, VeryDeepNamesNeedNoRecursion) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "a.";
  deep += "com";
  DomainTrie<void> trie;
  ASSERT_TRUE(trie.insert(deep));
  ASSERT_TRUE(trie.insert("." + deep));
  EXPECT_TRUE(trie.search(deep));
  EXPECT_TRUE(trie.search("x." + deep));
  DomainTrie<void> copy = trie;
  copy.seal();
  EXPECT_TRUE(copy.search(deep));
  EXPECT_TRUE(copy.search("x.y." + deep));
  EXPECT_FALSE(copy.search(deep.substr(2)));
}

}  // namespace
}  // namespace quarn
