/*
 * Reads YAML text into a tree of nodes, reworks that tree and writes it back as text, with libyaml
 * doing the tokenising and the output formatting. On reading, libyaml events drive a stack of open
 * collections; scalars are typed as they arrive and aliases become full copies, counted against
 * limits. Duplicate checks and merge expansion then run over the finished tree, in that order
 * where both are wanted. Node equality, the canonical key texts and the number formatting must
 * agree with each other, because duplicate detection uses either equality or key texts depending
 * on the size of the mapping.
 */
#include "config/yaml_doc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <yaml.h>

#include "common/text.h"

namespace quarn::yaml {

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The empty text counts as null, which is how a key with nothing after its colon (`key:`) gets a
// null value.
bool is_null_word(std::string_view s) noexcept {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_word(std::string_view s) noexcept {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Returns 99 for anything that is not a hexadecimal digit. That is above each base in use, so the
// caller's single test against the base rejects both foreign characters and digits too large for
// the base, such as 8 in octal.
int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// An integer as sign and magnitude. Once `big` is set, `mag` holds only the leading part that
// fitted into 64 bits and must not be used as the value; the number then has to be taken from the
// text.
struct IntParts {
  bool neg = false;
  bool big = false;
  std::uint64_t mag = 0;
};

// Core-schema integers, with an optional sign also before the 0x, 0o and 0b
// prefixes.
std::optional<IntParts> parse_int_text(std::string_view s) noexcept {
  IntParts p;
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    p.neg = s[0] == '-';
    i = 1;
  }
  unsigned base = 10;
  // A prefix counts only with at least one character after it. A lone `0x` is therefore read as
  // decimal and refused at the `x`.
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o' || s[i + 1] == 'b')) {
    base = s[i + 1] == 'x' ? 16 : s[i + 1] == 'o' ? 8 : 2;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    int d = digit_value(s[i]);
    if (d >= static_cast<int>(base)) return std::nullopt;
    if (!p.big) {
      // Tests for overflow before multiplying. With `mag` at 1844674407370955161 in base 10, a
      // next digit 5 gives exactly the 64-bit maximum and passes, while a 6 lowers the bound to
      // 1844674407370955160 and sets `big`. The loop still runs on after that, so that a bad digit
      // further along is refused.
      if (p.mag > (std::numeric_limits<std::uint64_t>::max() - unsigned(d)) / base) {
        p.big = true;
      } else {
        p.mag = p.mag * base + unsigned(d);
      }
    }
  }
  // `-0` becomes plain 0, so it compares equal to `0` and can be read as unsigned.
  if (p.mag == 0 && !p.big) p.neg = false;
  return p;
}

// Core-schema floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
// and the infinity and not-a-number words.
std::optional<double> parse_float_text(std::string_view s) noexcept {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Compares the whole text and not `body`, so a signed `-.nan` does not match here; it is refused
  // below for having no digits.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  bool dot = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // Refuses a lone dot or a form such as `.e5`, which have no digit on either side of the dot.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (int_digits == 0 && !dot) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // A normalised copy for strtod: digits on both sides of the dot.
  std::string norm;
  // The three extra characters are the most that can be added: a sign, a zero before the dot and a
  // zero after it.
  norm.reserve(body.size() + 3);
  if (neg) norm.push_back('-');
  if (int_digits == 0) norm.push_back('0');
  // Copies the text and fills in the missing zero after a dot. `-.5` becomes `-0.5`, and `1.e3`
  // becomes `1.0e3`.
  for (std::size_t k = 0; k < body.size(); ++k) {
    norm.push_back(body[k]);
    if (body[k] == '.' && (k + 1 == body.size() || !is_digit(body[k + 1]))) norm.push_back('0');
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(norm.data(), norm.data() + norm.size(), v);
  if (ec == std::errc() && ptr == norm.data() + norm.size()) return v;
  // Out of range: strtod saturates to infinity or flushes to zero.
  return std::strtod(norm.c_str(), nullptr);
}

// Decimal digits of an integer written in any base, for magnitudes beyond
// 64 bits.
std::string big_int_decimal(std::string_view s) {
  bool neg = false;
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  unsigned base = 10;
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o' || s[i + 1] == 'b')) {
    base = s[i + 1] == 'x' ? 16 : s[i + 1] == 'o' ? 8 : 2;
    i += 2;
  }
  // Little-endian decimal digits.
  std::vector<unsigned char> digits{0};
  for (; i < s.size(); ++i) {
    // Long multiplication: each stored digit is multiplied by the base and the new digit enters as
    // the carry. For `0x1F`, the 1 gives {1}; then 1 * 16 + 15 = 31 leaves 1 and carries 3, so {1,
    // 3} reads backwards as "31". Callers pass only text that `parse_int_text` has accepted, so
    // `digit_value` does not return its 99 here.
    unsigned carry = unsigned(digit_value(s[i]));
    for (auto& d : digits) {
      unsigned v = d * base + carry;
      d = static_cast<unsigned char>(v % 10);
      carry = v / 10;
    }
    while (carry) {
      digits.push_back(static_cast<unsigned char>(carry % 10));
      carry /= 10;
    }
  }
  while (digits.size() > 1 && digits.back() == 0) digits.pop_back();
  std::string out;
  if (neg && !(digits.size() == 1 && digits[0] == 0)) out.push_back('-');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(char('0' + *it));
  return out;
}

// Starts from the shortest digits that read back as the same double, then adjusts them so that the
// text is taken as a float again and not as an integer or a string. 1 becomes "1.0", and "1e+20"
// becomes "1.0e+20".
std::string float_text(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc() ? ptr : buf);
  // Both YAML 1.1 and 1.2 readers take a float only with a dot, and YAML
  // 1.1 only with a signed exponent.
  std::size_t e = s.find_first_of("eE");
  std::string mant = e == std::string::npos ? s : s.substr(0, e);
  std::string exp = e == std::string::npos ? std::string() : s.substr(e + 1);
  if (mant.find('.') == std::string::npos) mant += ".0";
  if (!exp.empty() && exp[0] != '+' && exp[0] != '-') exp.insert(exp.begin(), '+');
  return exp.empty() ? mant : mant + "e" + exp;
}

