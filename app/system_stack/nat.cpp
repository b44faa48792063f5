#include "app/system_stack/nat.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/log.h"
#include "common/random.h"
#include "netstack/engine.h"
#include "netstack/wire.h"

namespace quarn::system_stack {

namespace {

using wire::get16;
using wire::put16;

constexpr std::uint8_t kFin = wire::kTcpFin;
constexpr std::uint8_t kSyn = wire::kTcpSyn;
constexpr std::uint8_t kRst = wire::kTcpRst;
constexpr std::uint8_t kAck = wire::kTcpAck;
// The flags value UDP packets stand in with: it may always open a flow.
constexpr std::uint8_t kUdpFlags = kSyn;

bool pure_syn(std::uint8_t flags) noexcept { return (flags & kSyn) != 0 && (flags & kAck) == 0; }

// Whole seconds from `then` to `now`, 0 when `now` is earlier.
std::int64_t idle_seconds(NatTime then, NatTime now) noexcept {
  if (now <= then) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

IpAddr addr_from(const std::uint8_t* p, bool is_ipv6) noexcept {
  if (!is_ipv6) return IpAddr::v4(p[0], p[1], p[2], p[3]);
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return IpAddr::v6(b);
}

// Replaces the address at `p` word by word, adding each change to `sum`.
void put_addr(std::uint8_t* p, const IpAddr& addr, std::size_t words, std::uint64_t& sum) noexcept {
  const std::uint8_t* n = addr.bytes().data();
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint16_t before = get16(p + 2 * i);
    const std::uint16_t after = get16(n + 2 * i);
    sum += wire::word_delta(before, after);
    put16(p + 2 * i, after);
  }
}

// A packet's transport segment, when it is one the system stack may take.
struct Classified {
  std::size_t header_len = 0;     // the IP header (IPv4) or up to the transport header (IPv6)
  std::size_t transport_end = 0;  // the end of the IP length
  bool is_ipv6 = false;
  bool is_udp = false;
};

std::optional<Classified> classify(std::span<const std::uint8_t> p) noexcept {
  const wire::IpHeaderView v = wire::view_ip_header(p);
  if (!v.ok() || (v.protocol != wire::kProtoTcp && v.protocol != wire::kProtoUdp)) return std::nullopt;
  // More Fragments or an offset (Don't Fragment may be set), or a fragment
  // header; IPv6 walks hop-by-hop, routing and destination options only.
  if (v.fragment() || (v.extensions & wire::kExtAuthentication) != 0) return std::nullopt;
  Classified c;
  c.header_len = v.transport_offset;
  c.transport_end = v.total_len;
  c.is_ipv6 = v.version == 6;
  c.is_udp = v.protocol == wire::kProtoUdp;
  return c;
}

}  // namespace

// ---- hashing ---------------------------------------------------------------------------

std::size_t SystemNat::FlowHash::operator()(const FlowKey& key) const noexcept {
  return hash_socket_pair(key.source, key.destination, seed);
}

SystemNat::NatShard::NatShard(std::uint64_t seed, NatProtocol p, std::size_t cap)
    : protocol(p), capacity(std::clamp<std::size_t>(cap, 1, kRedirectPortCount)), flows(64, FlowHash{seed}) {}

SystemNat::NatShard::~NatShard() {
  for (NodeList& list : queues) {
    for (Node* n = list.head; n != nullptr;) {
      Node* next = n->next;
      delete n;
      n = next;
    }
  }
}

SystemNat::SystemNat(std::optional<FamilyRedirect> ipv4, std::optional<FamilyRedirect> ipv6, NatCapacity capacity)
    : ipv4_(std::move(ipv4)), ipv6_(std::move(ipv6)) {
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    const auto protocol = static_cast<NatProtocol>(i % 2);
    shards_[i] = std::make_unique<NatShard>(random_u64(), protocol,
                                            protocol == NatProtocol::Tcp ? capacity.tcp : capacity.udp);
  }
  random_fill(port_key_);
}

