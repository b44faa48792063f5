#include "config/raw_sniffer.h"

#include <utility>

#include "common/text.h"

namespace quarn::config {

namespace {

constexpr std::string_view kPortListExpected = "a list of ports or port ranges (e.g. [80, \"8080-8880\"])";

// Decodes the code point starting at s[i] (well-formed UTF-8 assumed; a
// malformed byte decodes as itself) and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) return {b, 1};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// White space in the Unicode sense (the White_Space property).
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = decode_at(s, 0);
    if (!unicode_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode_at(s, start);
    if (start + len != s.size() || !unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

// A port written as text: an optional "+", decimal digits, at most 65535.
std::optional<std::uint16_t> port_text(std::string_view s) {
  auto r = parse_int<std::uint16_t>(trim_unicode(s));
  if (!r) return std::nullopt;
  return *r;
}

// How an element that is neither a number nor a text is shown.
std::string debug_element(const yaml::Node& n) {
  if (n.has_tag()) return "Tagged(" + n.tag() + ")";
  switch (n.kind()) {
    case yaml::Kind::Null: return "Null";
    case yaml::Kind::Sequence: return "Sequence";
    case yaml::Kind::Mapping: return "Mapping";
    case yaml::Kind::Scalar: break;
  }
  if (n.is_bool()) return std::string("Bool(") + (*n.as_bool() ? "true" : "false") + ")";
  return n.canonical_text();
}

// Appends the ports from `first` to `last` when the budget allows.
ReadStatus add_ports(const Cursor& at, std::vector<std::uint16_t>& out, std::uint32_t first, std::uint32_t last,
                     std::size_t& budget) {
  std::size_t count = last - first + 1;
  if (count > budget) {
    return unexpected(at.error("too many ports: the port lists of a sniffer section hold at most " +
                               std::to_string(kMaxSnifferPorts) + " ports"));
  }
  budget -= count;
  for (std::uint32_t p = first; p <= last; ++p) out.push_back(static_cast<std::uint16_t>(p));
  return {};
}

ReadStatus read_port_element(const Cursor& at, std::vector<std::uint16_t>& out, std::size_t& budget) {
  const yaml::Node& n = at.node();
  if (!n.has_tag() && (n.is_int() || n.is_float())) {
    if (n.is_int() && !n.int_negative() && !n.int_overflow() && n.int_magnitude() <= 65535) {
      auto p = static_cast<std::uint32_t>(n.int_magnitude());
      return add_ports(at, out, p, p, budget);
    }
    return unexpected(at.error("invalid port: " + n.canonical_text()));
  }
  if (!n.has_tag() && n.is_string()) {
    std::string_view text = n.text();
    std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
      auto p = port_text(text);
      if (!p) return unexpected(at.error("invalid port: " + std::string(text)));
      return add_ports(at, out, *p, *p, budget);
    }
    std::string_view start_text = text.substr(0, dash);
    std::string_view end_text = text.substr(dash + 1);
    auto start = port_text(start_text);
    if (!start) return unexpected(at.error("invalid port range start: " + std::string(start_text)));
    auto end = port_text(end_text);
    if (!end) return unexpected(at.error("invalid port range end: " + std::string(end_text)));
    if (*start > *end) {
      return unexpected(at.error("invalid port range: " + std::to_string(*start) + "-" + std::to_string(*end)));
    }
    return add_ports(at, out, *start, *end, budget);
  }
  return unexpected(at.error("expected port number or range string, got: " + debug_element(n)));
}

}  // namespace

ReadResult<std::optional<std::vector<std::uint16_t>>> deserialize_port_list(const Cursor& c, std::size_t& budget) {
  using Out = std::optional<std::vector<std::uint16_t>>;
  if (c.is_null()) return Out();
  const yaml::Node& n = c.node();
  if (n.has_tag() || !n.is_sequence()) return unexpected(c.invalid_type(kPortListExpected));
  std::vector<std::uint16_t> ports;
  ports.reserve(n.items().size());
  for (std::size_t i = 0; i < n.items().size(); ++i) {
    PathSegment seg{c.segment(), {}, i, true};
    Cursor at(n.items()[i], c.source(), &seg);
    auto st = read_port_element(at, ports, budget);
    if (!st) return unexpected(std::move(st).error());
  }
  return Out(std::move(ports));
}

ReadResult<std::optional<std::vector<std::uint16_t>>> deserialize_port_list(const Cursor& c) {
  std::size_t budget = kMaxSnifferPorts;
  return deserialize_port_list(c, budget);
}

// ---------------------------------------------------------------------------
// sniff entries

ReadResult<RawSniffProtocol> RawSniffProtocol::deserialize(const Cursor& c) {
  std::size_t budget = kMaxSnifferPorts;
  return deserialize(c, budget);
}

ReadResult<RawSniffProtocol> RawSniffProtocol::deserialize(const Cursor& c, std::size_t& port_budget) {
  RawSniffProtocol r;
  // An entry given as an explicit null is an entry with nothing set, on both
  // paths (a name written alone already reads so).
  if (c.is_null()) return r;
  auto st = c.read_record(
      kStructName, kKeys,
      [&](std::size_t i, const Cursor& v) -> ReadStatus {
        if (i == 0) {
          auto ports = deserialize_port_list(v, port_budget);
          if (!ports) return unexpected(std::move(ports).error());
          r.ports = std::move(*ports);
          return {};
        }
        return r.read_field(i, v, c);
      },
      kUnknownKeys);
  if (!st) return unexpected(std::move(st).error());
  return r;
}

ReadStatus RawSniffProtocol::read_field(std::size_t index, const Cursor& v, const Cursor&) {
  if (index == 0) {
    auto r = deserialize_port_list(v);
    if (!r) return unexpected(std::move(r).error());
    ports = std::move(*r);
    return {};
  }
  return v.opt_bool(override_destination);
}

yaml::Node RawSniffProtocol::serialize() const {
  MapBuilder b;
  b.put("ports", ports).put("override-destination", override_destination);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// sniffer

ReadResult<RawSniffer> RawSniffer::deserialize(const Cursor& c) { return read_fields<RawSniffer>(c); }

ReadStatus RawSniffer::read_field(std::size_t index, const Cursor& v, const Cursor&) {
  switch (index) {
    case 0: return v.opt_bool(enable);
    case 1: return v.opt_u64(timeout);
    case 2: return v.opt_bool(parse_pure_ip);
    case 3: return v.opt_bool(override_destination);
    case 4: return v.opt_bool(always_override_proxy_domain);
    case 5: return v.opt_bool(force_dns_mapping);
    case 6: {
      // One budget for every entry: the key can be met once per section.
      std::size_t budget = kMaxSnifferPorts;
      return v.opt(sniff, [&budget](const Cursor& m) {
        return m.read_map<RawSniffProtocol>(
            [&budget](const Cursor& x) { return RawSniffProtocol::deserialize(x, budget); });
      });
    }
    case 7: return v.opt_string_list(force_domain);
    case 8: return v.opt_string_list(skip_domain);
    case 9: return v.opt_u64(max_pending_quic_flows);
    default: return v.opt_u64(max_pending_quic_packets);
  }
}

yaml::Node RawSniffer::serialize() const {
  MapBuilder b;
  b.put("enable", enable)
      .put("timeout", timeout)
      .put("parse-pure-ip", parse_pure_ip)
      .put("override-destination", override_destination)
      .put("always-override-proxy-domain", always_override_proxy_domain)
      .put("force-dns-mapping", force_dns_mapping)
      .put("sniff", sniff)
      .put("force-domain", force_domain)
      .put("skip-domain", skip_domain)
      .put("max-pending-quic-flows", max_pending_quic_flows)
      .put("max-pending-quic-packets", max_pending_quic_packets);
  return std::move(b).take();
}

}  // namespace quarn::config
