#include "config/json_codec.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/text.h"

namespace quarn::config::json {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Builds the value tree from the parser's events. The driver tells it where
// the token being completed started (`start`), since the events carry no
// positions.
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit TreeBuilder(std::size_t max_nodes) : nodes_left_(max_nodes) {}

  // The parse stopped because the text holds more values than allowed.
  bool too_many_nodes() const noexcept { return too_many_nodes_; }

  // The start of the token now being read; consumed by the event that
  // completes it.
  std::optional<yaml::Mark> start;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (!count_node(ec)) return false;
    open(yaml::Node::mapping());
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    close();
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (!count_node(ec)) return false;
    open(yaml::Node::sequence());
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    close();
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    if (!count_node(ec)) return false;
    buf_.append(s.data(), s.size());
    Frame& f = stack_.back();
    f.key = yaml::Node::string(std::move(buf_));
    f.key.set_mark(take_start());
    f.has_key = true;
    buf_.clear();
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (!count_node(ec)) return false;
    buf_.append(s.data(), s.size());
    add(yaml::Node::string(std::move(buf_)));
    buf_.clear();
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code& ec) {
    if (!count_node(ec)) return false;
    add(yaml::Node::integer(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code& ec) {
    if (!count_node(ec)) return false;
    add(yaml::Node::uinteger(u));
    return true;
  }
  bool on_double(double d, string_view, error_code& ec) {
    if (!count_node(ec)) return false;
    add(yaml::Node::floating(d));
    return true;
  }
  bool on_bool(bool b, error_code& ec) {
    if (!count_node(ec)) return false;
    add(yaml::Node::boolean(b));
    return true;
  }
  bool on_null(error_code& ec) {
    if (!count_node(ec)) return false;
    add(yaml::Node::null());
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  yaml::Node take_root() { return std::move(root_); }

  // The path of the value being parsed, as `Cursor::path` writes paths.
  std::string path() const {
    std::string out;
    for (const Frame& f : stack_) {
      if (f.node.is_mapping()) {
        if (!f.has_key) break;
        if (!out.empty()) out += '.';
        out += f.key.text();
      } else {
        out += '[' + std::to_string(f.node.items().size()) + ']';
      }
    }
    return out;
  }

 private:
  struct Frame {
    yaml::Node node;
    yaml::Node key;  // the name of the member being read (objects)
    bool has_key = false;
  };

  // Takes one node of the allowance; false (the parse stops) when none is
  // left.
  bool count_node(error_code& ec) {
    if (nodes_left_ == 0) {
      too_many_nodes_ = true;
      ec = boost::json::error::exception;
      return false;
    }
    --nodes_left_;
    return true;
  }

  yaml::Mark take_start() {
    yaml::Mark m = start.value_or(yaml::Mark{});
    start.reset();
    return m;
  }

  void open(yaml::Node n) {
    n.set_mark(take_start());
    stack_.push_back(Frame{std::move(n), {}, false});
  }

  void close() {
    start.reset();
    yaml::Node n = std::move(stack_.back().node);
    stack_.pop_back();
    attach(std::move(n));
  }

  void add(yaml::Node n) {
    n.set_mark(take_start());
    attach(std::move(n));
  }

  void attach(yaml::Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return;
    }
    Frame& f = stack_.back();
    if (f.node.is_mapping()) {
      f.node.append(std::move(f.key), std::move(n));
      f.key = yaml::Node();
      f.has_key = false;
    } else {
      f.node.push_back(std::move(n));
    }
  }

  std::vector<Frame> stack_;
  std::string buf_;
  yaml::Node root_;
  std::size_t nodes_left_;
  bool too_many_nodes_ = false;
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Line and column (1-based, columns in characters) of the byte being read.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;

  yaml::Mark mark() const { return yaml::Mark{line, column}; }
  void advance(char c) {
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column;
    }
  }
};

std::string error_text(const error_code& ec) { return ec.message(); }

