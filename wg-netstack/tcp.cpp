#include "wg-netstack/tcp.h"

#include <algorithm>

namespace quarn::ipstack {

namespace {

bool seq_lt(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) < 0; }
bool seq_le(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) <= 0; }
bool seq_gt(std::uint32_t a, std::uint32_t b) noexcept { return seq_lt(b, a); }
bool seq_ge(std::uint32_t a, std::uint32_t b) noexcept { return seq_le(b, a); }

std::size_t min_mss(bool v6) { return v6 ? 1220 : 536; }

}  // namespace

std::string_view tcp_state_name(TcpState s) noexcept {
  switch (s) {
    case TcpState::Closed:
      return "CLOSED";
    case TcpState::Listen:
      return "LISTEN";
    case TcpState::SynSent:
      return "SYN-SENT";
    case TcpState::SynReceived:
      return "SYN-RECEIVED";
    case TcpState::Established:
      return "ESTABLISHED";
    case TcpState::FinWait1:
      return "FIN-WAIT-1";
    case TcpState::FinWait2:
      return "FIN-WAIT-2";
    case TcpState::CloseWait:
      return "CLOSE-WAIT";
    case TcpState::Closing:
      return "CLOSING";
    case TcpState::LastAck:
      return "LAST-ACK";
    case TcpState::TimeWait:
      return "TIME-WAIT";
  }
  return "?";
}

// ---- user operations ----------------------------------------------------------

bool TcpSocket::listen(const SocketAddr& local) {
  if (local.port() == 0) return false;
  if (state_ != TcpState::Closed) return false;
  listen_on_ = local;
  local_ = local;
  state_ = TcpState::Listen;
  return true;
}

std::optional<TcpSocket::ConnectError> TcpSocket::connect(const SocketAddr& local, const SocketAddr& remote,
                                                          std::uint32_t iss, std::size_t mtu) {
  if (state_ != TcpState::Closed) return ConnectError::InvalidState;
  if (remote.port() == 0 || remote.ip().is_unspecified() || local.port() == 0 || local.ip().is_unspecified() ||
      local.is_v4() != remote.is_v4()) {
    return ConnectError::Unaddressable;
  }
  mtu_ = mtu;
  local_ = local;
  remote_ = remote;
  iss_ = snd_una_ = snd_nxt_ = snd_max_ = iss;
  una_off_ = 0;
  remote_mss_ = min_mss(remote.is_v6());
  // Our scale: the smallest shift that lets the window cover the ring at
  // the largest size it may grow to.
  rcv_wscale_ = 0;
  const std::size_t rx_max = std::max(rx_.capacity(), tuning_.receive_buffer_max);
  while ((rx_max >> rcv_wscale_) > 0xffff && rcv_wscale_ < 14) ++rcv_wscale_;
  ts_offset_ = iss * 2654435761u;
  state_ = TcpState::SynSent;
  return std::nullopt;
}

void TcpSocket::close() {
  switch (state_) {
    case TcpState::Listen:
    case TcpState::SynSent:
      state_ = TcpState::Closed;
      retransmit_at_.reset();
      break;
    case TcpState::SynReceived:
    case TcpState::Established:
      state_ = TcpState::FinWait1;
      break;
    case TcpState::CloseWait:
      state_ = TcpState::LastAck;
      break;
    default:
      break;
  }
}

void TcpSocket::abort() {
  if (synchronized() || state_ == TcpState::SynReceived) {
    rst_pending_ = true;
    rst_seq_ = synchronized() ? bare_seq() : snd_nxt_;
    rst_ack_ = rcv_nxt_;
  }
  state_ = TcpState::Closed;
  retransmit_at_.reset();
  ack_pending_ = false;
  dup_acks_owed_ = 0;
}

