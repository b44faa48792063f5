#include "config/proxy_options.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/log.h"
#include "common/percent.h"
#include "common/text.h"
#include "config/build_tuning.h"
#include "transport/http_upgrade.h"
#include "transport/ws_layer.h"

namespace quarn::config {
namespace {

using yaml::Node;


bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

bool valid_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

// An unsigned decimal with one optional leading '+'.
template <class T>
std::optional<T> parse_unsigned(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  T v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

int hex_value(char c) { return hex_digit_value(c); }

}  // namespace

// ---- Key reading -------------------------------------------------------------

const yaml::Node* entry_value(const ProxyEntry& entry, std::string_view key) {
  auto it = entry.find(std::string(key));
  return it == entry.end() ? nullptr : &it->second;
}

bool is_text(const yaml::Node* n) noexcept { return n && n->is_string(); }
bool is_text_untagged(const yaml::Node* n) noexcept { return is_text(n) && !n->has_tag(); }
bool is_uint(const yaml::Node* n) noexcept { return n && n->is_int() && !n->int_negative(); }
bool is_boolean(const yaml::Node* n) noexcept { return n && n->is_bool(); }

ParseResult<std::uint16_t> required_port(const ProxyEntry& entry, std::string_view label) {
  const Node* n = entry_value(entry, "port");
  if (!is_uint(n)) return err(fmt::format("{}: missing port", label));
  if (n->int_overflow() || n->int_magnitude() > 65535) {
    return err(fmt::format("{}: port {} exceeds 65535", label, n->canonical_text()));
  }
  if (n->int_magnitude() == 0) return err(fmt::format("{}: port must be non-zero", label));
  return static_cast<std::uint16_t>(n->int_magnitude());
}

std::optional<ProxyEntry> proxy_entry_from_node(const yaml::Node& node) {
  if (!node.is_mapping()) return std::nullopt;
  ProxyEntry out;
  for (const auto& e : node.entries()) {
    if (!e.key.is_string()) continue;
    out.insert_or_assign(e.key.text(), e.value);
  }
  return out;
}

void normalize_vless_mux_aliases(yaml::Node& proxies) {
  if (!proxies.is_sequence()) return;
  for (Node& item : proxies.items()) {
    if (!item.is_mapping()) continue;
    const Node* type = nullptr;
    for (const auto& e : item.entries()) {
      if (e.key.is_string() && e.key.text() == "type") type = &e.value;
    }
    if (!type || !type->is_string() || type->text().size() != 5 || ascii_lower(type->text()) != "vless") continue;
    std::optional<Node> kept;
    for (const auto& e : item.entries()) {
      if (e.key.is_string() && (e.key.text() == "smux" || e.key.text() == "mux")) kept = e.value;
    }
    if (!kept) continue;
    auto& entries = item.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].key.is_string() && entries[i].key.text() == "smux") {
        if (i + 1 != entries.size()) entries[i] = std::move(entries.back());
        entries.pop_back();
        break;
      }
    }
    bool set = false;
    for (auto& e : entries) {
      if (e.key.is_string() && e.key.text() == "mux") {
        e.value = *kept;
        set = true;
        break;
      }
    }
    if (!set) item.append(Node::string("mux"), std::move(*kept));
  }
}

// ---- WebSocket ---------------------------------------------------------------

ParseResult<WsSettings> read_ws_settings(std::string_view label, std::string_view server, const ProxyEntry& entry) {
  WsSettings ws;
  ws.host = std::string(server);
  const Node* opts = entry_value(entry, "ws-opts");
  if (!opts || !opts->is_mapping()) return ws;
  if (const Node* p = opts->find("path"); is_text(p)) ws.path = p->text();
  if (const Node* h = opts->find("headers"); h && h->is_mapping()) {
    for (const auto& e : h->entries()) {
      if (!e.key.is_string()) return err(fmt::format("{}: WebSocket header names must be strings", label));
      if (!e.value.is_string()) {
        return err(fmt::format("{}: WebSocket header '{}' value must be a string", label, e.key.text()));
      }
      if (ascii_lower(e.key.text()) == "host") {
        ws.host = e.value.text();
      } else {
        ws.headers.emplace_back(e.key.text(), e.value.text());
      }
    }
  }
  if (const Node* u = opts->find("v2ray-http-upgrade"); is_boolean(u) && *u->as_bool()) {
    ws.http_upgrade = true;
    return ws;
  }
  if (const Node* m = opts->find("max-early-data"); is_uint(m)) {
    const bool big = m->int_overflow() || m->int_magnitude() > kMaxWsEarlyData;
    if (big) {
      log::emit(log::Level::Warn, kProxyParserTarget, "WebSocket max-early-data is capped to the 2048-byte limit",
                {log::field("proxy", label), log::field("configured", m->canonical_text()),
                 log::field("effective", kMaxWsEarlyData)});
      ws.max_early_data = kMaxWsEarlyData;
    } else {
      ws.max_early_data = static_cast<std::size_t>(m->int_magnitude());
    }
  }
  if (const Node* h = opts->find("early-data-header-name"); is_text(h)) ws.early_data_header = h->text();
  return ws;
}

