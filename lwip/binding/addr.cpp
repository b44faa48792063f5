#include "lwip/binding/addr.h"

#include <array>
#include <cstring>

#include "common/log.h"
#include "lwip/binding/warn.h"

namespace quarn::lwip {

SocketAddr socket_addr_of(const ip_addr_t& address, std::uint16_t port) {
  if (address.type == IPADDR_TYPE_V4) {
    std::array<std::uint8_t, 4> o;
    std::memcpy(o.data(), &address.u_addr.ip4.addr, 4);
    return SocketAddr(IpAddr::v4(o), port);
  }
  if (address.type == IPADDR_TYPE_V6) {
    std::array<std::uint8_t, 16> o;
    std::memcpy(o.data(), address.u_addr.ip6.addr, 16);
    return SocketAddr(IpAddr::v6(o), port);
  }
  if (const std::uint64_t n = PACKET_WARNINGS.address_type.note()) {
    log::emit(log::Level::Warn, "lwip::util", "Unsupported IP address type", {log::field("count", n)});
  }
  return SocketAddr(IpAddr(), port);
}

ip_addr_t lwip_addr_of(const IpAddr& address) noexcept {
  ip_addr_t a;
  std::memset(&a, 0, sizeof a);
  if (address.is_v4()) {
    std::memcpy(&a.u_addr.ip4.addr, address.bytes().data(), 4);
    a.type = IPADDR_TYPE_V4;
  } else {
    std::memcpy(a.u_addr.ip6.addr, address.bytes().data(), 16);
    a.type = IPADDR_TYPE_V6;
  }
  return a;
}

ip_addr_t any_type_address() noexcept {
  ip_addr_t a;
  std::memset(&a, 0, sizeof a);
  a.type = IPADDR_TYPE_ANY;
  return a;
}

}  // namespace quarn::lwip
