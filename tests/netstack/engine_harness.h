#pragma once
// Frames for the engine's tests and the scripted-conversation harness: an
// engine on a hand-moved clock, fed one frame at a time, whose output is
// collected from its egress channel. A conversation is a table of steps
// (time, inbound frame, expected outbound segments); each step moves the
// clock, feeds the frame, runs a service pass and compares what came out.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "netstack/engine.h"
#include "netstack/wire.h"

namespace quarn::netstack::test {

inline const SocketAddr kPeer4(IpAddr::v4(198, 18, 0, 1), 40000);
inline const SocketAddr kVirtual4(IpAddr::v4(203, 0, 113, 7), 80);
inline const SocketAddr kPeer6(*IpAddr::parse("fdfe:dcba:9876::1"), 40000);
inline const SocketAddr kVirtual6(*IpAddr::parse("2001:db8::7"), 80);

constexpr std::int64_t kMsNs = 1'000'000;

// A waker for poll calls whose wake nobody waits for.
inline const Waker kNoWake = Waker::from_function([] {});

// ---- building frames ---------------------------------------------------------------

struct TcpSpec {
  SocketAddr src = kPeer4;
  SocketAddr dst = kVirtual4;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 0;
  std::uint8_t flags = wire::kTcpSyn;
  std::uint16_t window = 64240;
  std::vector<std::uint8_t> options{};  // raw option bytes (padded by the builder)
  std::vector<std::uint8_t> payload{};
  std::optional<std::uint8_t> data_offset_words{};  // overrides the computed data offset
};

inline std::vector<std::uint8_t> ip_frame(const SocketAddr& src, const SocketAddr& dst, std::uint8_t protocol,
                                          const std::vector<std::uint8_t>& transport, std::uint16_t ident = 7) {
  const std::size_t net = src.is_v4() ? 20 : 40;
  std::vector<std::uint8_t> f(net + transport.size());
  wire::encode_network_header(wire::MutBytes(f.data(), net), src.is_v4() ? 4 : 6, src.ip(), dst.ip(),
                              static_cast<std::uint16_t>(transport.size()), ident, protocol);
  std::memcpy(f.data() + net, transport.data(), transport.size());
  return f;
}

inline std::vector<std::uint8_t> tcp_frame(const TcpSpec& s) {
  std::vector<std::uint8_t> opts = s.options;
  while (opts.size() % 4 != 0) opts.push_back(0);
  std::vector<std::uint8_t> t(20 + opts.size() + s.payload.size());
  wire::TcpHeaderFields h;
  h.source_port = s.src.port();
  h.destination_port = s.dst.port();
  h.sequence = s.seq;
  h.acknowledgement = s.ack;
  h.flags = s.flags;
  h.window = s.window;
  h.header_length = static_cast<std::uint8_t>(s.data_offset_words ? *s.data_offset_words * 4 : 20 + opts.size());
  wire::encode_tcp_header(wire::MutBytes(t.data(), 20), h);
  std::copy(opts.begin(), opts.end(), t.begin() + 20);
  std::copy(s.payload.begin(), s.payload.end(), t.begin() + 20 + static_cast<std::ptrdiff_t>(opts.size()));
  wire::put16(t.data() + 16, wire::transport_checksum(t, s.src.ip(), s.dst.ip(), wire::kProtoTcp, 16));
  return ip_frame(s.src, s.dst, wire::kProtoTcp, t);
}

inline std::vector<std::uint8_t> echo_request(const SocketAddr& src, const SocketAddr& dst, std::uint8_t code = 0,
                                              std::size_t payload = 32) {
  std::vector<std::uint8_t> m(8 + payload);
  m[0] = src.is_v4() ? 8 : 128;
  m[1] = code;
  wire::put16(m.data() + 4, 0x1234);
  wire::put16(m.data() + 6, 1);
  for (std::size_t i = 0; i < payload; ++i) m[8 + i] = static_cast<std::uint8_t>(i);
  if (src.is_v4()) {
    wire::put16(m.data() + 2, wire::internet_checksum(m));
    return ip_frame(src, dst, wire::kProtoIcmp, m);
  }
  wire::put16(m.data() + 2, wire::icmpv6_checksum(m, src.ip(), dst.ip()));
  return ip_frame(src, dst, wire::kProtoIcmpv6, m);
}

// One IPv4 fragment of `datagram` (the transport bytes of a protocol-17
// packet): bytes [offset, offset + length).
inline std::vector<std::uint8_t> ipv4_fragment(const SocketAddr& src, const SocketAddr& dst,
                                               const std::vector<std::uint8_t>& datagram, std::size_t offset,
                                               std::size_t length, bool more, std::uint16_t ident = 0x4242,
                                               std::uint8_t protocol = wire::kProtoUdp) {
  std::vector<std::uint8_t> f(20 + length);
  wire::Ipv4Header h;
  h.total_len = static_cast<std::uint16_t>(20 + length);
  h.ident = ident;
  h.more_fragments = more;
  h.frag_offset = static_cast<std::uint16_t>(offset);
  h.protocol = protocol;
  h.src = src.ip();
  h.dst = dst.ip();
  wire::write_ipv4_header(f, h);
  std::memcpy(f.data() + 20, datagram.data() + offset, length);
  return f;
}

// The IPv4 fragments of a whole frame `whole` (no IP options), `size` data
// bytes each (a multiple of 8), with the frame's own identification.
inline std::vector<std::vector<std::uint8_t>> ipv4_fragments(const std::vector<std::uint8_t>& whole, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::size_t data = whole.size() - 20;
  for (std::size_t at = 0; at < data; at += size) {
    const std::size_t n = std::min(size, data - at);
    std::vector<std::uint8_t> f(whole.begin(), whole.begin() + 20);
    f.insert(f.end(), whole.begin() + 20 + static_cast<std::ptrdiff_t>(at),
             whole.begin() + 20 + static_cast<std::ptrdiff_t>(at + n));
    wire::put16(f.data() + 2, static_cast<std::uint16_t>(f.size()));
    const bool more = at + n < data;
    wire::put16(f.data() + 6, static_cast<std::uint16_t>((more ? 0x2000 : 0) | (at / 8)));
    wire::put16(f.data() + 10, 0);
    wire::put16(f.data() + 10, wire::internet_checksum(wire::Bytes(f.data(), 20)));
    out.push_back(std::move(f));
  }
  return out;
}

inline std::vector<std::uint8_t> ipv6_fragment(const SocketAddr& src, const SocketAddr& dst,
                                               const std::vector<std::uint8_t>& datagram, std::size_t offset,
                                               std::size_t length, bool more, std::uint32_t ident = 0x4242,
                                               std::uint8_t protocol = wire::kProtoUdp) {
  std::vector<std::uint8_t> f(48 + length);
  wire::Ipv6Header h;
  h.payload_len = static_cast<std::uint16_t>(8 + length);
  h.next_header = wire::kProtoIpv6Frag;
  h.src = src.ip();
  h.dst = dst.ip();
  wire::write_ipv6_header(f, h);
  wire::Ipv6Fragment fr;
  fr.next_header = protocol;
  fr.offset = static_cast<std::uint16_t>(offset);
  fr.more_fragments = more;
  fr.ident = ident;
  wire::write_ipv6_fragment(wire::MutBytes(f.data() + 40, 8), fr);
  std::memcpy(f.data() + 48, datagram.data() + offset, length);
  return f;
}

// A UDP datagram (header and payload) with a valid checksum.
inline std::vector<std::uint8_t> udp_datagram(const SocketAddr& src, const SocketAddr& dst,
                                              const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> d(8 + payload.size());
  wire::UdpHeader h{src.port(), dst.port(), static_cast<std::uint16_t>(d.size()), 0};
  wire::write_udp_header(d, h);
  std::copy(payload.begin(), payload.end(), d.begin() + 8);
  std::uint16_t c = wire::transport_checksum(d, src.ip(), dst.ip(), wire::kProtoUdp, 6);
  wire::put16(d.data() + 6, c == 0 ? 0xffff : c);
  return d;
}

// ---- reading output ----------------------------------------------------------------------

struct OutSegment {
  wire::ParsedPacket parsed;
  wire::TcpSegment tcp;
  std::vector<std::uint8_t> bytes;
};

// The engine on an injected clock, with its output collected.
class EngineRig {
 public:
  explicit EngineRig(std::uint16_t mtu = 1500, std::size_t udp_queue = 64) {
    // The clock is the rig's from the start: the engine's wheel begins at 0.
    auto made = NetStack::with_buffer_size_and_mtu(io.get_executor(), udp_queue, mtu, [this] { return clock; });
    if (!made) throw std::runtime_error(made.error());
    stack = std::make_unique<NetStack>(std::move(*made));
  }

