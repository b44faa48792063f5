#pragma once
// lwIP's address records and the engine's socket addresses, both ways. For
// the binding's sources (lwIP's headers come along).

#include "common/net.h"
#include "lwip/binding/lwip_api.h"

namespace quarn::lwip {

// IPv4 for lwIP's type 0, IPv6 for type 6; any other type is logged
// ("Unsupported IP address type") and read as 0.0.0.0.
SocketAddr socket_addr_of(const ip_addr_t& address, std::uint16_t port);
// The address as lwIP's record (IPv6 with zone 0).
ip_addr_t lwip_addr_of(const IpAddr& address) noexcept;
// The any-address of any type.
ip_addr_t any_type_address() noexcept;

}  // namespace quarn::lwip