// Finds the node a path (relative to `n`, each step ".key" or "[i]") names;
// the first match in document order when keys make the path ambiguous.
const yaml::Node* find_path(const yaml::Node& n, std::string_view rest) {
  if (rest.empty()) return &n;
  if (rest[0] == '[') {
    if (!n.is_sequence()) return nullptr;
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return nullptr;
    auto idx = parse_int<std::size_t>(rest.substr(1, close - 1));
    if (!idx || *idx >= n.items().size()) return nullptr;
    return find_path(n.items()[*idx], rest.substr(close + 1));
  }
  if (rest[0] != '.' || !n.is_mapping()) return nullptr;
  rest.remove_prefix(1);
  for (const yaml::Entry& e : n.entries()) {
    const std::string& k = e.key.text();
    if (rest.substr(0, k.size()) != k) continue;
    std::string_view after = rest.substr(k.size());
    if (!after.empty() && after[0] != '.' && after[0] != '[') continue;
    if (const yaml::Node* found = find_path(e.value, after)) return found;
  }
  return nullptr;
}

// For "unknown field `k`" and "duplicate field `k`" at a mapping: the key
// the message names (its second occurrence for a duplicate).
const yaml::Node* named_key(const yaml::Node& map, std::string_view message) {
  bool duplicate = message.starts_with("duplicate field `");
  if (!duplicate && !message.starts_with("unknown field `")) return nullptr;
  std::size_t open = message.find('`');
  std::size_t close = message.find('`', open + 1);
  if (close == std::string_view::npos || !map.is_mapping()) return nullptr;
  std::string_view key = message.substr(open + 1, close - open - 1);
  int seen = 0;
  for (const yaml::Entry& e : map.entries()) {
    if (e.key.text() != key) continue;
    if (!duplicate || ++seen == 2) return &e.key;
  }
  return nullptr;
}

}  // namespace

namespace {

// The parse itself. Input goes in one byte at a time, so that every event
// belongs to the byte just given, which is how tokens get their positions;
// with `runs`, the inside of a string (where nothing but the closing quote
// can end a token) goes in as one run up to the next quote or escape. A
// failure inside a run has no exact position: the caller then parses again
// without runs.
ReadResult<yaml::Node> parse_text(std::string_view text, const ParseLimits& limits, bool runs, bool& retry) {
  boost::json::parse_options opt;
  opt.max_depth = limits.max_depth;
  boost::json::basic_parser<TreeBuilder> p(opt, limits.max_nodes);
  Position pos;
  error_code ec;
  auto fail = [&](yaml::Mark at) {
    std::string message = p.handler().too_many_nodes()
                              ? "the text holds more than " + std::to_string(limits.max_nodes) + " values"
                              : error_text(ec);
    return unexpected(DocError{std::move(message), p.handler().path(), at});
  };
  std::size_t token_at = 0;  // where the token that `start` marks begins
  std::size_t i = 0;
  while (i < text.size() && !p.done()) {
    TreeBuilder& h = p.handler();
    char c = text[i];
    std::size_t n = 1;
    if (!h.start) {
      if (!json_space(c) && c != ':' && c != ',') {
        h.start = pos.mark();
        token_at = i;
      }
    } else if (runs && text[token_at] == '"' && i > token_at && c != '"' && c != '\\') {
      std::size_t end = text.find_first_of("\"\\", i);
      n = (end == std::string_view::npos ? text.size() : end) - i;
    }
    p.write_some(true, text.data() + i, n, ec);
    if (ec) {
      if (n > 1) retry = true;
      return fail(pos.mark());
    }
    for (std::size_t k = 0; k < n; ++k) pos.advance(text[i + k]);
    i += n;
  }
  for (; i < text.size(); ++i) {
    if (!json_space(text[i])) return unexpected(DocError{"trailing characters", {}, pos.mark()});
    pos.advance(text[i]);
  }
  p.write_some(false, text.data() + text.size(), 0, ec);
  if (ec) return fail(pos.mark());
  return p.handler().take_root();
}

}  // namespace

ReadResult<yaml::Node> parse(std::string_view text, const ParseLimits& limits) {
  bool retry = false;
  auto r = parse_text(text, limits, true, retry);
  if (!r && retry) return parse_text(text, limits, false, retry);
  return r;
}

