#include "config/proxy_parser.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "dns/cache.h"
#include "dns/resolver.h"
#include "proxy/direct.h"
#include "proxy/direct_dns.h"
#include "proxy/groups.h"
#include "proxy/http.h"
#include "proxy/socks5.h"
#include "proxy/trojan.h"

namespace quarn::config {
namespace {

using yaml::Node;
using AdapterResult = ParseResult<std::shared_ptr<ProxyAdapter>>;

Unexpected<std::string> err(std::string text) { return {std::move(text)}; }

std::optional<SocketAddr> parse_dns_entry(std::string_view text) {
  if (auto sa = SocketAddr::parse(text)) return sa;
  if (auto v4 = IpAddr::parse_v4(text)) return SocketAddr(*v4, 53);
  if (auto v6 = IpAddr::parse_v6(text)) return SocketAddr(*v6, 53);
  return std::nullopt;
}

}  // namespace

// ---- Direct ----------------------------------------------------------------------

AdapterResult parse_direct(const std::string& name, const ProxyEntry& entry) {
  const std::string label = fmt::format("direct[{}]", name);
  std::optional<Duration> timeout;
  if (const Node* t = entry_value(entry, "connect-timeout-ms")) {
    if (!is_uint(t)) return err(label + ": connect-timeout-ms must be a positive integer");
    if (t->int_overflow() || t->int_magnitude() < 100 || t->int_magnitude() > 120000) {
      return err(label + ": connect-timeout-ms must be between 100 and 120000");
    }
    timeout = std::chrono::milliseconds(t->int_magnitude());
  }
  std::shared_ptr<DirectResolver> resolver;
  if (const Node* d = entry_value(entry, "dns")) {
    std::vector<std::string> texts;
    if (d->has_tag() || !(d->is_string() || d->is_sequence())) {
      return err(label + ": dns must be a string or list of strings");
    }
    if (d->is_string()) {
      texts.push_back(d->text());
    } else {
      for (const auto& item : d->items()) {
        if (!item.is_string()) return err(label + ": dns entries must be strings");
        texts.push_back(item.text());
      }
      if (texts.empty()) return err(label + ": dns list is empty");
    }
    std::vector<SocketAddr> addrs;
    for (const auto& t : texts) {
      auto sa = parse_dns_entry(t);
      if (!sa) return err(fmt::format("{}: dns entry '{}' is not a valid IP or host:port", label, t));
      addrs.push_back(*sa);
    }
    const RuntimeTuning tuning = runtime_tuning();
    auto clients = dns::Resolver::build_clients(addrs);
    auto r = dns::Resolver::from_clients(std::move(clients), dns::DnsCache::new_with_algorithm(tuning.dns_cache_size, false));
    r->apply_runtime_tuning();
    resolver = direct_resolver_over(std::move(r), /*keep_alive=*/true);
  }
  return std::shared_ptr<ProxyAdapter>(std::make_shared<DirectAdapter>(std::nullopt, timeout, std::move(resolver)));
}

// ---- HTTP ------------------------------------------------------------------------

AdapterResult parse_http(const std::string& name, const ProxyEntry& entry) {
  const Node* server = entry_value(entry, "server");
  if (!is_text(server)) return err("http: missing server");
  auto port = required_port(entry, "http");
  if (!port) return err(port.error());
  auto read_bool = [&](std::string_view key) -> ParseResult<bool> {
    const Node* v = entry_value(entry, key);
    if (!v || v->is_null()) return false;
    if (!v->is_bool()) return err(fmt::format("http: '{}' must be a boolean", key));
    return *v->as_bool();
  };
  auto tls = read_bool("tls");
  if (!tls) return err(tls.error());
  auto skip = read_bool("skip-cert-verify");
  if (!skip) return err(skip.error());
  std::string sni = server->text();
  if (const Node* s = entry_value(entry, "sni"); s && !s->is_null()) {
    if (!is_text_untagged(s)) return err("http: 'sni' must be a string");
    if (trim(s->text()).empty()) return err("http: 'sni' must not be empty");
    sni = s->text();
  }
  auto pin = parse_certificate_fingerprint("http", entry_value(entry, "fingerprint"));
  if (!pin) return err(pin.error());
  if (*pin && !*tls) return err("http: 'fingerprint' requires tls: true");
  auto read_cred = [&](std::string_view key) -> ParseResult<std::optional<std::string>> {
    const Node* v = entry_value(entry, key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (v->has_tag()) return err(fmt::format("http: '{}' must be a string or numeric YAML scalar", key));
    if (v->is_string()) return std::optional<std::string>(v->text());
    if (v->is_int() || v->is_float()) return std::optional<std::string>(v->canonical_text());
    return err(fmt::format("http: '{}' must be a string or numeric YAML scalar", key));
  };
  auto user = read_cred("username");
  if (!user) return err(user.error());
  auto pass = read_cred("password");
  if (!pass) return err(pass.error());
  HttpHeaderList headers;
  if (const Node* h = entry_value(entry, "headers"); h && !h->is_null()) {
    if (h->has_tag() || !h->is_mapping()) return err("http: 'headers' must be a mapping");
    for (const auto& e : h->entries()) {
      if (!e.key.is_string()) return err("http: header names must be strings");
      if (!e.value.is_string()) return err(fmt::format("http: headers.{} must be a string", e.key.text()));
      headers.emplace_back(e.key.text(), e.value.text());
    }
  }
  if (user->has_value() != pass->has_value()) return err("http: both 'username' and 'password' must be set, or neither");
  std::optional<HttpProxyCredentials> creds;
  if (*user) creds = HttpProxyCredentials{**user, **pass};
  std::optional<transport::TlsConfig> tls_cfg;
  if (*tls) {
    transport::TlsConfig c;
    c.sni = sni;
    c.skip_cert_verify = *skip;
    c.pin = *pin;
    tls_cfg = std::move(c);
  }
  auto adapter = HttpAdapter::try_new(name, server->text(), *port, std::move(creds), std::move(tls_cfg),
                                      std::move(headers));
  if (!adapter) return err(adapter.error().to_string());
  return std::shared_ptr<ProxyAdapter>(std::move(*adapter));
}

// ---- SOCKS5 ----------------------------------------------------------------------

AdapterResult parse_socks5(const std::string& name, const ProxyEntry& entry) {
  const Node* server = entry_value(entry, "server");
  if (!is_text(server)) return err("socks5: missing server");
  auto port = required_port(entry, "socks5");
  if (!port) return err(port.error());
  auto lenient_bool = [&](std::string_view key) {
    const Node* v = entry_value(entry, key);
    return is_boolean(v) && *v->as_bool();
  };
  const bool tls = lenient_bool("tls");
  const bool skip = lenient_bool("skip-cert-verify");
  const Node* user = entry_value(entry, "username");
  const Node* pass = entry_value(entry, "password");
  const bool has_user = is_text(user), has_pass = is_text(pass);
  const bool udp = lenient_bool("udp");
  if (has_user != has_pass) return err("socks5: both 'username' and 'password' must be set, or neither");
  Socks5Adapter::Options o;
  o.name = name;
  o.server = server->text();
  o.port = *port;
  if (has_user) o.credentials = Socks5Credentials{user->text(), pass->text()};
  if (tls) {
    transport::TlsConfig c;
    c.sni = server->text();
    c.skip_cert_verify = skip;
    auto layer = transport::TlsLayer::create(std::move(c));
    if (!layer) return err("socks5: TLS layer error: " + layer.error().to_string());
    o.tls = std::move(*layer);
  }
  o.udp = udp;
  return std::shared_ptr<ProxyAdapter>(std::make_shared<Socks5Adapter>(std::move(o)));
}

// ---- Trojan ----------------------------------------------------------------------

AdapterResult parse_trojan(const std::string& name, const ProxyEntry& entry) {
  const std::string label = fmt::format("trojan[{}]", name);
  const Node* server = entry_value(entry, "server");
  if (!is_text(server)) return err(label + ": missing server");
  auto port = required_port(entry, label);
  if (!port) return err(port.error());
  const Node* password = entry_value(entry, "password");
  if (!is_text(password)) return err(label + ": missing password");
  const Node* udp_v = entry_value(entry, "udp");
  const bool udp = is_boolean(udp_v) && *udp_v->as_bool();
  if (entry_value(entry, "ss-opts")) return err(label + ": ss-opts is unsupported");
  std::string network = "tcp";
  if (const Node* n = entry_value(entry, "network"); is_text(n)) network = n->text();
  std::string sni = server->text();
  if (const Node* s = entry_value(entry, "sni"); is_text(s) && !s->text().empty()) sni = s->text();
  std::vector<std::string> alpn;
  if (const Node* a = entry_value(entry, "alpn"); a && a->is_sequence()) {
    for (const auto& item : a->items()) {
      if (item.is_string()) alpn.push_back(item.text());
    }
  }
  if (alpn.empty()) {
    if (network == "ws") alpn = {"http/1.1"};
    else if (network == "h2" || network == "grpc") alpn = {"h2"};
  }
  const Node* skip_v = entry_value(entry, "skip-cert-verify");
  transport::TlsConfig cfg;
  cfg.sni = sni;
  cfg.alpn = alpn;
  cfg.skip_cert_verify = is_boolean(skip_v) && *skip_v->as_bool();
  std::string_view fingerprint_key = "client-fingerprint";
  if (const Node* cf = entry_value(entry, "client-fingerprint")) {
    if (is_text(cf)) cfg.fingerprint = cf->text();
  } else if (const Node* f = entry_value(entry, "fingerprint"); is_text(f)) {
    cfg.fingerprint = f->text();
    fingerprint_key = "fingerprint";
  }
  if (cfg.fingerprint && cfg.fingerprint->empty()) cfg.fingerprint.reset();
  auto reality = parse_reality_opts(label, entry);
  if (!reality) return err(reality.error());
  cfg.reality = std::move(*reality);
  // The browser-fingerprint and REALITY handshakes have no backend in this
  // build: an entry asking for one is refused here instead of failing every
  // dial.
  if (cfg.reality) return err(label + ": reality-opts needs the REALITY TLS backend, which is not available in this build");
  if (cfg.fingerprint) {
    return err(fmt::format("{}: {} needs the browser-fingerprint TLS backend, which is not available in this build",
                           label, fingerprint_key));
  }
  auto layer = transport::TlsLayer::create(std::move(cfg));
  if (!layer) return err(fmt::format("{}: {}", label, layer.error().to_string()));
  if (network == "tcp" || network.empty()) {
    return std::shared_ptr<ProxyAdapter>(
        TrojanAdapter::new_with_transport(name, server->text(), *port, password->text(), udp, std::move(*layer)));
  }
  // The options of the other networks are read in full so that a bad entry
  // is reported as such; their stream layers are not part of this build.
  if (network == "ws") {
    auto ws = read_ws_settings(label, server->text(), entry);
    if (!ws) return err(ws.error());
  } else if (network == "h2") {
    const Node* opts = entry_value(entry, "h2-opts");
    if (opts && opts->is_mapping()) {
      if (const Node* h = opts->find("host"); h && h->is_sequence()) {
        const bool any = std::any_of(h->items().begin(), h->items().end(), [](const Node& n) { return n.is_string(); });
        if (!any) return err(label + ": h2-opts.host must not be empty");
      }
    }
  } else if (network == "grpc") {
  } else if (network == "http") {
    auto http = parse_v2ray_http_layer(label, server->text(), entry);
    if (!http) return err(http.error());
  } else {
    return err(fmt::format("{}: unsupported network '{}'", label, network));
  }
  return err(fmt::format("{}: network '{}' is not available yet", label, network));
}

// ---- Entry dispatch --------------------------------------------------------------

ParseResult<ProxyPtr> parse_proxy(const ProxyEntry& entry) {
  const Node* name = entry_value(entry, "name");
  if (!is_text(name)) return err("missing proxy name");
  const Node* type = entry_value(entry, "type");
  if (!is_text(type)) return err("missing proxy type");
  const std::string& t = type->text();
  AdapterResult built = err("");
  if (t == "direct") built = parse_direct(name->text(), entry);
  else if (t == "http") built = parse_http(name->text(), entry);
  else if (t == "socks5") built = parse_socks5(name->text(), entry);
  else if (t == "trojan") built = parse_trojan(name->text(), entry);
  else if (t == "vless" || t == "hysteria2" || t == "tuic" || t == "wireguard" || t == "naive" || t == "sudoku") {
    return err(fmt::format("proxy type '{}' is not available yet", t));
  } else {
    return err("unsupported proxy type: " + t);
  }
  if (!built) return err(std::move(built).error());
  return ProxyPtr(std::make_shared<WrappedProxy>(std::move(*built)));
}

ParseResult<ProxyPtr> parse_proxy_node(const yaml::Node& entry) {
  auto e = proxy_entry_from_node(entry);
  if (!e) return err("missing proxy name");
  return parse_proxy(*e);
}

// ---- Groups ----------------------------------------------------------------------

ParseResult<ProxyPtr> parse_proxy_group_inner(const RawProxyGroup& group, const ProxyMap& proxies,
                                              const ProviderMap& providers,
                                              const std::shared_ptr<SelectorStore>& store) {
  std::vector<ProxyPtr> members;
  if (group.include_all_proxies.value_or(false)) {
    for (const auto& [n, p] : proxies) members.push_back(p);
  }
  if (group.proxies) {
    for (const auto& n : *group.proxies) {
      auto it = proxies.find(n);
      if (it == proxies.end()) return err(fmt::format("group '{}' references unknown proxy '{}'", group.name, n));
      members.push_back(it->second);
    }
  }
  std::vector<ProviderProxiesPtr> lists;
  if (group.include_all.value_or(false)) {
    for (const auto& [n, p] : providers) lists.push_back(p);
  } else if (group.use) {
    for (const auto& n : *group.use) {
      auto it = providers.find(n);
      if (it == providers.end()) {
        log::warn(kProxyParserTarget, "proxy-provider '{}' not found for group '{}', skipping", n, group.name);
        continue;
      }
      lists.push_back(it->second);
    }
  }
  if (members.empty() && lists.empty()) {
    return err(fmt::format("group '{}' has no valid proxies or providers", group.name));
  }
  const std::string& type = group.type;
  if (type == "select") {
    auto g = std::make_shared<SelectorGroup>(group.name, std::move(members), std::move(lists));
    if (store) g = SelectorGroup::with_store(std::move(g), store);
    return ProxyPtr(std::move(g));
  }
  if (type == "url-test") {
    auto g = std::make_shared<UrlTestGroup>(group.name, std::move(members), std::move(lists),
                                            group.tolerance.value_or(150));
    if (store) g = UrlTestGroup::with_store(std::move(g), store);
    return ProxyPtr(std::move(g));
  }
  if (type == "fallback") {
    auto g = std::make_shared<FallbackGroup>(group.name, std::move(members), std::move(lists));
    if (store) g = FallbackGroup::with_store(std::move(g), store);
    return ProxyPtr(std::move(g));
  }
  if (type == "load-balance") {
    const std::string strategy = group.strategy.value_or("round-robin");
    LoadBalanceStrategy s;
    if (strategy == "round-robin") s = LoadBalanceStrategy::RoundRobin;
    else if (strategy == "consistent-hashing") s = LoadBalanceStrategy::ConsistentHashing;
    else {
      return err(fmt::format(
          "load-balance: unknown strategy '{}'; valid values: 'round-robin' (default), 'consistent-hashing'. "
          "(upstream: falls back silently to round-robin; we reject \u2014 Class A ADR-0002)",
          strategy));
    }
    return ProxyPtr(std::make_shared<LoadBalanceGroup>(group.name, std::move(members), s));
  }
  if (type == "relay") {
    if (members.size() == 1) {
      return err(fmt::format(
          "relay group '{}': requires at least 2 proxies, got {}; use `type: selector` or `type: direct` for a "
          "single proxy. (upstream: silently acts as passthrough; we reject \u2014 Class A ADR-0002)",
          group.name, 1));
    }
    if (members.empty()) {
      return err(fmt::format(
          "relay group '{}': proxies list is empty; relay requires at least 2 proxies. (upstream: panics; we reject "
          "\u2014 Class A ADR-0002)",
          group.name));
    }
    if (group.url) {
      log::warn(kProxyParserTarget,
                "relay: 'url' field is not used by relay groups and will be ignored. (upstream: silently ignored; we "
                "warn \u2014 Class B ADR-0002)");
    }
    if (group.interval) {
      log::warn(kProxyParserTarget,
                "relay: 'interval' field is not used by relay groups and will be ignored. (upstream: silently "
                "ignored; we warn \u2014 Class B ADR-0002)");
    }
    return ProxyPtr(std::make_shared<RelayGroup>(group.name, std::move(members)));
  }
  return err("unsupported group type: " + type);
}

std::vector<HealthCheckSpec> extract_health_check_specs(const std::vector<RawProxyGroup>& groups) {
  std::vector<HealthCheckSpec> out;
  for (const auto& g : groups) {
    if (g.type != "url-test" && g.type != "fallback") continue;
    HealthCheckSpec s;
    s.name = g.name;
    if (g.url) s.url = *g.url;
    s.interval_secs = g.interval.value_or(300);
    s.lazy = g.lazy.value_or(false);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quarn::config
