#include "config/build_config.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/blocking.h"
#include "common/log.h"
#include "common/text.h"
#include "common/wrapped_proxy.h"
#include "config/build_ech.h"
#include "config/proxy_types.h"
#include "config/save.h"
#include "proxy/direct.h"
#include "proxy/direct_dns.h"
#include "proxy/groups.h"
#include "proxy/reject.h"
#include "rules/rule_parser.h"

namespace quarn::config {

namespace fs = std::filesystem;

namespace {

std::mutex g_services_mu;
BuildServices g_services;

std::atomic<bool> g_skip_cert_verify_warned{false};

// The document's rules parsed without rule providers (the fallback when no
// rule-provider service is installed).
Result<RulesOutput, ChainError> parse_rules_without_providers(const RawConfig& raw, const ParserContext& ctx) {
  RulesOutput out;
  if (raw.rule_providers && !raw.rule_providers->empty())
    log::error(kConfigTarget, "rule-providers: not available in this build; {} providers not loaded",
               raw.rule_providers->size());
  if (!raw.rules) return out;
  for (const std::string& line : *raw.rules) {
    const std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    auto rule = parse_one_rule_or_subrule(t, {}, ctx, {});
    if (!rule) {
      std::string text = fmt::format("'{}': {}", t, rule.error());
      log::warn(kConfigTarget, "skipping rule {}", text);
      out.errors.push_back(std::move(text));
      continue;
    }
    out.rules.push_back(std::move(*rule));
  }
  return out;
}

// UTF-8 validation: the count of valid bytes before the first bad sequence.
std::optional<std::pair<std::size_t, std::string>> first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    } else {
      return std::pair{i, fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i)};
    }
    if (i + len > n) return std::pair{i, fmt::format("incomplete utf-8 byte sequence from index {}", i)};
    std::uint32_t cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80)
        return std::pair{i, fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i)};
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return std::pair{i, fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i)};
    i += len;
  }
  return std::nullopt;
}

}  // namespace

void set_build_services(BuildServices services) {
  std::lock_guard lock(g_services_mu);
  g_services = std::move(services);
}

BuildServices build_services() {
  std::lock_guard lock(g_services_mu);
  return g_services;
}

// ---- Loading --------------------------------------------------------------------

BuildResult<std::string> decode_config_bytes(std::string bytes, std::string_view path) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    bytes.erase(0, 3);
  if (auto bad = first_invalid_utf8(bytes))
    return chain_fail(fmt::format("config file {} is not valid UTF-8 at byte {}: {}. Re-save the file with UTF-8 encoding.",
                            path, bad->first, bad->second));
  return bytes;
}

BuildResult<RawConfig> parse_raw_yaml_checked(std::string_view text, const ProxiesNormalizer& normalize) {
  auto r = parse_raw_yaml(text, normalize);
  if (!r) return chain_fail(r.error().to_string());
  return std::move(*r);
}

