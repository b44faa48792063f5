#pragma once
// The sender-side loss recovery and congestion control that both TCP
// implementations of the engine use (the TUN engine and the WireGuard
// netstack): the scoreboard of sent pieces with SACK marking, RACK-TLP loss
// detection (RFC 8985) including lost retransmissions, the tail-loss probe
// timeout, the CUBIC congestion controller (RFC 9438), and a model-based
// controller after BBR fed by delivery-rate samples.
//
// Positions are 64-bit send offsets that never wrap; times are microseconds
// on the caller's clock, passed in by the caller (so tests drive them).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/windowed_filter.h"

namespace quarn::netstack::recovery {

// ---- the scoreboard --------------------------------------------------------------------

// Flags of a sent piece.
inline constexpr std::uint8_t kRetransmitted = 1;
// Sent while its owner could not stamp it exactly: its time is no RTT sample.
inline constexpr std::uint8_t kUntimed = 2;
inline constexpr std::uint8_t kSacked = 4;
// Deemed lost and not sent again since.
inline constexpr std::uint8_t kLost = 8;

// One sent piece: it covers (previous piece's end, end], the first piece
// starting at the lowest unacknowledged offset.
struct Segment {
  std::uint64_t end = 0;
  std::int64_t sent_us = 0;  // the latest transmission
  std::uint8_t flags = 0;
  // The sender's delivery state when this piece last went out (stamped by
  // DeliveryRate::sent; zero where no rate is sampled).
  bool app_limited = false;
  std::uint64_t delivered = 0;
  std::int64_t delivered_us = 0;
  std::int64_t first_sent_us = 0;
};

class Rack;
class DeliveryRate;

class Scoreboard {
 public:
  std::vector<Segment>& segments() noexcept { return segs_; }
  const std::vector<Segment>& segments() const noexcept { return segs_; }
  bool empty() const noexcept { return segs_.empty(); }
  std::size_t size() const noexcept { return segs_.size(); }
  void clear() noexcept { segs_.clear(); }
  // Empties and gives the storage back.
  void release() noexcept { std::vector<Segment>().swap(segs_); }
  // The highest offset a piece covers (0 when empty).
  std::uint64_t high() const noexcept { return segs_.empty() ? 0 : segs_.back().end; }

  // A newly sent piece ending at `end` (ignored unless beyond every piece).
  void append(std::uint64_t end, std::int64_t sent_us, std::uint8_t flags);
  // Marks [start, end) SACKed, splitting pieces at the edges; every newly
  // marked piece is reported to `rack` (when given) as delivered. The number
  // of newly marked pieces.
  // `rate` (when given) learns the same pieces with their sizes.
  std::size_t mark_sacked(std::uint64_t una, std::uint64_t start, std::uint64_t end, Rack* rack, std::int64_t now_us,
                          DeliveryRate* rate = nullptr);
  // Drops the pieces wholly at or below `new_una`, reporting each to `rack`
  // (and `rate`, for which `una` gives the first piece's start) as
  // delivered unless it was SACKed before.
  void acknowledge(std::uint64_t new_una, Rack* rack, std::int64_t now_us, DeliveryRate* rate = nullptr,
                   std::uint64_t una = 0);
  // A piece boundary at `at` (a piece reaching over it is split).
  void split_at(std::uint64_t una, std::uint64_t at);
  // [offset, end) went out again at `now_us`: those pieces become
  // retransmitted, not lost, with the new send time (and, with `rate`, the
  // delivery state of now).
  void note_retransmission(std::uint64_t una, std::uint64_t offset, std::uint64_t end, std::int64_t now_us,
                           DeliveryRate* rate = nullptr, std::uint64_t in_flight = 0);
  // SACKed bytes and separate SACKed runs.
  struct SackedSummary {
    std::uint64_t bytes = 0;
    std::size_t runs = 0;
  };
  SackedSummary sacked(std::uint64_t una) const noexcept;
  // RFC 6675's loss rule: the end of the highest unSACKed piece below which
  // more than two SACKed runs or more than 2 x mss SACKed bytes lie; none
  // when that is never reached.
  std::optional<std::uint64_t> loss_boundary(std::uint64_t una, std::uint64_t mss) const noexcept;
  // Marks lost every unSACKed piece below `boundary` that was never sent
  // again; the number newly marked.
  std::size_t mark_lost_below(std::uint64_t una, std::uint64_t boundary) noexcept;
  // Bytes in flight (RFC 6675's pipe): unSACKed pieces not deemed lost, and
  // whatever was sent beyond the last piece up to `sent_tail`.
  std::uint64_t pipe(std::uint64_t una, std::uint64_t sent_tail) const noexcept;
  // The lowest piece deemed lost, as [start, end); none when none is.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> first_lost(std::uint64_t una) const noexcept;
  // Clears SACK and loss marks (after a timeout the peer may have dropped
  // what it SACKed).
  void forget_marks() noexcept;
  // Marks every unSACKed piece lost (a retransmission timeout).
  void mark_all_lost() noexcept;

