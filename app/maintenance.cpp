/*
 * Keeps a running engine's data fresh in the background: coroutines re-download subscriptions,
 * rule providers and geodata files, and a small adapter gives health checks access to the tunnel.
 * All of them work on the shared engine state. Subscription results go through mutate_raw_config
 * into the running document and are then saved to disk, while geodata downloads replace files and
 * afterwards rebuild the rules from an unchanged document. Failed downloads and rebuilds are
 * logged and the loops carry on. State locks are held only for short copies or edits, not across a
 * download.
 */
#include "app/maintenance.h"

#include "app/engine.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking.h"
#include "common/log.h"
#include "common/sleep.h"
#include "common/tuning.h"
#include "config/build_ech.h"
#include "config/provider_wiring.h"
#include "config/save.h"
#include "config/subscription.h"
#include "common/asio_glue.h"

namespace quarn {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A system clock set before 1970 gives 0 rather than a negative time.
std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Swaps a rebuilt rule list into the dispatcher after a geodata download.
enum class ReloadOutcome { Reloaded, Failed, TaskFailed };
// Failed means the rebuild returned an error; TaskFailed means the wait for the lock was cancelled
// or the rebuild threw. In both cases the rules in use stay as they were and text holds the
// reason; after Reloaded it is empty.
struct Reload {
  ReloadOutcome outcome = ReloadOutcome::Reloaded;
  std::string text;
};

// Only the rules of the rebuilt result are handed to the tunnel; the rest of it is discarded,
// since new geodata files change what the rules match and not the document.
Task<Reload> reload_rules(std::shared_ptr<EngineShared> shared) {
  // The permit lives until the coroutine ends, so it covers the copy, the rebuild and the swap.
  // Copying the document before the wait could put back rules from before an edit that finished in
  // the meantime.
  auto permit = co_await shared->rebuild_lock->acquire();
  if (!permit) co_return Reload{ReloadOutcome::TaskFailed, std::string(EditLock::Cancelled::kText)};
  config::RawConfig copy = shared->raw_copy();
  Reload out;
  try {
    auto rebuilt = co_await rebuild_from_document(shared, std::move(copy));
    if (!rebuilt) {
      out = {ReloadOutcome::Failed, rebuilt.error().to_string_alternate()};
    } else {
      shared->tunnel.update_rules(std::move(rebuilt->rules));
    }
  } catch (const std::exception& e) {
    // An exception becomes a result here, so a throwing rebuild cannot end the endless update loop
    // that awaits this.
    out = {ReloadOutcome::TaskFailed, e.what()};
  }
  co_return out;
}

// Present when the path's metadata can be read and the entry can be read
// (a file that cannot be opened counts as missing).
bool geodata_present(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return false;
  // Only readability is tested, not the content: a damaged but readable file counts as present and
  // is not fetched at start-up.
  return ::access(path.c_str(), R_OK) == 0;
}

fs::path or_default(const std::optional<std::string>& configured, fs::path (*fallback)()) {
  return configured ? fs::path(*configured) : fallback();
}

// The returned chooser works on a snapshot of the document and proxy table and sees no later
// edits, so callers make a new one for each round of downloads. The shared pointers make copies of
// the chooser cheap and keep the snapshot alive as long as one of them exists.
config::FallbackChooser download_chooser(std::shared_ptr<EngineShared> shared) {
  auto raw = std::make_shared<config::RawConfig>(shared->raw_copy());
  auto table = std::make_shared<config::ProxyTable>(current_proxy_table(shared->tunnel));
  auto build = shared->services.parse_proxy;
  return [raw, table, build]() { return config::random_download_proxy(*raw, table.get(), build); };
}

// A download whose document did not build still counts as this interval's
// refresh: the running document records the time (this attempt saves
// nothing), so the subscription waits for its interval like a successful
// one instead of being downloaded again at every poll.
void mark_attempted(EngineShared& shared, const std::string& name, std::int64_t at) {
  // The exclusive lock is needed because this edits the running document in place, without a
  // rebuild. If the subscription was removed during the download, no name matches and nothing
  // changes.
  std::unique_lock lock(shared.raw_lock);
  if (!shared.raw.subscriptions) return;
  for (auto& sub : *shared.raw.subscriptions) {
    if (sub.name == name) {
      sub.last_updated = at;
      return;
    }
  }
}

}  // namespace

// ---- Subscriptions ----------------------------------------------------------------

