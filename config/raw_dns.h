#pragma once
// The `dns` section of the configuration document (`RawDns`, with its
// `fallback-filter` record and the values of `nameserver-policy`), and the
// values of the top-level `hosts` map.
//
// The records keep what the document says: nameserver strings stay text,
// nothing is defaulted or checked across keys (the DNS section builder and
// the runtime tuning step do that). Keys outside the tables are skipped
// with their values and are gone when the document is written back.
//
// Writers emit every key in declared order, null when absent; the maps are
// written in their own iteration order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config/codec.h"
#include "config/section_codec.h"

namespace quarn::config {

// One text or a list of texts, the form kept as written: a one-element
// list stays a list, an empty list is a list.
using TextOrList = std::variant<std::string, std::vector<std::string>>;

// Reads a `TextOrList` from a value typed as YAML types it (on both paths):
// a string is the text form; a sequence of strings, possibly empty, the list
// form. Anything else (a plain number, boolean or null, a mapping, a tagged
// value, a list holding a non-string) fails with "data did not match any
// variant of untagged enum <enum_name>".
ReadResult<TextOrList> read_text_or_list(const Cursor& c, std::string_view enum_name);
// A string scalar for the text form, a sequence for the list form.
yaml::Node text_or_list_node(const TextOrList& v);

// A value of `dns.nameserver-policy`: one nameserver string or a list of
// them.
struct RawNspValue {
  TextOrList value;

  static ReadResult<RawNspValue> deserialize(const Cursor& c);
  yaml::Node serialize() const;
  bool operator==(const RawNspValue&) const = default;
};

// The nameserver strings of a policy value, as views into the value's own
// texts (valid while the value lives and is not changed). The text form is
// one element, never split.
std::vector<std::string_view> as_urls(const RawNspValue& v);

// A value of the top-level `hosts` map: one address or a list of addresses,
// as text.
struct HostsValue {
  TextOrList value;

  static ReadResult<HostsValue> deserialize(const Cursor& c);
  yaml::Node serialize() const;
  bool operator==(const HostsValue&) const = default;
};

// The addresses of a hosts value, as views into the value's own texts.
std::vector<std::string_view> addresses(const HostsValue& v);

// `dns.fallback-filter`.
struct RawFallbackFilter {
  std::optional<bool> geoip;
  std::optional<std::string> geoip_code;
  std::optional<std::vector<std::string>> ipcidr;
  std::optional<std::vector<std::string>> domain;

  static constexpr std::string_view kStructName = "struct RawFallbackFilter";
  static constexpr std::array<std::string_view, 4> kKeys = {"geoip", "geoip-code", "ipcidr", "domain"};
  static constexpr UnknownKeys kUnknownKeys = UnknownKeys::Skip;
  static ReadResult<RawFallbackFilter> deserialize(const Cursor& c);
  ReadStatus read_field(std::size_t index, const Cursor& value, const Cursor& rule_site);
  yaml::Node serialize() const;
  RawFallbackFilter clone() const { return *this; }
  bool operator==(const RawFallbackFilter&) const = default;
};

// `dns`.
struct RawDns {
  std::optional<bool> enable;
  std::optional<std::string> listen;
  std::optional<bool> ipv6;
  std::optional<std::string> cache_algorithm;
  std::optional<std::string> enhanced_mode;
  std::optional<std::string> fake_ip_range;
  std::optional<std::string> fake_ip_range6;
  std::optional<std::string> fake_ip_filter_mode;
  std::optional<bool> store_fake_ip;
  std::optional<std::vector<std::string>> default_nameserver;
  std::optional<std::vector<std::string>> proxy_server_nameserver;
  std::optional<bool> respect_rules;
  std::optional<std::vector<std::string>> nameserver;
  std::optional<std::vector<std::string>> fallback;
  std::optional<std::vector<std::string>> fake_ip_filter;
  std::optional<bool> use_hosts;
  std::optional<bool> use_system_hosts;
  std::optional<std::unordered_map<std::string, RawNspValue>> nameserver_policy;
  std::optional<RawFallbackFilter> fallback_filter;
  std::optional<std::uint64_t> query_timeout_ms;
  std::optional<std::uint64_t> bootstrap_timeout_ms;
  std::optional<std::uint64_t> headstart_ms;
  std::optional<std::uint64_t> cache_size;        // usize
  std::optional<std::uint64_t> proxy_cache_size;  // usize
  std::optional<std::uint64_t> min_ttl;
  std::optional<std::uint64_t> max_ttl;
  std::optional<std::uint64_t> reverse_ttl;
  std::optional<std::uint64_t> system_dns_refresh_interval;
  std::optional<std::uint64_t> system_hosts_refresh_interval;
  std::optional<std::uint64_t> fake_ip_ttl;

  static constexpr std::string_view kStructName = "struct RawDns";
  static constexpr std::array<std::string_view, 30> kKeys = {"enable",
                                                             "listen",
                                                             "ipv6",
                                                             "cache-algorithm",
                                                             "enhanced-mode",
                                                             "fake-ip-range",
                                                             "fake-ip-range6",
                                                             "fake-ip-filter-mode",
                                                             "store-fake-ip",
                                                             "default-nameserver",
                                                             "proxy-server-nameserver",
                                                             "respect-rules",
                                                             "nameserver",
                                                             "fallback",
                                                             "fake-ip-filter",
                                                             "use-hosts",
                                                             "use-system-hosts",
                                                             "nameserver-policy",
                                                             "fallback-filter",
                                                             "query-timeout-ms",
                                                             "bootstrap-timeout-ms",
                                                             "headstart-ms",
                                                             "cache-size",
                                                             "proxy-cache-size",
                                                             "min-ttl",
                                                             "max-ttl",
                                                             "reverse-ttl",
                                                             "system-dns-refresh-interval",
                                                             "system-hosts-refresh-interval",
                                                             "fake-ip-ttl"};
  static constexpr UnknownKeys kUnknownKeys = UnknownKeys::Skip;
  static ReadResult<RawDns> deserialize(const Cursor& c);
  ReadStatus read_field(std::size_t index, const Cursor& value, const Cursor& rule_site);
  yaml::Node serialize() const;
  // A deep copy; the policy map is copied whole, so the copy iterates in the
  // source's order.
  RawDns clone() const { return *this; }
  bool operator==(const RawDns&) const = default;
};

}  // namespace quarn::config
