/*
 * Estimates a connection's bandwidth and minimum round-trip time and turns them into a congestion
 * window. BbrController feeds Bbr from the QUIC layer's hooks: a sent packet leaves a snapshot of
 * the delivery state, an acknowledged packet is matched with its snapshot to give a bandwidth
 * sample, and the end of an ACK frame runs the mode machine and recomputes the windows. The
 * per-packet calls of a frame must therefore come before its end-of-frame call, which works on
 * what they added up. Lost bytes are collected until a congestion event hands them to Bbr, and the
 * next end of frame consumes them.
 */
#include "proxy/hy2_bbr.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/random.h"

namespace quarn::proxy::hy2 {

namespace {

using namespace std::chrono_literals;

constexpr float kStartupGrowthTarget = 1.25f;
constexpr std::uint32_t kRoundsWithoutGrowthBeforeExit = 3;
constexpr std::chrono::nanoseconds kMinRttExpiry = 10s;
constexpr std::chrono::nanoseconds kProbeRttDuration = 200ms;

// The comparison uses max - a, which cannot wrap, so the overflow is found before the sum is
// formed.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(p);
}

// A non-negative double to an unsigned 64-bit integer: truncated, negative
// and NaN give 0, too large the largest value.
std::uint64_t to_u64(double v) noexcept {
  // Written as a negated comparison because NaN fails every comparison and so lands here too.
  if (!(v > 0)) return 0;
  // The literal is 2^64, the first double out of range; casting it or more to 64 bits would be
  // undefined behaviour.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// ---- BbrConfig --------------------------------------------------------------------------------

BbrConfig::BbrConfig(std::uint64_t initial_window, RandomSource random)
    : initial_window_(initial_window), random_(std::move(random)) {}

std::shared_ptr<const BbrConfig> BbrConfig::make(std::uint64_t initial_window, RandomSource random) {
  return std::make_shared<BbrConfig>(initial_window, std::move(random));
}

// The zero check guards both the modulo and bound - 1, which would wrap. The modulo keeps an
// injected source in range even when it ignores the bound.
std::uint32_t BbrConfig::draw(std::uint32_t bound) const {
  if (bound == 0) return 0;
  if (random_) return random_(bound) % bound;
  return static_cast<std::uint32_t>(random_between(0, bound - 1));
}

// shared_from_this needs a configuration owned by a shared_ptr, as make() returns it. The time
// argument is not used.
std::unique_ptr<Bbr> BbrConfig::build(std::chrono::nanoseconds, std::uint64_t mtu) const {
  return std::make_unique<Bbr>(shared_from_this(), mtu);
}

// ---- Bbr --------------------------------------------------------------------------------------

Bbr::Bbr(std::shared_ptr<const BbrConfig> config, std::uint64_t mtu)
    : config_(std::move(config)),
      cwnd_(config_->initial_window()),
      initial_window_(config_->initial_window()),
      min_window_(4 * mtu),
      mtu_(mtu) {}

// Also true until a first ProbeRtt has started. on_ack relies on that to replace the initial
// min_rtt_ of 0, which no real measurement could undercut.
bool Bbr::min_rtt_expired(Time now) const noexcept {
  return !probe_rtt_started_ || now - *probe_rtt_started_ > kMinRttExpiry;
}

void Bbr::on_sent(Time now, std::uint64_t, std::uint64_t last_packet_number) {
  largest_sent_ = last_packet_number;
  // After on_end_acks saw nothing in flight, both interval starts move to this packet; otherwise
  // the idle gap would count as delivery time and pull the next samples down.
  if (!delivered_time_ || restart_) {
    delivered_time_ = now;
    first_sent_time_ = now;
    restart_ = false;
  }
  // One record per send instant.
  if (!records_.empty() && records_.back().send_time == now) return;
  // At the cap the oldest snapshot goes. Packets that left at that instant still count as
  // delivered but give no bandwidth sample.
  if (records_.size() >= kMaxSendRecords) records_.pop_front();
  records_.push_back({delivered_, now, *delivered_time_, *first_sent_time_});
}

// The sample is the bytes delivered since the packet left, divided by the time that took. With
// 100,000 bytes delivered at departure, 150,000 now and an interval of 50 ms, it is 50,000 bytes
// in 0.05 s, or 1,000,000 bytes per second.
void Bbr::on_ack(Time now, Time sent, std::uint64_t bytes, bool app_limited, Duration estimator_min_rtt) {
  delivered_ += bytes;
  delivered_time_ = now;

  // The binary search needs records_ sorted by send time, which holds as long as on_sent gets
  // times that do not go back.
  const auto it = std::lower_bound(records_.begin(), records_.end(), sent,
                                   [](const SendRecord& r, Time t) { return r.send_time < t; });
  if (it != records_.end() && it->send_time == sent) {
    // Drops the snapshots before the match but keeps the match itself, as other packets sent at
    // the same instant look it up too. A late acknowledgement of an older packet then finds no
    // equal time and is not sampled.
    records_.erase(records_.begin(), it);
    const SendRecord r = records_.front();
    first_sent_time_ = r.send_time;
    const Duration send_interval = std::max(r.send_time - r.first_sent_time, Duration{0});
    const Duration ack_interval = std::max(now - r.delivered_time, Duration{0});
    // The longer interval wins, so neither a burst of sends nor a bunch of acknowledgements
    // inflates the rate.
    const Duration interval = std::max(send_interval, ack_interval);
    if (interval.count() > 0 && interval >= estimator_min_rtt) {
      const unsigned __int128 rate = static_cast<unsigned __int128>(delivered_ - r.delivered) * 1'000'000'000u /
                                     static_cast<std::uint64_t>(interval.count());
      if (rate <= std::numeric_limits<std::uint64_t>::max()) {
        const auto sample = static_cast<std::uint64_t>(rate);
        // An application-limited sample shows what was offered, not what the path can carry, so it
        // counts only when it reaches the current maximum.
        if (!app_limited || sample >= bandwidth_.get()) bandwidth_.update(round_count_, sample);
      }
    }
  }

  acked_total_ += bytes;

  // An expired minimum is replaced even by a larger value, so a path that became slower is
  // noticed; before expiry it can only fall.
  if (!app_limited && min_rtt_expired(now)) {
    min_rtt_ = estimator_min_rtt;
  } else if (estimator_min_rtt < min_rtt_) {
    min_rtt_ = estimator_min_rtt;
  }
}

void Bbr::on_congestion_event(Time, Time, bool, std::uint64_t lost_bytes) { lost_bytes_ += lost_bytes; }

// The floor is four packets: an MTU of 1452 gives 5808 bytes. cwnd_ is raised to the floor if
// below it and otherwise left as it is.
void Bbr::on_mtu_update(std::uint64_t mtu) {
  mtu_ = mtu;
  min_window_ = 4 * mtu;
  initial_window_ = std::max(config_->initial_window(), min_window_);
  cwnd_ = std::max(cwnd_, min_window_);
}

void Bbr::on_end_acks(Time now, std::uint64_t in_flight, bool app_limited,
                      std::optional<std::uint64_t> largest_packet_num_acked) {
  const std::uint64_t acked = delivered_ - delivered_prev_batch_;

  // Ack aggregation: bytes acknowledged beyond what the bandwidth estimate
  // explains since the epoch began.
  std::uint64_t excess = 0;
  {
    // An epoch not yet started, or one that starts after now, counts as zero elapsed time, so
    // expected is 0.
    const std::uint64_t us =
        epoch_start_ && *epoch_start_ <= now
            ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - *epoch_start_).count())
            : 0;
    const unsigned __int128 e = static_cast<unsigned __int128>(bandwidth_.get()) * us / 1'000'000u;
    const std::uint64_t expected =
        e > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                      : static_cast<std::uint64_t>(e);
    // The comparison uses the total before this batch. At 1,000,000 bytes per second and 10 ms,
    // 10,000 bytes are expected; with 12,000 already counted and 3,000 new, the excess is 5,000. A
    // total at or below the expectation starts a new epoch with this batch.
    if (epoch_acked_ <= expected) {
      epoch_acked_ = acked;
      epoch_start_ = now;
    } else {
      epoch_acked_ += acked;
      excess = epoch_acked_ - expected;
      ack_height_.update(round_count_, excess);
    }
  }

