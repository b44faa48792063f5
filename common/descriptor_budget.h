#pragma once
// The process's descriptors as a budget that flows can never exhaust.
//
// At start the engine raises its soft RLIMIT_NOFILE to the hard limit
// (raise_descriptor_limit, logged once with both figures). Of that limit a
// reserve stays for what is not a flow: listeners, DNS, the controller, the
// TUN device and its lanes, the event loops, and dials in flight. The rest is
// shared out among the tables whose entries hold descriptors, each bounded
// by its share whatever the configuration says: a configured limit (such as
// `connlimit.tcp` or `connlimit.udp`) can only make a table's bound
// smaller, and a configured 0 means "no limit configured", never "no limit".
// A table that reaches its bound evicts its idlest entry and reports it
// through note_eviction: one warning a second at most per table, naming the
// table and its bound, with the number of evictions it stands for.
//
// Shares, in 64ths of the flow descriptors (the shares of the two TCP tables
// overlap: a TUN runs its TCP either on a user-space stack or on the host's
// kernel, never on both):
//
// | table        | entry                                             | descriptors | share |
// |--------------|---------------------------------------------------|-------------|-------|
// | TunTcp       | a TCP flow of a user-space stack (its outbound)  | 1           | 32    |
// | SystemTcp    | a system-stack TCP connection and its outbound    | 2           | 16    |
// | UdpNat       | a UDP NAT session of the dispatcher (any inbound) | 1           | 21    |
// | UdpReaders   | a UDP session with a reply reader of one stack    | (its NAT's) | 20    |
// | EchoSockets  | an ICMP Echo socket                               | 1           | 8     |
//
// UdpReaders is smaller than UdpNat, so that a stack evicts its own idlest
// flow before the dispatcher's table, the backstop of every inbound, has to.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/log_limit.h"

namespace quarn {

enum class FlowTable : std::uint8_t { TunTcp, SystemTcp, UdpNat, UdpReaders, EchoSockets };
inline constexpr std::size_t kFlowTables = 5;

// "TUN TCP flows", "system-stack TCP connections", "UDP NAT sessions",
// "UDP reply readers", "ICMP Echo sockets".
std::string_view flow_table_name(FlowTable table) noexcept;

// A table's bound, and whether it is the budget's (not a configured limit).
struct FlowBound {
  std::uint64_t value = 0;
  bool from_budget = false;
};

class DescriptorBudget {
 public:
  // No table is bounded below this many entries.
  static constexpr std::uint64_t kLeastShare = 8;

  // The descriptors kept out of the flows' reach for a limit: an eighth of
  // it, at least 64 and at most 1,024.
  static std::uint64_t reserve_for(std::uint64_t limit) noexcept;

  explicit DescriptorBudget(std::uint64_t limit) noexcept { adopt(limit); }

  // Re-sizes the budget for a new descriptor limit (bounds read later see it).
  void adopt(std::uint64_t limit) noexcept;

  std::uint64_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
  std::uint64_t reserve() const noexcept { return reserve_for(limit()); }
  // The descriptors the flows may hold together.
  std::uint64_t flows() const noexcept;
  // The table's share of them, in entries (at least kLeastShare).
  std::uint64_t share(FlowTable table) const noexcept;
  // The bound of a table with a configured limit (0: none configured): the
  // smaller of the two.
  FlowBound bound(FlowTable table, std::uint64_t configured = 0) const noexcept;

  // A table at `bound` evicted its idlest entry: counted, and warned about
  // at most once a second per table. True when this call wrote the line.
  bool note_eviction(FlowTable table, std::uint64_t bound) noexcept;
  bool note_eviction_at(FlowTable table, std::uint64_t bound, std::uint64_t now_ms) noexcept;
  // Evictions counted since the start.
  std::uint64_t evictions(FlowTable table) const noexcept;

  // The process's budget: sized by the soft descriptor limit in force when
  // first asked, re-sized by raise_descriptor_limit.
  static DescriptorBudget& process() noexcept;

 private:
  std::atomic<std::uint64_t> limit_{0};
  std::array<LogLimit, kFlowTables> warnings_;
};

// The figures of raise_descriptor_limit.
struct DescriptorLimits {
  std::uint64_t soft_before = 0;
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard limit, logs both figures once
// (the first call only) and sizes the process's budget by the limit now in
// force.
DescriptorLimits raise_descriptor_limit() noexcept;

}  // namespace quarn
