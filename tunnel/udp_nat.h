#pragma once
// UDP NAT sessions: one routed, dialed packet connection per flow (source,
// destination), shared between the session table, the caller of handle_udp
// and the flow's reply task, and the sweeper that ends idle sessions.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async.h"
#include "common/net.h"
#include "common/proxy.h"
#include "common/short_str.h"
#include "common/cancel_token.h"
#include "common/heap_trim.h"
#include "common/idlest.h"
#include "tunnel/statistics.h"

namespace quarn::tunnel {

// Log target of the UDP path.
inline constexpr std::string_view kUdpLogTarget = "quarn_tunnel::udp";
// Sweep period of the NAT sweeper.
inline constexpr std::chrono::seconds kNatSweepPeriod{15};

// Milliseconds since a process-wide start instant fixed on first use.
std::uint64_t monotonic_ms() noexcept;

// A flow: its source and the destination the client addressed (before any
// re-resolution: a fake IP stays the fake IP). `host` is set only for flows
// known by name alone (destination is then the unspecified address with the
// port), so that a name that re-resolves keeps its session.
struct NatKey {
  SocketAddr source;
  SocketAddr destination;
  ShortStr host;

  friend bool operator==(const NatKey& a, const NatKey& b) noexcept {
    return a.source == b.source && a.destination == b.destination && a.host.view() == b.host.view();
  }
};

struct NatKeyHash {
  std::size_t operator()(const NatKey& k) const noexcept;
};

class UdpSession {
 public:
  UdpSession(PacketConnPtr conn, std::shared_ptr<const std::string> proxy_name);
  ~UdpSession();
  UdpSession(const UdpSession&) = delete;
  UdpSession& operator=(const UdpSession&) = delete;

  // Attaches the statistics registration `id` (its token is watched too).
  UdpSession& with_tracking(const std::shared_ptr<Statistics>& statistics, const Uuid& id);
  UdpSession& set_target(std::optional<SocketAddr> target) {
    target_ = target;
    return *this;
  }

  void record_upload(std::uint64_t bytes) const;
  void record_download(std::uint64_t bytes) const;
  void touch() noexcept { last_activity_ms.store(monotonic_ms(), std::memory_order_relaxed); }

  bool is_cancelled() const noexcept;
  // Completes when the session's own token or its tracking token is cancelled.
  Task<void> cancelled() const;
  void cancel() const { cancel_.cancel(); }

  const PacketConnPtr& conn() const noexcept { return conn_; }
  const std::optional<SocketAddr>& target() const noexcept { return target_; }
  const std::shared_ptr<const std::string>& proxy_name() const noexcept { return proxy_name_; }
  // Cancelled with the session, and with its statistics entry once tracked.
  const CancelToken& cancel_token() const noexcept { return cancel_; }
  const std::optional<Uuid>& tracked_id() const noexcept { return tracked_id_; }
  // A flow the rules reject: its datagrams are dropped without routing again.
  bool rejected() const noexcept { return rejected_; }
  void set_rejected(bool on) noexcept { rejected_ = on; }

  std::atomic<std::uint64_t> last_activity_ms{0};

 private:
  void record(std::uint64_t bytes, bool download) const;

  std::optional<SocketAddr> target_;
  PacketConnPtr conn_;
  std::shared_ptr<const std::string> proxy_name_;
  CancelToken cancel_;
  std::weak_ptr<Statistics> statistics_;
  std::optional<CancelToken> tracking_cancel_;
  std::optional<Uuid> tracked_id_;
  bool rejected_ = false;
};

using UdpSessionPtr = std::shared_ptr<UdpSession>;

// The session table: sharded, one reader-writer lock per shard. Locks are
// held only for lookups, inserts and removals; sessions that leave the table
// are released after the lock is dropped (their end closes statistics).
//
// Every session holds its outbound's descriptor, so the table is bounded by
// the descriptor budget's share for UDP NAT sessions (FlowTable::UdpNat),
// whatever inbound it serves: a new session at the bound first ends the
// session idle longest (cancelled and removed, with the budget's capped
// warning). After many sessions have gone, the allocator's free pages go
// back to the system (HeapTrimRule).
class NatTable {
 public:
  static constexpr std::size_t kShards = 16;

  NatTable() = default;
  // A table with a fixed bound instead of the budget's.
  explicit NatTable(std::uint64_t bound) : fixed_bound_(bound) {}

