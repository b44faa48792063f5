// The generated engine document: the top level, listeners and controller,
// the groups, DNS, TUN and sniffer sections and the line choices; the
// tolerant JSON readers every part of the generator shares.

#include "app/business/config.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/unicode.h"
#include "config/json_codec.h"

namespace quarn::business {

namespace {

constexpr ProxyProtocol kConcrete[] = {ProxyProtocol::Corvale, ProxyProtocol::Vless,  ProxyProtocol::Trojan,
                                       ProxyProtocol::Hysteria2, ProxyProtocol::Tuic, ProxyProtocol::Sudoku,
                                       ProxyProtocol::Naive};

// The key of a protocol in a line's JSON ("hy2" for Hysteria2).
std::string_view line_key(ProxyProtocol p) { return proxy_protocol_arg_name(p); }

Json string_seq(const std::vector<std::string>& items) {
  Json seq = Json::sequence();
  for (const auto& s : items) seq.push_back(Json::string(s));
  return seq;
}

// The service's extra proxies for one line (read again for each line).
Result<std::vector<Json>, ChainError> extra_proxies(const Json& service) {
  const Json* raw = service.find("extra_proxies");
  std::vector<Json> out;
  if (raw == nullptr || raw->is_null()) return out;
  Json parsed;
  const Json* value = raw;
  if (raw->is_string()) {
    if (trim_unicode_space(raw->text()).empty()) return out;
    auto doc = config::json::parse(raw->text());
    if (!doc) {
      config::DocError e = std::move(doc).error();
      e.path.clear();
      return unexpected(ChainError::with_causes("service.extra_proxies contains invalid JSON", {e.to_string()}));
    }
    parsed = yaml::dedupe_keys(*doc);
    value = &parsed;
  }
  if (value->is_mapping()) {
    out.push_back(*value);
  } else if (value->is_sequence()) {
    for (const Json& item : value->items()) {
      if (!item.is_mapping()) return chain_fail("service.extra_proxies contains a non-object entry");
      out.push_back(item);
    }
  } else {
    return chain_fail("service.extra_proxies must be an object, array, or JSON string");
  }
  return out;
}

// `filter`: the fake-IP filter of a TUN document.
Json dns_section(const Json& service, const ConfigOptions& options, const std::vector<std::string>& filter) {
  std::vector<std::string> upstreams = {"system", "8.8.8.8", "1.1.1.1"};
  if (const Json* cate = service.find("cate"); cate && cate->is_string() &&
                                              trim_unicode_space(cate->text()) == "allplatform") {
    upstreams = {"system", "119.29.29.29", "223.5.5.5"};
  }
  for (auto& u : upstreams) u = dns_server_with_disable_ipv6(u);

  Json dns = Json::mapping();
  dns.set("enable", Json::boolean(true));
  dns.set("cache-algorithm", Json::string("arc"));
  dns.set("ipv6", Json::boolean(false));
  dns.set("nameserver", string_seq(upstreams));
  dns.set("use-hosts", Json::boolean(true));
  dns.set("use-system-hosts", Json::boolean(true));
  if (!options.tun) {
    dns.set("enhanced-mode", Json::string("redir-host"));
    return dns;
  }
  // Queries the TUN device hijacks are answered in process; the listener
  // itself is for LAN clients only when the LAN may use the engine.
  dns.set("listen", Json::string(options.allow_lan ? "0.0.0.0:1053" : "127.0.0.1:1053"));
  dns.set("enhanced-mode", Json::string("fake-ip"));
  dns.set("fake-ip-range", Json::string("198.18.0.1/16"));
  dns.set("fake-ip-range6", Json::string("fdfe:dcba:9876::/64"));
  dns.set("fake-ip-filter", string_seq(filter));
  dns.set("default-nameserver", string_seq(upstreams));
  dns.set("fallback", string_seq({"https://1.1.1.1/dns-query#Proxy&disable-ipv6=true",
                                  "https://8.8.8.8/dns-query#Proxy&disable-ipv6=true"}));
  Json fallback_filter = Json::mapping();
  fallback_filter.set("geoip", Json::boolean(true));
  fallback_filter.set("geoip-code", Json::string("CN"));
  dns.set("fallback-filter", std::move(fallback_filter));
  if (options.tailscale_compatibility) {
    Json policy = Json::mapping();
    policy.set(kTailscalePolicyDomain, Json::string("100.100.100.100"));
    dns.set("nameserver-policy", std::move(policy));
  }
  return dns;
}

Json tun_section(const ConfigOptions& options, const InterfaceLister& list) {
  Json tun = Json::mapping();
  tun.set("enable", Json::boolean(true));
  tun.set("stack", Json::string("mixed"));
  tun.set("mtu", Json::uinteger(1500));
  tun.set("auto-route", Json::boolean(true));
  tun.set("auto-detect-interface", Json::boolean(!options.tun_interface.has_value()));
  tun.set("dns-hijack", string_seq({"any:53"}));
  if (options.tun_interface) tun.set("interface-name", Json::string(*options.tun_interface));
  if (options.tailscale_compatibility) {
    tun.set("route-exclude-address", string_seq({"100.64.0.0/10", "fd7a:115c:a1e0::/48"}));
    if (auto name = detect_likely_tailscale_interface(list)) tun.set("exclude-interface", string_seq({*name}));
  }
  return tun;
}

bool is_custom_egress_line(const Json& line) {
  if (const Json* kind = line.find("custom_egress_kind"); kind && kind->is_string()) {
    const std::string_view k = trim_unicode_space(kind->text());
    if (k == "proxy-chain" || k == "custom-outbound") return true;
  }
  if (auto id = scalar_id(line.find("id"))) {
    if (id->starts_with("custom:") || id->starts_with("chain:")) return true;
  }
  return false;
}

bool offers(const Json& line, ProxyProtocol p) {
  switch (boolish(line.find(line_key(p)))) {
    case Boolish::Yes: return true;
    case Boolish::No: return false;
    case Boolish::Undecided: break;
  }
  const Json* type = line.find("type");
  if (type == nullptr || !type->is_string()) return false;
  const std::string_view t = trim_unicode_space(type->text());
  return ascii_iequals(t, line_key(p)) || (p == ProxyProtocol::Hysteria2 && ascii_iequals(t, "hysteria2"));
}

void collect_unverified(const Json& proxies, std::vector<std::string>& out) {
  for (const Json& p : proxies.items()) {
    const Json* skip = p.find("skip-cert-verify");
    const Json* name = p.find("name");
    if (skip && skip->as_bool() == true && name && name->is_string()) out.push_back(name->text());
  }
}

}  // namespace

// ---- Line choices -------------------------------------------------------------

bool LineChoice::supports(ProxyProtocol protocol) const noexcept {
  if (is_auto()) return protocol == ProxyProtocol::Auto;
  return targets.contains(protocol);
}

std::optional<std::string> LineChoice::target(ProxyProtocol protocol) const {
  if (is_auto()) {
    if (protocol == ProxyProtocol::Auto) return std::string(kAutoGroup);
    return std::nullopt;
  }
  auto it = targets.find(protocol);
  if (it == targets.end()) return std::nullopt;
  return it->second;
}

std::vector<ProxyProtocol> LineChoice::supported_protocols() const {
  std::vector<ProxyProtocol> out;
  for (std::uint8_t v = 0; v <= 7; ++v) {
    const auto p = static_cast<ProxyProtocol>(v);
    if (supports(p)) out.push_back(p);
  }
  return out;
}

LineChoice auto_line_choice() {
  LineChoice c;
  c.id = std::string(kAutoLineId);
  c.name = std::string(kAutoLineName);
  c.description = "Automatically select the fastest route";
  c.targets[ProxyProtocol::Auto] = std::string(kAutoGroup);
  return c;
}

// ---- Readers ------------------------------------------------------------------

std::optional<std::string> scalar_id(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int() || value->is_float()) return config::json::to_compact(*value);
  if (value->is_string() && !trim_unicode_space(value->text()).empty()) return value->text();
  return std::nullopt;
}

