#pragma once
// Routes of the kernel's main table, as the TUN host and the physical
// network code see them: the route record they share (RouteSpec), parsed
// networks, live routes, one route added or deleted, the default route, and
// the listing of the table. Everything goes through rtnetlink.
//
// How a RouteSpec meets Linux:
//   - a RouteSpec with an interface is a route through that interface's gateway
//     ("scoped": the live route's device is the RouteSpec's interface);
//   - a RouteSpec without an interface whose gateway is one of the machine's own
//     addresses (the TUN device's, for the routes into it) is a device route
//     on the interface holding that address: Linux refuses a local gateway;
//   - the key of a route is (table, destination, prefix, metric), the
//     kernel's own: another route of the same key on another device or via
//     another gateway occupies it;
//   - every route this program adds carries the protocol marker
//     kOwnRouteProtocol, and deletes name the route's exact attributes and
//     the marker, so the kernel refuses to delete a route that is not ours.
//
// All calls block on the route netlink socket: run them on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.h"
#include "common/result.h"
#include "common/text.h"

namespace quarn::platform {

// The rtm_protocol of the routes this program adds.
inline constexpr std::uint8_t kOwnRouteProtocol = 157;

struct RouteSpec {
  std::string network;  // "address/prefix", as configured
  std::string gateway;  // an address; a link-local IPv6 gateway carries "%interface"
  std::optional<std::string> interface;
  bool exclusion = false;

  // RouteSpec { network: "…", gateway: "…", interface: Some("…"), exclusion: true }
  std::string debug_string() const;
  friend bool operator==(const RouteSpec&, const RouteSpec&) = default;
};

struct RouteNetwork {
  IpAddr address;  // host bits cleared
  std::uint8_t prefix = 0;

  // RouteNetwork { address: 10.0.0.0, prefix: 8 }
  std::string debug_string() const;
  friend bool operator==(const RouteNetwork&, const RouteNetwork&) = default;
};

struct ExistingRoute {
  RouteNetwork network;
  std::optional<IpAddr> gateway;
  std::optional<std::string> interface;
  bool if_scope = false;

  // ExistingRoute { network: RouteNetwork { … }, gateway: Some(10.1.0.1), interface: Some("eth0"), if_scope: true }
  std::string debug_string() const;
  friend bool operator==(const ExistingRoute&, const ExistingRoute&) = default;
};

// "address/prefix" (surrounding blanks trimmed, one leading plus on the
// prefix allowed), with the host bits cleared; nothing when invalid.
std::optional<RouteNetwork> parse_route_network(std::string_view text);

// The network of `ip` at `prefix` with the host bits cleared.
IpAddr network_address(const IpAddr& ip, std::uint8_t prefix) noexcept;

// A gateway text as an address: the whole text, else the part before its
// last percent sign (a link-local gateway with its interface); nothing when
// neither parses.
std::optional<IpAddr> parse_gateway(std::string_view text);

// A failed route command: the error and the operating-system error number
// the kernel answered (0 when none).
struct RouteError {
  ChainError error;
  int os_error = 0;
};

// Adds (RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL) or deletes (RTM_DELROUTE)
// the route of `spec` in the main table. `action` is "add" or "delete".
// Errors: "rtnetlink {action} failed for {spec}: {os error}", or the context
// "execute rtnetlink" when the socket cannot be opened.
Result<void, RouteError> run_route(std::string_view action, const RouteSpec& spec);

struct DefaultRoute {
  std::string interface;
  std::optional<std::string> gateway;
};

// The main table's IPv4 default route of lowest metric; with an interface,
// that device's. Errors carry the context "read Linux default route"; a
// table without one reads "read Linux default route: no default route".
Result<DefaultRoute, ChainError> route_get(std::optional<std::string_view> interface = std::nullopt);

// One live route of the main table (routes the kernel cloned are left out).
struct KernelRoute {
  IpNet destination;  // as the kernel holds it
  std::optional<IpAddr> gateway;
  std::optional<std::string> interface;
  std::optional<std::uint32_t> index;
  std::uint32_t metric = 0;
  std::uint8_t protocol = 0;
  std::uint8_t type = 0;   // RTN_*
  std::uint8_t scope = 0;  // RT_SCOPE_*
  bool if_scope = false;   // Linux routes are not scoped; kept for the model
};

// The main table, IPv4 then IPv6, in the kernel's order.
Result<std::vector<KernelRoute>, ChainError> list_routes();

// The metric a route of this family gets when added without one (IPv4 0,
// IPv6 1024): the metric of the key our routes occupy.
std::uint32_t default_route_metric(const IpAddr& family_of) noexcept;

// The index of the interface holding `address` as one of its own, or 0.
int interface_with_address(const IpAddr& address);

// Deletes one live route by its attributes and the marker (the kernel
// refuses unless they all match).
Result<void, RouteError> delete_marked_route(const KernelRoute& route);

// The process's own TUN devices by interface index: marked routes through
// them are live, not left behind by an earlier run.
void register_own_tun_device(int index);
void unregister_own_tun_device(int index);
bool is_own_tun_device(int index);

}  // namespace quarn::platform