void TcpSocket::recv_consume(std::size_t n, Instant now) noexcept {
  rx_.dequeue(n);
  // Receive-window tuning: once per round trip, the window becomes four
  // times what the reader took in the last one, so that a sender growing
  // its window (and repairing losses meanwhile) is not held back by ours.
  rcv_copied_ += n;
  const Instant rtt = rcv_rtt_ > 0 ? rcv_rtt_ : (rtt_valid_ ? srtt_ : 100'000);
  if (rcv_space_at_ == 0) rcv_space_at_ = now;
  if (now - rcv_space_at_ >= std::max<Instant>(rtt, 1000)) {
    if (rcv_copied_ > rcv_space_) {
      rcv_space_ = rcv_copied_;
      const std::size_t want = std::min(4 * rcv_copied_ + 2 * local_mss(), tuning_.receive_buffer_max);
      if (want > rx_.capacity() && synchronized()) rx_.grow(want);
    }
    rcv_copied_ = 0;
    rcv_space_at_ = now;
  }
  // Tell the peer about the room when the window grew by a good amount or
  // opened from (nearly) zero.
  const std::uint32_t scaled = static_cast<std::uint32_t>(advertised_window());
  const std::uint32_t last = last_window_;
  if (synchronized() && (scaled << rcv_wscale_) >= (std::uint32_t(last) << rcv_wscale_) + 2 * local_mss()) {
    schedule_ack(now, true);
  }
}

// ---- helpers --------------------------------------------------------------------

std::size_t TcpSocket::local_mss() const noexcept {
  const std::size_t overhead = local_.is_v6() ? 60 : 40;
  return mtu_ > overhead + 64 ? mtu_ - overhead : 64;
}

std::size_t TcpSocket::send_mss() const noexcept {
  const std::size_t m = std::min(local_mss(), remote_mss_);
  return ts_ok_ && m > 64 ? m - 12 : m;  // the timestamp option rides on every segment
}

std::uint16_t TcpSocket::advertised_window() const noexcept {
  const std::size_t room = std::min<std::size_t>(rx_.free(), std::size_t(0xffff) << rcv_wscale_);
  return static_cast<std::uint16_t>(room >> rcv_wscale_);
}

bool TcpSocket::synchronized() const noexcept { return is_synchronized(state_); }

bool is_synchronized(TcpState s) noexcept {
  switch (s) {
    case TcpState::Established:
    case TcpState::FinWait1:
    case TcpState::FinWait2:
    case TcpState::CloseWait:
    case TcpState::Closing:
    case TcpState::LastAck:
    case TcpState::TimeWait:
      return true;
    default:
      return false;
  }
}

bool TcpSocket::local_closed() const noexcept {
  switch (state_) {
    case TcpState::FinWait1:
    case TcpState::FinWait2:
    case TcpState::Closing:
    case TcpState::LastAck:
    case TcpState::TimeWait:
      return true;
    default:
      return false;
  }
}

std::uint32_t TcpSocket::bare_seq() const noexcept {
  // What was sent may reach past the peer's window: a zero-window probe it
  // refused, or a window it shrank. A receiver drops a segment that starts
  // past its window unread, its acknowledgement and window included, so a
  // segment without data starts at the window's right edge then (with a
  // closed window, at the next byte the peer expects).
  const std::uint32_t edge = snd_wl2_ + snd_wnd_;
  if (seq_le(snd_nxt_, edge)) return snd_nxt_;
  return seq_lt(edge, snd_una_) ? snd_una_ : edge;
}

std::uint32_t TcpSocket::data_start() const noexcept {
  // Until the SYN is acknowledged, it occupies snd_una.
  const bool syn_unacked = snd_una_ == iss_ && (state_ == TcpState::SynSent || state_ == TcpState::SynReceived);
  return snd_una_ + (syn_unacked ? 1 : 0);
}

bool TcpSocket::fin_sent() const noexcept {
  return local_closed() && snd_nxt_ == data_start() + static_cast<std::uint32_t>(tx_.size()) + 1;
}

void TcpSocket::set_rto_from_sample(Instant rtt) noexcept {
  if (!rtt_valid_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    rtt_valid_ = true;
  } else {
    const Instant diff = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
  }
  rto_ = std::clamp<Instant>(srtt_ + std::max<Instant>(1000, 4 * rttvar_), tuning_.rto_min, tuning_.rto_max);
}

void TcpSocket::arm_retransmit(Instant now) noexcept { retransmit_at_ = now + rto_; }

void TcpSocket::schedule_ack(Instant now, bool immediate) noexcept {
  if (!ack_pending_) {
    ack_pending_ = true;
    ack_due_ = now + tuning_.delayed_ack;
  }
  if (immediate) ack_now_ = true;
}

void TcpSocket::enter_time_wait(Instant now) noexcept {
  state_ = TcpState::TimeWait;
  time_wait_until_ = now + tuning_.time_wait;
  retransmit_at_.reset();
}

bool TcpSocket::matches(const SocketAddr& local, const SocketAddr& remote) const noexcept {
  if (state_ == TcpState::Closed || state_ == TcpState::Listen) return false;
  return local_.ip() == local.ip() && local_.port() == local.port() && remote_.ip() == remote.ip() &&
         remote_.port() == remote.port();
}

bool TcpSocket::listens_on(const SocketAddr& local) const noexcept {
  if (state_ != TcpState::Listen || listen_on_.port() != local.port()) return false;
  if (listen_on_.ip().is_unspecified()) return listen_on_.is_v4() == local.is_v4();
  return listen_on_.ip() == local.ip();
}

// ---- inbound --------------------------------------------------------------------

namespace {

// The options of a SYN this socket takes in (window scale, SACK, MSS and
// timestamps are read by both opens alike).
std::size_t peer_mss(const wire::TcpSegment& seg, bool v6) {
  return seg.options.mss ? std::max<std::size_t>(*seg.options.mss, 64) : min_mss(v6);
}

}  // namespace

bool TcpSocket::accept_syn(const wire::TcpSegment& seg, const SocketAddr& local, const SocketAddr& remote,
                           std::uint32_t iss, Instant now) {
  if (state_ != TcpState::Listen) return false;
  clock_ = now;
  local_ = local;
  remote_ = remote;
  irs_ = seg.header.sequence;
  rcv_nxt_ = irs_ + 1;
  iss_ = snd_una_ = snd_nxt_ = snd_max_ = iss;
  una_off_ = 0;
  remote_mss_ = peer_mss(seg, remote.is_v6());
  if (seg.options.window_scale) {
    wscale_ok_ = true;
    snd_wscale_ = std::min<std::uint8_t>(*seg.options.window_scale, 14);
    rcv_wscale_ = 0;
    const std::size_t rx_max = std::max(rx_.capacity(), tuning_.receive_buffer_max);
    while ((rx_max >> rcv_wscale_) > 0xffff && rcv_wscale_ < 14) ++rcv_wscale_;
  } else {
    wscale_ok_ = false;
    snd_wscale_ = rcv_wscale_ = 0;
  }
  sack_ok_ = seg.options.sack_permitted;
  ts_ok_ = tuning_.timestamps && seg.options.timestamp.has_value();
  ts_offset_ = iss * 2654435761u;
  if (ts_ok_) ts_recent_ = seg.options.timestamp->first;
  snd_wnd_ = seg.header.window;
  snd_wl1_ = seg.header.sequence;
  snd_wl2_ = iss;
  start_controller();
  state_ = TcpState::SynReceived;
  return true;
}

std::optional<TcpSocket::Reply> TcpSocket::process(const wire::TcpSegment& seg, Instant now) {
  const auto& h = seg.header;
  const bool rst = (h.flags & wire::kTcpRst) != 0;
  const bool syn = (h.flags & wire::kTcpSyn) != 0;
  const bool fin = (h.flags & wire::kTcpFin) != 0;
  const bool ack = (h.flags & wire::kTcpAck) != 0;
  clock_ = now;

  if (state_ == TcpState::Closed || state_ == TcpState::Listen) return std::nullopt;

  if (state_ == TcpState::SynSent) {
    if (ack && (seq_le(h.acknowledgement, iss_) || seq_gt(h.acknowledgement, snd_max_))) {
      if (rst) return std::nullopt;
      return Reply{h.acknowledgement, 0, wire::kTcpRst};
    }
    if (rst) {
      if (ack) {
        reset_ = true;
        state_ = TcpState::Closed;
        retransmit_at_.reset();
      }
      return std::nullopt;
    }
    if (!syn) return std::nullopt;
    irs_ = h.sequence;
    rcv_nxt_ = irs_ + 1;
    remote_mss_ = peer_mss(seg, remote_.is_v6());
    if (seg.options.window_scale) {
      wscale_ok_ = true;
      snd_wscale_ = std::min<std::uint8_t>(*seg.options.window_scale, 14);
    } else {
      wscale_ok_ = false;
      snd_wscale_ = rcv_wscale_ = 0;
    }
    sack_ok_ = seg.options.sack_permitted;
    ts_ok_ = tuning_.timestamps && seg.options.timestamp.has_value();
    if (ts_ok_) ts_recent_ = seg.options.timestamp->first;
    snd_wnd_ = h.window;  // never scaled in a SYN
    snd_wl1_ = h.sequence;
    snd_wl2_ = h.acknowledgement;
    start_controller();
    if (ack) {
      snd_una_ = h.acknowledgement;
      una_off_ = 1;
      snd_nxt_ = snd_una_;
      state_ = TcpState::Established;
      retransmit_at_.reset();
      retries_ = 0;
      if (rtt_timer_ && seq_ge(h.acknowledgement, rtt_timer_->first)) set_rto_from_sample(now - rtt_timer_->second);
      rtt_timer_.reset();
      schedule_ack(now, true);
    } else {
      // Simultaneous open: answer with our SYN-ACK.
      state_ = TcpState::SynReceived;
      snd_nxt_ = iss_;
    }
    return std::nullopt;
  }

  // Acceptability (RFC 793 section 3.3).
  const std::size_t seg_len = seg.payload.size() + (syn ? 1 : 0) + (fin ? 1 : 0);
  const std::uint32_t wnd = static_cast<std::uint32_t>(rx_.free());
  bool acceptable;
  if (seg_len == 0) {
    acceptable = wnd == 0 ? h.sequence == rcv_nxt_
                          : seq_ge(h.sequence, rcv_nxt_) && seq_lt(h.sequence, rcv_nxt_ + wnd);
  } else if (wnd == 0) {
    acceptable = false;
  } else {
    const std::uint32_t last = h.sequence + static_cast<std::uint32_t>(seg_len) - 1;
    acceptable = (seq_ge(h.sequence, rcv_nxt_) && seq_lt(h.sequence, rcv_nxt_ + wnd)) ||
                 (seq_ge(last, rcv_nxt_) && seq_lt(last, rcv_nxt_ + wnd));
  }
  if (state_ == TcpState::SynReceived && syn && !ack && h.sequence == irs_) {
    // The peer did not see our SYN-ACK: send it again.
    snd_nxt_ = iss_;
    return std::nullopt;
  }
  // Timestamps (RFC 7323): a segment older than the last one in order is a
  // stray duplicate of an earlier wrap (PAWS); it is dropped with an ACK.
  const auto& tsopt = seg.options.timestamp;
  if (ts_ok_ && tsopt && !rst && is_synchronized(state_) &&
      static_cast<std::int32_t>(tsopt->first - ts_recent_) < 0) {
    schedule_ack(now, true);
    return std::nullopt;
  }
  if (!acceptable) {
    if (!rst) schedule_ack(now, true);
    // A duplicate of data already taken: reported first in the next SACK
    // option (RFC 2883), so that the sender can tell a needless
    // retransmission.
    if (!rst && !seg.payload.empty() && sack_ok_ &&
        seq_le(h.sequence + static_cast<std::uint32_t>(seg.payload.size()), rcv_nxt_)) {
      dsack_ = std::make_pair(h.sequence, h.sequence + static_cast<std::uint32_t>(seg.payload.size()));
    }
    if (state_ == TcpState::TimeWait && fin) time_wait_until_ = now + tuning_.time_wait;
    // A zero window still takes acknowledgements and window updates.
    if (!(wnd == 0 && ack && h.sequence == rcv_nxt_)) return std::nullopt;
  }
  if (rst) {
    // RFC 5961: only an exact match resets; others get a challenge ACK.
    if (h.sequence != rcv_nxt_) {
      schedule_ack(now, true);
      return std::nullopt;
    }
    reset_ = true;
    state_ = TcpState::Closed;
    retransmit_at_.reset();
    ack_pending_ = false;
    return std::nullopt;
  }
  if (syn) {
    schedule_ack(now, true);  // challenge ACK
    return std::nullopt;
  }
  if (!ack) return std::nullopt;
  if (ts_ok_ && tsopt && seq_le(h.sequence, last_ack_sent_)) ts_recent_ = tsopt->first;
  note_receive_rtt(seg, now);

  // ---- acknowledgement ----
  if (state_ == TcpState::SynReceived) {
    if (seq_le(h.acknowledgement, iss_) || seq_gt(h.acknowledgement, snd_max_)) {
      return Reply{h.acknowledgement, 0, wire::kTcpRst};
    }
    state_ = TcpState::Established;
    if (rtt_timer_) set_rto_from_sample(now - rtt_timer_->second);
    rtt_timer_.reset();
    snd_una_ = iss_ + 1;
    una_off_ = 1;
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    retransmit_at_.reset();
    retries_ = 0;
    snd_wnd_ = std::uint32_t(h.window) << snd_wscale_;
    snd_wl1_ = h.sequence;
    snd_wl2_ = h.acknowledgement;
  }
  if (seq_gt(h.acknowledgement, snd_max_)) {
    schedule_ack(now, true);
    return std::nullopt;
  }
  const std::uint32_t old_wnd = snd_wnd_;
  if (seq_lt(snd_wl1_, h.sequence) || (snd_wl1_ == h.sequence && seq_le(snd_wl2_, h.acknowledgement))) {
    snd_wnd_ = std::uint32_t(h.window) << snd_wscale_;
    snd_wl1_ = h.sequence;
    snd_wl2_ = h.acknowledgement;
  }
  on_ack_segment(seg, old_wnd, now);
  if (state_ == TcpState::Closed) return std::nullopt;

  // ---- data ----
  const bool takes_data =
      state_ == TcpState::Established || state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2;
  std::span<const std::uint8_t> payload = seg.payload;
  std::uint32_t seq = h.sequence;
  bool in_order_end = true;
  bool ooo_whole = true;  // all of an out-of-order payload was kept
  if (takes_data && !payload.empty()) {
    if (seq_lt(seq, rcv_nxt_)) {
      const std::uint32_t skip = rcv_nxt_ - seq;
      if (sack_ok_) dsack_ = std::make_pair(seq, std::min(seq + static_cast<std::uint32_t>(payload.size()), rcv_nxt_));
      payload = skip >= payload.size() ? std::span<const std::uint8_t>() : payload.subspan(skip);
      seq = rcv_nxt_;
    }
    if (!payload.empty()) {
      const std::uint32_t offset = seq - rcv_nxt_;
      if (offset == 0) {
        const bool had_holes = !assembler_.empty();
        const std::size_t n = rx_.enqueue(payload);
        in_order_end = n == payload.size();
        rcv_nxt_ += static_cast<std::uint32_t>(n);
        assembler_.shift(n);
        const std::size_t extra = assembler_.take_front();
        if (extra > 0) {
          rx_.enqueue_unallocated(extra);
          rcv_nxt_ += static_cast<std::uint32_t>(extra);
        }
        ++unacked_segments_;
        schedule_ack(now, had_holes || unacked_segments_ >= 2);
      } else {
        // Already held (a duplicate of out-of-order data): a D-SACK.
        bool held = false;
        for (std::size_t i = 0; i < assembler_.count() && sack_ok_; ++i) {
          const auto [from, to] = assembler_.range(i);
          if (offset >= from && offset + payload.size() <= to) held = true;
        }
        if (held) dsack_ = std::make_pair(seq, seq + static_cast<std::uint32_t>(payload.size()));
        const std::size_t n = rx_.write_unallocated(offset, payload);
        const bool tracked = n > 0 && assembler_.add(offset, n);
        if (tracked && !held) latest_block_ = seq;
        ooo_whole = tracked && n == payload.size();
        in_order_end = false;
        ++dup_acks_owed_;  // a duplicate ACK tells the peer of the hole
        schedule_ack(now, true);
      }
    } else {
      schedule_ack(now, true);
    }
  }
  // The sequence number of a FIN that takes effect now: this segment's, or
  // one that arrived past a hole which is now filled.
  std::optional<std::uint32_t> fin_at;
  if (fin) fin_at = h.sequence + static_cast<std::uint32_t>(seg.payload.size());
  if (fin && takes_data && !fin_received_ && seq_gt(*fin_at, rcv_nxt_) && ooo_whole) {
    // Past a hole with all its data kept: it is remembered and ends the
    // stream once the hole is filled, so the peer need not send it again.
    held_fin_ = *fin_at;
    schedule_ack(now, true);
  }
  if (held_fin_ && *held_fin_ == rcv_nxt_) {
    fin_at = *held_fin_;
    in_order_end = true;
  }
  if (fin_at) {
    const std::uint32_t fin_seq = *fin_at;
    if (fin_seq == rcv_nxt_ && in_order_end && !fin_received_) {
      held_fin_.reset();
      rcv_nxt_ += 1;
      fin_received_ = true;
      schedule_ack(now, true);
      switch (state_) {
        case TcpState::Established:
        case TcpState::SynReceived:
          state_ = TcpState::CloseWait;
          break;
        case TcpState::FinWait1:
          if (snd_una_ == data_start() + static_cast<std::uint32_t>(tx_.size()) + 1) {
            enter_time_wait(now);
          } else {
            state_ = TcpState::Closing;
          }
          break;
        case TcpState::FinWait2:
          enter_time_wait(now);
          break;
        default:
          break;
      }
    } else if (fin_received_) {
      schedule_ack(now, true);
      if (state_ == TcpState::TimeWait) time_wait_until_ = now + tuning_.time_wait;
    }
  }
  return std::nullopt;
}

void TcpSocket::note_receive_rtt(const wire::TcpSegment& seg, Instant now) noexcept {
  // The round trip as the receiver sees it: our clock when the peer's
  // segment echoes one of our timestamps, on data only (a bare ACK may
  // have waited for its delayed-ACK timer).
  if (!ts_ok_ || !seg.options.timestamp || seg.payload.empty() || seg.options.timestamp->second == 0) return;
  const std::int32_t ms = static_cast<std::int32_t>(ts_clock(now) - seg.options.timestamp->second);
  if (ms < 0) return;
  const Instant sample = std::max<Instant>(Instant(ms) * 1000, 1000);
  rcv_rtt_ = rcv_rtt_ == 0 || sample < rcv_rtt_ ? sample : (7 * rcv_rtt_ + sample) / 8;
}

// ---- acknowledgements, loss detection, congestion control ------------------------

void TcpSocket::on_ack_segment(const wire::TcpSegment& seg, std::uint32_t old_wnd, Instant now) {
  const auto& h = seg.header;
  const bool fin = (h.flags & wire::kTcpFin) != 0;
  const bool advanced = seq_gt(h.acknowledgement, snd_una_);
  const std::uint64_t delivered_before = rate_.total();
  // SACK blocks first: pieces they cover were delivered, which RACK learns
  // before it judges the rest.
  take_sack_blocks(seg.options, now);
  if (advanced) {
    const std::uint32_t acked = h.acknowledgement - snd_una_;
    const std::uint32_t start = data_start();
    const std::uint32_t data_acked =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(tx_.size()),
                                seq_gt(h.acknowledgement, start) ? h.acknowledgement - start : 0);
    const std::uint32_t fin_seq = start + static_cast<std::uint32_t>(tx_.size());
    const bool fin_was_sent = local_closed() && snd_max_ == fin_seq + 1;
    const std::uint64_t new_una = una_off_ + acked;
    // An RTT sample from the newest piece this covers that went out once
    // (Karn), else from the timestamp echo.
    std::optional<Instant> sample;
    for (const auto& p : sb_.segments()) {
      if (p.end > new_una) break;
      if (!(p.flags & (recovery::kRetransmitted | recovery::kUntimed))) sample = now - p.sent_us;
    }
    if (!sample && ts_ok_ && seg.options.timestamp && seg.options.timestamp->second != 0) {
      const std::int32_t ms = static_cast<std::int32_t>(ts_clock(now) - seg.options.timestamp->second);
      if (ms >= 0) sample = std::max<Instant>(Instant(ms) * 1000, 1);
    }
    if (sample && *sample >= 0) set_rto_from_sample(std::max<Instant>(*sample, 1));
    sb_.acknowledge(new_una, &rack_, now, &rate_, una_off_);
    tx_.dequeue(data_acked);
    snd_una_ = h.acknowledgement;
    una_off_ = new_una;
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    retries_ = 0;
    probe_out_ = false;
    if (snd_una_ == snd_max_) {
      retransmit_at_.reset();
    } else {
      arm_retransmit(now);
    }
    if (in_recovery_) {
      if (seq_ge(h.acknowledgement, recover_)) {
        in_recovery_ = false;
        rack_.recovery_ended();
      } else if (!sack_ok_) {
        // NewReno partial acknowledgement: the next hole is lost too.
        if (!sb_.empty() && !(sb_.segments().front().flags & recovery::kRetransmitted)) {
          sb_.segments().front().flags |= recovery::kLost;
        }
      }
    } else if (cubic_) {
      cubic_->on_ack(acked, now, rtt_valid_ ? srtt_ : 0);
    }
    dupacks_ = 0;
    const bool fin_acked = fin_was_sent && snd_una_ == fin_seq + 1;
    if (fin_acked) {
      if (state_ == TcpState::FinWait1) {
        state_ = TcpState::FinWait2;
      } else if (state_ == TcpState::Closing) {
        enter_time_wait(now);
      } else if (state_ == TcpState::LastAck) {
        state_ = TcpState::Closed;
        retransmit_at_.reset();
        return;
      }
    }
  } else if (h.acknowledgement == snd_una_ && seg.payload.empty() && !fin && snd_wnd_ == old_wnd &&
             snd_wnd_ != 0 && snd_max_ != snd_una_) {
    // (Answers to zero-window probes repeat the acknowledgement too, but
    // they tell of a full receiver, not of a lost segment.)
    ++dupacks_;
    if (!sack_ok_ && dupacks_ == 3 && !in_recovery_ && !sb_.empty()) {
      sb_.segments().front().flags |= recovery::kLost;
    }
  }
  if (snd_wnd_ == 0) {
    // A live peer with a closed window: it is not given up on, and however
    // often it answered closed before, the next probe waits no longer than
    // the bound.
    retries_ = 0;
    const Instant base = rtt_valid_ ? std::clamp<Instant>(srtt_ + std::max<Instant>(1000, 4 * rttvar_),
                                                          tuning_.rto_min, tuning_.rto_max)
                                    : tuning_.rto_initial;
    const Instant bound = std::max(base, tuning_.zero_window_probe_max);
    rto_ = std::min(rto_, bound);
    if (retransmit_at_ && *retransmit_at_ > now + bound) retransmit_at_ = now + bound;
  }
  detect_losses(now);
  if (cc_ && state_ != TcpState::Closed) {
    cc_->on_ack(rate_.total() - delivered_before, rate_.take_sample(rack_.min_rtt_us()), pipe(), now,
                rtt_valid_ ? srtt_ : 0);
  }
  update_pacing(now);
  arm_probe(now);
}

