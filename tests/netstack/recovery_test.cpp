// Loss recovery, probes and long timers of the engine's TCP as scripted
// conversations on an injected clock.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <span>

#include "netstack/stream.h"
#include "tests/netstack/engine_harness.h"
#include "tests/support/log_capture.h"

namespace quarn::netstack::test {
namespace {

using wire::kTcpAck;
using wire::kTcpFin;
using wire::kTcpPsh;
using wire::kTcpRst;

constexpr std::uint32_t kMss = 1460;
const Expect kData{kTcpPsh | kTcpAck};

// A flow with ten full segments in flight (the initial window), written at
// `at_ms`.
struct Loaded {
  EngineRig rig;
  Flow f;
  std::unique_ptr<TcpStream> s;
  explicit Loaded(std::size_t bytes = 10 * kMss, std::int64_t at_ms = 0) {
    f = establish(rig);
    s = std::make_unique<TcpStream>(f.conn);
    rig.at(at_ms);
    EXPECT_TRUE(s->poll_write(kNoWake, pattern(0, bytes)));
    rig.drain_tcp();
    rig.at(at_ms);  // the transmit path's requests (timer arming)
  }
  Conn& c() { return *f.conn; }
  // A peer segment carrying SACK blocks (relative to the engine's ISS).
  TcpSpec sack(std::uint32_t ack_rel, const Blocks& blocks) {
    TcpSpec s = f.seg(1, ack_rel, kTcpAck);
    s.options = sack_option(f.iss, blocks);
    return s;
  }
};

Expect data_at(std::uint32_t seq_rel, std::size_t len) { return Expect{kTcpPsh | kTcpAck, seq_rel, 1, len}; }

TEST(EngineRecovery, ThreeDuplicateAcksEnterRecoveryThenPartialAndFullAcks) {
  Loaded l;
  const TcpSpec dup = l.f.seg(1, 1, kTcpAck);
  play(l.rig, l.f.isn,
       {
           {10, dup, {}},
           {11, dup, {}},
           {12, dup, {data_at(1, kMss)}},
       });
  EXPECT_TRUE(l.c().in_recovery);
  // CUBIC's reduction: beta (0.7) of the 10-segment window.
  EXPECT_EQ(l.c().ssthresh, 7u * kMss);
  EXPECT_EQ(l.c().cwnd, 7u * kMss);
  EXPECT_EQ(l.rig.engine().recovery_counters().fast_retransmits, 1u);
  // A partial ACK retransmits the next hole; one reaching the recovery
  // point ends the recovery with cwnd = ssthresh.
  play(l.rig, l.f.isn,
       {
           {20, l.f.seg(1, 1 + 2 * kMss, kTcpAck), {data_at(1 + 2 * kMss, kMss)}},
           {30, l.f.seg(1, 1 + 10 * kMss, kTcpAck), {}},
       });
  EXPECT_FALSE(l.c().in_recovery);
  EXPECT_EQ(l.c().cwnd, 7u * kMss);
  EXPECT_EQ(l.c().retransmit_deadline, 0);
}

TEST(EngineRecovery, OneSackBlockOverTwoSegmentsEntersRecoveryAtOnce) {
  Loaded l;
  play(l.rig, l.f.isn, {{10, l.sack(1, {{1 + kMss, 1 + 4 * kMss}}), {data_at(1, kMss)}}});
  EXPECT_TRUE(l.c().in_recovery);
  EXPECT_EQ(l.c().high_sacked, 1u + 4 * kMss);
  // Two blocks of one segment each (two runs, 2 x MSS bytes) do not.
  Loaded m;
  play(m.rig, m.f.isn, {{10, m.sack(1, {{1 + kMss, 1 + 2 * kMss}, {1 + 3 * kMss, 1 + 4 * kMss}}), {}}});
  EXPECT_FALSE(m.c().in_recovery);
}

TEST(EngineRecovery, ADuplicateSackForEachRetransmissionUndoesTheRecovery) {
  Loaded l;
  const TcpSpec dup = l.f.seg(1, 1, kTcpAck);
  play(l.rig, l.f.isn, {{10, dup, {}}, {11, dup, {}}, {12, dup, {data_at(1, kMss)}}});
  ASSERT_TRUE(l.c().in_recovery);
  // The peer had the first segment after all: its ACK reports the
  // retransmission as a duplicate.
  play(l.rig, l.f.isn, {{20, l.sack(1 + 10 * kMss, {{1, 1 + kMss}}), {}}});
  EXPECT_FALSE(l.c().in_recovery);
  EXPECT_EQ(l.c().ssthresh, 4'194'304u);
  EXPECT_GE(l.c().cwnd, 10u * kMss);
  EXPECT_EQ(l.rig.engine().recovery_counters().undos, 1u);
}

// The segment at send_unacked is shorter than the MSS and the peer holds
// what follows: the retransmission is just the hole, so the peer has nothing
// to report as a duplicate and the loss is not undone.
TEST(EngineRecovery, TheFirstRetransmissionStopsWhereTheSackedBytesStart) {
  EngineRig rig;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  rig.at(0);
  ASSERT_TRUE(s.poll_write(kNoWake, pattern(0, 500)));
  ASSERT_TRUE(s.poll_write(kNoWake, pattern(500, 9 * kMss)));
  rig.drain_tcp();
  rig.at(0);
  TcpSpec sacked = f.seg(1, 1, kTcpAck);
  sacked.options = sack_option(f.iss, {{501, 501 + 4 * kMss}});
  play(rig, f.isn, {{10, sacked, {data_at(1, 500)}}});
  ASSERT_TRUE(f.conn->in_recovery);
  const std::uint32_t halved = f.conn->ssthresh;
  EXPECT_LT(halved, 9u * kMss);
  // The hole filled: a partial ACK, no duplicate-SACK, the reduction stays.
  play(rig, f.isn, {{20, f.seg(1, 501 + 4 * kMss, kTcpAck), {kData}}});
  EXPECT_TRUE(f.conn->in_recovery);
  EXPECT_EQ(f.conn->ssthresh, halved);
  EXPECT_EQ(rig.engine().recovery_counters().undos, 0u);
}

TEST(EngineRecovery, FrtoFindsASpuriousTimeoutAndRestoresTheWindow) {
  Loaded l(20'000);
  play(l.rig, l.f.isn,
       {
           {999, std::nullopt, {}},
           {1000, std::nullopt, {data_at(1, kMss)}},  // the timeout: go back to the first segment
       });
  EXPECT_EQ(l.c().frto, 1);
  EXPECT_EQ(l.c().cwnd, kMss);
  // The first ACK covers the retransmission: two new segments may go.
  play(l.rig, l.f.isn, {{1010, l.f.seg(1, 1 + kMss, kTcpAck), {data_at(1 + 10 * kMss, kMss), data_at(1 + 11 * kMss, kMss)}}});
  EXPECT_EQ(l.c().frto, 2);
  // The next acknowledges data sent before the timeout, not retransmitted:
  // the timeout was spurious.
  play(l.rig, l.f.isn, {{1020, l.f.seg(1, 1 + 3 * kMss, kTcpAck), {data_at(1 + 12 * kMss, kMss)}}});
  EXPECT_EQ(l.c().frto, 0);
  EXPECT_EQ(l.c().ssthresh, 4'194'304u);
  EXPECT_GE(l.c().cwnd, 10u * kMss);
  EXPECT_EQ(l.rig.engine().recovery_counters().frto_spurious, 1u);
}

TEST(EngineRecovery, ATimeoutThatWasRealAbandonsFrto) {
  Loaded l(20'000);
  play(l.rig, l.f.isn, {{1000, std::nullopt, {data_at(1, kMss)}}});
  // The first ACK after the timeout covers everything sent before it: no
  // new data can tell a spurious timeout, F-RTO ends and the window stays
  // small (two segments).
  play(l.rig, l.f.isn, {{1010, l.f.seg(1, 1 + 10 * kMss, kTcpAck), {kData, kData}}});
  EXPECT_EQ(l.c().frto, 0);
  EXPECT_EQ(l.rig.engine().recovery_counters().frto_abandoned, 1u);
}

TEST(EngineRecovery, AZeroWindowIsProbedForEverWithBackoffAndNoReset) {
  Loaded l(20'000);
  TcpSpec closed = l.f.seg(1, 1 + 10 * kMss, kTcpAck);
  closed.window = 0;
  play(l.rig, l.f.isn, {{100, closed, {}}});
  EXPECT_EQ(l.c().retransmit_deadline, 0);
  EXPECT_NE(l.c().persist_deadline, 0);
  const Expect probe{kTcpAck, 10 * kMss, 1, 0};
  std::vector<Step> steps;
  std::int64_t t = 100;
  std::int64_t gap = 500;
  for (int i = 0; i < 11; ++i) {
    t += gap;
    steps.push_back({t - 1, std::nullopt, {}});
    steps.push_back({t, std::nullopt, {probe}});
    gap = std::min<std::int64_t>(gap * 2, 60'000);
  }
  play(l.rig, l.f.isn, steps);
  EXPECT_EQ(l.c().phase.load(), kPhaseAccepted);
  EXPECT_EQ(l.c().reason(), kNoCloseReason);
  EXPECT_EQ(l.c().persist_count, 8);
}

TEST(EngineRecovery, KeepaliveProbesStartAt7440SecondsAndResetAfterNine) {
  EngineRig rig;
  test_support::LogCapture logs;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  rig.at(600);  // the first flow scan: the flow's idle time counts from here
  const Expect probe{kTcpAck, 0, 1, 0};
  // The flow scan runs every 500 ms: steps at least that far apart meet it.
  std::vector<Step> steps{{600 + 7'439'000, std::nullopt, {}}};
  for (int k = 0; k < 9; ++k) steps.push_back({600 + (7'440 + 75 * k) * 1000, std::nullopt, {probe}});
  steps.push_back({600 + 8'114'000, std::nullopt, {}});
  steps.push_back({600 + 8'115'000, std::nullopt, {{kTcpRst | kTcpAck, 1}}});
  play(rig, f.isn, steps);
  EXPECT_EQ(logs.with_message("quarn-netstack: keepalive probes unanswered; resetting the connection").size(), 1u);
  std::vector<std::uint8_t> buf(4);
  auto r = s.poll_read(kNoWake, buf);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message(), "connection timed out");
}

TEST(EngineRecovery, AnOrphanedFinWait2IsResetAfterSixtySecondsAHeldOneIsNot) {
  EngineRig rig;
  Flow orphan = establish(rig);
  Flow held = establish(rig, false, 7000, SocketAddr(kPeer4.ip(), 40002));
  TcpStream a(orphan.conn);
  TcpStream b(held.conn);
  a.poll_shutdown();
  b.poll_shutdown();
  rig.at(1);
  rig.drain_tcp();
  rig.clock = 10 * kMsNs;
  rig.feed(tcp_frame(orphan.seg(1, 2, kTcpAck)));
  rig.feed(tcp_frame(held.seg(1, 2, kTcpAck)));
  rig.at(10);
  EXPECT_EQ(orphan.conn->tcp_state, kFinWait2);
  a.drop();
  rig.at(20);
  rig.drain_tcp();
  play(rig, orphan.isn,
       {
           {60'005, std::nullopt, {}},
           {60'600, std::nullopt, {{kTcpRst | kTcpAck}}},  // the next flow scan
       });
  EXPECT_EQ(orphan.conn->reason(), static_cast<std::uint8_t>(ConnError::Timeout));
  EXPECT_EQ(held.conn->tcp_state, kFinWait2);
  rig.at(200'000);
  EXPECT_EQ(held.conn->tcp_state, kFinWait2);
  EXPECT_EQ(rig.drain_tcp().size(), 0u);
}

// A 20 ms round trip measured on the 20,000 bytes a Loaded(20'000, 2000)
// flow sent inline; everything is acknowledged at 2040 ms.
void measure_20ms_round_trip(Loaded& l) {
  play(l.rig, l.f.isn, {{2020, l.f.seg(1, 1 + 10 * kMss, kTcpAck), {kData, kData, kData, kData}}});
  play(l.rig, l.f.isn, {{2040, l.f.seg(1, 20'001, kTcpAck), {}}});
  ASSERT_NEAR(l.c().srtt_us, 20'000, 10);
  ASSERT_EQ(l.c().rto_us, 300'000u);
}

TEST(EngineRecovery, ATailLossIsRepairedByTheProbeWithoutATimeout) {
  Loaded l(20'000, 2000);
  ASSERT_NO_FATAL_FAILURE(measure_20ms_round_trip(l));
  ASSERT_TRUE(l.s->poll_write(kNoWake, pattern(0, 3000)));
  EXPECT_EQ(l.rig.drain_tcp().size(), 3u);
  // The first two arrive; the last is lost. The probe resends it at PTO =
  // 50 ms + 200 ms (one small segment out), before the 300 ms timeout.
  play(l.rig, l.f.isn,
       {
           {2041, std::nullopt, {}},
           {2060, l.f.seg(1, 20'001 + 2 * kMss, kTcpAck), {}},
           {2309, std::nullopt, {}},
           {2310, std::nullopt, {data_at(20'001 + 2 * kMss, 80)}},
           {2320, l.f.seg(1, 23'001, kTcpAck), {}},
           {3000, std::nullopt, {}},
       });
  EXPECT_EQ(l.rig.engine().recovery_counters().tail_loss_probes, 1u);
  EXPECT_EQ(l.rig.engine().recovery_counters().timeout_retransmits, 0u);
}

// A probe armed before the loss showed is not sent once recovery runs, and
// the retransmission timeout stays where the last advancing ACK put it.
TEST(EngineRecovery, RecoveryCancelsAPendingTailLossProbe) {
  Loaded l(20'000, 2000);
  ASSERT_NO_FATAL_FAILURE(measure_20ms_round_trip(l));
  ASSERT_TRUE(l.s->poll_write(kNoWake, pattern(0, 8 * kMss)));
  EXPECT_EQ(l.rig.drain_tcp().size(), 8u);
  // Armed at 2041: the probe for 2091 (PTO 50 ms), the timeout for 2341.
  play(l.rig, l.f.isn, {{2041, std::nullopt, {}}});
  ASSERT_EQ(l.c().probe_deadline, 2091 * kMsNs);
  play(l.rig, l.f.isn,
       {
           {2050, l.sack(20'001, {{20'001 + kMss, 20'001 + 4 * kMss}}), {data_at(20'001, kMss)}},
           {2091, std::nullopt, {}},
           {2340, std::nullopt, {}},
           {2341, std::nullopt, {data_at(20'001, kMss)}},
       });
  EXPECT_EQ(l.rig.engine().recovery_counters().tail_loss_probes, 0u);
  EXPECT_EQ(l.rig.engine().recovery_counters().timeout_retransmits, 1u);
}

// ---- a receiver that takes back what it reported held --------------------------------------

// A receiver that keeps what arrives out of order and reports it in SACK
// blocks (the run of the latest arrival first, at most four), and that may
// drop what it holds beyond its cumulative acknowledgement, as a Linux
// receiver pruning its out-of-order queue under memory pressure does.
struct PruningPeer {
  explicit PruningPeer(std::size_t total) : bytes(total) {}

  // A data segment at stream offset `at`.
  void take(std::uint64_t at, const std::vector<std::uint8_t>& payload) {
    const std::uint64_t end = std::min<std::uint64_t>(at + payload.size(), bytes.size());
    latest = at;
    highest = std::max(highest, end);
    if (end <= rcv_nxt) return;
    std::copy(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(end - at),
              bytes.begin() + static_cast<std::ptrdiff_t>(at));
    std::uint64_t lo = std::max(at, rcv_nxt);
    std::uint64_t hi = end;
    auto it = held.lower_bound(lo);
    if (it != held.begin() && std::prev(it)->second >= lo) --it;
    while (it != held.end() && it->first <= hi) {
      lo = std::min(lo, it->first);
      hi = std::max(hi, it->second);
      it = held.erase(it);
    }
    held.emplace(lo, hi);
    while (!held.empty() && held.begin()->first <= rcv_nxt) {
      rcv_nxt = std::max(rcv_nxt, held.begin()->second);
      held.erase(held.begin());
    }
  }
  // Forgets what it holds at or beyond `from`.
  void prune(std::uint64_t from) {
    for (auto it = held.begin(); it != held.end();) {
      if (it->first >= from) {
        it = held.erase(it);
        continue;
      }
      it->second = std::min(it->second, from);
      ++it;
    }
  }
  // The blocks, relative to the sender's ISS (stream offset 0 is 1).
  Blocks blocks() const {
    Blocks runs;
    for (const auto& [lo, hi] : held) runs.emplace_back(static_cast<std::uint32_t>(1 + lo), static_cast<std::uint32_t>(1 + hi));
    const auto first = std::find_if(runs.begin(), runs.end(), [this](const auto& r) {
      return r.first <= 1 + latest && 1 + latest < r.second;
    });
    if (first != runs.end()) std::rotate(runs.begin(), first, first + 1);
    if (runs.size() > 4) runs.resize(4);
    return runs;
  }

  std::vector<std::uint8_t> bytes;
  std::map<std::uint64_t, std::uint64_t> held;  // out-of-order runs [start, end)
  std::uint64_t rcv_nxt = 0;
  std::uint64_t latest = 0;
  std::uint64_t highest = 0;  // the end of the highest byte that arrived
};

// `segments` full segments are written (ten go out at once, the writer
// keeps the rest coming); of each segment in `lost` as many transmissions
// as it is listed never arrive, the rest are SACKed. When the first segment
// sent again arrives the peer has dropped everything it held from segment
// `pruned_from` on (unset: nothing): its cumulative acknowledgements stop
// short of data it reported held. The sender must take the reports back
// after a timeout and send that data again, and the peer ends with exactly
// the bytes written.
TEST(EngineRecovery, DataTheReceiverReportedHeldAndDroppedIsSentAgain) {
  struct Case {
    const char* name;
    std::uint32_t segments;
    std::vector<std::uint32_t> lost;
    std::optional<std::uint32_t> pruned_from;
  };
  const Case cases[] = {
      {"everything above the first hole", 10, {0}, 1},
      {"a lone SACKed tail", 10, {8}, 9},
      {"the run above the second hole", 10, {0, 5}, 6},
      {"all of both runs", 10, {0, 5}, 1},
      {"nothing (plain recovery)", 10, {0}, std::nullopt},
      {"everything held while more data waits", 60, {0}, 1},
      {"the upper part of the run while more data waits", 60, {2, 30}, 6},
      {"nothing while more data waits", 60, {2, 30}, std::nullopt},
      {"the upper run after a lost retransmission", 60, {2, 2}, 12},
      {"the run above the recovery point", 200, {2, 2}, 20},
  };
  constexpr std::int64_t kOneWayMs = 5;
  constexpr std::int64_t kLimitMs = 30'000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EngineRig rig;
    Flow f = establish(rig);
    TcpStream s(f.conn);
    rig.at(0);
    const std::size_t total = std::size_t(k.segments) * kMss;
    const std::vector<std::uint8_t> data = pattern(0, total);
    std::size_t written = 0;
    PruningPeer peer(total);
    // Segments on their way to the peer: arrival time, stream offset, data.
    struct InFlight {
      std::int64_t arrives_ms;
      std::uint64_t at;
      std::vector<std::uint8_t> payload;
    };
    std::deque<InFlight> path;
    std::vector<std::uint32_t> sends(k.segments);
    bool pruned = false;
    std::uint64_t pruned_top = 0;
    std::uint64_t resent_above_prune = 0;
    std::int64_t t = 0;
    for (; t <= kLimitMs && peer.rcv_nxt < total; ++t) {
      if (written < total) {
        const auto r = s.poll_write(kNoWake, std::span(data).subspan(written));
        if (r && *r) written += **r;
      }
      for (; !path.empty() && path.front().arrives_ms <= t; path.pop_front()) {
        const InFlight& seg = path.front();
        if (!pruned && seg.at < peer.highest) {
          if (k.pruned_from) peer.prune(std::uint64_t(*k.pruned_from) * kMss);
          pruned = true;
          pruned_top = peer.highest;
        }
        peer.take(seg.at, seg.payload);
        TcpSpec ack = f.seg(1, 1 + static_cast<std::uint32_t>(peer.rcv_nxt), kTcpAck);
        if (const Blocks b = peer.blocks(); !b.empty()) ack.options = sack_option(f.iss, b);
        rig.clock = t * kMsNs;
        rig.feed(tcp_frame(ack));
      }
      rig.at(t);
      for (auto& out : rig.drain_tcp()) {
        if (out.tcp.payload.empty()) continue;
        const std::uint64_t at = out.tcp.header.sequence - f.iss - 1;
        if (pruned && k.pruned_from && at >= std::uint64_t(*k.pruned_from) * kMss && at < pruned_top) {
          resent_above_prune += out.tcp.payload.size();
        }
        const std::size_t index = at / kMss;
        if (at % kMss == 0 && index < sends.size() &&
            sends[index]++ < std::count(k.lost.begin(), k.lost.end(), index)) {
          continue;
        }
        path.push_back({t + kOneWayMs, at, {out.tcp.payload.begin(), out.tcp.payload.end()}});
      }
    }
    EXPECT_EQ(peer.rcv_nxt, total) << "stalled at " << peer.rcv_nxt << " after " << t << " ms";
    if (peer.rcv_nxt != total) continue;
    EXPECT_EQ(peer.bytes, data);
    EXPECT_TRUE(pruned);
    if (k.pruned_from) {
      EXPECT_GT(resent_above_prune, 0u);
      EXPECT_GE(rig.engine().recovery_counters().timeout_retransmits, 1u);
    } else {
      EXPECT_EQ(rig.engine().recovery_counters().timeout_retransmits, 0u);
    }
    // With the last acknowledgement in, nothing is out and no
    // retransmission waits.
    rig.at(t);
    rig.drain_tcp();
    EXPECT_EQ(f.conn->send_unacked.load(), f.conn->sent_tail.load());
    EXPECT_EQ(f.conn->retransmit_deadline, 0);
  }
}

// After a probe of a closed window was answered with the window still
// closed, the engine's acknowledgements carry the next sequence number the
// peer expects (a probe carries one below it and no data), so a Linux peer
// takes them, and its window update lets the data go on.
TEST(EngineRecovery, AcksAfterARefusedWindowProbeStayAtThePeersEdge) {
  Loaded l(20'000);
  TcpSpec closed = l.f.seg(1, 1 + 10 * kMss, kTcpAck);
  closed.window = 0;
  TcpSpec data = l.f.seg(1, 1 + 10 * kMss, kTcpPsh | kTcpAck, pattern(0, 100));
  data.window = 0;
  TcpSpec open = l.f.seg(101, 1 + 10 * kMss, kTcpAck);
  play(l.rig, l.f.isn,
       {
           {100, closed, {}},
           {600, std::nullopt, {{kTcpAck, 10 * kMss, 1, 0}}},
           {610, closed, {}},
           {620, data, {{kTcpAck, 1 + 10 * kMss, 101, 0}}},
       });
  l.rig.clock = 630 * kMsNs;
  l.rig.feed(tcp_frame(open));
  l.rig.at(630);
  const auto out = l.rig.drain_tcp();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].tcp.header.sequence - l.f.iss, 1 + 10 * kMss);
  EXPECT_FALSE(out[0].tcp.payload.empty());
}

}  // namespace
}  // namespace quarn::netstack::test