std::string int_text(bool neg, std::uint64_t mag) {
  std::string s = std::to_string(mag);
  if (neg && mag != 0) s.insert(s.begin(), '-');
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Node

struct Node::Extra {
  std::string tag;
  std::vector<Node> items;
  std::vector<Entry> entries;
};

// Defined after `Extra`, because `delete` needs the complete type to run its destructor.
void Node::ExtraDeleter::operator()(Extra* e) const noexcept { delete e; }

namespace {
// The const accessors return references to these when a node has no `Extra`, so reading a scalar's
// tag or children allocates nothing.
const std::string kNoTag;
const std::vector<Node> kNoItems;
const std::vector<Entry> kNoEntries;
}  // namespace

Node::Node() = default;
Node::~Node() = default;
// Copies the whole subtree, since copying `Extra` copies its child vectors in turn. Moving a node
// only hands over the pointer, which is why the code below moves nodes wherever it can.
Node::Node(const Node& o)
    : kind_(o.kind_),
      style_(o.style_),
      type_(o.type_),
      neg_(o.neg_),
      big_(o.big_),
      mark_(o.mark_),
      num_(o.num_),
      text_(o.text_),
      extra_(o.extra_ ? new Extra(*o.extra_) : nullptr) {}
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node& o) {
  // Copies first and moves the copy in afterwards. Assigning a node's own descendant to it
  // therefore works: the descendant is copied before the old subtree that holds it is released.
  if (this != &o) *this = Node(o);
  return *this;
}
Node& Node::operator=(Node&&) noexcept = default;

Node::Extra& Node::extra() {
  if (!extra_) extra_.reset(new Extra);
  return *extra_;
}

const std::string& Node::tag() const noexcept { return extra_ ? extra_->tag : kNoTag; }
bool Node::has_tag() const noexcept { return extra_ && !extra_->tag.empty(); }
void Node::set_tag(std::string tag) {
  // Clearing a tag that was never set must not allocate an `Extra`.
  if (tag.empty() && !extra_) return;
  extra().tag = std::move(tag);
}

const std::vector<Node>& Node::items() const noexcept { return extra_ ? extra_->items : kNoItems; }
// Unlike the const version, this one creates `Extra` when there is none, so calling it on a scalar
// costs an allocation. The same holds for the non-const `entries()`.
std::vector<Node>& Node::items() { return extra().items; }
void Node::push_back(Node n) { extra().items.push_back(std::move(n)); }
const std::vector<Entry>& Node::entries() const noexcept { return extra_ ? extra_->entries : kNoEntries; }
std::vector<Entry>& Node::entries() { return extra().entries; }

Node Node::string(std::string text) {
  Node n;
  n.kind_ = Kind::Scalar;
  n.type_ = ScalarType::String;
  n.text_ = std::move(text);
  return n;
}

Node Node::boolean(bool value) {
  Node n;
  n.kind_ = Kind::Scalar;
  n.type_ = ScalarType::Bool;
  n.num_ = value ? 1 : 0;
  n.text_ = value ? "true" : "false";
  return n;
}

Node Node::integer(std::int64_t value) {
  Node n;
  n.kind_ = Kind::Scalar;
  n.type_ = ScalarType::Int;
  n.neg_ = value < 0;
  // Negates in unsigned arithmetic, because `-value` would overflow for the smallest int64; its
  // magnitude 9223372036854775808 fits in 64 unsigned bits.
  n.num_ = value < 0 ? std::uint64_t(0) - std::uint64_t(value) : std::uint64_t(value);
  n.text_ = int_text(n.neg_, n.num_);
  return n;
}

Node Node::uinteger(std::uint64_t value) {
  Node n;
  n.kind_ = Kind::Scalar;
  n.type_ = ScalarType::Int;
  n.num_ = value;
  n.text_ = std::to_string(value);
  return n;
}

Node Node::floating(double value) {
  Node n;
  n.kind_ = Kind::Scalar;
  n.type_ = ScalarType::Float;
  n.set_fval(value);
  n.text_ = float_text(value);
  return n;
}

Node Node::sequence() {
  Node n;
  n.kind_ = Kind::Sequence;
  return n;
}

Node Node::mapping() {
  Node n;
  n.kind_ = Kind::Mapping;
  return n;
}

