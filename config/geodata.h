#pragma once
// Geodata: the `geodata` settings, the default directory and file paths of
// the country database, the ASN database and the geosite list, the rule-line
// predicates that say which of them a configuration needs, and the download
// that replaces one file on disk.
//
// A download is checked before it replaces anything: the body must fit the
// configured size cap and look like the file it replaces (a MaxMind
// database carries its metadata marker, a geosite list is a non-empty
// protocol-buffer list or a binary rule set). The new content goes to a
// temporary file next to the destination that is renamed over it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async.h"
#include "common/proxy.h"
#include "common/result.h"
#include "common/text.h"
#include "common/tuning.h"
#include "config/build_tuning.h"
#include "config/raw_config.h"

namespace quarn::config {

inline constexpr std::string_view kGeodataTarget = "quarn_config::geodata";

inline constexpr std::string_view kDefaultMmdbUrl = "https://dl.veltrip.net/quarn/dl/mmdb/country.mmdb";
inline constexpr std::string_view kDefaultAsnUrl = "https://dl.veltrip.net/quarn/dl/mmdb/GeoLite2-ASN.mmdb";
inline constexpr std::string_view kDefaultGeositeUrl = "https://dl.veltrip.net/quarn/dl/mmdb/geosite.dat";

struct GeoDataConfig {
  std::string mmdb_url = std::string(kDefaultMmdbUrl);
  std::string asn_url = std::string(kDefaultAsnUrl);
  std::string geosite_url = std::string(kDefaultGeositeUrl);
  std::optional<std::string> mmdb_path;
  std::optional<std::string> asn_path;
  std::optional<std::string> geosite_path;
  std::uint32_t auto_update_interval_hours = 24;
  bool auto_update = false;
  friend bool operator==(const GeoDataConfig&, const GeoDataConfig&) = default;
};

// The settings; unsupported keys warn, an interval of 0 fails.
BuildResult<GeoDataConfig> parse_geodata(const std::optional<RawGeoDataConfig>& raw);

// `$XDG_CONFIG_HOME/quarn`, else `$HOME/.config/quarn`, else `./quarn`.
std::filesystem::path default_config_dir_without_home_override();
// The -d home directory when set, else the default configuration directory.
std::filesystem::path geodata_base_dir();
std::filesystem::path default_geoip_path();
std::filesystem::path default_asn_path();
std::filesystem::path default_geosite_path();
// The directory of relative provider paths and the selector store: the -d
// home directory when set, else the configuration path's directory when it
// has one, else the default configuration directory.
std::filesystem::path resource_cache_dir_for_config_path(std::string_view config_path);
// The destination with its extension replaced by "tmp".
std::filesystem::path geodata_temp_path(const std::filesystem::path& destination);

// Rule-line predicates (leading comment lines are no rules).
bool line_is_geoip_rule(std::string_view line);
bool line_is_asn_rule(std::string_view line);
bool line_is_geosite_rule(std::string_view line);
// A `dns.nameserver-policy` key that begins with "geosite:".
bool dns_policy_uses_geosite(const RawConfig& raw);

// The URL with credentials and query hidden, for logs.
std::string redact_url_for_log(std::string_view url);

enum class GeodataKind : std::uint8_t { Mmdb, Geosite };
// Why the bytes cannot be a file of that kind, or nothing when they can.
std::optional<std::string> validate_geodata(GeodataKind kind, std::span<const std::uint8_t> bytes);
// The kind a destination path holds (".mmdb" or anything else).
GeodataKind geodata_kind_for_path(const std::filesystem::path& path);

// Limits of one download: the overall time-out, the size cap and the
// redirect limit.
struct GeodataFetchLimits {
  Duration timeout = std::chrono::seconds(60);
  std::uint64_t max_body_bytes = 268435456;
  std::uint8_t max_redirects = 5;
};

// One HTTP GET of the URL, directly when `via` is null, else through that
// proxy; the body, or the error text. A status outside 200..299 reads
// "HTTP {status} fetching {url}" (the URL redacted).
using GeodataFetcher = std::function<Task<Result<std::vector<std::uint8_t>, std::string>>(
    std::string url, ProxyPtr via, GeodataFetchLimits limits)>;

// Installs the fetcher every download uses unless one is passed explicitly
// (the engine installs the HTTP client; tests their own).
void set_default_geodata_fetcher(GeodataFetcher fetcher);
GeodataFetcher default_geodata_fetcher();

// Called at most once, only after the direct attempt failed.
using FallbackChooser = std::function<ProxyPtr()>;

// Downloads `url` and replaces `destination` (see the file comment); the
// direct attempt first, then one attempt through the chosen proxy.
Task<Result<void, ChainError>> download_and_replace_with_tuning(std::string url, std::filesystem::path destination,
                                                               RuntimeTuning tuning, FallbackChooser chooser,
                                                               GeodataFetcher fetcher = {});
Task<Result<void, ChainError>> download_and_replace(std::string url, std::filesystem::path destination,
                                                    FallbackChooser chooser, GeodataFetcher fetcher = {});

// Builds one configured proxy entry (the proxy parser's job); an error text
// when it cannot.
using ProxyEntryBuilder = std::function<Result<ProxyPtr, std::string>(const ProxyEntry&)>;

// A random configured proxy that is neither direct nor a rejection: looked
// up by name in `table` when given, else built with `build`.
ProxyPtr random_download_proxy_with_rng(const RawConfig& raw,
                                        const std::unordered_map<std::string, ProxyPtr>* table,
                                        const ProxyEntryBuilder& build, std::mt19937_64& rng);
ProxyPtr random_download_proxy(const RawConfig& raw, const std::unordered_map<std::string, ProxyPtr>* table,
                               const ProxyEntryBuilder& build);

}  // namespace quarn::config
