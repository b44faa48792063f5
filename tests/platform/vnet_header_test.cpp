// The virtio-net header of a TUN descriptor with receive offload: the
// cutting of super-segments into MTU-sized frames (lengths, IPv4 header
// checksums and identifications, sequence numbers, flags, transport
// checksums, and the payload in order), the completion of partial
// checksums, the faults refused, a cut spread over several batch receives
// on a datagram pair standing in for the descriptor, what the batch and the
// reader keep for frames written back (the kernel stacks' hairpins), the
// zero header in front of every frame written, and the header of the
// engine's TCP super-segments (or their cutting where the descriptor cannot
// take them).

#include <arpa/inet.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "netstack/wire.h"
#include "platform/tun/tun_batch.h"
#include "platform/tun/tun_io.h"
#include "platform/tun/tun_tasks.h"
#include "platform/tun/vnet_header.h"
#include "tests/platform/tun_packets.h"
#include "tests/support/wait.h"

namespace quarn::platform {
namespace {

using namespace test;

constexpr int kBigBuffer = 4 << 20;

Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(((i + seed) * 2654435761u) >> 13);
  return b;
}

// A TCP header of 20 + `options` bytes (NOP-padded) with `seq` and `flags`.
Bytes tcp_header(std::uint32_t seq, std::uint8_t flags, std::size_t options = 12) {
  Bytes h(20 + options, 1);  // NOPs
  wire::TcpHeaderFields f;
  f.source_port = 40000;
  f.destination_port = 5201;
  f.sequence = seq;
  f.acknowledgement = 77;
  f.flags = flags;
  f.window = 500;
  wire::encode_tcp_header(std::span<std::uint8_t>(h.data(), 20), f);
  h[12] = static_cast<std::uint8_t>(((20 + options) / 4) << 4);
  return h;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct Offloaded {
  Bytes frame;
  Bytes payload;
  VnetHeader header;
};

// A super-segment as the kernel hands it up: one IP and transport header
// over the whole payload, lengths of the whole frame, checksum partial.
Offloaded super_segment(unsigned version, bool tcp, std::size_t payload_len, std::uint16_t cut,
                        std::uint8_t flags = wire::kTcpAck | wire::kTcpPsh) {
  Offloaded o;
  o.payload = pattern(payload_len, static_cast<std::uint32_t>(payload_len));
  Bytes l4 = tcp ? tcp_header(1000, flags) : udp_datagram(5353, 9999, 0);
  if (!tcp) wire::put16(l4.data() + 4, static_cast<std::uint16_t>(8 + payload_len));
  const Bytes transport = concat(l4, o.payload);
  const std::uint8_t proto = tcp ? wire::kProtoTcp : wire::kProtoUdp;
  if (version == 4) {
    Ipv4Options opt;
    opt.protocol = proto;
    opt.dont_fragment = true;
    o.frame = ipv4_packet(transport, opt);
    wire::put16(o.frame.data() + 4, 0xfffe);  // the identification wraps inside the cut
    wire::put16(o.frame.data() + 10, 0);
    wire::put16(o.frame.data() + 10, wire::internet_checksum(std::span<const std::uint8_t>(o.frame.data(), 20)));
  } else {
    o.frame = ipv6_packet(proto, transport);
  }
  o.header.flags = kVnetNeedsCsum;
  o.header.gso_type = tcp ? (version == 4 ? kGsoTcpV4 : kGsoTcpV6) : kGsoUdpL4;
  o.header.gso_size = cut;
  o.header.hdr_len = static_cast<std::uint16_t>((version == 4 ? 20 : 40) + l4.size());
  o.header.csum_start = version == 4 ? 20 : 40;
  o.header.csum_offset = tcp ? 16 : 6;
  return o;
}

IpAddr src_of(const Bytes& f) {
  if ((f[0] >> 4) == 4) return IpAddr::v4(f[12], f[13], f[14], f[15]);
  std::array<std::uint8_t, 16> a{};
  std::memcpy(a.data(), f.data() + 8, 16);
  return IpAddr::v6(a);
}
IpAddr dst_of(const Bytes& f) {
  if ((f[0] >> 4) == 4) return IpAddr::v4(f[16], f[17], f[18], f[19]);
  std::array<std::uint8_t, 16> a{};
  std::memcpy(a.data(), f.data() + 24, 16);
  return IpAddr::v6(a);
}

// Checks the pieces against the super-segment they came from, as the
// kernel would have sent them without the offload.
void expect_pieces(const Offloaded& o, const std::vector<Bytes>& pieces, std::size_t mtu) {
  const bool v4 = (o.frame[0] >> 4) == 4;
  const std::size_t ip = v4 ? 20 : 40;
  const bool tcp = o.header.gso_type != kGsoUdpL4;
  const std::size_t l4 = tcp ? 32 : 8;
  const std::size_t cut = o.header.gso_size;
  const std::size_t expected = std::max<std::size_t>(1, (o.payload.size() + cut - 1) / cut);
  ASSERT_EQ(pieces.size(), expected);
  Bytes joined;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    SCOPED_TRACE("piece " + std::to_string(k));
    const Bytes& p = pieces[k];
    ASSERT_LE(p.size(), mtu);
    ASSERT_GE(p.size(), ip + l4);
    const bool last = k + 1 == pieces.size();
    if (!last) EXPECT_EQ(p.size(), ip + l4 + cut);
    if (v4) {
      EXPECT_EQ(wire::get16(p.data() + 2), p.size());
      EXPECT_EQ(wire::get16(p.data() + 4), static_cast<std::uint16_t>(0xfffe + k));
      EXPECT_TRUE(wire::ipv4_header_checksum_ok(std::span<const std::uint8_t>(p.data(), 20)));
    } else {
      EXPECT_EQ(wire::get16(p.data() + 4), p.size() - 40);
    }
    const std::span<const std::uint8_t> message(p.data() + ip, p.size() - ip);
    EXPECT_TRUE(wire::transport_checksum_ok(message, src_of(p), dst_of(p), tcp ? wire::kProtoTcp : wire::kProtoUdp));
    if (tcp) {
      EXPECT_EQ(wire::get32(p.data() + ip + 4), 1000 + k * cut);
      const std::uint8_t flags = p[ip + 13];
      const std::uint8_t original = o.frame[ip + 13];
      EXPECT_EQ(flags & (wire::kTcpFin | wire::kTcpPsh), last ? original & (wire::kTcpFin | wire::kTcpPsh) : 0);
      EXPECT_EQ(flags & 0x80, k == 0 ? original & 0x80 : 0);
      EXPECT_EQ(flags & wire::kTcpAck, original & wire::kTcpAck);
      // Everything else of the header as it was.
      EXPECT_TRUE(std::equal(p.begin() + ip + 14, p.begin() + ip + 16, o.frame.begin() + ip + 14));
      EXPECT_TRUE(std::equal(p.begin() + ip + 18, p.begin() + ip + l4, o.frame.begin() + ip + 18));
    } else {
      EXPECT_EQ(wire::get16(p.data() + ip + 4), p.size() - ip);
    }
    joined.insert(joined.end(), p.begin() + ip + l4, p.end());
  }
  EXPECT_TRUE(joined == o.payload);
}

// Cuts `o` read as a head of min(size, mtu) bytes and the tail behind it.
std::vector<Bytes> cut_all(const Offloaded& o, std::size_t mtu, std::string_view* fault = nullptr) {
  const std::size_t head_len = std::min(o.frame.size(), mtu);
  Bytes head(o.frame.begin(), o.frame.begin() + head_len);
  head.resize(mtu);
  const Bytes tail(o.frame.begin() + head_len, o.frame.end());
  SegmentCutter cutter;
  const std::string_view f = cutter.start(o.header, std::span<const std::uint8_t>(head.data(), head_len), tail, mtu);
  if (fault) *fault = f;
  std::vector<Bytes> pieces;
  if (!f.empty()) return pieces;
  // The first piece in the head's own buffer, as the reader does.
  const std::size_t first = cutter.next(head);
  pieces.emplace_back(head.begin(), head.begin() + first);
  Bytes out(mtu);
  while (!cutter.done()) {
    const std::size_t n = cutter.next(out);
    pieces.emplace_back(out.begin(), out.begin() + n);
  }
  return pieces;
}

TEST(SegmentCutter, CutsLikeTheKernelWithoutOffload) {
  const struct {
    unsigned version;
    bool tcp;
    std::size_t payload;
    std::uint16_t cut;
    std::size_t mtu;
    std::uint8_t flags;
  } cases[] = {
      {4, true, 64000, 1448, 1500, wire::kTcpAck | wire::kTcpPsh},
      {4, true, 65483, 1448, 1500, wire::kTcpAck | wire::kTcpFin | 0x80},  // the largest IPv4 frame
      {6, true, 64000, 1428, 1500, wire::kTcpAck | wire::kTcpPsh | wire::kTcpFin},
      {6, true, 1429, 1428, 1500, wire::kTcpAck | 0x80},  // one byte into the second piece
      {4, true, 2896, 1448, 1500, wire::kTcpAck},          // an exact multiple
      {4, true, 0, 1448, 1500, wire::kTcpAck | wire::kTcpFin},
      {4, true, 30000, 88, 576, wire::kTcpAck},  // the smallest segments TCP makes
      {6, true, 60000, 9000, 9100, wire::kTcpAck},
      {4, false, 12000, 1472, 1500, 0},
      {6, false, 8000, 1000, 1500, 0},
      {6, false, 999, 1000, 1500, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("IPv" + std::to_string(c.version) + (c.tcp ? " TCP " : " UDP ") + std::to_string(c.payload));
    const Offloaded o = super_segment(c.version, c.tcp, c.payload, c.cut, c.flags);
    std::string_view fault;
    const auto pieces = cut_all(o, c.mtu, &fault);
    ASSERT_TRUE(fault.empty()) << fault;
    expect_pieces(o, pieces, c.mtu);
  }
}

TEST(SegmentCutter, RefusesWhatItCannotCut) {
  auto tcp4 = [] { return super_segment(4, true, 5000, 1448); };
  const struct {
    const char* name;
    Offloaded frame;
    std::size_t mtu;
    const char* fault;
  } cases[] = {
      {"UFO", [&] { auto o = tcp4(); o.header.gso_type = kGsoUdp; return o; }(), 1500, "unsupported GSO type"},
      {"type 9", [&] { auto o = tcp4(); o.header.gso_type = 9; return o; }(), 1500, "unsupported GSO type"},
      {"TCPV6 on IPv4", [&] { auto o = tcp4(); o.header.gso_type = kGsoTcpV6; return o; }(), 1500,
       "GSO type does not match the IP version"},
      {"TCPV4 on IPv6", [] { auto o = super_segment(6, true, 5000, 1400); o.header.gso_type = kGsoTcpV4; return o; }(),
       1500, "GSO type does not match the IP version"},
      {"UDP_L4 on TCP", [&] { auto o = tcp4(); o.header.gso_type = kGsoUdpL4; return o; }(), 1500,
       "GSO type does not match the transport protocol"},
      {"IPv6 extension header",
       [] { auto o = super_segment(6, true, 5000, 1400); o.frame[6] = 0; return o; }(), 1500,
       "GSO type does not match the transport protocol"},
      {"IPv4 total length", [&] { auto o = tcp4(); wire::put16(o.frame.data() + 2, 1000); return o; }(), 1500,
       "IPv4 total length does not match the offloaded frame"},
      {"IPv6 payload length",
       [] { auto o = super_segment(6, true, 5000, 1400); wire::put16(o.frame.data() + 4, 17); return o; }(), 1500,
       "IPv6 payload length does not match the offloaded frame"},
      {"fragment", [&] { auto o = tcp4(); o.frame[6] |= 0x20; return o; }(), 1500, "offloaded IPv4 fragment"},
      {"IHL 4", [&] { auto o = tcp4(); o.frame[0] = 0x44; return o; }(), 1500,
       "offloaded frame shorter than its IP header"},
      {"TCP offset 4", [&] { auto o = tcp4(); o.frame[20 + 12] = 0x40; return o; }(), 1500,
       "offloaded TCP header shorter than 20 bytes"},
      {"cut 0", [&] { auto o = tcp4(); o.header.gso_size = 0; return o; }(), 1500, "GSO cut size of zero"},
      {"cut over the MTU", [&] { auto o = tcp4(); o.header.gso_size = 1449; return o; }(), 1500,
       "GSO cut size exceeds the MTU"},
      {"too many pieces", [] { return super_segment(4, true, 60000, 40); }(), 1500,
       "offloaded frame cuts into too many segments"},
  };
  for (const auto& c : cases) {
    std::string_view fault;
    const auto pieces = cut_all(c.frame, c.mtu, &fault);
    EXPECT_EQ(fault, c.fault) << c.name;
    EXPECT_TRUE(pieces.empty()) << c.name;
  }
  // A frame shorter than its headers (its IP length agreeing).
  SegmentCutter cutter;
  Offloaded o = tcp4();
  wire::put16(o.frame.data() + 2, 30);
  EXPECT_EQ(cutter.start(o.header, std::span<const std::uint8_t>(o.frame.data(), 30), {}, 1500),
            "offloaded frame shorter than its transport header");
  EXPECT_EQ(cutter.start(o.header, {}, {}, 1500), "empty offloaded frame");
}

// Detached midway, the cut goes on from the carry: the head's buffer may be
// overwritten (it has been handed out).
TEST(SegmentCutter, DetachedHeadKeepsTheRest) {
  for (const std::size_t mtu : {std::size_t{1500}, std::size_t{9000}}) {
    const Offloaded o = super_segment(4, true, 40000, 1000);  // each slot holds more than one piece
    const std::size_t head_len = std::min(o.frame.size(), mtu);
    Bytes head(o.frame.begin(), o.frame.begin() + head_len);
    head.resize(mtu);
    const Bytes tail(o.frame.begin() + head_len, o.frame.end());
    SegmentCutter cutter;
    ASSERT_TRUE(cutter.start(o.header, std::span<const std::uint8_t>(head.data(), head_len), tail, mtu).empty());
    std::vector<Bytes> pieces;
    Bytes out(mtu);
    const std::size_t first = cutter.next(head);
    pieces.emplace_back(head.begin(), head.begin() + first);
    Bytes carry(mtu);
    cutter.detach_head(carry);
    std::fill(head.begin(), head.end(), 0xee);
    cutter.detach_head(carry);  // already detached: nothing moves
    while (!cutter.done()) {
      const std::size_t n = cutter.next(out);
      pieces.emplace_back(out.begin(), out.begin() + n);
      if (pieces.size() == 3) cutter.detach_head(carry);
    }
    expect_pieces(o, pieces, mtu);
  }
}

TEST(VnetHeader, PartialChecksumsAreCompleted) {
  for (const unsigned version : {4u, 6u}) {
    for (const bool tcp : {true, false}) {
      Offloaded o = super_segment(version, tcp, 700, 1448);
      const std::size_t ip = version == 4 ? 20 : 40;
      const std::size_t field = ip + (tcp ? 16 : 6);
      // The kernel leaves the pseudo-header sum in the field.
      wire::put16(o.frame.data() + field,
                  wire::fold(wire::pseudo_header_sum(src_of(o.frame), dst_of(o.frame),
                                                      tcp ? wire::kProtoTcp : wire::kProtoUdp,
                                                      static_cast<std::uint32_t>(o.frame.size() - ip))));
      o.header.gso_type = kGsoNone;
      EXPECT_TRUE(complete_partial_checksum(o.frame, o.header).empty());
      EXPECT_TRUE(wire::transport_checksum_ok(std::span<const std::uint8_t>(o.frame.data() + ip, o.frame.size() - ip),
                                              src_of(o.frame), dst_of(o.frame),
                                              tcp ? wire::kProtoTcp : wire::kProtoUdp));
    }
  }
  Bytes frame = ipv4_packet(udp_datagram(1, 2, 10));
  const Bytes before = frame;
  VnetHeader h;
  EXPECT_TRUE(complete_partial_checksum(frame, h).empty());  // nothing asked
  EXPECT_EQ(frame, before);
  h.flags = kVnetNeedsCsum;
  for (const auto& [start, offset] : {std::pair{38, 0}, std::pair{20, 17}, std::pair{200, 6}, std::pair{0, 0xffff}}) {
    h.csum_start = static_cast<std::uint16_t>(start);
    h.csum_offset = static_cast<std::uint16_t>(offset);
    EXPECT_EQ(complete_partial_checksum(frame, h), "partial checksum outside the frame") << start << "+" << offset;
  }
  EXPECT_EQ(frame, before);
}

TEST(VnetHeader, ReadsAndWritesTheHostOrder) {
  VnetHeader h{kVnetNeedsCsum, kGsoTcpV6, 74, 1428, 40, 16};
  const VnetBytes b = encode_vnet_header(h);
  const VnetHeader back = read_vnet_header(b);
  EXPECT_EQ(back.flags, h.flags);
  EXPECT_EQ(back.gso_type, h.gso_type);
  EXPECT_EQ(back.hdr_len, 74);
  EXPECT_EQ(back.gso_size, 1428);
  EXPECT_EQ(back.csum_start, 40);
  EXPECT_EQ(back.csum_offset, 16);
  std::uint16_t native = 0;
  std::memcpy(&native, b.data() + 4, 2);
  EXPECT_EQ(native, 1428);
}

// `o` as the engine writes it (or the kernel hands it up): the transport
// checksum holding the pseudo-header sum of the whole frame.
Offloaded as_written(Offloaded o) {
  const bool v4 = (o.frame[0] >> 4) == 4;
  const std::size_t ip = v4 ? 20 : 40;
  const std::uint8_t proto = o.frame[v4 ? 9 : 6];
  wire::put16(o.frame.data() + ip + (proto == wire::kProtoTcp ? 16 : 6),
              wire::fold(wire::pseudo_header_sum(src_of(o.frame), dst_of(o.frame), proto,
                                                 static_cast<std::uint32_t>(o.frame.size() - ip))));
  return o;
}

TEST(VnetHeader, TcpOffloadHeaderDescribesASuperSegment) {
  const struct {
    unsigned version;
    std::size_t payload;
    std::uint16_t cut;
    std::uint8_t gso_type;
  } cases[] = {
      {4, 44 * 1448, 1448, kGsoTcpV4}, {6, 44 * 1428 + 7, 1428, kGsoTcpV6}, {4, 1449, 1448, kGsoTcpV4},
      {4, 1448, 1448, kGsoNone},        {6, 1, 1428, kGsoNone},             {6, 0, 1428, kGsoNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("IPv" + std::to_string(c.version) + " payload " + std::to_string(c.payload));
    const Offloaded o = as_written(super_segment(c.version, true, c.payload, c.cut));
    const std::size_t ip = c.version == 4 ? 20 : 40;
    // Only the headers need to be at hand.
    const auto h = tcp_offload_header(std::span<const std::uint8_t>(o.frame.data(), ip + 32), o.frame.size(), c.cut);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->flags, kVnetNeedsCsum);
    EXPECT_EQ(h->gso_type, c.gso_type);
    EXPECT_EQ(h->gso_size, c.gso_type == kGsoNone ? 0 : c.cut);
    EXPECT_EQ(h->hdr_len, ip + 32);
    EXPECT_EQ(h->csum_start, ip);
    EXPECT_EQ(h->csum_offset, 16);
    // What the kernel makes of it: the frames of the cut, or the whole
    // frame with its checksum finished.
    if (c.gso_type != kGsoNone) {
      Offloaded described = o;
      described.header = *h;
      expect_pieces(described, cut_all(described, ip + 32 + c.cut), ip + 32 + c.cut);
    } else {
      Bytes frame = o.frame;
      EXPECT_TRUE(complete_partial_checksum(frame, *h).empty());
      EXPECT_TRUE(wire::transport_checksum_ok(std::span<const std::uint8_t>(frame.data() + ip, frame.size() - ip),
                                              src_of(frame), dst_of(frame), wire::kProtoTcp));
    }
  }
}

TEST(VnetHeader, TcpOffloadHeaderRefusesWhatIsNoTcpSuperSegment) {
  const Offloaded o = as_written(super_segment(4, true, 5000, 1448));
  const Offloaded udp = super_segment(4, false, 5000, 1448);
  Bytes fragment = o.frame;
  wire::put16(fragment.data() + 6, 0x2000);  // more fragments
  Bytes short_offset = o.frame;
  short_offset[20 + 12] = 0x40;  // a TCP header of 16 bytes
  const struct {
    const char* name;
    const Bytes& frame;
    std::size_t head;
    std::size_t frame_len;
    std::uint16_t cut;
  } cases[] = {
      {"no cut size", o.frame, o.frame.size(), o.frame.size(), 0},
      {"UDP", udp.frame, udp.frame.size(), udp.frame.size(), 1448},
      {"length other than the IP header's", o.frame, o.frame.size(), o.frame.size() - 1, 1448},
      {"TCP header not at hand", o.frame, 40, o.frame.size(), 1448},
      {"IP header only", o.frame, 20, o.frame.size(), 1448},
      {"nothing", o.frame, 0, o.frame.size(), 1448},
      {"IPv4 fragment", fragment, fragment.size(), fragment.size(), 1448},
      {"TCP header shorter than 20 bytes", short_offset, short_offset.size(), short_offset.size(), 1448},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(tcp_offload_header(std::span<const std::uint8_t>(c.frame.data(), c.head), c.frame_len, c.cut))
        << c.name;
  }
}

// ---- the batch on a descriptor with the header ----------------------------------------

// A datagram as the device hands it up: packet information, virtio-net
// header, frame.
Bytes device_datagram(const Bytes& frame, const VnetHeader& h) {
  const Bytes with_pi = with_header(frame, (frame[0] >> 4) == 6 ? 0x86DD : 0x0800);
  const VnetBytes vnet = encode_vnet_header(h);
  Bytes d(with_pi.begin(), with_pi.begin() + 4);
  d.insert(d.end(), vnet.begin(), vnet.end());
  d.insert(d.end(), with_pi.begin() + 4, with_pi.end());
  return d;
}

TEST(DarwinTunBatch, CutsSuperSegmentsAcrossReceives) {
  auto pair = datagram_pair();
  int size = 1 << 20;
  ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  auto batch = DarwinTunBatch::create(1500, TunFraming::VnetHeader);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 32u);
  const Offloaded big = super_segment(4, true, 64000, 1448);    // 45 pieces
  const Offloaded v6 = super_segment(6, false, 5000, 1000);     // 5 pieces
  Offloaded small = super_segment(4, false, 200, 1448);
  small.header = VnetHeader{};  // a plain frame
  ASSERT_TRUE(send_datagram(pair.peer.get(), device_datagram(big.frame, big.header)));
  ASSERT_TRUE(send_datagram(pair.peer.get(), device_datagram(v6.frame, v6.header)));
  ASSERT_TRUE(send_datagram(pair.peer.get(), device_datagram(small.frame, small.header)));

  std::vector<netstack::Packet> taken;
  std::vector<std::size_t> receives;
  while (taken.size() < 51) {
    auto n = batch->receive_into_buffers(pair.device.get());
    ASSERT_TRUE(n) << n.error().to_string();
    receives.push_back(*n);
    // Taken packets outlive the receive that cut them.
    for (std::size_t i = 0; i < *n; ++i) batch->take(i, taken);
  }
  EXPECT_EQ(receives, (std::vector<std::size_t>{32, 19}));
  std::vector<Bytes> pieces;
  for (const auto& p : taken) pieces.emplace_back(p.bytes().begin(), p.bytes().end());
  expect_pieces(big, std::vector<Bytes>(pieces.begin(), pieces.begin() + 45), 1500);
  expect_pieces(v6, std::vector<Bytes>(pieces.begin() + 45, pieces.begin() + 50), 1500);
  EXPECT_EQ(pieces[50], small.frame);
  auto empty = batch->receive_into_buffers(pair.device.get());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), IoErrorKind::WouldBlock);
}

