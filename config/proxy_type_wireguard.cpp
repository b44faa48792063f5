#include "config/proxy_type_wireguard.h"

#include <fmt/format.h>

#include "config/proxy_types.h"
#include "proxy/wireguard/adapter.h"

namespace quarn::config {
namespace {

using yaml::Node;

const Node* peer_value(const Node& peer, std::string_view key) { return peer.find(key); }

// A non-negative integer that fits, or nothing.
std::optional<std::uint64_t> uint_value(const Node* n) {
  if (!is_uint(n) || n->int_overflow()) return std::nullopt;
  return n->int_magnitude();
}

// An IP network, or why it is not one.
ParseResult<IpNet> parse_network(std::string_view text) {
  if (auto net = IpNet::parse(text)) return *net;
  const auto slash = text.find('/');
  if (!IpAddr::parse(text.substr(0, slash))) return err("invalid IP address syntax");
  if (slash == std::string_view::npos) return err("invalid IP address syntax");
  return err("invalid prefix length");
}

ParseResult<std::vector<IpNet>> read_allowed_ips(const Node* n, std::string_view label) {
  std::vector<IpNet> out;
  if (!n) return out;
  if (!n->is_sequence()) return err(fmt::format("{}: allowed-ips must be a string list", label));
  for (const Node& item : n->items()) {
    if (!item.is_string()) return err(fmt::format("{}: allowed-ips entries must be strings", label));
    // Written as address, "/" and prefix length: no suffix is added.
    auto net = item.text().find('/') == std::string::npos ? ParseResult<IpNet>(err("invalid IP network syntax"))
                                                          : parse_network(item.text());
    if (!net) return err(fmt::format("{}: invalid allowed-ip '{}': {}", label, item.text(), net.error()));
    out.push_back(*net);
  }
  return out;
}

ParseResult<std::array<std::uint8_t, 3>> read_reserved(const Node* n, std::string_view label) {
  std::array<std::uint8_t, 3> out{};
  if (!n) return out;
  if (!n->is_sequence()) return err(fmt::format("{}: reserved must be a three-byte list", label));
  if (n->items().size() != 3) return err(fmt::format("{}: reserved must contain exactly three bytes", label));
  for (std::size_t i = 0; i < 3; ++i) {
    const Node& item = n->items()[i];
    if (!is_uint(&item)) return err(fmt::format("{}: reserved entries must be bytes", label));
    if (item.int_overflow() || item.int_magnitude() > 255) {
      return err(fmt::format("{}: reserved entry {} exceeds 255", label, item.canonical_text()));
    }
    out[i] = static_cast<std::uint8_t>(item.int_magnitude());
  }
  return out;
}

ParseResult<std::optional<WireGuardKey>> read_pre_shared_key(const Node* n, std::string_view label) {
  if (!is_text(n) || n->text().empty()) return std::optional<WireGuardKey>();
  auto key = decode_wireguard_key(n->text(), fmt::format("{} pre-shared-key", label));
  if (!key) return err(key.error());
  return std::optional<WireGuardKey>(*key);
}

// The one peer written with the entry's top-level keys.
ParseResult<WireGuardPeerOptions> single_peer(const ProxyEntry& entry, const std::string& label, bool v4, bool v6) {
  WireGuardPeerOptions p;
  const Node* server = entry_value(entry, "server");
  if (!is_text(server) || server->text().empty()) return err(label + ": missing server");
  p.server = server->text();
  auto port = required_port(entry, label);
  if (!port) return err(port.error());
  p.port = *port;
  const Node* public_key = entry_value(entry, "public-key");
  if (!is_text(public_key) || public_key->text().empty()) return err(label + ": missing public-key");
  auto psk = read_pre_shared_key(entry_value(entry, "pre-shared-key"), label);
  if (!psk) return err(psk.error());
  p.pre_shared_key = *psk;
  auto allowed = read_allowed_ips(entry_value(entry, "allowed-ips"), label);
  if (!allowed) return err(allowed.error());
  p.allowed_ips = std::move(*allowed);
  if (p.allowed_ips.empty()) {
    if (v4) p.allowed_ips.push_back(*IpNet::parse("0.0.0.0/0"));
    if (v6) p.allowed_ips.push_back(*IpNet::parse("::/0"));
  }
  auto key = decode_wireguard_key(public_key->text(), label + " public-key");
  if (!key) return err(key.error());
  p.public_key = *key;
  auto reserved = read_reserved(entry_value(entry, "reserved"), label);
  if (!reserved) return err(reserved.error());
  p.reserved = *reserved;
  return p;
}

// One element of `peers`.
ParseResult<WireGuardPeerOptions> listed_peer(const Node& peer, const std::string& label) {
  if (!peer.is_mapping()) return err(label + ": peer must be a mapping");
  WireGuardPeerOptions p;
  const Node* server = peer_value(peer, "server");
  if (!is_text(server) || server->text().empty()) return err(label + ": missing server");
  p.server = server->text();
  const Node* port = peer_value(peer, "port");
  if (!is_uint(port)) return err(label + ": missing port");
  if (port->int_overflow() || port->int_magnitude() > 65535) return err(label + ": port exceeds 65535");
  if (port->int_magnitude() == 0) return err(label + ": port must be non-zero");
  p.port = static_cast<std::uint16_t>(port->int_magnitude());
  const Node* public_key = peer_value(peer, "public-key");
  if (!is_text(public_key) || public_key->text().empty()) return err(label + ": missing public-key");
  auto psk = read_pre_shared_key(peer_value(peer, "pre-shared-key"), label);
  if (!psk) return err(psk.error());
  p.pre_shared_key = *psk;
  auto key = decode_wireguard_key(public_key->text(), label + " public-key");
  if (!key) return err(key.error());
  p.public_key = *key;
  auto allowed = read_allowed_ips(peer_value(peer, "allowed-ips"), label);
  if (!allowed) return err(allowed.error());
  p.allowed_ips = std::move(*allowed);
  auto reserved = read_reserved(peer_value(peer, "reserved"), label);
  if (!reserved) return err(reserved.error());
  p.reserved = *reserved;
  return p;
}

}  // namespace

ParseResult<WireGuardOptions> parse_wireguard(const std::string& name, const ProxyEntry& entry) {
  const std::string label = fmt::format("wireguard[{}]", name);
  WireGuardOptions o;
  o.name = name;
  const Node* private_key = entry_value(entry, "private-key");
  if (!is_text(private_key) || private_key->text().empty()) return err(label + ": missing private-key");
  auto key = decode_wireguard_key(private_key->text(), label + " private-key");
  if (!key) return err(key.error());
  o.private_key = *key;

  bool v4 = false, v6 = false;
  for (const auto& [field, want_v4] : {std::pair<std::string_view, bool>{"ip", true}, {"ipv6", false}}) {
    const Node* n = entry_value(entry, field);
    if (!is_text(n) || n->text().empty()) continue;
    std::string text = n->text();
    if (text.find('/') == std::string::npos) text += want_v4 ? "/32" : "/128";
    auto net = parse_network(text);
    if (!net) return err(fmt::format("{}: invalid {} '{}': {}", label, field, n->text(), net.error()));
    if (net->addr().is_v4() != want_v4) return err(fmt::format("{}: {} has the wrong address family", label, field));
    o.addresses.push_back(*net);
    (want_v4 ? v4 : v6) = true;
  }
  if (o.addresses.empty()) return err(label + ": missing ip/ipv6");

  if (const Node* n = entry_value(entry, "persistent-keepalive")) {
    const auto v = uint_value(n);
    if (!is_uint(n)) return err(label + ": persistent-keepalive must be a non-negative integer");
    if (!v || *v > 65535) {
      return err(fmt::format("{}: persistent-keepalive {} exceeds 65535", label, n->canonical_text()));
    }
    o.persistent_keepalive = static_cast<std::uint16_t>(*v);
  }

  const Node* peers = entry_value(entry, "peers");
  if (peers && !peers->is_sequence()) return err(label + ": peers must be a list");
  if (peers && !peers->items().empty()) {
    for (std::size_t i = 0; i < peers->items().size(); ++i) {
      auto p = listed_peer(peers->items()[i], fmt::format("{} peer {}", label, i));
      if (!p) return err(p.error());
      o.peers.push_back(std::move(*p));
    }
  } else {
    auto p = single_peer(entry, label, v4, v6);
    if (!p) return err(p.error());
    o.peers.push_back(std::move(*p));
  }

  if (const Node* dns = entry_value(entry, "dns")) {
    if (!dns->is_sequence()) return err(label + ": dns must be a string list");
    for (const Node& item : dns->items()) {
      if (!item.is_string() || item.text().empty()) return err(label + ": dns entries must be non-empty strings");
      o.dns.push_back(item.text());
    }
  }
  if (const Node* mtu = entry_value(entry, "mtu")) {
    if (!is_uint(mtu)) return err(label + ": mtu must be a non-negative integer");
    // Beyond 64 bits it is refused by the range check all the same.
    o.mtu = mtu->int_overflow() ? UINT64_MAX : mtu->int_magnitude();
  }
  const Node* udp = entry_value(entry, "udp");
  o.udp = is_boolean(udp) ? *udp->as_bool() : true;
  const Node* remote = entry_value(entry, "remote-dns-resolve");
  o.remote_dns_resolve = is_boolean(remote) && *remote->as_bool();
  return validate_wireguard_options(std::move(o));
}

namespace {

AdapterResult build_wireguard(const std::string& name, const ProxyEntry& entry) {
  auto options = parse_wireguard(name, entry);
  if (!options) return err(options.error());
  auto adapter = WireGuardAdapter::create(std::move(*options));
  if (!adapter) return err(adapter.error());
  return std::shared_ptr<ProxyAdapter>(std::move(*adapter));
}

}  // namespace

void register_wireguard_proxy_type(ProxyTypeRegistry& registry) {
  registry.add({"wireguard", AdapterType::WireGuard, {.udp = true, .packet_transport = true}, &build_wireguard});
}

}  // namespace quarn::config
