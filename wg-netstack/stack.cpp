#include "wg-netstack/stack.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/log.h"
#include "common/random.h"

namespace quarn::ipstack {

namespace {

constexpr std::string_view kStackTarget = "quarn_wg_netstack::stack";

using netstack::Packet;
using netstack::PacketBuffer;
using netstack::PacketDevice;

struct Slot {
  std::uint32_t generation = 1;
  std::variant<std::monostate, TcpSocket, UdpSocket, RawSocket> socket;
};

struct ReasmKey {
  std::uint8_t version = 0;
  std::uint8_t protocol = 0;
  std::uint32_t ident = 0;
  IpAddr src;
  IpAddr dst;
  friend auto operator<=>(const ReasmKey& a, const ReasmKey& b) {
    if (auto c = a.version <=> b.version; c != 0) return c;
    if (auto c = a.protocol <=> b.protocol; c != 0) return c;
    if (auto c = a.ident <=> b.ident; c != 0) return c;
    if (auto c = a.src <=> b.src; c != 0) return c;
    return a.dst <=> b.dst;
  }
  friend bool operator==(const ReasmKey&, const ReasmKey&) = default;
};

struct Reasm {
  std::vector<std::uint8_t> payload;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // sorted, merged
  std::optional<std::size_t> total;                          // known from the last fragment
  Instant expires = 0;
  std::vector<std::uint8_t> header;  // the unfragmentable part, from the first fragment

  void add(std::size_t start, std::size_t end) {
    ranges.emplace_back(start, end);
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<std::size_t, std::size_t>> merged;
    for (auto r : ranges) {
      if (!merged.empty() && r.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    ranges.swap(merged);
  }
  bool complete() const {
    return total && !header.empty() && ranges.size() == 1 && ranges[0].first == 0 && ranges[0].second == *total;
  }
};

std::size_t ip_header_len(bool v6) { return v6 ? wire::kIpv6HeaderLen : wire::kIpv4HeaderLen; }

}  // namespace

struct Stack::Impl : TcpEmitter {
  Stack& stack;
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free_slots;
  // Indexes, so that neither a packet nor an egress pass walks every
  // socket: sockets by local port, the TCP and raw sockets (timers and
  // copies of packets), and the datagram sockets with something to send.
  std::unordered_multimap<std::uint16_t, std::uint32_t> tcp_by_port;
  std::unordered_multimap<std::uint16_t, std::uint32_t> udp_by_port;
  std::set<std::uint32_t> tcp_slots;
  std::set<std::uint32_t> raw_slots;
  std::vector<std::uint32_t> tx_pending;
  std::array<std::uint8_t, 16> isn_key{};
  std::uint16_t next_ident = 1;
  std::map<ReasmKey, Reasm> reasm;
  PacketDevice* device = nullptr;  // during a pass
  std::vector<SocketHandle> changed;
  std::vector<std::uint8_t> changed_mark;  // by slot index

  void mark(std::size_t index) {
    if (changed_mark.size() < slots.size()) changed_mark.resize(slots.size(), 0);
    if (changed_mark[index]) return;
    changed_mark[index] = 1;
    changed.push_back(SocketHandle{static_cast<std::uint32_t>(index), slots[index].generation});
  }

  explicit Impl(Stack& s) : stack(s) { random_fill(isn_key); }

  Slot* slot(SocketHandle h) noexcept {
    if (h.index >= slots.size()) return nullptr;
    Slot& s = slots[h.index];
    if (s.generation != h.generation || std::holds_alternative<std::monostate>(s.socket)) return nullptr;
    return &s;
  }

