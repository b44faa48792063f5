#pragma once
// The system stack's NAT table. With `tun.stack` system or mixed the host
// kernel terminates the TUN's TCP (and for system its UDP): the device
// reader hands every packet to process_packet, which rewrites a packet of a
// TUN flow to come from the TUN's peer address and a per-flow redirect port
// and to go to a redirect socket on the TUN's own address, and the reader
// writes it straight back into the device (a hairpin). The redirect
// sockets' replies come out of the device again and are rewritten back, so
// that the application sees its original destination answer.
//
// SystemNat keeps, for each of four shards (IPv4 TCP, IPv4 UDP, IPv6 TCP,
// IPv6 UDP), the flows by (source, destination) and their sessions by
// redirect port (20000 to 60000). Each shard has its own mutex, held for one
// operation; no operation takes two. Pure code: the time is passed in (the
// reader reads the monotonic clock once per batch), nothing here touches a
// socket or an event loop.
//
// A session is half-open until its listener has answered and, for TCP, the
// application has acknowledged that answer: an application that sends SYNs
// from addresses that never answer (a spoofed-source flood) holds a port
// for a few seconds only, one that sends datagrams to peers that never
// answer for half a minute. Each shard keeps its sessions in three queues,
// oldest first: half-open, closed and open. A full shard makes room for a
// new flow by evicting the oldest half-open session, else the idlest closed
// one, else the idlest open one; free ports are kept in a list, so a new
// flow costs the same whether the table is empty or full.
//
// A TCP flow's port is, when that port is free, the one a keyed hash of its
// four-tuple derives (the key drawn per table at random), else the free port
// that has been free the longest. A session the table lost while the
// kernel still holds its connection (a half-open one evicted by a flood, a
// handshake ACK dropped on the way) can so be rebuilt from the
// application's next segment: the port is derived again and, when free or
// held by a session still half-open (a flood that keeps the table full
// hands every freed port to its next SYN), the session comes back on it,
// the segment goes on to the listener and the listener's socket of that
// port, in its handshake or further, is the application's again. Only a
// port held by a session past its handshake answers such a segment with a
// reset. The reply direction cannot derive anything: a listener's segment
// to a port without a session is dropped as before.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/heap_trim.h"
#include "common/net.h"

namespace quarn::system_stack {

using NatClock = std::chrono::steady_clock;
using NatTime = NatClock::time_point;

inline constexpr std::string_view kSystemStackTarget = "quarncore::system_stack";

inline constexpr std::uint16_t kFirstRedirectPort = 20000;
inline constexpr std::uint16_t kLastRedirectPort = 60000;
inline constexpr std::size_t kRedirectPortCount = kLastRedirectPort - kFirstRedirectPort + 1;
// Idle seconds after which a sweep removes a session.
inline constexpr std::int64_t kClosedIdleSeconds = 10;
inline constexpr std::int64_t kOpenIdleSeconds = 300;
// Seconds after its (last) SYN after which a sweep removes a TCP session
// that is still half-open.
inline constexpr std::int64_t kHalfOpenSeconds = 5;
// Seconds after its last datagram after which a sweep removes a UDP session
// that has had no reply yet: longer than a TCP handshake's, since an answer
// may be slow to come (a query the listener forwards over a slow route, a
// peer that answers late), yet short enough that an application sending
// to thousands of silent peers holds no port and no memory for long.
inline constexpr std::int64_t kHalfOpenUdpSeconds = 30;
// Resets the table sends in one second for TCP segments of no session; the
// segments past it are dropped (and counted).
inline constexpr std::uint64_t kResetsPerSecond = 200;

enum class PacketVerdict : std::uint8_t {
  Pass,     // not for the system stack: on to the user-space stack unchanged
  Hairpin,  // rewritten: back into the device
  Drop,
  // A TCP segment of no session: replaced by the reset a TCP endpoint would
  // answer it with, towards the application, in the packet's first
  // wire::bare_tcp_packet_len(version) bytes; back into the device.
  Reset,
};

enum class NatFamily : std::uint8_t { V4 = 0, V6 = 1 };
enum class NatProtocol : std::uint8_t { Tcp = 0, Udp = 1 };

// The redirect target of one address family.
struct FamilyRedirect {
  // Absent with `mixed`: this family's UDP is not redirected.
  std::optional<std::uint16_t> udp_port;
  std::uint16_t tcp_port = 0;
  // The TUN's own address; both redirect sockets are bound to it.
  IpAddr tun_address;
  // The source redirected packets get: the IPv4 peer, or for IPv6 the TUN
  // address with its last byte plus one.
  IpAddr peer_address;

