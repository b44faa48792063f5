/*
 * Turns packet bytes into checked header structs and back, and computes the checksums both
 * directions need. Reading goes through view_ip_header for the IP layer, after which the TCP and
 * UDP readers work on the payload alone; a failed length check comes back as an absent value.
 * Checksum work rests on sum16 and fold: partial sums stay uncomplemented while pseudo-header,
 * header and payload are added together, and the complement is taken once at the end. The writers
 * do not check buffer sizes, so the caller must supply enough room. No state is shared between
 * calls.
 */
#include "netstack/wire.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace quarn::wire {

namespace {

// Reads four bytes unconditionally; the callers check the span's size first.
IpAddr ipv4_at(const std::uint8_t* p) noexcept { return IpAddr::v4(p[0], p[1], p[2], p[3]); }

IpAddr ipv6_at(const std::uint8_t* p) noexcept {
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), p, 16);
  return IpAddr::v6(b);
}

// Adds the address as big-endian 16-bit words, two for IPv4 and eight for IPv6. The sum is left
// unfolded, since the 64-bit total has ample room for more terms.
std::uint64_t add_addr(std::uint64_t sum, const IpAddr& a) noexcept {
  const auto& b = a.bytes();
  const std::size_t n = a.is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; i += 2) sum += get16(&b[i]);
  return sum;
}

std::uint16_t swap16(std::uint16_t v) noexcept { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }

}  // namespace

// One pass may leave a new carry, hence the loop: 0x2ffff becomes 0xffff + 2 = 0x10001, then
// 0x0001. A nonzero sum never folds to 0; multiples of 0xffff come out as 0xffff, which the
// verifiers compare against.
std::uint16_t fold(std::uint64_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint32_t sum16(Bytes bytes, std::uint32_t initial) noexcept {
  // The one's complement sum does not depend on byte order, and 2^16 is 1
  // modulo 0xffff: the data is read as native 32-bit words, four to a
  // vector and four vectors a round, and each word's two halves go into
  // its lane. A lane gains less than 2^17 a vector, so blocks of at most
  // 8,192 rounds cannot carry out of 32 bits; each block's lanes are added
  // into a 64-bit sum, which is folded and turned to network order at the
  // end.
  using Lanes = std::uint32_t __attribute__((vector_size(16)));
  constexpr bool little = std::endian::native == std::endian::little;
  // Swapping the bytes of a folded sum gives the same result as summing byte-swapped words, so one
  // swap on the way in and one on the way out replace a swap per word. On a big-endian machine it
  // does nothing.
  const auto to_native = [](std::uint16_t v) noexcept { return little ? swap16(v) : v; };
  constexpr std::size_t kRound = 4 * sizeof(Lanes);
  const Lanes low = {0xffff, 0xffff, 0xffff, 0xffff};
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // `initial` is a network-order sum and must be brought to native order before native words are
  // added to it. Folding first makes it fit the 16-bit swap.
  std::uint64_t sum = to_native(fold(initial));
  while (n >= kRound) {
    // A full block adds at most 8,192 * 131,070 = 1,073,725,440 to a lane, which fits 32 bits.
    // Longer input goes round the outer loop again with fresh lanes.
    std::size_t rounds = std::min<std::size_t>(n / kRound, 8192);
    n -= rounds * kRound;
    Lanes a = {0, 0, 0, 0}, b = a, c = a, d = a;
    for (; rounds > 0; --rounds) {
      Lanes w[4];
      // The copy makes any alignment of the input acceptable, which a direct vector load through
      // `p` would not.
      std::memcpy(w, p, sizeof w);
      a += (w[0] & low) + (w[0] >> 16);
      b += (w[1] & low) + (w[1] >> 16);
      c += (w[2] & low) + (w[2] >> 16);
      d += (w[3] & low) + (w[3] >> 16);
      p += kRound;
    }
    // Widening the first term makes the whole addition 64-bit; four lanes added in 32 bits could
    // wrap and lose carries.
    for (int i = 0; i < 4; ++i) sum += std::uint64_t{a[i]} + b[i] + c[i] + d[i];
  }
  // At most 63 bytes are left here. Taking them as 4, then 2, then 1 keeps each read at an even
  // offset from the start, so bytes keep their high or low place in the 16-bit words.
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // The last byte is the first of a word whose second is zero.
    std::uint16_t w = 0;
    // Copying into the first byte in memory, rather than assigning the value, puts the byte in the
    // right half on either byte order.
    std::memcpy(&w, p, 1);
    sum += w;
  }
  return to_native(fold(sum));
}

