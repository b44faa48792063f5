/*
 * Turns configured text and numbers into values a WireGuard session can work with. Both functions
 * return the first problem they find as text, and validation also fills in the default MTU.
 */
#include "proxy/wireguard/options.h"

#include <cstring>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"

namespace quarn {

Result<WireGuardKey, std::string> decode_wireguard_key(std::string_view text, std::string_view label) {
  auto bytes = decode_base64_strict(text);
  if (!bytes) return unexpected(fmt::format("{}: invalid base64 key: {}", label, bytes.error()));
  // With exactly 32 bytes the copy below fills the whole key and reads no further; 31 bytes are
  // refused with "got 31".
  if (bytes->size() != 32) return unexpected(fmt::format("{}: key must decode to 32 bytes, got {}", label, bytes->size()));
  WireGuardKey key;
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

Result<WireGuardOptions, std::string> validate_wireguard_options(WireGuardOptions o) {
  // Done before the range check, which would otherwise refuse an mtu that was not given.
  if (o.mtu == 0) o.mtu = kWireGuardDefaultMtu;
  if (trim(o.name).empty()) return unexpected(std::string("wireguard: name must not be empty"));
  // Made after the name check so that the later messages can name the proxy.
  const std::string label = fmt::format("wireguard[{}]", o.name);
  if (o.addresses.empty()) return unexpected(label + ": at least one local ip/ipv6 address is required");
  if (o.peers.empty()) return unexpected(label + ": at least one peer is required");
  if (o.mtu < 576 || o.mtu > 65535) return unexpected(label + ": mtu must be between 576 and 65535");
  if (o.remote_dns_resolve && o.dns.empty()) {
    return unexpected(label + ": remote-dns-resolve=true requires at least one dns server");
  }
  for (const std::string& entry : o.dns) {
    if (entry.find("://") != std::string::npos && !entry.starts_with("udp://")) {
      return unexpected(
          fmt::format("{}: unsupported remote DNS transport in '{}'; only plain UDP is implemented", label, entry));
    }
  }
  for (std::size_t i = 0; i < o.peers.size(); ++i) {
    const WireGuardPeerOptions& p = o.peers[i];
    if (trim(p.server).empty()) return unexpected(fmt::format("{}: peer {} server must not be empty", label, i));
    if (p.port == 0) return unexpected(fmt::format("{}: peer {} port must be non-zero", label, i));
    if (p.allowed_ips.empty()) return unexpected(fmt::format("{}: peer {} allowed-ips must not be empty", label, i));
  }
  return o;
}

}  // namespace quarn