  template <class S>
  SocketHandle add(S sock) {
    std::uint32_t index;
    if (!free_slots.empty()) {
      index = free_slots.back();
      free_slots.pop_back();
    } else {
      index = static_cast<std::uint32_t>(slots.size());
      slots.emplace_back();
    }
    slots[index].socket = std::move(sock);
    Slot& slot = slots[index];
    if (auto* t = std::get_if<TcpSocket>(&slot.socket)) {
      tcp_by_port.emplace(t->local().port(), index);
      tcp_slots.insert(index);
    } else if (auto* u = std::get_if<UdpSocket>(&slot.socket)) {
      udp_by_port.emplace(u->local().port(), index);
      u->tx_notify_ = &tx_pending;
      u->slot_ = index;
      if (!u->tx_.empty()) tx_pending.push_back(index);
    } else if (auto* r = std::get_if<RawSocket>(&slot.socket)) {
      raw_slots.insert(index);
      r->tx_notify_ = &tx_pending;
      r->slot_ = index;
      if (!r->tx_.empty()) tx_pending.push_back(index);
    }
    return SocketHandle{index, slot.generation};
  }

  static void erase_pair(std::unordered_multimap<std::uint16_t, std::uint32_t>& m, std::uint16_t port,
                         std::uint32_t index) {
    auto [b, e] = m.equal_range(port);
    for (auto it = b; it != e; ++it) {
      if (it->second == index) {
        m.erase(it);
        return;
      }
    }
  }

  void unindex(std::uint32_t index) {
    Slot& slot = slots[index];
    if (auto* t = std::get_if<TcpSocket>(&slot.socket)) {
      erase_pair(tcp_by_port, t->local().port(), index);
      tcp_slots.erase(index);
    } else if (auto* u = std::get_if<UdpSocket>(&slot.socket)) {
      erase_pair(udp_by_port, u->local().port(), index);
    } else if (std::holds_alternative<RawSocket>(slot.socket)) {
      raw_slots.erase(index);
    }
  }

  // ---- emission ----

  // Sends one IP packet, fragmenting IPv4 beyond the MTU and dropping
  // oversized IPv6 with a warning.
  bool send_ip(PacketBuffer buf, std::size_t len, bool v6) {
    const std::size_t mtu = stack.config_.mtu;
    if (len <= mtu) return device->transmit(std::move(buf).freeze(len));
    if (v6) {
      ++stack.counters_.oversized_ipv6_dropped;
      log::emit(log::Level::Warn, kStackTarget, "dropping oversized ipv6 packet",
                {log::field("len", len), log::field("mtu", mtu)});
      return false;
    }
    const std::uint8_t* p = buf.data();
    const std::size_t hl = wire::kIpv4HeaderLen;
    auto h = wire::read_ipv4_header(std::span<const std::uint8_t>(p, len));
    if (!h) return false;
    const std::size_t chunk = ((mtu - hl) / 8) * 8;
    if (chunk == 0) return false;
    const std::size_t payload = len - hl;
    bool ok = true;
    for (std::size_t off = 0; off < payload; off += chunk) {
      const std::size_t n = std::min(chunk, payload - off);
      PacketBuffer f(hl + n);
      wire::Ipv4Header fh = *h;
      fh.total_len = static_cast<std::uint16_t>(hl + n);
      fh.frag_offset = static_cast<std::uint16_t>(off);
      fh.more_fragments = off + n < payload;
      fh.dont_fragment = false;
      wire::write_ipv4_header(f.bytes(), fh);
      std::memcpy(f.data() + hl, p + hl + off, n);
      ok = device->transmit(std::move(f).freeze(hl + n)) && ok;
    }
    return ok;
  }

  // Writes the IP header for a transport message of `tlen` bytes at the
  // start of `buf`; returns the header length.
  std::size_t ip_header(PacketBuffer& buf, const IpAddr& src, const IpAddr& dst, std::uint8_t proto,
                        std::size_t tlen) {
    if (src.is_v4()) {
      wire::Ipv4Header h;
      h.total_len = static_cast<std::uint16_t>(wire::kIpv4HeaderLen + tlen);
      h.ident = next_ident++;
      h.protocol = proto;
      h.src = src;
      h.dst = dst;
      wire::write_ipv4_header(buf.bytes(), h);
      return wire::kIpv4HeaderLen;
    }
    wire::Ipv6Header h;
    h.payload_len = static_cast<std::uint16_t>(tlen);
    h.next_header = proto;
    h.src = src;
    h.dst = dst;
    wire::write_ipv6_header(buf.bytes(), h);
    return wire::kIpv6HeaderLen;
  }

