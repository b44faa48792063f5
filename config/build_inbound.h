#pragma once
// The inbound side of the configuration build: credentials and their
// exempt networks, the flat list of named listeners the engine binds, and
// the sniffer settings. All three only build values; nothing is opened.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth.h"
#include "common/result.h"
#include "common/sniffer_config.h"
#include "config/build_tuning.h"
#include "config/raw_config.h"

namespace quarn::config {

// `authentication` ("user:pass" entries) and `skip-auth-prefixes`; the
// exempt list always starts with 127.0.0.1/32 and ::1/128.
Result<AuthConfig, std::string> parse_auth_config(const std::optional<std::vector<std::string>>& authentication,
                                                  const std::optional<std::vector<std::string>>& skip_auth_prefixes);

enum class ListenerKind : std::uint8_t { Mixed = 0, Http = 1, Socks5 = 2, TProxy = 3 };
std::string_view listener_kind_name(ListenerKind kind) noexcept;

struct NamedListener {
  std::string name;
  std::string listen;  // an IP address or "*", checked when bound
  std::uint64_t max_connections = 0;
  std::uint16_t port = 0;
  bool enable_sni = true;
  ListenerKind kind = ListenerKind::Mixed;
  friend bool operator==(const NamedListener&, const NamedListener&) = default;
};

struct ListenerConfig {
  std::string default_listen = "127.0.0.1";
  std::vector<NamedListener> listeners;
};

// The classic port keys (mixed, socks, http, tproxy) then `listeners`.
BuildResult<ListenerConfig> build_named_listeners(const RawConfig& raw, std::string default_listen);

// The `sniffer` section merged with the legacy `tproxy-sni` switch.
BuildResult<SnifferConfig> parse_sniffer_config(const RawConfig& raw);

}  // namespace quarn::config
