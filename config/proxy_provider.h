#pragma once
// Proxy providers: external lists of proxy definitions, fetched over
// HTTP(S) with a cache file or read from a local YAML file, filtered by name
// and type, built into outbounds by the proxy parser, and shared with the
// groups that `use` the provider. The shared list is replaced whole by each
// refresh; groups keep the list object itself and see every refresh on
// their next read.
//
// A downloaded list replaces the cache file only after it has parsed as a
// proxy list; a download that fails or does not parse falls back to the
// cache, so a bad download never overwrites a good cache.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <re2/re2.h>

#include "common/async.h"
#include "common/proxy.h"
#include "common/result.h"
#include "common/tuning.h"
#include "config/fetcher.h"
#include "config/raw_config.h"
#include "config/yaml_doc.h"
#include "proxy/group_members.h"

namespace quarn::config {

inline constexpr std::string_view kProxyProviderLogTarget = "quarn_config::proxy_provider";

// What a provider needs from the rest of the engine.
struct ProxyProviderServices {
  // One proxy mapping into an outbound (the proxy parser); required.
  std::function<Result<ProxyPtr, std::string>(const ProxyEntry&)> parse_proxy;
  // Rewrites alias keys of the taken proxy list before it is read.
  ProxiesNormalizer normalize;
  // Adds resolved ECH settings to entries, bounded by the time-out.
  std::function<Task<void>(std::vector<ProxyEntry>&, Duration)> preresolve_ech;
  // The outbound downloads leave through; DIRECT when null.
  std::shared_ptr<ProxyAdapter> outbound;
};

struct HttpSource {
  std::string url;
  std::filesystem::path cache_path;
};
struct FileSource {
  std::filesystem::path path;
};
using ProviderSource = std::variant<HttpSource, FileSource>;

class ProxyProvider {
 public:
  ProxyProvider(std::string name, ProviderSource source, std::vector<std::string> exclude_type,
                std::unordered_map<std::string, std::string> header, std::shared_ptr<const re2::RE2> filter,
                std::shared_ptr<const re2::RE2> exclude_filter, ProxyProviderServices services);

  const std::string& name() const noexcept { return name_; }
  const ProviderSource& source() const noexcept { return source_; }
  // "HTTP" or "File".
  std::string_view vehicle_type() const noexcept;
  const std::vector<std::string>& exclude_type() const noexcept { return exclude_type_; }
  const std::unordered_map<std::string, std::string>& header() const noexcept { return header_; }

  // Another reference to each current proxy.
  std::vector<ProxyPtr> proxies() const { return list_->snapshot(); }
  // The list object groups hold (`use`).
  const ProviderProxiesPtr& shared_list() const noexcept { return list_; }

  // Fetch, parse, install; every failure ends in a log event.
  Task<void> refresh_with_tuning(DownloadTuning downloads, Duration dns_query_timeout);
  // With the current process-wide tuning.
  Task<void> refresh();

  // The steps of a refresh. The fetched text comes with whether it is a
  // fresh download (to be cached once it parses).
  struct Content {
    std::string text;
    bool downloaded = false;
  };
  Task<Result<Content, std::string>> fetch_content_with_tuning(const DownloadTuning& downloads);
  Result<std::string, std::string> read_cache() const;
  // Nothing when the text is not a proxy list (already logged).
  Task<std::optional<std::vector<ProxyPtr>>> parse_proxies_with_tuning(const std::string& text,
                                                                       Duration dns_query_timeout);

 private:
  std::string name_;
  ProviderSource source_;
  std::vector<std::string> exclude_type_;
  std::unordered_map<std::string, std::string> header_;
  std::shared_ptr<const re2::RE2> filter_;
  std::shared_ptr<const re2::RE2> exclude_filter_;
  ProxyProviderServices services_;
  ProviderProxiesPtr list_ = std::make_shared<ProviderProxies>();
};

using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

// The entries of a provider text: a mapping's "proxies" value or the whole
// document, as a list of string-keyed mappings ("provider content is not a
// proxy list: …" / YAML errors as "YAML: …").
Result<std::vector<ProxyEntry>, std::string> parse_provider_entries(std::string_view text,
                                                                    const ProxiesNormalizer& normalize);

// The provider's file or cache path (the mend rules of resolve_path apply:
// no ".." components, plain names only).
Result<std::filesystem::path, std::string> resolve_proxy_provider_path(
    const RawProxyProvider& raw, const std::optional<std::filesystem::path>& base, std::string_view name,
    bool allow_absolute = true);

// Creates one provider (without refreshing it).
Result<ProxyProviderPtr, std::string> make_proxy_provider(const std::string& name, const RawProxyProvider& raw,
                                                          const std::optional<std::filesystem::path>& base,
                                                          ProxyProviderServices services);

// Creates and refreshes every provider, one after another.
Task<std::unordered_map<std::string, ProxyProviderPtr>> load_proxy_providers_with_tuning(
    std::optional<std::unordered_map<std::string, RawProxyProvider>> raw, std::optional<std::filesystem::path> base,
    DownloadTuning downloads, Duration dns_query_timeout, ProxyProviderServices services);

}  // namespace quarn::config
