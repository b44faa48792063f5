#pragma once
// Rule providers: the named, replaceable rule sets that RULE-SET rules bind
// to. A provider comes from an inline list, a local file or an HTTP(S) URL;
// http providers keep a cache file and may be refreshed while the engine
// runs (see rule_refresh.h).
//
// Downloads go through the provider's download proxy (the internal fetcher,
// config/fetcher.h) or, without one, straight out through DIRECT with the
// provider time-out. Bytes are decoded and checked before they replace the
// cache file, so a bad download never overwrites a good cache.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async.h"
#include "common/proxy.h"
#include "common/result.h"
#include "common/text.h"
#include "config/fetcher.h"
#include "config/raw_config.h"
#include "rules/rule_parser.h"
#include "rules/rule_set.h"
#include "rules/rule_sets.h"

namespace quarn::config {

inline constexpr std::string_view kRuleProviderLogTarget = "quarn_config::rule_provider";

enum class ProviderType : std::uint8_t { Http = 0, File = 1, Inline = 2 };
// "http", "file", "inline".
std::string_view to_string(ProviderType type) noexcept;

class RuleProvider {
 public:
  RuleProvider(std::string name, ProviderType type, RuleSetBehavior behavior, std::string source,
               std::uint64_t interval, RuleSetPtr set, std::shared_ptr<Proxy> proxy,
               std::optional<RuleSetFormat> format = std::nullopt,
               std::optional<std::filesystem::path> cache_path = std::nullopt);

  const std::string& name() const noexcept { return name_; }
  ProviderType provider_type() const noexcept { return type_; }
  RuleSetBehavior behavior() const noexcept { return behavior_; }
  // The URL (http), the path read (file) or empty (inline).
  const std::string& source() const noexcept { return source_; }
  std::uint64_t interval() const noexcept { return interval_; }
  // Seconds since the epoch when the current set was installed.
  std::uint64_t updated_at() const noexcept { return updated_at_.load(std::memory_order_relaxed); }
  const std::shared_ptr<Proxy>& proxy() const noexcept { return proxy_; }
  // The configured payload format, used again by refreshes.
  const std::optional<RuleSetFormat>& format() const noexcept { return format_; }
  const std::optional<std::filesystem::path>& cache_path() const noexcept { return cache_path_; }

  // The current set (shared handle taken under the read lock).
  RuleSetPtr rule_set() const;
  // Replaces the set and stamps the refresh time.
  void install_snapshot(RuleSetPtr candidate);

 private:
  std::string name_;
  ProviderType type_;
  RuleSetBehavior behavior_;
  std::string source_;
  std::uint64_t interval_;
  std::shared_ptr<Proxy> proxy_;
  std::optional<RuleSetFormat> format_;
  std::optional<std::filesystem::path> cache_path_;
  mutable std::shared_mutex mu_;
  RuleSetPtr set_;
  std::atomic<std::uint64_t> updated_at_{0};
};

using RuleProviderPtr = std::shared_ptr<RuleProvider>;
using RuleProviderMap = std::unordered_map<std::string, RuleProviderPtr>;
using RuleSetMap = std::unordered_map<std::string, RuleSetPtr>;

// Seconds since the epoch now (0 before the epoch).
std::uint64_t unix_now() noexcept;

std::shared_ptr<RuleProvider> make_provider(std::string name, ProviderType type, RuleSetBehavior behavior,
                                            std::string source, std::uint64_t interval, std::unique_ptr<RuleSet> set,
                                            std::shared_ptr<Proxy> proxy,
                                            std::optional<RuleSetFormat> format = std::nullopt,
                                            std::optional<std::filesystem::path> cache_path = std::nullopt);

// The provider's file or cache path: without `path`, base/rule-providers/
// <name>.yaml (nothing without a base); an absolute `path` as written (only
// when `allow_absolute`); a relative one joined onto the base. A name that
// is not a plain file name, a `path` with a ".." component, or a refused
// absolute path is an error naming the provider.
Result<std::optional<std::filesystem::path>, std::string> resolve_path(
    const RawRuleProvider& raw, const std::optional<std::filesystem::path>& base, std::string_view name,
    bool allow_absolute = true);

// Each provider's current set by name.
RuleSetMap snapshot_ruleset_map(const RuleProviderMap& providers);

// The download: through `proxy` with the internal fetcher, else through
// DIRECT with `provider_timeout` bounding the whole request. Errors are
// message texts.
Task<Result<std::vector<std::uint8_t>, std::string>> fetch_http_async_with_tuning(std::string url,
                                                                                 std::shared_ptr<Proxy> proxy,
                                                                                 DownloadTuning tuning);

// The download on the process's download loop (a thread that lives as long
// as the process, so that a proxy session the download opens outlives it);
// blocks the caller until it is done. Not for that loop's own thread.
Result<std::vector<std::uint8_t>, std::string> fetch_http_blocking(std::string url, std::shared_ptr<Proxy> proxy,
                                                                   DownloadTuning tuning);

// Writes the cache file (atomically, mode 0600); problems are logged only.
void write_cache(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Start-up bytes-to-set for an http provider: with an interval and a cache
// file, the cache (when it decodes); else the download, decoded and then
// cached; a failed download or one that does not decode falls back to the
// cache file. `decode` turns bytes into a set.
using PayloadDecoder = std::function<Result<std::unique_ptr<RuleSet>, ChainError>(std::span<const std::uint8_t>)>;
Result<std::unique_ptr<RuleSet>, ChainError> load_http_rule_set_with_cache(
    const std::string& url, const std::optional<std::filesystem::path>& cache_path, std::uint64_t interval,
    const std::shared_ptr<Proxy>& proxy, const DownloadTuning& tuning, const PayloadDecoder& decode);

// Builds every provider of the `rule-providers` map; a provider that fails
// is logged ("Failed to load rule-provider '{}': {:#}") and left out.
// Blocking: run it on the blocking pool.
RuleProviderMap load_providers_with_tuning(const std::unordered_map<std::string, RawRuleProvider>& raw,
                                           const std::optional<std::filesystem::path>& base,
                                           const ParserContext& context, const std::shared_ptr<Proxy>& proxy,
                                           const DownloadTuning& tuning);

}  // namespace quarn::config
