#include "platform/route_table.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/netlink.h"

namespace quarn::platform {

namespace {

constexpr std::string_view kRouteLog = "quarncore::desktop_tun::platform";

std::string quoted_or_none(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", quote_debug(*v)) : std::string("None");
}

std::string interface_name_of(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) return {};
  return name;
}

RouteError route_failure(std::string_view action, const RouteSpec& spec, std::string why, int code) {
  return RouteError{ChainError(fmt::format("rtnetlink {} failed for {}: {}", action, spec.debug_string(), why)), code};
}

// The processes' own TUN devices.
struct OwnTuns {
  std::mutex lock;
  std::multiset<int> indices;
};
OwnTuns& own_tuns() {
  static auto* t = new OwnTuns();
  return *t;
}

// Marked routes of an earlier run are swept once per process, before its
// first add (a forked child is a process of its own).
std::mutex g_sweep_lock;
pid_t g_swept_by = 0;

void sweep_left_behind_routes() {
  auto routes = list_routes();
  if (!routes) {
    log::emit(log::Level::Warn, kRouteLog, "could not list routes to remove those an earlier run left behind",
              {log::field("error", routes.error().to_string())});
    return;
  }
  for (const auto& r : *routes) {
    if (r.protocol != kOwnRouteProtocol) continue;
    if (r.index && is_own_tun_device(static_cast<int>(*r.index))) continue;
    ExistingRoute shown{{network_address(r.destination.addr(), r.destination.prefix_len()), r.destination.prefix_len()},
                        r.gateway,
                        r.interface,
                        r.if_scope};
    auto deleted = delete_marked_route(r);
    log::emit(log::Level::Warn, kRouteLog, "removing a route an earlier run left behind",
              {log::field("route", shown.debug_string()),
               log::field("result", deleted ? std::string("removed") : deleted.error().error.to_string())});
  }
}

void sweep_once_per_process() {
  std::lock_guard<std::mutex> g(g_sweep_lock);
  const pid_t self = ::getpid();
  if (g_swept_by == self) return;
  g_swept_by = self;
  sweep_left_behind_routes();
}

std::optional<KernelRoute> parse_route(const netlink::Message& m) {
  auto rt = m.header<rtmsg>();
  if (!rt) return std::nullopt;
  if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return std::nullopt;
  if (rt->rtm_flags & RTM_F_CLONED) return std::nullopt;
  netlink::Attributes a = m.attributes<rtmsg>();
  const std::uint32_t table = a.u32(RTA_TABLE).value_or(rt->rtm_table);
  if (table != RT_TABLE_MAIN) return std::nullopt;
  KernelRoute r;
  IpAddr dst = a.address(RTA_DST).value_or(IpAddr::unspecified(rt->rtm_family == AF_INET ? IpAddr::Family::V4
                                                                                          : IpAddr::Family::V6));
  auto net = IpNet::make(dst, rt->rtm_dst_len);
  if (!net) return std::nullopt;
  r.destination = *net;
  r.gateway = a.address(RTA_GATEWAY);
  if (auto oif = a.u32(RTA_OIF)) r.index = *oif;
  if (!r.index) {
    // A multipath route: its first hop.
    if (auto mp = a.get(RTA_MULTIPATH); mp && mp->size() >= sizeof(rtnexthop)) {
      rtnexthop hop;
      std::memcpy(&hop, mp->data(), sizeof hop);
      r.index = static_cast<std::uint32_t>(hop.rtnh_ifindex);
      if (hop.rtnh_len >= sizeof hop && hop.rtnh_len <= mp->size()) {
        auto inner = netlink::Attributes::nested(mp->subspan(RTNH_ALIGN(sizeof hop), hop.rtnh_len - RTNH_ALIGN(sizeof hop)));
        if (!r.gateway) r.gateway = inner.address(RTA_GATEWAY);
      }
    }
  }
  if (r.index) {
    std::string name = interface_name_of(*r.index);
    if (!name.empty()) r.interface = std::move(name);
  }
  r.metric = a.u32(RTA_PRIORITY).value_or(0);
  r.protocol = rt->rtm_protocol;
  r.type = rt->rtm_type;
  r.scope = rt->rtm_scope;
  return r;
}

}  // namespace

// ---- model --------------------------------------------------------------------------

