#pragma once
// Optional timing statistics of the engine (QUARN_NETSTACK_CYCLE_STATS):
// how long engine passes ("cycle") and egress flushes ("flush") take, and
// every 5 s an INFO report of those records and of the packet pools. The
// records are shared by every engine of the process; whichever pass first
// sees the period over writes the report. With the switch off nothing is
// measured.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace quarn::netstack::stats {

inline constexpr std::uint64_t kReportPeriodNanos = 5'000'000'000;

// Nanoseconds on the monotonic clock since a process-wide instant taken on
// first use; 0 if the clock reads earlier, saturating at the largest value.
std::uint64_t now_nanos() noexcept;

struct LatencySnapshot {
  std::uint64_t count = 0;
  std::uint64_t total_ns = 0;
  std::uint64_t max_ns = 0;
  std::uint64_t over_200us = 0;
  std::uint64_t over_1ms = 0;
  std::uint64_t over_5ms = 0;
};

// Durations of one kind, as separate atomic counters: a report may see a
// sample half recorded, and a sample recorded while a report takes the
// counters goes into the next period.
class LatencyRecord {
 public:
  // One duration in nanoseconds.
  void record(std::uint64_t d) noexcept;
  // The counters since the last take, each set back to 0.
  LatencySnapshot take() noexcept;

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> max_{0};
  std::atomic<std::uint64_t> over_200us_{0};
  std::atomic<std::uint64_t> over_1ms_{0};
  std::atomic<std::uint64_t> over_5ms_{0};
};

// Engine passes and egress flushes.
LatencyRecord& cycle() noexcept;
LatencyRecord& flush() noexcept;

// The difference of two now_nanos readings, 0 when `end` is earlier.
inline std::uint64_t since(std::uint64_t start, std::uint64_t end) noexcept { return end > start ? end - start : 0; }

// Called after every recorded pass: writes the report when the period is
// over (at most one caller per period).
void maybe_report() noexcept;
// The same at a given clock reading; true when this call reported.
bool maybe_report_at(std::uint64_t now) noexcept;

}  // namespace quarn::netstack::stats
