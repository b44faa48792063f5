#pragma once
// IPv6 switch of the Ethernet and Wi-Fi interfaces, through the per-interface
// IPv6 sysctls under /proc/sys/net/ipv6/conf/<interface>/:
//   off       link-local only: accept_ra=0 and autoconf=0. The link-local
//             address stays (disable_ipv6 is not set).
//   on        automatic: accept_ra=1 and autoconf=1, and disable_ipv6=0 when
//             IPv6 was disabled on the interface.
//   query     "off" when disable_ipv6 is 1 or both accept_ra and autoconf
//             are 0, "automatic" otherwise, "unknown" when unreadable.
// The sysctls are those of the calling thread's network namespace.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/text.h"
#include "platform/network_services.h"

namespace quarn::system_ipv6 {

// Report name of the settings store: the per-interface IPv6 sysctls.
inline constexpr std::string_view kStoreName = "sysctl (/proc/sys/net/ipv6)";

struct InterfaceIpv6 {
  std::string name;
  std::string method;

  friend bool operator==(const InterfaceIpv6&, const InterfaceIpv6&) = default;
};

struct InterfaceFailure {
  std::string name;
  std::string error;

  friend bool operator==(const InterfaceFailure&, const InterfaceFailure&) = default;
};

struct Report {
  std::string operation;
  std::vector<InterfaceIpv6> interfaces;
  std::vector<InterfaceFailure> failed;
  // Present only when `interfaces` is not empty.
  std::optional<bool> all_off;

  // Appends a failure.
  void add_failure(std::string name, std::string error);
  // Sets `all_off` from `interfaces`.
  void settle_all_off();
  // "System IPv6 {op}: {n} interface(s), {m} failed", "  [{method}] {name}"
  // lines, "  [FAILED] {name}: {error}" lines and "  all off: {}" last,
  // without a final newline.
  std::string text() const;
};

namespace platform {

enum class Method : std::uint8_t { LinkLocal, Automatic };

// The IPv6 settings store of this machine. Every part can be replaced for
// tests: the /proc root, where the links come from, the service rule and the
// effective user id.
struct Settings {
  std::filesystem::path proc_root = "/proc";
  quarn::platform::LinkSource links;      // empty: this namespace's links
  quarn::platform::ServiceRule rule;
  std::function<unsigned()> effective_uid;  // empty: geteuid()

  // Checks that the settings can be used: they must exist, and changing them
  // (`for_change`) needs effective user id 0.
  Result<void, ChainError> open(bool for_change) const;
  // The Ethernet and Wi-Fi interfaces, by interface index.
  Result<std::vector<quarn::platform::NetworkService>, ChainError> services() const;
  // True when the interface has IPv6 settings.
  bool has_ipv6(std::string_view name) const;
  // "off", "automatic" or "unknown".
  std::string read_method(std::string_view name) const;
  // Switches the interface; on failure the values written so far are put back.
  Result<void, ChainError> write_method(std::string_view name, Method method) const;

  std::filesystem::path conf_dir() const;
};

}  // namespace platform
}  // namespace quarn::system_ipv6
