// `type: trojan`: the Trojan outbound.

#include "config/proxy_types.h"

#include <algorithm>
#include <fmt/format.h>

#include "proxy/trojan.h"

namespace quarn::config {
namespace {

using yaml::Node;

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
  std::vector<std::string> default_alpn;
  if (network == "ws") default_alpn = {"http/1.1"};
  else if (network == "h2" || network == "grpc") default_alpn = {"h2"};
  auto cfg = read_tls_keys(entry, server->text(),
                           {.label = label, .tls_key = false, .alpn = true, .default_alpn = std::move(default_alpn),
                            .fingerprint = TlsKeyRules::Fingerprint::Browser, .reality = true});
  if (!cfg) return err(cfg.error());
  // The browser-fingerprint and REALITY handshakes have no backend in this
  // build: an entry asking for one is refused here instead of failing every
  // dial.
  if ((*cfg)->reality) {
    return err(label + ": reality-opts needs the REALITY TLS backend, which is not available in this build");
  }
  if ((*cfg)->fingerprint) {
    const std::string_view key = entry_value(entry, "client-fingerprint") ? "client-fingerprint" : "fingerprint";
    return err(fmt::format("{}: {} needs the browser-fingerprint TLS backend, which is not available in this build",
                           label, key));
  }
  auto layer = transport::TlsLayer::create(std::move(**cfg));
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

}  // namespace

void register_trojan_proxy_type(ProxyTypeRegistry& registry) {
  registry.add({"trojan", AdapterType::Trojan, {.udp = true, .udp_over_stream = true}, &parse_trojan});
}

}  // namespace quarn::config