void TcpSocket::take_sack_blocks(const wire::TcpOptions& o, Instant now) {
  if (!sack_ok_ || o.sack_count == 0) return;
  const std::uint64_t una = una_off_;
  const std::uint32_t ack_edge = snd_una_;
  for (std::uint8_t i = 0; i < o.sack_count && i < o.sack.size(); ++i) {
    const std::uint32_t left = o.sack[i].left;
    const std::uint32_t right = o.sack[i].right;
    if (!seq_lt(left, right)) continue;
    // A first block below the cumulative acknowledgement, or inside a later
    // block, reports a duplicate (RFC 2883): RACK widens its window.
    bool dup = seq_le(right, ack_edge);
    for (std::uint8_t j = 1; i == 0 && j < o.sack_count && j < o.sack.size() && !dup; ++j) {
      dup = seq_le(o.sack[j].left, left) && seq_le(right, o.sack[j].right);
    }
    if (dup && i == 0) {
      rack_.dsack_seen(offset_of(snd_max_));
      continue;
    }
    // Only blocks within what is outstanding count.
    if (!seq_gt(right, snd_una_) || seq_gt(right, snd_max_)) continue;
    const std::uint64_t from = seq_lt(left, snd_una_) ? una : offset_of(left);
    sb_.mark_sacked(una, from, offset_of(right), &rack_, now, &rate_);
  }
}

