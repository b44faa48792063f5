#pragma once
// The engine run: turns a built configuration into a running engine (the
// dispatcher with its rules and proxies, the DNS server, the maintenance
// loops, the health checks and the inbound listeners), waits for a stop
// reason and shuts down in a fixed order.
//
// The TUN settings are put in force by the desktop TUN controller
// (app/desktop_tun) before any listener starts; a stop signal during that
// apply cancels it and ends the run. An account start hands in
// its telemetry context: telemetry then starts once the listeners run and
// stops after the TUN host, and never stops the engine.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/log_broadcast.h"
#include "api/server.h"
#include "app/business/telemetry.h"
#include "app/business/tui.h"
#include "common/async.h"
#include "common/net.h"
#include "common/result.h"
#include "common/text.h"
#include "config/build_config.h"
#include "config/engine_state.h"
#include "proxy/health_check.h"

namespace quarn {

inline constexpr std::string_view kEngineTarget = "quarncore";

// Why the engine stops.
struct StopReason {
  // "ctrl_c", "sigterm", "signal_error", "tui" (the terminal UI ended) or
  // "tui_error" (the terminal UI failed)
  std::string reason;
  bool user_action = false;
  std::optional<ChainError> error;
};

// Runs the terminal UI until it ends or soon after the flag becomes true.
using TuiRunner = std::function<Result<void, ChainError>(business::BusinessTui, const std::atomic<bool>& stop)>;

// The controller API as the engine sees it: started when
// `external-controller` or `external-controller-pipe` is set, after the TUN
// settings are in force, with the engine's shared state.
class ControllerApiStarter {
 public:
  virtual ~ControllerApiStarter() = default;
  virtual void start(api::ControllerInputs inputs) = 0;
};

struct EngineHooks {
  // Empty: the desktop TUN controller over the engine's dispatcher.
  std::shared_ptr<TunConfigController> tun;
  // Empty: the controller API of api/server.h.
  std::shared_ptr<ControllerApiStarter> controller;
  // The telemetry's durations (tests shrink them).
  business::TelemetryTimings telemetry_timings;
  // Empty: BusinessTui::run.
  TuiRunner tui_runner;
};

// A named listener's bind address: "*" is the IPv6 unspecified address,
// otherwise the whole text must be an IPv4 or IPv6 address. The error reads
// "listener '{}': invalid bind address '{}': invalid IP address syntax".
Result<IpAddr, ChainError> listener_bind_address(std::string_view name, std::string_view listen);

// Runs the engine until SIGINT or SIGTERM. Completes with the stop error, an
// invalid listener address (checked before anything starts) or the TUN
// apply error; otherwise with success. An account start hands in its
// telemetry context and, with the terminal UI, the UI's record.
Task<Result<void, ChainError>> run_engine(config::Config config, std::string config_path, api::LogSender logs,
                                          EngineHooks hooks = {},
                                          std::optional<business::BusinessTelemetryContext> telemetry = std::nullopt,
                                          std::optional<business::BusinessTui> tui = std::nullopt);

}  // namespace quarn
