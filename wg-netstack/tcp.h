#pragma once
// One TCP connection of the user-space stack: active and passive open,
// 64 KiB-class rings read by contiguous run, out-of-order data kept and
// reported in SACK blocks, retransmission with an RFC 6298 timer, fast
// retransmit with NewReno recovery, delayed acknowledgements, zero-window
// probes and TIME-WAIT; as a sender it resends only the holes the peer's
// SACK blocks leave. No Nagle, no
// keep-alive. The Stack feeds it segments and asks it for segments to send.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/net.h"
#include "netstack/wire.h"
#include "wg-netstack/ring.h"

namespace quarn::ipstack {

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
  Instant time_wait = 10'000'000;
  // Retransmissions of a SYN, SYN-ACK or FIN (and of data) before the
  // connection is given up.
  int syn_retries = 6;
  int max_retransmits = 15;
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
  bool fin_sent() const noexcept;
  std::size_t send_mss() const noexcept;
  void set_rto_from_sample(Instant rtt) noexcept;
  void arm_retransmit(Instant now) noexcept;
  void on_retransmit_timeout(Instant now) noexcept;
  void enter_time_wait(Instant now) noexcept;
  void schedule_ack(Instant now, bool immediate) noexcept;
  bool emit_segment(TcpEmitter& out, std::uint32_t seq, std::uint8_t flags, std::size_t offset, std::size_t len,
                    bool syn_options);
  // The SACK blocks of an acknowledgement: the block of the latest
  // out-of-order arrival first, then the others in sequence order.
  void fill_sack_blocks(wire::TcpOptions& o) const noexcept;
  void note_sack_blocks(const wire::TcpOptions& o) noexcept;
  // What may be in flight: the peer's window and the congestion window.
  std::uint32_t usable_window() const noexcept;
  // The next hole to resend in recovery at or after `from`, and its length
  // (at most `mss`); nothing when the peer holds everything below its
  // highest SACK block.
  std::optional<std::pair<std::uint32_t, std::size_t>> next_hole(std::uint32_t from, std::size_t mss) const noexcept;

  ByteRing rx_;
  ByteRing tx_;
  Assembler assembler_;
  TcpTuning tuning_;
  std::size_t mtu_ = 1500;

  TcpState state_ = TcpState::Closed;
  SocketAddr local_;
  SocketAddr remote_;
  SocketAddr listen_on_;

  std::uint32_t iss_ = 0;
  std::uint32_t snd_una_ = 0;
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t snd_max_ = 0;  // highest sequence number sent (snd_nxt goes back on a timeout)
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
  // A FIN that arrived past a hole, in effect once the hole is filled.
  std::optional<std::uint32_t> held_fin_;

  bool ack_pending_ = false;
  bool ack_now_ = false;
  // Segments that arrived past a hole since the last pass: each is owed its
  // own duplicate acknowledgement (a sender counts them to retransmit fast,
  // and a pass may take in a whole window of them at once).
  int dup_acks_owed_ = 0;
  Instant ack_due_ = 0;
  int unacked_segments_ = 0;

  Instant rto_ = 0;
  Instant srtt_ = 0;
  Instant rttvar_ = 0;
  bool rtt_valid_ = false;
  std::optional<std::pair<std::uint32_t, Instant>> rtt_timer_;
  std::optional<Instant> retransmit_at_;
  int retries_ = 0;

  std::uint32_t cwnd_ = 0;
  std::uint32_t ssthresh_ = 0xffffffff;
  std::uint32_t ca_acked_ = 0;  // bytes acknowledged towards the next congestion-avoidance step
  int dupacks_ = 0;
  bool in_recovery_ = false;
  std::uint32_t recover_ = 0;
  // Holes due to be resent: one at the start of recovery and at each
  // partial acknowledgement, and with SACK one more per duplicate.
  int resend_owed_ = 0;
  // What the peer reported held past snd_una in SACK blocks, as offsets
  // from snd_una: recovery resends only the holes between them, and a
  // retransmission after a timeout skips them.
  Assembler sacked_;
  std::uint32_t rexmit_next_ = 0;  // recovery has resent everything before this
  // When the peer reported a hole and acknowledgements then stop: resend
  // the first hole (a lost retransmission, or a loss too near the end of
  // what was sent for three duplicates) after two round trips.
  std::optional<Instant> probe_at_;

  Instant time_wait_until_ = 0;
  bool fin_received_ = false;
  bool reset_ = false;
  bool timed_out_ = false;
  bool rst_pending_ = false;
  std::uint32_t rst_seq_ = 0;
  std::uint32_t rst_ack_ = 0;
};

}  // namespace quarn::ipstack
