// The system stack's NAT table: which packets it takes, how it rewrites
// them (checksums against full recomputation), and its sessions on a test
// clock (ports, derived ports and sessions rebuilt on them, wrap, half-open
// and idle expiry, eviction from a full table, reopening).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/system_stack/nat.h"
#include "netstack/wire.h"
#include "tests/app/log_capture.h"

namespace quarn::system_stack::nat_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using testing_support::CaptureSink;

IpAddr ip(const char* text) { return *IpAddr::parse(text); }
SocketAddr sa(const char* text, std::uint16_t port) { return SocketAddr(ip(text), port); }

const IpAddr kTun4 = ip("198.18.0.1");
const IpAddr kPeer4 = ip("198.18.0.2");
const IpAddr kTun6 = ip("fdfe:dcba:9876::1");
const IpAddr kPeer6 = ip("fdfe:dcba:9876::2");
constexpr std::uint16_t kTcpPort = 41000;
constexpr std::uint16_t kUdpPort = 42000;

FamilyRedirect redirect4(bool udp = true) {
  return FamilyRedirect{udp ? std::optional<std::uint16_t>(kUdpPort) : std::nullopt, kTcpPort, kTun4, kPeer4};
}
FamilyRedirect redirect6(bool udp = true) {
  return FamilyRedirect{udp ? std::optional<std::uint16_t>(kUdpPort) : std::nullopt, kTcpPort, kTun6, kPeer6};
}

const NatTime t0 = NatTime{} + 1000s;

// A source, of the family of `like`, whose flow to `destination` derives
// the same port as the flow of `like`: a flow that can take that port. (In
// IPv4 from 10.128.0.0/9, where client() below never reaches.)
SocketAddr colliding_source(const SystemNat& nat, const SocketAddr& like, const SocketAddr& destination) {
  const std::uint16_t wanted = nat.derived_port(like, destination);
  for (std::uint32_t n = 1; n < (1U << 23); ++n) {
    const auto a = static_cast<std::uint8_t>(n >> 16), b = static_cast<std::uint8_t>(n >> 8),
               c = static_cast<std::uint8_t>(n);
    std::array<std::uint8_t, 16> v6 = like.ip().bytes();
    v6[13] = a;
    v6[14] = b;
    v6[15] = c;
    const SocketAddr source(like.is_v6() ? IpAddr::v6(v6) : IpAddr::v4(10, static_cast<std::uint8_t>(128 | a), b, c),
                            static_cast<std::uint16_t>(1024 + n % 60000));
    if (source != like && nat.derived_port(source, destination) == wanted) return source;
  }
  ADD_FAILURE() << "no flow derives port " << wanted;
  return like;
}

// ---- packets ----------------------------------------------------------------------------

struct Spec {
  bool v6 = false;
  bool udp = false;
  SocketAddr src = sa("198.18.0.1", 50000);
  SocketAddr dst = sa("203.0.113.5", 80);
  std::uint8_t flags = wire::kTcpSyn;
  std::uint32_t sequence = 0x01020304;
  std::uint32_t acknowledgement = 0x0a0b0c0d;
  Bytes payload = {1, 2, 3, 4, 5};
  std::size_t ipv4_options = 0;      // bytes of IPv4 options (multiple of 4)
  std::vector<std::uint8_t> ext;     // IPv6 extension header types, in order
  std::uint16_t frag = 0;            // IPv4 flags/offset word (without DF)
  bool dont_fragment = false;
  bool zero_udp_checksum = false;
  std::size_t tcp_header = 20;
  std::size_t trailing = 0;          // bytes after the IP length
};

std::uint16_t checksum_of(const Bytes& transport, const IpAddr& s, const IpAddr& d, bool udp) {
  std::uint16_t c = wire::transport_checksum(transport, s, d, udp ? wire::kProtoUdp : wire::kProtoTcp, udp ? 6 : 16);
  if (udp && c == 0) c = 0xffff;
  return c;
}

Bytes transport_of(const Spec& s) {
  Bytes t;
  if (s.udp) {
    t.resize(8 + s.payload.size());
    wire::put16(t.data(), s.src.port());
    wire::put16(t.data() + 2, s.dst.port());
    wire::put16(t.data() + 4, static_cast<std::uint16_t>(t.size()));
  } else {
    t.resize(s.tcp_header + s.payload.size());
    wire::TcpHeaderFields f;
    f.source_port = s.src.port();
    f.destination_port = s.dst.port();
    f.sequence = s.sequence;
    f.acknowledgement = s.acknowledgement;
    f.flags = s.flags;
    f.window = 65535;
    f.header_length = static_cast<std::uint8_t>(s.tcp_header);
    wire::encode_tcp_header(t, f);
  }
  if (!s.payload.empty()) std::memcpy(t.data() + t.size() - s.payload.size(), s.payload.data(), s.payload.size());
  const std::uint16_t c = s.zero_udp_checksum ? 0 : checksum_of(t, s.src.ip(), s.dst.ip(), s.udp);
  wire::put16(t.data() + (s.udp ? 6 : 16), c);
  return t;
}

