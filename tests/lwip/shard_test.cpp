// Crafted packets through each of the four shards: the catch-all input, the
// local endpoint a connection takes from the client's destination, multicast
// filtering, unverified checksums, MSS limits, the short TIME_WAIT, the
// partial checksum, the run-time knobs and the independence of the builds.

#include <gtest/gtest.h>

#include "tests/lwip/harness.h"

namespace quarn::lwip::test {
namespace {

// The parameter is a shard index from 0 to 3, so every TEST_P below runs once per build. The lab
// sits in an optional because it can be built only when GetParam() is known; lab() may be used
// between SetUp and TearDown and not outside them.
class ShardPackets : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    lab_.emplace(GetParam());
    // A fatal failure in SetUp makes gtest skip the test body, which is why the tests use lab()
    // without checking it again.
    ASSERT_TRUE(lab_->ok()) << lab_->error();
  }
  void TearDown() override { lab_.reset(); }
  ShardLab& lab() { return *lab_; }

  std::optional<ShardLab> lab_;
};

// Gives the TCP segment when exactly one packet was sent and it parses, so nullopt covers silence,
// a surplus packet and a malformed one alike. `parsed` is filled before the TCP header is read,
// and stays untouched when the count or the IP parse fails.
std::optional<wire::TcpSegment> only_segment(const std::vector<std::vector<std::uint8_t>>& out,
                                             std::optional<wire::ParsedPacket>* parsed = nullptr) {
  if (out.size() != 1) return std::nullopt;
  // Callers pass the temporary that sent() returns, so the bytes are copied to storage that
  // outlives the call. The next call on the same thread overwrites them: finish with one segment's
  // payload before asking for another.
  static thread_local std::vector<std::uint8_t> keep;
  keep = out[0];
  auto p = wire::parse_packet(keep);
  if (!p) return std::nullopt;
  if (parsed != nullptr) *parsed = p;
  return wire::read_tcp_segment(p->payload);
}

TEST_P(ShardPackets, ASynToAnyAddressIsAnsweredFromThatAddress) {
  lab().listen();
  struct Case {
    SocketAddr client;
    SocketAddr server;
  };
  const Case cases[] = {{addr("198.18.0.1:40000"), addr("203.0.113.7:443")},
                        {addr("[fdfe:dcba:9876::1]:40001"), addr("[2001:db8::7]:8443")}};
  for (const Case& c : cases) {
    lab().feed(tcp_packet({c.client, c.server}));
    std::optional<wire::ParsedPacket> parsed;
    const auto seg = only_segment(lab().sent(), &parsed);
    ASSERT_TRUE(seg) << c.server.to_string();
    EXPECT_EQ(seg->header.flags, wire::kTcpSyn | wire::kTcpAck);
    EXPECT_EQ(parsed->source, c.server);
    EXPECT_EQ(parsed->destination, c.client);
    // A SYN takes up one sequence number, so a client that starts at 1000 is acknowledged with
    // 1001, and its ACK below continues from there.
    EXPECT_EQ(seg->header.acknowledgement, 1001u);
    lab().feed(tcp_packet({c.client, c.server, 1001, seg->header.sequence + 1, wire::kTcpAck}));
  }
  ASSERT_EQ(lab().accepted.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lab().accepted[i].local, cases[i].server);
    EXPECT_EQ(lab().accepted[i].remote, cases[i].client);
  }
}

TEST_P(ShardPackets, EveryDatagramReachesTheFirstUdpBlockWithItsDestination) {
  lab().bind_udp();
  lab().feed(udp_packet(addr("198.18.0.1:5353"), addr("198.51.100.1:53"), 12));
  lab().feed(udp_packet(addr("[fdfe:dcba:9876::1]:5000"), addr("[2001:db8::53]:53"), 3));
  ASSERT_EQ(lab().datagrams.size(), 2u);
  EXPECT_EQ(lab().datagrams[0].source, addr("198.18.0.1:5353"));
  EXPECT_EQ(lab().datagrams[0].destination, addr("198.51.100.1:53"));
  EXPECT_EQ(lab().datagrams[0].length, 12u);
  EXPECT_EQ(lab().datagrams[1].destination, addr("[2001:db8::53]:53"));
}