  delivered_prev_batch_ = delivered_;
  restart_ = in_flight == 0;
  if (largest_packet_num_acked) largest_acked_ = *largest_packet_num_acked;

  bool round_start = false;
  // A round ends when a packet sent after the previous round's end mark is acknowledged; the mark
  // then moves to the newest packet sent.
  if (acked > 0 && largest_acked_ > end_of_round_) {
    end_of_round_ = largest_sent_;
    ++round_count_;
    round_start = true;
  }

  // Recovery.
  if (lost_bytes_ > 0) end_recovery_ = largest_sent_;
  switch (recovery_) {
    case Recovery::NotInRecovery:
      if (lost_bytes_ > 0) {
        recovery_ = Recovery::Conservation;
        // Zero marks the window as unset; the recovery step further down fills it from the bytes
        // in flight in this same call.
        recovery_window_ = 0;
        // Conservation lasts a whole round from now.
        end_of_round_ = largest_sent_;
      }
      break;
    case Recovery::Conservation:
    case Recovery::Growth:
      if (recovery_ == Recovery::Conservation && round_start) recovery_ = Recovery::Growth;
      // Recovery ends with a batch free of losses that acknowledges a packet sent after the last
      // loss was seen.
      if (lost_bytes_ == 0 && largest_acked_ > end_recovery_) recovery_ = Recovery::NotInRecovery;
      break;
  }

