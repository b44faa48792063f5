// The wire module against hand-laid bytes: parsing limits, headers written
// byte for byte, and checksums equal to RFC 1071 sums and to what the
// kernel accepts (the end-to-end stack tests cover the latter).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#include "netstack/wire.h"

namespace quarn::wire {
namespace {

using Buf = std::vector<std::uint8_t>;

// RFC 1071 reference: sum big-endian words, fold, no shortcuts.
std::uint16_t reference_sum(const Buf& b) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    std::uint32_t w = std::uint32_t(b[i]) << 8;
    // A last odd byte is the high half of a word padded with zero: a lone 0x12 counts as 0x1200.
    if (i + 1 < b.size()) w |= b[i + 1];
    // Folding after each word keeps `s` within 16 bits, so the 32-bit sum cannot overflow at any
    // length.
    s += w;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
  }
  return static_cast<std::uint16_t>(s);
}

Buf ipv4_packet(std::uint8_t proto, std::size_t payload, std::uint16_t total_override = 0, std::uint8_t ihl = 5) {
  Buf b(std::size_t(ihl) * 4 + payload, 0);
  b[0] = static_cast<std::uint8_t>(0x40 | ihl);
  put16(&b[2], total_override ? total_override : static_cast<std::uint16_t>(b.size()));
  b[8] = 64;
  b[9] = proto;
  b[12] = 10, b[13] = 0, b[14] = 0, b[15] = 1;
  b[16] = 10, b[17] = 0, b[18] = 0, b[19] = 2;
  return b;
}

// Builds a packet from ::1 to ::2. The length field counts what follows the 40-byte header, unlike
// the IPv4 total, which includes its header.
Buf ipv6_packet(std::uint8_t next, std::size_t payload) {
  Buf b(40 + payload, 0);
  b[0] = 0x60;
  put16(&b[4], static_cast<std::uint16_t>(payload));
  b[6] = next;
  b[7] = 64;
  b[23] = 1;
  b[39] = 2;
  return b;
}

TEST(WireParse, Ipv4LengthRules) {
  auto b = ipv4_packet(6, 0, 21);
  EXPECT_FALSE(parse_packet(b));  // total length beyond the buffer

  auto ok = ipv4_packet(6, 0);
  ok.resize(1500, 0xee);  // peers pad
  auto p = parse_packet(ok);
  ASSERT_TRUE(p);
  // The declared total of 20 decides, not the buffer's 1,500 bytes, so the padding does not turn
  // into payload.
  EXPECT_EQ(p->packet.size(), 20u);
  EXPECT_TRUE(p->payload.empty());

  auto short_ihl = ipv4_packet(6, 20);
  // IHL 4 declares 16 bytes, less than the 20-byte minimum.
  short_ihl[0] = 0x44;
  EXPECT_FALSE(parse_packet(short_ihl));
  EXPECT_FALSE(parse_packet(Buf{}));
  // The version nibble is good, but the buffer is one byte short of a fixed header.
  EXPECT_FALSE(parse_packet(Buf(19, 0x45)));
  Buf v5(40, 0);
  v5[0] = 0x50;
  EXPECT_FALSE(parse_packet(v5));
}

TEST(WireParse, Ipv4OptionsSkipped) {
  // With IHL 6 the TCP header starts at byte 24. A parser that assumed 20 would read the zeroed
  // option bytes as ports.
  auto b = ipv4_packet(6, 20, 0, 6);
  put16(&b[24], 1234);
  put16(&b[26], 80);
  b[24 + 13] = kTcpSyn;
  auto p = parse_packet(b);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->ports_read);
  EXPECT_EQ(p->source.port(), 1234);
  EXPECT_EQ(p->destination.port(), 80);
  EXPECT_EQ(p->tcp_flags, kTcpSyn);
  EXPECT_EQ(p->source.ip().to_string(), "10.0.0.1");
}

TEST(WireParse, FragmentBits) {
  struct Case {
    std::uint8_t b6, b7;
    bool fragment;
  };
  // In turn: don't fragment alone, which is no fragment; more fragments with offset 0; offset 1;
  // and an offset whose set bit lies in the upper byte, 0x0100 units or 2,048 bytes. The last one
  // catches a check that looks at the low byte alone.
  for (const Case c : {Case{0x40, 0, false}, Case{0x20, 0, true}, Case{0x00, 1, true}, Case{0x01, 0, true}}) {
    auto b = ipv4_packet(6, 20);
    b[6] = c.b6;
    b[7] = c.b7;
    // A source port that is not zero, so the 0 expected below shows that the field was left
    // unread.
    put16(&b[20], 1);
    auto p = parse_packet(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->fragment, c.fragment) << int(c.b6) << "/" << int(c.b7);
    if (c.fragment) {
      // This holds for the first fragment too, although its port bytes are present. view_ip_header
      // differs: it reads the ports of a first fragment.
      EXPECT_FALSE(p->ports_read);
      EXPECT_EQ(p->source.port(), 0);
    }
  }
}

