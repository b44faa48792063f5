#pragma once
// lwIP's address records as the engine's socket addresses, for tests and
// the lab's raw-lwIP mode: the binding's own conversions.

#include "lwip/binding/addr.h"

namespace quarn::lwip::test {

inline SocketAddr from_lwip(const ip_addr_t& a, std::uint16_t port) { return socket_addr_of(a, port); }
inline ip_addr_t any_type_addr() { return any_type_address(); }

}  // namespace quarn::lwip::test
