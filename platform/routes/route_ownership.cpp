/*
 * Adds routes to the kernel, remembers the ones it created itself, and takes those out again.
 * install_tun_routes fills a RouteLease through add_owned, which appends a spec only when the add
 * succeeded; an EEXIST ends in a lookup and a warning. The finished lease lives in a RouteState
 * and is emptied by clear_routes, either in close_route_state under the mutex or on the blocking
 * pool after the destructor. The refresh functions work on specs and lists handed to them and
 * touch no RouteState.
 */
#include "platform/routes/route_ownership.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/blocking.h"
#include "common/log.h"

namespace quarn::platform {

namespace {

constexpr std::string_view kOwnershipLog = "quarncore::desktop_tun::platform";

// Delete errors that mean nothing was left to remove, so callers treat them as a finished delete.
bool gone_errno(int code) { return code == ESRCH || code == ENOENT; }

}  // namespace

RouteState::RouteState(RouteLease owned_routes, std::optional<std::string> missing_ipv6)
    : owned(std::move(owned_routes)), last_missing_ipv6(std::move(missing_ipv6)) {}

RouteState::~RouteState() {
  // A state that went through close_route_state has an empty list by now, so nothing is posted for
  // it.
  if (owned.empty()) return;
  // The lease moves into the closure because this object no longer exists when the pool runs it.
  // The lambda is mutable since clear_routes empties its argument.
  auto clear = [routes = std::move(owned)]() mutable { clear_routes(routes); };
  post_blocking(std::move(clear));
}

// The key compared here is family, prefix length, network address and metric. An exact match
// returns at once wherever it stands in the listing; the first other route of that key is only
// remembered, so Occupied is the answer only after the whole listing held no exact one.
Result<RoutePresence, ChainError> classify_route_presence(const RouteSpec& spec, const std::vector<KernelRoute>& routes) {
  auto network = parse_route_network(spec.network);
  if (!network) return chain_fail(fmt::format("invalid Linux route network '{}'", spec.network));
  const std::optional<IpAddr> gateway = parse_gateway(spec.gateway);
  // A route into the TUN device: its gateway is the device's own address.
  const int owner = (!spec.interface && gateway) ? interface_with_address(*gateway) : 0;
  // A route to the same network with another metric has a different key: if it is the only one
  // listed, the result is Absent.
  const std::uint32_t metric = default_route_metric(network->address);
  std::optional<ExistingRoute> occupying;
  for (const auto& r : routes) {
    const IpNet& d = r.destination;
    if (d.addr().family() != network->address.family() || d.prefix_len() != network->prefix) continue;
    if (network_address(d.addr(), d.prefix_len()) != network->address || r.metric != metric) continue;
    const bool scoped = spec.interface && r.interface == spec.interface;
    bool exact;
    if (owner != 0) {
      // A route into a local device counts as exact when it is listed without a gateway and with
      // that device's index. If the spec's gateway is an address of interface 7, the match is "no
      // gateway, index 7", not a route naming that address.
      exact = !r.gateway && r.index == static_cast<std::uint32_t>(owner);
    } else {
      // A spec without a gateway matches only a route without one; the interface matters only when
      // the spec names it.
      exact = (gateway ? r.gateway == gateway : !r.gateway) && (!spec.interface || scoped);
    }
    if (exact) return RoutePresence{RoutePresence::Exact, std::nullopt};
    if (!occupying) {
      occupying = ExistingRoute{{network_address(d.addr(), d.prefix_len()), d.prefix_len()}, r.gateway, r.interface, scoped};
    }
  }
  if (occupying) return RoutePresence{RoutePresence::Occupied, std::move(occupying)};
  return RoutePresence{RoutePresence::Absent, std::nullopt};
}

Result<RoutePresence, ChainError> route_presence(const RouteSpec& spec) {
  auto routes = list_routes();
  if (!routes) return unexpected(std::move(routes).error().context("list Linux routes for ownership check"));
  return classify_route_presence(spec, *routes);
}

// The add itself is the test for presence. The lookup runs only after EEXIST and merely picks the
// warning, so each of its outcomes ends in false.
Result<bool, ChainError> add_route_if_absent(const RouteSpec& spec) {
  auto added = run_route("add", spec);
  if (added) return true;
  if (added.error().os_error != EEXIST) return unexpected(std::move(added).error().error);
  const std::string add_error = added.error().error.to_string();
  auto presence = route_presence(spec);
  if (!presence) {
    log::emit(log::Level::Warn, kOwnershipLog,
              "could not inspect an existing Linux route; preserving it and continuing without ownership",
              {log::field("add_error", add_error), log::field("lookup_error", presence.error().to_string()),
               log::field("network", spec.network)});
  } else if (presence->kind == RoutePresence::Exact) {
    log::emit(log::Level::Warn, kOwnershipLog, "desired Linux route already exists; leaving it unowned",
              {log::field("add_error", add_error), log::field("network", spec.network)});
  } else if (presence->kind == RoutePresence::Occupied) {
    log::emit(log::Level::Warn, kOwnershipLog,
              "Linux route key is occupied by a different route; preserving it and continuing without ownership",
              {log::field("add_error", add_error), log::field("network", spec.network),
               log::field("live", presence->live->debug_string())});
  } else {
    log::emit(log::Level::Warn, kOwnershipLog,
              "Linux reported EEXIST but no exact route-table entry was found; continuing without ownership",
              {log::field("add_error", add_error), log::field("network", spec.network)});
  }
  return false;
}

Result<void, ChainError> add_owned(RouteLease& owned, const RouteSpec& spec) {
  auto added = add_route_if_absent(spec);
  if (!added) return unexpected(std::move(added).error());
  if (*added) owned.push_back(spec);
  return {};
}

Result<bool, ChainError> remove_refresh_route(const RouteSpec& spec) {
  // This lookup separates "was not there" from a refusal that can name the live route. The delete
  // further down still relies on the kernel's own match, as the table may change between the two
  // calls.
  auto presence = route_presence(spec);
  if (!presence) return unexpected(std::move(presence).error());
  if (presence->kind == RoutePresence::Absent) return false;
  if (presence->kind == RoutePresence::Occupied) {
    return chain_fail(fmt::format("refusing to delete an unowned Linux route for {}: live={}", spec.network,
                                  presence->live->debug_string()));
  }
  auto deleted = run_route("delete", spec);
  if (deleted) return true;
  // Not there by the time of the delete, or not ours (the kernel matched the
  // marker): either way this program's route is gone.
  if (gone_errno(deleted.error().os_error)) return true;
  return unexpected(std::move(deleted).error().error);
}

// Added routes go first because one of them may hold the key of a removed route, whose add would
// then fail with EEXIST. Each step runs even if an earlier one failed: error "x" with failures "a"
// and "b" gives "x; Linux route rollback also failed: a; b".
ChainError rollback_route_refresh(const ChainError& error, const RouteLease& added, const RouteLease& removed) {
  std::vector<std::string> failures;
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    if (auto r = run_route("delete", *it); !r) failures.push_back(r.error().error.to_string());
  }
  for (const auto& spec : removed) {
    if (auto r = run_route("add", spec); !r) failures.push_back(r.error().error.to_string());
  }
  if (failures.empty()) return error;
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) joined += "; ";
    joined += failures[i];
  }
  return ChainError(fmt::format("{}; Linux route rollback also failed: {}", error.to_string(), joined));
}