TEST_P(ShardPackets, Ipv6MulticastOnlyToAllNodes) {
  lab().bind_udp();
  const SocketAddr src = addr("[fe80::1]:5000");
  lab().feed(udp_packet(src, addr("[ff02::2]:547"), 4));
  EXPECT_TRUE(lab().datagrams.empty()) << "all-routers is not ours";
  lab().feed(udp_packet(src, addr("[ff02::1]:547"), 4));
  ASSERT_EQ(lab().datagrams.size(), 1u);
  EXPECT_EQ(lab().datagrams[0].destination, addr("[ff02::1]:547"));
}

TEST_P(ShardPackets, ABadChecksumIsTakenAsGood) {
  lab().listen();
  Tcp syn{addr("198.18.0.1:40002"), addr("198.51.100.9:80")};
  // A dropped SYN would leave nothing in sent() and only_segment() would give nullopt, so the
  // SYN-ACK itself proves that the segment was accepted.
  syn.bad_checksum = true;
  lab().feed(tcp_packet(syn));
  const auto seg = only_segment(lab().sent());
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->header.flags, wire::kTcpSyn | wire::kTcpAck);
}

TEST_P(ShardPackets, ThePeersMssIsKeptWithinTheBuildsMss) {
  lab().listen();
  struct Case {
    std::optional<std::uint16_t> mss;
    u16_t expected;
  };
  // An offer of 0 or one above the limit becomes 15640, a smaller one such as 1200 is kept, and a
  // SYN without the option gets TCP's default of 536.
  const Case cases[] = {{0, 15640}, {20000, 15640}, {1200, 1200}, {std::nullopt, 536}};
  // A new client port for each case makes each handshake a separate connection, whose entry is
  // then accepted.back().
  std::uint16_t port = 41000;
  for (const Case& c : cases) {
    wire::TcpOptions o;
    o.mss = c.mss;
    ASSERT_TRUE(lab().handshake(addr(("198.18.0.1:" + std::to_string(port++)).c_str()), addr("203.0.113.7:443"), o));
    ASSERT_FALSE(lab().accepted.empty());
    EXPECT_EQ(lab().accepted.back().pcb->mss, c.expected) << (c.mss ? *c.mss : -1);
  }
}

TEST_P(ShardPackets, TimeWaitEndsAtTheNextSlowTick) {
  lab().listen();
  const SocketAddr client = addr("198.18.0.1:42000");
  const SocketAddr server = addr("203.0.113.7:443");
  const auto iss = lab().handshake(client, server);
  ASSERT_TRUE(iss);
  ASSERT_EQ(lab().accepted.size(), 1u);
  {
    // Raw lwIP calls on a shard are made under its lock. The guard has its own block so that it is
    // released before the test goes on to feed packets.
    auto g = lab().shard().lock(LockSite::Other);
    ASSERT_EQ(lab().vt().tcp_close(lab().accepted[0].pcb), ERR_OK);
  }
  lab().accepted[0].pcb = nullptr;  // lwIP's now
  const auto fin = only_segment(lab().sent());
  ASSERT_TRUE(fin);
  // No data was sent, so the FIN directly follows the SYN in sequence. The acknowledgement below
  // is therefore iss + 2, one for the SYN and one for the FIN.
  ASSERT_TRUE(fin->header.flags & wire::kTcpFin);
  // The client acknowledges the FIN and sends its own.
  lab().feed(tcp_packet({client, server, 1001, *iss + 2, wire::kTcpAck | wire::kTcpFin}));
  (void)lab().sent();
  const auto& sym = lab().symbols();
  // The connection has to be seen in TIME_WAIT first; otherwise the empty list after the tick
  // would prove nothing.
  ASSERT_EQ(list_length(*sym.tcp_tw_pcbs), 1u);
  {
    auto g = lab().shard().lock(LockSite::Timer);
    sym.tcp_slowtmr();
  }
  EXPECT_EQ(list_length(*sym.tcp_tw_pcbs), 0u);
  // The same pair opens a new connection at once.
  ASSERT_TRUE(lab().handshake(client, server));
  // The closed connection's entry is still in the list with a null pcb, so the new one makes two.
  EXPECT_EQ(lab().accepted.size(), 2u);
}

