#include "netstack/recovery.h"

#include <algorithm>
#include <cmath>

namespace quarn::netstack::recovery {

// ---- Scoreboard ------------------------------------------------------------------------

void Scoreboard::append(std::uint64_t end, std::int64_t sent_us, std::uint8_t flags) {
  if (!segs_.empty() && end <= segs_.back().end) return;
  segs_.push_back(Segment{end, sent_us, flags});
}

std::size_t Scoreboard::mark_sacked(std::uint64_t una, std::uint64_t start, std::uint64_t end, Rack* rack,
                                    std::int64_t now_us, DeliveryRate* rate) {
  std::size_t newly = 0;
  std::uint64_t prev = una;
  for (std::size_t i = 0; i < segs_.size(); ++i) {
    const std::uint64_t ds = prev;
    const std::uint64_t de = segs_[i].end;
    prev = de;
    if (de <= start) continue;
    if (ds >= end) break;
    if (segs_[i].flags & kSacked) continue;
    if (ds < start) {
      // The part below the block stays unSACKed.
      Segment low = segs_[i];
      low.end = start;
      segs_.insert(segs_.begin() + static_cast<std::ptrdiff_t>(i), low);
      ++i;
    }
    if (de > end) {
      Segment high = segs_[i];
      segs_[i].end = end;
      segs_.insert(segs_.begin() + static_cast<std::ptrdiff_t>(i + 1), high);
      prev = end;
    }
    segs_[i].flags = static_cast<std::uint8_t>((segs_[i].flags | kSacked) & ~kLost);
    if (rack) rack->delivered(segs_[i].sent_us, segs_[i].end, segs_[i].flags, now_us);
    if (rate) rate->delivered(segs_[i], segs_[i].end - std::max(ds, start), now_us);
    ++newly;
  }
  return newly;
}

void Scoreboard::acknowledge(std::uint64_t new_una, Rack* rack, std::int64_t now_us, DeliveryRate* rate,
                             std::uint64_t una) {
  const auto stop = std::partition_point(segs_.begin(), segs_.end(),
                                         [new_una](const Segment& s) { return s.end <= new_una; });
  if (rack || rate) {
    std::uint64_t prev = una;
    for (auto it = segs_.begin(); it != stop; ++it) {
      if (!(it->flags & kSacked)) {
        if (rack) rack->delivered(it->sent_us, it->end, it->flags, now_us);
        if (rate) rate->delivered(*it, it->end > prev ? it->end - prev : 0, now_us);
      }
      prev = it->end;
    }
  }
  segs_.erase(segs_.begin(), stop);
}

void Scoreboard::split_at(std::uint64_t una, std::uint64_t at) {
  std::uint64_t prev = una;
  for (std::size_t i = 0; i < segs_.size(); ++i) {
    if (segs_[i].end == at) return;
    if (prev < at && at < segs_[i].end) {
      Segment low = segs_[i];
      low.end = at;
      segs_.insert(segs_.begin() + static_cast<std::ptrdiff_t>(i), low);
      return;
    }
    prev = segs_[i].end;
    if (prev > at) return;
  }
}

void Scoreboard::note_retransmission(std::uint64_t una, std::uint64_t offset, std::uint64_t end,
                                     std::int64_t now_us, DeliveryRate* rate, std::uint64_t in_flight) {
  split_at(una, offset);
  split_at(una, end);
  std::uint64_t prev = una;
  for (auto& s : segs_) {
    if (prev >= end) break;
    if (s.end > offset && !(s.flags & kSacked)) {
      s.flags = static_cast<std::uint8_t>((s.flags | kRetransmitted) & ~kLost);
      s.sent_us = now_us;
      if (rate) rate->sent(s, in_flight, now_us);
    }
    prev = s.end;
  }
}

Scoreboard::SackedSummary Scoreboard::sacked(std::uint64_t una) const noexcept {
  SackedSummary r;
  bool in_run = false;
  std::uint64_t prev = una;
  for (const auto& s : segs_) {
    if (s.flags & kSacked) {
      r.bytes += s.end - prev;
      if (!in_run) ++r.runs;
      in_run = true;
    } else {
      in_run = false;
    }
    prev = s.end;
  }
  return r;
}

std::optional<std::uint64_t> Scoreboard::loss_boundary(std::uint64_t una, std::uint64_t mss) const noexcept {
  std::size_t runs = 0;
  std::uint64_t bytes = 0;
  bool in_run = false;
  for (std::size_t i = segs_.size(); i-- > 0;) {
    const std::uint64_t start = i == 0 ? una : segs_[i - 1].end;
    if (segs_[i].flags & kSacked) {
      bytes += segs_[i].end - start;
      if (!in_run) ++runs;
      in_run = true;
      continue;
    }
    in_run = false;
    if (runs > 2 || bytes > 2 * mss) return segs_[i].end;
  }
  return std::nullopt;
}

std::size_t Scoreboard::mark_lost_below(std::uint64_t una, std::uint64_t boundary) noexcept {
  (void)una;
  std::size_t n = 0;
  for (auto& s : segs_) {
    if (s.end > boundary) break;
    if (s.flags & (kSacked | kLost | kRetransmitted)) continue;
    s.flags |= kLost;
    ++n;
  }
  return n;
}

std::uint64_t Scoreboard::pipe(std::uint64_t una, std::uint64_t sent_tail) const noexcept {
  std::uint64_t pipe = 0;
  std::uint64_t prev = una;
  for (const auto& s : segs_) {
    if (!(s.flags & (kSacked | kLost)) && s.end > prev) pipe += s.end - prev;
    prev = s.end;
  }
  if (sent_tail > prev) pipe += sent_tail - prev;
  return pipe;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Scoreboard::first_lost(std::uint64_t una) const noexcept {
  std::uint64_t prev = una;
  for (const auto& s : segs_) {
    if ((s.flags & kLost) && !(s.flags & kSacked) && s.end > prev) return std::make_pair(prev, s.end);
    prev = s.end;
  }
  return std::nullopt;
}

void Scoreboard::forget_marks() noexcept {
  for (auto& s : segs_) s.flags = static_cast<std::uint8_t>(s.flags & ~(kSacked | kLost));
}

void Scoreboard::mark_all_lost() noexcept {
  for (auto& s : segs_) {
    if (!(s.flags & kSacked)) s.flags |= kLost;
  }
}

// ---- Rack --------------------------------------------------------------------------------

namespace {

bool sent_after(std::int64_t t1, std::uint64_t seq1, std::int64_t t2, std::uint64_t seq2) noexcept {
  return t1 > t2 || (t1 == t2 && seq1 > seq2);
}

}  // namespace

void Rack::delivered(std::int64_t sent_us, std::uint64_t end, std::uint8_t flags, std::int64_t now_us) noexcept {
  // Reordering: a piece below the highest delivered one, sent only once.
  if (end > fack_) {
    fack_ = end;
  } else if (end < fack_ && !(flags & kRetransmitted)) {
    reordering_ = true;
  }
  const std::int64_t rtt = now_us - sent_us;
  if (rtt < 0) return;
  if (flags & kUntimed) {
    // Its stamp may be early: a reference for what was sent before it, but
    // no round trip.
    if (xmit_us_ < 0 || sent_after(sent_us, end, xmit_us_, end_)) {
      xmit_us_ = sent_us;
      end_ = end;
    }
    return;
  }
  if (flags & kRetransmitted) {
    // Too soon for the retransmission: this acknowledges the original.
    if (min_rtt_us_ > 0 && rtt < min_rtt_us_) return;
  } else if (min_rtt_us_ == 0 || rtt < min_rtt_us_) {
    min_rtt_us_ = std::max<std::int64_t>(rtt, 1);
  }
  rtt_us_ = rtt;
  timed_ = true;
  if (xmit_us_ < 0 || sent_after(sent_us, end, xmit_us_, end_)) {
    xmit_us_ = sent_us;
    end_ = end;
  }
}

void Rack::dsack_seen(std::uint64_t snd_nxt) noexcept {
  persist_ = 16;
  if (dsack_round_set_ && fack_ < dsack_round_) return;  // one widening per round trip
  ++mult_;
  dsack_round_ = snd_nxt;
  dsack_round_set_ = true;
}

void Rack::recovery_ended() noexcept {
  if (persist_ > 0 && --persist_ == 0) mult_ = 1;
}

std::int64_t Rack::reorder_window(std::int64_t srtt_us, bool in_recovery, std::size_t sacked_pieces) const noexcept {
  if (!reordering_ && (in_recovery || sacked_pieces >= 3)) return 0;
  const std::int64_t w = min_rtt_us_ / 4 * static_cast<std::int64_t>(mult_);
  return srtt_us > 0 ? std::min(w, srtt_us) : w;
}

std::size_t Rack::detect_loss(Scoreboard& sb, std::int64_t now_us, std::int64_t srtt_us, bool in_recovery,
                              std::int64_t& timeout_us) noexcept {
  timeout_us = 0;
  if (xmit_us_ < 0 || !timed_) return 0;
  std::size_t sacked_pieces = 0;
  for (const auto& s : sb.segments()) sacked_pieces += (s.flags & kSacked) ? 1 : 0;
  const std::int64_t reo = reorder_window(srtt_us, in_recovery, sacked_pieces);
  std::size_t marked = 0;
  for (auto& s : sb.segments()) {
    if (s.flags & (kSacked | kLost)) continue;
    if (!sent_after(xmit_us_, end_, s.sent_us, s.end)) continue;
    const std::int64_t remaining = s.sent_us + rtt_us_ + reo - now_us;
    if (remaining <= 0) {
      s.flags |= kLost;
      ++marked;
    } else if (timeout_us == 0 || remaining < timeout_us) {
      timeout_us = remaining;
    }
  }
  return marked;
}

std::int64_t probe_timeout_us(std::int64_t srtt_us, std::uint64_t outstanding, std::uint64_t mss) noexcept {
  std::int64_t pto = srtt_us <= 0 ? 1'000'000 : std::max<std::int64_t>(2 * srtt_us, 50'000);
  if (outstanding <= 2 * mss) pto += 200'000;
  return pto;
}

// ---- Cubic -------------------------------------------------------------------------------

Cubic::Cubic(std::uint32_t mss, std::uint32_t initial_window, std::uint32_t ssthresh, std::uint32_t max_window)
    : mss_(std::max<std::uint32_t>(mss, 1)),
      max_window_(max_window),
      cwnd_(initial_window),
      ssthresh_(ssthresh) {}

std::uint32_t Cubic::clamp(std::uint64_t w) const noexcept {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(w, mss_, max_window_));
}

double Cubic::w_cubic(double t_s) const noexcept {
  const double d = t_s - k_;
  return kC * d * d * d + w_max_;
}

void Cubic::on_ack(std::uint64_t acked, std::int64_t now_us, std::int64_t srtt_us) noexcept {
  if (acked == 0) return;
  if (cwnd_ < ssthresh_) {
    cwnd_ = clamp(std::uint64_t(cwnd_) + std::min<std::uint64_t>(acked, 2ull * mss_));
    return;
  }
  const double mss = mss_;
  const double cwnd_segs = cwnd_ / mss;
  if (epoch_us_ < 0) {
    epoch_us_ = now_us;
    if (w_max_ <= cwnd_segs) {
      // No reduction before this epoch (slow start ended at ssthresh): the
      // curve starts at its plateau.
      w_max_ = cwnd_segs;
      k_ = 0;
    }
    w_est_ = cwnd_segs;
  }
  const double t = static_cast<double>(now_us - epoch_us_) / 1e6;
  const double rtt = static_cast<double>(std::max<std::int64_t>(srtt_us, 0)) / 1e6;
  const double segs_acked = static_cast<double>(acked) / mss;
  // Reno-friendly estimate: alpha until it reaches the window before the
  // last reduction, then 1.
  const double alpha = (prior_.valid && w_est_ >= prior_.cwnd / mss) ? 1.0 : 3.0 * (1 - kBeta) / (1 + kBeta);
  w_est_ += alpha * segs_acked / cwnd_segs;
  double next = cwnd_segs;
  if (w_cubic(t) < w_est_) {
    next = w_est_;
  } else {
    const double target = std::clamp(w_cubic(t + rtt), cwnd_segs, 1.5 * cwnd_segs);
    next = cwnd_segs + (target - cwnd_segs) / cwnd_segs * segs_acked;
  }
  // Growth is kept to the byte; what falls below a byte is carried.
  const double bytes = next * mss + ca_carry_;
  const double whole = std::floor(bytes);
  ca_carry_ = bytes - whole;
  cwnd_ = clamp(static_cast<std::uint64_t>(std::max(whole, mss)));
}

void Cubic::reduce(std::uint64_t flight) noexcept {
  (void)flight;
  prior_ = Prior{cwnd_, ssthresh_, w_max_, k_, w_est_, epoch_us_, true};
  const double mss = mss_;
  const double cwnd_segs = cwnd_ / mss;
  // Fast convergence: a flow whose window did not reach the last maximum
  // gives up more of it.
  w_max_ = cwnd_segs < w_max_ ? cwnd_segs * (1 + kBeta) / 2 : cwnd_segs;
  const double epoch_segs = std::max(cwnd_segs * kBeta, 2.0);
  ssthresh_ = clamp(static_cast<std::uint64_t>(epoch_segs * mss));
  cwnd_ = ssthresh_;
  k_ = w_max_ > ssthresh_ / mss ? std::cbrt((w_max_ - ssthresh_ / mss) / kC) : 0;
  w_est_ = ssthresh_ / mss;
  epoch_us_ = -1;
  ca_carry_ = 0;
}

void Cubic::on_loss(std::uint64_t flight) noexcept { reduce(flight); }

void Cubic::on_timeout(std::uint64_t flight) noexcept {
  reduce(flight);
  cwnd_ = mss_;
}

void Cubic::undo() noexcept {
  if (!prior_.valid) return;
  cwnd_ = std::max(cwnd_, prior_.cwnd);
  ssthresh_ = prior_.ssthresh;
  w_max_ = prior_.w_max;
  k_ = prior_.k;
  w_est_ = prior_.w_est;
  epoch_us_ = prior_.epoch_us;
  prior_.valid = false;
}

// ---- DeliveryRate ----------------------------------------------------------------------

void DeliveryRate::sent(Segment& s, std::uint64_t in_flight, std::int64_t now_us) noexcept {
  if (in_flight == 0) {
    // Nothing out: the intervals start now, not at the last delivery.
    first_sent_us_ = now_us;
    delivered_us_ = now_us;
  }
  s.delivered = delivered_;
  s.delivered_us = delivered_us_;
  s.first_sent_us = first_sent_us_;
  s.app_limited = app_limited_until_ != 0;
}

void DeliveryRate::delivered(const Segment& s, std::uint64_t bytes, std::int64_t now_us) noexcept {
  delivered_ += bytes;
  delivered_us_ = now_us;
  if (app_limited_until_ != 0 && delivered_ > app_limited_until_) app_limited_until_ = 0;
  // The sample follows the most recently sent of the pieces delivered.
  if (!have_ || s.delivered > prior_delivered_ || (s.delivered == prior_delivered_ && s.sent_us >= newest_sent_us_)) {
    have_ = true;
    prior_delivered_ = s.delivered;
    prior_us_ = s.delivered_us;
    send_elapsed_ = s.sent_us - s.first_sent_us;
    newest_sent_us_ = s.sent_us;
    sample_app_limited_ = s.app_limited;
    rtt_us_ = (s.flags & kRetransmitted) ? -1 : now_us - s.sent_us;
    first_sent_us_ = s.sent_us;
  }
}

std::optional<DeliveryRate::Sample> DeliveryRate::take_sample(std::int64_t min_rtt_us) noexcept {
  if (!have_) return std::nullopt;
  have_ = false;
  Sample r;
  r.prior_delivered = prior_delivered_;
  r.delivered = delivered_ - prior_delivered_;
  // The longer of the two intervals: a burst acknowledged at once (ACK
  // compression) or a burst sent at once must not overstate the rate.
  r.interval_us = std::max(send_elapsed_, delivered_us_ - prior_us_);
  r.rtt_us = rtt_us_;
  r.app_limited = sample_app_limited_;
  if (r.interval_us <= 0 || (min_rtt_us > 0 && r.interval_us < min_rtt_us)) r.interval_us = 0;
  return r;
}

void DeliveryRate::app_limited(std::uint64_t in_flight) noexcept {
  app_limited_until_ = std::max<std::uint64_t>(delivered_ + in_flight, 1);
}

// ---- Bbr -----------------------------------------------------------------------------

namespace {
// ProbeBW's gain cycle, one phase per minimum round trip.
constexpr double kCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr std::uint32_t kMinWindowSegments = 4;
}  // namespace

Bbr::Bbr(std::uint32_t mss, std::uint32_t initial_window, std::uint32_t max_window)
    : mss_(mss), initial_window_(initial_window), max_window_(max_window), cwnd_(initial_window) {}

double Bbr::bottleneck_rate() const noexcept { return bw_.get(); }

std::uint64_t Bbr::bdp(double gain, std::int64_t rtt_us) const noexcept {
  const double bw = bottleneck_rate();
  if (min_rtt_us_ < 0 || bw <= 0) return initial_window_;
  return static_cast<std::uint64_t>(gain * bw * double(std::max(min_rtt_us_, rtt_us)) / 1e6);
}

void Bbr::set_cwnd(std::uint64_t w) noexcept {
  cwnd_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, max_window_));
}