  Engine& engine() { return stack->ingress.engine(); }
  // Moves the clock to `t_ms` and runs a pass.
  void at(std::int64_t t_ms) {
    clock = t_ms * kMsNs;
    stack->ingress.service();
  }
  // Feeds one frame at the clock's time.
  void feed(const std::vector<std::uint8_t>& frame) {
    stack->shared->set_now(clock);
    stack->ingress.input(frame);
  }
  // Fills the egress channel to its capacity with one-byte stand-in frames
  // (none of them TCP); false when one did not go in.
  bool fill_egress() {
    auto& egress = stack->shared->egress();
    for (std::size_t i = 0; i < EgressSink::kChannelCapacity; ++i) {
      Packet p = Packet::copy_of(std::vector<std::uint8_t>{0x45});
      if (egress.write_frame(p) != WriteOutcome::Sent) return false;
    }
    return true;
  }
  // Every frame that left since the last call.
  std::vector<std::vector<std::uint8_t>> drain() {
    std::vector<std::vector<std::uint8_t>> out;
    while (auto p = stack->egress.try_recv()) out.emplace_back(p->bytes().begin(), p->bytes().end());
    stack->egress.drained();
    return out;
  }
  // Every TCP segment that left (other frames fail the test).
  std::vector<OutSegment> drain_tcp() {
    std::vector<OutSegment> out;
    for (auto& f : drain()) {
      OutSegment s;
      s.bytes = std::move(f);
      auto p = wire::parse_packet(s.bytes);
      if (!p || p->protocol != wire::kProtoTcp) {
        ADD_FAILURE() << "a frame that is no TCP segment left the engine";
        continue;
      }
      EXPECT_TRUE(wire::transport_checksum_ok(p->payload, p->source.ip(), p->destination.ip(), wire::kProtoTcp));
      if (p->version == 4) {
        EXPECT_TRUE(wire::ipv4_header_checksum_ok(p->packet));
      }
      auto t = wire::read_tcp_segment(p->payload);
      if (!t) {
        ADD_FAILURE() << "unreadable TCP segment";
        continue;
      }
      s.parsed = *p;
      s.tcp = *t;
      out.push_back(std::move(s));
    }
    return out;
  }