ParseResult<void> push_ws_or_http_upgrade_layer(std::string_view label, std::string_view server,
                                                const ProxyEntry& entry, transport::TransportChain& chain) {
  auto ws = read_ws_settings(label, server, entry);
  if (!ws) return unexpected(std::move(ws).error());
  if (ws->http_upgrade) {
    auto layer = transport::HttpUpgradeLayer::create(
        {.path = ws->path, .extra_headers = ws->headers, .host_header = ws->host});
    if (!layer) return err(fmt::format("{}: {}", label, layer.error()));
    chain.push(std::move(*layer));
    return {};
  }
  transport::WsConfig config;
  config.path = std::move(ws->path);
  config.extra_headers = std::move(ws->headers);
  config.host_header = std::move(ws->host);
  config.early_data_header_name = std::move(ws->early_data_header);
  config.max_early_data = ws->max_early_data;
  auto layer = transport::WsLayer::create(std::move(config));
  if (!layer) return err(fmt::format("{}: {}", label, layer.error().to_string()));
  chain.push(std::move(*layer));
  return {};
}

H2Settings read_h2_settings(const ProxyEntry& entry, std::string_view server) {
  H2Settings h2;
  h2.hosts.emplace_back(server);
  if (const Node* opts = entry_value(entry, "h2-opts"); opts && opts->is_mapping()) {
    if (const Node* p = opts->find("path"); is_text(p)) h2.path = p->text();
    if (const Node* h = opts->find("host"); h && h->is_sequence()) {
      h2.hosts.clear();
      for (const Node& n : h->items()) {
        if (n.is_string()) h2.hosts.push_back(n.text());
      }
    }
  }
  return h2;
}

std::string read_grpc_service_name(const ProxyEntry& entry) {
  if (const Node* opts = entry_value(entry, "grpc-opts"); opts && opts->is_mapping()) {
    if (const Node* s = opts->find("grpc-service-name"); is_text(s)) return s->text();
  }
  return "GunService";
}

// ---- HTTP layer --------------------------------------------------------------

ParseResult<std::shared_ptr<const HttpLayerSettings>> parse_v2ray_http_layer(std::string_view label,
                                                                             std::string_view server,
                                                                             const ProxyEntry& entry) {
  auto s = std::make_shared<HttpLayerSettings>();
  s->host = std::string(server);
  const Node* opts = entry_value(entry, "http-opts");
  if (opts && opts->is_mapping()) {
    if (const Node* m = opts->find("method"); is_text(m)) s->method = m->text();
    if (const Node* p = opts->find("path"); p && p->is_sequence()) {
      s->paths.clear();
      for (const auto& item : p->items()) {
        if (item.is_string()) s->paths.push_back(item.text());
      }
    }
    if (const Node* h = opts->find("headers"); h && h->is_mapping()) {
      for (const auto& e : h->entries()) {
        if (!e.key.is_string()) return err(fmt::format("{}: HTTP header names must be strings", label));
        if (!e.value.is_sequence()) {
          return err(fmt::format("{}: HTTP header '{}' must be a string sequence", label, e.key.text()));
        }
        std::vector<std::string> values;
        for (const auto& v : e.value.items()) {
          if (!v.is_string()) return err(fmt::format("{}: HTTP header '{}' values must be strings", label, e.key.text()));
          values.push_back(v.text());
        }
        s->headers.emplace_back(e.key.text(), std::move(values));
      }
    }
  }
  auto invalid = [&](std::string text) { return err(fmt::format("{}: invalid config: {}", label, text)); };
  if (s->method.empty() ||
      !std::all_of(s->method.begin(), s->method.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '-'; })) {
    return invalid("http transport method is invalid");
  }
  if (s->host.empty() || !visible_ascii(s->host)) return invalid("http transport host is invalid");
  if (s->paths.empty() || !std::all_of(s->paths.begin(), s->paths.end(), [](const std::string& p) {
        return !p.empty() && p.front() == '/' && visible_ascii(p);
      })) {
    return invalid("http transport paths must be non-empty absolute paths");
  }
  for (const auto& [name, values] : s->headers) {
    if (!is_http_token(name)) return invalid(fmt::format("http transport header name {} is invalid", quote_debug(name)));
    const bool bad = values.empty() || std::any_of(values.begin(), values.end(), [](const std::string& v) {
                       return v.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos;
                     });
    if (bad) return invalid(fmt::format("http transport header {} has invalid values", quote_debug(name)));
  }
  return std::shared_ptr<const HttpLayerSettings>(std::move(s));
}