TEST(WireParse, Ipv6NextHeaders) {
  // The 8 zero bytes form one extension header whose next-header value 0 names a further
  // hop-by-hop header with no bytes left, so no transport is reached. The same goes for 43 and 60.
  EXPECT_FALSE(parse_packet(ipv6_packet(0, 8)));
  EXPECT_FALSE(parse_packet(ipv6_packet(43, 8)));
  EXPECT_FALSE(parse_packet(ipv6_packet(60, 8)));
  // 50 is ESP, whose contents are opaque: the packet is accepted and its protocol reported,
  // without ports.
  auto esp = parse_packet(ipv6_packet(50, 8));
  ASSERT_TRUE(esp);
  EXPECT_EQ(esp->protocol, 50);
  EXPECT_FALSE(esp->ports_read);
  // The zeroed fragment header has offset 0 and no more-fragments bit, yet still counts as a
  // fragment. The protocol stays 44 here, while view_ip_header goes on to the protocol behind the
  // fragment header.
  auto frag = parse_packet(ipv6_packet(44, 16));
  ASSERT_TRUE(frag);
  EXPECT_TRUE(frag->fragment);
  EXPECT_EQ(frag->protocol, 44);
  auto cut = ipv6_packet(17, 8);
  cut.pop_back();
  EXPECT_FALSE(parse_packet(cut));
}

TEST(WireParse, IcmpIdentifierBecomesPorts) {
  auto echo = ipv4_packet(kProtoIcmp, 8);
  echo[20] = 8;
  // The echo identifier is at bytes 4 and 5 of the ICMP message, hence 24 after a 20-byte header.
  // It is reported as both source and destination port.
  put16(&echo[24], 0x1234);
  auto p = parse_packet(echo);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->icmp_type, 8);
  EXPECT_TRUE(p->ports_read);
  EXPECT_EQ(p->source.port(), 0x1234);
  EXPECT_EQ(p->destination.port(), 0x1234);

  auto unreach = ipv4_packet(kProtoIcmp, 8);
  // Type 3, destination unreachable, carries no identifier, so the type is reported but no ports
  // are.
  unreach[20] = 3;
  p = parse_packet(unreach);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->icmp_type, 3);
  EXPECT_FALSE(p->ports_read);

  auto v6 = ipv6_packet(kProtoIcmpv6, 8);
  // 129 is an ICMPv6 echo reply, so replies yield the identifier as requests do. The message
  // starts at byte 40, which puts the identifier at 44.
  v6[40] = 129;
  put16(&v6[44], 7);
  p = parse_packet(v6);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->destination.port(), 7);
}

TEST(WireParse, ShortTcpHasNoPorts) {
  // 19 bytes do hold both ports, but a TCP header takes 20, so parse_packet reads neither ports
  // nor flags. view_ip_header asks for no more than the 4 port bytes.
  auto b = ipv4_packet(kProtoTcp, 19);
  b[20 + 13 - 1] = 0xff;
  auto p = parse_packet(b);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->ports_read);
  EXPECT_EQ(p->tcp_flags, 0);
}

TEST(WireChecksum, RunsEqualOneSum) {
  Buf all(10);
  std::iota(all.begin(), all.end(), 0xf3);
  const Bytes whole(all);
  // Runs of 3, 5 and 2 bytes split words across run ends: the second run starts on the low half of
  // a word. Padding each run to an even length would give a different sum.
  const std::array<Bytes, 3> runs{whole.subspan(0, 3), whole.subspan(3, 5), whole.subspan(8, 2)};
  EXPECT_EQ(checksum_runs(0, runs), reference_sum(all));
  EXPECT_EQ(sum16(whole), reference_sum(all));
  // Odd-length input and a wide buffer.
  Buf odd(1501);
  for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<std::uint8_t>(i * 37 + 11);
  EXPECT_EQ(sum16(odd), reference_sum(odd));
  // The second and third runs start at the odd offsets 1 and 701 and the last at the even 702. The
  // total length is odd as well, so the final byte is padded once, at the very end.
  const std::array<Bytes, 4> odd_runs{Bytes(odd).subspan(0, 1), Bytes(odd).subspan(1, 700),
                                      Bytes(odd).subspan(701, 1), Bytes(odd).subspan(702)};
  EXPECT_EQ(checksum_runs(0, odd_runs), reference_sum(odd));
}

// Every length, start alignment and carried-in sum, over data that carries
// in every column (all 0xff) and over mixed data, against the word-at-a-time
// definition.
TEST(WireChecksum, WideSumMatchesWordSum) {
  // Large enough for the longest case: 69,990 bytes from offset 3 end at 69,993.
  Buf ones(70000, 0xff);
  Buf mixed(70000);
  // i * 131 alone repeats every 256 bytes; adding i >> 9 shifts the pattern every 512 bytes, so
  // blocks that far apart differ.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  // The values above 0xffff have to be folded: 0x1fffe becomes 0xfffe + 1 = 0xffff, and 0x2345f
  // becomes 0x345f + 2 = 0x3461.
  const std::uint32_t initials[] = {0, 1, 0xfffe, 0xffff, 0x1fffe, 0x2345f};
  const auto expect = [](const Buf& b, std::size_t at, std::size_t len, std::uint32_t initial) {
    // Folding keeps a nonzero sum nonzero, so 0xffff and 0, which are equal in ones' complement,
    // stay distinct here. sum16 has to return the very same representation.
    std::uint32_t s = initial;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    // The copy makes the reference pair its bytes from `at` on, not from the start of the buffer.
    // For an odd `at` the words therefore straddle those of the buffer.
    const std::uint32_t data = reference_sum(Buf(b.begin() + static_cast<std::ptrdiff_t>(at),
                                                 b.begin() + static_cast<std::ptrdiff_t>(at + len)));
    s += data;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return s;
  };
  for (const Buf* b : {&ones, &mixed}) {
    for (std::size_t at = 0; at < 4; ++at) {
      for (std::size_t len = 0; len < 80; ++len) {
        for (const std::uint32_t initial : initials) {
          ASSERT_EQ(sum16(Bytes(*b).subspan(at, len), initial), expect(*b, at, len, initial))
              << "at " << at << " length " << len << " initial " << initial;
        }
      }
      // Here the carried-in sum is one that needs folding, combined with lengths around a full
      // packet and above 65,535.
      for (const std::size_t len : {1499u, 1500u, 15679u, 65535u, 69990u}) {
        EXPECT_EQ(sum16(Bytes(*b).subspan(at, len), 0x1fffe), expect(*b, at, len, 0x1fffe)) << "length " << len;
      }
    }
  }
  const Buf zeros(64, 0);
  // Only zero data with a zero initial sum gives 0; a result of 0xffff would be the other form of
  // zero.
  EXPECT_EQ(sum16(zeros), 0u);
}