Bytes build(const Spec& s) {
  const Bytes t = transport_of(s);
  const std::uint8_t proto = s.udp ? wire::kProtoUdp : wire::kProtoTcp;
  Bytes p;
  if (!s.v6) {
    const std::size_t ihl = 20 + s.ipv4_options;
    p.assign(ihl + t.size() + s.trailing, 0xee);
    std::memset(p.data(), 0, ihl);
    p[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
    wire::put16(p.data() + 2, static_cast<std::uint16_t>(ihl + t.size()));
    wire::put16(p.data() + 4, 0x1234);
    wire::put16(p.data() + 6, static_cast<std::uint16_t>(s.frag | (s.dont_fragment ? 0x4000 : 0)));
    p[8] = 64;
    p[9] = proto;
    std::memcpy(p.data() + 12, s.src.ip().bytes().data(), 4);
    std::memcpy(p.data() + 16, s.dst.ip().bytes().data(), 4);
    for (std::size_t i = 20; i < ihl; ++i) p[i] = 1;  // NOP options
    wire::put16(p.data() + 10, wire::internet_checksum(wire::Bytes(p.data(), ihl)));
    std::memcpy(p.data() + ihl, t.data(), t.size());
    return p;
  }
  const std::size_t ext_len = s.ext.size() * 8;
  p.assign(40 + ext_len + t.size() + s.trailing, 0xee);
  wire::Ipv6Header h;
  h.payload_len = static_cast<std::uint16_t>(ext_len + t.size());
  h.next_header = s.ext.empty() ? proto : s.ext.front();
  h.src = s.src.ip();
  h.dst = s.dst.ip();
  wire::write_ipv6_header(p, h);
  for (std::size_t i = 0; i < s.ext.size(); ++i) {
    std::uint8_t* e = p.data() + 40 + i * 8;
    std::memset(e, 0, 8);
    e[0] = i + 1 < s.ext.size() ? s.ext[i + 1] : proto;
    e[1] = 0;  // (0 + 1) * 8 bytes
    if (s.ext[i] == wire::kProtoIpv6Frag) e[1] = 0;
  }
  std::memcpy(p.data() + 40 + ext_len, t.data(), t.size());
  return p;
}

// Where the transport header starts and ends in a built packet.
std::pair<std::size_t, std::size_t> transport_range(const Spec& s) {
  if (!s.v6) {
    const std::size_t ihl = 20 + s.ipv4_options;
    return {ihl, ihl + transport_of(s).size()};
  }
  const std::size_t off = 40 + s.ext.size() * 8;
  return {off, off + transport_of(s).size()};
}

IpAddr src_of(const Bytes& p, bool v6) { return read_addr(p, v6, true); }
IpAddr dst_of(const Bytes& p, bool v6) { return read_addr(p, v6, false); }

// Both checksums of a packet equal a full recomputation.
void expect_checksums_exact(const Bytes& p, const Spec& s, const std::string& what) {
  const auto [from, to] = transport_range(s);
  const bool v6 = s.v6;
  if (!v6) {
    Bytes header(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(from));
    const std::uint16_t stored = wire::get16(header.data() + 10);
    wire::put16(header.data() + 10, 0);
    EXPECT_EQ(stored, wire::internet_checksum(header)) << what;
  }
  Bytes t(p.begin() + static_cast<std::ptrdiff_t>(from), p.begin() + static_cast<std::ptrdiff_t>(to));
  const std::size_t off = s.udp ? 6 : 16;
  const std::uint16_t stored = wire::get16(t.data() + off);
  if (s.udp && s.zero_udp_checksum) {
    EXPECT_EQ(stored, 0) << what;
    return;
  }
  EXPECT_EQ(stored, checksum_of(t, src_of(p, v6), dst_of(p, v6), s.udp)) << what;
}

// The packet's front is the reset a TCP endpoint answers the segment `s`
// with: from its destination to its source, no options or payload, both
// checksums right; at the segment's acknowledgement when it has ACK, else a
// RST/ACK acknowledging all the segment occupied.
void expect_reset_for(const Bytes& p, const Spec& s, const std::string& what) {
  const std::size_t len = s.v6 ? 60 : 40;
  ASSERT_GE(p.size(), len) << what;
  const wire::Bytes r(p.data(), len);
  const wire::IpHeaderView v = wire::view_ip_header(r);
  ASSERT_TRUE(v.ok()) << what;
  EXPECT_EQ(v.total_len, len) << what;
  EXPECT_EQ(v.protocol, wire::kProtoTcp) << what;
  EXPECT_EQ(src_of(p, s.v6), s.dst.ip()) << what;
  EXPECT_EQ(dst_of(p, s.v6), s.src.ip()) << what;
  if (!s.v6) EXPECT_TRUE(wire::ipv4_header_checksum_ok(r)) << what;
  const wire::Bytes t = r.subspan(v.transport_offset);
  EXPECT_TRUE(wire::transport_checksum_ok(t, s.dst.ip(), s.src.ip(), wire::kProtoTcp)) << what;
  const auto seg = wire::read_tcp_segment(t);
  ASSERT_TRUE(seg) << what;
  EXPECT_EQ(seg->header.source_port, s.dst.port()) << what;
  EXPECT_EQ(seg->header.destination_port, s.src.port()) << what;
  EXPECT_EQ(seg->header.header_length, 20) << what;
  EXPECT_TRUE(seg->payload.empty()) << what;
  if ((s.flags & wire::kTcpAck) != 0) {
    EXPECT_EQ(seg->header.flags, wire::kTcpRst) << what;
    EXPECT_EQ(seg->header.sequence, s.acknowledgement) << what;
  } else {
    EXPECT_EQ(seg->header.flags, wire::kTcpRst | wire::kTcpAck) << what;
    const std::uint32_t occupied = static_cast<std::uint32_t>(s.payload.size()) +
                                   ((s.flags & wire::kTcpSyn) != 0 ? 1 : 0) + ((s.flags & wire::kTcpFin) != 0 ? 1 : 0);
    EXPECT_EQ(seg->header.acknowledgement, s.sequence + occupied) << what;
  }
}

// ---- classification -------------------------------------------------------------------

TEST(SystemNatPackets, ForwardAndReplyOfAnIpv4TcpFlow) {
  SystemNat nat(redirect4(), redirect6());
  Spec s;
  Bytes p = build(s);
  // The flow's port is the one its four-tuple derives, in the redirect
  // range.
  const std::uint16_t port = nat.derived_port(s.src, s.dst);
  EXPECT_GE(port, kFirstRedirectPort);
  EXPECT_LE(port, kLastRedirectPort);
  ASSERT_EQ(process_packet(nat, p, t0), PacketVerdict::Hairpin);
  EXPECT_EQ(src_of(p, false), kPeer4);
  EXPECT_EQ(dst_of(p, false), kTun4);
  EXPECT_EQ(wire::get16(p.data() + 20), port);
  EXPECT_EQ(wire::get16(p.data() + 22), kTcpPort);
  Spec rewritten = s;
  rewritten.src = SocketAddr(kPeer4, port);
  rewritten.dst = SocketAddr(kTun4, kTcpPort);
  expect_checksums_exact(p, rewritten, "forward");
  EXPECT_EQ(nat.lookup(SocketAddr(kPeer4, port), NatProtocol::Tcp), (OriginalPair{s.src, s.dst}));

  // The listener's SYN/ACK back to the peer comes out as the original
  // destination's.
  Spec reply;
  reply.src = SocketAddr(kTun4, kTcpPort);
  reply.dst = SocketAddr(kPeer4, port);
  reply.flags = wire::kTcpSyn | wire::kTcpAck;
  Bytes r = build(reply);
  ASSERT_EQ(process_packet(nat, r, t0), PacketVerdict::Hairpin);
  EXPECT_EQ(src_of(r, false), s.dst.ip());
  EXPECT_EQ(dst_of(r, false), s.src.ip());
  EXPECT_EQ(wire::get16(r.data() + 20), 80);
  EXPECT_EQ(wire::get16(r.data() + 22), 50000);
  Spec back = reply;
  back.src = s.dst;
  back.dst = s.src;
  expect_checksums_exact(r, back, "reply");
}

// A packet the device left with a partial checksum (the pseudo-header sum,
// here of a super-segment's whole length) keeps it partial through both
// rewrites: finished afterwards, as the kernel finishes it, it is the
// checksum of the rewritten packet. A UDP super-segment keeps its length
// field, and cut the way the kernel cuts it (each datagram's partial sum
// the super-segment's with its own length for the whole one) every
// datagram's checksum is right too. The table says which way each went.
TEST(SystemNatPackets, PartialChecksumsStayPartialBothWays) {
  const auto make_partial = [](Bytes& p, const Spec& s) {
    const auto [from, to] = transport_range(s);
    const std::uint8_t proto = s.udp ? wire::kProtoUdp : wire::kProtoTcp;
    wire::put16(p.data() + from + (s.udp ? 6 : 16),
                wire::fold(wire::pseudo_header_sum(s.src.ip(), s.dst.ip(), proto, static_cast<std::uint32_t>(to - from))));
  };
  const auto finish = [](Bytes& p, const Spec& s) {
    const auto [from, to] = transport_range(s);
    const std::size_t field = from + (s.udp ? 6 : 16);
    std::uint16_t sum = static_cast<std::uint16_t>(~wire::sum16(wire::Bytes(p.data() + from, to - from)));
    if (sum == 0) sum = 0xffff;
    wire::put16(p.data() + field, sum);
  };
  const auto expect_datagrams_exact = [](const Bytes& p, const Spec& s, std::size_t cut, const std::string& what) {
    const auto [from, to] = transport_range(s);
    const std::uint16_t whole = wire::get16(p.data() + from + 4);
    ASSERT_EQ(whole, to - from) << what;
    const std::uint16_t partial = wire::get16(p.data() + from + 6);
    for (std::size_t at = 0; at < whole - 8u; at += cut) {
      const std::size_t n = std::min(cut, whole - 8u - at);
      Bytes d(p.begin() + static_cast<std::ptrdiff_t>(from), p.begin() + static_cast<std::ptrdiff_t>(from + 8));
      d.insert(d.end(), p.begin() + static_cast<std::ptrdiff_t>(from + 8 + at),
               p.begin() + static_cast<std::ptrdiff_t>(from + 8 + at + n));
      wire::put16(d.data() + 4, static_cast<std::uint16_t>(8 + n));
      wire::put16(d.data() + 6, wire::fold(std::uint32_t{partial} + static_cast<std::uint16_t>(~whole) + 8 + n));
      std::uint16_t sum = static_cast<std::uint16_t>(~wire::sum16(wire::Bytes(d.data(), d.size())));
      if (sum == 0) sum = 0xffff;
      EXPECT_EQ(sum, checksum_of(d, src_of(p, s.v6), dst_of(p, s.v6), true)) << what << " at " << at;
    }
  };
  const struct {
    const char* name;
    bool v6;
    bool udp;
  } cases[] = {{"IPv4 TCP", false, false}, {"IPv6 TCP", true, false}, {"IPv4 UDP", false, true}, {"IPv6 UDP", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemNat nat(redirect4(), redirect6());
    Spec s;
    s.v6 = c.v6;
    s.udp = c.udp;
    s.src = SocketAddr(c.v6 ? kTun6 : kTun4, 50000);
    s.dst = c.v6 ? sa("2001:db8::5", 80) : sa("203.0.113.5", 80);
    if (!c.udp) {
      Bytes syn = build(s);
      ASSERT_EQ(process_packet(nat, syn, t0), PacketVerdict::Hairpin);
    }
    Spec data = s;
    data.flags = wire::kTcpAck;
    data.payload.resize(40000);
    for (std::size_t i = 0; i < data.payload.size(); ++i) data.payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    Bytes p = build(data);
    make_partial(p, data);
    PacketState state;
    state.partial_checksum = true;
    ASSERT_EQ(process_packet(nat, p, t0, &state), PacketVerdict::Hairpin);
    EXPECT_FALSE(state.reply);
    Spec fwd = data;
    const std::uint16_t nat_port = c.udp ? kFirstRedirectPort : nat.derived_port(s.src, s.dst);
    fwd.src = SocketAddr(c.v6 ? kPeer6 : kPeer4, nat_port);
    fwd.dst = SocketAddr(c.v6 ? kTun6 : kTun4, c.udp ? kUdpPort : kTcpPort);
    EXPECT_EQ(src_of(p, c.v6), fwd.src.ip());
    EXPECT_EQ(wire::get16(p.data() + transport_range(fwd).first), nat_port);
    if (c.udp) expect_datagrams_exact(p, fwd, 1200, "forward");
    finish(p, fwd);
    expect_checksums_exact(p, fwd, "forward");

    Spec reply = data;
    reply.src = fwd.dst;
    reply.dst = fwd.src;
    Bytes r = build(reply);
    make_partial(r, reply);
    state = PacketState{};
    state.partial_checksum = true;
    ASSERT_EQ(process_packet(nat, r, t0, &state), PacketVerdict::Hairpin);
    EXPECT_TRUE(state.reply);
    Spec back = reply;
    back.src = s.dst;
    back.dst = s.src;
    EXPECT_EQ(dst_of(r, c.v6), s.src.ip());
    if (c.udp) expect_datagrams_exact(r, back, 1452, "reply");
    finish(r, back);
    expect_checksums_exact(r, back, "reply");
  }
}

TEST(SystemNatPackets, VerdictTable) {
  struct Case {
    const char* name;
    Spec spec;
    PacketVerdict verdict;
    bool with_ipv6 = true;
    bool with_udp = true;
    // Another flow holds the derived port of the packet's flow: past its
    // handshake, or (holder_half_open) with its SYN only.
    bool port_taken = false;
    bool holder_half_open = false;
  };
  auto spec = [](auto fn) {
    Spec s;
    fn(s);
    return s;
  };
  // Data of an IPv6 flow the table does not hold.
  const Spec v6_data = spec([](Spec& s) {
    s.v6 = true;
    s.src = sa("fdfe:dcba:9876::1", 50000);
    s.dst = sa("2001:db8::5", 443);
    s.flags = wire::kTcpAck | wire::kTcpPsh;
  });
  const Case cases[] = {
      {"IPv4 options: transport at IHL*4", spec([](Spec& s) { s.ipv4_options = 12; }), PacketVerdict::Hairpin},
      {"IPv4 don't fragment", spec([](Spec& s) { s.dont_fragment = true; }), PacketVerdict::Hairpin},
      {"IPv4 more fragments", spec([](Spec& s) { s.frag = 0x2000; }), PacketVerdict::Pass},
      {"IPv4 fragment offset", spec([](Spec& s) { s.frag = 0x0010; }), PacketVerdict::Pass},
      {"IPv6 hop-by-hop before TCP",
       spec([](Spec& s) {
         s.v6 = true;
         s.src = sa("fdfe:dcba:9876::1", 50000);
         s.dst = sa("2001:db8::5", 80);
         s.ext = {0};
       }),
       PacketVerdict::Hairpin},
      {"IPv6 fragment header",
       spec([](Spec& s) {
         s.v6 = true;
         s.src = sa("fdfe:dcba:9876::1", 50000);
         s.dst = sa("2001:db8::5", 80);
         s.ext = {wire::kProtoIpv6Frag};
       }),
       PacketVerdict::Pass},
      {"IPv6 seven extension headers",
       spec([](Spec& s) {
         s.v6 = true;
         s.src = sa("fdfe:dcba:9876::1", 50000);
         s.dst = sa("2001:db8::5", 80);
         s.ext = {0, 43, 60, 43, 60, 43, 60};
       }),
       PacketVerdict::Hairpin},
      {"IPv6 eight extension headers",
       spec([](Spec& s) {
         s.v6 = true;
         s.src = sa("fdfe:dcba:9876::1", 50000);
         s.dst = sa("2001:db8::5", 80);
         s.ext = {0, 43, 60, 43, 60, 43, 60, 60};
       }),
       PacketVerdict::Pass},
      {"IPv6 without a redirect",
       spec([](Spec& s) {
         s.v6 = true;
         s.src = sa("fdfe:dcba:9876::1", 50000);
         s.dst = sa("2001:db8::5", 80);
       }),
       PacketVerdict::Pass, false},
      {"UDP without a UDP redirect (mixed)", spec([](Spec& s) { s.udp = true; }), PacketVerdict::Pass, true, false},
      {"UDP opens a flow", spec([](Spec& s) { s.udp = true; }), PacketVerdict::Hairpin},
      {"to 127.0.0.1", spec([](Spec& s) { s.dst = sa("127.0.0.1", 80); }), PacketVerdict::Pass},
      {"to 169.254.1.1", spec([](Spec& s) { s.dst = sa("169.254.1.1", 80); }), PacketVerdict::Pass},
      {"to 224.0.0.251", spec([](Spec& s) { s.udp = true; s.dst = sa("224.0.0.251", 5353); }), PacketVerdict::Pass},
      {"to 255.255.255.255", spec([](Spec& s) { s.udp = true; s.dst = sa("255.255.255.255", 67); }), PacketVerdict::Pass},
      {"to 0.0.0.0", spec([](Spec& s) { s.dst = sa("0.0.0.0", 80); }), PacketVerdict::Pass},
      {"to port 0", spec([](Spec& s) { s.dst = sa("203.0.113.5", 0); }), PacketVerdict::Pass},
      {"to ::1",
       spec([](Spec& s) {
         s.v6 = true;
         s.src = sa("fdfe:dcba:9876::1", 50000);
         s.dst = sa("::1", 80);
       }),
       PacketVerdict::Pass},
      {"to ::",
       spec([](Spec& s) {
         s.v6 = true;
         s.src = sa("fdfe:dcba:9876::1", 50000);
         s.dst = sa("::", 80);
       }),
       PacketVerdict::Pass},
      {"to fe80::1",
       spec([](Spec& s) {
         s.v6 = true;
         s.src = sa("fdfe:dcba:9876::1", 50000);
         s.dst = sa("fe80::1", 80);
       }),
       PacketVerdict::Pass},
      {"to ff02::1",
       spec([](Spec& s) {
         s.v6 = true;
         s.udp = true;
         s.src = sa("fdfe:dcba:9876::1", 50000);
         s.dst = sa("ff02::1", 5353);
       }),
       PacketVerdict::Pass},
      // A segment of no session whose derived port another flow holds
      // (taken): the reset a TCP endpoint would answer.
      {"SYN/ACK of an unmapped flow", spec([](Spec& s) { s.flags = wire::kTcpSyn | wire::kTcpAck; }),
       PacketVerdict::Reset},
      {"ACK of an unmapped flow", spec([](Spec& s) { s.flags = wire::kTcpAck; }), PacketVerdict::Reset, true, true,
       true},
      {"FIN without ACK of an unmapped flow, sequence wrapping",
       spec([](Spec& s) {
         s.flags = wire::kTcpFin;
         s.sequence = 0xfffffffe;
       }),
       PacketVerdict::Reset, true, true, true},
      {"bare segment without flags of an unmapped flow", spec([](Spec& s) { s.flags = 0; }), PacketVerdict::Reset,
       true, true, true},
      {"IPv6 data of an unmapped flow", v6_data,
       PacketVerdict::Reset, true, true, true},
      {"IPv4 options and data of an unmapped flow",
       spec([](Spec& s) {
         s.ipv4_options = 8;
         s.flags = wire::kTcpAck;
       }),
       PacketVerdict::Reset, true, true, true},
      // Its derived port free, or held by a flow still in its handshake:
      // the session is rebuilt there.
      {"ACK of an unmapped flow, its port free", spec([](Spec& s) { s.flags = wire::kTcpAck; }),
       PacketVerdict::Hairpin},
      {"ACK of an unmapped flow, its port a half-open flow's", spec([](Spec& s) { s.flags = wire::kTcpAck; }),
       PacketVerdict::Hairpin, true, true, true, true},
      {"IPv6 data of an unmapped flow, its port a half-open flow's", v6_data,
       PacketVerdict::Hairpin, true, true, true, true},
      {"RST of an unmapped flow, its port a half-open flow's", spec([](Spec& s) { s.flags = wire::kTcpRst; }),
       PacketVerdict::Drop, true, true, true, true},
      {"FIN of an unmapped flow, its port free", spec([](Spec& s) { s.flags = wire::kTcpFin | wire::kTcpAck; }),
       PacketVerdict::Hairpin},
      {"IPv6 data of an unmapped flow, its port free", v6_data,
       PacketVerdict::Hairpin},
      {"RST of an unmapped flow: no reset answers a reset", spec([](Spec& s) { s.flags = wire::kTcpRst; }),
       PacketVerdict::Drop},
      {"RST/ACK of an unmapped flow", spec([](Spec& s) { s.flags = wire::kTcpRst | wire::kTcpAck; }),
       PacketVerdict::Drop},

      {"reply without a session",
       spec([](Spec& s) {
         s.src = SocketAddr(kTun4, kTcpPort);
         s.dst = SocketAddr(kPeer4, 33333);
         s.flags = wire::kTcpSyn | wire::kTcpAck;
       }),
       PacketVerdict::Drop},
      {"UDP reply without a session",
       spec([](Spec& s) {
         s.udp = true;
         s.src = SocketAddr(kTun4, kUdpPort);
         s.dst = SocketAddr(kPeer4, 33333);
       }),
       PacketVerdict::Drop},
      {"trailing bytes after the IP length", spec([](Spec& s) { s.trailing = 7; }), PacketVerdict::Hairpin},
  };
  for (const Case& c : cases) {
    SystemNat nat(redirect4(c.with_udp), c.with_ipv6 ? std::optional<FamilyRedirect>(redirect6(c.with_udp)) : std::nullopt);
    Bytes p = build(c.spec);
    const Bytes before = p;
    const std::uint16_t derived = nat.derived_port(c.spec.src, c.spec.dst);
    const NatFamily family = c.spec.v6 ? NatFamily::V6 : NatFamily::V4;
    if (c.port_taken) {
      const SocketAddr other = colliding_source(nat, c.spec.src, c.spec.dst);
      ASSERT_EQ(nat.map_forward(family, NatProtocol::Tcp, other, c.spec.dst, wire::kTcpSyn, t0), derived) << c.name;
      if (!c.holder_half_open) {
        ASSERT_TRUE(nat.finish_lookup(family, NatProtocol::Tcp, derived, wire::kTcpSyn | wire::kTcpAck, t0)) << c.name;
        ASSERT_EQ(nat.map_forward(family, NatProtocol::Tcp, other, c.spec.dst, wire::kTcpAck, t0), derived) << c.name;
      }
    }
    EXPECT_EQ(process_packet(nat, p, t0), c.verdict) << c.name;
    const bool took_back = c.holder_half_open && c.verdict == PacketVerdict::Hairpin;
    EXPECT_EQ(nat.displaced(family, NatProtocol::Tcp), took_back ? 1u : 0u) << c.name;
    if (c.verdict == PacketVerdict::Pass) EXPECT_EQ(p, before) << c.name << ": a passed packet is untouched";
    if (c.verdict == PacketVerdict::Reset) expect_reset_for(p, c.spec, c.name);
    if (c.verdict == PacketVerdict::Drop) EXPECT_EQ(p, before) << c.name << ": a dropped packet is untouched";
    if (c.verdict == PacketVerdict::Hairpin) {
      const auto [from, to] = transport_range(c.spec);
      // A TCP flow's port is derived from it; UDP takes the first free one.
      const std::uint16_t port = c.spec.udp ? kFirstRedirectPort : derived;
      Spec rewritten = c.spec;
      rewritten.src = SocketAddr(c.spec.v6 ? kPeer6 : kPeer4, port);
      rewritten.dst = SocketAddr(c.spec.v6 ? kTun6 : kTun4, c.spec.udp ? kUdpPort : kTcpPort);
      EXPECT_EQ(wire::get16(p.data() + from), port) << c.name;
      EXPECT_EQ(wire::get16(p.data() + from + 2), rewritten.dst.port()) << c.name;
      expect_checksums_exact(p, rewritten, c.name);
      // Nothing past the IP length is touched.
      EXPECT_TRUE(std::equal(p.begin() + static_cast<std::ptrdiff_t>(to), p.end(),
                             before.begin() + static_cast<std::ptrdiff_t>(to)))
          << c.name;
    }
  }
}

TEST(SystemNatPackets, MalformedPacketsPass) {
  SystemNat nat(redirect4(), redirect6());
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mangle;
  };
  const Case cases[] = {
      {"shorter than an IPv4 header", [](Bytes& p) { p.resize(19); }},
      {"total length beyond the buffer", [](Bytes& p) { wire::put16(p.data() + 2, static_cast<std::uint16_t>(p.size() + 1)); }},
      {"IHL below 5", [](Bytes& p) { p[0] = 0x44; }},
      {"IHL beyond the total length", [](Bytes& p) { wire::put16(p.data() + 2, 20); p[0] = 0x46; }},
      {"TCP segment under 20 bytes", [](Bytes& p) { wire::put16(p.data() + 2, 39); }},
      {"ICMP", [](Bytes& p) { p[9] = 1; }},
      {"version 5", [](Bytes& p) { p[0] = 0x55; }},
      {"empty", [](Bytes& p) { p.clear(); }},
  };
  for (const Case& c : cases) {
    Bytes p = build(Spec{});
    c.mangle(p);
    const Bytes before = p;
    EXPECT_EQ(process_packet(nat, p, t0), PacketVerdict::Pass) << c.name;
    EXPECT_EQ(p, before) << c.name;
  }
  // UDP under 8 bytes, IPv6 payload beyond the buffer, an extension header
  // running past the payload.
  Spec u;
  u.udp = true;
  u.payload = {};
  Bytes short_udp = build(u);
  wire::put16(short_udp.data() + 2, 27);
  EXPECT_EQ(process_packet(nat, short_udp, t0), PacketVerdict::Pass);
  Spec v6;
  v6.v6 = true;
  v6.src = sa("fdfe:dcba:9876::1", 1);
  v6.dst = sa("2001:db8::5", 80);
  v6.ext = {0};
  Bytes p6 = build(v6);
  wire::put16(p6.data() + 4, static_cast<std::uint16_t>(p6.size()));
  EXPECT_EQ(process_packet(nat, p6, t0), PacketVerdict::Pass);
  p6 = build(v6);
  p6[41] = 200;  // 1608 bytes of hop-by-hop options
  EXPECT_EQ(process_packet(nat, p6, t0), PacketVerdict::Pass);
}

TEST(SystemNatPackets, RetransmittedSynKeepsItsPort) {
  SystemNat nat(redirect4(), std::nullopt);
  Bytes a = build(Spec{});
  Bytes b = build(Spec{});
  ASSERT_EQ(process_packet(nat, a, t0), PacketVerdict::Hairpin);
  ASSERT_EQ(process_packet(nat, b, t0 + 1s), PacketVerdict::Hairpin);
  EXPECT_EQ(wire::get16(a.data() + 20), wire::get16(b.data() + 20));
  EXPECT_EQ(nat.session_count(NatFamily::V4, NatProtocol::Tcp), 1u);
}

TEST(SystemNatPackets, UdpChecksumZeroAndAResultOfZero) {
  SystemNat nat(redirect4(), std::nullopt);
  Spec none;
  none.udp = true;
  none.zero_udp_checksum = true;
  Bytes p = build(none);
  ASSERT_EQ(process_packet(nat, p, t0), PacketVerdict::Hairpin);
  EXPECT_EQ(wire::get16(p.data() + 26), 0) << "sent without a checksum: still none";

  // A payload word chosen so that the rewritten datagram sums to zero.
  Spec s;
  s.udp = true;
  s.src = sa("198.18.0.1", 50001);
  s.payload = {0, 0};
  Spec after = s;
  after.src = SocketAddr(kPeer4, kFirstRedirectPort + 1);
  after.dst = SocketAddr(kTun4, kUdpPort);
  const Bytes probe = transport_of(after);
  Bytes t = probe;
  wire::put16(t.data() + 6, 0);
  const std::uint16_t raw = wire::transport_checksum(t, after.src.ip(), after.dst.ip(), wire::kProtoUdp, 6);
  s.payload = {static_cast<std::uint8_t>(raw >> 8), static_cast<std::uint8_t>(raw)};
  Bytes q = build(s);
  ASSERT_EQ(process_packet(nat, q, t0), PacketVerdict::Hairpin);
  ASSERT_EQ(wire::get16(q.data() + 20), kFirstRedirectPort + 1);
  EXPECT_EQ(wire::get16(q.data() + 26), 0xffff);
  Bytes check(q.begin() + 20, q.end());
  EXPECT_TRUE(wire::transport_checksum_ok(check, after.src.ip(), after.dst.ip(), wire::kProtoUdp));
}

TEST(SystemNatPackets, RandomRewritesMatchFullRecomputation) {
  std::mt19937_64 rng(0x5eed);
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  // 1.0.0.0 to 100.255.255.255: no destination the filter leaves alone.
  auto v4 = [&] { return IpAddr::v4(static_cast<std::uint8_t>(1 + rng() % 100), byte(), byte(), byte()); };
  auto v6 = [&] {
    std::array<std::uint8_t, 16> b;
    for (auto& x : b) x = byte();
    b[0] = 0x20;
    return IpAddr::v6(b);
  };
  for (int i = 0; i < 2000; ++i) {
    SystemNat nat(redirect4(), redirect6());
    Spec s;
    s.v6 = (i & 1) != 0;
    s.udp = (i & 2) != 0;
    const auto port = [&] { return static_cast<std::uint16_t>(1 + rng() % 65535); };
    s.src = SocketAddr(s.v6 ? kTun6 : kTun4, port());
    s.dst = SocketAddr(s.v6 ? v6() : v4(), port());
    s.payload.resize(rng() % 300);
    for (auto& x : s.payload) x = byte();
    if (!s.v6) s.ipv4_options = 4 * (rng() % 4);
    if (s.v6 && rng() % 2) s.ext = {0, 60};
    if (!s.udp && rng() % 2) s.tcp_header = 32;
    s.zero_udp_checksum = s.udp && !s.v6 && rng() % 8 == 0;
    Bytes p = build(s);
    const std::string name = "packet " + std::to_string(i);
    ASSERT_EQ(process_packet(nat, p, t0), PacketVerdict::Hairpin) << name;
    Spec fwd = s;
    fwd.src = SocketAddr(s.v6 ? kPeer6 : kPeer4, s.udp ? kFirstRedirectPort : nat.derived_port(s.src, s.dst));
    fwd.dst = SocketAddr(s.v6 ? kTun6 : kTun4, s.udp ? kUdpPort : kTcpPort);
    expect_checksums_exact(p, fwd, name + " forward");

    // The redirect socket's answer, rewritten back.
    Spec reply = s;
    reply.src = fwd.dst;
    reply.dst = fwd.src;
    reply.flags = wire::kTcpAck;
    Bytes r = build(reply);
    ASSERT_EQ(process_packet(nat, r, t0), PacketVerdict::Hairpin) << name;
    Spec back = reply;
    back.src = s.dst;
    back.dst = s.src;
    expect_checksums_exact(r, back, name + " reply");
  }
}

TEST(SystemNatPackets, ReadAddrAndTheIpv6Peer) {
  const Bytes p4 = build(Spec{});
  EXPECT_EQ(read_addr(p4, false, true), ip("198.18.0.1"));
  EXPECT_EQ(read_addr(p4, false, false), ip("203.0.113.5"));
  Spec s6;
  s6.v6 = true;
  s6.src = sa("fdfe:dcba:9876::1", 1);
  s6.dst = sa("2001:db8::5", 2);
  const Bytes p6 = build(s6);
  EXPECT_EQ(read_addr(p6, true, true), ip("fdfe:dcba:9876::1"));
  EXPECT_EQ(read_addr(p6, true, false), ip("2001:db8::5"));
  EXPECT_EQ(ipv6_peer_address(ip("fdfe:dcba:9876::1")), ip("fdfe:dcba:9876::2"));
  EXPECT_EQ(ipv6_peer_address(ip("fdfe:dcba:9876::5")), ip("fdfe:dcba:9876::6"));
}

// ---- sessions on a test clock -----------------------------------------------------------

SocketAddr client(std::uint32_t n) {
  return SocketAddr(IpAddr::v4(10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n)),
                    static_cast<std::uint16_t>(1024 + n % 60000));
}
const SocketAddr kServer = sa("203.0.113.5", 443);
constexpr auto kTcp = NatProtocol::Tcp;
constexpr auto kUdp = NatProtocol::Udp;
constexpr auto kV4 = NatFamily::V4;

