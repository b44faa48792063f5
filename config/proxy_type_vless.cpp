// `type: vless`: the VLESS outbound.

#include "config/proxy_types.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/base64.h"
#include "common/unicode.h"
#include "proxy/vless.h"
#include "proxy/vless_encryption.h"
#include "transport/grpc_layer.h"
#include "transport/http_disguise.h"
#include "transport/http_upgrade.h"
#include "transport/xhttp.h"

namespace quarn::config {
namespace {

using yaml::Node;

constexpr std::string_view kLabel = "vless";

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits with any number of dashes anywhere. The messages give the
// length and the position, never the id itself: it is the credential.
ParseResult<vless::Uuid> parse_uuid(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  if (digits.size() != 32) {
    return err(fmt::format("vless: invalid uuid: expected 32 hex chars (with or without dashes), got {}",
                           digits.size()));
  }
  vless::Uuid out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const std::string_view pair(digits.data() + 2 * i, 2);
    if (check_utf8(pair)) return err("vless: invalid uuid: non-UTF8 chars");
    const int hi = hex_digit(pair[0]);
    const int lo = hex_digit(pair[1]);
    if (hi < 0 || lo < 0) return err(fmt::format("vless: invalid uuid: invalid hex char at byte {}", i));
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

bool lenient_bool(const ProxyEntry& entry, std::string_view key) {
  const Node* v = entry_value(entry, key);
  return is_boolean(v) && *v->as_bool();
}

std::optional<std::string> lenient_text(const ProxyEntry& entry, std::string_view key) {
  const Node* v = entry_value(entry, key);
  if (!is_text(v)) return std::nullopt;
  return v->text();
}

AdapterResult parse_vless(const std::string& name, const ProxyEntry& entry) {
  // 1-4: server, port, uuid, the server's length.
  const Node* server_v = entry_value(entry, "server");
  if (!is_text(server_v)) return err("vless: missing server");
  const std::string server = server_v->text();
  auto port = required_port(entry, kLabel);
  if (!port) return err(port.error());
  const Node* uuid_v = entry_value(entry, "uuid");
  if (!is_text(uuid_v)) return err("vless: missing uuid");
  auto uuid = parse_uuid(uuid_v->text());
  if (!uuid) return err(uuid.error());
  if (server.size() > 255) {
    return err(fmt::format(
        "vless: server '{}…' domain is {} bytes; max 255 (would be silently truncated — wrong destination, no "
        "diagnostic)",
        std::string_view(server).substr(0, 20), server.size()));
  }

  // 5-9: the switches, the server name, ALPN, network and fingerprint.
  const bool udp = lenient_bool(entry, "udp");
  const bool tls = lenient_bool(entry, "tls");
  const bool skip_cert_verify = lenient_bool(entry, "skip-cert-verify");
  std::string server_name = server;
  if (auto sn = lenient_text(entry, "servername"); sn && !sn->empty()) server_name = *sn;
  std::vector<std::string> alpn;
  if (const Node* a = entry_value(entry, "alpn"); a && a->is_sequence()) {
    for (const Node& item : a->items()) {
      if (item.is_string()) alpn.push_back(item.text());
    }
  }
  const std::string network = lenient_text(entry, "network").value_or("tcp");
  if (network == "xhttp") {
    if (!tls) return err("vless: xhttp requires `tls: true`");
    if (!alpn.empty() && !(alpn.size() == 1 && alpn[0] == "h2")) {
      return err("vless: the initial xhttp client supports HTTP/2 only; set `alpn: [h2]`");
    }
  }
  const std::optional<std::string> fingerprint = client_fingerprint_text(entry);

  // 10: packet encoding.
  bool standard_udp = false;
  const Node* xudp_v = entry_value(entry, "xudp");
  if (auto pe = lenient_text(entry, "packet-encoding"); pe && !pe->empty()) {
    if (*pe == "xudp") {
      standard_udp = false;
    } else if (*pe == "standard" || *pe == "none") {
      standard_udp = true;
    } else {
      return err(fmt::format("vless: packet-encoding '{}' is unsupported; valid values are xudp or standard",
                             *pe));
    }
  } else {
    standard_udp = is_boolean(xudp_v) && !*xudp_v->as_bool();
  }
  if (xudp_v && !is_boolean(xudp_v)) return err("vless: xudp must be boolean when present");

  // 11: REALITY.
  auto reality = parse_reality_opts(kLabel, entry);
  if (!reality) return err(reality.error());
  if (*reality) {
    if (!tls) return err("vless: reality-opts requires `tls: true`");
    if (!fingerprint) return err("vless: REALITY is based on uTLS, please set a client-fingerprint");
  }

  const bool uses_reality = reality->has_value();

  // 12: VLESS encryption.
  std::shared_ptr<const VlessEncryption> encryption;
  if (auto enc = lenient_text(entry, "encryption"); enc && !enc->empty() && *enc != "none") {
    auto parsed = VlessEncryption::parse(*enc);
    if (!parsed) return err(fmt::format("vless: encryption '{}' is not supported: {}", *enc, parsed.error()));
    encryption = std::move(*parsed);
  }

  // 13: flow.
  vless::Flow flow = vless::Flow::None;
  if (auto f = lenient_text(entry, "flow"); f && !f->empty()) {
    if (*f == "xtls-rprx-vision") {
      flow = vless::Flow::Vision;
    } else if (*f == "xtls-rprx-vision-udp443") {
      flow = vless::Flow::VisionUdp443;
    } else if (*f == "xtls-rprx-direct" || *f == "xtls-rprx-splice") {
      return err(fmt::format(
          "vless: flow '{}' is deprecated and insecure; use `flow: xtls-rprx-vision` instead. (its inner TLS "
          "records travel unpadded and are recognisable on the wire)",
          *f));
    } else {
      return err(fmt::format(
          "vless: unknown flow '{}'; valid values: '', 'xtls-rprx-vision', or 'xtls-rprx-vision-udp443'. (upstream: "
          "ignores unknown flows; we reject — Class A ADR-0002)",
          *f));
    }
  }

  // 14: the transport must protect what it carries.
  const bool tls_network = network == "h2" || network == "grpc" || network == "xhttp";
  if (flow != vless::Flow::None) {
    if (network != "h2" && network != "grpc" && !tls && network != "xhttp") {
      return err(
          "vless: flow xtls-rprx-vision requires an encrypting transport; set `tls: true` or use a TLS-enforcing "
          "network (grpc, h2, xhttp). Without outer TLS, Vision splice is a no-op and the user has no protection.");
    }
    if (standard_udp) return err("vless: xtls-rprx-vision UDP uses XUDP; packet-encoding: standard is incompatible");
  } else if (!tls && !tls_network) {
    log::emit(log::Level::Warn, kProxyParserTarget,
              "vless: tls is false and no TLS-enforcing transport is set; traffic will be plaintext (correct "
              "destination, absent crypto). Set `tls: true` to encrypt. (Class B divergence — upstream is silent)",
              {log::field("proxy", name)});
  }

  // 15: Mux.Cool.
  bool mux = false;
  std::uint64_t max_connections = 1;
  std::uint64_t max_streams = 8;
  if (const Node* m = entry_value(entry, "mux"); m && m->is_mapping()) {
    const Node* enabled = m->find("enabled");
    mux = is_boolean(enabled) && *enabled->as_bool();
    if (mux) {
      if (const Node* p = m->find("protocol"); is_text(p)) {
        const std::string& proto = p->text();
        if (!proto.empty() && proto != "xray" && proto != "mux.cool") {
          return err(fmt::format(
              "vless: mux protocol '{}' is a sing-mux protocol, not VLESS Mux.Cool; use protocol: xray",
              proto));
        }
      }
      for (auto [key, out] : {std::pair<std::string_view, std::uint64_t*>{"max-connections", &max_connections},
                              std::pair<std::string_view, std::uint64_t*>{"max-streams", &max_streams}}) {
        const Node* v = m->find(key);
        if (!v) continue;
        if (!is_uint(v) || v->int_overflow() || v->int_magnitude() == 0) {
          return err(fmt::format("vless: mux.{} must be a positive integer", key));
        }
        *out = v->int_magnitude();
      }
      if (flow != vless::Flow::None) {
        return err(
            "vless: mux with xtls-rprx-vision cannot carry TCP sessions; Xray permits only XUDP on a Vision "
            "Mux.Cool connection");
      }
    }
  }

  // Parts this build cannot dial yet are refused here instead of failing
  // every dial.

  // 16: the TLS layer.
  transport::TransportChain chain;
  if (tls) {
    transport::TlsConfig cfg;
    cfg.sni = server_name;
    if (!alpn.empty()) {
      cfg.alpn = alpn;
    } else if (network == "ws") {
      cfg.alpn = {"http/1.1"};
    } else if (network == "h2" || network == "grpc" || network == "xhttp") {
      cfg.alpn = {"h2"};
    }
    cfg.skip_cert_verify = skip_cert_verify;
    cfg.fingerprint = fingerprint;
    if (cfg.fingerprint && cfg.fingerprint->empty()) cfg.fingerprint.reset();
    cfg.reality = std::move(*reality);
    const Node* e = entry_value(entry, "ech-opts");
    const Node* enable = e && e->is_mapping() ? e->find("enable") : nullptr;
    const Node* config = e && e->is_mapping() ? e->find("config") : nullptr;
    if (is_boolean(enable) && *enable->as_bool() && is_text(config)) {
      auto bytes = decode_base64_strict(config->text());
      if (!bytes) return err(fmt::format("vless: ech-opts.config base64 decode: {}", bytes.error()));
      cfg.ech = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    }
    auto layer = transport::TlsLayer::create(std::move(cfg));
    if (!layer) return err(fmt::format("vless: TLS layer error: {}", layer.error().to_string()));
    chain.push(std::make_shared<transport::TlsTransport>(std::move(*layer)));
  }

  // 17: the network layer.
  if (network == "ws") {
    auto pushed = push_ws_or_http_upgrade_layer(kLabel, server, entry, chain);
    if (!pushed) return err(pushed.error());
  } else if (network == "grpc") {
    chain.push(std::make_shared<transport::GrpcLayer>(read_grpc_service_name(entry), server));
  } else if (network == "h2") {
    H2Settings h2 = read_h2_settings(entry, server);
    if (h2.hosts.empty()) {
      return err(fmt::format(
          "vless: h2-opts.host must not be empty for proxy '{}' (H2 requires at least one authority value)", name));
    }
    chain.push(std::make_shared<transport::H2Layer>(std::move(h2.path), std::move(h2.hosts)));
  } else if (network == "http") {
    auto http = parse_v2ray_http_layer(kLabel, server, entry);
    if (!http) return err(http.error());
    chain.push(std::make_shared<transport::HttpLayer>(std::move(*http)));
  } else if (network == "httpupgrade") {
    transport::HttpUpgradeConfig up{.path = "/", .extra_headers = {}, .host_header = server};
    if (const Node* opts = entry_value(entry, "http-upgrade-opts"); opts && opts->is_mapping()) {
      if (const Node* p = opts->find("path"); is_text(p)) up.path = p->text();
      if (const Node* h = opts->find("host"); is_text(h)) up.host_header = h->text();
      if (const Node* hs = opts->find("headers"); hs && hs->is_mapping()) {
        for (const auto& e : hs->entries()) {
          if (e.key.is_string() && e.value.is_string()) up.extra_headers.emplace_back(e.key.text(), e.value.text());
        }
      }
    }
    auto layer = transport::HttpUpgradeLayer::create(up);
    if (!layer) return err(fmt::format("vless: {}", layer.error()));
    chain.push(std::move(*layer));
  } else if (network == "xhttp") {
    auto xcfg = parse_xhttp_config(kLabel, server_name, entry, uses_reality);
    if (!xcfg) return err(xcfg.error());
    auto layer = transport::XhttpLayer::create(std::move(*xcfg));
    if (!layer) return err(fmt::format("vless: XHTTP layer error: {}", layer.error().to_string()));
    chain.push(std::move(*layer));
  } else if (network != "tcp") {
    return err(fmt::format(
        "vless: unsupported network '{}'; valid values: tcp, ws, grpc, h2, xhttp, http, httpupgrade",
        network));
  }

  // 18: the adapter.
  auto adapter = std::make_shared<VlessAdapter>(name, server, *port, *uuid, flow, udp, std::move(chain));
  adapter->set_encryption(std::move(encryption));
  adapter->set_vision_raw_mode(flow != vless::Flow::None && tls && !adapter->has_encryption() && network == "tcp");
  adapter->set_standard_packet_encoding(standard_udp);
  if (mux) adapter->enable_mux(max_connections, max_streams);
  return std::shared_ptr<ProxyAdapter>(std::move(adapter));
}

}  // namespace

void register_vless_proxy_type(ProxyTypeRegistry& registry) {
  registry.add({"vless", AdapterType::Vless, {.udp = true, .udp_over_stream = true}, &parse_vless});
}

}  // namespace quarn::config