Boolish boolish(const Json* value) {
  if (value == nullptr) return Boolish::Undecided;
  if (value->is_bool()) return *value->as_bool() ? Boolish::Yes : Boolish::No;
  if (value->is_int()) {
    auto v = value->as_i64();
    if (!v) return Boolish::Undecided;
    return *v != 0 ? Boolish::Yes : Boolish::No;
  }
  if (value->is_string()) {
    const std::string word = ascii_lower(trim_unicode_space(value->text()));
    if (word == "1" || word == "yes" || word == "true" || word == "on") return Boolish::Yes;
    if (word == "0" || word == "no" || word == "false" || word == "off") return Boolish::No;
  }
  return Boolish::Undecided;
}

std::string line_id(const Json& line, std::string_view name) {
  const Json* id = line.find("id");
  if (id != nullptr) {
    if (id->is_string() && !trim_unicode_space(id->text()).empty()) return id->text();
    if (id->is_int() || id->is_float()) return config::json::to_compact(*id);
  }
  return std::string(name);
}

std::optional<std::string> optional_string(const Json& object, std::string_view key) {
  const Json* v = object.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view t = trim_unicode_space(v->text());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<const Json*, ChainError> optional_object(const Json& object) {
  static const Json kEmpty = Json::mapping();
  const Json* v = object.find("extra");
  if (v == nullptr || v->is_null()) return &kEmpty;
  if (v->is_mapping()) return v;
  return chain_fail("extra must be an object");
}

Result<void, ChainError> push_group_member(Json& groups, std::string_view name) {
  if (!groups.is_sequence() || groups.items().size() < 2 || !groups.items()[1].is_mapping()) {
    return chain_fail("Proxy selector group is missing proxies");
  }
  Json* members = groups.items()[1].find("proxies");
  if (members == nullptr || !members->is_sequence()) return chain_fail("Proxy selector group is missing proxies");
  for (const Json& m : members->items()) {
    if (m.is_string() && m.text() == name) return {};
  }
  members->push_back(Json::string(std::string(name)));
  return {};
}

Json health_check_group(std::string_view name, std::string_view type, const std::vector<std::string>& members) {
  Json g = Json::mapping();
  g.set("name", Json::string(std::string(name)));
  g.set("type", Json::string(std::string(type)));
  g.set("proxies", string_seq(members));
  g.set("url", Json::string(std::string(kLatencyTestUrl)));
  g.set("interval", Json::uinteger(30));
  return g;
}

void sort_mapping_keys(Json& node) {
  if (node.is_sequence()) {
    for (Json& item : node.items()) sort_mapping_keys(item);
  } else if (node.is_mapping()) {
    auto& entries = node.entries();
    for (auto& e : entries) sort_mapping_keys(e.value);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const yaml::Entry& a, const yaml::Entry& b) { return a.key.text() < b.key.text(); });
  }
}