// A TCP super-segment handed up whole: its checksum finished, nothing else
// different from the frame the kernel handed up.
void expect_finished_whole(const Bytes& got, const Offloaded& o) {
  ASSERT_EQ(got.size(), o.frame.size());
  const std::size_t ip = (got[0] >> 4) == 4 ? 20 : 40;
  EXPECT_TRUE(wire::transport_checksum_ok(std::span<const std::uint8_t>(got.data() + ip, got.size() - ip), src_of(got),
                                          dst_of(got), wire::kProtoTcp));
  Bytes want = o.frame;
  std::copy(got.begin() + ip + 16, got.begin() + ip + 18, want.begin() + ip + 16);
  EXPECT_TRUE(got == want);
}

// A batch for `super_segments` on `pair`, whose peer may send a few
// super-segments at once.
std::optional<DarwinTunBatch> offload_batch(const DatagramPair& pair, SuperSegments super_segments) {
  int size = 1 << 20;
  ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  auto batch = DarwinTunBatch::create(1500, TunFraming::VnetHeader, super_segments);
  if (!batch) return std::nullopt;
  return std::move(*batch);
}

// For the own engine: TCP super-segments whole (lengths as they came,
// checksum completed), UDP ones still cut, plain frames as they are.
TEST(DarwinTunBatch, KeepsTcpSuperSegmentsWholeForTheEngine) {
  auto pair = datagram_pair();
  auto batch = offload_batch(pair, SuperSegments::KeepTcp);
  ASSERT_TRUE(batch);
  const Offloaded v4 = super_segment(4, true, 65483, 1448);  // the largest IPv4 frame
  const Offloaded v6 = super_segment(6, true, 64000, 1428, wire::kTcpAck | wire::kTcpFin);
  const Offloaded udp = super_segment(4, false, 5000, 1000);
  for (const Offloaded* o : {&v4, &udp, &v6}) ASSERT_TRUE(send_datagram(pair.peer.get(), device_datagram(o->frame, o->header)));
  auto n = batch->receive_into_buffers(pair.device.get());
  ASSERT_TRUE(n) << n.error().to_string();
  ASSERT_EQ(*n, 7u);
  EXPECT_EQ(batch->offloaded_frames(), 3u);
  for (const auto& [slot, o] : {std::pair{std::size_t{0}, &v4}, std::pair{std::size_t{6}, &v6}}) {
    expect_finished_whole(Bytes(batch->packet(slot).begin(), batch->packet(slot).end()), *o);
  }
  std::vector<Bytes> pieces;
  for (std::size_t i = 1; i < 6; ++i) pieces.emplace_back(batch->packet(i).begin(), batch->packet(i).end());
  expect_pieces(udp, pieces, 1500);
  // A taken whole frame outlives the next receive.
  std::vector<netstack::Packet> taken;
  batch->take(0, taken);
  ASSERT_EQ(taken.size(), 1u);
  const netstack::Packet& kept = taken[0];
  const Bytes plain = ipv4_packet(udp_datagram(1, 2, 10));
  ASSERT_TRUE(send_datagram(pair.peer.get(), device_datagram(plain, VnetHeader{})));
  ASSERT_EQ(*batch->receive_into_buffers(pair.device.get()), 1u);
  EXPECT_EQ(Bytes(batch->packet(0).begin(), batch->packet(0).end()), plain);
  EXPECT_EQ(kept.size(), v4.frame.size());
  EXPECT_TRUE(std::equal(kept.bytes().begin() + 60, kept.bytes().end(), v4.frame.begin() + 60));
}