Task<BuildResult<Config>> load_config(std::string path, BuildServices services) {
  auto read_job = [path]() -> Result<std::string, std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return unexpected(std::generic_category().message(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return unexpected(std::generic_category().message(errno));
    return bytes;
  };
  auto read = co_await run_blocking(std::move(read_job));
  if (!read) co_return chain_fail(fmt::format("failed to read config file {}: {}", path, read.error()));
  auto text = decode_config_bytes(std::move(*read), path);
  if (!text) co_return unexpected(text.error());
  auto raw = parse_raw_yaml_checked(*text, services.normalize_proxies);
  if (!raw) co_return unexpected(raw.error());
  co_return co_await build_config(std::move(*raw), resource_cache_dir_for_config_path(path), std::move(services));
}

Task<BuildResult<Config>> load_config_from_str_at_path(std::string text, std::string path, BuildServices services) {
  auto raw = parse_raw_yaml_checked(text, services.normalize_proxies);
  if (!raw) co_return unexpected(raw.error());
  co_return co_await build_config(std::move(*raw), resource_cache_dir_for_config_path(path), std::move(services));
}

Task<BuildResult<Config>> load_config_from_tree_at_path(yaml::Node parsed, std::string path, BuildServices services) {
  auto raw = parse_raw_yaml(std::move(parsed), services.normalize_proxies);
  if (!raw) co_return chain_fail(raw.error().to_string());
  co_return co_await build_config(std::move(*raw), resource_cache_dir_for_config_path(path), std::move(services));
}

// ---- Geodata files ----------------------------------------------------------------

Task<void> ensure_geodata(const RawConfig& raw, const GeoDataConfig& geo, const RuntimeTuning& tuning,
                          const BuildServices& services) {
  bool need_geoip = false, need_asn = false, need_geosite = false;
  if (raw.rules) {
    for (const std::string& line : *raw.rules) {
      need_geoip = need_geoip || line_is_geoip_rule(line);
      need_asn = need_asn || line_is_asn_rule(line);
      need_geosite = need_geosite || line_is_geosite_rule(line);
    }
  }
  need_geosite = need_geosite || dns_policy_uses_geosite(raw);
  if (!need_geoip && !need_asn && !need_geosite) co_return;

  // A file that cannot be examined or read counts as missing.
  auto missing = [](const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || ec) return true;
    std::ifstream probe(p, std::ios::binary);
    return !probe.good();
  };
  struct Want {
    std::string url;
    fs::path path;
  };
  std::vector<Want> downloads;
  if (need_geoip) {
    fs::path p = geo.mmdb_path ? fs::path(*geo.mmdb_path) : default_geoip_path();
    if (missing(p)) downloads.push_back({geo.mmdb_url, p});
  }
  if (need_asn) {
    fs::path p = geo.asn_path ? fs::path(*geo.asn_path) : default_asn_path();
    if (missing(p)) downloads.push_back({geo.asn_url, p});
  }
  if (need_geosite) {
    if (geo.geosite_path) {
      if (missing(*geo.geosite_path)) downloads.push_back({geo.geosite_url, fs::path(*geo.geosite_path)});
    } else {
      bool found = false;
      for (const fs::path& c : default_geosite_candidates()) found = found || !missing(c);
      if (!found) downloads.push_back({geo.geosite_url, default_geosite_path()});
    }
  }
  for (const Want& w : downloads) {
    log::info(kConfigTarget, "geodata: downloading {} to {}", redact_url_for_log(w.url), w.path.string());
    FallbackChooser chooser = [&raw, &services]() -> ProxyPtr {
      ProxyEntryBuilder build;
      if (services.parse_proxy) build = services.parse_proxy;
      return random_download_proxy(raw, nullptr, build);
    };
    auto r = co_await download_and_replace_with_tuning(w.url, w.path, tuning, chooser, services.fetch_geodata);
    if (!r)
      log::warn(kConfigTarget, "geodata: failed to download {} — {}", redact_url_for_log(w.url),
                r.error().to_string_alternate());
  }
}

// ---- Proxy and group table ----------------------------------------------------------

fs::path rebuild_base_dir(std::string_view config_path) { return resource_cache_dir_for_config_path(config_path); }

