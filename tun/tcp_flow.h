#pragma once
// TCP flows a TUN packet stack accepted: the registry that bounds the
// number of live flows (evicting the least recently active one at the cap)
// and gives the allocator's free pages back once many have gone,
// and the flow task that builds the connection's metadata, sniffs the
// client's first bytes and hands the flow to the dispatcher, until the
// dispatcher is done, the flow is evicted or it has been idle too long.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/cancel_token.h"
#include "common/heap_trim.h"
#include "common/metadata.h"
#include "tun/engine_access.h"
#include "tun/flow.h"
#include "tun/netstack.h"
#include "tun/netstack_conn.h"

namespace quarn::listener {
class SnifferRuntime;
}

namespace quarn::tun {

class TcpFlowRegistry {
 public:
  struct Entry {
    ActivityStamp activity;
    CancelToken token;
    std::size_t stack = 0;  // the stack that accepted the flow
  };
  struct Admitted {
    std::uint64_t id = 0;
    // The flow evicted to make room, if any: its token is to be cancelled
    // (after the registry's lock is gone) and the capped warning written.
    std::optional<CancelToken> victim;
  };

  // Registers a flow under the next id (ids start at 1 and never repeat).
  // With a non-zero cap and at least `cap` flows registered, the flow with
  // the oldest activity (among equals, the smallest id) leaves first. A new
  // flow is always admitted.
  Admitted admit(Entry entry, std::uint64_t cap);
  // Takes up to `count` flows of `stack` out, the least recently active
  // first (among equals, the smallest id): their tokens, to be cancelled
  // after the call. Fewer when the stack has fewer registered flows.
  std::vector<CancelToken> evict_idlest(std::size_t stack, std::size_t count);
  // The flow's task has ended (its lease went): removes the flow if it is
  // still registered.
  void remove(std::uint64_t id);
  std::size_t size() const;
  bool contains(std::uint64_t id) const;
  // Heap trims asked for so far: the registered flows count as open, those
  // evicted whose tasks still run as lingering (HeapTrimRule).
  std::uint64_t trims() const noexcept { return trims_.load(std::memory_order_relaxed); }

 private:
  // After a change of the counts (lock held): true when a trim is due.
  bool counted() noexcept;
  void trim_if(bool due) noexcept;

  mutable std::mutex lock_;
  std::unordered_map<std::uint64_t, Entry> flows_;
  // Flows whose tasks run: the registered ones and the evicted ones whose
  // leases have not gone yet.
  std::size_t running_ = 0;
  HeapTrimRule trim_;
  std::atomic<std::uint64_t> trims_{0};
  std::atomic<std::uint64_t> next_id_{0};
};

// A flow task's registration; unregisters the flow when it goes.
class TcpFlowLease {
 public:
  TcpFlowLease(std::shared_ptr<TcpFlowRegistry> registry, std::uint64_t id) noexcept
      : registry_(std::move(registry)), id_(id) {}
  TcpFlowLease(TcpFlowLease&& o) noexcept : registry_(std::move(o.registry_)), id_(o.id_) {}
  TcpFlowLease& operator=(TcpFlowLease&&) = delete;
  ~TcpFlowLease() {
    if (registry_) registry_->remove(id_);
  }

 private:
  std::shared_ptr<TcpFlowRegistry> registry_;
  std::uint64_t id_;
};

// Hands one accepted flow on: registers it and starts its flow task. Never
// waits.
void dispatch_accepted_tcp_stream(AcceptedFlow flow, const std::shared_ptr<EngineAccess>& engine,
                                  const std::shared_ptr<AsyncSemaphore>& dns_gate,
                                  const std::shared_ptr<TcpFlowRegistry>& registry, const FlowLimits& limits,
                                  const FlowTaskContext& ctx);

// The metadata of a new TUN TCP flow: TCP, inbound Inner, the addresses,
// DNS mode normal and the host's destination override; nothing else.
Metadata tcp_flow_metadata(const SocketAddr& source, const SocketAddr& destination, const EngineAccess& engine);

// Reads the client's first bytes for the sniffer, within its timeout and
// at most 8,192 bytes, stopping once a host was found or no more bytes can
// help; the bytes read, to be replayed.
Task<std::vector<std::uint8_t>> read_sniff_prefix(TcpStream& stream, const listener::SnifferRuntime& sniffer,
                                                  Metadata& metadata);
// The same against a deadline the caller armed: the sniffing time is up
// when a wait on it ends, expired or cancelled.
Task<std::vector<std::uint8_t>> read_sniff_prefix(TcpStream& stream, const listener::SnifferRuntime& sniffer,
                                                  Metadata& metadata, boost::asio::steady_timer& deadline);

// Completes once the flow has seen no activity for `idle`.
Task<void> wait_for_tcp_idle(ActivityStamp activity, std::chrono::milliseconds idle);

inline constexpr std::size_t kSniffPrefixLimit = 8192;

}  // namespace quarn::tun
