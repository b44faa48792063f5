#pragma once
// Following the physical network while the TUN is up. The monitor is one
// task that wakes on route changes (a route netlink socket on the link,
// address and route groups), a 5-second timer, an explicit refresh request
// and its stop token; each wake runs one refresh, which re-resolves the
// physical interface, lists the interface addresses, updates the
// destination protector in place and, while a TUN runs, reconciles the
// exclusion routes with the new gateways. A burst of route changes gives
// one refresh 300 ms after its first change; a failed refresh is retried
// once after 2 s; a listener that keeps failing is given up (the timer
// goes on).
//
// Blocking work (resolution, enumeration, route commands) runs on the
// blocking pool; the monitor's own task never blocks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "common/cancel_token.h"
#include "common/io_error.h"
#include "common/result.h"
#include "common/text.h"
#include "common/wake_signal.h"
#include "config/raw_tun.h"
#include "platform/interface_protector.h"
#include "platform/routes/physical_network.h"
#include "platform/routes/route_ownership.h"

namespace quarn::platform {

struct RouteContext {
  std::string tun_device;
  std::shared_ptr<RouteState> routes;
  bool ipv6 = false;
};

// The monitor's configuration; the controller changes it under the
// exclusive lock and raises the generation with every change.
struct PhysicalMonitorConfig {
  mutable std::shared_mutex lock;
  config::RawTun tun;
  std::optional<std::string> interface_name;
  std::optional<RouteContext> route_context;
  std::uint64_t generation = 0;
};

// The exclusion-route reconciliation, under the route state's mutex:
// whether routes changed, or the error (after its own steps were rolled
// back). Blocking.
Result<bool, ChainError> refresh_routes(const config::RawTun& tun, const PhysicalInterface& physical, RouteState& state,
                                        bool ipv6);

// What a refresh calls, each on the blocking pool; the defaults are the
// real resolution, enumeration and reconciliation.
struct PhysicalSources {
  std::function<Result<PhysicalInterface, ChainError>(const config::RawTun&, const std::optional<std::string>&,
                                                      const std::optional<std::string>&)>
      resolve;
  std::function<IoResult<std::vector<InterfaceAddress>>()> enumerate;
  std::function<Result<bool, ChainError>(const config::RawTun&, const PhysicalInterface&, RouteState&, bool)> reconcile;
  static PhysicalSources system();
};

// One refresh pass: true when it completed (applied, unchanged, or dropped
// because the configuration moved on), false when it failed.
Task<bool> refresh_physical_state(std::shared_ptr<DestinationProtector> protector,
                                  std::shared_ptr<PhysicalMonitorConfig> config,
                                  PhysicalSources sources = PhysicalSources::system());

// A route change, or a listener error.
struct RouteChangeEvent {
  std::string change;  // its display form
  std::optional<IoError> error;
};

class RouteChangeListener {
 public:
  virtual ~RouteChangeListener() = default;
  // The next change; waits, and may be cancelled without losing one.
  virtual Task<RouteChangeEvent> next_change() = 0;
};

// The route netlink listener on `executor`.
IoResult<std::unique_ptr<RouteChangeListener>> open_route_change_listener(const boost::asio::any_io_executor& executor);

// Whether a listener error is harmless: unreachable hosts or networks, ESRCH,
// and ENOBUFS (the socket overran: changes were lost, a refresh catches up).
bool is_benign_listener_error(const IoError& error) noexcept;

class MonitorClock {
 public:
  virtual ~MonitorClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Until `deadline`; may be cancelled.
  virtual Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) = 0;
};
std::shared_ptr<MonitorClock> steady_monitor_clock();

struct MonitorParts {
  std::function<IoResult<std::unique_ptr<RouteChangeListener>>()> open_listener;
  std::shared_ptr<MonitorClock> clock;
  std::function<Task<bool>()> refresh;
};

// The monitor task on `executor` over its parts; the token it returns fires
// when the task has ended. Cancelling `stop` ends it at its next wait.
CancelToken spawn_physical_monitor_with(const boost::asio::any_io_executor& executor, CancelToken stop,
                                        std::shared_ptr<WakeSignal> refresh_request, MonitorParts parts);
// The monitor with the route netlink listener, the steady clock and
// refresh_physical_state.
CancelToken spawn_physical_monitor(const boost::asio::any_io_executor& executor, CancelToken stop,
                                   std::shared_ptr<WakeSignal> refresh_request,
                                   std::shared_ptr<DestinationProtector> protector,
                                   std::shared_ptr<PhysicalMonitorConfig> config);

}  // namespace quarn::platform
