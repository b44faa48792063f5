// `type: hysteria2`: the Hysteria2 outbound.

#include "config/proxy_types.h"

#include <fmt/format.h>

#include "common/text.h"
#include "proxy/hy2.h"
#include "proxy/hy2_proto.h"

namespace quarn::config {
namespace {

using yaml::Node;

// The key's text trimmed; nothing when absent, not a string or blank.
std::optional<std::string> optional_nonempty_str(const ProxyEntry& entry, std::string_view key) {
  const Node* n = entry_value(entry, key);
  if (!is_text(n)) return std::nullopt;
  const std::string_view t = trim(n->text());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

ParseResult<std::uint64_t> megabits(std::uint64_t n) {
  const std::uint64_t bits = n > UINT64_MAX / 1000000 ? UINT64_MAX : n * 1000000;
  return bits / 8;
}

// `up` / `down`: an integer in Mbit/s, or a text "30 Mbps", "1 Gbps",
// "100 KBps" (decimal prefixes; "b" bits, "B" bytes), as bytes per second.
ParseResult<std::uint64_t> parse_bandwidth(const std::string& label, std::string_view key, const Node* n) {
  if (n == nullptr || n->is_null()) return 0;
  if (n->is_int()) {
    if (auto v = n->as_u64()) return megabits(*v);
  } else if (n->is_string()) {
    const std::string_view text = trim(n->text());
    if (text.empty()) return 0;
    if (auto v = parse_int<std::uint64_t>(text)) return megabits(*v);
    // digits, optional white space, an optional prefix, b or B, then "ps".
    std::size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    const std::string_view digits = text.substr(0, i);
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string_view rest = text.substr(i);
    std::uint64_t factor = 1;
    if (!rest.empty()) {
      switch (rest.front()) {
        case 'K': case 'k': factor = 1000; break;
        case 'M': case 'm': factor = 1000000; break;
        case 'G': case 'g': factor = 1000000000; break;
        case 'T': case 't': factor = 1000000000000; break;
        default: break;
      }
      if (factor != 1) rest.remove_prefix(1);
    }
    if (digits.empty() || (rest != "bps" && rest != "Bps")) {
      return err(fmt::format("{}: {}: invalid bandwidth '{}', expected integer Mbps or e.g. '30 Mbps'", label, key,
                             n->text()));
    }
    auto v = parse_int<std::uint64_t>(digits);
    if (!v) return err(fmt::format("{}: {}: invalid number: {}", label, key, int_error_text(v.error())));
    if (*v > UINT64_MAX / factor) return err(fmt::format("{}: {}: bandwidth overflows u64", label, key));
    const std::uint64_t value = *v * factor;
    return rest.front() == 'b' ? value / 8 : value;
  }
  return err(fmt::format("{}: {} must be a string like '30 Mbps' or an integer Mbps value", label, key));
}

ParseResult<std::uint16_t> parse_port_part(const std::string& label, std::string_view text) {
  auto v = parse_int<std::uint16_t>(trim(text));
  if (!v) return err(fmt::format("{}: invalid port '{}': {}", label, text, int_error_text(v.error())));
  return *v;
}

ParseResult<void> validate_ports(const std::string& label, std::string_view text) {
  const std::string_view t = trim(text);
  if (t == "*" || ascii_iequals(t, "all")) return {};
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = t.find(',', start);
    const std::string_view piece = t.substr(start, comma == std::string_view::npos ? t.npos : comma - start);
    if (trim(piece).empty()) return err(fmt::format("{}: invalid ports '{}'", label, text));
    if (const auto dash = piece.find('-'); dash != std::string_view::npos) {
      if (auto a = parse_port_part(label, piece.substr(0, dash)); !a) return err(a.error());
      if (auto b = parse_port_part(label, piece.substr(dash + 1)); !b) return err(b.error());
    } else if (auto p = parse_port_part(label, piece); !p) {
      return err(p.error());
    }
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

ParseResult<std::optional<std::pair<std::uint64_t, std::uint64_t>>> parse_hop_interval(const std::string& label,
                                                                                      const Node* n) {
  if (n == nullptr) return std::nullopt;
  std::string text;
  if (n->is_int() && n->as_u64()) {
    text = std::to_string(*n->as_u64());
  } else if (n->is_string()) {
    text = std::string(trim(n->text()));
    if (text.empty()) return err(label + ": hop-interval must not be empty");
  } else {
    return err(label + ": hop-interval must be a number or range");
  }
  if (text.find(',') != std::string::npos) return err(label + ": hop-interval only supports one range");
  auto number = [&](std::string_view part) -> ParseResult<std::uint64_t> {
    auto v = parse_int<std::uint64_t>(trim(part));
    if (!v) return err(fmt::format("{}: invalid hop-interval '{}': {}", label, part, int_error_text(v.error())));
    return *v;
  };
  std::uint64_t lower = 0, upper = 0;
  if (const auto dash = text.find('-'); dash != std::string::npos) {
    auto a = number(std::string_view(text).substr(0, dash));
    if (!a) return err(a.error());
    auto b = number(std::string_view(text).substr(dash + 1));
    if (!b) return err(b.error());
    lower = *a;
    upper = *b;
  } else {
    auto a = number(text);
    if (!a) return err(a.error());
    lower = upper = *a;
  }
  if (lower == 0) lower = 30;
  else if (lower <= 5) lower = 5;
  return std::make_pair(lower, std::max(upper, lower));
}

// The pinned digest as written after the last "=", checked here.
ParseResult<std::optional<std::string>> parse_fingerprint(const std::string& label, const ProxyEntry& entry) {
  auto text = optional_nonempty_str(entry, "fingerprint");
  if (!text) return std::nullopt;
  std::string kept = *text;
  if (const auto eq = kept.rfind('='); eq != std::string::npos) kept = std::string(trim(kept.substr(eq + 1)));
  auto pin = proxy::hy2::parse_pin(kept);
  if (kept.empty() || !pin || !*pin) return err(label + ": fingerprint must be a SHA-256 hex digest");
  return std::optional<std::string>(std::move(kept));
}

ParseResult<void> validate_alpn(const std::string& label, const Node* n) {
  if (n == nullptr) return {};
  std::vector<const Node*> entries;
  if (n->is_sequence()) {
    for (const Node& item : n->items()) {
      if (!item.is_string()) return err(label + ": alpn entries must be strings");
      entries.push_back(&item);
    }
  } else if (n->is_string()) {
    entries.push_back(n);
  } else {
    return err(label + ": alpn must be a string or string list");
  }
  for (const Node* e : entries) {
    if (e->text() != "h3") return err(label + ": custom alpn is unsupported; only 'h3' is allowed");
  }
  return {};
}

ParseResult<void> reject_unsupported(const std::string& label, const ProxyEntry& entry) {
  auto refuse = [&](std::string_view key) {
    return err(fmt::format("{}: '{}' is not supported by this engine", label, key));
  };
  for (std::string_view key : {"certificate", "private-key", "obfs-min-packet-size", "obfs-max-packet-size"}) {
    if (entry_value(entry, key) != nullptr) return refuse(key);
  }
  for (std::string_view key : {"ech-opts", "realm-opts"}) {
    const Node* n = entry_value(entry, key);
    if (n == nullptr) continue;
    const Node* enable = n->is_mapping() ? n->find("enable") : nullptr;
    if (enable == nullptr || !enable->is_bool() || *enable->as_bool()) return refuse(key);
  }
  for (std::string_view key : {"initial-stream-receive-window", "max-stream-receive-window",
                               "initial-connection-receive-window", "max-connection-receive-window"}) {
    const Node* n = entry_value(entry, key);
    if (n != nullptr && n->is_int() && n->as_i64().value_or(1) != 0) return refuse(key);
  }
  if (optional_nonempty_str(entry, "bbr-profile")) return refuse("bbr-profile");
  return {};
}

ParseResult<std::uint64_t> strict_uint(const std::string& label, const ProxyEntry& entry, std::string_view key) {
  const Node* n = entry_value(entry, key);
  if (n == nullptr || n->is_null()) return 0;
  if (!is_uint(n)) return err(fmt::format("{}: {} must be a non-negative integer", label, key));
  return *n->as_u64();
}

AdapterResult parse_hysteria2(const std::string& name, const ProxyEntry& entry) {
  const std::string label = fmt::format("hysteria2[{}]", name);
  Hy2Options o;
  o.name = name;
  const Node* server = entry_value(entry, "server");
  if (!is_text(server)) return err(label + ": missing server");
  o.server = server->text();
  auto port = required_port(entry, label);
  if (!port) return err(port.error());
  o.port = *port;
  const Node* password = entry_value(entry, "password");
  if (!is_text(password)) return err(label + ": missing password");
  o.password = password->text();
  // QUIC: TLS is always on, with the ALPN "h3" alone (checked below).
  auto tls = read_tls_settings(entry, o.server, {.label = label, .tls_key = false});
  if (!tls) return err(tls.error());
  if (tls->server_name_given) o.sni = std::move(tls->config.sni);
  o.skip_cert_verify = tls->config.skip_cert_verify;
  if (const Node* v = entry_value(entry, "udp"); is_boolean(v)) o.udp = *v->as_bool();
  auto up = parse_bandwidth(label, "up", entry_value(entry, "up"));
  if (!up) return err(up.error());
  o.up = *up;
  auto down = parse_bandwidth(label, "down", entry_value(entry, "down"));
  if (!down) return err(down.error());
  o.down = *down;

  o.obfs_password = optional_nonempty_str(entry, "obfs-password");
  if (auto obfs = optional_nonempty_str(entry, "obfs")) {
    if (*obfs == "gecko") return err(label + ": obfs 'gecko' is not supported by this engine");
    if (*obfs != "salamander") return err(fmt::format("{}: unknown obfs type: {}", label, *obfs));
    if (!o.obfs_password) return err(label + ": missing obfs-password");
    o.salamander = true;
  }
  if (auto ports = optional_nonempty_str(entry, "ports")) {
    if (auto v = validate_ports(label, *ports); !v) return err(v.error());
    o.ports = std::move(*ports);
  }
  auto hop = parse_hop_interval(label, entry_value(entry, "hop-interval"));
  if (!hop) return err(hop.error());
  o.hop_interval = *hop;
  auto fingerprint = parse_fingerprint(label, entry);
  if (!fingerprint) return err(fingerprint.error());
  o.fingerprint = std::move(*fingerprint);
  if (const Node* v = entry_value(entry, "fast-open"); is_boolean(v)) o.fast_open = *v->as_bool();

  const Node* cwnd = entry_value(entry, "cwnd");
  if (cwnd != nullptr && !cwnd->is_null()) {
    if (!is_uint(cwnd)) return err(label + ": cwnd must be a non-negative integer");
    if (*cwnd->as_u64() > UINT32_MAX) return err(label + ": cwnd exceeds u32");
    o.cwnd = static_cast<std::uint32_t>(*cwnd->as_u64());
  }
  auto mtu = strict_uint(label, entry, "udp-mtu");
  if (!mtu) return err(mtu.error());
  o.udp_mtu = *mtu;
  if (auto a = validate_alpn(label, entry_value(entry, "alpn")); !a) return err(a.error());
  if (auto r = reject_unsupported(label, entry); !r) return err(r.error());

  auto adapter = Hy2Adapter::create(std::move(o));
  if (!adapter) return err(std::move(adapter).error());
  return std::shared_ptr<ProxyAdapter>(std::move(*adapter));
}

}  // namespace

void register_hysteria2_proxy_type(ProxyTypeRegistry& registry) {
  registry.add({"hysteria2", AdapterType::Hysteria2, {.udp = true, .packet_transport = true}, &parse_hysteria2});
}

}  // namespace quarn::config