  UdpSessionPtr get(const NatKey& key) const;
  // Inserts or replaces; the replaced session is returned (release it
  // outside any table lock). A new key at the bound evicts the idlest
  // other session first.
  UdpSessionPtr insert(const NatKey& key, UdpSessionPtr session);
  // Removes the key only while it maps to `session`; true when removed.
  bool remove_if_same(const NatKey& key, const UdpSession* session);
  std::size_t size() const;
  // The bound in force: the fixed one or the budget's.
  std::uint64_t bound() const noexcept;
  // Sessions evicted at the bound so far.
  std::uint64_t evicted() const noexcept { return evicted_.load(std::memory_order_relaxed); }
  // Heap trims the table's emptying asked for so far.
  std::uint64_t trims() const noexcept { return trims_.load(std::memory_order_relaxed); }
  // Visits entries one shard at a time under its read lock.
  void for_each(const std::function<void(const NatKey&, const UdpSessionPtr&)>& fn) const;
  // Cancels and removes entries idle for at least `idle`; the removed
  // sessions are released after each shard's lock is dropped. Returns the
  // number removed.
  std::size_t sweep(std::chrono::milliseconds idle, std::uint64_t now_ms);

 private:
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<NatKey, UdpSessionPtr, NatKeyHash> map;
  };
  Shard& shard_of(const NatKey& key) const noexcept;
  // Ends the idlest session other than `key`'s; false when there is none.
  bool evict_idlest_except(const NatKey& key);
  // After the count changed: a trim when many sessions have gone.
  void counted(std::size_t now);

  mutable std::array<Shard, kShards> shards_;
  std::uint64_t fixed_bound_ = 0;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::uint64_t> evicted_{0};
  std::atomic<std::uint64_t> trims_{0};
  std::mutex eviction_lock_;
  IdlestCandidates<NatKey, const UdpSession*> candidates_;
  std::mutex trim_lock_;
  HeapTrimRule trim_;
};

using NatTablePtr = std::shared_ptr<NatTable>;

// The clock the sweeper judges idleness by, in monotonic_ms's milliseconds.
using NatClock = std::uint64_t (*)() noexcept;

// The sweeper loop: the first sweep at once, then every `period`, ending
// sessions idle for at least `idle_timeout` by `now`; returns once the table
// is gone.
Task<void> run_nat_sweeper(std::weak_ptr<NatTable> table, std::chrono::milliseconds idle_timeout,
                           std::chrono::milliseconds period = kNatSweepPeriod, NatClock now = &monotonic_ms);
// Starts run_nat_sweeper detached on the awaiting coroutine's executor and
// returns at once.
Task<void> spawn_nat_sweeper(std::weak_ptr<NatTable> table, std::chrono::milliseconds idle_timeout,
                             std::chrono::milliseconds period = kNatSweepPeriod);

// What ends a session's reply reader besides a read that fails: the
// session's token (which its statistics entry's cancels too), another token
// when given (a run's flow token) and an idle time when given. One timer
// stands for all: the tokens cancel it through their watches, and it
// expires when the session would have been idle long enough. Its handler,
// on the reader's executor, then cancels the reader's pending wait through
// the cancellation slot spawn_udp_reader binds the reader to. An idle
// reader so keeps one chain of frames, this record and one timer wait.
class UdpReaderStop : public std::enable_shared_from_this<UdpReaderStop> {
 public:
  UdpReaderStop(const boost::asio::any_io_executor& executor, UdpSessionPtr session,
                std::optional<std::chrono::milliseconds> idle, std::optional<CancelToken> also = std::nullopt);
  UdpReaderStop(const UdpReaderStop&) = delete;
  UdpReaderStop& operator=(const UdpReaderStop&) = delete;

  // Starts the watches and the timer, from the reader; false when the
  // reader is to end at once (a token is cancelled already).
  bool start();
  // True once the reader was told to end (its loop looks before each wait).
  const bool& over() const noexcept { return over_; }
  // Ends the watches and the timer's wait; the reader calls it as it ends.
  void finish();
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  void arm(std::chrono::milliseconds wait);
  void fired();

  boost::asio::steady_timer timer_;
  UdpSessionPtr session_;
  std::optional<std::chrono::milliseconds> idle_;
  std::optional<CancelToken> also_;
  CancelWatch session_watch_;
  CancelWatch also_watch_;
  boost::asio::cancellation_signal signal_;
  bool over_ = false;
};

// Starts `reader` detached on `executor` (the stop's), its waits cancelled
// by `stop`; the reader calls stop->start() first and stop->finish() last.
void spawn_udp_reader(const boost::asio::any_io_executor& executor, const std::shared_ptr<UdpReaderStop>& stop,
                      Task<void> reader);

class TunnelInner;

// A datagram to port 0 reaches nobody (the kernel refuses to send it): it
// is dropped before any routing or dial and counted, never logged. True
// when `port` is 0 (and the datagram was counted).
bool drop_if_port_zero(std::uint16_t port) noexcept;
// Datagrams dropped so.
std::uint64_t port_zero_drops() noexcept;

// One datagram of a flow (see tunnel.cpp): through the flow's session, or a
// new routed and dialed one. The pair when the datagram was written.
Task<std::optional<std::pair<NatKey, UdpSessionPtr>>> handle_udp(Metadata metadata, SocketAddr source,
                                                                  TunnelInner& tunnel, ConstByteSpan payload);

}  // namespace quarn::tunnel
