#include "netstack/stats.h"

#include <array>
#include <utility>

#include "common/log.h"
#include "netstack/io.h"
#include "netstack/packet.h"

namespace quarn::netstack::stats {

namespace {

constexpr std::string_view kStatsTarget = "quarn_netstack::stats";

std::atomic<std::uint64_t> g_last_report{0};

}  // namespace

std::uint64_t now_nanos() noexcept { return static_cast<std::uint64_t>(coarse_wall_nanos()); }

void LatencyRecord::record(std::uint64_t d) noexcept {
  count_.fetch_add(1, std::memory_order_relaxed);
  total_.fetch_add(d, std::memory_order_relaxed);
  std::uint64_t seen = max_.load(std::memory_order_relaxed);
  while (d > seen && !max_.compare_exchange_weak(seen, d, std::memory_order_relaxed)) {
  }
  if (d > 200'000) {
    over_200us_.fetch_add(1, std::memory_order_relaxed);
    if (d > 1'000'000) {
      over_1ms_.fetch_add(1, std::memory_order_relaxed);
      if (d > 5'000'000) over_5ms_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

LatencySnapshot LatencyRecord::take() noexcept {
  LatencySnapshot s;
  s.count = count_.exchange(0, std::memory_order_relaxed);
  s.total_ns = total_.exchange(0, std::memory_order_relaxed);
  s.max_ns = max_.exchange(0, std::memory_order_relaxed);
  s.over_200us = over_200us_.exchange(0, std::memory_order_relaxed);
  s.over_1ms = over_1ms_.exchange(0, std::memory_order_relaxed);
  s.over_5ms = over_5ms_.exchange(0, std::memory_order_relaxed);
  return s;
}

LatencyRecord& cycle() noexcept {
  static LatencyRecord record;
  return record;
}

LatencyRecord& flush() noexcept {
  static LatencyRecord record;
  return record;
}

bool maybe_report_at(std::uint64_t now) noexcept {
  std::uint64_t last = g_last_report.load(std::memory_order_acquire);
  if (since(last, now) < kReportPeriodNanos) return false;
  if (!g_last_report.compare_exchange_strong(last, now, std::memory_order_acq_rel)) return false;

  const PacketPoolStats pools = packet_pool_runtime_stats();
  log::emit(log::Level::Info, kStatsTarget, "quarn-netstack egress packet pool",
            {log::field("label", "packet_pool"), log::field("live_pools", pools.pools),
             log::field("cached_packets", pools.cached), log::field("allocations", pools.allocated),
             log::field("reuses", pools.reused), log::field("returned", pools.returned),
             log::field("discarded", pools.discarded)});

  const std::array<std::pair<std::string_view, LatencyRecord*>, 2> records{{{"cycle", &cycle()}, {"flush", &flush()}}};
  for (const auto& [label, record] : records) {
    const LatencySnapshot s = record->take();
    if (s.count == 0) continue;
    log::emit(log::Level::Info, kStatsTarget, "quarn-netstack latency",
              {log::field("label", label), log::field("count", s.count),
               log::field("mean_us", s.total_ns / s.count / 1000), log::field("max_us", s.max_ns / 1000),
               log::field("over_200us", s.over_200us), log::field("over_1ms", s.over_1ms),
               log::field("over_5ms", s.over_5ms)});
  }
  return true;
}

void maybe_report() noexcept { maybe_report_at(now_nanos()); }

}  // namespace quarn::netstack::stats
