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
  remote_mss_ = min_mss(remote.is_v6());
  // Our scale: the smallest shift that lets the window cover the ring.
  rcv_wscale_ = 0;
  while ((rx_.capacity() >> rcv_wscale_) > 0xffff && rcv_wscale_ < 14) ++rcv_wscale_;
  state_ = TcpState::SynSent;
  cwnd_ = static_cast<std::uint32_t>(10 * local_mss());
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
    rst_seq_ = snd_nxt_;
    rst_ack_ = rcv_nxt_;
  }
  state_ = TcpState::Closed;
  retransmit_at_.reset();
  ack_pending_ = false;
  dup_acks_owed_ = 0;
}

void TcpSocket::recv_consume(std::size_t n, Instant now) noexcept {
  rx_.dequeue(n);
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

std::size_t TcpSocket::send_mss() const noexcept { return std::min(local_mss(), remote_mss_); }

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

bool TcpSocket::accept_syn(const wire::TcpSegment& seg, const SocketAddr& local, const SocketAddr& remote,
                           std::uint32_t iss, Instant now) {
  (void)now;
  if (state_ != TcpState::Listen) return false;
  local_ = local;
  remote_ = remote;
  irs_ = seg.header.sequence;
  rcv_nxt_ = irs_ + 1;
  iss_ = snd_una_ = snd_nxt_ = snd_max_ = iss;
  remote_mss_ = seg.options.mss ? std::max<std::size_t>(*seg.options.mss, 64) : min_mss(remote.is_v6());
  if (seg.options.window_scale) {
    wscale_ok_ = true;
    snd_wscale_ = std::min<std::uint8_t>(*seg.options.window_scale, 14);
    rcv_wscale_ = 0;
    while ((rx_.capacity() >> rcv_wscale_) > 0xffff && rcv_wscale_ < 14) ++rcv_wscale_;
  } else {
    wscale_ok_ = false;
    snd_wscale_ = rcv_wscale_ = 0;
  }
  sack_ok_ = seg.options.sack_permitted;
  snd_wnd_ = seg.header.window;
  snd_wl1_ = seg.header.sequence;
  snd_wl2_ = iss;
  cwnd_ = static_cast<std::uint32_t>(10 * send_mss());
  state_ = TcpState::SynReceived;
  return true;
}

std::optional<TcpSocket::Reply> TcpSocket::process(const wire::TcpSegment& seg, Instant now) {
  const auto& h = seg.header;
  const bool rst = (h.flags & wire::kTcpRst) != 0;
  const bool syn = (h.flags & wire::kTcpSyn) != 0;
  const bool fin = (h.flags & wire::kTcpFin) != 0;
  const bool ack = (h.flags & wire::kTcpAck) != 0;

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
    remote_mss_ = seg.options.mss ? std::max<std::size_t>(*seg.options.mss, 64) : min_mss(remote_.is_v6());
    if (seg.options.window_scale) {
      wscale_ok_ = true;
      snd_wscale_ = std::min<std::uint8_t>(*seg.options.window_scale, 14);
    } else {
      wscale_ok_ = false;
      snd_wscale_ = rcv_wscale_ = 0;
    }
    sack_ok_ = seg.options.sack_permitted;
    snd_wnd_ = h.window;  // never scaled in a SYN
    snd_wl1_ = h.sequence;
    snd_wl2_ = h.acknowledgement;
    cwnd_ = static_cast<std::uint32_t>(10 * send_mss());
    if (ack) {
      snd_una_ = h.acknowledgement;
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
  if (!acceptable) {
    if (!rst) schedule_ack(now, true);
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

  // ---- acknowledgement ----
  if (state_ == TcpState::SynReceived) {
    if (seq_le(h.acknowledgement, iss_) || seq_gt(h.acknowledgement, snd_max_)) {
      return Reply{h.acknowledgement, 0, wire::kTcpRst};
    }
    state_ = TcpState::Established;
    if (rtt_timer_) set_rto_from_sample(now - rtt_timer_->second);
    rtt_timer_.reset();
    snd_una_ = iss_ + 1;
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
  const std::size_t mss = send_mss();
  if (seq_gt(h.acknowledgement, snd_una_)) {
    const std::uint32_t acked = h.acknowledgement - snd_una_;
    const std::uint32_t start = data_start();
    const std::uint32_t data_acked =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(tx_.size()),
                                seq_gt(h.acknowledgement, start) ? h.acknowledgement - start : 0);
    const std::uint32_t fin_seq = start + static_cast<std::uint32_t>(tx_.size());
    const bool fin_was_sent = local_closed() && snd_max_ == fin_seq + 1;
    tx_.dequeue(data_acked);
    snd_una_ = h.acknowledgement;
    sacked_.shift(acked);
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    retries_ = 0;
    if (rtt_timer_ && seq_ge(h.acknowledgement, rtt_timer_->first)) {
      set_rto_from_sample(now - rtt_timer_->second);
      rtt_timer_.reset();
    }
    if (snd_una_ == snd_max_) {
      retransmit_at_.reset();
    } else {
      arm_retransmit(now);
    }
    if (in_recovery_) {
      if (seq_ge(h.acknowledgement, recover_)) {
        in_recovery_ = false;
        cwnd_ = ssthresh_;
      } else {
        // NewReno partial acknowledgement: the next hole is lost too.
        resend_owed_ = std::max(resend_owed_, 1);
        cwnd_ = cwnd_ > acked ? cwnd_ - acked + static_cast<std::uint32_t>(mss) : static_cast<std::uint32_t>(mss);
      }
    } else if (cwnd_ < ssthresh_) {
      // Bytes counted (up to two segments per acknowledgement), so a peer
      // that acknowledges every other segment does not halve the growth.
      cwnd_ += std::min<std::uint32_t>(acked, static_cast<std::uint32_t>(2 * mss));
    } else {
      // One segment per window's worth of acknowledged bytes.
      ca_acked_ += acked;
      if (ca_acked_ >= cwnd_) {
        ca_acked_ -= cwnd_;
        cwnd_ += static_cast<std::uint32_t>(mss);
      }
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
        return std::nullopt;
      }
    }
  } else if (h.acknowledgement == snd_una_ && seg.payload.empty() && !fin && snd_wnd_ == old_wnd &&
             snd_wnd_ != 0 && snd_max_ != snd_una_) {
    // (Answers to zero-window probes repeat the acknowledgement too, but
    // they tell of a full receiver, not of a lost segment.)
    ++dupacks_;
    note_sack_blocks(seg.options);
    // Lost, by the duplicate count or by more than two segments' worth of
    // data reported held past the first unacknowledged byte.
    std::size_t held = 0;
    for (std::size_t i = 0; i < sacked_.count(); ++i) held += sacked_.range(i).second - sacked_.range(i).first;
    if (!in_recovery_ && (dupacks_ >= 3 || (sack_ok_ && held > 2 * mss))) {
      const std::uint32_t flight = snd_max_ - snd_una_;
      ssthresh_ = std::max<std::uint32_t>(flight / 2, static_cast<std::uint32_t>(2 * mss));
      cwnd_ = ssthresh_ + static_cast<std::uint32_t>(3 * mss);
      recover_ = snd_max_;
      in_recovery_ = true;
      resend_owed_ = 1;
      rexmit_next_ = snd_una_;
    } else if (in_recovery_ && dupacks_ > 3) {
      cwnd_ += static_cast<std::uint32_t>(mss);
    }
  }
  if (snd_wnd_ == 0) retries_ = 0;  // a live peer with a closed window
  note_sack_blocks(seg.options);
  // A hole the peer reported and no acknowledgement for a while: the
  // probe resends it well before the retransmission timer would.
  if (sack_ok_ && snd_una_ != snd_max_ && (in_recovery_ || sacked_.count() > 0)) {
    const Instant pto = rtt_valid_ ? std::max<Instant>(2 * srtt_, 20'000) : rto_;
    probe_at_ = now + pto;
  } else {
    probe_at_.reset();
  }
  // In recovery every further report of data held past a hole lets one
  // more hole be resent (one segment left the network).
  if (in_recovery_ && sack_ok_ && sacked_.count() > 0 && dupacks_ > 3) {
    resend_owed_ = std::min(resend_owed_ + 1, 64);
  }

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
        const std::size_t n = rx_.write_unallocated(offset, payload);
        const bool tracked = n > 0 && assembler_.add(offset, n);
        if (tracked) latest_block_ = seq;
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
    // A SYN's window is never scaled.
    o.header.window = static_cast<std::uint16_t>(std::min<std::size_t>(rx_.free(), 0xffff));
  } else {
    o.header.window = advertised_window();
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
    ack_pending_ = false;
    ack_now_ = false;
    unacked_segments_ = 0;
  }
  return true;
}

void TcpSocket::fill_sack_blocks(wire::TcpOptions& o) const noexcept {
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
  if (first < n) put(first);
  for (std::size_t i = 0; i < n && o.sack_count < o.sack.size(); ++i) {
    if (i != first) put(i);
  }
}

std::uint32_t TcpSocket::usable_window() const noexcept {
  // Limited transmit: the first two duplicates each let one new segment
  // out, so that a small window still yields the duplicates that repair a
  // loss fast instead of waiting for the timer.
  const std::uint32_t extra =
      in_recovery_ ? 0 : static_cast<std::uint32_t>(std::min(dupacks_, 2) * static_cast<int>(send_mss()));
  return std::min(snd_wnd_, cwnd_ + extra);
}

void TcpSocket::note_sack_blocks(const wire::TcpOptions& o) noexcept {
  if (!sack_ok_) return;
  for (std::uint8_t i = 0; i < o.sack_count && i < o.sack.size(); ++i) {
    std::uint32_t left = o.sack[i].left;
    const std::uint32_t right = o.sack[i].right;
    // Only blocks within what is outstanding count.
    if (!seq_lt(left, right) || !seq_gt(right, snd_una_) || seq_gt(right, snd_max_)) continue;
    if (seq_lt(left, snd_una_)) left = snd_una_;
    sacked_.add(left - snd_una_, right - left);
  }
}

std::optional<std::pair<std::uint32_t, std::size_t>> TcpSocket::next_hole(std::uint32_t from,
                                                                          std::size_t mss) const noexcept {
  std::size_t at = from - snd_una_;
  const std::size_t outstanding = snd_max_ - snd_una_;
  if (at >= outstanding) return std::nullopt;
  std::size_t limit = outstanding - at;
  for (std::size_t i = 0; i < sacked_.count(); ++i) {
    const auto [held_from, held_to] = sacked_.range(i);
    if (at >= held_to) continue;
    if (at >= held_from) {
      at = held_to;
      continue;
    }
    limit = held_from - at;
    break;
  }
  // Past the highest block nothing is known lost, save at snd_una itself.
  const std::size_t highest = sacked_.count() == 0 ? 0 : sacked_.range(sacked_.count() - 1).second;
  if (at != 0 && at >= highest) return std::nullopt;
  if (at >= outstanding) return std::nullopt;
  const std::uint32_t seq = snd_una_ + static_cast<std::uint32_t>(at);
  // The hole's bytes in the transmit ring (a lone FIN has none).
  const std::uint32_t start = data_start();
  const std::size_t offset = seq_ge(seq, start) ? seq - start : 0;
  const std::size_t data = offset < tx_.size() ? tx_.size() - offset : 0;
  return std::make_pair(seq, std::min({mss, limit, data}));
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
  rto_ = std::min<Instant>(rto_ * 2, tuning_.rto_max);
  const std::uint32_t flight = snd_max_ - snd_una_;
  const std::size_t mss = send_mss();
  ssthresh_ = std::max<std::uint32_t>(flight / 2, static_cast<std::uint32_t>(2 * mss));
  cwnd_ = static_cast<std::uint32_t>(mss);
  in_recovery_ = false;
  dupacks_ = 0;
  rtt_timer_.reset();  // Karn: no samples from retransmitted data
  // Go back to the first unacknowledged byte; the sending pass skips what
  // the peer reported held. A second timeout in a row forgets those
  // reports, in case the peer dropped what it held.
  snd_nxt_ = snd_una_;
  rexmit_next_ = snd_una_;
  probe_at_.reset();
  resend_owed_ = 0;
  if (retries_ > 1) sacked_.clear();
  retransmit_at_.reset();
  (void)now;
}

bool TcpSocket::dispatch(Instant now, TcpEmitter& out) {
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
    return false;
  }

  // Pure duplicate acknowledgements first, one per segment past the hole:
  // carried on data they would not count as duplicates.
  for (; dup_acks_owed_ > 0; --dup_acks_owed_) {
    if (!emit_segment(out, snd_nxt_, wire::kTcpAck, 0, 0, false)) {
      dup_acks_owed_ = 0;
      break;
    }
    emitted = true;
  }

  const std::size_t mss = send_mss();
  const std::uint32_t start = data_start();
  if (probe_at_ && now >= *probe_at_) {
    probe_at_.reset();
    if (snd_una_ != snd_max_) {
      if (!in_recovery_) {
        const std::uint32_t flight = snd_max_ - snd_una_;
        ssthresh_ = std::max<std::uint32_t>(flight / 2, static_cast<std::uint32_t>(2 * mss));
        cwnd_ = ssthresh_;
        recover_ = snd_max_;
        in_recovery_ = true;
      }
      // The hole at snd_una (perhaps a lost retransmission) once more.
      rexmit_next_ = snd_una_;
      resend_owed_ = std::max(resend_owed_, 1);
    }
  }
  for (; resend_owed_ > 0; --resend_owed_) {
    // Without SACK (NewReno) the hole is always at snd_una.
    const std::uint32_t from = sack_ok_ && seq_gt(rexmit_next_, snd_una_) ? rexmit_next_ : snd_una_;
    const auto hole = next_hole(from, mss);
    if (!hole) {
      resend_owed_ = 0;
      break;
    }
    const auto [seq, n] = *hole;
    const std::size_t offset = seq - start;
    const bool with_fin = local_closed() && offset + n == tx_.size() &&
                          snd_max_ == start + static_cast<std::uint32_t>(tx_.size()) + 1;
    if (n == 0 && !with_fin) {
      resend_owed_ = 0;
      break;
    }
    const std::uint8_t flags = wire::kTcpAck | (n > 0 ? wire::kTcpPsh : 0) | (with_fin ? wire::kTcpFin : 0);
    if (!emit_segment(out, seq, flags, offset, n, false)) {
      resend_owed_ = 0;  // the device is full; the timer resends
      break;
    }
    emitted = true;
    rtt_timer_.reset();
    rexmit_next_ = seq + static_cast<std::uint32_t>(n) + (with_fin ? 1 : 0);
    if (seq == snd_una_) arm_retransmit(now);
  }
  for (;;) {
    // Sending again after a timeout: what the peer holds is skipped.
    std::size_t before_held = SIZE_MAX;
    if (seq_lt(snd_nxt_, snd_max_)) {
      const std::uint32_t at = snd_nxt_ - snd_una_;
      bool skipped = false;
      for (std::size_t i = 0; i < sacked_.count(); ++i) {
        const auto [held_from, held_to] = sacked_.range(i);
        if (at >= held_from && at < held_to) {
          snd_nxt_ = snd_una_ + static_cast<std::uint32_t>(held_to);
          skipped = true;
          break;
        }
        if (at < held_from) {
          before_held = held_from - at;
          break;
        }
      }
      if (skipped) continue;
    }
    const std::uint32_t sent = snd_nxt_ - start;  // may exceed tx_.size() by the FIN
    const std::size_t unsent = sent >= tx_.size() ? 0 : tx_.size() - sent;
    const std::uint32_t flight = snd_nxt_ - snd_una_;
    const std::uint32_t window = usable_window();
    std::size_t n = window > flight ? std::min<std::size_t>(window - flight, unsent) : 0;
    n = std::min({n, mss, before_held});
    bool probe = false;
    if (n == 0 && unsent > 0 && snd_wnd_ == 0 && flight == 0) {
      n = 1;  // zero-window probe; the retransmit timer paces the next ones
      probe = true;
    }
    const bool fin_due = local_closed() && !fin_sent() && sent + n == tx_.size() &&
                         (state_ == TcpState::FinWait1 || state_ == TcpState::LastAck || state_ == TcpState::Closing);
    if (n == 0 && !fin_due) break;
    std::uint8_t flags = wire::kTcpAck;
    if (n > 0 && sent + n == tx_.size()) flags |= wire::kTcpPsh;
    if (fin_due) flags |= wire::kTcpFin;
    const bool fresh = !seq_lt(snd_nxt_, snd_max_);  // not a retransmission
    if (!emit_segment(out, snd_nxt_, flags, sent, n, false)) break;
    emitted = true;
    snd_nxt_ += static_cast<std::uint32_t>(n) + (fin_due ? 1 : 0);
    if (seq_lt(snd_max_, snd_nxt_)) snd_max_ = snd_nxt_;
    if (!rtt_timer_ && !probe && fresh) rtt_timer_ = std::make_pair(snd_nxt_, now);
    if (!retransmit_at_) arm_retransmit(now);
    if (fin_due || probe) break;
  }
  if (ack_pending_ && (ack_now_ || now >= ack_due_)) {
    if (emit_segment(out, snd_nxt_, wire::kTcpAck, 0, 0, false)) emitted = true;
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
  if (resend_owed_ > 0) take(now);
  if (probe_at_) take(*probe_at_);
  if (synchronized()) {
    const std::uint32_t start = data_start();
    const std::uint32_t sent = snd_nxt_ - start;
    const std::size_t unsent = sent >= tx_.size() ? 0 : tx_.size() - sent;
    const std::uint32_t flight = snd_nxt_ - snd_una_;
    const std::uint32_t window = usable_window();
    if (unsent > 0 && (window > flight || (snd_wnd_ == 0 && flight == 0))) take(now);
    if (local_closed() && !fin_sent() && unsent == 0 &&
        (state_ == TcpState::FinWait1 || state_ == TcpState::LastAck || state_ == TcpState::Closing)) {
      take(now);
    }
  }
  return at;
}

}  // namespace quarn::ipstack
