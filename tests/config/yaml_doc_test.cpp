#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "config/yaml_doc.h"
#include "tests/support/cpu_time.h"

namespace quarn::yaml {
namespace {

Node parse_ok(std::string_view text, const ParseOptions& options = {}) {
  auto r = parse(text, options);
  EXPECT_TRUE(r) << text << " -> " << r.error().to_string();
  return r ? *r : Node();
}

std::string parse_err(std::string_view text, const ParseOptions& options = {}) {
  auto r = parse(text, options);
  return r ? std::string("ok") : r.error().to_string();
}

std::string load_err(std::string_view text) {
  auto r = load(text);
  return r ? std::string("ok") : r.error().to_string();
}

// The value of `v:` in a one-entry mapping.
Node value_of(std::string_view scalar) {
  Node root = parse_ok("v: " + std::string(scalar) + "\n");
  const Node* v = root.find("v");
  return v ? *v : Node();
}

TEST(YamlDoc, PlainScalarResolution) {
  struct Case {
    std::string_view text;
    std::string_view described;
  };
  const Case cases[] = {
      {"", "unit value"},
      {"~", "unit value"},
      {"null", "unit value"},
      {"Null", "unit value"},
      {"NULL", "unit value"},
      {"nULL", "string \"nULL\""},
      {"true", "boolean `true`"},
      {"True", "boolean `true`"},
      {"TRUE", "boolean `true`"},
      {"false", "boolean `false`"},
      {"FALSE", "boolean `false`"},
      {"yes", "string \"yes\""},
      {"on", "string \"on\""},
      {"tRUE", "string \"tRUE\""},
      {"0", "integer `0`"},
      {"42", "integer `42`"},
      {"+42", "integer `42`"},
      {"-42", "integer `-42`"},
      {"-0", "integer `0`"},
      {"007", "integer `7`"},
      {"0x1F90", "integer `8080`"},
      {"0o17", "integer `15`"},
      {"0b101", "integer `5`"},
      {"-0x10", "integer `-16`"},
      {"0x", "string \"0x\""},
      {"0xG", "string \"0xG\""},
      {"1_000", "string \"1_000\""},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "integer `18446744073709551616`"},
      {"0x10000000000000000", "integer `18446744073709551616`"},
      {"1.5", "floating point `1.5`"},
      {"-1.5e3", "floating point `-1500.0`"},
      {".5", "floating point `0.5`"},
      {"1.", "floating point `1.0`"},
      {"1e3", "floating point `1000.0`"},
      {"1e", "string \"1e\""},
      {".", "string \".\""},
      {".inf", "floating point `inf`"},
      {"-.Inf", "floating point `-inf`"},
      {"+.INF", "floating point `inf`"},
      {".nan", "floating point `NaN`"},
      {"-.nan", "string \"-.nan\""},
      {"1e400", "floating point `inf`"},
      {"2001-12-14", "string \"2001-12-14\""},
      {"hello world", "string \"hello world\""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(value_of(c.text)), c.described) << c.text;
}

TEST(YamlDoc, QuotedAndBlockScalarsAreStrings) {
  EXPECT_EQ(describe(value_of("'5'")), "string \"5\"");
  EXPECT_EQ(describe(value_of("\"true\"")), "string \"true\"");
  EXPECT_EQ(describe(value_of("'null'")), "string \"null\"");
  EXPECT_EQ(describe(value_of("''")), "string \"\"");
  Node lit = parse_ok("v: |\n  a\n  b\n").find("v") ? *parse_ok("v: |\n  a\n  b\n").find("v") : Node();
  EXPECT_EQ(lit.text(), "a\nb\n");
  EXPECT_EQ(lit.style(), Style::Literal);
  EXPECT_EQ(value_of("'x'").style(), Style::SingleQuoted);
  EXPECT_EQ(value_of("\"x\"").style(), Style::DoubleQuoted);
  EXPECT_EQ(value_of("x").style(), Style::Plain);
  // The literal text of null and numbers stays available.
  EXPECT_EQ(value_of("~").text(), "~");
  EXPECT_EQ(value_of("0x1F").text(), "0x1F");
}

TEST(YamlDoc, Tags) {
  EXPECT_EQ(describe(value_of("!!str 5")), "string \"5\"");
  EXPECT_EQ(describe(value_of("!!int \"5\"")), "integer `5`");
  EXPECT_EQ(describe(value_of("!!float 5")), "floating point `5.0`");
  EXPECT_EQ(describe(value_of("!!bool true")), "boolean `true`");
  EXPECT_EQ(describe(value_of("! 5")), "string \"5\"");
  Node t = value_of("!secret abc");
  EXPECT_EQ(t.tag(), "!secret");
  EXPECT_EQ(t.text(), "abc");
  EXPECT_EQ(describe(t), "enum");
  Node tm = value_of("!thing {a: 1}");
  EXPECT_TRUE(tm.is_mapping());
  EXPECT_EQ(tm.tag(), "!thing");
  EXPECT_EQ(parse_err("v: !!int abc\n"), "invalid value \"abc\" for tag !!int at line 1 column 4");
  EXPECT_EQ(parse_err("v: !!map x\n"), "tag !!map on a scalar at line 1 column 4");
  EXPECT_EQ(parse_err("v: !!str [1]\n"), "tag !!str on a sequence at line 1 column 4");
  EXPECT_TRUE(value_of("!!map {}").is_mapping());
  EXPECT_FALSE(value_of("!!map {}").has_tag());
}

TEST(YamlDoc, MarksAreOneBased) {
  Node root = parse_ok("a: 1\nlist:\n  - x\n  - {k: v}\n");
  EXPECT_EQ(root.mark(), (Mark{1, 1}));
  EXPECT_EQ(root.entries()[0].key.mark(), (Mark{1, 1}));
  EXPECT_EQ(root.entries()[0].value.mark(), (Mark{1, 4}));
  const Node& list = *root.find("list");
  EXPECT_EQ(list.items()[0].mark(), (Mark{3, 5}));
  EXPECT_EQ(list.items()[1].mark(), (Mark{4, 5}));
}

TEST(YamlDoc, EmptyStreamsAndDocuments) {
  // A default-constructed view has no data pointer at all.
  EXPECT_TRUE(parse_ok(std::string_view()).is_null());
  for (std::string_view text : {"", "# only a comment\n", "---\n", "--- \n...\n"}) {
    Node n = parse_ok(text);
    EXPECT_TRUE(n.is_null()) << text;
    EXPECT_EQ(n.text(), "") << text;
  }
  Node tilde = parse_ok("~\n");
  EXPECT_TRUE(tilde.is_null());
  EXPECT_EQ(tilde.text(), "~");
  EXPECT_EQ(parse_err("a: 1\n---\nb: 2\n"), "the text holds more than one YAML document at line 2 column 1");
  EXPECT_EQ(parse_err("a: 1\n--- \n"), "the text holds more than one YAML document at line 2 column 1");
}

TEST(YamlDoc, SyntaxErrorsCarryPositions) {
  EXPECT_EQ(parse_err("a: b: c\n"), "mapping values are not allowed in this context at line 1 column 5");
  EXPECT_EQ(parse_err("a: [1, 2\n"),
            "while parsing a flow sequence: did not find expected ',' or ']' at line 2 column 1");
  EXPECT_NE(parse_err("a: \"\xff\"\n").find("invalid"), std::string::npos);
}

TEST(YamlDoc, AliasesAreCopies) {
  Node root = parse_ok("a: &x {k: [1, 2]}\nb: *x\nc: &s text\nd: *s\n");
  EXPECT_EQ(*root.find("a"), *root.find("b"));
  EXPECT_EQ(root.find("d")->text(), "text");
  // Copies are independent.
  root.find("b")->set("k", Node::string("changed"));
  EXPECT_TRUE(root.find("a")->find("k")->is_sequence());
  // An anchor may be redefined; an alias refers to the latest one.
  Node re = parse_ok("a: &x 1\nb: &x 2\nc: *x\n");
  EXPECT_EQ(re.find("c")->canonical_text(), "2");
  EXPECT_EQ(parse_err("a: *nope\n"), "unknown anchor \"nope\" at line 1 column 4");
  EXPECT_EQ(parse_err("a: &x [1, *x]\n"), "recursive alias \"x\" at line 1 column 11");
}

TEST(YamlDoc, AliasBombIsAnError) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  EXPECT_EQ(ParseOptions{}.max_alias_nodes, 500'000u);
  EXPECT_EQ(ParseOptions{}.max_alias_bytes, 32u << 20);
  ParseOptions budget;
  budget.max_alias_nodes = 100'000;
  std::string err = parse_err(bomb, budget);
  EXPECT_EQ(err.rfind("alias expansion exceeds the limit of 100000 nodes at line", 0), 0u) << err;

  // Budgets are options; a small one stops earlier.
  ParseOptions small;
  small.max_alias_nodes = 50;
  EXPECT_EQ(parse_err("a: &a [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\nb: [*a, *a, *a, *a]\n", small), "ok");
  EXPECT_EQ(parse_err("a: &a [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\nb: [*a, *a, *a, *a, *a]\n", small),
            "alias expansion exceeds the limit of 50 nodes at line 2 column 21");
  ParseOptions bytes;
  bytes.max_alias_bytes = 100;
  EXPECT_EQ(parse_err("a: &a " + std::string(60, 'x') + "\nb: *a\nc: *a\n", bytes),
            "alias expansion exceeds the limit of 100 bytes at line 3 column 4");
}

TEST(YamlDoc, DepthLimit) {
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += '[';
    for (int i = 0; i < levels; ++i) s += ']';
    return s;
  };
  EXPECT_EQ(parse_err(nested(128)), "ok");
  EXPECT_EQ(parse_err(nested(129)), "recursion limit exceeded at line 1 column 129");
  // A mapping root counts as the first level.
  EXPECT_EQ(parse_err("a: " + nested(127)), "ok");
  EXPECT_EQ(parse_err("a: " + nested(128)), "recursion limit exceeded at line 1 column 131");
  // An alias may not push a copy past the limit.
  auto wrap = [](int levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  EXPECT_EQ(parse_err("a: &d " + nested(100) + "\nb: " + wrap(27, "*d") + "\n"), "ok");
  EXPECT_EQ(parse_err("a: &d " + nested(100) + "\nb: " + wrap(28, "*d") + "\n"),
            "recursion limit exceeded at line 2 column 32");
  // Deep input far beyond the limit stops early, without exhausting the stack.
  EXPECT_EQ(parse_err(nested(100000)), "recursion limit exceeded at line 1 column 129");
}

TEST(YamlDoc, DuplicateKeys) {
  // Kept by a plain parse (the text path decides what to do with them).
  Node both = parse_ok("a: 1\na: 2\n");
  EXPECT_EQ(both.entries().size(), 2u);
  EXPECT_EQ(load_err("a: 1\nb:\n  c: 1\n  c: 2\n"), "duplicate key \"c\" at line 4 column 3");
  EXPECT_EQ(load_err("a: 1\na: ~\n"), "duplicate key \"a\" at line 2 column 1");
  // Keys compare as values: 1 and 0x1 are the same key, "1" is another one.
  EXPECT_EQ(load_err("1: a\n0x1: b\n"), "duplicate key integer `1` at line 2 column 1");
  EXPECT_EQ(load_err("1: a\n'1': b\n"), "ok");
  EXPECT_EQ(load_err("? [1, 2]\n: a\n? [1, 2]\n: b\n"), "duplicate key sequence at line 3 column 3");
  EXPECT_EQ(load_err("? {a: 1, b: 2}\n: x\n? {b: 2, a: 1}\n: y\n"), "duplicate key map at line 3 column 3");
  EXPECT_EQ(load_err("list:\n  - {x: 1, x: 2}\n"), "duplicate key \"x\" at line 2 column 12");
}

// Loading a tree parse gave is loading the text: the same tree, or the same
// error at the same place.
TEST(YamlDoc, LoadParsedIsLoad) {
  const char* texts[] = {
      "a: 1\nb: [x, y]\n",
      "a: 1\nb:\n  c: 1\n  c: 2\n",
      "1: a\n0x1: b\n",
      "? {a: 1, b: 2}\n: x\n? {b: 2, a: 1}\n: y\n",
      "base: &b {a: 1, b: 2}\nm:\n  b: 20\n  <<: *b\n  c: 3\n",
      "x: &x {k: x}\ny: &y {k: y}\nm: {<<: [*x, *y]}\n",
      "m: {<<: [1, 2]}\n",
      "m: {<<: scalar}\n",
      "- {<<: {a: 1}, b: 2}\n",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto direct = load(text);
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    const auto later = load_parsed(std::move(*parsed));
    ASSERT_EQ(bool(direct), bool(later));
    if (direct) {
      EXPECT_TRUE(*direct == *later);
      EXPECT_EQ(emit(*direct).value_or("?"), emit(*later).value_or("!"));
    } else {
      EXPECT_EQ(direct.error().to_string(), later.error().to_string());
    }
  }
}

TEST(YamlDoc, MergeKeys) {
  auto loaded = [](std::string_view text) {
    auto r = load(text);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : Node();
  };
  // One mapping; keys written in the mapping win wherever they stand.
  Node one = loaded("base: &b {a: 1, b: 2}\nm:\n  b: 20\n  <<: *b\n  c: 3\n");
  const Node& m = *one.find("m");
  EXPECT_EQ(m.entries().size(), 3u);
  EXPECT_EQ(m.find("a")->canonical_text(), "1");
  EXPECT_EQ(m.find("b")->canonical_text(), "20");
  EXPECT_EQ(m.find("c")->canonical_text(), "3");
  EXPECT_EQ(m.find("<<"), nullptr);
  // A list: earlier mappings win over later ones.
  Node list = loaded("x: &x {k: x, only-x: 1}\ny: &y {k: y, only-y: 2}\nm: {<<: [*x, *y]}\n");
  const Node& ml = *list.find("m");
  EXPECT_EQ(ml.find("k")->text(), "x");
  EXPECT_EQ(ml.find("only-x")->canonical_text(), "1");
  EXPECT_EQ(ml.find("only-y")->canonical_text(), "2");
  // Merged mappings that merge themselves are expanded first.
  Node chain = loaded("a: &a {p: 1}\nb: &b {<<: *a, q: 2}\nc: {<<: *b, r: 3}\n");
  EXPECT_EQ(chain.find("c")->entries().size(), 3u);
  EXPECT_EQ(chain.find("c")->find("p")->canonical_text(), "1");
  // Inside sequences too, and at the root.
  Node seq = loaded("d: &d {t: 1}\nitems:\n  - <<: *d\n    n: a\n<<: {extra: yes}\n");
  EXPECT_EQ(seq.find("items")->items()[0].find("t")->canonical_text(), "1");
  EXPECT_EQ(seq.find("extra")->text(), "yes");
  // A quoted "<<" is an ordinary key.
  Node quoted = loaded("m: {'<<': {a: 1}}\n");
  EXPECT_TRUE(quoted.find("m")->find("<<") != nullptr);
  // Malformed merges.
  EXPECT_EQ(load_err("m: {<<: 5}\n"), "invalid merge: expected a mapping or a sequence of mappings, found integer `5` at line 1 column 9");
  EXPECT_EQ(load_err("m: {<<: [{a: 1}, x]}\n"), "invalid merge: expected a mapping or a sequence of mappings, found string \"x\" at line 1 column 18");
  EXPECT_EQ(load_err("m:\n  <<:\n"), "invalid merge: expected a mapping or a sequence of mappings, found unit value at line 2 column 6");
  // A plain parse leaves merge keys alone.
  Node raw = parse_ok("a: &a {p: 1}\nm: {<<: *a}\n");
  EXPECT_NE(raw.find("m")->find("<<"), nullptr);
}

TEST(YamlDoc, Equality) {
  Node a = parse_ok("{x: 1, y: [a, b], z: {p: 0x10}}");
  Node b = parse_ok("{z: {p: 16}, y: [a, b], x: +1}");
  EXPECT_EQ(a, b);
  EXPECT_NE(parse_ok("[a, b]"), parse_ok("[b, a]"));
  EXPECT_NE(parse_ok("1"), parse_ok("1.0"));
  EXPECT_NE(parse_ok("1"), parse_ok("'1'"));
  EXPECT_EQ(parse_ok(".nan"), parse_ok(".NaN"));
  EXPECT_NE(parse_ok("!a x"), parse_ok("!b x"));
  EXPECT_EQ(parse_ok("~"), Node::null());
  EXPECT_EQ(parse_ok("5"), Node::uinteger(5));
  EXPECT_EQ(parse_ok("-5"), Node::integer(-5));
  EXPECT_EQ(parse_ok("true"), Node::boolean(true));
  EXPECT_EQ(parse_ok("x"), Node::string("x"));
}

TEST(YamlDoc, DedupeKeepsLastValueAtFirstPlace) {
  Node d = dedupe_keys(parse_ok("a: 1\nb: 2\na: 3\nn: {x: 1, x: [y]}\n"));
  ASSERT_EQ(d.entries().size(), 3u);
  EXPECT_EQ(d.entries()[0].key.text(), "a");
  EXPECT_EQ(d.entries()[0].value.canonical_text(), "3");
  EXPECT_EQ(d.find("n")->entries().size(), 1u);
  EXPECT_TRUE(d.find("n")->find("x")->is_sequence());
}

TEST(YamlDoc, NodeEditing) {
  Node m = Node::mapping();
  m.set("a", Node::uinteger(1));
  m.set("b", Node::string("x"));
  m.set("a", Node::uinteger(2));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.entries()[0].value.as_u64(), 2u);
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.erase("a"));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(Node::integer(INT64_MIN).as_i64(), INT64_MIN);
  EXPECT_EQ(Node::integer(INT64_MIN).canonical_text(), "-9223372036854775808");
  EXPECT_FALSE(Node::integer(-1).as_u64());
  EXPECT_FALSE(Node::uinteger(UINT64_MAX).as_i64());
}

