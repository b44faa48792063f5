#include "platform/routes/physical_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "common/asio_glue.h"
#include "common/blocking.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/sleep.h"
#include "platform/netlink.h"

namespace quarn::platform {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMonitorLog = "quarncore::desktop_tun";
constexpr std::string_view kReconcileLog = "quarncore::desktop_tun::platform";
constexpr auto kPeriod = 5s;
constexpr auto kSettle = 300ms;
constexpr auto kPause = 2s;
constexpr std::uint32_t kMaxListenerErrors = 7;

bool contains(const std::vector<RouteSpec>& list, const RouteSpec& spec) {
  return std::find(list.begin(), list.end(), spec) != list.end();
}

struct EndSignal {
  CancelToken token;
  ~EndSignal() { token.cancel(); }
};

}  // namespace

// ---- reconciliation ----------------------------------------------------------------

Result<bool, ChainError> refresh_routes(const config::RawTun& tun, const PhysicalInterface& physical, RouteState& state,
                                        bool ipv6) {
  std::lock_guard<std::mutex> g(state.mutex);
  if (state.closed || tun.auto_route == false) return false;

  // The owned exclusions as the kernel has them now. Linux drops routes
  // through a link that went down or lost its address: those leave the
  // owned list and come back below as additions. One that another route has
  // taken over is given up, not deleted.
  auto live = list_routes();
  if (!live) return unexpected(std::move(live).error().context("list Linux routes for ownership check"));
  RouteLease current;
  bool pruned = false;
  for (auto it = state.owned.begin(); it != state.owned.end();) {
    if (!it->exclusion) {
      ++it;
      continue;
    }
    auto presence = classify_route_presence(*it, *live);
    if (presence && presence->kind == RoutePresence::Exact) {
      current.push_back(*it);
      ++it;
      continue;
    }
    if (presence && presence->kind == RoutePresence::Occupied) {
      log::emit(log::Level::Warn, kReconcileLog,
                "an owned Linux exclusion route was replaced by a different route; leaving the route to it",
                {log::field("network", it->network), log::field("live", presence->live->debug_string())});
      state.yielded.push_back(*it);
    }
    it = state.owned.erase(it);
    pruned = true;
  }

  const auto missing = missing_ipv6_gateway_interface(physical, tun, ipv6);
  const bool warn = missing && state.last_missing_ipv6 != missing;
  state.last_missing_ipv6 = missing;
  std::vector<RouteSpec> desired = exclusion_routes(physical, tun, ipv6, warn);

  // Routes given up stay given up while another route holds their key.
  for (auto it = state.yielded.begin(); it != state.yielded.end();) {
    if (!contains(desired, *it)) {
      it = state.yielded.erase(it);
      continue;
    }
    auto presence = classify_route_presence(*it, *live);
    if (presence && presence->kind == RoutePresence::Absent) {
      it = state.yielded.erase(it);
      continue;
    }
    desired.erase(std::remove(desired.begin(), desired.end(), *it), desired.end());
    ++it;
  }

  RouteLease to_add, to_remove;
  for (const auto& d : desired) {
    if (!contains(current, d)) to_add.push_back(d);
  }
  for (const auto& c : current) {
    if (!contains(desired, c)) to_remove.push_back(c);
  }
  if (to_add.empty() && to_remove.empty()) return pruned;

  // A new route of the network of a stale one replaces it: the old one goes
  // first. The kernel keys routes on the destination, whatever the device,
  // so a new route through another interface takes the old one's key too.
  std::vector<std::pair<RouteSpec, RouteSpec>> replacements;
  std::vector<bool> new_half(to_add.size(), false), old_half(to_remove.size(), false);
  for (std::size_t n = 0; n < to_add.size(); ++n) {
    for (std::size_t o = 0; o < to_remove.size(); ++o) {
      if (to_remove[o].network == to_add[n].network) {
        replacements.emplace_back(to_remove[o], to_add[n]);
        new_half[n] = true;
        old_half[o] = true;
        break;
      }
    }
  }

  RouteLease added, removed;
  auto apply = [&]() -> Result<void, ChainError> {
    for (const auto& [old_route, new_route] : replacements) {
      auto gone = remove_refresh_route(old_route);
      if (!gone) return unexpected(std::move(gone).error());
      if (*gone) removed.push_back(old_route);
      auto put = add_route_if_absent(new_route);
      if (!put) return unexpected(std::move(put).error());
      if (*put) added.push_back(new_route);
    }
    for (std::size_t n = 0; n < to_add.size(); ++n) {
      if (new_half[n]) continue;
      auto put = add_route_if_absent(to_add[n]);
      if (!put) return unexpected(std::move(put).error());
      if (*put) added.push_back(to_add[n]);
    }
    for (std::size_t o = 0; o < to_remove.size(); ++o) {
      if (old_half[o]) continue;
      auto gone = remove_refresh_route(to_remove[o]);
      if (!gone) return unexpected(std::move(gone).error());
      if (*gone) removed.push_back(to_remove[o]);
    }
    return {};
  };
  if (auto r = apply(); !r) return unexpected(rollback_route_refresh(r.error(), added, removed));

  RouteLease kept;
  for (auto& spec : state.owned) {
    if (!spec.exclusion || contains(desired, spec)) kept.push_back(std::move(spec));
  }
  kept.insert(kept.end(), added.begin(), added.end());
  state.owned = std::move(kept);
  return true;
}

