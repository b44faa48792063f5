// TUN packets through the system stack's NAT table: the input is a
// sequence of packets, each behind a 16-bit big-endian length (a short tail
// is one more packet), read by one table with both families and UDP
// redirected; the clock moves on by a few seconds per packet so that the
// sweeps run. Nothing crashes, and a rewrite keeps the packet's length.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/system_stack/nat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  using namespace quarn::system_stack;
  static const IpAddr tun4 = *IpAddr::parse("198.18.0.1");
  static const IpAddr peer4 = *IpAddr::parse("198.18.0.2");
  static const IpAddr tun6 = *IpAddr::parse("fdfe:dcba:9876::1");
  static const IpAddr peer6 = *IpAddr::parse("fdfe:dcba:9876::2");
  SystemNat nat(FamilyRedirect{std::uint16_t{42000}, 41000, tun4, peer4},
                FamilyRedirect{std::uint16_t{42000}, 41000, tun6, peer6});
  NatTime now = NatTime{} + std::chrono::hours(1);
  std::vector<std::uint8_t> packet;
  std::size_t i = 0;
  while (i < size) {
    std::size_t len = size - i;
    if (size - i >= 2) {
      len = std::min<std::size_t>((std::size_t(data[i]) << 8) | data[i + 1], size - i - 2);
      i += 2;
    }
    packet.assign(data + i, data + i + len);
    i += len;
    now += std::chrono::seconds(len % 7);
    const PacketVerdict v = process_packet(nat, packet, now);
    if (packet.size() != len) __builtin_trap();
    if (v != PacketVerdict::Hairpin) continue;
    // Only whole IPv4 and IPv6 packets are rewritten.
    if ((packet[0] >> 4) != 4 && (packet[0] >> 4) != 6) __builtin_trap();
  }
  return 0;
}