  if (mode_ == Mode::ProbeBw) update_gain_cycle_phase(now, in_flight);

  // Full bandwidth: three rounds without 25 % growth (one in recovery).
  if (round_start && !full_bw_reached_ && !app_limited) {
    // From 800,000 bytes per second the estimate must reach 1,000,000 to count as growth.
    const std::uint64_t target = to_u64(static_cast<double>(bw_at_last_round_) * kStartupGrowthTarget);
    if (bandwidth_.get() >= target) {
      bw_at_last_round_ = bandwidth_.get();
      rounds_without_growth_ = 0;
      ack_height_.reset();
    } else {
      ++rounds_without_growth_;
      if (rounds_without_growth_ >= kRoundsWithoutGrowthBeforeExit || recovery_ != Recovery::NotInRecovery) {
        full_bw_reached_ = true;
      }
    }
  }

  // Startup, Drain and ProbeBw are tested in this order, so one batch can pass through all three
  // when little is in flight.
  if (mode_ == Mode::Startup && full_bw_reached_) {
    mode_ = Mode::Drain;
    pacing_gain_ = kDrainGain;
    cwnd_gain_ = kHighCwndGain;
  }
  if (mode_ == Mode::Drain && in_flight <= target_window(1.0f)) enter_probe_bandwidth_mode(now);

  // ProbeRtt.
  if (!app_limited && min_rtt_expired(now) && mode_ != Mode::ProbeRtt) {
    mode_ = Mode::ProbeRtt;
    pacing_gain_ = 1.0f;
    exit_probe_rtt_at_.reset();
    probe_rtt_started_ = now;
  }
  if (mode_ == Mode::ProbeRtt) {
    // The 200 ms start once the bytes in flight have fallen to about the reduced window. Leaving
    // also takes a round start, so the time alone does not end the mode.
    if (!exit_probe_rtt_at_) {
      if (in_flight < probe_rtt_window() + mtu_) exit_probe_rtt_at_ = now + kProbeRttDuration;
    } else if (round_start && now >= *exit_probe_rtt_at_) {
      if (full_bw_reached_) {
        enter_probe_bandwidth_mode(now);
      } else {
        mode_ = Mode::Startup;
        pacing_gain_ = kHighGain;
        cwnd_gain_ = kHighCwndGain;
      }
    }
  }

