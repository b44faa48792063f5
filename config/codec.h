#pragma once
// Reading configuration records from a YAML document and writing them back.
//
// Every record is read by one function from a `Cursor`, whichever way the
// document came in:
//
// - the value-tree path (`Source::ValueTree`): the file loaded with
//   `yaml::load` (duplicate keys refused, merge keys expanded); scalars are
//   taken by their resolved type, so a text field needs a YAML string;
// - the text path (`Source::Text`): text parsed with `yaml::parse` and read
//   as it stands (no merge keys, repeated keys possible); a text field takes
//   the literal text of any scalar, and errors carry the line and column.
//
// Errors name the dotted path of the offending value ("proxy-groups[2].url")
// and read like "invalid type: integer `5`, expected a string". The first
// error ends reading.
//
// Writing builds a `yaml::Node` (the value tree); the text form is
// `yaml::emit` of that tree, so both targets come from one definition.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/yaml_doc.h"

namespace quarn::config {

enum class Source : std::uint8_t { ValueTree, Text };

// A reading error.
struct DocError {
  std::string message;  // "invalid type: ..., expected ..."
  std::string path;     // "proxy-groups[0].name"; empty at the document root
  yaml::Mark mark;      // known on the text path only

  // "<path>: <message> at line L column C", each part when present.
  std::string to_string() const;
};

template <class T>
using ReadResult = Result<T, DocError>;
using ReadStatus = Result<void, DocError>;

// How an error quotes a value found under a key that may hold a password.
enum class Sensitivity : std::uint8_t {
  None,
  Credential,  // "user:password": what follows the first colon is masked
  Secret,      // the whole value is masked
};

// What a record does with a key outside its table.
enum class UnknownKeys : std::uint8_t {
  Skip,    // skipped silently together with its value
  Refuse,  // "unknown field `k`, expected one of `a`, `b`"
};

// One step of the path from the root to a value.
struct PathSegment {
  const PathSegment* parent = nullptr;
  std::string_view key;  // a mapping key, or empty for a list index
  std::size_t index = 0;
  bool is_index = false;
};

class Cursor;

// A record type: `static ReadResult<R> deserialize(const Cursor&)`.
template <class R>
concept Record = requires(const Cursor& c) {
  { R::deserialize(c) } -> std::same_as<ReadResult<R>>;
};

// A value of the document being read, with its place in the document.
// Cursors are cheap to copy and refer to the node and the path segments;
// they must not outlive the document or the enclosing read call.
class Cursor {
 public:
  Cursor(const yaml::Node& node, Source source) : node_(&node), source_(source) {}
  Cursor(const yaml::Node& node, Source source, const PathSegment* at, Sensitivity sens = Sensitivity::None)
      : node_(&node), source_(source), at_(at), sens_(sens) {}
  // A cursor over a tree the reader may take values out of: `read_raw`
  // moves instead of copying. Values taken are left empty in the tree;
  // use it only for a tree that is dropped after reading.
  static Cursor consuming(yaml::Node& node, Source source) {
    Cursor c(node, source);
    c.consume_ = true;
    return c;
  }

  const yaml::Node& node() const noexcept { return *node_; }
  Source source() const noexcept { return source_; }
  bool text_path() const noexcept { return source_ == Source::Text; }
  const PathSegment* segment() const noexcept { return at_; }
  // The dotted path: keys joined by dots, list positions in brackets.
  std::string path() const;

  // The same value, quoted in errors according to `s`.
  Cursor sensitive(Sensitivity s) const {
    Cursor c(*node_, source_, at_, s);
    c.consume_ = consume_;
    return c;
  }

  // Null as the readers take it: an untagged null (nothing, "~", "null",
  // "Null", "NULL"). An optional key holding null is absent.
  bool is_null() const noexcept { return node_->is_null() && !node_->has_tag(); }

  // Errors at this value.
  DocError error(std::string message) const;
  // "invalid type: <found>, expected <expected>"
  DocError invalid_type(std::string_view expected) const;
  // "invalid value: <found>, expected <expected>"
  DocError invalid_value(std::string_view expected) const;
  // "missing field `<key>`" (call on the record's cursor)
  DocError missing_field(std::string_view key) const;
  // How this value is quoted in an error ("integer `5`", "string \"x\"").
  std::string found() const;

