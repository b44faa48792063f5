// Frame input: the destination filter, fragment reassembly, Echo replies,
// UDP hand-off, resets for segments of unknown flows, and the passive open
// of TCP flows up to their place on the accept queue.

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "netstack/engine.h"
#include "netstack/lib.h"

namespace quarn::netstack {

namespace {

constexpr std::string_view kInputTarget = "quarn_netstack::tcp_input";
constexpr std::int64_t kInputMs = 1'000'000;
constexpr std::size_t kReassemblyBuffer = 65'599;
constexpr std::size_t kHeaderRoom = 64;

bool filtered_destination(const IpAddr& a) {
  const auto& b = a.bytes();
  if (a.is_v6()) {
    if (a.is_unspecified() || a.is_loopback()) return true;
    const std::uint16_t first = wire::get16(b.data());
    return (first & 0xffc0) == 0xfe80 || first >= 0xff00;
  }
  if (b[0] == 169 && b[1] == 254) return true;
  if (b[0] == 127) return true;
  if (b[0] >= 224 && b[0] <= 239) return true;
  const std::uint32_t v = a.v4_u32();
  return v == 0 || v == 0xffffffffu;
}

std::uint16_t finish_checksum(std::uint32_t pseudo, std::span<const std::uint8_t> segment) {
  const wire::Bytes runs[] = {segment};
  return static_cast<std::uint16_t>(~wire::checksum_runs(pseudo, runs));
}

// What the SYN's options offer.
struct SynOffer {
  std::uint16_t peer_mss = 536;
  std::optional<std::uint8_t> wscale;
  bool sack = false;
  std::optional<std::uint32_t> tsval;
};

SynOffer scan_syn_options(std::span<const std::uint8_t> opts) {
  SynOffer o;
  std::size_t i = 0;
  while (i < opts.size()) {
    const std::uint8_t kind = opts[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= opts.size()) break;
    const std::uint8_t len = opts[i + 1];
    if (len < 2 || i + len > opts.size()) break;
    const std::uint8_t* v = opts.data() + i + 2;
    if (kind == 2) {
      if (len != 4) break;
      const std::uint16_t mss = wire::get16(v);
      if (mss == 0) break;
      o.peer_mss = mss < 49 ? 48 : mss;
    } else if (kind == 3) {
      if (len != 3) break;
      o.wscale = std::min<std::uint8_t>(v[0], 14);
    } else if (kind == 4) {
      if (len != 2) break;
      o.sack = true;
    } else if (kind == 8) {
      if (len != 10) break;
      o.tsval = wire::get32(v);
    }
    i += len;
  }
  return o;
}

}  // namespace

// ---- input ----------------------------------------------------------------------------------

void Engine::process_burst(std::span<const Packet> frames) {
  for (const Packet& f : frames) {
    if (burst_budget_ <= 0) {
      shared_->set_now(shared_->elapsed_nanos());
      clear_reset_budget();
      burst_budget_ = 1'048'576;
    }
    burst_budget_ -= static_cast<std::int64_t>(f.size());
    process_frame(f.bytes());
  }
}

void Engine::process_frame(std::span<const std::uint8_t> frame) {
  if (exited_) return;
  const auto p = wire::parse_packet(frame);
  if (!p) return;
  if (filtered_destination(p->destination.ip())) {
    ++filtered_;
    return;
  }
  if (p->fragment) {
    handle_fragment(*p);
  } else {
    process_parsed(*p);
  }
}

void Engine::process_parsed(const wire::ParsedPacket& p) {
  switch (p.protocol) {
    case wire::kProtoTcp: {
      if (!p.ports_read) return;
      const std::uint8_t flags = p.tcp_flags;
      if ((flags & wire::kTcpSyn) && !(flags & wire::kTcpAck)) {
        // A SYN that also carries RST or FIN is no connection request.
        if (flags & (wire::kTcpRst | wire::kTcpFin)) return;
        handle_tcp_syn(p);
        return;
      }
      if (auto conn = find_flow(wire::flow_key(p))) {
        handle_segment(conn, p);
      } else if (!(flags & wire::kTcpRst)) {
        answer_no_flow(p);
      }
      return;
    }
    case wire::kProtoUdp:
      deliver_udp(p);
      return;
    case wire::kProtoIcmp:
    case wire::kProtoIcmpv6:
      answer_echo(p);
      return;
    default:
      return;
  }
}

// ---- fragments ----------------------------------------------------------------------------------

void Engine::handle_fragment(const wire::ParsedPacket& p) {
  const auto pkt = p.packet;
  const std::uint8_t* b = pkt.data();
  if (p.version == 4) {
    const std::size_t ihl = std::size_t(b[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > pkt.size()) return;
    const std::uint16_t ff = wire::get16(b + 6);
    const std::size_t offset = std::size_t(ff & 0x1fff) * 8;
    const bool more = (ff & 0x2000) != 0;
    const std::size_t e = reassembly_entry(4, b[9], p.source.ip(), p.destination.ip(), wire::get16(b + 4));
    if (offset == 0) {
      ReassemblyEntry& r = reassembly_[e];
      std::memcpy(r.buffer.data() + r.header_room - ihl, b, ihl);
      r.header_len = ihl;
      r.header_stored = true;
    }
    reassembly_add(e, offset, pkt.subspan(ihl), more);
    return;
  }
  if (pkt.size() < 48) return;
  const auto frag = wire::read_ipv6_fragment(pkt.subspan(40));
  if (!frag) return;
  const std::size_t e =
      reassembly_entry(6, frag->next_header, p.source.ip(), p.destination.ip(), frag->ident);
  ReassemblyEntry& r = reassembly_[e];
  if (!r.header_stored) {
    std::memcpy(r.buffer.data() + r.header_room - 40, b, 40);
    r.header_len = 40;
    r.header_stored = true;
  }
  reassembly_add(e, frag->offset, pkt.subspan(48), frag->more_fragments);
}

std::size_t Engine::reassembly_entry(std::uint8_t version, std::uint8_t protocol, const IpAddr& source,
                                     const IpAddr& destination, std::uint32_t ident) {
  const std::int64_t now = this->now();
  std::optional<std::size_t> free_slot;
  std::size_t oldest = 0;
  for (std::size_t i = 0; i < reassembly_.size(); ++i) {
    ReassemblyEntry& r = reassembly_[i];
    if (r.active && r.deadline <= now) r.active = false;
    if (r.active && r.version == version && r.protocol == protocol && r.ident == ident && r.source == source &&
        r.destination == destination) {
      return i;
    }
    if (!r.active && !free_slot) free_slot = i;
    if (r.active && r.deadline < reassembly_[oldest].deadline) oldest = i;
  }
  const std::size_t i = free_slot ? *free_slot : oldest;
  ReassemblyEntry& r = reassembly_[i];
  if (r.buffer.size() < kReassemblyBuffer) r.buffer.resize(kReassemblyBuffer);
  r.header_room = kHeaderRoom;
  r.active = true;
  r.version = version;
  r.protocol = protocol;
  r.ident = ident;
  r.source = source;
  r.destination = destination;
  r.deadline = now + 3'000 * kInputMs;
  r.total = -1;
  r.range_count = 0;
  r.header_stored = false;
  r.header_len = 0;
  if (!wheel_.filed(reassembly_node_)) wheel_.schedule(reassembly_node_, r.deadline);
  return i;
}

void Engine::reassembly_add(std::size_t entry, std::size_t offset, std::span<const std::uint8_t> bytes,
                            bool more_fragments) {
  ReassemblyEntry& r = reassembly_[entry];
  if (!r.active || bytes.empty()) return;
  const std::size_t end = offset + bytes.size();
  if (end >= 65'536) {
    r.active = false;
    return;
  }
  if (!more_fragments) {
    if (r.total >= 0 && static_cast<std::size_t>(r.total) != end) {
      r.active = false;
      return;
    }
  } else if (r.total >= 0 && static_cast<std::size_t>(r.total) < end) {
    r.active = false;
    return;
  }
  // A fragment overlapping stored data discards the whole datagram (RFC
  // 5722): which copy wins would be a guess, and a guess can corrupt the
  // data. A plain repeat of stored bytes changes nothing and is ignored.
  std::uint8_t* const data = r.buffer.data() + r.header_room;
  for (std::size_t k = 0; k < r.range_count; ++k) {
    const auto [s, e] = r.ranges[k];
    if (offset < e && end > s) {
      if (offset >= s && end <= e && std::memcmp(data + offset, bytes.data(), bytes.size()) == 0) return;
      r.active = false;
      return;
    }
  }
  if (!more_fragments) r.total = static_cast<std::int64_t>(end);
  std::memcpy(data + offset, bytes.data(), bytes.size());
  // Insert [offset, end) into the sorted list, merging ranges it touches.
  std::size_t i = 0;
  while (i < r.range_count && r.ranges[i].second < offset) ++i;
  if (i < r.range_count && r.ranges[i].first <= end) {
    auto merged = std::make_pair(static_cast<std::uint32_t>(std::min<std::size_t>(offset, r.ranges[i].first)),
                                 static_cast<std::uint32_t>(end));
    std::size_t j = i;
    while (j < r.range_count && r.ranges[j].first <= end) {
      merged.second = std::max(merged.second, r.ranges[j].second);
      ++j;
    }
    r.ranges[i] = merged;
    const std::size_t gone = j - i - 1;
    for (std::size_t k = i + 1; k + gone < r.range_count; ++k) r.ranges[k] = r.ranges[k + gone];
    r.range_count -= gone;
  } else {
    if (r.range_count == r.ranges.size()) {
      r.active = false;
      return;
    }
    for (std::size_t k = r.range_count; k > i; --k) r.ranges[k] = r.ranges[k - 1];
    r.ranges[i] = {static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(end)};
    ++r.range_count;
  }
  if (r.header_stored && r.total >= 0 && r.range_count == 1 && r.ranges[0].first == 0 &&
      r.ranges[0].second == static_cast<std::uint32_t>(r.total)) {
    complete_reassembly(entry);
  }
}

void Engine::complete_reassembly(std::size_t entry) {
  ReassemblyEntry& r = reassembly_[entry];
  r.active = false;
  const std::size_t total = static_cast<std::size_t>(r.total);
  const std::size_t size = r.header_len + total;
  if (r.version == 4 && size > 65'535) return;
  PacketBuffer buf = shared_->egress().acquire(size);
  std::uint8_t* b = buf.data();
  std::memcpy(b, r.buffer.data() + r.header_room - r.header_len, size);
  if (r.version == 4) {
    wire::put16(b + 2, static_cast<std::uint16_t>(size));
    b[6] &= 0xc0;
    b[7] = 0;
    wire::put16(b + 10, 0);
    wire::put16(b + 10, wire::internet_checksum(wire::Bytes(b, r.header_len)));
  } else {
    b[6] = r.protocol;
    wire::put16(b + 4, static_cast<std::uint16_t>(total));
  }
  const Packet whole = std::move(buf).freeze(size);
  const auto p = wire::parse_packet(whole.bytes());
  if (p && !p->fragment) process_parsed(*p);
}

// ---- Echo, UDP, no-flow resets ---------------------------------------------------------------------

void Engine::answer_echo(const wire::ParsedPacket& p) {
  if (p.payload.size() < 8) return;
  const auto pkt = p.packet;
  if (p.version == 6) {
    if (pkt.size() < 48 || p.protocol != wire::kProtoIcmpv6 || p.payload[0] != 128 || p.payload[1] != 0) return;
  } else {
    const std::size_t ihl = std::size_t(pkt[0] & 0x0f) * 4;
    if (ihl < 20 || pkt.size() < ihl + 8 || p.payload[0] != 8 || p.payload[1] != 0) return;
  }
  PacketBuffer buf = shared_->egress().acquire(pkt.size());
  std::uint8_t* b = buf.data();
  std::memcpy(b, pkt.data(), pkt.size());
  if (p.version == 6) {
    std::uint8_t* msg = b + 40;
    msg[0] = 129;
    std::swap_ranges(b + 8, b + 24, b + 24);
    wire::put16(msg + 2, 0);
    const wire::Bytes message(msg, pkt.size() - 40);
    wire::put16(msg + 2, wire::icmpv6_checksum(message, p.destination.ip(), p.source.ip()));
  } else {
    const std::size_t ihl = std::size_t(b[0] & 0x0f) * 4;
    std::uint8_t* msg = b + ihl;
    msg[0] = 0;
    std::swap_ranges(b + 12, b + 16, b + 16);
    wire::put16(msg + 2, 0);
    wire::put16(msg + 2, wire::internet_checksum(wire::Bytes(msg, pkt.size() - ihl)));
    wire::put16(b + 10, 0);
    wire::put16(b + 10, wire::internet_checksum(wire::Bytes(b, ihl)));
  }
  Packet reply = std::move(buf).freeze(pkt.size());
  if (shared_->egress().write_frame(reply) == WriteOutcome::Full) {
    shared_->egress().drops().record(now(), "echo replies");
  }
}

void Engine::deliver_udp(const wire::ParsedPacket& p) {
  if (p.payload.size() < 8 || !p.ports_read) return;
  const std::size_t len = std::min<std::size_t>(p.payload.size(), wire::get16(p.payload.data() + 4));
  const std::size_t data = len < 8 ? 0 : len - 8;
  PacketBuffer buf = udp_->pool().acquire(data);
  if (data > 0) std::memcpy(buf.data(), p.payload.data() + 8, data);
  udp_->deliver(Datagram{std::move(buf).freeze(data), p.source, p.destination});
}

void Engine::answer_no_flow(const wire::ParsedPacket& p) {
  if (reset_budget_ >= kNoFlowResetBudget) return;
  ++reset_budget_;
  ++resets_total_;
  const auto seg = p.payload;
  if (log::enabled(log::Level::Debug, kInputTarget)) {
    log::emit(log::Level::Debug, kInputTarget, "quarn-netstack: reset sent for a segment matching no flow",
              {log::field("source", p.source.to_string()), log::field("destination", p.destination.to_string()),
               log::field("flags", p.tcp_flags),
               log::field("payload", seg.size() >= 20 ? seg.size() - 20 : 0), log::field("total", resets_total_)});
  }
  ++reset_ident_;
  if (seg.size() < 20) return;
  const std::size_t doff = std::size_t(seg[12] >> 4) * 4;
  if (doff < 20 || doff > seg.size()) return;
  const std::uint8_t flags = seg[13];
  const std::uint32_t seq = wire::get32(seg.data() + 4);
  const std::uint32_t ack = wire::get32(seg.data() + 8);
  wire::TcpHeaderFields h;
  h.source_port = p.destination.port();
  h.destination_port = p.source.port();
  if (flags & wire::kTcpAck) {
    h.sequence = ack;
    h.flags = wire::kTcpRst;
  } else {
    h.flags = wire::kTcpRst | wire::kTcpAck;
    h.acknowledgement = seq + static_cast<std::uint32_t>(seg.size() - doff) + ((flags & wire::kTcpSyn) ? 1 : 0) +
                        ((flags & wire::kTcpFin) ? 1 : 0);
  }
  const std::size_t net = p.version == 4 ? wire::kIpv4HeaderLen : wire::kIpv6HeaderLen;
  PacketBuffer buf = shared_->egress().acquire(net + 20);
  std::uint8_t* b = buf.data();
  const std::uint32_t pseudo = wire::encode_network_header(wire::MutBytes(b, net), p.version, p.destination.ip(),
                                                           p.source.ip(), 20, reset_ident_, wire::kProtoTcp);
  wire::encode_tcp_header(wire::MutBytes(b + net, 20), h);
  wire::put16(b + net + 16, finish_checksum(pseudo, wire::Bytes(b + net, 20)));
  Packet frame = std::move(buf).freeze(net + 20);
  if (shared_->egress().write_frame(frame) == WriteOutcome::Full) shared_->egress().drops().record(now(), "resets");
}

// ---- flow segments -----------------------------------------------------------------------------------

void Engine::send_flow_segment(Conn& c, std::uint8_t flags, std::uint64_t send_offset) {
  const std::size_t net = c.ip_version == 4 ? wire::kIpv4HeaderLen : wire::kIpv6HeaderLen;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ts;
  if (c.timestamps) {
    ts = std::make_pair(static_cast<std::uint32_t>(static_cast<std::uint64_t>(now()) >> 20),
                        c.ts_recent.load(std::memory_order_relaxed));
  }
  std::array<std::uint8_t, 40> options{};
  const std::size_t opt_len = wire::write_established_options(options, ts, {});
  const std::size_t tcp_len = 20 + opt_len;
  PacketBuffer buf = shared_->egress().acquire(net + tcp_len);
  std::uint8_t* b = buf.data();
  const auto ident = static_cast<std::uint16_t>(c.ip_id.fetch_add(1, std::memory_order_relaxed) + 1);
  const std::uint32_t pseudo =
      wire::encode_network_header(wire::MutBytes(b, net), c.ip_version, c.destination.ip(), c.source.ip(),
                                  static_cast<std::uint16_t>(tcp_len), ident, wire::kProtoTcp);
  wire::TcpHeaderFields h;
  h.source_port = c.destination.port();
  h.destination_port = c.source.port();
  h.sequence = c.iss + static_cast<std::uint32_t>(send_offset);
  h.acknowledgement = c.irs + static_cast<std::uint32_t>(c.rcv_nxt);
  h.header_length = static_cast<std::uint8_t>(tcp_len);
  h.flags = flags;
  const std::uint64_t room = c.rcv_adv > c.rcv_nxt ? c.rcv_adv - c.rcv_nxt : 0;
  h.window = static_cast<std::uint16_t>(std::min<std::uint64_t>(room >> c.rcv_wscale, 65'535));
  wire::encode_tcp_header(wire::MutBytes(b + net, 20), h);
  std::memcpy(b + net + 20, options.data(), opt_len);
  wire::put16(b + net + 16, finish_checksum(pseudo, wire::Bytes(b + net, tcp_len)));
  shared_->egress().write_control(std::move(buf).freeze(net + tcp_len), now(), "control frames");
}

Engine::SynAckWrite Engine::write_syn_ack(Conn& c) {
  PacketBuffer buf = shared_->egress().acquire(c.syn_ack.size());
  std::memcpy(buf.data(), c.syn_ack.data(), c.syn_ack.size());
  Packet frame = std::move(buf).freeze(c.syn_ack.size());
  switch (shared_->egress().write_control(std::move(frame), now(), "control frames")) {
    case ControlOutcome::Sent:
      return SynAckWrite::Written;
    case ControlOutcome::Dropped:
      return SynAckWrite::Dropped;
    case ControlOutcome::Closed:
      break;
  }
  return SynAckWrite::Failed;
}

bool Engine::evict_for_new_flow() {
  std::size_t examined = 0;
  std::shared_ptr<Conn> victim;
  for (auto& [key, conn] : flows_) {
    if (examined++ >= 64) break;
    if (conn->phase.load(std::memory_order_acquire) >= kPhaseReleased) {
      victim = conn;
      break;
    }
  }
  if (victim) {
    std::lock_guard g(victim->lock);
    if (victim->phase.load(std::memory_order_acquire) >= kPhaseDying) {
      victim->linger_deadline = 0;
      if (victim->has_node && wheel_.filed(victim->node)) wheel_.unlink(victim->node);
      remove_flow_key(victim);
    } else {
      detach_conn(victim, static_cast<std::uint8_t>(ConnError::Closed), 0);
    }
    return true;
  }
  for (auto& [key, conn] : flows_) {
    if (examined++ >= 128) break;
    std::lock_guard g(conn->lock);
    if (conn->tcp_state == kSynReceived) {
      victim = conn;
      break;
    }
  }
  if (!victim) return false;
  std::lock_guard g(victim->lock);
  detach_conn(victim, static_cast<std::uint8_t>(ConnError::Closed), 0);
  return true;
}

void Engine::handle_tcp_syn(const wire::ParsedPacket& p) {
  const auto seg = p.payload;
  if (seg.size() < 20) return;
  const FlowKey key = wire::flow_key(p);
  const std::uint32_t seq = wire::get32(seg.data() + 4);
  if (auto old = find_flow(key)) {
    std::lock_guard g(old->lock);
    const std::uint32_t phase = old->phase.load(std::memory_order_acquire);
    if (seq == old->irs) {
      if (phase == kPhaseHandshake) {
        if (write_syn_ack(*old) == SynAckWrite::Failed) {
          detach_conn(old, static_cast<std::uint8_t>(ConnError::WriteTun), 0);
        }
      } else if (phase >= kPhaseReleased && old->linger_mode == 2) {
        send_reset(*old);
      }
      return;
    }
    if (phase >= kPhaseDying) {
      old->linger_deadline = 0;
      if (old->has_node && wheel_.filed(old->node)) wheel_.unlink(old->node);
      remove_flow_key(old);
    } else if (old->tcp_state != kSynReceived) {
      old->ack_pending = true;
      queue_ack(old);
      return;
    } else {
      detach_conn(old, static_cast<std::uint8_t>(ConnError::Replaced), 0);
    }
  }
  if (flows_.size() >= flow_capacity_ && !evict_for_new_flow()) return;
  const std::size_t doff = std::size_t(seg[12] >> 4) * 4;
  if (doff < 20 || doff > seg.size()) return;
  const SynOffer offer = scan_syn_options(seg.subspan(20, doff - 20));

  const std::int64_t now = this->now();
  auto conn = std::make_shared<Conn>();
  Conn& c = *conn;
  c.source = p.source;
  c.destination = p.destination;
  c.key = key;
  c.ip_version = p.version;
  c.irs = seq;
  c.peer_mss = offer.peer_mss;
  c.sack_permitted = offer.sack;
  c.timestamps = offer.tsval.has_value();
  const int local = static_cast<int>(shared_->mtu()) - (p.version == 4 ? 40 : 60);
  const auto local_mss = static_cast<std::uint16_t>(std::max(local, 48));
  int mss = std::min<int>(local_mss, offer.peer_mss) - (c.timestamps ? 12 : 0);
  c.mss = static_cast<std::uint16_t>(std::max(mss, 1));
  if (offer.wscale) {
    c.snd_wscale = *offer.wscale;
    c.rcv_wscale = 7;
  }
  c.iss = initial_sequence(key, shared_->epoch(), now);
  const std::uint64_t base = config::receive_capacity_base().value_or(config::kReceiveCapacityBaseDefault);
  const std::uint64_t limit = config::receive_capacity_limit().value_or(config::kReceiveCapacityLimitDefault);
  c.rcv_wnd_max = std::min({limit, std::uint64_t(65'535) << c.rcv_wscale, std::uint64_t(4'194'304)});
  c.rcv_wnd = std::min(c.rcv_wnd_max, base);
  c.rcv_adv = 1 + c.rcv_wnd;
  c.window_update_threshold.store(std::min<std::uint64_t>(c.rcv_wnd / 2, c.mss));
  c.receive_capacity.store(c.rcv_wnd);
  c.window_edge.store(c.rcv_wnd + 1);
  c.advertised_edge.store(c.rcv_wnd + 1);
  const std::uint16_t syn_window = wire::get16(seg.data() + 14);
  c.cwnd = 10u * c.mss;
  c.send_permit.store(std::min<std::uint64_t>(syn_window, c.cwnd) + 1);
  c.snd_wnd = syn_window;
  c.last_raw_window = syn_window;
  c.ts_recent.store(offer.tsval.value_or(0));
  c.opened_at.store(now);
  c.created_at = now;
  c.last_activity = now;

  // The SYN-ACK, kept for retransmission.
  wire::TcpOptions o;
  o.mss = local_mss;
  if (offer.wscale) o.window_scale = c.rcv_wscale;
  o.sack_permitted = offer.sack;
  if (offer.tsval) o.timestamp = std::make_pair(static_cast<std::uint32_t>(static_cast<std::uint64_t>(now) >> 20), *offer.tsval);
  const std::size_t net = p.version == 4 ? wire::kIpv4HeaderLen : wire::kIpv6HeaderLen;
  const std::size_t opt_len = wire::tcp_options_len(o);
  const std::size_t tcp_len = 20 + opt_len;
  c.syn_ack.assign(net + tcp_len, 0);
  std::uint8_t* b = c.syn_ack.data();
  const auto ident = static_cast<std::uint16_t>(c.ip_id.fetch_add(1) + 1);
  const std::uint32_t pseudo = wire::encode_network_header(wire::MutBytes(b, net), p.version, p.destination.ip(),
                                                           p.source.ip(), static_cast<std::uint16_t>(tcp_len), ident,
                                                           wire::kProtoTcp);
  wire::TcpHeaderFields h;
  h.source_port = p.destination.port();
  h.destination_port = p.source.port();
  h.sequence = c.iss;
  h.acknowledgement = c.irs + 1;
  h.header_length = static_cast<std::uint8_t>(tcp_len);
  h.flags = wire::kTcpSyn | wire::kTcpAck;
  h.window = static_cast<std::uint16_t>(std::min<std::uint64_t>(c.rcv_wnd, 65'535));
  wire::encode_tcp_header(wire::MutBytes(b + net, 20), h);
  wire::write_tcp_options(wire::MutBytes(b + net + 20, opt_len), o);
  wire::put16(b + net + 16, finish_checksum(pseudo, wire::Bytes(b + net, tcp_len)));

  c.in_table = true;
  c.node = wheel_.add_node(TimerOwner::Connection, conn);
  c.has_node = true;
  flows_[key] = conn;
  if (log::enabled(log::Level::Debug, kInputTarget)) {
    log::emit(log::Level::Debug, kInputTarget, "quarn-netstack: flow accepted",
              {log::field("source", c.source.to_string()), log::field("destination", c.destination.to_string())});
  }
  std::uint32_t expected = kPhaseCreated;
  if (!c.phase.compare_exchange_strong(expected, kPhaseHandshake)) return;
  std::lock_guard g(c.lock);
  if (write_syn_ack(c) == SynAckWrite::Failed) {
    detach_conn(conn, static_cast<std::uint8_t>(ConnError::WriteTun), 0);
    return;
  }
  c.syn_ack_retransmits = 0;
  c.handshake_deadline = now + 500 * kInputMs;
  rearm_timer(c);
}

void Engine::handle_segment(const std::shared_ptr<Conn>& conn, const wire::ParsedPacket& p) {
  const auto seg = wire::read_tcp_segment(p.payload);
  if (!seg) return;
  std::lock_guard g(conn->lock);
  Conn& c = *conn;
  const std::uint32_t phase = c.phase.load(std::memory_order_acquire);
  if (phase >= kPhaseReleased) {
    late_segment(conn, *seg);
    return;
  }
  const std::uint8_t flags = seg->header.flags;
  if (flags & wire::kTcpRst) {
    // Only a reset at exactly the next expected sequence number ends the
    // flow (RFC 5961); the rest of reset handling belongs to the data path.
    if (seg->header.sequence == c.irs + static_cast<std::uint32_t>(c.rcv_nxt)) {
      detach_conn(conn, static_cast<std::uint8_t>(ConnError::Reset), 0);
    }
    return;
  }
  if (c.tcp_state != kSynReceived || !(flags & wire::kTcpAck)) return;
  if (phase != kPhaseHandshake) return;
  const std::uint64_t unacked = c.send_unacked.load(std::memory_order_relaxed);
  const auto diff = static_cast<std::int32_t>(seg->header.acknowledgement - (c.iss + static_cast<std::uint32_t>(unacked)));
  const std::int64_t ack_offset = static_cast<std::int64_t>(unacked) + diff;
  const auto sent = static_cast<std::int64_t>(c.sent_tail.load(std::memory_order_relaxed));
  if (ack_offset > sent) {
    send_ack(c);
    return;
  }
  if (ack_offset != sent) {
    send_reset(c);
    detach_conn(conn, static_cast<std::uint8_t>(ConnError::HandshakeAckOutOfRange), 2);
    return;
  }
  complete_handshake(conn, *seg);
}

void Engine::complete_handshake(const std::shared_ptr<Conn>& conn, const wire::TcpSegment& seg) {
  Conn& c = *conn;
  c.tcp_state = kEstablished;
  c.handshake_deadline = 0;
  c.snd_wnd = std::uint64_t(seg.header.window) << c.snd_wscale;
  c.last_raw_window = seg.header.window;
  c.last_activity = now();
  if (seg.options.timestamp) c.ts_recent.store(seg.options.timestamp->first, std::memory_order_relaxed);
  c.established.store(true, std::memory_order_release);
  std::uint32_t expected = kPhaseHandshake;
  c.phase.compare_exchange_strong(expected, kPhaseAccepted);
  rearm_timer(c);
  if (c.accepted) return;
  c.accepted = true;
  if (accept_->closed()) {
    send_reset(c);
    detach_conn(conn, static_cast<std::uint8_t>(ConnError::StackClosed), 2);
    return;
  }
  accept_->push(conn);
}

void Engine::late_segment(const std::shared_ptr<Conn>& conn, const wire::TcpSegment& seg) {
  Conn& c = *conn;
  if (seg.header.flags & wire::kTcpRst) {
    if (c.phase.load(std::memory_order_acquire) == kPhaseReleased) {
      detach_conn(conn, static_cast<std::uint8_t>(ConnError::Closed), 0);
    } else {
      c.linger_deadline = 0;
      if (c.has_node && wheel_.filed(c.node)) wheel_.unlink(c.node);
      remove_flow_key(conn);
    }
    return;
  }
  if (c.linger_mode == 1) {
    if (seg.header.flags & wire::kTcpFin) send_ack(c);
  } else if (c.linger_mode == 2) {
    send_reset(c);
  }
}

}  // namespace quarn::netstack
