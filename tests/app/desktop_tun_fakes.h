#pragma once
// A fake world for the desktop TUN controller and host: devices over
// datagram socket pairs, a packet stack that reports ready (or fails, exits
// or hangs as told), routes and claims as scripted, and a physical network
// that answers at once. The host itself is the real one.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/desktop_tun/controller.h"
#include "app/desktop_tun/host.h"
#include "common/fd.h"
#include "platform/routes/route_ownership.h"

namespace quarn::desktop_tun::testing {

enum class StackMode {
  Ready,            // ready, then runs until the host token
  FailBeforeReady,  // reports an error instead of ready
  ExitBeforeReady,  // ends without a report
  NeverReady,       // neither reports nor ends (until aborted)
  IgnoresStop,      // ready, then ignores the host token (until aborted)
};

struct FakeWorld {
  std::mutex lock;
  // Host.
  StackMode stack = StackMode::Ready;
  std::string stack_error = "fake stack failed";
  std::atomic<int> devices_created{0};
  std::atomic<int> stacks_run{0};
  std::atomic<int> stacks_ended{0};
  std::vector<platform::TunDeviceConfig> device_configs;
  std::vector<std::weak_ptr<platform::DesktopTunDevice>> devices;
  std::vector<UniqueFd> peers;  // the other ends, kept open
  bool hold_devices = false;    // keep a reference of each device (a second holder)
  std::vector<std::shared_ptr<platform::DesktopTunDevice>> held;
  std::optional<ChainError> route_error;
  std::atomic<int> route_installs{0};
  // What the last stack was given.
  struct Given {
    std::size_t shards = 0;
    std::uint16_t mtu = 0;
    std::size_t ingress_lock_chunk = 0;
    bool direct_egress = false;
    tun::IcmpForwarding icmp;
    tun::StackKind stack = tun::StackKind::Quarn;
  };
  std::optional<Given> last_config;
  bool last_engine_io = false;
  std::size_t last_engine_lanes = 0;
  CancelToken never;
  // Controller.
  std::deque<platform::ClaimMap> claims;
  std::atomic<int> claim_calls{0};
  std::optional<ChainError> physical_error;
  std::atomic<int> resolves{0};
  std::optional<IoError> enumerate_error;
  IoResult<std::vector<SocketAddr>> resolv_conf = std::vector<SocketAddr>{*SocketAddr::parse("192.0.2.53:53")};
  std::atomic<int> monitors{0};
  std::vector<CancelToken> monitor_stops;
  std::vector<std::shared_ptr<WakeSignal>> refreshes;

