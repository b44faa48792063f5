#pragma once
// The JSON forms of the configuration sections, as the controller API uses
// them: a reader of request bodies that reports where a value went wrong,
// and a compact writer.
//
// Reading. `json::parse` turns JSON text into the same value tree the YAML
// reader builds (`yaml::Node`): objects become mappings in member order
// with repeated names kept, arrays sequences, strings string scalars,
// numbers integer or float scalars (integers beyond 64 bits are floats),
// `null` a null node. Every node carries the line and column where its
// value starts. The text goes through Boost.JSON's strict incremental
// parser (`basic_parser`) one byte at a time, the inside of strings in runs,
// so that each parse event can be tied to the place of its token: the
// Boost.JSON DOM keeps no positions and folds repeated names.
//
// A section is then read from the tree by the same field readers as on the
// YAML value-tree path (`Source::ValueTree`: typed values, strings must be
// JSON strings), plus the JSON array form of a section: its field values in
// declared order, fewer failing with "invalid length N, expected struct
// RawX with M elements", more with "trailing characters".
//
// Errors are `DocError`s: the message, the path from the body's root to the
// value where reading stopped ("tun.mtu", "protocols[3]") and the position
// of that value; a syntax error has the path of the value being parsed.
//
// Writing. `json::append_compact` writes a value tree as JSON without any
// white space, mapping keys in their order; the section writers' trees
// keep declared key order, so the JSON does too.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "config/codec.h"
#include "config/section_codec.h"
#include "config/yaml_doc.h"

namespace quarn::config::json {

struct ParseLimits {
  // Deepest nesting of arrays and objects.
  std::size_t max_depth = 128;
  // Most values (object keys count as values) the tree may hold.
  std::size_t max_nodes = std::size_t(-1);
};

// Parses one JSON text (UTF-8, nothing but white space around the value).
ReadResult<yaml::Node> parse(std::string_view text, const ParseLimits& limits = {});

// Gives an error raised while reading a tree made by `parse` the position
// of the value it names (field readers do not know positions on this path).
// `c` is the cursor the read started from. An error with a position is
// returned unchanged.
DocError locate(DocError e, const Cursor& c);

namespace detail {
DocError invalid_length(const Cursor& c, std::size_t given, std::string_view struct_name, std::size_t fields);
DocError trailing_element(const Cursor& c, const yaml::Node& extra);
}  // namespace detail

// Reads a section from a value of a tree made by `parse`: `null` is an
// absent section; an object is read like a YAML mapping; an array holds the
// field values in declared order. Broken value rules are reported at the
// field.
template <FieldRecord R>
ReadResult<std::optional<R>> read_section(const Cursor& c) {
  using Out = std::optional<R>;
  if (c.is_null()) return Out();
  const yaml::Node& n = c.node();
  if (!n.has_tag() && n.is_sequence()) {
    constexpr std::size_t kFields = R::kKeys.size();
    const auto& items = n.items();
    R r;
    for (std::size_t i = 0; i < items.size() && i < kFields; ++i) {
      PathSegment seg{c.segment(), {}, i, true};
      Cursor v(items[i], c.source(), &seg);
      ReadStatus st = r.read_field(i, v, v);
      if (!st) return unexpected(locate(std::move(st).error(), c));
    }
    if (items.size() < kFields) return unexpected(detail::invalid_length(c, items.size(), R::kStructName, kFields));
    if (items.size() > kFields) return unexpected(detail::trailing_element(c, items[kFields]));
    return Out(std::move(r));
  }
  auto r = read_fields<R>(c, RuleSite::Field);
  if (!r) return unexpected(locate(std::move(r).error(), c));
  return Out(std::move(*r));
}

// Reads the member `member` of the JSON object `body` as a section: absent
// when the member is missing or null. The body must be an object, and the
// member may occur once.
template <FieldRecord R>
ReadResult<std::optional<R>> read_member(std::string_view body, std::string_view member);

// Finds `member` in a parsed body: nullptr when missing; an error when the
// body is not an object or names the member twice.
ReadResult<const yaml::Node*> find_member(const yaml::Node& body, std::string_view member);

template <FieldRecord R>
ReadResult<std::optional<R>> read_member(std::string_view body, std::string_view member) {
  auto root = parse(body);
  if (!root) return unexpected(std::move(root).error());
  auto found = find_member(*root, member);
  if (!found) return unexpected(std::move(found).error());
  if (*found == nullptr) return std::optional<R>();
  PathSegment seg{nullptr, member, 0, false};
  return read_section<R>(Cursor(**found, Source::ValueTree, &seg));
}

// ---------------------------------------------------------------------------
// Writing

// Appends the value as compact JSON: null, true/false, integers in decimal,
// floats in their shortest form (null when not finite), strings escaped
// (invalid UTF-8 replaced), sequences as arrays, mappings as objects in
// entry order (a key that is not a string is written as its text).
void append_compact(std::string& out, const yaml::Node& node);
std::string to_compact(const yaml::Node& node);

// The same value indented: each array element and object member on a line
// of its own, two spaces deeper than its container, ": " after a key; an
// empty array or object stays "[]" or "{}". No line feed at the end.
void append_pretty(std::string& out, const yaml::Node& node);
std::string to_pretty(const yaml::Node& node);

// Builds a JSON object member by member, in call order:
//   ObjectWriter w; w.member("tun", *doc.tun); std::string body = std::move(w).finish();
class ObjectWriter {
 public:
  ObjectWriter() : out_("{") {}
  // Writes the member with the value's tree (`to_node`).
  template <class T>
  ObjectWriter& member(std::string_view key, const T& value) {
    member_node(key, to_node(value));
    return *this;
  }
  // Writes the member only when the optional holds a value (the
  // configuration read leaves absent sections out).
  template <class T>
  ObjectWriter& member_if(std::string_view key, const std::optional<T>& value) {
    if (value) member(key, *value);
    return *this;
  }
  ObjectWriter& member_node(std::string_view key, const yaml::Node& value);
  std::string finish() &&;

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace quarn::config::json