SystemNat::~SystemNat() = default;

// ---- the table -------------------------------------------------------------------------

namespace {

const char* shard_name(NatFamily family, NatProtocol protocol) noexcept {
  if (family == NatFamily::V4) return protocol == NatProtocol::Tcp ? "IPv4 TCP" : "IPv4 UDP";
  return protocol == NatProtocol::Tcp ? "IPv6 TCP" : "IPv6 UDP";
}

}  // namespace

void SystemNat::FreeDeleter::operator()(void* p) const noexcept { std::free(p); }

SystemNat::Node* SystemNat::find(const NatShard& s, std::uint16_t port) noexcept {
  if (!s.by_port || port < kFirstRedirectPort || port > kLastRedirectPort) return nullptr;
  return s.by_port[port - kFirstRedirectPort];
}

void SystemNat::link(NatShard& s, Node* n, Queue queue) noexcept {
  NodeList& list = s.queues[queue];
  n->queue = queue;
  n->next = nullptr;
  n->prev = list.tail;
  if (list.tail != nullptr) {
    list.tail->next = n;
  } else {
    list.head = n;
  }
  list.tail = n;
}

void SystemNat::unlink(NatShard& s, Node* n) noexcept {
  NodeList& list = s.queues[n->queue];
  if (n->prev != nullptr) {
    n->prev->next = n->next;
  } else {
    list.head = n->next;
  }
  if (n->next != nullptr) {
    n->next->prev = n->prev;
  } else {
    list.tail = n->prev;
  }
  n->prev = n->next = nullptr;
}

// To the young end of `queue` (a session's time only grows).
void SystemNat::move_to(NatShard& s, Node* n, Queue queue) noexcept {
  if (n->queue == queue && s.queues[queue].tail == n) return;
  unlink(s, n);
  link(s, n, queue);
}

// The port index last: a shard has one only once the free list is whole.
void SystemNat::make_ports(NatShard& s) {
  s.free_next.reset(new std::uint16_t[kRedirectPortCount + 1]);
  s.free_prev.reset(new std::uint16_t[kRedirectPortCount + 1]);
  for (std::size_t i = 0; i <= kRedirectPortCount; ++i) {
    s.free_next[i] = static_cast<std::uint16_t>(i == kRedirectPortCount ? 0 : i + 1);
    s.free_prev[i] = static_cast<std::uint16_t>(i == 0 ? kRedirectPortCount : i - 1);
  }
  s.by_port.reset(static_cast<Node**>(std::calloc(kRedirectPortCount, sizeof(Node*))));
  if (!s.by_port) throw std::bad_alloc();
}

std::uint16_t SystemNat::take_port(NatShard& s, std::optional<std::uint16_t> port) noexcept {
  ++s.work;
  // Every port is either free or held by one of fewer than kRedirectPortCount
  // sessions, so the list holds one.
  const std::size_t i = port ? *port - kFirstRedirectPort : s.free_next[kRedirectPortCount];
  s.free_next[s.free_prev[i]] = s.free_next[i];
  s.free_prev[s.free_next[i]] = s.free_prev[i];
  return static_cast<std::uint16_t>(kFirstRedirectPort + i);
}

void SystemNat::release_port(NatShard& s, std::uint16_t port) noexcept {
  const auto i = static_cast<std::uint16_t>(port - kFirstRedirectPort);
  const std::uint16_t last = s.free_prev[kRedirectPortCount];
  s.free_next[last] = i;
  s.free_prev[i] = last;
  s.free_next[i] = static_cast<std::uint16_t>(kRedirectPortCount);
  s.free_prev[kRedirectPortCount] = i;
}

