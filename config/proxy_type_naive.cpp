// `type: naive`: HTTP/2 CONNECT tunnels with padding (proxy/naive.h).

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"
#include "config/proxy_types.h"
#include "proxy/naive.h"

namespace quarn::config {
namespace {

using yaml::Node;

ParseResult<NaiveTransport> parse_naive_transport(std::string_view label, std::string_view key,
                                                  std::string_view text) {
  if (text.empty() || text == "h2" || text == "tcp") return NaiveTransport::H2;
  if (text == "auto") return NaiveTransport::Auto;
  if (text == "h3" || text == "quic") return NaiveTransport::H3;
  return err(fmt::format("{}: unknown {} '{}'; valid values: h2/tcp, auto, h3/quic", label, key, text));
}

ParseResult<std::optional<NaiveTransport>> parse_naive_optional_transport(std::string_view label,
                                                                          const ProxyEntry& entry,
                                                                          std::string_view key) {
  const Node* n = entry_value(entry, key);
  if (!n) return std::optional<NaiveTransport>{};
  if (!n->is_string()) return err(fmt::format("{}: '{}' must be a string", label, key));
  auto t = parse_naive_transport(label, key, n->text());
  if (!t) return err(t.error());
  return std::optional<NaiveTransport>(*t);
}

ParseResult<std::optional<std::uint64_t>> parse_naive_usize(std::string_view label, const ProxyEntry& entry,
                                                            std::string_view key) {
  const Node* n = entry_value(entry, key);
  if (!n) return std::optional<std::uint64_t>{};
  if (!is_uint(n) || n->int_overflow()) return err(fmt::format("{}: {} must be a non-negative integer", label, key));
  return std::optional<std::uint64_t>(n->int_magnitude());
}

ParseResult<std::vector<std::pair<std::string, std::string>>> parse_naive_headers(std::string_view label,
                                                                                  const ProxyEntry& entry) {
  std::vector<std::pair<std::string, std::string>> out;
  const Node* n = entry_value(entry, "headers");
  if (!n) return out;
  if (!n->is_mapping()) return err(fmt::format("{}: headers must be a string map", label));
  for (const auto& e : n->entries()) {
    if (!e.key.is_string()) return err(fmt::format("{}: header names must be strings", label));
    const std::string& name = e.key.text();
    if (ascii_iequals(name, "padding") || ascii_iequals(name, "x-vt-padding-count") ||
        ascii_iequals(name, "proxy-authorization")) {
      return err(fmt::format("{}: header '{}' is protocol-owned and cannot be overridden", label, name));
    }
    if (!e.value.is_string()) return err(fmt::format("{}: header '{}' value must be a string", label, name));
    out.emplace_back(name, e.value.text());
  }
  return out;
}

ParseResult<naive::NaivePadding> parse_naive_padding(std::string_view label, const ProxyEntry& entry) {
  naive::NaivePadding p;
  const Node* n = entry_value(entry, "padding");
  if (!n) return p;
  if (n->is_bool()) {
    p.enabled = *n->as_bool();
    return p;
  }
  if (n->is_string()) {
    const std::string& t = n->text();
    if (t == "disable" || t == "off" || t == "false") {
      p.enabled = false;
      return p;
    }
    return err(fmt::format("{}: padding string must be disable, off, or false", label));
  }
  if (is_uint(n)) {
    if (n->int_overflow() || n->int_magnitude() == 0 || n->int_magnitude() > 65535) {
      return err(fmt::format("{}: padding count must be between 1 and 65535", label));
    }
    p.min = p.max = static_cast<std::uint16_t>(n->int_magnitude());
    return p;
  }
  if (n->is_sequence()) {
    if (n->items().size() != 2) return err(fmt::format("{}: padding range must contain exactly [min, max]", label));
    std::array<std::uint16_t, 2> v{};
    for (std::size_t i = 0; i < 2; ++i) {
      const Node& item = n->items()[i];
      if (!is_uint(&item) || item.int_overflow() || item.int_magnitude() == 0 || item.int_magnitude() > 65535) {
        return err(fmt::format("{}: padding range values must be 1..65535", label));
      }
      v[i] = static_cast<std::uint16_t>(item.int_magnitude());
    }
    if (v[0] > v[1]) return err(fmt::format("{}: padding range minimum exceeds maximum", label));
    p.min = v[0];
    p.max = v[1];
    return p;
  }
  return err(fmt::format("{}: padding must be a number, [min, max], boolean, or disable", label));
}

ParseResult<std::optional<transport::RealityConfig>> parse_naive_reality_opts(std::string_view label,
                                                                              const ProxyEntry& entry) {
  using Out = std::optional<transport::RealityConfig>;
  const Node* r = entry_value(entry, "reality-opts");
  if (!r) return Out{};
  const Node* pk = r->is_mapping() ? r->find("public-key") : nullptr;
  if (!is_text(pk)) return err(fmt::format("{}: reality-opts.public-key is required", label));
  transport::RealityConfig cfg;
  auto key = decode_base64_url_nopad(pk->text());
  if (!key || key->size() != 32) return err(fmt::format("{}: invalid REALITY public key", label));
  std::copy(key->begin(), key->end(), cfg.public_key.begin());
  if (const Node* sid = r->find("short-id"); is_text(sid)) {
    auto short_id = parse_reality_short_id(label, sid->text());
    if (!short_id) return err(short_id.error());
    cfg.short_id = *short_id;
  }
  auto mldsa = parse_reality_mldsa65_verify(label, *r);
  if (!mldsa) return err(mldsa.error());
  if (*mldsa) {
    return err(fmt::format("{}: reality-opts.mldsa65-verify is not supported by the Cronet Naive backend", label));
  }
  if (auto keys = read_reality_handshake_keys(label, *r, cfg); !keys) return err(keys.error());
  cfg.support_x25519mlkem768 = true;
  if (const Node* x = r->find("support-x25519mlkem768"); is_boolean(x)) cfg.support_x25519mlkem768 = *x->as_bool();
  return Out(std::move(cfg));
}

std::string refuse_naive_client_certificate(std::string_view label, std::string_view) {
  return fmt::format("{}: client certificate authentication is not implemented yet", label);
}

AdapterResult parse_naive(const std::string& name, const ProxyEntry& entry) {
  const std::string label = fmt::format("naive[{}]", name);
  NaiveOptions o;
  o.name = name;

  const Node* server = entry_value(entry, "server");
  if (!is_text(server) || server->text().empty()) return err(label + ": missing server");
  o.server = server->text();
  auto port = required_port(entry, label);
  if (!port) return err(port.error());
  o.port = *port;
  const Node* username = entry_value(entry, "username");
  if (!is_text(username) || username->text().empty()) return err(label + ": missing username");
  o.username = username->text();
  const Node* password = entry_value(entry, "password");
  if (!is_text(password) || password->text().empty()) return err(label + ": missing password");
  o.password = password->text();

  if (const Node* tls = entry_value(entry, "tls"); is_boolean(tls) && !*tls->as_bool()) {
    return err(label +
               ": tls=false is not supported; NaiveProxy requires an authenticated TLS or REALITY transport");
  }

  bool xhttp = false;
  if (const Node* network = entry_value(entry, "network"); is_text(network)) {
    if (network->text() == "xhttp") {
      xhttp = true;
    } else if (network->text() != "tcp") {
      return err(fmt::format("{}: unknown network '{}'; valid values: tcp, xhttp", label, network->text()));
    }
  }
  if (!xhttp && entry_value(entry, "xhttp-opts")) return err(label + ": xhttp-opts requires `network: xhttp`");

  // The engine word; the build decides what it runs on.
  NaiveEngineChoice choice = NaiveEngineChoice::Native;
  std::string engine_text;
  if (const Node* engine = entry_value(entry, "engine"); is_text(engine)) {
    engine_text = engine->text();
    if (engine_text.empty() || engine_text == "native" || engine_text == "go") {
      choice = NaiveEngineChoice::Native;
    } else if (engine_text == "auto") {
      choice = NaiveEngineChoice::Auto;
    } else if (engine_text == "chrome") {
      choice = NaiveEngineChoice::Chrome;
    } else {
      return err(fmt::format("{}: unknown engine '{}'; valid values: auto, native, go, chrome", label, engine_text));
    }
  }
  const bool compat = naive_compat_build();
  const bool engine_native = choice == NaiveEngineChoice::Native;
  // The checks that only concern the Cronet engine are made where the
  // engine word selects it.
  const bool chrome = !compat && !engine_native;
  NaiveEngineResolution resolution = resolve_naive_engine(label, choice);
  if (chrome && xhttp) {
    return err(label + ": XHTTP requires engine=native because Cronet does not expose the nested byte stream");
  }

  if (const Node* quic = entry_value(entry, "quic"); is_boolean(quic) && *quic->as_bool()) {
    o.transport = NaiveTransport::H3;
  } else {
    const Node* t = entry_value(entry, "transport");
    auto transport = parse_naive_transport(label, "transport", is_text(t) ? std::string_view(t->text()) : "tcp");
    if (!transport) return err(transport.error());
    o.transport = *transport;
  }

  o.udp_mode = NaiveUdpMode::Disabled;
  if (const Node* udp = entry_value(entry, "udp"); is_boolean(udp) && *udp->as_bool()) {
    const Node* mode = entry_value(entry, "udp-mode");
    const std::string word = is_text(mode) ? mode->text() : "uot";
    if (word == "uot") {
      o.udp_mode = NaiveUdpMode::Uot;
    } else if (word == "auto") {
      o.udp_mode = NaiveUdpMode::Auto;
    } else if (word == "connect-udp") {
      return err(label + ": udp-mode=connect-udp is no longer supported; use uot or auto");
    } else {
      return err(fmt::format("{}: unknown udp-mode '{}'; valid values: uot, auto", label, word));
    }
  }

  if (auto fp = client_fingerprint_text(entry)) {
    if (chrome && *fp != "chrome") return err(label + ": engine=chrome cannot apply a non-Chrome client-fingerprint");
    o.client_fingerprint = std::move(*fp);
  }
  // TLS is always on; an empty `sni` is kept as written.
  auto tls = read_tls_settings(
      entry, o.server,
      {.label = label, .tls_key = false, .alpn = true, .fingerprint = TlsKeyRules::Fingerprint::CertificatePin,
       .refuse_client_certificate = &refuse_naive_client_certificate,
       .server_name_text = TlsKeyRules::ServerNameText::AsWritten, .alpn_syntax = TlsKeyRules::AlpnSyntax::List});
  if (!tls) return err(tls.error());
  transport::TlsConfig& keys = tls->config;
  if (tls->server_name_given) o.sni = std::move(keys.sni);
  o.skip_cert_verify = keys.skip_cert_verify;
  o.certificate_pin = keys.pin;
  if (xhttp && !keys.alpn.empty() && !(keys.alpn.size() == 1 && keys.alpn.front() == "h2")) {
    return err(label + ": XHTTP supports HTTP/2 only; set `alpn: [h2]`");
  }
  o.alpn = std::move(keys.alpn);
  auto headers = parse_naive_headers(label, entry);
  if (!headers) return err(headers.error());
  o.headers = std::move(*headers);
  auto padding = parse_naive_padding(label, entry);
  if (!padding) return err(padding.error());
  o.padding = *padding;
  auto reality = parse_naive_reality_opts(label, entry);
  if (!reality) return err(reality.error());
  o.reality = std::move(*reality);
  auto ech = read_ech_opts(label, entry, /*requires_config=*/true);
  if (!ech) return err(ech.error());
  o.ech_config = std::move(*ech);

  if (o.reality && o.ech_config) return err(label + ": reality-opts and ech-opts cannot be enabled together");
  if (xhttp && o.reality) {
    return err(label + ": XHTTP requires certificate TLS; REALITY cannot be used on the CDN-facing listener");
  }
  if (xhttp && o.ech_config) return err(label + ": XHTTP with inline ECH is not implemented");
  if (o.reality && engine_native && !o.client_fingerprint) {
    return err(label + ": REALITY requires client-fingerprint or engine=chrome");
  }

  auto max_connections = parse_naive_usize(label, entry, "max-connections");
  if (!max_connections) return err(max_connections.error());
  auto insecure_concurrency = parse_naive_usize(label, entry, "chrome-insecure-concurrency");
  if (!insecure_concurrency) return err(insecure_concurrency.error());
  auto min_streams = parse_naive_usize(label, entry, "min-streams");
  if (!min_streams) return err(min_streams.error());
  auto max_streams = parse_naive_usize(label, entry, "max-streams");
  if (!max_streams) return err(max_streams.error());
  o.max_connections = 8;
  if (max_connections->value_or(0) != 0) {
    o.max_connections = **max_connections;
  } else if (insecure_concurrency->value_or(0) != 0) {
    o.max_connections = **insecure_concurrency;
  }
  o.min_streams = min_streams->value_or(0) != 0 ? **min_streams : 5;
  if (max_streams->value_or(0) != 0) {
    if (**max_streams < o.min_streams) {
      return err(fmt::format("{}: min-streams ({}) exceeds max-streams ({})", label, o.min_streams, **max_streams));
    }
    o.max_streams = **max_streams;
  }

  if (const Node* w = entry_value(entry, "h2-receive-window")) {
    if (!is_uint(w)) return err(label + ": h2-receive-window must be an integer");
    if (w->int_overflow() || w->int_magnitude() > 4294967295ull) return err(label + ": h2-receive-window exceeds 4294967295");
    o.h2_receive_window = static_cast<std::uint32_t>(w->int_magnitude());
  }

  auto prefer = parse_naive_optional_transport(label, entry, "prefer-transport");
  if (!prefer) return err(prefer.error());
  auto prefer_tcp = parse_naive_optional_transport(label, entry, "prefer-transport-tcp");
  if (!prefer_tcp) return err(prefer_tcp.error());
  o.prefer_transport_tcp = *prefer_tcp ? *prefer_tcp : *prefer;
  o.prefer_transport_udp = *prefer;
  if (const Node* udp_pref = entry_value(entry, "prefer-transport-udp")) {
    if (!udp_pref->is_string()) return err(label + ": 'prefer-transport-udp' must be a string");
    if (udp_pref->text() != "inherit") {
      auto t = parse_naive_transport(label, "prefer-transport-udp", udp_pref->text());
      if (!t) return err(t.error());
      o.prefer_transport_udp = *t;
    }
  }
  const bool native = engine_native;
  // In the build without Cronet, an entry written for it keeps its
  // `transport: auto`: the native client runs it over HTTP/2, the fallback
  // the engine warning announces.
  if (compat && choice != NaiveEngineChoice::Native && o.transport == NaiveTransport::Auto) {
    o.transport = NaiveTransport::H2;
  }
  if (native && (o.transport != NaiveTransport::H2 || o.prefer_transport_tcp == NaiveTransport::H3 ||
                 o.prefer_transport_udp == NaiveTransport::H3)) {
    return err(label + ": QUIC/H3 transport requires engine=chrome");
  }

  if (const Node* cc = entry_value(entry, "chrome-quic-congestion-control")) {
    if (!cc->is_string() || cc->text().empty()) {
      return err(label + ": chrome-quic-congestion-control must be a non-empty string");
    }
    if (native) return err(label + ": chrome-quic-congestion-control requires engine=chrome");
    o.chrome_quic_congestion_control = cc->text();
  }

  static constexpr std::array<std::string_view, 5> kNotImplemented = {
      "naive-dns-cache-ttl", "chrome-socket-fd-mode", "head-start-ms", "dial-budget-ms", "failure-threshold"};
  for (const std::string_view key : kNotImplemented) {
    if (entry_value(entry, key)) return err(fmt::format("{}: '{}' is not implemented", label, key));
  }

  if (xhttp) {
    auto x = parse_xhttp_config(label, o.sni.value_or(o.server), entry, false);
    if (!x) return err(x.error());
    o.xhttp = std::move(*x);
  }

  o.engine = resolution.engine;
  o.engine_choice = choice;

  auto adapter = NaiveAdapter::create(std::move(o));
  if (!adapter) return err(adapter.error());
  return std::shared_ptr<ProxyAdapter>(std::move(*adapter));
}

}  // namespace

void register_naive_proxy_type(ProxyTypeRegistry& registry) {
  registry.add({"naive", AdapterType::Naive, {.udp = true, .udp_over_stream = true}, &parse_naive});
}

}  // namespace quarn::config