TEST_P(ShardPackets, APartialChecksumCarriesThePseudoHeaderSumOnly) {
  lab().listen();
  const SocketAddr client = addr("198.18.0.1:43000");
  const SocketAddr server = addr("203.0.113.7:443");
  const auto iss = lab().handshake(client, server);
  ASSERT_TRUE(iss);
  // Out of order within the window: answered at once by a pure ACK.
  auto dup_ack = [&] {
    // The client's next expected byte is 1001. Starting at 1101 leaves a gap of 100 bytes, so the
    // acknowledgement cannot advance and the same segment can be sent again for the second half of
    // the test.
    lab().feed(tcp_packet({client, server, 1001 + 100, *iss + 1, wire::kTcpAck, 65535, {}, std::vector<std::uint8_t>(10, 1)}));
    return lab().sent();
  };
  {
    auto g = lab().shard().lock(LockSite::Other);
    lab().vt().lwip_rs_set_tcp_tx_partial_checksum(1);
  }
  auto out = dup_ack();
  {
    // The flag is cleared before the first assertion, so a failing ASSERT cannot return with it
    // still set.
    auto g = lab().shard().lock(LockSite::Other);
    lab().vt().lwip_rs_set_tcp_tx_partial_checksum(0);
  }
  std::optional<wire::ParsedPacket> parsed;
  auto seg = only_segment(out, &parsed);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->header.flags, wire::kTcpAck);
  EXPECT_TRUE(seg->payload.empty());
  // The segment travels from server to client, hence the address order. The length is that of the
  // whole TCP segment, here the header alone.
  const auto pseudo = wire::fold(wire::pseudo_header_sum(server.ip(), client.ip(), wire::kProtoTcp,
                                                         static_cast<std::uint32_t>(parsed->payload.size())));
  EXPECT_EQ(seg->checksum, pseudo);
  // The field leaves out the TCP header's own bytes, so a full verification has to fail until
  // something completes the sum.
  EXPECT_FALSE(wire::transport_checksum_ok(parsed->payload, server.ip(), client.ip(), wire::kProtoTcp));
  // Cleared again, segments carry complete checksums.
  out = dup_ack();
  seg = only_segment(out, &parsed);
  ASSERT_TRUE(seg);
  EXPECT_TRUE(wire::transport_checksum_ok(parsed->payload, server.ip(), client.ip(), wire::kProtoTcp));
}

TEST_P(ShardPackets, TheRunTimeKnobsHoldTheirBounds) {
  struct Case {
    // A pointer to a member of the entry table, so one case list can be applied to whichever
    // shard's table vt() returns.
    err_t (*quarn_lwip_entries::*setter)(u32_t);
    u32_t value;
    err_t expected;
  };
  // Both ranges include their ends: 2920 to 4193120 for the window, 2921 to 747520 for the send
  // buffer. The order matters, since each knob's last accepted value is followed by a refused one
  // and the checks after the loop expect the accepted one to remain.
  const Case cases[] = {
      {&quarn_lwip_entries::tcp_set_wnd_runtime, 2919, ERR_VAL},
      {&quarn_lwip_entries::tcp_set_wnd_runtime, 2920, ERR_OK},
      {&quarn_lwip_entries::tcp_set_wnd_runtime, 4193120, ERR_OK},
      {&quarn_lwip_entries::tcp_set_wnd_runtime, 4193121, ERR_VAL},
      {&quarn_lwip_entries::tcp_set_snd_buf_runtime, 2920, ERR_VAL},
      {&quarn_lwip_entries::tcp_set_snd_buf_runtime, 2921, ERR_OK},
      {&quarn_lwip_entries::tcp_set_snd_buf_runtime, 747520, ERR_OK},
      {&quarn_lwip_entries::tcp_set_snd_buf_runtime, 747521, ERR_VAL},
  };
  auto g = lab().shard().lock(LockSite::Other);
  for (const Case& c : cases) EXPECT_EQ((lab().vt().*c.setter)(c.value), c.expected) << c.value;
  EXPECT_EQ(*lab().symbols().tcp_wnd_runtime, 4193120u) << "a refused value changes nothing";
  EXPECT_EQ(*lab().symbols().tcp_snd_buf_runtime, 747520u);
  // Puts back the window that the next test expects to find in the shards it does not change.
  EXPECT_EQ(lab().vt().tcp_set_wnd_runtime(747520), ERR_OK);
}

