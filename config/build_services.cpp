#include "config/build_services.h"

#include <fmt/format.h>

#include "config/build_ech.h"
#include "config/fetcher.h"
#include "config/proxy_options.h"
#include "config/proxy_parser.h"
#include "config/proxy_provider.h"
#include "config/rule_provider.h"
#include "config/rules_section.h"
#include "proxy/direct.h"

namespace quarn::config {

GeodataFetcher make_http_geodata_fetcher() {
  return [](std::string url, ProxyPtr via, GeodataFetchLimits limits) -> Task<Result<std::vector<std::uint8_t>, std::string>> {
    std::shared_ptr<ProxyAdapter> outbound = via;
    if (!outbound) outbound = std::make_shared<DirectAdapter>();
    FetchOptions options;
    options.read_timeout = limits.timeout;
    options.max_body_bytes = limits.max_body_bytes;
    options.max_redirects = via ? limits.max_redirects : std::uint8_t{10};
    options.total_timeout = limits.timeout;
    options.headers.emplace_back("User-Agent", download_user_agent());
    const std::string shown = redact_url_for_log(url);
    auto r = co_await fetch_url(std::move(url), std::move(outbound), std::move(options));
    if (!r) {
      if (r.error().kind == FetchError::Kind::Status)
        co_return unexpected(fmt::format("HTTP {} fetching {}", r.error().status_text, shown));
      co_return unexpected(r.error().message);
    }
    co_return std::move(*r);
  };
}

namespace {

DownloadTuning downloads_of(const RuntimeTuning& t) { return DownloadTuning::from(t); }

ProxyProviderServices provider_services() {
  ProxyProviderServices s;
  s.parse_proxy = [](const ProxyEntry& e) -> Result<ProxyPtr, std::string> { return parse_proxy(e); };
  s.normalize = [](yaml::Node& proxies) { normalize_vless_mux_aliases(proxies); };
  s.preresolve_ech = [](std::vector<ProxyEntry>& entries, Duration timeout) -> Task<void> {
    co_await preresolve_ech_with_timeout(timeout, entries);
  };
  return s;
}

Result<RulesOutput, ChainError> load_rules_now(const RawConfig& raw, std::optional<std::filesystem::path> base,
                                               const ParserContext& ctx, ProxyPtr proxy, const RuntimeTuning& t) {
  RuleProviderMap providers;
  if (raw.rule_providers && !raw.rule_providers->empty())
    providers = load_providers_with_tuning(*raw.rule_providers, base, ctx, proxy, downloads_of(t));
  auto parsed = parse_rules_with_ruleset_map_reporting(raw, ctx, snapshot_ruleset_map(providers));
  if (!parsed) return unexpected(parsed.error());
  RulesOutput out;
  out.rules = std::move(parsed->rules);
  out.errors = std::move(parsed->errors);
  for (auto& [name, p] : providers) out.providers.emplace(name, p);
  return out;
}

}  // namespace

BuildServices default_build_services() {
  BuildServices s;
  s.parse_proxy = [](const ProxyEntry& e) -> Result<ProxyPtr, std::string> { return parse_proxy(e); };
  s.parse_group = [](const RawProxyGroup& g, const ProxyTable& table, const ProviderListMap& providers,
                     const std::shared_ptr<SelectorStore>& store) -> Result<ProxyPtr, std::string> {
    return parse_proxy_group_inner(g, table, providers, store);
  };
  s.normalize_proxies = [](yaml::Node& proxies) { normalize_vless_mux_aliases(proxies); };
  s.load_proxy_providers = [](const RawConfig& raw, std::optional<std::filesystem::path> base,
                              const RuntimeTuning& t) -> Task<ProxyProviderMap> {
    auto loaded = co_await load_proxy_providers_with_tuning(raw.proxy_providers, std::move(base), downloads_of(t),
                                                            t.dns_query_timeout, provider_services());
    ProxyProviderMap out;
    for (auto& [name, p] : loaded) out.emplace(name, std::move(p));
    co_return out;
  };
  s.provider_lists = [](const ProxyProviderMap& providers) {
    ProviderListMap out;
    for (const auto& [name, p] : providers)
      if (p) out.emplace(name, p->shared_list());
    return out;
  };
  s.load_rules = [](std::shared_ptr<const RawConfig> raw, std::optional<std::filesystem::path> base,
                    ParserContext ctx, ProxyPtr proxy, RuntimeTuning t) -> Task<Result<RulesOutput, ChainError>> {
    auto loaded = co_await load_rule_providers_and_rules_async(std::move(raw), std::move(base), std::move(ctx),
                                                               std::move(proxy), downloads_of(t));
    if (!loaded) co_return unexpected(loaded.error());
    RulesOutput out;
    out.rules = std::move(loaded->rules);
    out.errors = std::move(loaded->errors);
    for (auto& [name, p] : loaded->providers) out.providers.emplace(name, std::move(p));
    co_return out;
  };
  s.load_rules_blocking = load_rules_now;
  s.fetch_geodata = make_http_geodata_fetcher();
  return s;
}

}  // namespace quarn::config
