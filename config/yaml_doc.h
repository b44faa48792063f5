#pragma once
// The YAML document model of the configuration layer, over libyaml.
//
// A document is a tree of `Node` values. A node is null, a scalar, a
// sequence or a mapping. Every node read from text keeps what the reader of
// the text path needs: the scalar's literal text and style, its tag and its
// position. Scalars are also resolved once, by the YAML 1.2 core schema, to
// the type the value-tree path works with (null, boolean, integer, float or
// string).
//
// Aliases are resolved while parsing: an alias becomes a copy of the
// anchored node. The copies are counted against a budget (nodes and scalar
// bytes) so that a document made of nested aliases is an error instead of
// an exhausted machine. Mappings keep their key order; duplicate keys are
// refused only when the caller asks for it (the value-tree load does).
//
// Nodes are plain values: copying one copies the whole subtree, nothing is
// shared between copies. A node is small (a scalar is its text and a few
// fields); the tag and the children live in a block of their own that only
// collections and tagged nodes have, so a long list of scalars costs little
// more than its texts.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarn::yaml {

// A position in the text, both 1-based. Line 0 means "not known" (a node
// built in memory).
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const noexcept { return line != 0; }
  friend bool operator==(const Mark&, const Mark&) = default;
};

enum class Kind : std::uint8_t { Null, Scalar, Sequence, Mapping };

// How a scalar was written. `Any` is a scalar built in memory: the writer
// chooses the style.
enum class Style : std::uint8_t { Any, Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// The resolved type of a (non-null) scalar.
enum class ScalarType : std::uint8_t { String, Bool, Int, Float };

class Node;
struct Entry;

class Node {
 public:
  // A null node (written as "null").
  Node();
  // Out of line: `Entry` is complete only after this class.
  ~Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;

  static Node null() { return Node(); }
  static Node string(std::string text);
  static Node boolean(bool value);
  static Node integer(std::int64_t value);
  static Node uinteger(std::uint64_t value);
  static Node floating(double value);
  static Node sequence();
  static Node mapping();
  // A scalar as the reader makes it from text: plain scalars are resolved by
  // the core schema (null, booleans, integers, floats, else strings); any
  // quoted or block scalar is a string. `tag` is the resolved tag as libyaml
  // reports it ("!" forces a string; core-schema tags force their type;
  // anything else is kept as the node's tag). Fails when a core-schema tag
  // does not fit the text (as `!!int abc`), with the reason.
  static Result<Node, std::string> scalar(std::string text, Style style, std::string_view tag = {});

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_scalar() const noexcept { return kind_ == Kind::Scalar; }
  bool is_sequence() const noexcept { return kind_ == Kind::Sequence; }
  bool is_mapping() const noexcept { return kind_ == Kind::Mapping; }

  // The literal text of a scalar or null node as written ("" for a null
  // written as nothing, "~" or "null" when written so). Empty for
  // collections.
  const std::string& text() const noexcept { return text_; }
  Style style() const noexcept { return style_; }
  // The resolved type of a scalar; String for other kinds.
  ScalarType scalar_type() const noexcept { return type_; }

  // A tag that is not one of the core schema's (for example "!secret");
  // empty when the node has none. Core-schema tags are folded into the
  // node's type while reading and are not kept.
  const std::string& tag() const noexcept;
  bool has_tag() const noexcept;
  void set_tag(std::string tag);

  Mark mark() const noexcept { return mark_; }
  void set_mark(Mark m) noexcept { mark_ = m; }

  // Typed views of an untagged-or-tagged scalar (the tag is not looked at).
  bool is_string() const noexcept { return kind_ == Kind::Scalar && type_ == ScalarType::String; }
  bool is_bool() const noexcept { return kind_ == Kind::Scalar && type_ == ScalarType::Bool; }
  bool is_int() const noexcept { return kind_ == Kind::Scalar && type_ == ScalarType::Int; }
  bool is_float() const noexcept { return kind_ == Kind::Scalar && type_ == ScalarType::Float; }
  std::optional<bool> as_bool() const noexcept;
  // Integers: in range of the type, else nothing.
  std::optional<std::uint64_t> as_u64() const noexcept;
  std::optional<std::int64_t> as_i64() const noexcept;
  // Integer parts: sign, magnitude, and whether the magnitude exceeds 64 bits
  // (then `int_magnitude` is meaningless).
  bool int_negative() const noexcept { return neg_; }
  std::uint64_t int_magnitude() const noexcept { return num_; }
  bool int_overflow() const noexcept { return big_; }
  // Floats (and integers converted).
  std::optional<double> as_f64() const noexcept;
  // The canonical text of an integer ("-12", or the written digits when the
  // magnitude exceeds 64 bits) or a float ("1.5", "1.0e+20", ".inf", ".nan").
  std::string canonical_text() const;

