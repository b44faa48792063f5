#include "app/desktop_tun/controller.h"

#include <algorithm>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/asio_glue.h"
#include "common/blocking.h"
#include "common/dial.h"
#include "common/log.h"
#include "common/process.h"
#include "common/strand.h"
#include "common/text.h"
#include "dns/host_resolver_hook.h"
#include "dns/system.h"
#include "platform/route_table.h"
#include "platform/tun_addresses.h"

namespace quarn::desktop_tun {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kDefaultInet4 = "198.18.0.1/30";
constexpr std::string_view kDefaultInet6 = "fdfe:dcba:9876::1/126";
constexpr std::string_view kApplyCancelled = "desktop TUN apply was cancelled by the controller shutdown";

std::string preflight(std::string_view text) { return ensure_tun_apply_error(TunApplyStage::Preflight, text); }

// The claims of a listing as "utun3 (1 route(s)), en0 (2 route(s))", in name
// order.
std::string render_claims(const platform::ClaimMap& claims) {
  std::string out;
  for (const auto& [label, routes] : claims) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({} route(s))", label, routes);
  }
  return out;
}

// The explicit interface preference: `tun.interface-name`, else the outer
// name, unless empty after trimming or "auto".
bool explicit_preference(const config::RawTun& tun, const std::optional<std::string>& outer) {
  return platform::explicit_interface_name(tun, outer).has_value();
}

bool auto_flag(const config::RawTun& tun, const std::optional<std::string>& outer) {
  return tun.auto_detect_interface.value_or(true) && !explicit_preference(tun, outer);
}

void call_once(HealthCheckStarter& starter) {
  if (!starter) return;
  HealthCheckStarter once = std::move(starter);
  starter = nullptr;
  once();
}

}  // namespace

// ---- the outbound binding -----------------------------------------------------------

struct DesktopTunController::OutboundBinding {
  std::shared_ptr<platform::DestinationProtector> protector;
  std::shared_ptr<platform::PhysicalMonitorConfig> monitor;
  std::shared_ptr<WakeSignal> refresh;
  CancelToken stop;
  CancelToken ended;

  OutboundBinding() = default;
  OutboundBinding(const OutboundBinding&) = delete;
  OutboundBinding& operator=(const OutboundBinding&) = delete;
  // The monitor ends on its stop token; then the protector and resolver
  // slots are emptied, in that order.
  ~OutboundBinding() {
    stop.cancel();
    set_protector(nullptr);
    set_resolver(nullptr);
  }

  // Raises the generation and clears the route context.
  void retire_route_context() const {
    std::unique_lock<std::shared_mutex> g(monitor->lock);
    ++monitor->generation;
    monitor->route_context.reset();
  }
};

ControllerPlatform ControllerPlatform::system() {
  ControllerPlatform p;
  p.foreign_claims = [](bool ipv6) { return platform::foreign_tun_claims_async(ipv6); };
  p.resolve_physical = [](const config::RawTun& tun, const std::optional<std::string>& outer,
                          const std::optional<std::string>& device) {
    return platform::resolve_physical_interface(tun, outer, device);
  };
  p.enumerate = [] { return platform::enumerate_interface_addresses(); };
  p.read_resolv_conf = [] { return dns::read_resolv_conf_nameservers(); };
  p.spawn_monitor = [](const asio::any_io_executor& ex, CancelToken stop, std::shared_ptr<WakeSignal> refresh,
                       std::shared_ptr<platform::DestinationProtector> protector,
                       std::shared_ptr<platform::PhysicalMonitorConfig> config) {
    return platform::spawn_physical_monitor(ex, std::move(stop), std::move(refresh), std::move(protector),
                                            std::move(config));
  };
  return p;
}

std::vector<SocketAddr> capturable_nameservers(const std::vector<SocketAddr>& nameservers, const IpNet& tun_ipv4,
                                               const IpNet& tun_ipv6) {
  static const IpNet kFakeRange = *IpNet::make(IpAddr::v4(198, 18, 0, 0), 15);
  std::vector<SocketAddr> out;
  for (const SocketAddr& s : nameservers) {
    const IpAddr& ip = s.ip();
    if (ip.is_loopback() || kFakeRange.contains(ip)) continue;
    if (tun_ipv4.contains(ip) || tun_ipv6.contains(ip)) continue;
    out.push_back(s);
  }
  return out;
}

