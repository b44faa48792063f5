// `type: http`: the HTTP CONNECT outbound.

#include "config/proxy_types.h"

#include <fmt/format.h>

#include "common/text.h"
#include "proxy/http.h"

namespace quarn::config {
namespace {

using yaml::Node;

AdapterResult parse_http(const std::string& name, const ProxyEntry& entry) {
  const Node* server = entry_value(entry, "server");
  if (!is_text(server)) return err("http: missing server");
  auto port = required_port(entry, "http");
  if (!port) return err(port.error());
  auto tls_cfg = read_tls_keys(entry, server->text(),
                               {.label = "http", .strict = true,
                                .fingerprint = TlsKeyRules::Fingerprint::CertificatePin});
  if (!tls_cfg) return err(tls_cfg.error());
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
  auto adapter = HttpAdapter::try_new(name, server->text(), *port, std::move(creds), std::move(*tls_cfg),
                                      std::move(headers));
  if (!adapter) return err(adapter.error().to_string());
  return std::shared_ptr<ProxyAdapter>(std::move(*adapter));
}

}  // namespace

void register_http_proxy_type(ProxyTypeRegistry& registry) {
  registry.add({"http", AdapterType::Http, {}, &parse_http});
}

}  // namespace quarn::config