  // Sequences. The non-const view of a node without children gives it an
  // empty list of its own.
  const std::vector<Node>& items() const noexcept;
  std::vector<Node>& items();
  void push_back(Node n);

  // Mappings, in key order.
  const std::vector<Entry>& entries() const noexcept;
  std::vector<Entry>& entries();
  // The value under an untagged string key, or nullptr.
  const Node* find(std::string_view key) const noexcept;
  Node* find(std::string_view key) noexcept;
  // Appends an entry without looking for an equal key.
  void append(Node key, Node value);
  // Sets the value under a string key, replacing an existing one in place
  // or appending.
  void set(std::string_view key, Node value);
  // Removes every entry under the string key; true when one was removed.
  bool erase(std::string_view key);

  // Number of items or entries; 0 for scalars and null.
  std::size_t size() const noexcept;

  // A plain `<<` key: the merge key.
  bool is_merge_key() const noexcept;

  // Value equality: kinds, tags and resolved values (integers by value,
  // floats by value with NaN equal to NaN), sequences item by item,
  // mappings by their entries regardless of order. Styles, literal texts of
  // non-strings and positions are not compared.
  friend bool operator==(const Node& a, const Node& b);

 private:
  // The tag and the children; absent while a node has neither.
  struct Extra;
  struct ExtraDeleter {
    void operator()(Extra* e) const noexcept;
  };
  Extra& extra();
  double fval() const noexcept { return std::bit_cast<double>(num_); }
  void set_fval(double v) noexcept { num_ = std::bit_cast<std::uint64_t>(v); }

  Kind kind_ = Kind::Null;
  Style style_ = Style::Any;
  ScalarType type_ = ScalarType::String;
  bool neg_ = false;
  bool big_ = false;
  Mark mark_;
  // Booleans and integers: the value (integers: the magnitude); floats: the
  // bits of the double.
  std::uint64_t num_ = 0;
  std::string text_;
  std::unique_ptr<Extra, ExtraDeleter> extra_;
};

struct Entry {
  Node key;
  Node value;
};

// Limits of one parse.
struct ParseOptions {
  // Refuse a mapping that repeats a key (keys compared as values).
  bool reject_duplicate_keys = false;
  // Deepest nesting of sequences and mappings; the root collection is
  // level 1.
  std::size_t max_depth = 128;
  // Nodes and scalar bytes that alias expansion may add to the document.
  std::size_t max_alias_nodes = 500'000;
  std::size_t max_alias_bytes = 32u << 20;
};

struct ParseError {
  std::string message;  // without the position
  Mark mark;
  // "<message> at line L column C" (the position only when known).
  std::string to_string() const;
};

// The message of the error for a second document in the text; its mark is
// where that document starts.
inline constexpr std::string_view kSecondDocumentMessage = "the text holds more than one YAML document";

// Parses text holding at most one document. An empty stream (no document,
// or only comments) gives a null node with empty text; a second document is
// an error.
Result<Node, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// Expands merge keys everywhere in the tree: the mapping, or each mapping of
// a sequence of mappings, under a `<<` key is merged into the mapping that
// holds the key; keys written in that mapping win, and in a sequence
// earlier mappings win over later ones. Anything else under `<<` is an
// error.
Result<void, ParseError> expand_merge_keys(Node& root);

// The value-tree load: parse with duplicate keys refused, then expand merge
// keys.
Result<Node, ParseError> load(std::string_view text, ParseOptions options = {});
// The same for a tree parse gave already (with duplicate keys allowed), so
// that a reader who parsed the text to check it need not parse it again.
Result<Node, ParseError> load_parsed(Node parsed);

// A duplicate-free copy of a subtree: in a mapping that repeats a key, the
// last value is kept at the place of the first occurrence.
Node dedupe_keys(const Node& node);

// Writes a node as block-style YAML text (one document, no markers). Strings
// that would read back as another type (null words, booleans, numbers,
// timestamps, the merge key, an empty text), by this reader or by a YAML 1.1
// reader, are quoted. Fails when the text of a scalar is not UTF-8 or libyaml
// refuses an event.
Result<std::string, std::string> emit(const Node& root);

// True when a string can be written as a plain scalar without changing its
// type for a YAML 1.2 core-schema or YAML 1.1 reader. Syntax (indicators,
// spaces at the ends) is left to the emitter.
bool plain_keeps_string(std::string_view text) noexcept;

// Describes a node the way type errors quote it: "unit value", "boolean
// `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map", or "enum" for a node with a tag.
std::string describe(const Node& node);

}  // namespace quarn::yaml