  friend bool operator==(const FamilyRedirect&, const FamilyRedirect&) = default;
};

// One redirected flow, under its redirect port.
struct Session {
  NatTime last_seen{};
  SocketAddr original_source;
  SocketAddr original_destination;
  // A FIN or RST was seen: the session goes after a short idle time.
  bool closed = false;
  // Something came back from the redirect socket.
  bool answered = false;
  // No longer half-open: answered and, for TCP, an ACK from the
  // application after the answer.
  bool established = false;
  // Brought back from a segment of the application that met no session:
  // established by the listener's first answer that is not a reset (the
  // application had acknowledged the listener before the table lost it).
  bool rebuilt = false;
};

// Sessions per shard (one family and protocol), for a process-wide budget
// of flows to bound the table by. Clamped to 1 ... kRedirectPortCount.
struct NatCapacity {
  std::size_t tcp = kRedirectPortCount;
  std::size_t udp = kRedirectPortCount;
};

// Sessions a full shard evicted to make room for new flows, by kind.
struct NatEvictions {
  std::uint64_t half_open = 0;
  std::uint64_t closed = 0;
  std::uint64_t open = 0;
  friend bool operator==(const NatEvictions&, const NatEvictions&) = default;
};

// The resets sent for segments of no session, and the segments the per
// second bound dropped instead.
struct NatResets {
  std::uint64_t sent = 0;
  std::uint64_t limited = 0;
  friend bool operator==(const NatResets&, const NatResets&) = default;
};

struct OriginalPair {
  SocketAddr source;
  SocketAddr destination;
  friend bool operator==(const OriginalPair&, const OriginalPair&) = default;
};

class SystemNat {
 public:
  SystemNat(std::optional<FamilyRedirect> ipv4, std::optional<FamilyRedirect> ipv6, NatCapacity capacity = {});
  SystemNat(const SystemNat&) = delete;
  SystemNat& operator=(const SystemNat&) = delete;
  ~SystemNat();

  const std::optional<FamilyRedirect>& ipv4() const noexcept { return ipv4_; }
  const std::optional<FamilyRedirect>& ipv6() const noexcept { return ipv6_; }
  const std::optional<FamilyRedirect>& redirect(NatFamily family) const noexcept {
    return family == NatFamily::V4 ? ipv4_ : ipv6_;
  }

  // Forward direction: the flow's redirect port, found or newly allocated
  // (a pure SYN, or any UDP packet with flags 2, opens a flow; a TCP
  // segment without SYN or RST rebuilds its flow's session on the derived
  // port when that is free or held by a half-open session; a full shard
  // evicts a session for either).
  // Sweeps the shard first when a second has passed since its last sweep.
  std::optional<std::uint16_t> map_forward(NatFamily family, NatProtocol protocol, const SocketAddr& source,
                                           const SocketAddr& destination, std::uint8_t tcp_flags, NatTime now);
  // Reply direction: the flow of a redirect port, refreshed (FIN or RST
  // marks a TCP session closed).
  std::optional<OriginalPair> finish_lookup(NatFamily family, NatProtocol protocol, std::uint16_t port,
                                            std::uint8_t tcp_flags, NatTime now);
  // Sweeps every shard whose last sweep is a second old or more, so that
  // expired sessions go even when no packet comes to sweep their shard (a
  // timer calls it once a second; a shard with nothing due costs a look at
  // each queue's head). True when the allocator's free pages are due to go
  // back to the system: many sessions have gone since the peak
  // (HeapTrimRule on the sessions of all shards).
  bool sweep(NatTime now);
  // Whether a reset may be sent now (at most kResetsPerSecond in a second);
  // the IPv4 identification to give it when so.
  std::optional<std::uint16_t> take_reset(NatTime now);
  // Read-only: the flow behind an accepted connection's or a datagram's
  // peer (the family from its address, the key its port).
  std::optional<OriginalPair> lookup(const SocketAddr& peer, NatProtocol protocol) const;