 private:
  std::vector<Segment> segs_;
};

// ---- RACK-TLP (RFC 8985) ---------------------------------------------------------------

class Rack {
 public:
  // A piece sent at `sent_us` and ending at `end` was delivered (SACKed or
  // acknowledged) at `now_us`.
  void delivered(std::int64_t sent_us, std::uint64_t end, std::uint8_t flags, std::int64_t now_us) noexcept;
  // The peer reported a duplicate (D-SACK): the reorder window widens.
  void dsack_seen(std::uint64_t snd_nxt) noexcept;
  // A recovery episode ended (the window widening is forgotten after 16
  // of them without a D-SACK).
  void recovery_ended() noexcept;
  // Marks lost every piece sent before the most recently delivered one by
  // more than the reorder window, at `now_us`; returns the number newly
  // marked and, in `timeout_us`, how long until the next piece would be
  // (0: none waits).
  std::size_t detect_loss(Scoreboard& sb, std::int64_t now_us, std::int64_t srtt_us, bool in_recovery,
                          std::int64_t& timeout_us) noexcept;
  std::int64_t reorder_window(std::int64_t srtt_us, bool in_recovery, std::size_t sacked_pieces) const noexcept;

  bool has_sample() const noexcept { return xmit_us_ >= 0; }
  std::int64_t rtt_us() const noexcept { return rtt_us_; }
  std::int64_t min_rtt_us() const noexcept { return min_rtt_us_; }
  bool reordering_seen() const noexcept { return reordering_; }
  std::uint32_t reo_wnd_mult() const noexcept { return mult_; }
  std::uint64_t fack() const noexcept { return fack_; }

 private:
  std::int64_t xmit_us_ = -1;
  std::uint64_t end_ = 0;
  std::uint64_t fack_ = 0;  // highest end delivered
  std::int64_t rtt_us_ = 0;
  bool timed_ = false;  // rtt_us_ comes from a piece with a trusted stamp
  std::int64_t min_rtt_us_ = 0;
  bool reordering_ = false;
  std::uint32_t mult_ = 1;
  std::uint32_t persist_ = 0;
  std::uint64_t dsack_round_ = 0;
  bool dsack_round_set_ = false;
};

// The tail-loss probe timeout: twice the smoothed RTT, at least 50 ms, plus
// 200 ms when no more than two segments are out (the receiver may delay
// its acknowledgement); 1 s before the first sample.
std::int64_t probe_timeout_us(std::int64_t srtt_us, std::uint64_t outstanding, std::uint64_t mss) noexcept;

// ---- CUBIC (RFC 9438) ------------------------------------------------------------------

class Cubic {
 public:
  static constexpr double kC = 0.4;
  static constexpr double kBeta = 0.7;

  // `initial_window` and `mss` in bytes.
  Cubic(std::uint32_t mss, std::uint32_t initial_window, std::uint32_t ssthresh, std::uint32_t max_window);