std::unique_ptr<SystemNat::Node> SystemNat::detach(NatShard& s, Node* n, FlowMap::node_type* flow) {
  unlink(s, n);
  s.by_port[n->port - kFirstRedirectPort] = nullptr;
  --s.size;
  const auto it = s.flows.find(FlowKey{n->session.original_source, n->session.original_destination});
  if (it != s.flows.end() && it->second == n->port) {
    if (flow != nullptr) {
      *flow = s.flows.extract(it);
    } else {
      s.flows.erase(it);
    }
  }
  release_port(s, n->port);
  return std::unique_ptr<Node>(n);
}

void SystemNat::sweep(NatShard& s, NatTime now) {
  if (s.last_sweep && idle_seconds(*s.last_sweep, now) < 1) return;
  s.last_sweep = now;
  const std::int64_t half_open_limit = s.protocol == NatProtocol::Tcp ? kHalfOpenSeconds : kHalfOpenUdpSeconds;
  const std::size_t before = s.size;
  for (const Queue queue : {kHalfOpenQueue, kClosedQueue, kOpenQueue}) {
    const std::int64_t limit =
        queue == kHalfOpenQueue ? half_open_limit : (queue == kClosedQueue ? kClosedIdleSeconds : kOpenIdleSeconds);
    while (Node* n = s.queues[queue].head) {
      ++s.work;
      const NatTime from = queue == kHalfOpenQueue ? n->since : n->session.last_seen;
      if (idle_seconds(from, now) < limit) break;
      detach(s, n, nullptr);
    }
  }
  // After a burst the buckets go back too.
  if (s.size < before && s.flows.bucket_count() > 1024 && s.flows.size() * 8 < s.flows.bucket_count()) {
    s.flows.rehash(0);
  }
}

bool SystemNat::sweep(NatTime now) {
  std::size_t sessions = 0;
  for (const auto& shard : shards_) {
    NatShard& s = *shard;
    std::lock_guard<std::mutex> g(s.lock);
    sweep(s, now);
    sessions += s.size;
  }
  std::lock_guard<std::mutex> g(trim_lock_);
  return trim_.observe(sessions, sessions);
}

std::uint16_t SystemNat::port_after_eviction(const NatShard& s) noexcept {
  if (!s.by_port) return kFirstRedirectPort;
  if (const std::size_t i = s.free_next[kRedirectPortCount]; i != kRedirectPortCount) {
    return static_cast<std::uint16_t>(kFirstRedirectPort + i);
  }
  for (const Queue queue : {kHalfOpenQueue, kClosedQueue, kOpenQueue}) {
    if (s.queues[queue].head != nullptr) return s.queues[queue].head->port;
  }
  return kFirstRedirectPort;
}

