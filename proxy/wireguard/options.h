#pragma once
// The option record of one WireGuard outbound: the local private key and
// tunnel addresses, the peers with their keys, endpoints and allowed IPs,
// the DNS servers inside the tunnel and the tunnel MTU. The proxy parser
// fills it, `validate_wireguard_options` checks and completes it, and every
// session of the outbound reads it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.h"
#include "common/result.h"

namespace quarn {

using WireGuardKey = std::array<std::uint8_t, 32>;

struct WireGuardPeerOptions {
  std::string server;  // host name or IP literal of the peer's endpoint
  std::uint16_t port = 0;
  WireGuardKey public_key{};
  std::optional<WireGuardKey> pre_shared_key;
  std::vector<IpNet> allowed_ips;
  std::array<std::uint8_t, 3> reserved{};
};

struct WireGuardOptions {
  std::string name;
  WireGuardKey private_key{};
  // At most one IPv4 and one IPv6 network.
  std::vector<IpNet> addresses;
  std::vector<WireGuardPeerOptions> peers;
  std::vector<std::string> dns;
  std::uint64_t mtu = 0;  // 0: not given
  bool udp = true;
  bool remote_dns_resolve = false;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds, every peer
};

inline constexpr std::uint64_t kWireGuardDefaultMtu = 1408;

// Standard base64 (padding required, canonical) of exactly 32 bytes; the
// failure names the key by `label`.
Result<WireGuardKey, std::string> decode_wireguard_key(std::string_view text, std::string_view label);

// Checks a filled record and completes it (an mtu of 0 becomes 1408); the
// failure is the text reported against the proxy.
Result<WireGuardOptions, std::string> validate_wireguard_options(WireGuardOptions options);

}  // namespace quarn