// ---- refresh ---------------------------------------------------------------------------

PhysicalSources PhysicalSources::system() {
  PhysicalSources s;
  s.resolve = resolve_physical_interface;
  s.enumerate = enumerate_interface_addresses;
  s.reconcile = refresh_routes;
  return s;
}

namespace {

struct Resolved {
  PhysicalInterface physical;
  std::vector<InterfaceAddress> addresses;
};

void log_binding_change(const std::string& previous, const std::string& current) {
  log::emit(log::Level::Warn, kMonitorLog, "physical network changed; outbound binding refreshed",
            {log::field("previous", previous), log::field("current", current)});
}

void log_unchanged(const std::string& binding) {
  log::emit(log::Level::Debug, kMonitorLog, "route change left the physical interface unchanged",
            {log::field("binding", binding)});
}

}  // namespace

Task<bool> refresh_physical_state(std::shared_ptr<DestinationProtector> protector,
                                  std::shared_ptr<PhysicalMonitorConfig> config, PhysicalSources sources) {
  std::uint64_t generation = 0;
  config::RawTun tun;
  std::optional<std::string> interface_name;
  std::optional<std::string> tun_device;
  {
    std::shared_lock g(config->lock);
    generation = config->generation;
    tun = config->tun;
    interface_name = config->interface_name;
    if (config->route_context) tun_device = config->route_context->tun_device;
  }

  auto resolve = [sources, tun, interface_name, tun_device]() -> Result<Resolved, ChainError> {
    auto physical = sources.resolve(tun, interface_name, tun_device);
    if (!physical) return unexpected(std::move(physical).error());
    auto addresses = sources.enumerate();
    if (!addresses) {
      return unexpected(ChainError(addresses.error().to_string()).context("refresh outbound interface subnets"));
    }
    return Resolved{std::move(*physical), std::move(*addresses)};
  };
  std::optional<Result<Resolved, ChainError>> resolved;
  std::string join_error;
  try {
    resolved.emplace(co_await run_blocking(std::move(resolve)));
  } catch (const std::exception& e) {
    join_error = e.what();
  }
  if (!resolved) {
    log::emit(log::Level::Warn, kMonitorLog, "physical-interface re-resolution task failed",
              {log::field("join_error", join_error)});
    co_return false;
  }
  if (!*resolved) {
    log::emit(log::Level::Warn, kMonitorLog,
              "could not refresh the physical interface after a route change; keeping the previous binding",
              {log::field("error", resolved->error().to_string()), log::field("binding", protector->describe())});
    co_return false;
  }
  const PhysicalInterface physical = (*resolved)->physical;

  std::string previous;
  bool binding_changed = false;
  std::optional<RouteContext> context;
  {
    std::shared_lock g(config->lock);
    if (config->generation != generation) {
      log::emit(log::Level::Debug, kMonitorLog, "discarding physical-interface result from a retired configuration",
                {log::field("detected_generation", generation), log::field("current_generation", config->generation)});
      co_return true;
    }
    previous = protector->describe();
    protector->set_addresses(std::move((*resolved)->addresses));
    const bool index_changed = protector->binding()->exchange_index(physical.index) != physical.index;
    const bool name_changed = protector->binding()->replace_name(physical.name);
    binding_changed = index_changed || name_changed;
    context = config->route_context;
    tun = config->tun;
  }

  if (!context) {
    if (binding_changed) {
      log_binding_change(previous, protector->describe());
    } else {
      log_unchanged(protector->describe());
    }
    co_return true;
  }

  auto reconcile = [sources, tun, physical, routes = context->routes, ipv6 = context->ipv6]() {
    return sources.reconcile(tun, physical, *routes, ipv6);
  };
  std::optional<Result<bool, ChainError>> reconciled;
  try {
    reconciled.emplace(co_await run_blocking(std::move(reconcile)));
  } catch (const std::exception& e) {
    join_error = e.what();
  }
  const std::string current = protector->describe();
  if (!reconciled) {
    log::emit(log::Level::Warn, kMonitorLog, "physical binding refreshed, but the route-reconciliation task failed",
              {log::field("join_error", join_error), log::field("previous", previous), log::field("current", current),
               log::field("binding_changed", binding_changed)});
    co_return false;
  }
  if (!*reconciled) {
    log::emit(log::Level::Warn, kMonitorLog, "physical binding refreshed, but route exclusions could not be reconciled",
              {log::field("error", reconciled->error().to_string()), log::field("previous", previous),
               log::field("current", current), log::field("binding_changed", binding_changed)});
    co_return false;
  }
  if (binding_changed || **reconciled) {
    log::emit(log::Level::Warn, kMonitorLog, "physical network changed; outbound binding and route exclusions refreshed",
              {log::field("previous", previous), log::field("current", current),
               log::field("routes_changed", **reconciled)});
  } else {
    log_unchanged(current);
  }
  co_return true;
}