std::optional<std::uint16_t> SystemNat::map_forward(NatFamily family, NatProtocol protocol, const SocketAddr& source,
                                                    const SocketAddr& destination, std::uint8_t tcp_flags,
                                                    NatTime now) {
  NatShard& s = shard(family, protocol);
  const char* evicted = nullptr;
  std::uint64_t evictions = 0;
  std::uint64_t rebuilds = 0;
  std::optional<std::uint16_t> port;
  {
    std::lock_guard<std::mutex> g(s.lock);
    sweep(s, now);
    if (now > s.clock) s.clock = now;
    const NatTime t = s.clock;
    const bool syn = pure_syn(tcp_flags);
    const FlowKey key{source, destination};
    if (const auto flow = s.flows.find(key); flow != s.flows.end()) {
      Node* n = find(s, flow->second);
      if (n != nullptr && n->session.original_source == source && n->session.original_destination == destination) {
        Session& session = n->session;
        session.last_seen = t;
        if (protocol == NatProtocol::Udp) {
          if (n->queue == kHalfOpenQueue) n->since = t;
          move_to(s, n, n->queue);
        } else if (syn) {
          // The SYN again holds a half-open session a little longer; after
          // a close or on an established one it is a new connection on the
          // same four-tuple, which starts over.
          if (session.established || session.closed) {
            session.closed = session.answered = session.established = false;
          }
          // A handshake of its own: the answer alone no longer establishes.
          session.rebuilt = false;
          n->since = t;
          move_to(s, n, kHalfOpenQueue);
        } else {
          if (!session.established && session.answered && (tcp_flags & kAck) != 0) session.established = true;
          if ((tcp_flags & (kFin | kRst)) != 0) session.closed = true;
          if (session.established) move_to(s, n, session.closed ? kClosedQueue : kOpenQueue);
        }
        return flow->second;
      }
      s.flows.erase(flow);
    }
    // A TCP flow's port is its derived one when that is free. A segment of
    // no session rebuilds it there (never a SYN-ACK or a reset, which open
    // nothing at the listener), else it opens nothing.
    //
    // A session still half-open on that port gives way to the rebuild: the
    // listener's socket of the port is the rebuilding flow's (the kernel
    // keeps the first connection of a four-tuple, and a later SYN on it
    // opens nothing of its own), so the port went to that session only
    // because the table had lost the first one. In a full shard a new flow's
    // SYN likewise takes its derived port from a half-open session there
    // instead of evicting the oldest one: a flood that keeps the table full
    // would otherwise hand every new connection the port its last eviction
    // freed, from which no later segment of the connection could find it
    // again. Either way the holder's node and flow entry carry the new
    // session.
    std::unique_ptr<Node> node;
    FlowMap::node_type flow_node;
    std::optional<std::uint16_t> derived;
    const bool may_rebuild = protocol == NatProtocol::Tcp && !syn && (tcp_flags & (kSyn | kRst)) == 0;
    Node* half_open_holder = nullptr;
    if (protocol == NatProtocol::Tcp) {
      derived = derived_port(source, destination);
      if (Node* holder = find(s, *derived); holder != nullptr) {
        if (holder->queue == kHalfOpenQueue && (may_rebuild || (syn && s.size >= s.capacity))) {
          half_open_holder = holder;
        } else {
          derived.reset();
        }
      }
    }
    const bool rebuild = may_rebuild && derived;
    if (!syn && !rebuild) return std::nullopt;
    if (half_open_holder != nullptr && rebuild) {
      ++s.work;
      node = detach(s, half_open_holder, &flow_node);
      ++s.displaced;
    }

    // A full shard makes room: the half-open holder of the derived port, else
    // the oldest half-open session, else the idlest closed one, else the
    // idlest open one. Its node and flow entry carry the new flow, so that a
    // flood of new flows allocates nothing.
    if (!node && s.size >= s.capacity) {
      for (const Queue queue : {kHalfOpenQueue, kClosedQueue, kOpenQueue}) {
        Node* victim = queue == kHalfOpenQueue && half_open_holder != nullptr ? half_open_holder : s.queues[queue].head;
        if (victim == nullptr) continue;
        ++s.work;
        node = detach(s, victim, &flow_node);
        std::uint64_t& count = queue == kHalfOpenQueue ? s.evictions.half_open
                               : queue == kClosedQueue ? s.evictions.closed
                                                       : s.evictions.open;
        ++count;
        const std::uint64_t total = s.evictions.half_open + s.evictions.closed + s.evictions.open;
        if (std::has_single_bit(total)) {
          evicted = queue == kHalfOpenQueue ? "half-open" : (queue == kClosedQueue ? "closed" : "open");
          evictions = total;
        }
        break;
      }
    }
    if (!s.by_port) make_ports(s);
    // The eviction released some other port: the derived one is still free.
    port = take_port(s, derived);
    if (node) {
      *node = Node{};
    } else {
      node = std::make_unique<Node>();
    }
    node->session = Session{t, source, destination};
    if (rebuild) {
      node->session.rebuilt = true;
      if ((tcp_flags & kFin) != 0) node->session.closed = true;
      if (std::has_single_bit(++s.rebuilds)) rebuilds = s.rebuilds;
    }
    node->since = t;
    node->port = *port;
    s.by_port[*port - kFirstRedirectPort] = node.get();
    link(s, node.release(), kHalfOpenQueue);
    ++s.size;
    if (!flow_node.empty()) {
      flow_node.key() = key;
      flow_node.mapped() = *port;
      const auto inserted = s.flows.insert(std::move(flow_node));
      if (!inserted.inserted) inserted.position->second = *port;
    } else {
      s.flows.insert_or_assign(key, *port);
    }
  }
  if (evicted != nullptr) {
    log::emit(log::Level::Warn, kSystemStackTarget, "system-stack NAT table full; evicting a session for a new flow",
              {log::field("table", shard_name(family, protocol)), log::field("bound", s.capacity),
               log::field("evicted", evicted), log::field("evictions", evictions)});
  }
  if (rebuilds != 0) {
    log::emit(log::Level::Info, kSystemStackTarget, "system-stack NAT session rebuilt for a segment of no session",
              {log::field("table", shard_name(family, protocol)), log::field("rebuilds", rebuilds)});
  }
  return port;
}