std::uint16_t internet_checksum(Bytes bytes) noexcept { return static_cast<std::uint16_t>(~sum16(bytes)); }

// Each run is summed as if it began on a word boundary, then corrected for where it really begins.
// Empty runs add nothing and leave the parity unchanged.
std::uint32_t checksum_runs(std::uint32_t initial, std::span<const Bytes> runs) noexcept {
  std::uint64_t sum = initial;
  std::size_t offset = 0;
  for (const Bytes& run : runs) {
    std::uint16_t partial = static_cast<std::uint16_t>(sum16(run));
    // After an odd number of bytes the run's first byte is the low half of a word, so its sum is
    // swapped. Runs {0x12} and {0x34} sum to 0x1200 and 0x3400; the second becomes 0x0034 and the
    // total is 0x1234, as for the joined bytes.
    if (offset % 2 == 1) partial = swap16(partial);
    sum += partial;
    offset += run.size();
  }
  return fold(sum);
}

std::uint32_t pseudo_header_sum(const IpAddr& src, const IpAddr& dst, std::uint8_t protocol,
                                std::uint32_t length) noexcept {
  std::uint64_t sum = 0;
  sum = add_addr(sum, src);
  sum = add_addr(sum, dst);
  sum += length >> 16;
  sum += length & 0xffff;
  sum += protocol;
  return fold(sum);
}

// Undoes the complement to get the stored sum, adds the change and complements again. For checksum
// 0x1234 and a word going from 1 to 2, delta is 0xfffe + 2 = 0x10000; 0xedcb + 0x10000 folds to
// 0xedcc, giving 0x1233.
std::uint16_t checksum_update(std::uint16_t checksum, std::uint64_t delta) noexcept {
  return static_cast<std::uint16_t>(~fold(std::uint64_t(static_cast<std::uint16_t>(~checksum)) + delta));
}

std::uint16_t icmpv6_checksum(Bytes message, const IpAddr& src, const IpAddr& dst) noexcept {
  return transport_checksum(message, src, dst, kProtoIcmpv6, 2);
}

// Sums the bytes on both sides of the checksum field, so the message need not be modified or have
// the field cleared beforehand.
std::uint16_t transport_checksum(Bytes message, const IpAddr& src, const IpAddr& dst, std::uint8_t protocol,
                                 std::size_t checksum_offset) noexcept {
  std::uint64_t sum = pseudo_header_sum(src, dst, protocol, static_cast<std::uint32_t>(message.size()));
  if (checksum_offset + 2 <= message.size()) {
    sum = sum16(message.first(checksum_offset), static_cast<std::uint32_t>(fold(sum)));
    // The rest starts at an even offset (all checksum fields do).
    sum = sum16(message.subspan(checksum_offset + 2), static_cast<std::uint32_t>(sum));
  } else {
    // The message is too short to contain the field, so there is nothing to leave out and all of
    // it is summed.
    sum = sum16(message, static_cast<std::uint32_t>(fold(sum)));
  }
  return static_cast<std::uint16_t>(~fold(sum));
}

// Sums the message with its stored checksum included: a value plus its complement is 0xffff, so a
// correct message folds to exactly that. The offset serves only the length check and the UDP zero
// case. Protocols not listed, ICMP for IPv4 among them, give false.
bool transport_checksum_ok(Bytes message, const IpAddr& src, const IpAddr& dst, std::uint8_t protocol) noexcept {
  std::size_t off;
  switch (protocol) {
    case kProtoTcp:
      off = 16;
      break;
    case kProtoUdp:
      off = 6;
      break;
    case kProtoIcmpv6:
      off = 2;
      break;
    default:
      return false;
  }
  if (message.size() < off + 2) return false;
  const std::uint16_t stored = get16(message.data() + off);
  // Zero in UDP means no checksum was sent, which IPv4 permits; over IPv6 it is refused here.
  if (protocol == kProtoUdp && stored == 0) return src.is_v4();
  std::uint64_t sum = pseudo_header_sum(src, dst, protocol, static_cast<std::uint32_t>(message.size()));
  sum = sum16(message, static_cast<std::uint32_t>(sum));
  return fold(sum) == 0xffff;
}