TEST_P(ShardPackets, AKnobOfOneShardLeavesTheOthers) {
  {
    auto g = lab().shard().lock(LockSite::Other);
    // 70000 is chosen above 65535, so that a connection with window scaling and one without it
    // show different limits.
    ASSERT_EQ(lab().vt().tcp_set_wnd_runtime(70000), ERR_OK);
  }
  for (std::size_t i = 0; i < kShardCount; ++i) {
    EXPECT_EQ(*build_symbols(i).tcp_wnd_runtime, i == GetParam() ? 70000u : 747520u) << "shard " << i;
  }
  // A connection of a peer without window scaling stays within 65535; with
  // scaling its window is the knob's value.
  lab().listen();
  ASSERT_TRUE(lab().handshake(addr("198.18.0.1:44000"), addr("203.0.113.7:443")));
  wire::TcpOptions scaled;
  scaled.window_scale = 7;
  ASSERT_TRUE(lab().handshake(addr("198.18.0.1:44001"), addr("203.0.113.7:443"), scaled));
  ASSERT_EQ(lab().accepted.size(), 2u);
  EXPECT_EQ(TCP_WND_MAX(lab().accepted[0].pcb), 65535u);
  EXPECT_EQ(lab().accepted[1].pcb->rcv_wnd, 70000u);
  {
    auto g = lab().shard().lock(LockSite::Other);
    // This serves the third connection below and also restores the value that the other shards'
    // runs of this test compare against.
    ASSERT_EQ(lab().vt().tcp_set_wnd_runtime(747520), ERR_OK);
  }
  // A changed knob reaches connections made from now on only.
  ASSERT_TRUE(lab().handshake(addr("198.18.0.1:44002"), addr("203.0.113.7:443"), scaled));
  ASSERT_EQ(lab().accepted.size(), 3u);
  // The limit is held per connection: accepted[1] keeps 70000 after the knob has moved to 747520.
  EXPECT_EQ(lab().accepted[1].pcb->rcv_wnd_max, 70000u);
  EXPECT_EQ(TCP_WND_MAX(lab().accepted[1].pcb), 70000u);
  EXPECT_EQ(lab().accepted[2].pcb->rcv_wnd_max, 747520u);
}

TEST_P(ShardPackets, NoShardSeesAnotherShardsConnections) {
  lab().listen();
  ASSERT_TRUE(lab().handshake(addr("198.18.0.1:45000"), addr("203.0.113.7:443")));
  ASSERT_EQ(lab().accepted.size(), 1u);
  for (std::size_t i = 0; i < kShardCount; ++i) {
    // Each build has its own list head. The accepted control block must be found by address in the
    // list of the shard under test and be absent from the other three.
    const struct tcp_pcb* pcbs = *build_symbols(i).tcp_active_pcbs;
    bool found = false;
    for (const struct tcp_pcb* p = pcbs; p != nullptr; p = p->next) found = found || p == lab().accepted[0].pcb;
    EXPECT_EQ(found, i == GetParam()) << "shard " << i;
  }
}

// The indices are spelled out here while the loops above run to kShardCount, so a change in the
// number of shards has to be made here too. The lambda gives test names ending in, for example,
// shard2.
INSTANTIATE_TEST_SUITE_P(Shards, ShardPackets, ::testing::Values(0, 1, 2, 3),
                         [](const auto& info) { return "shard" + std::to_string(info.param); });

}  // namespace
}  // namespace quarn::lwip::test
