// The engine's frame input, passive open and housekeeping, driven frame by
// frame on an injected clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>

#include "netstack/engine.h"
#include "netstack/wire.h"
#include "tests/netstack/engine_harness.h"
#include "tests/support/log_capture.h"

namespace quarn::netstack::test {
namespace {

// Plays frames into a NetStack through EngineRig and checks what comes back from the egress
// channel, the UDP queue, the accept queue, the flow table and the log. A feed runs the engine's
// input at the rig's clock, while at() moves the clock and runs a service pass, which is where
// timers, posted control messages and exit take effect. Draining empties the egress, so a test
// that wants only later frames drains before it goes on. The engine picks its own ISS, so tests
// look the flow up after the SYN before they can build a valid ACK. A few tests bring in threads,
// for thread names, control posts and accept queue wakes.
std::vector<std::uint8_t> mss_option(std::uint16_t mss) {
  return {2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss)};
}

// ---- construction ----------------------------------------------------------------------

TEST(EngineStack, ConstructionChecksTheMtuAndSizesFrameBuffers) {
  boost::asio::io_context io;
  struct Row {
    std::uint16_t mtu;
    bool ok;
    std::size_t frame_size;
  };
  // The frame size is the larger of 2048 and the MTU: 576 and 1500 both give 2048, 9000 gives
  // 9000. 575 and 576 sit on either side of the lowest accepted MTU.
  for (const Row r : {Row{575, false, 0}, Row{576, true, 2048}, Row{1500, true, 2048}, Row{9000, true, 9000}}) {
    auto made = NetStack::with_buffer_size_and_mtu(io.get_executor(), 16, r.mtu);
    ASSERT_EQ(made.has_value(), r.ok) << r.mtu;
    if (!r.ok) {
      // The text names the rejected MTU, so it fits the 575 row alone; another rejected row would
      // need its own text.
      EXPECT_EQ(made.error(), "MTU 575 is below the IPv4 minimum");
      continue;
    }
    EXPECT_EQ(made->shared->egress().frame_size(), r.frame_size) << r.mtu;
  }
  // A default-constructed any_io_executor holds no executor. The MTU here is a valid one, so the
  // error can only come from the executor.
  auto none = NetStack::with_buffer_size_and_mtu(boost::asio::any_io_executor(), 16, 1500);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "the stack requires an async runtime context");
}

// ---- giving the heap back ------------------------------------------------------------------

// A mass close trims once; the last open flow's close and then the last
// lingering flow's each trim once more; small closes, closes from a low
// peak and growth never do.
TEST(HeapTrim, AfterAMassCloseAndWhenTheRestHasGone) {
  // The rows are written in terms of k but need it to be at least 20: the step from a peak of 3k/2
  // down to 10 must still lose k flows.
  constexpr std::size_t k = HeapTrimRule::kFlows;
  struct Step {
    // Flows still open, as against `all`, which also counts the closed ones that linger; `all` is
    // therefore never below `open` in the table.
    std::size_t open;
    std::size_t all;
    bool trim;
  };
  // A mass close needs two things: at least k flows gone from the peak, and no more than half of
  // the peak still open. From 3k, 2k + 1 fails both, 2k has lost k but is above 3k/2, and 3k/2
  // trims and becomes the new peak. That trim also arms the two later ones, at zero open and at
  // zero in all, which is why 5 to 0 trims after it while k - 1 to 0 does not.
  const Step steps[] = {
      {3 * k, 3 * k, false},          // the peak
      {2 * k + 1, 3 * k, false},      // k - 1 gone
      {2 * k, 3 * k, false},          // k gone, but more than half open
      {3 * k / 2, 3 * k, true},       // half of the peak left
      {3 * k / 2 - 10, 3 * k, false}, // the peak is now 3k/2
      {10, 3 * k, true},              // a mass close again, from the new peak
      {5, 3 * k, false},
      {0, 3 * k, true},               // the last open flow gone
      {0, 100, false},
      {0, 0, true},                   // the last lingering flow gone
      {0, 0, false},
      {k - 1, k - 1, false},          // a peak below k never trims
      {0, k - 1, false},
      {0, 0, false},
      {2 * k, 2 * k, false},
      {0, 0, true},                   // open and lingering gone at once: one trim
      {0, 0, false},
      {2 * k, 2 * k, false},
      {0, 5, true},                   // none open, five lingering
      {4 * k, 4 * k, false},          // a new peak before they went
      {4 * k, 4 * k, false},
      {k, 4 * k, true},               // its mass close waits for its own open flows
      {k, 3, false},
      {0, 3, true},
      {0, 0, true},
  };
  // One rule object lives through the whole table, so each row's answer depends on the rows before
  // it; inserting or moving a row changes what the later ones mean.
  HeapTrimRule rule;
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(rule.observe(s.open, s.all), s.trim) << "step " << i << ": " << s.open << " open of " << s.all;
    ++i;
  }
}

// ---- destination filter and Echo ------------------------------------------------------------

TEST(EngineInput, FilteredDestinationsGetNothing) {
  const char* const dests[] = {"127.0.0.1", "169.254.1.1", "224.0.0.1", "255.255.255.255", "0.0.0.0",
                               "::1",       "fe80::1",     "ff02::16",  "::"};
  for (const char* d : dests) {
    EngineRig rig;
    const IpAddr ip = *IpAddr::parse(d);
    // ip_frame chooses the IP version from the source alone, so the source has to be of the
    // destination's family.
    const SocketAddr src = ip.is_v4() ? kPeer4 : kPeer6;
    // Three probes that each draw a reply from an ordinary destination: a stray ACK (a reset), a
    // SYN (a SYN-ACK) and an Echo request (an Echo reply). Silence therefore comes from the
    // filter.
    rig.feed(tcp_frame(TcpSpec{.src = src, .dst = SocketAddr(ip, 80), .flags = wire::kTcpAck}));
    rig.feed(tcp_frame(TcpSpec{.src = src, .dst = SocketAddr(ip, 80)}));
    rig.feed(echo_request(src, SocketAddr(ip, 0)));
    // The pass gives anything the engine might have put off a chance to leave before the drain.
    rig.at(1);
    EXPECT_TRUE(rig.drain().empty()) << d;
    EXPECT_EQ(rig.engine().flow_count(), 0u) << d;
  }
}

