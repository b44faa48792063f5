#pragma once
// The two hidden system-settings commands of the program:
//   --system-proxy global <server> [bypass] | pac <url> | off [bypass] | query
//                  | set <flags> [server [bypass [pac-url]]]
//   --system-ipv6  off [interface...] | on [interface...] | query
// Each parses its words, changes the settings, prints the report as one line
// of compact JSON on standard output and its text form on standard error, and
// succeeds whatever the report holds. A malformed command, or one refused
// before anything is touched, is returned as the error.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/text.h"
#include "platform/system_ipv6.h"
#include "platform/system_proxy.h"

namespace quarn {

// What the commands act on and print to; the defaults are the machine and
// the process's standard streams.
struct SystemSettingsEnv {
  using ProxyApplier = std::function<Result<system_proxy::Report, ChainError>(
      std::string_view operation, std::string_view host, std::optional<std::uint16_t> port, bool enabled,
      std::optional<std::string_view> bypass)>;

  std::ostream* out = nullptr;  // null: std::cout
  std::ostream* err = nullptr;  // null: std::cerr
  ProxyApplier apply_proxy;     // empty: system_proxy::platform::apply
  system_ipv6::platform::Settings ipv6;
};

Result<void, ChainError> run_system_proxy_command(const std::vector<std::string>& values);
Result<void, ChainError> run_system_proxy_command(const std::vector<std::string>& values, const SystemSettingsEnv& env);

Result<void, ChainError> run_system_ipv6_command(const std::vector<std::string>& values);
Result<void, ChainError> run_system_ipv6_command(const std::vector<std::string>& values, const SystemSettingsEnv& env);

// The compact JSON forms of the reports.
std::string system_proxy_report_json(const system_proxy::Report& report);
std::string system_ipv6_report_json(const system_ipv6::Report& report);

}  // namespace quarn
