// The Hysteria2 BBR controller: its windowed filter and target windows as
// tables, then sent/acknowledged/lost traces (hand-written, and from a
// simulated bottleneck link) through Startup, Drain, ProbeBw and ProbeRtt,
// loss recovery and application-limited samples; last the adapter that
// plugs it into the QUIC layer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "proxy/hy2_bbr.h"
#include "proxy/hy2_client.h"

namespace quarn::proxy::hy2 {
namespace {

using namespace std::chrono_literals;
using Mode = Bbr::Mode;
using Recovery = Bbr::Recovery;
using Time = Bbr::Time;

constexpr std::uint64_t kMtu = 1200;

std::shared_ptr<const BbrConfig> config(std::uint64_t initial = 38400, std::uint32_t draw = 0) {
  return BbrConfig::make(initial, [draw](std::uint32_t bound) { return draw % bound; });
}

Time ms(std::int64_t v) { return std::chrono::milliseconds(v); }

// ---- MinMax ----------------------------------------------------------------------------------

struct FilterCase {
  const char* name;
  std::vector<MinMax::Sample> feed;  // (round, value) in order
  std::array<MinMax::Sample, 3> samples;
};

TEST(Hy2BbrMinMax, FollowsTheWindowedMaximumRules) {
  const FilterCase cases[] = {
      {"first sample fills every slot", {{5, 100}}, {{{5, 100}, {5, 100}, {5, 100}}}},
      {"a sample at least the best replaces all", {{0, 100}, {1, 50}, {2, 100}}, {{{2, 100}, {2, 100}, {2, 100}}}},
      {"best ages out at round 12", {{0, 100}, {3, 50}, {12, 40}}, {{{3, 50}, {3, 50}, {12, 40}}}},
      {"quarter window: the second takes a later sample", {{0, 100}, {3, 50}}, {{{0, 100}, {3, 50}, {3, 50}}}},
      {"within a quarter window a lower sample is not kept", {{0, 100}, {2, 50}}, {{{0, 100}, {0, 100}, {0, 100}}}},
      {"half window: the third takes a later sample",
       {{0, 100}, {3, 50}, {6, 30}},
       {{{0, 100}, {3, 50}, {6, 30}}}},
      {"a value above the second sets second and third", {{0, 100}, {3, 50}, {4, 70}}, {{{0, 100}, {4, 70}, {4, 70}}}},
      {"third sample older than the window: all replaced", {{0, 100}, {11, 1}}, {{{11, 1}, {11, 1}, {11, 1}}}},
      {"two shifts when the second is stale too",
       {{0, 100}, {3, 90}, {6, 80}, {14, 10}},
       {{{6, 80}, {14, 10}, {14, 10}}}},
  };
  for (const auto& c : cases) {
    MinMax f(10);
    for (const auto& s : c.feed) f.update(s.time, s.value);
    EXPECT_EQ(f.samples(), c.samples) << c.name;
    EXPECT_EQ(f.get(), c.samples[0].value) << c.name;
  }
  MinMax f(10);
  EXPECT_EQ(f.get(), 0u);
  f.update(1, 9);
  f.reset();
  EXPECT_EQ(f.get(), 0u);
  f.update(2, 3);
  EXPECT_EQ(f.get(), 3u) << "after a reset the next sample is taken whatever its size";
}

// ---- windows ---------------------------------------------------------------------------------

TEST(Hy2BbrWindows, TargetWindowTable) {
  struct Case {
    const char* name;
    std::uint64_t initial;
    std::chrono::microseconds min_rtt;
    std::uint64_t bandwidth;
    float gain;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"no bandwidth sample: the initial window", 38400, 50ms, 0, 2.885f, 38400},
      {"cwnd 10: its initial window", 12000, 50ms, 0, 2.0f, 12000},
      {"no round-trip time yet: the initial window", 38400, 0us, 1'000'000, 2.885f, 38400},
      // The gains are 32-bit floats: 2.885f is a little below 2.885.
      {"bdp 50,000 at gain 2.885", 38400, 50ms, 1'000'000, 2.885f, 144249},
      {"bdp 50,000 at gain 1", 38400, 50ms, 1'000'000, 1.0f, 50000},
      {"bdp 50,000 at gain 0.75", 38400, 50ms, 1'000'000, 0.75f, 37500},
      {"a small product is raised to four packets", 38400, 1ms, 1'000'000, 1.0f, 4 * kMtu},
      {"a product beyond 64 bits saturates instead of wrapping", 38400, 10s, ~std::uint64_t{0} / 2, 2.0f,
       36893488147419},
  };
  for (const auto& c : cases) {
    Bbr b(config(c.initial), kMtu);
    b.set_min_rtt_for_test(c.min_rtt);
    if (c.bandwidth) b.set_bandwidth_for_test(c.bandwidth);
    EXPECT_EQ(b.target_window(c.gain), c.want) << c.name;
  }
}

TEST(Hy2BbrWindows, StartsFromTheFactoryAndFollowsTheMtu) {
  auto cfg = config(38400);
  auto b = cfg->build(0ns, kMtu);
  EXPECT_EQ(b->window(), 38400u);
  EXPECT_EQ(b->minimum_window(), 4800u);
  EXPECT_EQ(b->mode(), Mode::Startup);
  EXPECT_FLOAT_EQ(b->pacing_gain(), 2.885f);
  EXPECT_FLOAT_EQ(b->cwnd_gain(), 2.885f);
  EXPECT_NEAR(Bbr::kDrainGain, 0.34662f, 1e-5f);

  b->on_mtu_update(1452);
  EXPECT_EQ(b->minimum_window(), 5808u);
  EXPECT_EQ(b->window(), 38400u) << "an MTU change never lowers the window";
  EXPECT_EQ(b->initial_window(), 38400u) << "the factory's initial window, not the current one";

  // One packet's window is raised to the new minimum, and so is the
  // initial window the targets fall back to.
  auto small = config(1200)->build(0ns, kMtu);
  EXPECT_EQ(small->window(), 1200u);
  small->on_mtu_update(1452);
  EXPECT_EQ(small->window(), 5808u);
  EXPECT_EQ(small->target_window(1.0f), 5808u);
  EXPECT_EQ(small->initial_window(), 1200u);
}

TEST(Hy2BbrWindows, CloneIsIndependent) {
  Bbr b(config(), kMtu);
  b.on_sent(ms(1), 1200, 0);
  b.on_sent(ms(2), 1200, 1);
  auto copy = b.clone();
  b.on_ack(ms(60), ms(2), 1200, false, 50ms);
  EXPECT_EQ(copy->send_records().size(), 2u);
  EXPECT_EQ(b.send_records().size(), 1u);
  EXPECT_EQ(copy->initial_window(), 38400u);
}

// ---- the delivery-rate estimator ---------------------------------------------------------------

TEST(Hy2BbrEstimator, OneRecordPerSendInstantAndAtMost16384) {
  Bbr b(config(), kMtu);
  b.on_sent(ms(1), 1200, 0);
  b.on_sent(ms(1), 1200, 1);
  b.on_sent(ms(1), 1200, 2);
  EXPECT_EQ(b.send_records().size(), 1u) << "packets of one instant share a record";
  for (std::uint64_t i = 1; i < Bbr::kMaxSendRecords; ++i) b.on_sent(ms(1) + std::chrono::nanoseconds(i), 1200, i + 2);
  ASSERT_EQ(b.send_records().size(), Bbr::kMaxSendRecords);
  EXPECT_EQ(b.send_records().front().send_time, ms(1));
  b.on_sent(ms(2), 1200, 99999);
  EXPECT_EQ(b.send_records().size(), Bbr::kMaxSendRecords);
  EXPECT_EQ(b.send_records().front().send_time, ms(1) + 1ns) << "the oldest record went";
  EXPECT_EQ(b.send_records().back().send_time, ms(2));
}

TEST(Hy2BbrEstimator, SamplesTable) {
  struct Case {
    const char* name;
    std::uint64_t prior_max;  // bandwidth estimate before (0: none)
    bool app_limited;
    std::chrono::milliseconds estimator_min_rtt;
    std::uint64_t want;  // estimate after
  };
  // Two packets of 1,200 bytes sent at 0 and 10 ms, acknowledged at 60 and
  // 70 ms. The first gives 1,200 bytes over 60 ms (20,000 bytes/s); the
  // second 2,400 bytes (delivered since the record of its send instant)
  // over max(10 ms of sending, 70 ms since that record's delivery time):
  // 34,285 bytes/s.
  const Case cases[] = {
      {"samples enter an empty filter", 0, false, 50ms, 34285},
      {"an interval equal to the minimum round-trip time counts", 0, false, 70ms, 34285},
      {"intervals below the minimum round-trip time: no sample", 0, false, 75ms, 0},
      {"application-limited below the maximum: ignored", 40000, true, 50ms, 40000},
      {"application-limited above the maximum: taken", 10000, true, 50ms, 34285},
      {"not application-limited below the maximum: the maximum stays", 40000, false, 50ms, 40000},
  };
  for (const auto& c : cases) {
    Bbr b(config(), kMtu);
    if (c.prior_max) b.set_bandwidth_for_test(c.prior_max);
    b.on_sent(ms(0), 1200, 0);
    b.on_sent(ms(10), 1200, 1);
    b.on_ack(ms(60), ms(0), 1200, c.app_limited, c.estimator_min_rtt);
    const std::uint64_t after_first = b.bandwidth();
    b.on_ack(ms(70), ms(10), 1200, c.app_limited, c.estimator_min_rtt);
    EXPECT_EQ(b.bandwidth(), c.want) << c.name << " (after the first ack: " << after_first << ")";
    EXPECT_EQ(b.send_records().size(), 1u) << c.name << ": older records are dropped";
  }
  // An acknowledgement of a packet without a record (sent before a drop)
  // counts its bytes but gives no sample.
  Bbr b(config(), kMtu);
  b.on_sent(ms(0), 1200, 0);
  b.on_ack(ms(50), ms(-5), 1200, false, 50ms);
  EXPECT_EQ(b.bandwidth(), 0u);
  EXPECT_EQ(b.send_records().size(), 1u);
}

TEST(Hy2BbrEstimator, MinimumRoundTripTimeFollowsTheEstimator) {
  Bbr b(config(), kMtu);
  b.on_sent(ms(0), 1200, 0);
  b.on_ack(ms(40), ms(0), 1200, true, 40ms);
  EXPECT_EQ(b.min_rtt(), 0ms) << "application-limited: only a smaller value is taken, and 0 is the smallest";
  b.on_ack(ms(41), ms(0), 1200, false, 40ms);
  EXPECT_EQ(b.min_rtt(), 40ms) << "expired (no ProbeRtt yet): the estimator's value";
  b.on_ack(ms(42), ms(0), 1200, false, 45ms);
  EXPECT_EQ(b.min_rtt(), 45ms) << "still expired: taken even when larger";
  b.on_end_acks(ms(43), 0, false, 0);  // enters ProbeRtt, which restarts the expiry
  ASSERT_EQ(b.mode(), Mode::ProbeRtt);
  b.on_ack(ms(44), ms(0), 1200, false, 60ms);
  EXPECT_EQ(b.min_rtt(), 45ms) << "not expired: a larger value is ignored";
  b.on_ack(ms(45), ms(0), 1200, false, 30ms);
  EXPECT_EQ(b.min_rtt(), 30ms);
  b.on_ack(ms(43) + 10s + 1ms, ms(0), 1200, false, 60ms);
  EXPECT_EQ(b.min_rtt(), 60ms) << "10 s after ProbeRtt began the estimate expires";
}

// ---- hand-written traces ---------------------------------------------------------------------

// Drives one controller the way the QUIC layer does, packet by packet.
class Trace {
 public:
  explicit Trace(std::shared_ptr<const BbrConfig> cfg = config()) : bbr(std::move(cfg), kMtu) {}