TEST(EngineInput, EchoRequestsToAnyDestinationAreAnswered) {
  struct Row {
    SocketAddr src, dst;
    std::uint8_t code;
    bool answered;
  };
  // The second row uses an address that appears nowhere else in the setup: the engine answers for
  // destinations it was never told about. A code other than 0 goes unanswered in both families.
  const Row rows[] = {
      {kPeer4, kVirtual4, 0, true},
      {kPeer4, SocketAddr(IpAddr::v4(198, 19, 4, 4), 0), 0, true},
      {kPeer6, kVirtual6, 0, true},
      {kPeer4, kVirtual4, 1, false},
      {kPeer6, kVirtual6, 1, false},
  };
  for (const Row& r : rows) {
    EngineRig rig;
    const auto req = echo_request(r.src, r.dst, r.code);
    rig.feed(req);
    // There is no service pass before this drain, so the reply has to leave during the input call
    // itself.
    const auto out = rig.drain();
    ASSERT_EQ(out.size(), r.answered ? 1u : 0u) << r.dst.to_string() << " code " << int(r.code);
    if (!r.answered) continue;
    const auto p = wire::parse_packet(out[0]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->source.ip(), r.dst.ip());
    EXPECT_EQ(p->destination.ip(), r.src.ip());
    EXPECT_EQ(out[0].size(), req.size());
    if (r.src.is_v4()) {
      EXPECT_TRUE(wire::ipv4_header_checksum_ok(p->packet));
      EXPECT_EQ(p->payload[0], 0);
      // The sum runs over the message with its checksum field included, and for a correct ones'
      // complement checksum that folds to 0xffff.
      EXPECT_EQ(wire::sum16(p->payload), 0xffff) << "ICMP checksum";
      EXPECT_EQ(out[0][8], req[8]) << "TTL unchanged";
    } else {
      EXPECT_EQ(p->payload[0], 129);
      EXPECT_TRUE(wire::transport_checksum_ok(p->payload, p->source.ip(), p->destination.ip(), wire::kProtoIcmpv6));
    }
    // 32 is echo_request's default payload size, so the last 32 bytes of both frames are exactly
    // the payload, whatever the length of the IP header.
    EXPECT_TRUE(std::equal(req.end() - 32, req.end(), out[0].end() - 32)) << "payload echoed";
  }
}

// ---- fragments ----------------------------------------------------------------------------------

struct FragRig {
  EngineRig rig;
  std::vector<std::uint8_t> datagram;
  // The default 2000 payload bytes plus the 8-byte UDP header make a datagram of 2008 bytes, the
  // total that the fragment offsets in the tests below add up to.
  explicit FragRig(std::size_t payload = 2000) {
    std::vector<std::uint8_t> data(payload);
    for (std::size_t i = 0; i < payload; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    // The UDP checksum covers addresses and ports. Fragments cut from this datagram must be sent
    // from kPeer4 to kVirtual4's address, and a test that uses other endpoints has to build a new
    // datagram.
    datagram = udp_datagram(kPeer4, SocketAddr(kVirtual4.ip(), 53), data);
  }
  // The payloads the engine handed to UDP so far.
  std::vector<std::vector<std::uint8_t>> delivered() {
    // Reading takes the datagrams off the queue, so a second call returns just those that arrived
    // since the first. Tests use this to check one set of fragments after another.
    std::vector<std::vector<std::uint8_t>> out;
    std::optional<Datagram> d;
    while (rig.stack->udp_rx.try_recv(d) == TryRecv::Got) {
      out.emplace_back(d->payload.bytes().begin(), d->payload.bytes().end());
      d.reset();
    }
    return out;
  }
  // Skips the 8-byte UDP header. It reads the current `datagram`, so it stays right after a test
  // has replaced that member.
  std::vector<std::uint8_t> expected() const { return {datagram.begin() + 8, datagram.end()}; }
};

TEST(EngineFragments, ReverseOrderReassemblesIntoOneValidPacket) {
  // Two IPv4 fragments of an Echo request, last first: the reply proves the
  // reassembled packet parsed, and its checksum is the reassembled one's.
  EngineRig rig;
  // 20 + 8 + 1480 bytes make a packet of 1508, leaving 1488 ICMP bytes to split at 1000, a
  // multiple of 8 as fragment offsets require. The reply is expected as one packet of the same
  // 1508 bytes, although the rig's MTU is 1500.
  const auto whole = echo_request(kPeer4, kVirtual4, 0, 1480);
  const std::vector<std::uint8_t> icmp(whole.begin() + 20, whole.end());
  // The final piece, bytes 1000 to 1488, comes first: the engine learns the total length while the
  // start, and with it the ICMP header, is still to come.
  rig.feed(ipv4_fragment(kPeer4, kVirtual4, icmp, 1000, icmp.size() - 1000, false, 9, wire::kProtoIcmp));
  rig.feed(ipv4_fragment(kPeer4, kVirtual4, icmp, 0, 1000, true, 9, wire::kProtoIcmp));
  const auto out = rig.drain();
  ASSERT_EQ(out.size(), 1u);
  const auto h = wire::read_ipv4_header(out[0]);
  ASSERT_TRUE(h);
  EXPECT_TRUE(wire::ipv4_header_checksum_ok(out[0]));
  EXPECT_FALSE(h->more_fragments);
  EXPECT_EQ(h->frag_offset, 0);
  EXPECT_EQ(h->total_len, whole.size());
  // Completing a datagram must also free its entry; one left behind would hold one of the few
  // reassembly places until it expired.
  EXPECT_EQ(rig.engine().active_reassemblies(), 0u);
}

TEST(EngineFragments, UdpFragmentSetsOfBothFamilies) {
  struct Row {
    const char* name;
    bool v6;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // offset, length; the last has MF clear
    bool delivered;
  };
  // Every set covers the 2008 bytes: 800 + 800 + 408 for IPv4, 1000 + 1008 for IPv6. Each piece
  // except the one that ends the datagram has a length that is a multiple of 8, since the next
  // offset is counted in units of 8.
  const Row rows[] = {
      {"in order", false, {{0, 800}, {800, 800}, {1600, 408}}, true},
      {"middle first", false, {{800, 800}, {1600, 408}, {0, 800}}, true},
      {"exact repeat is harmless", false, {{0, 800}, {0, 800}, {800, 800}, {1600, 408}}, true},
      {"ipv6 in order", true, {{0, 1000}, {1000, 1008}}, true},
      {"ipv6 reverse", true, {{1000, 1008}, {0, 1000}}, true},
  };
  for (const Row& r : rows) {
    FragRig f;
    const SocketAddr src = r.v6 ? kPeer6 : kPeer4;
    const SocketAddr dst = r.v6 ? SocketAddr(kVirtual6.ip(), 53) : SocketAddr(kVirtual4.ip(), 53);
    // Replaces the rig's own datagram because the checksum includes the addresses of the family
    // under test. Changing `datagram` also keeps expected() in step.
    f.datagram = udp_datagram(src, dst, std::vector<std::uint8_t>(2000, 0x5a));
    for (std::size_t i = 0; i < r.pieces.size(); ++i) {
      const auto [off, len] = r.pieces[i];
      // The flag follows from where the piece ends, not from its turn: 1600 + 408 = 2008 is the
      // end of the datagram even when that piece is sent second.
      const bool more = off + len < f.datagram.size();
      f.rig.feed(r.v6 ? ipv6_fragment(src, dst, f.datagram, off, len, more)
                      : ipv4_fragment(src, dst, f.datagram, off, len, more));
    }
    const auto got = f.delivered();
    ASSERT_EQ(got.size(), r.delivered ? 1u : 0u) << r.name;
    if (r.delivered) {
      EXPECT_EQ(got[0], f.expected()) << r.name;
    }
  }
}

// A fragment overlapping stored data with other bytes discards the
// datagram, IPv4 as IPv6 (RFC 5722): neither copy is trusted.
TEST(EngineFragments, OverlapDiscardsTheDatagram) {
  for (const bool v6 : {false, true}) {
    FragRig f;
    const SocketAddr src = v6 ? kPeer6 : kPeer4;
    const SocketAddr dst = v6 ? SocketAddr(kVirtual6.ip(), 53) : SocketAddr(kVirtual4.ip(), 53);
    std::vector<std::uint8_t> payload(2000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    f.datagram = udp_datagram(src, dst, payload);
    auto forged = f.datagram;
    // XOR with 0xff changes every byte it touches, so the overlap differs from the stored data
    // throughout and cannot pass for a harmless repeat.
    for (std::size_t i = 600; i < 1000; ++i) forged[i] ^= 0xff;
    auto frag = [&](const std::vector<std::uint8_t>& d, std::size_t off, std::size_t len, bool more) {
      return v6 ? ipv6_fragment(src, dst, d, off, len, more) : ipv4_fragment(src, dst, d, off, len, more);
    };
    f.rig.feed(frag(f.datagram, 0, 800, true));
    // This piece covers 600 to 1000: 200 bytes that are already stored and 200 new ones.
    f.rig.feed(frag(forged, 600, 400, true));  // rewrites [600, 800) of stored data
    f.rig.feed(frag(f.datagram, 800, 800, true));
    // These two genuine pieces would have completed the datagram had the first one been kept.
    // After the discard, bytes 0 to 800 are missing and are not sent again, so nothing may be
    // delivered.
    f.rig.feed(frag(f.datagram, 1600, f.datagram.size() - 1600, false));
    EXPECT_TRUE(f.delivered().empty()) << (v6 ? "ipv6" : "ipv4");
    // The next datagram of the flow reassembles as usual.
    auto frag2 = [&](std::size_t off, std::size_t len, bool more) {
      // A new identification makes this a different datagram to the engine, whatever it still
      // remembers under the default 0x4242.
      return v6 ? ipv6_fragment(src, dst, f.datagram, off, len, more, 0x4343)
                : ipv4_fragment(src, dst, f.datagram, off, len, more, 0x4343);
    };
    f.rig.feed(frag2(0, 1000, true));
    f.rig.feed(frag2(1000, f.datagram.size() - 1000, false));
    const auto got = f.delivered();
    ASSERT_EQ(got.size(), 1u) << (v6 ? "ipv6" : "ipv4");
    EXPECT_EQ(got[0], f.expected());
  }
}

TEST(EngineFragments, NineRangesDropTheEntryAndALaterSetStartsAgain) {
  FragRig f(4000);
  // Nine separate 8-byte pieces at every other 16 bytes.
  for (std::size_t k = 0; k < 9; ++k) {
    // The pieces start at 16, 32 and so on up to 144, with 8 empty bytes between neighbours, so no
    // two can merge and each takes a range of its own. The ninth is one more than an entry can
    // hold, and the whole entry goes.
    f.rig.feed(ipv4_fragment(kPeer4, SocketAddr(kVirtual4.ip(), 53), f.datagram, 16 * k + 16, 8, true));
  }
  EXPECT_EQ(f.rig.engine().active_reassemblies(), 0u);
  // Same identification as the nine pieces, so this shows that dropping the entry does not bar the
  // datagram's number from a fresh start. The two pieces cover 2000 + 2008 = 4008 bytes.
  f.rig.feed(ipv4_fragment(kPeer4, SocketAddr(kVirtual4.ip(), 53), f.datagram, 0, 2000, true));
  f.rig.feed(ipv4_fragment(kPeer4, SocketAddr(kVirtual4.ip(), 53), f.datagram, 2000, f.datagram.size() - 2000, false));
  const auto got = f.delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], f.expected());
}