// Gives a scalar its type from text, style and tag. Untagged quoted or block text stays a string,
// while plain text is tried as null, boolean, integer and float in turn: plain `0x10` becomes the
// integer 16, and quoted "0x10" remains a string. The original text is kept beside the typed
// value. The error text has no position; the parser adds it.
Result<Node, std::string> Node::scalar(std::string text, Style style, std::string_view tag) {
  Node n;
  n.style_ = style;
  n.kind_ = Kind::Scalar;
  n.type_ = ScalarType::String;
  // What the untagged text resolves to.
  auto resolve_plain = [&]() -> bool {
    if (is_null_word(n.text_)) {
      n.kind_ = Kind::Null;
      return true;
    }
    if (auto b = bool_word(n.text_)) {
      n.type_ = ScalarType::Bool;
      n.num_ = *b ? 1 : 0;
      return true;
    }
    // Integers are tried before floats because the float grammar also accepts bare digits; in the
    // other order `12` would become a float.
    if (auto i = parse_int_text(n.text_)) {
      n.type_ = ScalarType::Int;
      n.neg_ = i->neg;
      n.num_ = i->mag;
      n.big_ = i->big;
      return true;
    }
    if (auto f = parse_float_text(n.text_)) {
      n.type_ = ScalarType::Float;
      n.set_fval(*f);
      return true;
    }
    return false;
  };
  n.text_ = std::move(text);
  const bool plain = style == Style::Plain || style == Style::Any;
  if (tag.empty()) {
    if (plain) resolve_plain();
    return n;
  }
  if (tag == "!") return n;  // a bare "!" tag: a string
  if (tag.substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix) {
    std::string_view name = tag.substr(kCoreTagPrefix.size());
    if (name == "str") return n;
    if (name == "null" || name == "bool" || name == "int" || name == "float") {
      // An explicit type tag resolves the text even when it is quoted, so `!!int "5"` is the
      // integer 5. The tag is used up here and not stored on the node.
      bool ok = resolve_plain();
      if (ok && name == "float" && n.kind_ == Kind::Scalar && n.type_ == ScalarType::Int) {
        // `!!float 3` has resolved to an integer first, so the text is read again with the float
        // grammar.
        if (auto f = parse_float_text(n.text_)) {
          n.type_ = ScalarType::Float;
          n.set_fval(*f);
        } else {
          // A hexadecimal or octal integer given the float tag.
          n.type_ = ScalarType::Float;
          double v = n.big_ ? std::strtod(big_int_decimal(n.text_).c_str(), nullptr) : double(n.num_);
          n.set_fval(n.neg_ ? -v : v);
        }
      }
      // Resolving successfully is not enough, the result must also have the type that was asked
      // for: `!!int true` resolves to a boolean and is refused.
      bool fits = ok && ((name == "null" && n.kind_ == Kind::Null) ||
                         (name == "bool" && n.is_bool()) || (name == "int" && n.is_int()) ||
                         (name == "float" && n.is_float()));
      if (!fits) return unexpected("invalid value " + quote_debug(n.text_) + " for tag !!" + std::string(name));
      return n;
    }
    if (name == "seq" || name == "map") return unexpected("tag !!" + std::string(name) + " on a scalar");
  }
  // Any other tag is kept; the value under it resolves as it would untagged.
  n.set_tag(std::string(tag));
  if (plain) resolve_plain();
  return n;
}

std::optional<bool> Node::as_bool() const noexcept {
  if (!is_bool()) return std::nullopt;
  return num_ != 0;
}

// Gives nothing for a negative number or one beyond 64 bits; the value is not wrapped or clamped.
std::optional<std::uint64_t> Node::as_u64() const noexcept {
  if (!is_int() || big_ || neg_) return std::nullopt;
  return num_;
}

