// The shared sender-side recovery pieces on an injected clock: the
// scoreboard's SACK marking and loss rule, RACK's reorder window and its
// detection of lost pieces and lost retransmissions, the tail-loss probe
// timeout, CUBIC's window against RFC 9438's formulas, the delivery-rate
// samples and the model-based controller on a simulated bottleneck.

#include <gtest/gtest.h>

#include <cmath>

#include "netstack/recovery.h"

namespace quarn::netstack::recovery {
namespace {

constexpr std::uint64_t kMss = 1000;

// `n` pieces of one MSS from offset 1, the k-th sent at `t0 + k * gap`.
Scoreboard pieces(std::size_t n, std::int64_t t0 = 0, std::int64_t gap = 0) {
  Scoreboard sb;
  for (std::size_t k = 0; k < n; ++k) sb.append(1 + (k + 1) * kMss, t0 + static_cast<std::int64_t>(k) * gap, 0);
  return sb;
}
std::uint64_t at(std::size_t k) { return 1 + k * kMss; }  // start of piece k

TEST(SharedScoreboard, SackMarkingSplitsAndTheLossRuleCountsRunsAndBytes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> sacked;  // piece ranges [from, to)
    std::optional<std::size_t> boundary;                      // pieces below it lost
  };
  const Case cases[] = {
      {"nothing SACKed", {}, std::nullopt},
      {"two pieces above a hole: not yet", {{1, 3}}, std::nullopt},
      {"three pieces above a hole", {{1, 4}}, 1},
      {"three runs of one", {{1, 2}, {3, 4}, {5, 6}}, 1},
      {"two runs of one above two holes", {{2, 3}, {4, 5}}, std::nullopt},
      {"the highest hole below enough SACKed data", {{1, 2}, {3, 7}}, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scoreboard sb = pieces(8);
    for (auto [from, to] : k.sacked) sb.mark_sacked(1, at(from), at(to), nullptr, 0);
    const auto b = sb.loss_boundary(1, kMss);
    if (k.boundary) {
      ASSERT_TRUE(b);
      EXPECT_EQ(*b, at(*k.boundary));
    } else {
      EXPECT_FALSE(b);
    }
  }
  // A block inside a piece splits it: exactly the covered bytes are SACKed.
  Scoreboard sb = pieces(2);
  EXPECT_EQ(sb.mark_sacked(1, 201, 701, nullptr, 0), 1u);
  ASSERT_EQ(sb.size(), 4u);
  EXPECT_EQ(sb.sacked(1).bytes, 500u);
  EXPECT_EQ(sb.sacked(1).runs, 1u);
  EXPECT_EQ(sb.pipe(1, 2001), 1500u);
  EXPECT_EQ(sb.mark_sacked(1, 201, 701, nullptr, 0), 0u);  // nothing new
  sb.acknowledge(701, nullptr, 0);
  EXPECT_EQ(sb.size(), 2u);
  EXPECT_EQ(sb.pipe(701, 2001), 1300u);
}

TEST(SharedScoreboard, RetransmissionsLeaveTheLostSetAndTheTimeoutMarksEverything) {
  Scoreboard sb = pieces(4);
  sb.mark_sacked(1, at(2), at(4), nullptr, 0);
  EXPECT_EQ(sb.mark_lost_below(1, at(2)), 2u);
  EXPECT_EQ(sb.pipe(1, at(4)), 0u);
  EXPECT_EQ(sb.first_lost(1), std::make_pair(at(0), at(1)));
  sb.note_retransmission(1, at(0), at(0) + 400, 77);  // a partial resend splits the piece
  EXPECT_EQ(sb.first_lost(1), std::make_pair(at(0) + 400, at(1)));
  EXPECT_EQ(sb.segments().front().sent_us, 77);
  EXPECT_TRUE(sb.segments().front().flags & kRetransmitted);
  EXPECT_EQ(sb.pipe(1, at(4)), 400u);
  // The loss rule never marks a retransmitted piece again (only RACK may).
  EXPECT_EQ(sb.mark_lost_below(1, at(2)), 0u);
  sb.mark_all_lost();
  EXPECT_EQ(sb.pipe(1, at(4)), 0u);
  sb.forget_marks();
  EXPECT_EQ(sb.pipe(1, at(4)), 4 * kMss);
}

TEST(SharedRack, TheReorderWindowFollowsTheMinimumRttAndWidensOnDuplicates) {
  Rack r;
  Scoreboard sb = pieces(4, 0, 10);
  sb.mark_sacked(1, at(3), at(4), &r, 40'030);  // piece 3 (sent at 30) delivered after 40 ms
  EXPECT_EQ(r.min_rtt_us(), 40'000);
  EXPECT_FALSE(r.reordering_seen());
  // No reordering seen: 0 in recovery and once three pieces are SACKed,
  // else a quarter of the minimum RTT (at most the smoothed RTT).
  EXPECT_EQ(r.reorder_window(50'000, true, 1), 0);
  EXPECT_EQ(r.reorder_window(50'000, false, 3), 0);
  EXPECT_EQ(r.reorder_window(50'000, false, 1), 10'000);
  EXPECT_EQ(r.reorder_window(5'000, false, 1), 5'000);
  // A piece delivered below the highest one, never resent: reordering.
  sb.mark_sacked(1, at(1), at(2), &r, 40'040);
  EXPECT_TRUE(r.reordering_seen());
  EXPECT_EQ(r.reorder_window(50'000, true, 5), 10'000);
  r.dsack_seen(at(5));  // with data sent up to piece 5
  EXPECT_EQ(r.reo_wnd_mult(), 2u);
  r.dsack_seen(at(5));  // the same round trip: once
  EXPECT_EQ(r.reo_wnd_mult(), 2u);
  EXPECT_EQ(r.reorder_window(50'000, true, 5), 20'000);
  for (int i = 0; i < 16; ++i) r.recovery_ended();
  EXPECT_EQ(r.reo_wnd_mult(), 1u);
}

TEST(SharedRack, PiecesSentBeforeADeliveredOneAreLostOnceTheirTimeIsUp) {
  // Four pieces sent 1 ms apart; the last is SACKed after a 20 ms RTT.
  Rack r;
  Scoreboard sb = pieces(4, 1'000, 1'000);
  sb.mark_sacked(1, at(3), at(4), &r, 24'000);
  ASSERT_EQ(r.rtt_us(), 20'000);
  std::int64_t wait = 0;
  // Outside recovery the window is 5 ms: piece 0 (sent at 1 ms) is due at
  // 1 + 20 + 5 = 26 ms, pieces 1 and 2 at 27 and 28 ms.
  EXPECT_EQ(r.detect_loss(sb, 24'000, 20'000, false, wait), 0u);
  EXPECT_EQ(wait, 2'000);
  EXPECT_EQ(r.detect_loss(sb, 27'000, 20'000, false, wait), 2u);
  EXPECT_EQ(wait, 1'000);
  EXPECT_EQ(sb.first_lost(1), std::make_pair(at(0), at(1)));
  // In recovery without reordering there is no window: piece 2 goes at once.
  EXPECT_EQ(r.detect_loss(sb, 27'000, 20'000, true, wait), 1u);
  EXPECT_EQ(wait, 0);
}

TEST(SharedRack, ALostRetransmissionIsFoundWithoutATimeout) {
  Rack r;
  Scoreboard sb = pieces(6, 0, 100);
  sb.mark_sacked(1, at(1), at(6), &r, 20'500);
  std::int64_t wait = 0;
  ASSERT_EQ(r.detect_loss(sb, 20'500, 20'000, true, wait), 1u);  // piece 0
  // Resent at 21 ms, and lost again; new data sent at 22 ms is SACKed at
  // 42 ms: the retransmission is older than it and its RTT has passed.
  sb.note_retransmission(1, at(0), at(1), 21'000);
  EXPECT_FALSE(sb.first_lost(1));
  sb.append(at(7), 22'000, 0);
  EXPECT_EQ(r.detect_loss(sb, 30'000, 20'000, true, wait), 0u);
  sb.mark_sacked(1, at(6), at(7), &r, 42'000);
  EXPECT_EQ(r.detect_loss(sb, 42'000, 20'000, true, wait), 1u);
  EXPECT_EQ(sb.first_lost(1), std::make_pair(at(0), at(1)));
  // An acknowledgement too soon for a retransmission is the original's and
  // gives no RTT.
  Rack q;
  Scoreboard one = pieces(1, 0, 0);
  q.delivered(0, at(1), 0, 10'000);
  one.note_retransmission(1, at(0), at(1), 15'000);
  q.delivered(15'000, at(1), kRetransmitted, 16'000);
  EXPECT_EQ(q.rtt_us(), 10'000);
}

TEST(SharedTailLossProbe, TimeoutIsTwoRoundTripsAtLeast50MsWithRoomForADelayedAck) {
  struct Case {
    std::int64_t srtt_us;
    std::uint64_t outstanding;
    std::int64_t pto_us;
  };
  const Case cases[] = {
      {0, 10 * kMss, 1'000'000},       // no sample yet
      {100'000, 10 * kMss, 200'000},   // twice the RTT
      {10'000, 10 * kMss, 50'000},     // at least 50 ms
      {100'000, 2 * kMss, 400'000},    // two segments out: the receiver may delay its ACK
  };
  for (const Case& k : cases) EXPECT_EQ(probe_timeout_us(k.srtt_us, k.outstanding, kMss), k.pto_us) << k.srtt_us;
}

// Acknowledges one window per round trip from `start_us` to `end_us`.
void ack_rounds(Cubic& c, std::int64_t start_us, std::int64_t end_us, std::int64_t rtt_us) {
  for (std::int64_t t = start_us; t < end_us; t += rtt_us) {
    const std::uint64_t window = c.cwnd();
    for (std::uint64_t acked = 0; acked < window; acked += kMss) c.on_ack(kMss, t, rtt_us);
  }
}

TEST(SharedCubic, SlowStartThenTheCubicCurveOfRfc9438) {
  Cubic c(kMss, 10 * kMss, 0xffffffffu, 1u << 30);
  c.on_ack(5 * kMss, 0, 0);  // slow start counts at most two segments per ACK
  EXPECT_EQ(c.cwnd(), 12 * kMss);
  c.set_cwnd(100 * kMss);
  c.on_loss(100 * kMss);
  // W_max = 100, cwnd = ssthresh = beta * 100, K = cbrt(W_max (1 - beta) / C).
  EXPECT_EQ(c.cwnd(), 70 * kMss);
  EXPECT_EQ(c.ssthresh(), 70 * kMss);
  EXPECT_DOUBLE_EQ(c.w_max(), 100.0);
  EXPECT_NEAR(c.k(), std::cbrt(100.0 * 0.3 / 0.4), 1e-9);
  // With a 100 ms round trip the window tracks W_cubic(t) = C (t - K)^3 +
  // W_max, one round trip ahead: concave up to W_max at K, convex beyond.
  const std::int64_t rtt = 100'000;
  const std::int64_t t0 = 5'000'000;
  for (const double t : {1.0, 2.0, 3.0, 4.2, 6.0, 7.0}) {
    Cubic d = c;
    ack_rounds(d, t0, t0 + static_cast<std::int64_t>(t * 1e6), rtt);
    const double want = 0.4 * std::pow(t - c.k(), 3) + 100.0;
    EXPECT_NEAR(d.cwnd() / double(kMss), want, 0.06 * want + 1.5) << "t " << t;
  }
  // Fast convergence: a loss below the last maximum lowers it further.
  Cubic e = c;
  ack_rounds(e, t0, t0 + 1'000'000, rtt);
  const double w = e.cwnd() / double(kMss);
  ASSERT_LT(w, 100.0);
  e.on_loss(e.cwnd());
  EXPECT_NEAR(e.w_max(), w * (1 + 0.7) / 2, 1e-6);
  // Undo brings the state before the last reduction back.
  e.undo();
  EXPECT_NEAR(e.cwnd() / double(kMss), w, 1e-9);
  EXPECT_DOUBLE_EQ(e.w_max(), 100.0);
}

TEST(SharedCubic, ShortRoundTripsGrowAtLeastLikeReno) {
  // Reno-friendly region: at a 1 ms RTT the curve is flat for seconds, and
  // the estimate W_est takes over: it grows by alpha = 3 (1 - beta) / (1 +
  // beta) segments per round trip from beta W_max until it reaches the
  // window before the reduction, then by one.
  Cubic c(kMss, 100 * kMss, 0xffffffffu, 1u << 30);
  c.on_loss(100 * kMss);
  ack_rounds(c, 0, 200'000, 1'000);  // 200 round trips
  const double alpha = 3 * 0.3 / 1.7;
  const double want = 100 + (200 - 30 / alpha);
  EXPECT_NEAR(c.cwnd() / double(kMss), want, 3.0);
  EXPECT_NEAR(c.w_est(), want, 3.0);
  // A timeout: the same reduction, then one segment in slow start.
  c.on_timeout(c.cwnd());
  EXPECT_EQ(c.cwnd(), kMss);
  EXPECT_TRUE(c.in_slow_start());
}


namespace bbr_path {

// A sender driving the model-based controller over a path of one
// bottleneck (a FIFO of `rate` bytes per second) and a fixed propagation
// round trip, on a simulated clock. Each piece is acknowledged on its own;
// a dropped piece is never delivered and leaves the flight when a later one
// is acknowledged.
struct Path {
  double rate = 10e6;            // bytes per second
  std::int64_t rtt_us = 20'000;  // propagation
  double loss = 0;
  std::uint32_t seed = 1;

  struct Out {
    Segment seg;
    std::int64_t ack_at;
    bool dropped;
  };

  Bbr bbr{kMss, 10 * kMss, 64u << 20};
  DeliveryRate dr;
  std::vector<Out> flight;  // in send order; acknowledgements come in that order
  std::size_t head = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t next_end = 0;
  std::int64_t now = 0;
  double pace_at = 0;
  double link_free = 0;
  std::uint64_t delivered_bytes = 0;
  std::optional<std::uint64_t> full_pipe_round;

  bool drop() {
    seed = seed * 1103515245u + 12345u;
    return double((seed >> 8) & 0xffff) / 65536.0 < loss;
  }

  void send() {
    Segment s;
    next_end += kMss;
    s.end = next_end;
    s.sent_us = now;
    dr.sent(s, in_flight, now);
    link_free = std::max(link_free, double(now)) + double(kMss) * 1e6 / rate;
    flight.push_back(Out{s, static_cast<std::int64_t>(link_free) + rtt_us, drop()});
    in_flight += kMss;
    // Unpaced until the first sample.
    const double pr = bbr.pacing_rate(rtt_us);
    if (pr > 0) pace_at = std::max(pace_at, double(now)) + double(kMss) * 1e6 / pr;
  }

  void ack(const Out& o) {
    in_flight -= kMss;
    if (o.dropped) return;
    dr.delivered(o.seg, kMss, now);
    delivered_bytes += kMss;
    bbr.on_ack(kMss, dr.take_sample(0), in_flight, now);
    if (bbr.full_pipe() && !full_pipe_round) full_pipe_round = bbr.rounds();
  }

  void run_for(std::int64_t us) {
    const std::int64_t end = now + us;
    while (now < end) {
      while (head < flight.size() && flight[head].ack_at <= now) ack(flight[head++]);
      while (in_flight + kMss <= bbr.cwnd() && pace_at <= double(now)) send();
      std::int64_t next = end;
      if (head < flight.size()) next = std::min(next, flight[head].ack_at);
      if (in_flight + kMss <= bbr.cwnd()) next = std::min(next, static_cast<std::int64_t>(std::ceil(pace_at)));
      now = std::max(now + 1, next);
    }
    if (head > 4096) {
      flight.erase(flight.begin(), flight.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
};

}  // namespace bbr_path

TEST(SharedBbr, StartupFindsTheBottleneckAndTheWindowFollowsTheModel) {
  struct Case {
    const char* name;
    double loss;
  };
  const Case cases[] = {{"clean path", 0}, {"1 % random loss", 0.01}, {"3 % random loss", 0.03}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    bbr_path::Path p;
    p.loss = k.loss;
    const double bdp = p.rate * double(p.rtt_us) / 1e6;
    p.run_for(2'000'000);
    // Startup doubles (by its gain) each round until the rate stops growing:
    // a handful of rounds, not a loss, ends it.
    ASSERT_TRUE(p.full_pipe_round);
    EXPECT_LE(*p.full_pipe_round, 12u);
    EXPECT_EQ(p.bbr.mode(), Bbr::Mode::ProbeBw);
    EXPECT_GE(p.bbr.bottleneck_rate(), 0.9 * p.rate);
    EXPECT_LE(p.bbr.bottleneck_rate(), 1.05 * p.rate);
    EXPECT_GE(p.bbr.min_rtt_us(), p.rtt_us);
    EXPECT_LE(p.bbr.min_rtt_us(), p.rtt_us + 1000);
    // Losses leave the window at twice the bandwidth-delay product.
    EXPECT_GE(double(p.bbr.cwnd()), 1.9 * bdp);
    EXPECT_LE(double(p.bbr.cwnd()), 2.2 * bdp + 3 * kMss);
    // The next seconds run at the bottleneck rate, less what was lost.
    const std::uint64_t before = p.delivered_bytes;
    p.run_for(5'000'000);
    const double goodput = double(p.delivered_bytes - before) / 5.0;
    EXPECT_GE(goodput, (0.93 - k.loss) * p.rate);
    EXPECT_GE(double(p.bbr.cwnd()), 1.9 * bdp);
  }
}

TEST(SharedDeliveryRate, SamplesSpanTheFlightAndWriterPausesAreFlagged) {
  struct Case {
    const char* name;
    std::int64_t send_gap;  // between the departures of pieces 1..4
    std::int64_t ack_gap;   // between their deliveries
    bool app_limited;
  };
  const Case cases[] = {
      {"sent at once, spaced acknowledgements", 0, 1000, false},
      {"spaced departures, acknowledged at once", 1000, 0, false},
      {"the writer ran dry", 0, 1000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DeliveryRate dr;
    // Piece 0 alone, delivered one round trip later: the others leave after
    // that and carry its count and time.
    Segment first{kMss, 0, 0};
    dr.sent(first, 0, 0);
    dr.delivered(first, kMss, 10'000);
    const auto s0 = dr.take_sample(0);
    ASSERT_TRUE(s0);
    EXPECT_NEAR(s0->rate(), kMss * 1e6 / 10'000, 1.0);
    EXPECT_EQ(s0->rtt_us, 10'000);
    std::vector<Segment> segs(4);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      segs[i].end = (i + 2) * kMss;
      segs[i].sent_us = 10'000 + static_cast<std::int64_t>(i) * k.send_gap;
      dr.sent(segs[i], i * kMss, segs[i].sent_us);
    }
    if (k.app_limited) dr.app_limited(segs.size() * kMss);
    Segment late{6 * kMss, 30'000, 0};
    dr.sent(late, segs.size() * kMss, 30'000);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      dr.delivered(segs[i], kMss, 30'000 + static_cast<std::int64_t>(i) * k.ack_gap);
    }
    const auto sample = dr.take_sample(0);
    ASSERT_TRUE(sample);
    // From the newest piece's departure state: everything after piece 0,
    // over the longer of the send and the acknowledgement intervals.
    const std::int64_t send_span = 3 * k.send_gap;
    const std::int64_t ack_span = 20'000 + 3 * k.ack_gap;
    EXPECT_EQ(sample->delivered, 4 * kMss);
    EXPECT_EQ(sample->interval_us, std::max(send_span, ack_span));
    EXPECT_EQ(sample->rtt_us, 30'000 + 3 * k.ack_gap - segs.back().sent_us);
    EXPECT_FALSE(sample->app_limited) << "stamped before the writer ran dry";
    EXPECT_EQ(late.app_limited, k.app_limited);
    EXPECT_FALSE(dr.take_sample(0)) << "one sample per acknowledgement";
    // Nothing to send and nothing out: the flag clears once what was out
    // has been delivered.
    dr.delivered(late, kMss, 40'000);
    Segment after{7 * kMss, 40'000, 0};
    dr.sent(after, 0, 40'000);
    EXPECT_FALSE(after.app_limited);
  }
}

}  // namespace
}  // namespace quarn::netstack::recovery