  boost::asio::io_context io;
  std::int64_t clock = 0;
  // The ISS the conversation's first SYN-ACK announced.
  std::optional<std::uint32_t> iss;
  std::unique_ptr<NetStack> stack;
};

// ---- conversations --------------------------------------------------------------------------

// What one expected outbound segment must show; unset fields are not
// compared. Sequence and acknowledgement numbers are relative to the
// engine's ISS and the peer's ISN (the SYN's sequence number).
struct Expect {
  std::uint8_t flags = 0;
  std::optional<std::uint32_t> seq_rel;  // from the flow's ISS (from the peer's ack for no-flow resets)
  std::optional<std::uint32_t> ack_rel;  // from the peer's initial sequence number
  std::optional<std::size_t> len;        // payload bytes
  // SACK blocks, relative to the peer's initial sequence number.
  std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> sack;
};

using Blocks = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct Step {
  std::int64_t at_ms = 0;
  std::optional<TcpSpec> inbound;  // nothing: only time passes
  std::vector<Expect> outbound;
  // Outbound segments after the conversation's first SYN-ACK carry the ISS
  // it announced; the harness learns it from that SYN-ACK.
};

// Plays `steps` against a fresh engine; the peer's initial sequence number
// is `isn`. Fails with the step's index on the first difference.
inline void play(EngineRig& rig, std::uint32_t isn, const std::vector<Step>& steps) {
  std::optional<std::uint32_t>& iss = rig.iss;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    rig.clock = s.at_ms * kMsNs;
    if (s.inbound) rig.feed(tcp_frame(*s.inbound));
    rig.at(s.at_ms);
    const auto out = rig.drain_tcp();
    ASSERT_EQ(out.size(), s.outbound.size()) << "step " << i << " at " << s.at_ms << " ms";
    for (std::size_t k = 0; k < out.size(); ++k) {
      const auto& got = out[k].tcp.header;
      const Expect& want = s.outbound[k];
      EXPECT_EQ(got.flags, want.flags) << "step " << i << " segment " << k;
      if (!iss && (got.flags & wire::kTcpSyn)) iss = got.sequence;
      if (want.seq_rel && iss) {
        EXPECT_EQ(got.sequence - *iss, *want.seq_rel) << "step " << i << " segment " << k;
      }
      if (want.ack_rel) {
        EXPECT_EQ(got.acknowledgement - isn, *want.ack_rel) << "step " << i << " segment " << k;
      }
      if (want.len) {
        EXPECT_EQ(out[k].tcp.payload.size(), *want.len) << "step " << i << " segment " << k;
      }
      if (want.sack) {
        const auto& o = out[k].tcp.options;
        ASSERT_EQ(o.sack_count, want.sack->size()) << "step " << i << " segment " << k;
        for (std::size_t b = 0; b < want.sack->size(); ++b) {
          EXPECT_EQ(o.sack[b].left - isn, (*want.sack)[b].first) << "step " << i << " block " << b;
          EXPECT_EQ(o.sack[b].right - isn, (*want.sack)[b].second) << "step " << i << " block " << b;
        }
      }
    }
  }
}

