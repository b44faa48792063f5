#pragma once
// The process-wide runtime log level, the log-level words of the
// configuration and the controller API, and the log broadcast's message.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/result.h"

namespace quarn::api {

// ---- Runtime log level ------------------------------------------------------

// Codes: 0 silent, 1 error, 2 warning, 3 info, 4 debug, 5 trace.
inline constexpr std::uint8_t kDefaultRuntimeLogLevel = 3;

// RUNTIME_LOG_LEVEL: read by every filter decision without a lock. Change it
// with apply_runtime_log_level so that cached interest is rebuilt.
extern std::atomic<std::uint8_t> RUNTIME_LOG_LEVEL;

std::uint8_t runtime_log_level() noexcept;
// Stores the code (values above 5 act as 5) and rebuilds the logging
// facility's cached interest (log::rebuild_interest).
void apply_runtime_log_level(std::uint8_t code) noexcept;

struct ParsedLogLevel {
  std::string_view name;  // canonical: "trace", "debug", "info", "warning", "error", "silent"
  std::uint8_t code;

  friend bool operator==(const ParsedLogLevel&, const ParsedLogLevel&) = default;
};

// Trims white space, lowers ASCII letters and accepts trace, debug, info,
// warn/warning, error, off/silent. Otherwise "unsupported log level: {}"
// with the text exactly as passed.
Result<ParsedLogLevel, std::string> parse_runtime_log_level(std::string_view text);

// The per-output filter applying RUNTIME_LOG_LEVEL.
struct RuntimeLogLevelFilter {
  bool muted = false;

  // False when muted; otherwise true when the level's rank (ERROR 1 ...
  // TRACE 5) is at most the runtime code.
  bool enabled(log::Level level) const noexcept;
  // Off when muted or at code 0; else the filter of the code.
  log::LevelFilter max_level_hint() const noexcept;
};

// ---- Log messages -----------------------------------------------------------

// The type of a log message and the threshold of a /logs subscriber.
enum class LogLevel : std::uint8_t { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };

// "debug", "info", "warning", "error", "silent".
std::string_view log_level_name(LogLevel level) noexcept;
// TRACE and DEBUG -> debug, INFO -> info, WARN -> warning, ERROR -> error.
LogLevel log_level_of(log::Level level) noexcept;

struct LogMessage {
  LogLevel type = LogLevel::Info;
  std::string payload;
  std::chrono::system_clock::time_point time;

  friend bool operator==(const LogMessage&, const LogMessage&) = default;
};

// {"type":"info","payload":"...","time":"2024-05-01T10:00:00.5Z"}
std::string to_json(const LogMessage& message);

// RFC 3339 in UTC ending in "Z", the fraction of the second to nanosecond
// precision without trailing zeros and left out when zero. Nothing when the
// year is outside 0 to 9999.
std::optional<std::string> format_rfc3339_nanos(std::chrono::system_clock::time_point time);

// RFC 3339 in UTC with exactly six fractional digits (microseconds) and "Z",
// as standard-output log lines show it: "2024-05-01T10:00:00.500000Z".
std::string format_rfc3339_micros(std::chrono::system_clock::time_point time);


}  // namespace quarn::api