std::optional<std::int64_t> Node::as_i64() const noexcept {
  if (!is_int() || big_) return std::nullopt;
  if (neg_) {
    // The negative range reaches one further than the positive one, so the magnitude
    // 9223372036854775808 is accepted here but refused below for a positive number.
    if (num_ > std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    return static_cast<std::int64_t>(std::uint64_t(0) - num_);
  }
  if (num_ > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(num_);
}

std::optional<double> Node::as_f64() const noexcept {
  if (is_float()) return fval();
  if (is_int()) {
    // `num_` is incomplete for a big integer, so the value is taken from the decimal digits of its
    // text. The result is rounded to the nearest double.
    if (big_) return std::strtod(big_int_decimal(text_).c_str(), nullptr);
    return neg_ ? -double(num_) : double(num_);
  }
  return std::nullopt;
}

// One spelling per value, whatever the source looked like: `0x1F` gives "31" and `TRUE` gives
// "true". Strings come back unchanged and unquoted, and a tag is not included.
std::string Node::canonical_text() const {
  if (is_int()) return big_ ? big_int_decimal(text_) : int_text(neg_, num_);
  if (is_float()) return float_text(fval());
  if (is_bool()) return num_ ? "true" : "false";
  if (is_null()) return "null";
  return text_;
}

const Node* Node::find(std::string_view key) const noexcept {
  if (!extra_) return nullptr;
  for (const auto& e : extra_->entries) {
    // Only untagged string keys match. A plain key `1` is an integer and is not found by "1",
    // while a quoted one is. If a key occurs twice, the first entry is returned.
    if (e.key.is_string() && !e.key.has_tag() && e.key.text_ == key) return &e.value;
  }
  return nullptr;
}

Node* Node::find(std::string_view key) noexcept {
  return const_cast<Node*>(static_cast<const Node*>(this)->find(key));
}

// Does not look for an existing equal key; a caller that must not create duplicates uses `set` or
// checks first.
void Node::append(Node key, Node value) { extra().entries.push_back(Entry{std::move(key), std::move(value)}); }

void Node::set(std::string_view key, Node value) {
  // An existing entry keeps its key node and its place in the order, and only its value changes.
  if (Node* v = find(key)) {
    *v = std::move(value);
    return;
  }
  append(Node::string(std::string(key)), std::move(value));
}

bool Node::erase(std::string_view key) {
  if (!extra_) return false;
  auto& entries = extra_->entries;
  // Removes each matching entry, not just the first, and keeps the order of the rest.
  auto it = std::remove_if(entries.begin(), entries.end(), [&](const Entry& e) {
    return e.key.is_string() && !e.key.has_tag() && e.key.text_ == key;
  });
  bool removed = it != entries.end();
  entries.erase(it, entries.end());
  return removed;
}

std::size_t Node::size() const noexcept {
  if (kind_ == Kind::Sequence) return items().size();
  if (kind_ == Kind::Mapping) return entries().size();
  return 0;
}

// Only a plain, untagged `<<` asks for a merge; a quoted "<<" is an ordinary key. This is why the
// scalar style is kept on the node.
bool Node::is_merge_key() const noexcept {
  return kind_ == Kind::Scalar && type_ == ScalarType::String && style_ == Style::Plain && !has_tag() &&
         text_ == "<<";
}

// Compares by value: style, position and number spelling play no part, so `0x10` equals `16`. The
// kind, type and tag must match, so the integer 1 differs from the float 1.0. `canonical_key` has
// to draw the same distinctions.
bool operator==(const Node& a, const Node& b) {
  if (a.kind_ != b.kind_ || a.tag() != b.tag()) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Scalar:
      if (a.type_ != b.type_) return false;
      switch (a.type_) {
        case ScalarType::String:
          return a.text_ == b.text_;
        case ScalarType::Bool:
          return a.num_ == b.num_;
        case ScalarType::Int:
          if (a.big_ || b.big_) return a.big_ == b.big_ && a.canonical_text() == b.canonical_text();
          return a.neg_ == b.neg_ && a.num_ == b.num_;
        case ScalarType::Float:
          // NaN is made equal to itself here, otherwise two `.nan` keys would not count as
          // duplicates.
          return a.fval() == b.fval() || (std::isnan(a.fval()) && std::isnan(b.fval()));
      }
      return false;
    case Kind::Sequence:
      return a.items() == b.items();
    case Kind::Mapping: {
      const auto& ae = a.entries();
      const auto& be = b.entries();
      if (ae.size() != be.size()) return false;
      // Same order first (the usual case), then any order.
      bool same_order = true;
      for (std::size_t i = 0; i < ae.size() && same_order; ++i) {
        if (!(ae[i].key == be[i].key)) same_order = false;
        else if (!(ae[i].value == be[i].value)) return false;
      }
      if (same_order) return true;
      // Looks up each key of `a` in `b` and compares the first match only. With equal sizes this
      // is a full comparison as long as the keys within each mapping are unique.
      for (const auto& ea : ae) {
        auto it = std::find_if(be.begin(), be.end(), [&](const Entry& eb) { return eb.key == ea.key; });
        if (it == be.end() || !(it->value == ea.value)) return false;
      }
      return true;
    }
  }
  return false;
}

std::string describe(const Node& n) {
  // Comes before the kind, so any tagged node is called "enum" whatever lies under the tag.
  if (n.has_tag()) return "enum";
  switch (n.kind()) {
    case Kind::Null:
      return "unit value";
    case Kind::Sequence:
      return "sequence";
    case Kind::Mapping:
      return "map";
    case Kind::Scalar:
      break;
  }
  switch (n.scalar_type()) {
    case ScalarType::Bool:
      return std::string("boolean `") + (*n.as_bool() ? "true" : "false") + "`";
    case ScalarType::Int:
      return "integer `" + n.canonical_text() + "`";
    case ScalarType::Float: {
      double v = *n.as_f64();
      if (std::isnan(v)) return "floating point `NaN`";
      if (std::isinf(v)) return v < 0 ? "floating point `-inf`" : "floating point `inf`";
      return "floating point `" + n.canonical_text() + "`";
    }
    case ScalarType::String:
      break;
  }
  return "string " + quote_debug(n.text());
}

std::string ParseError::to_string() const {
  if (!mark.known()) return message;
  return message + " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
}

// ---------------------------------------------------------------------------
// Canonical keys: equal nodes give equal texts.

namespace {

// Appends a text that identifies the node by value. Strings, tags and collections carry their
// length, so content that looks like a marker cannot be mistaken for one: the list [a, 1] gives
// "[2:s1:ai1;]". Marks and styles are left out, as they are in `operator==`.
void canonical_key(const Node& n, std::string& out) {
  auto put_len = [&](std::size_t len) {
    out += std::to_string(len);
    out.push_back(':');
  };
  if (n.has_tag()) {
    out.push_back('t');
    put_len(n.tag().size());
    out += n.tag();
  }
  switch (n.kind()) {
    case Kind::Null:
      out.push_back('n');
      return;
    case Kind::Scalar:
      switch (n.scalar_type()) {
        case ScalarType::String:
          out.push_back('s');
          put_len(n.text().size());
          out += n.text();
          return;
        case ScalarType::Bool:
          out += *n.as_bool() ? "b1" : "b0";
          return;
        case ScalarType::Int:
          out.push_back('i');
          out += n.canonical_text();
          out.push_back(';');
          return;
        case ScalarType::Float: {
          double v = *n.as_f64();
          out.push_back('f');
          // 0.0 and -0.0 compare equal but print differently, so both are written as 0.0.
          out += std::isnan(v) ? std::string("nan") : float_text(v == 0 ? 0.0 : v);
          out.push_back(';');
          return;
        }
      }
      return;
    case Kind::Sequence:
      out.push_back('[');
      put_len(n.items().size());
      for (const auto& i : n.items()) canonical_key(i, out);
      out.push_back(']');
      return;
    case Kind::Mapping: {
      std::vector<std::string> parts;
      parts.reserve(n.entries().size());
      for (const auto& e : n.entries()) {
        std::string p;
        canonical_key(e.key, p);
        canonical_key(e.value, p);
        parts.push_back(std::move(p));
      }
      // Sorting makes the text independent of the order of entries, as mapping equality is.
      std::sort(parts.begin(), parts.end());
      out.push_back('{');
      put_len(parts.size());
      for (const auto& p : parts) out += p;
      out.push_back('}');
      return;
    }
  }
}

std::string canonical_key(const Node& n) {
  std::string s;
  canonical_key(n, s);
  return s;
}

std::string key_for_message(const Node& key) {
  if (key.is_string() && !key.has_tag()) return quote_debug(key.text());
  return describe(key);
}

// Checks the children before the node itself, so a duplicate deep in the tree is reported before
// one in a mapping around it. The error points at the later of the two equal keys.
Result<void, ParseError> check_duplicates(const Node& n) {
  for (const auto& item : n.items()) {
    auto r = check_duplicates(item);
    if (!r) return r;
  }
  for (const auto& e : n.entries()) {
    auto r = check_duplicates(e.key);
    if (!r) return r;
    r = check_duplicates(e.value);
    if (!r) return r;
  }
  if (n.is_mapping() && n.entries().size() > 1 && n.entries().size() <= 16) {
    // Small mappings (the usual case): compare pairwise, without allocating.
    const auto& es = n.entries();
    for (std::size_t i = 1; i < es.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (es[j].key == es[i].key) {
          return unexpected(ParseError{"duplicate key " + key_for_message(es[i].key), es[i].key.mark()});
        }
      }
    }
  } else if (n.is_mapping() && n.entries().size() > 1) {
    // Pairwise comparison grows with the square of the size, so larger mappings put each key's
    // canonical text into a hash set instead.
    std::unordered_set<std::string> seen;
    seen.reserve(n.entries().size());
    for (const auto& e : n.entries()) {
      if (!seen.insert(canonical_key(e.key)).second) {
        return unexpected(ParseError{"duplicate key " + key_for_message(e.key), e.key.mark()});
      }
    }
  }
  return {};
}

}  // namespace