  // Scalars. Expectation texts: "a string", "a boolean", "u8", "u16",
  // "u32", "u64", "usize", "i64", "f64".
  ReadResult<std::string> read_string() const;
  ReadResult<bool> read_bool() const;
  ReadResult<std::uint8_t> read_u8() const { return read_unsigned<std::uint8_t>("u8"); }
  ReadResult<std::uint16_t> read_u16() const { return read_unsigned<std::uint16_t>("u16"); }
  ReadResult<std::uint32_t> read_u32() const { return read_unsigned<std::uint32_t>("u32"); }
  ReadResult<std::uint64_t> read_u64() const { return read_unsigned<std::uint64_t>("u64"); }
  ReadResult<std::uint64_t> read_usize() const { return read_unsigned<std::uint64_t>("usize"); }
  ReadResult<std::int64_t> read_i64() const;
  ReadResult<double> read_f64() const;
  // A list of strings ("a sequence").
  ReadResult<std::vector<std::string>> read_string_list() const;
  // Any value, kept as it is (on the text path with repeated keys resolved,
  // the last value kept, so that it can be written and read again).
  ReadResult<yaml::Node> read_raw() const;
  // One string or a list of strings: null is absent, one string is a
  // one-element list; anything else fails expecting "a string or list of
  // strings".
  ReadResult<std::optional<std::vector<std::string>>> read_string_or_seq() const;

  // A sequence, item by item: `read_item(const Cursor&) -> ReadResult<T>`.
  // Inside a collection a value written as nothing reads as empty; null
  // words do too on the value-tree path.
  template <class T, class F>
  ReadResult<std::vector<T>> read_list(F&& read_item) const;
  // A mapping keyed by string: `read_value(const Cursor&) -> ReadResult<T>`.
  // A repeated key keeps the last value.
  template <class T, class F>
  ReadResult<std::unordered_map<std::string, T>> read_map(F&& read_value) const;
  // The text of a mapping key: on the value-tree path a string (else a type
  // error expecting `expected`), on the text path the literal text of any
  // scalar.
  ReadResult<std::string> key_text(const yaml::Node& key, std::string_view expected) const;

  // A record: the mapping's entries in order; a key in `keys` (the key table
  // in declared order) is handed to `on_field(std::size_t index, const
  // Cursor& value) -> ReadStatus`; other keys are skipped with their values
  // or refused, as `unknown` says; a key met twice is "duplicate field
  // `<key>`". Anything but a mapping
  // fails expecting `struct_name` ("struct RawListener"); inside a
  // collection, a value written as nothing reads as an empty mapping (and
  // null words too on the value-tree path). Required keys are the caller's
  // to check afterwards with `missing_field`.
  template <class F>
  ReadStatus read_record(std::string_view struct_name, std::span<const std::string_view> keys, F&& on_field,
                         UnknownKeys unknown = UnknownKeys::Skip) const;
  // "unknown field `<key>`, expected one of `a`, `b`, ..." at the key.
  DocError unknown_field(const yaml::Node& key, std::string_view key_text,
                         std::span<const std::string_view> keys) const;

