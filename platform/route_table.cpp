#include "platform/route_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/fd.h"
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

// ---- route claims ----------------------------------------------------------------
//
// Which marked routes belong to a running process of this program. Every
// process that adds routes keeps a record of the routes it added (or is about
// to add) in a file of its own under kClaimsDirectory, locked (flock) for as
// long as the file is its record: the kernel drops the lock when the process
// ends, however it ends, so a record whose lock can be taken belongs to a
// dead process. A record also names the network namespace it was written in.
// Records are written and read under the directory's lock file, and a record
// names a route before the route is added, so that a sweep sees the claim of
// every route its listing holds.
//
// A marked route through a TUN device belongs to the process holding that
// device (the device goes with its last descriptor, and its routes with it).

constexpr const char* kClaimsRoot = "/run/quarncore";
constexpr const char* kClaimsDirectory = "/run/quarncore/routes";
constexpr const char* kClaimsLock = "/run/quarncore/routes/lock";
constexpr std::string_view kRecordSuffix = ".routes";
constexpr std::string_view kRecordHeader = "quarncore route claims 1";

// A route as the kernel holds it, by what this program's adds set and its
// sweep compares: destination network, gateway (none for a device route)
// and output interface.
struct ClaimKey {
  std::string network;  // "address/prefix", host bits cleared
  std::string gateway;  // "-" for none
  std::uint32_t index = 0;
  friend auto operator<=>(const ClaimKey&, const ClaimKey&) = default;
};

ClaimKey claim_key(const IpAddr& destination, std::uint8_t prefix, const std::optional<IpAddr>& gateway,
                   std::uint32_t index) {
  return ClaimKey{fmt::format("{}/{}", network_address(destination, prefix).to_string(), prefix),
                  gateway ? gateway->to_string() : std::string("-"), index};
}

ClaimKey claim_key(const KernelRoute& r) {
  return claim_key(r.destination.addr(), r.destination.prefix_len(), r.gateway, r.index.value_or(0));
}

// The network namespace of the calling thread (the one its netlink sockets
// talk to), as "device:inode".
std::string netns_identity() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return "unknown";
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

