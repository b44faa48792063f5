#include "config/provider_wiring.h"

#include "config/proxy_options.h"
#include "config/proxy_parser.h"
#include "proxy/direct.h"

#include <fmt/format.h>

namespace quarn::config {

ProxyProviderServices proxy_provider_services(std::shared_ptr<ProxyAdapter> outbound) {
  ProxyProviderServices s;
  s.parse_proxy = [](const ProxyEntry& entry) { return parse_proxy(entry); };
  s.normalize = [](yaml::Node& proxies) { normalize_vless_mux_aliases(proxies); };
  s.outbound = std::move(outbound);
  return s;
}

void commit_rule_provider_refresh(PreparedRuleProviderRefresh prepared, const tunnel::Tunnel& tunnel) {
  const std::function<void(RuleList)> update = [&tunnel](RuleList rules) { tunnel.update_rules(std::move(rules)); };
  commit_rule_provider_refresh(std::move(prepared), update);
}

std::unordered_map<std::string, ProviderProxiesPtr> provider_lists(
    const std::unordered_map<std::string, ProxyProviderPtr>& providers) {
  std::unordered_map<std::string, ProviderProxiesPtr> out;
  for (const auto& [name, provider] : providers) out.emplace(name, provider->shared_list());
  return out;
}

namespace {

Task<Result<std::vector<std::uint8_t>, std::string>> geodata_fetch(std::string url, ProxyPtr via,
                                                                   GeodataFetchLimits limits) {
  FetchOptions opt;
  opt.read_timeout = limits.timeout;
  opt.total_timeout = limits.timeout;
  opt.max_body_bytes = limits.max_body_bytes;
  opt.max_redirects = limits.max_redirects;
  std::shared_ptr<ProxyAdapter> outbound = via;
  if (!outbound) outbound = std::make_shared<DirectAdapter>();
  const std::string shown = redact_url(url);
  auto r = co_await fetch_url(std::move(url), std::move(outbound), std::move(opt));
  if (r) co_return std::move(*r);
  if (r.error().kind == FetchError::Kind::Status) {
    co_return unexpected(fmt::format("HTTP {} fetching {}", r.error().status, shown));
  }
  co_return unexpected(std::move(r).error().message);
}

}  // namespace

GeodataFetcher internal_geodata_fetcher() { return &geodata_fetch; }

}  // namespace quarn::config