std::optional<std::uint16_t> syn(SystemNat& nat, std::uint32_t n, NatTime t) {
  return nat.map_forward(kV4, kTcp, client(n), kServer, wire::kTcpSyn, t);
}
std::optional<std::uint16_t> ack(SystemNat& nat, std::uint32_t n, NatTime t, std::uint8_t extra = 0) {
  return nat.map_forward(kV4, kTcp, client(n), kServer, wire::kTcpAck | extra, t);
}
// The listener's answer on the flow's redirect port.
bool answer(SystemNat& nat, std::uint16_t port, NatTime t, std::uint8_t flags = wire::kTcpSyn | wire::kTcpAck) {
  return nat.finish_lookup(kV4, kTcp, port, flags, t).has_value();
}
// A connection through its handshake: the SYN, the listener's SYN-ACK, the
// application's ACK.
std::optional<std::uint16_t> establish(SystemNat& nat, std::uint32_t n, NatTime t) {
  const auto port = syn(nat, n, t);
  if (!port || !answer(nat, *port, t) || ack(nat, n, t) != port) return std::nullopt;
  return port;
}
std::optional<std::uint16_t> datagram(SystemNat& nat, std::uint32_t n, NatTime t) {
  return nat.map_forward(kV4, kUdp, client(n), kServer, wire::kTcpSyn, t);
}
bool has(const SystemNat& nat, NatProtocol protocol, std::optional<std::uint16_t> port) {
  return port && nat.session(kV4, protocol, *port).has_value();
}