TEST(WireEncode, Ipv4HeaderBytes) {
  std::array<std::uint8_t, 20> b{};
  const auto src = IpAddr::v4(192, 0, 2, 1), dst = IpAddr::v4(198, 51, 100, 7);
  // The length passed is the payload's: 1480 + 20 = 1500, or 0x05dc in the header. The return
  // value is the pudding of the transport checksum, the sum over the pseudo header.
  const std::uint32_t pseudo = encode_network_header(b, 4, src, dst, 1480, 0xabcd, kProtoTcp);
  const std::array<std::uint8_t, 20> want{0x45, 0x00, 0x05, 0xdc, 0xab, 0xcd, 0x00, 0x00, 0x40, 0x06,
                                          0x00, 0x00, 192,  0,    2,    1,    198,  51,   100,  7};
  std::array<std::uint8_t, 20> got = b;
  // The checksum bytes are blanked for the comparison and checked through the sum of the untouched
  // header below.
  got[10] = got[11] = 0;
  EXPECT_EQ(got, want);
  EXPECT_EQ(sum16(b), 0xffff);  // the stored checksum completes the header
  EXPECT_TRUE(ipv4_header_checksum_ok(b));
  EXPECT_EQ(pseudo, pseudo_header_sum(src, dst, kProtoTcp, 1480));
  // An IPv6 source in a version 4 header is refused by exception.
  EXPECT_THROW(encode_network_header(b, 4, IpAddr::v6({}), dst, 0, 0, 6), std::logic_error);
}

TEST(WireEncode, Ipv6HeaderAndTcpHeader) {
  std::array<std::uint8_t, 40> b{};
  auto a = IpAddr::parse("2001:db8::1").value(), c = IpAddr::parse("2001:db8::2").value();
  encode_network_header(b, 6, a, c, 20, 0, kProtoTcp);
  EXPECT_EQ(b[0], 0x60);
  // The IPv6 length field leaves out the 40-byte header itself.
  EXPECT_EQ(get16(&b[4]), 20);
  EXPECT_EQ(b[6], kProtoTcp);
  EXPECT_EQ(b[7], 64);
  Buf full(b.begin(), b.end());
  EXPECT_FALSE(read_ipv6_header(full));  // 20 payload bytes declared, none there
  full.resize(60);
  auto h = read_ipv6_header(full);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->src, a);
  EXPECT_EQ(h->dst, c);

  std::array<std::uint8_t, 20> t{};
  // Ports 443 and 50000 are 0x01bb and 0xc350. The header length 32 is 8 words, stored in the
  // upper nibble as 0x80, and ACK | PSH is 0x18. The length may exceed the 20 bytes written here,
  // since options are written separately; the checksum stays 0.
  encode_tcp_header(t, TcpHeaderFields{0x01020304, 0x0a0b0c0d, 443, 50000, 0x1122, 32, kTcpAck | kTcpPsh});
  const std::array<std::uint8_t, 20> want{0x01, 0xbb, 0xc3, 0x50, 1,    2,    3, 4, 0x0a, 0x0b,
                                          0x0c, 0x0d, 0x80, 0x18, 0x11, 0x22, 0, 0, 0,    0};
  EXPECT_EQ(t, want);
}

TEST(WireTcp, OptionsRoundTrip) {
  TcpOptions o;
  o.mss = 1360;
  o.window_scale = 7;
  o.sack_permitted = true;
  o.timestamp = std::make_pair(0x11223344u, 0u);
  // MSS takes 4 bytes, window scale 3, SACK permitted 2 and timestamps 10: 19 in all, padded to 20
  // because a TCP header is counted in 4-byte words.
  const std::size_t n = tcp_options_len(o);
  EXPECT_EQ(n, 20u);
  Buf seg(20 + n, 0);
  encode_tcp_header(seg, TcpHeaderFields{1, 0, 1, 2, 100, static_cast<std::uint8_t>(20 + n), kTcpSyn});
  EXPECT_EQ(write_tcp_options(std::span(seg).subspan(20), o), n);
  // One byte past the declared 40-byte header: it has to come back as payload and not be read as
  // an option.
  seg.push_back(0x99);
  auto s = read_tcp_segment(seg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->options.mss, 1360);
  EXPECT_EQ(s->options.window_scale, 7);
  EXPECT_TRUE(s->options.sack_permitted);
  ASSERT_TRUE(s->options.timestamp);
  EXPECT_EQ(s->options.timestamp->first, 0x11223344u);
  ASSERT_EQ(s->payload.size(), 1u);
  EXPECT_EQ(s->payload[0], 0x99);
}

