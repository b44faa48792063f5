#pragma once
// The configuration document as the user wrote it: `RawConfig` with its 43
// optional top-level keys, and the records of proxy groups, provider health
// checks, proxy providers, rule providers, subscriptions, listeners and
// geodata settings.
//
// The records hold what the document says, typed and otherwise unchecked:
// no defaults, no checks across keys. Every record reads from a `Cursor`
// (both reading paths, config/codec.h), writes itself as a mapping in its
// declared key order, compares field by field and copies deeply.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "config/codec.h"
#include "config/raw_sections.h"
#include "config/yaml_doc.h"

namespace quarn::config {

// One string or a list of strings (`exclude-type`): null is absent, one
// string gives a one-element list.
ReadResult<std::optional<std::vector<std::string>>> deserialize_string_or_seq(const Cursor& c);

// The `health-check` block of a proxy provider.
struct RawHealthCheck {
  std::optional<bool> enable;
  std::optional<std::string> url;
  std::optional<std::uint64_t> interval;
  std::optional<std::uint64_t> timeout;
  std::optional<bool> lazy;

  static constexpr std::array<std::string_view, 5> kKeys = {"enable", "url", "interval", "timeout", "lazy"};
  static ReadResult<RawHealthCheck> deserialize(const Cursor& c);
  yaml::Node serialize() const;
  bool operator==(const RawHealthCheck&) const = default;
};

// One entry of `proxy-groups`.
struct RawProxyGroup {
  std::string name;  // required
  std::string type;  // required
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::string> url;
  std::optional<std::uint64_t> interval;
  std::optional<std::uint16_t> tolerance;
  std::optional<std::string> strategy;
  std::optional<bool> lazy;
  std::optional<std::vector<std::string>> use;
  std::optional<std::string> filter;
  std::optional<std::string> exclude_filter;
  std::optional<std::vector<std::string>> exclude_type;  // written only when present
  std::optional<bool> include_all;
  std::optional<bool> include_all_proxies;

  static constexpr std::array<std::string_view, 14> kKeys = {
      "name", "type", "proxies", "url", "interval", "tolerance", "strategy", "lazy", "use",
      "filter", "exclude-filter", "exclude-type", "include-all", "include-all-proxies"};
  static ReadResult<RawProxyGroup> deserialize(const Cursor& c);
  yaml::Node serialize() const;
  bool operator==(const RawProxyGroup&) const = default;
};

// One value of `proxy-providers` (the map key is the provider's name).
struct RawProxyProvider {
  std::string type;  // required
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::uint64_t> interval;
  std::optional<std::string> filter;
  std::optional<std::string> exclude_filter;
  std::optional<std::vector<std::string>> exclude_type;  // written only when present
  std::optional<RawHealthCheck> health_check;
  std::optional<std::unordered_map<std::string, std::string>> header;  // written only when present

  static constexpr std::array<std::string_view, 9> kKeys = {
      "type", "url", "path", "interval", "filter", "exclude-filter", "exclude-type", "health-check", "header"};
  static ReadResult<RawProxyProvider> deserialize(const Cursor& c);
  yaml::Node serialize() const;
  bool operator==(const RawProxyProvider&) const = default;
};

// One value of `rule-providers` (the map key is the provider's name).
struct RawRuleProvider {
  std::string type;      // required
  std::string behavior;  // required
  std::optional<std::string> format;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::uint64_t> interval;
  std::optional<std::vector<std::string>> payload;

  static constexpr std::array<std::string_view, 7> kKeys = {"type", "behavior", "format", "url",
                                                            "path", "interval", "payload"};
  static ReadResult<RawRuleProvider> deserialize(const Cursor& c);
  yaml::Node serialize() const;
  bool operator==(const RawRuleProvider&) const = default;
};

// One entry of `subscriptions`.
struct RawSubscription {
  std::string name;  // required
  std::string url;   // required
  std::optional<std::uint64_t> interval;
  std::optional<std::int64_t> last_updated;

  static constexpr std::array<std::string_view, 4> kKeys = {"name", "url", "interval", "last-updated"};
  static ReadResult<RawSubscription> deserialize(const Cursor& c);
  yaml::Node serialize() const;
  bool operator==(const RawSubscription&) const = default;
};

// One entry of `listeners`.
struct RawListener {
  std::string name;        // required
  std::string type;        // required
  std::uint16_t port = 0;  // required
  std::optional<std::string> listen;
  std::optional<bool> tproxy_sni;
  std::optional<std::uint64_t> max_connections;

  static constexpr std::array<std::string_view, 6> kKeys = {"name", "type", "port", "listen", "tproxy-sni",
                                                            "max-connections"};
  static ReadResult<RawListener> deserialize(const Cursor& c);
  yaml::Node serialize() const;
  bool operator==(const RawListener&) const = default;
};

// The `url` block of `geodata`.
struct RawGeoDataUrls {
  std::optional<std::string> mmdb;
  std::optional<std::string> asn;
  std::optional<std::string> geosite;

  static constexpr std::array<std::string_view, 3> kKeys = {"mmdb", "asn", "geosite"};
  static ReadResult<RawGeoDataUrls> deserialize(const Cursor& c);
  yaml::Node serialize() const;
  bool operator==(const RawGeoDataUrls&) const = default;
};

// The `geodata` section.
struct RawGeoDataConfig {
  std::optional<std::string> mmdb_path;
  std::optional<std::string> asn_path;
  std::optional<std::string> geosite_path;
  bool auto_update = false;  // a missing key reads as false; null is refused
  std::optional<std::uint32_t> auto_update_interval;
  std::optional<RawGeoDataUrls> url;
  // Accepted and not used; kept as written so their presence can be told.
  std::optional<yaml::Node> geodata_mode;
  std::optional<yaml::Node> geodata_loader;
  std::optional<yaml::Node> geoip_matcher;

