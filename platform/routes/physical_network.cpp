#include "platform/routes/physical_network.h"

#include <net/if.h>

#include <fmt/format.h>

#include "common/blocking.h"
#include "common/log.h"

namespace quarn::platform {

namespace {

constexpr std::string_view kPlatformLog = "quarncore::desktop_tun::platform";

bool has_colon(std::string_view s) { return s.find(':') != std::string_view::npos; }

bool wants_ipv6_exclusions(const config::RawTun& tun) {
  for (const auto* list : {&tun.route_exclude_address, &tun.route_exclude_address6}) {
    if (!*list) continue;
    for (const auto& entry : **list) {
      if (has_colon(entry)) return true;
    }
  }
  return false;
}

std::string claim_label(const KernelRoute& r) {
  if (r.interface) return *r.interface;
  return fmt::format("ifindex {}", r.index.value_or(0));
}

}  // namespace

std::optional<std::string> explicit_interface_name(const config::RawTun& tun,
                                                    const std::optional<std::string>& interface_name) {
  const std::optional<std::string>& chosen = tun.interface_name ? tun.interface_name : interface_name;
  if (!chosen) return std::nullopt;
  const std::string_view t = trim(*chosen);
  if (t.empty() || ascii_iequals(t, "auto")) return std::nullopt;
  return std::string(t);
}

std::vector<RouteSpec> exclusion_routes(const PhysicalInterface& physical, const config::RawTun& tun, bool ipv6,
                                        bool warn) {
  std::vector<RouteSpec> out;
  for (const auto* list : {&tun.route_exclude_address, &tun.route_exclude_address6}) {
    if (!*list) continue;
    for (const auto& entry : **list) {
      if (has_colon(entry)) {
        if (!ipv6) continue;
        if (physical.ipv6_gateway) {
          out.push_back({entry, *physical.ipv6_gateway, physical.name, true});
        } else if (warn) {
          log::emit(log::Level::Warn, kPlatformLog,
                    fmt::format("skipping IPv6 route exclusion: physical interface '{}' has no IPv6 default gateway",
                                physical.name),
                    {log::field("network", entry), log::field("interface", physical.name)});
        }
      } else if (physical.ipv4_gateway) {
        out.push_back({entry, *physical.ipv4_gateway, physical.name, true});
      } else if (warn) {
        log::emit(log::Level::Warn, kPlatformLog,
                  fmt::format("skipping route exclusion: physical interface '{}' has no IPv4 default gateway",
                              physical.name),
                  {log::field("network", entry), log::field("interface", physical.name)});
      }
    }
  }
  return out;
}

std::optional<std::string> missing_ipv6_gateway_interface(const PhysicalInterface& physical,
                                                          const config::RawTun& tun, bool ipv6) {
  if (!wants_ipv6_exclusions(tun)) return std::nullopt;
  if (!ipv6 || physical.ipv6_gateway) return std::nullopt;
  return physical.name;
}

Result<PhysicalInterface, ChainError> resolve_physical_interface(const config::RawTun& tun,
                                                                 const std::optional<std::string>& interface_name,
                                                                 const std::optional<std::string>& tun_device) {
  PhysicalInterface out;
  const auto name = explicit_interface_name(tun, interface_name);
  if (!name) {
    if (tun.auto_detect_interface == false) {
      return chain_fail("tun.auto-detect-interface=false requires tun.interface-name or top-level interface-name");
    }
    auto route = route_get();
    if (!route) return unexpected(std::move(route).error());
    out.name = std::move(route->interface);
    out.ipv4_gateway = std::move(route->gateway);
  } else {
    auto route = route_get(*name);
    if (!route) return unexpected(std::move(route).error());
    out.name = *name;
    out.ipv4_gateway = std::move(route->gateway);
  }
  if (tun_device && *tun_device == out.name) {
    return chain_fail(fmt::format(
        "default route currently points at the TUN device '{}' itself; refusing to bind outbound sockets to it",
        out.name));
  }
  if (const auto nul = out.name.find('\0'); nul != std::string::npos) {
    return chain_fail(fmt::format("nul byte found in provided data at position: {}", nul));
  }
  out.index = ::if_nametoindex(out.name.c_str());
  if (out.index == 0) return chain_fail(fmt::format("desktop TUN interface '{}' does not exist", out.name));

  if (tun.enable == true && tun.auto_route != false && wants_ipv6_exclusions(tun)) {
    auto routes = list_routes();
    if (!routes) return unexpected(std::move(routes).error().context("list Linux routes for IPv6 default gateway lookup"));
    for (const auto& r : *routes) {
      if (!r.destination.addr().is_v6() || r.destination.prefix_len() != 0) continue;
      if (r.interface != std::optional<std::string>(out.name)) continue;
      if (!r.gateway || !r.gateway->is_v6()) continue;
      const auto& b = r.gateway->bytes();
      const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
      out.ipv6_gateway = link_local ? fmt::format("{}%{}", r.gateway->to_string(), out.name) : r.gateway->to_string();
      break;
    }
  }
  return out;
}

ClaimMap claims_among(const std::vector<KernelRoute>& routes, const TunAddresses& addresses, bool ipv6) {
  ClaimMap out;
  const IpAddr v4 = addresses.ipv4.addr();
  const IpAddr v6 = addresses.ipv6.addr();
  for (const auto& r : routes) {
    bool claims = false;
    if (r.gateway && r.gateway->is_v4() && *r.gateway == v4) claims = true;
    if (ipv6 && r.gateway && r.gateway->is_v6() && *r.gateway == v6) claims = true;
    const IpNet& d = r.destination;
    if (d.addr().is_v4() && d.prefix_len() >= 24 && d.contains(v4)) claims = true;
    if (ipv6 && d.addr().is_v6() && d.prefix_len() >= 64 && d.contains(v6)) claims = true;
    if (!claims) continue;
    ++out[claim_label(r)];
  }
  return out;
}

ClaimMap foreign_tun_claims(bool ipv6) {
  auto routes = list_routes();
  if (!routes) {
    log::emit(log::Level::Debug, kPlatformLog, "cannot list routes to check for conflicting TUN claims",
              {log::field("error", routes.error().to_string())});
    return {};
  }
  return claims_among(*routes, tun_addresses(), ipv6);
}

Task<ClaimMap> foreign_tun_claims_async(bool ipv6) {
  auto list = [ipv6] { return foreign_tun_claims(ipv6); };
  co_return co_await run_blocking(std::move(list));
}

std::vector<std::string> expand_claim(std::string_view claim) {
  const auto slash = claim.find('/');
  if (slash == std::string_view::npos) return {std::string(claim)};
  auto address = IpAddr::parse(claim.substr(0, slash));
  auto prefix = parse_int<std::uint8_t>(claim.substr(slash + 1));
  if (!address || !prefix) return {std::string(claim)};
  if (!address->is_unspecified()) return {std::string(claim)};
  if (*prefix >= 8) {
    log::emit(log::Level::Warn, kPlatformLog,
              "dropping TUN route claim inside the unroutable zero /8: a zero-keyed route breaks the Linux default-route "
              "fallback for physically-bound sockets",
              {log::field("claim", claim)});
    return {};
  }
  std::vector<std::string> out;
  for (unsigned k = 0; k + *prefix <= 7; ++k) {
    const auto first = static_cast<std::uint8_t>(1u << k);
    IpAddr block;
    if (address->is_v4()) {
      block = IpAddr::v4(first, 0, 0, 0);
    } else {
      std::array<std::uint8_t, 16> b{};
      b[0] = first;
      block = IpAddr::v6(b);
    }
    out.push_back(fmt::format("{}/{}", block.to_string(), 8 - k));
  }
  return out;
}

}  // namespace quarn::platform