// ---- the route netlink listener --------------------------------------------------------

bool is_benign_listener_error(const IoError& error) noexcept {
  if (error.kind() == IoErrorKind::HostUnreachable || error.kind() == IoErrorKind::NetworkUnreachable) return true;
  return error.raw_os_error() == ESRCH || error.raw_os_error() == ENOBUFS;
}

namespace {

std::string link_name(int index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return fmt::format("ifindex {}", index);
  return name;
}

// The display form of one message that counts as a change; nothing for the
// rest (routes of other tables, cloned routes).
std::optional<std::string> describe_change(const netlink::Message& m) {
  switch (m.type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      auto info = m.header<ifinfomsg>();
      if (!info) return std::nullopt;
      auto name = m.attributes<ifinfomsg>().string(IFLA_IFNAME).value_or(link_name(info->ifi_index));
      return fmt::format("{} {} {}", m.type == RTM_NEWLINK ? "link" : "link removed", name,
                         (info->ifi_flags & IFF_UP) ? "up" : "down");
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      auto ifa = m.header<ifaddrmsg>();
      if (!ifa) return std::nullopt;
      auto a = m.attributes<ifaddrmsg>();
      auto address = a.address(IFA_LOCAL);
      if (!address) address = a.address(IFA_ADDRESS);
      return fmt::format("{} {}/{} dev {}", m.type == RTM_NEWADDR ? "address added" : "address removed",
                         address ? address->to_string() : std::string("?"), ifa->ifa_prefixlen,
                         link_name(static_cast<int>(ifa->ifa_index)));
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      auto rt = m.header<rtmsg>();
      if (!rt || (rt->rtm_flags & RTM_F_CLONED)) return std::nullopt;
      auto a = m.attributes<rtmsg>();
      if (a.u32(RTA_TABLE).value_or(rt->rtm_table) != RT_TABLE_MAIN) return std::nullopt;
      auto dst = a.address(RTA_DST);
      std::string text = fmt::format("{} {}/{}", m.type == RTM_NEWROUTE ? "route added" : "route removed",
                                     dst ? dst->to_string() : (rt->rtm_family == AF_INET6 ? "::" : "0.0.0.0"),
                                     rt->rtm_dst_len);
      if (auto gw = a.address(RTA_GATEWAY)) text += " via " + gw->to_string();
      if (auto oif = a.u32(RTA_OIF)) text += " dev " + link_name(static_cast<int>(*oif));
      return text;
    }
    default:
      return std::nullopt;
  }
}

