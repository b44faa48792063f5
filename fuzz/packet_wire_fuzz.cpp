// Inbound IP packets through every reader of the wire module.

#include <cstddef>
#include <cstdint>

#include "netstack/wire.h"

// Lets parse_packet choose the header and transport readers by version and protocol, then runs the
// TCP reader and sum16 over the raw input, parsed or not.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::wire;
  const Bytes in(data, size);
  if (auto p = parse_packet(in)) {
    (void)flow_key(*p);
    if (p->version == 4) {
      (void)read_ipv4_header(in);
      (void)ipv4_header_checksum_ok(in);
    } else {
      (void)read_ipv6_header(in);
      if (p->protocol == kProtoIpv6Frag) (void)read_ipv6_fragment(p->payload);
    }
    const quarn::IpAddr& s = p->source.ip();
    const quarn::IpAddr& d = p->destination.ip();
    // A fragment may hold only part of a segment, and the transport checksum covers the whole one,
    // so neither is read here for fragments.
    if (!p->fragment) {
      if (p->protocol == kProtoTcp) {
        if (auto t = read_tcp_segment(p->payload)) (void)t->payload.size();
      } else if (p->protocol == kProtoUdp) {
        (void)read_udp_header(p->payload);
      }
      (void)transport_checksum_ok(p->payload, s, d, p->protocol);
    }
  }
  (void)read_tcp_segment(in);
  (void)sum16(in);
  return 0;
}