DesktopTunController::DesktopTunController(std::shared_ptr<tunnel::TunnelInner> tunnel,
                                           std::shared_ptr<dns::Resolver> resolver,
                                           std::shared_ptr<listener::SnifferRuntime> sniffer,
                                           StartParameters parameters, bool ipv6, ControllerPlatform platform)
    : tunnel_(std::move(tunnel)),
      resolver_(std::move(resolver)),
      sniffer_(std::move(sniffer)),
      parameters_(std::move(parameters)),
      ipv6_(ipv6),
      platform_(std::move(platform)) {}

DesktopTunController::~DesktopTunController() = default;

DesktopTunController::Snapshot DesktopTunController::snapshot() const {
  Snapshot s;
  if (running_) {
    s.running = true;
    s.failed = running_->host.failed();
    s.device = running_->host.device_name();
    s.tasks = running_->host.tasks();
  }
  if (binding_) {
    s.binding = true;
    std::shared_lock<std::shared_mutex> g(binding_->monitor->lock);
    s.generation = binding_->monitor->generation;
    s.route_context = binding_->monitor->route_context.has_value();
  }
  return s;
}

Task<Result<void, std::string>> DesktopTunController::apply(config::RawTun tun,
                                                             std::optional<std::string> interface_name) {
  co_return co_await apply_config(std::move(tun), std::move(interface_name), nullptr);
}

Task<Result<void, std::string>> DesktopTunController::apply_config(std::optional<config::RawTun> tun,
                                                                    std::optional<std::string> interface_name,
                                                                    HealthCheckStarter starter) {
  std::uint64_t epoch;
  {
    std::lock_guard<std::mutex> g(cancel_lock_);
    epoch = shutdowns_;
  }
  AsyncMutex::Guard held = co_await state_lock_.lock();
  if (!held) co_return unexpected(preflight(kApplyCancelled));
  CancelToken cancel;
  {
    std::lock_guard<std::mutex> g(cancel_lock_);
    // A shutdown came while this apply waited: it is not run.
    if (shutdowns_ != epoch) co_return unexpected(preflight(kApplyCancelled));
    current_apply_ = cancel;
  }
  // The section and the apply task are built before the co_await: GCC 12
  // destroys aggregates made inside a co_await expression twice, and with a
  // conditional expression there also a result object it never built.
  config::RawTun section;
  if (tun) section = std::move(*tun);
  auto applying = apply_locked(std::move(section), std::move(interface_name), std::move(starter), cancel);
  auto result = co_await std::move(applying);
  {
    std::lock_guard<std::mutex> g(cancel_lock_);
    current_apply_ = CancelToken();
  }
  co_return result;
}

