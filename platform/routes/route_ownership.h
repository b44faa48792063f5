#pragma once
// Owned routes. A route is owned only when this program's own add created
// it; a route that was there already stays unowned and is never deleted by
// the program. RouteState records the owned routes of one running TUN; the
// primitives add, check, remove and roll back routes under that rule.
//
// Every owned route is deleted by its exact attributes and the program's
// route marker, so the kernel itself refuses to delete anything that is not
// ours (no check-then-delete race).
//
// All calls block on the route netlink socket: run them on the blocking pool,
// with the state's mutex held while they change the owned list.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/text.h"
#include "config/raw_tun.h"
#include "platform/route_table.h"
#include "platform/routes/physical_network.h"

namespace quarn::platform {

// The owned routes, in the order they were added.
using RouteLease = std::vector<RouteSpec>;

struct RouteState {
  RouteState(RouteLease owned, std::optional<std::string> missing_ipv6);
  // Routes still owned are removed on the blocking pool: dropping the state
  // never blocks the dropping thread.
  ~RouteState();
  RouteState(const RouteState&) = delete;
  RouteState& operator=(const RouteState&) = delete;

  std::mutex mutex;
  RouteLease owned;
  // The physical interface last found without an IPv6 gateway while IPv6
  // exclusions were wanted.
  std::optional<std::string> last_missing_ipv6;
  // Set by the teardown before it clears the routes; nothing touches the
  // state afterwards.
  bool closed = false;
  // Owned exclusion routes another route has taken over: given up (not
  // deleted), logged once, and left alone while that route stays.
  std::vector<RouteSpec> yielded;
};

struct RoutePresence {
  enum Kind { Exact, Occupied, Absent } kind = Absent;
  std::optional<ExistingRoute> live;  // the occupying route
};

// Whether the kernel holds the route `spec` describes: exactly, another route of the
// same key, or none.
Result<RoutePresence, ChainError> route_presence(const RouteSpec& spec);
// The same over a listing already made.
Result<RoutePresence, ChainError> classify_route_presence(const RouteSpec& spec, const std::vector<KernelRoute>& routes);

// True: added (now owned). False: the kernel had a route of that key
// already (EEXIST); it stays unowned, with one warning naming what is there.
Result<bool, ChainError> add_route_if_absent(const RouteSpec& spec);
// add_route_if_absent, appending an added route to `owned`.
Result<void, ChainError> add_owned(RouteLease& owned, const RouteSpec& spec);
// True: gone now (deleted, or the kernel had nothing to delete). False: it
// was not there. Refuses to delete a route of the same key that is not the
// one `spec` describes: "refusing to delete an unowned Linux route for {}: live={}".
Result<bool, ChainError> remove_refresh_route(const RouteSpec& spec);
// Deletes `added` (last first) and adds `removed` back (in order); the error
// to report: `error`, or "{}; Linux route rollback also failed: {}".
ChainError rollback_route_refresh(const ChainError& error, const RouteLease& added, const RouteLease& removed);
// Deletes the owned routes, last added first, each by its exact attributes
// and marker, and empties the list. Never fails.
void clear_routes(RouteLease& owned);
// Teardown: closes the state and clears its routes under its mutex.
void close_route_state(RouteState& state);

// The routes of a TUN start: the exclusion routes, then the routes into the
// TUN (`tun.route-address`, default 0.0.0.0/0, through the TUN's IPv4
// address; with `ipv6`, `tun.route-address6`, default ::/0, through its IPv6
// address), each claim expanded. Nothing with `tun.auto-route` false. The
// first error removes what was added and is returned.
Result<std::shared_ptr<RouteState>, ChainError> install_tun_routes(const PhysicalInterface& physical,
                                                                   const config::RawTun& tun, bool ipv6);

}  // namespace quarn::platform