// Returns a copy in which a repeated key keeps its first place but takes its last value: {a: 1, b:
// 2, a: 3} becomes {a: 3, b: 2}. Keys and values are treated the same way, level by level.
Node dedupe_keys(const Node& node) {
  if (node.is_sequence()) {
    Node out = node;
    for (auto& i : out.items()) i = dedupe_keys(i);
    return out;
  }
  if (!node.is_mapping()) return node;
  Node out = Node::mapping();
  out.set_tag(node.tag());
  out.set_mark(node.mark());
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& e : node.entries()) {
    Node key = dedupe_keys(e.key);
    // The size before appending is the index the new entry will get, so `index` leads straight to
    // the entry to overwrite when the key comes again.
    auto [it, fresh] = index.emplace(canonical_key(key), out.entries().size());
    if (fresh) {
      out.append(std::move(key), dedupe_keys(e.value));
    } else {
      out.entries()[it->second].value = dedupe_keys(e.value);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Merge keys

Result<void, ParseError> expand_merge_keys(Node& n) {
  // Scalars have size 0 and leave here, before the non-const accessors below could allocate an
  // `Extra` for them.
  if (n.size() == 0) return {};
  if (n.is_sequence()) {
    for (auto& item : n.items()) {
      auto r = expand_merge_keys(item);
      if (!r) return r;
    }
    return {};
  }
  // The children go first, so a merge source that has a `<<` of its own is already flat when its
  // entries are pulled up into this mapping.
  for (auto& e : n.entries()) {
    auto r = expand_merge_keys(e.key);
    if (!r) return r;
    r = expand_merge_keys(e.value);
    if (!r) return r;
  }
  bool has_merge = std::any_of(n.entries().begin(), n.entries().end(), [](const Entry& e) { return e.key.is_merge_key(); });
  if (!has_merge) return {};

  auto bad = [](const Node& v) {
    return ParseError{"invalid merge: expected a mapping or a sequence of mappings, found " + describe(v), v.mark()};
  };
  std::vector<Entry> kept;
  std::vector<Node> sources;
  // From here on entries are moved out of `n`. After an error it is left partly emptied, so the
  // caller must discard the tree.
  for (auto& e : n.entries()) {
    if (!e.key.is_merge_key()) {
      kept.push_back(std::move(e));
      continue;
    }
    Node& v = e.value;
    if (v.has_tag()) return unexpected(bad(v));
    if (v.is_mapping()) {
      sources.push_back(std::move(v));
    } else if (v.is_sequence()) {
      for (auto& m : v.items()) {
        if (!m.is_mapping() || m.has_tag()) return unexpected(bad(m));
        sources.push_back(std::move(m));
      }
    } else {
      return unexpected(bad(v));
    }
  }
  std::unordered_set<std::string> present;
  present.reserve(kept.size());
  // The mapping's own keys are entered before any source, so they win wherever `<<` stands, and an
  // earlier source wins over a later one. {a: 1, <<: [{a: 2, b: 3}, {b: 4, c: 5}]} becomes {a: 1,
  // b: 3, c: 5}, with the merged entries after the mapping's own.
  for (const auto& e : kept) present.insert(canonical_key(e.key));
  for (auto& src : sources) {
    for (auto& e : src.entries()) {
      if (present.insert(canonical_key(e.key)).second) kept.push_back(std::move(e));
    }
  }
  n.entries() = std::move(kept);
  return {};
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

// libyaml counts lines and columns from 0, while a `Mark` counts from 1. Values too large for 32
// bits are clamped.
Mark mark_of(const yaml_mark_t& m) {
  return Mark{static_cast<std::uint32_t>(std::min<std::size_t>(m.line + 1, UINT32_MAX)),
              static_cast<std::uint32_t>(std::min<std::size_t>(m.column + 1, UINT32_MAX))};
}

Style style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_PLAIN_SCALAR_STYLE: return Style::Plain;
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Style::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Style::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return Style::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return Style::Folded;
    default: return Style::Any;
  }
}

// Builds one tree from libyaml's events and is used for a single `run`. `open_` holds the
// collections not yet closed, outermost first, and each finished node is attached to the innermost
// one. Neither the input text nor the options are copied, so both must outlive the parser.
class EventParser {
 public:
  EventParser(std::string_view text, const ParseOptions& options) : options_(options) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      // libyaml refuses a null pointer even for no input.
      static const unsigned char kNoInput = 0;
      yaml_parser_set_input_string(&parser_, text.empty() ? &kNoInput : reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~EventParser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  Result<Node, ParseError> run() {
    if (!ok_) return unexpected(ParseError{"cannot initialise the YAML parser", {}});
    int documents = 0;
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser_, &ev)) return unexpected(parser_error());
      // Releases the event on each way out of the loop body, including the early returns. The
      // handlers must therefore copy whatever text they keep.
      EventGuard guard{&ev};
      Result<void, ParseError> r;
      switch (ev.type) {
        case YAML_STREAM_END_EVENT:
          return finish();
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) {
            return unexpected(ParseError{std::string(kSecondDocumentMessage), mark_of(ev.start_mark)});
          }
          break;
        case YAML_SCALAR_EVENT:
          r = on_scalar(ev);
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          r = on_collection_start(ev);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          on_collection_end();
          break;
        case YAML_ALIAS_EVENT:
          r = on_alias(ev);
          break;
        default:
          break;
      }
      if (!r) return unexpected(std::move(r).error());
    }
  }

 private:
  struct EventGuard {
    yaml_event_t* ev;
    ~EventGuard() { yaml_event_delete(ev); }
  };

  // Size of a subtree once built (aliases included): nodes, scalar and tag
  // bytes, and collection nesting levels.
  struct Stats {
    std::uint64_t nodes = 1;
    std::uint64_t bytes = 0;
    // 0 for a scalar, and for a collection one more than its highest child: [a, [b]] has height 2.
    // `on_alias` uses it to know how deep a copy will reach.
    std::uint32_t height = 0;
  };

  // A collection being read. Its children are appended as they complete; a
  // mapping holds a read key until its value arrives.
  struct Open {
    Node node;
    std::optional<Node> key;
    std::string anchor;
    Stats stats;
  };

  // Where an anchored node lives: child positions from the root (a
  // sequence item's index; twice an entry's index for its key, plus one for
  // its value). Nodes are only ever appended while parsing, so a path stays
  // valid.
  struct Anchor {
    std::vector<std::uint32_t> path;
    Stats stats;
  };

  ParseError parser_error() const {
    std::string msg = parser_.problem ? parser_.problem : "unknown YAML error";
    if (parser_.context) msg = std::string(parser_.context) + ": " + msg;
    if (parser_.error == YAML_READER_ERROR) {
      return ParseError{msg + " at byte " + std::to_string(parser_.problem_offset), {}};
    }
    return ParseError{msg, mark_of(parser_.problem_mark)};
  }

  static std::string anchor_of(const yaml_char_t* a) { return a ? reinterpret_cast<const char*>(a) : std::string(); }

  // For a mapping with two complete entries and a key waiting, this gives 2 * 2 + 1 = 5.
  // `child_at` turns that back into entry 5 / 2 = 2 and, as 5 is odd, its value.
  static std::uint32_t next_position(const Open& o) {
    if (o.node.is_sequence()) return static_cast<std::uint32_t>(o.node.items().size());
    return static_cast<std::uint32_t>(o.node.entries().size() * 2 + (o.key ? 1 : 0));
  }

  // The path of the node about to be attached to the innermost open
  // collection.
  std::vector<std::uint32_t> path_of_next() const {
    std::vector<std::uint32_t> path;
    path.reserve(open_.size());
    // Starts at 1 because the root has no place in a parent; its entry in `positions_` is only a
    // placeholder.
    for (std::size_t i = 1; i < open_.size(); ++i) path.push_back(positions_[i]);
    if (!open_.empty()) path.push_back(next_position(open_.back()));
    return path;
  }

  void register_anchor(const std::string& name, const Stats& stats) {
    if (name.empty()) return;
    // Must run before the node is attached, since afterwards the next position would be one too
    // far. Defining a name again replaces the earlier anchor, so later aliases get the newest
    // node.
    anchors_[name] = Anchor{path_of_next(), stats};
  }

  void attach(Node n, const Stats& st) {
    if (open_.empty()) {
      root_ = std::move(n);
      have_root_ = true;
      return;
    }
    Open& p = open_.back();
    // Both terms are at most `kSaturate`, a quarter of the 64-bit range, so the sum cannot wrap
    // before it is clamped.
    p.stats.nodes = std::min<std::uint64_t>(p.stats.nodes + st.nodes, kSaturate);
    p.stats.bytes = std::min<std::uint64_t>(p.stats.bytes + st.bytes, kSaturate);
    p.stats.height = std::max<std::uint32_t>(p.stats.height, st.height + 1);
    if (p.node.is_sequence()) {
      // A long list grows fourfold: fewer moves of its items, and the room
      // not yet used is never touched (the tree lives only for the read).
      auto& items = p.node.items();
      if (items.size() == items.capacity() && items.size() >= 1024) items.reserve(items.size() * 4);
      items.push_back(std::move(n));
    } else if (!p.key) {
      p.key = std::move(n);
    } else {
      p.node.append(std::move(*p.key), std::move(n));
      p.key.reset();
    }
  }

  static const Node& child_at(const Node& n, std::uint32_t pos) {
    if (n.is_sequence()) return n.items()[pos];
    const Entry& e = n.entries()[pos / 2];
    return pos % 2 ? e.value : e.key;
  }

  // The anchored node at `path`, walking through the open collections.
  const Node& resolve(const std::vector<std::uint32_t>& path) const {
    std::size_t level = 0;  // open_[level] while still walking open collections
    // Some collection is open whenever this is called: an alias standing as the root finds no
    // anchor and fails before it gets here.
    const Node* cur = &open_[0].node;
    bool in_open = true;
    for (std::uint32_t pos : path) {
      if (in_open) {
        const Open& o = open_[level];
        // A collection still being read is not yet in its parent's node, so a position can mean
        // three things: a finished child, the waiting key, or the next open collection. Take a
        // root mapping whose first key is waiting while its sequence value is open. In path {1,
        // 0}, the 1 is neither a finished child nor the key, so the walk steps to `open_[1]`, and
        // 0 picks that sequence's first item.
        if (pos < o.node.size() * (o.node.is_mapping() ? 2 : 1)) {
          cur = &child_at(o.node, pos);
          in_open = false;
        } else if (o.node.is_mapping() && o.key && pos == o.node.entries().size() * 2) {
          cur = &*o.key;
          in_open = false;
        } else {
          ++level;
          cur = &open_[level].node;
        }
      } else {
        cur = &child_at(*cur, pos);
      }
    }
    return *cur;
  }

  Result<void, ParseError> on_scalar(const yaml_event_t& ev) {
    const auto& s = ev.data.scalar;
    std::string text(reinterpret_cast<const char*>(s.value), s.length);
    std::string_view tag = s.tag ? std::string_view(reinterpret_cast<const char*>(s.tag)) : std::string_view();
    auto node = Node::scalar(std::move(text), style_of(s.style), tag);
    if (!node) return unexpected(ParseError{std::move(node).error(), mark_of(ev.start_mark)});
    node->set_mark(mark_of(ev.start_mark));
    Stats st;
    st.bytes = node->text().size() + node->tag().size();
    register_anchor(anchor_of(s.anchor), st);
    attach(std::move(*node), st);
    return {};
  }

  Result<void, ParseError> on_collection_start(const yaml_event_t& ev) {
    const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
    Mark mark = mark_of(ev.start_mark);
    // Keeps the depth of the tree within `max_depth`, and with it the recursion of the later
    // passes that walk, copy or destroy the tree.
    if (open_.size() + 1 > options_.max_depth) return unexpected(ParseError{"recursion limit exceeded", mark});
    const yaml_char_t* raw_tag = seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag;
    const yaml_char_t* raw_anchor = seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
    std::string_view tag = raw_tag ? std::string_view(reinterpret_cast<const char*>(raw_tag)) : std::string_view();
    Open o;
    o.node = seq ? Node::sequence() : Node::mapping();
    o.node.set_mark(mark);
    // A bare `!` on a collection is ignored. A core tag must be the matching `!!seq` or `!!map`
    // and is not stored; other core tags are refused here, and tags outside the core prefix are
    // kept on the node.
    if (!tag.empty() && tag != "!") {
      if (tag.substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix) {
        std::string_view name = tag.substr(kCoreTagPrefix.size());
        if ((seq && name != "seq") || (!seq && name != "map")) {
          return unexpected(ParseError{"tag !!" + std::string(name) + " on a " + (seq ? "sequence" : "mapping"), mark});
        }
      } else {
        o.node.set_tag(std::string(tag));
      }
    }
    o.stats.bytes = o.node.tag().size();
    o.stats.height = 1;
    o.anchor = anchor_of(raw_anchor);
    // Marks the name as belonging to an unfinished collection, so that an alias to it from inside
    // is refused; a copy of a node within itself would have no end.
    if (!o.anchor.empty()) pending_.insert(o.anchor);
    // Has to be taken before the push, while the parent is still the innermost open collection.
    positions_.push_back(open_.empty() ? 0 : next_position(open_.back()));
    open_.push_back(std::move(o));
    return {};
  }

  void on_collection_end() {
    if (open_.empty()) return;
    Open o = std::move(open_.back());
    // The collection is popped before it is registered and attached, because both of those work on
    // the innermost open collection, which must now be the parent.
    open_.pop_back();
    positions_.pop_back();
    if (!o.anchor.empty()) {
      pending_.erase(o.anchor);
      register_anchor(o.anchor, o.stats);
    }
    attach(std::move(o.node), o.stats);
  }

  Result<void, ParseError> on_alias(const yaml_event_t& ev) {
    Mark mark = mark_of(ev.start_mark);
    std::string name = anchor_of(ev.data.alias.anchor);
    // Tested before the finished anchors: when an open collection reuses an older name, the name
    // already refers to that collection.
    if (pending_.count(name)) return unexpected(ParseError{"recursive alias " + quote_debug(name), mark});
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return unexpected(ParseError{"unknown anchor " + quote_debug(name), mark});
    const Anchor& a = it->second;
    if (open_.size() + a.stats.height > options_.max_depth) {
      return unexpected(ParseError{"recursion limit exceeded", mark});
    }
    // The totals run over the whole document and are checked before the copy is made. An anchor's
    // counts include the aliases expanded inside it: a list of ten scalars counts 11 nodes, and a
    // list of ten aliases to it counts 1 + 10 * 11 = 111. Nested aliases thus reach the limit by
    // arithmetic, before memory is spent on them.
    alias_nodes_ = std::min<std::uint64_t>(alias_nodes_ + a.stats.nodes, kSaturate);
    alias_bytes_ = std::min<std::uint64_t>(alias_bytes_ + a.stats.bytes, kSaturate);
    if (alias_nodes_ > options_.max_alias_nodes) {
      return unexpected(ParseError{"alias expansion exceeds the limit of " + std::to_string(options_.max_alias_nodes) + " nodes", mark});
    }
    if (alias_bytes_ > options_.max_alias_bytes) {
      return unexpected(ParseError{"alias expansion exceeds the limit of " + std::to_string(options_.max_alias_bytes) + " bytes", mark});
    }
    Stats st = a.stats;
    // Copied before attaching, since `resolve` returns a reference into the tree and appending may
    // move the nodes it points to.
    Node copy = resolve(a.path);
    attach(std::move(copy), st);
    return {};
  }

  Result<Node, ParseError> finish() {
    // Input without a document gives a plain null with empty text. Resolving an untagged scalar
    // cannot fail, so `value()` always has a node here.
    if (!have_root_) return Node::scalar(std::string(), Style::Plain).value();
    if (options_.reject_duplicate_keys) {
      auto r = check_duplicates(root_);
      if (!r) return unexpected(std::move(r).error());
    }
    return std::move(root_);
  }

  static constexpr std::uint64_t kSaturate = std::numeric_limits<std::uint64_t>::max() / 4;

  const ParseOptions& options_;
  yaml_parser_t parser_{};
  bool ok_ = false;
  std::vector<Open> open_;
  std::vector<std::uint32_t> positions_;  // each open collection's place in its parent
  std::unordered_map<std::string, Anchor> anchors_;
  std::unordered_set<std::string> pending_;
  Node root_;
  bool have_root_ = false;
  std::uint64_t alias_nodes_ = 0;
  std::uint64_t alias_bytes_ = 0;
};

}  // namespace