  std::uint32_t cwnd() const noexcept { return cwnd_; }
  std::uint32_t ssthresh() const noexcept { return ssthresh_; }
  std::uint32_t mss() const noexcept { return mss_; }
  double w_max() const noexcept { return w_max_; }  // segments
  double k() const noexcept { return k_; }          // seconds
  double w_est() const noexcept { return w_est_; }  // segments
  bool in_slow_start() const noexcept { return cwnd_ < ssthresh_; }

  // `acked` bytes newly acknowledged at `now_us`, with the current smoothed
  // RTT. Slow start counts at most two segments per acknowledgement.
  void on_ack(std::uint64_t acked, std::int64_t now_us, std::int64_t srtt_us) noexcept;
  // A congestion event (a loss found by fast recovery): the window shrinks
  // by beta and a new cubic epoch starts with the next acknowledgement.
  void on_loss(std::uint64_t flight) noexcept;
  // A retransmission timeout: as a loss, then one segment.
  void on_timeout(std::uint64_t flight) noexcept;
  // The window in recovery (set by the owner, e.g. PRR-like limits).
  void set_cwnd(std::uint32_t cwnd) noexcept { cwnd_ = clamp(cwnd); }
  void set_ssthresh(std::uint32_t s) noexcept { ssthresh_ = s; }
  // The loss was spurious: the state before it comes back.
  void undo() noexcept;
  // The window the cubic curve gives `t_s` seconds into the epoch, in
  // segments.
  double w_cubic(double t_s) const noexcept;

 private:
  std::uint32_t clamp(std::uint64_t w) const noexcept;
  void reduce(std::uint64_t flight) noexcept;

  std::uint32_t mss_;
  std::uint32_t max_window_;
  std::uint32_t cwnd_;
  std::uint32_t ssthresh_;
  double w_max_ = 0;
  double k_ = 0;
  double w_est_ = 0;
  std::int64_t epoch_us_ = -1;
  double ca_carry_ = 0;
  // Before the last reduction, for undo.
  struct Prior {
    std::uint32_t cwnd = 0;
    std::uint32_t ssthresh = 0;
    double w_max = 0;
    double k = 0;
    double w_est = 0;
    std::int64_t epoch_us = -1;
    bool valid = false;
  } prior_;
};

// ---- delivery-rate estimation ---------------------------------------------------------

// Samples of the rate at which the path delivers: each sent piece carries
// the count of bytes delivered and the time of that count when it left; when
// it is delivered, the bytes delivered since over the longer of the send
// and the acknowledgement intervals is the rate sample. Samples taken while
// the sender had nothing to send are flagged application-limited.
class DeliveryRate {
 public:
  struct Sample {
    std::uint64_t delivered = 0;   // bytes delivered in the interval
    std::uint64_t prior_delivered = 0;  // the count when the newest piece left
    std::int64_t interval_us = 0;
    std::int64_t rtt_us = -1;      // of the newest piece (-1: retransmitted)
    bool app_limited = false;
    // Bytes per second; 0 when the interval is empty.
    double rate() const noexcept { return interval_us > 0 ? double(delivered) * 1e6 / double(interval_us) : 0; }
  };

  // Stamps a piece leaving at `now_us` with `in_flight` bytes already out.
  void sent(Segment& s, std::uint64_t in_flight, std::int64_t now_us) noexcept;
  // A piece of `bytes` was delivered at `now_us`.
  void delivered(const Segment& s, std::uint64_t bytes, std::int64_t now_us) noexcept;
  // The sample of the acknowledgement just processed (none when nothing
  // new was delivered or the interval is shorter than `min_rtt_us`).
  std::optional<Sample> take_sample(std::int64_t min_rtt_us) noexcept;
  // The sender ran out of data with `in_flight` out: samples stay flagged
  // until that has been delivered.
  void app_limited(std::uint64_t in_flight) noexcept;
  std::uint64_t total() const noexcept { return delivered_; }