TEST(EngineFragments, NinthDatagramReplacesTheEarliestAndEntriesExpire) {
  FragRig f;
  for (std::uint16_t id = 1; id <= 9; ++id) {
    // Moving the clock without a pass is enough, because feed() hands the clock to the engine
    // first. The entries then start at 1 to 9 ms, which settles which one is the earliest.
    f.rig.clock = id * kMsNs;
    f.rig.feed(ipv4_fragment(kPeer4, SocketAddr(kVirtual4.ip(), 53), f.datagram, 0, 1000, true, id));
  }
  // Nine first pieces, eight entries: the ninth datagram took the place of the one started at 1
  // ms.
  EXPECT_EQ(f.rig.engine().active_reassemblies(), 8u);
  // The first datagram's entry was reused: its end completes nothing.
  f.rig.feed(ipv4_fragment(kPeer4, SocketAddr(kVirtual4.ip(), 53), f.datagram, 1000, f.datagram.size() - 1000, false, 1));
  EXPECT_TRUE(f.delivered().empty());
  // The ninth completes.
  f.rig.feed(ipv4_fragment(kPeer4, SocketAddr(kVirtual4.ip(), 53), f.datagram, 1000, f.datagram.size() - 1000, false, 9));
  EXPECT_EQ(f.delivered().size(), 1u);
  // Three seconds after their start the rest expire through the wheel.
  f.rig.at(2'900);
  EXPECT_GT(f.rig.engine().active_reassemblies(), 0u);
  // The youngest entry began at 9 ms and so lives until 3009 ms at the latest; 2900 lies before
  // every expiry and 3100 after them all.
  f.rig.at(3'100);
  EXPECT_EQ(f.rig.engine().active_reassemblies(), 0u);
}

// ---- segments of no flow ---------------------------------------------------------------------

TEST(EngineNoFlow, ResetsFollowTheOffendingSegment) {
  struct Row {
    const char* name;
    std::uint8_t flags;
    std::size_t payload;
    bool answered;
    std::uint8_t reset_flags;
    std::uint32_t seq;  // expected
    std::uint32_t ack;
  };
  // An offending segment with ACK gets a bare RST whose sequence is its acknowledgement, 777. One
  // without ACK gets RST and ACK with sequence 0, acknowledging all that the segment occupied:
  // 5000 + 1 for the FIN, 5000 + 10 for ten data bytes. A RST is not answered, or two ends could
  // reset each other without end.
  const Row rows[] = {
      {"ack", wire::kTcpAck, 0, true, wire::kTcpRst, 777, 0},
      {"ack with data", wire::kTcpAck | wire::kTcpPsh, 10, true, wire::kTcpRst, 777, 0},
      {"fin without ack", wire::kTcpFin, 0, true, wire::kTcpRst | wire::kTcpAck, 0, 5001},
      {"bare data", 0, 10, true, wire::kTcpRst | wire::kTcpAck, 0, 5010},
      {"rst", wire::kTcpRst, 0, false, 0, 0, 0},
      {"rst ack", wire::kTcpRst | wire::kTcpAck, 0, false, 0, 0, 0},
      {"syn ack", wire::kTcpSyn | wire::kTcpAck, 0, true, wire::kTcpRst, 777, 0},
  };
  for (const Row& r : rows) {
    EngineRig rig;
    // Sequence 5000 and acknowledgement 777 are far apart, so the expected values show which of
    // the two the reset was built from.
    rig.feed(tcp_frame(TcpSpec{.seq = 5000, .ack = 777, .flags = r.flags, .payload = std::vector<std::uint8_t>(r.payload, 1)}));
    const auto out = rig.drain_tcp();
    ASSERT_EQ(out.size(), r.answered ? 1u : 0u) << r.name;
    if (!r.answered) continue;
    const auto& h = out[0].tcp.header;
    EXPECT_EQ(h.flags, r.reset_flags) << r.name;
    EXPECT_EQ(h.sequence, r.seq) << r.name;
    EXPECT_EQ(h.acknowledgement, r.ack) << r.name;
    EXPECT_EQ(h.window, 0) << r.name;
    EXPECT_EQ(h.source_port, kVirtual4.port());
    EXPECT_EQ(out[0].parsed.source.ip(), kVirtual4.ip());
  }
}

TEST(EngineNoFlow, ThirtyTwoResetsPerBudgetPeriod) {
  EngineRig rig;
  // No pass runs between the frames, so all 33 draw on one budget and the last gets no reset.
  for (int i = 0; i < 33; ++i) rig.feed(tcp_frame(TcpSpec{.flags = wire::kTcpAck}));
  EXPECT_EQ(rig.drain_tcp().size(), 32u);
  rig.at(1);  // a pass clears the budget
  rig.feed(tcp_frame(TcpSpec{.flags = wire::kTcpAck}));
  // Exactly one: the reset refused earlier was dropped, not kept for the next period.
  EXPECT_EQ(rig.drain_tcp().size(), 1u);
}

// ---- passive open ------------------------------------------------------------------------------

struct SynRow {
  const char* name;
  std::uint16_t mtu;
  bool v6;
  std::vector<std::uint8_t> options;
  // The segment size the flow will use for sending, after the defaults, the limits and the room
  // for timestamps have been applied.
  std::uint16_t mss;
  bool sack;
  bool timestamps;
  std::uint8_t snd_wscale;
  std::uint8_t rcv_wscale;
  // Just the leading bytes are compared, so the timestamps row can stop after kind and length,
  // before the value the engine fills in.
  std::vector<std::uint8_t> synack_options;
};

TEST(EngineOpen, SynOptionsSetTheFlowAndTheSynAck) {
  // Kind 8, length 10, TSval 9 and TSecr 0. Rows leave their options unpadded, since tcp_frame
  // fills them up to a multiple of 4.
  const std::vector<std::uint8_t> ts{8, 10, 0, 0, 0, 9, 0, 0, 0, 0};
  auto cat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The SYN-ACK announces the MTU less both headers: 1500 - 40 = 1460 (0x05b4) for IPv4 and 1500 -
  // 60 = 1440 (0x05a0) for IPv6. The flow's own size is the peer's value, 536 if there is none,
  // raised to at least 48 and held to the local one, so 9000 becomes 1440; timestamps then take
  // 12, so 1460 becomes 1448. The engine offers its scale of 7 and its SACK option where the
  // peer's SYN carried them.
  const SynRow rows[] = {
      {"no options", 1500, false, {}, 536, false, false, 0, 0, {2, 4, 0x05, 0xb4}},
      {"mss 20 counts as 48", 1500, false, mss_option(20), 48, false, false, 0, 0, {2, 4, 0x05, 0xb4}},
      {"mss 0 stops the scan", 1500, false, cat(mss_option(0), {4, 2}), 536, false, false, 0, 0, {2, 4, 0x05, 0xb4}},
      {"window scale 20 capped at 14", 1500, false, {3, 3, 20}, 536, false, false, 14, 7, {2, 4, 0x05, 0xb4, 3, 3, 7, 1}},
      {"timestamps take 12", 1500, false, cat(mss_option(1460), ts), 1448, false, true, 0, 0,
       {2, 4, 0x05, 0xb4, 8, 10}},
      {"sack permitted", 1500, false, cat(mss_option(1400), {4, 2}), 1400, true, false, 0, 0, {2, 4, 0x05, 0xb4, 4, 2, 1, 1}},
      {"ipv6 local mss", 1500, true, mss_option(9000), 1440, false, false, 0, 0, {2, 4, 0x05, 0xa0}},
  };
  for (const SynRow& r : rows) {
    EngineRig rig(r.mtu);
    TcpSpec syn{.src = r.v6 ? kPeer6 : kPeer4, .dst = r.v6 ? kVirtual6 : kVirtual4, .seq = 1000};
    syn.options = r.options;
    rig.feed(tcp_frame(syn));
    const auto out = rig.drain_tcp();
    ASSERT_EQ(out.size(), 1u) << r.name;
    const auto& sa = out[0];
    EXPECT_EQ(sa.tcp.header.flags, wire::kTcpSyn | wire::kTcpAck) << r.name;
    // 1000 + 1, because a SYN takes up one sequence number.
    EXPECT_EQ(sa.tcp.header.acknowledgement, 1001u) << r.name;
    const auto opts = std::vector<std::uint8_t>(sa.parsed.payload.begin() + 20,
                                                sa.parsed.payload.begin() + sa.tcp.header.header_length);
    ASSERT_GE(opts.size(), r.synack_options.size()) << r.name;
    EXPECT_TRUE(std::equal(r.synack_options.begin(), r.synack_options.end(), opts.begin())) << r.name;
    EXPECT_EQ(opts.size() % 4, 0u);
    // With nothing offered the header is 20 bytes plus the 4-byte MSS option, so an option added
    // to every SYN-ACK would show here.
    if (r.options.empty()) {
      EXPECT_EQ(sa.tcp.header.header_length, 24) << r.name;
    }
    // A flow's key is the protocol number, 6 for TCP, then the peer's address and then the virtual
    // one, the order in which the peer's frames carry them.
    auto conn = rig.engine().find_flow(FlowKey{6, syn.src, syn.dst});
    ASSERT_TRUE(conn) << r.name;
    EXPECT_EQ(conn->mss, r.mss) << r.name;
    EXPECT_EQ(conn->sack_permitted, r.sack) << r.name;
    EXPECT_EQ(conn->timestamps, r.timestamps) << r.name;
    EXPECT_EQ(conn->snd_wscale, r.snd_wscale) << r.name;
    EXPECT_EQ(conn->rcv_wscale, r.rcv_wscale) << r.name;
    EXPECT_EQ(conn->tcp_state, kSynReceived);
    EXPECT_EQ(conn->phase.load(), kPhaseHandshake);
  }
}

// A SYN that also carries RST or FIN opens nothing and draws nothing.
TEST(EngineOpen, SynWithResetOrFinIsDropped) {
  // The list needs one element type, and `|` turns the two flag bytes into an int, hence the
  // conversion of the third value.
  for (const std::uint8_t extra : {wire::kTcpRst, wire::kTcpFin, std::uint8_t(wire::kTcpRst | wire::kTcpFin)}) {
    EngineRig rig;
    rig.feed(tcp_frame(TcpSpec{.flags = static_cast<std::uint8_t>(wire::kTcpSyn | extra)}));
    EXPECT_TRUE(rig.drain().empty()) << int(extra);
    EXPECT_EQ(rig.engine().flow_count(), 0u) << int(extra);
  }
}

TEST(EngineOpen, SynWithABadDataOffsetIsDropped) {
  // Four words are 16 bytes, less than the smallest TCP header; fifteen are 60, more than the 20
  // bytes this segment has. The checksum is computed after the override, so the data offset is the
  // one thing wrong with the frame.
  for (const std::uint8_t words : {std::uint8_t(4), std::uint8_t(15)}) {
    EngineRig rig;
    rig.feed(tcp_frame(TcpSpec{.data_offset_words = words}));
    EXPECT_TRUE(rig.drain().empty()) << int(words);
    EXPECT_EQ(rig.engine().flow_count(), 0u);
  }
}

// The handshake as conversations: SYN, SYN-ACK, the peer's ACK.
TEST(EngineOpen, HandshakeConversations) {
  constexpr std::uint32_t isn = 1000;
  const TcpSpec syn{.seq = isn};
  // The peer's SYN used up `isn`, so its ACK has sequence isn + 1. A rel_to_iss of 1 acknowledges
  // exactly the SYN-ACK, 0 falls short of it and 2 goes past it.
  auto ack = [&](std::uint32_t rel_to_iss, std::uint32_t iss) {
    return TcpSpec{.seq = isn + 1, .ack = iss + rel_to_iss, .flags = wire::kTcpAck};
  };
  // A good ACK completes it into the accept queue.
  {
    EngineRig rig;
    // The conversation is played in parts because the ACK cannot be written until the engine has
    // chosen its ISS. The rig keeps the learned ISS, so a later play still compares relative
    // numbers.
    play(rig, isn, {{0, syn, {{wire::kTcpSyn | wire::kTcpAck, 0, 1}}}});
    const std::uint32_t iss = rig.engine().find_flow(FlowKey{6, kPeer4, kVirtual4})->iss;
    play(rig, isn, {{10, ack(1, iss), {}}});
    auto c = rig.stack->listener->try_pop();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->tcp_state, kEstablished);
    EXPECT_EQ(c->phase.load(), kPhaseAccepted);
    EXPECT_TRUE(c->established.load());
    // Nothing more is due: no SYN-ACK retransmission follows.
    play(rig, isn, {{600, std::nullopt, {}}, {20'000, std::nullopt, {}}});
  }
  // An ACK of the ISS itself (not ISS + 1) resets the flow.
  {
    EngineRig rig;
    play(rig, isn, {{0, syn, {{wire::kTcpSyn | wire::kTcpAck, 0, 1}}}});
    // Holding the pointer lets the test read the reason after the engine has given the flow up.
    auto conn = rig.engine().find_flow(FlowKey{6, kPeer4, kVirtual4});
    play(rig, isn, {{10, ack(0, conn->iss), {{wire::kTcpRst | wire::kTcpAck, 1, 1}}}});
    EXPECT_EQ(conn->reason(), static_cast<std::uint8_t>(ConnError::HandshakeAckOutOfRange));
    EXPECT_EQ(conn_error_text(conn->reason()), "handshake ack out of range");
    EXPECT_EQ(rig.stack->listener->size(), 0u);
  }
  // An ACK beyond the SYN-ACK draws a plain ACK; the handshake stays pending.
  {
    EngineRig rig;
    play(rig, isn, {{0, syn, {{wire::kTcpSyn | wire::kTcpAck, 0, 1}}}});
    auto conn = rig.engine().find_flow(FlowKey{6, kPeer4, kVirtual4});
    play(rig, isn, {{10, ack(2, conn->iss), {{wire::kTcpAck, 1, 1}}}});
    EXPECT_EQ(conn->phase.load(), kPhaseHandshake);
    // The correct ACK still completes the handshake, so the one before it did no harm to the flow.
    play(rig, isn, {{20, ack(1, conn->iss), {}}});
    EXPECT_EQ(rig.stack->listener->size(), 1u);
  }
}

TEST(EngineOpen, RepeatedAndNewSyns) {
  constexpr std::uint32_t isn = 1000;
  // A retransmitted SYN gets the identical stored SYN-ACK.
  {
    EngineRig rig;
    rig.feed(tcp_frame(TcpSpec{.seq = isn}));
    const auto first = rig.drain();
    // 100 ms is well before the 500 ms retransmission and no pass runs, so the second frame is the
    // answer to the repeated SYN and not the work of the timer.
    rig.clock = 100 * kMsNs;
    rig.feed(tcp_frame(TcpSpec{.seq = isn}));
    const auto second = rig.drain();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0], second[0]);
  }
  // A new sequence number while SYN-RECEIVED replaces the flow.
  {
    EngineRig rig;
    rig.feed(tcp_frame(TcpSpec{.seq = isn}));
    // The old flow is kept alive here, so the new one cannot be placed at the same address and the
    // pointer comparison below means something.
    auto old = rig.engine().find_flow(FlowKey{6, kPeer4, kVirtual4});
    rig.feed(tcp_frame(TcpSpec{.seq = isn + 50'000}));
    auto now = rig.engine().find_flow(FlowKey{6, kPeer4, kVirtual4});
    ASSERT_TRUE(now);
    EXPECT_NE(old, now);
    EXPECT_EQ(now->irs, isn + 50'000);
    EXPECT_EQ(conn_error_text(old->reason()), "connection replaced by new SYN");
    // One SYN-ACK for each SYN; a reset for the replaced flow would make a third segment.
    EXPECT_EQ(rig.drain_tcp().size(), 2u);
  }
  // The same SYN for an established flow only draws an ACK of that flow.
  {
    EngineRig rig;
    rig.feed(tcp_frame(TcpSpec{.seq = isn}));
    auto conn = rig.engine().find_flow(FlowKey{6, kPeer4, kVirtual4});
    rig.feed(tcp_frame(TcpSpec{.seq = isn + 1, .ack = conn->iss + 1, .flags = wire::kTcpAck}));
    rig.drain();
    // The sequence here is 10999, unlike the flow's own SYN, and the ACK expected below still
    // names isn + 1: the SYN neither replaces an established flow nor moves its receive position.
    rig.feed(tcp_frame(TcpSpec{.seq = isn + 9'999}));
    rig.at(1);
    const auto out = rig.drain_tcp();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tcp.header.flags, wire::kTcpAck);
    EXPECT_EQ(out[0].tcp.header.sequence, conn->iss + 1);
    EXPECT_EQ(out[0].tcp.header.acknowledgement, isn + 1);
    EXPECT_EQ(rig.engine().find_flow(FlowKey{6, kPeer4, kVirtual4}), conn);
  }
}

// With no handshake ACK the SYN-ACK leaves at 0, 0.5, 1.5, 3.5 and 7.5 s;
// the flow fails at 15.5 s and then answers its SYN with a reset for 1 s.
TEST(EngineOpen, SynAckRetransmissionSchedule) {
  EngineRig rig;
  constexpr std::uint32_t isn = 1000;
  // Relative sequence 0 in every copy means that each retransmission repeats the ISS of the first
  // SYN-ACK.
  const Expect synack{wire::kTcpSyn | wire::kTcpAck, 0, 1};
  // The waits double, 0.5, 1, 2, 4 and 8 s, and their sums are the deadlines 0.5, 1.5, 3.5, 7.5
  // and 15.5 s. A step 1 ms before each one shows that nothing leaves early.
  play(rig, isn,
       {
           {0, TcpSpec{.seq = isn}, {synack}},
           {499, std::nullopt, {}},
           {500, std::nullopt, {synack}},
           {1'499, std::nullopt, {}},
           {1'500, std::nullopt, {synack}},
           {3'499, std::nullopt, {}},
           {3'500, std::nullopt, {synack}},
           {7'499, std::nullopt, {}},
           {7'500, std::nullopt, {synack}},
           {15'499, std::nullopt, {}},
       });
  auto conn = rig.engine().find_flow(FlowKey{6, kPeer4, kVirtual4});
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->phase.load(), kPhaseHandshake);
  rig.at(15'500);
  // The flow fails silently: the timeout itself sends no reset, and the peer gets one when it
  // speaks again.
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(conn->phase.load(), kPhaseDying);
  EXPECT_EQ(conn_error_text(conn->reason()), "handshake timeout");
  rig.feed(tcp_frame(TcpSpec{.seq = isn}));
  const auto late = rig.drain_tcp();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].tcp.header.flags, wire::kTcpRst | wire::kTcpAck);
  // One second after the failure at 15.5 s the dead flow leaves the table too.
  rig.at(16'500);
  EXPECT_EQ(rig.engine().flow_count(), 0u);
}

// ISNs come from a keyed hash: two flows that differ only in a port get
// unrelated ISNs, and the ISN is not the unkeyed hash's.
TEST(EngineOpen, InitialSequenceNumbersAreKeyed) {
  // SipHash's published 2-4 vector (key 00..0f, message 00..0e) checks the
  // rounds the 1-3 variant shares.
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  // Fifteen bytes leave a last block that is not full, and the empty message below has no full
  // block at all, so both vectors go through the padding.
  std::vector<std::uint8_t> msg(15);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(siphash(2, 4, key, msg), 0xa129ca6149be45e5ull);
  EXPECT_EQ(siphash(2, 4, key, {}), 0x726fdb47dd0e0e31ull);

  const auto epoch = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  std::set<std::uint32_t> seen;
  for (std::uint16_t port = 40000; port < 40016; ++port) {
    // Epoch and time are the same for all sixteen calls, so the port is the one input that can
    // make the values differ.
    seen.insert(initial_sequence(FlowKey{6, SocketAddr(kPeer4.ip(), port), kVirtual4}, epoch, 0));
  }
  EXPECT_EQ(seen.size(), 16u) << "ports take part in the hash";
  // With an all-zero key the same input would give the same value in every
  // process; the real key is drawn at start, so the value differs from it.
  const FlowKey k{6, kPeer4, kVirtual4};
  // One protocol byte, two endpoints of 1 + 16 + 2 bytes (family, address, port) and 12 bytes for
  // the epoch: 1 + 38 + 12 = 51. The layout has to follow what initial_sequence hashes, or the
  // comparison below says nothing.
  std::array<std::uint8_t, 51> in{};
  std::size_t n = 0;
  in[n++] = 6;
  for (const SocketAddr* a : {&kPeer4, &kVirtual4}) {
    in[n++] = 4;
    std::memcpy(in.data() + n, a->ip().bytes().data(), 16);
    n += 16;
    // Ports go in high byte first, while the epoch's seconds further down go in low byte first.
    in[n++] = static_cast<std::uint8_t>(a->port() >> 8);
    in[n++] = static_cast<std::uint8_t>(a->port());
  }
  in[n++] = 0xe8;  // 1000 s, little-endian
  in[n++] = 0x03;
  // The remaining ten bytes of the epoch are zero already, so the count just moves past them, from
  // 41 to 51.
  n += 6 + 4;
  const auto unkeyed = static_cast<std::uint32_t>(siphash(1, 3, std::array<std::uint8_t, 16>{}, std::span(in.data(), n)));
  EXPECT_NE(initial_sequence(k, epoch, 0), unkeyed);
  // Time moves the ISN by now / 4096.
  EXPECT_EQ(initial_sequence(k, epoch, 4096 * 10) - initial_sequence(k, epoch, 0), 10u);
}

TEST(EngineOpen, ResetAtTheExpectedSequenceEndsTheHandshake) {
  EngineRig rig;
  rig.feed(tcp_frame(TcpSpec{.seq = 1000}));
  auto conn = rig.engine().find_flow(FlowKey{6, kPeer4, kVirtual4});
  // The next expected sequence is 1001. A reset at 5000 leaves the handshake alone, while the one
  // at 1001 below ends it.
  rig.feed(tcp_frame(TcpSpec{.seq = 5'000, .flags = wire::kTcpRst}));
  EXPECT_EQ(conn->phase.load(), kPhaseHandshake) << "an out-of-window reset is ignored";
  rig.feed(tcp_frame(TcpSpec{.seq = 1001, .flags = wire::kTcpRst}));
  EXPECT_EQ(conn->phase.load(), kPhaseDying);
  // The flow is gone from the table as soon as the reset has been fed, without a service pass.
  EXPECT_EQ(rig.engine().flow_count(), 0u);
}

// ---- control queue, exit and cross-thread posting ---------------------------------------------------

TEST(EngineControl, SameKindTwiceQueuesOnceAndExitedEnginesReleaseAtOnce) {
  EngineRig rig;
  // This Conn belongs to no flow in the engine's table, so the counts below depend on the control
  // queue alone.
  auto conn = std::make_shared<Conn>();
  auto& shared = *rig.stack->shared;
  EXPECT_TRUE(shared.post_once(conn, ControlKind::WindowUpdate));
  // False means that a message of this kind is already waiting for this Conn. The pass that takes
  // the message clears its pending bit, after which the kind can be posted again.
  EXPECT_FALSE(shared.post_once(conn, ControlKind::WindowUpdate));
  EXPECT_TRUE(shared.post_once(conn, ControlKind::CloseRequest));
  EXPECT_EQ(shared.queued_messages(), 2u);
  rig.at(1);
  EXPECT_EQ(shared.queued_messages(), 0u);
  EXPECT_EQ(conn->pending.load(), 0u);
  shared.request_exit();
  // The request takes effect in a pass; the state becomes kExited here.
  rig.at(2);
  EXPECT_EQ(shared.state(), kExited);
  // After the exit a post still reports true, but the message is released on the spot, so neither
  // the queue nor the pending bit keeps a trace of it.
  EXPECT_TRUE(shared.post_once(conn, ControlKind::WindowUpdate));
  EXPECT_EQ(shared.queued_messages(), 0u);
  EXPECT_EQ(conn->pending.load(), 0u);
  // One reference is the test's own; a message still held somewhere would make it two.
  EXPECT_EQ(conn.use_count(), 1) << "the message's reference was released";
}

TEST(EngineControl, AbortSendsAResetAndExitResetsEveryOpenFlow) {
  EngineRig rig;
  for (std::uint16_t port = 1; port <= 3; ++port) {
    const SocketAddr src(kPeer4.ip(), port);
    rig.feed(tcp_frame(TcpSpec{.src = src, .seq = 100}));
    auto c = rig.engine().find_flow(FlowKey{6, src, kVirtual4});
    rig.feed(tcp_frame(TcpSpec{.src = src, .seq = 101, .ack = c->iss + 1, .flags = wire::kTcpAck}));
  }
  // Removes the three SYN-ACKs, so that the counts below cover resets alone.
  rig.drain();
  auto first = rig.stack->listener->try_pop();
  ASSERT_TRUE(first);
  // The mode is stored before the post, because the engine may act on the request as soon as it is
  // queued.
  first->close_mode.store(static_cast<std::uint32_t>(CloseMode::Abort));
  rig.stack->shared->post_once(first, ControlKind::CloseRequest);
  rig.at(1);
  auto out = rig.drain_tcp();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.header.flags, wire::kTcpRst | wire::kTcpAck);
  EXPECT_EQ(out[0].tcp.header.sequence, first->iss + 1);
  EXPECT_EQ(out[0].parsed.destination.port(), first->source.port());
  rig.stack->shared->request_exit();
  rig.at(2);
  out = rig.drain_tcp();
  // Three flows were opened and one was aborted above, which must not be reset a second time.
  EXPECT_EQ(out.size(), 2u) << "one reset per open flow";
  for (const auto& s : out) EXPECT_EQ(s.tcp.header.flags, wire::kTcpRst | wire::kTcpAck);
  EXPECT_TRUE(rig.stack->listener->closed());
  // The two flows nobody popped are dropped from the accept queue when it closes, so no caller
  // receives a flow that has already been reset.
  EXPECT_EQ(rig.stack->listener->size(), 0u);
  EXPECT_TRUE(rig.stack->shared->exit_requested());
}

// Exit: one reset per open flow, then the pools line, and the direct
// egress line only where a direct writer is installed; the dying count is
// what the final reap could not release.
TEST(EngineControl, ExitLogsThePoolsAndWithADirectWriterTheDirectEgress) {
  class Taker final : public DirectWriter {
   public:
    Result<std::size_t, std::error_code> try_send_batch(std::span<const std::span<const std::uint8_t>> f) override {
      // Claiming every frame as sent leaves nothing to spill, which is what the zero spills and
      // errors below rely on.
      return f.size();
    }
    bool supports_gather_batch() const override { return false; }
  };
  for (const bool direct : {false, true}) {
    test_support::LogCapture logs;
    {
      // The rig lives in an inner block, so its destruction is over before the log is read, and a
      // second pools line written on the way out would fail the count.
      EngineRig rig;
      Flow a = establish(rig);
      Flow b = establish(rig, false, 5000, SocketAddr(kPeer4.ip(), 40001));
      // Installed after both handshakes: establish() reads the SYN-ACK from the egress channel,
      // and the frame count below should hold the two resets and nothing else.
      if (direct) ASSERT_TRUE(rig.stack->shared->egress().set_direct_writer(std::make_shared<Taker>()));
      rig.stack->shared->request_exit();
      rig.at(1);
      EXPECT_EQ(rig.stack->shared->state(), kExited);
    }
    const auto pools = logs.with_message("quarn-netstack: engine exit pools");
    ASSERT_EQ(pools.size(), 1u) << direct;
    EXPECT_EQ(pools[0].level, log::Level::Info);
    EXPECT_EQ(pools[0].field_order,
              (std::vector<std::string>{"engine", "flows", "dying", "slabs_free", "slabs_in_use", "descriptors_free",
                                        "egress_cached", "egress_cached_bytes"}));
    EXPECT_EQ(pools[0].fields.at("engine"), "main");
    EXPECT_EQ(pools[0].fields.at("flows"), "0");
    // `a` and `b` still hold their Conns during the exit, and that must not keep the flows counted
    // as dying.
    EXPECT_EQ(pools[0].fields.at("dying"), "0") << "both flows were released";
    const auto egress = logs.with_message("quarn-netstack: direct egress exit");
    if (!direct) {
      EXPECT_TRUE(egress.empty());
      continue;
    }
    ASSERT_EQ(egress.size(), 1u);
    EXPECT_EQ(egress[0].field_order, (std::vector<std::string>{"flushes", "frames", "spills", "errors"}));
    // The two resets, in one batch.
    EXPECT_EQ(egress[0].fields.at("flushes"), "1");
    EXPECT_EQ(egress[0].fields.at("frames"), "2");
    EXPECT_EQ(egress[0].fields.at("spills"), "0");
    EXPECT_EQ(egress[0].fields.at("errors"), "0");
  }
}

// The flow and no-flow lines name the thread the engine runs on.
TEST(EngineInput, TheAcceptedAndNoFlowLinesNameTheEngineThread) {
  test_support::LogCapture logs;
  EngineRig rig;
  // The name is set before the first frame so that both lines can carry it. It has 14 characters,
  // and Linux allows a thread name 15.
  std::thread engine([&rig] {
    ::pthread_setname_np(::pthread_self(), "quarn-engine-7");
    rig.feed(tcp_frame(TcpSpec{.seq = 100}));
    rig.feed(tcp_frame(TcpSpec{.src = SocketAddr(kPeer4.ip(), 40009), .seq = 5, .ack = 7, .flags = wire::kTcpAck}));
  });
  // The join orders the engine's work before the reads below, so the rig and the captured log are
  // never used by two threads at once.
  engine.join();
  const auto accepted = logs.with_message("quarn-netstack: flow accepted");
  // No ACK was sent, so the line is written when the SYN is taken and not when the handshake
  // completes.
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].field_order, (std::vector<std::string>{"source", "destination", "engine"}));
  EXPECT_EQ(accepted[0].fields.at("source"), kPeer4.to_string());
  EXPECT_EQ(accepted[0].fields.at("engine"), "quarn-engine-7");
  const auto reset = logs.with_message("quarn-netstack: reset sent for a segment matching no flow");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].field_order,
            (std::vector<std::string>{"source", "destination", "flags", "payload", "total", "engine"}));
  EXPECT_EQ(reset[0].fields.at("engine"), "quarn-engine-7");
  EXPECT_EQ(reset[0].fields.at("total"), "1");
}

// Posts from other threads while a driver loop serves the engine: every
// post is served, none waits for a deadline (the loop sleeps without one).
TEST(EngineControl, PostsFromOtherThreadsWakeTheIdleDriver) {
  // The engine wakes its driver once more when the rig goes, so what the
  // waker touches is declared first and outlives it.
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  EngineRig rig;
  auto& shared = *rig.stack->shared;
  shared.set_clock({});  // real time
  std::atomic<std::uint64_t> passes{0};
  // The flag is set under the mutex, so a wake that comes while the driver is still in a pass is
  // remembered and the wait after that pass returns at once.
  shared.set_park_waker([&] {
    std::lock_guard g(m);
    woken = true;
    cv.notify_one();
  });
  constexpr int kThreads = 2;
  constexpr int kPosts = 2000;
  std::vector<std::shared_ptr<Conn>> conns;
  // Each poster has a Conn of its own. The pending bits belong to a Conn, so the two threads do
  // not block each other's posts.
  for (int i = 0; i < kThreads; ++i) conns.push_back(std::make_shared<Conn>());
  std::thread driver([&] {
    while (!stop.load()) {
      rig.stack->ingress.service();
      passes.fetch_add(1);
      std::unique_lock lk(m);
      // The wait has no timeout, so a lost wake would leave the posters spinning. A wake during a
      // pass costs at most one extra pass.
      cv.wait(lk, [&] { return woken || stop.load(); });
      woken = false;
    }
  });
  std::vector<std::thread> posters;
  std::atomic<int> posted{0};
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        // Each post waits until the previous message of its kind was taken.
        while (!shared.post_once(conns[t], ControlKind::WindowUpdate)) std::this_thread::yield();
        posted.fetch_add(1);
      }
    });
  }
  for (auto& p : posters) p.join();
  // The last posts are served without any further outside wake.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A pending bit clears when the engine takes the message, so zero for both means that the last
  // posts were served. The 20 s limit turns a lost wake into a failed check instead of an endless
  // loop.
  while ((conns[0]->pending.load() | conns[1]->pending.load()) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(conns[0]->pending.load() | conns[1]->pending.load(), 0u);
  EXPECT_EQ(posted.load(), kThreads * kPosts);
  {
    // Setting `stop` under the mutex keeps it from falling between the driver's check and its
    // sleep, where the notification would be missed and the join would hang.
    std::lock_guard g(m);
    stop = true;
    cv.notify_one();
  }
  driver.join();
  EXPECT_GT(passes.load(), 1u);
}

// A listener waiting on the accept queue is woken by the push, and by the
// close when the engine exits; a pop after either sees the outcome.
TEST(EngineControl, AcceptQueueWakesItsWaiterOnPushAndClose) {
  AcceptQueue q;
  std::atomic<int> wakes{0};
  const Waker w = Waker::from_function([&] { wakes.fetch_add(1); });
  // A pop that finds nothing leaves the waker behind, and the push below uses it.
  EXPECT_FALSE(q.try_pop(w));
  std::thread pusher([&] { q.push(std::make_shared<Conn>()); });
  pusher.join();
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(q.try_pop(w));
  // The push used up the first registration. This empty pop registers the waker again, without
  // which the close would have nobody to wake.
  EXPECT_FALSE(q.try_pop(w));
  std::thread closer([&] { q.close(); });
  closer.join();
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_TRUE(q.closed());
}

// ---- UDP ingress ---------------------------------------------------------------------------------

TEST(EngineUdp, DatagramsReachTheQueueUntilItIsFull) {
  // The second argument is the capacity of the UDP queue. Five datagrams against two places leave
  // 5 - 2 = 3 dropped, and nothing reads the queue in between.
  EngineRig rig(1500, 2);
  const SocketAddr dst(kVirtual4.ip(), 5353);
  for (int i = 0; i < 5; ++i) {
    rig.feed(ip_frame(kPeer4, dst, wire::kProtoUdp, udp_datagram(kPeer4, dst, {1, 2, 3})));
  }
  EXPECT_EQ(rig.stack->udp->dropped(), 3u);
  std::optional<Datagram> d;
  ASSERT_EQ(rig.stack->udp_rx.try_recv(d), TryRecv::Got);
  EXPECT_EQ(d->source, kPeer4);
  EXPECT_EQ(d->destination, dst);
  // The queue carries the payload without its UDP header; the ports from that header reach the
  // reader in source and destination.
  EXPECT_EQ(std::vector<std::uint8_t>(d->payload.bytes().begin(), d->payload.bytes().end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace quarn::netstack::test