TEST(DarwinTunBatch, RefusesBadVirtioFrames) {
  const Offloaded tcp = super_segment(4, true, 3000, 1448);
  VnetHeader ufo = tcp.header;
  ufo.gso_type = kGsoUdp;
  VnetHeader outside;
  outside.flags = kVnetNeedsCsum;
  outside.csum_start = 5000;
  const Bytes plain = ipv4_packet(udp_datagram(1, 2, 10));
  const Bytes plain_pi = with_header(plain, 0x0800);
  const struct {
    Bytes datagram;
    const char* error;
  } cases[] = {
      {device_datagram(tcp.frame, ufo), "Linux TUN virtio-net frame refused: unsupported GSO type"},
      {device_datagram(plain, outside), "Linux TUN virtio-net frame refused: partial checksum outside the frame"},
      {device_datagram(tcp.frame, VnetHeader{}),
       "Linux TUN virtio-net frame refused: frame larger than the MTU without segmentation offload"},
      {Bytes(plain_pi.begin(), plain_pi.begin() + 10), "readv returned a packet shorter than the virtio-net header"},
      {Bytes(14, 0), "readv returned an empty Linux TUN packet"},
  };
  for (const auto& c : cases) {
    auto pair = datagram_pair();
    auto batch = DarwinTunBatch::create(1500, TunFraming::VnetHeader);
    ASSERT_TRUE(send_datagram(pair.peer.get(), c.datagram));
    const Offloaded next = super_segment(6, true, 3000, 1428);
    ASSERT_TRUE(send_datagram(pair.peer.get(), device_datagram(next.frame, next.header)));
    auto r = batch->receive_into_buffers(pair.device.get());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().to_string(), c.error);
    // The frame behind it is read and cut as usual.
    auto after = batch->receive_into_buffers(pair.device.get());
    ASSERT_TRUE(after) << c.error;
    std::vector<Bytes> pieces;
    for (std::size_t i = 0; i < *after; ++i) pieces.emplace_back(batch->packet(i).begin(), batch->packet(i).end());
    expect_pieces(next, pieces, 1500);
  }
}

