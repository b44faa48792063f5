// Frame input: the destination filter, fragment reassembly, Echo replies,
// UDP hand-off, resets for segments of unknown flows, and the passive open
// of TCP flows up to their place on the accept queue.

#include <algorithm>
#include <iterator>
#include <cstring>

#include "common/log.h"
#include "netstack/engine.h"
#include "netstack/lib.h"

namespace quarn::netstack {

// What a SYN's options offer (or what a cookie brings back of them).
struct Engine::SynOffer {
  // Stays in force when the SYN carries no valid MSS option.
  std::uint16_t peer_mss = 536;
  std::optional<std::uint8_t> wscale;
  bool sack = false;
  std::optional<std::uint32_t> tsval;
};

namespace {

constexpr std::string_view kInputTarget = "quarn_netstack::tcp_input";
constexpr std::int64_t kInputMs = 1'000'000;
// The header room of 64 plus 65,535 bytes of data. reassembly_add refuses a fragment that ends at
// 65,536 or beyond, so its copies stay inside.
constexpr std::size_t kReassemblyBuffer = 65'599;
// Headers are stored so that they end where this room ends, which makes header and data one
// contiguous run. The longest IPv4 header has 60 bytes, the IPv6 base header 40.
constexpr std::size_t kHeaderRoom = 64;

// True for destinations that are no remote host: unspecified, loopback, link-local and multicast
// addresses, and the IPv4 broadcast address.
bool filtered_destination(const IpAddr& a) {
  const auto& b = a.bytes();
  if (a.is_v6()) {
    if (a.is_unspecified() || a.is_loopback()) return true;
    const std::uint16_t first = wire::get16(b.data());
    // The mask keeps ten bits, so first groups from 0xfe80 to 0xfebf count as link-local; 0xff00
    // and above is multicast.
    return (first & 0xffc0) == 0xfe80 || first >= 0xff00;
  }
  if (b[0] == 169 && b[1] == 254) return true;
  if (b[0] == 127) return true;
  if (b[0] >= 224 && b[0] <= 239) return true;
  const std::uint32_t v = a.v4_u32();
  return v == 0 || v == 0xffffffffu;
}

// The checksum field inside `segment` must be zero when this runs, since it is summed with the
// rest.
std::uint16_t finish_checksum(std::uint32_t pseudo, std::span<const std::uint8_t> segment) {
  const wire::Bytes runs[] = {segment};
  return static_cast<std::uint16_t>(~wire::checksum_runs(pseudo, runs));
}

// Walks the options as kind, length and value. A malformed option ends the walk, and what was read
// before it stays in the offer; unknown kinds are stepped over by their length.
Engine::SynOffer scan_syn_options(std::span<const std::uint8_t> opts) {
  Engine::SynOffer o;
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
    // A length below 2 could not cover its own kind and length bytes, and 0 would keep the walk on
    // the spot. One past the end would read outside the options.
    if (len < 2 || i + len > opts.size()) break;
    const std::uint8_t* v = opts.data() + i + 2;
    if (kind == 2) {
      if (len != 4) break;
      const std::uint16_t mss = wire::get16(v);
      if (mss == 0) break;
      // Small offers are raised to 48, so an offer of 10 becomes 48. That leaves a positive
      // segment size after the 12 bytes new_conn takes off for timestamps.
      o.peer_mss = mss < 49 ? 48 : mss;
    } else if (kind == 3) {
      if (len != 3) break;
      // 14 is the largest shift TCP allows. The cap also keeps shift plus one within the four bits
      // a cookie has for it.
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

void Engine::feed_frame(std::span<const std::uint8_t> frame) {
  // Refreshes the clock and the per-burst budgets once per 1,048,576 bytes of input instead of
  // once per frame, so a long burst does not run on one old clock reading.
  if (burst_budget_ <= 0) {
    shared_->set_now(shared_->elapsed_nanos());
    inline_budget_ = static_cast<std::int64_t>(conn::engine_inline_burst());
    clear_reset_budget();
    burst_budget_ = 1'048'576;
  }
  burst_budget_ -= static_cast<std::int64_t>(frame.size());
  process_frame(frame);
  const std::uint64_t ack_every = engine::ack_every_frames();
  // Within a long burst, ACKs go out after every so many frames instead of waiting for its end. A
  // setting of 0 turns this off; with 32, each 32nd frame drains the list and flushes.
  if (ack_every != 0 && ++ack_every_count_ >= ack_every) {
    ack_every_count_ = 0;
    drain_ack_list(now(), true);
    shared_->egress().flush();
  }
}

void Engine::process_burst_with(const std::function<std::optional<std::span<const std::uint8_t>>()>& next) {
  if (exited_) return;
  // The engine is busy while it takes the burst: what it sends now is timed.
  const std::uint32_t before = shared_->state_.exchange(kPassRunning, std::memory_order_seq_cst);
  shared_->set_now(shared_->elapsed_nanos());
  burst_budget_ = 1'048'576;
  ack_every_count_ = 0;
  while (auto f = next()) feed_frame(*f);
  flush_reader_wakes();
  // Only an engine that was idle is set back to idle. If a pass was running already, its state is
  // left to it.
  if (before == kIdle) {
    shared_->state_.store(kIdle, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A sender that queued a message while the state said running may have skipped the wake. The
    // fence orders the idle state before this look at the queue, so such a message still gets its
    // pass.
    if (shared_->queued_messages() > 0) shared_->wake_driver();
  }
}

void Engine::process_burst(std::span<const Packet> frames) { input_pass(frames); }

void Engine::process_frame(std::span<const std::uint8_t> frame) {
  if (exited_) return;
  const auto p = wire::parse_packet(frame);
  if (!p) return;
  // Stands before the fragment branch, so pieces for a filtered destination take no reassembly
  // slot.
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

// Takes whole datagrams, from process_frame or rebuilt by complete_reassembly, and sends each to
// its protocol's handler.
void Engine::process_parsed(const wire::ParsedPacket& p) {
  switch (p.protocol) {
    case wire::kProtoTcp: {
      if (!p.ports_read) return;
      const std::uint8_t flags = p.tcp_flags;
      // A connection request is handled before the flow lookup, because handle_tcp_syn decides
      // itself what becomes of an older flow with the same key.
      if ((flags & wire::kTcpSyn) && !(flags & wire::kTcpAck)) {
        // A SYN that also carries RST or FIN is no connection request.
        if (flags & (wire::kTcpRst | wire::kTcpFin)) return;
        handle_tcp_syn(p);
        return;
      }
      if (auto conn = find_flow(wire::flow_key(p))) {
        handle_segment(conn, p);
      } else if (!(flags & wire::kTcpRst)) {
        // An ACK of no flow may bring back a SYN cookie.
        if ((flags & wire::kTcpAck) && !(flags & wire::kTcpSyn) && open_from_cookie(p)) return;
        // Not reached for a segment carrying RST: answering a reset with a reset could go on
        // without end.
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
  const wire::IpHeaderView& h = p.ip;
  const std::uint8_t* b = p.packet.data();
  if (p.version == 4) {
    const std::size_t ihl = h.header_len;
    const std::size_t e = reassembly_entry(4, h.protocol, p.source.ip(), p.destination.ip(), h.ident);
    // For IPv4 the fragment at offset 0 supplies the header of the rebuilt datagram. A 20-byte
    // header goes to bytes 44 to 63 of the buffer, right before the data at 64.
    if (h.frag_offset == 0) {
      ReassemblyEntry& r = reassembly_[e];
      std::memcpy(r.buffer.data() + r.header_room - ihl, b, ihl);
      r.header_len = ihl;
      r.header_stored = true;
    }
    reassembly_add(e, h.frag_offset, h.transport(), h.more_fragments);
    return;
  }
  // The parser takes a fragment header right behind the base header only.
  if (!h.fragment_header) return;
  const std::size_t e = reassembly_entry(6, h.protocol, p.source.ip(), p.destination.ip(), h.ident);
  ReassemblyEntry& r = reassembly_[e];
  // For IPv6 whichever fragment comes first supplies the base header; complete_reassembly rewrites
  // the two fields that differ in the whole datagram.
  if (!r.header_stored) {
    std::memcpy(r.buffer.data() + r.header_room - wire::kIpv6HeaderLen, b, wire::kIpv6HeaderLen);
    r.header_len = wire::kIpv6HeaderLen;
    r.header_stored = true;
  }
  reassembly_add(e, h.frag_offset, h.transport(), h.more_fragments);
}

// Returns the slot of the datagram these five values name, or sets up a slot for it: a free one if
// there is any, otherwise the one with the earliest deadline, whose datagram is lost.
std::size_t Engine::reassembly_entry(std::uint8_t version, std::uint8_t protocol, const IpAddr& source,
                                     const IpAddr& destination, std::uint32_t ident) {
  const std::int64_t now = this->now();
  std::optional<std::size_t> free_slot;
  std::size_t oldest = 0;
  for (std::size_t i = 0; i < reassembly_.size(); ++i) {
    ReassemblyEntry& r = reassembly_[i];
    // Slots that ran out are freed as the search meets them, so an old datagram is not continued
    // by a later one that reuses its identification.
    if (r.active && r.deadline <= now) r.active = false;
    if (r.active && r.version == version && r.protocol == protocol && r.ident == ident && r.source == source &&
        r.destination == destination) {
      return i;
    }
    if (!r.active && !free_slot) free_slot = i;
    // The choice counts only when no slot is free, and then each entry compared is active.
    if (r.active && r.deadline < reassembly_[oldest].deadline) oldest = i;
  }
  const std::size_t i = free_slot ? *free_slot : oldest;
  ReassemblyEntry& r = reassembly_[i];
  // The buffer is sized on a slot's first use and kept, so later datagrams in the slot allocate
  // nothing.
  if (r.buffer.size() < kReassemblyBuffer) r.buffer.resize(kReassemblyBuffer);
  r.header_room = kHeaderRoom;
  r.active = true;
  r.version = version;
  r.protocol = protocol;
  r.ident = ident;
  r.source = source;
  r.destination = destination;
  // Three seconds from the first fragment seen. Later fragments do not extend it.
  r.deadline = now + 3'000 * kInputMs;
  // -1 means that the last fragment, which fixes the length, has not come yet.
  r.total = -1;
  r.range_count = 0;
  r.header_stored = false;
  r.header_len = 0;
  // One timer node serves the whole table. Deadlines are the current time plus a constant, so a
  // node already filed is not late for the new entry.
  if (!wheel_.filed(reassembly_node_)) wheel_.schedule(reassembly_node_, r.deadline);
  return i;
}

// Checks a fragment against what is known, copies it to its offset and keeps a sorted list of
// stored ranges that do not touch. A contradiction frees the slot, and fragments that still follow
// start a new entry.
void Engine::reassembly_add(std::size_t entry, std::size_t offset, std::span<const std::uint8_t> bytes,
                            bool more_fragments) {
  ReassemblyEntry& r = reassembly_[entry];
  if (!r.active || bytes.empty()) return;
  const std::size_t end = offset + bytes.size();
  // An end of 65,535 is the last one accepted; this bound also keeps the copy below within the
  // buffer.
  if (end >= 65'536) {
    r.active = false;
    return;
  }
  if (!more_fragments) {
    // The last fragment fixes the length. A second one with another end, or a middle fragment
    // reaching past a known end, contradicts it.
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
      // With [0, 1480) stored, the same bytes again are ignored, while [1000, 2000) or a repeat
      // with different bytes discards the datagram.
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
  // With [0, 1480) and [2960, 4440) stored, adding [1480, 2960) starts at the first range, and j
  // passes both. The merged range is [0, 4440), one entry is gone, and the count falls from 2 to
  // 1.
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
    // A range that touches no other needs a place of its own. With the list full the datagram is
    // given up.
    if (r.range_count == r.ranges.size()) {
      r.active = false;
      return;
    }
    for (std::size_t k = r.range_count; k > i; --k) r.ranges[k] = r.ranges[k - 1];
    r.ranges[i] = {static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(end)};
    ++r.range_count;
  }
  // Complete means header stored, length known and a single range from 0 to that length, so no gap
  // is left.
  if (r.header_stored && r.total >= 0 && r.range_count == 1 && r.ranges[0].first == 0 &&
      r.ranges[0].second == static_cast<std::uint32_t>(r.total)) {
    complete_reassembly(entry);
  }
}

void Engine::complete_reassembly(std::size_t entry) {
  ReassemblyEntry& r = reassembly_[entry];
  // The slot is free from here on, but its bytes stay until another datagram takes it, which
  // cannot happen before the copy below.
  r.active = false;
  const std::size_t total = static_cast<std::size_t>(r.total);
  const std::size_t size = r.header_len + total;
  // The IPv4 length field has 16 bits and counts the header: 20 bytes of header with 65,520 of
  // data make 65,540 and cannot be written.
  if (r.version == 4 && size > 65'535) return;
  PacketBuffer buf = shared_->egress().acquire(size);
  std::uint8_t* b = buf.data();
  // Header and data lie side by side in the buffer, so one copy takes both.
  std::memcpy(b, r.buffer.data() + r.header_room - r.header_len, size);
  if (r.version == 4) {
    wire::put16(b + 2, static_cast<std::uint16_t>(size));
    // Clears the more-fragments bit and the offset, and keeps the two top bits. Otherwise the
    // parser would take the whole for a fragment.
    b[6] &= 0xc0;
    b[7] = 0;
    // The checksum field must be zero while the header is summed.
    wire::put16(b + 10, 0);
    wire::put16(b + 10, wire::internet_checksum(wire::Bytes(b, r.header_len)));
  } else {
    // The base header named the fragment header as next; the rebuilt packet has none, so it names
    // the payload's protocol. The IPv6 length leaves out the base header.
    b[6] = r.protocol;
    wire::put16(b + 4, static_cast<std::uint16_t>(total));
  }
  const Packet whole = std::move(buf).freeze(size);
  const auto p = wire::parse_packet(whole.bytes());
  // `whole` owns the bytes the parsed views point into and lives until the handler returns. A
  // result that still looks fragmented is not followed.
  if (p && !p->fragment) process_parsed(*p);
}

// ---- Echo, UDP, no-flow resets ---------------------------------------------------------------------

void Engine::answer_echo(const wire::ParsedPacket& p) {
  if (p.payload.size() < 8) return;
  const auto pkt = p.packet;
  // The payload starts at the transport header: 8 bytes of it are there.
  if (p.version == 6) {
    if (p.protocol != wire::kProtoIcmpv6 || p.payload[0] != 128 || p.payload[1] != 0) return;
  } else if (p.payload[0] != 8 || p.payload[1] != 0) {
    return;
  }
  // The reply starts as a copy of the request, so identifier, sequence number and data come back
  // unchanged. Only type, addresses and checksums are rewritten.
  PacketBuffer buf = shared_->egress().acquire(pkt.size());
  std::uint8_t* b = buf.data();
  std::memcpy(b, pkt.data(), pkt.size());
  if (p.version == 6) {
    std::uint8_t* msg = b + 40;
    msg[0] = 129;
    // Exchanges the source address at bytes 8 to 23 with the destination at 24 to 39.
    std::swap_ranges(b + 8, b + 24, b + 24);
    wire::put16(msg + 2, 0);
    const wire::Bytes message(msg, pkt.size() - 40);
    // The addresses are given in the reply's direction, from the request's destination to its
    // source.
    wire::put16(msg + 2, wire::icmpv6_checksum(message, p.destination.ip(), p.source.ip()));
  } else {
    const std::size_t ihl = p.ip.header_len;
    std::uint8_t* msg = b + ihl;
    msg[0] = 0;
    std::swap_ranges(b + 12, b + 16, b + 16);
    wire::put16(msg + 2, 0);
    wire::put16(msg + 2, wire::internet_checksum(wire::Bytes(msg, pkt.size() - ihl)));
    wire::put16(b + 10, 0);
    wire::put16(b + 10, wire::internet_checksum(wire::Bytes(b, ihl)));
  }
  Packet reply = std::move(buf).freeze(pkt.size());
  // A full device queue loses the reply, which is only counted; the sender of an Echo request has
  // to expect loss.
  if (shared_->egress().write_frame(reply) == WriteOutcome::Full) {
    shared_->egress().drops().record(now(), "echo replies");
  }
}

void Engine::deliver_udp(const wire::ParsedPacket& p) {
  if (p.payload.size() < 8 || !p.ports_read) return;
  // The UDP length is capped by the bytes present: 100 declared with 60 there gives 60, and 52
  // bytes of data. A declared length below 8 gives an empty datagram.
  const std::size_t len = std::min<std::size_t>(p.payload.size(), wire::get16(p.payload.data() + 4));
  const std::size_t data = len < 8 ? 0 : len - 8;
  PacketBuffer buf = udp_->pool().acquire(data);
  if (data > 0) std::memcpy(buf.data(), p.payload.data() + 8, data);
  udp_->deliver(Datagram{std::move(buf).freeze(data), p.source, p.destination});
}

void Engine::answer_no_flow(const wire::ParsedPacket& p) {
  // Bounds the resets sent until the budget is next cleared, so a stream of stray segments cannot
  // fill the device with answers.
  if (reset_budget_ >= kNoFlowResetBudget) return;
  ++reset_budget_;
  ++resets_total_;
  const auto seg = p.payload;
  if (log::enabled(log::Level::Debug, kInputTarget)) {
    log::emit(log::Level::Debug, kInputTarget, "quarn-netstack: reset sent for a segment matching no flow",
              {log::field("source", p.source.to_string()), log::field("destination", p.destination.to_string()),
               log::field("flags", p.tcp_flags),
               log::field("payload", seg.size() >= 20 ? seg.size() - 20 : 0), log::field("total", resets_total_),
               log::field("engine", engine_thread_name())});
  }
  ++reset_ident_;
  const auto h = wire::reset_for_segment(seg);
  // Some segments get no reset. They have used up budget by now all the same.
  if (!h) return;
  const std::size_t len = wire::bare_tcp_packet_len(p.version);
  PacketBuffer buf = shared_->egress().acquire(len);
  // The addresses are swapped, so the reset appears to come from where the segment was sent.
  wire::encode_bare_tcp_packet(wire::MutBytes(buf.data(), len), p.destination.ip(), p.source.ip(), *h, reset_ident_);
  Packet frame = std::move(buf).freeze(len);
  if (shared_->egress().write_frame(frame) == WriteOutcome::Full) shared_->egress().drops().record(now(), "resets");
}

// ---- flow segments -----------------------------------------------------------------------------------

ControlOutcome Engine::send_flow_segment(Conn& c, std::uint8_t flags, std::uint64_t send_offset) {
  SegmentPlan plan;
  plan.offset = send_offset;
  plan.flags = flags;
  return shared_->egress().write_control(c.build_frame(plan), now(), "control frames");
}

// Sends the stored SYN-ACK byte for byte, so a repeat carries the same sequence number and options
// as the first. Dropped differs from Failed: callers give the flow up only on Failed.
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

// ---- passive open ------------------------------------------------------------------------------
//
// A connection request gets a record and a stored SYN-ACK while fewer than
// half_open_limit() flows are in their handshake and the table has room
// (a flow that is closed already may go for it). Beyond that it gets a SYN
// cookie: a SYN-ACK whose sequence number encodes what the flow needs, so
// that a flood of SYNs from addresses that never answer costs one frame
// each and no state, and evicts nothing. The ACK that brings a valid cookie
// back proves its sender's address; it opens the flow, and when the table
// is full the oldest half-open flow makes room for it. A flow that completed
// its handshake is never evicted: with the table full of those, requests
// are dropped (the client's retries find room once flows have closed).

namespace {

// The MSS values a cookie can carry: a peer's MSS is rounded down to one.
constexpr std::array<std::uint16_t, 8> kCookieMss = {48, 536, 1220, 1300, 1380, 1440, 1460, 8960};

// Gives the index of the largest entry not above `mss`: 1400 becomes class 4, which is 1380. Eight
// entries fit the three low bits of the cookie. The table must stay ascending.
std::uint8_t cookie_mss_class(std::uint16_t mss) {
  std::uint8_t c = 0;
  for (std::uint8_t i = 0; i < kCookieMss.size(); ++i) {
    if (kCookieMss[i] <= mss) c = i;
  }
  return c;
}

// The options a cookie keeps, in the low five bits of its SYN-ACK's TSval
// (only a peer using timestamps echoes them): SACK permitted, and the
// window-scale shift plus one (0: no window scaling).
constexpr std::uint32_t kCookieTsBits = 0x1f;
// Lies outside the five bits sent in the TSval and only enters the cookie computation. It sets a
// SYN with timestamps but no other options apart from one without timestamps, which gives 0.
constexpr std::uint8_t kCookieTsFlag = 0x20;

// SACK with a shift of 7 gives 0x10 | 8 = 0x18; open_from_cookie takes the 8 back to 7.
std::uint8_t cookie_ts_bits(const Engine::SynOffer& o) {
  return static_cast<std::uint8_t>((o.sack ? 0x10 : 0) | (o.wscale ? *o.wscale + 1 : 0));
}

// The MTU less IP and TCP headers: 1500 gives 1460 for IPv4 and 1440 for IPv6. Tiny MTUs give 48.
std::uint16_t local_mss_for(std::uint16_t mtu, std::uint8_t version) {
  const int local = static_cast<int>(mtu) - (version == 4 ? 40 : 60);
  return static_cast<std::uint16_t>(std::max(local, 48));
}

struct ReceiveWindow {
  std::uint8_t rcv_wscale = 0;
  std::uint64_t rcv_wnd_max = 0;
  std::uint64_t rcv_wnd = 0;
};

// Used for both the stored SYN-ACK and the cookie, and again when a cookie comes back, so the
// window shift is the one that was advertised.
ReceiveWindow receive_window(const Engine::SynOffer& offer) {
  ReceiveWindow w;
  if (offer.wscale) w.rcv_wscale = 7;
  const std::uint64_t base = config::receive_capacity_base().value_or(config::kReceiveCapacityBaseDefault);
  const std::uint64_t limit = config::receive_capacity_limit().value_or(config::kReceiveCapacityLimitDefault);
  // With a shift of 7 the field could express 65,535 * 128 = 8,388,480 bytes, so 4,194,304 or the
  // configured limit decides. Without scaling 65,535 is the ceiling.
  w.rcv_wnd_max = std::min({limit, std::uint64_t(65'535) << w.rcv_wscale, std::uint64_t(4'194'304)});
  // The window starts at the base capacity; moderate_receive_capacity may raise it up to
  // rcv_wnd_max.
  w.rcv_wnd = std::min(w.rcv_wnd_max, base);
  return w;
}

}  // namespace

// Makes room in the table by taking out one flow that is closed already. Returns false if it meets
// none.
bool Engine::remove_closed_flow() {
  std::size_t examined = 0;
  std::shared_ptr<Conn> victim;
  for (auto& [key, conn] : flows_) {
    // Looks at no more than 64 entries, so a request arriving at a full table has a bounded cost.
    // A closed flow further on is not found.
    if (examined++ >= 64) break;
    if (conn->phase.load(std::memory_order_acquire) >= kPhaseReleased) {
      victim = conn;
      break;
    }
  }
  if (!victim) return false;
  std::lock_guard g(victim->lock);
  // Read again under the lock, since the phase may have moved on. A dying flow only lingers, so
  // its timer and key go; a released one still needs the full detach.
  if (victim->phase.load(std::memory_order_acquire) >= kPhaseDying) {
    victim->linger_deadline = 0;
    if (victim->has_node && wheel_.filed(victim->node)) wheel_.unlink(victim->node);
    remove_flow_key(victim);
  } else {
    detach_conn(victim, static_cast<std::uint8_t>(ConnError::Closed), 0);
  }
  return true;
}

bool Engine::evict_oldest_half_open() {
  Conn* oldest = half_open_.oldest();
  if (oldest == nullptr) return false;
  // Declared before the guard, so the record outlives its own lock being released.
  const std::shared_ptr<Conn> victim = oldest->shared_from_this();
  std::lock_guard g(victim->lock);
  detach_conn(victim, static_cast<std::uint8_t>(ConnError::Closed), 0);
  return true;
}

// Only the lengths of the options matter here, so the MSS of 1 and the zero timestamps are
// fillers. The set of options must match encode_syn_ack, which writes into a buffer of this size.
std::size_t Engine::syn_ack_size(std::uint8_t version, const SynOffer& offer) const {
  wire::TcpOptions o;
  o.mss = 1;
  if (offer.wscale) o.window_scale = 7;
  o.sack_permitted = offer.sack;
  if (offer.tsval) o.timestamp = std::make_pair(0u, 0u);
  return (version == 4 ? wire::kIpv4HeaderLen : wire::kIpv6HeaderLen) + 20 + wire::tcp_options_len(o);
}

void Engine::encode_syn_ack(std::uint8_t* out, const wire::ParsedPacket& p, std::uint32_t iss, std::uint32_t irs,
                            std::uint8_t rcv_wscale, std::uint64_t rcv_wnd, const SynOffer& offer,
                            std::optional<std::pair<std::uint32_t, std::uint32_t>> ts, std::uint16_t ident) const {
  wire::TcpOptions o;
  o.mss = local_mss_for(shared_->mtu(), p.version);
  if (offer.wscale) o.window_scale = rcv_wscale;
  o.sack_permitted = offer.sack;
  if (ts) o.timestamp = *ts;
  const std::size_t net = p.version == 4 ? wire::kIpv4HeaderLen : wire::kIpv6HeaderLen;
  const std::size_t opt_len = wire::tcp_options_len(o);
  const std::size_t tcp_len = 20 + opt_len;
  // Clears the checksum field too, which has to be zero for the sum at the end.
  std::memset(out, 0, net + tcp_len);
  const std::uint32_t pseudo = wire::encode_network_header(wire::MutBytes(out, net), p.version, p.destination.ip(),
                                                           p.source.ip(), static_cast<std::uint16_t>(tcp_len), ident,
                                                           wire::kProtoTcp);
  wire::TcpHeaderFields h;
  h.source_port = p.destination.port();
  h.destination_port = p.source.port();
  h.sequence = iss;
  // The peer's SYN takes one sequence number, so the first byte expected is irs + 1.
  h.acknowledgement = irs + 1;
  h.header_length = static_cast<std::uint8_t>(tcp_len);
  h.flags = wire::kTcpSyn | wire::kTcpAck;
  // The window field of a SYN segment is not scaled, so larger windows are cut to 65,535 here.
  h.window = static_cast<std::uint16_t>(std::min<std::uint64_t>(rcv_wnd, 65'535));
  wire::encode_tcp_header(wire::MutBytes(out + net, 20), h);
  wire::write_tcp_options(wire::MutBytes(out + net + 20, opt_len), o);
  wire::put16(out + net + 16, finish_checksum(pseudo, wire::Bytes(out + net, tcp_len)));
}

// Builds the record from the request or the returned cookie, but neither enters it in the table
// nor starts a timer; insert_flow and the callers do that.
std::shared_ptr<Conn> Engine::new_conn(const wire::ParsedPacket& p, std::uint32_t irs, std::uint32_t iss,
                                       const SynOffer& offer, std::uint16_t syn_window, std::int64_t now) {
  auto conn = std::make_shared<Conn>();
  Conn& c = *conn;
  c.source = p.source;
  c.destination = p.destination;
  c.key = wire::flow_key(p);
  c.ip_version = p.version;
  c.irs = irs;
  c.iss = iss;
  c.peer_mss = offer.peer_mss;
  c.sack_permitted = offer.sack;
  c.timestamps = offer.tsval.has_value();
  const std::uint16_t local_mss = local_mss_for(shared_->mtu(), p.version);
  // The smaller MSS of both sides, less 12 bytes when each segment carries timestamps: 1460 on
  // both sides gives 1448.
  const int mss = std::min<int>(local_mss, offer.peer_mss) - (c.timestamps ? 12 : 0);
  c.mss = static_cast<std::uint16_t>(std::max(mss, 1));
  if (offer.wscale) c.snd_wscale = *offer.wscale;
  const ReceiveWindow w = receive_window(offer);
  c.rcv_wscale = w.rcv_wscale;
  c.rcv_wnd_max = w.rcv_wnd_max;
  c.rcv_wnd = w.rcv_wnd;
  // Stream positions are offsets from the initial sequence number. The SYN has offset 0 and the
  // first data byte 1, hence the extra 1 in this edge and those below.
  c.rcv_adv = 1 + c.rcv_wnd;
  // Half the window or one segment, whichever is less, so a small window still gets reopened.
  c.window_update_threshold.store(std::min<std::uint64_t>(c.rcv_wnd / 2, c.mss));
  c.receive_capacity.store(c.rcv_wnd);
  c.window_edge.store(c.rcv_wnd + 1);
  c.advertised_edge.store(c.rcv_wnd + 1);
  // Starts with ten segments: 14,480 bytes at an MSS of 1448.
  c.cwnd = 10u * c.mss;
  // The send limit starts at the smaller of the peer's window and the congestion window, plus 1
  // for the SYN at offset 0.
  c.send_permit.store(std::min<std::uint64_t>(syn_window, c.cwnd) + 1);
  c.snd_wnd = syn_window;
  c.last_raw_window = syn_window;
  c.ts_recent.store(offer.tsval.value_or(0));
  c.opened_at.store(now);
  c.created_at = now;
  c.last_activity = now;
  c.shared = shared_;
  c.tx_store = std::make_shared<TransmitStore>(shared_->slab_pool());
  c.rx_chain = std::make_unique<SlabChain>(shared_->slab_pool());
  c.ring = std::make_unique<DescriptorRing>(shared_->descriptor_pool());
  c.segment_size = std::max<std::uint32_t>(c.mss, 1);
  c.transmit_capacity = config::transmit_capacity_limit().value_or(config::kTransmitCapacityLimitDefault);
  c.cwnd_shared.store(c.cwnd);
  return conn;
}

void Engine::insert_flow(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  // Table entry and timer node are recorded on the flow itself, because removal has to undo both.
  c.in_table = true;
  c.node = wheel_.add_node(TimerOwner::Connection, conn);
  c.has_node = true;
  flows_[c.key] = conn;
  if (log::enabled(log::Level::Debug, kInputTarget)) {
    log::emit(log::Level::Debug, kInputTarget, "quarn-netstack: flow accepted",
              {log::field("source", c.source.to_string()), log::field("destination", c.destination.to_string()),
               log::field("engine", engine_thread_name())});
  }
}

void Engine::send_syn_cookie(const wire::ParsedPacket& p, std::uint32_t irs, const SynOffer& offer) {
  const std::int64_t now = this->now();
  const std::uint8_t mss_class = cookie_mss_class(offer.peer_mss);
  // Without timestamps nothing brings options back: the SYN-ACK offers
  // none, and the flow goes without window scaling and SACK.
  SynOffer kept;
  kept.peer_mss = offer.peer_mss;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ts;
  std::uint8_t options = 0;
  if (offer.tsval) {
    // With timestamps the peer's echo returns the option bits, so the SYN-ACK may offer what the
    // peer asked for.
    kept = offer;
    const std::uint8_t bits = cookie_ts_bits(offer);
    options = kCookieTsFlag | bits;
    // The flow's later TSvals never fall below this one.
    const auto clock = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now) >> 20);
    // The option bits replace the clock's low five. If that puts the value ahead of the clock, 32
    // comes off: clock 100 with bits 24 gives 120, then 88.
    std::uint32_t tsval = (clock & ~kCookieTsBits) | bits;
    if (static_cast<std::int32_t>(tsval - clock) > 0) tsval -= kCookieTsBits + 1;
    ts = std::make_pair(tsval, *offer.tsval);
  }
  const std::uint64_t slot = static_cast<std::uint64_t>(now) / kSynCookieSlotNanos;
  // Flow, client sequence number, time slot, MSS class and options all enter the number, so the
  // returning ACK proves each of them without a stored record.
  const std::uint32_t iss = syn_cookie(wire::flow_key(p), irs, slot, mss_class, options);
  const ReceiveWindow w = receive_window(kept);
  const std::size_t size = syn_ack_size(p.version, kept);
  PacketBuffer buf = shared_->egress().acquire(size);
  encode_syn_ack(buf.data(), p, iss, irs, w.rcv_wscale, w.rcv_wnd, kept, ts, ++cookie_ident_);
  shared_->egress().write_control(std::move(buf).freeze(size), now, "control frames");
  // Lets open_from_cookie turn stray ACKs away without computing anything when no cookie can be
  // outstanding.
  last_cookie_at_ = now;
  std::uint64_t since_line = 0;
  std::uint64_t total = 0;
  if (syn_cookies_.count(now, since_line, total)) {
    log::emit(log::Level::Warn, kInputTarget,
              "quarn-netstack: half-open flows at their bound; answering connection requests with SYN cookies",
              {log::field("cookies", since_line), log::field("total", total),
               log::field("half_open", half_open_.size()), log::field("bound", half_open_limit()),
               log::field("flows", flows_.size()), log::field("capacity", flow_capacity_)});
  }
}

// Returns false when the ACK brings no valid cookie, and the caller answers it like any segment of
// no flow. True means it was dealt with, which includes being dropped.
bool Engine::open_from_cookie(const wire::ParsedPacket& p) {
  const std::int64_t now = this->now();
  if (!last_cookie_at_ || now - *last_cookie_at_ > 2 * kSynCookieSlotNanos) return false;
  const auto seg = wire::read_tcp_segment(p.payload);
  if (!seg) return false;
  // The ACK that ends a handshake starts at irs + 1 and acknowledges iss + 1, so both initial
  // numbers can be read back from it.
  const std::uint32_t irs = seg->header.sequence - 1;
  const std::uint32_t iss = seg->header.acknowledgement - 1;
  const auto& ts = seg->options.timestamp;
  // Rebuilt from the echoed timestamp as send_syn_cookie formed them. If the echo is missing or
  // has other option bits, the computed cookie does not match.
  const std::uint8_t options =
      ts ? static_cast<std::uint8_t>(kCookieTsFlag | (ts->second & kCookieTsBits)) : std::uint8_t{0};
  const auto mss_class = static_cast<std::uint8_t>(iss & 7);
  const std::uint64_t current = static_cast<std::uint64_t>(now) / kSynCookieSlotNanos;
  const FlowKey key = wire::flow_key(p);
  bool valid = false;
  for (const std::uint64_t slot : {current, current - 1}) {
    // Bits 3 to 7 of the cookie hold the low five of its slot, which rules a slot out before the
    // costly computation. `slot > current` catches slot 0, where current - 1 wraps to the largest
    // value.
    if (slot > current || (slot & 31) != ((iss >> 3) & 31)) continue;
    if (syn_cookie(key, irs, slot, mss_class, options) == iss) {
      valid = true;
      break;
    }
  }
  if (!valid) return false;
  // The order matters: a closed flow goes first, a half-open one only if none is found. With
  // neither, the ACK is dropped without a reset, so the client's retry can still succeed.
  if (flows_.size() >= flow_capacity_ && !remove_closed_flow() && !evict_oldest_half_open()) {
    full_table_drops_.record(now, "connection requests (flow table full of established flows)");
    return true;
  }
  SynOffer offer;
  offer.peer_mss = kCookieMss[mss_class];
  if (ts) {
    offer.tsval = ts->first;
    offer.sack = (options & 0x10) != 0;
    // 0 means the peer offered no scaling; other values are the shift plus one.
    if (const std::uint8_t shift = options & 0x0f; shift != 0) offer.wscale = static_cast<std::uint8_t>(shift - 1);
  }
  auto conn = new_conn(p, irs, iss, offer, seg->header.window, now);
  insert_flow(conn);
  std::uint32_t expected = kPhaseCreated;
  conn->phase.compare_exchange_strong(expected, kPhaseHandshake);
  // The ACK runs through the normal path, which completes the handshake, queues the flow for
  // acceptance and delivers data the ACK may carry.
  handle_segment(conn, p);
  // The ACK acknowledged exactly the cookie, so the handshake completed;
  // a record left half-open here would never be timed out.
  if (conn->tcp_state == kSynReceived) {
    std::lock_guard g(conn->lock);
    detach_conn(conn, static_cast<std::uint8_t>(ConnError::Closed), 0);
  }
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
    // The same initial number means a repeated SYN. In the handshake it gets the stored SYN-ACK
    // again; for a flow that answers late segments with resets it gets a reset; otherwise it is
    // ignored.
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
    // A new SYN on a flow that only lingers frees the key at once, and a fresh flow is opened
    // below.
    if (phase >= kPhaseDying) {
      old->linger_deadline = 0;
      if (old->has_node && wheel_.filed(old->node)) wheel_.unlink(old->node);
      remove_flow_key(old);
    } else if (old->tcp_state != kSynReceived) {
      // An established flow is not given up for a SYN. The ACK shows the peer the current numbers,
      // and a peer that really restarted answers it with a reset, after which its next SYN finds
      // the key free.
      old->ack_pending = true;
      queue_ack(old);
      return;
    } else {
      // A half-open flow whose client now uses another initial number is replaced by the new
      // request.
      detach_conn(old, static_cast<std::uint8_t>(ConnError::Replaced), 0);
    }
  }
  const std::size_t doff = std::size_t(seg[12] >> 4) * 4;
  // Keeps the option bytes passed to the scan within the segment.
  if (doff < 20 || doff > seg.size()) return;
  const SynOffer offer = scan_syn_options(seg.subspan(20, doff - 20));
  const std::int64_t now = this->now();
  // With the table full, a closed flow is removed here, before it is decided whether the request
  // gets a record or a cookie.
  const bool room = flows_.size() < flow_capacity_ || remove_closed_flow();
  if (!room || half_open_.size() >= half_open_limit()) {
    // A cookie only when its ACK can be given a place.
    if (room || half_open_.size() > 0) {
      send_syn_cookie(p, seq, offer);
    } else {
      full_table_drops_.record(now, "connection requests (flow table full of established flows)");
    }
    return;
  }

  auto conn = new_conn(p, seq, initial_sequence(key, shared_->epoch(), now), offer, wire::get16(seg.data() + 14), now);
  Conn& c = *conn;
  // The SYN-ACK, kept for retransmission.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ts;
  // The timestamp clock counts units of 2^20 ns, a little over a millisecond. send_syn_cookie and
  // the echo's RTT sample use the same unit.
  if (offer.tsval) ts = std::make_pair(static_cast<std::uint32_t>(static_cast<std::uint64_t>(now) >> 20), *offer.tsval);
  c.syn_ack.resize(syn_ack_size(p.version, offer));
  encode_syn_ack(c.syn_ack.data(), p, c.iss, c.irs, c.rcv_wscale, c.rcv_wnd, offer, ts,
                 static_cast<std::uint16_t>(c.ip_id.fetch_add(1) + 1));
  insert_flow(conn);
  // Only flows opened here join this list; it is what the half-open limit counts and what eviction
  // takes from.
  half_open_.push_back(c);
  std::uint32_t expected = kPhaseCreated;
  if (!c.phase.compare_exchange_strong(expected, kPhaseHandshake)) return;
  std::lock_guard g(c.lock);
  // A dropped SYN-ACK leaves the flow standing, since the handshake timer is armed below; only a
  // failed device ends it.
  if (write_syn_ack(c) == SynAckWrite::Failed) {
    detach_conn(conn, static_cast<std::uint8_t>(ConnError::WriteTun), 0);
    return;
  }
  c.syn_ack_retransmits = 0;
  c.handshake_deadline = now + 500 * kInputMs;
  rearm_timer(c);
}

// ---- segments of known flows ---------------------------------------------------------------------

namespace {

// A wire sequence number as an offset from `ref` (the offset whose absolute
// form is `base + ref`): the signed 32-bit distance, in 64 bits.
std::int64_t to_offset(std::uint32_t wire_seq, std::uint32_t base, std::uint64_t ref) {
  // The unsigned subtraction wraps and the signed view gives the distance. With base 0xfffffff0
  // and ref 100 the expected number is 84, so a wire value of 94 gives 110. This holds for
  // distances below 2^31.
  const auto diff = static_cast<std::int32_t>(wire_seq - (base + static_cast<std::uint32_t>(ref)));
  return static_cast<std::int64_t>(ref) + diff;
}

}  // namespace

// Runs one segment through the receive checks in order: reset, duplicate report, timestamp,
// window, SYN, then the ACK and last the data. The connection lock is held throughout, and the
// steps called from here rely on it.
void Engine::handle_segment(const std::shared_ptr<Conn>& conn, const wire::ParsedPacket& p) {
  const auto seg = wire::read_tcp_segment(p.payload);
  if (!seg) return;
  std::lock_guard g(conn->lock);
  Conn& c = *conn;
  const std::uint32_t phase = c.phase.load(std::memory_order_acquire);
  // A flow that is closed to its application has no stream state to update; it only answers as its
  // linger mode says.
  if (phase >= kPhaseReleased) {
    late_segment(conn, *seg);
    return;
  }
  const std::int64_t now = this->now();
  c.last_activity = now;
  const std::uint8_t flags = seg->header.flags;
  const std::uint64_t plen = seg->payload.size();
  const std::int64_t off = to_offset(seg->header.sequence, c.irs, c.rcv_nxt);
  const auto rcv_nxt = static_cast<std::int64_t>(c.rcv_nxt);
  const auto rcv_adv = static_cast<std::int64_t>(c.rcv_adv);

  if (flags & wire::kTcpRst) {
    // Only a reset at exactly the next expected sequence number ends the
    // flow; one elsewhere in the window draws a challenge ACK (RFC 5961).
    if (off == rcv_nxt) {
      detach_conn(conn, static_cast<std::uint8_t>(ConnError::Reset), 0);
    } else if (c.tcp_state != kSynReceived && rcv_nxt <= off && off <= rcv_adv && rcv_adv != rcv_nxt) {
      mark_ack(conn);
    }
    return;
  }
  if (plen > 0 && !(flags & wire::kTcpSyn) && off >= 0) {
    const auto end = off + static_cast<std::int64_t>(plen);
    // Remembers bytes that arrived twice, for the duplicate-SACK report: wholly old ones, the old
    // part of a segment, or ones held out of order. With rcv_nxt at 5,000, a segment from 4,000 to
    // 6,000 reports 4,000 to 5,000. This precedes the checks below because they return early for
    // old data.
    if (end <= rcv_nxt) {
      c.dsack = std::make_pair(static_cast<std::uint64_t>(off), static_cast<std::uint64_t>(end));
    } else if (off < rcv_nxt) {
      c.dsack = std::make_pair(static_cast<std::uint64_t>(off), c.rcv_nxt);
    } else if (c.ooo && c.ooo->covers(static_cast<std::uint64_t>(off), static_cast<std::uint64_t>(end))) {
      c.dsack = std::make_pair(static_cast<std::uint64_t>(off), static_cast<std::uint64_t>(end));
    }
  }
  const auto& ts = seg->options.timestamp;
  if (c.timestamps && ts) {
    // The signed difference orders timestamps correctly across a wrap of the 32-bit clock.
    if (static_cast<std::int32_t>(ts->first - c.ts_recent.load(std::memory_order_relaxed)) < 0) {
      mark_ack(conn);  // PAWS: an old duplicate
      return;
    }
  }
  // SYN and FIN each take one sequence number, so a bare FIN counts as length 1 in the window
  // test.
  const std::int64_t seg_len = static_cast<std::int64_t>(plen) + ((flags & wire::kTcpSyn) ? 1 : 0) +
                               ((flags & wire::kTcpFin) ? 1 : 0);
  bool acceptable;
  if (seg_len == 0) {
    // An empty segment may lie anywhere from rcv_nxt to the window edge, or exactly at rcv_nxt
    // when the window is closed. One with length needs an open window and must overlap it.
    acceptable = (rcv_adv == rcv_nxt && off == rcv_nxt) || (rcv_adv != rcv_nxt && rcv_nxt <= off && off <= rcv_adv);
  } else {
    acceptable = !(rcv_adv == rcv_nxt || off >= rcv_adv || off + seg_len <= rcv_nxt);
  }
  if (!acceptable) {
    mark_ack(conn);
    return;
  }
  // The echoed timestamp advances only with a segment that starts at or before the last ACK sent.
  // One beyond a gap would make the peer's RTT sample too short.
  if (c.timestamps && ts && ts->first != c.ts_recent.load(std::memory_order_relaxed) &&
      off <= static_cast<std::int64_t>(c.last_ack_sent)) {
    c.ts_recent.store(ts->first, std::memory_order_relaxed);
  }
  std::int64_t data_off = off;
  // Plain SYNs went to handle_tcp_syn, so one seen here carries ACK too. Without data or FIN it
  // only draws an ACK.
  if (flags & wire::kTcpSyn) {
    if (plen == 0 && !(flags & wire::kTcpFin)) {
      mark_ack(conn);
      return;
    }
    // The SYN occupies the segment's first number, so its data begins one later.
    ++data_off;
  }
  if (!(flags & wire::kTcpAck)) return;
  // The ACK goes first: it may complete the handshake or end the flow, and then the data must not
  // be delivered.
  if (!process_ack(conn, *seg, off)) return;
  // Processing the ACK can take the flow out of service and still report success.
  if (c.phase.load(std::memory_order_acquire) >= kPhaseReleased) return;
  if (plen > 0 || (flags & wire::kTcpFin)) {
    // Bytes placed before offset 0 (the segment starts before the peer's
    // first data byte) are no data: they go, and the rest keeps its offsets.
    auto payload = seg->payload;
    if (data_off < 0) {
      payload = payload.subspan(std::min<std::size_t>(payload.size(), static_cast<std::size_t>(-data_off)));
      data_off = 0;
    }
    deliver_segment(conn, static_cast<std::uint64_t>(data_off), payload, (flags & wire::kTcpFin) != 0);
  }
  // Acknowledged data and a wider send window may have let the stream drain, so a waiting FIN is
  // looked at after each accepted segment.
  maybe_send_fin(conn);
  if (c.splice) splice_after_input(conn);
}

// Moves the flow from half-open to established and offers it to the application once. Returns
// false if the accept queue is closed, and the flow is then reset and detached.
bool Engine::complete_handshake(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  c.tcp_state = kEstablished;
  half_open_.remove(c);
  c.handshake_deadline = 0;
  c.established.store(true, std::memory_order_release);
  std::uint32_t expected = kPhaseHandshake;
  // The phase changes before the flow is pushed, so whoever takes it from the queue finds it ready
  // to use. If the phase has moved on already, the exchange leaves it alone.
  c.phase.compare_exchange_strong(expected, kPhaseAccepted);
  rearm_timer(c);
  if (c.accepted) return true;
  c.accepted = true;
  if (accept_->closed()) {
    send_reset(c);
    detach_conn(conn, static_cast<std::uint8_t>(ConnError::StackClosed), 2);
    return false;
  }
  accept_->push(conn);
  return true;
}

void Engine::late_segment(const std::shared_ptr<Conn>& conn, const wire::TcpSegment& seg) {
  Conn& c = *conn;
  // A reset ends the lingering: a dying flow loses timer and key at once, a released one is
  // detached.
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
    // A repeated FIN shows that the peer has not seen the ACK of its first one, so it is sent
    // again.
    if (seg.header.flags & wire::kTcpFin) send_ack(c);
  } else if (c.linger_mode == 2) {
    send_reset(c);
  }
}

// ---- the receive path ------------------------------------------------------------------------------

void Engine::mark_ack(const std::shared_ptr<Conn>& conn) {
  // Asks for an ACK without waiting for ack_threshold. queue_ack alone only puts the flow on the
  // list to be looked at.
  conn->ack_pending = true;
  queue_ack(conn);
}

void Engine::queue_ack(const std::shared_ptr<Conn>& conn) {
  // Keeps a flow on the list once, however many of its segments arrive before the list is drained.
  if (conn->ack_queued) return;
  conn->ack_queued = true;
  ack_list_.push_back(conn);
}

void Engine::wake_reader(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  if (c.splice) {
    // Nobody reads a spliced flow: its upload writes the bytes through.
    queue_splice_dirty(conn);
    return;
  }
  // In this mode wakes are collected and given by flush_reader_wakes after the burst, so a reader
  // wakes once for many segments.
  if (conn::engine_burst_reader_wake()) {
    if (!c.reader_wake_queued) {
      c.reader_wake_queued = true;
      reader_wakes_.push_back(conn);
    }
    return;
  }
  // Callers store `available` before this load, and poll_read raises the flag before it looks
  // again. Either this sees the flag or the reader sees the bytes, so no wake is lost.
  if (c.reader_parked.load(std::memory_order_seq_cst)) c.reader_waker.wake();
}

void Engine::flush_reader_wakes() {
  if (reader_wakes_.empty()) return;
  std::vector<std::shared_ptr<Conn>> list;
  // The list is taken out first, so entries added from here on go into a fresh list and do not
  // disturb the loop.
  list.swap(reader_wakes_);
  for (auto& conn : list) {
    {
      std::lock_guard g(conn->lock);
      // Cleared before the wake, so data arriving afterwards can queue another one.
      conn->reader_wake_queued = false;
    }
    if (conn->reader_parked.load(std::memory_order_seq_cst)) conn->reader_waker.wake();
  }
  list.clear();
  // Hands the emptied vector back, so its memory serves the next burst.
  if (reader_wakes_.capacity() < list.capacity()) reader_wakes_.swap(list);
}

void Engine::note_receiving(Conn& c) {
  // Counts a flow once per period, at its first fresh bytes; window_share divides by this count.
  if (c.rx_period == rx_period_) return;
  c.rx_period = rx_period_;
  ++receiving_now_;
}

std::uint64_t Engine::window_share(const Conn& c) const {
  // The running period's count is still growing, so the last period's count is used while it is
  // larger. This stops shares from jumping up at each period's start.
  const std::uint64_t flows = std::max<std::uint64_t>(1, std::max(receiving_now_, receiving_last_));
  const std::uint64_t frames = receive_budget_frames();
  // A budget of 1,000 frames at an MSS of 1,000 shared by 4 flows gives each 250,000 bytes. With
  // many flows the minimum number of segments holds instead.
  return std::max<std::uint64_t>(frames * c.mss / flows, std::uint64_t(kMinShareSegments) * c.mss);
}

void Engine::update_right_edge(Conn& c) {
  // Once the reader is closed nothing is consumed any more, so the window follows what has arrived
  // and the peer can finish sending.
  const std::uint64_t base = c.reader_closed ? c.rcv_nxt : c.consumed.load(std::memory_order_seq_cst);
  // Whatever the receive capacity, the window opens no further beyond
  // rcv_nxt than the flow's part of the receive budget: the device queue
  // holds what senders put in flight, and drops past its length.
  const std::uint64_t candidate = std::min(base + c.rcv_wnd, c.rcv_nxt + window_share(c));
  // The right edge never moves back: the peer may already have sent up to an edge it was told.
  if (candidate <= c.rcv_adv) return;
  // The window opens in steps worth announcing, at least the update threshold, unless the reader
  // has caught up with all data. Tiny openings would make the peer send tiny segments.
  if (base >= c.rcv_nxt ||
      candidate - c.advertised_edge.load(std::memory_order_seq_cst) >=
          c.window_update_threshold.load(std::memory_order_relaxed)) {
    c.rcv_adv = candidate;
    // Copies the edge into an atomic, for readers that do not hold the connection lock.
    c.window_edge.store(candidate, std::memory_order_seq_cst);
  }
}

// How many unacknowledged bytes make an ACK due. Normally that is two segments, or half the window
// if it is smaller.
std::uint64_t Engine::ack_threshold(const Conn& c) const {
  const std::uint64_t w = std::min(c.rcv_wnd, window_share(c));
  const std::uint64_t base = std::min<std::uint64_t>(w / 2, 2ull * c.mss);
  if (!shared_->ack_coalescing.load(std::memory_order_relaxed)) return base;
  // Coalescing raises it to a quarter of the window, at most 262,144 bytes. At an MSS of 1448 and
  // a window of 1,048,576 it goes from 2,896 to 262,144. Half the window stays the upper bound, so
  // the peer does not stall waiting for an ACK.
  return std::min(w / 2, std::max(base, std::min<std::uint64_t>(w / 4, 262'144)));
}

void Engine::deliver_segment(const std::shared_ptr<Conn>& conn, std::uint64_t offset,
                             std::span<const std::uint8_t> payload, bool fin) {
  Conn& c = *conn;
  // Gives back slabs the reader is done with before room for new bytes is reserved.
  c.release_rx_below_consumed();
  const std::uint64_t end = offset + payload.size();
  // Cuts the segment to what is new and inside the window. With rcv_nxt at 5,000 and the edge at
  // 9,000, bytes 4,000 to 6,000 leave 5,000 to 6,000.
  const std::uint64_t start = std::max(offset, c.rcv_nxt);
  const std::uint64_t stop = std::min(end, c.rcv_adv);
  const bool fresh = stop > start;
  if (fresh) note_receiving(c);
  if (offset <= c.rcv_nxt && fresh) {
    const std::uint64_t n = stop - start;
    if (c.reader_closed) {
      // With the reader closed the bytes count as received but are not stored, so the peer is
      // acknowledged and not stalled.
      c.rcv_nxt = stop;
      c.received.store(stop, std::memory_order_seq_cst);
    } else if (SpliceState* st = c.splice.get()) {
      const auto data = payload.subspan(static_cast<std::size_t>(start - offset), static_cast<std::size_t>(n));
      // Bytes are borrowed only if the frames outlive the burst, nothing is held out of order and
      // the splice has its socket. Otherwise they are copied, since the frame memory would not
      // last or the bytes lie among others in the chain.
      if (frames_outlive_burst_ && !(c.ooo && c.ooo->count > 0) && st->socket) {
        // Zero copy: the upload takes the bytes out of the device frame.
        st->borrowed.emplace_back(start, data);
        st->borrowed_total += n;
      } else {
        c.rx_chain->reserve(start, n);
        c.rx_chain->write_at(start, data);
      }
      c.rcv_nxt = stop;
      c.received.store(stop, std::memory_order_seq_cst);
      c.available.store(stop, std::memory_order_seq_cst);
      queue_splice_dirty(conn);
    } else {
      c.rx_chain->reserve(start, n);
      c.rx_chain->write_at(start, payload.subspan(static_cast<std::size_t>(start - offset), static_cast<std::size_t>(n)));
      c.rcv_nxt = stop;
      c.received.store(stop, std::memory_order_seq_cst);
      // Published after the copy, because the reader takes everything below `available` without a
      // lock.
      c.available.store(stop, std::memory_order_seq_cst);
      wake_reader(conn);
    }
    update_right_edge(c);
    // The FIN counts only if all bytes before it were accepted. When the window cut the segment's
    // tail, end lies beyond rcv_nxt and the peer has to send the FIN again.
    if (fin && end == c.rcv_nxt) {
      accept_fin(conn);
      return;
    }
    if (c.ooo && c.ooo->count > 0 && c.ooo->ranges[0].start <= c.rcv_nxt) {
      bool fin_merged = false;
      // Takes over held ranges the new bytes have reached. Their data lies in the chain already,
      // so only the offsets move: with rcv_nxt at 3,000, a held range from 3,000 to 5,000 brings
      // it to 5,000.
      while (c.ooo->count > 0 && c.ooo->ranges[0].start <= c.rcv_nxt) {
        const RangeSet::Range r = c.ooo->ranges[0];
        if (r.end > c.rcv_nxt) {
          c.rcv_nxt = r.end;
          c.received.store(r.end, std::memory_order_seq_cst);
          if (!c.reader_closed) {
            c.available.store(r.end, std::memory_order_seq_cst);
            wake_reader(conn);
          }
        }
        fin_merged = fin_merged || r.fin;
        for (std::size_t k = 1; k < c.ooo->count; ++k) c.ooo->ranges[k - 1] = c.ooo->ranges[k];
        --c.ooo->count;
      }
      if (c.ooo->count > 0 && c.ooo->ranges[0].start < c.rcv_nxt) c.ooo->ranges[0].start = c.rcv_nxt;
      update_right_edge(c);
      // A filled gap is acknowledged at once, so the peer can leave recovery.
      mark_ack(conn);
      if (fin_merged) {
        accept_fin(conn);
        return;
      }
    }
    // Estimates the round trip from the receiving side as the time one whole window takes to
    // arrive. The smallest sample is kept, because a sender that pauses only makes the time
    // longer.
    if (c.mod_edge == 0) {
      c.mod_edge = c.rcv_nxt + c.rcv_wnd;
      c.mod_edge_start = now();
    } else if (c.rcv_nxt >= c.mod_edge) {
      const std::int64_t us = std::clamp<std::int64_t>((now() - c.mod_edge_start) / 1000, 1, 60'000'000);
      if (c.receiver_rtt_us == 0 || us < c.receiver_rtt_us) c.receiver_rtt_us = static_cast<std::uint32_t>(us);
      c.mod_edge = c.rcv_nxt + c.rcv_wnd;
      c.mod_edge_start = now();
    }
    c.unacked_bytes += n;
    c.total_received += n;
    // Below the threshold the flow is only queued, which leaves the choice whether to send the ACK
    // to the drain of the list.
    if (c.unacked_bytes >= ack_threshold(c)) c.ack_pending = true;
    queue_ack(conn);
    return;
  }
  if (offset > c.rcv_nxt && fresh) {
    if (!c.reader_closed) {
      if (!c.ooo) c.ooo = std::make_unique<RangeSet>();
      const std::uint64_t n = stop - start;
      // Bytes past a gap are kept only while all held ranges together fit the receive window.
      // Otherwise they are left out, and the peer sends them again.
      if (c.rcv_wnd >= n + c.ooo->held_bytes()) {
        c.rx_chain->reserve(start, n);
        c.rx_chain->write_at(start, payload.subspan(static_cast<std::size_t>(start - offset), static_cast<std::size_t>(n)));
        // The FIN is noted with the range only if the window did not cut the segment, so it still
        // marks the true end when the gap closes.
        c.ooo->insert(start, stop, fin && end <= c.rcv_adv);
      }
    }
    // An immediate ACK repeats rcv_nxt and lets the peer see the gap early.
    mark_ack(conn);
    return;
  }
  // Nothing new in the segment: either the FIN comes exactly next, or an ACK answers a repeat or
  // bytes outside the window.
  if (fin && end == c.rcv_nxt) {
    accept_fin(conn);
  } else {
    mark_ack(conn);
  }
}

void Engine::accept_fin(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  // A repeated FIN must not advance rcv_nxt again; it only gets its ACK.
  if (c.fin_received_cb) {
    mark_ack(conn);
    return;
  }
  c.fin_received_cb = true;
  // The FIN takes one sequence number. `received` counts it and `available` does not, so the
  // reader never sees it as a byte.
  ++c.rcv_nxt;
  c.received.store(c.rcv_nxt, std::memory_order_seq_cst);
  c.fin_received.store(true, std::memory_order_seq_cst);
  update_right_edge(c);
  wake_reader(conn);
  bool time_wait = false;
  switch (c.tcp_state) {
    case kEstablished:
      c.tcp_state = kCloseWait;
      break;
    case kFinWait1:
      // The own FIN was acknowledged already, so both directions are done; otherwise the flow
      // waits in closing for that ACK.
      if (c.fin_acked) {
        c.fin_wait2_since = now();
        time_wait = true;
      } else {
        c.tcp_state = kClosing;
      }
      break;
    case kFinWait2:
      time_wait = true;
      break;
    default:
      break;
  }
  mark_ack(conn);
  if (time_wait) {
    c.tcp_state = kTimeWait;
    detach_conn(conn, kNoCloseReason, 1);
  }
}

void Engine::handle_window_update(const std::shared_ptr<Conn>& conn) {
  // A cheap look without the lock: a flow past acceptance needs no window update.
  if (conn->phase.load(std::memory_order_acquire) > kPhaseAccepted) return;
  std::lock_guard g(conn->lock);
  window_update_locked(conn);
}

void Engine::window_update_locked(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  c.release_rx_below_consumed();
  update_right_edge(c);
  // An ACK goes out only if it tells the peer something: a further edge than last advertised, or
  // bytes not yet acknowledged.
  if (c.advertised_edge.load(std::memory_order_seq_cst) < c.rcv_adv || c.unacked_bytes != 0) mark_ack(conn);
}

// Grows the receive capacity with the speed of the reader, once per round-trip interval. Until a
// round trip has been measured it does nothing.
void Engine::moderate_receive_capacity(Conn& c) {
  if (c.receiver_rtt_us == 0) return;
  const std::int64_t interval_us = std::max<std::int64_t>(c.receiver_rtt_us, tcp_input::receive_moderate_floor_us());
  const std::int64_t now = this->now();
  if (now - c.mod_last < interval_us * 1000) return;
  const std::uint64_t cons = c.consumed.load(std::memory_order_seq_cst);
  // Bytes the application consumed in the last interval; taking the smaller value keeps the
  // unsigned difference from going below 0.
  const std::uint64_t copied = cons - std::min(cons, c.mod_consumed);
  const std::uint64_t prev = c.mod_copied_prev;
  c.mod_copied_prev = copied;
  c.mod_consumed = cons;
  c.mod_last = now;
  // Twice the better of the last two intervals, never less than now. With 65,536 in force and
  // 100,000 and 80,000 consumed, the target is 200,000, capped by rcv_wnd_max.
  const std::uint64_t target = std::max(2 * std::max(copied, prev), c.rcv_wnd);
  const std::uint64_t capacity = std::min(c.rcv_wnd_max, target);
  if (capacity == c.rcv_wnd) return;
  if (log::enabled(log::Level::Debug, kInputTarget)) {
    log::emit(log::Level::Debug, kInputTarget, "quarn-netstack: receive capacity moderated",
              {log::field("source", c.source.to_string()), log::field("previous_capacity", c.rcv_wnd),
               log::field("capacity", capacity), log::field("copied", copied),
               log::field("round_trip_us", c.receiver_rtt_us), log::field("window_us", interval_us)});
  }
  c.rcv_wnd = capacity;
  c.receive_capacity.store(capacity, std::memory_order_seq_cst);
  c.window_update_threshold.store(std::min<std::uint64_t>(capacity / 2, c.mss), std::memory_order_relaxed);
}

// ---- ACK processing, loss recovery, congestion control ----------------------------------------------

namespace {

bool fin_outstanding(const Conn& c) { return c.fin_sent && !c.fin_acked; }

std::uint64_t una_of(const Conn& c) { return c.send_unacked.load(std::memory_order_seq_cst); }
std::uint64_t sent_of(const Conn& c) { return c.sent_tail.load(std::memory_order_seq_cst); }

}  // namespace

std::int64_t Engine::now_us() const noexcept { return now() / 1000; }

// Moves what the transmit path recorded in the ring onto the scoreboard, which only code holding
// the connection lock uses. process_ack calls it first, so that the ACK is judged against
// everything sent.
void Engine::scoreboard_drain(Conn& c) {
  DescriptorRing& ring = *c.ring;
  const std::uint32_t head = ring.head();
  const std::uint32_t tail = ring.tail();
  const std::uint64_t una = una_of(c);
  for (std::uint32_t i = head; i != tail; ++i) {
    const SentDescriptor& d = ring.at(i);
    // A record entry describes no new piece: it adds flags to the pieces whose end lies above
    // d.end - d.word and not above d.end.
    if (d.flags & kDescRecord) {
      const std::uint64_t lo = d.end - std::min<std::uint64_t>(d.end, d.word);
      const auto extra = static_cast<std::uint8_t>(d.flags & ~kDescRecord);
      for (auto& s : c.scoreboard.segments()) {
        if (s.end > lo && s.end <= d.end) s.flags |= extra;
      }
    } else if (d.end > una) {
      // The transmit path stamps in 4,096-ns units since the flow began.
      const std::int64_t sent_us = (c.created_at + static_cast<std::int64_t>(d.word) * 4096) / 1000;
      c.scoreboard.append(d.end, sent_us, d.flags);
    }
  }
  if (tail != head) ring.advance_head(tail - head);
  std::lock_guard g(c.scoreboard_mutex);
  // A descriptor left in staging takes a place just freed. If the ring refuses it, it stays staged
  // for the next drain.
  if (c.staging.staged && ring.store(SentDescriptor{c.staging.end, c.staging.word, c.staging.flags})) {
    c.staging.staged = false;
  }
}

std::size_t Engine::mark_sacked(Conn& c, std::uint64_t start, std::uint64_t end) {
  return c.scoreboard.mark_sacked(una_of(c), start, end, &c.rack, now_us());
}

// Takes back a window reduction that proved needless. The larger of current and former window
// wins, so growth since then is not lost.
void Engine::undo_episode(Conn& c) {
  c.undo_marker.reset();
  controller(c).undo();
  c.cubic->set_ssthresh(c.prior_ssthresh);
  set_window(c, std::max(c.cwnd, c.prior_cwnd));
  c.in_recovery = false;
  c.dupacks = 0;
  c.gbn_recover = 0;
  c.pipe = 0;
  ++counters_.undos;
}

void Engine::ack_segments(Conn& c, std::uint64_t newly) {
  recovery::Cubic& cc = controller(c);
  // The device cuts super-segments into frames and the application's
  // kernel answers them with one ACK each: it counts as the ACKs the cut
  // frames would have had, two segments apiece.
  const std::uint64_t pair = 2ull * std::max<std::uint16_t>(c.mss, 1);
  // At an MSS of 1448 a pair is 2,896 bytes, so 10,000 newly acknowledged bytes become three calls
  // of 2,896 and one of 1,312.
  if (newly <= pair || !shared_->egress().super_segments()) {
    cc.on_ack(newly, now_us(), c.srtt_us);
    return;
  }
  for (std::uint64_t left = newly; left > 0;) {
    const std::uint64_t part = std::min(left, pair);
    cc.on_ack(part, now_us(), c.srtt_us);
    left -= part;
  }
}

// Sends at most one segment again and returns its length. 0 means nothing went out: a closed
// window, an offset at or past the edge, or a frame the device did not take.
std::uint64_t Engine::transmit_retransmit(Conn& c, std::uint64_t offset, std::uint64_t length) {
  if (c.snd_wnd == 0) return 0;
  const std::int64_t win_edge = std::max<std::int64_t>(0, static_cast<std::int64_t>(c.snd_wnd + c.snd_wl2));
  // Neither bytes that were never sent nor bytes beyond the peer's window may go out here.
  const std::uint64_t edge = std::min<std::uint64_t>(sent_of(c), static_cast<std::uint64_t>(win_edge));
  if (offset >= edge) return 0;
  const std::uint64_t n = std::min<std::uint64_t>({c.mss, length, edge - offset});
  if (n == 0) return 0;
  SegmentPlan plan;
  plan.offset = offset;
  plan.length = n;
  plan.flags = wire::kTcpPsh | wire::kTcpAck;
  if (shared_->egress().write_control(c.build_frame(plan), now(), "control frames") != ControlOutcome::Sent) return 0;
  const std::uint64_t end = offset + n;
  c.high_rxt = std::max(c.high_rxt, end);
  // Counts the retransmissions of this episode. Each duplicate the peer reports takes one off, and
  // at 0 all of them were needless, which triggers the undo.
  if (c.undo_marker && offset >= *c.undo_marker) ++c.undo_retrans;
  // The pieces sent again carry this send time: RACK judges the
  // retransmission itself from now on, and finds it lost too if need be.
  c.scoreboard.note_retransmission(una_of(c), offset, end, now_us());
  ++counters_.retransmitted_segments;
  c.last_activity = now();
  return n;
}

void Engine::retransmit_first(Conn& c) {
  const std::uint64_t una = una_of(c);
  const std::uint64_t st = sent_of(c);
  if (st > una) {
    // The hole at send_unacked ends where the peer's SACKed bytes start: a
    // retransmission reaching into them would come back as a duplicate-SACK
    // and undo the recovery of a real loss.
    std::uint64_t hole_end = st;
    std::uint64_t prev = una;
    // With una at 1,000, an MSS of 1,000 and a piece up to 1,600 followed by a SACKed one,
    // hole_end is 1,600 and 600 bytes go out.
    for (const auto& d : c.scoreboard.segments()) {
      if (prev >= una + c.mss) break;
      if (d.flags & kDescSacked) {
        if (prev > una) hole_end = prev;
        break;
      }
      prev = d.end;
    }
    // Offset 0 is the SYN, so data starts no lower than 1.
    transmit_retransmit(c, std::max<std::uint64_t>(una, 1), std::min<std::uint64_t>(c.mss, hole_end - una));
  } else if (fin_outstanding(c)) {
    // All data is acknowledged and only the FIN is open, so the FIN is sent again.
    send_flow_segment(c, wire::kTcpFin | wire::kTcpAck, c.fin_seq);
    ++counters_.retransmitted_segments;
  }
}

void Engine::enter_recovery(Conn& c) {
  const std::uint64_t una = una_of(c);
  const std::uint64_t st = sent_of(c);
  // One reduction per loss episode: not while recovering, nor while a go-back-N pass still has
  // ground to cover.
  if (c.in_recovery || (c.gbn_recover != 0 && una < c.gbn_recover)) return;
  if (st <= una && !fin_outstanding(c)) return;
  // Saved only when no episode is open, so an undo returns to the state before the first reduction
  // and not to one in between.
  if (!c.undo_marker) {
    c.undo_marker = una;
    c.episode_end = st;
    c.prior_cwnd = c.cwnd;
    c.prior_ssthresh = c.ssthresh;
    c.undo_retrans = 0;
  }
  controller(c).on_loss(st - una);
  mirror_window(c);
  c.in_recovery = true;
  // Recovery ends when an ACK reaches what had been sent by now.
  c.recovery_point = st;
  c.high_rxt = una;
  c.pipe = st - una;
  c.gbn_recover = 0;
  c.dupacks = 0;
  ++counters_.fast_retransmits;
  // A tail-loss probe armed before the loss showed is not sent in recovery:
  // it would push the retransmission timeout out by a probe timeout.
  if (c.probe_deadline != 0) {
    c.probe_deadline = 0;
    rearm_timer(c);
  }
  // The first hole goes out whatever the window says; the rest follows as far as `pipe` leaves
  // room.
  retransmit_first(c);
  retransmit_holes(c);
}

void Engine::retransmit_holes(Conn& c) {
  auto& sb = c.scoreboard;
  const std::uint64_t una = una_of(c);
  const std::uint64_t st = sent_of(c);
  if (sb.empty()) {
    c.pipe = st - std::min(st, una);
    return;
  }
  // Lost: unSACKed pieces below the SACK loss boundary, and whatever RACK
  // finds sent before a delivered piece by more than its reorder window
  // (a lost retransmission among them).
  if (const auto boundary = sb.loss_boundary(una, c.mss)) sb.mark_lost_below(una, *boundary);
  if (sb.sacked(una).bytes > 0) rack_detect(c);
  c.pipe = sb.pipe(una, st);
  std::size_t pieces = 0;
  // Sends while one more segment fits beside what is estimated to be in the network. The cap of 64
  // bounds the work done for one ACK.
  while (pieces < 64 && c.cwnd >= c.pipe + c.mss) {
    const auto lost = sb.first_lost(una);
    if (!lost) break;
    const std::uint64_t sent = transmit_retransmit(c, lost->first, lost->second - lost->first);
    if (sent == 0) return;
    c.pipe += sent;
    ++pieces;
  }
  // At the cap holes may be left. Raising `pipe` to the window makes update_send_permit grant no
  // new data ahead of them.
  if (pieces >= 64) c.pipe = std::max<std::uint64_t>(c.pipe, c.cwnd);
}

void Engine::rack_detect(Conn& c) {
  std::int64_t wait_us = 0;
  c.rack.detect_loss(c.scoreboard, now_us(), c.srtt_us, c.in_recovery, wait_us);
  // A positive wait means some pieces are late but not yet lost; the timer then calls
  // expire_reorder to judge them again.
  const std::int64_t deadline = wait_us > 0 ? now() + wait_us * 1000 : 0;
  if (deadline != c.reorder_deadline) {
    c.reorder_deadline = deadline;
    rearm_timer(c);
  }
}

void Engine::expire_reorder(Conn& c) {
  c.reorder_deadline = 0;
  if (c.tcp_state == kSynReceived || c.scoreboard.empty()) return;
  rack_detect(c);
  if (!c.scoreboard.first_lost(una_of(c))) return;
  // In recovery the lost pieces go out directly. Outside it recovery starts first, except while
  // F-RTO is still deciding whether a timeout was real.
  if (c.in_recovery) {
    retransmit_holes(c);
  } else if (c.frto == 0) {
    enter_recovery(c);
  }
  // Run last because the steps above may have changed the window or `pipe`.
  update_send_permit(c, una_of(c));
}

// Sends again everything up to gbn_recover as the window allows, continuing at gbn_next from call
// to call. A gbn_recover of 0 means no such pass is open.
void Engine::go_back_n(Conn& c) {
  if (c.gbn_recover == 0) return;
  const std::uint64_t una = una_of(c);
  if (una >= c.gbn_recover) {
    c.gbn_recover = 0;
    return;
  }
  std::uint64_t from = std::max(una, c.gbn_next);
  const std::uint64_t to = std::min<std::uint64_t>(una + c.cwnd, c.gbn_recover);
  // (A retransmission splits pieces at its edges: the walk goes on by
  // offset.)
  auto& sb = c.scoreboard.segments();
  std::size_t i = 0;
  std::uint64_t prev = una;
  for (std::size_t pieces = 0; from < to && pieces < 64;) {
    while (i < sb.size() && sb[i].end <= from) prev = sb[i++].end;
    // Pieces the peer holds already are stepped over.
    if (i < sb.size() && (sb[i].flags & kDescSacked) && prev <= from) {
      from = sb[i].end;
      continue;
    }
    // Stops at the piece's end, so one retransmission does not run into a SACKed neighbour.
    const std::uint64_t limit = i < sb.size() ? std::min(to, sb[i].end) : to;
    const std::uint64_t sent = transmit_retransmit(c, from, limit - from);
    if (sent == 0) break;
    from += sent;
    ++pieces;
  }
  c.gbn_next = from;
}

// Treats the timeout as a real loss: the window shrinks to `factor` segments, unless it is smaller
// already, and the resending goes on.
void Engine::abandon_frto(Conn& c, std::uint32_t factor) {
  c.frto = 0;
  set_window(c, std::min<std::uint32_t>(factor * c.mss, c.cwnd));
  ++counters_.frto_abandoned;
  go_back_n(c);
}

void Engine::update_persist(Conn& c) {
  const bool waiting = una_of(c) < c.buffered_tail.load(std::memory_order_seq_cst) || fin_outstanding(c);
  // The window is open or nothing waits for it, so persist mode ends. What was sent into the
  // closed window goes out again at once, without waiting for a timeout.
  if (c.snd_wnd != 0 || !waiting) {
    if (c.persist_deadline == 0) return;
    c.persist_deadline = 0;
    c.persist_count = 0;
    if (c.tcp_state != kSynReceived && (sent_of(c) > una_of(c) || fin_outstanding(c))) {
      retransmit_first(c);
      rearm_retransmit(c);
    } else {
      rearm_timer(c);
    }
    return;
  }
  // With a window of 0, retransmitting would be no use and its timeouts would wrongly count
  // against the flow. Both timers stop and the persist timer takes over, starting at 500 ms.
  c.retransmit_deadline = 0;
  c.probe_deadline = 0;
  if (c.persist_deadline == 0) {
    c.persist_count = 0;
    c.persist_deadline = now() + 500 * kInputMs;
  }
  rearm_timer(c);
}

void Engine::rearm_retransmit(Conn& c) {
  // A half-open flow uses the handshake deadline and has no retransmission timer.
  if (c.tcp_state == kSynReceived) {
    c.retransmit_deadline = 0;
    c.retransmit_armed.store(false, std::memory_order_seq_cst);
    rearm_timer(c);
    return;
  }
  const std::uint64_t una = una_of(c);
  const std::uint64_t st = sent_of(c);
  if (st <= una && !fin_outstanding(c)) {
    c.retransmit_deadline = 0;
    c.probe_deadline = 0;
    c.retransmit_armed.store(false, std::memory_order_seq_cst);
    rearm_timer(c);
    return;
  }
  // A closed window hands over to persist mode, so only one of the two mechanisms runs.
  if (c.snd_wnd == 0 && (una < c.buffered_tail.load(std::memory_order_seq_cst) || fin_outstanding(c))) {
    update_persist(c);
    return;
  }
  const std::int64_t now = this->now();
  c.retransmit_armed.store(true, std::memory_order_seq_cst);
  c.retransmit_deadline = now + static_cast<std::int64_t>(c.rto_us) * 1000;
  const std::int64_t pto_us = recovery::probe_timeout_us(c.srtt_us, st - una, c.mss);
  // A tail-loss probe is armed only with data outstanding, none sent since the last progress, no
  // recovery or F-RTO running, and if it would fire before the retransmission timeout.
  if (c.tlp_count == 0 && st > una && c.frto == 0 && !c.in_recovery && pto_us < c.rto_us) {
    c.probe_deadline = now + pto_us * 1000;
  } else {
    c.probe_deadline = 0;
  }
  rearm_timer(c);
}

// Publishes the offset up to which the transmit path may send, the lower of the peer's window and
// the congestion limit. With una and ack_base at 10,000, a peer window of 50,000 and cwnd 14,480
// it is 24,480.
void Engine::update_send_permit(Conn& c, std::uint64_t ack_base) {
  const std::uint64_t una = una_of(c);
  const std::uint64_t st = sent_of(c);
  std::uint64_t limit;
  if (c.frto == 2) {
    limit = c.frto_limit;
  } else if (c.in_recovery) {
    // In recovery new data may only fill what the estimate of bytes in the network leaves free:
    // cwnd 20,000 and pipe 15,000 allow 5,000 beyond what was sent.
    limit = st + (c.cwnd > c.pipe ? c.cwnd - c.pipe : 0);
  } else {
    limit = una + c.cwnd;
  }
  const std::uint64_t permit = std::max(una, std::min(ack_base + c.snd_wnd, limit));
  c.send_permit.store(permit, std::memory_order_seq_cst);
  c.cwnd_shared.store(c.cwnd, std::memory_order_relaxed);
}

void Engine::after_send_side_change(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  c.wake_transmitter(inline_budget_);
  c.wake_writer();
  if (c.splice) splice_resume(conn);
  c.release_drained_slabs();
}

// Handles everything on the sending side that an ACK changes. Returns false when the segment must
// not be processed further: an ACK of unsent data, or a handshake that did not complete.
bool Engine::process_ack(const std::shared_ptr<Conn>& conn, const wire::TcpSegment& seg, std::int64_t offset) {
  Conn& c = *conn;
  scoreboard_drain(c);
  const std::uint64_t una = una_of(c);
  const std::uint64_t st = sent_of(c);
  const std::int64_t ack = to_offset(seg.header.acknowledgement, c.iss, una);
  // The FIN takes one number past the last data byte, so an ACK may reach st + 1 once it was sent.
  if (ack > static_cast<std::int64_t>(st + (c.fin_sent ? 1 : 0))) {
    mark_ack(conn);  // acknowledges what was never sent
    return false;
  }
  if (c.tcp_state == kSynReceived) {
    if (c.phase.load(std::memory_order_acquire) != kPhaseHandshake) return false;
    // The handshake's ACK must cover exactly what has been sent; any other number is answered with
    // a reset and ends the flow.
    if (ack != static_cast<std::int64_t>(st)) {
      send_reset(c);
      detach_conn(conn, static_cast<std::uint8_t>(ConnError::HandshakeAckOutOfRange), 2);
      return false;
    }
    if (!complete_handshake(conn)) return false;
  }
  const auto uack = static_cast<std::uint64_t>(std::max<std::int64_t>(ack, 0));
  // SACK blocks, as send offsets.
  std::array<std::pair<std::int64_t, std::int64_t>, 4> blocks{};
  std::size_t nblocks = 0;
  if (c.sack_permitted) {
    for (std::size_t k = 0; k < seg.options.sack_count && k < 4; ++k) {
      const std::int64_t s = to_offset(seg.options.sack[k].left, c.iss, una);
      const std::int64_t e = to_offset(seg.options.sack[k].right, c.iss, una);
      // Empty or reversed blocks are skipped, so the code below can rely on start < end.
      if (s < e) blocks[nblocks++] = {s, e};
    }
  }
  // The peer's window, from segments no older than the last that set it and
  // acknowledging only what was sent and not yet acknowledged before.
  bool window_changed = false;
  const std::uint16_t raw = seg.header.window;
  if ((static_cast<std::int64_t>(c.snd_wl1) < offset ||
       (static_cast<std::int64_t>(c.snd_wl1) == offset && static_cast<std::int64_t>(c.snd_wl2) <= ack)) &&
      ack >= static_cast<std::int64_t>(una)) {
    window_changed = raw != c.last_raw_window;
    c.last_raw_window = raw;
    // The raw field is shifted by the peer's scale: 501 with a shift of 7 is 64,128 bytes.
    c.snd_wnd = std::uint64_t(raw) << c.snd_wscale;
    c.snd_wl1 = static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0));
    c.snd_wl2 = uack;
  }
  bool sack_changed = false;
  if (nblocks > 0) {
    const auto& first = blocks[0];
    // The first block reports a duplicate if it lies at or below the cumulative ACK or inside
    // another block; it is then evidence about retransmissions, not newly held data.
    bool dsack = first.second <= static_cast<std::int64_t>(std::max(una, uack));
    for (std::size_t k = 1; k < nblocks && !dsack; ++k) {
      dsack = blocks[k].first <= first.first && first.second <= blocks[k].second;
    }
    if (dsack) c.rack.dsack_seen(st);
    // Counts only duplicates from the current episode. When the last retransmission is reported
    // back, none had been needed.
    if (dsack && c.undo_marker && first.first >= static_cast<std::int64_t>(*c.undo_marker) && c.undo_retrans > 0) {
      if (--c.undo_retrans == 0) undo_episode(c);
    }
    std::size_t newly = 0;
    std::uint64_t highest = 0;
    for (std::size_t k = dsack ? 1 : 0; k < nblocks; ++k) {
      if (blocks[k].first < 0) continue;
      newly += mark_sacked(c, static_cast<std::uint64_t>(blocks[k].first), static_cast<std::uint64_t>(blocks[k].second));
      highest = std::max(highest, static_cast<std::uint64_t>(blocks[k].second));
    }
    if (!dsack || nblocks > 1) c.high_sacked = std::max(c.high_sacked, highest);
    sack_changed = newly > 0;
    if (c.in_recovery) {
      if (sack_changed) retransmit_holes(c);
    } else {
      // More than two segments' worth held, or more than two separate runs, is taken as loss
      // rather than reordering.
      const auto held = c.scoreboard.sacked(una);
      if (held.bytes > 2ull * c.mss || held.runs > 2) enter_recovery(c);
    }
  }
  const bool advanced = ack > static_cast<std::int64_t>(una);
  if (advanced) {
    // An RTT sample from the newest fully acknowledged piece sent once and
    // timed (Karn), else from the timestamp echo.
    const std::uint64_t covered = std::min(st, uack);
    // The scoreboard is sorted by end: the pieces this ACK covers are a
    // prefix, usually a short one, and only they are visited (newest first).
    std::optional<std::int64_t> sample_us;
    bool any_idle = false;
    const auto& segs = c.scoreboard.segments();
    const auto covered_end = std::partition_point(segs.begin(), segs.end(),
                                                  [covered](const recovery::Segment& d) { return d.end <= covered; });
    for (auto it = std::make_reverse_iterator(covered_end); it != segs.rend(); ++it) {
      if (it->flags & kDescIdleSent) any_idle = true;
      // A piece sent twice gives no sample, since the ACK could belong to either sending.
      if (!sample_us && !(it->flags & (kDescRetransmitted | kDescIdleSent))) {
        // In the transmit path's 4,096-ns units (its stamp, recovered
        // exactly from the microseconds it was stored as).
        const std::int64_t word = (it->sent_us * 1000 - c.created_at + 4095) / 4096;
        const std::int64_t units = (now() - c.created_at) / 4096 - word;
        if (units >= 0) sample_us = std::min<std::int64_t>(units * 4096 / 1000, 60'000'000);
      }
    }
    const auto& ts = seg.options.timestamp;
    if (!sample_us && c.timestamps && ts && ts->second != 0 && !any_idle) {
      // Both clocks are 32-bit values in units of 2^20 ns; the unsigned difference stays right
      // when they wrap.
      const std::int64_t units = static_cast<std::int64_t>(static_cast<std::uint32_t>(
          static_cast<std::uint32_t>(static_cast<std::uint64_t>(now()) >> 20) - ts->second));
      if (units >= 0) sample_us = std::clamp<std::int64_t>(units * 1'048'576 / 1000, 1, 60'000'000);
    }
    if (sample_us) {
      const auto r = static_cast<std::int32_t>(*sample_us);
      // The first sample sets the average outright and half of it as the deviation; later ones
      // move them by an eighth and a quarter.
      if (c.srtt_us == 0 && c.rttvar_us == 0) {
        c.srtt_us = r;
        c.rttvar_us = r / 2;
      } else {
        c.rttvar_us += (std::abs(c.srtt_us - r) - c.rttvar_us) / 4;
        c.srtt_us += (r - c.srtt_us) / 8;
      }
      // A first sample of 40,000 us gives 40,000 + 4 * 20,000 = 120,000, which the lower bound
      // raises to 300,000.
      const std::int64_t rto = static_cast<std::int64_t>(c.srtt_us) + std::max<std::int64_t>(1'000, 4ll * c.rttvar_us);
      c.rto_us = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rto, 300'000, 60'000'000));
      c.rto_us_shared.store(c.rto_us, std::memory_order_relaxed);
    }
    const std::uint64_t new_una = std::min(st, std::max(una, uack));
    c.scoreboard.acknowledge(new_una, &c.rack, now_us());
    // Store memory goes only up to what the transmit path has finished with, even if the ACK
    // reaches further, as that path may still be reading there.
    const std::uint64_t rel = std::min(c.transmitted_tail.load(std::memory_order_seq_cst), new_una);
    if (rel > c.released.load(std::memory_order_seq_cst)) {
      c.tx_store->release_below(rel);
      c.released.store(rel, std::memory_order_seq_cst);
    }
    c.send_unacked.store(new_una, std::memory_order_seq_cst);
    bool fin_newly_acked = false;
    if (c.fin_sent && !c.fin_acked && c.fin_seq < uack) {
      c.fin_acked = true;
      fin_newly_acked = true;
    }
    // Once all data of the episode is acknowledged, a late duplicate report must not undo anything
    // any more.
    if (c.undo_marker && new_una >= c.episode_end && c.frto == 0) c.undo_marker.reset();
    if (new_una != una) {
      c.dupacks = 0;
      const std::uint64_t newly = new_una - una;
      // The ACK advances but stays short of the recovery point, so more was lost. If nothing above
      // it is SACKed, the first hole is sent directly; then the others follow.
      if (c.in_recovery && new_una < c.recovery_point) {
        set_window(c, std::max<std::uint32_t>(c.ssthresh, c.mss));
        if (new_una >= c.high_sacked) {
          c.high_rxt = new_una;
          retransmit_first(c);
        }
        retransmit_holes(c);
      } else if (c.in_recovery) {
        // The recovery point is reached: the flow goes on from the reduced threshold as its
        // window.
        c.in_recovery = false;
        set_window(c, c.ssthresh);
        c.pipe = 0;
        c.rack.recovery_ended();
      } else {
        ack_segments(c, newly);
        mirror_window(c);
        if (c.frto == 0) go_back_n(c);
      }
    }
    // After a timeout the data has now been acknowledged and only the FIN is open; it is sent
    // again rather than left to another timeout.
    if (c.rto_attempts != 0 && fin_outstanding(c) && new_una >= st) {
      send_flow_segment(c, wire::kTcpFin | wire::kTcpAck, c.fin_seq);
    }
    // Progress clears the timeout and probe counters, so the next wait starts without back-off.
    c.rto_attempts = 0;
    c.tlp_count = 0;
    if (fin_newly_acked) {
      // With the own FIN acknowledged, the flow waits for the peer's. If that has come already,
      // both sides are done and it goes to TIME-WAIT.
      if (c.tcp_state == kFinWait1 && !c.fin_received_cb) {
        c.tcp_state = kFinWait2;
        c.fin_wait2_since = now();
      } else if (c.tcp_state == kFinWait1 || c.tcp_state == kClosing || c.tcp_state == kLastAck) {
        c.tcp_state = kTimeWait;
        detach_conn(conn, kNoCloseReason, 1);
      }
    }
    rearm_retransmit(c);
  } else if (ack == static_cast<std::int64_t>(una) && c.tcp_state != kSynReceived && seg.payload.empty() &&
             !(seg.header.flags & (wire::kTcpSyn | wire::kTcpFin)) && (st > una || fin_outstanding(c)) &&
             !window_changed && !sack_changed) {
    // A duplicate ACK means one segment left the network, so `pipe` shrinks by one. Outside
    // recovery the third in a row counts as loss.
    if (c.in_recovery) {
      c.pipe = c.pipe >= c.mss ? c.pipe - c.mss : 0;
    } else if (++c.dupacks == 3) {
      enter_recovery(c);
    }
  }
  if (c.frto == 1) {
    // First progress after a timeout under F-RTO: if unsent data and the peer's window allow it,
    // two new segments are permitted as a test of whether the timeout was real. Otherwise normal
    // resending goes on.
    if (advanced) {
      c.frto_mark = st;
      c.frto_limit = st + 2ull * c.mss;
      const bool unsent = c.buffered_tail.load(std::memory_order_seq_cst) > st ||
                          c.writer_parked.load(std::memory_order_seq_cst);
      const std::int64_t win_edge = std::max<std::int64_t>(0, static_cast<std::int64_t>(c.snd_wnd + c.snd_wl2));
      if (uack < c.frto_mark && uack >= c.gbn_next && unsent && static_cast<std::uint64_t>(win_edge) >= c.frto_limit) {
        c.frto = 2;
      } else {
        abandon_frto(c, 2);
      }
    }
  } else if (c.frto == 2 && (advanced || sack_changed)) {
    if (uack > c.frto_mark || c.high_sacked > c.frto_mark) {
      abandon_frto(c, 3);
    } else {
      // Progress that stays at or below the mark is taken as the original segments arriving late.
      // The timeout was spurious, and window and threshold return to their former values.
      c.gbn_next = 0;
      if (c.undo_marker) {
        c.undo_marker.reset();
        controller(c).undo();
        c.cubic->set_ssthresh(c.prior_ssthresh);
        set_window(c, std::max(c.cwnd, c.prior_cwnd));
      }
      c.in_recovery = false;
      c.dupacks = 0;
      c.frto = 0;
      c.gbn_recover = 0;
      c.pipe = 0;
      ++counters_.frto_spurious;
    }
  }
  // A window that opened without new data acknowledged may let resending continue that the old
  // window had stopped.
  if (window_changed && !advanced) {
    if (c.in_recovery) {
      retransmit_holes(c);
    } else if (c.frto == 0) {
      go_back_n(c);
    }
  }
  // RACK: what the delivered pieces show lost (a lost retransmission too)
  // enters recovery or is resent in it.
  // (Only once the peer reported something held: without SACK blocks an
  // acknowledged retransmission says nothing of the pieces above it.)
  if (c.sack_permitted && (advanced || sack_changed) && c.frto == 0 && c.scoreboard.sacked(una_of(c)).bytes > 0) {
    rack_detect(c);
    if (c.scoreboard.first_lost(una_of(c))) {
      if (c.in_recovery) {
        retransmit_holes(c);
      } else {
        enter_recovery(c);
      }
    }
  }
  // The order counts: the persist step may retransmit, the send limit is then computed from the
  // final state, and only after that are the transmitter and a waiting writer woken to use it.
  update_persist(c);
  update_send_permit(c, std::max(una, uack));
  c.release_idle_descriptors(inline_budget_);
  after_send_side_change(conn);
  return true;
}

}  // namespace quarn::netstack