void TcpSocket::detect_losses(Instant now) {
  if (sb_.empty()) {
    reorder_at_.reset();
    return;
  }
  std::size_t lost = 0;
  // RACK needs the peer's SACK reports: without them an acknowledged
  // retransmission says nothing of the pieces above it.
  if (sack_ok_ && sb_.sacked(una_off_).bytes > 0) {
    std::int64_t wait = 0;
    const std::size_t by_rack = rack_.detect_loss(sb_, now, rtt_valid_ ? srtt_ : 0, in_recovery_, wait);
    counters_.rack_losses += by_rack;
    lost += by_rack;
    if (wait > 0) {
      reorder_at_ = now + wait;
    } else {
      reorder_at_.reset();
    }
    if (auto b = sb_.loss_boundary(una_off_, send_mss())) lost += sb_.mark_lost_below(una_off_, *b);
  }
  if (!in_recovery_ && sb_.first_lost(una_off_)) enter_recovery(now);
  (void)lost;
}

void TcpSocket::enter_recovery(Instant now) {
  (void)now;
  if (in_recovery_) return;
  in_recovery_ = true;
  recover_ = snd_max_;
  ++counters_.fast_recoveries;
  // The model-based window follows the path, not the loss: repairs go out
  // within it. CUBIC shrinks.
  if (cubic_) cubic_->on_loss(snd_max_ - snd_una_);
  probe_at_.reset();
  first_rexmit_due_ = true;  // the first loss goes out at once, whatever the pipe
}