// ---- writers ---------------------------------------------------------------------------

TEST(SendBatch, ZeroVirtioHeaderInFrontOfEveryFrame) {
  auto pair = datagram_pair();
  const Bytes v4 = ipv4_packet(udp_datagram(1, 2, 10));
  const Bytes v6 = ipv6_packet(17, udp_datagram(1, 2, 10));
  auto expect_framed = [&](const Bytes& packet, std::uint16_t proto) {
    auto got = receive_datagram(pair.peer.get(), 0);
    ASSERT_TRUE(got);
    Bytes want = with_header(packet, proto);
    want.insert(want.begin() + 4, kVnetHeaderLen, 0);
    EXPECT_EQ(*got, want);
  };
  ASSERT_EQ(*write_tun_packet(pair.device.get(), v6, TunFraming::VnetHeader), v6.size());
  expect_framed(v6, 0x86DD);
  const netstack::FrameBytes frames[] = {v4, v6};
  ASSERT_EQ(*send_batch(pair.device.get(), frames, TunFraming::VnetHeader), 2u);
  expect_framed(v4, 0x0800);
  expect_framed(v6, 0x86DD);
  netstack::GatherFrame g;
  g.header = std::span<const std::uint8_t>(v4.data(), 20);
  g.pieces[0] = std::span<const std::uint8_t>(v4.data() + 20, 5);
  g.pieces[1] = std::span<const std::uint8_t>(v4.data() + 25, v4.size() - 25);
  g.pieces[2] = {};
  g.pieces[3] = {};
  g.piece_count = 4;
  ASSERT_EQ(*send_gather_batch(pair.device.get(), std::span<const netstack::GatherFrame>(&g, 1), TunFraming::VnetHeader),
            1u);
  expect_framed(v4, 0x0800);
  // Plain framing keeps the packet right behind its information header.
  ASSERT_EQ(*write_tun_packet(pair.device.get(), v4), v4.size());
  auto got = receive_datagram(pair.peer.get(), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, with_header(v4, 0x0800));
}

