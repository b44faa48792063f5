// Frames through the IP header view and the readers that stand on it: the
// view's own promises (every offset it hands out lies inside what it read),
// the wire module's parsers agreeing with it, and the TUN path's frame
// tests taking its readings.

#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/wire.h"
#include "platform/tun/tun_lanes.h"
#include "tun/dns.h"
#include "tun/flow.h"
#include "tun/icmp.h"
#include "tun/steering.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  using namespace quarn::wire;
  const Bytes in(data, size);
  const IpHeaderView v = view_ip_header(in);
  check(v.version == ip_version(in));
  if (v.header_read()) check(v.fields_read() && v.header_len <= size);
  if (v.fields_read()) {
    check(v.source_bytes().size() == v.destination_bytes().size());
    check(v.source_bytes().size() == (v.version == 4 ? 4u : 16u));
  }
  if (v.ok()) {
    check(v.header_read());
    check(v.header_len <= v.transport_offset && v.transport_offset <= v.total_len && v.total_len <= size);
    check(v.packet().size() == v.total_len);
    check(v.transport().size() == v.total_len - v.transport_offset);
    check(v.extension_count <= kMaxIpv6ExtensionHeaders);
    if (v.version == 4) check(v.header_len >= kIpv4HeaderLen && v.transport_offset == v.header_len);
  } else {
    check(v.transport().empty() && !v.ports_read && v.extension_count == 0);
  }
  check(v.transport_read == v.ok());
  if (v.ports_read) {
    check(v.frag_offset == 0 && v.total_len - v.transport_offset >= 4);
    check(v.source_port == get16(data + v.transport_offset));
  }
  // Up to the end of the buffer: the same header, the transport found in
  // more frames, never past the bytes.
  const IpHeaderView b = view_ip_header(in, IpLimit::Buffer);
  check(b.version == v.version && b.header_len == v.header_len && b.total_len == v.total_len);
  // A chain that ends inside the declared length ends inside the buffer.
  check(b.status == v.status || (v.status == IpStatus::BadExtensionHeader && b.ok()));
  if (b.transport_read) {
    check(b.header_read() && b.header_len <= b.transport_offset && b.transport_offset <= size);
    if (b.ports_read) check(b.transport_offset + 4 <= size && b.destination_port == get16(data + b.transport_offset + 2));
  }
  if (v.transport_read && b.transport_read && v.version == 4) check(b.transport_offset == v.transport_offset);
  // The wire module's own readers.
  check(read_ipv4_header(in).has_value() == (v.version == 4 && v.ok()));
  if (const auto p = parse_packet(in)) {
    check(p->packet.size() == v.total_len && p->version == v.version);
    if (p->version == 4) check(p->payload.size() == v.transport().size());
  }
  // The TUN path's frame tests.
  // The shard's reading takes what the buffer holds.
  if (const auto tcp = tun::tcp_header_offset(in)) {
    check(*tcp == b.transport_offset && *tcp + 4 <= size && b.protocol == kProtoTcp);
  }
  (void)tun::tcp_flow_shard(in, 4);
  if (platform::is_engine_tcp_frame(in, true)) check(v.ok() && v.protocol == kProtoTcp);
  if (tun::is_joinable_fragment(in, tun::kJoinTcp | tun::kJoinIcmp)) check(v.ok() && v.fragment());
  if (const auto dns = tun::dns_datagram(in)) check(dns->udp_offset + dns->udp_length <= v.total_len);
  tun::EchoRequest echo;
  if (tun::classify_echo(in, echo) == tun::EchoVerdict::Intercept) check(echo.message.size() == v.transport().size());
  return 0;
}