Task<Result<void, std::string>> DesktopTunController::apply_locked(config::RawTun tun,
                                                                    std::optional<std::string> outer,
                                                                    HealthCheckStarter starter, CancelToken cancel) {
  // Addresses first; they are published only once the change is accepted.
  const std::string inet4 = tun.inet4_address.value_or(std::string(kDefaultInet4));
  const std::string inet6 = tun.inet6_address.value_or(std::string(kDefaultInet6));
  auto addresses = platform::TunAddresses::parse(inet4, inet6);
  if (!addresses) co_return unexpected(preflight(addresses.error().to_string_alternate()));

  const bool enable = tun.enable == true;

  // The running TUN against the new section (a TUN torn down by its
  // supervisor counts as none).
  if (running_ && !running_->host.failed()) {
    if (running_->settings == tun && running_->outer == outer) {
      call_once(starter);
      co_return Result<void, std::string>{};
    }
    if (running_->settings.lwip_direct_egress != tun.lwip_direct_egress) {
      co_return unexpected(preflight("tun.lwip-direct-egress is restart-required; restart QuarnCore to apply it"));
    }
  }

  platform::set_tun_addresses(*addresses);
  set_desktop_tun_sources(DesktopTunSources{addresses->ipv6.addr(), addresses->ipv4.addr()});

  // Retire the old TUN.
  if (binding_) binding_->retire_route_context();
  if (running_) {
    std::optional<Running> old = std::move(running_);
    running_.reset();
    co_await old->host.shutdown();
  }
  if (cancel.is_cancelled()) co_return unexpected(preflight(kApplyCancelled));

  // Foreign claims of the TUN address.
  if (enable) {
    const std::string address = platform::tun_ipv4();
    platform::ClaimMap claims = co_await platform_.foreign_claims(ipv6_);
    if (!claims.empty()) {
      if (tun.auto_route != false) {
        for (const auto& [label, routes] : claims) {
          log::emit(log::Level::Warn, kHostTarget,
                    fmt::format("interface claims the Quarn TUN address {}; re-checking shortly in case a previous "
                                "instance is still tearing down",
                                address),
                    {log::field("interface", label), log::field("routes", routes)});
        }
        auto ex = co_await asio::this_coro::executor;
        auto pause = [](asio::any_io_executor ex, std::chrono::milliseconds d, CancelToken c) -> Task<bool> {
          asio::steady_timer t(ex, d);
          auto r = co_await (t.async_wait(kAwait) || c.cancelled());
          co_return r.index() == 0;
        };
        const bool slept =
            co_await asio::co_spawn(fresh_strand(ex), pause(ex, platform_.claim_recheck, cancel), asio::use_awaitable);
        if (!slept) co_return unexpected(preflight(kApplyCancelled));
        claims = co_await platform_.foreign_claims(ipv6_);
        if (!claims.empty()) {
          co_return unexpected(preflight(fmt::format(
              "another VPN client already claims the Quarn TUN address {} via {} — e.g. the production Veltrip app "
              "or a leftover quarncore instance. Two instances sharing this address corrupt routing for both; quit "
              "the other instance before enabling desktop TUN",
              address, render_claims(claims))));
        }
      } else {
        for (const auto& [label, routes] : claims) {
          log::emit(log::Level::Warn, kHostTarget,
                    fmt::format("another interface holds the Quarn TUN address {}; harmless while this engine runs "
                                "with auto-route disabled, but do not enable full-tunnel auto-route alongside it",
                                address),
                    {log::field("interface", label), log::field("routes", routes)});
        }
      }
    }
  }

  // The physical interface and the outbound binding.
  std::optional<platform::PhysicalInterface> physical;
  if (enable || explicit_preference(tun, outer) || tun.auto_detect_interface == true) {
    auto resolve = platform_.resolve_physical;
    auto job = [resolve, tun, outer]() { return resolve(tun, outer, tun.device); };
    auto resolved = co_await run_blocking(std::move(job));
    if (!resolved) {
      if (enable) co_return unexpected(preflight(resolved.error().to_string_alternate()));
      log::emit(log::Level::Warn, kHostTarget,
                "physical interface is not ready while TUN is disabled; starting the controller without an outbound "
                "binder and retrying when TUN is enabled",
                {log::field("error", resolved.error().to_string_alternate())});
      co_await drop_binding();
    } else {
      physical = std::move(*resolved);
      if (auto bound = co_await update_binding(tun, outer, *physical); !bound) {
        co_return unexpected(std::move(bound).error());
      }
    }
  } else {
    co_await drop_binding();
  }

  if (binding_ && !enable) binding_->refresh->wake();
  call_once(starter);

  if (!enable) {
    dns::clear_system_nameservers();
    log::info(kHostTarget, "desktop TUN stopped by runtime configuration");
    co_return Result<void, std::string>{};
  }
  if (cancel.is_cancelled()) co_return unexpected(preflight(kApplyCancelled));
  co_return co_await start_host(tun, outer, *physical, cancel);
}