  // Inspection for tests and diagnostics.
  std::size_t session_count(NatFamily family, NatProtocol protocol) const;
  std::size_t capacity(NatFamily family, NatProtocol protocol) const;
  // The port a new flow whose derived port is taken would get now.
  std::uint16_t next_port(NatFamily family, NatProtocol protocol) const;
  // The port a hash of the flow derives (TCP; UDP flows take next_port).
  std::uint16_t derived_port(const SocketAddr& source, const SocketAddr& destination) const noexcept;
  // Sessions rebuilt from a segment of no session.
  std::uint64_t rebuilds(NatFamily family, NatProtocol protocol) const;
  // Half-open sessions a rebuild took its derived port back from.
  std::uint64_t displaced(NatFamily family, NatProtocol protocol) const;
  std::optional<Session> session(NatFamily family, NatProtocol protocol, std::uint16_t port) const;
  NatEvictions evictions(NatFamily family, NatProtocol protocol) const;
  NatResets resets() const;
  // Ports and sessions the shard has visited so far: each port handed out,
  // each session an eviction or a sweep looked at.
  std::uint64_t work(NatFamily family, NatProtocol protocol) const;

 private:
  struct FlowKey {
    SocketAddr source;
    SocketAddr destination;
    friend bool operator==(const FlowKey&, const FlowKey&) = default;
  };
  // Keyed by a seed drawn per table, so that flows cannot be chosen to
  // collide.
  struct FlowHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const FlowKey& key) const noexcept;
  };
  // Oldest first: a half-open session by the time of its (last) SYN, or for
  // UDP of its last datagram; closed and open ones by `last_seen`.
  enum Queue : std::uint8_t { kHalfOpenQueue = 0, kClosedQueue = 1, kOpenQueue = 2 };
  struct Node {
    Session session;
    NatTime since{};
    Node* prev = nullptr;
    Node* next = nullptr;
    std::uint16_t port = 0;
    Queue queue = kHalfOpenQueue;
  };
  struct NodeList {
    Node* head = nullptr;
    Node* tail = nullptr;
  };
  using FlowMap = std::unordered_map<FlowKey, std::uint16_t, FlowHash>;
  struct FreeDeleter {
    void operator()(void* p) const noexcept;
  };
  struct NatShard {
    NatShard(std::uint64_t seed, NatProtocol protocol, std::size_t capacity);
    ~NatShard();
    mutable std::mutex lock;
    const NatProtocol protocol;
    const std::size_t capacity;
    std::optional<NatTime> last_sweep;
    // The latest time seen; an earlier one counts as this, so that the
    // queues stay in time order.
    NatTime clock{};
    // The session of each redirect port (index: port - 20000), made with
    // the first session. Zeroed pages from the system (calloc): the slots
    // cost memory as ports are used.
    std::unique_ptr<Node*[], FreeDeleter> by_port;
    std::size_t size = 0;
    FlowMap flows;
    std::array<NodeList, 3> queues;
    // The free ports, longest free first (those never handed out in
    // order, from 20000 up): a list linked through two arrays indexed by
    // port - 20000, whose last slot (kRedirectPortCount) is its head, so
    // that a derived port leaves it in one step as well. Made with the
    // first session.
    std::unique_ptr<std::uint16_t[]> free_next;
    std::unique_ptr<std::uint16_t[]> free_prev;
    std::uint64_t work = 0;
    std::uint64_t rebuilds = 0;
    // Half-open sessions that gave their port back to a rebuild.
    std::uint64_t displaced = 0;
    NatEvictions evictions;
  };

  NatShard& shard(NatFamily family, NatProtocol protocol) noexcept {
    return *shards_[static_cast<std::size_t>(family) * 2 + static_cast<std::size_t>(protocol)];
  }
  const NatShard& shard(NatFamily family, NatProtocol protocol) const noexcept {
    return *shards_[static_cast<std::size_t>(family) * 2 + static_cast<std::size_t>(protocol)];
  }
  static Node* find(const NatShard& shard, std::uint16_t port) noexcept;
  static void link(NatShard& shard, Node* node, Queue queue) noexcept;
  static void unlink(NatShard& shard, Node* node) noexcept;
  static void move_to(NatShard& shard, Node* node, Queue queue) noexcept;
  static void make_ports(NatShard& shard);
  // The free port that has been free the longest, or `port` when given
  // (it must be free).
  static std::uint16_t take_port(NatShard& shard, std::optional<std::uint16_t> port) noexcept;
  static void release_port(NatShard& shard, std::uint16_t port) noexcept;
  // Takes a session out of the table (ports, queue and flow entry); the
  // node and its flow entry's node go back to the caller for reuse.
  static std::unique_ptr<Node> detach(NatShard& shard, Node* node, FlowMap::node_type* flow);
  static void sweep(NatShard& shard, NatTime now);
  static std::uint16_t port_after_eviction(const NatShard& shard) noexcept;

  std::optional<FamilyRedirect> ipv4_;
  std::optional<FamilyRedirect> ipv6_;
  std::array<std::unique_ptr<NatShard>, 4> shards_;
  // The timer's sweep: the trim rule over the sessions of all shards.
  std::mutex trim_lock_;
  HeapTrimRule trim_;
  // The key of derived_port.
  std::array<std::uint8_t, 16> port_key_{};
  // The reset budget: the second it counts from and what it has spent.
  mutable std::mutex reset_lock_;
  std::optional<NatTime> reset_window_;
  std::uint64_t window_resets_ = 0;
  NatResets resets_;
};

