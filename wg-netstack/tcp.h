#pragma once
// One TCP connection of the user-space stack: active and passive open,
// rings read by contiguous run that start at the configured size and grow
// with the path (the receive window follows what the reader takes per round
// trip, the send ring twice the congestion window), window scaling,
// timestamps (RFC 7323), out-of-order data kept and reported at once in
// SACK blocks (with D-SACK for duplicates), delayed acknowledgements,
// zero-window probes and TIME-WAIT. As a sender it keeps a scoreboard of
// what it sent, finds losses with RACK-TLP (RFC 8985, which also finds a
// lost retransmission) and the SACK loss rule, resends only what is lost,
// sizes its window with the model-based controller (bottleneck rate and
// minimum round trip from delivery-rate samples), which no isolated loss
// shrinks, or, when tuned so, with CUBIC; the retransmission timer follows
// RFC 6298, and, when tuned so, past the controller's start it paces what it
// sends at the window's rate. No Nagle, no
// keep-alive. The Stack feeds it segments and asks it for segments to send.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/net.h"
#include "netstack/recovery.h"
#include "netstack/wire.h"
#include "wg-netstack/pacer.h"
#include "wg-netstack/ring.h"

namespace quarn::ipstack {

namespace recovery = netstack::recovery;
using Instant = std::int64_t;  // microseconds

enum class TcpState {
  Closed,
  Listen,
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
};
std::string_view tcp_state_name(TcpState s) noexcept;
// ESTABLISHED and every state after it (the handshake is complete).
bool is_synchronized(TcpState s) noexcept;

struct TcpTuning {
  Instant rto_initial = 1'000'000;
  Instant rto_min = 200'000;
  Instant rto_max = 60'000'000;
  Instant delayed_ack = 10'000;
  // The longest wait for the next zero-window probe once the peer answered
  // the last one with its window still closed (the retransmission timeout
  // when that is longer). A peer that answers is alive: the bound is what
  // a lost window update of its costs.
  Instant zero_window_probe_max = 2'000'000;
  Instant time_wait = 10'000'000;
  // Retransmissions of a SYN, SYN-ACK or FIN (and of data) before the
  // connection is given up.
  int syn_retries = 6;
  int max_retransmits = 15;
  // Largest sizes the rings grow to (the configured size is the start).
  std::size_t receive_buffer_max = std::size_t(8) << 20;
  std::size_t send_buffer_max = std::size_t(4) << 20;
  bool timestamps = true;
  // The sender's congestion controller: the model-based one, or CUBIC, the
  // loss-based one the own engine uses (so that both can be run over the
  // same paths).
  enum class Controller { Model, Cubic };
  Controller controller = Controller::Model;
  // Pacing, once the controller is past its start (slow start, or the
  // model's startup): segments leave spread at the window per smoothed
  // round trip times `pacing_gain` (the model's own rate when that is
  // higher), so that pacing smooths the window's bursts and never holds
  // the sender below what its window lets out. At most `pacing_burst`
  // segments, or what the rate sends in `pacing_burst_time` when that is
  // more, leave back to back: the task's timer may wake it late. Off by
  // default: on the lossy WireGuard bench the paced sender measured no
  // better than the window-clocked one, within the run-to-run spread.
  bool pacing = false;
  double pacing_gain = 1.2;
  std::uint32_t pacing_burst = 20;
  Instant pacing_burst_time = 2'000;
};

// One segment the socket wants sent; the Stack lays out the headers and
// takes the payload from the transmit ring.
struct TcpOut {
  SocketAddr local;
  SocketAddr remote;
  wire::TcpHeaderFields header;  // header_length is set by the Stack
  wire::TcpOptions options;      // SYN options only
  const ByteRing* ring = nullptr;
  std::size_t ring_offset = 0;
  std::size_t len = 0;
};

class TcpEmitter {
 public:
  virtual ~TcpEmitter() = default;
  // False when the segment could not be sent (nothing is then assumed sent).
  virtual bool emit(const TcpOut& out) = 0;
};

class TcpSocket {
 public:
  TcpSocket(std::size_t rx_bytes, std::size_t tx_bytes, TcpTuning tuning = {})
      : rx_(rx_bytes), tx_(tx_bytes), tuning_(tuning), rto_(tuning.rto_initial) {}

  // ---- user operations ----
  // False for port 0.
  bool listen(const SocketAddr& local);
  enum class ConnectError { Unaddressable, InvalidState };
  std::optional<ConnectError> connect(const SocketAddr& local, const SocketAddr& remote, std::uint32_t iss,
                                      std::size_t mtu);
  // Graceful close: LISTEN and SYN-SENT end at once, SYN-RECEIVED and
  // ESTABLISHED queue a FIN (FIN-WAIT-1), CLOSE-WAIT goes to LAST-ACK.
  void close();
  // Ends the connection at once, with a reset when it was synchronized.
  void abort();

