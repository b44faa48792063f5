#pragma once
// The proxy and proxy-group parser: turns one `proxies` entry into a shared
// Proxy (`parse_proxy`, also used for provider and subscription payloads)
// and one `proxy-groups` entry into a group (`parse_proxy_group_inner`).
// Failures are plain texts that the caller reports against the entry. The
// outbound types and their builders are in the registry (proxy_types.h).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/proxy.h"
#include "common/wrapped_proxy.h"
#include "config/proxy_options.h"
#include "config/raw_config.h"
#include "proxy/group_members.h"
#include "proxy/health_check.h"
#include "proxy/selector_store.h"

namespace quarn::config {

using ProxyMap = std::unordered_map<std::string, ProxyPtr>;
// Proxy-provider name to the provider's live proxy list.
using ProviderMap = std::unordered_map<std::string, ProviderProxiesPtr>;

// One proxy entry to a shared proxy.
ParseResult<ProxyPtr> parse_proxy(const ProxyEntry& entry);
// The same for an entry given as a YAML mapping (provider payloads).
ParseResult<ProxyPtr> parse_proxy_node(const yaml::Node& entry);

// One group entry to a group; members must already be in `proxies`.
ParseResult<ProxyPtr> parse_proxy_group_inner(const RawProxyGroup& group, const ProxyMap& proxies,
                                              const ProviderMap& providers,
                                              const std::shared_ptr<SelectorStore>& store);

// The health-check specs of the url-test and fallback entries.
std::vector<HealthCheckSpec> extract_health_check_specs(const std::vector<RawProxyGroup>& groups);

}  // namespace quarn::config
