#pragma once
// The host's view of the engine, as the TUN runner and its flow handlers
// use it, and the flow limits the host hands down.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/net.h"

namespace quarn::dns {
class Resolver;
}
namespace quarn::listener {
class SnifferRuntime;
}
namespace quarn::tunnel {
class TunnelInner;
}

namespace quarn::tun {

class EngineAccess {
 public:
  virtual ~EngineAccess() = default;
  // Whether the host keeps the stack small for a memory-bound process (a
  // mobile extension); no desktop host does.
  virtual bool memory_constrained() const { return false; }
  // The dispatcher; none while the engine is not running.
  virtual std::shared_ptr<tunnel::TunnelInner> tunnel() const = 0;
  virtual std::shared_ptr<dns::Resolver> resolver() const = 0;
  virtual std::shared_ptr<listener::SnifferRuntime> sniffer() const = 0;
  // The core IPv6 switch.
  virtual bool ipv6_enabled() const = 0;
  // The MTU the host wants the packet stack to assume; the device's own MTU
  // is the host's business.
  virtual std::uint16_t packet_stack_mtu() const { return 1500; }
  // Whether the host's own process answers the DNS queries of the TUN
  // (a host that runs no resolver of its own would say so); no desktop host.
  virtual bool host_answers_dns() const { return false; }
  // The address a flow to `destination` is dialled at instead, if any.
  virtual std::optional<IpAddr> destination_override(const IpAddr& destination) const = 0;
};

struct FlowLimits {
  // Live TUN TCP flows; 0 = no cap. At the cap the least recently active
  // flow is evicted.
  std::uint64_t tcp_flow_cap = 0;
  // Permits of the UDP flow semaphore; 0 = no limit.
  std::uint64_t udp_flow_permits = 0;
  std::chrono::milliseconds tcp_idle{std::chrono::seconds(180)};
  std::chrono::milliseconds udp_idle{std::chrono::seconds(180)};
};

}  // namespace quarn::tun