Result<Node, ParseError> parse(std::string_view text, const ParseOptions& options) {
  EventParser p(text, options);
  return p.run();
}

Result<Node, ParseError> load(std::string_view text, ParseOptions options) {
  // Duplicates are refused while parsing, before the merge. At that point two `<<` keys in one
  // mapping also count as duplicates; expansion on its own would accept both.
  options.reject_duplicate_keys = true;
  auto root = parse(text, options);
  if (!root) return root;
  auto r = expand_merge_keys(*root);
  if (!r) return unexpected(std::move(r).error());
  return root;
}

// Does for a tree that is already parsed what `load` does for text. The check must come first,
// because expansion removes the `<<` keys and drops merged entries whose key is present.
Result<Node, ParseError> load_parsed(Node parsed) {
  if (auto r = check_duplicates(parsed); !r) return unexpected(std::move(r).error());
  if (auto r = expand_merge_keys(parsed); !r) return unexpected(std::move(r).error());
  return parsed;
}

// ---------------------------------------------------------------------------
// Writing

bool plain_keeps_string(std::string_view s) noexcept {
  // An empty plain scalar would read back as null.
  if (s.empty()) return false;
  char c = s[0];
  // Numbers, timestamps and sexagesimal forms (YAML 1.1) all begin so.
  if (is_digit(c) || c == '+' || c == '-' || c == '.') return false;
  if (s == "<<" || s == "=") return false;
  // Compared without regard to case. Besides this reader's own null and boolean words, the list
  // has those that YAML 1.1 readers take as booleans, so a string such as `No` is quoted and stays
  // a string there too.
  static constexpr std::string_view kWords[] = {"~", "null", "true", "false", "yes", "no", "on", "off", "y", "n"};
  for (auto w : kWords) {
    if (ascii_iequals(s, w)) return false;
  }
  return true;
}