class NetlinkRouteListener final : public RouteChangeListener {
 public:
  NetlinkRouteListener(const asio::any_io_executor& ex, int fd) : sd_(ex, fd), buffer_(64 * 1024) {}

  Task<RouteChangeEvent> next_change() override {
    for (;;) {
      const ssize_t n = ::recv(sd_.native_handle(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          auto [ec] = co_await sd_.async_wait(asio::posix::descriptor_base::wait_read, kAwait);
          if (ec) co_return RouteChangeEvent{{}, io_error_from(ec)};
          continue;
        }
        co_return RouteChangeEvent{{}, IoError::last_os_error()};
      }
      std::optional<std::string> change;
      std::optional<IoError> error;
      netlink::for_each_message({buffer_.data(), static_cast<std::size_t>(n)}, [&](const netlink::Message& m) {
        if (change || error) return;
        if (m.type == NLMSG_ERROR) {
          auto e = m.header<nlmsgerr>();
          if (e && e->error != 0) error = IoError::from_errno(-e->error);
          return;
        }
        change = describe_change(m);
      });
      if (error) co_return RouteChangeEvent{{}, std::move(error)};
      if (change) co_return RouteChangeEvent{std::move(*change), std::nullopt};
    }
  }

 private:
  asio::posix::stream_descriptor sd_;
  std::vector<std::uint8_t> buffer_;
};

class SteadyClock final : public MonitorClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) override {
    return quarn::sleep_until(deadline);
  }
};

}  // namespace

IoResult<std::unique_ptr<RouteChangeListener>> open_route_change_listener(const asio::any_io_executor& executor) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return Unexpected<IoError>{IoError::last_os_error()};
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return Unexpected<IoError>{IoError::last_os_error()};
  }
  const int buffer = 1 << 20;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  try {
    auto listener = std::make_unique<NetlinkRouteListener>(executor, fd.get());
    (void)fd.release();
    return std::unique_ptr<RouteChangeListener>(std::move(listener));
  } catch (const boost::system::system_error& e) {
    return Unexpected<IoError>{io_error_from(e.code())};
  }
}

std::shared_ptr<MonitorClock> steady_monitor_clock() { return std::make_shared<SteadyClock>(); }

// ---- the monitor -----------------------------------------------------------------------