std::string RouteSpec::debug_string() const {
  return fmt::format("RouteSpec {{ network: {}, gateway: {}, interface: {}, exclusion: {} }}", quote_debug(network),
                     quote_debug(gateway), quoted_or_none(interface), exclusion ? "true" : "false");
}

std::string RouteNetwork::debug_string() const {
  return fmt::format("RouteNetwork {{ address: {}, prefix: {} }}", address.to_string(), prefix);
}

std::string ExistingRoute::debug_string() const {
  return fmt::format("ExistingRoute {{ network: {}, gateway: {}, interface: {}, if_scope: {} }}",
                     network.debug_string(), gateway ? fmt::format("Some({})", gateway->to_string()) : "None",
                     quoted_or_none(interface), if_scope ? "true" : "false");
}

IpAddr network_address(const IpAddr& ip, std::uint8_t prefix) noexcept {
  auto bytes = ip.bytes();
  const unsigned width = ip.is_v4() ? 32 : 128;
  for (unsigned bit = prefix; bit < width; ++bit) bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  if (ip.is_v4()) return IpAddr::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return IpAddr::v6(bytes);
}

std::optional<RouteNetwork> parse_route_network(std::string_view text) {
  text = trim(text);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = IpAddr::parse_v4(text.substr(0, slash));
  if (!address) address = IpAddr::parse_v6(text.substr(0, slash));
  if (!address) return std::nullopt;
  auto prefix = parse_int<std::uint8_t>(text.substr(slash + 1));
  if (!prefix) return std::nullopt;
  if (*prefix > (address->is_v4() ? 32 : 128)) return std::nullopt;
  return RouteNetwork{network_address(*address, *prefix), *prefix};
}

std::optional<IpAddr> parse_gateway(std::string_view text) {
  if (auto ip = IpAddr::parse(text)) return ip;
  const auto percent = text.rfind('%');
  if (percent == std::string_view::npos) return std::nullopt;
  return IpAddr::parse(text.substr(0, percent));
}

std::uint32_t default_route_metric(const IpAddr& family_of) noexcept { return family_of.is_v4() ? 0 : 1024; }

// ---- commands -----------------------------------------------------------------------

