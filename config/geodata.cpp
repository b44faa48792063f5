#include "config/geodata.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/blocking.h"
#include "common/log.h"
#include "common/metadata.h"

namespace quarn::config {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::mutex g_fetcher_mu;
GeodataFetcher g_fetcher;

// The first token of a rule line (trimmed, before the first comma); empty
// for blank and comment lines.
std::string_view rule_type_of(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return {};
  return trim(line.substr(0, line.find(',')));
}

}  // namespace

BuildResult<GeoDataConfig> parse_geodata(const std::optional<RawGeoDataConfig>& raw) {
  GeoDataConfig out;
  if (!raw) return out;
  const std::pair<const std::optional<yaml::Node>*, std::string_view> unsupported[] = {
      {&raw->geodata_mode, "geodata-mode"}, {&raw->geodata_loader, "geodata-loader"},
      {&raw->geoip_matcher, "geoip-matcher"}};
  for (const auto& [value, key] : unsupported) {
    if (value->has_value())
      log::warn(kGeodataTarget,
                "geodata.{}: field is not supported in quarn-core and will be ignored (geodata is always loaded from "
                "the mmdb and geosite files); remove it to suppress this warning",
                key);
  }
  if (raw->auto_update_interval) {
    if (*raw->auto_update_interval == 0) return chain_fail("geodata.auto-update-interval must be at least 1 hour (got 0)");
    out.auto_update_interval_hours = *raw->auto_update_interval;
  }
  out.mmdb_path = raw->mmdb_path;
  out.asn_path = raw->asn_path;
  out.geosite_path = raw->geosite_path;
  out.auto_update = raw->auto_update;
  if (raw->url) {
    if (raw->url->mmdb) out.mmdb_url = *raw->url->mmdb;
    if (raw->url->asn) out.asn_url = *raw->url->asn;
    if (raw->url->geosite) out.geosite_url = *raw->url->geosite;
  }
  return out;
}

fs::path default_config_dir_without_home_override() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) return fs::path(xdg) / "quarn";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".config" / "quarn";
  return fs::path("./quarn");
}

fs::path geodata_base_dir() {
  if (auto home = home_dir()) return *home;
  return default_config_dir_without_home_override();
}

fs::path default_geoip_path() { return geodata_base_dir() / "Country.mmdb"; }
fs::path default_asn_path() { return geodata_base_dir() / "GeoLite2-ASN.mmdb"; }
fs::path default_geosite_path() { return geodata_base_dir() / "geosite.dat"; }

fs::path resource_cache_dir_for_config_path(std::string_view config_path) {
  if (auto home = home_dir()) return *home;
  fs::path parent = fs::path(config_path).parent_path();
  if (!parent.empty()) return parent;
  return default_config_dir_without_home_override();
}

fs::path geodata_temp_path(const fs::path& destination) {
  fs::path tmp = destination;
  tmp.replace_extension("tmp");
  return tmp;
}

bool line_is_geoip_rule(std::string_view line) {
  const auto t = rule_type_of(line);
  return ascii_iequals(t, "GEOIP") || ascii_iequals(t, "SRC-GEOIP");
}
bool line_is_asn_rule(std::string_view line) {
  const auto t = rule_type_of(line);
  return ascii_iequals(t, "IP-ASN") || ascii_iequals(t, "SRC-IP-ASN");
}
bool line_is_geosite_rule(std::string_view line) { return ascii_iequals(rule_type_of(line), "GEOSITE"); }

bool dns_policy_uses_geosite(const RawConfig& raw) {
  if (!raw.dns || !raw.dns->nameserver_policy) return false;
  for (const auto& [key, value] : *raw.dns->nameserver_policy) {
    const std::string k = ascii_lower(trim(key));
    if (k.size() >= 8 && k.starts_with("geosite:")) return true;
  }
  return false;
}