Result<RebuildOutput, ChainError> rebuild_from_raw_impl(const RawConfig& raw, const RebuildInputs& in,
                                                        const BuildServices& services) {
  // A rebuild takes groups and providers from a subscription; their times are checked like the document's.
  if (auto times = check_duration_keys(raw); !times) return unexpected(times.error());
  ProxyTable table;
  table["DIRECT"] = std::make_shared<WrappedProxy>(std::make_shared<DirectAdapter>(
      raw.routing_mark, std::nullopt, direct_resolver_over(in.resolver, /*keep_alive=*/false)));
  table["REJECT"] = std::make_shared<WrappedProxy>(std::make_shared<RejectAdapter>(false));
  table["REJECT-DROP"] = std::make_shared<WrappedProxy>(std::make_shared<RejectAdapter>(true));

  const std::vector<ProxyEntry> no_entries;
  const std::vector<ProxyEntry>& entries = raw.proxies ? *raw.proxies : no_entries;

  std::size_t skip_verify = 0;
  for (const ProxyEntry& e : entries) {
    const yaml::Node* v = entry_value(e, "skip-cert-verify");
    if (v && v->as_bool() == true) ++skip_verify;
  }
  if (skip_verify > 0 && log::enabled(log::Level::Warn, kConfigTarget) &&
      !g_skip_cert_verify_warned.exchange(true)) {
    log::warn(kConfigTarget,
              "skip-cert-verify=true on {} proxy entries: TLS certificate verification is disabled; connections are "
              "NOT authenticated against a trusted CA",
              skip_verify);
  }

  struct PendingDialer {
    std::string name;
    ProxyPtr proxy;
    std::string dialer;
  };
  std::vector<PendingDialer> dialers;
  std::unordered_map<std::string, bool> seen;
  for (const ProxyEntry& e : entries) {
    const yaml::Node* n = entry_value(e, "name");
    if (n == nullptr || !n->is_string()) return chain_fail("proxy entry is missing a string name");
    const std::string name = n->text();
    if (!seen.emplace(name, true).second) return chain_fail(fmt::format("duplicate proxy name '{}'", name));
    if (!services.parse_proxy)
      return chain_fail(fmt::format("proxy '{}' failed to parse: the proxy parser is not available in this build", name));
    auto built = services.parse_proxy(e);
    if (!built) return chain_fail(fmt::format("proxy '{}' failed to parse: {}", name, built.error()));
    const yaml::Node* d = entry_value(e, "dialer-proxy");
    if (d == nullptr || d->is_null() || (d->is_string() && d->text().empty())) {
      table[name] = std::move(*built);
      continue;
    }
    if (!d->is_string()) return chain_fail(fmt::format("proxy '{}': dialer-proxy must be a string", name));
    if (d->text() == name) return chain_fail(fmt::format("proxy '{}': dialer-proxy points to itself (cycle)", name));
    dialers.push_back({name, std::move(*built), d->text()});
  }

  const std::vector<RawProxyGroup> no_groups;
  const std::vector<RawProxyGroup>& groups = raw.proxy_groups ? *raw.proxy_groups : no_groups;
  std::vector<const RawProxyGroup*> pending;
  for (const RawProxyGroup& g : groups) pending.push_back(&g);
  if (!pending.empty() && !services.parse_group)
    return chain_fail(fmt::format("proxy group '{}' failed to resolve: the group parser is not available in this build",
                            pending.front()->name));

  while (!dialers.empty() || !pending.empty()) {
    bool progress = false;
    for (auto it = dialers.begin(); it != dialers.end();) {
      auto hit = table.find(it->dialer);
      if (hit == table.end()) {
        ++it;
        continue;
      }
      table[it->name] = std::make_shared<DialerProxyAdapter>(it->proxy, hit->second,
                                                             proxy_types().capabilities(it->proxy->adapter_type()));
      it = dialers.erase(it);
      progress = true;
    }
    for (auto it = pending.begin(); it != pending.end();) {
      auto built = services.parse_group(**it, table, in.providers, in.store);
      if (!built) {
        ++it;
        continue;
      }
      ProxyPtr group = std::move(*built);
      table[std::string(group->name())] = group;
      it = pending.erase(it);
      progress = true;
    }
    if (!progress) {
      if (!dialers.empty())
        return chain_fail(fmt::format("proxy '{}': dialer-proxy '{}' is missing or part of a cycle", dialers.front().name,
                                dialers.front().dialer));
      auto again = services.parse_group(*pending.front(), table, in.providers, in.store);
      return chain_fail(fmt::format("proxy group '{}' failed to resolve: {}", pending.front()->name,
                              again ? std::string("unresolved members") : again.error()));
    }
  }

  const bool has_global = std::any_of(groups.begin(), groups.end(), [](const RawProxyGroup& g) { return g.name == "GLOBAL"; });
  if (!has_global) {
    std::vector<ProxyPtr> members;
    std::unordered_map<std::string, bool> listed;
    auto add = [&](const std::string& name) {
      auto hit = table.find(name);
      if (hit == table.end()) return;
      if (!listed.emplace(std::string(hit->second->name()), true).second) return;
      members.push_back(hit->second);
    };
    add("DIRECT");
    add("REJECT");
    for (const ProxyEntry& e : entries) add(entry_value(e, "name")->text());
    for (const RawProxyGroup& g : groups) add(g.name);
    auto global = std::make_shared<SelectorGroup>("GLOBAL", std::move(members), std::vector<ProviderProxiesPtr>{});
    if (in.store) global = SelectorGroup::with_store(std::move(global), in.store);
    table["GLOBAL"] = std::move(global);
  }

  RebuildOutput out;
  out.proxies = std::move(table);
  if (!in.with_rules) return out;

  auto ctx = build_parser_context_from_raw(raw);
  if (!ctx) return unexpected(ctx.error());
  ProxyPtr download_proxy;
  if (!entries.empty()) {
    const yaml::Node* n = entry_value(entries.front(), "name");
    if (n && n->is_string()) {
      if (auto hit = out.proxies.find(n->text()); hit != out.proxies.end()) download_proxy = hit->second;
    }
  }
  Result<RulesOutput, ChainError> rules =
      services.load_rules_blocking
          ? services.load_rules_blocking(raw, in.base_dir, *ctx, download_proxy, in.tuning)
          : parse_rules_without_providers(raw, *ctx);
  if (!rules) return unexpected(rules.error());
  out.rules = std::move(rules->rules);
  return out;
}