std::string emitted(const Node& n) {
  auto r = emit(n);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::string();
}

TEST(YamlDoc, EmitLayout) {
  Node root = Node::mapping();
  root.set("port", Node::uinteger(7890));
  root.set("name", Node::string("plain text"));
  root.set("none", Node::null());
  root.set("list", Node::sequence());
  root.find("list")->push_back(Node::string("a"));
  root.find("list")->push_back(Node::boolean(false));
  root.set("empty-list", Node::sequence());
  root.set("empty-map", Node::mapping());
  Node inner = Node::mapping();
  inner.set("k", Node::floating(1.5));
  root.set("map", inner);
  EXPECT_EQ(emitted(root),
            "port: 7890\n"
            "name: plain text\n"
            "none: null\n"
            "list:\n"
            "- a\n"
            "- false\n"
            "empty-list: []\n"
            "empty-map: {}\n"
            "map:\n"
            "  k: 1.5\n");
}

TEST(YamlDoc, EmitQuotesStringsThatReadAsOtherTypes) {
  const std::string_view quoted[] = {
      "", "~", "null", "Null", "NULL", "true", "False", "yes", "No", "on", "OFF", "y", "n", "123", "-1", "+1",
      "0x10", "0o7", "0b1", "1.5", ".5", "1e3", ".inf", "-.inf", ".nan", "2001-12-14", "1:20", "1_000", "<<", "=",
      " lead", "trail ", "- x", "a: b", "a #b", "#c", "[x]", "{x}", "*a", "&a", "!t", "%d", "@a", "`t", "|", ">",
      "'q'", "\"q\"", "?", ":", ",x"};
  for (auto s : quoted) {
    Node root = Node::mapping();
    root.set("v", Node::string(std::string(s)));
    std::string text = emitted(root);
    EXPECT_NE(text, "v: " + std::string(s) + "\n") << "left plain: " << s;
    auto back = load(text);
    ASSERT_TRUE(back) << text << back.error().to_string();
    EXPECT_EQ(*back->find("v"), Node::string(std::string(s))) << text;
  }
  const std::string_view plain[] = {"rule", "http://x.example/a?b=c", "/etc/quarn", "DOMAIN,example.com,DIRECT",
                                    "hk-01", "a b", "日本語", "user:pass", "any:53"};
  for (auto s : plain) {
    Node root = Node::mapping();
    root.set("v", Node::string(std::string(s)));
    EXPECT_EQ(emitted(root), "v: " + std::string(s) + "\n");
  }
}