// SACK blocks on an ACK, alone (two NOPs align them) and after a timestamp.
TEST(WireTcp, SackBlocksRoundTrip) {
  struct Case {
    bool timestamp;
    std::uint8_t blocks;
    std::size_t len;
  };
  // Timestamps and SACK blocks take the aligned layout of established
  // segments: 12 bytes, then 4 + 8n.
  for (const Case c : {Case{false, 1, 12}, Case{false, 4, 36}, Case{true, 3, 40}}) {
    SCOPED_TRACE(int(c.blocks));
    TcpOptions o;
    if (c.timestamp) o.timestamp = std::make_pair(7u, 9u);
    o.sack_count = c.blocks;
    // Every edge differs (1000 to 1500, 2000 to 2500 and so on), so swapped edges or blocks in the
    // wrong order are noticed.
    for (std::uint8_t k = 0; k < c.blocks; ++k) o.sack[k] = SackBlock{1000u * (k + 1), 1000u * (k + 1) + 500};
    const std::size_t n = tcp_options_len(o);
    EXPECT_EQ(n, c.len);
    Buf seg(20 + n, 0);
    // The largest case gives 60 bytes or 15 words, the most the 4-bit header length can hold.
    encode_tcp_header(seg, TcpHeaderFields{1, 2, 1, 2, 100, static_cast<std::uint8_t>(20 + n), kTcpAck});
    EXPECT_EQ(write_tcp_options(std::span(seg).subspan(20), o), n);
    auto s = read_tcp_segment(seg);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->options.sack_count, c.blocks);
    for (std::uint8_t k = 0; k < c.blocks; ++k) {
      EXPECT_EQ(s->options.sack[k].left, 1000u * (k + 1));
      EXPECT_EQ(s->options.sack[k].right, 1000u * (k + 1) + 500);
    }
    EXPECT_EQ(s->options.timestamp.has_value(), c.timestamp);
    EXPECT_TRUE(s->payload.empty());
  }
}

TEST(WireTcp, MalformedOptionsStopTheWalk) {
  Buf seg(24, 0);
  // 6 words are 24 bytes, leaving 4 bytes of options.
  seg[12] = 6 << 4;
  seg[20] = 2;
  seg[21] = 0;  // length 0 would loop for ever
  auto s = read_tcp_segment(seg);
  ASSERT_TRUE(s);
  // The bad option ends the walk without spoiling the segment: it is still returned, just without
  // an MSS.
  EXPECT_FALSE(s->options.mss);
  // 7 words are 28 bytes in a 24-byte buffer, and this time the whole segment is refused.
  seg[12] = 7 << 4;  // offset past the end
  EXPECT_FALSE(read_tcp_segment(seg));
}

TEST(WireChecksum, TransportChecksumsVerify) {
  auto src = IpAddr::v4(10, 0, 0, 1), dst = IpAddr::v4(10, 0, 0, 2);
  // 13 bytes, an odd length, so the last byte of the payload is summed as the high half of a
  // padded word.
  Buf udp(8 + 5, 0);
  write_udp_header(udp, UdpHeader{5353, 53, 13, 0});
  std::copy_n("hello", 5, udp.begin() + 8);
  EXPECT_TRUE(transport_checksum_ok(udp, src, dst, kProtoUdp));  // no checksum over IPv4
  // The 6 is the position of the checksum field in the UDP header, the same place the result is
  // stored.
  put16(&udp[6], transport_checksum(udp, src, dst, kProtoUdp, 6));
  EXPECT_TRUE(transport_checksum_ok(udp, src, dst, kProtoUdp));
  // Flips one bit of the payload; a single changed bit cannot cancel out in the sum.
  udp[9] ^= 1;
  EXPECT_FALSE(transport_checksum_ok(udp, src, dst, kProtoUdp));

  // ICMPv6 echo request: the checksum field is skipped whatever it holds.
  auto a = IpAddr::parse("fe80::1").value(), b = IpAddr::parse("fe80::2").value();
  Buf icmp{128, 0, 0xde, 0xad, 0, 1, 0, 1, 'x'};
  const std::uint16_t c = icmpv6_checksum(icmp, a, b);
  put16(&icmp[2], c);
  // The field now holds the checksum instead of 0xdead, and the result must be unchanged.
  EXPECT_EQ(icmpv6_checksum(icmp, a, b), c);
  EXPECT_TRUE(transport_checksum_ok(icmp, a, b, kProtoIcmpv6));
}

TEST(WireIpv6, FragmentHeader) {
  std::array<std::uint8_t, 8> f{};
  // The offset is given in bytes and has to be a multiple of 8, as the wire stores it in 8-byte
  // units: 1448 is 181 units.
  write_ipv6_fragment(f, Ipv6Fragment{kProtoUdp, 1448, true, 0xdeadbeef});
  auto r = read_ipv6_fragment(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->next_header, kProtoUdp);
  EXPECT_EQ(r->offset, 1448);
  EXPECT_TRUE(r->more_fragments);
  EXPECT_EQ(r->ident, 0xdeadbeefu);
}

// ---- the IP header view -------------------------------------------------------

Buf with_ports(Buf b, std::size_t at, std::uint16_t source, std::uint16_t destination) {
  // `b` is a copy, so a frame passed by name keeps its own bytes and can serve for further
  // variants.
  put16(&b[at], source);
  put16(&b[at + 2], destination);
  return b;
}

