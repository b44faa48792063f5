#pragma once
// The configuration build: from the document text to the runtime `Config`
// the engine runs on, in a fixed order (tuning, ECH pre-resolution,
// geodata settings, simple settings, proxy providers, selector store,
// geodata files, rule parser context, proxies without and then with the
// resolver, DNS, rules, listeners, controller, sniffer, authentication),
// and the proxy and group table rebuilt from a document.
//
// The pieces built by other parts of the engine (the proxy and group
// parser, proxy providers, rule providers, the geodata HTTP client) come in
// through `BuildServices`; a service left empty is reported where it is
// needed, never silently skipped.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async.h"
#include "common/auth.h"
#include "common/dial.h"
#include "common/metadata.h"
#include "common/net.h"
#include "common/proxy.h"
#include "common/sniffer_config.h"
#include "common/tuning.h"
#include "config/build_dns.h"
#include "config/build_inbound.h"
#include "config/build_parser_context.h"
#include "config/build_tuning.h"
#include "config/geodata.h"
#include "config/raw_config.h"
#include "dns/resolver.h"
#include "proxy/group_members.h"
#include "proxy/selector_store.h"
#include "rules/rule_types.h"

namespace quarn::config {

class ProxyProvider;
class RuleProvider;

using ProxyTable = std::unordered_map<std::string, ProxyPtr>;
using ProviderListMap = std::unordered_map<std::string, ProviderProxiesPtr>;
using ProxyProviderMap = std::unordered_map<std::string, std::shared_ptr<ProxyProvider>>;
using RuleProviderTable = std::unordered_map<std::string, std::shared_ptr<RuleProvider>>;

// What the rules step yields.
struct RulesOutput {
  RuleProviderTable providers;
  RuleList rules;
  std::vector<std::string> errors;
};

struct BuildServices {
  // One `proxies` mapping into a proxy (error text on failure).
  std::function<Result<ProxyPtr, std::string>(const ProxyEntry&)> parse_proxy;
  // One `proxy-groups` entry against the current table and providers.
  std::function<Result<ProxyPtr, std::string>(const RawProxyGroup&, const ProxyTable&, const ProviderListMap&,
                                              const std::shared_ptr<SelectorStore>&)>
      parse_group;
  // Rewrites the VLESS multiplex aliases of `proxies` before reading.
  ProxiesNormalizer normalize_proxies;
  // Creates and refreshes the `proxy-providers` (problems of single
  // providers are logged and the provider left out by the service).
  std::function<Task<ProxyProviderMap>(const RawConfig&, std::optional<std::filesystem::path>, const RuntimeTuning&)>
      load_proxy_providers;
  // The member lists groups read from each provider.
  std::function<ProviderListMap(const ProxyProviderMap&)> provider_lists;
  // Rule providers and rules; runs its own blocking work.
  std::function<Task<Result<RulesOutput, ChainError>>(std::shared_ptr<const RawConfig>,
                                                      std::optional<std::filesystem::path>, ParserContext, ProxyPtr,
                                                      RuntimeTuning)>
      load_rules;
  // The same, synchronous, for rebuilds on the blocking pool.
  std::function<Result<RulesOutput, ChainError>(const RawConfig&, std::optional<std::filesystem::path>,
                                                const ParserContext&, ProxyPtr, const RuntimeTuning&)>
      load_rules_blocking;
  // Geodata downloads (empty: the process default).
  GeodataFetcher fetch_geodata;
  // Fills `ech-opts.config` of proxy entries from DNS (empty: the built-in
  // lookup). Bounded by the time-out as a whole.
  std::function<Task<void>(std::vector<ProxyEntry>&, Duration)> preresolve_ech;
  // Where the system hosts file is read from.
  std::string system_hosts_path = "/etc/hosts";
};

// The services of the running program (installed once at start-up).
void set_build_services(BuildServices services);
BuildServices build_services();

struct Config {
  RuntimeTuning tuning;
  GeoDataConfig geodata;
  TunnelMode mode = TunnelMode::Rule;
  std::string log_level = "info";
  std::string bind_address = "127.0.0.1";
  bool allow_lan = false;
  bool ipv6 = false;
  bool tcp_concurrent = false;
  bool unified_delay = true;
  FindProcessMode find_process_mode = FindProcessMode::Strict;
  ConnLimits connlimit;
  std::optional<HealthcheckConcurrency> healthcheck_concurrency;
  ProxyProviderMap proxy_providers;
  std::shared_ptr<dns::Resolver> resolver;
  std::optional<SocketAddr> dns_listen;
  ProxyTable proxies;
  RuleList rules;
  RuleProviderTable rule_providers;
  std::vector<std::string> rule_errors;
  ListenerConfig listeners;
  std::optional<SocketAddr> external_controller;
  std::optional<std::string> external_controller_pipe;
  std::optional<std::string> secret;
  SnifferConfig sniffer;
  std::shared_ptr<const AuthConfig> auth;
  std::optional<std::uint16_t> port, socks_port, mixed_port, tproxy_port;
  bool tproxy_sni = true;
  std::optional<std::uint32_t> routing_mark;
  std::optional<RawTun> tun;
  // The selector store the groups of this build persist to (kept so that
  // rebuilds after edits keep the user's selections).
  std::shared_ptr<SelectorStore> selector_store;
  RawConfig raw;
};

// Reads the file (a leading UTF-8 byte-order mark dropped, the rest UTF-8)
// and builds it.
Task<BuildResult<Config>> load_config(std::string path, BuildServices services = build_services());
// Builds configuration text as if read from `path`.
Task<BuildResult<Config>> load_config_from_str_at_path(std::string text, std::string path,
                                                       BuildServices services = build_services());
// The same for the tree yaml::parse gave for the text.
Task<BuildResult<Config>> load_config_from_tree_at_path(yaml::Node parsed, std::string path,
                                                        BuildServices services = build_services());
// Decodes file bytes: the mark dropped, UTF-8 checked ("config file {} is
// not valid UTF-8 at byte {}: {}. Re-save the file with UTF-8 encoding.").
BuildResult<std::string> decode_config_bytes(std::string bytes, std::string_view path);
BuildResult<RawConfig> parse_raw_yaml_checked(std::string_view text, const ProxiesNormalizer& normalize);

Task<BuildResult<Config>> build_config(RawConfig raw, std::optional<std::filesystem::path> resource_dir,
                                       BuildServices services = build_services());

// Downloads the geodata files the rules need and that are missing. Never
// fails; problems are logged.
Task<void> ensure_geodata(const RawConfig& raw, const GeoDataConfig& geo, const RuntimeTuning& tuning,
                          const BuildServices& services);

// ---- Proxy and group table ------------------------------------------------------

struct RebuildInputs {
  std::optional<std::filesystem::path> base_dir;
  std::shared_ptr<dns::Resolver> resolver;
  ProviderListMap providers;
  std::shared_ptr<SelectorStore> store;
  RuntimeTuning tuning;
  bool with_rules = false;
  std::optional<std::uint32_t> routing_mark_override;  // unused; the document's routing-mark applies
};

struct RebuildOutput {
  ProxyTable proxies;
  RuleList rules;
};

// The built-ins, every configured proxy (wrapped with its dialer proxy),
// every group and GLOBAL; the rules when asked. Synchronous.
Result<RebuildOutput, ChainError> rebuild_from_raw_impl(const RawConfig& raw, const RebuildInputs& in,
                                                        const BuildServices& services);
// On the blocking pool, proxies and groups only.
Task<Result<ProxyTable, ChainError>> rebuild_proxies_from_raw_impl_async(std::shared_ptr<const RawConfig> raw,
                                                                         RebuildInputs in, BuildServices services);
// The rebuild after an edit. The selector store and the provider lists of
// the running configuration are passed so that selections survive and
// provider members stay in their groups.
Result<RebuildOutput, ChainError> rebuild_from_raw_at_path_with_tuning(const RawConfig& raw,
                                                                       std::string_view config_path,
                                                                       std::shared_ptr<dns::Resolver> resolver,
                                                                       const RuntimeTuning& tuning,
                                                                       std::shared_ptr<SelectorStore> store,
                                                                       ProviderListMap providers,
                                                                       const BuildServices& services);

// The base directory of rebuilds after edits.
std::filesystem::path rebuild_base_dir(std::string_view config_path);

// ---- Saving ---------------------------------------------------------------------

// Saves the document after an edit; a failure is logged as an error (the
// in-memory document stays as it is) and returned.
Task<Result<void, ChainError>> save_edited_config(std::string path, const RawConfig& doc);

}  // namespace quarn::config
