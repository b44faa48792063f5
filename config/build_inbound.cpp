#include "config/build_inbound.h"

#include <unordered_map>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"

namespace quarn::config {

namespace {

constexpr std::string_view kAuthTarget = "quarn_config::auth";

}  // namespace

Result<AuthConfig, std::string> parse_auth_config(const std::optional<std::vector<std::string>>& authentication,
                                                  const std::optional<std::vector<std::string>>& skip_auth_prefixes) {
  auto credentials = std::make_shared<Credentials>();
  if (authentication) {
    // A malformed entry is named by its index only: its text may hold the password.
    for (std::size_t index = 0; index < authentication->size(); ++index) {
      const std::string& entry = (*authentication)[index];
      const auto colon = entry.find(':');
      if (colon == std::string::npos)
        return unexpected(fmt::format(
            "authentication: malformed entry at index {} — expected 'user:pass' format (Class A divergence from "
            "upstream: NOT silently ignored)",
            index));
      std::string user = entry.substr(0, colon);
      std::string password = entry.substr(colon + 1);
      if (user.empty())
        return unexpected(
            fmt::format("authentication: malformed entry at index {} — username must not be empty", index));
      if (password.empty())
        log::warn(kAuthTarget,
                  "authentication: entry {} has an empty password; accepted but this may be a configuration error "
                  "(Class B divergence from upstream: warn-once)",
                  quote_debug(user));
      credentials->insert(std::move(user), std::move(password));
    }
  }
  AuthConfig auth;
  auth.credentials = std::move(credentials);
  auth.skip_auth_prefixes.push_back(*IpNet::parse("127.0.0.1/32"));
  auth.skip_auth_prefixes.push_back(*IpNet::parse("::1/128"));
  if (skip_auth_prefixes) {
    for (const std::string& entry : *skip_auth_prefixes) {
      // Address and prefix length are both required.
      const auto slash = entry.find('/');
      std::optional<IpNet> net;
      std::string why = "invalid IP network syntax";
      if (slash != std::string::npos) {
        net = IpNet::parse(entry);
        if (!net && IpAddr::parse(std::string_view(entry).substr(0, slash)))
          why = "invalid prefix length";
      }
      if (!net) return unexpected(fmt::format("skip-auth-prefixes: invalid CIDR {}: {}", quote_debug(entry), why));
      auth.skip_auth_prefixes.push_back(*net);
    }
  }
  return auth;
}

std::string_view listener_kind_name(ListenerKind kind) noexcept {
  switch (kind) {
    case ListenerKind::Mixed: return "mixed";
    case ListenerKind::Http: return "http";
    case ListenerKind::Socks5: return "socks5";
    case ListenerKind::TProxy: return "tproxy";
  }
  return "mixed";
}

BuildResult<ListenerConfig> build_named_listeners(const RawConfig& raw, std::string default_listen) {
  ListenerConfig out;
  out.default_listen = std::move(default_listen);
  const std::uint64_t max = raw.max_connections.value_or(0);
  const bool top_sni = raw.tproxy_sni.value_or(true);
  std::unordered_map<std::uint16_t, std::string> ports;
  std::unordered_map<std::string, bool> names;

  auto add = [&](NamedListener l) -> BuildResult<void> {
    if (auto it = ports.find(l.port); it != ports.end())
      return chain_fail(fmt::format("port {} already used by listener '{}' (duplicate port, Class A per ADR-0002)", l.port,
                              it->second));
    if (names.contains(l.name))
      return chain_fail(
          fmt::format("listener name '{}' already defined (duplicate name, Class A per ADR-0002)", l.name));
    ports.emplace(l.port, l.name);
    names.emplace(l.name, true);
    out.listeners.push_back(std::move(l));
    return {};
  };

  struct Classic {
    const std::optional<std::uint16_t>& port;
    const char* name;
    ListenerKind kind;
  };
  const Classic classic[] = {{raw.mixed_port, "mixed", ListenerKind::Mixed},
                             {raw.socks_port, "socks", ListenerKind::Socks5},
                             {raw.port, "http", ListenerKind::Http},
                             {raw.tproxy_port, "tproxy", ListenerKind::TProxy}};
  for (const Classic& c : classic) {
    if (!c.port) continue;
    NamedListener l;
    l.name = c.name;
    l.kind = c.kind;
    l.port = *c.port;
    l.max_connections = max;
    if (c.kind == ListenerKind::TProxy) {
      l.listen = "127.0.0.1";
      l.enable_sni = top_sni;
    } else {
      l.listen = out.default_listen;
      l.enable_sni = false;
    }
    if (auto r = add(std::move(l)); !r) return unexpected(r.error());
  }

  if (raw.listeners) {
    for (const RawListener& e : *raw.listeners) {
      const std::string type = ascii_lower(e.type);
      ListenerKind kind;
      if (type == "mixed") kind = ListenerKind::Mixed;
      else if (type == "http") kind = ListenerKind::Http;
      else if (type == "socks5") kind = ListenerKind::Socks5;
      else if (type == "tproxy") kind = ListenerKind::TProxy;
      else
        return chain_fail(fmt::format("unknown listener type '{}'; expected mixed, http, socks5, or tproxy", type));
      NamedListener l;
      l.name = e.name;
      l.kind = kind;
      l.port = e.port;
      l.listen = e.listen ? *e.listen : (kind == ListenerKind::TProxy ? std::string("127.0.0.1") : out.default_listen);
      l.enable_sni = e.tproxy_sni.value_or(top_sni);
      l.max_connections = e.max_connections.value_or(max);
      if (auto r = add(std::move(l)); !r) return unexpected(r.error());
    }
  }
  return out;
}

BuildResult<SnifferConfig> parse_sniffer_config(const RawConfig& raw) {
  const bool legacy = raw.tproxy_sni.value_or(false);
  if (!raw.sniffer) {
    SnifferConfig cfg;
    if (!legacy) return cfg;
    log::warn(kConfigTarget,
              "`tproxy_sni` is deprecated; migrate to the top-level `sniffer:` block. Accepting as `sniffer.enable: "
              "true, sniff.TLS.ports: [443]` for this release. Will be removed in a future version.");
    cfg.enable = true;
    cfg.tls_ports = {443};
    cfg.http_ports.clear();
    cfg.quic_ports.clear();
    return cfg;
  }
  if (legacy)
    log::warn(kConfigTarget,
              "`tproxy_sni` is deprecated; migrate to the top-level `sniffer:` block. `sniffer:` wins; `tproxy_sni` is "
              "ignored.");
  const RawSniffer& s = *raw.sniffer;
  if (s.force_dns_mapping.value_or(false))
    log::warn(kConfigTarget,
              "sniffer.force-dns-mapping is accepted and ignored: quarn-core always maps fake-ip / snooped "
              "destinations back to their domain via the DNS reverse table, so the flag has no effect");
  SnifferConfig cfg;
  cfg.enable = s.enable.value_or(false);
  const std::uint64_t timeout = s.timeout.value_or(100);
  if (timeout < 1 || timeout > 60000)
    return chain_fail(fmt::format("sniffer.timeout must be between 1 and 60000 ms, got {}", timeout));
  cfg.timeout = std::chrono::milliseconds(timeout);
  cfg.tls_ports.clear();
  cfg.http_ports.clear();
  cfg.quic_ports.clear();
  constexpr std::string_view kNoPorts =
      "sniffer.sniff is present and enable: true, but no ports are configured for any supported protocol "
      "(TLS/HTTP/QUIC)";
  if (!s.sniff) {
    if (cfg.enable) return chain_fail("sniffer.enable is true but sniffer.sniff map is absent or empty");
  } else if (s.sniff->empty()) {
    if (cfg.enable) return chain_fail(std::string(kNoPorts));
  } else {
    for (const auto& [name, proto] : *s.sniff) {
      std::string upper(name);
      for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      std::vector<std::uint16_t> ports = proto.ports.value_or(std::vector<std::uint16_t>{});
      if (upper == "TLS") {
        cfg.tls_ports = std::move(ports);
        cfg.tls_override = proto.override_destination;
      } else if (upper == "HTTP") {
        cfg.http_ports = std::move(ports);
        cfg.http_override = proto.override_destination;
      } else if (upper == "QUIC") {
        cfg.quic_ports = std::move(ports);
        cfg.quic_override = proto.override_destination;
      } else {
        log::warn(kConfigTarget, "sniffer.sniff.{}: unknown protocol, ignoring", upper);
      }
    }
    if (cfg.enable && cfg.tls_ports.empty() && cfg.http_ports.empty() && cfg.quic_ports.empty())
      return chain_fail(std::string(kNoPorts));
  }
  cfg.parse_pure_ip = s.parse_pure_ip.value_or(true);
  cfg.override_destination = s.override_destination.value_or(false);
  cfg.always_override_proxy_domain = s.always_override_proxy_domain.value_or(false);
  const std::uint64_t flows = s.max_pending_quic_flows.value_or(32);
  if (flows < 1 || flows > 1024) return chain_fail("sniffer.max-pending-quic-flows must be between 1 and 1024");
  cfg.max_pending_quic_flows = static_cast<std::size_t>(flows);
  const std::uint64_t packets = s.max_pending_quic_packets.value_or(8);
  if (packets < 1 || packets > 64) return chain_fail("sniffer.max-pending-quic-packets must be between 1 and 64");
  cfg.max_pending_quic_packets = static_cast<std::size_t>(packets);
  cfg.force_domain = s.force_domain.value_or(std::vector<std::string>{});
  cfg.skip_domain = s.skip_domain.value_or(std::vector<std::string>{});
  return cfg;
}

}  // namespace quarn::config