std::optional<OriginalPair> SystemNat::finish_lookup(NatFamily family, NatProtocol protocol, std::uint16_t port,
                                                     std::uint8_t tcp_flags, NatTime now) {
  NatShard& s = shard(family, protocol);
  std::lock_guard<std::mutex> g(s.lock);
  Node* n = find(s, port);
  if (n == nullptr) return std::nullopt;
  if (now > s.clock) s.clock = now;
  Session& session = n->session;
  session.last_seen = s.clock;
  session.answered = true;
  if (protocol == NatProtocol::Tcp) {
    if ((tcp_flags & (kFin | kRst)) != 0) session.closed = true;
    // The listener took the segment that rebuilt the session.
    if (session.rebuilt && (tcp_flags & kRst) == 0) session.established = true;
    // A half-open session keeps its place: answers alone do not hold it.
    if (session.established) move_to(s, n, session.closed ? kClosedQueue : kOpenQueue);
  } else {
    session.established = true;
    move_to(s, n, kOpenQueue);
  }
  return OriginalPair{session.original_source, session.original_destination};
}

std::optional<std::uint16_t> SystemNat::take_reset(NatTime now) {
  std::uint64_t limited = 0;
  std::optional<std::uint16_t> ident;
  {
    std::lock_guard<std::mutex> g(reset_lock_);
    if (!reset_window_ || idle_seconds(*reset_window_, now) >= 1) {
      reset_window_ = now;
      window_resets_ = 0;
    }
    if (window_resets_ < kResetsPerSecond) {
      ++window_resets_;
      ident = static_cast<std::uint16_t>(++resets_.sent);
    } else if (std::has_single_bit(++resets_.limited)) {
      limited = resets_.limited;
    }
  }
  if (limited != 0) {
    log::emit(log::Level::Warn, kSystemStackTarget,
              "system-stack NAT reset budget spent; dropping TCP segments of no session",
              {log::field("bound", kResetsPerSecond), log::field("dropped", limited)});
  }
  return ident;
}

NatResets SystemNat::resets() const {
  std::lock_guard<std::mutex> g(reset_lock_);
  return resets_;
}

std::optional<OriginalPair> SystemNat::lookup(const SocketAddr& peer, NatProtocol protocol) const {
  const NatShard& s = shard(peer.is_v6() ? NatFamily::V6 : NatFamily::V4, protocol);
  std::lock_guard<std::mutex> g(s.lock);
  const Node* n = find(s, peer.port());
  if (n == nullptr) return std::nullopt;
  return OriginalPair{n->session.original_source, n->session.original_destination};
}

std::size_t SystemNat::session_count(NatFamily family, NatProtocol protocol) const {
  const NatShard& s = shard(family, protocol);
  std::lock_guard<std::mutex> g(s.lock);
  return s.size;
}

std::size_t SystemNat::capacity(NatFamily family, NatProtocol protocol) const {
  return shard(family, protocol).capacity;
}

std::uint16_t SystemNat::next_port(NatFamily family, NatProtocol protocol) const {
  const NatShard& s = shard(family, protocol);
  std::lock_guard<std::mutex> g(s.lock);
  return port_after_eviction(s);
}