// A directory this effective user owns, not a link, made when missing.
bool private_directory(const char* path) {
  if (::mkdir(path, 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

// The directory's lock, held while records are written or read.
class RegistryLock {
 public:
  RegistryLock() {
    if (!private_directory(kClaimsRoot) || !private_directory(kClaimsDirectory)) return;
    fd_.reset(::open(kClaimsLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) return;
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_.reset();
        return;
      }
    }
  }
  ~RegistryLock() {
    if (fd_) ::flock(fd_.get(), LOCK_UN);
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
  bool held() const noexcept { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// This process's record.
class OwnClaims {
 public:
  // Names `key` in the record before its route is added. False when the
  // record cannot be kept (the route is added all the same).
  bool add(const ClaimKey& key) {
    std::lock_guard<std::mutex> g(lock_);
    adopt_process();
    keys_.insert(key);
    return write();
  }
  // Drops one claim of `key` (a failed add, a deleted route).
  void remove(const ClaimKey& key) {
    std::lock_guard<std::mutex> g(lock_);
    adopt_process();
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    keys_.erase(it);
    write();
  }
  // The record's file name (empty while there is none) and its claims.
  std::pair<std::string, std::set<ClaimKey>> snapshot() {
    std::lock_guard<std::mutex> g(lock_);
    adopt_process();
    return {name_, std::set<ClaimKey>(keys_.begin(), keys_.end())};
  }

 private:
  // A forked child starts without claims: its parent's routes are not its.
  void adopt_process() {
    const pid_t self = ::getpid();
    if (owner_ == self) return;
    owner_ = self;
    keys_.clear();
    fd_.reset();  // the parent's lock stays with the parent's descriptor
    name_.clear();
  }

  bool write() {
    RegistryLock registry;
    if (!registry.held()) return false;
    if (keys_.empty()) {
      if (fd_) {
        ::unlink(path().c_str());
        fd_.reset();
        name_.clear();
      }
      return true;
    }
    if (!fd_) {
      std::random_device random;
      name_ = fmt::format("{}-{:08x}{:08x}{}", owner_, random(), random(), kRecordSuffix);
      fd_.reset(::open(path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd_ || ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (fd_) ::unlink(path().c_str());
        fd_.reset();
        name_.clear();
        return false;
      }
    }
    std::string text = fmt::format("{}\nnetns {}\n", kRecordHeader, netns_identity());
    for (const auto& k : keys_) text += fmt::format("{} {} {}\n", k.network, k.gateway, k.index);
    if (::ftruncate(fd_.get(), 0) != 0) return false;
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::pwrite(fd_.get(), text.data() + at, text.size() - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string path() const { return fmt::format("{}/{}", kClaimsDirectory, name_); }

  std::mutex lock_;
  pid_t owner_ = 0;
  std::multiset<ClaimKey> keys_;
  UniqueFd fd_;
  std::string name_;
};

OwnClaims& own_claims() {
  static auto* c = new OwnClaims();
  return *c;
}

// A record's claims when it was written in namespace `netns`; nothing for a
// record of another namespace or one that does not read as a record.
std::vector<ClaimKey> read_record(int fd, const std::string& netns) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > (std::size_t{1} << 20)) return {};
  }
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kRecordHeader) return {};
  if (!std::getline(in, line) || line != "netns " + netns) return {};
  std::vector<ClaimKey> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ClaimKey k;
    if (fields >> k.network >> k.gateway >> k.index) out.push_back(std::move(k));
  }
  return out;
}

// The claims of the live records of other processes in this namespace.
// Records of dead processes are removed on the way.
std::set<ClaimKey> live_claims(const std::string& own_record) {
  std::set<ClaimKey> out;
  const std::string netns = netns_identity();
  DIR* dir = ::opendir(kClaimsDirectory);
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (!name.ends_with(kRecordSuffix) || name == own_record) continue;
    const std::string path = fmt::format("{}/{}", kClaimsDirectory, name);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
      ::unlink(path.c_str());  // nobody holds it: its process has ended
      continue;
    }
    for (auto& k : read_record(fd.get(), netns)) out.insert(std::move(k));
  }
  ::closedir(dir);
  return out;
}

// The TUN devices of this namespace, by interface index.
std::set<std::uint32_t> tun_link_indices() {
  std::set<std::uint32_t> out;
  auto socket = netlink::Socket::open();
  if (!socket) return out;
  netlink::Request request(RTM_GETLINK, 0);
  request.header<ifinfomsg>().ifi_family = AF_UNSPEC;
  (void)socket->dump(request, [&](const netlink::Message& m) {
    if (m.type != RTM_NEWLINK) return;
    auto info = m.header<ifinfomsg>();
    if (!info) return;
    auto linkinfo = m.attributes<ifinfomsg>().get(IFLA_LINKINFO);
    if (!linkinfo) return;
    if (netlink::Attributes::nested(*linkinfo).string(IFLA_INFO_KIND) == std::optional<std::string>("tun")) {
      out.insert(static_cast<std::uint32_t>(info->ifi_index));
    }
  });
  return out;
}

// Marked routes another run left behind are swept once per process, before
// its first add (a forked child is a process of its own): those through no
// TUN device and claimed by no running process of this program. Without the
// claims registry nothing can be told apart, and nothing is swept.
std::mutex g_sweep_lock;
pid_t g_swept_by = 0;

void sweep_left_behind_routes() {
  // This process's own claims before the directory's lock (their writes
  // take it while holding the claims' own lock).
  const auto [own_record, own] = own_claims().snapshot();
  RegistryLock registry;
  if (!registry.held()) {
    log::emit(log::Level::Warn, kRouteLog,
              "cannot use the route claims directory; routes an earlier run left behind are not removed",
              {log::field("directory", kClaimsDirectory), log::field("error", IoError::last_os_error().to_string())});
    return;
  }
  // The listing first: every claim of a route it holds is written by now.
  auto routes = list_routes();
  if (!routes) {
    log::emit(log::Level::Warn, kRouteLog, "could not list routes to remove those an earlier run left behind",
              {log::field("error", routes.error().to_string())});
    return;
  }
  const std::set<ClaimKey> claimed = live_claims(own_record);
  const std::set<std::uint32_t> tuns = tun_link_indices();
  for (const auto& r : *routes) {
    if (r.protocol != kOwnRouteProtocol) continue;
    if (r.index && (is_own_tun_device(static_cast<int>(*r.index)) || tuns.count(*r.index) > 0)) continue;
    const ClaimKey key = claim_key(r);
    if (claimed.count(key) > 0 || own.count(key) > 0) continue;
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
  // The route as the kernel will hold it; an add names it in this process's
  // claims first, a delete drops the claim once the route is gone.
  const ClaimKey key = claim_key(network->address, network->prefix,
                                 device_route ? std::nullopt : std::optional<IpAddr>(*gateway), static_cast<std::uint32_t>(oif));
  if (add) own_claims().add(key);
  auto settle = [&](bool route_there) {
    if (!route_there) own_claims().remove(key);
  };

  auto socket = netlink::Socket::open();
  if (!socket) {
    if (add) settle(false);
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
    const int code = r.error().raw_os_error();
    // A failed add added nothing; a delete that found nothing leaves nothing.
    if (add) settle(false);
    if (!add && (code == ESRCH || code == ENOENT)) settle(false);
    return unexpected(route_failure(action, spec, r.error().to_string(), code));
  }
  settle(add);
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
  const char* what = "read Linux default route";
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
