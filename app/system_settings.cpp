#include "app/system_settings.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <ostream>

#include <fmt/format.h>

#include "common/text.h"

namespace quarn {

namespace {

constexpr std::string_view kInvalidProxyCommand =
    "invalid system proxy command; expected global <server> [bypass], pac <url>, off [bypass], query, or set "
    "<flags> [server [bypass [pac-url]]]";
constexpr std::string_view kWindowsOnly = "this system proxy command is only supported on Windows";
constexpr std::string_view kInvalidIpv6Command =
    "invalid system IPv6 command; expected off [interface...], on [interface...], or query";

// ---- JSON ------------------------------------------------------------------

void json_optional_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out += "null";
  }
}

// ---- Output ----------------------------------------------------------------

Result<void, ChainError> print_report(const SystemSettingsEnv& env, const std::string& json, const std::string& text) {
  std::ostream& out = env.out ? *env.out : std::cout;
  std::ostream& err = env.err ? *env.err : std::cerr;
  out << json << '\n';
  out.flush();
  if (!out) return unexpected(ChainError("failed to write the report to standard output"));
  err << text << '\n';
  err.flush();
  if (!err) return unexpected(ChainError("failed to write the report summary to standard error"));
  return {};
}

// ---- System proxy ----------------------------------------------------------

struct ProxyTarget {
  std::string host;
  std::uint16_t port = 0;
};

// host:port, split at the last colon; brackets around the host are dropped.
Result<ProxyTarget, ChainError> split_server(std::string_view server) {
  auto colon = server.rfind(':');
  if (colon == std::string_view::npos) {
    return unexpected(ChainError(fmt::format("GSettings proxy server must be host:port, got {}", quote_debug(server))));
  }
  std::string_view host = server.substr(0, colon);
  auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!host.empty() && bracket(host.front())) host.remove_prefix(1);
  while (!host.empty() && bracket(host.back())) host.remove_suffix(1);
  if (host.empty()) return unexpected(ChainError("GSettings proxy host must not be empty"));
  std::string_view port_text = server.substr(colon + 1);
  auto port = parse_int<std::uint16_t>(port_text);
  if (!port) {
    return unexpected(ChainError(std::string(int_error_text(port.error())))
                          .context(fmt::format("invalid GSettings proxy port {}", quote_debug(port_text))));
  }
  if (*port == 0) return unexpected(ChainError("GSettings proxy port must be between 1 and 65535, got 0"));
  return ProxyTarget{std::string(host), *port};
}

Unexpected<ChainError> must_not_be_empty(std::string_view what) {
  return unexpected(ChainError(fmt::format("{} must not be empty", what)));
}

// Validates the words of set: the flags must be 1 to 15. The optional server,
// bypass and PAC URL ("-" for absent) need no checks of their own.
Result<void, ChainError> check_set_flags(std::string_view text) {
  auto flags = parse_int<std::uint32_t>(text);
  if (!flags) {
    return unexpected(ChainError(std::string(int_error_text(flags.error())))
                          .context(fmt::format("invalid system proxy flags {}", quote_debug(text))));
  }
  if (*flags < 1 || *flags > 15) {
    return unexpected(ChainError(fmt::format("system proxy flags must be between 1 and 15, got {}", *flags)));
  }
  return {};
}

// ---- System IPv6 -----------------------------------------------------------

enum class Ipv6Operation { Off, On, Query };

}  // namespace

