#include "config/proxy_parser.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "config/proxy_types.h"
#include "proxy/groups.h"

namespace quarn::config {
namespace {

using yaml::Node;

}  // namespace

// ---- Entry dispatch --------------------------------------------------------------

ParseResult<ProxyPtr> parse_proxy(const ProxyEntry& entry) {
  const Node* name = entry_value(entry, "name");
  if (!is_text(name)) return err("missing proxy name");
  const Node* type = entry_value(entry, "type");
  if (!is_text(type)) return err("missing proxy type");
  const std::string& t = type->text();
  const ProxyType* known = proxy_types().find(t);
  if (!known) return err("unsupported proxy type: " + t);
  if (!known->build) return err(fmt::format("proxy type '{}' is not available yet", t));
  AdapterResult built = known->build(name->text(), entry);
  if (!built) return err(std::move(built).error());
  return ProxyPtr(std::make_shared<WrappedProxy>(std::move(*built)));
}

ParseResult<ProxyPtr> parse_proxy_node(const yaml::Node& entry) {
  auto e = proxy_entry_from_node(entry);
  if (!e) return err("missing proxy name");
  return parse_proxy(*e);
}

// ---- Groups ----------------------------------------------------------------------

ParseResult<ProxyPtr> parse_proxy_group_inner(const RawProxyGroup& group, const ProxyMap& proxies,
                                              const ProviderMap& providers,
                                              const std::shared_ptr<SelectorStore>& store) {
  std::vector<ProxyPtr> members;
  if (group.include_all_proxies.value_or(false)) {
    for (const auto& [n, p] : proxies) members.push_back(p);
  }
  if (group.proxies) {
    for (const auto& n : *group.proxies) {
      auto it = proxies.find(n);
      if (it == proxies.end()) return err(fmt::format("group '{}' references unknown proxy '{}'", group.name, n));
      members.push_back(it->second);
    }
  }
  std::vector<ProviderProxiesPtr> lists;
  if (group.include_all.value_or(false)) {
    for (const auto& [n, p] : providers) lists.push_back(p);
  } else if (group.use) {
    for (const auto& n : *group.use) {
      auto it = providers.find(n);
      if (it == providers.end()) {
        log::warn(kProxyParserTarget, "proxy-provider '{}' not found for group '{}', skipping", n, group.name);
        continue;
      }
      lists.push_back(it->second);
    }
  }
  if (members.empty() && lists.empty()) {
    return err(fmt::format("group '{}' has no valid proxies or providers", group.name));
  }
  const std::string& type = group.type;
  if (type == "select") {
    auto g = std::make_shared<SelectorGroup>(group.name, std::move(members), std::move(lists));
    if (store) g = SelectorGroup::with_store(std::move(g), store);
    return ProxyPtr(std::move(g));
  }
  if (type == "url-test") {
    auto g = std::make_shared<UrlTestGroup>(group.name, std::move(members), std::move(lists),
                                            group.tolerance.value_or(150));
    if (store) g = UrlTestGroup::with_store(std::move(g), store);
    return ProxyPtr(std::move(g));
  }
  if (type == "fallback") {
    auto g = std::make_shared<FallbackGroup>(group.name, std::move(members), std::move(lists));
    if (store) g = FallbackGroup::with_store(std::move(g), store);
    return ProxyPtr(std::move(g));
  }
  if (type == "load-balance") {
    const std::string strategy = group.strategy.value_or("round-robin");
    LoadBalanceStrategy s;
    if (strategy == "round-robin") s = LoadBalanceStrategy::RoundRobin;
    else if (strategy == "consistent-hashing") s = LoadBalanceStrategy::ConsistentHashing;
    else {
      return err(fmt::format(
          "load-balance: unknown strategy '{}'; valid values: 'round-robin' (default), 'consistent-hashing'. "
          "(upstream: falls back silently to round-robin; we reject \u2014 Class A ADR-0002)",
          strategy));
    }
    return ProxyPtr(std::make_shared<LoadBalanceGroup>(group.name, std::move(members), s));
  }
  if (type == "relay") {
    if (members.size() == 1) {
      return err(fmt::format(
          "relay group '{}': requires at least 2 proxies, got {}; use `type: selector` or `type: direct` for a "
          "single proxy. (upstream: silently acts as passthrough; we reject \u2014 Class A ADR-0002)",
          group.name, 1));
    }
    if (members.empty()) {
      return err(fmt::format(
          "relay group '{}': proxies list is empty; relay requires at least 2 proxies. (upstream: panics; we reject "
          "\u2014 Class A ADR-0002)",
          group.name));
    }
    if (group.url) {
      log::warn(kProxyParserTarget,
                "relay: 'url' field is not used by relay groups and will be ignored. (upstream: silently ignored; we "
                "warn \u2014 Class B ADR-0002)");
    }
    if (group.interval) {
      log::warn(kProxyParserTarget,
                "relay: 'interval' field is not used by relay groups and will be ignored. (upstream: silently "
                "ignored; we warn \u2014 Class B ADR-0002)");
    }
    return ProxyPtr(std::make_shared<RelayGroup>(group.name, std::move(members)));
  }
  return err("unsupported group type: " + type);
}

std::vector<HealthCheckSpec> extract_health_check_specs(const std::vector<RawProxyGroup>& groups) {
  std::vector<HealthCheckSpec> out;
  for (const auto& g : groups) {
    if (g.type != "url-test" && g.type != "fallback") continue;
    HealthCheckSpec s;
    s.name = g.name;
    if (g.url) s.url = *g.url;
    s.interval_secs = g.interval.value_or(300);
    s.lazy = g.lazy.value_or(false);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quarn::config