namespace {

// Walks a tree and feeds it to libyaml as events, collecting the output in `out_`. libyaml holds a
// pointer to this object for the write callback, so it must not be copied. An instance serves one
// `run`, which moves the text out at the end.
class Emitter {
 public:
  Emitter() {
    ok_ = yaml_emitter_initialize(&em_) != 0;
    if (!ok_) return;
    yaml_emitter_set_output(&em_, &Emitter::write, this);
    yaml_emitter_set_unicode(&em_, 1);
    // A negative width turns off line wrapping, so long strings stay on one line.
    yaml_emitter_set_width(&em_, -1);
    yaml_emitter_set_indent(&em_, 2);
    yaml_emitter_set_break(&em_, YAML_LN_BREAK);
  }
  ~Emitter() {
    if (ok_) yaml_emitter_delete(&em_);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  Result<std::string, std::string> run(const Node& root) {
    if (!ok_) return unexpected(std::string("cannot initialise the YAML writer"));
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    if (!emit(ev)) return unexpected(error_);
    // The final 1 makes the document start implicit, so no `---` line is asked for.
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    if (!emit(ev)) return unexpected(error_);
    if (!node(root)) return unexpected(error_);
    yaml_document_end_event_initialize(&ev, 1);
    if (!emit(ev)) return unexpected(error_);
    yaml_stream_end_event_initialize(&ev);
    if (!emit(ev)) return unexpected(error_);
    if (!yaml_emitter_flush(&em_)) return unexpected(emitter_error());
    return std::move(out_);
  }

 private:
  static int write(void* data, unsigned char* buffer, size_t size) {
    static_cast<Emitter*>(data)->out_.append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  std::string emitter_error() const {
    return em_.problem ? std::string(em_.problem) : std::string("the YAML writer failed");
  }

  bool emit(yaml_event_t& ev) {
    // libyaml takes over the event and destroys it even when emitting fails, so the events are not
    // deleted on either path.
    if (!yaml_emitter_emit(&em_, &ev)) {
      error_ = emitter_error();
      return false;
    }
    return true;
  }

  bool scalar(const Node& n) {
    std::string text;
    yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
    // These flags tell libyaml whether the tag may be left out in plain and in quoted style.
    // Clearing the first for a string keeps it from being written plain, where it could read back
    // as another type.
    int plain_implicit = 1, quoted_implicit = 0;
    if (n.is_null()) {
      text = "null";
    } else if (n.is_string()) {
      text = n.text();
      // libyaml may quote a string by its own rules although plain style was asked for, as with
      // `a: b`; this flag lets it do so without adding a tag.
      quoted_implicit = 1;
      if (text.find('\n') != std::string::npos) {
        style = YAML_LITERAL_SCALAR_STYLE;
        plain_implicit = 0;
      } else if (!plain_keeps_string(text)) {
        style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
        plain_implicit = 0;
      }
    } else {
      text = n.canonical_text();
    }
    const yaml_char_t* tag = nullptr;
    if (n.has_tag()) {
      tag = reinterpret_cast<const yaml_char_t*>(n.tag().c_str());
      // With both flags cleared the tag has to be written out, whichever style is chosen.
      plain_implicit = 0;
      quoted_implicit = 0;
    }
    yaml_event_t ev;
    if (!yaml_scalar_event_initialize(&ev, nullptr, tag, reinterpret_cast<const yaml_char_t*>(text.data()),
                                      static_cast<int>(text.size()), plain_implicit, quoted_implicit, style)) {
      error_ = "a scalar is not valid UTF-8 text";
      return false;
    }
    return emit(ev);
  }

  bool node(const Node& n) {
    if (n.is_null() || n.is_scalar()) return scalar(n);
    const yaml_char_t* tag = n.has_tag() ? reinterpret_cast<const yaml_char_t*>(n.tag().c_str()) : nullptr;
    const int implicit = tag ? 0 : 1;
    yaml_event_t ev;
    if (n.is_sequence()) {
      if (!yaml_sequence_start_event_initialize(&ev, nullptr, tag, implicit, YAML_BLOCK_SEQUENCE_STYLE)) {
        error_ = "a tag is not valid UTF-8 text";
        return false;
      }
      if (!emit(ev)) return false;
      for (const auto& i : n.items()) {
        if (!node(i)) return false;
      }
      yaml_sequence_end_event_initialize(&ev);
      return emit(ev);
    }
    if (n.is_mapping()) {
      if (!yaml_mapping_start_event_initialize(&ev, nullptr, tag, implicit, YAML_BLOCK_MAPPING_STYLE)) {
        error_ = "a tag is not valid UTF-8 text";
        return false;
      }
      if (!emit(ev)) return false;
      for (const auto& e : n.entries()) {
        // libyaml tells keys from values only by their alternating order, so the key must be
        // emitted completely before its value.
        if (!node(e.key) || !node(e.value)) return false;
      }
      yaml_mapping_end_event_initialize(&ev);
      return emit(ev);
    }
    return scalar(n);
  }

  yaml_emitter_t em_{};
  bool ok_ = false;
  std::string out_;
  std::string error_;
};

}  // namespace

Result<std::string, std::string> emit(const Node& root) {
  Emitter e;
  return e.run(root);
}

}  // namespace quarn::yaml
