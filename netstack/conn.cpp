#include "netstack/conn.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "netstack/engine.h"
#include "netstack/lib.h"

namespace quarn::netstack {

namespace {

constexpr std::uint64_t kFlowHashMul = 0x9e3779b97f4a7c15ull;

std::uint64_t flow_hash_mix(std::uint64_t h, std::uint64_t v) noexcept {
  return std::rotl((h ^ v) * kFlowHashMul, 29);
}

std::uint64_t flow_hash_addr(std::uint64_t h, const SocketAddr& a) noexcept {
  const auto& b = a.ip().bytes();
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[static_cast<std::size_t>(i)];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[static_cast<std::size_t>(i)];
  h = flow_hash_mix(h, hi ^ (a.is_v6() ? 0x6ull << 60 : 0x4ull << 60));
  h = flow_hash_mix(h, lo);
  return flow_hash_mix(h, a.port());
}

}  // namespace

std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  std::uint64_t h = flow_hash_mix(0, k.protocol);
  h = flow_hash_addr(h, k.source);
  h = flow_hash_addr(h, k.destination);
  return static_cast<std::size_t>(h);
}

std::error_code conn_error_code(std::uint8_t code) noexcept {
  switch (code) {
    case 0:
    case 4:
    case 5:
      return std::error_code(ECONNRESET, std::generic_category());
    case 2:
    case 3:
      return std::error_code(ETIMEDOUT, std::generic_category());
    default:
      return std::error_code(EPIPE, std::generic_category());
  }
}

std::string_view conn_error_text(std::uint8_t code) noexcept {
  switch (code) {
    case 0:
      return "connection reset by peer";
    case 2:
      return "connection timed out";
    case 3:
      return "handshake timeout";
    case 4:
      return "handshake ack out of range";
    case 5:
      return "connection replaced by new SYN";
    case 6:
      return "write tun";
    case 8:
      return "splice socket error";
    default:
      return "connection closed";
  }
}

// ---- RangeSet --------------------------------------------------------------------------

std::uint64_t RangeSet::held_bytes() const noexcept {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < count; ++i) n += ranges[i].end - ranges[i].start;
  return n;
}

bool RangeSet::covers(std::uint64_t start, std::uint64_t end) const noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (ranges[i].start <= start && end <= ranges[i].end) return true;
  }
  return false;
}

bool RangeSet::insert(std::uint64_t start, std::uint64_t end, bool fin) {
  std::size_t i = 0;
  while (i < count && ranges[i].end < start) ++i;
  std::uint64_t result_start = start;
  if (i < count && ranges[i].start <= end) {
    Range merged{std::min(start, ranges[i].start), end, fin};
    std::size_t j = i;
    while (j < count && ranges[j].start <= end) {
      merged.end = std::max(merged.end, ranges[j].end);
      merged.fin = merged.fin || ranges[j].fin;
      ++j;
    }
    ranges[i] = merged;
    const std::size_t gone = j - i - 1;
    for (std::size_t k = i + 1; k + gone < count; ++k) ranges[k] = ranges[k + gone];
    count -= gone;
    result_start = merged.start;
  } else {
    if (count == kMax) return false;
    for (std::size_t k = count; k > i; --k) ranges[k] = ranges[k - 1];
    ranges[i] = Range{start, end, fin};
    ++count;
  }
  if (recent[0] != result_start) {
    recent[2] = recent[1];
    recent[1] = recent[0];
    recent[0] = result_start;
  }
  return true;
}