DocError locate(DocError e, const Cursor& c) {
  if (e.mark.known()) return e;
  std::string base = c.path();
  std::string_view path = e.path;
  if (path.substr(0, base.size()) != base) return e;
  std::string rest(path.substr(base.size()));
  if (base.empty() && !rest.empty() && rest[0] != '[') rest.insert(rest.begin(), '.');
  const yaml::Node* at = find_path(c.node(), rest);
  if (!at) return e;
  if (const yaml::Node* key = named_key(*at, e.message)) at = key;
  e.mark = at->mark();
  return e;
}

namespace detail {

DocError invalid_length(const Cursor& c, std::size_t given, std::string_view struct_name, std::size_t fields) {
  DocError e = c.error("invalid length " + std::to_string(given) + ", expected " + std::string(struct_name) + " with " +
                       std::to_string(fields) + " elements");
  e.mark = c.node().mark();
  return e;
}

DocError trailing_element(const Cursor& c, const yaml::Node& extra) {
  DocError e = c.error("trailing characters");
  e.mark = extra.mark();
  return e;
}

}  // namespace detail

ReadResult<const yaml::Node*> find_member(const yaml::Node& body, std::string_view member) {
  if (body.has_tag() || !body.is_mapping()) {
    DocError e = Cursor(body, Source::ValueTree).invalid_type("a map");
    e.mark = body.mark();
    return unexpected(std::move(e));
  }
  const yaml::Node* found = nullptr;
  for (const yaml::Entry& e : body.entries()) {
    if (e.key.text() != member) continue;
    if (found) {
      DocError err{"duplicate field `" + std::string(member) + "`", {}, e.key.mark()};
      return unexpected(std::move(err));
    }
    found = &e.value;
  }
  return found;
}

// ---------------------------------------------------------------------------
// Writing

void append_compact(std::string& out, const yaml::Node& n) {
  switch (n.kind()) {
    case yaml::Kind::Null: out += "null"; return;
    case yaml::Kind::Sequence: {
      out += '[';
      bool first = true;
      for (const yaml::Node& item : n.items()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, item);
      }
      out += ']';
      return;
    }
    case yaml::Kind::Mapping: {
      out += '{';
      bool first = true;
      for (const yaml::Entry& e : n.entries()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, e.key.is_scalar() ? e.key.canonical_text() : e.key.text());
        out += ':';
        append_compact(out, e.value);
      }
      out += '}';
      return;
    }
    case yaml::Kind::Scalar: break;
  }
  switch (n.scalar_type()) {
    case yaml::ScalarType::Bool: out += *n.as_bool() ? "true" : "false"; return;
    case yaml::ScalarType::Int: out += n.canonical_text(); return;
    case yaml::ScalarType::Float: {
      double d = *n.as_f64();
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, d);  // shortest form that reads back the same
        out.append(buf, res.ptr);
      }
      return;
    }
    case yaml::ScalarType::String: append_json_string(out, n.text()); return;
  }
}

std::string to_compact(const yaml::Node& node) {
  std::string out;
  append_compact(out, node);
  return out;
}

namespace {

void append_pretty_at(std::string& out, const yaml::Node& n, std::size_t depth) {
  auto indent = [&](std::size_t d) { out.append(2 * d, ' '); };
  if (n.is_sequence() && !n.items().empty()) {
    out += "[\n";
    bool first = true;
    for (const yaml::Node& item : n.items()) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      append_pretty_at(out, item, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += ']';
    return;
  }
  if (n.is_mapping() && !n.entries().empty()) {
    out += "{\n";
    bool first = true;
    for (const yaml::Entry& e : n.entries()) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      append_json_string(out, e.key.is_scalar() ? e.key.canonical_text() : e.key.text());
      out += ": ";
      append_pretty_at(out, e.value, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
    return;
  }
  append_compact(out, n);
}

}  // namespace

void append_pretty(std::string& out, const yaml::Node& node) { append_pretty_at(out, node, 0); }

std::string to_pretty(const yaml::Node& node) {
  std::string out;
  append_pretty(out, node);
  return out;
}

ObjectWriter& ObjectWriter::member_node(std::string_view key, const yaml::Node& value) {
  if (!first_) out_ += ',';
  first_ = false;
  append_json_string(out_, key);
  out_ += ':';
  append_compact(out_, value);
  return *this;
}

std::string ObjectWriter::finish() && {
  out_ += '}';
  return std::move(out_);
}

}  // namespace quarn::config::json