// ---- established flows -------------------------------------------------------------------

// SYN options: MSS 1460, SACK permitted, window scale 7, and optionally
// timestamps (TSval 1000).
inline std::vector<std::uint8_t> syn_options(bool timestamps = false) {
  std::vector<std::uint8_t> o{2, 4, 0x05, 0xb4, 4, 2, 1, 3, 3, 7};
  if (timestamps) {
    o.insert(o.end(), {1, 1, 8, 10, 0, 0, 0x03, 0xe8, 0, 0, 0, 0});
  }
  return o;
}

// The timestamps option (two NOPs first) with `tsval` and `tsecr`.
inline std::vector<std::uint8_t> ts_option(std::uint32_t tsval, std::uint32_t tsecr) {
  std::vector<std::uint8_t> o{1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
  wire::put32(o.data() + 4, tsval);
  wire::put32(o.data() + 8, tsecr);
  return o;
}

// A SACK option (two NOPs first) with blocks relative to `base`.
inline std::vector<std::uint8_t> sack_option(std::uint32_t base,
                                             const std::vector<std::pair<std::uint32_t, std::uint32_t>>& blocks) {
  std::vector<std::uint8_t> o{1, 1, 5, static_cast<std::uint8_t>(2 + 8 * blocks.size())};
  for (const auto& [l, r] : blocks) {
    const std::size_t at = o.size();
    o.resize(at + 8);
    wire::put32(o.data() + at, base + l);
    wire::put32(o.data() + at + 4, base + r);
  }
  return o;
}

// One flow through the handshake, taken from the accept queue.
struct Flow {
  std::shared_ptr<Conn> conn;
  std::uint32_t isn = 1000;
  std::uint32_t iss = 0;
  SocketAddr peer = kPeer4;
  SocketAddr local = kVirtual4;
  std::uint16_t window = 64240;  // the peer's raw window (scaled by 7)

  // A peer segment: sequence and acknowledgement relative to the two ISNs.
  TcpSpec seg(std::uint32_t seq_rel, std::uint32_t ack_rel, std::uint8_t flags,
              std::vector<std::uint8_t> payload = {}) const {
    TcpSpec s;
    s.src = peer;
    s.dst = local;
    s.seq = isn + seq_rel;
    s.ack = iss + ack_rel;
    s.flags = flags;
    s.window = window;
    s.payload = std::move(payload);
    return s;
  }
};

inline Flow establish(EngineRig& rig, bool timestamps = false, std::uint32_t isn = 1000,
                      const SocketAddr& peer = kPeer4) {
  Flow f;
  f.isn = isn;
  f.peer = peer;
  TcpSpec syn;
  syn.src = peer;
  syn.seq = isn;
  syn.options = syn_options(timestamps);
  rig.feed(tcp_frame(syn));
  rig.at(rig.clock / kMsNs);
  const auto out = rig.drain_tcp();
  if (out.size() != 1) throw std::runtime_error("no SYN-ACK");
  f.iss = out[0].tcp.header.sequence;
  rig.iss = f.iss;
  TcpSpec ack = f.seg(1, 1, wire::kTcpAck);
  if (timestamps) ack.options = ts_option(1001, out[0].tcp.options.timestamp->first);
  rig.feed(tcp_frame(ack));
  rig.at(rig.clock / kMsNs);
  rig.drain_tcp();
  f.conn = rig.stack->listener->try_pop();
  if (!f.conn) throw std::runtime_error("no accepted flow");
  return f;
}

// `n` bytes of a recognisable pattern starting at stream position `from`.
inline std::vector<std::uint8_t> pattern(std::size_t from, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) * 131 + 7);
  return v;
}

}  // namespace quarn::netstack::test
