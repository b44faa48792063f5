#pragma once
// DesktopTunController: the one place where a `tun` section is put into
// force, at engine start and on every change through the controller API.
// Each apply ends in one outcome: nothing changes (the same section), the
// change is refused (`lwip-direct-egress` while a TUN runs), the TUN stops,
// or the TUN (re)starts; around it the controller keeps the outbound binding
// (the protector that binds outbound sockets to the physical interface, the
// host-name resolver beside it and the physical-network monitor) and pins
// the physical DNS servers for `system://` while a TUN runs.
//
// Applies and the shutdown are serialised by one asynchronous mutex held
// across their waits. The shutdown first cancels an apply in progress (and
// any apply still queued behind it), so that a stop signal never waits for
// a slow start.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/desktop_tun/host.h"
#include "common/async.h"
#include "common/async_lock.h"
#include "common/cancel_token.h"
#include "common/io_error.h"
#include "common/result.h"
#include "common/wake_signal.h"
#include "config/engine_state.h"
#include "platform/interface_protector.h"
#include "platform/routes/physical_monitor.h"
#include "platform/routes/physical_network.h"

namespace quarn::desktop_tun {

// What the controller calls besides the host; tests replace parts.
struct ControllerPlatform {
  std::function<Task<platform::ClaimMap>(bool ipv6)> foreign_claims;
  // Blocking; run on the blocking pool.
  std::function<Result<platform::PhysicalInterface, ChainError>(const config::RawTun&, const std::optional<std::string>&,
                                                                const std::optional<std::string>&)>
      resolve_physical;
  // Blocking; run on the blocking pool.
  std::function<IoResult<std::vector<platform::InterfaceAddress>>()> enumerate;
  std::function<Task<IoResult<std::vector<SocketAddr>>>()> read_resolv_conf;
  // Starts the physical-network monitor; the token it returns fires when the
  // monitor has ended.
  std::function<CancelToken(const boost::asio::any_io_executor&, CancelToken stop, std::shared_ptr<WakeSignal> refresh,
                            std::shared_ptr<platform::DestinationProtector> protector,
                            std::shared_ptr<platform::PhysicalMonitorConfig> config)>
      spawn_monitor;
  HostHooks host = HostHooks::system();
  std::chrono::milliseconds claim_recheck{500};
  // How long a dropped binding waits for its monitor to end.
  std::chrono::milliseconds monitor_stop_limit{1000};

  static ControllerPlatform system();
};

// The addresses of `nameservers` a TUN session may pin: loopback (127/8,
// ::1), the fake-IP range 198.18.0.0/15 and the TUN's own networks are left
// out (pinning one would loop `system://` into the TUN).
std::vector<SocketAddr> capturable_nameservers(const std::vector<SocketAddr>& nameservers, const IpNet& tun_ipv4,
                                               const IpNet& tun_ipv6);

class DesktopTunController final : public TunConfigController {
 public:
  DesktopTunController(std::shared_ptr<tunnel::TunnelInner> tunnel, std::shared_ptr<dns::Resolver> resolver,
                       std::shared_ptr<listener::SnifferRuntime> sniffer, StartParameters parameters, bool ipv6,
                       ControllerPlatform platform = ControllerPlatform::system());
  ~DesktopTunController() override;

  // `tun` absent counts as a section with every key absent.
  Task<Result<void, std::string>> apply_config(std::optional<config::RawTun> tun,
                                               std::optional<std::string> interface_name,
                                               HealthCheckStarter starter) override;
  Task<Result<void, std::string>> apply(config::RawTun tun, std::optional<std::string> interface_name) override;
  Task<void> shutdown() override;

  // What runs now (for tests and diagnostics).
  struct Snapshot {
    bool running = false;
    bool failed = false;
    std::string device;
    bool binding = false;
    std::uint64_t generation = 0;
    bool route_context = false;
    std::vector<HostTask> tasks;
  };
  Snapshot snapshot() const;

  struct OutboundBinding;

 private:
  Task<Result<void, std::string>> apply_locked(config::RawTun tun, std::optional<std::string> interface_name,
                                               HealthCheckStarter starter, CancelToken cancel);
  Task<Result<void, std::string>> start_host(const config::RawTun& tun, const std::optional<std::string>& outer,
                                             const platform::PhysicalInterface& physical, const CancelToken& cancel);
  Task<Result<void, std::string>> update_binding(const config::RawTun& tun, const std::optional<std::string>& outer,
                                                 const platform::PhysicalInterface& physical);
  // Drops the binding: its monitor is stopped and awaited (within the
  // monitor stop limit), then the protector and resolver slots are emptied.
  Task<void> drop_binding();

  struct Running {
    config::RawTun settings;
    DesktopTunHost host;
    std::optional<std::string> outer;
  };

  std::shared_ptr<tunnel::TunnelInner> tunnel_;
  std::shared_ptr<dns::Resolver> resolver_;
  std::shared_ptr<listener::SnifferRuntime> sniffer_;
  StartParameters parameters_;
  bool ipv6_;
  ControllerPlatform platform_;

  AsyncMutex state_lock_;
  // Guarded by state_lock_.
  std::optional<Running> running_;
  std::unique_ptr<OutboundBinding> binding_;

  // The apply in progress and the shutdown generation, for the shutdown to
  // cancel what runs or waits.
  mutable std::mutex cancel_lock_;
  CancelToken current_apply_;
  std::uint64_t shutdowns_ = 0;
};

}  // namespace quarn::desktop_tun