  int live_devices() {
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (auto& d : devices) n += d.expired() ? 0 : 1;
    return n;
  }
};

inline platform::PhysicalInterface fake_physical() {
  return platform::PhysicalInterface{"eth0", std::string("10.0.0.1"), std::nullopt, 2};
}

inline HostHooks fake_host_hooks(const std::shared_ptr<FakeWorld>& world) {
  HostHooks h;
  h.create_device = [world](const platform::TunDeviceConfig& config)
      -> IoResult<std::shared_ptr<platform::DesktopTunDevice>> {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      return Unexpected<IoError>{IoError::last_os_error()};
    }
    const int n = world->devices_created.fetch_add(1);
    auto device = std::make_shared<platform::DesktopTunDevice>(UniqueFd(fds[0]), config.name.value_or(fmt::format("utun{}", 40 + n)),
                                                                9000 + n, config.mtu);
    std::lock_guard<std::mutex> g(world->lock);
    world->device_configs.push_back(config);
    world->devices.push_back(device);
    world->peers.emplace_back(fds[1]);
    if (world->hold_devices) world->held.push_back(device);
    return device;
  };
  h.run_stack = [world](DesktopPacketStack stack) -> Task<IoResult<void>> {
    world->stacks_run.fetch_add(1);
    {
      std::lock_guard<std::mutex> g(world->lock);
      world->last_config = FakeWorld::Given{stack.config.shards,           stack.config.mtu,
                                            stack.config.ingress_lock_chunk, stack.config.direct_egress != nullptr,
                                            stack.config.icmp,             stack.config.stack};
      world->last_engine_io = stack.config.engine_thread_io.has_value();
      world->last_engine_lanes = stack.config.lanes.size();
    }
    struct Ended {
      FakeWorld* w;
      ~Ended() { w->stacks_ended.fetch_add(1); }
    } ended{world.get()};
    switch (world->stack) {
      case StackMode::Ready:
        stack.ready.send(tun::ReadyReport{});
        co_await stack.cancel.cancelled();
        co_return IoResult<void>{};
      case StackMode::FailBeforeReady:
        stack.ready.send(unexpected(world->stack_error));
        co_return io_fail(IoErrorKind::Other, world->stack_error);
      case StackMode::ExitBeforeReady:
        co_return io_fail(IoErrorKind::Other, "fake stack exited");
      case StackMode::NeverReady:
        co_await world->never.cancelled();
        co_return IoResult<void>{};
      case StackMode::IgnoresStop:
        stack.ready.send(tun::ReadyReport{});
        co_await world->never.cancelled();
        co_return IoResult<void>{};
    }
    co_return IoResult<void>{};
  };
  h.install_routes = [world](const platform::PhysicalInterface&, const config::RawTun&,
                             bool) -> Result<std::shared_ptr<platform::RouteState>, ChainError> {
    world->route_installs.fetch_add(1);
    std::lock_guard<std::mutex> g(world->lock);
    if (world->route_error) return unexpected(*world->route_error);
    return std::make_shared<platform::RouteState>(platform::RouteLease{}, std::nullopt);
  };
  h.settings.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  h.settings.processors = [] { return 8u; };
  h.settings.engine_threads_available = false;
  h.settings.touch_process_values = false;
  h.configure_pending_packets = false;
  return h;
}

inline ControllerPlatform fake_platform(const std::shared_ptr<FakeWorld>& world) {
  ControllerPlatform p;
  p.foreign_claims = [world](bool) -> Task<platform::ClaimMap> {
    world->claim_calls.fetch_add(1);
    platform::ClaimMap out;
    std::lock_guard<std::mutex> g(world->lock);
    if (!world->claims.empty()) {
      out = world->claims.front();
      world->claims.pop_front();
    }
    co_return out;
  };
  p.resolve_physical = [world](const config::RawTun&, const std::optional<std::string>&,
                               const std::optional<std::string>&) -> Result<platform::PhysicalInterface, ChainError> {
    world->resolves.fetch_add(1);
    std::lock_guard<std::mutex> g(world->lock);
    if (world->physical_error) return unexpected(*world->physical_error);
    return fake_physical();
  };
  p.enumerate = [world]() -> IoResult<std::vector<platform::InterfaceAddress>> {
    std::lock_guard<std::mutex> g(world->lock);
    if (world->enumerate_error) return Unexpected<IoError>{*world->enumerate_error};
    return std::vector<platform::InterfaceAddress>{
        platform::InterfaceAddress{"eth0", 2, *IpNet::make(IpAddr::v4(10, 0, 0, 2), 24)}};
  };
  p.read_resolv_conf = [world]() -> Task<IoResult<std::vector<SocketAddr>>> {
    std::lock_guard<std::mutex> g(world->lock);
    co_return world->resolv_conf;
  };
  p.spawn_monitor = [world](const boost::asio::any_io_executor&, CancelToken stop, std::shared_ptr<WakeSignal> refresh,
                            std::shared_ptr<platform::DestinationProtector>,
                            std::shared_ptr<platform::PhysicalMonitorConfig>) {
    world->monitors.fetch_add(1);
    std::lock_guard<std::mutex> g(world->lock);
    world->monitor_stops.push_back(stop);
    world->refreshes.push_back(refresh);
    return stop.child();
  };
  p.host = fake_host_hooks(world);
  p.claim_recheck = std::chrono::milliseconds(20);
  return p;
}

}  // namespace quarn::desktop_tun::testing