  // Optional fields: null leaves `out` empty; anything else is read by type.
  ReadStatus opt_string(std::optional<std::string>& out) const { return opt(out, &Cursor::read_string); }
  ReadStatus opt_bool(std::optional<bool>& out) const { return opt(out, &Cursor::read_bool); }
  ReadStatus opt_u8(std::optional<std::uint8_t>& out) const { return opt(out, &Cursor::read_u8); }
  ReadStatus opt_u16(std::optional<std::uint16_t>& out) const { return opt(out, &Cursor::read_u16); }
  ReadStatus opt_u32(std::optional<std::uint32_t>& out) const { return opt(out, &Cursor::read_u32); }
  ReadStatus opt_u64(std::optional<std::uint64_t>& out) const { return opt(out, &Cursor::read_u64); }
  ReadStatus opt_usize(std::optional<std::uint64_t>& out) const { return opt(out, &Cursor::read_usize); }
  ReadStatus opt_i64(std::optional<std::int64_t>& out) const { return opt(out, &Cursor::read_i64); }
  ReadStatus opt_f64(std::optional<double>& out) const { return opt(out, &Cursor::read_f64); }
  ReadStatus opt_string_list(std::optional<std::vector<std::string>>& out) const {
    return opt(out, &Cursor::read_string_list);
  }
  ReadStatus opt_raw(std::optional<yaml::Node>& out) const { return opt(out, &Cursor::read_raw); }
  ReadStatus opt_string_or_seq(std::optional<std::vector<std::string>>& out) const;
  template <Record R>
  ReadStatus opt_record(std::optional<R>& out) const {
    return opt(out, [](const Cursor& c) { return R::deserialize(c); });
  }
  // The general form: `reader(const Cursor&) -> ReadResult<T>`, or a
  // pointer to a Cursor reading member.
  template <class T, class F>
  ReadStatus opt(std::optional<T>& out, F&& reader) const;

  // Required fields: read by type, null included (so a required text on the
  // text path takes a null's literal text, and elsewhere null is a type
  // error).
  template <class T, class F>
  ReadStatus req(T& out, F&& reader) const;

  // The state of a value where a collection of `kind` is expected.
  enum class Shape : std::uint8_t { Present, Empty, Wrong };
  Shape collection_shape(yaml::Kind kind) const noexcept;

 private:
  template <class T>
  ReadResult<T> read_unsigned(std::string_view name) const;

  Cursor child(const yaml::Node& node, const PathSegment* at, Sensitivity sens) const {
    Cursor c(node, source_, at, sens);
    c.consume_ = consume_;
    return c;
  }

  const yaml::Node* node_;
  Source source_;
  const PathSegment* at_ = nullptr;
  Sensitivity sens_ = Sensitivity::None;
  bool consume_ = false;
};

// ---------------------------------------------------------------------------
// Writing

// The value tree of a value: strings, booleans, integers, floats, nodes,
// optionals (null when empty), vectors (sequences), string-keyed maps
// (mappings in iteration order), and anything with `serialize()` returning
// a yaml::Node.
template <class T>
yaml::Node to_node(const T& value);

// Builds a record's mapping in declared key order.
class MapBuilder {
 public:
  MapBuilder() : node_(yaml::Node::mapping()) {}
  // Writes the key with the value; an empty optional is written as null.
  template <class T>
  MapBuilder& put(std::string_view key, const T& value) {
    node_.append(yaml::Node::string(std::string(key)), to_node(value));
    return *this;
  }
  // Writes the key only when the optional holds a value.
  template <class T>
  MapBuilder& put_if(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, *value);
    return *this;
  }
  yaml::Node take() && { return std::move(node_); }

 private:
  yaml::Node node_;
};

// A copy that shares nothing with the source: `clone()` when the type has
// one, else the copy constructor.
template <class T>
T clone_value(const T& v) {
  if constexpr (requires { { v.clone() } -> std::same_as<T>; }) {
    return v.clone();
  } else {
    return v;
  }
}
template <class T>
std::optional<T> clone_value(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return clone_value(*v);
}

// ---------------------------------------------------------------------------
// Implementation of the templates.

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
}  // namespace detail