  // Packets sent at `t`; returns the first packet number.
  std::uint64_t send(Time t, int packets) {
    const std::uint64_t first = next_;
    for (int i = 0; i < packets; ++i) {
      bbr.on_sent(t, kMtu, next_);
      sent_at_.push_back(t);
      ++next_;
      in_flight += kMtu;
    }
    return first;
  }
  // One ACK frame at `t` for packets [from, to], after `lost` packets were
  // declared lost.
  void ack(Time t, std::uint64_t from, std::uint64_t to, bool app_limited = false,
           std::vector<std::uint64_t> lost = {}) {
    for (std::uint64_t pn = from; pn <= to; ++pn) {
      bbr.on_ack(t, sent_at_[pn], kMtu, app_limited, min_rtt);
      in_flight -= kMtu;
    }
    if (!lost.empty()) {
      bbr.on_congestion_event(t, sent_at_[lost.back()], false, kMtu * lost.size());
      in_flight -= kMtu * lost.size();
    }
    bbr.on_end_acks(t, in_flight, app_limited, to);
  }

  Bbr bbr;
  std::uint64_t in_flight = 0;
  std::chrono::nanoseconds min_rtt = 50ms;

 private:
  std::uint64_t next_ = 0;
  std::vector<Time> sent_at_;
};

TEST(Hy2BbrTrace, FirstFullBatchProbesRttThenReturnsToStartup) {
  Trace tr;
  tr.send(ms(0), 10);
  tr.ack(ms(50), 0, 0, /*app_limited=*/true);
  EXPECT_EQ(tr.bbr.mode(), Mode::Startup) << "an application-limited batch does not probe";
  tr.ack(ms(51), 1, 1);
  ASSERT_EQ(tr.bbr.mode(), Mode::ProbeRtt) << "the round-trip minimum counts as expired until a first probe";
  EXPECT_EQ(tr.bbr.probe_rtt_last_started(), ms(51));
  EXPECT_EQ(tr.bbr.window(), tr.bbr.target_window(0.75f));
  // 8 packets in flight: 9,600 bytes, not below 0.75 x bdp + one MTU yet.
  const std::uint64_t probe = tr.bbr.target_window(0.75f);
  ASSERT_GE(tr.in_flight, probe + kMtu) << "the trace needs more in flight than the ProbeRtt window";
  tr.ack(ms(52), 2, 8);
  // Now 1 packet is in flight: the 200 ms start.
  ASSERT_LT(tr.in_flight, probe + kMtu);
  const std::uint64_t p = tr.send(ms(60), 1);
  tr.ack(ms(150), p, p);
  EXPECT_EQ(tr.bbr.mode(), Mode::ProbeRtt) << "200 ms have not passed";
  const std::uint64_t q = tr.send(ms(300), 1);
  tr.ack(ms(260), 9, 9);  // the old packet: no round start beyond the round's end
  EXPECT_EQ(tr.bbr.mode(), Mode::ProbeRtt);
  tr.ack(ms(360), q, q);
  EXPECT_EQ(tr.bbr.mode(), Mode::Startup) << "after 200 ms at a round start, without full bandwidth";
  EXPECT_FLOAT_EQ(tr.bbr.pacing_gain(), Bbr::kHighGain);
  EXPECT_FLOAT_EQ(tr.bbr.cwnd_gain(), Bbr::kHighCwndGain);
}

TEST(Hy2BbrTrace, ProbeRttWindowIsReportedWhateverTheCongestionWindow) {
  Trace tr;
  tr.send(ms(0), 40);
  tr.ack(ms(50), 0, 29);
  ASSERT_EQ(tr.bbr.mode(), Mode::ProbeRtt);
  EXPECT_GT(tr.bbr.congestion_window(), tr.bbr.window());
  EXPECT_EQ(tr.bbr.window(), tr.bbr.target_window(0.75f));
}

// A trace that leaves ProbeRtt at once (the first batch probes, the next
// round ends it) and then grows; returns the time reached.
Time leave_first_probe(Trace& tr) {
  const std::uint64_t a = tr.send(ms(0), 1);
  tr.ack(ms(50), a, a);  // ProbeRtt, and in flight is 0: leave at 250 ms
  const std::uint64_t b = tr.send(ms(260), 1);
  tr.ack(ms(310), b, b);
  EXPECT_EQ(tr.bbr.mode(), Mode::Startup);
  return ms(310);
}

TEST(Hy2BbrTrace, ThreeRoundsWithoutGrowthEndStartupThenDrainReachesProbeBw) {
  Trace tr(config(38400, /*draw=*/3));
  Time t = leave_first_probe(tr);
  // Rounds at a steady 10 packets per 50 ms: the estimate stops growing.
  std::vector<std::uint64_t> windows;
  int round = 0;
  while (!tr.bbr.full_bandwidth_reached() && round < 20) {
    const std::uint64_t first = tr.send(t, 10);
    t += 50ms;
    tr.ack(t, first, first + 9);
    windows.push_back(tr.bbr.window());
    ++round;
  }
  ASSERT_TRUE(tr.bbr.full_bandwidth_reached());
  // The first two rounds set the level; three more without 25 % growth.
  EXPECT_LE(round, 5);
  EXPECT_GE(round, 4);
  // With nothing in flight Drain ends at once: ProbeBw at the drawn phase.
  EXPECT_EQ(tr.bbr.mode(), Mode::ProbeBw);
  EXPECT_EQ(tr.bbr.cycle_index(), 4) << "draw 3 starts at phase 4";
  EXPECT_FLOAT_EQ(tr.bbr.pacing_gain(), 1.0f);
  EXPECT_FLOAT_EQ(tr.bbr.cwnd_gain(), 2.0f);
}

TEST(Hy2BbrTrace, DrainWaitsForTheQueueToEmpty) {
  Trace tr(config(38400, 0));
  Time t = leave_first_probe(tr);
  while (!tr.bbr.full_bandwidth_reached()) {
    // A standing queue of 40 packets beyond what each round delivers.
    const std::uint64_t first = tr.send(t, 50);
    t += 50ms;
    tr.ack(t, first, first + 9);
    tr.in_flight -= 40 * kMtu;  // forget the rest: they stand for the queue
    tr.bbr.on_end_acks(t, tr.in_flight + 40 * kMtu, false, std::nullopt);
  }
  // The last batch left 40 packets (48,000 bytes) in flight, above the
  // target window at gain 1 (10 packets per 50 ms): Drain holds.
  ASSERT_GT(40 * kMtu, tr.bbr.target_window(1.0f));
  EXPECT_EQ(tr.bbr.mode(), Mode::Drain);
  EXPECT_NEAR(tr.bbr.pacing_gain(), 0.34662f, 1e-5f);
  tr.bbr.on_end_acks(t + 1ms, 0, false, std::nullopt);
  EXPECT_EQ(tr.bbr.mode(), Mode::ProbeBw);
  EXPECT_EQ(tr.bbr.cycle_index(), 0);
  EXPECT_FLOAT_EQ(tr.bbr.pacing_gain(), 1.25f);
}

TEST(Hy2BbrTrace, InRecoveryOneRoundWithoutGrowthIsEnough) {
  for (const bool loss : {false, true}) {
    Trace tr;
    Time t = leave_first_probe(tr);
    std::uint64_t first = tr.send(t, 10);
    t += 50ms;
    tr.ack(t, first, first + 9);
    ASSERT_FALSE(tr.bbr.full_bandwidth_reached());
    // A round start without 25 % growth; with a loss in the same batch the
    // controller is in recovery by then.
    first = tr.send(t, 10);
    t += 50ms;
    if (loss) {
      tr.ack(t, first, first + 8, false, {first + 9});
    } else {
      tr.ack(t, first, first + 9);
    }
    EXPECT_EQ(tr.bbr.full_bandwidth_reached(), loss) << "loss " << loss;
    EXPECT_EQ(tr.bbr.mode() == Mode::Startup, !loss) << "loss " << loss;
  }
}

TEST(Hy2BbrTrace, RecoveryWindowsThroughConservationAndGrowth) {
  Trace tr;
  Time t = leave_first_probe(tr);
  std::uint64_t first = tr.send(t, 20);
  t += 50ms;
  // Loss of the last two: conservation, window from what is in flight.
  tr.ack(t, first, first + 9, false, {first + 18, first + 19});
  ASSERT_EQ(tr.bbr.recovery(), Recovery::Conservation);
  // In flight 8 packets (9,600) plus 12,000 acknowledged.
  EXPECT_EQ(tr.bbr.recovery_window(), std::max<std::uint64_t>(4800, 8 * kMtu + 10 * kMtu));
  EXPECT_EQ(tr.bbr.window(), tr.bbr.congestion_window()) << "in Startup the recovery window does not apply";

  // Still inside the round: no growth; a further loss takes its bytes off.
  tr.ack(t + 1ms, first + 10, first + 12, false, {first + 17});
  EXPECT_EQ(tr.bbr.recovery(), Recovery::Conservation);
  EXPECT_EQ(tr.bbr.recovery_window(), std::max<std::uint64_t>(18 * kMtu - kMtu, 4 * kMtu + 3 * kMtu));

  // The round's end is the largest sent packet at the loss: a newer packet
  // acknowledged starts a round, and growth adds what is acknowledged.
  const std::uint64_t next = tr.send(t + 2ms, 2);
  tr.ack(t + 60ms, first + 13, next + 1);
  EXPECT_EQ(tr.bbr.recovery(), Recovery::NotInRecovery)
      << "without losses, an acknowledgement past the recovery end leaves recovery";
}

TEST(Hy2BbrTrace, ConservationBecomesGrowthAtTheNextRoundStart) {
  Trace tr;
  Time t = leave_first_probe(tr);
  std::uint64_t first = tr.send(t, 10);
  tr.ack(t + 50ms, first, first + 5, false, {first + 9});
  ASSERT_EQ(tr.bbr.recovery(), Recovery::Conservation);
  const std::uint64_t w0 = tr.bbr.recovery_window();
  // A new packet, acknowledged with a loss in the same batch: a round start
  // moves to growth, and the loss keeps recovery going.
  const std::uint64_t n = tr.send(t + 60ms, 1);
  tr.ack(t + 110ms, n, n, false, {first + 8});
  EXPECT_EQ(tr.bbr.recovery(), Recovery::Growth);
  // Lost 1,200, acknowledged 1,200: the window never falls below what is in
  // flight plus acknowledged.
  EXPECT_GE(tr.bbr.recovery_window(), std::max<std::uint64_t>(tr.in_flight + kMtu, 4800));
  EXPECT_EQ(tr.bbr.recovery_window(), std::max<std::uint64_t>(w0 - kMtu + kMtu, tr.in_flight + kMtu));
}

TEST(Hy2BbrTrace, LostBytesAboveTheRecoveryWindowLeaveOneMtu) {
  Trace tr;
  Time t = leave_first_probe(tr);
  std::uint64_t first = tr.send(t, 10);
  tr.ack(t + 50ms, first, first, false, {first + 1});
  const std::uint64_t w0 = tr.bbr.recovery_window();
  ASSERT_EQ(w0, 8 * kMtu + kMtu) << "in flight plus acknowledged";
  // Losing more than the window: one MTU, then raised to in flight + acked.
  tr.bbr.on_congestion_event(t + 51ms, t, false, 10 * kMtu);
  tr.bbr.on_end_acks(t + 51ms, 0, false, std::nullopt);
  EXPECT_EQ(tr.bbr.recovery_window(), 4800u) << "one MTU, then the minimum window";
}

// ---- the gain cycle --------------------------------------------------------------------------

TEST(Hy2BbrGainCycle, StartPhaseIsNeverTheDrainingOne) {
  for (std::uint32_t draw = 0; draw < 7; ++draw) {
    Bbr b(config(38400, draw), kMtu);
    b.enter_probe_bandwidth_mode(ms(5));
    const std::uint8_t want = draw == 0 ? 0 : static_cast<std::uint8_t>(draw + 1);
    EXPECT_EQ(b.cycle_index(), want) << "draw " << draw;
    EXPECT_NE(b.cycle_index(), 1);
    EXPECT_FLOAT_EQ(b.pacing_gain(), draw == 0 ? 1.25f : 1.0f);
    EXPECT_FLOAT_EQ(b.cwnd_gain(), 2.0f);
    EXPECT_EQ(b.mode(), Mode::ProbeBw);
  }
  // The default source draws from the thread's generator: every start
  // phase but 1 comes up.
  std::array<int, 8> seen{};
  auto cfg = BbrConfig::make(38400);
  for (int i = 0; i < 700; ++i) {
    Bbr b(cfg, kMtu);
    b.enter_probe_bandwidth_mode(ms(5));
    ++seen[b.cycle_index()];
  }
  EXPECT_EQ(seen[1], 0);
  for (int i : {0, 2, 3, 4, 5, 6, 7}) EXPECT_GT(seen[i], 0) << "phase " << i;
}

TEST(Hy2BbrGainCycle, PhasesTable) {
  // min_rtt 50 ms, bandwidth 1,000,000 bytes/s: target at 1.0 is 50,000,
  // at 1.25 is 62,500.
  struct Case {
    const char* name;
    std::uint32_t draw;          // start phase: 0 -> 0, 1 -> 2
    int start_index_override;    // -1: the drawn phase; 1: phase 1, reached at 51 ms
    std::uint64_t prior_in_flight;
    std::uint64_t lost;
    Time now;                    // since the phase started
    std::uint64_t in_flight;
    std::uint8_t want_index;
    float want_gain;
  };
  const Case cases[] = {
      {"probing up holds while below its target, even after many rounds", 0, -1, 60000, 0, 10s, 60000, 0, 1.25f},
      {"probing up ends after min_rtt once the target was reached", 0, -1, 62500, 0, ms(51), 62500, 1, 0.75f},
      {"probing up ends after min_rtt on a loss", 0, -1, 10000, 1200, ms(51), 10000, 1, 0.75f},
      {"probing up not before min_rtt", 0, -1, 70000, 0, ms(50), 70000, 0, 1.25f},
      {"draining ends at once when the queue is gone", 0, 1, 0, 0, ms(1), 50000, 2, 1.0f},
      {"leaving draining with a queue keeps the low gain", 0, 1, 0, 0, ms(51), 50001, 2, 0.75f},
      {"draining holds before min_rtt with a queue", 0, 1, 0, 0, ms(50), 50001, 1, 0.75f},
      {"cruising moves on after min_rtt", 1, -1, 0, 0, ms(51), 99999, 3, 1.0f},
      {"the last phase wraps to probing up", 6, -1, 0, 0, ms(51), 0, 0, 1.25f},
  };
  for (const auto& c : cases) {
    Bbr b(config(38400, c.draw), kMtu);
    b.set_min_rtt_for_test(50ms);
    b.set_bandwidth_for_test(1'000'000);
    b.enter_probe_bandwidth_mode(ms(0));
    if (c.start_index_override == 1) {
      // From phase 0 to 1 by a finished probe at 51 ms.
      b.set_prior_in_flight_for_test(62500);
      b.update_gain_cycle_phase(ms(51), 62500);
      ASSERT_EQ(b.cycle_index(), 1) << c.name;
    }
    b.set_prior_in_flight_for_test(c.prior_in_flight);
    b.set_lost_bytes_for_test(c.lost);
    const Time start = c.start_index_override == 1 ? ms(51) : ms(0);
    b.update_gain_cycle_phase(start + c.now, c.in_flight);
    EXPECT_EQ(b.cycle_index(), c.want_index) << c.name;
    EXPECT_FLOAT_EQ(b.pacing_gain(), c.want_gain) << c.name;
  }
}

TEST(Hy2BbrGainCycle, NoBandwidthEstimateMeansInitialWindowTargets) {
  Bbr b(config(12000), kMtu);
  b.set_min_rtt_for_test(50ms);
  for (float g : {0.75f, 1.0f, 1.25f, 2.0f, 2.885f}) EXPECT_EQ(b.target_window(g), 12000u) << g;
}

// ---- a simulated bottleneck ------------------------------------------------------------------

// A FIFO link of `rate` bytes per second and a base round-trip time: the
// sender fills the controller's window in bursts (no pacing), every packet
// is acknowledged in a frame of its own, and a dropped one is declared
// lost when the third later packet is acknowledged.
class Link {
 public:
  Link(Bbr& bbr, double rate, std::chrono::nanoseconds rtt) : bbr_(bbr), rate_(rate), rtt_(rtt) {}