  bool emit(const TcpOut& o) override {
    const bool v6 = o.local.is_v6();
    const std::size_t opt_len = wire::tcp_options_len(o.options);
    const std::size_t thl = wire::kTcpHeaderLen + opt_len;
    const std::size_t tlen = thl + o.len;
    const std::size_t iphl = ip_header_len(v6);
    if (tlen > 0xffff) return false;
    PacketBuffer buf(iphl + tlen);
    ip_header(buf, o.local.ip(), o.remote.ip(), wire::kProtoTcp, tlen);
    std::uint8_t* t = buf.data() + iphl;
    wire::TcpHeaderFields f = o.header;
    f.header_length = static_cast<std::uint8_t>(thl);
    wire::encode_tcp_header(std::span<std::uint8_t>(t, thl), f);
    if (opt_len) wire::write_tcp_options(std::span<std::uint8_t>(t + wire::kTcpHeaderLen, opt_len), o.options);
    if (o.len) o.ring->peek(o.ring_offset, std::span<std::uint8_t>(t + thl, o.len));
    wire::put16(t + 16, wire::transport_checksum(std::span<const std::uint8_t>(t, tlen), o.local.ip(),
                                                 o.remote.ip(), wire::kProtoTcp, 16));
    return send_ip(std::move(buf), iphl + tlen, v6);
  }

  bool emit_udp(const SocketAddr& from, const SocketAddr& to, std::span<const std::uint8_t> data) {
    const bool v6 = from.is_v6();
    const std::size_t tlen = wire::kUdpHeaderLen + data.size();
    if (tlen > 0xffff) return false;
    const std::size_t iphl = ip_header_len(v6);
    PacketBuffer buf(iphl + tlen);
    ip_header(buf, from.ip(), to.ip(), wire::kProtoUdp, tlen);
    std::uint8_t* u = buf.data() + iphl;
    wire::write_udp_header(std::span<std::uint8_t>(u, 8),
                           wire::UdpHeader{from.port(), to.port(), static_cast<std::uint16_t>(tlen), 0});
    if (!data.empty()) std::memcpy(u + 8, data.data(), data.size());
    std::uint16_t c = wire::transport_checksum(std::span<const std::uint8_t>(u, tlen), from.ip(), to.ip(),
                                               wire::kProtoUdp, 6);
    if (c == 0) c = 0xffff;
    wire::put16(u + 6, c);
    return send_ip(std::move(buf), iphl + tlen, v6);
  }

  // An ICMP or ICMPv6 message with `body` after its 4-byte type/code/checksum.
  bool emit_icmp(const IpAddr& src, const IpAddr& dst, std::uint8_t type, std::uint8_t code,
                 std::span<const std::uint8_t> rest) {
    const bool v6 = src.is_v6();
    const std::size_t tlen = 4 + rest.size();
    const std::size_t iphl = ip_header_len(v6);
    PacketBuffer buf(iphl + tlen);
    ip_header(buf, src, dst, v6 ? wire::kProtoIcmpv6 : wire::kProtoIcmp, tlen);
    std::uint8_t* m = buf.data() + iphl;
    m[0] = type;
    m[1] = code;
    wire::put16(m + 2, 0);
    if (!rest.empty()) std::memcpy(m + 4, rest.data(), rest.size());
    const std::span<const std::uint8_t> msg(m, tlen);
    wire::put16(m + 2, v6 ? wire::icmpv6_checksum(msg, src, dst) : wire::internet_checksum(msg));
    return send_ip(std::move(buf), iphl + tlen, v6);
  }

  // ---- reassembly ----