TEST(YamlDoc, EmitRoundTripsAwkwardValues) {
  Node root = Node::mapping();
  const std::string texts[] = {"line one\nline two\n", "trailing\n\n", "no newline\nsecond", "tab\tx",
                               std::string("nul\0x", 5), "bell\a esc\x1b", "back\\slash", "\xc2\xa0nbsp",
                               "\xef\xbb\xbf" "bom", "  ", "\n", "x\r\ny"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    root.append(Node::string(texts[i]), Node::string(texts[i]));
  }
  root.set("big", parse_ok("123456789012345678901234567890"));
  root.set("min", Node::integer(INT64_MIN));
  root.set("max", Node::uinteger(UINT64_MAX));
  root.set("floats", parse_ok("[0.1, 1e20, 1e-7, -0.0, .inf, -.inf, .nan, 123456789012345680000.0]"));
  root.set("tagged", parse_ok("[!a x, !b 5, !c '5', !d ~, !e {k: v}, !f [1]]"));
  Node complex_key = Node::mapping();
  complex_key.append(parse_ok("[a, b]"), Node::string("seq key"));
  complex_key.append(parse_ok("{k: v}"), Node::string("map key"));
  complex_key.append(Node::uinteger(7), Node::string("int key"));
  complex_key.append(Node::null(), Node::string("null key"));
  root.set("complex", complex_key);
  std::string text = emitted(root);
  auto back = parse(text);
  ASSERT_TRUE(back) << text << back.error().to_string();
  EXPECT_EQ(*back, root) << text;
  // Floats are written so that YAML 1.1 readers take them as floats too.
  EXPECT_NE(text.find("- 1.0e+20\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- 1.0e-07\n"), std::string::npos) << text;
}

