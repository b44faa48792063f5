#include "api/log_level.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/text.h"
#include "common/unicode.h"

namespace quarn::api {

std::atomic<std::uint8_t> RUNTIME_LOG_LEVEL{kDefaultRuntimeLogLevel};

std::uint8_t runtime_log_level() noexcept { return RUNTIME_LOG_LEVEL.load(std::memory_order_relaxed); }

void apply_runtime_log_level(std::uint8_t code) noexcept {
  RUNTIME_LOG_LEVEL.store(code, std::memory_order_relaxed);
  log::rebuild_interest();
}

Result<ParsedLogLevel, std::string> parse_runtime_log_level(std::string_view text) {
  std::string word = ascii_lower(trim(text));
  if (word == "trace") return ParsedLogLevel{"trace", 5};
  if (word == "debug") return ParsedLogLevel{"debug", 4};
  if (word == "info") return ParsedLogLevel{"info", 3};
  if (word == "warn" || word == "warning") return ParsedLogLevel{"warning", 2};
  if (word == "error") return ParsedLogLevel{"error", 1};
  if (word == "off" || word == "silent") return ParsedLogLevel{"silent", 0};
  return unexpected(fmt::format("unsupported log level: {}", text));
}

bool RuntimeLogLevelFilter::enabled(log::Level level) const noexcept {
  if (muted) return false;
  return log::verbosity(level) <= RUNTIME_LOG_LEVEL.load(std::memory_order_relaxed);
}

log::LevelFilter RuntimeLogLevelFilter::max_level_hint() const noexcept {
  if (muted) return log::LevelFilter::Off;
  std::uint8_t code = RUNTIME_LOG_LEVEL.load(std::memory_order_relaxed);
  if (code > 5) code = 5;
  return static_cast<log::LevelFilter>(code);
}

std::string_view log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Silent: return "silent";
  }
  return "info";
}

LogLevel log_level_of(log::Level level) noexcept {
  switch (level) {
    case log::Level::Trace:
    case log::Level::Debug: return LogLevel::Debug;
    case log::Level::Info: return LogLevel::Info;
    case log::Level::Warn: return LogLevel::Warning;
    case log::Level::Error: return LogLevel::Error;
  }
  return LogLevel::Info;
}

namespace {

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date.
Civil civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::optional<std::string> format_rfc3339_nanos(std::chrono::system_clock::time_point time) {
  const std::int64_t ns = std::chrono::floor<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  const std::int64_t secs = floor_div(ns, 1'000'000'000);
  const auto frac = static_cast<std::uint32_t>(ns - secs * 1'000'000'000);
  const std::int64_t days = floor_div(secs, 86400);
  const auto sod = static_cast<std::uint32_t>(secs - days * 86400);
  const Civil c = civil_from_days(days);
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, sod / 3600,
                                sod / 60 % 60, sod % 60);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out += digits;
  }
  out.push_back('Z');
  return out;
}

std::string format_rfc3339_micros(std::chrono::system_clock::time_point time) {
  const std::int64_t us = std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count();
  const std::int64_t secs = floor_div(us, 1'000'000);
  const auto frac = static_cast<std::uint32_t>(us - secs * 1'000'000);
  const std::int64_t days = floor_div(secs, 86400);
  const auto sod = static_cast<std::uint32_t>(secs - days * 86400);
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, sod / 3600, sod / 60 % 60,
                     sod % 60, frac);
}

std::string to_json(const LogMessage& message) {
  std::string out;
  out.reserve(message.payload.size() + 80);
  out += "{\"type\":\"";
  out += log_level_name(message.type);
  out += "\",\"payload\":";
  append_json_string(out, message.payload);
  out += ",\"time\":";
  append_json_string(out, format_rfc3339_nanos(message.time).value_or(std::string()));
  out.push_back('}');
  return out;
}

}  // namespace quarn::api
