#include "platform/tun/jumbo_guard.h"

#include <cstring>
#include <limits>
#include <mutex>

#include "common/log.h"

namespace quarn::platform {

namespace {

constexpr std::string_view kGuardLog = "quarn::desktop_tun::linux_jumbo";
constexpr std::size_t kClassRecord = 136;
constexpr std::size_t kClassesStart = 8;

std::uint32_t le32(const std::uint8_t* p) noexcept {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint64_t s = std::uint64_t(a) + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(s);
}

bool name_is(const std::uint8_t* record, std::string_view name) noexcept {
  const char* text = reinterpret_cast<const char*>(record);
  return std::string_view(text, ::strnlen(text, 15)) == name;
}

// The process guard: none yet, unavailable, or armed. A test may replace it.
struct ProcessGuard {
  std::once_flag once;
  std::shared_ptr<JumboGuard> guard;
  std::atomic<JumboGuard*> current{nullptr};
  std::mutex test_lock;
  std::shared_ptr<JumboGuard> test_guard;
  std::atomic<bool> test_installed{false};
};

ProcessGuard& process_guard() {
  static auto* g = new ProcessGuard();
  return *g;
}

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

// The guard in force, created on first need; null when unavailable.
JumboGuard* guard_in_force() {
  ProcessGuard& p = process_guard();
  if (p.test_installed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(p.test_lock);
    return p.test_guard.get();
  }
  std::call_once(p.once, [&p] {
    // Linux has no cluster count (kern.ipc.nmbclusters) nor statistics to
    // sample: the guard is unavailable here.
    p.guard = std::shared_ptr<JumboGuard>(JumboGuard::create(
        std::nullopt, [](std::uint32_t) { return std::optional<std::uint32_t>(); }, monotonic_ns));
    p.current.store(p.guard.get(), std::memory_order_release);
  });
  return p.current.load(std::memory_order_acquire);
}

}  // namespace

std::optional<std::uint32_t> sample_jumbo_free(std::span<const std::uint8_t> stats, std::uint32_t capacity) {
  if (stats.size() > kJumboStatsBuffer) stats = stats.first(kJumboStatsBuffer);
  if (stats.size() < 4) return std::nullopt;
  const std::uint32_t count = le32(stats.data());
  if (count == 0) return std::nullopt;
  std::optional<std::uint32_t> total16, free16, free_mbuf16;
  for (std::uint32_t e = 0; e < count; ++e) {
    const std::size_t start = kClassesStart + kClassRecord * std::size_t(e);
    if (start + kClassRecord > stats.size()) return std::nullopt;
    const std::uint8_t* record = stats.data() + start;
    if (name_is(record, "16kcl")) {
      total16 = le32(record + 20);
      free16 = le32(record + 28);
    } else if (name_is(record, "mbuf_16kcl")) {
      free_mbuf16 = le32(record + 28);
    }
  }
  if (!free16) return std::nullopt;
  std::uint32_t cached = *free16;
  if (free_mbuf16) cached = saturating_add(cached, *free_mbuf16);
  const std::uint32_t headroom = capacity > *total16 ? capacity - *total16 : 0;
  return saturating_add(cached, headroom);
}

JumboGuard::JumboGuard(std::uint32_t capacity, Sampler sampler, Clock clock)
    : sampler_(std::move(sampler)), clock_(std::move(clock)), start_(clock_()), capacity_(capacity) {}

std::unique_ptr<JumboGuard> JumboGuard::create(std::optional<std::int64_t> clusters, Sampler sampler, Clock clock) {
  std::unique_ptr<JumboGuard> guard;
  if (clusters && *clusters >= 0) {
    const auto capacity =
        static_cast<std::uint32_t>(std::min<std::int64_t>(*clusters, std::numeric_limits<std::uint32_t>::max()) /
                                   kJumboCapacityDivisor);
    if (sampler(capacity)) guard.reset(new JumboGuard(capacity, std::move(sampler), std::move(clock)));
  }
  if (guard) {
    log::emit(log::Level::Info, kGuardLog, "Linux jumbo buffer guard armed for TUN writes",
              {log::field("jumbo_capacity", guard->capacity_), log::field("reserve", kJumboReserve)});
  } else {
    log::emit(log::Level::Info, kGuardLog,
              "Linux jumbo buffer guard unavailable (no jumbo buffer statistics); long TUN writes are not held back");
  }
  return guard;
}

bool JumboGuard::allowed(std::size_t len) {
  if (len <= kLongFrameThreshold) return true;
  const std::uint64_t elapsed = clock_() - start_;
  const std::uint64_t now = elapsed == std::numeric_limits<std::uint64_t>::max() ? elapsed : elapsed + 1;
  const std::uint64_t last = last_sample_.load(std::memory_order_relaxed);
  if (last == 0 || (now > last ? now - last : 0) >= kJumboSampleIntervalNs) {
    last_sample_.store(now, std::memory_order_relaxed);
    samples_.fetch_add(1, std::memory_order_relaxed);
    if (auto free = sampler_(capacity_)) {
      const bool now_pressure = *free < kJumboReserve;
      const bool was = pressure_.exchange(now_pressure, std::memory_order_relaxed);
      if (!was && now_pressure) {
        log::emit(log::Level::Warn, kGuardLog,
                  "Linux jumbo buffer pool nearly exhausted; dropping long TUN frames until sockets drain",
                  {log::field("free", *free), log::field("reserve", kJumboReserve), log::field("capacity", capacity_)});
      } else if (was && !now_pressure) {
        log::emit(log::Level::Info, kGuardLog, "Linux jumbo buffer pool recovered; long TUN frames resume",
                  {log::field("free", *free), log::field("dropped", dropped())});
      }
    }
  }
  return !pressure_.load(std::memory_order_relaxed);
}

bool frame_allowed(std::size_t len) {
  if (len <= kLongFrameThreshold) return true;
  JumboGuard* g = guard_in_force();
  return g == nullptr || g->allowed(len);
}

void count_guard_drop() noexcept {
  ProcessGuard& p = process_guard();
  if (p.test_installed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(p.test_lock);
    if (p.test_guard) p.test_guard->count_drop();
    return;
  }
  if (JumboGuard* g = p.current.load(std::memory_order_acquire)) g->count_drop();
}

std::uint64_t guard_dropped() noexcept {
  ProcessGuard& p = process_guard();
  if (p.test_installed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(p.test_lock);
    return p.test_guard ? p.test_guard->dropped() : 0;
  }
  JumboGuard* g = p.current.load(std::memory_order_acquire);
  return g ? g->dropped() : 0;
}

void replace_jumbo_guard_for_tests(std::shared_ptr<JumboGuard> guard) {
  ProcessGuard& p = process_guard();
  std::lock_guard<std::mutex> g(p.test_lock);
  const bool install = guard != nullptr;
  p.test_guard = std::move(guard);
  p.test_installed.store(install, std::memory_order_release);
}

}  // namespace quarn::platform