  std::function<bool(std::uint64_t)> drop = [](std::uint64_t) { return false; };
  // 0: a sender with unlimited data; else the bytes it keeps in flight at most.
  std::uint64_t app_limit = 0;

  void run_until(Time end) {
    while (now_ < end) {
      fill();
      if (out_.empty()) {
        now_ = end;
        break;
      }
      now_ = std::max(now_, out_.front().ack_at);
      acknowledge_front();
    }
  }

  Time now() const { return now_; }
  std::uint64_t in_flight() const { return in_flight_; }
  std::uint64_t delivered() const { return delivered_; }

 private:
  struct Pkt {
    std::uint64_t pn;
    Time sent;
    Time ack_at;
    bool dropped;
    bool app_limited;
  };

  void fill() {
    const bool limited = app_limit != 0;
    while (in_flight_ + kMtu <= bbr_.window() && (!limited || in_flight_ + kMtu <= app_limit)) {
      const std::uint64_t pn = next_++;
      bbr_.on_sent(now_, kMtu, pn);
      link_free_ = std::max(link_free_, now_) + std::chrono::nanoseconds(static_cast<std::int64_t>(kMtu * 1e9 / rate_));
      out_.push_back({pn, now_, link_free_ + rtt_, drop(pn), limited});
      in_flight_ += kMtu;
    }
  }