// A super-segment in gather form: its headers, then its payload in two runs.
netstack::GatherFrame gathered(const Bytes& frame, std::size_t headers, std::uint16_t cut) {
  netstack::GatherFrame g;
  const std::size_t mid = headers + (frame.size() - headers) / 2;
  g.header = std::span<const std::uint8_t>(frame.data(), headers);
  g.pieces[0] = std::span<const std::uint8_t>(frame.data() + headers, mid - headers);
  g.pieces[1] = std::span<const std::uint8_t>(frame.data() + mid, frame.size() - mid);
  g.piece_count = 2;
  g.gso_size = cut;
  return g;
}

// The datagrams that arrive on `fd` now, each without its framing (after
// checking that it is packet information and a zero virtio-net header).
std::vector<Bytes> plain_frames(int fd, std::size_t framing) {
  std::vector<Bytes> out;
  while (readable_now(fd)) {
    auto got = receive_datagram(fd, 0);
    if (!got) break;
    EXPECT_GE(got->size(), framing);
    if (framing > kTunHeaderLen) {
      EXPECT_TRUE(std::all_of(got->begin() + kTunHeaderLen, got->begin() + framing, [](auto b) { return b == 0; }));
    }
    out.emplace_back(got->begin() + static_cast<std::ptrdiff_t>(framing), got->end());
  }
  return out;
}

