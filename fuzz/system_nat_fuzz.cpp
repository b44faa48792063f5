// TUN packets through the system stack's NAT table: the input is a
// sequence of packets, each behind a 16-bit big-endian length (a short tail
// is one more packet), read by one table with both families and UDP
// redirected; the clock moves on by a few seconds per packet so that the
// sweeps run. A second table, bounded to a few sessions per shard, reads
// the same packets, so that they evict too. Nothing crashes, a rewrite keeps
// the packet's length, a reset written in place is a whole TCP reset, and
// the small table keeps its bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/system_stack/nat.h"
#include "common/log.h"
#include "netstack/wire.h"

namespace {

// The small table's warnings of evictions are not what is fuzzed.
struct Muted final : quarn::log::Sink {
  bool enabled(quarn::log::Level, std::string_view) const override { return false; }
  void write(const quarn::log::Event&) override {}
  quarn::log::LevelFilter max_level_hint() const override { return quarn::log::LevelFilter::Off; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  using namespace quarn::system_stack;
  static Muted muted;
  static const bool quiet = (log::set_sink(&muted), true);
  (void)quiet;
  static const IpAddr tun4 = *IpAddr::parse("198.18.0.1");
  static const IpAddr peer4 = *IpAddr::parse("198.18.0.2");
  static const IpAddr tun6 = *IpAddr::parse("fdfe:dcba:9876::1");
  static const IpAddr peer6 = *IpAddr::parse("fdfe:dcba:9876::2");
  const FamilyRedirect redirect4{std::uint16_t{42000}, 41000, tun4, peer4};
  const FamilyRedirect redirect6{std::uint16_t{42000}, 41000, tun6, peer6};
  SystemNat nat(redirect4, redirect6);
  constexpr std::size_t kSmall = 3;
  SystemNat small(redirect4, redirect6, NatCapacity{kSmall, kSmall});
  NatTime now = NatTime{} + std::chrono::hours(1);
  std::vector<std::uint8_t> packet;
  std::vector<std::uint8_t> copy;
  std::size_t i = 0;
  while (i < size) {
    std::size_t len = size - i;
    if (size - i >= 2) {
      len = std::min<std::size_t>((std::size_t(data[i]) << 8) | data[i + 1], size - i - 2);
      i += 2;
    }
    packet.assign(data + i, data + i + len);
    copy = packet;
    i += len;
    now += std::chrono::seconds(len % 7);
    const PacketVerdict v = process_packet(nat, packet, now);
    if (packet.size() != len) __builtin_trap();
    (void)process_packet(small, copy, now);
    for (const auto family : {NatFamily::V4, NatFamily::V6}) {
      for (const auto protocol : {NatProtocol::Tcp, NatProtocol::Udp}) {
        if (small.session_count(family, protocol) > kSmall) __builtin_trap();
      }
    }
    if (v == PacketVerdict::Reset) {
      const std::size_t n = wire::bare_tcp_packet_len(wire::ip_version(packet));
      if (n > packet.size()) __builtin_trap();
      const wire::Bytes reset(packet.data(), n);
      const wire::IpHeaderView h = wire::view_ip_header(reset);
      if (!h.ok() || h.total_len != n || h.protocol != wire::kProtoTcp) __builtin_trap();
      if ((reset[h.transport_offset + 13] & wire::kTcpRst) == 0) __builtin_trap();
      continue;
    }
    if (v != PacketVerdict::Hairpin) continue;
    // Only whole IPv4 and IPv6 packets are rewritten.
    if ((packet[0] >> 4) != 4 && (packet[0] >> 4) != 6) __builtin_trap();
  }
  return 0;
}
