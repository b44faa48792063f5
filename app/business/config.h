#pragma once
// The engine configuration generated from the account: the chosen service,
// its lines and the start options become one YAML document (listeners,
// controller, proxies, groups, DNS, TUN, sniffer and rules) and the list of
// lines the user can switch between.
//
// Everything here is a pure function over JSON values as config/json_codec.h
// parses them (integers and floats apart: 443.0 is no port). The document is
// built as a yaml::Node tree whose mappings keep their keys in byte order,
// then written by yaml::emit. The first error ends the generation; its text
// names what was wrong, the cause attached as context.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/business_command.h"
#include "common/result.h"
#include "common/text.h"
#include "config/yaml_doc.h"

namespace quarn::business {

using Json = yaml::Node;

// The last rule of the generated list.
enum class FinalRule : std::uint8_t {
  Proxy = 0,   // "MATCH,Proxy" replaces the service's final rule
  Direct = 1,  // "MATCH,DIRECT" replaces it
  Keep = 2,    // the service's own final rule stays
};

struct ConfigOptions {
  std::optional<std::string> tun_interface;
  std::optional<std::string> line;
  std::uint16_t proxy_port = 10080;
  std::uint16_t controller_port = 10079;
  bool allow_lan = false;
  bool tun = false;
  bool tailscale_compatibility = true;
  ProxyMode mode = ProxyMode::Rule;
  FinalRule final_rule = FinalRule::Keep;
  ProxyProtocol protocol = ProxyProtocol::Auto;
  // The controller's bearer secret, written as the top-level `secret` when
  // not empty.
  std::string secret;
};

inline constexpr std::string_view kAutoLineId = "__auto__";
inline constexpr std::string_view kAutoLineName = "AUTO 自动";
inline constexpr std::string_view kAutoGroup = "Auto";
inline constexpr std::string_view kProxyGroup = "Proxy";
// The URL of every generated health check: a plain-HTTP address of a large
// site that answers everywhere (204, no body).
inline constexpr std::string_view kLatencyTestUrl = "http://cp.cloudflare.com";

// One line the user can select.
struct LineChoice {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  // For each protocol the line offers, the proxy or group carrying it.
  std::map<ProxyProtocol, std::string> targets;

  // The automatic line: the id is exactly "__auto__".
  bool is_auto() const noexcept { return id == kAutoLineId; }
  bool supports(ProxyProtocol protocol) const noexcept;
  std::optional<std::string> target(ProxyProtocol protocol) const;
  // The offered protocols in enumeration order.
  std::vector<ProxyProtocol> supported_protocols() const;

  friend bool operator==(const LineChoice&, const LineChoice&) = default;
};

// The automatic line: every generated proxy behind the "Auto" group.
LineChoice auto_line_choice();

struct GeneratedConfig {
  std::string yaml;
  // The automatic line first, then one per accepted service line.
  std::vector<LineChoice> lines;
  // The initial selection, first in the "Proxy" group.
  std::string target;
  std::size_t line_index = 0;
  ProxyProtocol protocol = ProxyProtocol::Auto;
  // Names of the generated proxies that do not verify their server's
  // certificate (`skip-cert-verify: true`), in document order.
  std::vector<std::string> unverified_proxies;
};

// ---- The machine's interfaces ------------------------------------------------

// One address of the system's interface list.
struct InterfaceAddress {
  std::string name;  // as the system gives it (any bytes)
  enum class Family : std::uint8_t { V4, V6 } family = Family::V4;
  std::vector<std::uint8_t> bytes;  // 4 or 16
  bool loopback = false;            // the entry carries IFF_LOOPBACK
};

// The interface-address list, or nothing when it cannot be read.
using InterfaceLister = std::function<std::optional<std::vector<InterfaceAddress>>()>;

// getifaddrs: the IPv4 and IPv6 entries.
std::optional<std::vector<InterfaceAddress>> system_interface_addresses();

// The interface most likely to be Tailscale's: names holding "tailscale",
// addresses in 100.64.0.0/10 and fd7a:115c:a1e0::/48 score; nothing when no
// interface scores.
std::optional<std::string> detect_likely_tailscale_interface(const InterfaceLister& list = system_interface_addresses);

// ---- The generator -----------------------------------------------------------

// `service`: the service object; `lines`: its line objects, in order.
Result<GeneratedConfig, ChainError> generate_config(const Json& service, const std::vector<Json>& lines,
                                                    const ConfigOptions& options,
                                                    const InterfaceLister& list = system_interface_addresses);

// The fixed sniffer section of a TUN document.
Json sniffer_config();

// ---- Building blocks (shared by the parts of the generator) -----------------

enum class Boolish : std::uint8_t { Yes, No, Undecided };

// Tolerant readers of the account service's JSON. A missing key reads as
// nullptr.
std::optional<std::string> scalar_id(const Json* value);
Boolish boolish(const Json* value);
std::string line_id(const Json& line, std::string_view name);
std::optional<std::string> optional_string(const Json& object, std::string_view key);
// The object's "extra": an empty object when missing or null; else it must
// be an object ("extra must be an object").
Result<const Json*, ChainError> optional_object(const Json& object);
// Adds a member to the "Proxy" group (the second of `groups`) unless it is
// there already.
Result<void, ChainError> push_group_member(Json& groups, std::string_view name);

// A non-negative JSON integer, or a string of decimal digits with an
// optional leading "+" (nothing else, no overflow).
std::optional<std::uint64_t> unsigned_value(const Json* value);
std::optional<std::uint64_t> first_u64(const Json& object, std::initializer_list<std::string_view> keys);
std::optional<std::string> first_string(const Json& object, std::initializer_list<std::string_view> keys);
void copy_fields(Json& target, const Json& source,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
Result<std::string, ChainError> required_string(const Json& object, std::string_view key);

// One proxy entry of a line for a concrete protocol.
Result<Json, ChainError> generate_proxy(ProxyProtocol protocol, const Json& service, const Json& line,
                                        std::string_view line_name);

// The rule list, the fake-IP filter of a TUN document and the domain-list
// reader they share.
Result<std::vector<std::string>, ChainError> build_rules(const Json& extra, const Json& service,
                                                         const ConfigOptions& options);
Result<std::vector<std::string>, ChainError> string_list(const Json* value);
Result<std::vector<std::string>, ChainError> fake_ip_filter(const Json& extra);
// The built-in fake-IP filter (host patterns).
std::vector<std::string> builtin_fake_ip_filter();
inline constexpr std::string_view kTailscalePolicyDomain = "+.ts.net";

// "system" and plain servers gain "#disable-ipv6=true"; a fragment keeps
// its other options.
std::string dns_server_with_disable_ipv6(std::string_view server);

// Custom outbounds and proxy chains of the service's extra object.
struct LineProxies {
  std::string line_id;
  std::vector<Json> proxies;
};
Result<void, ChainError> add_custom_egress(const Json& service, const std::vector<LineProxies>& lines,
                                           Json& proxies, Json& groups);
std::string clean_custom_name(std::string_view name);
std::string custom_field_name(std::string_view name);

// A group of `members` checked against the latency-test URL every 30 s.
Json health_check_group(std::string_view name, std::string_view type, const std::vector<std::string>& members);

// Sorts the keys of every mapping in the tree by their bytes.
void sort_mapping_keys(Json& node);

}  // namespace quarn::business