// On a descriptor with the header a super-segment goes out whole behind
// the header that has the kernel cut it; where the header cannot carry it
// (a plain descriptor, or once the kernel refused one) the writer cuts it
// into finished frames itself.
TEST(SendGatherBatch, SuperSegmentsLeaveWithTheirHeaderOrCut) {
  for (const unsigned version : {4u, 6u}) {
    SCOPED_TRACE("IPv" + std::to_string(version));
    const std::size_t ip = version == 4 ? 20 : 40;
    const std::uint16_t cut = version == 4 ? 1448 : 1428;
    Offloaded o = as_written(super_segment(version, true, 20 * cut + 100, cut));
    const netstack::GatherFrame g = gathered(o.frame, ip + 32, cut);
    const auto one = std::span<const netstack::GatherFrame>(&g, 1);
    o.header = *tcp_offload_header(o.frame, o.frame.size(), cut);
    {
      auto pair = datagram_pair();
      std::atomic<bool> refused{false};
      ASSERT_EQ(*send_gather_batch(pair.device.get(), one, TunFraming::VnetHeader, &refused), 1u);
      auto got = receive_datagram(pair.peer.get(), 0);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, device_datagram(o.frame, o.header));
      EXPECT_FALSE(refused.load());
    }
    for (const bool plain : {true, false}) {
      SCOPED_TRACE(plain ? "plain descriptor" : "refused before");
      auto pair = datagram_pair();
      ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kBigBuffer, sizeof kBigBuffer);
      std::atomic<bool> refused{!plain};
      ASSERT_EQ(*send_gather_batch(pair.device.get(), one, plain ? TunFraming::Plain : TunFraming::VnetHeader,
                                   &refused),
                1u);
      expect_pieces(o, plain_frames(pair.peer.get(), kTunHeaderLen + (plain ? 0 : kVnetHeaderLen)), ip + 32 + cut);
    }
  }
}