std::size_t RangeSet::blocks(std::array<std::pair<std::uint64_t, std::uint64_t>, 4>& out, std::size_t first) const {
  std::size_t n = first;
  std::array<bool, kMax> emitted{};
  for (const auto& slot : recent) {
    if (n >= 3) break;
    if (!slot) continue;
    for (std::size_t i = 0; i < count; ++i) {
      if (ranges[i].start == *slot && !emitted[i]) {
        out[n++] = {ranges[i].start, ranges[i].end};
        emitted[i] = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < count && n < 3; ++i) {
    if (!emitted[i]) {
      out[n++] = {ranges[i].start, ranges[i].end};
      emitted[i] = true;
    }
  }
  return n;
}

// ---- the transmit path ---------------------------------------------------------------------

std::uint64_t Conn::write_room() const noexcept {
  const std::uint64_t buffered = buffered_tail.load(std::memory_order_seq_cst);
  const std::uint64_t rel = released.load(std::memory_order_seq_cst);
  if (buffered - rel >= transmit_capacity) return 0;
  const std::uint64_t unacked = send_unacked.load(std::memory_order_seq_cst);
  const std::uint64_t p = std::max(send_permit.load(std::memory_order_seq_cst), unacked);
  const std::uint64_t limit = p + std::max<std::uint64_t>(65'536, p - unacked);
  const std::uint64_t edge = std::min(rel + transmit_capacity, limit);
  return edge > buffered ? edge - buffered : 0;
}

std::uint64_t Conn::super_segment_payload() const noexcept {
  const std::size_t headers = (ip_version == 4 ? wire::kIpv4HeaderLen : wire::kIpv6HeaderLen) +
                              wire::kTcpHeaderLen + (timestamps ? 12 : 0);
  const std::uint64_t segment = std::max<std::uint64_t>(mss, 1);
  const std::uint64_t parts = std::min<std::uint64_t>((kMaxSuperSegment - headers) / segment, kMaxSuperSegmentParts);
  return std::max<std::uint64_t>(1, parts) * segment;
}

bool Conn::sendable() const noexcept {
  const std::uint64_t st = sent_tail.load(std::memory_order_seq_cst);
  return st < buffered_tail.load(std::memory_order_seq_cst) && st < send_permit.load(std::memory_order_seq_cst);
}

bool Conn::post(ControlKind kind) { return shared->post_once(shared_from_this(), kind); }

std::uint32_t Conn::encode_headers(std::uint8_t* b, std::size_t net, std::size_t tcp_len, const SegmentPlan& plan) {
  const std::uint64_t edge = window_edge.load(std::memory_order_seq_cst);
  const std::uint64_t rcv = received.load(std::memory_order_seq_cst);
  const std::uint16_t window =
      edge > rcv ? static_cast<std::uint16_t>(std::min<std::uint64_t>((edge - rcv) >> rcv_wscale, 65'535)) : 0;
  std::uint64_t adv = advertised_edge.load(std::memory_order_relaxed);
  while (adv < edge && !advertised_edge.compare_exchange_weak(adv, edge, std::memory_order_seq_cst)) {
  }
  wire::TcpHeaderFields h;
  h.sequence = iss + static_cast<std::uint32_t>(plan.offset);
  h.acknowledgement = irs + static_cast<std::uint32_t>(rcv);
  h.source_port = destination.port();
  h.destination_port = source.port();
  h.window = window;
  h.header_length = static_cast<std::uint8_t>(tcp_len);
  h.flags = plan.flags;
  wire::encode_tcp_header(wire::MutBytes(b + net, 20), h);
  if (tcp_len > 20) {
    wire::TcpOptions o;
    if (timestamps) {
      o.timestamp = std::make_pair(static_cast<std::uint32_t>(static_cast<std::uint64_t>(shared->now()) >> 20),
                                   ts_recent.load(std::memory_order_relaxed));
    }
    o.sack_count = static_cast<std::uint8_t>(std::min<std::uint64_t>(plan.sack_count, 3));
    for (std::size_t k = 0; k < o.sack_count; ++k) {
      o.sack[k] = wire::SackBlock{irs + static_cast<std::uint32_t>(plan.sack[k].first),
                                  irs + static_cast<std::uint32_t>(plan.sack[k].second)};
    }
    wire::write_tcp_options(wire::MutBytes(b + net + 20, tcp_len - 20), o);
  }
  const auto ident = static_cast<std::uint16_t>(ip_id.fetch_add(1, std::memory_order_relaxed) + 1);
  return wire::encode_network_header(wire::MutBytes(b, net), ip_version, destination.ip(), source.ip(),
                                     static_cast<std::uint16_t>(tcp_len + plan.length), ident, wire::kProtoTcp);
}

namespace {

struct Layout {
  std::size_t net = 20;
  std::size_t tcp = 20;
};

Layout layout_of(const Conn& c, const SegmentPlan& plan) {
  Layout l;
  l.net = c.ip_version == 4 ? wire::kIpv4HeaderLen : wire::kIpv6HeaderLen;
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(plan.sack_count, 3));
  l.tcp = 20 + (c.timestamps ? 12 : 0) + (k > 0 ? 4 + 8 * k : 0);
  return l;
}

// The finished checksum, or for a super-segment the partial one (the
// pseudo-header sum) that the device completes.
void store_checksum(std::uint8_t* tcp, std::uint32_t pseudo, std::span<const wire::Bytes> runs, const SegmentPlan& plan) {
  if (plan.gso_size != 0) {
    wire::put16(tcp + 16, wire::fold(pseudo));
    return;
  }
  wire::put16(tcp + 16, static_cast<std::uint16_t>(~wire::checksum_runs(pseudo, runs)));
}

}  // namespace

Packet Conn::build_frame(const SegmentPlan& plan) {
  const Layout l = layout_of(*this, plan);
  const std::size_t header = l.net + l.tcp;
  const std::size_t size = header + static_cast<std::size_t>(plan.length);
  PacketBuffer buf = shared->egress().acquire(size);
  std::uint8_t* b = buf.data();
  std::memset(b, 0, header);
  if (plan.length > 0) tx_store->copy_into(plan.offset, std::span(b + header, static_cast<std::size_t>(plan.length)));
  const std::uint32_t pseudo = encode_headers(b, l.net, l.tcp, plan);
  const wire::Bytes runs[] = {wire::Bytes(b + l.net, l.tcp + static_cast<std::size_t>(plan.length))};
  store_checksum(b + l.net, pseudo, runs, plan);
  return std::move(buf).freeze(size, plan.gso_size);
}

Conn::TransmitResult Conn::transmit_frame(const SegmentPlan& plan) {
  EgressSink& egress = shared->egress();
  if (frame_held.load(std::memory_order_acquire) && held_frame && held_plan.offset == plan.offset &&
      held_plan.length == plan.length) {
    Packet p = std::move(*held_frame);
    held_frame.reset();
    switch (egress.write_frame(p)) {
      case WriteOutcome::Sent:
        frame_held.store(false, std::memory_order_release);
        return TransmitResult::Written;
      case WriteOutcome::Closed:
        frame_held.store(false, std::memory_order_release);
        return TransmitResult::Closed;
      case WriteOutcome::Full:
        held_frame = std::move(p);
        return TransmitResult::Full;
    }
  }
  if (plan.length > 0 && egress.supports_gather()) {
    GatherEntry e;
    const Layout l = layout_of(*this, plan);
    if (tx_store->pin_pieces(plan.offset, plan.length, e.pieces, e.piece_count)) {
      std::memset(e.header.data(), 0, l.net + l.tcp);
      const std::uint32_t pseudo = encode_headers(e.header.data(), l.net, l.tcp, plan);
      std::array<wire::Bytes, 5> runs;
      runs[0] = wire::Bytes(e.header.data() + l.net, l.tcp);
      for (std::size_t i = 0; i < e.piece_count; ++i) runs[i + 1] = e.pieces[i];
      store_checksum(e.header.data() + l.net, pseudo, std::span(runs.data(), e.piece_count + 1), plan);
      e.header_len = l.net + l.tcp;
      e.gso_size = plan.gso_size;
      e.offset = plan.offset;
      e.length = plan.length;
      e.store = tx_store;
      if (egress.write_gather(e)) return TransmitResult::Written;
      e.store.reset();
      tx_store->unpin();
    }
  }
  Packet p = build_frame(plan);
  switch (egress.write_frame(p)) {
    case WriteOutcome::Sent:
      return TransmitResult::Written;
    case WriteOutcome::Closed:
      return TransmitResult::Closed;
    case WriteOutcome::Full:
      break;
  }
  held_frame = std::move(p);
  held_plan = plan;
  frame_held.store(true, std::memory_order_release);
  return TransmitResult::Full;
}

void Conn::stage_held_descriptors(std::uint64_t offset, std::uint64_t length) {
  std::lock_guard g(scoreboard_mutex);
  if (staging.staged && ring->store(SentDescriptor{staging.end, staging.word, staging.flags})) staging.staged = false;
  if (!staging.staged) {
    ring->store(SentDescriptor{offset + length, static_cast<std::uint32_t>(length),
                               static_cast<std::uint8_t>(kDescRecord | kDescIdleSent)});
  }
}

Conn::LoopResult Conn::transmit_loop(std::uint64_t budget) {
  std::unique_lock lk(transmit_mutex);
  LoopResult r;
  if (frame_held.load(std::memory_order_acquire)) {
    r.blocked = true;
    return r;
  }
  bool did = false;
  // With the device cutting, a frame carries as many whole segments as fit.
  const bool offload = shared->egress().super_segments();
  const std::uint64_t step = offload ? super_segment_payload() : segment_size;
  while (phase.load(std::memory_order_acquire) < kPhaseReleased) {
    const std::uint64_t st = sent_tail.load(std::memory_order_seq_cst);
    const std::uint64_t permit = send_permit.load(std::memory_order_seq_cst);
    const std::uint64_t buffered = buffered_tail.load(std::memory_order_seq_cst);
    if (st >= buffered || st >= permit) break;
    const std::uint64_t n = std::min({permit - st, buffered - st, step});
    if (n == 0) break;
    SegmentPlan plan;
    plan.offset = st;
    plan.length = n;
    plan.flags = wire::kTcpPsh | wire::kTcpAck;
    if (offload) plan.gso_size = mss;
    {
      // One descriptor per segment the frame stands for (the ring full,
      // the staged one grows over the rest).
      std::lock_guard g(scoreboard_mutex);
      const std::int64_t since = shared->now() - opened_at.load(std::memory_order_relaxed);
      const auto word = static_cast<std::uint32_t>(static_cast<std::uint64_t>(since < 0 ? 0 : since) / 4096);
      const std::uint8_t flags = shared->state() == kIdle ? kDescIdleSent : 0;
      const std::uint64_t part = offload ? std::max<std::uint64_t>(mss, 1) : n;
      for (std::uint64_t end = st + std::min(part, n);; end = std::min(end + part, st + n)) {
        if (staging.staged) {
          staging.flags |= flags;
        } else {
          staging.flags = flags;
        }
        staging.end = end;
        staging.word = word;
        staging.staged = true;
        if (ring->store(SentDescriptor{staging.end, staging.word, staging.flags})) staging.staged = false;
        if (end == st + n) break;
      }
    }
    sent_tail.store(st + n, std::memory_order_seq_cst);
    did = true;
    switch (transmit_frame(plan)) {
      case TransmitResult::Written:
        r.sent += n;
        transmitted_tail.store(st + n, std::memory_order_seq_cst);
        if (budget != 0 && r.sent > budget - 1) {
          lk.unlock();
          finish_transmit(true);
          return r;
        }
        continue;
      case TransmitResult::Closed:
        lk.unlock();
        if (phase.load(std::memory_order_acquire) <= kPhaseAccepted) {
          set_reason(static_cast<std::uint8_t>(ConnError::WriteTun));
          close_mode.store(static_cast<std::uint32_t>(CloseMode::Abort), std::memory_order_seq_cst);
          post(ControlKind::CloseRequest);
        }
        return r;
      case TransmitResult::Full:
        lk.unlock();
        stage_held_descriptors(st, n);
        finish_transmit(true);
        r.blocked = true;
        return r;
    }
  }
  lk.unlock();
  finish_transmit(did);
  return r;
}

bool Conn::window_update_due() const noexcept {
  const std::uint64_t cap = receive_capacity.load(std::memory_order_seq_cst);
  const std::uint64_t new_edge = consumed.load(std::memory_order_seq_cst) + cap;
  const std::uint64_t edge = advertised_edge.load(std::memory_order_seq_cst);
  const std::uint64_t avail = available.load(std::memory_order_seq_cst);
  if (new_edge <= edge || new_edge - edge < window_update_threshold.load(std::memory_order_relaxed)) return false;
  if (edge > avail) {
    const std::uint64_t open = edge - avail;
    if (2 * open > cap || new_edge - avail < 2 * open) return false;
  }
  return true;
}

void Conn::finish_transmit(bool did_work) {
  if (!did_work) return;
  if (!retransmit_armed.exchange(true, std::memory_order_seq_cst)) post(ControlKind::ArmRetransmit);
  if (!spliced && fin_wanted.load(std::memory_order_seq_cst) &&
      sent_tail.load(std::memory_order_seq_cst) == buffered_tail.load(std::memory_order_seq_cst)) {
    post(ControlKind::CloseRequest);
  }
}

void Conn::wake_transmitter(std::int64_t& budget) {
  if (spliced || !sendable()) return;
  if (conn::engine_inline_transmit() && budget > 0) {
    if (transmitting.exchange(1, std::memory_order_acq_rel) != 0) {
      wake_transmitter_task();
      return;
    }
    const LoopResult r = transmit_loop(static_cast<std::uint64_t>(budget));
    transmitting.store(0, std::memory_order_release);
    budget = std::max<std::int64_t>(0, budget - static_cast<std::int64_t>(r.sent));
    if (!r.blocked && (phase.load(std::memory_order_acquire) > kPhaseAccepted || !sendable())) return;
  }
  wake_transmitter_task();
}

void Conn::wake_transmitter_task() {
  if (transmitter_spawned.exchange(1, std::memory_order_acq_rel) != 0) {
    transmitter_notify.wake();
    return;
  }
  spawn_transmitter(shared_from_this());
}

void Conn::wake_writer() {
  if (!writer_parked.load(std::memory_order_seq_cst)) return;
  const std::uint64_t buffered = buffered_tail.load(std::memory_order_seq_cst);
  const std::uint64_t rel = released.load(std::memory_order_seq_cst);
  if (buffered - rel >= transmit_capacity) return;
  const std::uint64_t room = write_room();
  if (room < std::max<std::uint32_t>(1, writer_wake_threshold.load(std::memory_order_relaxed))) {
    if (room == 0 || buffered != rel) return;
  }
  writer_waker.wake();
}

void Conn::wake_user() {
  reader_waker.wake();
  writer_waker.wake();
  transmitter_notify.wake();
}

void Conn::release_rx_below_consumed() {
  if (rx_chain) rx_chain->release_below(consumed.load(std::memory_order_seq_cst));
}

void Conn::release_drained_slabs() {
  const std::uint64_t c = consumed.load(std::memory_order_seq_cst);
  if (rx_chain && c == available.load(std::memory_order_seq_cst) && (!ooo || ooo->count == 0) &&
      rx_chain->slabs_held() > 0) {
    rx_chain->release_through(c);
  }
  const std::uint64_t buffered = buffered_tail.load(std::memory_order_seq_cst);
  if (tx_store && buffered == std::min(transmitted_tail.load(std::memory_order_seq_cst),
                                       send_unacked.load(std::memory_order_seq_cst))) {
    tx_store->release_drained(buffered);
  }
}

void Conn::release_idle_descriptors(std::int64_t& budget) {
  if (!ring || ring->blocks_held() == 0) return;
  if (transmitting.exchange(1, std::memory_order_acq_rel) != 0) return;
  {
    std::lock_guard g(transmit_mutex);
    if (send_unacked.load(std::memory_order_seq_cst) == sent_tail.load(std::memory_order_seq_cst) &&
        !frame_held.load(std::memory_order_acquire)) {
      ring->release();
      std::lock_guard s(scoreboard_mutex);
      staging.staged = false;
    }
  }
  transmitting.store(0, std::memory_order_seq_cst);
  // A writer's bytes stored while the slot was taken: the transmitter it
  // woke gave up on the slot, so this is their only wake.
  if (sendable()) wake_transmitter(budget);
}

namespace {

// The transmitter task: sends what inline transmission left and waits out
// a full egress with its frame held.
Task<void> transmitter_task(std::shared_ptr<Conn> c) {
  EgressSink& egress = c->shared->egress();
  auto live = [&] { return c->phase.load(std::memory_order_acquire) <= kPhaseAccepted; };
  while (live()) {
    if (c->transmitting.exchange(1, std::memory_order_acq_rel) == 0) {
      for (;;) {
        bool blocked = c->frame_held.load(std::memory_order_acquire);
        if (!blocked) {
          blocked = c->transmit_loop(0).blocked;
        }
        egress.flush();
        if (!blocked) break;
        c->post(ControlKind::TransmitBlocked);
        if (co_await c->transmitter_notify.wait() == WakeSignal::Outcome::Cancelled || !live()) break;
        std::unique_lock lk(c->transmit_mutex);
        if (!c->frame_held.load(std::memory_order_acquire)) continue;
        const SegmentPlan plan = c->held_plan;
        const auto r = c->transmit_frame(plan);
        lk.unlock();
        if (r == Conn::TransmitResult::Full) {
          c->stage_held_descriptors(plan.offset, plan.length);
          continue;
        }
        if (r == Conn::TransmitResult::Written) {
          c->transmitted_tail.store(plan.offset + plan.length, std::memory_order_seq_cst);
          c->finish_transmit(true);
          egress.flush();
          continue;
        }
        if (live()) {
          c->set_reason(static_cast<std::uint8_t>(ConnError::WriteTun));
          c->close_mode.store(static_cast<std::uint32_t>(CloseMode::Abort), std::memory_order_seq_cst);
          c->post(ControlKind::CloseRequest);
        }
        break;
      }
      c->transmitting.store(0, std::memory_order_release);
    }
    if (!live()) break;
    if (co_await c->transmitter_notify.wait() == WakeSignal::Outcome::Cancelled) break;
  }
  c->transmitter_spawned.store(0, std::memory_order_seq_cst);
}

}  // namespace

void spawn_transmitter(const std::shared_ptr<Conn>& conn) {
  const auto& ex = conn->shared->executor();
  if (!ex) {
    conn->transmitter_spawned.store(0, std::memory_order_seq_cst);
    return;
  }
  boost::asio::co_spawn(ex, transmitter_task(conn), boost::asio::detached);
}

void AcceptQueue::push(std::shared_ptr<Conn> conn) {
  {
    std::lock_guard g(mutex_);
    queue_.push_back(std::move(conn));
  }
  waker_.wake();
}

std::shared_ptr<Conn> AcceptQueue::try_pop() {
  std::lock_guard g(mutex_);
  if (queue_.empty()) return nullptr;
  auto c = std::move(queue_.front());
  queue_.pop_front();
  return c;
}

std::shared_ptr<Conn> AcceptQueue::try_pop(const Waker& waker) {
  if (auto c = try_pop()) return c;
  // Store, then look again: a push between the two finds the waker.
  waker_.register_waker(waker);
  return try_pop();
}

void AcceptQueue::close() {
  closed_.store(true, std::memory_order_release);
  std::deque<std::shared_ptr<Conn>> dropped;
  {
    std::lock_guard g(mutex_);
    dropped.swap(queue_);
  }
  dropped.clear();
  waker_.wake();
}

std::size_t AcceptQueue::size() const {
  std::lock_guard g(mutex_);
  return queue_.size();
}

}  // namespace quarn::netstack