std::string system_proxy_report_json(const system_proxy::Report& report) {
  std::string out = "{\"operation\":";
  append_json_string(out, report.operation);
  if (report.status) {
    out += ",\"status\":{\"flags\":";
    out += std::to_string(report.status->flags);
    out += ",\"proxy_server\":";
    json_optional_string(out, report.status->proxy_server);
    out += ",\"bypass\":";
    json_optional_string(out, report.status->bypass);
    out += ",\"pac_url\":";
    json_optional_string(out, report.status->pac_url);
    out += '}';
  }
  out += ",\"succeeded\":[";
  for (std::size_t i = 0; i < report.succeeded.size(); ++i) {
    if (i) out += ',';
    out += "{\"scope\":";
    append_json_string(out, report.succeeded[i].scope);
    out += ",\"name\":";
    append_json_string(out, report.succeeded[i].name);
    out += '}';
  }
  out += "],\"failed\":[";
  for (std::size_t i = 0; i < report.failed.size(); ++i) {
    if (i) out += ',';
    out += "{\"scope\":";
    append_json_string(out, report.failed[i].scope);
    out += ",\"name\":";
    append_json_string(out, report.failed[i].name);
    out += ",\"error\":";
    append_json_string(out, report.failed[i].error);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string system_ipv6_report_json(const system_ipv6::Report& report) {
  std::string out = "{\"operation\":";
  append_json_string(out, report.operation);
  if (report.all_off) out += *report.all_off ? ",\"all_off\":true" : ",\"all_off\":false";
  out += ",\"interfaces\":[";
  for (std::size_t i = 0; i < report.interfaces.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":";
    append_json_string(out, report.interfaces[i].name);
    out += ",\"method\":";
    append_json_string(out, report.interfaces[i].method);
    out += '}';
  }
  out += "],\"failed\":[";
  for (std::size_t i = 0; i < report.failed.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":";
    append_json_string(out, report.failed[i].name);
    out += ",\"error\":";
    append_json_string(out, report.failed[i].error);
    out += '}';
  }
  out += "]}";
  return out;
}

Result<void, ChainError> run_system_proxy_command(const std::vector<std::string>& values) {
  return run_system_proxy_command(values, SystemSettingsEnv{});
}

Result<void, ChainError> run_system_proxy_command(const std::vector<std::string>& values, const SystemSettingsEnv& env) {
  const std::size_t n = values.size();
  const std::string_view word = n > 0 ? std::string_view(values[0]) : std::string_view();

  std::string operation;
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<std::string_view> bypass;
  if (word == "global" && (n == 2 || n == 3)) {
    if (values[1].empty()) return must_not_be_empty("proxy server");
    auto target = split_server(values[1]);
    if (!target) return unexpected(std::move(target).error());
    operation = "global";
    host = std::move(target->host);
    port = target->port;
    if (n == 3) bypass = values[2];
  } else if (word == "off" && (n == 1 || n == 2)) {
    operation = "off";
    if (n == 2) bypass = values[1];
  } else if (word == "pac" && n == 2) {
    if (values[1].empty()) return must_not_be_empty("PAC URL");
    return unexpected(ChainError(std::string(kWindowsOnly)));
  } else if (word == "query" && n == 1) {
    return unexpected(ChainError(std::string(kWindowsOnly)));
  } else if (word == "set" && n >= 2 && n <= 5) {
    if (auto checked = check_set_flags(values[1]); !checked) return checked;
    return unexpected(ChainError(std::string(kWindowsOnly)));
  } else {
    return unexpected(ChainError(std::string(kInvalidProxyCommand)));
  }

  const bool enabled = operation == "global";
  auto applied = env.apply_proxy ? env.apply_proxy(operation, host, port, enabled, bypass)
                                 : system_proxy::platform::apply(operation, host, port, enabled, bypass);
  system_proxy::Report report =
      applied ? std::move(applied).value() : system_proxy::platform::setup_failure(operation, applied.error());
  return print_report(env, system_proxy_report_json(report), report.text());
}

Result<void, ChainError> run_system_ipv6_command(const std::vector<std::string>& values) {
  return run_system_ipv6_command(values, SystemSettingsEnv{});
}

Result<void, ChainError> run_system_ipv6_command(const std::vector<std::string>& values, const SystemSettingsEnv& env) {
  const std::string_view word = values.empty() ? std::string_view() : std::string_view(values[0]);
  Ipv6Operation operation;
  if (word == "off") {
    operation = Ipv6Operation::Off;
  } else if (word == "on") {
    operation = Ipv6Operation::On;
  } else if (word == "query" && values.size() == 1) {
    operation = Ipv6Operation::Query;
  } else {
    return unexpected(ChainError(std::string(kInvalidIpv6Command)));
  }
  const bool change = operation != Ipv6Operation::Query;
  const std::vector<std::string> names(values.begin() + 1, values.end());
  const auto& settings = env.ipv6;

  system_ipv6::Report report;
  report.operation = std::string(word);
  auto setup_failure = [&](const ChainError& error) {
    report.add_failure(std::string(system_ipv6::kStoreName), error.to_string_alternate());
    return print_report(env, system_ipv6_report_json(report), report.text());
  };

  if (auto opened = settings.open(change); !opened) return setup_failure(opened.error());
  auto services = settings.services();
  if (!services) return setup_failure(services.error());

  // Each write takes effect at once; there is no separate commit.
  std::vector<system_ipv6::InterfaceIpv6> changed;
  for (const auto& service : *services) {
    if (change && !names.empty() && std::find(names.begin(), names.end(), service.name) == names.end()) continue;
    if (!settings.has_ipv6(service.name)) {
      report.add_failure(service.name, "IPv6 protocol is unavailable");
      continue;
    }
    if (!change) {
      report.interfaces.push_back({service.name, settings.read_method(service.name)});
      continue;
    }
    const bool off = operation == Ipv6Operation::Off;
    auto written = settings.write_method(service.name, off ? system_ipv6::platform::Method::LinkLocal
                                                           : system_ipv6::platform::Method::Automatic);
    if (!written) {
      report.add_failure(service.name, written.error().to_string_alternate());
    } else {
      changed.push_back({service.name, off ? "off" : "automatic"});
    }
  }
  if (change) {
    if (!changed.empty()) {
      report.interfaces = std::move(changed);
    } else if (report.failed.empty()) {
      report.add_failure(std::string(system_proxy::kServicesName), std::string(system_proxy::kNoServicesError));
    }
  }
  report.settle_all_off();
  return print_report(env, system_ipv6_report_json(report), report.text());
}

}  // namespace quarn