double Bbr::pacing_rate(std::int64_t srtt_us) const noexcept {
  const double bw = bottleneck_rate();
  if (bw <= 0) return 0;
  const double rate = pacing_gain_ * bw;
  if (full_pipe_ || srtt_us <= 0) return rate;
  return std::max(rate, kHighGain * double(cwnd_) * 1e6 / double(srtt_us));
}

void Bbr::on_timeout() noexcept { cwnd_ = mss_; }

void Bbr::advance_cycle(std::uint64_t in_flight, std::int64_t now_us) noexcept {
  const bool phase_over = min_rtt_us_ >= 0 && now_us - cycle_at_ > min_rtt_us_;
  bool next = phase_over;
  // Probing up lasts until the extra data is in flight; draining ends early
  // once the queue it may have built is gone.
  if (pacing_gain_ > 1 && in_flight < bdp(pacing_gain_)) next = false;
  if (pacing_gain_ < 1 && in_flight <= bdp(1.0)) next = true;
  if (!next) return;
  cycle_ = (cycle_ + 1) % 8;
  cycle_at_ = now_us;
  pacing_gain_ = kCycle[cycle_];
}

void Bbr::on_ack(std::uint64_t acked, const std::optional<DeliveryRate::Sample>& sample, std::uint64_t in_flight,
                 std::int64_t now_us, std::int64_t srtt_us) noexcept {
  round_start_ = false;
  if (sample && sample->prior_delivered >= next_round_delivered_) {
    next_round_delivered_ = sample->prior_delivered + sample->delivered;
    ++round_;
    round_start_ = true;
  }
  if (sample && sample->interval_us > 0) {
    const double r = sample->rate();
    if (!sample->app_limited || r >= bottleneck_rate()) bw_.update(round_, r);
  }
  if (round_start_ && !full_pipe_ && sample && !sample->app_limited) {
    const double bw = bottleneck_rate();
    if (bw >= full_bw_ * 1.25) {
      full_bw_ = bw;
      full_bw_rounds_ = 0;
    } else if (++full_bw_rounds_ >= 3) {
      full_pipe_ = true;
    }
  }
  bool rtt_expired = false;
  if (sample && sample->rtt_us >= 0) {
    rtt_expired = min_rtt_us_ >= 0 && now_us - min_rtt_at_ > kMinRttWindowUs;
    if (min_rtt_us_ < 0 || sample->rtt_us <= min_rtt_us_ || rtt_expired) {
      min_rtt_us_ = std::max<std::int64_t>(sample->rtt_us, 1);
      min_rtt_at_ = now_us;
    }
  }

  switch (mode_) {
    case Mode::Startup:
      if (full_pipe_) {
        mode_ = Mode::Drain;
        pacing_gain_ = 1 / kHighGain;
        cwnd_gain_ = kHighGain;
      }
      break;
    case Mode::Drain:
      break;
    case Mode::ProbeBw:
      advance_cycle(in_flight, now_us);
      break;
    case Mode::ProbeRtt:
      break;
  }
  if (mode_ == Mode::Drain && in_flight <= bdp(1.0)) {
    mode_ = Mode::ProbeBw;
    cwnd_gain_ = kCwndGain;
    cycle_ = 2;  // a cruising phase first
    cycle_at_ = now_us;
    pacing_gain_ = kCycle[cycle_];
  }
  if (rtt_expired && mode_ != Mode::ProbeRtt) {
    mode_ = Mode::ProbeRtt;
    pacing_gain_ = 1;
    prior_cwnd_ = std::max(prior_cwnd_, cwnd_);
    probe_rtt_done_ = -1;
  }
  if (mode_ == Mode::ProbeRtt) {
    // A few segments in flight for 200 ms and a round trip, so that the
    // minimum is measured without the queue.
    if (probe_rtt_done_ < 0 && in_flight <= std::uint64_t(kMinWindowSegments) * mss_) {
      probe_rtt_done_ = now_us + kProbeRttUs;
      probe_rtt_round_done_ = false;
      next_round_delivered_ = sample ? sample->prior_delivered + sample->delivered : next_round_delivered_;
    } else if (probe_rtt_done_ >= 0) {
      if (round_start_) probe_rtt_round_done_ = true;
      if (probe_rtt_round_done_ && now_us >= probe_rtt_done_) {
        min_rtt_at_ = now_us;
        mode_ = full_pipe_ ? Mode::ProbeBw : Mode::Startup;
        pacing_gain_ = full_pipe_ ? 1.0 : kHighGain;
        cwnd_gain_ = full_pipe_ ? kCwndGain : kHighGain;
        cycle_ = 2;
        cycle_at_ = now_us;
        set_cwnd(std::max(cwnd_, prior_cwnd_));
        prior_cwnd_ = 0;
      }
    }
  }

  // The window: grows by what was delivered up to the model's target; no
  // loss shrinks it.
  const std::uint64_t target = bdp(cwnd_gain_, srtt_us) + 3 * std::uint64_t(mss_);
  std::uint64_t w = cwnd_;
  if (full_pipe_) {
    w = std::min<std::uint64_t>(w + acked, target);
  } else if (w < target) {
    w += acked;
  }
  w = std::max<std::uint64_t>(w, std::uint64_t(kMinWindowSegments) * mss_);
  if (mode_ == Mode::ProbeRtt) w = std::min<std::uint64_t>(w, std::uint64_t(kMinWindowSegments) * mss_);
  set_cwnd(w);
}

}  // namespace quarn::netstack::recovery