// The free port that has been free the longest: UDP flows always, TCP flows
// whose derived port is taken.
TEST(SystemNatSessions, PortsCountUpFrom20000AndWrapPastLiveOnes) {
  SystemNat nat(redirect4(), std::nullopt);
  const auto open = [&](std::uint32_t n, NatTime t) {
    const auto port = datagram(nat, n, t);
    if (!port || !nat.finish_lookup(kV4, kUdp, *port, wire::kTcpSyn, t)) return std::optional<std::uint16_t>();
    return port;
  };
  EXPECT_EQ(open(0, t0), 20000);
  EXPECT_EQ(open(1, t0), 20001);
  for (std::uint32_t n = 2; n <= 40000; ++n) ASSERT_EQ(open(n, t0), 20000 + n);  // up to 60000
  EXPECT_EQ(nat.next_port(kV4, kUdp), 20000) << "60000 advances to 20000";
  // The first two stay alive; the rest go idle past 300 s.
  ASSERT_TRUE(datagram(nat, 0, t0 + 200s));
  ASSERT_TRUE(datagram(nat, 1, t0 + 200s));
  EXPECT_EQ(datagram(nat, 50000, t0 + 301s), 20002) << "20000 and 20001 are skipped";
  EXPECT_EQ(nat.session_count(kV4, kUdp), 3u);

  // TCP: each flow gets its derived port while that is free, else the
  // longest free one, which skips the ports derived ones took; every port
  // once, until all are taken.
  std::vector<bool> taken(kRedirectPortCount);
  std::size_t derived = 0;
  for (std::uint32_t n = 0; n < kRedirectPortCount; ++n) {
    const std::uint16_t wanted = nat.derived_port(client(n), kServer);
    const bool free = !taken[wanted - kFirstRedirectPort];
    const std::uint16_t next = nat.next_port(kV4, kTcp);
    const auto port = establish(nat, n, t0 + 301s);
    ASSERT_TRUE(port) << n;
    ASSERT_EQ(*port, free ? wanted : next) << n;
    ASSERT_FALSE(taken[*port - kFirstRedirectPort]) << n;
    taken[*port - kFirstRedirectPort] = true;
    if (free) ++derived;
  }
  // About half of them derived theirs (the k-th finds its port free with
  // chance 1 - k / 40001).
  EXPECT_GT(derived, kRedirectPortCount * 45 / 100);
  EXPECT_LT(derived, kRedirectPortCount * 55 / 100);
  EXPECT_EQ(nat.session_count(kV4, kTcp), kRedirectPortCount);
}