Task<void> subscription_refresh_pass(std::shared_ptr<EngineShared> shared) {
  struct Due {
    std::string name;
    std::string url;
  };
  // Names and URLs are copied out so that the shared lock is released before the first co_await;
  // holding it through a download would block writers and could unlock on another thread.
  std::vector<Due> due;
  {
    std::shared_lock lock(shared->raw_lock);
    const std::int64_t now = unix_now();
    if (shared->raw.subscriptions) {
      for (const auto& sub : *shared->raw.subscriptions) {
        bool is_due = false;
        // A subscription that was never updated is due at once, even without an interval. One that
        // has a time but no interval is not refreshed again here. With an interval of 3600 and a
        // last update at 1000, it becomes due at 4600, not at 4599.
        if (!sub.last_updated) {
          is_due = true;
        } else if (sub.interval) {
          is_due = now - *sub.last_updated >= static_cast<std::int64_t>(*sub.interval);
        }
        if (is_due) due.push_back({sub.name, sub.url});
      }
    }
  }

  for (auto& entry : due) {
    log::info(kSubscriptionTarget, "Auto-refreshing subscription '{}'", entry.name);
    auto fetched = co_await config::fetch_subscription(entry.url, nullptr, shared->services.normalize_proxies);
    if (!fetched) {
      log::error(kSubscriptionTarget, "Failed to refresh subscription '{}': {}", entry.name, fetched.error());
      // No time is recorded when the download itself fails, so the subscription stays due and is
      // tried again at the next poll.
      continue;
    }
    // Taken once after the download, so the success path and mark_attempted record the same time.
    const std::int64_t updated = unix_now();
    // Capturing by reference works because this coroutine stays suspended, with its locals alive,
    // until the edit is done. The edit moves the lists out of the download, so it can run only
    // once per download.
    auto done = co_await mutate_raw_config(shared, [&](config::RawConfig& next) -> Result<void, EditFailure> {
      if (next.subscriptions) {
        for (auto& sub : *next.subscriptions) {
          if (sub.name == entry.name) {
            sub.last_updated = updated;
            break;
          }
        }
      }
      // The three sections are replaced as a whole, not merged with what the document held before.
      next.proxies = std::move(fetched->proxies);
      next.proxy_groups = std::move(fetched->proxy_groups);
      next.rules = std::move(fetched->rules);
      return {};
    });
    if (!done) {
      log::error(kSubscriptionTarget, "Failed to rebuild after refreshing '{}': {}", entry.name, done.error().text);
      mark_attempted(*shared, entry.name, updated);
      continue;
    }
    log::info(kSubscriptionTarget, "Subscription '{}' refreshed successfully", entry.name);
    // Copied again after the edit, so the file receives the document as it now runs. A failed save
    // is only logged and the refreshed document stays in use.
    const config::RawConfig stored = shared->raw_copy();
    auto saved = co_await config::save_raw_config_async(shared->config_path, stored);
    if (!saved) {
      log::error(kSubscriptionTarget, "Failed to save the configuration to {} after refreshing '{}': {}",
                 shared->config_path, entry.name, saved.error().to_string());
    }
  }
}

Task<void> subscription_refresh_loop(std::shared_ptr<EngineShared> shared) {
  for (;;) {
    co_await subscription_refresh_pass(shared);
    // The poll interval is read anew each round, so a changed setting applies from the next sleep.
    // It also limits how promptly a due subscription is noticed.
    co_await sleep_for(runtime_tuning_field(&RuntimeTuning::subscription_poll_interval));
  }
}

// ---- Rule providers -----------------------------------------------------------------

Task<void> rule_provider_refresh_once(std::shared_ptr<EngineShared> shared, std::string name) {
  auto refreshed = co_await refresh_rule_provider_now(shared, name);
  if (!refreshed) {
    log::emit(log::Level::Error, kEngineTarget,
              fmt::format("background refresh failed: {}", refreshed.error().to_string_alternate()),
              {log::field("provider", name)});
  }
}

// The shared pointer and the name are taken by value because the coroutine outlives the call that
// starts it; references could dangle after the first suspension.
Task<void> rule_provider_refresh_loop(std::shared_ptr<EngineShared> shared, std::string name,
                                      std::uint64_t interval_secs) {
  const auto interval = std::chrono::seconds(interval_secs);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Deadlines advance from the previous deadline, not from the end of the refresh, so run time
    // adds no drift: with 60 s and a refresh taking 5 s, runs start at 60, 120 and 180. The first
    // refresh comes one full interval after the start. The interval must be above zero, or the
    // deadline never moves.
    next += interval;
    co_await sleep_until(next);
    co_await rule_provider_refresh_once(shared, name);
  }
}

// ---- Geodata -------------------------------------------------------------------------