// An IPv6 packet whose extension headers are `chain` (kind and length each,
// the length a multiple of 8 or, for an authentication header, of 4), then
// `last` with `payload` bytes.
Buf ipv6_chain(const std::vector<std::pair<std::uint8_t, std::size_t>>& chain, std::uint8_t last,
               std::size_t payload) {
  std::size_t size = payload;
  for (const auto& [kind, len] : chain) size += len;
  // The fixed header names the first extension, or `last` itself when the chain is empty.
  Buf b = ipv6_packet(chain.empty() ? last : chain.front().first, size);
  std::size_t at = 40;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto [kind, len] = chain[i];
    // Each header names the one after it, and the final one names `last`.
    b[at] = i + 1 < chain.size() ? chain[i + 1].first : last;
    // An authentication header counts 4-byte units less 2, so 12 bytes are stored as 1. The others
    // count 8-byte units less 1, so 24 bytes are stored as 2. For a fragment header of 8 bytes
    // this gives 0 in its reserved byte.
    b[at + 1] = static_cast<std::uint8_t>(kind == 51 ? len / 4 - 2 : len / 8 - 1);
    at += len;
  }
  return b;
}

// `offset` is in bytes here, whereas ipv4_fragment takes the raw header field.
Buf ipv6_fragment(std::uint8_t next, std::uint16_t offset, bool more, std::size_t payload) {
  Buf b = ipv6_packet(kProtoIpv6Frag, 8 + payload);
  write_ipv6_fragment(MutBytes(&b[40], 8), Ipv6Fragment{next, offset, more, 0x01020304});
  return b;
}

// `flags_offset` is the field as sent: 0x4000 is don't fragment, 0x2000 more fragments, and the
// low 13 bits the offset in 8-byte units.
Buf ipv4_fragment(std::uint16_t flags_offset, std::size_t payload) {
  Buf b = ipv4_packet(kProtoUdp, payload);
  put16(&b[4], 0x4242);
  put16(&b[6], flags_offset);
  return b;
}

Buf ipv4_with(std::size_t at, std::uint8_t value, Buf b) {
  b[at] = value;
  return b;
}

// One frame and what view_ip_header must report for it. Rows with a failing status leave the
// remaining fields at their defaults, and FrameRows does not compare them.
struct ViewRow {
  const char* name;
  Buf frame;
  IpStatus status;
  std::uint8_t protocol = 0;  // the rest with Ok only
  // Counted from the start of the frame, past any options or extension headers.
  std::uint32_t transport_offset = 0;
  bool fragment = false;
  bool ports = false;
  // The kinds met, as kExt bits. A repeated kind sets its bit once but counts each time in
  // extension_count: seven destination headers give one bit and a count of 7.
  std::uint8_t extensions = 0;
  std::uint8_t extension_count = 0;
};

std::vector<ViewRow> view_rows() {
  Buf padded = with_ports(ipv4_packet(kProtoTcp, 20), 20, 1234, 80);
  padded.resize(100, 0xee);
  Buf v4_total_short = ipv4_packet(kProtoTcp, 20);
  // One less than the 20-byte header the packet has.
  put16(&v4_total_short[2], 19);
  Buf v6_beyond = ipv6_packet(kProtoUdp, 8);
  put16(&v6_beyond[4], 9);
  // 8 + 24 + 8 + 12 = 52 bytes of extensions, so the transport starts at 40 + 52 = 92. The
  // authentication header is the one with the different length unit.
  const std::vector<std::pair<std::uint8_t, std::size_t>> every = {{0, 8}, {43, 24}, {60, 8}, {51, 12}};
  // Seven headers are accepted and eight refused, though both chains are well formed; the two rows
  // pin the limit from either side.
  const std::vector<std::pair<std::uint8_t, std::size_t>> seven(7, {60, 8});
  const std::vector<std::pair<std::uint8_t, std::size_t>> eight(8, {60, 8});
  Buf runs_past = ipv6_chain({{0, 8}}, kProtoTcp, 20);
  runs_past[41] = 3;  // 32 bytes claimed, 28 there
  return {
      {"ipv4 udp", with_ports(ipv4_packet(kProtoUdp, 12), 20, 5353, 53), IpStatus::Ok, kProtoUdp, 20, false, true},
      {"ipv4 options", with_ports(ipv4_packet(kProtoTcp, 20, 0, 7), 28, 1, 2), IpStatus::Ok, kProtoTcp, 28, false,
       true},
      {"ipv4 padded", padded, IpStatus::Ok, kProtoTcp, 20, false, true},
      {"ipv4 icmp", ipv4_packet(kProtoIcmp, 8), IpStatus::Ok, kProtoIcmp, 20, false, false},
      {"ipv4 tcp of 3 bytes", ipv4_packet(kProtoTcp, 3), IpStatus::Ok, kProtoTcp, 20, false, false},
      {"ipv4 don't fragment", ipv4_fragment(0x4000, 8), IpStatus::Ok, kProtoUdp, 20, false, true},
      {"ipv4 first fragment", ipv4_fragment(0x2000, 8), IpStatus::Ok, kProtoUdp, 20, true, true},
      {"ipv4 later fragment", ipv4_fragment(0x0001, 8), IpStatus::Ok, kProtoUdp, 20, true, false},
      {"ipv4 last fragment", ipv4_fragment(0x0003, 8), IpStatus::Ok, kProtoUdp, 20, true, false},
      {"empty", {}, IpStatus::TruncatedHeader},
      {"ipv4 19 bytes", Buf(19, 0x45), IpStatus::TruncatedHeader},
      {"ipv4 IHL 4", ipv4_with(0, 0x44, ipv4_packet(kProtoTcp, 20)), IpStatus::BadHeaderLength},
      {"ipv4 IHL 0", ipv4_with(0, 0x40, ipv4_packet(kProtoTcp, 20)), IpStatus::BadHeaderLength},
      {"ipv4 options past the buffer", ipv4_with(0, 0x4f, ipv4_packet(kProtoTcp, 20)), IpStatus::TruncatedHeader},
      {"ipv4 total below the header", v4_total_short, IpStatus::BadTotalLength},
      {"ipv4 total past the buffer", ipv4_packet(kProtoTcp, 0, 21), IpStatus::TruncatedPacket},
      {"version 5", ipv4_with(0, 0x50, ipv4_packet(kProtoTcp, 20)), IpStatus::BadVersion},
      {"version 0", Buf(1, 0x00), IpStatus::BadVersion},
      {"ipv6 udp", with_ports(ipv6_packet(kProtoUdp, 8), 40, 7, 53), IpStatus::Ok, kProtoUdp, 40, false, true},
      {"ipv6 icmpv6", ipv6_packet(kProtoIcmpv6, 8), IpStatus::Ok, kProtoIcmpv6, 40, false, false},
      {"ipv6 no next header", ipv6_packet(59, 0), IpStatus::Ok, 59, 40},
      {"ipv6 every extension", ipv6_chain(every, kProtoTcp, 20), IpStatus::Ok, kProtoTcp, 92, false, true,
       kExtHopByHop | kExtRouting | kExtDestination | kExtAuthentication, 4},
      {"ipv6 seven extensions", ipv6_chain(seven, kProtoUdp, 8), IpStatus::Ok, kProtoUdp, 96, false, true,
       kExtDestination, 7},
      {"ipv6 eight extensions", ipv6_chain(eight, kProtoUdp, 8), IpStatus::BadExtensionHeader},
      {"ipv6 extension past the payload", runs_past, IpStatus::BadExtensionHeader},
      {"ipv6 extension cut short", ipv6_chain({}, 60, 4), IpStatus::BadExtensionHeader},
      {"ipv6 first fragment", ipv6_fragment(kProtoUdp, 0, true, 8), IpStatus::Ok, kProtoUdp, 48, true, true,
       kExtFragment, 1},
      {"ipv6 later fragment", ipv6_fragment(kProtoUdp, 1448, false, 8), IpStatus::Ok, kProtoUdp, 48, true, false,
       kExtFragment, 1},
      {"ipv6 atomic fragment", ipv6_fragment(kProtoTcp, 0, false, 4), IpStatus::Ok, kProtoTcp, 48, true, true,
       kExtFragment, 1},
      {"ipv6 fragment header cut short", ipv6_packet(kProtoIpv6Frag, 7), IpStatus::BadExtensionHeader},
      {"ipv6 fragment behind hop-by-hop", [] {
         Buf b = ipv6_chain({{0, 8}, {44, 8}}, kProtoTcp, 20);
         // The fragment header's own bytes are zero apart from its next header, so its offset is 0
         // and the ports behind it, at 40 + 8 + 8 = 56, are read.
         return with_ports(b, 56, 9, 10);
       }(),
       IpStatus::Ok, kProtoTcp, 56, true, true, kExtHopByHop | kExtFragment, 2},
      {"ipv6 39 bytes", Buf(39, 0x60), IpStatus::TruncatedHeader},
      {"ipv6 payload past the buffer", v6_beyond, IpStatus::TruncatedPacket},
  };
}

