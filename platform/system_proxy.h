#pragma once
// System proxy of the desktop session, through GSettings
// ("org.gnome.system.proxy", read by GNOME, GIO's proxy resolver and most
// desktop programs):
//   global  mode "manual"; the http, https and socks child schemas get the
//           host and port; "ignore-hosts" gets the exception list.
//   off     mode "none"; the three hosts become empty (ports are left
//           alone); "ignore-hosts" gets the exception list.
// The settings are the calling user's: run as root, they change root's
// desktop settings, so the helper needs no privileges.
//
// The change is made only when the machine has Ethernet or Wi-Fi interfaces
// (platform/network_services.h); the report lists each of them as a changed
// "network_service", and problems of the settings store as "configuration".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/text.h"
#include "platform/network_services.h"

namespace quarn::system_proxy {

inline constexpr std::string_view kNetworkServiceScope = "network_service";
inline constexpr std::string_view kConfigurationScope = "configuration";
// Report names of the settings store and of the set of services.
inline constexpr std::string_view kStoreName = "GSettings";
inline constexpr std::string_view kServicesName = "Ethernet/Wi-Fi services";
inline constexpr std::string_view kNoServicesError = "no matching network services were found";

struct Target {
  std::string scope;
  std::string name;

  friend bool operator==(const Target&, const Target&) = default;
};

struct TargetFailure {
  std::string scope;
  std::string name;
  std::string error;

  friend bool operator==(const TargetFailure&, const TargetFailure&) = default;
};

struct Status {
  std::uint32_t flags = 0;
  std::optional<std::string> proxy_server;
  std::optional<std::string> bypass;
  std::optional<std::string> pac_url;

  friend bool operator==(const Status&, const Status&) = default;
};

struct Report {
  std::string operation;
  std::optional<Status> status;
  std::vector<Target> succeeded;
  std::vector<TargetFailure> failed;

  // "System proxy {op}: {n} succeeded, {m} failed", "  [OK] {scope}: {name}"
  // and "  [FAILED] {scope}: {name}: {error}" lines, each ending in a line
  // break, then, with a status, "  flags: ", "  proxy server: ", "  bypass: "
  // and "  PAC URL: " lines, the last without a line break.
  std::string text() const;
};

// The six private and local entries, then each non-empty comma-separated
// part of `bypass` exactly as written, unless already listed.
std::vector<std::string> exception_list(std::optional<std::string_view> bypass);

namespace platform {

struct ApplyOptions {
  quarn::platform::LinkSource links;  // empty: this namespace's links
  quarn::platform::ServiceRule rule;
};

// Writes the proxy settings (see above). `operation` is "global" or "off";
// the host is empty and the port absent for off. Fails when the settings
// schemas or the interface list cannot be read.
Result<Report, ChainError> apply(std::string_view operation, std::string_view host, std::optional<std::uint16_t> port,
                                 bool enabled, std::optional<std::string_view> bypass,
                                 const ApplyOptions& options = {});

// The report of a failed `apply`: the one configuration failure.
Report setup_failure(std::string_view operation, const ChainError& error);

}  // namespace platform
}  // namespace quarn::system_proxy