namespace {

struct Monitor {
  CancelToken stop;
  std::shared_ptr<WakeSignal> request;
  MonitorParts parts;
  CancelToken ended;
};

// False when the stop token ended the wait.
Task<bool> pause(Monitor& m) {
  auto r = co_await (m.stop.cancelled() || m.parts.clock->sleep_until(m.parts.clock->now() + kPause));
  co_return r.index() == 1 && !m.stop.is_cancelled();
}

// One refresh and, when it fails, one retry after the pause. False when the
// stop token ended the pause.
Task<bool> refresh(Monitor& m) {
  const bool done = co_await m.parts.refresh();
  if (done) co_return true;
  const bool paused = co_await pause(m);
  if (!paused) co_return false;
  const bool retried = co_await m.parts.refresh();
  (void)retried;
  co_return true;
}

Task<void> run_monitor(std::shared_ptr<Monitor> m) {
  EndSignal end{m->ended};
  std::unique_ptr<RouteChangeListener> listener;
  if (auto opened = m->parts.open_listener()) {
    listener = std::move(*opened);
  } else {
    log::emit(log::Level::Warn, kMonitorLog, "route-change listener unavailable; continuing with periodic interface polling",
              {log::field("error", opened.error().to_string())});
  }
  log::emit(log::Level::Debug, kMonitorLog, "route-change monitor started");
  std::uint32_t errors = 0;
  MonitorClock& clock = *m->parts.clock;
  // The first tick is taken at once; the first periodic refresh comes one
  // period after the start.
  auto next_tick = clock.now() + kPeriod;

  for (;;) {
    if (m->stop.is_cancelled()) co_return;
    enum class Woke { Stop, Request, Tick, Change } woke = Woke::Stop;
    std::optional<RouteChangeEvent> event;
    if (listener) {
      auto r = co_await (m->stop.cancelled() || m->request->wait() || clock.sleep_until(next_tick) ||
                         listener->next_change());
      woke = static_cast<Woke>(r.index());
      if (r.index() == 3) event = std::move(std::get<3>(r));
    } else {
      auto r = co_await (m->stop.cancelled() || m->request->wait() || clock.sleep_until(next_tick));
      woke = static_cast<Woke>(r.index());
    }
    if (woke == Woke::Stop || m->stop.is_cancelled()) co_return;

    if (woke == Woke::Request) {
      log::emit(log::Level::Debug, kMonitorLog, "physical-interface refresh requested");
    } else if (woke == Woke::Tick) {
      const auto now = clock.now();
      while (next_tick <= now) next_tick += kPeriod;  // missed ticks are skipped
      log::emit(log::Level::Debug, kMonitorLog, "periodically rechecking interface subnets, metrics and status");
    } else if (!event->error) {
      errors = 0;
      log::emit(log::Level::Debug, kMonitorLog, "route change detected", {log::field("change", event->change)});
      // The settle window: later changes of the burst are absorbed.
      const auto deadline = clock.now() + kSettle;
      for (;;) {
        auto r = co_await (m->stop.cancelled() || clock.sleep_until(deadline) || listener->next_change());
        if (r.index() == 0 || m->stop.is_cancelled()) co_return;
        if (r.index() == 1) break;
        if (std::get<2>(r).error) break;  // an error inside the window closes it at once
      }
    } else {
      const IoError error = std::move(*event->error);
      if (is_benign_listener_error(error)) {
        errors = 0;
      } else if (++errors > kMaxListenerErrors) {
        log::emit(log::Level::Warn, kMonitorLog,
                  "routing-socket listener disabled after repeated errors; continuing with periodic interface polling",
                  {log::field("error", error.to_string())});
        listener.reset();
        errors = 0;
      }
      log::emit(log::Level::Debug, kMonitorLog, "routing socket reported an error message",
                {log::field("error", error.to_string())});
      const bool paused = co_await pause(*m);
      if (!paused) co_return;
    }
    const bool refreshed = co_await refresh(*m);
    if (!refreshed) co_return;
  }
}

}  // namespace

CancelToken spawn_physical_monitor_with(const asio::any_io_executor& executor, CancelToken stop,
                                        std::shared_ptr<WakeSignal> refresh_request, MonitorParts parts) {
  auto m = std::make_shared<Monitor>();
  m->stop = std::move(stop);
  m->request = std::move(refresh_request);
  m->parts = std::move(parts);
  CancelToken ended = m->ended;
  asio::co_spawn(executor, run_monitor(std::move(m)), asio::detached);
  return ended;
}

CancelToken spawn_physical_monitor(const asio::any_io_executor& executor, CancelToken stop,
                                   std::shared_ptr<WakeSignal> refresh_request,
                                   std::shared_ptr<DestinationProtector> protector,
                                   std::shared_ptr<PhysicalMonitorConfig> config) {
  MonitorParts parts;
  parts.open_listener = [executor] { return open_route_change_listener(executor); };
  parts.clock = steady_monitor_clock();
  parts.refresh = [protector, config]() { return refresh_physical_state(protector, config); };
  return spawn_physical_monitor_with(executor, std::move(stop), std::move(refresh_request), std::move(parts));
}

}  // namespace quarn::platform
