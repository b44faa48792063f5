#pragma once
// The wire module: the one place that reads and writes IP, TCP, UDP and
// ICMP header bytes, and computes Internet checksums (RFC 1071
// one's-complement sums). Pure functions over byte buffers: nothing is
// allocated, nothing is kept, any thread may call them.
//
// Parsing checks lengths only (parse_packet accepts any checksum); the
// user-space stack verifies checksums itself with the verify_* helpers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/net.h"

namespace quarn::wire {

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIpv6Frag = 44;
inline constexpr std::uint8_t kProtoIcmpv6 = 58;

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;

inline constexpr std::size_t kIpv4HeaderLen = 20;
inline constexpr std::size_t kIpv6HeaderLen = 40;
inline constexpr std::size_t kIpv6FragHeaderLen = 8;
inline constexpr std::size_t kTcpHeaderLen = 20;
inline constexpr std::size_t kUdpHeaderLen = 8;
inline constexpr std::size_t kIcmpHeaderLen = 8;

// ---- big-endian access ----------------------------------------------------

inline std::uint16_t get16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get32(const std::uint8_t* p) noexcept {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline void put16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// ---- checksums ------------------------------------------------------------

// One's-complement sum of `bytes` as big-endian 16-bit words (a trailing odd
// byte padded with zero) added to `initial`, folded to 16 bits; not
// complemented.
std::uint32_t sum16(Bytes bytes, std::uint32_t initial = 0) noexcept;
// Folds a wide sum to 16 bits with end-around carry.
std::uint16_t fold(std::uint64_t sum) noexcept;
// The finished checksum (complemented) of `bytes`.
std::uint16_t internet_checksum(Bytes bytes) noexcept;
// The folded sum of `initial` and the concatenation of `runs`, not
// complemented; runs may have any length (odd ones included).
std::uint32_t checksum_runs(std::uint32_t initial, std::span<const Bytes> runs) noexcept;
// The partial (folded, not complemented) pseudo-header sum of a TCP, UDP or
// ICMPv6 message of `length` bytes between two addresses of one family.
std::uint32_t pseudo_header_sum(const IpAddr& src, const IpAddr& dst, std::uint8_t protocol,
                                std::uint32_t length) noexcept;
// The finished ICMPv6 checksum of `message`, its own checksum field taken
// as zero.
std::uint16_t icmpv6_checksum(Bytes message, const IpAddr& src, const IpAddr& dst) noexcept;
// Incremental update of a stored checksum after some of the 16-bit words it
// covers changed (RFC 1624, eqn. 3): `delta` is the sum of word_delta over
// every changed word. The result equals a full recomputation.
inline std::uint32_t word_delta(std::uint16_t before, std::uint16_t after) noexcept {
  return std::uint32_t(static_cast<std::uint16_t>(~before)) + after;
}
std::uint16_t checksum_update(std::uint16_t checksum, std::uint64_t delta) noexcept;

// ---- the IP header view --------------------------------------------------------

// The IP version a frame's first byte names (0 for an empty frame).
inline std::uint8_t ip_version(Bytes frame) noexcept { return frame.empty() ? 0 : frame[0] >> 4; }

// IPv6 extension headers walked before the transport header, at most.
inline constexpr std::size_t kMaxIpv6ExtensionHeaders = 7;

// Extension headers an IPv6 chain carried (IpHeaderView::extensions).
inline constexpr std::uint8_t kExtHopByHop = 0x01;
inline constexpr std::uint8_t kExtRouting = 0x02;
inline constexpr std::uint8_t kExtFragment = 0x04;
inline constexpr std::uint8_t kExtDestination = 0x08;
inline constexpr std::uint8_t kExtAuthentication = 0x10;

// How far a frame reads as an IP packet; the first rule it breaks.
enum class IpStatus : std::uint8_t {
  Ok,
  TruncatedHeader,     // the buffer ends inside the fixed header or the IPv4 options
  BadVersion,          // neither IPv4 nor IPv6
  BadHeaderLength,     // an IPv4 IHL below 5
  BadTotalLength,      // an IPv4 total length below the header length
  TruncatedPacket,     // the length the header declares runs past the buffer
  BadExtensionHeader,  // an IPv6 extension header running past the payload, or more than the walk takes
};

// One reading of an IPv4 or IPv6 header, every length checked once. Each
// reader of frames applies its own acceptance rules to it.
//
// What is filled depends on how far the reading got:
//   - `version` always;
//   - once the buffer holds the fixed header (20 or 40 bytes), every field
//     of it: `header_len` (IHL * 4, or 40), `next_header`, `tos`,
//     `hop_limit`, `total_len` and the IPv4 fragment fields, even when a
//     later rule fails;
//   - with `transport_read`: `protocol`, `transport_offset`, the IPv6
//     chain (`extensions`, `extension_count`, the fragment header's fields)
//     and the ports. The transport is looked for in an `Ok` packet, up to
//     its declared end; with IpLimit::Buffer also in one whose declared
//     length is wrong (BadTotalLength, TruncatedPacket), and up to the end
//     of the buffer whatever the header declares.
// The IPv6 walk passes hop-by-hop, routing, destination options and
// authentication headers and stops behind a fragment header: what follows
// one belongs to the fragmentable part.
struct IpHeaderView {
  Bytes frame;  // the bytes viewed
  IpStatus status = IpStatus::TruncatedHeader;
  std::uint8_t version = 0;
  std::uint8_t next_header = 0;  // IPv4 protocol; the IPv6 base header's next header
  std::uint8_t protocol = 0;     // the transport header's (a fragment header's next header)
  std::uint8_t tos = 0;          // IPv4 type of service; IPv6 traffic class
  std::uint8_t hop_limit = 0;    // IPv4 TTL; IPv6 hop limit
  std::uint8_t extensions = 0;   // kExt* bits of the IPv6 headers walked
  std::uint8_t extension_count = 0;
  bool fragment_header = false;  // IPv6: the chain holds a fragment header
  bool dont_fragment = false;
  bool more_fragments = false;
  bool transport_read = false;   // the transport header was found
  bool ports_read = false;       // a TCP or UDP header's first 4 bytes, not in a later fragment
  std::uint16_t frag_offset = 0;  // in bytes
  std::uint16_t header_len = 0;   // IPv4 IHL * 4; IPv6 40
  std::uint32_t transport_offset = 0;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t total_len = 0;  // IPv4 total length; IPv6 40 + payload length
  std::uint32_t ident = 0;      // IPv4 identification; IPv6 fragment identification

  bool ok() const noexcept { return status == IpStatus::Ok; }
  // A piece of a larger datagram: more fragments, an offset, or (IPv6) any
  // fragment header.
  bool fragment() const noexcept { return more_fragments || frag_offset != 0 || fragment_header; }
  // The buffer holds the fixed header: its fields are filled.
  bool fields_read() const noexcept {
    return (version == 4 && frame.size() >= kIpv4HeaderLen) || (version == 6 && frame.size() >= kIpv6HeaderLen);
  }
  // The fixed header and the IPv4 options lie within the buffer.
  bool header_read() const noexcept {
    return status == IpStatus::Ok || status == IpStatus::BadTotalLength || status == IpStatus::TruncatedPacket ||
           status == IpStatus::BadExtensionHeader;
  }
  // The bytes the header declares (empty unless within the buffer).
  Bytes packet() const noexcept { return total_len <= frame.size() ? frame.first(total_len) : Bytes{}; }
  // From the transport header to the declared end (with `Ok`).
  Bytes transport() const noexcept {
    if (!ok() || !transport_read || transport_offset > total_len) return {};
    return frame.subspan(transport_offset, total_len - transport_offset);
  }
  // The address bytes (4 or 16; empty before the fixed header is read).
  Bytes source_bytes() const noexcept {
    if (!fields_read()) return {};
    return version == 4 ? frame.subspan(12, 4) : frame.subspan(8, 16);
  }
  Bytes destination_bytes() const noexcept {
    if (!fields_read()) return {};
    return version == 4 ? frame.subspan(16, 4) : frame.subspan(24, 16);
  }
  IpAddr source() const noexcept;
  IpAddr destination() const noexcept;
};

// Where the transport header is looked for (see IpHeaderView).
enum class IpLimit : std::uint8_t { Declared, Buffer };

IpHeaderView view_ip_header(Bytes frame, IpLimit limit = IpLimit::Declared) noexcept;

namespace detail {

// The fixed header and the length rules; the transport is found apart.
inline void view_ipv4(IpHeaderView& v) noexcept {
  const Bytes f = v.frame;
  const std::uint8_t* b = f.data();
  if (f.size() < kIpv4HeaderLen) return;
  v.header_len = static_cast<std::uint16_t>((b[0] & 0x0f) * 4);
  v.tos = b[1];
  v.total_len = get16(b + 2);
  v.ident = get16(b + 4);
  const std::uint16_t ff = get16(b + 6);
  v.dont_fragment = (ff & 0x4000) != 0;
  v.more_fragments = (ff & 0x2000) != 0;
  v.frag_offset = static_cast<std::uint16_t>((ff & 0x1fff) * 8);
  v.hop_limit = b[8];
  v.next_header = b[9];
  if (v.header_len < kIpv4HeaderLen) {
    v.status = IpStatus::BadHeaderLength;
  } else if (v.header_len > f.size()) {
    v.status = IpStatus::TruncatedHeader;
  } else if (v.total_len < v.header_len) {
    v.status = IpStatus::BadTotalLength;
  } else if (v.total_len > f.size()) {
    v.status = IpStatus::TruncatedPacket;
  } else {
    v.status = IpStatus::Ok;
  }
}

inline void view_ipv6(IpHeaderView& v) noexcept {
  const Bytes f = v.frame;
  const std::uint8_t* b = f.data();
  if (f.size() < kIpv6HeaderLen) return;
  v.header_len = kIpv6HeaderLen;
  v.tos = static_cast<std::uint8_t>(((b[0] & 0x0f) << 4) | (b[1] >> 4));
  v.total_len = kIpv6HeaderLen + std::uint32_t(get16(b + 4));
  v.next_header = b[6];
  v.hop_limit = b[7];
  v.status = v.total_len > f.size() ? IpStatus::TruncatedPacket : IpStatus::Ok;
}

// Walks the IPv6 extension headers up to `end`; false when one runs past it
// or the chain is longer than the walk takes.
inline bool walk_ipv6(IpHeaderView& v, std::size_t end) noexcept {
  const std::uint8_t* b = v.frame.data();
  std::size_t at = kIpv6HeaderLen;
  std::uint8_t next = v.next_header;
  std::uint8_t kinds = 0;
  std::size_t count = 0;
  for (;; ++count) {
    std::uint8_t kind = 0;
    switch (next) {
      case 0:
        kind = kExtHopByHop;
        break;
      case 43:
        kind = kExtRouting;
        break;
      case kProtoIpv6Frag:
        kind = kExtFragment;
        break;
      case 60:
        kind = kExtDestination;
        break;
      case 51:
        kind = kExtAuthentication;
        break;
      default:
        break;
    }
    if (kind == 0) break;
    // Each of them takes 8 bytes at least.
    if (count == kMaxIpv6ExtensionHeaders || end - at < 8) return false;
    kinds |= kind;
    const std::uint8_t* h = b + at;
    if (kind == kExtFragment) {
      const std::uint16_t om = get16(h + 2);
      v.frag_offset = static_cast<std::uint16_t>(om & 0xfff8);
      v.more_fragments = (om & 1) != 0;
      v.ident = get32(h + 4);
      v.fragment_header = true;
      ++count;
      next = h[0];
      at += kIpv6FragHeaderLen;
      break;
    }
    const std::size_t len = kind == kExtAuthentication ? std::size_t(h[1]) * 4 + 8 : (std::size_t(h[1]) + 1) * 8;
    if (len > end - at) return false;
    next = h[0];
    at += len;
  }
  v.extensions = kinds;
  v.extension_count = static_cast<std::uint8_t>(count);
  v.protocol = next;
  v.transport_offset = static_cast<std::uint32_t>(at);
  return true;
}

}  // namespace detail

// Inline: the readers of every frame keep only the fields they use.
inline IpHeaderView view_ip_header(Bytes frame, IpLimit limit) noexcept {
  IpHeaderView v;
  v.frame = frame;
  v.version = ip_version(frame);
  if (v.version == 4) {
    detail::view_ipv4(v);
  } else if (v.version == 6) {
    detail::view_ipv6(v);
  } else if (!frame.empty()) {
    v.status = IpStatus::BadVersion;
  }
  const bool buffer = limit == IpLimit::Buffer;
  if (!v.ok() && !(buffer && v.header_read())) return v;
  const std::size_t end = buffer ? frame.size() : v.total_len;
  if (v.version == 4) {
    v.protocol = v.next_header;
    v.transport_offset = v.header_len;
  } else if (!detail::walk_ipv6(v, end)) {
    if (v.ok()) v.status = IpStatus::BadExtensionHeader;
    return v;
  }
  v.transport_read = true;
  if (v.frag_offset == 0 && (v.protocol == kProtoTcp || v.protocol == kProtoUdp) && end - v.transport_offset >= 4) {
    const std::uint8_t* t = frame.data() + v.transport_offset;
    v.source_port = get16(t);
    v.destination_port = get16(t + 2);
    v.ports_read = true;
  }
  return v;
}


// ---- parsing ----------------------------------------------------------------

struct ParsedPacket {
  SocketAddr source;
  SocketAddr destination;
  Bytes packet;   // cut to the length the IP header declares
  Bytes payload;  // after the IP header, up to the end of `packet`
  bool fragment = false;
  bool ports_read = false;
  std::uint8_t version = 0;
  std::uint8_t protocol = 0;
  std::uint8_t tcp_flags = 0;
  std::uint8_t icmp_type = 0;
  IpHeaderView ip;  // the header reading the fields above come from
};

struct FlowKey {
  std::uint8_t protocol = 0;
  SocketAddr source;
  SocketAddr destination;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};
FlowKey flow_key(const ParsedPacket& p) noexcept;

// Absent when the buffer is not an IP packet the stack understands.
std::optional<ParsedPacket> parse_packet(Bytes bytes) noexcept;

// ---- IPv4 -------------------------------------------------------------------

struct Ipv4Header {
  std::uint8_t header_len = 20;  // IHL * 4
  std::uint8_t tos = 0;
  std::uint16_t total_len = 0;
  std::uint16_t ident = 0;
  bool dont_fragment = false;
  bool more_fragments = false;
  std::uint16_t frag_offset = 0;  // in bytes (a multiple of 8)
  std::uint8_t ttl = 64;
  std::uint8_t protocol = 0;
  std::uint16_t checksum = 0;
  IpAddr src;
  IpAddr dst;
};
// Length checks as parse_packet: 20 <= IHL*4 <= total length <= buffer.
std::optional<Ipv4Header> read_ipv4_header(Bytes bytes) noexcept;
// Whether the header checksum over IHL*4 bytes is right.
bool ipv4_header_checksum_ok(Bytes bytes) noexcept;
// Writes a 20-byte header (no options) with its checksum.
void write_ipv4_header(MutBytes buf, const Ipv4Header& h) noexcept;

// ---- IPv6 -------------------------------------------------------------------

struct Ipv6Header {
  std::uint16_t payload_len = 0;
  std::uint8_t next_header = 0;
  std::uint8_t hop_limit = 64;
  IpAddr src;
  IpAddr dst;
};
std::optional<Ipv6Header> read_ipv6_header(Bytes bytes) noexcept;
void write_ipv6_header(MutBytes buf, const Ipv6Header& h) noexcept;

// The IPv6 fragment extension header.
struct Ipv6Fragment {
  std::uint8_t next_header = 0;
  std::uint16_t offset = 0;  // in bytes (a multiple of 8)
  bool more_fragments = false;
  std::uint32_t ident = 0;
};
std::optional<Ipv6Fragment> read_ipv6_fragment(Bytes bytes) noexcept;
void write_ipv6_fragment(MutBytes buf, const Ipv6Fragment& f) noexcept;

// ---- outbound headers of the engine ----------------------------------------

// Writes the IPv4 (20 bytes, identification as given, no flags, TTL 64, with
// its checksum) or IPv6 (40 bytes, hop limit 64) header and returns the
// partial pseudo-header sum for a transport message of `payload_len` bytes.
// Both addresses must be of `version`'s family.
std::uint32_t encode_network_header(MutBytes buf, std::uint8_t version, const IpAddr& src, const IpAddr& dst,
                                    std::uint16_t payload_len, std::uint16_t ident, std::uint8_t protocol);

struct TcpHeaderFields {
  std::uint32_t sequence = 0;
  std::uint32_t acknowledgement = 0;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint16_t window = 0;
  std::uint8_t header_length = 20;
  std::uint8_t flags = 0;
};
// The 20-byte fixed TCP header, checksum field zero.
void encode_tcp_header(MutBytes buf, const TcpHeaderFields& f) noexcept;

// The reset a TCP endpoint answers a segment of no connection with: from the
// segment's destination port to its source port; a segment with ACK gets a
// bare RST at its acknowledgement number, any other a RST/ACK acknowledging
// all the sequence space the segment occupied. Absent for a reset (none
// answers a reset) and for a header shorter than 20 bytes or a data offset
// outside `segment` (the TCP header and its payload).
std::optional<TcpHeaderFields> reset_for_segment(Bytes segment) noexcept;

// The length of a packet holding one bare 20-byte TCP header: 40 bytes over
// IPv4, 60 over IPv6.
constexpr std::size_t bare_tcp_packet_len(std::uint8_t version) noexcept {
  return (version == 6 ? kIpv6HeaderLen : kIpv4HeaderLen) + kTcpHeaderLen;
}
// Writes that packet (the network header as encode_network_header writes it,
// then `h` as encode_tcp_header does, with its checksum) from `src` to `dst`
// into the first bare_tcp_packet_len bytes of `out`, which must hold them.
void encode_bare_tcp_packet(MutBytes out, const IpAddr& src, const IpAddr& dst, const TcpHeaderFields& h,
                            std::uint16_t ident);

// ---- TCP --------------------------------------------------------------------

struct SackBlock {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

struct TcpOptions {
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_scale;
  bool sack_permitted = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> timestamp;  // TSval, TSecr
  std::uint8_t sack_count = 0;
  std::array<SackBlock, 4> sack{};
};

struct TcpSegment {
  TcpHeaderFields header;
  std::uint16_t checksum = 0;
  std::uint16_t urgent = 0;
  TcpOptions options;
  Bytes payload;
};
// Reads a TCP segment (header, options, payload). Malformed options end the
// option walk; a data offset outside the segment gives absent.
std::optional<TcpSegment> read_tcp_segment(Bytes segment) noexcept;

// Writes the options present, padded with NOP to a multiple of 4, into
// `buf` (at most 40 bytes of it) and returns their length:
//   MSS, window scale and SACK permitted (a SYN's), packed in that order;
//   timestamps, packed behind those, or, alone (an established segment),
//   behind two NOPs so that they and what follows stay aligned;
//   SACK blocks, on an aligned start only: two NOPs, then the option with
//   as many blocks (at most 4) as the room left holds.
// An established segment thus takes 12 bytes for timestamps and 4 + 8n
// for n SACK blocks.
std::size_t write_tcp_options(MutBytes buf, const TcpOptions& o) noexcept;
// The length write_tcp_options writes into a 40-byte area.
std::size_t tcp_options_len(const TcpOptions& o) noexcept;

// ---- UDP --------------------------------------------------------------------

struct UdpHeader {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint16_t length = 0;  // header and payload
  std::uint16_t checksum = 0;
};
std::optional<UdpHeader> read_udp_header(Bytes datagram) noexcept;
void write_udp_header(MutBytes buf, const UdpHeader& h) noexcept;

// ---- transport checksums -----------------------------------------------------

// Finished checksum of a TCP, UDP or ICMPv6 message between two addresses,
// with the message's own checksum field (at `checksum_offset`) taken as
// zero. A UDP checksum that comes out 0 is sent as 0xffff (the caller does
// that mapping).
std::uint16_t transport_checksum(Bytes message, const IpAddr& src, const IpAddr& dst, std::uint8_t protocol,
                                 std::size_t checksum_offset) noexcept;
// Whether the message's checksum is right (UDP over IPv4 with checksum 0
// counts as right: it was sent without one).
bool transport_checksum_ok(Bytes message, const IpAddr& src, const IpAddr& dst, std::uint8_t protocol) noexcept;

}  // namespace quarn::wire