  static constexpr std::array<std::string_view, 9> kKeys = {
      "mmdb-path", "asn-path", "geosite-path", "auto-update", "auto-update-interval",
      "url", "geodata-mode", "geodata-loader", "geoip-matcher"};
  static ReadResult<RawGeoDataConfig> deserialize(const Cursor& c);
  yaml::Node serialize() const;
  bool operator==(const RawGeoDataConfig&) const = default;
};

// One entry of `proxies`: the proxy's keys with their values as read. The
// proxy parser gives them meaning; this layer does not look inside.
using ProxyEntry = std::unordered_map<std::string, yaml::Node>;

struct RawConfig {
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> socks_port;
  std::optional<std::uint16_t> mixed_port;
  std::optional<bool> allow_lan;
  std::optional<std::string> bind_address;
  std::optional<std::string> mode;
  std::optional<std::string> log_level;
  std::optional<bool> ipv6;
  std::optional<bool> tcp_concurrent;
  std::optional<bool> unified_delay;
  std::optional<std::uint64_t> dial_timeout_ms;
  std::optional<std::string> find_process_mode;
  std::optional<RawConnLimit> connlimit;
  std::optional<RawHealthCheckConcurrency> healthcheck;
  std::optional<RawTcpTuning> tcp;
  std::optional<RawDiagnosticsTuning> diagnostics;
  std::optional<RawDownloadTuning> downloads;
  std::optional<RawResourceTuning> resources;
  std::optional<yaml::Node> memory_valve;
  std::optional<RawProtocolTuning> protocols;
  std::optional<RawTun> tun;
  std::optional<std::string> interface_name;
  std::optional<std::string> external_controller;
  std::optional<std::string> external_controller_pipe;
  std::optional<std::string> secret;
  std::optional<RawDns> dns;
  std::optional<std::vector<ProxyEntry>> proxies;
  std::optional<std::vector<RawProxyGroup>> proxy_groups;
  std::optional<std::unordered_map<std::string, RawProxyProvider>> proxy_providers;
  std::optional<std::vector<std::string>> rules;
  std::optional<std::unordered_map<std::string, RawRuleProvider>> rule_providers;
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> sub_rules;
  std::optional<std::vector<RawSubscription>> subscriptions;
  std::optional<std::uint16_t> tproxy_port;
  std::optional<bool> tproxy_sni;
  std::optional<std::uint32_t> routing_mark;
  std::optional<std::unordered_map<std::string, HostsValue>> hosts;
  std::optional<RawSniffer> sniffer;
  std::optional<std::vector<RawListener>> listeners;
  std::optional<std::vector<std::string>> authentication;
  std::optional<std::vector<std::string>> skip_auth_prefixes;
  std::optional<RawGeoDataConfig> geodata;
  std::optional<std::uint64_t> max_connections;

  // The top-level keys in declared order (also the order of writing).
  static constexpr std::array<std::string_view, 43> kKeys = {
      "port", "socks-port", "mixed-port", "allow-lan", "bind-address", "mode", "log-level", "ipv6",
      "tcp-concurrent", "unified-delay", "dial-timeout-ms", "find-process-mode", "connlimit", "healthcheck",
      "tcp", "diagnostics", "downloads", "resources", "memory-valve", "protocols", "tun", "interface-name",
      "external-controller", "external-controller-pipe", "secret", "dns", "proxies", "proxy-groups",
      "proxy-providers", "rules", "rule-providers", "sub-rules", "subscriptions", "tproxy-port", "tproxy-sni",
      "routing-mark", "hosts", "sniffer", "listeners", "authentication", "skip-auth-prefixes", "geodata",
      "max-connections"};

  // The value-tree path: the root of a tree made by `yaml::load` (a tag on
  // the root is looked through). A null root gives every key absent.
  static ReadResult<RawConfig> deserialize(const yaml::Node& root);
  // The text path: YAML text holding one document, read as it stands
  // (aliases followed, merge keys not expanded, positions in errors).
  static ReadResult<RawConfig> deserialize_text(std::string_view text);
  static ReadResult<RawConfig> deserialize_text(std::string_view text, const yaml::ParseOptions& options);
  // The record reader itself, on either path.
  static ReadResult<RawConfig> deserialize(const Cursor& c);

  // The document as a value tree: a mapping of all 43 keys in declared
  // order, null for an absent key.
  yaml::Node serialize() const;
  // The document as YAML text; fails only when the YAML writer fails.
  Result<std::string, std::string> serialize_text() const;

  // A deep copy; copied hash maps iterate in the order of their source.
  RawConfig clone() const;

  bool operator==(const RawConfig&) const = default;
};

// Rewrites the proxies' keys before the document is read (the VLESS
// multiplex aliases); supplied by the proxy parser.
using ProxiesNormalizer = std::function<void(yaml::Node& proxies)>;

// The value-tree load of a configuration text: exactly one document,
// duplicate keys refused anywhere, merge keys expanded, a tag on the root
// looked through, `proxies` normalised when a normaliser is given, then read
// by `RawConfig::deserialize`.
ReadResult<RawConfig> parse_raw_yaml(std::string_view text, const ProxiesNormalizer& normalize_proxies = {});
// The same with limits of the YAML reader other than the defaults.
ReadResult<RawConfig> parse_raw_yaml(std::string_view text, const yaml::ParseOptions& options,
                                     const ProxiesNormalizer& normalize_proxies = {});
// The same for the tree yaml::parse gave for the text (default limits).
ReadResult<RawConfig> parse_raw_yaml(yaml::Node parsed, const ProxiesNormalizer& normalize_proxies = {});

}  // namespace quarn::config