Task<Result<void, std::string>> DesktopTunController::update_binding(const config::RawTun& tun,
                                                                      const std::optional<std::string>& outer,
                                                                      const platform::PhysicalInterface& physical) {
  auto enumerate = platform_.enumerate;
  auto job = [enumerate]() { return enumerate(); };
  auto addresses = co_await run_blocking(std::move(job));
  if (!addresses) {
    co_return unexpected(preflight(fmt::format("enumerate outbound interface subnets: {}", addresses.error().to_string())));
  }
  const bool automatic = auto_flag(tun, outer);
  if (!binding_) {
    auto iface = std::make_shared<platform::InterfaceProtector>(physical.name, physical.index);
    set_protector(iface);
    if (resolver_) set_resolver(std::make_shared<dns::ResolverHostHook>(resolver_));
    auto protector = std::make_shared<platform::DestinationProtector>(iface);
    protector->set_addresses(std::move(*addresses));
    protector->set_tun_device(tun.device);
    protector->set_auto(automatic);
    set_protector(protector);
    auto binding = std::make_unique<OutboundBinding>();
    binding->protector = protector;
    binding->monitor = std::make_shared<platform::PhysicalMonitorConfig>();
    binding->monitor->tun = tun;
    binding->monitor->interface_name = outer;
    binding->refresh = std::make_shared<WakeSignal>();
    const auto ex = co_await asio::this_coro::executor;
    binding->ended = platform_.spawn_monitor(fresh_strand(ex), binding->stop, binding->refresh, protector, binding->monitor);
    binding_ = std::move(binding);
    co_return Result<void, std::string>{};
  }
  // In place: the monitor's configuration first, the protector under it.
  std::unique_lock<std::shared_mutex> g(binding_->monitor->lock);
  binding_->protector->set_addresses(std::move(*addresses));
  binding_->protector->set_tun_device(tun.device);
  binding_->protector->set_auto(automatic);
  ++binding_->monitor->generation;
  binding_->monitor->tun = tun;
  binding_->monitor->interface_name = outer;
  binding_->monitor->route_context.reset();
  const auto& iface = binding_->protector->binding();
  iface->exchange_index(physical.index);
  iface->replace_name(physical.name);
  co_return Result<void, std::string>{};
}

Task<Result<void, std::string>> DesktopTunController::start_host(const config::RawTun& tun,
                                                                  const std::optional<std::string>& outer,
                                                                  const platform::PhysicalInterface& physical,
                                                                  const CancelToken& cancel) {
  // The physical DNS servers, for `system://` while the TUN holds the
  // system's routes.
  auto read = co_await platform_.read_resolv_conf();
  if (!read) {
    log::emit(log::Level::Warn, kHostTarget, "failed to capture physical DNS servers; system:// uses the OS resolver",
              {log::field("error", read.error().to_string())});
  } else {
    const platform::TunAddresses addresses = platform::tun_addresses();
    const auto kept = capturable_nameservers(*read, addresses.ipv4, addresses.ipv6);
    if (!kept.empty()) {
      std::string shown = "[";
      for (std::size_t i = 0; i < kept.size(); ++i) shown += (i ? ", " : "") + kept[i].to_string();
      shown += "]";
      dns::set_system_nameservers(kept);
      log::emit(log::Level::Info, kHostTarget, "pinned physical DNS servers for system:// during the TUN session",
                {log::Field{"nameservers", shown, log::FieldKind::Value}});
    } else {
      dns::clear_system_nameservers();
      log::warn(kHostTarget,
                "no physical DNS servers visible to capture (a foreign tunnel may hold the system configuration); "
                "system:// uses the OS resolver");
    }
  }

  auto host = co_await DesktopTunHost::start(tun, physical, parameters_, tunnel_, resolver_, sniffer_, ipv6_, cancel,
                                             platform_.host);
  if (!host) {
    if (binding_) binding_->refresh->wake();
    co_return unexpected(preflight(host.error().to_string_alternate()));
  }
  {
    std::unique_lock<std::shared_mutex> g(binding_->monitor->lock);
    ++binding_->monitor->generation;
    binding_->protector->set_tun_device(host->device_name());
    binding_->monitor->route_context = platform::RouteContext{host->device_name(), host->route_state(), host->ipv6()};
  }
  binding_->refresh->wake();
  running_.emplace(Running{tun, std::move(*host), outer});
  co_return Result<void, std::string>{};
}

Task<void> DesktopTunController::shutdown() {
  {
    std::lock_guard<std::mutex> g(cancel_lock_);
    ++shutdowns_;
    current_apply_.cancel();
  }
  AsyncMutex::Guard held = co_await state_lock_.lock();
  if (binding_) binding_->retire_route_context();
  if (running_) {
    std::optional<Running> old = std::move(running_);
    running_.reset();
    co_await old->host.shutdown();
  }
  co_await drop_binding();
  dns::clear_system_nameservers();
}

Task<void> DesktopTunController::drop_binding() {
  std::unique_ptr<OutboundBinding> binding = std::move(binding_);
  if (!binding) co_return;
  binding->stop.cancel();
  if (!co_await wait_cancelled_until(binding->ended, std::chrono::steady_clock::now() + platform_.monitor_stop_limit)) {
    log::warn(kHostTarget, "physical-network monitor did not stop within {} ms; releasing the outbound binding anyway",
              platform_.monitor_stop_limit.count());
  }
}

}  // namespace quarn::desktop_tun