  void acknowledge_front() {
    const Pkt p = out_.front();
    out_.pop_front();
    if (p.dropped) {
      lost_.push_back(p);
      return;
    }
    estimator_min_ = std::min(estimator_min_, now_ - p.sent);
    bbr_.on_ack(now_, p.sent, kMtu, p.app_limited, estimator_min_);
    in_flight_ -= kMtu;
    delivered_ += kMtu;
    std::uint64_t lost = 0;
    Time lost_sent{0};
    while (!lost_.empty() && lost_.front().pn + 3 <= p.pn) {
      lost += kMtu;
      lost_sent = lost_.front().sent;
      lost_.pop_front();
    }
    if (lost) {
      bbr_.on_congestion_event(now_, lost_sent, false, lost);
      in_flight_ -= lost;
    }
    bbr_.on_end_acks(now_, in_flight_, p.app_limited, p.pn);
  }

  Bbr& bbr_;
  double rate_;
  std::chrono::nanoseconds rtt_;
  Time now_{0};
  Time link_free_{0};
  std::uint64_t next_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint64_t delivered_ = 0;
  std::chrono::nanoseconds estimator_min_ = std::chrono::hours(1);
  std::deque<Pkt> out_;
  std::deque<Pkt> lost_;
};

TEST(Hy2BbrSimulation, FindsTheBottleneckAndSettlesInProbeBw) {
  Bbr bbr(config(38400, 2), kMtu);
  const double rate = 10e6;  // 10 MB/s, 50 ms: bdp 500,000 bytes
  Link link(bbr, rate, 50ms);
  std::vector<Mode> modes;
  for (Time t = ms(100); t <= 6s; t += ms(100)) {
    link.run_until(t);
    if (modes.empty() || modes.back() != bbr.mode()) modes.push_back(bbr.mode());
  }
  EXPECT_TRUE(bbr.full_bandwidth_reached());
  EXPECT_EQ(bbr.mode(), Mode::ProbeBw);
  // The first full batch probes the round-trip time (none was probed yet);
  // its rounds at the small window show no growth, so the full bandwidth
  // counts as reached and the probe ends in ProbeBw, whose gain cycle and
  // window (twice the estimate) then find the bottleneck.
  ASSERT_GE(modes.size(), 2u);
  EXPECT_EQ(modes.front(), Mode::ProbeRtt);
  EXPECT_EQ(modes.back(), Mode::ProbeBw);
  EXPECT_NEAR(static_cast<double>(bbr.bandwidth()), rate, rate * 0.1);
  EXPECT_NEAR(std::chrono::duration<double>(bbr.min_rtt()).count(), 0.05, 0.001);
  // Two bandwidth-delay products plus the aggregation allowance.
  EXPECT_GE(bbr.window(), 900'000u);
  EXPECT_LE(bbr.window(), 2'000'000u);
  // The link was kept busy: at least 90 % of what it could carry after the
  // first second.
  EXPECT_GT(static_cast<double>(link.delivered()), 0.85 * rate * 5.0);
}

TEST(Hy2BbrSimulation, ProbesRttAgainAfterTenSeconds) {
  Bbr bbr(config(38400, 0), kMtu);
  Link link(bbr, 5e6, 40ms);
  link.run_until(9s);
  ASSERT_EQ(bbr.mode(), Mode::ProbeBw);
  const auto first_probe = bbr.probe_rtt_last_started();
  ASSERT_TRUE(first_probe.has_value());
  EXPECT_LT(*first_probe, 1s);
  bool probed = false;
  for (Time t = 9s; t < 12s; t += 1ms) {
    link.run_until(t);
    if (bbr.mode() == Mode::ProbeRtt) {
      probed = true;
      EXPECT_EQ(bbr.window(), bbr.target_window(0.75f));
    }
  }
  EXPECT_TRUE(probed);
  ASSERT_TRUE(bbr.probe_rtt_last_started().has_value());
  EXPECT_GT(*bbr.probe_rtt_last_started() - *first_probe, 10s);
  link.run_until(13s);
  EXPECT_EQ(bbr.mode(), Mode::ProbeBw) << "full bandwidth was reached: back to ProbeBw";
}

TEST(Hy2BbrSimulation, RandomLossKeepsTheRateEstimate) {
  Bbr bbr(config(38400, 0), kMtu);
  const double rate = 10e6;
  Link link(bbr, rate, 50ms);
  link.drop = [](std::uint64_t pn) { return pn % 100 == 37; };  // 1 %
  link.run_until(8s);
  // Loss does not shrink BBR's model: the estimate stays at the bottleneck
  // and the link stays busy.
  EXPECT_NEAR(static_cast<double>(bbr.bandwidth()), rate, rate * 0.15);
  EXPECT_GT(static_cast<double>(link.delivered()), 0.7 * rate * 7.0);
}

TEST(Hy2BbrSimulation, ApplicationLimitedSamplesDoNotLowerTheEstimate) {
  Bbr bbr(config(38400, 0), kMtu);
  const double rate = 10e6;
  Link link(bbr, rate, 50ms);
  link.run_until(3s);
  const std::uint64_t before = bbr.bandwidth();
  ASSERT_NEAR(static_cast<double>(before), rate, rate * 0.1);
  // The application now keeps only 20 packets in flight (480 KB/s).
  link.app_limit = 20 * kMtu;
  link.run_until(4s);
  EXPECT_GE(bbr.bandwidth(), before * 9 / 10) << "app-limited samples below the maximum stay out";
  EXPECT_EQ(bbr.mode(), Mode::ProbeBw);
}

// ---- the adapter -----------------------------------------------------------------------------

TEST(Hy2BbrController, MapsTheQuicLayerCallbacks) {
  auto counters = std::make_shared<BbrCounters>();
  BbrController cc(config(38400), counters);
  using W = quic::CongestionController::Window;
  using P = quic::CongestionController::Packet;
  W w;
  w.max_udp_payload = 1200;
  w.min_rtt = 50ms;
  w.cwnd = 1;  // ngtcp2's value: overwritten
  for (std::int64_t pn = 0; pn < 10; ++pn) {
    cc.on_sent(w, P{pn, 1200, ms(0), false});
    w.bytes_in_flight += 1200;
  }
  EXPECT_EQ(w.cwnd, 38400u) << "the window is written back";
  EXPECT_EQ(cc.bbr().send_records().size(), 1u);

  // A path MTU change is seen on the next call.
  w.max_udp_payload = 1452;
  cc.on_acked(w, P{0, 1200, ms(0), true}, ms(50));
  cc.on_acked(w, P{1, 1200, ms(0), true}, ms(50));
  EXPECT_EQ(cc.bbr().current_mtu(), 1452u);
  EXPECT_EQ(cc.bbr().minimum_window(), 5808u);
  // Lost bytes reach the controller with the congestion event, then the
  // end of the frame runs the batch: application-limited from its newest
  // packet, so no ProbeRtt yet.
  cc.on_lost(w, P{2, 1200, ms(0), false}, ms(50));
  cc.on_lost(w, P{3, 1200, ms(0), false}, ms(50));
  cc.on_congestion(w, ms(0), ms(50));
  w.bytes_in_flight -= 4 * 1200;
  cc.on_ack(w, {}, ms(50));
  EXPECT_EQ(cc.bbr().recovery(), Recovery::Conservation);
  EXPECT_EQ(cc.bbr().recovery_window(), std::max<std::uint64_t>(5808, 6 * 1200 + 2 * 1200));
  EXPECT_EQ(cc.bbr().mode(), Mode::Startup);

  cc.on_acked(w, P{4, 1200, ms(0), false}, ms(60));
  w.bytes_in_flight -= 1200;
  cc.on_ack(w, {}, ms(60));
  EXPECT_EQ(cc.bbr().mode(), Mode::ProbeRtt);
  EXPECT_EQ(w.cwnd, cc.bbr().window());

  EXPECT_EQ(counters->sent_packets.load(), 10u);
  EXPECT_EQ(counters->congestion_events.load(), 1u);

  // A new path starts over.
  cc.reset(w, ms(70));
  EXPECT_EQ(cc.bbr().mode(), Mode::Startup);
  EXPECT_EQ(w.cwnd, 38400u);
  EXPECT_EQ(cc.bbr().current_mtu(), 1452u);
}

TEST(Hy2BbrController, HysteriaTransportUsesItWithTheConfiguredWindow) {
  struct Case {
    std::uint32_t cwnd;
    std::uint64_t want;
  };
  for (const Case c : {Case{0, 38400}, Case{10, 12000}, Case{100, 120000}}) {
    Config cfg;
    cfg.cwnd = c.cwnd;
    const quic::TransportConfig t = transport_config(cfg);
    EXPECT_EQ(t.initial_window, c.want);
    ASSERT_TRUE(t.congestion_controller);
    auto made = t.congestion_controller();
    auto* bbr = dynamic_cast<BbrController*>(made.get());
    ASSERT_NE(bbr, nullptr);
    EXPECT_EQ(bbr->bbr().initial_window(), c.want);
    EXPECT_EQ(bbr->bbr().window(), c.want);
  }
}

}  // namespace
}  // namespace quarn::proxy::hy2