// ---- XHTTP ---------------------------------------------------------------------

Result<XhttpRange, std::string> parse_xhttp_range_text(std::string_view text) {
  const std::string_view t = trim(text);
  const auto bad = [&] { return err(fmt::format("xhttp: invalid range `{}`", t)); };
  const auto dash = t.find('-');
  if (dash == std::string_view::npos) {
    auto v = parse_unsigned<std::uint32_t>(t);
    if (!v) return bad();
    return XhttpRange{*v, *v};
  }
  const std::string_view rest = t.substr(dash + 1);
  if (rest.find('-') != std::string_view::npos) return bad();
  auto lo = parse_unsigned<std::uint32_t>(trim(t.substr(0, dash)));
  auto hi = parse_unsigned<std::uint32_t>(trim(rest));
  if (!lo || !hi) return bad();
  if (*lo > *hi) return err(fmt::format("xhttp: range minimum {} exceeds maximum {}", *lo, *hi));
  return XhttpRange{*lo, *hi};
}

ParseResult<XhttpConfig> parse_xhttp_config(std::string_view label, std::string_view host, const ProxyEntry& entry,
                                            bool uses_reality) {
  XhttpConfig c;
  c.host = std::string(host);
  const Node* opts = entry_value(entry, "xhttp-opts");
  auto finish_mode = [&] {
    if (c.mode == XhttpMode::Auto && uses_reality) c.mode = XhttpMode::StreamOne;
  };
  if (!opts) {
    if (c.host.empty()) return err(fmt::format("{}: xhttp-opts.host must not be empty", label));
    finish_mode();
    return c;
  }
  if (!opts->is_mapping()) return err(fmt::format("{}: xhttp-opts must be a mapping", label));
  static constexpr std::array<std::string_view, 8> kKeys = {
      "path", "host", "mode", "headers", "no-grpc-header", "x-padding-bytes", "sc-max-each-post-bytes",
      "sc-min-posts-interval-ms"};
  for (const auto& e : opts->entries()) {
    if (!e.key.is_string()) return err(fmt::format("{}: xhttp-opts keys must be strings", label));
    if (std::find(kKeys.begin(), kKeys.end(), e.key.text()) == kKeys.end()) {
      return err(fmt::format("{}: xhttp-opts.{} is not supported by the HTTP/2 client", label, e.key.text()));
    }
  }
  if (const Node* h = opts->find("host")) {
    if (!h->is_string()) return err(fmt::format("{}: xhttp-opts.{} must be a string", label, "host"));
    c.host = h->text();
  }
  if (c.host.empty()) return err(fmt::format("{}: xhttp-opts.host must not be empty", label));
  if (const Node* p = opts->find("path")) {
    if (!p->is_string()) return err(fmt::format("{}: xhttp-opts.{} must be a string", label, "path"));
    c.path = p->text();
  }
  if (const Node* m = opts->find("mode")) {
    if (!m->is_string()) return err(fmt::format("{}: xhttp-opts.{} must be a string", label, "mode"));
    const std::string& w = m->text();
    if (w == "auto") c.mode = XhttpMode::Auto;
    else if (w == "packet-up") c.mode = XhttpMode::PacketUp;
    else if (w == "stream-up") c.mode = XhttpMode::StreamUp;
    else if (w == "stream-one") c.mode = XhttpMode::StreamOne;
    else return err(fmt::format("{}: invalid config: xhttp: unsupported mode `{}`", label, w));
  }
  finish_mode();
  if (const Node* g = opts->find("no-grpc-header")) {
    if (!g->is_bool()) return err(fmt::format("{}: xhttp-opts.no-grpc-header must be a boolean", label));
    c.no_grpc_header = *g->as_bool();
  }
  if (const Node* h = opts->find("headers")) {
    if (!h->is_mapping()) return err(fmt::format("{}: xhttp-opts.headers must be a mapping", label));
    for (const auto& e : h->entries()) {
      if (!e.key.is_string()) return err(fmt::format("{}: xhttp header names must be strings", label));
      if (!e.value.is_string()) return err(fmt::format("{}: xhttp header values must be strings", label));
      if (!is_http_token(e.key.text())) return err(fmt::format("{}: invalid xhttp header name: invalid HTTP header name", label));
      if (!valid_header_value(e.value.text())) {
        return err(fmt::format("{}: invalid xhttp header value: failed to parse header value", label));
      }
      std::string name = ascii_lower(e.key.text());
      auto it = std::find_if(c.headers.begin(), c.headers.end(), [&](const auto& p) { return p.first == name; });
      if (it != c.headers.end()) {
        it->second = e.value.text();
      } else {
        c.headers.emplace_back(std::move(name), e.value.text());
      }
    }
  }
  const std::pair<std::string_view, XhttpRange*> ranges[] = {{"x-padding-bytes", &c.padding},
                                                             {"sc-max-each-post-bytes", &c.upload_size},
                                                             {"sc-min-posts-interval-ms", &c.upload_interval_ms}};
  for (const auto& [key, slot] : ranges) {
    const Node* v = opts->find(key);
    if (!v) continue;
    std::string text;
    if (is_uint(v)) {
      if (v->int_overflow() || v->int_magnitude() > 0xFFFFFFFFull) {
        return err(fmt::format("{}: xhttp-opts.{} exceeds u32", label, key));
      }
      text = std::to_string(v->int_magnitude());
    } else if (v->is_string()) {
      text = v->text();
    } else {
      return err(fmt::format("{}: xhttp-opts.{} must be an integer or range string", label, key));
    }
    auto r = parse_xhttp_range_text(text);
    if (!r) return err(fmt::format("{}: xhttp-opts.{}: invalid config: {}", label, key, r.error()));
    *slot = *r;
  }
  return c;
}

