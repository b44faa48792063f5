// `type: tuic`: the TUIC outbound, protocol version 5 (uuid and password) or
// version 4 (token).

#include "config/proxy_types.h"

#include <fmt/format.h>

#include "common/text.h"
#include "common/uuid.h"
#include "proxy/tuic.h"

namespace quarn::config {
namespace {

using yaml::Node;
using proxy::tuic::CongestionController;
using proxy::tuic::TuicAdapter;
using proxy::tuic::TuicOptions;

// The key's string, trimmed; nothing when absent, not a string, or blank.
std::optional<std::string> optional_nonempty_tuic_str(const ProxyEntry& entry, std::string_view key) {
  const Node* n = entry_value(entry, key);
  if (!is_text(n)) return std::nullopt;
  std::string_view t = trim(n->text());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Nothing when absent; the number when it is a non-negative integer.
ParseResult<std::optional<std::uint64_t>> tuic_u64(const std::string& name, const ProxyEntry& entry,
                                                   std::string_view key) {
  const Node* n = entry_value(entry, key);
  if (n == nullptr) return std::optional<std::uint64_t>();
  if (!is_uint(n) || n->int_overflow()) {
    return err(fmt::format("tuic[{}]: {} must be a non-negative integer", name, key));
  }
  return std::optional<std::uint64_t>(n->int_magnitude());
}

bool flag(const ProxyEntry& entry, std::string_view key, bool fallback) {
  const Node* n = entry_value(entry, key);
  return is_boolean(n) ? *n->as_bool() : fallback;
}

AdapterResult parse_tuic(const std::string& name, const ProxyEntry& entry) {
  const std::string label = fmt::format("tuic[{}]", name);
  const Node* server = entry_value(entry, "server");
  if (!is_text(server) || server->text().empty()) return err(label + ": missing server");
  auto port = required_port(entry, label);
  if (!port) return err(port.error());

  TuicOptions o;
  if (const Node* token = entry_value(entry, "token")) {
    if (!is_text(token) || token->text().empty()) return err(label + ": token must be a non-empty string");
    o = TuicOptions::new_v4(name, server->text(), *port, token->text());
  } else {
    const Node* uuid = entry_value(entry, "uuid");
    if (!is_text(uuid) || uuid->text().empty()) return err(label + ": missing uuid");
    auto bytes = parse_uuid_text(uuid->text());
    if (!bytes) return err(fmt::format("{}: invalid uuid: {}", label, bytes.error()));
    const Node* password = entry_value(entry, "password");
    if (!is_text(password) || password->text().empty()) return err(label + ": missing password");
    o = TuicOptions::new_v5(name, server->text(), *port, *bytes, password->text());
  }

  o.ip = optional_nonempty_tuic_str(entry, "ip");
  // QUIC: TLS is always on; an empty ALPN list is the adapter's "h3".
  auto tls = read_tls_settings(entry, server->text(),
                               {.label = label, .tls_key = false, .alpn = true,
                                .server_name_text = TlsKeyRules::ServerNameText::Trimmed,
                                .alpn_syntax = TlsKeyRules::AlpnSyntax::StringOrList});
  if (!tls) return err(tls.error());
  if (tls->server_name_given) o.sni = std::move(tls->config.sni);
  o.alpn = std::move(tls->config.alpn);
  o.skip_cert_verify = tls->config.skip_cert_verify;
  o.fingerprint = optional_nonempty_tuic_str(entry, "fingerprint");
  o.udp = flag(entry, "udp", true);
  if (auto mode = optional_nonempty_tuic_str(entry, "udp-relay-mode")) {
    if (*mode == "native") o.udp_relay_quic = false;
    else if (*mode == "quic") o.udp_relay_quic = true;
    else return err(fmt::format("{}: invalid udp-relay-mode '{}'", label, *mode));
  }
  if (auto cc = optional_nonempty_tuic_str(entry, "congestion-controller")) {
    const std::string word = ascii_lower(*cc);
    if (word == "bbr") o.congestion_controller = CongestionController::Bbr;
    else if (word == "cubic") o.congestion_controller = CongestionController::Cubic;
    else if (word == "newreno" || word == "new_reno" || word == "new-reno") {
      o.congestion_controller = CongestionController::NewReno;
    } else {
      return err(fmt::format("{}: invalid congestion-controller '{}'", label, word));
    }
  }
  o.reduce_rtt = flag(entry, "reduce-rtt", false);
  o.disable_sni = flag(entry, "disable-sni", false);
  o.disable_mtu_discovery = flag(entry, "disable-mtu-discovery", false);
  for (auto [key, field] : {std::pair{"heartbeat-interval", &TuicOptions::heartbeat_interval},
                            std::pair{"request-timeout", &TuicOptions::request_timeout}}) {
    auto v = tuic_u64(name, entry, key);
    if (!v) return err(v.error());
    // Far beyond any sensible setting; kept representable.
    if (*v && **v != 0) o.*field = std::chrono::milliseconds(std::min<std::uint64_t>(**v, 1ull << 52));
  }
  {
    auto v = tuic_u64(name, entry, "max-udp-relay-packet-size");
    if (!v) return err(v.error());
    if (*v) o.max_udp_relay_packet_size = **v;
  }
  {
    auto v = tuic_u64(name, entry, "max-open-streams");
    if (!v) return err(v.error());
    if (*v) {
      if (**v > 4294967295u) return err(label + ": max-open-streams is too large");
      o.max_open_streams = static_cast<std::uint32_t>(**v);
    }
  }
  for (auto [key, field] : {std::pair{"recv-window-conn", &TuicOptions::recv_window_conn},
                            std::pair{"recv-window", &TuicOptions::recv_window}}) {
    auto v = tuic_u64(name, entry, key);
    if (!v) return err(v.error());
    if (*v && **v > 4294967295u) return err(fmt::format("{}: {} is too large", label, key));
    if (*v && **v != 0) o.*field = static_cast<std::uint32_t>(**v);
  }
  for (std::string_view key : {"certificate", "private-key", "ech-opts"}) {
    if (entry_value(entry, key)) return err(fmt::format("{}: '{}' is not supported by the native adapter", label, key));
  }
  o.udp_over_stream = flag(entry, "udp-over-stream", false);
  {
    auto v = tuic_u64(name, entry, "udp-over-stream-version");
    if (!v) return err(v.error());
    if (*v) {
      if (**v == 2) o.udp_over_stream_v2 = true;
      else if (**v != 1) {
        return err(fmt::format("{}: unknown udp-over-stream-version {}; expected 1 or 2", label, **v));
      }
    }
  }
  o.fast_open = flag(entry, "fast-open", false);
  auto adapter = TuicAdapter::create(std::move(o));
  if (!adapter) return err(std::move(adapter).error());
  return std::shared_ptr<ProxyAdapter>(std::move(*adapter));
}

}  // namespace

void register_tuic_proxy_type(ProxyTypeRegistry& registry) {
  registry.add({"tuic", AdapterType::Tuic, {.udp = true}, &parse_tuic});
}

}  // namespace quarn::config
