#pragma once
// lwIP's address records as the engine's socket addresses, for tests and
// the lab's raw-lwIP mode (the binding's sources have their own).

#include <array>
#include <cstring>

#include "common/net.h"
#include "lwip/binding/lwip_api.h"

namespace quarn::lwip::test {

inline SocketAddr from_lwip(const ip_addr_t& a, std::uint16_t port) {
  if (IP_IS_V4_VAL(a)) {
    std::array<std::uint8_t, 4> o;
    std::memcpy(o.data(), &a.u_addr.ip4.addr, 4);
    return SocketAddr(IpAddr::v4(o), port);
  }
  std::array<std::uint8_t, 16> o;
  std::memcpy(o.data(), a.u_addr.ip6.addr, 16);
  return SocketAddr(IpAddr::v6(o), port);
}

inline ip_addr_t any_type_addr() {
  ip_addr_t a;
  std::memset(&a, 0, sizeof a);
  a.type = IPADDR_TYPE_ANY;
  return a;
}

}  // namespace quarn::lwip::test