  TcpState state() const noexcept { return state_; }
  bool is_open() const noexcept { return state_ != TcpState::Closed; }
  bool fin_received() const noexcept { return fin_received_; }
  // True once the peer reset the connection (or it timed out).
  bool was_reset() const noexcept { return reset_; }
  bool timed_out() const noexcept { return timed_out_; }
  const SocketAddr& local() const noexcept { return local_; }
  const SocketAddr& remote() const noexcept { return remote_; }

  std::size_t recv_queue() const noexcept { return rx_.size(); }
  std::span<const std::uint8_t> recv_contiguous() const noexcept { return rx_.contiguous(); }
  void recv_consume(std::size_t n, Instant now) noexcept;
  std::size_t send_free() const noexcept { return tx_.free(); }
  std::size_t send_queue() const noexcept { return tx_.size(); }
  // The peer's last advertised receive window, in bytes.
  std::uint32_t send_window() const noexcept { return snd_wnd_; }
  std::size_t receive_capacity() const noexcept { return rx_.capacity(); }
  std::size_t send_capacity() const noexcept { return tx_.capacity(); }
  std::uint32_t congestion_window() const noexcept { return cc_ ? cc_->cwnd() : cubic_ ? cubic_->cwnd() : 0; }
  const recovery::Bbr* controller() const noexcept { return cc_ ? &*cc_ : nullptr; }
  Instant srtt() const noexcept { return srtt_; }
  // Bytes per second the sender is paced at (0: not paced).
  double pacing_rate() const noexcept { return pacer_.rate(); }
  Instant rto() const noexcept { return rto_; }
  bool timestamps_enabled() const noexcept { return ts_ok_; }
  bool sack_enabled() const noexcept { return sack_ok_; }
  std::uint8_t receive_window_shift() const noexcept { return rcv_wscale_; }
  std::uint8_t send_window_shift() const noexcept { return snd_wscale_; }
  bool in_recovery() const noexcept { return in_recovery_; }
  // Sender counters (tests, logs).
  struct Counters {
    std::uint64_t retransmitted = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t fast_recoveries = 0;
    std::uint64_t tail_loss_probes = 0;
    std::uint64_t rack_losses = 0;  // pieces RACK found lost
    std::uint64_t lost_retransmissions = 0;
  };
  const Counters& counters() const noexcept { return counters_; }
  bool may_send() const noexcept { return state_ == TcpState::Established || state_ == TcpState::CloseWait; }
  std::size_t send(std::span<const std::uint8_t> data) { return may_send() ? tx_.enqueue(data) : 0; }

  // ---- driven by the Stack ----
  std::size_t mtu() const noexcept { return mtu_; }
  void set_mtu(std::size_t mtu) noexcept { mtu_ = mtu; }
  bool matches(const SocketAddr& local, const SocketAddr& remote) const noexcept;
  bool listens_on(const SocketAddr& local) const noexcept;
  // A SYN for a listening socket; false when it is not taken.
  bool accept_syn(const wire::TcpSegment& seg, const SocketAddr& local, const SocketAddr& remote,
                  std::uint32_t iss, Instant now);
  // A segment of this connection. Returns a reset to answer with, if any.
  struct Reply {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
  };
  std::optional<Reply> process(const wire::TcpSegment& seg, Instant now);
  // Sends what is due at `now`; true when something was emitted.
  bool dispatch(Instant now, TcpEmitter& out);
  std::optional<Instant> poll_at(Instant now) const noexcept;

