#pragma once
// The congestion controller of Hysteria2 connections: BBR (version 1) with
// loss recovery windows and an ack-aggregation allowance, its bandwidth
// samples taken by a per-packet delivery-rate estimator.
//
// `Bbr` is plain state driven by the QUIC layer's callbacks (sent,
// acknowledged, end of an acknowledgement batch, congestion event, MTU
// change); its one output is the congestion window. Pacing stays with the
// QUIC layer. Every time is an argument (the connection's monotonic clock),
// and the random start of the gain cycle comes from the configuration's
// random source, so a test drives the controller with a trace and a fixed
// draw. `BbrController` plugs it into the QUIC layer's controller hook.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "common/windowed_filter.h"
#include "quic/connection.h"

namespace quarn::proxy::hy2 {

// The windowed maximum over round counts of the bandwidth and ack-height
// estimates.
using MinMax = WindowedMax<std::uint64_t>;

class Bbr;

// The factory one outbound shares with its connections.
class BbrConfig : public std::enable_shared_from_this<BbrConfig> {
 public:
  // Uniform in [0, bound).
  using RandomSource = std::function<std::uint32_t(std::uint32_t bound)>;

  // `random` empty: the thread's cryptographically strong generator.
  static std::shared_ptr<const BbrConfig> make(std::uint64_t initial_window, RandomSource random = {});

  std::uint64_t initial_window() const noexcept { return initial_window_; }
  std::uint32_t draw(std::uint32_t bound) const;
  std::unique_ptr<Bbr> build(std::chrono::nanoseconds now, std::uint64_t mtu) const;

  BbrConfig(std::uint64_t initial_window, RandomSource random);

 private:
  std::uint64_t initial_window_;
  RandomSource random_;
};

class Bbr {
 public:
  using Time = std::chrono::nanoseconds;  // an instant on the connection's clock
  using Duration = std::chrono::nanoseconds;

  enum class Mode : std::uint8_t { Startup, Drain, ProbeBw, ProbeRtt };
  enum class Recovery : std::uint8_t { NotInRecovery, Conservation, Growth };

