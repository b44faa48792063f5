#pragma once
// Validation of the tuning keys of the configuration document into the
// process-wide `RuntimeTuning` record, plus the three settings checked with
// the same strictness: `find-process-mode`, `connlimit` and the health-check
// concurrency pair.
//
// Every key is optional and has a default; bounds are inclusive; the first
// value out of bounds fails with a message naming the dotted key and the
// bounds. Nothing is clamped.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/dial.h"
#include "common/result.h"
#include "common/text.h"
#include "common/tuning.h"
#include "config/raw_config.h"

namespace quarn::config {

inline constexpr std::string_view kConfigTarget = "quarn_config";

template <class T>
using BuildResult = Result<T, ChainError>;

// "{key} must be between {min} and {max} ms" when the value lies outside;
// else the value (the default when absent) as a duration.
BuildResult<Duration> duration_ms(std::string_view key, std::optional<std::uint64_t> value,
                                  std::chrono::milliseconds fallback, std::uint64_t min, std::uint64_t max);
// "{key} must be between {min} and {max}"; the default is checked as well.
BuildResult<std::uint64_t> bounded_usize(std::optional<std::uint64_t> value, std::uint64_t fallback,
                                         std::string_view key, std::uint64_t min, std::uint64_t max);

// Times are held as `Duration` and added to clock readings, so a configured
// time must leave room for that: at most half of what a `Duration` holds
// (about 146 years). The largest count each unit may take:
enum class TimeUnit { Milliseconds, Seconds, Hours };
std::uint64_t max_duration_count(TimeUnit unit) noexcept;
// "{key} must not exceed {max} ms|seconds|hours" when the value is larger.
BuildResult<void> check_duration_limit(std::string_view key, std::optional<std::uint64_t> value, TimeUnit unit);
// Every time key outside the tuning record (connlimit, groups, providers,
// subscriptions, geodata, tun), checked against that limit; list entries
// are named by their index ("subscriptions[0].interval").
BuildResult<void> check_duration_keys(const RawConfig& raw);

// The tuning record of the document; the first failing rule's message.
BuildResult<RuntimeTuning> parse_runtime_tuning(const RawConfig& raw);

// `find-process-mode`: trimmed, lower-cased; absent or empty is strict.
BuildResult<FindProcessMode> parse_find_process_mode(const std::optional<std::string>& text);

struct ConnLimits {
  std::uint64_t tcp = 0;  // 0: no limit
  std::uint64_t udp = 0;  // 0: no limit
  std::chrono::seconds idle{180};
  friend bool operator==(const ConnLimits&, const ConnLimits&) = default;
};
BuildResult<ConnLimits> parse_connlimit(const std::optional<RawConnLimit>& raw);

// Groups probed at once and proxies per group probed at once; nothing when
// neither key is written.
struct HealthcheckConcurrency {
  std::size_t groups = 0;
  std::size_t proxies_per_group = 0;
  friend bool operator==(const HealthcheckConcurrency&, const HealthcheckConcurrency&) = default;
};
BuildResult<std::optional<HealthcheckConcurrency>> parse_healthcheck_concurrency(
    const std::optional<RawHealthCheckConcurrency>& raw);

}  // namespace quarn::config