Task<Result<ProxyTable, ChainError>> rebuild_proxies_from_raw_impl_async(std::shared_ptr<const RawConfig> raw,
                                                                         RebuildInputs in, BuildServices services) {
  in.with_rules = false;
  auto job = [raw = std::move(raw), in = std::move(in),
              services = std::move(services)]() -> Result<ProxyTable, ChainError> {
    auto r = rebuild_from_raw_impl(*raw, in, services);
    if (!r) return unexpected(r.error());
    return std::move(r->proxies);
  };
  co_return co_await spawn_blocking_with_current_dispatcher("config rebuild", std::move(job));
}

Result<RebuildOutput, ChainError> rebuild_from_raw_at_path_with_tuning(const RawConfig& raw,
                                                                       std::string_view config_path,
                                                                       std::shared_ptr<dns::Resolver> resolver,
                                                                       const RuntimeTuning& tuning,
                                                                       std::shared_ptr<SelectorStore> store,
                                                                       ProviderListMap providers,
                                                                       const BuildServices& services) {
  RebuildInputs in;
  in.base_dir = rebuild_base_dir(config_path);
  in.resolver = std::move(resolver);
  in.providers = std::move(providers);
  in.store = std::move(store);
  in.tuning = tuning;
  in.with_rules = true;
  return rebuild_from_raw_impl(raw, in, services);
}

// ---- The build ------------------------------------------------------------------------