std::string redact_url_for_log(std::string_view url) {
  std::string out(url);
  const auto scheme = out.find("://");
  const std::size_t auth_start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t auth_end = std::min(out.find_first_of("/?#", auth_start), out.size());
  const auto at = out.rfind('@', auth_end == std::string::npos ? out.size() : auth_end);
  if (at != std::string::npos && at >= auth_start && at < auth_end) out.replace(auth_start, at - auth_start, "***");
  const auto q = out.find('?');
  if (q != std::string::npos) {
    const auto hash = out.find('#', q);
    out.replace(q + 1, (hash == std::string::npos ? out.size() : hash) - q - 1, "***");
  }
  return out;
}

GeodataKind geodata_kind_for_path(const fs::path& path) {
  return ascii_iequals(path.extension().string(), ".mmdb") ? GeodataKind::Mmdb : GeodataKind::Geosite;
}

std::optional<std::string> validate_geodata(GeodataKind kind, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::string("downloaded file is empty");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (kind == GeodataKind::Mmdb) {
    // The metadata section starts with this marker within the last 128 KiB.
    static constexpr std::string_view kMarker = "\xAB\xCD\xEFMaxMind.com";
    const std::size_t window = std::min<std::size_t>(text.size(), 128 * 1024);
    if (text.substr(text.size() - window).rfind(kMarker) == std::string_view::npos)
      return std::string("downloaded file is not a MaxMind database (metadata marker missing)");
    return std::nullopt;
  }
  if (text.starts_with("MRS!")) return std::nullopt;
  // A V2Ray list: a sequence of length-delimited entries of field 1.
  if (static_cast<unsigned char>(text.front()) == 0x0A) return std::nullopt;
  return std::string("downloaded file is neither a geosite list nor a binary rule set");
}

void set_default_geodata_fetcher(GeodataFetcher fetcher) {
  std::lock_guard lock(g_fetcher_mu);
  g_fetcher = std::move(fetcher);
}

GeodataFetcher default_geodata_fetcher() {
  std::lock_guard lock(g_fetcher_mu);
  return g_fetcher;
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// The proxy attempt, raced against its own timer.
Task<Result<Bytes, std::string>> fetch_with_deadline(GeodataFetcher fetcher, std::string url, ProxyPtr via,
                                                     GeodataFetchLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limits.timeout);
  auto fetch = fetcher(std::move(url), std::move(via), limits);
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced_op = std::move(fetch) || std::move(wait);
  auto raced = co_await std::move(raced_op);
  if (raced.index() == 1)
    co_return unexpected(fmt::format("proxy download timed out after {}", format_duration(limits.timeout)));
  co_return std::get<0>(std::move(raced));
}

Result<void, ChainError> write_replace(const fs::path& destination, const fs::path& tmp, const Bytes& content) {
  std::error_code ec;
  const fs::path parent = destination.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return chain_fail(fmt::format("create directory {}: {}", parent.string(), ec.message()));
  }
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return chain_fail(fmt::format("create {}: {}", tmp.string(), std::generic_category().message(errno)));
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      const int err = errno;
      out.close();
      fs::remove(tmp, ec);
      return chain_fail(fmt::format("write {}: {}", tmp.string(), std::generic_category().message(err)));
    }
  }
  fs::rename(tmp, destination, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return chain_fail(fmt::format("atomic rename {} \u2192 {}: {}", tmp.string(), destination.string(), ec.message()));
  }
  return {};
}

}  // namespace