TEST(YamlDoc, EmitRefusesInvalidUtf8) {
  Node root = Node::mapping();
  root.set("v", Node::string("bad \xff byte"));
  auto r = emit(root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a scalar is not valid UTF-8 text");
}

// A long list reads in time linear in its length: eight times the items
// cost about eight times the processor time (the best of a few runs each),
// far below the 64 times of a quadratic reader. The time is the thread's
// own processor time, so a busy machine, which makes the reader wait for a
// core, does not count; the bound leaves room for caches that other work on
// the core cools. Each item keeps its text and position.
TEST(YamlDoc, LongListsReadInLinearTime) {
  // A scalar is its text and a few fields; tag and children live apart.
  static_assert(sizeof(Node) <= sizeof(std::string) + 32);
  const auto text_of = [](int n) {
    std::string t = "rules:\n";
    for (int i = 0; i < n; ++i) t += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example,PROXY\n";
    return t;
  };
  const auto best = [&](int n) {
    const std::string text = text_of(n);
    double seconds = 1e9;
    for (int run = 0; run < 3; ++run) {
      const auto start = test_support::thread_cpu_time();
      Node root = parse_ok(text);
      seconds = std::min(seconds, std::chrono::duration<double>(test_support::thread_cpu_time() - start).count());
      const Node* rules = root.find("rules");
      EXPECT_TRUE(rules && rules->items().size() == static_cast<std::size_t>(n));
      if (rules && !rules->items().empty()) {
        EXPECT_EQ(rules->items().back().text(), "DOMAIN-SUFFIX,site" + std::to_string(n - 1) + ".example,PROXY");
        EXPECT_EQ(rules->items().back().mark().line, static_cast<std::uint32_t>(n + 1));
      }
    }
    return seconds;
  };
  const double small = best(2000);
  const double large = best(16000);
  EXPECT_LT(large, small * 32) << small << " s -> " << large << " s";
}

}  // namespace
}  // namespace quarn::yaml