// ---- parsing ------------------------------------------------------------------

// ---- the IP header view ---------------------------------------------------------

IpAddr IpHeaderView::source() const noexcept {
  const Bytes a = source_bytes();
  if (a.size() == 4) return ipv4_at(a.data());
  // The span is empty when the fixed header was not read, and the result is then a default IpAddr.
  return a.size() == 16 ? ipv6_at(a.data()) : IpAddr{};
}

IpAddr IpHeaderView::destination() const noexcept {
  const Bytes a = destination_bytes();
  if (a.size() == 4) return ipv4_at(a.data());
  return a.size() == 16 ? ipv6_at(a.data()) : IpAddr{};
}

// ---- parsing ------------------------------------------------------------------

FlowKey flow_key(const ParsedPacket& p) noexcept { return FlowKey{p.protocol, p.source, p.destination}; }

// Builds on the header view but applies narrower rules for IPv6. A transport header too short for
// its protocol does not reject the packet: it is returned with ports 0 and `ports_read` false, so
// callers must test that flag.
std::optional<ParsedPacket> parse_packet(Bytes bytes) noexcept {
  ParsedPacket out;
  out.ip = view_ip_header(bytes);
  const IpHeaderView& v = out.ip;
  out.version = v.version;
  if (v.version == 4) {
    if (!v.ok()) return std::nullopt;
    out.payload = v.transport();
    out.protocol = v.protocol;
    out.fragment = v.fragment();
  } else if (v.version == 6) {
    // The stack takes no extension header but a fragment header at once
    // behind the base header; it reads that one itself.
    if (!v.ok() && v.status != IpStatus::BadExtensionHeader) return std::nullopt;
    const std::uint8_t next = v.next_header;
    // Hop-by-hop, routing and destination options headers are refused even when the view walked
    // them without error.
    if (next == 0 || next == 43 || next == 60) return std::nullopt;
    // The payload starts directly behind the 40-byte base header, not at the view's transport
    // offset. For a fragment it therefore begins with the 8-byte fragment header and `protocol` is
    // 44. The subspan is in range because the accepted statuses imply a declared length of at
    // least 40 within the buffer.
    out.payload = v.packet().subspan(kIpv6HeaderLen);
    out.protocol = next;
    out.fragment = next == kProtoIpv6Frag;
  } else {
    return std::nullopt;
  }
  out.packet = v.packet();
  out.source = SocketAddr(v.source(), 0);
  out.destination = SocketAddr(v.destination(), 0);
  // No fragment gets ports, not even the first one, which may hold a transport header.
  if (out.fragment) return out;
  const Bytes pl = out.payload;
  auto set_ports = [&](std::uint16_t s, std::uint16_t d) {
    out.source.set_port(s);
    out.destination.set_port(d);
    out.ports_read = true;
  };
  // The whole fixed header is required, not just the 4 port bytes, because the flags at offset 13
  // are read too.
  if (out.protocol == kProtoTcp && pl.size() >= 20) {
    set_ports(get16(pl.data()), get16(pl.data() + 2));
    out.tcp_flags = pl[13];
  } else if (out.protocol == kProtoUdp && pl.size() >= 8) {
    set_ports(get16(pl.data()), get16(pl.data() + 2));
  } else if (out.protocol == kProtoIcmp && pl.size() >= 8) {
    out.icmp_type = pl[0];
    // Echo reply (0) and request (8) have no ports; their identifier stands in for both, so the
    // flow key distinguishes separate pings between the same hosts. Other types keep port 0.
    if (pl[0] == 0 || pl[0] == 8) set_ports(get16(pl.data() + 4), get16(pl.data() + 4));
  } else if (out.protocol == kProtoIcmpv6 && pl.size() >= 8) {
    out.icmp_type = pl[0];
    // The ICMPv6 counterparts: 128 is echo request and 129 echo reply.
    if (pl[0] == 128 || pl[0] == 129) set_ports(get16(pl.data() + 4), get16(pl.data() + 4));
  }
  return out;
}

