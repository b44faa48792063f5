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
#include <memory>
#include <string>
#include <unordered_map>

#include "app/system_stack/nat.h"
#include "common/async.h"
#include "common/cancel_token.h"
#include "common/fd.h"
#include "common/net.h"
#include "common/result.h"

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
class TunnelInner;
}

namespace quarn::system_stack {

using DestinationOverrides = std::unordered_map<IpAddr, IpAddr>;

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
};

// Queued datagrams of one UDP flow while its route is being set up; more
// are dropped.
inline constexpr std::size_t kFlowSetupQueue = 32;
// The pause after an accept failed for want of descriptors.
inline constexpr std::chrono::milliseconds kAcceptDescriptorPause{10};

// The TCP accept loop over a listening redirect socket (non-blocking). Each
// connection runs in a task of its own on the next event loop of the
// runtime.
Task<void> run(UniqueFd listener, std::shared_ptr<SystemNat> nat, RunConfig config, CancelToken cancel);

// One accepted connection of the flow (source, destination): sniffing,
// routing, dial and relay. An error when the dispatcher refused it.
Task<Result<void, std::string>> handle(std::unique_ptr<transport::SocketConn> stream, SocketAddr source,
                                       SocketAddr destination, RunConfig config);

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
};
ListenerCounters listener_counters() noexcept;

}  // namespace quarn::system_stack