// A super-segment the descriptor refuses (here a datagram socket's
// message limit stands in for the kernel's refusal) goes out cut, and the
// writer cuts every later one without trying.
TEST(SendGatherBatch, ARefusedSuperSegmentIsCutAndLaterOnesToo) {
  const std::uint16_t cut = 1000;
  // IPv6 at the largest length: more than a UDP datagram holds with the
  // framing in front.
  Offloaded o = as_written(super_segment(6, true, 65535 - 40 - 32, cut));
  o.header = *tcp_offload_header(o.frame, o.frame.size(), cut);
  const netstack::GatherFrame frames[] = {gathered(o.frame, 72, cut), gathered(o.frame, 72, cut)};
  UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(receiver.valid() && sender.valid());
  ::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kBigBuffer, sizeof kBigBuffer);
  ::setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUFFORCE, &kBigBuffer, sizeof kBigBuffer);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
  ASSERT_EQ(::connect(sender.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  std::atomic<bool> refused{false};
  const std::uint64_t refused_before = refused_packets();
  ASSERT_EQ(*send_gather_batch(sender.get(), frames, TunFraming::VnetHeader, &refused), 2u);
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(refused_packets(), refused_before);  // cut, not dropped
  const std::vector<Bytes> pieces = plain_frames(receiver.get(), kTunHeaderLen + kVnetHeaderLen);
  const std::size_t each = (o.payload.size() + cut - 1) / cut;
  ASSERT_EQ(pieces.size(), 2 * each);
  expect_pieces(o, std::vector<Bytes>(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(each)), 72 + cut);
  expect_pieces(o, std::vector<Bytes>(pieces.begin() + static_cast<std::ptrdiff_t>(each), pieces.end()), 72 + cut);
}

// ---- frames written back --------------------------------------------------------------

// For the kernel stacks' NAT: TCP and UDP super-segments whole and partial
// checksums left partial, each with the header the kernel handed it up with
// (the header length the frame's own); a super-segment whose checksum is
// not where the kernel puts it finished here (TCP) or cut (UDP). take()
// finishes them as the own engine's batch does: a UDP super-segment comes
// out as the datagrams it carries.
TEST(DarwinTunBatch, KeepsWhatTheKernelFinishesForFramesWrittenBack) {
  auto pair = datagram_pair();
  auto batch = offload_batch(pair, SuperSegments::KeepAsRead);
  ASSERT_TRUE(batch);
  Offloaded v4 = as_written(super_segment(4, true, 65483, 1448));
  v4.header.hdr_len = 0;  // a hint of the kernel's, replaced by the frame's own
  const Offloaded v6 = as_written(super_segment(6, true, 64000, 1428, wire::kTcpAck | wire::kTcpFin));
  Offloaded partial = as_written(super_segment(4, true, 200, 1448));
  partial.header.gso_type = kGsoNone;
  partial.header.gso_size = 0;
  Offloaded odd = super_segment(6, true, 3000, 1428);
  odd.header.csum_offset = 0;
  const Offloaded udp4 = as_written(super_segment(4, false, 5000, 1000));
  Offloaded udp6 = as_written(super_segment(6, false, 65487, 1452));  // the largest IPv6 frame, 46 datagrams
  udp6.header.hdr_len = 0;
  Offloaded udp_odd = super_segment(6, false, 3000, 1000);
  udp_odd.header.csum_offset = 0;
  for (const Offloaded* o :
       std::initializer_list<const Offloaded*>{&v4, &partial, &udp4, &v6, &odd, &udp6, &udp_odd}) {
    ASSERT_TRUE(send_datagram(pair.peer.get(), device_datagram(o->frame, o->header)));
  }
  auto n = batch->receive_into_buffers(pair.device.get());
  ASSERT_TRUE(n) << n.error().to_string();
  ASSERT_EQ(*n, 9u);
  const struct {
    std::size_t slot;
    const Offloaded* frame;
    std::uint16_t hdr_len;
    const char* name;
  } kept[] = {{0, &v4, 52, "IPv4 TCP super-segment"},
              {1, &partial, partial.header.hdr_len, "partial checksum"},
              {2, &udp4, 28, "IPv4 UDP super-segment"},
              {3, &v6, 72, "IPv6 TCP super-segment"},
              {5, &udp6, 48, "IPv6 UDP super-segment"}};
  for (const auto& k : kept) {
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(Bytes(batch->packet(k.slot).begin(), batch->packet(k.slot).end()) == k.frame->frame) << "as read";
    const VnetHeader& h = batch->offload(k.slot);
    EXPECT_EQ(h.flags, kVnetNeedsCsum);
    EXPECT_EQ(h.gso_type, k.frame->header.gso_type);
    EXPECT_EQ(h.gso_size, k.frame->header.gso_size);
    EXPECT_EQ(h.csum_start, k.frame->header.csum_start);
    EXPECT_EQ(h.csum_offset, k.frame->header.gso_type == kGsoUdpL4 ? 6 : 16);
    EXPECT_EQ(h.hdr_len, k.hdr_len);
  }
  EXPECT_EQ(batch->offload(4).flags | batch->offload(4).gso_type, 0);
  expect_finished_whole(Bytes(batch->packet(4).begin(), batch->packet(4).end()), odd);
  std::vector<Bytes> pieces;
  for (std::size_t i = 6; i < 9; ++i) {
    pieces.emplace_back(batch->packet(i).begin(), batch->packet(i).end());
    EXPECT_EQ(batch->offload(i).flags, 0) << i;
  }
  expect_pieces(udp_odd, pieces, 1500);
  for (const auto& k : kept) {
    SCOPED_TRACE(k.name);
    std::vector<netstack::Packet> taken;
    batch->take(k.slot, taken);
    EXPECT_TRUE(batch->packet(k.slot).empty());
    std::vector<Bytes> out;
    for (const auto& p : taken) out.emplace_back(p.bytes().begin(), p.bytes().end());
    if (k.frame->header.gso_type == kGsoUdpL4) {
      expect_pieces(*k.frame, out, 1500);
    } else {
      ASSERT_EQ(out.size(), 1u);
      expect_finished_whole(out[0], *k.frame);
    }
  }
}

// The reader of the kernel stacks: a hairpin goes back behind the header its
// super-segment (TCP or UDP) or partial checksum came with when the
// classifier keeps it whole, else finished (a super-segment cut to the
// MTU); a packet for the stack arrives finished, a UDP super-segment as its
// datagrams. Awaited and direct writes alike.
TEST(TunReader, WritesOffloadedHairpinsBackWholeOrFinished) {
  const Offloaded big = as_written(super_segment(6, true, 30 * 1428 + 7, 1428));
  Offloaded partial = as_written(super_segment(4, true, 300, 1448));
  partial.header.gso_type = kGsoNone;
  partial.header.gso_size = 0;
  Offloaded datagram = super_segment(4, false, 100, 1448);
  datagram.header.gso_type = kGsoNone;
  datagram.header.gso_size = 0;
  wire::put16(datagram.frame.data() + 26,
              wire::fold(wire::pseudo_header_sum(src_of(datagram.frame), dst_of(datagram.frame), wire::kProtoUdp,
                                                 static_cast<std::uint32_t>(datagram.frame.size() - 20))));
  // UDP super-segments: one back into the device (another port: the
  // partial sum holds no ports), one for the stack.
  Offloaded udp_back = as_written(super_segment(4, false, 4 * 1400 + 100, 1400));
  wire::put16(udp_back.frame.data() + 22, 7777);
  const Offloaded udp_up = as_written(super_segment(6, false, 2 * 1000 + 1, 1000));
  for (const bool direct : {false, true}) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(std::string(direct ? "direct" : "awaited") + (whole ? ", whole" : ", finished"));
      boost::asio::io_context io;
      auto pair = datagram_pair();
      ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kBigBuffer, sizeof kBigBuffer);
      ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_SNDBUFFORCE, &kBigBuffer, sizeof kBigBuffer);
      auto device = std::make_shared<DesktopTunDevice>(std::move(pair.device), "utun-test", 0, 1500,
                                                       TunFraming::VnetHeader);
      auto channel = make_channel<tun::FrameBatch>(4);
      Receiver<tun::FrameBatch> rx = std::move(channel.second);
      std::vector<VnetHeader> seen;
      ReaderOptions o;
      o.mtu = 1500;
      o.keep_offload = true;
      o.direct_inject = direct;
      o.configure_pending_packets = false;
      o.classifier = [&seen, whole](ReadPacket& p, std::chrono::steady_clock::time_point) {
        seen.push_back(p.offload);
        const std::size_t ip = (p.bytes[0] >> 4) == 4 ? 20 : 40;
        if (p.bytes[ip == 20 ? 9 : 6] == wire::kProtoUdp && wire::get16(p.bytes.data() + ip + 2) != 7777) {
          return PacketVerdict::Stack;
        }
        p.whole = whole;
        return PacketVerdict::Hairpin;
      };
      CancelToken cancel;
      auto ended = spawn_reader(io.get_executor(), device, cancel, std::move(channel.first), std::move(o));
      ASSERT_TRUE(ended) << ended.error().to_string();
      for (const Offloaded* f :
           std::initializer_list<const Offloaded*>{&big, &partial, &udp_back, &datagram, &udp_up}) {
        ASSERT_TRUE(send_datagram(pair.peer.get(), device_datagram(f->frame, f->header)));
      }
      std::optional<tun::FrameBatch> batch;
      ASSERT_TRUE(test_support::wait_until([&] {
        io.run_for(std::chrono::milliseconds(5));
        return rx.try_recv(batch) == TryRecv::Got;
      }));
      ASSERT_EQ(seen.size(), 5u);
      EXPECT_EQ(seen[0].gso_type, kGsoTcpV6);
      EXPECT_EQ(seen[0].gso_size, 1428);
      EXPECT_EQ(seen[1].flags, kVnetNeedsCsum);
      EXPECT_EQ(seen[1].gso_type, kGsoNone);
      EXPECT_EQ(seen[2].gso_type, kGsoUdpL4);
      EXPECT_EQ(seen[4].gso_type, kGsoUdpL4);
      // The datagrams for the stack, finished, the super-segment's cut.
      ASSERT_EQ(batch->size(), 4u);
      const Bytes up((*batch)[0].bytes().begin(), (*batch)[0].bytes().end());
      ASSERT_EQ(up.size(), datagram.frame.size());
      EXPECT_TRUE(wire::transport_checksum_ok(std::span<const std::uint8_t>(up.data() + 20, up.size() - 20),
                                              src_of(up), dst_of(up), wire::kProtoUdp));
      std::vector<Bytes> up_pieces;
      for (std::size_t i = 1; i < batch->size(); ++i) {
        up_pieces.emplace_back((*batch)[i].bytes().begin(), (*batch)[i].bytes().end());
      }
      expect_pieces(udp_up, up_pieces, 1500);
      // The hairpins were in the device before the batch was handed on.
      if (whole) {
        VnetHeader big_header = big.header;
        big_header.hdr_len = 72;
        auto first = receive_datagram(pair.peer.get(), 0);
        ASSERT_TRUE(first);
        EXPECT_TRUE(*first == device_datagram(big.frame, big_header));
        auto second = receive_datagram(pair.peer.get(), 0);
        ASSERT_TRUE(second);
        EXPECT_TRUE(*second == device_datagram(partial.frame, partial.header));
        VnetHeader udp_header = udp_back.header;
        udp_header.hdr_len = 28;
        auto third = receive_datagram(pair.peer.get(), 0);
        ASSERT_TRUE(third);
        EXPECT_TRUE(*third == device_datagram(udp_back.frame, udp_header));
        EXPECT_FALSE(readable_now(pair.peer.get()));
      } else {
        std::vector<Bytes> frames = plain_frames(pair.peer.get(), kTunHeaderLen + kVnetHeaderLen);
        ASSERT_EQ(frames.size(), 37u);
        expect_pieces(udp_back, std::vector<Bytes>(frames.end() - 5, frames.end()), 1500);
        frames.resize(32);
        const Bytes last = frames.back();
        frames.pop_back();
        expect_pieces(big, frames, 1500);
        ASSERT_EQ(last.size(), partial.frame.size());
        EXPECT_TRUE(wire::transport_checksum_ok(std::span<const std::uint8_t>(last.data() + 20, last.size() - 20),
                                                src_of(last), dst_of(last), wire::kProtoTcp));
      }
      cancel.cancel();
      EXPECT_TRUE(test_support::wait_until([&] {
        io.run_for(std::chrono::milliseconds(5));
        return ended->is_cancelled();
      }));
    }
  }
}

