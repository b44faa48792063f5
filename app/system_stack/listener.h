#pragma once
// The system stack's redirect listeners: the TCP accept loop and its
// connections, and the UDP relay with its reply readers and hijacked DNS.
//
// The kernel delivers redirected TUN flows (see nat.h) to the redirect
// sockets from the TUN's peer address and the flow's redirect port; the
// NAT's lookup of that port gives the flow's original source and
// destination. Connections and datagrams then go to the dispatcher like any
// inbound's (inbound "tun"); whatever goes to port 53 is answered by the
// engine's DNS server instead. A peer other than the family's peer address
// did not come through the TUN and is dropped.
//
// The accept loop and the UDP relay end when their token is cancelled;
// connections, reply readers and DNS tasks they started end with their own
// flow or query.

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <unordered_map>

#include "app/system_stack/nat.h"
#include "common/async.h"
#include "common/cancel_token.h"
#include "common/fd.h"
#include "common/net.h"
#include "common/result.h"
#include "common/uuid.h"

namespace quarn {
class AsyncSemaphore;
}
namespace quarn::dns {
class Resolver;
}
namespace quarn::listener {
class SnifferRuntime;
}
namespace quarn::transport {
class SocketConn;
}
namespace quarn::tunnel {
class Statistics;
class TunnelInner;
}

namespace quarn::system_stack {

using DestinationOverrides = std::unordered_map<IpAddr, IpAddr>;

// The live TCP connections of the system stack's listeners. Each holds two
// descriptors (the accepted socket and its outbound), so the table is
// bounded by the descriptor budget's share for them (FlowTable::SystemTcp):
// at the bound a new connection ends the one idle longest first, idleness
// being the time since its byte counts (its statistics entry's, once it is
// routed) last moved, as seen by the table's scans (among connections seen
// moving at the same scan, the older goes first). After many connections
// have gone, the allocator's free pages go back to the system
// (HeapTrimRule).
class ConnectionTable {
 public:
  // `bound` 0: the budget's.
  explicit ConnectionTable(std::shared_ptr<tunnel::Statistics> statistics, std::uint64_t bound = 0);
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  struct Added {
    std::uint64_t id = 0;
    // The connection ended to make room: its token is to be cancelled.
    std::optional<CancelToken> evicted;
  };
  // Registers a connection ended by `token`, at `now_ms` of the monotonic
  // clock.
  Added add(CancelToken token, std::uint64_t now_ms);
  // The connection's statistics entry, once it is routed.
  void tracked(std::uint64_t id, const Uuid& statistics_id);
  void remove(std::uint64_t id);
  std::size_t size() const;
  std::uint64_t bound() const noexcept;
  // Heap trims the table's emptying asked for so far.
  std::uint64_t trims() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What every listener task shares (read-only; each handle shared).
struct RunConfig {
  std::shared_ptr<tunnel::TunnelInner> tunnel;
  std::shared_ptr<const listener::SnifferRuntime> sniffer;
  std::shared_ptr<const DestinationOverrides> destination_overrides;
  std::shared_ptr<dns::Resolver> resolver;
  // Bounds the hijacked DNS queries in flight.
  std::shared_ptr<AsyncSemaphore> dns_permits;
  // `tun.stack` system: plain DIRECT connections relay through the
  // system-stack direct relay buffers.
  bool direct_relay_buffers = false;
  // Shared by the families' TCP listeners; one of its own for a listener
  // started without it.
  std::shared_ptr<ConnectionTable> connections;
};

// Queued datagrams of one UDP flow while its route is being set up; more
// are dropped.
inline constexpr std::size_t kFlowSetupQueue = 32;
// The UDP relay's receive socket: the slots one receive fills, and the
// receive buffer asked for (forced past the system's maximum where the
// process may; else as much as that maximum allows), so that what a
// sender's burst puts on the TUN at once waits there for the loop.
inline constexpr std::size_t kUdpReceiveBatch = 32;
inline constexpr int kUdpRedirectReceiveBuffer = 4 << 20;
// What the UDP relay takes from its socket before it lets the other tasks
// of its strand run: so many datagrams or bytes, whichever comes first.
inline constexpr std::size_t kUdpTurnDatagrams = 256;
inline constexpr std::size_t kUdpTurnBytes = 1 << 20;
// The pause after an accept failed for want of descriptors.
inline constexpr std::chrono::milliseconds kAcceptDescriptorPause{10};

// The TCP accept loop over a listening redirect socket (non-blocking). Each
// connection runs in a task of its own on the next event loop of the
// runtime.
Task<void> run(UniqueFd listener, std::shared_ptr<SystemNat> nat, RunConfig config, CancelToken cancel);

// One accepted connection of the flow (source, destination): sniffing,
// routing, dial and relay. An error when the dispatcher refused it.
// `tracked` learns the statistics entry once the connection is routed.
Task<Result<void, std::string>> handle(std::unique_ptr<transport::SocketConn> stream, SocketAddr source,
                                       SocketAddr destination, RunConfig config,
                                       std::function<void(const Uuid&)> tracked = {});

// The UDP relay over a redirect socket (non-blocking). All its work (the
// receive loop, flow set-ups, reply readers, DNS answers) runs on the event
// loop, or strand, the caller runs it on: the outbound's packet connection
// of a flow is written and read from there.
Task<void> run_udp(UniqueFd socket, std::shared_ptr<SystemNat> nat, RunConfig config, CancelToken cancel,
                   std::uint16_t mtu);

// Process-wide counts of the system stack's listeners.
struct ListenerCounters {
  std::uint64_t tcp_accepted = 0;
  std::uint64_t tcp_dns = 0;
  std::uint64_t udp_datagrams = 0;
  std::uint64_t udp_dns = 0;
  // Hijacked UDP queries dropped without a free DNS permit.
  std::uint64_t udp_dns_drops = 0;
  std::uint64_t not_from_tun = 0;
  std::uint64_t without_mapping = 0;
  std::uint64_t setup_queue_drops = 0;
  // Accepts of the redirect listeners that failed (out of descriptors, ...).
  std::uint64_t accept_failures = 0;
  // New UDP flows dropped at the bound with only flows being set up to end.
  std::uint64_t udp_bound_drops = 0;
  // Flows ended at their table's bound.
  std::uint64_t tcp_evicted = 0;
  std::uint64_t udp_evicted = 0;
  // Heap trims asked for after many UDP reply readers had ended.
  std::uint64_t udp_heap_trims = 0;
};
ListenerCounters listener_counters() noexcept;

}  // namespace quarn::system_stack