void TcpSocket::arm_probe(Instant now) noexcept {
  // A tail-loss probe (RFC 8985): when data is out and nothing else will
  // show a loss at its end soon, one segment goes out after the probe
  // timeout, well before the retransmission timer.
  if (!sack_ok_ || !synchronized() || snd_una_ == snd_max_ || in_recovery_ || probe_out_) {
    probe_at_.reset();
    return;
  }
  const Instant pto = recovery::probe_timeout_us(rtt_valid_ ? srtt_ : 0, snd_max_ - snd_una_, send_mss());
  if (retransmit_at_ && now + pto >= *retransmit_at_) {
    probe_at_.reset();
    return;
  }
  probe_at_ = now + pto;
}

// ---- outbound -------------------------------------------------------------------

bool TcpSocket::emit_segment(TcpEmitter& out, std::uint32_t seq, std::uint8_t flags, std::size_t offset,
                             std::size_t len, bool syn_options) {
  TcpOut o;
  o.local = local_;
  o.remote = remote_;
  o.header.sequence = seq;
  o.header.acknowledgement = (flags & wire::kTcpAck) ? rcv_nxt_ : 0;
  o.header.source_port = local_.port();
  o.header.destination_port = remote_.port();
  o.header.flags = flags;
  if (syn_options) {
    o.options.mss = static_cast<std::uint16_t>(std::min<std::size_t>(local_mss(), 0xffff));
    const bool offer = state_ == TcpState::SynSent || wscale_ok_;
    if (offer) o.options.window_scale = rcv_wscale_;
    o.options.sack_permitted = state_ == TcpState::SynSent || sack_ok_;
    if ((state_ == TcpState::SynSent && tuning_.timestamps) || ts_ok_) {
      o.options.timestamp = std::make_pair(ts_clock(clock_), state_ == TcpState::SynSent ? 0u : ts_recent_);
    }
    // A SYN's window is never scaled.
    o.header.window = static_cast<std::uint16_t>(std::min<std::size_t>(rx_.free(), 0xffff));
  } else {
    o.header.window = advertised_window();
    if (ts_ok_) o.options.timestamp = std::make_pair(ts_clock(clock_), ts_recent_);
  }
  // SACK blocks ride on segments without data only: a full-sized segment
  // has no room for them within the MTU.
  if (!syn_options && len == 0 && (flags & wire::kTcpAck) && sack_ok_) fill_sack_blocks(o.options);
  o.ring = &tx_;
  o.ring_offset = offset;
  o.len = len;
  if (!out.emit(o)) return false;
  if (flags & wire::kTcpAck) {
    last_window_ = syn_options ? static_cast<std::uint16_t>(o.header.window >> rcv_wscale_) : o.header.window;
    last_ack_sent_ = rcv_nxt_;
    ack_pending_ = false;
    ack_now_ = false;
    unacked_segments_ = 0;
    if (o.options.sack_count > 0) dsack_.reset();
  }
  return true;
}