// ---- IPv4 ---------------------------------------------------------------------

std::optional<Ipv4Header> read_ipv4_header(Bytes bytes) noexcept {
  const IpHeaderView v = view_ip_header(bytes);
  if (v.version != 4 || !v.ok()) return std::nullopt;
  Ipv4Header h;
  h.header_len = static_cast<std::uint8_t>(v.header_len);
  h.total_len = static_cast<std::uint16_t>(v.total_len);
  h.tos = v.tos;
  h.ident = static_cast<std::uint16_t>(v.ident);
  h.dont_fragment = v.dont_fragment;
  h.more_fragments = v.more_fragments;
  h.frag_offset = v.frag_offset;
  h.ttl = v.hop_limit;
  h.protocol = v.next_header;
  // In range because the view accepted the packet, so at least 20 bytes are present. The value is
  // only copied; ipv4_header_checksum_ok does the verifying.
  h.checksum = get16(bytes.data() + 10);
  h.src = v.source();
  h.dst = v.destination();
  return h;
}

// Checks the header by itself, options included, without looking at the version or total length. A
// first byte of 0x45 gives 5 * 4 = 20 bytes. The stored checksum is part of the sum, so a correct
// header yields 0xffff.
bool ipv4_header_checksum_ok(Bytes bytes) noexcept {
  if (bytes.size() < 20) return false;
  const std::size_t ihl = std::size_t(bytes[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > bytes.size()) return false;
  return sum16(bytes.first(ihl)) == 0xffff;
}

// `buf` must hold 20 bytes. The struct's `header_len` and `checksum` are ignored: the length is
// fixed at 20 and the checksum is computed here.
void write_ipv4_header(MutBytes buf, const Ipv4Header& h) noexcept {
  std::uint8_t* b = buf.data();
  b[0] = 0x45;
  b[1] = h.tos;
  put16(b + 2, h.total_len);
  put16(b + 4, h.ident);
  // The field counts units of 8 bytes: offset 1480 is stored as 185. An offset that is not a
  // multiple of 8 is rounded down.
  std::uint16_t ff = static_cast<std::uint16_t>((h.frag_offset / 8) & 0x1fff);
  if (h.dont_fragment) ff |= 0x4000;
  if (h.more_fragments) ff |= 0x2000;
  put16(b + 6, ff);
  b[8] = h.ttl;
  b[9] = h.protocol;
  // The field must be zero while the header is summed, since the buffer may hold old bytes; the
  // result is stored last, after every other field is in place.
  put16(b + 10, 0);
  std::memcpy(b + 12, h.src.bytes().data(), 4);
  std::memcpy(b + 16, h.dst.bytes().data(), 4);
  put16(b + 10, internet_checksum(Bytes(b, 20)));
}

// ---- IPv6 ---------------------------------------------------------------------

std::optional<Ipv6Header> read_ipv6_header(Bytes bytes) noexcept {
  const IpHeaderView v = view_ip_header(bytes);
  // A bad extension chain is tolerated because only the base header is returned, and that was read
  // in full.
  if (v.version != 6 || (!v.ok() && v.status != IpStatus::BadExtensionHeader)) return std::nullopt;
  Ipv6Header h;
  // Cannot go below zero: the view computes `total_len` as 40 plus the 16-bit payload length.
  h.payload_len = static_cast<std::uint16_t>(v.total_len - kIpv6HeaderLen);
  h.next_header = v.next_header;
  h.hop_limit = v.hop_limit;
  h.src = v.source();
  h.dst = v.destination();
  return h;
}

// Needs 40 bytes. Traffic class and flow label are written as zero, and IPv6 has no header
// checksum to fill in.
void write_ipv6_header(MutBytes buf, const Ipv6Header& h) noexcept {
  std::uint8_t* b = buf.data();
  b[0] = 0x60;
  b[1] = b[2] = b[3] = 0;
  put16(b + 4, h.payload_len);
  b[6] = h.next_header;
  b[7] = h.hop_limit;
  std::memcpy(b + 8, h.src.bytes().data(), 16);
  std::memcpy(b + 24, h.dst.bytes().data(), 16);
}

// `bytes` must begin at the fragment header itself, as the payload parse_packet returns for an
// IPv6 fragment does.
std::optional<Ipv6Fragment> read_ipv6_fragment(Bytes bytes) noexcept {
  if (bytes.size() < kIpv6FragHeaderLen) return std::nullopt;
  Ipv6Fragment f;
  f.next_header = bytes[0];
  const std::uint16_t om = get16(bytes.data() + 2);
  // The offset in 8-byte units sits above three low bits, so masking those off yields bytes
  // directly. 0x05a9 gives offset 1448 with more fragments set.
  f.offset = static_cast<std::uint16_t>(om & 0xfff8);
  f.more_fragments = (om & 1) != 0;
  f.ident = get32(bytes.data() + 4);
  return f;
}

void write_ipv6_fragment(MutBytes buf, const Ipv6Fragment& f) noexcept {
  std::uint8_t* b = buf.data();
  b[0] = f.next_header;
  b[1] = 0;
  put16(b + 2, static_cast<std::uint16_t>((f.offset & 0xfff8) | (f.more_fragments ? 1 : 0)));
  put32(b + 4, f.ident);
}

// ---- engine headers -------------------------------------------------------------

std::uint32_t encode_network_header(MutBytes buf, std::uint8_t version, const IpAddr& src, const IpAddr& dst,
                                    std::uint16_t payload_len, std::uint16_t ident, std::uint8_t protocol) {
  // Any version other than 4 is written as IPv6. A wrong address family throws before `buf` is
  // touched.
  if (version == 4) {
    if (!src.is_v4() || !dst.is_v4()) {
      throw std::logic_error("encode_network_header: IPv4 requested with non-IPv4 address");
    }
    Ipv4Header h;
    // For IPv4 `payload_len` may be at most 65,515, so that the total still fits 16 bits.
    h.total_len = static_cast<std::uint16_t>(payload_len + 20);
    h.ident = ident;
    h.protocol = protocol;
    h.src = src;
    h.dst = dst;
    write_ipv4_header(buf, h);
  } else {
    if (!src.is_v6() || !dst.is_v6()) {
      throw std::logic_error("encode_network_header: IPv6 requested with non-IPv6 address");
    }
    Ipv6Header h;
    h.payload_len = payload_len;
    h.next_header = protocol;
    h.src = src;
    h.dst = dst;
    write_ipv6_header(buf, h);
  }
  return pseudo_header_sum(src, dst, protocol, payload_len);
}

void encode_tcp_header(MutBytes buf, const TcpHeaderFields& f) noexcept {
  std::uint8_t* b = buf.data();
  put16(b, f.source_port);
  put16(b + 2, f.destination_port);
  put32(b + 4, f.sequence);
  put32(b + 8, f.acknowledgement);
  // The upper four bits hold the length in 32-bit words; bytes / 4 shifted left by 4 equals bytes
  // shifted left by 2. A length of 20 gives 0x50.
  b[12] = static_cast<std::uint8_t>((f.header_length << 2) & 0xf0);
  b[13] = f.flags;
  put16(b + 14, f.window);
  // Left zero so that the caller can sum the header as it stands and then store the checksum at
  // offset 16.
  put16(b + 16, 0);
  put16(b + 18, 0);
}

std::optional<TcpHeaderFields> reset_for_segment(Bytes seg) noexcept {
  if (seg.size() < kTcpHeaderLen) return std::nullopt;
  const std::size_t doff = std::size_t(seg[12] >> 4) * 4;
  if (doff < kTcpHeaderLen || doff > seg.size()) return std::nullopt;
  const std::uint8_t flags = seg[13];
  if ((flags & kTcpRst) != 0) return std::nullopt;
  TcpHeaderFields h;
  h.source_port = get16(seg.data() + 2);
  h.destination_port = get16(seg.data());
  if ((flags & kTcpAck) != 0) {
    // The peer's acknowledgement number is the sequence number it expects next, so the reset falls
    // inside its window. No acknowledgement is set in this case.
    h.sequence = get32(seg.data() + 8);
    h.flags = kTcpRst;
  } else {
    h.flags = kTcpRst | kTcpAck;
    // SYN and FIN each occupy one sequence number besides the payload: a SYN at 1000 without data
    // is acknowledged with 1001. The addition wraps modulo 2^32 as sequence numbers do. The
    // reset's own sequence stays 0.
    h.acknowledgement = get32(seg.data() + 4) + static_cast<std::uint32_t>(seg.size() - doff) +
                        ((flags & kTcpSyn) != 0 ? 1 : 0) + ((flags & kTcpFin) != 0 ? 1 : 0);
  }
  return h;
}

// `src` decides the version; a `dst` of the other family makes encode_network_header throw. The
// pseudo-header sum it returns is carried into the TCP checksum, which is stored last because it
// covers the finished header.
void encode_bare_tcp_packet(MutBytes out, const IpAddr& src, const IpAddr& dst, const TcpHeaderFields& h,
                            std::uint16_t ident) {
  const std::uint8_t version = src.is_v6() ? 6 : 4;
  const std::size_t net = version == 6 ? kIpv6HeaderLen : kIpv4HeaderLen;
  std::uint8_t* b = out.data();
  const std::uint32_t pseudo =
      encode_network_header(MutBytes(b, net), version, src, dst, kTcpHeaderLen, ident, kProtoTcp);
  encode_tcp_header(MutBytes(b + net, kTcpHeaderLen), h);
  const Bytes runs[] = {Bytes(b + net, kTcpHeaderLen)};
  put16(b + net + 16, static_cast<std::uint16_t>(~checksum_runs(pseudo, runs)));
}

// ---- TCP ----------------------------------------------------------------------

std::optional<TcpSegment> read_tcp_segment(Bytes seg) noexcept {
  if (seg.size() < 20) return std::nullopt;
  const std::uint8_t* b = seg.data();
  TcpSegment s;
  s.header.source_port = get16(b);
  s.header.destination_port = get16(b + 2);
  s.header.sequence = get32(b + 4);
  s.header.acknowledgement = get32(b + 8);
  s.header.header_length = static_cast<std::uint8_t>((b[12] >> 4) * 4);
  s.header.flags = b[13];
  s.header.window = get16(b + 14);
  s.checksum = get16(b + 16);
  s.urgent = get16(b + 18);
  // Must precede the payload subspan and the option walk, both of which rely on the header length
  // lying within the segment.
  if (s.header.header_length < 20 || s.header.header_length > seg.size()) return std::nullopt;
  s.payload = seg.subspan(s.header.header_length);
  std::size_t i = 20;
  const std::size_t end = s.header.header_length;
  while (i < end) {
    const std::uint8_t kind = b[i];
    // Kind 0 ends the list and kind 1 is a single padding byte; neither has a length byte, so both
    // are handled before one is read.
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= end) break;
    const std::uint8_t len = b[i + 1];
    // A length below 2 could leave the walk stuck on the same option, and one past the header
    // would read payload as options. Options read before the break are kept.
    if (len < 2 || i + len > end) break;
    const std::uint8_t* o = b + i + 2;
    switch (kind) {
      case 2:
        // A known option of unexpected length is ignored, but the walk still steps over it by its
        // declared length.
        if (len == 4) s.options.mss = get16(o);
        break;
      case 3:
        if (len == 3) s.options.window_scale = o[0];
        break;
      case 4:
        if (len == 2) s.options.sack_permitted = true;
        break;
      case 5: {
        // Each block is two 32-bit numbers: length 26 gives (26 - 2) / 8 = 3 blocks. Blocks beyond
        // the array's four are dropped, and a repeated option replaces the earlier blocks.
        const std::size_t n = std::size_t(len - 2) / 8;
        s.options.sack_count = 0;
        for (std::size_t k = 0; k < n && k < s.options.sack.size(); ++k) {
          s.options.sack[k] = SackBlock{get32(o + 8 * k), get32(o + 8 * k + 4)};
          ++s.options.sack_count;
        }
        break;
      }
      case 8:
        if (len == 10) s.options.timestamp = std::make_pair(get32(o), get32(o + 4));
        break;
      default:
        break;
    }
    i += len;
  }
  return s;
}