// ---- TLS keys ----------------------------------------------------------------------

namespace {

ParseResult<std::vector<std::string>> read_alpn_key(const ProxyEntry& entry, const TlsKeyRules& rules) {
  using Syntax = TlsKeyRules::AlpnSyntax;
  std::vector<std::string> out;
  const Node* a = entry_value(entry, "alpn");
  if (!a) return out;
  if (rules.alpn_syntax == Syntax::Lenient) {
    if (a->is_sequence()) {
      for (const auto& item : a->items()) {
        if (item.is_string()) out.push_back(item.text());
      }
    }
    return out;
  }
  if (rules.alpn_syntax == Syntax::StringOrList && is_text(a)) {
    if (a->text().empty()) return err(fmt::format("{}: alpn must not contain an empty value", rules.label));
    out.push_back(a->text());
    return out;
  }
  if (!a->is_sequence()) {
    if (rules.alpn_syntax == Syntax::List) return err(fmt::format("{}: alpn must be a string list", rules.label));
    return err(fmt::format("{}: alpn must be a string or string list", rules.label));
  }
  for (const Node& item : a->items()) {
    if (!item.is_string() || item.text().empty()) {
      return err(fmt::format("{}: alpn entries must be non-empty strings", rules.label));
    }
    out.push_back(item.text());
  }
  return out;
}

}  // namespace

