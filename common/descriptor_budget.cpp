/*
 * Splits the process's descriptor limit into a reserve and per-table bounds for flows. Everything
 * derives from one atomic limit: reserve, flows and shares are recomputed on each call, so a newly
 * adopted limit reaches later reads without further bookkeeping. raise_descriptor_limit changes
 * the kernel's limit first, then stores the value read back in the process-wide budget. Evictions
 * are tallied separately, with one log limiter per table.
 */
#include "common/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "common/log.h"

namespace quarn {

namespace {

constexpr std::string_view kBudgetTarget = "quarn_common::descriptor_budget";

// Sixty-fourths of the flow descriptors, by table.
constexpr std::array<std::uint64_t, kFlowTables> kShares{32, 16, 21, 20, 8};

// The enumerator's value indexes both kShares and warnings_, so reordering FlowTable means
// reordering the shares too.
std::size_t index_of(FlowTable t) noexcept { return static_cast<std::size_t>(t); }

std::uint64_t soft_limit_now() noexcept {
  rlimit limit{};
  // An unlimited or unreadable limit counts as 1024, which keeps the shares finite.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

std::string_view flow_table_name(FlowTable table) noexcept {
  switch (table) {
    case FlowTable::TunTcp: return "TUN TCP flows";
    case FlowTable::SystemTcp: return "system-stack TCP connections";
    case FlowTable::UdpNat: return "UDP NAT sessions";
    case FlowTable::UdpReaders: return "UDP reply readers";
    case FlowTable::EchoSockets: return "ICMP Echo sockets";
  }
  return "flows";
}

std::uint64_t DescriptorBudget::reserve_for(std::uint64_t limit) noexcept {
  // A limit of 256 gives 32, lifted to 64; 1024 gives 128; 65536 gives 8192, cut to 1024.
  return std::clamp<std::uint64_t>(limit / 8, 64, 1024);
}

void DescriptorBudget::adopt(std::uint64_t limit) noexcept { limit_.store(limit, std::memory_order_relaxed); }

std::uint64_t DescriptorBudget::flows() const noexcept {
  const std::uint64_t l = limit();
  const std::uint64_t r = reserve_for(l);
  // The reserve can exceed a tiny limit (64 against 50), and the unsigned subtraction would then
  // wrap.
  return l > r ? l - r : 0;
}

std::uint64_t DescriptorBudget::share(FlowTable table) const noexcept {
  const std::uint64_t f = flows();
  const std::uint64_t parts = kShares[index_of(table)];
  // Dividing before multiplying avoids overflow for huge limits, and the remainder term restores
  // what that division drops. With f = 100 and 21 parts: 21 + 36 * 21 / 64 = 21 + 11 = 32.
  return std::max<std::uint64_t>(f / 64 * parts + f % 64 * parts / 64, kLeastShare);
}

FlowBound DescriptorBudget::bound(FlowTable table, std::uint64_t configured) const noexcept {
  const std::uint64_t s = share(table);
  // A configured limit equal to the share still counts as configured, not as the budget's.
  if (configured != 0 && configured <= s) return FlowBound{configured, false};
  return FlowBound{s, true};
}

bool DescriptorBudget::note_eviction_at(FlowTable table, std::uint64_t bound, std::uint64_t now_ms) noexcept {
  const std::optional<std::uint64_t> count = warnings_[index_of(table)].occurred(now_ms);
  if (!count) return false;
  log::emit(log::Level::Warn, kBudgetTarget, "descriptor budget: table at its bound; evicting its idlest entries",
            {log::field("table", flow_table_name(table)), log::field("bound", bound),
             log::field("evicted", *count), log::field("descriptor_limit", limit())});
  return true;
}

bool DescriptorBudget::note_eviction(FlowTable table, std::uint64_t bound) noexcept {
  return note_eviction_at(table, bound, steady_ms());
}

std::uint64_t DescriptorBudget::evictions(FlowTable table) const noexcept { return warnings_[index_of(table)].total(); }

DescriptorBudget& DescriptorBudget::process() noexcept {
  // Allocated once and never deleted, so it stays usable while other statics are destroyed at
  // exit.
  static DescriptorBudget* budget = new DescriptorBudget(soft_limit_now());
  return *budget;
}

DescriptorLimits raise_descriptor_limit() noexcept {
  DescriptorLimits out;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    DescriptorBudget::process().adopt(soft_limit_now());
    return out;
  }
  out.soft_before = limit.rlim_cur;
  out.hard = limit.rlim_max;
  int failed = 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // errno is saved at once, before later calls can overwrite it.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) failed = errno;
  }
  // Read back rather than assumed, since the raise may have failed.
  out.soft = soft_limit_now();
  DescriptorBudget& budget = DescriptorBudget::process();
  budget.adopt(out.soft);
  static std::once_flag logged;
  // Runs after adopt, so the reserve and flows logged belong to the new limit.
  std::call_once(logged, [&] {
    if (failed != 0) {
      log::emit(log::Level::Warn, kBudgetTarget, "descriptor limit could not be raised to the hard limit",
                {log::field("soft", out.soft), log::field("hard", out.hard), log::field("error", std::strerror(failed))});
    }
    // The figures before and after in the line itself, and as fields.
    const std::string message = out.soft != out.soft_before
                                    ? fmt::format("descriptor limit raised from {} to {}", out.soft_before, out.soft)
                                    : std::string("descriptor limit");
    log::emit(log::Level::Info, kBudgetTarget, message,
              {log::field("soft_before", out.soft_before), log::field("soft", out.soft), log::field("hard", out.hard),
               log::field("reserved", budget.reserve()), log::field("flows", budget.flows())});
  });
  return out;
}

}  // namespace quarn
