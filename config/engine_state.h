#pragma once
// What the running engine shares between its maintenance tasks (app/) and
// the controller API (api/): the raw document with its lock, the dispatcher,
// the providers, the edit lock and the rebuild from an edited document; and
// the interface of the TUN host that both the engine start and the
// controller's TUN apply go through.
//
// Every sequence that changes or copies the raw document, rebuilds from it
// and swaps the result into the dispatcher holds `rebuild_lock` (one permit,
// first come first served; the controller calls it its configuration update
// lock) from before the copy until after the swap. Lock order:
// `rebuild_lock`, then the document lock, which is held only for a copy or
// a replacement, never across a wait.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/result.h"
#include "common/text.h"
#include "common/tuning.h"
#include "config/build_config.h"
#include "config/raw_tun.h"
#include "tunnel/tunnel.h"

namespace quarn {

// The configuration update lock: one holder at a time, first come first
// served. A wait that is cancelled gives an error, never a lock that is not
// held, so no caller can go on unknowingly without it.
class EditLock {
 public:
  using Held = AsyncSemaphore::Permit;
  struct Cancelled {
    static constexpr std::string_view kText = "the wait for the configuration update lock was cancelled";
  };

  // The held lock, released when dropped; Cancelled when the awaiting
  // coroutine was cancelled while it waited.
  Task<Result<Held, Cancelled>> acquire();
  // Coroutines waiting right now (for tests).
  std::size_t waiting() const noexcept { return sem_.waiting(); }

 private:
  AsyncSemaphore sem_{1};
};

// What the engine shares with its maintenance tasks and the controller;
// lives as long as the longest of them.
struct EngineShared {
  std::string config_path;
  tunnel::Tunnel tunnel;
  config::BuildServices services;
  // The selector store and the proxy providers of the running configuration:
  // rebuilds reuse them so that selections and provider members survive.
  std::shared_ptr<SelectorStore> selector_store;
  config::ProxyProviderMap proxy_providers;
  std::shared_ptr<EditLock> rebuild_lock = std::make_shared<EditLock>();

  mutable std::shared_mutex raw_lock;
  config::RawConfig raw;

  mutable std::shared_mutex rule_providers_lock;
  config::RuleProviderTable rule_providers;

  // A deep copy of the document, taken under its read lock.
  config::RawConfig raw_copy() const;
  // Replaces the document under its write lock.
  void store_raw(config::RawConfig next);
};

// The dispatcher's current proxies as a name-to-proxy table.
config::ProxyTable current_proxy_table(const tunnel::Tunnel& tunnel);
tunnel::ProxyMap to_proxy_map(config::ProxyTable table);

// Proxies, groups and rules from a document copy, on the blocking pool, with
// the running selector store, provider lists and resolver, and the download
// settings of `tuning` (the tuning of the edited document). Nothing is
// applied.
Task<Result<config::RebuildOutput, ChainError>> rebuild_from_document(std::shared_ptr<EngineShared> shared,
                                                                      config::RawConfig raw, RuntimeTuning tuning);
// The same with the tuning read from the document itself; a document whose
// tuning does not validate fails with the validation error.
Task<Result<config::RebuildOutput, ChainError>> rebuild_from_document(std::shared_ptr<EngineShared> shared,
                                                                      config::RawConfig raw);

// ---- The edit transaction -----------------------------------------------------------

// Why an edit of the document did not happen: the HTTP status and the plain
// text a controller answers with.
struct EditFailure {
  std::uint16_t status = 400;
  std::string text;
};

// Changes the private copy of the document in place, or refuses.
using RawEdit = std::function<Result<void, EditFailure>(config::RawConfig&)>;

// One edit of the running document: takes `rebuild_lock`, copies the
// document, runs `edit` on the copy, reads the copy's tuning (400 with the
// tuning error), pre-resolves ECH for its proxies, rebuilds from it (400
// with the rebuild error) keeping the running providers and selector store,
// refuses (400) when a rule routes to a proxy the rebuilt table lacks
// (an edit that removed a group some rule still names), swaps in the proxies, then the rules, stores the copy and lets the lock
// go. On any failure nothing has changed. The configuration file is not
// written.
Task<Result<void, EditFailure>> mutate_raw_config(std::shared_ptr<EngineShared> shared, RawEdit edit);

// Refreshes the http rule provider `name` under `rebuild_lock`: downloads
// and decodes its content, rebuilds the rule list with it, hands the rules
// to the dispatcher and installs the new set. True when it was refreshed,
// false when the provider is not an http provider (nothing to do); a
// failure changes nothing.
Task<Result<bool, ChainError>> refresh_rule_provider_now(std::shared_ptr<EngineShared> shared, std::string name);

// ---- TUN ------------------------------------------------------------------------------

// The phase of a TUN start or apply that failed.
enum class TunApplyStage : std::uint8_t { Preflight, Device, Stack, Routes, Dns };
// "preflight", "device", "stack", "routes", "dns".
std::string_view tun_apply_stage_name(TunApplyStage stage) noexcept;

// A TUN error text carries its stage as a prefix: "[tun-stage=" + stage
// name + "] " + message.
struct TaggedTunError {
  TunApplyStage stage;
  std::string_view rest;  // a slice of the parsed text
};
// The stage and the rest of a tagged text (exact, case-sensitive); nothing
// when the text carries no valid tag.
std::optional<TaggedTunError> parse_tun_apply_error(std::string_view text) noexcept;
// `message` unchanged when it already carries a valid tag (of any stage),
// else the tag of `stage` in front of it.
std::string ensure_tun_apply_error(TunApplyStage stage, std::string_view message);

// Starts the health-check loops once; handed to the TUN controller, which
// calls it when the TUN settings are in force.
using HealthCheckStarter = std::function<void()>;

// The TUN host as the engine and the controller see it.
class TunConfigController {
 public:
  virtual ~TunConfigController() = default;
  // The engine start: applies the `tun` section; an error text stops the
  // engine before any server or listener starts. Calls `starter` once the
  // settings are in force.
  virtual Task<Result<void, std::string>> apply_config(std::optional<config::RawTun> tun,
                                                       std::optional<std::string> interface_name,
                                                       HealthCheckStarter starter) = 0;
  // The controller: puts a changed `tun` section (every key absent when the
  // document has none) and interface name in force while the engine runs.
  // Success means the settings are in force; an error text carries a stage
  // tag (see ensure_tun_apply_error).
  virtual Task<Result<void, std::string>> apply(config::RawTun tun, std::optional<std::string> interface_name) = 0;
  // Releases the TUN host and everything it set up, within its own bound.
  virtual Task<void> shutdown() = 0;
};

// What the stand-in TUN controller of this build answers to a section that
// enables TUN while the engine runs.
inline constexpr std::string_view kTunUnavailableText = "TUN mode is not available in this build yet";

}  // namespace quarn