// ---- DNS ------------------------------------------------------------------------

std::string dns_server_with_disable_ipv6(std::string_view server) {
  if (ascii_lower(server) == "system") return "system://#disable-ipv6=true";
  const std::size_t hash = server.find('#');
  if (hash == std::string_view::npos) return std::string(server) + "#disable-ipv6=true";
  std::string out(server.substr(0, hash + 1));
  std::string_view rest = server.substr(hash + 1);
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = trim_unicode_space(rest.substr(0, amp));
    if (!piece.empty() && !ascii_lower(piece).starts_with("disable-ipv6")) pieces.emplace_back(piece);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  pieces.emplace_back("disable-ipv6=true");
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '&';
    out += pieces[i];
  }
  return out;
}

Json sniffer_config() {
  auto protocol = [](std::vector<std::uint64_t> ports, bool override_destination) {
    Json p = Json::mapping();
    Json list = Json::sequence();
    for (auto port : ports) list.push_back(Json::uinteger(port));
    p.set("ports", std::move(list));
    p.set("override-destination", Json::boolean(override_destination));
    return p;
  };
  Json sniff = Json::mapping();
  sniff.set("HTTP", protocol({80, 8080, 8880}, true));
  sniff.set("TLS", protocol({443, 8443}, false));
  sniff.set("QUIC", protocol({443, 8443}, false));
  Json s = Json::mapping();
  s.set("enable", Json::boolean(true));
  s.set("sniff", std::move(sniff));
  // Xiaomi's smart-home cloud and Apple's push service break when their
  // connections are steered by a sniffed name.
  s.set("skip-domain", string_seq({"Mijia Cloud", "+.push.apple.com", "dlg.io.mi.com"}));
  return s;
}

