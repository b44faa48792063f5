// Connection requests under a flood of SYNs from spoofed sources (their
// SYN-ACKs go nowhere, no ACK ever comes back): the flows that completed
// their handshake stay, the flood takes a bounded share of the table, and a
// real client's retried SYN still opens its flow.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "netstack/engine.h"
#include "netstack/stream.h"
#include "netstack/wire.h"
#include "tests/netstack/engine_harness.h"
#include "tests/support/log_capture.h"

namespace quarn::netstack::test {
namespace {

using wire::kTcpAck;
using wire::kTcpPsh;
using wire::kTcpRst;
using wire::kTcpSyn;

// What hping3 --rand-source -S sends: no options, any source.
TcpSpec spoofed_syn(std::mt19937& rng) {
  TcpSpec s;
  s.src = SocketAddr(IpAddr::v4(10, static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                static_cast<std::uint8_t>(1 + rng() % 254)),
                     static_cast<std::uint16_t>(1024 + rng() % 60'000));
  s.seq = static_cast<std::uint32_t>(rng());
  s.window = 512;
  return s;
}

// `n` spoofed SYNs, 256 to a millisecond of engine time, with a service
// pass after each millisecond and the output thrown away; afterwards the
// table must still hold no more than its capacity.
void flood(EngineRig& rig, std::mt19937& rng, int n) {
  for (int i = 0; i < n; ++i) {
    rig.feed(tcp_frame(spoofed_syn(rng)));
    if (i % 256 == 255) {
      rig.at(rig.clock / kMsNs + 1);
      rig.drain();
    }
  }
  rig.at(rig.clock / kMsNs + 1);
  rig.drain();
  EXPECT_LE(rig.engine().flow_count(), rig.engine().flow_capacity());
}

// The SYN-ACK among `out` that goes to `client`.
std::optional<OutSegment> syn_ack_to(const std::vector<OutSegment>& out, const SocketAddr& client) {
  for (const auto& s : out) {
    if (s.parsed.destination == client && s.tcp.header.flags == (kTcpSyn | kTcpAck)) return s;
  }
  return std::nullopt;
}

std::shared_ptr<Conn> accepted_from(EngineRig& rig, const SocketAddr& client) {
  while (auto c = rig.stack->listener->try_pop()) {
    if (c->source == client) return c;
  }
  return nullptr;
}

TEST(EngineSynFlood, SpoofedSynsNeverEvictAnEstablishedFlowAndARetriedSynGetsThrough) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t established;
    // The client's first SYN comes before the flood (it then waits in the
    // table through the flood) rather than in it.
    bool client_first;
    // One established flow is reset by its peer before the client retries
    // (with every place taken by established flows, that is the only way in).
    bool one_closes;
  };
  const Case cases[] = {
      {"room for the flood", 64, 8, false, false},
      {"the client's handshake waits through the flood", 64, 8, true, false},
      {"two places left", 64, 62, false, false},
      {"every place taken until one flow closes", 64, 64, false, true},
  };
  // Each case on its own: an assertion that fails ends only its case.
  auto run = [](const Case& c) {
    EngineRig rig;
    rig.engine().set_flow_capacity(c.capacity);
    std::mt19937 rng(72);
    std::vector<Flow> flows;
    for (std::size_t i = 0; i < c.established; ++i) {
      flows.push_back(establish(rig, false, 1000, SocketAddr(kPeer4.ip(), static_cast<std::uint16_t>(20'000 + i))));
    }
    const SocketAddr client(kPeer4.ip(), 50'000);
    const std::uint32_t isn = 7'000'000;
    TcpSpec syn{.src = client, .seq = isn, .options = syn_options(true)};
    // The first SYN's answer is lost; the client retries after the flood
    // went on for a while, as a kernel retries after a second.
    if (c.client_first) {
      rig.feed(tcp_frame(syn));
      rig.drain();
    }
    flood(rig, rng, 4 * static_cast<int>(c.capacity));
    if (!c.client_first) {
      rig.feed(tcp_frame(syn));
      rig.drain();
      flood(rig, rng, 4 * static_cast<int>(c.capacity));
    }
    if (c.one_closes) {
      const Flow& gone = flows.back();
      rig.feed(tcp_frame(gone.seg(1, 1, kTcpRst)));
      rig.at(rig.clock / kMsNs + 1);
      rig.drain();
      flows.pop_back();
    }
    rig.feed(tcp_frame(syn));
    const auto answer = syn_ack_to(rig.drain_tcp(), client);
    ASSERT_TRUE(answer) << "the retried SYN got no SYN-ACK";
    ASSERT_TRUE(answer->tcp.options.timestamp);
    // The flood goes on between the SYN-ACK and the client's ACK.
    flood(rig, rng, 4 * static_cast<int>(c.capacity));
    TcpSpec ack{.src = client,
                .seq = isn + 1,
                .ack = answer->tcp.header.sequence + 1,
                .flags = kTcpAck | kTcpPsh,
                .window = 502,
                .options = ts_option(1001, answer->tcp.options.timestamp->first),
                .payload = {'h', 'e', 'l', 'l', 'o'}};
    rig.feed(tcp_frame(ack));
    rig.at(rig.clock / kMsNs + 1);
    for (const auto& s : rig.drain_tcp()) {
      if (s.parsed.destination == client) EXPECT_FALSE(s.tcp.header.flags & kTcpRst) << "the client was reset";
    }
    flood(rig, rng, 4 * static_cast<int>(c.capacity));

    auto conn = accepted_from(rig, client);
    ASSERT_TRUE(conn) << "the client's flow was not accepted";
    EXPECT_EQ(conn->tcp_state, kEstablished);
    // What its SYN offered holds, whichever way the flow was opened.
    EXPECT_TRUE(conn->timestamps);
    EXPECT_TRUE(conn->sack_permitted);
    EXPECT_EQ(conn->snd_wscale, 7);
    EXPECT_EQ(conn->mss, 1448);
    TcpStream stream(conn);
    std::vector<std::uint8_t> buf(16);
    auto r = stream.poll_read(kNoWake, buf);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r)), "hello");
    for (const Flow& f : flows) {
      EXPECT_EQ(rig.engine().find_flow(FlowKey{6, f.peer, f.local}), f.conn) << f.peer.to_string();
      EXPECT_EQ(f.conn->phase.load(), kPhaseAccepted) << f.peer.to_string();
      EXPECT_EQ(f.conn->tcp_state, kEstablished) << f.peer.to_string();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A flood over three seconds of engine time: into a table with room it
// holds a quarter of the table at most and is answered with cookies beyond
// that; into a table full of established flows it is dropped. Either way
// it writes about one warning a second, and the half-open flows it left
// time out with their handshakes.
TEST(EngineSynFlood, TheFloodsShareIsBoundedAndItsWarningsComeOnceASecond) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t established;
    const char* warning;
    bool answered;  // every SYN draws a SYN-ACK
  };
  const Case cases[] = {
      {"room in the table", 64, 0, "quarn-netstack: half-open flows at their bound; answering connection requests", true},
      {"every place taken", 8, 8, "quarn-netstack: dropped connection requests (flow table full of established flows)",
       false},
  };
  constexpr int kSyns = 20'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig.engine().set_flow_capacity(c.capacity);
    for (std::size_t i = 0; i < c.established; ++i) {
      establish(rig, false, 1000, SocketAddr(kPeer4.ip(), static_cast<std::uint16_t>(20'000 + i)));
    }
    test_support::LogCapture log;
    std::mt19937 rng(7);
    std::size_t syn_acks = 0;
    std::size_t most_half_open = 0;
    const std::int64_t start_ms = rig.clock / kMsNs;
    for (int i = 0; i < kSyns; ++i) {
      rig.feed(tcp_frame(spoofed_syn(rng)));
      if (i % 256 == 255 || i == kSyns - 1) {
        rig.at(rig.clock / kMsNs + 40);
        for (const auto& s : rig.drain_tcp()) syn_acks += s.tcp.header.flags == (kTcpSyn | kTcpAck) ? 1 : 0;
        most_half_open = std::max(most_half_open, rig.engine().half_open_count());
        ASSERT_LE(rig.engine().flow_count(), c.capacity);
      }
    }
    const std::int64_t seconds = (rig.clock / kMsNs - start_ms) / 1000 + 1;
    EXPECT_LE(most_half_open, rig.engine().half_open_limit());
    if (c.answered) {
      EXPECT_EQ(most_half_open, rig.engine().half_open_limit());
      EXPECT_EQ(rig.engine().syn_cookies_sent(), kSyns - rig.engine().half_open_limit());
      EXPECT_GE(syn_acks, static_cast<std::size_t>(kSyns));
    } else {
      EXPECT_EQ(syn_acks, 0u);
      EXPECT_EQ(rig.engine().syn_cookies_sent(), 0u);
    }
    const auto lines = log.starting_with(c.warning);
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds));
    std::size_t warnings = 0;
    std::string listed;
    for (const auto& e : log.starting_with("quarn-netstack")) {
      // (The established flows nobody reads are reported once each.)
      if (e.level < log::Level::Warn || e.message == "quarn-netstack: stalled flow") continue;
      ++warnings;
      listed += e.message + "\n";
    }
    EXPECT_LE(warnings, static_cast<std::size_t>(seconds)) << listed;
    // The handshakes the flood left time out (15.5 s), and their records go.
    const std::int64_t flood_end = rig.clock / kMsNs;
    for (std::int64_t t = 0; t <= 17'000; t += 250) rig.at(flood_end + t);
    EXPECT_EQ(rig.engine().half_open_count(), 0u);
    EXPECT_EQ(rig.engine().flow_count(), c.established);
  }
}

// The ACK of a cookie opens the flow the cookie was made for, within two
// time slots of 64 s; any other ACK of no flow is reset as before.
TEST(EngineSynFlood, ACookieOpensOnlyTheFlowItWasMadeFor) {
  struct Case {
    const char* name;
    std::uint32_t ack_delta;
    std::uint32_t seq_delta;
    std::uint32_t tsecr_xor;  // the echoed TSval carries the cookie's options
    std::int64_t later_ms;
    bool opens;
  };
  const Case cases[] = {
      {"the cookie's own ACK", 0, 0, 0, 0, true},
      {"in the next time slot", 0, 0, 0, 65'000, true},
      {"two time slots later", 0, 0, 0, 129'000, false},
      {"acknowledgement one beyond", 1, 0, 0, 0, false},
      {"sequence one beyond", 0, 1, 0, 0, false},
      {"options changed in the echo", 0, 0, 0x10, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig.engine().set_half_open_limit(0);
    const std::uint32_t isn = 5000;
    rig.feed(tcp_frame(TcpSpec{.seq = isn, .options = syn_options(true)}));
    const auto out = rig.drain_tcp();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].tcp.options.timestamp);
    EXPECT_EQ(rig.engine().flow_count(), 0u) << "a cookie keeps no state";
    rig.clock += c.later_ms * kMsNs;
    TcpSpec ack{.seq = isn + 1 + c.seq_delta,
                .ack = out[0].tcp.header.sequence + 1 + c.ack_delta,
                .flags = kTcpAck,
                .options = ts_option(1001, out[0].tcp.options.timestamp->first ^ c.tsecr_xor)};
    rig.feed(tcp_frame(ack));
    const auto answer = rig.drain_tcp();
    if (c.opens) {
      EXPECT_TRUE(answer.empty());
      auto conn = rig.stack->listener->try_pop();
      ASSERT_TRUE(conn);
      EXPECT_EQ(conn->tcp_state, kEstablished);
      EXPECT_EQ(conn->iss, out[0].tcp.header.sequence);
      EXPECT_EQ(rig.engine().flow_count(), 1u);
    } else {
      ASSERT_EQ(answer.size(), 1u);
      EXPECT_EQ(answer[0].tcp.header.flags, kTcpRst);
      EXPECT_EQ(rig.engine().flow_count(), 0u);
      EXPECT_EQ(rig.stack->listener->size(), 0u);
    }
  }
}

// A cookie's SYN-ACK offers what the ACK can bring back: with timestamps
// the SYN's window scaling and SACK (in the TSval's low bits), without them
// only the MSS, rounded down to one of eight values.
TEST(EngineSynFlood, CookieFlowsKeepWhatTheirSynOffered) {
  struct Case {
    const char* name;
    bool v6;
    std::vector<std::uint8_t> options;
    std::uint16_t mss;
    bool timestamps;
    bool sack;
    std::uint8_t wscale;
  };
  const Case cases[] = {
      {"timestamps, SACK and window scale", false, syn_options(true), 1448, true, true, 7},
      {"no timestamps: only the MSS", false, syn_options(false), 1460, false, false, 0},
      {"an MSS between two values", false, {2, 4, 0x03, 0xe8}, 536, false, false, 0},
      {"ipv6", true, syn_options(true), 1428, true, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig.engine().set_half_open_limit(0);
    rig.at(5'000);
    const SocketAddr peer = c.v6 ? kPeer6 : kPeer4;
    const SocketAddr local = c.v6 ? kVirtual6 : kVirtual4;
    rig.feed(tcp_frame(TcpSpec{.src = peer, .dst = local, .seq = 100, .options = c.options}));
    const auto out = rig.drain_tcp();
    ASSERT_EQ(out.size(), 1u);
    const auto& o = out[0].tcp.options;
    EXPECT_TRUE(o.mss.has_value());
    EXPECT_EQ(o.timestamp.has_value(), c.timestamps);
    EXPECT_EQ(o.sack_permitted, c.sack);
    EXPECT_EQ(o.window_scale.has_value(), c.wscale != 0);
    if (o.timestamp) {
      // Never ahead of the engine's clock, so the flow's later TSvals only grow.
      const auto clock = static_cast<std::uint32_t>(static_cast<std::uint64_t>(rig.clock) >> 20);
      EXPECT_LE(o.timestamp->first, clock);
      EXPECT_GT(o.timestamp->first, clock - 64);
    }
    TcpSpec ack{.src = peer,
                .dst = local,
                .seq = 101,
                .ack = out[0].tcp.header.sequence + 1,
                .flags = kTcpAck | kTcpPsh,
                .payload = {'o', 'k'}};
    if (o.timestamp) ack.options = ts_option(1001, o.timestamp->first);
    rig.feed(tcp_frame(ack));
    rig.at(5'001);
    auto conn = rig.stack->listener->try_pop();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->mss, c.mss);
    EXPECT_EQ(conn->timestamps, c.timestamps);
    EXPECT_EQ(conn->sack_permitted, c.sack);
    EXPECT_EQ(conn->snd_wscale, c.wscale);
    EXPECT_EQ(conn->rcv_wscale, c.wscale);
    EXPECT_EQ(out[0].tcp.header.window, std::min<std::uint64_t>(conn->rcv_wnd, 65'535));
    const auto acks = rig.drain_tcp();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().tcp.header.acknowledgement, 103u) << "the data on the handshake ACK";
  }
}

}  // namespace
}  // namespace quarn::netstack::test