ParseResult<TlsKeys> read_tls_settings(const ProxyEntry& entry, std::string_view server, const TlsKeyRules& rules) {
  const std::string_view label = rules.label;
  auto read_bool = [&](std::string_view key) -> ParseResult<bool> {
    const Node* v = entry_value(entry, key);
    if (!rules.strict) return is_boolean(v) && *v->as_bool();
    if (!v || v->is_null()) return false;
    if (!v->is_bool()) return err(fmt::format("{}: '{}' must be a boolean", label, key));
    return *v->as_bool();
  };
  TlsKeys out;
  if (rules.tls_key) {
    auto t = read_bool("tls");
    if (!t) return err(t.error());
    out.enabled = *t;
  }
  auto skip = read_bool("skip-cert-verify");
  if (!skip) return err(skip.error());

  transport::TlsConfig& cfg = out.config;
  cfg.sni = std::string(server);
  if (!rules.server_name_key.empty()) {
    const Node* s = entry_value(entry, rules.server_name_key);
    if (rules.strict) {
      if (s && !s->is_null()) {
        if (!is_text_untagged(s)) return err(fmt::format("{}: '{}' must be a string", label, rules.server_name_key));
        if (trim(s->text()).empty()) return err(fmt::format("{}: '{}' must not be empty", label, rules.server_name_key));
        cfg.sni = s->text();
        out.server_name_given = true;
      }
    } else if (is_text(s)) {
      using Text = TlsKeyRules::ServerNameText;
      const std::string_view name =
          rules.server_name_text == Text::Trimmed ? trim(std::string_view(s->text())) : std::string_view(s->text());
      if (!name.empty() || rules.server_name_text == Text::AsWritten) {
        cfg.sni = std::string(name);
        out.server_name_given = true;
      }
    }
  }
  cfg.skip_cert_verify = *skip;

  switch (rules.fingerprint) {
    case TlsKeyRules::Fingerprint::Ignored: break;
    case TlsKeyRules::Fingerprint::CertificatePin: {
      auto pin = parse_certificate_fingerprint(label, entry_value(entry, "fingerprint"));
      if (!pin) return err(pin.error());
      if (*pin && !out.enabled) return err(fmt::format("{}: 'fingerprint' requires tls: true", label));
      cfg.pin = *pin;
      break;
    }
    case TlsKeyRules::Fingerprint::Browser:
    case TlsKeyRules::Fingerprint::Client:
      if (entry_value(entry, "client-fingerprint")) {
        cfg.fingerprint = client_fingerprint_text(entry);
      } else if (rules.fingerprint == TlsKeyRules::Fingerprint::Browser) {
        cfg.fingerprint = client_fingerprint_text(entry, "fingerprint");
      }
      // An empty fingerprint asks for none.
      if (cfg.fingerprint && cfg.fingerprint->empty()) cfg.fingerprint.reset();
      break;
  }

  if (rules.refuse_client_certificate) {
    for (std::string_view key : {"certificate", "private-key"}) {
      if (entry_value(entry, key)) return err(rules.refuse_client_certificate(label, key));
    }
  }
  if (rules.alpn) {
    auto alpn = read_alpn_key(entry, rules);
    if (!alpn) return err(alpn.error());
    cfg.alpn = alpn->empty() ? rules.default_alpn : std::move(*alpn);
  }
  if (rules.ech) {
    auto ech = read_ech_opts(label, entry);
    if (!ech) return err(ech.error());
    cfg.ech = std::move(*ech);
  }
  if (rules.reality) {
    auto reality = parse_reality_opts(label, entry);
    if (!reality) return err(reality.error());
    cfg.reality = std::move(*reality);
  }
  return out;
}

ParseResult<std::optional<transport::TlsConfig>> read_tls_keys(const ProxyEntry& entry, std::string_view server,
                                                               const TlsKeyRules& rules) {
  using Out = std::optional<transport::TlsConfig>;
  auto keys = read_tls_settings(entry, server, rules);
  if (!keys) return err(keys.error());
  if (!keys->enabled) return Out{};
  return Out(std::move(keys->config));
}