// Which sessions a sweep keeps: half-open TCP ones go 5 s after their
// (last) SYN, whatever the listener answered; closed ones after 10 s idle
// and open ones after 300 s idle, as before; UDP without an answer 30 s
// after its last datagram. The sweep runs from another flow's forward
// packet, or from the timer with no packet at all.
TEST(SystemNatSessions, HalfOpenClosedAndOpenExpiry) {
  enum class Step { Syn, Answer, AnswerFin, Ack, Fin, Rst, Datagram, Reply };
  struct Event {
    Step step;
    std::chrono::milliseconds at;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::chrono::milliseconds sweep;
    bool kept;
  };
  const Case cases[] = {
      {"SYN only, at 4 s", {{Step::Syn, 0s}}, 4s, true},
      {"SYN only, at 5 s", {{Step::Syn, 0s}}, 5s, false},
      {"SYN only, at 4.9 s (whole seconds)", {{Step::Syn, 0s}}, 4s + 900ms, true},
      {"answered, never acknowledged", {{Step::Syn, 0s}, {Step::Answer, 0s}}, 5s, false},
      {"answers every second do not hold it",
       {{Step::Syn, 0s}, {Step::Answer, 1s}, {Step::Answer, 2s}, {Step::Answer, 3s}, {Step::Answer, 4s}},
       5s,
       false},
      {"an ACK before any answer", {{Step::Syn, 0s}, {Step::Ack, 1s}}, 5s, false},
      {"reset before it was established", {{Step::Syn, 0s}, {Step::Answer, 0s}, {Step::Rst, 0s}}, 5s, false},
      {"the SYN again at 3 s, swept at 7 s", {{Step::Syn, 0s}, {Step::Syn, 3s}}, 7s, true},
      {"the SYN again at 3 s, swept at 8 s", {{Step::Syn, 0s}, {Step::Syn, 3s}}, 8s, false},
      {"established, at 5 s", {{Step::Syn, 0s}, {Step::Answer, 0s}, {Step::Ack, 0s}}, 5s, true},
      {"established, closed at 9 s", {{Step::Syn, 0s}, {Step::Answer, 0s}, {Step::Ack, 0s}, {Step::Fin, 0s}}, 9s, true},
      {"established, closed at 10 s",
       {{Step::Syn, 0s}, {Step::Answer, 0s}, {Step::Ack, 0s}, {Step::Fin, 0s}},
       10s,
       false},
      {"established, the listener's FIN at 10 s",
       {{Step::Syn, 0s}, {Step::Answer, 0s}, {Step::Ack, 0s}, {Step::AnswerFin, 0s}},
       10s,
       false},
      {"open at 299 s", {{Step::Syn, 0s}, {Step::Answer, 0s}, {Step::Ack, 0s}}, 299s, true},
      {"open at 300 s", {{Step::Syn, 0s}, {Step::Answer, 0s}, {Step::Ack, 0s}}, 300s, false},
      {"open at 299.9 s (whole seconds)", {{Step::Syn, 0s}, {Step::Answer, 0s}, {Step::Ack, 0s}}, 299s + 900ms, true},
      {"open, an answer at 100 s, at 399 s",
       {{Step::Syn, 0s}, {Step::Answer, 0s}, {Step::Ack, 0s}, {Step::Answer, 100s}},
       399s,
       true},
      {"UDP without an answer at 29 s", {{Step::Datagram, 0s}}, 29s, true},
      {"UDP without an answer at 30 s", {{Step::Datagram, 0s}}, 30s, false},
      {"UDP without an answer, a datagram again at 20 s, at 49 s",
       {{Step::Datagram, 0s}, {Step::Datagram, 20s}},
       49s,
       true},
      {"UDP without an answer, a datagram again at 20 s, at 50 s",
       {{Step::Datagram, 0s}, {Step::Datagram, 20s}},
       50s,
       false},
      {"UDP answered late, at 299 s", {{Step::Datagram, 0s}, {Step::Reply, 29s}}, 299s + 29s, true},
      {"UDP answered, at 299 s", {{Step::Datagram, 0s}, {Step::Reply, 0s}}, 299s, true},
      {"UDP answered, at 300 s", {{Step::Datagram, 0s}, {Step::Reply, 0s}}, 300s, false},
  };
  for (const bool by_timer : {false, true}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(by_timer ? "swept by the timer" : "swept by a packet");
    SystemNat nat(redirect4(), std::nullopt);
    const bool udp = c.events.front().step == Step::Datagram;
    const NatProtocol protocol = udp ? kUdp : kTcp;
    std::optional<std::uint16_t> port;
    for (const Event& e : c.events) {
      const NatTime t = t0 + e.at;
      switch (e.step) {
        case Step::Syn: port = syn(nat, 1, t); break;
        case Step::Answer: ASSERT_TRUE(answer(nat, *port, t)) << c.name; break;
        case Step::AnswerFin: ASSERT_TRUE(answer(nat, *port, t, wire::kTcpFin | wire::kTcpAck)) << c.name; break;
        case Step::Ack: ASSERT_EQ(ack(nat, 1, t), port) << c.name; break;
        case Step::Fin: ASSERT_EQ(ack(nat, 1, t, wire::kTcpFin), port) << c.name; break;
        case Step::Rst:
          ASSERT_EQ(nat.map_forward(kV4, kTcp, client(1), kServer, wire::kTcpRst, t), port) << c.name;
          break;
        case Step::Datagram: port = datagram(nat, 1, t); break;
        case Step::Reply: ASSERT_TRUE(nat.finish_lookup(kV4, kUdp, *port, wire::kTcpSyn, t)) << c.name; break;
      }
      ASSERT_TRUE(port) << c.name;
    }
    if (by_timer) {
      nat.sweep(t0 + c.sweep);
    } else {
      const auto other = udp ? datagram(nat, 2, t0 + c.sweep) : syn(nat, 2, t0 + c.sweep);
      ASSERT_TRUE(other) << c.name;
    }
    EXPECT_EQ(has(nat, protocol, port), c.kept) << c.name;
    EXPECT_EQ(nat.lookup(SocketAddr(kPeer4, *port), protocol).has_value(), c.kept) << c.name;
  }
  }
}

// The timer's sweep: sessions that no packet comes after go all the same,
// and once many have gone it asks for the heap to go back to the system
// (the rule of a mass close); a sweep that removes nothing asks for nothing.
// Each shard is swept at most once a second.
TEST(SystemNatSessions, TheTimersSweepExpiresIdleFlowsAndAsksForATrim) {
  SystemNat nat(redirect4(), std::nullopt);
  constexpr std::uint32_t kFlows = HeapTrimRule::kFlows + 16;
  for (std::uint32_t n = 0; n < kFlows; ++n) ASSERT_TRUE(datagram(nat, n, t0)) << n;
  for (std::uint32_t n = 0; n < 4; ++n) ASSERT_TRUE(establish(nat, n, t0)) << n;
  EXPECT_FALSE(nat.sweep(t0 + 1s)) << "the peak";
  EXPECT_FALSE(nat.sweep(t0 + 29s));
  EXPECT_EQ(nat.session_count(kV4, kUdp), kFlows);
  EXPECT_TRUE(nat.sweep(t0 + 30s)) << "a mass expiry";
  EXPECT_EQ(nat.session_count(kV4, kUdp), 0u);
  EXPECT_EQ(nat.session_count(kV4, kTcp), 4u) << "the established TCP sessions stay";
  EXPECT_FALSE(nat.sweep(t0 + 31s));
  EXPECT_FALSE(nat.sweep(t0 + 299s));
  EXPECT_TRUE(nat.sweep(t0 + 300s)) << "the last sessions gone";
  EXPECT_EQ(nat.session_count(kV4, kTcp), 0u);
}

TEST(SystemNatSessions, TheHandshakeEstablishesASession) {
  SystemNat nat(redirect4(), std::nullopt);
  const auto port = syn(nat, 1, t0);
  ASSERT_TRUE(port);
  const auto state = [&] {
    const auto s = nat.session(kV4, kTcp, *port);
    return std::pair(s->answered, s->established);
  };
  EXPECT_EQ(state(), std::pair(false, false));
  ASSERT_TRUE(ack(nat, 1, t0));
  EXPECT_EQ(state(), std::pair(false, false)) << "an ACK before the answer acknowledges nothing";
  ASSERT_TRUE(answer(nat, *port, t0));
  EXPECT_EQ(state(), std::pair(true, false));
  ASSERT_TRUE(ack(nat, 1, t0));
  EXPECT_EQ(state(), std::pair(true, true));
  // A new SYN on the four-tuple starts over.
  ASSERT_EQ(syn(nat, 1, t0 + 1s), port);
  EXPECT_EQ(state(), std::pair(false, false));
  // The SYN again while half-open keeps the answer: the ACK after it
  // establishes (the application's SYN crossed the listener's answer).
  ASSERT_TRUE(answer(nat, *port, t0 + 1s));
  ASSERT_EQ(syn(nat, 1, t0 + 2s), port);
  EXPECT_EQ(state(), std::pair(true, false));
  ASSERT_TRUE(ack(nat, 1, t0 + 2s));
  EXPECT_EQ(state(), std::pair(true, true));
  // A UDP session is established by its first reply.
  const auto udp = datagram(nat, 1, t0);
  ASSERT_TRUE(udp);
  EXPECT_FALSE(nat.session(kV4, kUdp, *udp)->established);
  ASSERT_TRUE(nat.finish_lookup(kV4, kUdp, *udp, wire::kTcpSyn, t0));
  EXPECT_TRUE(nat.session(kV4, kUdp, *udp)->established);
}