template <class T>
yaml::Node to_node(const T& value) {
  if constexpr (std::is_same_v<T, yaml::Node>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return yaml::Node::boolean(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return yaml::Node::string(std::string(std::string_view(value)));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return yaml::Node::integer(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return yaml::Node::uinteger(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return yaml::Node::floating(static_cast<double>(value));
  } else if constexpr (detail::is_optional<T>::value) {
    return value ? to_node(*value) : yaml::Node::null();
  } else if constexpr (detail::is_vector<T>::value) {
    yaml::Node seq = yaml::Node::sequence();
    seq.items().reserve(value.size());
    for (const auto& v : value) seq.push_back(to_node(v));
    return seq;
  } else if constexpr (detail::is_string_map<T>::value) {
    yaml::Node map = yaml::Node::mapping();
    map.entries().reserve(value.size());
    for (const auto& [k, v] : value) map.append(yaml::Node::string(k), to_node(v));
    return map;
  } else {
    return value.serialize();
  }
}

template <class T, class F>
ReadStatus Cursor::opt(std::optional<T>& out, F&& reader) const {
  if (is_null()) {
    out.reset();
    return {};
  }
  T value{};
  ReadStatus r = req(value, std::forward<F>(reader));
  if (!r) return r;
  out = std::move(value);
  return {};
}

template <class T, class F>
ReadStatus Cursor::req(T& out, F&& reader) const {
  ReadResult<T> r = [&] {
    if constexpr (std::is_member_function_pointer_v<std::decay_t<F>>) {
      return (this->*reader)();
    } else {
      return reader(*this);
    }
  }();
  if (!r) return unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

template <class T>
ReadResult<T> Cursor::read_unsigned(std::string_view name) const {
  const yaml::Node& n = *node_;
  if (n.has_tag() || !n.is_int()) return unexpected(invalid_type(name));
  if (n.int_negative() || n.int_overflow() || n.int_magnitude() > std::numeric_limits<T>::max()) {
    return unexpected(invalid_value(name));
  }
  return static_cast<T>(n.int_magnitude());
}

template <class T, class F>
ReadResult<std::vector<T>> Cursor::read_list(F&& read_item) const {
  std::vector<T> out;
  switch (collection_shape(yaml::Kind::Sequence)) {
    case Shape::Wrong:
      return unexpected(invalid_type("a sequence"));
    case Shape::Empty:
      return out;
    case Shape::Present:
      break;
  }
  const auto& items = node_->items();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    PathSegment seg{at_, {}, i, true};
    const Cursor item = child(items[i], &seg, sens_);
    ReadResult<T> r = read_item(item);
    if (!r) return unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

template <class T, class F>
ReadResult<std::unordered_map<std::string, T>> Cursor::read_map(F&& read_value) const {
  std::unordered_map<std::string, T> out;
  switch (collection_shape(yaml::Kind::Mapping)) {
    case Shape::Wrong:
      return unexpected(invalid_type("a map"));
    case Shape::Empty:
      return out;
    case Shape::Present:
      break;
  }
  for (const auto& e : node_->entries()) {
    ReadResult<std::string> key = key_text(e.key, "a string");
    if (!key) return unexpected(std::move(key).error());
    PathSegment seg{at_, *key, 0, false};
    const Cursor value = child(e.value, &seg, sens_);
    ReadResult<T> r = read_value(value);
    if (!r) return unexpected(std::move(r).error());
    out.insert_or_assign(std::move(*key), std::move(*r));
  }
  return out;
}

template <class F>
ReadStatus Cursor::read_record(std::string_view struct_name, std::span<const std::string_view> keys, F&& on_field,
                               UnknownKeys unknown) const {
  switch (collection_shape(yaml::Kind::Mapping)) {
    case Shape::Wrong:
      return unexpected(invalid_type(struct_name));
    case Shape::Empty:
      return {};
    case Shape::Present:
      break;
  }
  std::vector<bool> seen(keys.size(), false);
  for (const auto& e : node_->entries()) {
    ReadResult<std::string> key = key_text(e.key, "field identifier");
    if (!key) return unexpected(std::move(key).error());
    std::size_t idx = 0;
    while (idx < keys.size() && keys[idx] != *key) ++idx;
    if (idx == keys.size()) {
      if (unknown == UnknownKeys::Refuse) return unexpected(unknown_field(e.key, *key, keys));
      continue;  // not a key of this record: skipped
    }
    if (seen[idx]) {
      Cursor at_key(e.key, source_, at_);
      return unexpected(at_key.error("duplicate field `" + *key + "`"));
    }
    seen[idx] = true;
    PathSegment seg{at_, keys[idx], 0, false};
    const Cursor value = child(e.value, &seg, Sensitivity::None);
    ReadStatus r = on_field(idx, value);
    if (!r) return r;
  }
  return {};
}

}  // namespace quarn::config
