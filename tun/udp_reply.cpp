#include "tun/udp_reply.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "netstack/io.h"
#include "netstack/wire.h"

namespace quarn::tun {

namespace {

constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kFragmentHeader = 8;

Unexpected<IoError> invalid(std::string text) { return io_fail(IoErrorKind::InvalidInput, std::move(text)); }

// Writes the IP and UDP headers and the payload of the whole datagram into
// `b` (room for all of it).
void write_datagram(std::uint8_t* b, std::size_t total, ConstByteSpan payload, const SocketAddr& source,
                    const SocketAddr& destination, std::uint32_t ident) {
  const bool v6 = destination.is_v6();
  const std::size_t net = v6 ? kIpv6Header : kIpv4Header;
  const std::size_t udp_len = kUdpHeader + payload.size();
  wire::encode_network_header(wire::MutBytes(b, net), v6 ? 6 : 4, source.ip(), destination.ip(),
                              static_cast<std::uint16_t>(udp_len), static_cast<std::uint16_t>(ident), wire::kProtoUdp);
  wire::UdpHeader h;
  h.source_port = source.port();
  h.destination_port = destination.port();
  h.length = static_cast<std::uint16_t>(udp_len);
  wire::write_udp_header(wire::MutBytes(b + net, kUdpHeader), h);
  if (!payload.empty()) std::memcpy(b + net + kUdpHeader, payload.data(), payload.size());
  std::uint16_t sum = wire::transport_checksum(wire::Bytes(b + net, udp_len), source.ip(), destination.ip(),
                                               wire::kProtoUdp, 6);
  // A checksum of 0 means "none" on the wire: it is sent as all ones.
  if (sum == 0) sum = 0xffff;
  wire::put16(b + net + 6, sum);
  (void)total;
}

}  // namespace

IoResult<std::size_t> udp_egress_slots(std::size_t payload_len, bool ipv6, std::size_t mtu) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (payload_len > kMax - kUdpHeader - kIpv6Header) return invalid("UDP datagram is too large");
  const std::size_t udp_len = payload_len + kUdpHeader;
  const std::size_t total = udp_len + (ipv6 ? kIpv6Header : kIpv4Header);
  if (total <= mtu) return std::size_t{1};
  const std::size_t base = ipv6 ? std::min<std::size_t>(mtu, 1280) : mtu;
  const std::size_t floor = ipv6 ? kIpv6Header + kFragmentHeader : kIpv4Header;
  const std::size_t fragment = base < floor ? 0 : (base - floor) / 8 * 8;
  if (fragment == 0) return invalid(fmt::format("MTU {} is too small for UDP fragmentation", mtu));
  return (udp_len + fragment - 1) / fragment;
}

IoResult<void> build_udp_datagram(ConstByteSpan payload, const SocketAddr& source, const SocketAddr& destination,
                                  std::uint16_t mtu, std::uint32_t ident, netstack::EgressSink& sink,
                                  std::vector<std::uint8_t>& scratch, std::vector<netstack::Packet>& out) {
  const bool v6 = destination.is_v6();
  const std::size_t net = v6 ? kIpv6Header : kIpv4Header;
  const std::size_t total = net + kUdpHeader + payload.size();
  if (total > 65'535) return invalid("UDP datagram is too large");
  if (source.is_v6() != v6) return invalid("UDP reply mixes address families");
  if (total <= mtu) {
    netstack::PacketBuffer buf = sink.acquire(total);
    write_datagram(buf.data(), total, payload, source, destination, ident);
    out.push_back(std::move(buf).freeze(total));
    return {};
  }
  scratch.resize(total);
  std::uint8_t* d = scratch.data();
  write_datagram(d, total, payload, source, destination, ident);
  if (!v6) {
    const std::size_t data = total - kIpv4Header;
    const std::size_t per = mtu >= kIpv4Header ? (mtu - kIpv4Header) / 8 * 8 : 0;
    if (per < 8) return invalid("UDP datagram cannot be fragmented for this MTU");
    for (std::size_t at = 0; at < data; at += per) {
      const std::size_t n = std::min(per, data - at);
      const bool last = at + n >= data;
      const std::size_t len = kIpv4Header + n;
      netstack::PacketBuffer buf = sink.acquire(len);
      std::uint8_t* f = buf.data();
      std::memcpy(f, d, kIpv4Header);
      std::memcpy(f + kIpv4Header, d + kIpv4Header + at, n);
      wire::put16(f + 2, static_cast<std::uint16_t>(len));
      wire::put16(f + 6, static_cast<std::uint16_t>((last ? 0 : 0x2000) | (at / 8)));
      wire::put16(f + 10, 0);
      wire::put16(f + 10, wire::internet_checksum(wire::Bytes(f, kIpv4Header)));
      out.push_back(std::move(buf).freeze(len));
    }
    return {};
  }
  if (mtu < kIpv6Header + kFragmentHeader + 8) return invalid("UDP datagram cannot be fragmented for this MTU");
  const std::size_t data = total - kIpv6Header;
  const std::size_t per = std::size_t(mtu) / 8 * 8 - kIpv6Header - kFragmentHeader;
  for (std::size_t at = 0; at < data; at += per) {
    const std::size_t n = std::min(per, data - at);
    const bool last = at + n >= data;
    const std::size_t len = kIpv6Header + kFragmentHeader + n;
    netstack::PacketBuffer buf = sink.acquire(len);
    std::uint8_t* f = buf.data();
    std::memcpy(f, d, kIpv6Header);
    f[6] = wire::kProtoIpv6Frag;
    wire::put16(f + 4, static_cast<std::uint16_t>(kFragmentHeader + n));
    wire::Ipv6Fragment fh;
    fh.next_header = wire::kProtoUdp;
    fh.offset = static_cast<std::uint16_t>(at);
    fh.more_fragments = !last;
    fh.ident = ident;
    wire::write_ipv6_fragment(wire::MutBytes(f + kIpv6Header, kFragmentHeader), fh);
    std::memcpy(f + kIpv6Header + kFragmentHeader, d + kIpv6Header + at, n);
    out.push_back(std::move(buf).freeze(len));
  }
  return {};
}

}  // namespace quarn::tun