// What the reader knows of a packet beyond its bytes, and what the table
// found out about it.
struct PacketState {
  // The transport checksum field holds a partial checksum, the
  // pseudo-header sum a device with checksum offload finishes over the
  // segment (a TCP super-segment among them): a rewrite keeps it partial.
  bool partial_checksum = false;
  // Set for a Hairpin that is a listener's answer going back to the
  // application (clear for one going to a listener).
  bool reply = false;
};

// Classifies one raw IP packet read from the device and rewrites it in
// place where it is the system stack's: Pass leaves it untouched. A TCP
// segment from the application that is not a SYN and matches no session,
// and whose session cannot be rebuilt (its derived port is held by another
// flow past its handshake),
// is answered with a reset (Reset), so that the application gives up on the
// connection at once instead of retransmitting into nothing; past the
// reset budget it is dropped. A rewrite changes no length and no header
// offset, so that a super-segment's cut size and header lengths stay as
// they were.
PacketVerdict process_packet(SystemNat& nat, std::span<std::uint8_t> packet, NatTime now,
                             PacketState* state = nullptr);

// Overwrites the addresses in `ip_header` and the ports at the start of
// `transport`, updating the IPv4 header checksum and the TCP or UDP checksum
// incrementally. A UDP checksum of 0 (none sent) stays 0; a UDP result of 0
// is stored as 0xFFFF. A partial checksum takes the change of the
// addresses only (the ports are summed with the segment when it is
// finished). The slices must hold the fields (the classification
// guarantees it).
void rewrite(std::span<std::uint8_t> ip_header, std::span<std::uint8_t> transport, bool is_ipv6, bool is_udp,
             const SocketAddr& new_source, const SocketAddr& new_destination, bool partial_checksum = false) noexcept;

// The source or destination address of an IPv4 header (offsets 12 and 16)
// or an IPv6 header (8 and 24); the packet must be long enough.
IpAddr read_addr(std::span<const std::uint8_t> packet, bool is_ipv6, bool want_source) noexcept;

// Whether a forward packet's destination is one the system stack leaves to
// the user-space stack (port 0, link-local, loopback, multicast, broadcast,
// unspecified).
bool destination_filtered(const IpAddr& destination, std::uint16_t port) noexcept;

// The IPv6 source of redirected packets: the TUN address with its last byte
// plus one.
IpAddr ipv6_peer_address(const IpAddr& tun_address) noexcept;

}  // namespace quarn::system_stack
