// `type: trojan`: the Trojan outbound.

#include "config/proxy_types.h"

#include <algorithm>
#include <fmt/format.h>

#include "proxy/trojan.h"
#include "transport/grpc_layer.h"
#include "transport/http_disguise.h"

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
  auto layer = transport::TlsLayer::create(std::move(**cfg));
  if (!layer) return err(fmt::format("{}: {}", label, layer.error().to_string()));
  // TLS first; the network's layer, if any, runs above it.
  transport::TransportChain chain;
  chain.push(std::make_shared<transport::TlsTransport>(std::move(*layer)));
  if (network == "ws") {
    auto pushed = push_ws_or_http_upgrade_layer(label, server->text(), entry, chain);
    if (!pushed) return err(pushed.error());
  } else if (network == "h2") {
    H2Settings h2 = read_h2_settings(entry, server->text());
    if (h2.hosts.empty()) return err(label + ": h2-opts.host must not be empty");
    chain.push(std::make_shared<transport::H2Layer>(std::move(h2.path), std::move(h2.hosts)));
  } else if (network == "grpc") {
    chain.push(std::make_shared<transport::GrpcLayer>(read_grpc_service_name(entry), server->text()));
  } else if (network == "http") {
    auto http = parse_v2ray_http_layer(label, server->text(), entry);
    if (!http) return err(http.error());
    chain.push(std::make_shared<transport::HttpLayer>(std::move(*http)));
  } else if (network != "tcp" && !network.empty()) {
    return err(fmt::format("{}: unsupported network '{}'", label, network));
  }
  return std::shared_ptr<ProxyAdapter>(
      TrojanAdapter::new_with_transport(name, server->text(), *port, password->text(), udp, std::move(chain)));
}

}  // namespace

void register_trojan_proxy_type(ProxyTypeRegistry& registry) {
  registry.add({"trojan", AdapterType::Trojan, {.udp = true, .udp_over_stream = true}, &parse_trojan});
}

}  // namespace quarn::config
