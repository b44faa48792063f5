#include "config/codec.h"

#include "common/text.h"

namespace quarn::config {

namespace {

// "scheme://user:password@host" -> "scheme://user:***@host"
std::string mask_url_password(std::string text) {
  std::size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  std::size_t start = scheme + 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  std::size_t at = text.rfind('@', end);
  if (at == std::string::npos || at < start) return text;
  std::size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  text.replace(colon + 1, at - colon - 1, "***");
  return text;
}

}  // namespace

std::string DocError::to_string() const {
  std::string s;
  if (!path.empty()) {
    s = path;
    s += ": ";
  }
  s += message;
  if (mark.known()) {
    s += " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
  }
  return s;
}

std::string Cursor::path() const {
  std::vector<const PathSegment*> segs;
  for (const PathSegment* s = at_; s; s = s->parent) segs.push_back(s);
  std::string out;
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
    const PathSegment* s = *it;
    if (s->is_index) {
      out += '[';
      out += std::to_string(s->index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += s->key;
    }
  }
  return out;
}

DocError Cursor::error(std::string message) const {
  DocError e;
  e.message = std::move(message);
  e.path = path();
  if (text_path()) e.mark = node_->mark();
  return e;
}

std::string Cursor::found() const {
  const yaml::Node& n = *node_;
  if (n.has_tag() || !n.is_scalar()) return yaml::describe(n);
  if (n.is_string()) {
    std::string text = n.text();
    switch (sens_) {
      case Sensitivity::Secret:
        text = "***";
        break;
      case Sensitivity::Credential: {
        std::size_t colon = text.find(':');
        text = colon == std::string::npos ? std::string("***") : text.substr(0, colon + 1) + "***";
        break;
      }
      case Sensitivity::None:
        text = mask_url_password(std::move(text));
        break;
    }
    return "string " + quote_debug(text);
  }
  if (sens_ != Sensitivity::None) {
    switch (n.scalar_type()) {
      case yaml::ScalarType::Bool: return "boolean `***`";
      case yaml::ScalarType::Int: return "integer `***`";
      case yaml::ScalarType::Float: return "floating point `***`";
      case yaml::ScalarType::String: break;
    }
  }
  return yaml::describe(n);
}

DocError Cursor::invalid_type(std::string_view expected) const {
  return error("invalid type: " + found() + ", expected " + std::string(expected));
}

DocError Cursor::invalid_value(std::string_view expected) const {
  return error("invalid value: " + found() + ", expected " + std::string(expected));
}

DocError Cursor::missing_field(std::string_view key) const {
  return error("missing field `" + std::string(key) + "`");
}

DocError Cursor::unknown_field(const yaml::Node& key, std::string_view key_text,
                               std::span<const std::string_view> keys) const {
  std::string msg = "unknown field `" + std::string(key_text) + "`, expected ";
  if (keys.empty()) {
    msg += "no fields";
  } else {
    msg += "one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) msg += ", ";
      msg += '`';
      msg += keys[i];
      msg += '`';
    }
  }
  return Cursor(key, source_, at_).error(std::move(msg));
}

Cursor::Shape Cursor::collection_shape(yaml::Kind kind) const noexcept {
  const yaml::Node& n = *node_;
  if (n.has_tag()) return Shape::Wrong;
  if (n.kind() == kind) return Shape::Present;
  if (n.is_null() && (!text_path() || n.text().empty())) return Shape::Empty;
  return Shape::Wrong;
}

ReadResult<std::string> Cursor::read_string() const {
  const yaml::Node& n = *node_;
  if (!n.has_tag()) {
    if (n.is_string()) return n.text();
    if (text_path() && (n.is_scalar() || n.is_null())) return n.text();
  }
  return unexpected(invalid_type("a string"));
}

ReadResult<bool> Cursor::read_bool() const {
  const yaml::Node& n = *node_;
  if (!n.has_tag() && n.is_bool()) return *n.as_bool();
  return unexpected(invalid_type("a boolean"));
}

ReadResult<std::int64_t> Cursor::read_i64() const {
  const yaml::Node& n = *node_;
  if (n.has_tag() || !n.is_int()) return unexpected(invalid_type("i64"));
  if (auto v = n.as_i64()) return *v;
  return unexpected(invalid_value("i64"));
}

ReadResult<double> Cursor::read_f64() const {
  const yaml::Node& n = *node_;
  if (!n.has_tag() && (n.is_float() || n.is_int())) return *n.as_f64();
  return unexpected(invalid_type("f64"));
}

ReadResult<std::vector<std::string>> Cursor::read_string_list() const {
  return read_list<std::string>([](const Cursor& c) { return c.read_string(); });
}

ReadResult<yaml::Node> Cursor::read_raw() const {
  if (text_path()) return yaml::dedupe_keys(*node_);
  // The node belongs to a tree made for this read alone (see `consuming`).
  if (consume_) return std::move(const_cast<yaml::Node&>(*node_));
  return *node_;
}

ReadResult<std::optional<std::vector<std::string>>> Cursor::read_string_or_seq() const {
  constexpr std::string_view kExpected = "a string or list of strings";
  const yaml::Node& n = *node_;
  if (is_null()) return std::optional<std::vector<std::string>>();
  if (n.has_tag()) return unexpected(invalid_type(kExpected));
  if (n.is_string()) return std::optional<std::vector<std::string>>(std::vector<std::string>{n.text()});
  if (n.is_sequence()) {
    auto list = read_string_list();
    if (!list) return unexpected(std::move(list).error());
    return std::optional<std::vector<std::string>>(std::move(*list));
  }
  return unexpected(invalid_type(kExpected));
}

ReadStatus Cursor::opt_string_or_seq(std::optional<std::vector<std::string>>& out) const {
  auto r = read_string_or_seq();
  if (!r) return unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

ReadResult<std::string> Cursor::key_text(const yaml::Node& key, std::string_view expected) const {
  if (text_path()) {
    if (key.is_scalar() || key.is_null()) return key.text();
  } else if (key.is_string() && !key.has_tag()) {
    return key.text();
  }
  Cursor at_key(key, source_, at_);
  return unexpected(at_key.invalid_type(expected));
}

}  // namespace quarn::config