void clear_routes(RouteLease& owned) {
  while (!owned.empty()) {
    // The spec leaves the list before its delete, so a route that can't be removed is logged once
    // and the loop still ends.
    const RouteSpec spec = std::move(owned.back());
    owned.pop_back();
    if (auto r = run_route("delete", spec); !r && !gone_errno(r.error().os_error)) {
      log::emit(log::Level::Debug, kOwnershipLog, "could not remove an owned route",
                {log::field("error", r.error().error.to_string()), log::field("network", spec.network)});
    }
  }
}

void close_route_state(RouteState& state) {
  // The lock is held through the blocking deletes, so the next holder of the mutex finds the state
  // closed and its list empty.
  std::lock_guard<std::mutex> g(state.mutex);
  state.closed = true;
  clear_routes(state.owned);
}

Result<std::shared_ptr<RouteState>, ChainError> install_tun_routes(const PhysicalInterface& physical,
                                                                   const config::RawTun& tun, bool ipv6) {
  if (tun.auto_route == false) return std::make_shared<RouteState>(RouteLease{}, std::nullopt);
  const auto missing = missing_ipv6_gateway_interface(physical, tun, ipv6);
  RouteLease owned;
  // Undoes the partial install before the error goes back; the caller gets no state to clean up.
  auto fail = [&](ChainError e) -> Result<std::shared_ptr<RouteState>, ChainError> {
    clear_routes(owned);
    return unexpected(std::move(e));
  };
  // Exclusions come before the routes into the TUN, so excluded networks already have their way
  // past it when the wide routes appear.
  for (const auto& spec : exclusion_routes(physical, tun, ipv6, missing.has_value())) {
    if (auto r = add_owned(owned, spec); !r) return fail(std::move(r).error());
  }
  auto into_tun = [&](const std::optional<std::vector<std::string>>& list, const char* fallback,
                      const std::string& gateway) -> Result<void, ChainError> {
    std::vector<std::string> entries;
    // An empty list counts like an absent one and gets the fallback.
    if (list && !list->empty()) {
      entries = *list;
    } else {
      entries.emplace_back(fallback);
    }
    for (const auto& entry : entries) {
      for (auto& network : expand_claim(entry)) {
        // The spec carries no interface, only the TUN's address as gateway, which is the case
        // classify_route_presence resolves through interface_with_address.
        if (auto r = add_owned(owned, RouteSpec{std::move(network), gateway, std::nullopt, false}); !r) return r;
      }
    }
    return {};
  };
  if (auto r = into_tun(tun.route_address, "0.0.0.0/0", tun_ipv4()); !r) return fail(std::move(r).error());
  if (ipv6) {
    if (auto r = into_tun(tun.route_address6, "::/0", tun_ipv6()); !r) return fail(std::move(r).error());
  }
  return std::make_shared<RouteState>(std::move(owned), missing);
}

}  // namespace quarn::platform