Result<void, RouteError> run_route(std::string_view action, const RouteSpec& spec) {
  const bool add = action == "add";
  auto network = parse_route_network(spec.network);
  if (!network) return unexpected(route_failure(action, spec, fmt::format("invalid route network '{}'", spec.network), EINVAL));
  auto gateway = parse_gateway(spec.gateway);
  if (!gateway || gateway->family() != network->address.family()) {
    return unexpected(route_failure(action, spec, fmt::format("invalid route gateway '{}'", spec.gateway), EINVAL));
  }
  int oif = 0;
  bool device_route = false;
  if (spec.interface) {
    oif = static_cast<int>(::if_nametoindex(spec.interface->c_str()));
    if (oif == 0) return unexpected(route_failure(action, spec, IoError::last_os_error().to_string(), errno));
  } else if (const int owner = interface_with_address(*gateway); owner != 0) {
    oif = owner;
    device_route = true;
  }
  if (add) sweep_once_per_process();

  auto socket = netlink::Socket::open();
  if (!socket) {
    return unexpected(RouteError{ChainError(socket.error().to_string()).context("execute rtnetlink"),
                                 socket.error().raw_os_error()});
  }
  netlink::Request request(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  auto& rt = request.header<rtmsg>();
  rt.rtm_family = network->address.is_v4() ? AF_INET : AF_INET6;
  rt.rtm_dst_len = network->prefix;
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_protocol = kOwnRouteProtocol;
  rt.rtm_type = RTN_UNICAST;
  rt.rtm_scope = !add ? RT_SCOPE_NOWHERE : device_route ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  request.put_address(RTA_DST, network->address);
  if (!device_route) request.put_address(RTA_GATEWAY, *gateway);
  if (oif != 0) request.put_u32(RTA_OIF, static_cast<std::uint32_t>(oif));
  request.put_u32(RTA_TABLE, RT_TABLE_MAIN);
  if (auto r = socket->execute(request); !r) {
    return unexpected(route_failure(action, spec, r.error().to_string(), r.error().raw_os_error()));
  }
  return {};
}

Result<void, RouteError> delete_marked_route(const KernelRoute& route) {
  auto socket = netlink::Socket::open();
  if (!socket) {
    return unexpected(RouteError{ChainError(socket.error().to_string()).context("execute rtnetlink"),
                                 socket.error().raw_os_error()});
  }
  netlink::Request request(RTM_DELROUTE, 0);
  auto& rt = request.header<rtmsg>();
  rt.rtm_family = route.destination.addr().is_v4() ? AF_INET : AF_INET6;
  rt.rtm_dst_len = route.destination.prefix_len();
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_protocol = kOwnRouteProtocol;
  rt.rtm_scope = RT_SCOPE_NOWHERE;
  rt.rtm_type = route.type;
  request.put_address(RTA_DST, route.destination.addr());
  if (route.gateway) request.put_address(RTA_GATEWAY, *route.gateway);
  if (route.index) request.put_u32(RTA_OIF, *route.index);
  if (route.metric != 0) request.put_u32(RTA_PRIORITY, route.metric);
  request.put_u32(RTA_TABLE, RT_TABLE_MAIN);
  if (auto r = socket->execute(request); !r) {
    return unexpected(RouteError{ChainError(r.error().to_string()), r.error().raw_os_error()});
  }
  return {};
}

Result<std::vector<KernelRoute>, ChainError> list_routes() {
  auto socket = netlink::Socket::open();
  if (!socket) return unexpected(ChainError(socket.error().to_string()));
  std::vector<KernelRoute> v4, v6;
  for (const int family : {AF_INET, AF_INET6}) {
    netlink::Request request(RTM_GETROUTE, 0);
    request.header<rtmsg>().rtm_family = static_cast<unsigned char>(family);
    auto r = socket->dump(request, [&](const netlink::Message& m) {
      if (m.type != RTM_NEWROUTE) return;
      if (auto route = parse_route(m)) (route->destination.addr().is_v4() ? v4 : v6).push_back(std::move(*route));
    });
    if (!r) return unexpected(ChainError(r.error().to_string()));
  }
  v4.insert(v4.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return v4;
}

Result<DefaultRoute, ChainError> route_get(std::optional<std::string_view> interface) {
  const char* what = "read macOS default route";
  auto routes = list_routes();
  if (!routes) return unexpected(std::move(routes).error().context(what));
  const KernelRoute* best = nullptr;
  for (const auto& r : *routes) {
    if (!r.destination.addr().is_v4() || r.destination.prefix_len() != 0 || r.type != RTN_UNICAST) continue;
    if (interface && r.interface != std::optional<std::string>(std::string(*interface))) continue;
    if (best == nullptr || r.metric < best->metric) best = &r;
  }
  if (best == nullptr) return unexpected(ChainError(fmt::format("{}: no default route", what)));
  if (!best->interface) return chain_fail("default route has no interface");
  DefaultRoute out;
  out.interface = *best->interface;
  if (best->gateway) out.gateway = best->gateway->to_string();
  return out;
}

int interface_with_address(const IpAddr& address) {
  auto socket = netlink::Socket::open();
  if (!socket) return 0;
  netlink::Request request(RTM_GETADDR, 0);
  request.header<ifaddrmsg>().ifa_family = address.is_v4() ? AF_INET : AF_INET6;
  int found = 0;
  (void)socket->dump(request, [&](const netlink::Message& m) {
    if (m.type != RTM_NEWADDR || found != 0) return;
    auto ifa = m.header<ifaddrmsg>();
    if (!ifa) return;
    auto a = m.attributes<ifaddrmsg>();
    auto local = a.address(IFA_LOCAL);
    if (!local) local = a.address(IFA_ADDRESS);
    if (local && *local == address) found = static_cast<int>(ifa->ifa_index);
  });
  return found;
}

void register_own_tun_device(int index) {
  std::lock_guard<std::mutex> g(own_tuns().lock);
  own_tuns().indices.insert(index);
}

void unregister_own_tun_device(int index) {
  std::lock_guard<std::mutex> g(own_tuns().lock);
  auto it = own_tuns().indices.find(index);
  if (it != own_tuns().indices.end()) own_tuns().indices.erase(it);
}

bool is_own_tun_device(int index) {
  std::lock_guard<std::mutex> g(own_tuns().lock);
  return own_tuns().indices.count(index) > 0;
}

}  // namespace quarn::platform