Task<void> geodata_startup_fetch(std::shared_ptr<EngineShared> shared, config::GeoDataConfig geo) {
  struct Db {
    std::string_view label;
    fs::path path;
    std::string url;
  };
  const Db dbs[] = {
      {"GeoIP MMDB", or_default(geo.mmdb_path, &config::default_geoip_path), geo.mmdb_url},
      {"ASN MMDB", or_default(geo.asn_path, &config::default_asn_path), geo.asn_url},
      {"geosite", or_default(geo.geosite_path, &config::default_geosite_path), geo.geosite_url},
  };
  // The chooser copies the running document: only made when a file is missing.
  std::optional<config::FallbackChooser> chooser;
  bool arrived = false;
  for (const auto& db : dbs) {
    if (geodata_present(db.path)) continue;
    log::info(kGeodataFetchTarget, "geodata startup-fetch: {} missing at {}, downloading", db.label,
              db.path.string());
    if (!chooser) chooser = download_chooser(shared);
    auto done = co_await config::download_and_replace_with_tuning(db.url, db.path, runtime_tuning(), *chooser);
    if (done) {
      arrived = true;
    } else {
      log::warn(kGeodataFetchTarget, "geodata startup-fetch: {} download failed: {}", db.label,
                done.error().to_string_alternate());
    }
  }
  // With no new file a rebuild would give nothing new, so the running rules are left alone.
  if (!arrived) co_return;
  auto reload = co_await reload_rules(shared);
  switch (reload.outcome) {
    case ReloadOutcome::Reloaded:
      log::info(kGeodataFetchTarget, "geodata startup-fetch: rules reloaded with downloaded DBs");
      break;
    case ReloadOutcome::Failed:
      log::warn(kGeodataFetchTarget, "geodata startup-fetch: rule rebuild failed after download: {}", reload.text);
      break;
    case ReloadOutcome::TaskFailed:
      log::warn(kGeodataFetchTarget, "geodata startup-fetch: rule rebuild task failed after download: {}",
                reload.text);
      break;
  }
}

// A configured 0 is raised to 1 hour, which keeps the update loop from running without a pause.
std::chrono::steady_clock::duration geodata_auto_update_interval(const config::GeoDataConfig& geo) {
  return std::chrono::hours(std::max<std::uint32_t>(geo.auto_update_interval_hours, 1));
}

// Unlike the start-up fetch, this downloads without checking whether the files exist, since the
// aim is to replace old ones. URLs and paths come from the configuration passed at the start and
// stay fixed while the loop runs.
Task<void> geodata_auto_update_loop(std::shared_ptr<EngineShared> shared, config::GeoDataConfig geo,
                                    std::chrono::steady_clock::duration interval) {
  auto next = std::chrono::steady_clock::now();
  const fs::path asn = or_default(geo.asn_path, &config::default_asn_path);
  const fs::path geosite = or_default(geo.geosite_path, &config::default_geosite_path);
  for (;;) {
    next += interval;
    co_await sleep_until(next);
    // Made anew each round, so that the downloads choose among the proxies present now and not
    // those from when the loop began.
    auto chooser = download_chooser(shared);
    auto asn_done = co_await config::download_and_replace(geo.asn_url, asn, chooser);
    if (!asn_done) {
      log::warn(kGeodataFetchTarget, "geodata auto-update: ASN MMDB download failed: {}",
                asn_done.error().to_string_alternate());
    }
    auto site_done = co_await config::download_and_replace(geo.geosite_url, geosite, chooser);
    if (!site_done) {
      log::warn(kGeodataFetchTarget, "geodata auto-update: geosite download failed: {}",
                site_done.error().to_string_alternate());
    }
    // One successful download is enough to go on to the reload; the other file then stays at its
    // earlier version.
    if (!asn_done && !site_done) {
      log::warn(kGeodataFetchTarget, "geodata auto-update: all downloads failed; rules not reloaded");
      continue;
    }
    auto reload = co_await reload_rules(shared);
    switch (reload.outcome) {
      case ReloadOutcome::Reloaded:
        log::info(kGeodataFetchTarget, "geodata auto-update: rules reloaded with updated DBs");
        break;
      case ReloadOutcome::Failed:
        log::warn(kGeodataFetchTarget, "geodata auto-update: rule rebuild failed after DB download: {}", reload.text);
        break;
      case ReloadOutcome::TaskFailed:
        log::warn(kGeodataFetchTarget, "geodata auto-update: rule rebuild task failed after DB download: {}",
                  reload.text);
        break;
    }
  }
}

// ---- Health checks -------------------------------------------------------------------

std::shared_ptr<const ProxyTable> TunnelHealthCheckHost::proxy_table() const {
  // Each call builds a new snapshot, so a health check can keep using its table while the tunnel's
  // proxies change.
  return std::make_shared<const ProxyTable>(current_proxy_table(tunnel_));
}

void TunnelHealthCheckHost::release_unused_health_check_connections(const ProxyPtr& proxy) {
  if (proxy) tunnel_.release_unused_health_check_connections(*proxy);
}

void TunnelHealthCheckHost::record_latency(std::string_view source, std::string_view group, std::string_view proxy,
                                           std::string_view url, std::uint16_t delay, std::string_view error) {
  // Without a hub the measurement is dropped.
  if (hub_) hub_->record(source, group, proxy, url, delay, error);
}

}  // namespace quarn