void TcpSocket::fill_sack_blocks(wire::TcpOptions& o) noexcept {
  // With timestamps three blocks fit in the option space, else four.
  const std::size_t room = o.timestamp ? 3 : 4;
  if (dsack_) o.sack[o.sack_count++] = wire::SackBlock{dsack_->first, dsack_->second};
  const std::size_t n = assembler_.count();
  if (n == 0) return;
  const std::uint32_t latest = latest_block_ - rcv_nxt_;
  std::size_t first = n;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [start, end] = assembler_.range(i);
    if (latest >= start && latest < end) first = i;
  }
  auto put = [&](std::size_t i) {
    const auto [start, end] = assembler_.range(i);
    o.sack[o.sack_count++] =
        wire::SackBlock{rcv_nxt_ + static_cast<std::uint32_t>(start), rcv_nxt_ + static_cast<std::uint32_t>(end)};
  };
  if (first < n && o.sack_count < room) put(first);
  for (std::size_t i = 0; i < n && o.sack_count < room; ++i) {
    if (i != first) put(i);
  }
}

void TcpSocket::on_retransmit_timeout(Instant now) noexcept {
  const bool handshake = state_ == TcpState::SynSent || state_ == TcpState::SynReceived;
  const bool fin_only = local_closed() && tx_.empty();
  const int limit = (handshake || fin_only) ? tuning_.syn_retries : tuning_.max_retransmits;
  if (++retries_ > limit) {
    timed_out_ = true;
    reset_ = true;
    abort();
    return;
  }
  ++counters_.timeouts;
  rto_ = std::min<Instant>(rto_ * 2, tuning_.rto_max);
  retransmit_at_.reset();
  probe_at_.reset();
  reorder_at_.reset();
  probe_out_ = false;
  if (handshake) {
    rtt_timer_.reset();  // Karn: no samples from a retransmitted SYN
    snd_nxt_ = iss_;
    return;
  }
  // Everything outstanding counts as lost and goes out again from the
  // first unacknowledged byte, in slow start from one segment. What the
  // peer reported held is skipped, unless this is a second timeout in a
  // row or nothing else is out (the peer may have dropped what it held).
  if (cc_) cc_->on_timeout();
  if (cubic_ && retries_ == 1) {
    cubic_->on_timeout(snd_max_ - snd_una_);
  } else if (cubic_) {
    cubic_->set_cwnd(static_cast<std::uint32_t>(send_mss()));
  }
  if (retries_ > 1) sb_.forget_marks();
  sb_.mark_all_lost();
  // All that is out reported held: the peer dropped it since (a receiver
  // short of memory may), else its acknowledgement would have covered it.
  // Kept, the reports would leave nothing to send again and no timer to
  // try once more.
  if (!sb_.first_lost(una_off_)) {
    sb_.forget_marks();
    sb_.mark_all_lost();
  }
  in_recovery_ = false;
  recover_ = snd_max_;
  dupacks_ = 0;
  (void)now;
}

bool TcpSocket::resend_piece(TcpEmitter& out, std::uint64_t start, std::uint64_t end, Instant now) {
  const std::size_t mss = send_mss();
  const std::uint32_t seq = seq_of(start);
  const std::uint32_t dstart = data_start();
  const std::size_t offset = seq_ge(seq, dstart) ? seq - dstart : 0;
  const std::size_t data = offset < tx_.size() ? tx_.size() - offset : 0;
  const std::size_t n = std::min<std::size_t>({mss, data, static_cast<std::size_t>(end - start)});
  const bool fin_in = local_closed() && snd_max_ == dstart + static_cast<std::uint32_t>(tx_.size()) + 1;
  const bool with_fin = fin_in && offset + n == tx_.size() && start + n < end;
  if (n == 0 && !with_fin) return true;
  const std::uint8_t flags = wire::kTcpAck | (n > 0 ? wire::kTcpPsh : 0) | (with_fin ? wire::kTcpFin : 0);
  if (!emit_segment(out, seq, flags, offset, n, false)) return false;
  const std::uint64_t sent_end = start + n + (with_fin ? 1 : 0);
  for (const auto& p : sb_.segments()) {
    if (p.end > start) {
      if (p.flags & recovery::kRetransmitted) ++counters_.lost_retransmissions;
      break;
    }
  }
  sb_.note_retransmission(una_off_, start, sent_end, now, &rate_, pipe());
  pacer_.sent(sent_end - start, now);
  ++counters_.retransmitted;
  if (seq == snd_una_ || !retransmit_at_) arm_retransmit(now);
  return true;
}