ParseResult<std::optional<std::vector<std::uint8_t>>> read_ech_opts(std::string_view label, const ProxyEntry& entry,
                                                                    bool requires_config) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  const Node* e = entry_value(entry, "ech-opts");
  if (!e || !e->is_mapping()) return Out{};
  const Node* enable = e->find("enable");
  if (!is_boolean(enable) || !*enable->as_bool()) return Out{};
  const Node* config = e->find("config");
  if (!is_text(config)) {
    if (!requires_config) return Out{};
    return err(fmt::format("{}: ech-opts.enable=true requires config after DNS ECH resolution", label));
  }
  auto bytes = decode_base64_strict(config->text());
  if (!bytes) return err(fmt::format("{}: ech-opts.config base64 decode: {}", label, bytes.error()));
  return Out(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

// ---- Certificate pin -------------------------------------------------------------

std::optional<std::string> client_fingerprint_text(const ProxyEntry& entry, std::string_view key) {
  const Node* v = entry_value(entry, key);
  if (!v) return std::nullopt;
  if (is_text(v)) return v->text();
  const Node* name = entry_value(entry, "name");
  log::warn(kProxyParserTarget, "proxies.{}.{} is {}, not a string; no client fingerprint is used (quote it to name one)",
            log::escape(is_text(name) ? name->text() : std::string("?")), key, log::escape(yaml::describe(*v)));
  return std::nullopt;
}

ParseResult<std::optional<CertificatePin>> parse_certificate_fingerprint(std::string_view label,
                                                                         const yaml::Node* value) {
  if (!value) return std::optional<CertificatePin>{};
  if (!value->is_string()) return err(fmt::format("{}: fingerprint must be a string", label));
  std::string_view t = trim(value->text());
  if (t.empty()) return std::optional<CertificatePin>{};
  if (const auto eq = t.rfind('='); eq != std::string_view::npos) t = trim(t.substr(eq + 1));
  std::string hex;
  for (char c : t) {
    if (c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') continue;
    hex.push_back(c);
  }
  if (hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) { return hex_value(c) >= 0; })) {
    CertificatePin pin{};
    for (std::size_t i = 0; i < 32; ++i) {
      pin[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
    }
    return std::optional<CertificatePin>(pin);
  }
  static constexpr std::array<std::string_view, 10> kBrowsers = {
      "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"};
  const std::string lowered = ascii_lower(t);
  if (std::find(kBrowsers.begin(), kBrowsers.end(), lowered) != kBrowsers.end()) {
    return err(fmt::format(
        "{}: fingerprint is a SHA-256 certificate pin; use client-fingerprint for a browser ClientHello", label));
  }
  return err(fmt::format("{}: fingerprint must be a SHA-256 hex digest", label));
}

// ---- REALITY ---------------------------------------------------------------------

namespace {

// Percent-encodes bytes outside the allowed set.
void percent_encode(std::string& out, std::string_view in, bool (*encode)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (encode(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

bool path_encode(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}
bool query_encode(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool form_encode(unsigned char c) {
  return !(std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_');
}

std::string form_encode_text(std::string_view s) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out.push_back('+');
    } else if (form_encode(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path as a URL parser with a special scheme normalises it.
std::string normalize_path(std::string_view raw) {
  std::vector<std::string> segs;
  std::size_t start = 1;  // raw begins with '/'
  for (;;) {
    std::size_t end = start;
    while (end < raw.size() && raw[end] != '/' && raw[end] != '\\') ++end;
    const std::string_view seg = raw.substr(start, end - start);
    const bool at_end = end >= raw.size();
    if (double_dot(seg)) {
      if (!segs.empty()) segs.pop_back();
      if (at_end) segs.emplace_back();
    } else if (single_dot(seg)) {
      if (at_end) segs.emplace_back();
    } else {
      std::string enc;
      percent_encode(enc, seg, path_encode);
      segs.push_back(std::move(enc));
    }
    if (at_end) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segs) {
    out.push_back('/');
    out += s;
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

ParseResult<SpiderSettings> parse_reality_spider(std::string_view label, const yaml::Node& reality) {
  SpiderSettings out;
  std::string text = "/";
  if (reality.is_mapping()) {
    if (const Node* s = reality.find("spider-x"); is_text(s)) text = s->text();
  }
  if (text.empty() || text.front() != '/') return err(fmt::format("{}: reality-opts.spider-x must start with '/'", label));
  // The URL parser drops tabs and newlines anywhere and trims C0 and spaces
  // at the end.
  std::string cleaned;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  while (!cleaned.empty() && static_cast<unsigned char>(cleaned.back()) <= 0x20) cleaned.pop_back();
  std::string_view rest = cleaned;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::optional<std::string> query;
  std::string_view path = rest;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    std::string enc;
    percent_encode(enc, rest.substr(q + 1), query_encode);
    query = std::move(enc);
  }
  out.path = normalize_path(path.empty() ? std::string_view("/") : path);
  static constexpr std::array<std::string_view, 5> kKeys = {"p", "c", "t", "i", "r"};
  std::vector<std::pair<std::string, std::string>> pairs;
  if (query) {
    std::string_view q = *query;
    while (!q.empty()) {
      const auto amp = q.find('&');
      const std::string_view piece = q.substr(0, amp);
      if (!piece.empty()) {
        const auto eq = piece.find('=');
        pairs.emplace_back(form_decode(piece.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == kKeys[k]; });
    if (it == pairs.end()) continue;
    const std::string& value = it->second;
    const auto bad = [&] {
      return err(fmt::format("{}: invalid REALITY spider range {}={}", label, kKeys[k], value));
    };
    const auto dash = value.find('-');
    std::optional<std::uint64_t> lo, hi;
    if (dash == std::string::npos) {
      lo = hi = parse_unsigned<std::uint64_t>(value);
    } else {
      if (value.find('-', dash + 1) != std::string::npos) return bad();
      lo = parse_unsigned<std::uint64_t>(std::string_view(value).substr(0, dash));
      hi = parse_unsigned<std::uint64_t>(std::string_view(value).substr(dash + 1));
    }
    if (!lo || !hi) return bad();
    if (*hi < *lo) return err(fmt::format("{}: REALITY spider range {}={} is inverted", label, kKeys[k], value));
    out.ranges[2 * k] = *lo;
    out.ranges[2 * k + 1] = *hi;
  }
  std::erase_if(pairs, [](const auto& p) {
    return std::find(kKeys.begin(), kKeys.end(), p.first) != kKeys.end();
  });
  if (!pairs.empty()) {
    out.path.push_back('?');
    bool first = true;
    for (const auto& [n, v] : pairs) {
      if (!first) out.path.push_back('&');
      first = false;
      out.path += form_encode_text(n);
      out.path.push_back('=');
      out.path += form_encode_text(v);
    }
  }
  return out;
}

ParseResult<transport::RealityEngine> parse_reality_engine(std::string_view label, const yaml::Node& reality) {
  const Node* e = reality.is_mapping() ? reality.find("engine") : nullptr;
  if (!e) return transport::RealityEngine::Boring;
  if (!e->is_string()) return err(fmt::format("{}: reality-opts.engine must be a string", label));
  if (e->text() == "native") return transport::RealityEngine::Native;
  if (e->text() == "boring") return transport::RealityEngine::Boring;
  return err(fmt::format("{}: reality-opts unknown engine '{}'; valid values: native, boring", label, e->text()));
}

ParseResult<std::uint32_t> parse_reality_client_version(std::string_view label, const yaml::Node& reality) {
  const Node* v = reality.is_mapping() ? reality.find("client-version") : nullptr;
  if (!v) return std::uint32_t{26u + 256u * 7u + 65536u * 28u};
  if (!v->is_string()) return err(fmt::format("{}: reality-opts.client-version must be a string", label));
  const std::string& t = v->text();
  std::vector<std::string_view> parts;
  std::size_t s = 0;
  for (;;) {
    const auto dot = t.find('.', s);
    parts.push_back(std::string_view(t).substr(s, dot == std::string::npos ? std::string::npos : dot - s));
    if (dot == std::string::npos) break;
    s = dot + 1;
  }
  if (parts.size() != 3) return err(fmt::format("{}: reality-opts.client-version must be X.Y.Z", label));
  std::uint32_t out = 0, scale = 1;
  for (auto p : parts) {
    auto n = parse_unsigned<std::uint32_t>(p);
    if (!n || *n > 255) return err(fmt::format("{}: invalid reality-opts.client-version '{}'", label, t));
    out += *n * scale;
    scale *= 256;
  }
  return out;
}

ParseResult<std::optional<std::vector<std::uint8_t>>> parse_reality_mldsa65_verify(std::string_view label,
                                                                                   const yaml::Node& reality) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  if (!reality.is_mapping()) return Out{};
  const Node* a = reality.find("mldsa65-verify");
  const Node* b = reality.find("mldsa65Verify");
  if (a && b) return err(fmt::format("{}: set only one of reality-opts.mldsa65-verify or mldsa65Verify", label));
  const Node* v = a ? a : b;
  if (!v) return Out{};
  if (!v->is_string()) return err(fmt::format("{}: reality-opts.mldsa65-verify must be a base64 string", label));
  if (v->text().empty()) return Out{};
  auto bytes = decode_base64_url_nopad(v->text());
  if (!bytes) return err(fmt::format("{}: invalid REALITY ML-DSA-65 public key", label));
  if (bytes->size() != 1952) {
    return err(fmt::format("{}: invalid REALITY ML-DSA-65 public key length {}; expected 1952 bytes", label,
                           bytes->size()));
  }
  return Out(std::move(*bytes));
}

ParseResult<std::array<std::uint8_t, 8>> parse_reality_short_id(std::string_view label, std::string_view text) {
  std::array<std::uint8_t, 8> id{};
  if (text.size() % 2 != 0 || text.size() > 16) return err(fmt::format("{}: invalid REALITY short ID", label));
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return err(fmt::format("{}: invalid REALITY short ID", label));
    id[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

ParseResult<void> read_reality_handshake_keys(std::string_view label, const yaml::Node& reality,
                                              transport::RealityConfig& cfg) {
  auto spider = parse_reality_spider(label, reality);
  if (!spider) return err(spider.error());
  cfg.spider_x = spider->path;
  for (std::size_t k = 0; k < 5; ++k) {
    const std::uint64_t lo = spider->ranges[2 * k], hi = spider->ranges[2 * k + 1];
    // The transport record holds signed 64-bit bounds.
    if (hi > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      static constexpr std::array<std::string_view, 5> kKeys = {"p", "c", "t", "i", "r"};
      return err(fmt::format("{}: invalid REALITY spider range {}={}-{}", label, kKeys[k], lo, hi));
    }
    cfg.spider_ranges[k] = transport::SpiderRange{static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)};
  }
  // The spider runs against whatever server the entry names, and entries may
  // come from a remote provider: its worker count, request count, pause and
  // return delay are bounded here rather than trusted.
  static constexpr std::array<std::pair<std::size_t, std::int64_t>, 4> kCaps = {
      std::pair<std::size_t, std::int64_t>{1, 8}, {2, 64}, {3, 60'000}, {4, 10'000}};
  static constexpr std::array<std::string_view, 5> kRangeKeys = {"p", "c", "t", "i", "r"};
  for (const auto& [k, cap] : kCaps) {
    transport::SpiderRange& range = cfg.spider_ranges[k];
    if (range.max <= cap) continue;
    log::warn(kConfigTarget, "{}: REALITY spider range {}={}-{} capped at {}", label, kRangeKeys[k], range.min,
              range.max, cap);
    range.min = std::min(range.min, cap);
    range.max = cap;
  }
  auto engine = parse_reality_engine(label, reality);
  if (!engine) return err(engine.error());
  cfg.engine = *engine;
  auto version = parse_reality_client_version(label, reality);
  if (!version) return err(version.error());
  cfg.client_version = *version;
  return {};
}

ParseResult<std::optional<transport::RealityConfig>> parse_reality_opts(std::string_view label,
                                                                        const ProxyEntry& entry) {
  using Out = std::optional<transport::RealityConfig>;
  const Node* r = entry_value(entry, "reality-opts");
  if (!r) return Out{};
  transport::RealityConfig cfg;
  const Node* pk = r->is_mapping() ? r->find("public-key") : nullptr;
  if (!is_text(pk)) return err(fmt::format("{}: reality-opts.public-key is required", label));
  auto key = decode_base64_url_nopad(pk->text());
  if (!key || key->size() != 32) return err(fmt::format("{}: invalid REALITY public key", label));
  std::copy(key->begin(), key->end(), cfg.public_key.begin());
  if (const Node* sid = r->find("short-id")) {
    if (!sid->is_string()) return err(fmt::format("{}: reality-opts.short-id must be a hex string", label));
    auto short_id = parse_reality_short_id(label, sid->text());
    if (!short_id) return err(short_id.error());
    cfg.short_id = *short_id;
  }
  cfg.support_x25519mlkem768 = true;
  if (const Node* x = r->find("support-x25519mlkem768"); is_boolean(x)) cfg.support_x25519mlkem768 = *x->as_bool();
  if (auto keys = read_reality_handshake_keys(label, *r, cfg); !keys) return err(keys.error());
  auto mldsa = parse_reality_mldsa65_verify(label, *r);
  if (!mldsa) return err(mldsa.error());
  cfg.mldsa65_verify = std::move(*mldsa);
  return Out(std::move(cfg));
}

}  // namespace quarn::config