// A full table evicts to make room: the oldest half-open session first,
// never an established one while a half-open one is left, then the idlest
// closed one, then the idlest open one.
TEST(SystemNatSessions, AFullTableEvictsHalfOpenBeforeEstablished) {
  SystemNat nat(redirect4(), std::nullopt, NatCapacity{6, 2});
  // All within a second: no sweep removes anything here.
  const auto at = [](int ms) { return t0 + std::chrono::milliseconds(ms); };
  const auto open_a = establish(nat, 1, at(0));
  const auto open_b = establish(nat, 2, at(10));
  const auto half_a = syn(nat, 3, at(20));
  const auto closed = establish(nat, 4, at(30));
  ASSERT_EQ(ack(nat, 4, at(30), wire::kTcpFin), closed);
  const auto half_b = syn(nat, 5, at(40));
  ASSERT_TRUE(answer(nat, *half_b, at(40)));  // answered, not acknowledged
  ASSERT_TRUE(answer(nat, *half_a, at(45)));  // an answer does not make it younger
  ASSERT_TRUE(ack(nat, 1, at(50)));           // open_a is now the younger open one
  const auto open_c = establish(nat, 6, at(60));
  ASSERT_EQ(nat.session_count(kV4, kTcp), 6u);

  struct Step {
    const char* name;
    std::optional<std::uint16_t> evicted;
    NatEvictions counts;
  };
  const Step steps[] = {
      {"the oldest half-open", half_a, {1, 0, 0}},
      {"the other half-open", half_b, {2, 0, 0}},
      {"the closed one", closed, {2, 1, 0}},
      {"the idlest open one", open_b, {2, 1, 1}},
      {"the next idlest", open_a, {2, 1, 2}},
      {"the next idlest", open_c, {2, 1, 3}},
  };
  std::vector<std::optional<std::uint16_t>> kept = {open_a, open_b, half_a, closed, half_b, open_c};
  std::uint32_t n = 100;
  int ms = 100;
  for (const Step& step : steps) {
    ASSERT_TRUE(has(nat, kTcp, step.evicted)) << step.name;
    // Each new flow's SYN evicts one session and is then established.
    const auto fresh = syn(nat, n, at(ms));
    ASSERT_TRUE(fresh) << step.name;
    EXPECT_FALSE(has(nat, kTcp, step.evicted)) << step.name;
    EXPECT_EQ(nat.evictions(kV4, kTcp), step.counts) << step.name;
    std::erase(kept, step.evicted);
    for (const auto& k : kept) EXPECT_TRUE(has(nat, kTcp, k)) << step.name << ": only the one evicted";
    ASSERT_TRUE(answer(nat, *fresh, at(ms)));
    ASSERT_EQ(ack(nat, n, at(ms)), fresh);
    kept.push_back(fresh);
    ++n;
    ms += 10;
  }
  // A new flow still half-open goes before every established one, however
  // much younger.
  const auto pending = syn(nat, n, at(ms));
  ASSERT_TRUE(pending);
  EXPECT_FALSE(has(nat, kTcp, kept.front())) << "the idlest open one made room for it";
  kept.erase(kept.begin());
  ASSERT_TRUE(syn(nat, n + 1, at(ms + 10)));
  EXPECT_FALSE(has(nat, kTcp, pending));
  EXPECT_EQ(nat.evictions(kV4, kTcp), (NatEvictions{3, 1, 4}));
  ASSERT_EQ(kept.size(), 5u);
  for (const auto& k : kept) EXPECT_TRUE(has(nat, kTcp, k)) << "established";
  // The flow of an evicted session is gone with it. Its next segment
  // rebuilds it on its derived port when that is free, as a half-open
  // session, which makes room as a new flow does: half-open first.
  const std::uint16_t derived = nat.derived_port(client(3), kServer);
  const bool free = !nat.session(kV4, kTcp, derived);
  EXPECT_EQ(ack(nat, 3, at(ms + 20)), free ? std::optional(derived) : std::nullopt);
  EXPECT_EQ(nat.evictions(kV4, kTcp), (NatEvictions{free ? 4u : 3u, 1, 4}));
  for (const auto& k : kept) EXPECT_TRUE(has(nat, kTcp, k)) << "established";

  // UDP: a flow without a reply goes before an older answered one.
  const auto answered = datagram(nat, 1, at(0));
  ASSERT_TRUE(nat.finish_lookup(kV4, kUdp, *answered, wire::kTcpSyn, at(0)));
  const auto unanswered = datagram(nat, 2, at(10));
  ASSERT_TRUE(datagram(nat, 3, at(20)));
  EXPECT_TRUE(has(nat, kUdp, answered));
  EXPECT_FALSE(has(nat, kUdp, unanswered));
  EXPECT_EQ(nat.evictions(kV4, kUdp), (NatEvictions{1, 0, 0}));
}

TEST(SystemNatSessions, TheCapacityIsClampedToThePorts) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {500, 500}, {1 << 20, kRedirectPortCount}};
  for (const auto& [asked, got] : cases) {
    SystemNat nat(redirect4(), redirect6(), NatCapacity{asked, asked});
    for (const auto family : {NatFamily::V4, NatFamily::V6}) {
      for (const auto protocol : {kTcp, kUdp}) EXPECT_EQ(nat.capacity(family, protocol), got) << asked;
    }
  }
  SystemNat nat(redirect4(), std::nullopt, NatCapacity{3, kRedirectPortCount});
  for (std::uint32_t n = 0; n < 50; ++n) ASSERT_TRUE(syn(nat, n, t0));
  EXPECT_EQ(nat.session_count(kV4, kTcp), 3u);
}

// A new flow costs the same few steps whether ports are free or every one
// is taken: no scan over the port range.
TEST(SystemNatSessions, APortIsFoundInAFewSteps) {
  constexpr std::uint32_t kPorts = kRedirectPortCount;
  {
    // A spoofed-source flood: every port taken by an unanswered SYN, and as
    // many again. Each gets a port, by evicting.
    SystemNat nat(redirect4(), std::nullopt);
    for (std::uint32_t n = 0; n < kPorts; ++n) ASSERT_TRUE(syn(nat, n, t0));
    const std::uint64_t before = nat.work(kV4, kTcp);
    for (std::uint32_t n = kPorts; n < 2 * kPorts; ++n) ASSERT_TRUE(syn(nat, n, t0)) << n;
    EXPECT_LE(nat.work(kV4, kTcp) - before, 2u * kPorts) << "an eviction and a port per SYN";
    EXPECT_EQ(nat.evictions(kV4, kTcp).half_open, kPorts);
  }
  {
    // One free port, freed just behind where the last one was taken: the
    // port range once round per new flow for a cursor that tries each.
    SystemNat nat(redirect4(), std::nullopt);
    for (std::uint32_t n = 0; n + 1 < kPorts; ++n) ASSERT_TRUE(establish(nat, n, t0));
    const std::uint16_t free = nat.next_port(kV4, kTcp);
    std::uint64_t most = 0;
    for (std::uint32_t round = 0; round < 40; ++round) {
      // 6 s apart: the last round's SYN has expired, the established ones
      // stay (idle below 300 s).
      const NatTime t = t0 + std::chrono::seconds(6 * round);
      const std::uint64_t before = nat.work(kV4, kTcp);
      ASSERT_EQ(syn(nat, kPorts + round, t), free) << round;
      most = std::max(most, nat.work(kV4, kTcp) - before);
    }
    EXPECT_LE(most, 8u) << "the port, and a sweep that looks at the heads of its queues";
    EXPECT_EQ(nat.session_count(kV4, kTcp), kPorts);
  }
  {
    // A sweep visits what it removes, and the head it stops at.
    SystemNat nat(redirect4(), std::nullopt);
    for (std::uint32_t n = 0; n < 1000; ++n) ASSERT_TRUE(syn(nat, n, t0));
    for (std::uint32_t n = 1000; n < 1010; ++n) ASSERT_TRUE(establish(nat, n, t0));
    const std::uint64_t before = nat.work(kV4, kTcp);
    ASSERT_TRUE(syn(nat, 5000, t0 + 6s));
    EXPECT_LE(nat.work(kV4, kTcp) - before, 1000u + 3u + 1u);
    EXPECT_EQ(nat.session_count(kV4, kTcp), 11u);
  }
}

// The warning of a full table names the table and its bound, and comes at
// the 1st, 2nd, 4th, 8th ... eviction, not at each.
TEST(SystemNatSessions, AFullTableWarnsAtPowersOfTwo) {
  CaptureSink sink;
  SystemNat nat(redirect4(), std::nullopt, NatCapacity{4, 4});
  for (std::uint32_t n = 0; n < 4 + 1000; ++n) ASSERT_TRUE(syn(nat, n, t0));
  const auto warned = sink.with_message("system-stack NAT table full; evicting a session for a new flow");
  ASSERT_EQ(warned.size(), 10u);  // 1, 2, 4, ... 512
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("table"), "IPv4 TCP");
  EXPECT_EQ(warned[0].field("bound"), "4");
  EXPECT_EQ(warned[0].field("evicted"), "half-open");
  EXPECT_EQ(warned[9].field("evictions"), "512");
}

TEST(SystemNatSessions, FinInEitherDirectionClosesAndAPureSynReopens) {
  SystemNat nat(redirect4(), std::nullopt);
  const auto port = establish(nat, 1, t0);
  ASSERT_TRUE(port);
  // The reply path: a FIN from the redirect socket closes; no sweep there.
  ASSERT_TRUE(nat.finish_lookup(kV4, kTcp, *port, wire::kTcpFin | wire::kTcpAck, t0));
  EXPECT_TRUE(nat.session(kV4, kTcp, *port)->closed);
  // A later reply never reopens it; a pure SYN on the same four-tuple does,
  // on the same port.
  ASSERT_TRUE(nat.finish_lookup(kV4, kTcp, *port, wire::kTcpAck, t0 + 1s));
  EXPECT_TRUE(nat.session(kV4, kTcp, *port)->closed);
  EXPECT_EQ(syn(nat, 1, t0 + 2s), port);
  EXPECT_FALSE(nat.session(kV4, kTcp, *port)->closed);
  // An RST from the application closes it again.
  EXPECT_EQ(ack(nat, 1, t0 + 3s, wire::kTcpRst), port);
  EXPECT_TRUE(nat.session(kV4, kTcp, *port)->closed);
  // Unknown reply ports and lookups of other families or protocols find
  // nothing.
  EXPECT_FALSE(nat.finish_lookup(kV4, kTcp, 20999, wire::kTcpAck, t0));
  EXPECT_FALSE(nat.lookup(SocketAddr(kPeer4, *port), kUdp));
  EXPECT_FALSE(nat.lookup(SocketAddr(kPeer6, *port), kTcp));
  // Ports outside the redirect range are nobody's.
  EXPECT_FALSE(nat.finish_lookup(kV4, kTcp, 19999, wire::kTcpAck, t0));
  EXPECT_FALSE(nat.lookup(SocketAddr(kPeer4, 60001), kTcp));
}