std::optional<Session> SystemNat::session(NatFamily family, NatProtocol protocol, std::uint16_t port) const {
  const NatShard& s = shard(family, protocol);
  std::lock_guard<std::mutex> g(s.lock);
  const Node* n = find(s, port);
  if (n == nullptr) return std::nullopt;
  return n->session;
}

NatEvictions SystemNat::evictions(NatFamily family, NatProtocol protocol) const {
  const NatShard& s = shard(family, protocol);
  std::lock_guard<std::mutex> g(s.lock);
  return s.evictions;
}

std::uint16_t SystemNat::derived_port(const SocketAddr& source, const SocketAddr& destination) const noexcept {
  std::array<std::uint8_t, 2 * 18> in{};
  std::size_t n = 0;
  for (const SocketAddr* a : {&source, &destination}) {
    std::memcpy(in.data() + n, a->ip().bytes().data(), 16);
    put16(in.data() + n + 16, a->port());
    n += 18;
  }
  const std::uint64_t h = netstack::siphash(1, 3, port_key_, in);
  return static_cast<std::uint16_t>(kFirstRedirectPort + h % kRedirectPortCount);
}

std::uint64_t SystemNat::rebuilds(NatFamily family, NatProtocol protocol) const {
  const NatShard& s = shard(family, protocol);
  std::lock_guard<std::mutex> g(s.lock);
  return s.rebuilds;
}

std::uint64_t SystemNat::displaced(NatFamily family, NatProtocol protocol) const {
  const NatShard& s = shard(family, protocol);
  std::lock_guard<std::mutex> g(s.lock);
  return s.displaced;
}

std::uint64_t SystemNat::work(NatFamily family, NatProtocol protocol) const {
  const NatShard& s = shard(family, protocol);
  std::lock_guard<std::mutex> g(s.lock);
  return s.work;
}

// ---- the packet path -------------------------------------------------------------------

IpAddr read_addr(std::span<const std::uint8_t> packet, bool is_ipv6, bool want_source) noexcept {
  const std::size_t offset = is_ipv6 ? (want_source ? 8 : 24) : (want_source ? 12 : 16);
  return addr_from(packet.data() + offset, is_ipv6);
}

bool destination_filtered(const IpAddr& destination, std::uint16_t port) noexcept {
  if (port == 0) return true;
  const auto& b = destination.bytes();
  if (destination.is_v4()) {
    if (b[0] == 169 && b[1] == 254) return true;
    if (b[0] == 127) return true;
    if ((b[0] & 0xf0) == 224) return true;
    const std::uint32_t v = destination.v4_u32();
    return v == 0 || v == 0xffffffffU;
  }
  if (destination.is_unspecified() || destination.is_loopback()) return true;  // ::, ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  return b[0] == 0xff;
}

IpAddr ipv6_peer_address(const IpAddr& tun_address) noexcept {
  std::array<std::uint8_t, 16> b = tun_address.bytes();
  b[15] = static_cast<std::uint8_t>(b[15] + 1);
  return IpAddr::v6(b);
}

void rewrite(std::span<std::uint8_t> ip_header, std::span<std::uint8_t> transport, bool is_ipv6, bool is_udp,
             const SocketAddr& new_source, const SocketAddr& new_destination, bool partial_checksum) noexcept {
  std::uint64_t header_sum = 0;
  const std::size_t words = is_ipv6 ? 8 : 2;
  std::uint8_t* ip = ip_header.data();
  put_addr(ip + (is_ipv6 ? 8 : 12), new_source.ip(), words, header_sum);
  put_addr(ip + (is_ipv6 ? 24 : 16), new_destination.ip(), words, header_sum);
  // The addresses are in the pseudo-header of the transport checksum.
  std::uint64_t transport_sum = header_sum;
  std::uint8_t* t = transport.data();
  transport_sum += wire::word_delta(get16(t), new_source.port());
  transport_sum += wire::word_delta(get16(t + 2), new_destination.port());
  put16(t, new_source.port());
  put16(t + 2, new_destination.port());
  if (!is_ipv6) put16(ip + 10, wire::checksum_update(get16(ip + 10), header_sum));
  std::uint8_t* check = t + (is_udp ? 6 : 16);
  const std::uint16_t old = get16(check);
  if (partial_checksum) {
    // A sum, not its complement: the address changes add to it directly.
    put16(check, wire::fold(old + header_sum));
    return;
  }
  if (is_udp && old == 0) return;  // sent without a checksum
  std::uint16_t updated = wire::checksum_update(old, transport_sum);
  if (is_udp && updated == 0) updated = 0xffff;
  put16(check, updated);
}

