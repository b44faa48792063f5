#include "config/build_dns.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/blocking.h"
#include "common/log.h"
#include "common/text.h"
#include "config/geodata.h"
#include "dns/fakeip.h"
#include "dns/fakeip_filter.h"
#include "dns/hosts.h"
#include "rules/geosite.h"

namespace quarn::config {

namespace fs = std::filesystem;
using dns::NameServerEntry;
using dns::NameServerKind;

namespace {

bool has_host_name(const dns::NameServerUrl& url) {
  switch (url.kind) {
    case NameServerKind::Udp:
    case NameServerKind::Tcp:
    case NameServerKind::Tls:
    case NameServerKind::Https: return !url.host.is_ip();
    default: return false;
  }
}

// Whether a key yields at least one pattern the policy can use.
bool key_has_patterns(std::string_view key, bool have_geosite) {
  for (const std::string& piece : dns::expand_policy_keys(key)) {
    if (piece.starts_with("geosite:")) {
      if (have_geosite && !trim(std::string_view(piece).substr(8)).empty()) return true;
      continue;
    }
    if (piece.find(':') != std::string::npos) continue;
    return true;
  }
  return false;
}

}  // namespace

BuildResult<std::vector<NameServerEntry>> parse_nameserver_entries(const std::optional<std::vector<std::string>>& list) {
  std::vector<NameServerEntry> out;
  if (!list) return out;
  out.reserve(list->size());
  for (const std::string& s : *list) {
    auto e = NameServerEntry::parse(s);
    if (!e) return chain_fail(fmt::format("failed to parse nameserver '{}': {}", s, e.error().to_string()));
    out.push_back(std::move(*e));
  }
  return out;
}

std::string normalize_hosts_wildcard(std::string_view pattern) {
  if (pattern.size() >= 2 && pattern.starts_with("*.")) return "+." + std::string(pattern.substr(2));
  return std::string(pattern);
}

dns::DnsClientList build_policy_bootstrap_clients(const std::vector<NameServerEntry>& default_nameservers,
                                                  const std::vector<NameServerEntry>& nameservers, Duration timeout) {
  const auto& source = default_nameservers.empty() ? nameservers : default_nameservers;
  std::vector<NameServerEntry> kept;
  for (const NameServerEntry& e : source) {
    if (e.proxy_name) continue;
    const auto kind = e.url.kind;
    if (kind == NameServerKind::System) {
      kept.push_back(e);
    } else if (kind != NameServerKind::RCode && e.url.host.is_ip()) {
      kept.push_back(e);
    }
  }
  return dns::build_configured_bootstrap_clients(kept, {}, timeout);
}

namespace {

struct PolicyState {
  const PolicyBuildInputs* in;
  dns::DnsClientList bootstrap;
};

Task<std::optional<IpAddr>> resolve_policy_host(PolicyState& st, const std::string& key, const std::string& url,
                                               const std::string& host) {
  if (st.bootstrap.empty()) {
    log::warn(kDnsParserTarget,
              "nameserver-policy entry '{}': URL '{}' uses hostname '{}' but no IP-literal or system "
              "nameserver/default-nameserver is available for policy bootstrap; skipping",
              key, url, host);
    co_return std::nullopt;
  }
  for (const auto& client : st.bootstrap) {
    auto r = co_await client->lookup_ip(host);
    if (!r) {
      if (r.error().kind() == dns::ClientError::Kind::Timeout) {
        log::warn(kDnsParserTarget,
                  "nameserver-policy entry '{}': bootstrap lookup for '{}' timed out; trying next bootstrap nameserver",
                  key, host);
      } else {
        log::warn(kDnsParserTarget, "nameserver-policy entry '{}': bootstrap lookup for '{}' via '{}' failed: {}",
                  key, host, url, r.error().to_string());
      }
      continue;
    }
    if (r->addresses.empty()) continue;
    co_return r->addresses.front();
  }
  log::warn(kDnsParserTarget, "nameserver-policy entry '{}': URL '{}' hostname '{}' resolved to no addresses; skipping",
            key, url, host);
  co_return std::nullopt;
}

Task<BuildResult<dns::DnsClientList>> build_policy_resolvers(PolicyState& st, const std::string& key,
                                                             const std::vector<std::string_view>& urls) {
  dns::DnsClientList clients;
  for (std::string_view url_view : urls) {
    const std::string url(url_view);
    auto parsed = NameServerEntry::parse(url);
    if (!parsed) {
      log::warn(kDnsParserTarget, "nameserver-policy entry '{}': skipping invalid URL '{}': {}", key, url,
                parsed.error().to_string());
      continue;
    }
    NameServerEntry entry = std::move(*parsed);
    if (!st.in->ipv6) entry.disable_ipv6 = true;
    dns::ResolvedHosts resolved;
    if (has_host_name(entry.url)) {
      const std::string host = *entry.url.host.name();
      auto addr = co_await resolve_policy_host(st, key, url, host);
      if (!addr) continue;
      resolved.emplace(host, *addr);
    }
    ProxyPtr proxy;
    if (entry.proxy_name) {
      auto it = st.in->proxies ? st.in->proxies->find(*entry.proxy_name) : dns::NamedProxies::const_iterator{};
      if (!st.in->proxies || it == st.in->proxies->end())
        co_return chain_fail(fmt::format("nameserver-policy entry '{}' references undefined proxy '{}' in nameserver '{}'",
                                   key, *entry.proxy_name, url));
      proxy = it->second;
    }
    auto client = dns::Resolver::build_single_resolver_from_entry_with_timeout(entry, resolved, proxy, std::nullopt);
    if (!client) co_return chain_fail(fmt::format("nameserver-policy entry '{}': {}", key, client.error().to_string()));
    clients.push_back(std::move(*client));
  }
  if (clients.empty())
    co_return chain_fail(fmt::format(
        "nameserver-policy entry '{}' has no valid nameservers after skipping unsupported entries (Class A per "
        "ADR-0002 — DNS leakage risk for internal/corporate domains)",
        key));
  co_return clients;
}

}  // namespace

Task<BuildResult<dns::NameserverPolicy>> build_nameserver_policy(PolicyBuildInputs in) {
  static const std::vector<NameServerEntry> kNone;
  PolicyState st{&in, build_policy_bootstrap_clients(in.default_nameservers ? *in.default_nameservers : kNone,
                                                     in.nameservers ? *in.nameservers : kNone, in.bootstrap_timeout)};
  std::vector<dns::PolicyKeyClients> keys;
  if (in.entries) {
    for (const auto& [key, value] : *in.entries) {
      if (!key_has_patterns(key, in.geosite != nullptr)) {
        // Passed on without clients so that the policy build reports the
        // dropped patterns; nothing gets inserted for it.
        keys.push_back(dns::PolicyKeyClients{key, {}});
        continue;
      }
      auto clients = co_await build_policy_resolvers(st, key, as_urls(value));
      if (!clients) co_return unexpected(clients.error());
      keys.push_back(dns::PolicyKeyClients{key, std::move(*clients)});
    }
  }
  co_return dns::NameserverPolicy::build(keys, in.geosite);
}

Task<BuildResult<void>> install_fakeip(dns::Resolver& resolver, const RawDns& raw,
                                       std::optional<fs::path> resource_dir, bool ipv6) {
  const fs::path dir = resource_dir ? *resource_dir : fs::path(".");
  const bool store = raw.store_fake_ip.value_or(false);
  auto v4 = co_await dns::fakeip::build_fakeip_pool(raw.fake_ip_range.value_or("198.18.0.1/16"), "fake-ip-range",
                                                     store, (dir / "fakeip-v4.json").string());
  if (!v4) co_return chain_fail(v4.error());
  if (!(*v4)->net().addr().is_v4()) co_return chain_fail("dns.fake-ip-range must be an IPv4 CIDR");
  std::shared_ptr<dns::fakeip::Pool> v6;
  if (ipv6 && raw.fake_ip_range6) {
    auto p = co_await dns::fakeip::build_fakeip_pool(*raw.fake_ip_range6, "fake-ip-range6", store,
                                                     (dir / "fakeip-v6.json").string());
    if (!p) co_return chain_fail(p.error());
    if (!(*p)->net().addr().is_v6()) co_return chain_fail("dns.fake-ip-range6 must be an IPv6 CIDR");
    v6 = std::move(*p);
  }
  resolver.set_fakeip_pools(std::move(*v4), std::move(v6));

  bool whitelist = false;
  if (raw.fake_ip_filter_mode) {
    const std::string& m = *raw.fake_ip_filter_mode;
    if (m == "whitelist" || m == "white-list") {
      whitelist = true;
    } else if (m != "blacklist" && m != "black-list") {
      log::warn(kDnsParserTarget, "dns.fake-ip-filter-mode '{}' unknown; using 'blacklist'", m);
    }
  }
  const std::vector<std::string> patterns = raw.fake_ip_filter.value_or(std::vector<std::string>{});
  resolver.set_fake_ip_filter(std::make_shared<const dns::Skipper>(patterns, whitelist));
  co_return BuildResult<void>{};
}

Task<BuildResult<DnsBuildOutput>> parse_dns_with_tuning(DnsBuildInputs in) {
  const RawConfig& raw = *in.raw;
  static const dns::NamedProxies kNoProxies;
  const dns::NamedProxies& proxies = in.proxies ? *in.proxies : kNoProxies;
  const bool enabled = raw.dns && raw.dns->enable.value_or(false);

  if (!enabled) {
    if (raw.dns && raw.dns->listen)
      log::warn(kDnsParserTarget,
                "dns.listen is set but dns.enable is not true; the DNS server is not started and names are resolved "
                "by the system resolver");
    auto hosts = dns::build_hosts_trie(raw.hosts);
    if (!hosts) co_return chain_fail(hosts.error());
    const bool use_hosts = raw.dns ? raw.dns->use_hosts.value_or(true) : true;
    const bool use_system_hosts = raw.dns ? raw.dns->use_system_hosts.value_or(true) : true;
    NameServerEntry system;
    system.url.kind = NameServerKind::System;
    dns::Resolver::Options options;
    options.hosts = std::move(*hosts);
    options.use_hosts = use_hosts;
    std::vector<NameServerEntry> primary{system};
    std::vector<NameServerEntry> none_fallback, none_default, none_proxy_server;
    auto built = co_await dns::Resolver::new_with_bootstrap_with_proxy_server_nameservers_and_tuning(
        std::move(primary), std::move(none_fallback), std::move(none_default), std::move(none_proxy_server),
        std::move(options), kNoProxies, in.tuning);
    if (!built) co_return chain_fail(fmt::format("failed to initialize system DNS: {}", built.error().to_string()));
    std::shared_ptr<dns::Resolver> resolver = std::move(*built);
    if (use_system_hosts)
      co_await dns::install_system_hosts(*resolver->system_hosts(), in.tuning.system_hosts_refresh_interval,
                                         in.system_hosts_path);
    co_return DnsBuildOutput{std::nullopt, std::move(resolver)};
  }

  const RawDns& d = *raw.dns;
  const bool use_hosts = d.use_hosts.value_or(true);
  const bool use_system_hosts = d.use_system_hosts.value_or(true);
  const bool ipv6 = raw.ipv6.value_or(false) && d.ipv6.value_or(false);
  bool arc = false;
  if (d.cache_algorithm) {
    if (*d.cache_algorithm == "arc") arc = true;
    else if (*d.cache_algorithm != "lru")
      co_return chain_fail(fmt::format("dns.cache-algorithm '{}' is unsupported", *d.cache_algorithm));
  }
  auto nameservers = parse_nameserver_entries(d.nameserver);
  if (!nameservers) co_return unexpected(nameservers.error());
  auto fallback = parse_nameserver_entries(d.fallback);
  if (!fallback) co_return unexpected(fallback.error());
  auto defaults = parse_nameserver_entries(d.default_nameserver);
  if (!defaults) co_return unexpected(defaults.error());
  auto proxy_server = parse_nameserver_entries(d.proxy_server_nameserver);
  if (!proxy_server) co_return unexpected(proxy_server.error());
  const bool respect_rules = d.respect_rules.value_or(false);
  if (!ipv6) {
    for (auto* list : {&*nameservers, &*fallback, &*defaults, &*proxy_server})
      for (NameServerEntry& e : *list) e.disable_ipv6 = true;
  }
  std::uint8_t mode = 0;
  if (d.enhanced_mode) {
    if (*d.enhanced_mode == "fake-ip") mode = 2;
    else if (*d.enhanced_mode == "redir-host") mode = 1;
    else
      log::warn(kDnsParserTarget, "dns.enhanced-mode {} is not fake-ip or redir-host; using normal mode",
                quote_debug(*d.enhanced_mode));
  }
  std::optional<SocketAddr> listen;
  if (d.listen) {
    listen = SocketAddr::parse(*d.listen);
    if (!listen)
      log::warn(kDnsParserTarget,
                "dns.listen {} is not an IP address and port (such as 127.0.0.1:1053 or [::1]:1053); the DNS server "
                "is not started",
                quote_debug(*d.listen));
  }
  auto hosts = dns::build_hosts_trie(raw.hosts);
  if (!hosts) co_return chain_fail(hosts.error());

  std::optional<dns::NameserverPolicy> policy;
  if (d.nameserver_policy && !d.nameserver_policy->empty()) {
    PolicyBuildInputs pin;
    pin.entries = &*d.nameserver_policy;
    pin.default_nameservers = &*defaults;
    pin.nameservers = &*nameservers;
    pin.proxies = &proxies;
    pin.geosite = in.geosite;
    pin.ipv6 = ipv6;
    pin.bootstrap_timeout = in.tuning.dns_bootstrap_timeout;
    auto built = co_await build_nameserver_policy(std::move(pin));
    if (!built) co_return unexpected(built.error());
    policy = std::move(*built);
  }

  std::optional<dns::FallbackFilter> filter;
  if (!fallback->empty()) {
    const std::string mmdb = in.geoip_path ? *in.geoip_path : default_geoip_path().string();
    std::optional<RawFallbackFilter> section = d.fallback_filter;
    auto filter_job = [section = std::move(section), mmdb]() { return dns::build_fallback_filter(section, mmdb); };
    try {
      filter = co_await run_blocking(std::move(filter_job));
    } catch (const std::exception& e) {
      co_return chain_fail(fmt::format("fallback-filter build task failed: {}", e.what()));
    }
  }

  dns::Resolver::Options options;
  options.hosts = std::move(*hosts);
  options.policy = std::move(policy);
  options.fallback_filter = std::move(filter);
  options.use_hosts = use_hosts;
  options.enhanced_mode = mode;
  auto built = co_await dns::Resolver::new_with_bootstrap_with_proxy_server_nameservers_and_tuning(
      std::move(*nameservers), std::move(*fallback), std::move(*defaults), std::move(*proxy_server),
      std::move(options), proxies, in.tuning);
  if (!built) co_return chain_fail(built.error().to_string());
  std::shared_ptr<dns::Resolver> resolver = std::move(*built);
  if (arc) resolver->set_cache(dns::DnsCache::new_with_algorithm(in.tuning.dns_cache_size, true));
  resolver->set_ipv6(ipv6);
  resolver->set_respect_rules(respect_rules);
  if (use_system_hosts)
    co_await dns::install_system_hosts(*resolver->system_hosts(), in.tuning.system_hosts_refresh_interval,
                                       in.system_hosts_path);
  if (mode == 2) {
    auto fake = co_await install_fakeip(*resolver, d, in.resource_dir, ipv6);
    if (!fake) co_return unexpected(fake.error());
  }
  co_return DnsBuildOutput{listen, std::move(resolver)};
}

BuildResult<void> rebind_dns_upstream_proxies(const dns::Resolver& resolver, const dns::NamedProxies& proxies) {
  auto rebind = [&](const dns::DnsClientList& clients) -> BuildResult<void> {
    for (const auto& client : clients) {
      if (!client) continue;
      const auto& binding = client->proxy_binding();
      if (!binding) continue;
      auto it = proxies.find(binding->proxy_name());
      if (it == proxies.end())
        return chain_fail(fmt::format("nameserver '{}' references proxy '{}', which is not defined",
                                client->upstream_label(), binding->proxy_name()));
      binding->set_adapter(it->second);
    }
    return {};
  };
  if (auto r = rebind(resolver.nameservers()); !r) return r;
  if (resolver.fallback()) {
    if (auto r = rebind(*resolver.fallback()); !r) return r;
  }
  if (resolver.policy()) {
    if (auto r = rebind(resolver.policy()->clients()); !r) return r;
  }
  return {};
}

}  // namespace quarn::config