bool TcpSocket::retransmit_lost(Instant now, TcpEmitter& out, bool& emitted) {
  if (!has_controller()) return true;
  std::uint64_t flight = pipe();
  const std::uint64_t cwnd = congestion_window();
  for (int pieces = 0; pieces < 256; ++pieces) {
    const auto lost = sb_.first_lost(una_off_);
    if (!lost) break;
    // The first retransmission of a recovery goes out whatever the pipe.
    const bool forced = pieces == 0 && first_rexmit_due_;
    if (flight + send_mss() > cwnd && !forced && !(pieces == 0 && flight == 0)) break;
    const std::uint64_t len = std::min<std::uint64_t>(lost->second - lost->first, send_mss() + 1);
    if (!forced && pacer_.allowance(now) < len) break;
    if (!resend_piece(out, lost->first, lost->second, now)) return false;
    first_rexmit_due_ = false;
    emitted = true;
    flight += len;
  }
  return true;
}

void TcpSocket::on_probe_timeout(Instant now, TcpEmitter& out, bool& emitted) {
  probe_at_.reset();
  if (snd_una_ == snd_max_ || in_recovery_) return;
  probe_out_ = true;
  ++counters_.tail_loss_probes;
  // New data when the peer's window takes it, else the last piece again.
  const std::uint32_t start = data_start();
  const std::uint32_t sent = snd_nxt_ - start;
  const std::size_t unsent = sent >= tx_.size() ? 0 : tx_.size() - sent;
  if (unsent > 0 && snd_wnd_ > (snd_max_ - snd_una_) + send_mss()) {
    probe_new_data_ = true;
    return;
  }
  const auto& segs = sb_.segments();
  for (std::size_t i = segs.size(); i-- > 0;) {
    if (segs[i].flags & recovery::kSacked) continue;
    const std::uint64_t from = i == 0 ? una_off_ : segs[i - 1].end;
    if (resend_piece(out, from, segs[i].end, now)) emitted = true;
    break;
  }
  arm_retransmit(now);
}

void TcpSocket::grow_send_ring() noexcept {
  // The send ring holds what is in flight and what waits: twice the window
  // that may be in flight, so that the writer stays ahead of the sender.
  if (!has_controller() || tx_.capacity() >= tuning_.send_buffer_max) return;
  const std::size_t window = std::min<std::size_t>(congestion_window(), snd_wnd_);
  const std::size_t want = std::min(2 * window, tuning_.send_buffer_max);
  if (want > tx_.capacity()) tx_.grow(want);
}

void TcpSocket::start_controller() noexcept {
  const auto mss = static_cast<std::uint32_t>(send_mss());
  if (tuning_.controller == TcpTuning::Controller::Cubic) {
    cubic_.emplace(mss, 10 * mss, 0xffffffffu, 64u << 20);
  } else {
    cc_.emplace(mss, 10 * mss, 64u << 20);
  }
}

void TcpSocket::update_pacing(Instant now) noexcept {
  // Only past the start: slow start and the model's startup probe for the
  // path's rate by growing bursts, and a pacer fed with the rate they have
  // seen so far would hold them back.
  double rate = 0;
  if (tuning_.pacing && rtt_valid_ && srtt_ > 0 && synchronized()) {
    const bool past_start = cc_ ? cc_->full_pipe() : cubic_ && !cubic_->in_slow_start();
    if (past_start) rate = tuning_.pacing_gain * double(congestion_window()) * 1e6 / double(srtt_);
    // The model's rate follows its delivery samples, which a busy host
    // makes low: it speeds the pacer up, never slows it below the window.
    if (past_start && cc_) rate = std::max(rate, cc_->pacing_rate(srtt_));
  }
  // (At least two segments, so that a repair of a segment and a flag fits.)
  const std::uint64_t segments = std::uint64_t(std::max<std::uint32_t>(tuning_.pacing_burst, 2)) * send_mss();
  const auto by_time = static_cast<std::uint64_t>(rate * double(tuning_.pacing_burst_time) / 1e6);
  pacer_.set_rate(rate, std::max(segments, by_time), now);
}

Instant TcpSocket::paced_at(std::uint64_t bytes, Instant now) const noexcept {
  if (!pacer_.paced()) return now;
  return pacer_.ready_at(std::max(bytes, pacer_.burst() / 4), now);
}

