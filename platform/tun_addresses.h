#pragma once
// The TUN device's own networks: one IPv4 /30 (the device address and the
// other usable address, its peer) and one IPv6 /126, from `tun.inet4-address`
// and `tun.inet6-address`. The process keeps one record of them, read by the
// device set-up, the route code and the conflict check; the TUN controller
// replaces it on every apply whose addresses parse. Until then it holds
// 198.18.0.1/30 (peer 198.18.0.2) and fdfe:dcba:9876::1/126.

#include <string>
#include <string_view>

#include "common/net.h"
#include "common/result.h"
#include "common/text.h"

namespace quarn::platform {

struct TunAddresses {
  IpAddr ipv4_peer;
  IpNet ipv4;  // as configured, prefix 30
  IpNet ipv6;  // as configured, prefix 126

  // Checks both texts (exactly "address/prefix", no blanks) in a fixed
  // order; the first failing check gives the error. Touches no shared state.
  static Result<TunAddresses, ChainError> parse(std::string_view inet4, std::string_view inet6);

  friend bool operator==(const TunAddresses&, const TunAddresses&) = default;
};

// The process-wide record, copied under its read lock.
TunAddresses tun_addresses();
// Replaces the record whole.
void set_tun_addresses(const TunAddresses& addresses);

// The addresses in their standard text forms ("198.18.0.1",
// "fdfe:dcba:9876::1").
std::string tun_ipv4();
std::string tun_ipv4_peer();
std::string tun_ipv6();

}  // namespace quarn::platform