// A device that refuses a super-segment written back behind its header (as
// a kernel without the offload would) gets it cut and finished instead, and
// every later one of the reader too. Awaited and direct writes alike.
TEST(TunReader, ARefusedWholeHairpinIsCutAndLaterOnesToo) {
  const Offloaded udp = as_written(super_segment(4, false, 40 * 1000, 1000));
  const Offloaded tcp = as_written(super_segment(6, true, 30 * 1428 + 7, 1428));
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "awaited");
    boost::asio::io_context io;
    auto pair = datagram_pair();
    // The device side refuses datagrams longer than about 32 KiB (EMSGSIZE).
    const int small = 16384;
    ::setsockopt(pair.device.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kBigBuffer, sizeof kBigBuffer);
    ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_SNDBUFFORCE, &kBigBuffer, sizeof kBigBuffer);
    const int peer = pair.peer.get();
    auto device = std::make_shared<DesktopTunDevice>(std::move(pair.device), "utun-test", 0, 1500,
                                                     TunFraming::VnetHeader);
    auto channel = make_channel<tun::FrameBatch>(4);
    ReaderOptions o;
    o.mtu = 1500;
    o.keep_offload = true;
    o.direct_inject = direct;
    o.configure_pending_packets = false;
    o.classifier = [](ReadPacket&, std::chrono::steady_clock::time_point) { return PacketVerdict::Hairpin; };
    CancelToken cancel;
    auto ended = spawn_reader(io.get_executor(), device, cancel, std::move(channel.first), std::move(o));
    ASSERT_TRUE(ended) << ended.error().to_string();
    for (const Offloaded* f : {&udp, &tcp}) ASSERT_TRUE(send_datagram(peer, device_datagram(f->frame, f->header)));
    // Drained while the reader writes: the device side holds little.
    std::vector<Bytes> frames;
    const std::size_t expected = 40 + 31;
    ASSERT_TRUE(test_support::wait_until([&] {
      io.run_for(std::chrono::milliseconds(5));
      for (Bytes& f : plain_frames(peer, kTunHeaderLen + kVnetHeaderLen)) frames.push_back(std::move(f));
      return frames.size() >= expected;
    }));
    ASSERT_EQ(frames.size(), expected);
    expect_pieces(udp, std::vector<Bytes>(frames.begin(), frames.begin() + 40), 1500);
    expect_pieces(tcp, std::vector<Bytes>(frames.begin() + 40, frames.end()), 1500);
    cancel.cancel();
    EXPECT_TRUE(test_support::wait_until([&] {
      io.run_for(std::chrono::milliseconds(5));
      return ended->is_cancelled();
    }));
  }
}

}  // namespace
}  // namespace quarn::platform