TEST(WireIpHeaderView, FrameRows) {
  for (const ViewRow& r : view_rows()) {
    // An exact-size copy, so that the sanitizer sees a read past the end.
    const Buf frame = r.frame;
    const IpHeaderView v = view_ip_header(frame);
    ASSERT_EQ(v.status, r.status) << r.name;
    // The version is reported even when it is refused, as with 5; an empty frame gives 0.
    EXPECT_EQ(v.version, frame.empty() ? 0 : frame[0] >> 4) << r.name;
    EXPECT_EQ(v.transport_read, v.ok()) << r.name;
    if (!v.ok()) {
      EXPECT_TRUE(v.transport().empty()) << r.name;
      EXPECT_FALSE(v.ports_read) << r.name;
      continue;
    }
    EXPECT_EQ(v.protocol, r.protocol) << r.name;
    EXPECT_EQ(v.transport_offset, r.transport_offset) << r.name;
    EXPECT_EQ(v.fragment(), r.fragment) << r.name;
    EXPECT_EQ(v.ports_read, r.ports) << r.name;
    EXPECT_EQ(v.extensions, r.extensions) << r.name;
    EXPECT_EQ(v.extension_count, r.extension_count) << r.name;
    // IPv4 declares its total length, IPv6 the part after the fixed 40 bytes. Reading the fields
    // here is fine because a row that gets this far is Ok and so has a full header.
    const std::size_t total = v.version == 4 ? get16(&frame[2]) : 40 + get16(&frame[4]);
    EXPECT_EQ(v.total_len, total) << r.name;
    EXPECT_EQ(v.packet().size(), total) << r.name;
    // Measured to the declared end, not the buffer's: the padded row has 100 bytes but a total of
    // 40, which leaves a transport of 20.
    EXPECT_EQ(v.transport().size(), total - r.transport_offset) << r.name;
    // For IPv6 this is the fixed header alone; extension headers show in transport_offset instead.
    EXPECT_EQ(v.header_len, v.version == 4 ? (frame[0] & 0x0f) * 4 : 40) << r.name;
    if (r.ports) {
      EXPECT_EQ(v.source_port, get16(&frame[r.transport_offset])) << r.name;
      EXPECT_EQ(v.destination_port, get16(&frame[r.transport_offset + 2])) << r.name;
    }
    EXPECT_EQ(v.source().to_string(), v.version == 4 ? "10.0.0.1" : "::1") << r.name;
    EXPECT_EQ(v.destination().to_string(), v.version == 4 ? "10.0.0.2" : "::2") << r.name;
  }
}