  // Congestion window.
  if (mode_ != Mode::ProbeRtt) {
    const std::uint64_t target =
        saturating_add(target_window(cwnd_gain_), full_bw_reached_ ? ack_height_.get() : excess);
    // With full bandwidth known the window grows by the acknowledged bytes up to the target and
    // drops to it at once when above. Before that it only grows, so an early low estimate does not
    // shrink it.
    if (full_bw_reached_) {
      cwnd_ = std::min(saturating_add(cwnd_, acked), target);
    } else if (cwnd_ < target || acked_total_ < initial_window_) {
      cwnd_ = saturating_add(cwnd_, acked);
    }
    cwnd_ = std::max(cwnd_, min_window_);
  }

  // Recovery window.
  if (recovery_ != Recovery::NotInRecovery) {
    if (recovery_window_ == 0) {
      recovery_window_ = std::max(min_window_, saturating_add(in_flight, acked));
    } else {
      // Subtracts the losses without wrapping below zero. Conservation adds nothing for
      // acknowledged bytes, Growth does; the floor below still allows what is in flight plus what
      // was just acknowledged.
      recovery_window_ = recovery_window_ >= lost_bytes_ ? recovery_window_ - lost_bytes_ : mtu_;
      if (recovery_ == Recovery::Growth) recovery_window_ = saturating_add(recovery_window_, acked);
      recovery_window_ = std::max(recovery_window_, std::max(saturating_add(in_flight, acked), min_window_));
    }
  }

  prior_in_flight_ = in_flight;
  // Cleared last: the recovery, gain cycle and window steps above all read it.
  lost_bytes_ = 0;
}

// The recovery window does not bind in Startup, where cwnd_ applies even after a loss.
std::uint64_t Bbr::window() const noexcept {
  if (mode_ == Mode::ProbeRtt) return probe_rtt_window();
  if (recovery_ != Recovery::NotInRecovery && mode_ != Mode::Startup) return std::min(cwnd_, recovery_window_);
  return cwnd_;
}

// Microseconds times bytes per second, scaled back by 1,000,000. With a gain of 2, 50 ms and
// 1,000,000 bytes per second the product is 50,000 bytes and the result 100,000.
std::uint64_t Bbr::target_window(float gain) const noexcept {
  const auto us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(min_rtt_).count());
  const std::uint64_t bdp = saturating_mul(us, bandwidth_.get());
  const std::uint64_t w = to_u64(static_cast<double>(gain) * static_cast<double>(bdp) / 1'000'000.0);
  if (w == 0) return initial_window_;
  return std::max(w, min_window_);
}

void Bbr::enter_probe_bandwidth_mode(Time now) {
  mode_ = Mode::ProbeBw;
  cwnd_gain_ = kProbeBwCwndGain;
  cycle_start_ = now;
  // Any phase but the draining one (1) to start with.
  const std::uint32_t r = config_->draw(kPacingGains.size() - 1);
  // Draws of 0 to 6 map to the phases 0, 2, 3, 4, 5, 6 and 7.
  cycle_index_ = static_cast<std::uint8_t>(r == 0 ? 0 : r + 1);
  pacing_gain_ = kPacingGains[cycle_index_];
}

void Bbr::update_gain_cycle_phase(Time now, std::uint64_t in_flight) {
  // A phase normally lasts a little over one minimum round trip; the two checks below lengthen
  // probing or shorten draining.
  bool advance = cycle_start_ && now - *cycle_start_ > min_rtt_;
  // Probing up lasts until the pipe holds the higher target or a loss says
  // it is full.
  if (pacing_gain_ > 1.0f && lost_bytes_ == 0 && prior_in_flight_ < target_window(pacing_gain_)) return;
  // Draining ends as soon as the queue it may have built is gone.
  if (pacing_gain_ < 1.0f && in_flight <= target_window(1.0f)) advance = true;
  if (!advance) return;
  const float old_gain = pacing_gain_;
  cycle_index_ = static_cast<std::uint8_t>((cycle_index_ + 1) % kPacingGains.size());
  cycle_start_ = now;
  // The index moves on but the gain stays below 1 while more than the bandwidth-delay product is
  // in flight, so draining continues into the next phase.
  if (old_gain < 1.0f && std::fabs(kPacingGains[cycle_index_] - 1.0f) < std::numeric_limits<float>::epsilon() &&
      in_flight > target_window(1.0f)) {
    return;
  }
  pacing_gain_ = kPacingGains[cycle_index_];
}