 private:
  std::size_t local_mss() const noexcept;
  std::uint16_t advertised_window() const noexcept;
  bool synchronized() const noexcept;
  bool local_closed() const noexcept;
  std::uint32_t data_start() const noexcept;  // sequence number of tx_ byte 0
  // The sequence number of a segment without data.
  std::uint32_t bare_seq() const noexcept;
  bool fin_sent() const noexcept;
  std::size_t send_mss() const noexcept;
  void set_rto_from_sample(Instant rtt) noexcept;
  void arm_retransmit(Instant now) noexcept;
  void on_retransmit_timeout(Instant now) noexcept;
  void enter_time_wait(Instant now) noexcept;
  void schedule_ack(Instant now, bool immediate) noexcept;
  bool emit_segment(TcpEmitter& out, std::uint32_t seq, std::uint8_t flags, std::size_t offset, std::size_t len,
                    bool syn_options);
  // The SACK blocks of an acknowledgement: a duplicate report first, then
  // the block of the latest out-of-order arrival, then the others in
  // sequence order.
  void fill_sack_blocks(wire::TcpOptions& o) noexcept;
  // ---- sending: offsets of the send stream (the SYN at 0, the first data
  // byte at 1), 64 bits wide so that they never wrap.
  std::uint64_t offset_of(std::uint32_t seq) const noexcept {
    return una_off_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(seq - snd_una_)));
  }
  std::uint32_t seq_of(std::uint64_t off) const noexcept {
    return snd_una_ + static_cast<std::uint32_t>(off - una_off_);
  }
  void on_ack_segment(const wire::TcpSegment& seg, std::uint32_t old_wnd, Instant now);
  void take_sack_blocks(const wire::TcpOptions& o, Instant now);
  void detect_losses(Instant now);
  void enter_recovery(Instant now);
  // Resends lost pieces while the window has room; false when the device
  // refused one.
  bool retransmit_lost(Instant now, TcpEmitter& out, bool& emitted);
  bool resend_piece(TcpEmitter& out, std::uint64_t start, std::uint64_t end, Instant now);
  void arm_probe(Instant now) noexcept;
  void on_probe_timeout(Instant now, TcpEmitter& out, bool& emitted);
  void grow_send_ring() noexcept;
  void start_controller() noexcept;
  // The pacer's rate and burst from the controller's state at `now`.
  void update_pacing(Instant now) noexcept;
  // When `bytes` may leave by the pacer, woken for a batch (a quarter of
  // the burst) rather than for each segment.
  Instant paced_at(std::uint64_t bytes, Instant now) const noexcept;
  bool has_controller() const noexcept { return cc_ || cubic_; }
  void note_receive_rtt(const wire::TcpSegment& seg, Instant now) noexcept;
  std::uint32_t ts_clock(Instant now) const noexcept {
    return static_cast<std::uint32_t>(now / 1000) + ts_offset_;
  }
  std::uint64_t pipe() const noexcept { return sb_.pipe(una_off_, offset_of(snd_max_)); }

  ByteRing rx_;
  ByteRing tx_;
  Assembler assembler_;
  TcpTuning tuning_;
  std::size_t mtu_ = 1500;
  Instant clock_ = 0;  // the instant of the current call

  TcpState state_ = TcpState::Closed;
  SocketAddr local_;
  SocketAddr remote_;
  SocketAddr listen_on_;

  std::uint32_t iss_ = 0;
  std::uint32_t snd_una_ = 0;
  std::uint64_t una_off_ = 0;  // offset of snd_una_
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t snd_max_ = 0;  // highest sequence number sent
  std::uint32_t snd_wnd_ = 0;
  std::uint32_t snd_wl1_ = 0;
  std::uint32_t snd_wl2_ = 0;
  std::uint32_t irs_ = 0;
  std::uint32_t rcv_nxt_ = 0;
  std::size_t remote_mss_ = 536;
  std::uint8_t rcv_wscale_ = 0;
  std::uint8_t snd_wscale_ = 0;
  bool wscale_ok_ = false;
  std::uint16_t last_window_ = 0;
  bool sack_ok_ = false;  // both ends sent SACK-permitted
  std::uint32_t latest_block_ = 0;  // start of the latest out-of-order arrival
  // A duplicate segment to report first in the next acknowledgement.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dsack_;
  // A FIN that arrived past a hole, in effect once the hole is filled.
  std::optional<std::uint32_t> held_fin_;
  // Timestamps: both ends sent the option.
  bool ts_ok_ = false;
  std::uint32_t ts_offset_ = 0;
  std::uint32_t ts_recent_ = 0;
  std::uint32_t last_ack_sent_ = 0;

  bool ack_pending_ = false;
  bool ack_now_ = false;
  // Segments that arrived past a hole since the last pass: each is owed its
  // own duplicate acknowledgement (a sender counts them to retransmit fast,
  // and a pass may take in a whole window of them at once).
  int dup_acks_owed_ = 0;
  Instant ack_due_ = 0;
  int unacked_segments_ = 0;
  // Receive-window tuning: bytes the reader took since `rcv_space_at_`,
  // the most it took in one round trip, and the round trip the receiver
  // sees (from timestamp echoes).
  std::size_t rcv_copied_ = 0;
  std::size_t rcv_space_ = 0;
  Instant rcv_space_at_ = 0;
  Instant rcv_rtt_ = 0;

  Instant rto_ = 0;
  Instant srtt_ = 0;
  Instant rttvar_ = 0;
  bool rtt_valid_ = false;
  std::optional<std::pair<std::uint32_t, Instant>> rtt_timer_;  // the SYN's
  std::optional<Instant> retransmit_at_;
  int retries_ = 0;

  std::optional<recovery::Bbr> cc_;
  std::optional<recovery::Cubic> cubic_;  // in place of cc_, when tuned so
  recovery::DeliveryRate rate_;
  recovery::Scoreboard sb_;
  recovery::Rack rack_;
  Pacer pacer_;
  int dupacks_ = 0;
  bool in_recovery_ = false;
  bool first_rexmit_due_ = false;
  std::uint32_t recover_ = 0;
  // Tail-loss probe and RACK's reorder timer.
  std::optional<Instant> probe_at_;
  bool probe_out_ = false;
  bool probe_new_data_ = false;  // one new segment may leave beyond the window
  std::optional<Instant> reorder_at_;
  Counters counters_;

  Instant time_wait_until_ = 0;
  bool fin_received_ = false;
  bool reset_ = false;
  bool timed_out_ = false;
  bool rst_pending_ = false;
  std::uint32_t rst_seq_ = 0;
  std::uint32_t rst_ack_ = 0;
};

}  // namespace quarn::ipstack