Task<BuildResult<Config>> build_config(RawConfig raw, std::optional<fs::path> resource_dir, BuildServices services) {
  Config cfg;

  // 1. Runtime tuning.
  auto tuning = parse_runtime_tuning(raw);
  if (!tuning) co_return unexpected(tuning.error());
  cfg.tuning = *tuning;
  if (auto times = check_duration_keys(raw); !times) co_return unexpected(times.error());

  // 2. ECH pre-resolution (never fails).
  if (raw.proxies && !raw.proxies->empty()) {
    if (services.preresolve_ech) {
      co_await services.preresolve_ech(*raw.proxies, cfg.tuning.dns_query_timeout);
    } else {
      co_await preresolve_ech_with_timeout(cfg.tuning.dns_query_timeout, *raw.proxies);
    }
  }

  // 3. Geodata settings.
  auto geo = parse_geodata(raw.geodata);
  if (!geo) co_return unexpected(geo.error());
  cfg.geodata = *geo;

  // 4. Mode.
  auto mode = parse_tunnel_mode(raw.mode.value_or("rule"));
  if (!mode) co_return chain_fail("mode must be one of rule, global, or direct");
  cfg.mode = *mode;

  // 5. Simple settings.
  cfg.log_level = raw.log_level.value_or("info");
  cfg.bind_address = raw.bind_address.value_or("127.0.0.1");
  cfg.allow_lan = raw.allow_lan.value_or(false);
  cfg.ipv6 = raw.ipv6.value_or(false);
  cfg.tcp_concurrent = raw.tcp_concurrent.value_or(false);
  cfg.unified_delay = raw.unified_delay.value_or(true);

  // 6-8.
  auto fpm = parse_find_process_mode(raw.find_process_mode);
  if (!fpm) co_return unexpected(fpm.error());
  cfg.find_process_mode = *fpm;
  auto connlimit = parse_connlimit(raw.connlimit);
  if (!connlimit) co_return unexpected(connlimit.error());
  cfg.connlimit = *connlimit;
  auto hc = parse_healthcheck_concurrency(raw.healthcheck);
  if (!hc) co_return unexpected(hc.error());
  cfg.healthcheck_concurrency = *hc;

  // 9. Proxy providers.
  if (raw.proxy_providers && !raw.proxy_providers->empty()) {
    if (services.load_proxy_providers) {
      cfg.proxy_providers = co_await services.load_proxy_providers(raw, resource_dir, cfg.tuning);
    } else {
      log::error(kConfigTarget, "proxy-providers: not available in this build; {} providers not loaded",
                 raw.proxy_providers->size());
    }
  }
  ProviderListMap provider_lists;
  if (services.provider_lists) provider_lists = services.provider_lists(cfg.proxy_providers);

  // 10. Selector store.
  if (resource_dir) {
    const fs::path store_path = *resource_dir / std::string(kSelectorStoreFileName);
    auto open_job = [store_path]() -> BuildResult<std::shared_ptr<SelectorStore>> {
      return SelectorStore::open(store_path);
    };
    auto store = co_await spawn_blocking_with_current_dispatcher("selector store open", std::move(open_job));
    if (!store) co_return unexpected(store.error());
    cfg.selector_store = std::move(*store);
  }

  // 11. Geodata files.
  co_await ensure_geodata(raw, cfg.geodata, cfg.tuning, services);

  // 12. The document is shared read-only from here on.
  auto shared = std::make_shared<RawConfig>(std::move(raw));

  // 13. Rule parser context.
  auto ctx = co_await build_parser_context_with_geo_async(shared, cfg.geodata);
  if (!ctx) co_return unexpected(ctx.error());

  // 14. First proxy table (no resolver), for the DNS build.
  RebuildInputs rin;
  rin.base_dir = resource_dir;
  rin.providers = provider_lists;
  rin.store = cfg.selector_store;
  rin.tuning = cfg.tuning;
  auto first = co_await rebuild_proxies_from_raw_impl_async(shared, rin, services);
  if (!first) co_return unexpected(first.error());

  // 15. DNS.
  DnsBuildInputs din;
  din.raw = shared.get();
  din.proxies = &*first;
  din.geosite = ctx->geosite;
  din.geoip_path = cfg.geodata.mmdb_path;
  din.resource_dir = resource_dir;
  din.tuning = cfg.tuning;
  din.system_hosts_path = services.system_hosts_path;
  auto dns_out = co_await parse_dns_with_tuning(std::move(din));
  if (!dns_out) co_return unexpected(dns_out.error());
  cfg.resolver = dns_out->resolver;
  cfg.dns_listen = dns_out->listen;

  // 16. Second proxy table, with the resolver.
  rin.resolver = cfg.resolver;
  auto second = co_await rebuild_proxies_from_raw_impl_async(shared, rin, services);
  if (!second) co_return unexpected(second.error());
  first->clear();
  cfg.proxies = std::move(*second);

  // 17. DNS upstreams bound to proxies move to the final table.
  if (auto r = rebind_dns_upstream_proxies(*cfg.resolver, cfg.proxies); !r) co_return unexpected(r.error());

  // 18. Rules.
  {
    ProxyPtr download_proxy;
    if (shared->proxies && !shared->proxies->empty()) {
      const yaml::Node* n = entry_value(shared->proxies->front(), "name");
      if (n && n->is_string())
        if (auto hit = cfg.proxies.find(n->text()); hit != cfg.proxies.end()) download_proxy = hit->second;
    }
    Result<RulesOutput, ChainError> rules = RulesOutput{};
    if (services.load_rules) {
      rules = co_await services.load_rules(shared, resource_dir, *ctx, download_proxy, cfg.tuning);
    } else {
      ParserContext c = *ctx;
      auto rules_job = [shared, c]() { return parse_rules_without_providers(*shared, c); };
      rules = co_await spawn_blocking_with_current_dispatcher("rule-provider load", std::move(rules_job));
    }
    if (!rules) co_return unexpected(rules.error());
    cfg.rules = std::move(rules->rules);
    cfg.rule_providers = std::move(rules->providers);
    cfg.rule_errors = std::move(rules->errors);
  }
  *ctx = ParserContext{};

  // 19. Listeners.
  auto listeners = build_named_listeners(*shared, cfg.allow_lan ? cfg.bind_address : std::string("127.0.0.1"));
  if (!listeners) co_return unexpected(listeners.error());
  cfg.listeners = std::move(*listeners);

  // 20. Controller.
  if (shared->external_controller) {
    cfg.external_controller = SocketAddr::parse(*shared->external_controller);
    if (!cfg.external_controller && !trim(*shared->external_controller).empty())
      log::warn(kConfigTarget,
                "external-controller {} is not an IP address and port (such as 127.0.0.1:9090); the controller is "
                "not started",
                quote_debug(*shared->external_controller));
  }
  if (shared->external_controller_pipe) {
    const std::string_view p = trim(*shared->external_controller_pipe);
    if (!p.empty()) cfg.external_controller_pipe = std::string(p);
  }
  cfg.secret = shared->secret;

  // 21. Sniffer.
  auto sniffer = parse_sniffer_config(*shared);
  if (!sniffer) co_return unexpected(sniffer.error());
  cfg.sniffer = std::move(*sniffer);

  // 22. Authentication.
  auto auth = parse_auth_config(shared->authentication, shared->skip_auth_prefixes);
  if (!auth) co_return chain_fail(auth.error());
  cfg.auth = std::make_shared<const AuthConfig>(std::move(*auth));

  // 23.
  log::info(kConfigTarget, "Config loaded: mode={}, proxies={}, rules={}", to_string(cfg.mode), cfg.proxies.size(),
            cfg.rules.size());

  // 24. The document back out of its shared holder.
  if (shared.use_count() != 1) co_return chain_fail("config build retained an unexpected RawConfig reference");
  cfg.port = shared->port;
  cfg.socks_port = shared->socks_port;
  cfg.mixed_port = shared->mixed_port;
  cfg.tproxy_port = shared->tproxy_port;
  cfg.tproxy_sni = shared->tproxy_sni.value_or(true);
  cfg.routing_mark = shared->routing_mark;
  cfg.tun = shared->tun;
  cfg.raw = std::move(*shared);
  co_return cfg;
}

// ---- Saving ------------------------------------------------------------------------------

Task<Result<void, ChainError>> save_edited_config(std::string path, const RawConfig& doc) {
  auto r = co_await save_raw_config_async(path, doc);
  if (!r) {
    log::error(kConfigTarget, "failed to save config to {}: {}", path, r.error().to_string());
    co_return chain_fail(fmt::format("save config to {}: {}", path, r.error().to_string()));
  }
  co_return Result<void, ChainError>{};
}

}  // namespace quarn::config