  static constexpr std::size_t kMaxSendRecords = 16384;
  static constexpr std::uint64_t kFilterWindow = 10;
  static constexpr float kHighGain = 2.885f;
  static constexpr float kDrainGain = 1.0f / 2.885f;
  static constexpr float kHighCwndGain = 2.885f;
  static constexpr float kProbeBwCwndGain = 2.0f;
  static constexpr std::array<float, 8> kPacingGains{1.25f, 0.75f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

  // One per send instant: what the estimator knew when that packet left.
  struct SendRecord {
    std::uint64_t delivered = 0;
    Time send_time{0};
    Time delivered_time{0};
    Time first_sent_time{0};
  };

  Bbr(std::shared_ptr<const BbrConfig> config, std::uint64_t mtu);

  // The controller interface, in the QUIC layer's order.
  void on_sent(Time now, std::uint64_t bytes, std::uint64_t last_packet_number);
  // `estimator_min_rtt`: the connection's minimum round-trip time so far.
  void on_ack(Time now, Time sent, std::uint64_t bytes, bool app_limited, Duration estimator_min_rtt);
  void on_end_acks(Time now, std::uint64_t in_flight, bool app_limited,
                   std::optional<std::uint64_t> largest_packet_num_acked);
  void on_congestion_event(Time now, Time sent, bool persistent, std::uint64_t lost_bytes);
  void on_mtu_update(std::uint64_t mtu);
  std::uint64_t window() const noexcept;
  // What the controller reports about itself: the window only.
  std::uint64_t metrics() const noexcept { return window(); }
  std::unique_ptr<Bbr> clone() const { return std::make_unique<Bbr>(*this); }
  std::uint64_t initial_window() const noexcept { return config_->initial_window(); }

  // The gain cycle of ProbeBw.
  void enter_probe_bandwidth_mode(Time now);
  void update_gain_cycle_phase(Time now, std::uint64_t in_flight);
  // The window that keeps `gain` times the estimated bandwidth-delay product
  // in flight (the initial window before any bandwidth sample).
  std::uint64_t target_window(float gain) const noexcept;

  // State, for tests and statistics.
  Mode mode() const noexcept { return mode_; }
  Recovery recovery() const noexcept { return recovery_; }
  float pacing_gain() const noexcept { return pacing_gain_; }
  float cwnd_gain() const noexcept { return cwnd_gain_; }
  std::uint8_t cycle_index() const noexcept { return cycle_index_; }
  bool full_bandwidth_reached() const noexcept { return full_bw_reached_; }
  std::uint64_t bandwidth() const noexcept { return bandwidth_.get(); }
  const MinMax& bandwidth_filter() const noexcept { return bandwidth_; }
  const MinMax& ack_height_filter() const noexcept { return ack_height_; }
  Duration min_rtt() const noexcept { return min_rtt_; }
  std::uint64_t round_count() const noexcept { return round_count_; }
  std::uint64_t congestion_window() const noexcept { return cwnd_; }
  std::uint64_t recovery_window() const noexcept { return recovery_window_; }
  std::uint64_t minimum_window() const noexcept { return min_window_; }
  std::uint64_t current_mtu() const noexcept { return mtu_; }
  const std::deque<SendRecord>& send_records() const noexcept { return records_; }
  std::optional<Time> probe_rtt_last_started() const noexcept { return probe_rtt_started_; }

  // Test hooks: the state a trace would otherwise take many steps to reach.
  void set_min_rtt_for_test(Duration d) noexcept { min_rtt_ = d; }
  void set_bandwidth_for_test(std::uint64_t bytes_per_second) noexcept {
    bandwidth_.reset();
    bandwidth_.update(round_count_, bytes_per_second);
  }
  void set_prior_in_flight_for_test(std::uint64_t bytes) noexcept { prior_in_flight_ = bytes; }
  void set_lost_bytes_for_test(std::uint64_t bytes) noexcept { lost_bytes_ = bytes; }

 private:
  bool min_rtt_expired(Time now) const noexcept;
  std::uint64_t probe_rtt_window() const noexcept { return target_window(0.75f); }

  std::shared_ptr<const BbrConfig> config_;

  // Delivery-rate estimator.
  std::deque<SendRecord> records_;
  std::uint64_t delivered_ = 0;
  std::optional<Time> delivered_time_;
  std::optional<Time> first_sent_time_;
  bool restart_ = false;
  MinMax bandwidth_{kFilterWindow};
  std::uint64_t delivered_prev_batch_ = 0;

  // Model.
  Mode mode_ = Mode::Startup;
  Recovery recovery_ = Recovery::NotInRecovery;
  bool full_bw_reached_ = false;
  std::uint64_t bw_at_last_round_ = 0;
  std::uint32_t rounds_without_growth_ = 0;
  float pacing_gain_ = kHighGain;
  float cwnd_gain_ = kHighCwndGain;
  std::uint8_t cycle_index_ = 0;
  std::optional<Time> cycle_start_;
  Duration min_rtt_{0};
  std::optional<Time> probe_rtt_started_;
  std::optional<Time> exit_probe_rtt_at_;
  std::uint64_t round_count_ = 0;
  std::uint64_t end_of_round_ = 0;
  std::uint64_t largest_acked_ = 0;
  std::uint64_t largest_sent_ = 0;
  std::uint64_t end_recovery_ = 0;
  std::uint64_t cwnd_ = 0;
  std::uint64_t recovery_window_ = 0;
  std::uint64_t initial_window_ = 0;
  std::uint64_t min_window_ = 0;
  std::uint64_t mtu_ = 0;
  std::uint64_t acked_total_ = 0;
  std::uint64_t lost_bytes_ = 0;
  std::uint64_t prior_in_flight_ = 0;

  // Ack aggregation.
  MinMax ack_height_{kFilterWindow};
  std::uint64_t epoch_acked_ = 0;
  std::optional<Time> epoch_start_;
};

// What one connection's controller has seen, for its statistics (read from
// another task of the connection's runtime).
struct BbrCounters {
  std::atomic<std::uint64_t> sent_packets{0};
  std::atomic<std::uint64_t> congestion_events{0};
};

// `Bbr` behind the QUIC layer's controller hook: ngtcp2's per-packet
// acknowledgements feed `on_ack`, its end of an ACK frame `on_end_acks`
// (with the largest packet number acknowledged in it), the bytes of packets
// declared lost reach `on_congestion_event` with the congestion event that
// follows them, and a changed path MTU `on_mtu_update`; after every call the
// window goes back to ngtcp2, which paces on its own.
class BbrController final : public quic::CongestionController {
 public:
  // QUIC's smallest datagram size: a path starts there.
  static constexpr std::uint64_t kInitialMtu = 1200;

  // `counters`, when given, count its packets sent and congestion events.
  explicit BbrController(std::shared_ptr<const BbrConfig> config, std::shared_ptr<BbrCounters> counters = {});

  // The factory of the QUIC layer's transport settings.
  static quic::CongestionControllerFactory factory(std::shared_ptr<const BbrConfig> config,
                                                   std::shared_ptr<BbrCounters> counters = {});

  void on_sent(Window&, const Packet&) override;
  void on_acked(Window&, const Packet&, Time) override;
  void on_lost(Window&, const Packet&, Time) override;
  void on_ack(Window&, const Ack&, Time) override;
  void on_congestion(Window&, Time sent, Time) override;
  void on_persistent_congestion(Window&, Time) override;
  // A new path: the controller starts over.
  void reset(Window&, Time) override;

  const Bbr& bbr() const noexcept { return *bbr_; }

 private:
  void sync_mtu(const Window& w);
  void write_back(Window& w) const { w.cwnd = bbr_->window(); }

  std::shared_ptr<const BbrConfig> config_;
  std::shared_ptr<BbrCounters> counters_;
  std::unique_ptr<Bbr> bbr_;
  std::uint64_t pending_lost_ = 0;
  std::optional<std::uint64_t> batch_largest_;
  bool batch_app_limited_ = false;
};

}  // namespace quarn::proxy::hy2