bool TcpSocket::dispatch(Instant now, TcpEmitter& out) {
  clock_ = now;
  if (rst_pending_) {
    TcpOut o;
    o.local = local_;
    o.remote = remote_;
    o.header.sequence = rst_seq_;
    o.header.acknowledgement = rst_ack_;
    o.header.source_port = local_.port();
    o.header.destination_port = remote_.port();
    o.header.flags = wire::kTcpRst | wire::kTcpAck;
    if (out.emit(o)) rst_pending_ = false;
    return !rst_pending_;
  }
  if (state_ == TcpState::Closed || state_ == TcpState::Listen) return false;
  if (state_ == TcpState::TimeWait && now >= time_wait_until_) {
    state_ = TcpState::Closed;
    return false;
  }
  if (retransmit_at_ && now >= *retransmit_at_) {
    on_retransmit_timeout(now);
    if (state_ == TcpState::Closed) return dispatch(now, out);
  }
  update_pacing(now);
  bool emitted = false;

  if (state_ == TcpState::SynSent || state_ == TcpState::SynReceived) {
    if (snd_nxt_ == iss_) {
      const std::uint8_t flags = state_ == TcpState::SynSent ? wire::kTcpSyn : (wire::kTcpSyn | wire::kTcpAck);
      if (!emit_segment(out, iss_, flags, 0, 0, true)) return false;
      snd_nxt_ = iss_ + 1;
      if (seq_lt(snd_max_, snd_nxt_)) snd_max_ = snd_nxt_;
      if (!rtt_timer_ && retries_ == 0) rtt_timer_ = std::make_pair(snd_nxt_, now);
      arm_retransmit(now);
      return true;
    }
    // A segment SYN-RECEIVED could not accept is answered with a bare ACK.
    if (state_ == TcpState::SynReceived && ack_pending_ && (ack_now_ || now >= ack_due_)) {
      return emit_segment(out, snd_nxt_, wire::kTcpAck, 0, 0, false);
    }
    return false;
  }

  // Pure duplicate acknowledgements first, one per segment past the hole:
  // carried on data they would not count as duplicates.
  for (; dup_acks_owed_ > 0; --dup_acks_owed_) {
    if (!emit_segment(out, bare_seq(), wire::kTcpAck, 0, 0, false)) {
      dup_acks_owed_ = 0;
      break;
    }
    emitted = true;
  }

  if (reorder_at_ && now >= *reorder_at_) {
    reorder_at_.reset();
    detect_losses(now);
  }
  if (probe_at_ && now >= *probe_at_) on_probe_timeout(now, out, emitted);
  bool device_ok = retransmit_lost(now, out, emitted);

  grow_send_ring();
  const std::size_t mss = send_mss();
  const std::uint32_t start = data_start();
  std::uint64_t flight = pipe();
  for (; device_ok;) {
    const std::uint32_t sent = snd_nxt_ - start;  // may exceed tx_.size() by the FIN
    const std::size_t unsent = sent >= tx_.size() ? 0 : tx_.size() - sent;
    const std::uint32_t outstanding = snd_nxt_ - snd_una_;
    // Limited transmit (RFC 3042): the first two duplicates each let one new
    // segment out, so that a small window still yields the duplicates that
    // show a loss.
    std::uint64_t cwnd = has_controller() ? congestion_window() : mss;
    if (!in_recovery_) cwnd += static_cast<std::uint64_t>(std::min(dupacks_, 2)) * mss;
    if (probe_new_data_) cwnd = std::max<std::uint64_t>(cwnd, flight + mss);
    const std::uint64_t by_cwnd = cwnd > flight ? cwnd - flight : 0;
    const std::uint64_t by_peer = snd_wnd_ > outstanding ? snd_wnd_ - outstanding : 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({by_cwnd, by_peer, unsent, mss}));
    bool probe = false;
    if (n == 0 && unsent > 0 && snd_wnd_ == 0 && outstanding == 0) {
      n = 1;  // zero-window probe; the retransmit timer paces the next ones
      probe = true;
    }
    // Paced: the rest waits for the pacer (what the window holds back is
    // not the writer's doing, so the rate samples stay as they are).
    if (n > 0 && !probe && !probe_new_data_ && pacer_.allowance(now) < n) break;
    const bool fin_due = local_closed() && !fin_sent() && sent + n == tx_.size() &&
                         (state_ == TcpState::FinWait1 || state_ == TcpState::LastAck || state_ == TcpState::Closing);
    if (n == 0 && !fin_due) {
      // Out of data with room in the window: rate samples until what is
      // out now has been delivered tell of the writer, not of the path.
      if (unsent == 0 && by_cwnd >= mss) rate_.app_limited(flight);
      break;
    }
    std::uint8_t flags = wire::kTcpAck;
    if (n > 0 && sent + n == tx_.size()) flags |= wire::kTcpPsh;
    if (fin_due) flags |= wire::kTcpFin;
    if (!emit_segment(out, snd_nxt_, flags, sent, n, false)) break;
    emitted = true;
    probe_new_data_ = false;
    const std::uint32_t len = static_cast<std::uint32_t>(n) + (fin_due ? 1 : 0);
    snd_nxt_ += len;
    if (seq_lt(snd_max_, snd_nxt_)) snd_max_ = snd_nxt_;
    const std::uint64_t tail = offset_of(snd_nxt_);
    sb_.append(tail, now, probe ? recovery::kUntimed : 0);
    pacer_.sent(len, now);
    // The writer runs dry with room left in the window: this piece and
    // those after it tell of the writer, not of the path.
    if (sent + n == tx_.size() && by_cwnd >= n + mss) rate_.app_limited(flight + len);
    if (!sb_.empty() && sb_.high() == tail) rate_.sent(sb_.segments().back(), flight, now);
    flight += len;
    if (!retransmit_at_) arm_retransmit(now);
    if (fin_due || probe) break;
  }
  probe_new_data_ = false;
  if (emitted && !probe_at_) arm_probe(now);
  if (ack_pending_ && (ack_now_ || now >= ack_due_)) {
    if (emit_segment(out, bare_seq(), wire::kTcpAck, 0, 0, false)) emitted = true;
  }
  return emitted;
}

std::optional<Instant> TcpSocket::poll_at(Instant now) const noexcept {
  if (rst_pending_) return now;
  if (state_ == TcpState::Closed || state_ == TcpState::Listen) return std::nullopt;
  std::optional<Instant> at;
  auto take = [&](Instant t) { at = at ? std::min(*at, t) : t; };
  if (state_ == TcpState::TimeWait) take(time_wait_until_);
  if (retransmit_at_) take(*retransmit_at_);
  if (ack_pending_) take(ack_now_ ? now : ack_due_);
  if (dup_acks_owed_ > 0) take(now);
  if ((state_ == TcpState::SynSent || state_ == TcpState::SynReceived) && snd_nxt_ == iss_) take(now);
  if (probe_at_) take(*probe_at_);
  if (reorder_at_) take(*reorder_at_);
  if (synchronized()) {
    const std::uint64_t flight = pipe();
    const std::uint64_t cwnd = has_controller() ? congestion_window() : send_mss();
    if (const auto lost = sb_.first_lost(una_off_)) {
      if (first_rexmit_due_) {
        take(now);
      } else if (flight + send_mss() <= cwnd || flight == 0) {
        take(paced_at(std::min<std::uint64_t>(lost->second - lost->first, send_mss() + 1), now));
      }
    }
    const std::uint32_t start = data_start();
    const std::uint32_t sent = snd_nxt_ - start;
    const std::size_t unsent = sent >= tx_.size() ? 0 : tx_.size() - sent;
    const std::uint32_t outstanding = snd_nxt_ - snd_una_;
    const std::uint64_t extra = in_recovery_ ? 0 : static_cast<std::uint64_t>(std::min(dupacks_, 2)) * send_mss();
    if (unsent > 0 && cwnd + extra > flight && snd_wnd_ > outstanding) {
      // The segment the send loop would take next, when the pacer lets it.
      const std::uint64_t n = std::min<std::uint64_t>(
          {cwnd + extra - flight, std::uint64_t(snd_wnd_ - outstanding), unsent, send_mss()});
      take(paced_at(n, now));
    } else if (unsent > 0 && snd_wnd_ == 0 && outstanding == 0) {
      take(now);
    }
    if (local_closed() && !fin_sent() && unsent == 0 &&
        (state_ == TcpState::FinWait1 || state_ == TcpState::LastAck || state_ == TcpState::Closing)) {
      take(now);
    }
  }
  return at;
}

}  // namespace quarn::ipstack