PacketVerdict process_packet(SystemNat& nat, std::span<std::uint8_t> packet, NatTime now, PacketState* state) {
  const bool partial = state && state->partial_checksum;
  if (state) state->reply = false;
  const auto c = classify(packet);
  if (!c) return PacketVerdict::Pass;
  const NatFamily family = c->is_ipv6 ? NatFamily::V6 : NatFamily::V4;
  const std::optional<FamilyRedirect>& redirect = nat.redirect(family);
  if (!redirect) return PacketVerdict::Pass;
  if (c->is_udp && !redirect->udp_port) return PacketVerdict::Pass;
  const std::uint16_t listener_port = c->is_udp ? *redirect->udp_port : redirect->tcp_port;
  const std::size_t transport_len = c->transport_end - c->header_len;
  if (transport_len < (c->is_udp ? wire::kUdpHeaderLen : wire::kTcpHeaderLen)) return PacketVerdict::Pass;

  const std::span<std::uint8_t> ip_header = packet.first(c->is_ipv6 ? wire::kIpv6HeaderLen : c->header_len);
  const std::span<std::uint8_t> transport = packet.subspan(c->header_len, transport_len);
  const std::uint8_t flags = c->is_udp ? kUdpFlags : transport[13];
  const NatProtocol protocol = c->is_udp ? NatProtocol::Udp : NatProtocol::Tcp;
  const IpAddr src = read_addr(packet, c->is_ipv6, true);
  const std::uint16_t src_port = get16(transport.data());
  const std::uint16_t dst_port = get16(transport.data() + 2);

  if (src == redirect->tun_address && src_port == listener_port) {
    const auto pair = nat.finish_lookup(family, protocol, dst_port, flags, now);
    if (!pair) return PacketVerdict::Drop;
    rewrite(ip_header, transport, c->is_ipv6, c->is_udp, pair->destination, pair->source, partial);
    if (state) state->reply = true;
    return PacketVerdict::Hairpin;
  }

  const IpAddr dst = read_addr(packet, c->is_ipv6, false);
  if (destination_filtered(dst, dst_port)) return PacketVerdict::Pass;
  const SocketAddr source(src, src_port);
  const SocketAddr destination(dst, dst_port);
  const auto port = nat.map_forward(family, protocol, source, destination, flags, now);
  if (!port) {
    // Only TCP misses here: a segment of a flow the table does not hold (or
    // no longer: swept half-open after a lost handshake ACK, evicted, or
    // from before the table existed) whose derived port another flow past
    // its handshake holds.
    if (c->is_udp) return PacketVerdict::Drop;
    const auto reset = wire::reset_for_segment(transport);
    if (!reset) return PacketVerdict::Drop;
    const auto ident = nat.take_reset(now);
    if (!ident) return PacketVerdict::Drop;
    wire::encode_bare_tcp_packet(packet, dst, src, *reset, *ident);
    return PacketVerdict::Reset;
  }
  rewrite(ip_header, transport, c->is_ipv6, c->is_udp, SocketAddr(redirect->peer_address, *port),
          SocketAddr(redirect->tun_address, listener_port), partial);
  return PacketVerdict::Hairpin;
}

}  // namespace quarn::system_stack