// ---- BbrController ----------------------------------------------------------------------------

BbrController::BbrController(std::shared_ptr<const BbrConfig> config, std::shared_ptr<BbrCounters> counters)
    : config_(std::move(config)), counters_(std::move(counters)), bbr_(config_->build(Time{0}, kInitialMtu)) {}

// Controllers made by one factory share the configuration and also the counters, which then add up
// over them.
quic::CongestionControllerFactory BbrController::factory(std::shared_ptr<const BbrConfig> config,
                                                         std::shared_ptr<BbrCounters> counters) {
  return [config = std::move(config), counters = std::move(counters)]() -> std::unique_ptr<quic::CongestionController> {
    return std::make_unique<BbrController>(config, counters);
  };
}

void BbrController::sync_mtu(const Window& w) {
  if (w.max_udp_payload != 0 && w.max_udp_payload != bbr_->current_mtu()) bbr_->on_mtu_update(w.max_udp_payload);
}

void BbrController::on_sent(Window& w, const Packet& p) {
  if (counters_) counters_->sent_packets.fetch_add(1, std::memory_order_relaxed);
  sync_mtu(w);
  // Packet numbers are signed in the hook and unsigned in Bbr; a negative one becomes 0 instead of
  // a huge number.
  bbr_->on_sent(p.sent, p.bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(p.number, 0)));
  write_back(w);
}

void BbrController::on_acked(Window& w, const Packet& p, Time now) {
  sync_mtu(w);
  bbr_->on_ack(now, p.sent, p.bytes, p.app_limited, w.min_rtt);
  const auto number = static_cast<std::uint64_t>(std::max<std::int64_t>(p.number, 0));
  batch_largest_ = std::max(batch_largest_.value_or(0), number);
  // ngtcp2 acknowledges a frame's packets oldest first: the batch counts as
  // application-limited when its newest packet left while it was.
  batch_app_limited_ = p.app_limited;
  write_back(w);
}

// Held back until on_congestion, so Bbr gets the losses of one event as one sum.
void BbrController::on_lost(Window&, const Packet& p, Time) { pending_lost_ += p.bytes; }

void BbrController::on_congestion(Window& w, Time sent, Time now) {
  if (counters_) counters_->congestion_events.fetch_add(1, std::memory_order_relaxed);
  bbr_->on_congestion_event(now, sent, false, pending_lost_);
  pending_lost_ = 0;
  write_back(w);
}

void BbrController::on_persistent_congestion(Window& w, Time now) {
  if (counters_) counters_->congestion_events.fetch_add(1, std::memory_order_relaxed);
  // Reports no lost bytes, so pending_lost_ stays for the next on_congestion.
  bbr_->on_congestion_event(now, now, true, 0);
  write_back(w);
}

void BbrController::on_ack(Window& w, const Ack&, Time now) {
  sync_mtu(w);
  bbr_->on_end_acks(now, w.bytes_in_flight, batch_app_limited_, batch_largest_);
  // The next ACK frame must start without a largest packet, or it would take over this one's.
  batch_largest_.reset();
  batch_app_limited_ = false;
  write_back(w);
}

// Estimates, mode and windows start afresh, as they described the old path; the counters carry on.
void BbrController::reset(Window& w, Time now) {
  bbr_ = config_->build(now, w.max_udp_payload != 0 ? w.max_udp_payload : kInitialMtu);
  pending_lost_ = 0;
  batch_largest_.reset();
  batch_app_limited_ = false;
  write_back(w);
}

}  // namespace quarn::proxy::hy2