namespace {

// The one layout of the options (see write_tcp_options); `area` is the
// room the options may take, `out` null when only measuring.
std::size_t lay_out_options(std::uint8_t* b, std::size_t area, const TcpOptions& o) noexcept {
  // 40 is what the largest TCP header, 60 bytes, leaves after its fixed 20.
  area = std::min<std::size_t>(area, 40);
  std::size_t i = 0;
  // Counts the byte even when there is no buffer, which keeps measuring and writing in step.
  auto put = [&](std::uint8_t v) {
    if (b) b[i] = v;
    ++i;
  };
  auto put32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) put(static_cast<std::uint8_t>(v >> s));
  };
  if (o.mss) {
    put(2);
    put(4);
    put(static_cast<std::uint8_t>(*o.mss >> 8));
    put(static_cast<std::uint8_t>(*o.mss));
  }
  if (o.window_scale) {
    put(3);
    put(3);
    put(*o.window_scale);
  }
  if (o.sack_permitted) {
    put(4);
    put(2);
  }
  // Alone it needs 12 bytes with its two NOPs, otherwise 10; it is left out when that does not
  // fit. Behind MSS, window scale and SACK permitted (4 + 3 + 2 bytes) it ends at 19, padded to
  // 20.
  if (o.timestamp && i + (i == 0 ? 12 : 10) <= area) {
    // Alone (an established segment) it takes the aligned form.
    if (i == 0) {
      put(1);
      put(1);
    }
    put(8);
    put(10);
    put32(o.timestamp->first);
    put32(o.timestamp->second);
  }
  const std::size_t blocks = std::min<std::size_t>(o.sack_count, o.sack.size());
  if (blocks > 0 && i % 4 == 0 && area - i >= 2) {
    const std::size_t remaining = area - i;
    put(1);
    put(1);
    if (remaining >= 12) {
      // The 4 bytes taken off are the two NOPs and the kind and length bytes. After a timestamp 28
      // bytes remain, so (28 - 4) / 8 = 3 blocks fit and fill the area exactly; without one, all
      // four fit in 36 bytes.
      const std::size_t k = std::min<std::size_t>(blocks, (remaining - 4) / 8);
      put(5);
      put(static_cast<std::uint8_t>(2 + 8 * k));
      for (std::size_t n = 0; n < k; ++n) {
        put32(o.sack[n].left);
        put32(o.sack[n].right);
      }
    }
  }
  while (i % 4 != 0 && i < area) put(1);
  return i;
}

}  // namespace