Task<Result<void, ChainError>> download_and_replace_with_tuning(std::string url, fs::path destination,
                                                               RuntimeTuning tuning, FallbackChooser chooser,
                                                               GeodataFetcher fetcher) {
  if (!fetcher) fetcher = default_geodata_fetcher();
  const std::string shown = redact_url_for_log(url);
  if (!fetcher) co_return chain_fail(fmt::format("geodata: no HTTP client available to download {}", shown));
  GeodataFetchLimits limits{tuning.geodata_timeout, tuning.download_max_body_bytes, tuning.download_max_redirects};
  const fs::path tmp = geodata_temp_path(destination);
  log::info(kGeodataTarget, "geodata: downloading {} from {} directly", destination.string(), shown);

  auto direct = co_await fetcher(url, nullptr, limits);
  Bytes content;
  if (direct) {
    content = std::move(*direct);
  } else {
    ChainError direct_error(direct.error());
    ProxyPtr via = chooser ? chooser() : nullptr;
    if (!via) {
      co_return unexpected(
          ChainError::with_causes("geodata direct download failed; no fallback node available", {direct.error()}));
    }
    log::warn(kGeodataTarget, "geodata: direct download failed: {}; retrying via proxy '{}'",
              direct_error.to_string_alternate(), via->name());
    auto proxied = co_await fetch_with_deadline(fetcher, url, via, limits);
    if (!proxied) {
      co_return unexpected(ChainError::with_causes(
          fmt::format("geodata direct download failed: {}; fallback via '{}' failed",
                      direct_error.to_string_alternate(), via->name()),
          {proxied.error()}));
    }
    content = std::move(*proxied);
  }

  // Checked before anything on disk changes.
  if (content.size() > limits.max_body_bytes)
    co_return chain_fail(fmt::format("geodata download of {} exceeds the {}-byte limit", shown, limits.max_body_bytes));
  if (auto why = validate_geodata(geodata_kind_for_path(destination), content))
    co_return chain_fail(fmt::format("geodata download of {} rejected: {}", shown, *why));

  const std::size_t size = content.size();
  auto write_job = [destination, tmp, content = std::move(content)]() {
    return write_replace(destination, tmp, content);
  };
  auto written = co_await run_blocking(std::move(write_job));
  if (!written) co_return unexpected(written.error());
  log::info(kGeodataTarget, "auto-update: {} updated ({} bytes)", destination.string(), size);
  co_return Result<void, ChainError>{};
}

Task<Result<void, ChainError>> download_and_replace(std::string url, fs::path destination, FallbackChooser chooser,
                                                    GeodataFetcher fetcher) {
  RuntimeTuning tuning = runtime_tuning();
  co_return co_await download_and_replace_with_tuning(std::move(url), std::move(destination), std::move(tuning),
                                                      std::move(chooser), std::move(fetcher));
}

ProxyPtr random_download_proxy_with_rng(const RawConfig& raw, const std::unordered_map<std::string, ProxyPtr>* table,
                                        const ProxyEntryBuilder& build, std::mt19937_64& rng) {
  if (!raw.proxies || raw.proxies->empty()) return nullptr;
  std::vector<const ProxyEntry*> order;
  order.reserve(raw.proxies->size());
  for (const ProxyEntry& e : *raw.proxies) order.push_back(&e);
  std::shuffle(order.begin(), order.end(), rng);
  auto usable = [](const ProxyPtr& p) {
    const AdapterType t = p->adapter_type();
    return t != AdapterType::Direct && t != AdapterType::Reject && t != AdapterType::RejectDrop;
  };
  for (const ProxyEntry* e : order) {
    if (table) {
      auto it = e->find("name");
      if (it == e->end() || !it->second.is_string()) continue;
      auto hit = table->find(it->second.text());
      if (hit != table->end() && hit->second && usable(hit->second)) return hit->second;
      continue;
    }
    if (!build) return nullptr;
    auto built = build(*e);
    if (!built || !*built) {
      log::warn(kGeodataTarget, "geodata: skipping a fallback node that could not be constructed");
      continue;
    }
    if (usable(*built)) return *built;
  }
  return nullptr;
}

ProxyPtr random_download_proxy(const RawConfig& raw, const std::unordered_map<std::string, ProxyPtr>* table,
                               const ProxyEntryBuilder& build) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return random_download_proxy_with_rng(raw, table, build, rng);
}

}  // namespace quarn::config