TEST(SystemNatSessions, SweepsRunOncePerSecondAndOnlyForward) {
  SystemNat nat(redirect4(), std::nullopt);
  const auto port = establish(nat, 1, t0);
  ASSERT_TRUE(ack(nat, 1, t0, wire::kTcpFin));
  // A sweep at t0 + 0.5 s is skipped (less than a second since the last);
  // the reply path never sweeps, however late.
  const auto second = syn(nat, 2, t0 + 500ms);
  ASSERT_TRUE(second);
  ASSERT_TRUE(nat.finish_lookup(kV4, kTcp, *second, wire::kTcpAck, t0 + 500s));
  EXPECT_TRUE(nat.session(kV4, kTcp, *port)) << "no forward packet, no sweep";
  // A clock that goes back counts as no time passed.
  ASSERT_TRUE(syn(nat, 3, t0 - 100s));
  EXPECT_TRUE(nat.session(kV4, kTcp, *port));
  ASSERT_TRUE(syn(nat, 4, t0 + 11s));
  EXPECT_FALSE(nat.session(kV4, kTcp, *port));
  // The reverse index went with it: the old four-tuple's ACK finds no
  // session; it rebuilds one, a new one, when its derived port is free.
  const bool free = !nat.session(kV4, kTcp, *port);
  ASSERT_EQ(ack(nat, 1, t0 + 11s), free ? port : std::nullopt);
  if (free) {
    EXPECT_TRUE(nat.session(kV4, kTcp, *port)->rebuilt);
    EXPECT_FALSE(nat.session(kV4, kTcp, *port)->closed);
  }
}

// After a spoofed-source flood has taken every port, new connections get
// through at once, and the flood's sessions are gone within seconds.
// A flood that keeps every port of the table held. A new connection still
// gets the port its addresses derive, taken from the flood's half-open
// session there (not the port of the oldest session, which no later
// segment of the connection could find again). A flood SYN that takes the
// derived port of a connection in its handshake pushes it out, and the
// connection's next segment takes the port back; once established, the
// flood no longer moves it, and a segment of no session deriving its port
// is answered with a reset.
TEST(SystemNatSessions, ConnectionsKeepTheirDerivedPortsInAFloodThatHoldsEveryPort) {
  SystemNat nat(redirect4(), std::nullopt);
  const auto at = [](std::uint32_t us) { return t0 + std::chrono::microseconds(us); };
  const auto pending = syn(nat, 2, at(0));
  ASSERT_TRUE(pending);
  ASSERT_EQ(*pending, nat.derived_port(client(2), kServer));
  ASSERT_TRUE(answer(nat, *pending, at(0)));
  std::uint32_t n = 1000;
  // (The flood's sources skip the few that derive the pending connection's
  // port, which depends on the table's key: that case comes on its own.)
  const auto flood = [&](std::uint32_t count) {
    for (const std::uint32_t until = n + count; n < until; ++n) {
      if (nat.derived_port(client(n), kServer) != *pending) ASSERT_TRUE(syn(nat, n, at(n))) << n;
    }
  };
  flood(static_cast<std::uint32_t>(kRedirectPortCount) + 8);
  ASSERT_EQ(nat.session_count(kV4, kTcp), kRedirectPortCount);
  const auto holder = [&](std::uint16_t port) { return nat.session(kV4, kTcp, port); };
  EXPECT_EQ(holder(*pending)->original_source, client(2)) << "the oldest half-open session, kept";

  // A new connection in the full table.
  std::uint32_t f = 500;
  while (nat.derived_port(client(f), kServer) == *pending) ++f;
  const SocketAddr fresh = client(f);
  const auto fresh_port = nat.map_forward(kV4, kTcp, fresh, kServer, wire::kTcpSyn, at(n));
  ASSERT_EQ(fresh_port, nat.derived_port(fresh, kServer));
  EXPECT_EQ(holder(*pending)->original_source, client(2));
  ASSERT_TRUE(answer(nat, *fresh_port, at(n)));
  ASSERT_EQ(nat.map_forward(kV4, kTcp, fresh, kServer, wire::kTcpAck, at(n)), fresh_port);

  // A flood SYN on the pending connection's port pushes it out; its next
  // segment takes the port back.
  const SocketAddr colliding = colliding_source(nat, client(2), kServer);
  ASSERT_EQ(nat.map_forward(kV4, kTcp, colliding, kServer, wire::kTcpSyn, at(n)), pending);
  EXPECT_EQ(holder(*pending)->original_source, colliding);
  EXPECT_EQ(ack(nat, 2, at(n), wire::kTcpPsh), pending);
  EXPECT_EQ(nat.displaced(kV4, kTcp), 1u);
  EXPECT_EQ(nat.rebuilds(kV4, kTcp), 1u);
  EXPECT_EQ(nat.session_count(kV4, kTcp), kRedirectPortCount);
  EXPECT_EQ(nat.lookup(SocketAddr(kPeer4, *pending), kTcp), (OriginalPair{client(2), kServer}));
  ASSERT_TRUE(answer(nat, *pending, at(n), wire::kTcpAck));
  EXPECT_TRUE(holder(*pending)->established);

  // The flood goes on over the whole table twice: only its own sessions go.
  flood(2 * static_cast<std::uint32_t>(kRedirectPortCount));
  EXPECT_EQ(holder(*pending)->original_source, client(2));
  EXPECT_EQ(holder(*fresh_port)->original_source, fresh);
  EXPECT_EQ(nat.evictions(kV4, kTcp).open, 0u);
  EXPECT_FALSE(nat.map_forward(kV4, kTcp, colliding, kServer, wire::kTcpAck, at(n)));
  // Its SYN, a new flow, gets some other port.
  const auto elsewhere = nat.map_forward(kV4, kTcp, colliding, kServer, wire::kTcpSyn, at(n));
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(*elsewhere, *pending);
  EXPECT_EQ(holder(*pending)->original_source, client(2));
  EXPECT_EQ(nat.displaced(kV4, kTcp), 1u);
}

TEST(SystemNatSessions, ConnectionsGetThroughDuringAndAfterASynFlood) {
  SystemNat nat(redirect4(), std::nullopt);
  const auto live = establish(nat, 7, t0);
  ASSERT_TRUE(live);
  for (std::uint32_t n = 100; n < 100 + 45000; ++n) ASSERT_TRUE(syn(nat, n, t0 + std::chrono::microseconds(n)));
  EXPECT_TRUE(has(nat, kTcp, live)) << "an established connection outlives the flood";
  for (std::uint32_t n = 0; n < 12000; ++n) {
    ASSERT_TRUE(establish(nat, 1000000 + n, t0 + 1s)) << n;
  }
  EXPECT_TRUE(has(nat, kTcp, live));
  // 6 s on, a sweep leaves the established ones only.
  ASSERT_TRUE(establish(nat, 2000000, t0 + 7s));
  EXPECT_EQ(nat.session_count(kV4, kTcp), 1u + 12000u + 1u);
}


// The application's handshake ACK lost (a device queue overflowing under
// load): the session is still half-open when the application's data comes.
// Before the sweep the data establishes it. After the sweep removed it the
// data rebuilds it on the port its flow derives, which the listener's
// socket of the handshake holds, and the connection goes on; only when
// another flow holds that port is the data answered with a reset, so that
// the application fails at once rather than retransmitting into a flow
// that no longer exists.
TEST(SystemNatSessions, DataAfterALostHandshakeAckEstablishesRebuildsOrIsReset) {
  struct Case {
    const char* name;
    std::chrono::milliseconds data_at;
    // Once the sweep has gone, another flow takes the port: none, one
    // still in its handshake, one past it.
    enum class Taker { None, HalfOpen, Established } taker;
    PacketVerdict verdict;
  };
  using enum Case::Taker;
  const Case cases[] = {
      {"data at 4.9 s: the session is established", 4s + 900ms, None, PacketVerdict::Hairpin},
      {"data at 5 s: swept, rebuilt", 5s, None, PacketVerdict::Hairpin},
      {"data at 60 s: swept, rebuilt", 60s, None, PacketVerdict::Hairpin},
      {"data at 5 s: swept, its port a half-open flow's, rebuilt", 5s, HalfOpen, PacketVerdict::Hairpin},
      {"data at 60 s: swept, its port a half-open flow's, rebuilt", 60s, HalfOpen, PacketVerdict::Hairpin},
      {"data at 5 s: swept, its port an established flow's, reset", 5s, Established, PacketVerdict::Reset},
      {"data at 60 s: swept, its port an established flow's, reset", 60s, Established, PacketVerdict::Reset},
  };
  for (const bool v6 : {false, true}) {
    for (const Case& c : cases) {
      const std::string name = std::string(v6 ? "IPv6 " : "IPv4 ") + c.name;
      SystemNat nat(redirect4(), redirect6());
      const NatFamily family = v6 ? NatFamily::V6 : NatFamily::V4;
      Spec app;
      app.v6 = v6;
      if (v6) {
        app.src = sa("fdfe:dcba:9876::1", 50000);
        app.dst = sa("2001:db8::5", 443);
      }
      app.payload = {};
      Bytes p = build(app);
      ASSERT_EQ(process_packet(nat, p, t0), PacketVerdict::Hairpin) << name;
      const std::uint16_t port = wire::get16(p.data() + (v6 ? 40 : 20));
      ASSERT_EQ(port, nat.derived_port(app.src, app.dst)) << name;
      // The listener's SYN/ACK reaches the application; its ACK never
      // reaches the table.
      Spec listener;
      listener.v6 = v6;
      listener.src = SocketAddr(v6 ? kTun6 : kTun4, kTcpPort);
      listener.dst = SocketAddr(v6 ? kPeer6 : kPeer4, port);
      listener.flags = wire::kTcpSyn | wire::kTcpAck;
      listener.payload = {};
      Bytes r = build(listener);
      ASSERT_EQ(process_packet(nat, r, t0), PacketVerdict::Hairpin) << name;
      if (c.taker != None) {
        // A new flow, once the sweep has gone, takes the port.
        const SocketAddr other = colliding_source(nat, app.src, app.dst);
        const NatTime taken_at = t0 + c.data_at;
        ASSERT_EQ(nat.map_forward(family, kTcp, other, app.dst, wire::kTcpSyn, taken_at), port) << name;
        if (c.taker == Established) {
          ASSERT_TRUE(nat.finish_lookup(family, kTcp, port, wire::kTcpSyn | wire::kTcpAck, taken_at)) << name;
          ASSERT_EQ(nat.map_forward(family, kTcp, other, app.dst, wire::kTcpAck, taken_at), port) << name;
        }
      }

      Spec data = app;
      data.flags = wire::kTcpAck | wire::kTcpPsh;
      data.sequence = app.sequence + 1;
      data.payload = Bytes(77, 0x5a);
      Bytes d = build(data);
      ASSERT_EQ(process_packet(nat, d, t0 + c.data_at), c.verdict) << name;
      if (c.verdict == PacketVerdict::Hairpin) {
        EXPECT_EQ(wire::get16(d.data() + (v6 ? 40 : 20)), port) << name << ": the listener's socket has this port";
        ASSERT_TRUE(nat.session(family, kTcp, port)) << name;
        const bool rebuilt = c.data_at >= 5s;
        EXPECT_EQ(nat.session(family, kTcp, port)->rebuilt, rebuilt) << name;
        EXPECT_EQ(nat.rebuilds(family, kTcp), rebuilt ? 1u : 0u) << name;
        EXPECT_EQ(nat.displaced(family, kTcp), c.taker == HalfOpen ? 1u : 0u) << name;
        // The accepted connection finds its original destination.
        EXPECT_EQ(nat.lookup(SocketAddr(v6 ? kPeer6 : kPeer4, port), kTcp), (OriginalPair{app.src, app.dst})) << name;
        if (rebuilt) {
          // Half-open until the listener takes the data: its ACK
          // establishes the session (the application had acknowledged the
          // listener before).
          EXPECT_FALSE(nat.session(family, kTcp, port)->established) << name;
          Spec taken = listener;
          taken.flags = wire::kTcpAck;
          Bytes t = build(taken);
          ASSERT_EQ(process_packet(nat, t, t0 + c.data_at), PacketVerdict::Hairpin) << name;
        }
        EXPECT_TRUE(nat.session(family, kTcp, port)->established) << name;
        // Established, it outlives the half-open time.
        Bytes again = build(data);
        EXPECT_EQ(process_packet(nat, again, t0 + c.data_at + 30s), PacketVerdict::Hairpin) << name;
        EXPECT_EQ(nat.resets(), NatResets{}) << name;
        continue;
      }
      expect_reset_for(d, data, name);
      EXPECT_NE(nat.lookup(SocketAddr(v6 ? kPeer6 : kPeer4, port), kTcp), (OriginalPair{app.src, app.dst})) << name;
      EXPECT_EQ(nat.resets(), (NatResets{1, 0})) << name;
      EXPECT_EQ(nat.rebuilds(family, kTcp), 0u) << name;
      // Each retransmission is answered the same way.
      Bytes retransmitted = build(data);
      ASSERT_EQ(process_packet(nat, retransmitted, t0 + c.data_at + 1s), PacketVerdict::Reset) << name;
      expect_reset_for(retransmitted, data, name);
      // The application's retry, a new SYN, gets through as a new flow.
      Bytes retry = build(app);
      EXPECT_EQ(process_packet(nat, retry, t0 + c.data_at + 2s), PacketVerdict::Hairpin) << name;
    }
  }
}

