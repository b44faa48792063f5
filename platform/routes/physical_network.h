#pragma once
// The physical network under the TUN device: which interface and gateways
// outbound traffic uses (resolve_physical_interface), the exclusion routes
// that send configured networks past the TUN through those gateways, the
// foreign routes that already claim the TUN's addresses, and the expansion
// of route claims keyed on the all-zero network.
//
// Resolution and the claim listing block on the route netlink socket: run
// them on the blocking pool (foreign_tun_claims_async does so).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/result.h"
#include "common/text.h"
#include "config/raw_tun.h"
#include "platform/route_table.h"
#include "platform/tun_addresses.h"

namespace quarn::platform {

struct PhysicalInterface {
  std::string name;
  std::optional<std::string> ipv4_gateway;
  std::optional<std::string> ipv6_gateway;  // a link-local one as "fe80::1%eth0"
  std::uint32_t index = 0;

  friend bool operator==(const PhysicalInterface&, const PhysicalInterface&) = default;
};

// The explicit outer interface: `tun.interface-name`, else the top-level
// `interface-name`, trimmed; empty or "auto" (any case) is none.
std::optional<std::string> explicit_interface_name(const config::RawTun& tun,
                                                    const std::optional<std::string>& interface_name);

// The desired exclusion routes: `tun.route-exclude-address` then
// `tun.route-exclude-address6`, each entry an IPv6 exclusion when it holds a
// colon, through the physical interface's gateway of its family; entries
// without such a gateway are skipped (logged when `warn`), IPv6 entries
// without `ipv6` silently.
std::vector<RouteSpec> exclusion_routes(const PhysicalInterface& physical, const config::RawTun& tun, bool ipv6,
                                        bool warn);

// The physical interface's name when IPv6 exclusions are wanted (and IPv6 is
// on) but it has no IPv6 default gateway.
std::optional<std::string> missing_ipv6_gateway_interface(const PhysicalInterface& physical,
                                                          const config::RawTun& tun, bool ipv6);

// The interface outbound traffic leaves through, with its gateways and
// index; errors name what is missing.
Result<PhysicalInterface, ChainError> resolve_physical_interface(const config::RawTun& tun,
                                                                 const std::optional<std::string>& interface_name,
                                                                 const std::optional<std::string>& tun_device);

// Routes of other interfaces that claim the TUN's addresses, counted by
// interface label (the name, or "ifindex N"). A gateway equal to a TUN
// address, or a destination of /24 or longer (/64 for IPv6) holding one,
// claims; IPv6 only with `ipv6`. An unreadable table counts as no claims.
using ClaimMap = std::map<std::string, std::size_t>;
ClaimMap claims_among(const std::vector<KernelRoute>& routes, const TunAddresses& addresses, bool ipv6);
ClaimMap foreign_tun_claims(bool ipv6);
// foreign_tun_claims on the blocking pool.
Task<ClaimMap> foreign_tun_claims_async(bool ipv6);

// A route claim of the TUN itself: a zero-address network shorter than /8 is
// split into the blocks that cover it without the zero /8, one of /8 or
// longer is dropped (with a warning); anything else comes back unchanged.
std::vector<std::string> expand_claim(std::string_view claim);

}  // namespace quarn::platform
