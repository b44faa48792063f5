#include "config/raw_config.h"

#include <algorithm>
#include <utility>

namespace quarn::config {

namespace {

// Reads a record of type R where a list item or a map value is expected.
template <class R>
auto record_reader() {
  return [](const Cursor& c) { return R::deserialize(c); };
}

template <class R>
ReadStatus read_record_list(const Cursor& v, std::optional<std::vector<R>>& out) {
  return v.opt(out, [](const Cursor& c) { return c.read_list<R>(record_reader<R>()); });
}

template <class R>
ReadStatus read_record_map(const Cursor& v, std::optional<std::unordered_map<std::string, R>>& out) {
  return v.opt(out, [](const Cursor& c) { return c.read_map<R>(record_reader<R>()); });
}

ReadResult<ProxyEntry> read_proxy_entry(const Cursor& c) {
  return c.read_map<yaml::Node>([](const Cursor& v) { return v.read_raw(); });
}

// The rule lines, usually the longest list of a document: when every line
// is a plain string they are taken whole out of a tree made for this read
// (see Cursor::consuming; elsewhere read_raw gives a copy), else read, and
// refused with the usual errors, as any list of strings.
ReadResult<std::vector<std::string>> read_rule_lines(const Cursor& c) {
  const yaml::Node& n = c.node();
  const auto& items = n.items();
  const bool plain = !c.text_path() && n.is_sequence() && !n.has_tag() &&
                     std::all_of(items.begin(), items.end(),
                                 [](const yaml::Node& i) { return i.is_string() && !i.has_tag(); });
  if (!plain) return c.read_string_list();
  auto taken = c.read_raw();
  if (!taken) return unexpected(std::move(taken).error());
  std::vector<std::string> lines;
  lines.reserve(taken->items().size());
  // `taken` is this function's own node: its texts can be moved out.
  for (const yaml::Node& item : taken->items()) lines.push_back(std::move(const_cast<std::string&>(item.text())));
  return lines;
}

}  // namespace

ReadResult<std::optional<std::vector<std::string>>> deserialize_string_or_seq(const Cursor& c) {
  return c.read_string_or_seq();
}

// ---------------------------------------------------------------------------
// RawHealthCheck

ReadResult<RawHealthCheck> RawHealthCheck::deserialize(const Cursor& c) {
  RawHealthCheck r;
  auto st = c.read_record("struct RawHealthCheck", kKeys, [&](std::size_t i, const Cursor& v) -> ReadStatus {
    switch (i) {
      case 0: return v.opt_bool(r.enable);
      case 1: return v.opt_string(r.url);
      case 2: return v.opt_u64(r.interval);
      case 3: return v.opt_u64(r.timeout);
      default: return v.opt_bool(r.lazy);
    }
  });
  if (!st) return unexpected(std::move(st).error());
  return r;
}

yaml::Node RawHealthCheck::serialize() const {
  MapBuilder b;
  b.put("enable", enable).put("url", url).put("interval", interval).put("timeout", timeout).put("lazy", lazy);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// RawProxyGroup

ReadResult<RawProxyGroup> RawProxyGroup::deserialize(const Cursor& c) {
  RawProxyGroup r;
  bool have_name = false, have_type = false;
  auto st = c.read_record("struct RawProxyGroup", kKeys, [&](std::size_t i, const Cursor& v) -> ReadStatus {
    switch (i) {
      case 0: have_name = true; return v.req(r.name, &Cursor::read_string);
      case 1: have_type = true; return v.req(r.type, &Cursor::read_string);
      case 2: return v.opt_string_list(r.proxies);
      case 3: return v.opt_string(r.url);
      case 4: return v.opt_u64(r.interval);
      case 5: return v.opt_u16(r.tolerance);
      case 6: return v.opt_string(r.strategy);
      case 7: return v.opt_bool(r.lazy);
      case 8: return v.opt_string_list(r.use);
      case 9: return v.opt_string(r.filter);
      case 10: return v.opt_string(r.exclude_filter);
      case 11: return v.opt_string_or_seq(r.exclude_type);
      case 12: return v.opt_bool(r.include_all);
      default: return v.opt_bool(r.include_all_proxies);
    }
  });
  if (!st) return unexpected(std::move(st).error());
  if (!have_name) return unexpected(c.missing_field("name"));
  if (!have_type) return unexpected(c.missing_field("type"));
  return r;
}

yaml::Node RawProxyGroup::serialize() const {
  MapBuilder b;
  b.put("name", name)
      .put("type", type)
      .put("proxies", proxies)
      .put("url", url)
      .put("interval", interval)
      .put("tolerance", tolerance)
      .put("strategy", strategy)
      .put("lazy", lazy)
      .put("use", use)
      .put("filter", filter)
      .put("exclude-filter", exclude_filter)
      .put_if("exclude-type", exclude_type)
      .put("include-all", include_all)
      .put("include-all-proxies", include_all_proxies);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// RawProxyProvider

ReadResult<RawProxyProvider> RawProxyProvider::deserialize(const Cursor& c) {
  RawProxyProvider r;
  bool have_type = false;
  auto st = c.read_record("struct RawProxyProvider", kKeys, [&](std::size_t i, const Cursor& v) -> ReadStatus {
    switch (i) {
      case 0: have_type = true; return v.req(r.type, &Cursor::read_string);
      case 1: return v.opt_string(r.url);
      case 2: return v.opt_string(r.path);
      case 3: return v.opt_u64(r.interval);
      case 4: return v.opt_string(r.filter);
      case 5: return v.opt_string(r.exclude_filter);
      case 6: return v.opt_string_or_seq(r.exclude_type);
      case 7: return v.opt_record(r.health_check);
      default:
        return v.opt(r.header, [](const Cursor& h) {
          return h.read_map<std::string>([](const Cursor& x) { return x.read_string(); });
        });
    }
  });
  if (!st) return unexpected(std::move(st).error());
  if (!have_type) return unexpected(c.missing_field("type"));
  return r;
}

yaml::Node RawProxyProvider::serialize() const {
  MapBuilder b;
  b.put("type", type)
      .put("url", url)
      .put("path", path)
      .put("interval", interval)
      .put("filter", filter)
      .put("exclude-filter", exclude_filter)
      .put_if("exclude-type", exclude_type)
      .put("health-check", health_check)
      .put_if("header", header);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// RawRuleProvider

ReadResult<RawRuleProvider> RawRuleProvider::deserialize(const Cursor& c) {
  RawRuleProvider r;
  bool have_type = false, have_behavior = false;
  auto st = c.read_record("struct RawRuleProvider", kKeys, [&](std::size_t i, const Cursor& v) -> ReadStatus {
    switch (i) {
      case 0: have_type = true; return v.req(r.type, &Cursor::read_string);
      case 1: have_behavior = true; return v.req(r.behavior, &Cursor::read_string);
      case 2: return v.opt_string(r.format);
      case 3: return v.opt_string(r.url);
      case 4: return v.opt_string(r.path);
      case 5: return v.opt_u64(r.interval);
      default: return v.opt_string_list(r.payload);
    }
  });
  if (!st) return unexpected(std::move(st).error());
  if (!have_type) return unexpected(c.missing_field("type"));
  if (!have_behavior) return unexpected(c.missing_field("behavior"));
  return r;
}

yaml::Node RawRuleProvider::serialize() const {
  MapBuilder b;
  b.put("type", type)
      .put("behavior", behavior)
      .put("format", format)
      .put("url", url)
      .put("path", path)
      .put("interval", interval)
      .put("payload", payload);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// RawSubscription

ReadResult<RawSubscription> RawSubscription::deserialize(const Cursor& c) {
  RawSubscription r;
  bool have_name = false, have_url = false;
  auto st = c.read_record("struct RawSubscription", kKeys, [&](std::size_t i, const Cursor& v) -> ReadStatus {
    switch (i) {
      case 0: have_name = true; return v.req(r.name, &Cursor::read_string);
      case 1: have_url = true; return v.req(r.url, &Cursor::read_string);
      case 2: return v.opt_u64(r.interval);
      default: return v.opt_i64(r.last_updated);
    }
  });
  if (!st) return unexpected(std::move(st).error());
  if (!have_name) return unexpected(c.missing_field("name"));
  if (!have_url) return unexpected(c.missing_field("url"));
  return r;
}

yaml::Node RawSubscription::serialize() const {
  MapBuilder b;
  b.put("name", name).put("url", url).put("interval", interval).put("last-updated", last_updated);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// RawListener

ReadResult<RawListener> RawListener::deserialize(const Cursor& c) {
  RawListener r;
  bool have_name = false, have_type = false, have_port = false;
  auto st = c.read_record("struct RawListener", kKeys, [&](std::size_t i, const Cursor& v) -> ReadStatus {
    switch (i) {
      case 0: have_name = true; return v.req(r.name, &Cursor::read_string);
      case 1: have_type = true; return v.req(r.type, &Cursor::read_string);
      case 2: have_port = true; return v.req(r.port, &Cursor::read_u16);
      case 3: return v.opt_string(r.listen);
      case 4: return v.opt_bool(r.tproxy_sni);
      default: return v.opt_usize(r.max_connections);
    }
  });
  if (!st) return unexpected(std::move(st).error());
  if (!have_name) return unexpected(c.missing_field("name"));
  if (!have_type) return unexpected(c.missing_field("type"));
  if (!have_port) return unexpected(c.missing_field("port"));
  return r;
}

yaml::Node RawListener::serialize() const {
  MapBuilder b;
  b.put("name", name)
      .put("type", type)
      .put("port", port)
      .put("listen", listen)
      .put("tproxy-sni", tproxy_sni)
      .put("max-connections", max_connections);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// Geodata

ReadResult<RawGeoDataUrls> RawGeoDataUrls::deserialize(const Cursor& c) {
  RawGeoDataUrls r;
  auto st = c.read_record("struct RawGeoDataUrls", kKeys, [&](std::size_t i, const Cursor& v) -> ReadStatus {
    switch (i) {
      case 0: return v.opt_string(r.mmdb);
      case 1: return v.opt_string(r.asn);
      default: return v.opt_string(r.geosite);
    }
  });
  if (!st) return unexpected(std::move(st).error());
  return r;
}

yaml::Node RawGeoDataUrls::serialize() const {
  MapBuilder b;
  b.put("mmdb", mmdb).put("asn", asn).put("geosite", geosite);
  return std::move(b).take();
}

ReadResult<RawGeoDataConfig> RawGeoDataConfig::deserialize(const Cursor& c) {
  RawGeoDataConfig r;
  auto st = c.read_record("struct RawGeoDataConfig", kKeys, [&](std::size_t i, const Cursor& v) -> ReadStatus {
    switch (i) {
      case 0: return v.opt_string(r.mmdb_path);
      case 1: return v.opt_string(r.asn_path);
      case 2: return v.opt_string(r.geosite_path);
      case 3: return v.req(r.auto_update, &Cursor::read_bool);
      case 4: return v.opt_u32(r.auto_update_interval);
      case 5: return v.opt_record(r.url);
      case 6: return v.opt_raw(r.geodata_mode);
      case 7: return v.opt_raw(r.geodata_loader);
      default: return v.opt_raw(r.geoip_matcher);
    }
  });
  if (!st) return unexpected(std::move(st).error());
  return r;
}

yaml::Node RawGeoDataConfig::serialize() const {
  MapBuilder b;
  b.put("mmdb-path", mmdb_path)
      .put("asn-path", asn_path)
      .put("geosite-path", geosite_path)
      .put("auto-update", auto_update)
      .put("auto-update-interval", auto_update_interval)
      .put("url", url)
      .put("geodata-mode", geodata_mode)
      .put("geodata-loader", geodata_loader)
      .put("geoip-matcher", geoip_matcher);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// RawConfig

ReadResult<RawConfig> RawConfig::deserialize(const Cursor& c) {
  RawConfig r;
  auto st = c.read_record("struct RawConfig", kKeys, [&](std::size_t i, const Cursor& v) -> ReadStatus {
    switch (i) {
      case 0: return v.opt_u16(r.port);
      case 1: return v.opt_u16(r.socks_port);
      case 2: return v.opt_u16(r.mixed_port);
      case 3: return v.opt_bool(r.allow_lan);
      case 4: return v.opt_string(r.bind_address);
      case 5: return v.opt_string(r.mode);
      case 6: return v.opt_string(r.log_level);
      case 7: return v.opt_bool(r.ipv6);
      case 8: return v.opt_bool(r.tcp_concurrent);
      case 9: return v.opt_bool(r.unified_delay);
      case 10: return v.opt_u64(r.dial_timeout_ms);
      case 11: return v.opt_string(r.find_process_mode);
      case 12: return v.opt_record(r.connlimit);
      case 13: return v.opt_record(r.healthcheck);
      case 14: return v.opt_record(r.tcp);
      case 15: return v.opt_record(r.diagnostics);
      case 16: return v.opt_record(r.downloads);
      case 17: return v.opt_record(r.resources);
      case 18: return v.opt_raw(r.memory_valve);
      case 19: return v.opt_record(r.protocols);
      case 20: return v.opt_record(r.tun);
      case 21: return v.opt_string(r.interface_name);
      case 22: return v.opt_string(r.external_controller);
      case 23: return v.opt_string(r.external_controller_pipe);
      case 24: return v.sensitive(Sensitivity::Secret).opt_string(r.secret);
      case 25: return v.opt_record(r.dns);
      case 26:
        return v.opt(r.proxies, [](const Cursor& l) { return l.read_list<ProxyEntry>(read_proxy_entry); });
      case 27: return read_record_list(v, r.proxy_groups);
      case 28: return read_record_map(v, r.proxy_providers);
      case 29: return v.opt(r.rules, read_rule_lines);
      case 30: return read_record_map(v, r.rule_providers);
      case 31:
        return v.opt(r.sub_rules, [](const Cursor& m) {
          return m.read_map<std::vector<std::string>>([](const Cursor& x) { return x.read_string_list(); });
        });
      case 32: return read_record_list(v, r.subscriptions);
      case 33: return v.opt_u16(r.tproxy_port);
      case 34: return v.opt_bool(r.tproxy_sni);
      case 35: return v.opt_u32(r.routing_mark);
      case 36: return read_record_map(v, r.hosts);
      case 37: return v.opt_record(r.sniffer);
      case 38: return read_record_list(v, r.listeners);
      case 39: return v.sensitive(Sensitivity::Credential).opt_string_list(r.authentication);
      case 40: return v.opt_string_list(r.skip_auth_prefixes);
      case 41: return v.opt_record(r.geodata);
      default: return v.opt_usize(r.max_connections);
    }
  });
  if (!st) return unexpected(std::move(st).error());
  return r;
}

ReadResult<RawConfig> RawConfig::deserialize(const yaml::Node& root) {
  if (root.has_tag()) {
    yaml::Node untagged = root;
    untagged.set_tag({});
    return deserialize(Cursor(untagged, Source::ValueTree));
  }
  return deserialize(Cursor(root, Source::ValueTree));
}

ReadResult<RawConfig> RawConfig::deserialize_text(std::string_view text) {
  return deserialize_text(text, yaml::ParseOptions{});
}

ReadResult<RawConfig> RawConfig::deserialize_text(std::string_view text, const yaml::ParseOptions& options) {
  yaml::ParseOptions plain = options;
  plain.reject_duplicate_keys = false;
  auto root = yaml::parse(text, plain);
  if (!root) return unexpected(DocError{root.error().message, {}, root.error().mark});
  return deserialize(Cursor::consuming(*root, Source::Text));
}

yaml::Node RawConfig::serialize() const {
  MapBuilder b;
  b.put("port", port)
      .put("socks-port", socks_port)
      .put("mixed-port", mixed_port)
      .put("allow-lan", allow_lan)
      .put("bind-address", bind_address)
      .put("mode", mode)
      .put("log-level", log_level)
      .put("ipv6", ipv6)
      .put("tcp-concurrent", tcp_concurrent)
      .put("unified-delay", unified_delay)
      .put("dial-timeout-ms", dial_timeout_ms)
      .put("find-process-mode", find_process_mode)
      .put("connlimit", connlimit)
      .put("healthcheck", healthcheck)
      .put("tcp", tcp)
      .put("diagnostics", diagnostics)
      .put("downloads", downloads)
      .put("resources", resources)
      .put("memory-valve", memory_valve)
      .put("protocols", protocols)
      .put("tun", tun)
      .put("interface-name", interface_name)
      .put("external-controller", external_controller)
      .put("external-controller-pipe", external_controller_pipe)
      .put("secret", secret)
      .put("dns", dns)
      .put("proxies", proxies)
      .put("proxy-groups", proxy_groups)
      .put("proxy-providers", proxy_providers)
      .put("rules", rules)
      .put("rule-providers", rule_providers)
      .put("sub-rules", sub_rules)
      .put("subscriptions", subscriptions)
      .put("tproxy-port", tproxy_port)
      .put("tproxy-sni", tproxy_sni)
      .put("routing-mark", routing_mark)
      .put("hosts", hosts)
      .put("sniffer", sniffer)
      .put("listeners", listeners)
      .put("authentication", authentication)
      .put("skip-auth-prefixes", skip_auth_prefixes)
      .put("geodata", geodata)
      .put("max-connections", max_connections);
  return std::move(b).take();
}

Result<std::string, std::string> RawConfig::serialize_text() const { return yaml::emit(serialize()); }

RawConfig RawConfig::clone() const {
  RawConfig c;
  c.port = port;
  c.socks_port = socks_port;
  c.mixed_port = mixed_port;
  c.allow_lan = allow_lan;
  c.bind_address = bind_address;
  c.mode = mode;
  c.log_level = log_level;
  c.ipv6 = ipv6;
  c.tcp_concurrent = tcp_concurrent;
  c.unified_delay = unified_delay;
  c.dial_timeout_ms = dial_timeout_ms;
  c.find_process_mode = find_process_mode;
  c.connlimit = clone_value(connlimit);
  c.healthcheck = clone_value(healthcheck);
  c.tcp = clone_value(tcp);
  c.diagnostics = clone_value(diagnostics);
  c.downloads = clone_value(downloads);
  c.resources = clone_value(resources);
  c.memory_valve = memory_valve;
  c.protocols = clone_value(protocols);
  c.tun = clone_value(tun);
  c.interface_name = interface_name;
  c.external_controller = external_controller;
  c.external_controller_pipe = external_controller_pipe;
  c.secret = secret;
  c.dns = clone_value(dns);
  // Hash maps are copied whole (not rebuilt entry by entry) so that the copy
  // iterates in the source's order.
  c.proxies = proxies;
  c.proxy_groups = proxy_groups;
  c.proxy_providers = proxy_providers;
  c.rules = rules;
  c.rule_providers = rule_providers;
  c.sub_rules = sub_rules;
  c.subscriptions = subscriptions;
  c.tproxy_port = tproxy_port;
  c.tproxy_sni = tproxy_sni;
  c.routing_mark = routing_mark;
  c.hosts = hosts;
  c.sniffer = clone_value(sniffer);
  c.listeners = listeners;
  c.authentication = authentication;
  c.skip_auth_prefixes = skip_auth_prefixes;
  c.geodata = geodata;
  c.max_connections = max_connections;
  return c;
}

// ---------------------------------------------------------------------------
// The value-tree load

namespace {

ReadResult<RawConfig> read_loaded_tree(Result<yaml::Node, yaml::ParseError> root,
                                       const ProxiesNormalizer& normalize_proxies) {
  if (!root) return unexpected(DocError{root.error().message, {}, root.error().mark});
  root->set_tag({});
  if (normalize_proxies && root->is_mapping()) {
    if (yaml::Node* proxies = root->find("proxies")) normalize_proxies(*proxies);
  }
  return RawConfig::deserialize(Cursor::consuming(*root, Source::ValueTree));
}

}  // namespace

ReadResult<RawConfig> parse_raw_yaml(std::string_view text, const yaml::ParseOptions& options,
                                     const ProxiesNormalizer& normalize_proxies) {
  return read_loaded_tree(yaml::load(text, options), normalize_proxies);
}

ReadResult<RawConfig> parse_raw_yaml(yaml::Node parsed, const ProxiesNormalizer& normalize_proxies) {
  return read_loaded_tree(yaml::load_parsed(std::move(parsed)), normalize_proxies);
}

ReadResult<RawConfig> parse_raw_yaml(std::string_view text, const ProxiesNormalizer& normalize_proxies) {
  return parse_raw_yaml(text, yaml::ParseOptions{}, normalize_proxies);
}

}  // namespace quarn::config