// A flood of spoofed SYNs fills the table and evicts a connection still in
// its handshake: its next segment rebuilds it, the connection goes on and,
// once established, outlives the flood. A flood of segments aimed at
// derived ports (spoofed ACKs) costs what a SYN flood costs: each rebuilt
// session is one entry under the same bound, half-open, evicted first and
// swept within seconds; the listener's reset to one closes it. A SYN-ACK or
// a reset of no session rebuilds nothing.
TEST(SystemNatSessions, ASessionEvictedByAFloodIsRebuiltFromItsNextSegment) {
  constexpr std::size_t kBound = 64;
  SystemNat nat(redirect4(), std::nullopt, NatCapacity{kBound, kBound});
  const auto at = [](int ms) { return t0 + std::chrono::milliseconds(ms); };
  const auto kept = establish(nat, 1, at(0));
  ASSERT_TRUE(kept);
  // The legitimate client's SYN, answered; its handshake ACK lost.
  const auto pending = syn(nat, 2, at(10));
  ASSERT_TRUE(pending);
  ASSERT_EQ(*pending, nat.derived_port(client(2), kServer));
  ASSERT_TRUE(answer(nat, *pending, at(10)));
  // The flood: every half-open session goes, the legitimate one first. (Its
  // sources skip the few that derive the legitimate flow's port: which do
  // depends on the table's key.)
  const auto flood = [&](std::uint32_t& n, std::uint32_t until, NatTime t) {
    for (; n < until; ++n) {
      if (nat.derived_port(client(n), kServer) != *pending) ASSERT_TRUE(syn(nat, n, t));
    }
  };
  std::uint32_t n = 1000;
  flood(n, 1000 + 4 * kBound, at(20));
  EXPECT_FALSE(has(nat, kTcp, pending));
  EXPECT_TRUE(has(nat, kTcp, kept));
  EXPECT_EQ(nat.session_count(kV4, kTcp), kBound);
  // Its next segment finds its derived port free (the table is far from
  // using every port) and rebuilds the session there.
  EXPECT_EQ(ack(nat, 2, at(30), wire::kTcpPsh), pending);
  EXPECT_EQ(nat.rebuilds(kV4, kTcp), 1u);
  EXPECT_EQ(nat.session_count(kV4, kTcp), kBound);
  EXPECT_EQ(nat.evictions(kV4, kTcp).open, 0u);
  // The listener's answer establishes it; the flood goes on and evicts
  // only half-open sessions.
  ASSERT_TRUE(answer(nat, *pending, at(30), wire::kTcpAck));
  EXPECT_TRUE(nat.session(kV4, kTcp, *pending)->established);
  flood(n, 1000 + 8 * kBound, at(40));
  EXPECT_TRUE(has(nat, kTcp, pending));
  EXPECT_TRUE(has(nat, kTcp, kept));
  EXPECT_EQ(nat.evictions(kV4, kTcp).open, 0u);
  EXPECT_EQ(ack(nat, 2, at(50)), pending);

  // Segments aimed at derived ports from spoofed sources.
  const NatEvictions before = nat.evictions(kV4, kTcp);
  std::uint64_t rebuilt = 1;
  std::optional<std::uint16_t> spoofed;
  for (std::uint32_t m = 100000; m < 100000 + 4 * kBound; ++m) {
    if (const auto port = ack(nat, m, at(60))) {
      ++rebuilt;
      spoofed = port;
    }
  }
  EXPECT_GT(rebuilt, 1u + 3 * kBound) << "almost every derived port is free";
  EXPECT_EQ(nat.rebuilds(kV4, kTcp), rebuilt);
  EXPECT_EQ(nat.session_count(kV4, kTcp), kBound);
  EXPECT_EQ(nat.evictions(kV4, kTcp).open, before.open) << "rebuilt sessions are half-open";
  EXPECT_TRUE(has(nat, kTcp, pending));
  EXPECT_TRUE(has(nat, kTcp, kept));
  // The listener's reset to one: closed, never established.
  ASSERT_TRUE(answer(nat, *spoofed, at(60), wire::kTcpRst | wire::kTcpAck));
  EXPECT_TRUE(nat.session(kV4, kTcp, *spoofed)->closed);
  EXPECT_FALSE(nat.session(kV4, kTcp, *spoofed)->established);
  // 5 s on, a sweep leaves the established ones only.
  ASSERT_TRUE(establish(nat, 3, at(5100)));
  EXPECT_EQ(nat.session_count(kV4, kTcp), 3u);

  // A SYN-ACK or a reset of no session rebuilds nothing.
  for (const std::uint8_t flags : {std::uint8_t(wire::kTcpSyn | wire::kTcpAck), std::uint8_t(wire::kTcpRst),
                                   std::uint8_t(wire::kTcpRst | wire::kTcpAck)}) {
    EXPECT_FALSE(nat.map_forward(kV4, kTcp, client(200000), kServer, flags, at(5200))) << int(flags);
  }
  EXPECT_EQ(nat.session_count(kV4, kTcp), 3u);
  // A SYN on a rebuilt session is a handshake of its own: the listener's
  // answer alone no longer establishes it.
  const std::uint16_t fourth = nat.derived_port(client(4), kServer);
  if (!nat.session(kV4, kTcp, fourth)) {
    ASSERT_EQ(ack(nat, 4, at(5300)), fourth);
    ASSERT_EQ(syn(nat, 4, at(5300)), fourth);
    ASSERT_TRUE(answer(nat, fourth, at(5300)));
    EXPECT_FALSE(nat.session(kV4, kTcp, fourth)->established);
    ASSERT_EQ(ack(nat, 4, at(5300)), fourth);
    EXPECT_TRUE(nat.session(kV4, kTcp, fourth)->established);
  }
  // UDP derives nothing: a datagram of no session opens a new one.
  EXPECT_EQ(nat.rebuilds(kV4, kUdp), 0u);
}

// Resets for segments of no session are bounded per second: the rest are
// dropped, counted, with a warning at powers of two of the count.
TEST(SystemNatSessions, ResetsAreBoundedPerSecond) {
  CaptureSink sink;
  SystemNat nat(redirect4(), std::nullopt);
  constexpr std::uint64_t kOver = 20;
  // SYN-ACKs of no session: no port is derived for them.
  const auto stray = [&](std::uint32_t n, NatTime t) {
    Spec s;
    s.src = client(n);
    s.flags = wire::kTcpSyn | wire::kTcpAck;
    Bytes p = build(s);
    return process_packet(nat, p, t);
  };
  for (std::uint32_t n = 0; n < kResetsPerSecond + kOver; ++n) {
    ASSERT_EQ(stray(n, t0 + std::chrono::milliseconds(n % 1000)),
              n < kResetsPerSecond ? PacketVerdict::Reset : PacketVerdict::Drop)
        << n;
  }
  EXPECT_EQ(nat.resets(), (NatResets{kResetsPerSecond, kOver}));
  const auto warned = sink.with_message("system-stack NAT reset budget spent; dropping TCP segments of no session");
  ASSERT_EQ(warned.size(), 5u);  // 1, 2, 4, 8, 16
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("bound"), std::to_string(kResetsPerSecond));
  EXPECT_EQ(warned[4].field("dropped"), "16");
  // A second later the budget is back; a clock that goes back spends the
  // current one.
  EXPECT_EQ(stray(1, t0 + 1s), PacketVerdict::Reset);
  EXPECT_EQ(stray(2, t0 - 10s), PacketVerdict::Reset);
  EXPECT_EQ(nat.resets(), (NatResets{kResetsPerSecond + 2, kOver}));
  // A reset is never answered.
  Spec rst;
  rst.flags = wire::kTcpRst;
  Bytes p = build(rst);
  EXPECT_EQ(process_packet(nat, p, t0 + 1s), PacketVerdict::Drop);
  EXPECT_EQ(nat.resets(), (NatResets{kResetsPerSecond + 2, kOver}));
}

}  // namespace
}  // namespace quarn::system_stack::nat_test
