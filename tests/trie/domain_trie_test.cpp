/*
 * Pins down how DomainTrie answers host queries, counts patterns and behaves when sealed, copied
 * or moved. A table of patterns and queries drives one parameterised test, while separate tests
 * cover counting, direct insertion, value types and Unicode lower-casing. The parameterised tests
 * fill a trie in its building form, pass it to a shared helper that may seal it, and then search,
 * so one set of expectations holds for both forms. Insertions have to come before that helper,
 * because a sealed trie drops the values of later ones.
 */
#include "trie/domain_trie.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace quarn {
namespace {

// Every case runs on a building trie and on the same trie sealed.
enum class Form { building, sealed };

std::string form_name(Form f) { return f == Form::sealed ? "Sealed" : "Building"; }

// Brings a filled trie into the form under test; a template because the tests use many value
// types. It returns void, which the fatal ASSERT macros require, and a failure here leaves this
// helper but not the calling test.
template <class Trie>
void finish(Trie& trie, Form form) {
  if (form == Form::sealed) trie.seal();
  // Checked for the building form too, so a trie that reported itself sealed after plain inserts
  // would fail here.
  ASSERT_EQ(trie.sealed(), form == Form::sealed);
}

// ---------------------------------------------------------------------------
// Matching edge cases, each checked on a trie with string values and on a
// membership trie holding the same patterns.

struct Pattern {
  // Passed to insert as written, with its prefix, spaces and capitals. It is a std::string because
  // one case holds a NUL byte, at which a plain C string would end.
  std::string text;
  std::string value;
};
struct Query {
  std::string host;
  // An empty optional, written {} in the table, means that no pattern may match; otherwise this is
  // the value of the pattern that must win.
  std::optional<std::string> expected;
};
// The patterns are inserted in table order, which matters where two share a name and kind: the
// first one's value stays.
struct EdgeCase {
  std::string name;
  std::vector<Pattern> patterns;
  std::vector<Query> queries;
};

const std::vector<EdgeCase>& edge_cases() {
  // Built on the first call and then kept, so the index handed out as a test parameter refers to
  // the same row in the test body and in the name generator.
  static const std::vector<EdgeCase> cases = {
      {"PlusFormExcludesBareName",
       {{"+.example.com", "A"}},
       {{"example.com", {}}, {"a.example.com", "A"}, {"x.y.example.com", "A"}}},
      {"OneLevelOnly",
       {{"*.example.com", "A"}},
       {{"a.example.com", "A"}, {"a.b.example.com", {}}, {"example.com", {}}}},
      {"OneLevelBeatsSubdomainOneLabelDeeper",
       {{"*.example.com", "A"}, {".example.com", "B"}},
       {{"a.example.com", "A"}, {"a.b.example.com", "B"}}},
      {"OneLevelBeatsSubdomainWhateverTheOrder",
       {{".example.com", "B"}, {"*.example.com", "A"}},
       {{"a.example.com", "A"}, {"a.b.example.com", "B"}}},
      {"SubdomainServesOneLabelDeeperWithoutOneLevel",
       {{".example.com", "B"}},
       {{"a.example.com", "B"}, {"example.com", {}}}},
      {"ExactBeatsWildcards",
       {{"example.com", "A"}, {".com", "B"}},
       {{"example.com", "A"}, {"mail.example.com", "B"}, {"com", {}}}},
      {"ExactMatchesOnlyTheNameItself",
       {{"example.com", "A"}},
       {{"a.example.com", {}}, {"com", {}}, {"example.co", {}}, {"xexample.com", {}}}},
      {"DeeperWins",
       {{".com", "A"}, {".example.com", "B"}},
       {{"a.example.com", "B"}, {"a.b.example.com", "B"}, {"a.other.com", "A"}}},
      {"ShallowerWildcardWhenDeeperDoesNotApply",
       {{".com", "A"}, {"*.example.com", "B"}},
       {{"a.b.example.com", "A"}, {"example.com", "A"}}},
      {"QueryTrimmedCaseFoldedAndTrailingDotsDropped",
       {{"example.com", "A"}},
       {{"  EXAMPLE.Com..  ", "A"}, {"\tExample.COM.\n", "A"}, {"example.com", "A"}}},
      {"NonAsciiCapitalLoweredInPatternNotInQuery",
       {{"\xC3\x84mter.de", "A"}},  // "Ämter.de"
       {{"\xC3\xA4mter.de", "A"},     // "ämter.de"
        {"\xC3\xA4mter.DE", "A"},
        {"\xC3\x84mter.de", {}}}},
      {"UnicodeSpacesTrimmed",
       {{"\xC2\xA0" "example.com\xE3\x80\x80", "A"}},  // NBSP ... IDEOGRAPHIC SPACE
       {{"example.com", "A"}, {"\xE2\x80\x83" "example.com\xC2\x85", "A"}}},
      {"PatternTrimmedAndLowered",
       {{" \t*.Example.COM  ", "A"}},
       {{"a.example.com", "A"}, {"b.EXAMPLE.com", "A"}}},
      {"EmptyOrDotOnlyQueriesFindNothing",
       {{"example.com", "A"}, {"..", "B"}},
       {{"", {}}, {"...", {}}, {"  ..  ", {}}, {".", {}}}},
      {"EmptyLabelsAreOrdinaryLabels",
       {{"a..b", "A"}, {".a..b", "B"}},
       {{"a..b", "A"}, {"A..B.", "A"}, {"a.b", {}}, {"x.a..b", "B"}, {".a..b", "B"}}},
      {"PatternTrailingDotIsAnEmptyLabel",
       {{"example.com.", "A"}},
       {{"example.com", {}}, {"example.com.", {}}}},
      {"FirstInsertWins",
       {{"example.com", "A"}, {"example.com", "B"}, {"EXAMPLE.com", "C"}},
       {{"example.com", "A"}}},
      {"FirstInsertWinsPerKind",
       {{"*.y.com", "A"}, {"+.y.com", "B"}, {"+.y.com", "C"}},
       {{"a.y.com", "A"}, {"a.b.y.com", "B"}}},
      {"LongLabelsSharingAPrefix",
       {{"abcdefghij.com", "A"}, {"abcdefghik.com", "B"}, {"abcdefgh.com", "C"},
        {"abcdefghijk.com", "D"}, {"abcdefghijklmnopq.com", "E"},
        {"abcdefghijklmnopr.com", "F"}, {"abcdefghijklmnop.com", "G"},
        {"abcdefghijklmnopqrstuvwxyz0123456789.com", "H"}},
       {{"abcdefghij.com", "A"},
        {"ABCDEFGHIK.com", "B"},
        {"abcdefgh.com", "C"},
        {"abcdefghijk.com", "D"},
        {"abcdefghi.com", {}},
        {"abcdefghijkl.com", {}},
        {"abcdefghijklmnopQ.com", "E"},
        {"abcdefghijklmnopR.com", "F"},
        {"abcdefghijklmnop.com", "G"},
        {"abcdefghijklmnopqrstuvwxyz0123456789.COM", "H"},
        {"abcdefghijklmnopqrstuvwxyz0123456788.com", {}},
        {"abcdefghijklmnopqr.com", {}},
        {"abcdefghijklmnopp.com", {}}}},
      {"LabelsWithNulBytes",
       {{std::string("a\0.com", 6), "A"}, {"a.com", "B"}},
       {{std::string("a\0.com", 6), "A"}, {"a.com", "B"}, {std::string("a\0\0.com", 7), {}}}},
      {"WildcardCharactersInQueriesAreLiteral",
       {{"*.example.com", "A"}},
       {{"*.example.com", "A"}, {"+.example.com", "A"}}},
  };
  return cases;
}

class EdgeCaseTest : public ::testing::TestWithParam<std::tuple<std::size_t, Form>> {};

TEST_P(EdgeCaseTest, AnswersAsExpected) {
  const auto& [index, form] = GetParam();
  const EdgeCase& c = edge_cases()[index];

  DomainTrie<std::string> values;
  DomainTrie<void> members;
  for (const Pattern& p : c.patterns) {
    // Every pattern in the table must be accepted, duplicates included; refused texts have their
    // own test below.
    EXPECT_TRUE(values.insert(p.text, p.value)) << p.text;
    EXPECT_TRUE(members.insert(p.text)) << p.text;
  }
  finish(values, form);
  finish(members, form);

  for (const Query& q : c.queries) {
    // The pointer refers to a value held by the trie, and null means no match. It is read before
    // anything else changes the trie.
    const std::string* got = values.search(q.host);
    if (q.expected) {
      ASSERT_NE(got, nullptr) << "query '" << q.host << "'";
      EXPECT_EQ(*got, *q.expected) << "query '" << q.host << "'";
    } else {
      // The message is evaluated only when the check fails, that is when got is not null, so *got
      // is not reached on a null pointer.
      EXPECT_EQ(got, nullptr) << "query '" << q.host << "' gave " << *got;
    }
    // The membership trie has no value to return, so its bool must agree with whether the valued
    // trie was expected to find something.
    EXPECT_EQ(members.search(q.host), q.expected.has_value()) << "query '" << q.host << "'";
  }
}

// Pairs every table row with both forms. The range comes from the table size, so a new row is
// picked up without a change here.
INSTANTIATE_TEST_SUITE_P(
    Trie, EdgeCaseTest,
    ::testing::Combine(::testing::Range<std::size_t>(0, edge_cases().size()),
                       ::testing::Values(Form::building, Form::sealed)),
    [](const auto& info) {
      // GoogleTest needs unique names made of letters, digits or underscores, so row names must
      // follow that too. The first row gives PlusFormExcludesBareNameBuilding and
      // PlusFormExcludesBareNameSealed.
      return edge_cases()[std::get<0>(info.param)].name + form_name(std::get<1>(info.param));
    });

// ---------------------------------------------------------------------------
// Counting, refusals and sealing.

class TrieFormTest : public ::testing::TestWithParam<Form> {};

TEST_P(TrieFormTest, RefusedPatternsLeaveCountUnchanged) {
  DomainTrie<int> trie;
  // Trimming comes before the refusal check: "*.\t" is refused because it shrinks to "*.", a
  // wildcard with no name after it.
  for (const char* bad : {"", "   ", "\t\n", ".", " . ", "+.", "*.", " +. ", "*.\t"}) {
    EXPECT_FALSE(trie.insert(bad, 1)) << "'" << bad << "'";
  }
  EXPECT_EQ(trie.count(), 0u);
  finish(trie, GetParam());
  EXPECT_EQ(trie.search("a"), nullptr);
}

TEST_P(TrieFormTest, CountGrowsPerStoredKind) {
  DomainTrie<void> trie;
  EXPECT_TRUE(trie.insert("+.example.com"));
  EXPECT_EQ(trie.count(), 2u);
  EXPECT_TRUE(trie.insert("*.example.com"));  // one-level already held: still counted
  EXPECT_TRUE(trie.insert(".example.org"));
  EXPECT_TRUE(trie.insert("example.net"));
  EXPECT_TRUE(trie.insert("example.net"));
  EXPECT_TRUE(trie.insert("+"));  // no dot after '+': an exact name
  // Two for the plus form, then one each for the one-level pattern, example.org, the two
  // example.net inserts and "+": 2 + 1 + 1 + 2 + 1 = 7.
  EXPECT_EQ(trie.count(), 7u);
  finish(trie, GetParam());
  EXPECT_TRUE(trie.search("+"));
  EXPECT_TRUE(trie.search("a.example.org"));
}

TEST_P(TrieFormTest, SameNameTwiceKeepsFirstAndCountsBoth) {
  DomainTrie<std::string> trie;
  EXPECT_TRUE(trie.insert("example.com", "A"));
  EXPECT_TRUE(trie.insert("example.com", "B"));
  EXPECT_EQ(trie.count(), 2u);
  finish(trie, GetParam());
  ASSERT_NE(trie.search("example.com"), nullptr);
  EXPECT_EQ(*trie.search("example.com"), "A");
}

// Direct insertion stores one kind per call and skips the trimming, prefix parsing and
// lower-casing that insert does. The caller therefore has to pass a bare name already in lower
// case, or queries cannot reach it.
TEST_P(TrieFormTest, InsertIntoTreeTakesNameAsGiven) {
  DomainTrie<int> trie;
  trie.insert_into_tree("example.com", 1, MatchKind::one_level);
  trie.insert_into_tree("example.com", 2, MatchKind::subdomain);
  trie.insert_into_tree("example.com", 3, MatchKind::exact);
  trie.insert_into_tree("Upper.com", 4, MatchKind::exact);  // not lowered: never matches
  trie.insert_into_tree("x.com", 5, static_cast<MatchKind>(7));  // not a kind: ignored
  // Four of the five calls count; the one with the invalid kind adds nothing.
  EXPECT_EQ(trie.count(), 4u);
  finish(trie, GetParam());
  EXPECT_EQ(*trie.search("a.example.com"), 1);
  EXPECT_EQ(*trie.search("a.b.example.com"), 2);
  EXPECT_EQ(*trie.search("example.com"), 3);
  EXPECT_EQ(trie.search("upper.com"), nullptr);
  // The query is lowered to upper.com before the lookup, so even the identical spelling misses the
  // stored Upper.com.
  EXPECT_EQ(trie.search("Upper.com"), nullptr);
  EXPECT_EQ(trie.search("x.com"), nullptr);
}

// Maps one page that cannot be read: a search that touched its bytes would
// fault.
class UnreadablePage {
 public:
  // PROT_NONE makes any read of the page fault, which turns an unwanted access into a crash
  // instead of a silent pass.
  UnreadablePage() {
    size_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    page_ = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~UnreadablePage() {
    // A failed mapping leaves MAP_FAILED in page_, which is not an address to unmap.
    if (page_ != MAP_FAILED) munmap(page_, size_);
  }
  bool ok() const { return page_ != MAP_FAILED; }
  // The view has the full page length, so a search cannot return early merely because the query is
  // empty. Creating the view does not read the bytes.
  std::string_view view() const { return {static_cast<const char*>(page_), size_}; }

 private:
  void* page_;
  std::size_t size_;
};

TEST_P(TrieFormTest, EmptyTrieDoesNotReadTheQuery) {
  UnreadablePage page;
  ASSERT_TRUE(page.ok());
  DomainTrie<int> values;
  DomainTrie<void> members;
  // A refused pattern must leave the trie as empty as one that was never touched, so this trie has
  // to skip the query as well.
  EXPECT_FALSE(values.insert("  ", 1));
  finish(values, GetParam());
  finish(members, GetParam());
  EXPECT_EQ(values.search(page.view()), nullptr);
  EXPECT_FALSE(members.search(page.view()));
}

// Sealing is one-way for lookups: later inserts still raise the count but cannot be found. The
// count of 4 is two for the plus form plus one for each late insert.
TEST(DomainTrieSeal, SecondSealAndLaterInsertsChangeNothing) {
  DomainTrie<int> trie;
  trie.insert("+.example.com", 1);
  trie.seal();
  trie.seal();
  EXPECT_TRUE(trie.sealed());
  EXPECT_TRUE(trie.insert("other.com", 2));  // accepted and counted, value dropped
  trie.insert_into_tree("third.com", 3, MatchKind::exact);
  EXPECT_EQ(trie.count(), 4u);
  EXPECT_EQ(trie.search("other.com"), nullptr);
  EXPECT_EQ(trie.search("third.com"), nullptr);
  EXPECT_EQ(*trie.search("a.example.com"), 1);
}

// Follows one trie through a move, reuse, a copy and a move assignment. A moved-from trie goes
// back to an empty building form even if it was sealed, which is why it can take example.org and
// be sealed again.
TEST_P(TrieFormTest, MovedFromTrieIsEmptyAndUsable) {
  DomainTrie<int> trie;
  trie.insert("example.com", 1);
  finish(trie, GetParam());
  DomainTrie<int> moved = std::move(trie);
  EXPECT_EQ(*moved.search("example.com"), 1);
  EXPECT_EQ(trie.count(), 0u);  // NOLINT(bugprone-use-after-move): defined as empty
  EXPECT_FALSE(trie.sealed());
  EXPECT_EQ(trie.search("example.com"), nullptr);
  EXPECT_TRUE(trie.insert("example.org", 2));
  trie.seal();
  EXPECT_EQ(*trie.search("example.org"), 2);
  // Copied before moved is overwritten, so the last line shows that the copy keeps example.com
  // independently of its source.
  DomainTrie<int> copy = moved;
  moved = std::move(trie);
  EXPECT_EQ(*moved.search("example.org"), 2);
  EXPECT_EQ(*copy.search("example.com"), 1);
}

// ---------------------------------------------------------------------------
// Value types.

TEST_P(TrieFormTest, VectorValuesAreCopiedForPlusForm) {
  using Addresses = std::vector<std::string>;
  // One plus-form insert fills two kinds, and each needs the whole list: nas.lan is answered by
  // the one-level entry and a.b.lan by the subdomain entry. Had the value been moved into the
  // first, the second would come back empty.
  DomainTrie<Addresses> hosts;
  EXPECT_TRUE(hosts.insert("+.lan", Addresses{"10.0.0.1", "fd00::1"}));
  EXPECT_TRUE(hosts.insert("router.lan", Addresses{"10.0.0.254"}));
  finish(hosts, GetParam());
  ASSERT_NE(hosts.search("nas.lan"), nullptr);
  EXPECT_EQ(*hosts.search("nas.lan"), (Addresses{"10.0.0.1", "fd00::1"}));
  EXPECT_EQ(*hosts.search("a.b.lan"), (Addresses{"10.0.0.1", "fd00::1"}));
  EXPECT_EQ(*hosts.search("ROUTER.lan."), Addresses{"10.0.0.254"});
}

// A unique_ptr cannot be copied, so inserting, sealing and searching must all work by moving or
// referring to the value. The second exact insert is dropped and the pointer to 1 stays.
TEST_P(TrieFormTest, MoveOnlyValuesThroughInsertIntoTree) {
  DomainTrie<std::unique_ptr<int>> trie;
  trie.insert_into_tree("example.com", std::make_unique<int>(1), MatchKind::exact);
  trie.insert_into_tree("example.com", std::make_unique<int>(2), MatchKind::subdomain);
  trie.insert_into_tree("example.com", std::make_unique<int>(3), MatchKind::exact);
  finish(trie, GetParam());
  ASSERT_NE(trie.search("example.com"), nullptr);
  EXPECT_EQ(**trie.search("example.com"), 1);
  EXPECT_EQ(**trie.search("www.example.com"), 2);
}

struct PolicyEntry {
  // Having no default constructor, this type makes the build fail if the trie ever needs to create
  // a blank value for a node without a pattern.
  explicit PolicyEntry(std::vector<std::string> s) : servers(std::move(s)) {}  // no default
  std::vector<std::string> servers;
};

TEST_P(TrieFormTest, UnitAndStructValues) {
  DomainTrie<std::monostate> unit;
  DomainTrie<std::uint32_t> slots;
  DomainTrie<PolicyEntry> policy;
  EXPECT_TRUE(unit.insert("*.example.com", {}));
  EXPECT_TRUE(slots.insert(".example.com", 7u));
  EXPECT_TRUE(policy.insert("example.com", PolicyEntry({"1.1.1.1"})));
  finish(unit, GetParam());
  finish(slots, GetParam());
  finish(policy, GetParam());
  // A monostate carries no information, so a match shows only as a non-null pointer.
  EXPECT_NE(unit.search("a.example.com"), nullptr);
  EXPECT_EQ(unit.search("example.com"), nullptr);
  EXPECT_EQ(*slots.search("a.b.example.com"), 7u);
  EXPECT_EQ(policy.search("example.com")->servers, std::vector<std::string>{"1.1.1.1"});
}

// ---------------------------------------------------------------------------
// Pattern lower-casing beyond ASCII.

TEST_P(TrieFormTest, PatternLowerCasingIsUnicodeAware) {
  // Patterns get full Unicode lower-casing while queries are folded for ASCII alone, so the
  // non-ASCII letters in the queries below are already in the form the pattern should be stored
  // in.
  DomainTrie<int> trie;
  trie.insert("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.gr", 1);  // ΟΔΟΣ.gr: '.' is case-ignorable, so σ
  trie.insert("\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0.rf", 2);  // ПРИМЕР.rf
  // Lower-casing can lengthen a name: the two bytes C4 B0 become three, i followed by CC 87, so
  // the result cannot be assumed to fit the space of the input.
  trie.insert("\xC4\xB0stanbul.tr", 3);                           // İstanbul: i + dot above
  trie.insert("\xC7\x85x.com", 4);  // title-case ǅ alone: no upper case, kept as is
  trie.insert("\xC7\x85Y.com", 5);  // with an upper-case letter: ǅ lowered to ǆ too
  // The literal is split so that A is not read as a further digit of the hex escape.
  trie.insert("\xFF" "A.com", 6);   // invalid UTF-8 kept, ASCII still lowered
  finish(trie, GetParam());
  EXPECT_EQ(*trie.search("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83.gr"), 1);
  EXPECT_EQ(trie.search("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82.gr"), nullptr);  // final ς
  EXPECT_EQ(*trie.search("\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.rf"), 2);
  EXPECT_EQ(*trie.search("i\xCC\x87stanbul.tr"), 3);
  EXPECT_EQ(*trie.search("\xC7\x85x.com"), 4);
  // Together with the line above, this shows that the title-case letter was stored unchanged, as
  // the lowered spelling finds nothing.
  EXPECT_EQ(trie.search("\xC7\x86x.com"), nullptr);
  EXPECT_EQ(*trie.search("\xC7\x86y.com"), 5);
  EXPECT_EQ(*trie.search("\xFF" "a.com"), 6);
}

// Runs each of these tests once per form, with the form's name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Trie, TrieFormTest,
                         ::testing::Values(Form::building, Form::sealed),
                         [](const auto& info) { return form_name(info.param); });

}  // namespace
}  // namespace quarn
