#pragma once
// UDP answers back into a stack: how many egress slots a datagram takes,
// and the own engine's building of the IPv4 or IPv6 packets of one
// datagram from the remote end to the TUN client, fragmented when it
// exceeds the MTU.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/io_error.h"
#include "common/net.h"
#include "netstack/packet.h"

namespace quarn::netstack {
class EgressSink;
}

namespace quarn::tun {

// The egress slots one datagram of `payload_len` bytes needs at `mtu`: 1
// when its packet fits, else one per fragment of the largest fragment size
// (IPv6 fragments sized for the 1,280-byte minimum MTU). Fails with
// invalid input when the MTU allows no fragment ("MTU {} is too small for
// UDP fragmentation") or the size overflows ("UDP datagram is too large").
IoResult<std::size_t> udp_egress_slots(std::size_t payload_len, bool ipv6, std::size_t mtu);

// Builds the packets of one datagram (IP header with the given
// identification, UDP header and checksum, payload; fragments at the MTU)
// into buffers of `sink`'s pools, appended to `out`. `scratch` holds the
// whole datagram while fragments are cut from it (reused across calls).
// Fails with invalid input for a datagram over 65,535 bytes ("UDP datagram
// is too large"), mixed families ("UDP reply mixes address families") or an
// MTU that cannot carry fragments ("UDP datagram cannot be fragmented for
// this MTU").
IoResult<void> build_udp_datagram(ConstByteSpan payload, const SocketAddr& source, const SocketAddr& destination,
                                  std::uint16_t mtu, std::uint32_t ident, netstack::EgressSink& sink,
                                  std::vector<std::uint8_t>& scratch, std::vector<netstack::Packet>& out);

}  // namespace quarn::tun
