// `type: socks5`: the SOCKS5 outbound.

#include "config/proxy_types.h"

#include "proxy/socks5.h"

namespace quarn::config {
namespace {

using yaml::Node;

AdapterResult parse_socks5(const std::string& name, const ProxyEntry& entry) {
  const Node* server = entry_value(entry, "server");
  if (!is_text(server)) return err("socks5: missing server");
  auto port = required_port(entry, "socks5");
  if (!port) return err(port.error());
  auto lenient_bool = [&](std::string_view key) {
    const Node* v = entry_value(entry, key);
    return is_boolean(v) && *v->as_bool();
  };
  auto tls = read_tls_keys(entry, server->text(), {.label = "socks5", .server_name_key = ""});
  if (!tls) return err(tls.error());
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
  if (*tls) {
    auto layer = transport::TlsLayer::create(std::move(**tls));
    if (!layer) return err("socks5: TLS layer error: " + layer.error().to_string());
    o.tls = std::move(*layer);
  }
  o.udp = udp;
  return std::shared_ptr<ProxyAdapter>(std::make_shared<Socks5Adapter>(std::move(o)));
}

}  // namespace

void register_socks5_proxy_type(ProxyTypeRegistry& registry) {
  registry.add({"socks5", AdapterType::Socks5, {.udp = true}, &parse_socks5});
}

}  // namespace quarn::config