// ---- The document -----------------------------------------------------------------

Result<GeneratedConfig, ChainError> generate_config(const Json& service_in, const std::vector<Json>& lines_in,
                                                    const ConfigOptions& options, const InterfaceLister& list) {
  if (options.proxy_port == 0 || options.controller_port == 0) {
    return chain_fail("proxy and controller ports must be greater than zero");
  }
  if (options.proxy_port == options.controller_port) return chain_fail("proxy and controller ports must be different");
  if (options.tun_interface && trim_unicode_space(*options.tun_interface).empty()) {
    return chain_fail("TUN interface must not be empty");
  }
  if (!service_in.is_mapping()) return chain_fail("service must be a JSON object");
  // A member named twice counts once, with its last value.
  const Json service = yaml::dedupe_keys(service_in);

  Json all_proxies = Json::sequence();
  std::vector<std::string> all_names;
  std::vector<std::string> selector = {std::string(kAutoGroup)};
  std::vector<LineChoice> choices = {auto_line_choice()};
  std::vector<Json> line_groups;
  std::vector<LineProxies> line_table;
  std::set<std::string> seen_names;

  for (std::size_t index = 0; index < lines_in.size(); ++index) {
    if (!lines_in[index].is_mapping()) return chain_fail(fmt::format("line #{} must be a JSON object", index));
    const Json line = yaml::dedupe_keys(lines_in[index]);
    if (is_custom_egress_line(line)) continue;

    std::optional<std::string> name = optional_string(line, "name");
    if (!name) name = optional_string(line, "pac_name");
    if (!name) return chain_fail(fmt::format("line #{} does not contain name or pac_name", index));
    if (!seen_names.insert(*name).second) return chain_fail(fmt::format("duplicate service line name '{}'", *name));

    std::vector<ProxyProtocol> order;
    if (options.protocol != ProxyProtocol::Auto) order.push_back(options.protocol);
    for (ProxyProtocol p : kConcrete) {
      if (p != options.protocol) order.push_back(p);
    }

    std::vector<std::string> line_names;
    std::vector<Json> line_entries;
    LineChoice choice;
    for (ProxyProtocol p : order) {
      if (!offers(line, p)) continue;
      auto proxy = generate_proxy(p, service, line, *name);
      if (!proxy) {
        return unexpected(std::move(proxy).error().context(
            fmt::format("failed to generate {} for line '{}'", proxy_protocol_label(p), *name)));
      }
      const Json* proxy_name = proxy->find("name");
      if (!proxy->is_mapping() || proxy_name == nullptr || !proxy_name->is_string()) {
        return chain_fail("generated proxy is missing name");
      }
      const std::string n = proxy_name->text();
      line_names.push_back(n);
      all_names.push_back(n);
      selector.push_back(n);
      choice.targets[p] = n;
      line_entries.push_back(*proxy);
      all_proxies.push_back(std::move(*proxy));
    }

    auto extras = extra_proxies(service);
    if (!extras) return unexpected(std::move(extras).error());
    for (Json& entry : *extras) {
      const Json* type = entry.find("type");
      if (type == nullptr || !type->is_string() || trim_unicode_space(type->text()).empty()) {
        return chain_fail("service.extra_proxies entry is missing type");
      }
      std::string entry_name;
      if (auto given = optional_string(entry, "name")) {
        entry_name = std::move(*given);
      } else {
        entry_name = fmt::format("{} | {}", *name, ascii_upper(trim_unicode_space(type->text())));
      }
      entry.set("name", Json::string(entry_name));
      line_names.push_back(entry_name);
      line_entries.push_back(entry);
      // A named extra proxy is the same entry on every line: the document
      // defines it once (a name defined twice stops the engine's load) and
      // each line's group lists it.
      const bool defined = std::any_of(all_proxies.items().begin(), all_proxies.items().end(),
                                       [&](const Json& p) { return p == entry; });
      if (defined) continue;
      all_names.push_back(entry_name);
      selector.push_back(entry_name);
      all_proxies.push_back(std::move(entry));
    }

    if (line_names.empty()) continue;
    choice.targets[ProxyProtocol::Auto] = *name;
    line_groups.push_back(health_check_group(*name, "fallback", line_names));
    selector.push_back(*name);
    choice.id = line_id(line, *name);
    choice.name = *name;
    choice.description = optional_string(line, "description");
    line_table.push_back({choice.id, std::move(line_entries)});
    choices.push_back(std::move(choice));
  }

  if (all_proxies.items().empty()) return chain_fail("the selected service has no QuarnCore-compatible proxy lines");

  std::size_t selected = 0;
  if (options.line) {
    const std::string_view wanted = trim_unicode_space(*options.line);
    if (!wanted.empty()) {
      auto it = std::find_if(choices.begin(), choices.end(),
                             [&](const LineChoice& c) { return c.id == wanted || c.name == wanted; });
      if (it == choices.end()) return chain_fail(fmt::format("selected line '{}' is not available", wanted));
      selected = static_cast<std::size_t>(it - choices.begin());
    }
  }
  const LineChoice& chosen = choices[selected];
  ProxyProtocol protocol = options.protocol;
  if (!chosen.supports(protocol)) {
    const auto offered = chosen.supported_protocols();
    if (offered.empty()) return chain_fail(fmt::format("line '{}' has no supported protocol", chosen.name));
    protocol = offered.front();
  }
  auto target = chosen.target(protocol);
  if (!target) return chain_fail("selected line has no proxy target");
  if (*target != kAutoGroup) {
    std::erase(selector, *target);
    selector.insert(selector.begin(), *target);
  }

  Json groups = Json::sequence();
  groups.push_back(health_check_group(kAutoGroup, "url-test", all_names));
  {
    Json proxy_group = Json::mapping();
    proxy_group.set("name", Json::string(std::string(kProxyGroup)));
    proxy_group.set("type", Json::string("select"));
    proxy_group.set("proxies", string_seq(selector));
    groups.push_back(std::move(proxy_group));
  }
  for (Json& g : line_groups) groups.push_back(std::move(g));

  if (auto added = add_custom_egress(service, line_table, all_proxies, groups); !added) {
    return unexpected(std::move(added).error());
  }

  Json doc = Json::mapping();
  doc.set("mixed-port", Json::uinteger(options.proxy_port));
  doc.set("allow-lan", Json::boolean(options.allow_lan));
  doc.set("mode", Json::string(std::string(proxy_mode_name(options.mode))));
  doc.set("log-level", Json::string("info"));
  doc.set("external-controller", Json::string(fmt::format("127.0.0.1:{}", options.controller_port)));
  if (!options.secret.empty()) doc.set("secret", Json::string(options.secret));
  {
    Json experimental = Json::mapping();
    experimental.set("ignore-resolve-fail", Json::boolean(true));
    doc.set("experimental", std::move(experimental));
  }

  auto extra = optional_object(service);
  if (!extra) return unexpected(std::move(extra).error());
  auto rules = build_rules(**extra, service, options);
  if (!rules) return unexpected(std::move(rules).error());
  doc.set("rules", string_seq(*rules));

  std::vector<std::string> filter;
  if (options.tun) {
    auto built = fake_ip_filter(**extra);
    if (!built) return unexpected(std::move(built).error());
    filter = std::move(*built);
  }
  doc.set("dns", dns_section(service, options, filter));

  // The LAN reaches the listeners only on every address.
  if (options.allow_lan || options.tun) doc.set("bind-address", Json::string("*"));
  if (options.tun) {
    doc.set("ipv6", Json::boolean(false));
    doc.set("unified-delay", Json::boolean(true));
    doc.set("tcp-concurrent", Json::boolean(true));
    doc.set("tun", tun_section(options, list));
    doc.set("sniffer", sniffer_config());
    if (options.tun_interface) doc.set("interface-name", Json::string(*options.tun_interface));
  }

  GeneratedConfig out;
  collect_unverified(all_proxies, out.unverified_proxies);
  doc.set("proxies", std::move(all_proxies));
  doc.set("proxy-groups", std::move(groups));
  sort_mapping_keys(doc);

  auto text = yaml::emit(doc);
  if (!text) return unexpected(ChainError(std::move(text).error()));
  out.yaml = std::move(*text);
  out.target = std::move(*target);
  out.protocol = protocol;
  out.line_index = selected;
  out.lines = std::move(choices);
  return out;
}

}  // namespace quarn::business
