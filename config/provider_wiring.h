#pragma once
// The providers wired to the rest of the engine: proxy providers build
// their entries with the proxy parser, and a prepared rule-provider refresh
// is committed to the dispatcher.

#include <memory>
#include <string>
#include <unordered_map>

#include "config/geodata.h"
#include "config/proxy_provider.h"
#include "config/rule_refresh.h"
#include "tunnel/tunnel.h"

namespace quarn::config {

// parse_proxy and the VLESS alias normaliser of the proxy parser; downloads
// through DIRECT unless `outbound` is given.
ProxyProviderServices proxy_provider_services(std::shared_ptr<ProxyAdapter> outbound = nullptr);

// Tunnel::update_rules, then the provider's snapshot, then its cache file.
void commit_rule_provider_refresh(PreparedRuleProviderRefresh prepared, const tunnel::Tunnel& tunnel);

// The providers' lists by name, as the group parser takes them.
std::unordered_map<std::string, ProviderProxiesPtr> provider_lists(
    const std::unordered_map<std::string, ProxyProviderPtr>& providers);

// The geodata downloads over the internal fetcher: DIRECT when no proxy is
// given; the limits' time-out bounds the whole download.
GeodataFetcher internal_geodata_fetcher();

}  // namespace quarn::config