// Runs the same layout without a buffer, so the length matches what write_tcp_options produces
// given a full 40 bytes of room.
std::size_t tcp_options_len(const TcpOptions& o) noexcept { return lay_out_options(nullptr, 40, o); }

std::size_t write_tcp_options(MutBytes buf, const TcpOptions& o) noexcept {
  return lay_out_options(buf.data(), buf.size(), o);
}

// ---- UDP ----------------------------------------------------------------------

std::optional<UdpHeader> read_udp_header(Bytes d) noexcept {
  if (d.size() < 8) return std::nullopt;
  UdpHeader h;
  h.source_port = get16(d.data());
  h.destination_port = get16(d.data() + 2);
  h.length = get16(d.data() + 4);
  h.checksum = get16(d.data() + 6);
  // The declared length may be shorter than the buffer, so trailing bytes are accepted and the
  // caller must cut the datagram to `length`. A length of 0 is refused.
  if (h.length < 8 || h.length > d.size()) return std::nullopt;
  return h;
}

// Stores the length and checksum as given; both must be worked out by the caller.
void write_udp_header(MutBytes buf, const UdpHeader& h) noexcept {
  put16(buf.data(), h.source_port);
  put16(buf.data() + 2, h.destination_port);
  put16(buf.data() + 4, h.length);
  put16(buf.data() + 6, h.checksum);
}

}  // namespace quarn::wire
