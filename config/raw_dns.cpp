#include "config/raw_dns.h"

#include <utility>

namespace quarn::config {

ReadResult<TextOrList> read_text_or_list(const Cursor& c, std::string_view enum_name) {
  const yaml::Node& n = c.node();
  auto fail = [&] {
    return unexpected(c.error("data did not match any variant of untagged enum " + std::string(enum_name)));
  };
  if (n.has_tag()) return fail();
  if (n.is_string()) return TextOrList(n.text());
  if (!n.is_sequence()) return fail();
  std::vector<std::string> list;
  list.reserve(n.items().size());
  for (const yaml::Node& item : n.items()) {
    if (item.has_tag() || !item.is_string()) return fail();
    list.push_back(item.text());
  }
  return TextOrList(std::move(list));
}

yaml::Node text_or_list_node(const TextOrList& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return yaml::Node::string(*text);
  return to_node(std::get<std::vector<std::string>>(v));
}

namespace {

std::vector<std::string_view> views_of(const TextOrList& v) {
  std::vector<std::string_view> out;
  if (const auto* text = std::get_if<std::string>(&v)) {
    out.emplace_back(*text);
  } else {
    for (const std::string& s : std::get<std::vector<std::string>>(v)) out.emplace_back(s);
  }
  return out;
}

}  // namespace

ReadResult<RawNspValue> RawNspValue::deserialize(const Cursor& c) {
  auto v = read_text_or_list(c, "RawNspValue");
  if (!v) return unexpected(std::move(v).error());
  return RawNspValue{std::move(*v)};
}

yaml::Node RawNspValue::serialize() const { return text_or_list_node(value); }

std::vector<std::string_view> as_urls(const RawNspValue& v) { return views_of(v.value); }

ReadResult<HostsValue> HostsValue::deserialize(const Cursor& c) {
  auto v = read_text_or_list(c, "HostsValue");
  if (!v) return unexpected(std::move(v).error());
  return HostsValue{std::move(*v)};
}

yaml::Node HostsValue::serialize() const { return text_or_list_node(value); }

std::vector<std::string_view> addresses(const HostsValue& v) { return views_of(v.value); }

// ---------------------------------------------------------------------------
// fallback-filter

ReadResult<RawFallbackFilter> RawFallbackFilter::deserialize(const Cursor& c) {
  return read_fields<RawFallbackFilter>(c);
}

ReadStatus RawFallbackFilter::read_field(std::size_t index, const Cursor& v, const Cursor&) {
  switch (index) {
    case 0: return v.opt_bool(geoip);
    case 1: return v.opt_string(geoip_code);
    case 2: return v.opt_string_list(ipcidr);
    default: return v.opt_string_list(domain);
  }
}

yaml::Node RawFallbackFilter::serialize() const {
  MapBuilder b;
  b.put("geoip", geoip).put("geoip-code", geoip_code).put("ipcidr", ipcidr).put("domain", domain);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// dns

ReadResult<RawDns> RawDns::deserialize(const Cursor& c) { return read_fields<RawDns>(c); }

ReadStatus RawDns::read_field(std::size_t index, const Cursor& v, const Cursor&) {
  switch (index) {
    case 0: return v.opt_bool(enable);
    case 1: return v.opt_string(listen);
    case 2: return v.opt_bool(ipv6);
    case 3: return v.opt_string(cache_algorithm);
    case 4: return v.opt_string(enhanced_mode);
    case 5: return v.opt_string(fake_ip_range);
    case 6: return v.opt_string(fake_ip_range6);
    case 7: return v.opt_string(fake_ip_filter_mode);
    case 8: return v.opt_bool(store_fake_ip);
    case 9: return v.opt_string_list(default_nameserver);
    case 10: return v.opt_string_list(proxy_server_nameserver);
    case 11: return v.opt_bool(respect_rules);
    case 12: return v.opt_string_list(nameserver);
    case 13: return v.opt_string_list(fallback);
    case 14: return v.opt_string_list(fake_ip_filter);
    case 15: return v.opt_bool(use_hosts);
    case 16: return v.opt_bool(use_system_hosts);
    case 17:
      return v.opt(nameserver_policy, [](const Cursor& m) {
        return m.read_map<RawNspValue>([](const Cursor& x) { return RawNspValue::deserialize(x); });
      });
    case 18: return v.opt_record(fallback_filter);
    case 19: return v.opt_u64(query_timeout_ms);
    case 20: return v.opt_u64(bootstrap_timeout_ms);
    case 21: return v.opt_u64(headstart_ms);
    case 22: return v.opt_usize(cache_size);
    case 23: return v.opt_usize(proxy_cache_size);
    case 24: return v.opt_u64(min_ttl);
    case 25: return v.opt_u64(max_ttl);
    case 26: return v.opt_u64(reverse_ttl);
    case 27: return v.opt_u64(system_dns_refresh_interval);
    case 28: return v.opt_u64(system_hosts_refresh_interval);
    default: return v.opt_u64(fake_ip_ttl);
  }
}

yaml::Node RawDns::serialize() const {
  MapBuilder b;
  b.put("enable", enable)
      .put("listen", listen)
      .put("ipv6", ipv6)
      .put("cache-algorithm", cache_algorithm)
      .put("enhanced-mode", enhanced_mode)
      .put("fake-ip-range", fake_ip_range)
      .put("fake-ip-range6", fake_ip_range6)
      .put("fake-ip-filter-mode", fake_ip_filter_mode)
      .put("store-fake-ip", store_fake_ip)
      .put("default-nameserver", default_nameserver)
      .put("proxy-server-nameserver", proxy_server_nameserver)
      .put("respect-rules", respect_rules)
      .put("nameserver", nameserver)
      .put("fallback", fallback)
      .put("fake-ip-filter", fake_ip_filter)
      .put("use-hosts", use_hosts)
      .put("use-system-hosts", use_system_hosts)
      .put("nameserver-policy", nameserver_policy)
      .put("fallback-filter", fallback_filter)
      .put("query-timeout-ms", query_timeout_ms)
      .put("bootstrap-timeout-ms", bootstrap_timeout_ms)
      .put("headstart-ms", headstart_ms)
      .put("cache-size", cache_size)
      .put("proxy-cache-size", proxy_cache_size)
      .put("min-ttl", min_ttl)
      .put("max-ttl", max_ttl)
      .put("reverse-ttl", reverse_ttl)
      .put("system-dns-refresh-interval", system_dns_refresh_interval)
      .put("system-hosts-refresh-interval", system_hosts_refresh_interval)
      .put("fake-ip-ttl", fake_ip_ttl);
  return std::move(b).take();
}

}  // namespace quarn::config
