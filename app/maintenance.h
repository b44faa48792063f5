#pragma once
// The engine's maintenance tasks: the subscription refresh loop, one
// refresh loop per http rule provider with an interval, the geodata
// start-up fetch and auto-update, and the health-check host over the
// dispatcher.
//
// Every sequence that changes or copies the raw document, rebuilds from it
// and swaps the result into the dispatcher holds `rebuild_lock` (one
// permit) from before the copy until after the swap and the save. Lock
// order: `rebuild_lock`, then the document lock, which is held only for the
// copy or the in-memory change. A rebuild that fails changes neither the
// document nor the dispatcher, except that a subscription whose download
// did not build records the attempt's time as its `last-updated`.

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/result.h"
#include "common/text.h"
#include "config/build_config.h"
#include "config/geodata.h"
#include "proxy/health_check.h"
#include "tunnel/tunnel.h"

namespace quarn {

inline constexpr std::string_view kSubscriptionTarget = "quarn_app::subscription_refresh";
inline constexpr std::string_view kGeodataFetchTarget = "quarn_app::geodata_fetch";

// What the engine shares with its maintenance tasks; lives as long as the
// longest of them.
struct EngineShared {
  std::string config_path;
  tunnel::Tunnel tunnel;
  config::BuildServices services;
  // The selector store and the proxy providers of the running configuration:
  // rebuilds reuse them so that selections and provider members survive.
  std::shared_ptr<SelectorStore> selector_store;
  config::ProxyProviderMap proxy_providers;
  std::shared_ptr<AsyncSemaphore> rebuild_lock = AsyncSemaphore::create(1);

  mutable std::shared_mutex raw_lock;
  config::RawConfig raw;

  mutable std::shared_mutex rule_providers_lock;
  config::RuleProviderTable rule_providers;

  config::RawConfig raw_copy() const;
};

// The dispatcher's current proxies as a name-to-proxy table.
config::ProxyTable current_proxy_table(const tunnel::Tunnel& tunnel);
tunnel::ProxyMap to_proxy_map(config::ProxyTable table);

// Proxies, groups and rules from a document copy, on the blocking pool, with
// the running selector store, provider lists, resolver and tuning.
Task<Result<config::RebuildOutput, ChainError>> rebuild_from_document(std::shared_ptr<EngineShared> shared,
                                                                      config::RawConfig raw);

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

// The health-check loops' view of the dispatcher.
class TunnelHealthCheckHost final : public HealthCheckHost {
 public:
  explicit TunnelHealthCheckHost(tunnel::Tunnel tunnel) : tunnel_(std::move(tunnel)) {}
  std::shared_ptr<const ProxyTable> proxy_table() const override;
  void release_unused_health_check_connections(const ProxyPtr& proxy) override;
  void record_latency(std::string_view source, std::string_view group, std::string_view proxy, std::string_view url,
                      std::uint16_t delay, std::string_view error) override;

 private:
  tunnel::Tunnel tunnel_;
};

}  // namespace quarn