 private:
  std::uint64_t delivered_ = 0;
  std::int64_t delivered_us_ = 0;
  std::int64_t first_sent_us_ = 0;
  std::uint64_t app_limited_until_ = 0;  // 0: not limited
  bool have_ = false;  // a piece was delivered since the last sample
  std::uint64_t prior_delivered_ = 0;
  std::int64_t prior_us_ = 0;
  std::int64_t send_elapsed_ = 0;
  std::int64_t newest_sent_us_ = -1;
  std::int64_t rtt_us_ = -1;
  bool sample_app_limited_ = false;
};

// ---- the model-based controller -----------------------------------------------------

// Follows the path's model instead of its losses: the bottleneck rate (the
// largest delivery rate of the last ten round trips) and the propagation
// round trip (the least of the last ten seconds). Startup doubles the rate
// every round until it stops growing, Drain empties the queue that built,
// ProbeBW cycles its pacing gain around the rate, and ProbeRTT briefly
// shrinks the window when the round-trip minimum grew stale. The window is
// twice the bandwidth-delay product; isolated losses do not shrink it.
class Bbr {
 public:
  enum class Mode { Startup, Drain, ProbeBw, ProbeRtt };
  static constexpr double kHighGain = 2.885;  // 2 / ln 2
  static constexpr double kCwndGain = 2.0;
  static constexpr std::int64_t kMinRttWindowUs = 10'000'000;
  static constexpr std::int64_t kProbeRttUs = 200'000;

  Bbr(std::uint32_t mss, std::uint32_t initial_window, std::uint32_t max_window);

  // After each acknowledgement: `acked` bytes newly acknowledged or SACKed,
  // its rate sample (if any), `in_flight` bytes still out.
  // `srtt_us` is the smoothed round trip: where acknowledgements come late
  // for reasons the sender's flight does not cause (a receiver's delayed
  // acknowledgements, a busy host) the window covers the rate over it, so
  // that the late acknowledgements do not shrink the measured rate and
  // with it the window.
  void on_ack(std::uint64_t acked, const std::optional<DeliveryRate::Sample>& sample, std::uint64_t in_flight,
              std::int64_t now_us, std::int64_t srtt_us = 0) noexcept;
  // A retransmission timeout: one segment until acknowledgements come back.
  void on_timeout() noexcept;

  std::uint32_t cwnd() const noexcept { return cwnd_; }
  std::uint32_t mss() const noexcept { return mss_; }
  Mode mode() const noexcept { return mode_; }
  bool full_pipe() const noexcept { return full_pipe_; }
  // Bytes per second (0 before the first sample).
  double bottleneck_rate() const noexcept;
  std::int64_t min_rtt_us() const noexcept { return min_rtt_us_; }
  std::uint64_t rounds() const noexcept { return round_; }
  // Bytes per second to pace at (0 before the first sample). Until the
  // pipe is full it is at least Startup's gain over the window per smoothed
  // round trip `srtt_us`, so that an early sample of a trickle does not
  // hold the sender back.
  double pacing_rate(std::int64_t srtt_us) const noexcept;

 private:
  std::uint64_t bdp(double gain, std::int64_t rtt_us = -1) const noexcept;
  void set_cwnd(std::uint64_t w) noexcept;
  void advance_cycle(std::uint64_t in_flight, std::int64_t now_us) noexcept;

  std::uint32_t mss_;
  std::uint32_t initial_window_;
  std::uint32_t max_window_;
  std::uint32_t cwnd_;
  Mode mode_ = Mode::Startup;
  double pacing_gain_ = kHighGain;
  double cwnd_gain_ = kHighGain;
  // The largest sample of the last ten rounds (this one and nine before).
  WindowedMax<double> bw_{9};
  std::uint64_t round_ = 0;
  std::uint64_t next_round_delivered_ = 0;
  bool round_start_ = false;
  std::int64_t min_rtt_us_ = -1;
  std::int64_t min_rtt_at_ = 0;
  // Startup's exit: the rate grew less than 25 % for three rounds.
  double full_bw_ = 0;
  int full_bw_rounds_ = 0;
  bool full_pipe_ = false;
  int cycle_ = 0;
  std::int64_t cycle_at_ = 0;
  std::int64_t probe_rtt_done_ = -1;
  bool probe_rtt_round_done_ = false;
  std::uint32_t prior_cwnd_ = 0;
};

}  // namespace quarn::netstack::recovery