  void expire(Instant now) {
    for (auto it = reasm.begin(); it != reasm.end();) {
      if (it->second.expires <= now) {
        ++stack.counters_.fragments_expired;
        it = reasm.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Adds one fragment; returns the whole packet once complete.
  std::optional<std::vector<std::uint8_t>> reassemble(const ReasmKey& key, std::span<const std::uint8_t> header,
                                                      std::size_t offset, bool more,
                                                      std::span<const std::uint8_t> data, Instant now) {
    const std::size_t limit = stack.config_.reassembly_limit;
    if (offset + data.size() > limit || (more && data.size() % 8 != 0)) return std::nullopt;
    if (reasm.size() >= 64 && !reasm.contains(key)) return std::nullopt;  // bounded state
    Reasm& r = reasm[key];
    if (r.payload.empty() && r.ranges.empty()) r.expires = now + stack.config_.reassembly_timeout;
    if (!more) {
      if (r.total && *r.total != offset + data.size()) {
        reasm.erase(key);
        return std::nullopt;
      }
      r.total = offset + data.size();
    }
    if (offset == 0) r.header.assign(header.begin(), header.end());
    if (r.payload.size() < offset + data.size()) r.payload.resize(offset + data.size());
    std::memcpy(r.payload.data() + offset, data.data(), data.size());
    r.add(offset, offset + data.size());
    if (!r.complete()) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(r.header.size() + *r.total);
    out.insert(out.end(), r.header.begin(), r.header.end());
    out.insert(out.end(), r.payload.begin(), r.payload.begin() + static_cast<std::ptrdiff_t>(*r.total));
    reasm.erase(key);
    ++stack.counters_.reassembled;
    return out;
  }

  // ---- inbound ----

  Ingress process(std::span<const std::uint8_t> bytes, Instant now) {
    auto p = wire::parse_packet(bytes);
    if (!p) {
      ++stack.counters_.malformed;
      return Ingress::Processed;
    }
    const bool v6 = p->version == 6;
    if (!v6 && !wire::ipv4_header_checksum_ok(p->packet)) {
      ++stack.counters_.bad_checksum;
      return Ingress::Processed;
    }
    const IpAddr src = p->source.ip();
    const IpAddr dst = p->destination.ip();
    if (!stack.has_address(dst)) {
      ++stack.counters_.not_ours;
      return Ingress::Processed;
    }
    if (p->fragment) {
      std::optional<std::vector<std::uint8_t>> whole;
      if (!v6) {
        auto h = wire::read_ipv4_header(p->packet);
        if (!h) return Ingress::Processed;
        ReasmKey key{4, h->protocol, h->ident, src, dst};
        whole = reassemble(key, p->packet.first(h->header_len), h->frag_offset, h->more_fragments, p->payload, now);
        if (whole) {
          // The first fragment's header, made whole again.
          std::uint8_t* b = whole->data();
          wire::put16(b + 2, static_cast<std::uint16_t>(std::min<std::size_t>(whole->size(), 0xffff)));
          wire::put16(b + 6, 0);
          wire::put16(b + 10, 0);
          wire::put16(b + 10, wire::internet_checksum(std::span<const std::uint8_t>(b, h->header_len)));
          if (whole->size() > 0xffff) return Ingress::Processed;
        }
      } else {
        auto f = wire::read_ipv6_fragment(p->payload);
        if (!f) return Ingress::Processed;
        ReasmKey key{6, f->next_header, f->ident, src, dst};
        whole = reassemble(key, p->packet.first(wire::kIpv6HeaderLen), f->offset, f->more_fragments,
                           p->payload.subspan(wire::kIpv6FragHeaderLen), now);
        if (whole) {
          std::uint8_t* b = whole->data();
          if (whole->size() - wire::kIpv6HeaderLen > 0xffff) return Ingress::Processed;
          wire::put16(b + 4, static_cast<std::uint16_t>(whole->size() - wire::kIpv6HeaderLen));
          b[6] = f->next_header;
        }
      }
      if (!whole) return Ingress::Processed;
      return process_whole(*whole, now);
    }
    return process_parsed(*p, now);
  }

  Ingress process_whole(const std::vector<std::uint8_t>& bytes, Instant now) {
    auto p = wire::parse_packet(bytes);
    if (!p || p->fragment) return Ingress::Processed;
    return process_parsed(*p, now);
  }

  Ingress process_parsed(const wire::ParsedPacket& p, Instant now) {
    bool changed = false;
    // Raw sockets see every packet of their version and protocol.
    for (const std::uint32_t i : raw_slots) {
      if (auto* r = std::get_if<RawSocket>(&slots[i].socket)) {
        if (r->ip_version() == p.version && r->protocol() == p.protocol && r->deliver(p.packet)) {
          changed = true;
          mark(i);
        }
      }
    }
    const IpAddr src = p.source.ip();
    const IpAddr dst = p.destination.ip();
    switch (p.protocol) {
      case wire::kProtoIcmp:
      case wire::kProtoIcmpv6:
        if ((p.protocol == wire::kProtoIcmp) != (p.version == 4)) break;
        if (!icmp_ok(p)) break;
        if (p.payload.size() >= 8 && p.payload[0] == (p.version == 4 ? 8 : 128) && p.payload[1] == 0) {
          emit_icmp(dst, src, p.version == 4 ? 0 : 129, 0, p.payload.subspan(4));
        }
        break;
      case wire::kProtoUdp:
        changed = udp_in(p) || changed;
        break;
      case wire::kProtoTcp:
        changed = tcp_in(p, now) || changed;
        break;
      default:
        break;
    }
    return changed ? Ingress::SocketChanged : Ingress::Processed;
  }

  bool icmp_ok(const wire::ParsedPacket& p) {
    const bool ok = p.version == 4
                        ? wire::sum16(p.payload) == 0xffff
                        : wire::transport_checksum_ok(p.payload, p.source.ip(), p.destination.ip(), wire::kProtoIcmpv6);
    if (!ok) ++stack.counters_.bad_checksum;
    return ok;
  }

  void port_unreachable(const wire::ParsedPacket& p) {
    const IpAddr src = p.source.ip();
    if (src.is_unspecified()) return;
    if (p.version == 4) {
      // Unused word, then the original header and the first 8 bytes after it.
      const std::size_t hl = p.ip.header_len;
      const std::size_t n = std::min(p.packet.size(), hl + 8);
      std::vector<std::uint8_t> rest(4 + n, 0);
      std::memcpy(rest.data() + 4, p.packet.data(), n);
      emit_icmp(p.destination.ip(), src, 3, 3, rest);
    } else {
      const std::size_t n = std::min<std::size_t>(p.packet.size(), 1280 - 48);
      std::vector<std::uint8_t> rest(4 + n, 0);
      std::memcpy(rest.data() + 4, p.packet.data(), n);
      emit_icmp(p.destination.ip(), src, 1, 4, rest);
    }
  }

  bool udp_in(const wire::ParsedPacket& p) {
    auto h = wire::read_udp_header(p.payload);
    if (!h) {
      ++stack.counters_.malformed;
      return false;
    }
    const auto dgram = p.payload.first(h->length);
    if (!wire::transport_checksum_ok(dgram, p.source.ip(), p.destination.ip(), wire::kProtoUdp)) {
      ++stack.counters_.bad_checksum;
      return false;
    }
    auto [ub, ue] = udp_by_port.equal_range(h->destination_port);
    for (auto it = ub; it != ue; ++it) {
      const std::uint32_t i = it->second;
      auto* u = std::get_if<UdpSocket>(&slots[i].socket);
      if (!u || u->local().port() != h->destination_port) continue;
      if (u->local().is_v4() != p.destination.is_v4()) continue;
      if (!u->local().ip().is_unspecified() && u->local().ip() != p.destination.ip()) continue;
      u->deliver(p.source, dgram.subspan(8));
      mark(i);
      return true;
    }
    port_unreachable(p);
    return false;
  }

  bool tcp_in(const wire::ParsedPacket& p, Instant now) {
    if (!wire::transport_checksum_ok(p.payload, p.source.ip(), p.destination.ip(), wire::kProtoTcp)) {
      ++stack.counters_.bad_checksum;
      return false;
    }
    auto seg = wire::read_tcp_segment(p.payload);
    if (!seg) {
      ++stack.counters_.malformed;
      return false;
    }
    const SocketAddr local = p.destination, remote = p.source;
    auto [tb, te] = tcp_by_port.equal_range(local.port());
    for (auto it = tb; it != te; ++it) {
      const std::uint32_t i = it->second;
      auto* t = std::get_if<TcpSocket>(&slots[i].socket);
      if (!t || !t->matches(local, remote)) continue;
      if (auto reply = t->process(*seg, now)) send_rst(local, remote, *reply);
      mark(i);
      return true;
    }
    const std::uint8_t flags = seg->header.flags;
    if ((flags & wire::kTcpSyn) && !(flags & (wire::kTcpAck | wire::kTcpRst))) {
      for (auto it = tb; it != te; ++it) {
        const std::uint32_t i = it->second;
        auto* t = std::get_if<TcpSocket>(&slots[i].socket);
        if (!t || !t->listens_on(local)) continue;
        t->set_mtu(stack.config_.mtu);
        t->accept_syn(*seg, local, remote, stack.initial_sequence(local, remote, now), now);
        mark(i);
        return true;
      }
    }
    if (flags & wire::kTcpRst) return false;
    // No socket: answer with a reset.
    TcpSocket::Reply r;
    if (flags & wire::kTcpAck) {
      r = TcpSocket::Reply{seg->header.acknowledgement, 0, wire::kTcpRst};
    } else {
      std::uint32_t len = static_cast<std::uint32_t>(seg->payload.size());
      if (flags & wire::kTcpSyn) ++len;
      if (flags & wire::kTcpFin) ++len;
      r = TcpSocket::Reply{0, seg->header.sequence + len, wire::kTcpRst | wire::kTcpAck};
    }
    send_rst(local, remote, r);
    return false;
  }

  void send_rst(const SocketAddr& local, const SocketAddr& remote, const TcpSocket::Reply& r) {
    TcpOut o;
    o.local = local;
    o.remote = remote;
    o.header.sequence = r.seq;
    o.header.acknowledgement = r.ack;
    o.header.source_port = local.port();
    o.header.destination_port = remote.port();
    o.header.flags = r.flags;
    emit(o);
  }
};

// ---- UdpSocket / RawSocket ----------------------------------------------------------

std::optional<SendError> UdpSocket::send(const SocketAddr& to, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > bytes_cap_) return SendError::TooBig;
  if (local_.port() == 0 || to.port() == 0 || to.ip().is_unspecified()) return SendError::Unaddressable;
  if (!can_send(bytes.size())) return SendError::BufferFull;
  if (tx_.empty() && tx_notify_) tx_notify_->push_back(slot_);
  tx_.push_back(Datagram{to, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  tx_bytes_ += bytes.size();
  return std::nullopt;
}

std::optional<Datagram> UdpSocket::recv() {
  if (rx_.empty()) return std::nullopt;
  Datagram d = std::move(rx_.front());
  rx_.pop_front();
  rx_bytes_ -= d.bytes.size();
  return d;
}

bool UdpSocket::deliver(const SocketAddr& from, std::span<const std::uint8_t> bytes) {
  if (rx_.size() >= packets_cap_ || rx_bytes_ + bytes.size() > bytes_cap_) return false;
  rx_.push_back(Datagram{from, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  rx_bytes_ += bytes.size();
  return true;
}

std::optional<SendError> RawSocket::send(std::span<const std::uint8_t> packet) {
  if (packet.size() > bytes_cap_) return SendError::TooBig;
  if (tx_.size() >= packets_cap_ || tx_bytes_ + packet.size() > bytes_cap_) return SendError::BufferFull;
  if (tx_.empty() && tx_notify_) tx_notify_->push_back(slot_);
  tx_.emplace_back(packet.begin(), packet.end());
  tx_bytes_ += packet.size();
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> RawSocket::recv() {
  if (rx_.empty()) return std::nullopt;
  auto out = std::move(rx_.front());
  rx_.pop_front();
  rx_bytes_ -= out.size();
  return out;
}

bool RawSocket::deliver(std::span<const std::uint8_t> packet) {
  if (rx_.size() >= packets_cap_ || rx_bytes_ + packet.size() > bytes_cap_) return false;
  rx_.emplace_back(packet.begin(), packet.end());
  rx_bytes_ += packet.size();
  return true;
}

// ---- Stack -------------------------------------------------------------------------

Stack::Stack(StackConfig config) : config_(config), impl_(std::make_unique<Impl>(*this)) {}

Stack::~Stack() = default;

bool Stack::set_addresses(std::span<const IpAddr> addresses) {
  addresses_.clear();
  for (const IpAddr& a : addresses) {
    if (addresses_.size() >= kMaxAddresses) return false;
    addresses_.push_back(a);
  }
  return true;
}

bool Stack::has_address(const IpAddr& a) const noexcept {
  return std::find(addresses_.begin(), addresses_.end(), a) != addresses_.end();
}

SocketHandle Stack::add(TcpSocket s) {
  if (s.mtu() != config_.mtu) s.set_mtu(config_.mtu);
  return impl_->add(std::move(s));
}
SocketHandle Stack::add(UdpSocket s) { return impl_->add(std::move(s)); }
SocketHandle Stack::add(RawSocket s) { return impl_->add(std::move(s)); }

TcpSocket* Stack::tcp(SocketHandle h) noexcept {
  Slot* s = impl_->slot(h);
  return s ? std::get_if<TcpSocket>(&s->socket) : nullptr;
}
UdpSocket* Stack::udp(SocketHandle h) noexcept {
  Slot* s = impl_->slot(h);
  return s ? std::get_if<UdpSocket>(&s->socket) : nullptr;
}
RawSocket* Stack::raw(SocketHandle h) noexcept {
  Slot* s = impl_->slot(h);
  return s ? std::get_if<RawSocket>(&s->socket) : nullptr;
}
bool Stack::contains(SocketHandle h) const noexcept { return impl_->slot(h) != nullptr; }

void Stack::remove(SocketHandle h) noexcept {
  Slot* s = impl_->slot(h);
  if (!s) return;
  impl_->unindex(h.index);
  s->socket = std::monostate{};
  ++s->generation;  // a stale handle never reaches the slot's next socket
  impl_->free_slots.push_back(h.index);
}

std::size_t Stack::socket_count() const noexcept { return impl_->slots.size() - impl_->free_slots.size(); }

bool Stack::tcp_tuple_in_use(const SocketAddr& local, const std::optional<SocketAddr>& remote) const noexcept {
  auto [b, e] = impl_->tcp_by_port.equal_range(local.port());
  for (auto it = b; it != e; ++it) {
    const auto* t = std::get_if<TcpSocket>(&impl_->slots[it->second].socket);
    if (!t || t->state() == TcpState::Closed) continue;
    if (remote) {
      if (t->matches(local, *remote)) return true;
    } else if (t->state() == TcpState::Listen && t->local().port() == local.port() &&
               t->local().ip() == local.ip()) {
      return true;
    }
  }
  return false;
}

bool Stack::udp_endpoint_in_use(const SocketAddr& local) const noexcept {
  auto [b, e] = impl_->udp_by_port.equal_range(local.port());
  for (auto it = b; it != e; ++it) {
    const auto* u = std::get_if<UdpSocket>(&impl_->slots[it->second].socket);
    if (u && u->local().port() == local.port() && u->local().ip() == local.ip()) return true;
  }
  return false;
}

std::uint32_t Stack::initial_sequence(const SocketAddr& local, const SocketAddr& remote, Instant now) const noexcept {
  // RFC 6528: a 4-microsecond clock plus a keyed hash of the connection
  // tuple, the key random per stack.
  std::uint8_t in[16 + 16 + 2 + 16 + 2];
  std::size_t n = 0;
  std::memcpy(in + n, impl_->isn_key.data(), 16);
  n += 16;
  std::memcpy(in + n, local.ip().bytes().data(), 16);
  n += 16;
  wire::put16(in + n, local.port());
  n += 2;
  std::memcpy(in + n, remote.ip().bytes().data(), 16);
  n += 16;
  wire::put16(in + n, remote.port());
  n += 2;
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(in, n, digest);
  return wire::get32(digest) + static_cast<std::uint32_t>(now / 4);
}

Stack::Ingress Stack::ingress_one(PacketDevice& device, Instant now) {
  impl_->expire(now);
  auto p = device.receive();
  if (!p) return Ingress::Nothing;
  return process(p->bytes(), device, now);
}

Stack::Ingress Stack::process(std::span<const std::uint8_t> packet, PacketDevice& device, Instant now) {
  impl_->device = &device;
  const Ingress r = impl_->process(packet, now);
  impl_->device = nullptr;
  return r;
}

bool Stack::egress(PacketDevice& device, Instant now) {
  impl_->device = &device;
  bool emitted = false;
  // Datagram sockets that queued something, in the order they did.
  const std::vector<std::uint32_t> pending = std::exchange(impl_->tx_pending, {});
  for (const std::uint32_t i : pending) {
    Slot& s = impl_->slots[i];
    if (auto* u = std::get_if<UdpSocket>(&s.socket)) {
      if (!u->tx_.empty()) impl_->mark(i);
      while (!u->tx_.empty()) {
        Datagram d = std::move(u->tx_.front());
        u->tx_.pop_front();
        u->tx_bytes_ -= d.bytes.size();
        if (d.remote.is_v4() != u->local().is_v4()) continue;
        SocketAddr from = u->local();
        if (from.ip().is_unspecified()) {
          // The interface address of the destination's version.
          for (const IpAddr& a : addresses_) {
            if (a.is_v4() == d.remote.is_v4()) {
              from = SocketAddr(a, from.port());
              break;
            }
          }
          if (from.ip().is_unspecified()) continue;
        }
        impl_->emit_udp(from, d.remote, d.bytes);
        emitted = true;
      }
    } else if (auto* r = std::get_if<RawSocket>(&s.socket)) {
      if (!r->tx_.empty()) impl_->mark(i);
      while (!r->tx_.empty()) {
        auto bytes = std::move(r->tx_.front());
        r->tx_.pop_front();
        r->tx_bytes_ -= bytes.size();
        PacketBuffer b(bytes.size());
        std::memcpy(b.data(), bytes.data(), bytes.size());
        device.transmit(std::move(b).freeze(bytes.size()));
        emitted = true;
      }
    }
  }
  for (const std::uint32_t i : impl_->tcp_slots) {
    auto* t = std::get_if<TcpSocket>(&impl_->slots[i].socket);
    if (!t) continue;
    const TcpState before = t->state();
    const std::size_t queued = t->send_queue();
    const std::size_t room = t->send_free();
    const bool sent = t->dispatch(now, *impl_);
    emitted = sent || emitted;
    // (The send ring may have grown: a parked writer has room now.)
    if (sent || t->state() != before || t->send_queue() != queued || t->send_free() != room) impl_->mark(i);
  }
  impl_->device = nullptr;
  return emitted;
}

std::vector<SocketHandle> Stack::take_changed() {
  for (const SocketHandle& h : impl_->changed) {
    if (h.index < impl_->changed_mark.size()) impl_->changed_mark[h.index] = 0;
  }
  return std::exchange(impl_->changed, {});
}

void Stack::mark_changed(SocketHandle h) {
  if (impl_->slot(h)) impl_->mark(h.index);
}

std::optional<Instant> Stack::poll_at(Instant now) const {
  std::optional<Instant> at;
  if (!impl_->tx_pending.empty()) at = now;
  for (const std::uint32_t i : impl_->tcp_slots) {
    if (const auto* tcp = std::get_if<TcpSocket>(&impl_->slots[i].socket)) {
      if (auto t = tcp->poll_at(now)) at = at ? std::min(*at, *t) : *t;
    }
  }
  for (const auto& [k, r] : impl_->reasm) at = at ? std::min(*at, r.expires) : r.expires;
  return at;
}

}  // namespace quarn::ipstack
