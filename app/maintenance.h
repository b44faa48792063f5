#pragma once
// The engine's maintenance tasks: the subscription refresh loop, one
// refresh loop per http rule provider with an interval, the geodata
// start-up fetch and auto-update, and the health-check host over the
// dispatcher.
//
// The state they share with the controller API and the locking rules are in
// config/engine_state.h. A rebuild that fails changes neither the document
// nor the dispatcher, except that a subscription whose download did not
// build records the attempt's time as its `last-updated`.

#include <chrono>
#include <memory>
#include <string>

#include "common/async.h"
#include "common/result.h"
#include "common/text.h"
#include "api/latency_hub.h"
#include "config/build_config.h"
#include "config/engine_state.h"
#include "config/geodata.h"
#include "proxy/health_check.h"
#include "tunnel/tunnel.h"

namespace quarn {

inline constexpr std::string_view kSubscriptionTarget = "quarn_app::subscription_refresh";
inline constexpr std::string_view kGeodataFetchTarget = "quarn_app::geodata_fetch";

// One pass over the due subscriptions; the loop runs a pass at once and then
// one per `downloads.subscription-poll-interval-ms`.
Task<void> subscription_refresh_pass(std::shared_ptr<EngineShared> shared);
Task<void> subscription_refresh_loop(std::shared_ptr<EngineShared> shared);

// Refreshes the named rule provider every `interval_secs`, the first time
// one interval after the start; missed ticks run at once.
Task<void> rule_provider_refresh_once(std::shared_ptr<EngineShared> shared, std::string name);
Task<void> rule_provider_refresh_loop(std::shared_ptr<EngineShared> shared, std::string name,
                                      std::uint64_t interval_secs);

// Downloads the missing geodata files and, when one arrived, reloads the
// rules. Runs once.
Task<void> geodata_startup_fetch(std::shared_ptr<EngineShared> shared, config::GeoDataConfig geo);
// Downloads the ASN and geosite files every `interval` (first one interval
// after the start) and reloads the rules. The engine runs it every
// `auto-update-interval` hours (at least one).
std::chrono::steady_clock::duration geodata_auto_update_interval(const config::GeoDataConfig& geo);
Task<void> geodata_auto_update_loop(std::shared_ptr<EngineShared> shared, config::GeoDataConfig geo,
                                    std::chrono::steady_clock::duration interval);

// The health-check loops' view of the dispatcher; their latency results go
// to the hub (when given).
class TunnelHealthCheckHost final : public HealthCheckHost {
 public:
  explicit TunnelHealthCheckHost(tunnel::Tunnel tunnel, std::shared_ptr<api::LatencyEventHub> hub = nullptr)
      : tunnel_(std::move(tunnel)), hub_(std::move(hub)) {}
  std::shared_ptr<const ProxyTable> proxy_table() const override;
  void release_unused_health_check_connections(const ProxyPtr& proxy) override;
  void record_latency(std::string_view source, std::string_view group, std::string_view proxy, std::string_view url,
                      std::uint16_t delay, std::string_view error) override;

 private:
  tunnel::Tunnel tunnel_;
  std::shared_ptr<api::LatencyEventHub> hub_;
};

}  // namespace quarn