// Every good frame cut at every length short of its total: never Ok, the
// fixed header's fields read only once the buffer holds it.
TEST(WireIpHeaderView, CutAtEveryLength) {
  for (const ViewRow& r : view_rows()) {
    if (r.status != IpStatus::Ok) continue;
    const IpHeaderView whole = view_ip_header(r.frame);
    // Stops below total_len, not the frame's size, because a padded frame cut anywhere at or past
    // its total is still complete.
    for (std::size_t n = 0; n < whole.total_len; ++n) {
      const Buf cut(r.frame.begin(), r.frame.begin() + static_cast<std::ptrdiff_t>(n));
      const IpHeaderView v = view_ip_header(cut);
      const std::size_t fixed = whole.version == 4 ? kIpv4HeaderLen : kIpv6HeaderLen;
      IpStatus want = IpStatus::TruncatedPacket;
      // The IPv4 header includes its options: with IHL 7, a cut at 24 holds the fixed 20 bytes but
      // not the declared 28, so the header counts as truncated. IPv6 extension headers do not
      // enter here, and a cut inside one is a truncated packet.
      if (n < fixed || (whole.version == 4 && n < whole.header_len)) want = IpStatus::TruncatedHeader;
      ASSERT_EQ(v.status, want) << r.name << " cut at " << n;
      // In that example fields_read() is true while header_read() below is false, which is the
      // difference between the two.
      EXPECT_EQ(v.fields_read(), n >= fixed) << r.name << " cut at " << n;
      EXPECT_EQ(v.header_read(), want == IpStatus::TruncatedPacket) << r.name << " cut at " << n;
      if (v.fields_read()) {
        EXPECT_EQ(v.next_header, whole.next_header) << r.name << " cut at " << n;
        EXPECT_EQ(v.total_len, whole.total_len) << r.name << " cut at " << n;
        // For IPv6 the flag lives in the fragment header, which is not walked once the packet is
        // truncated, so it stays false.
        EXPECT_EQ(v.more_fragments, whole.version == 4 && whole.more_fragments) << r.name << " cut at " << n;
      }
    }
  }
}

// Up to the end of the buffer: the transport of a frame whose header
// declares a wrong length, the walk and the ports within the bytes there.
TEST(WireIpHeaderView, BufferLimit) {
  Buf v6 = with_ports(ipv6_packet(kProtoTcp, 20), 40, 1000, 443);
  Buf v4 = with_ports(ipv4_packet(kProtoTcp, 20), 20, 1000, 443);
  Buf v4_total_zero = v4;
  put16(&v4_total_zero[2], 0);
  Buf v4_total_header = v4;
  // A valid header that declares no transport at all, though 20 more bytes follow in the buffer.
  put16(&v4_total_header[2], 20);
  // The hop-by-hop header fills bytes 40 to 47 and TCP starts at 48, so a cut at 52 just keeps the
  // ports, and a cut at 47 loses the extension's last byte.
  const Buf hop = with_ports(ipv6_chain({{0, 8}}, kProtoTcp, 20), 48, 1000, 443);
  struct Row {
    const char* name;
    Buf frame;
    IpStatus status;
    // Whether the transport was located, which with this limit can be true although `status` is an
    // error.
    bool transport;
    std::uint32_t offset;
    bool ports;
  };
  const Row rows[] = {
      {"ipv6 cut to 44 bytes", Buf(v6.begin(), v6.begin() + 44), IpStatus::TruncatedPacket, true, 40, true},
      {"ipv6 cut to 43 bytes", Buf(v6.begin(), v6.begin() + 43), IpStatus::TruncatedPacket, true, 40, false},
      {"ipv6 behind hop-by-hop, cut", Buf(hop.begin(), hop.begin() + 52), IpStatus::TruncatedPacket, true, 48, true},
      {"ipv6 hop-by-hop cut short", Buf(hop.begin(), hop.begin() + 47), IpStatus::TruncatedPacket, false, 0, false},
      {"ipv4 total 0", v4_total_zero, IpStatus::BadTotalLength, true, 20, true},
      {"ipv4 total of the header alone", v4_total_header, IpStatus::Ok, true, 20, true},
      {"ipv4 IHL 4", ipv4_with(0, 0x44, v4), IpStatus::BadHeaderLength, false, 0, false},
      {"ipv4 options past the buffer", ipv4_with(0, 0x4f, v4), IpStatus::TruncatedHeader, false, 0, false},
  };
  for (const Row& r : rows) {
    // With the buffer as the limit, a wrong length is still reported in the status but no longer
    // stops the reading. A bad IHL does, since it leaves no known start for the transport.
    const IpHeaderView v = view_ip_header(r.frame, IpLimit::Buffer);
    EXPECT_EQ(v.status, r.status) << r.name;
    ASSERT_EQ(v.transport_read, r.transport) << r.name;
    EXPECT_EQ(v.ports_read, r.ports) << r.name;
    if (r.transport) EXPECT_EQ(v.transport_offset, r.offset) << r.name;
    if (r.ports) EXPECT_EQ(v.destination_port, 443) << r.name;
    // Up to the declared end, only an Ok packet has its transport read.
    const IpHeaderView d = view_ip_header(r.frame);
    EXPECT_EQ(d.transport_read, d.ok()) << r.name;
    // For the total of the header alone this transport is empty, so no ports are read, while the
    // buffer limit found them in the same frame.
    if (d.ok()) EXPECT_EQ(d.ports_read, d.transport().size() >= 4) << r.name;
  }
}

