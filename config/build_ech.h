#pragma once
// ECH pre-resolution: for proxy entries that enable ECH without giving an
// ECH configuration, the configuration is looked up in the HTTPS record of
// the proxy's server name and written into the entry's `ech-opts` as
// `config` (base64). Failures are logged and the entry left unchanged. The
// whole run is bounded: entries still waiting when the overall deadline
// passes are left unchanged.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/net.h"
#include "common/tuning.h"
#include "config/raw_config.h"

namespace quarn::config {

inline constexpr std::string_view kEchTarget = "quarn_config::ech_dns";

// The overall bound of one run: per-query time-out times this factor.
inline constexpr int kEchOverallTimeoutFactor = 4;

// Where lookups go: the nameservers of the resolv.conf file, else the
// public resolvers, then the DNS-over-HTTPS service.
struct EchLookupTargets {
  std::string resolv_conf = "/etc/resolv.conf";
  std::vector<SocketAddr> public_resolvers;  // port 53 of two public resolvers by default
  std::vector<SocketAddr> doh;               // two addresses of the DoH service by default
  std::string doh_host;
  static EchLookupTargets system_default();
};

// `timeout` bounds each query; the whole run ends after
// `timeout * kEchOverallTimeoutFactor`.
Task<void> preresolve_ech_with_timeout(Duration timeout, std::vector<ProxyEntry>& entries);
Task<void> preresolve_ech_with_targets(Duration timeout, std::vector<ProxyEntry>& entries, EchLookupTargets targets);

}  // namespace quarn::config