// A header that breaks a later rule still hands out its fixed fields, for
// readers with rules of their own (a kernel that rewrote the total length).
TEST(WireIpHeaderView, FixedFieldsOfABrokenHeader) {
  // More fragments plus an offset of 2 units, reported below in bytes as 16.
  Buf b = ipv4_fragment(0x2000 | 0x0002, 8);
  b[1] = 0xb8;
  b[8] = 7;
  // Declares 16,384 bytes for a frame of 28, so the packet is truncated while its header is whole.
  put16(&b[2], 0x4000);
  const IpHeaderView v = view_ip_header(b);
  ASSERT_EQ(v.status, IpStatus::TruncatedPacket);
  EXPECT_TRUE(v.header_read());
  EXPECT_EQ(v.next_header, kProtoUdp);
  EXPECT_EQ(v.tos, 0xb8);
  EXPECT_EQ(v.hop_limit, 7);
  EXPECT_TRUE(v.more_fragments);
  EXPECT_EQ(v.frag_offset, 16);
  EXPECT_EQ(v.ident, 0x4242u);
  EXPECT_EQ(v.header_len, 20);
  EXPECT_EQ(v.protocol, 0);  // read with Ok only
  EXPECT_TRUE(v.packet().empty());
  Buf six = ipv6_packet(kProtoTcp, 4);
  // The traffic class straddles two bytes: the low nibble of 0x6a and the high nibble of 0xb0 make
  // 0xab.
  six[0] = 0x6a;
  six[1] = 0xb0;
  six[7] = 3;
  // 43 bytes remain of the declared 44.
  six.pop_back();
  const IpHeaderView w = view_ip_header(six);
  ASSERT_EQ(w.status, IpStatus::TruncatedPacket);
  EXPECT_EQ(w.tos, 0xab);
  EXPECT_EQ(w.hop_limit, 3);
  EXPECT_EQ(w.destination().to_string(), "::2");
}

// The options of established-flow segments: timestamps first, then SACK
// blocks as far as the 40-byte area allows, padded with NOP; and the
// SYN-ACK's packed layout through the same writer.
TEST(WireTcp, OptionRows) {
  const SackBlock blocks[] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
  struct Row {
    const char* name;
    bool syn;
    bool ts;
    std::uint8_t sacks;
    // Room given to the writer, which must stop at what fits.
    std::size_t area;
    std::size_t len;
    // The leading bytes expected, not always the full output.
    std::vector<std::uint8_t> head;
  };
  const Row rows[] = {
      {"nothing", false, false, 0, 40, 0, {}},
      {"timestamps", false, true, 0, 40, 12, {1, 1, 8, 10, 0, 0, 0, 0x11, 0, 0, 0, 0x22}},
      {"one sack", false, false, 1, 40, 12, {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"timestamps and three sacks", false, true, 3, 40, 40, {1, 1, 8, 10}},
      {"timestamps, four sacks offered: three fit", false, true, 4, 40, 40, {1, 1, 8, 10}},
      {"four sacks alone", false, false, 4, 40, 36, {1, 1, 5, 34}},
      {"too little room for a block", false, false, 2, 8, 4, {1, 1, 1, 1}},
      {"SYN-ACK: MSS and timestamps packed", true, true, 0, 40, 16,
       {2, 4, 0x05, 0xb4, 8, 10, 0, 0, 0, 0x11, 0, 0, 0, 0x22, 1, 1}},
  };
  for (const Row& r : rows) {
    TcpOptions o;
    // An MSS marks the row as a SYN and goes with the packed layout, where timestamps follow
    // without leading NOPs: 4 + 10 bytes, then 2 of padding.
    if (r.syn) o.mss = 1460;
    if (r.ts) o.timestamp = std::make_pair(0x11u, 0x22u);
    o.sack_count = r.sacks;
    for (std::uint8_t k = 0; k < r.sacks; ++k) o.sack[k] = blocks[k];
    // Filled with a value no row expects, so a byte the writer skipped does not pass for one it
    // wrote.
    std::vector<std::uint8_t> area(r.area, 0xee);
    const std::size_t n = write_tcp_options(area, o);
    EXPECT_EQ(n, r.len) << r.name;
    // tcp_options_len is given no area size, so it can agree with the writer only when the full 40
    // bytes are available. With 8 bytes, two blocks offered shrink to 4 NOPs.
    if (r.area == 40) EXPECT_EQ(tcp_options_len(o), r.len) << r.name;
    EXPECT_EQ(n % 4, 0u) << r.name;
    EXPECT_TRUE(std::equal(r.head.begin(), r.head.end(), area.begin())) << r.name;
  }
  // With timestamps the SACK option starts at byte 12 and carries 3 blocks.
  TcpOptions o;
  o.timestamp = std::make_pair(1u, 2u);
  o.sack_count = 4;
  for (std::uint8_t k = 0; k < 4; ++k) o.sack[k] = blocks[k];
  std::vector<std::uint8_t> area(40);
  write_tcp_options(area, o);
  EXPECT_EQ(area[12], 1);
  EXPECT_EQ(area[13], 1);
  EXPECT_EQ(area[14], 5);
  // Kind and length plus three blocks: 2 + 3 * 8 = 26. The fourth block would need 8 bytes beyond
  // the 40.
  EXPECT_EQ(area[15], 26);
  EXPECT_EQ(get32(&area[16]), 1u);
  // The last word of the area is the right edge of the third block, {5, 6}; {7, 8} was left out.
  EXPECT_EQ(get32(&area[36]), 6u);
}

}  // namespace
}  // namespace quarn::wire
