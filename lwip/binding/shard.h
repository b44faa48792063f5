#pragma once
// The four lwIP shards of the process: four independent builds of the
// stack, each reached only through its own entry table and serialised by its
// own lock. A shard's lwIP is initialised once per process, by the first
// stack built on it.
//
// Nothing of lwIP's headers is visible here: the entry table is an
// incomplete type for everyone but the binding's sources.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/async_lock.h"
#include "common/waker.h"
#include "lwip/binding/mutex.h"
#include "netstack/packet.h"

struct quarn_lwip_entries;
struct pbuf;

namespace quarn::lwip {

class NetStackImpl;
struct InputRecord;
struct TcpStreamContext;

inline constexpr std::size_t kShardCount = 4;

struct alignas(128) ShardState {
  // Fixed at program start.
  const quarn_lwip_entries* vt;
  AtomicMutex* mutex;
  std::size_t index;

  // Guarded by the shard lock.
  bool initialized = false;
  // Input records freed by lwIP, kept for the next frames.
  InputRecord* free_records = nullptr;
  std::size_t free_record_count = 0;
  // Buffers lent to lwIP as pbufs right now (input frames and receive
  // copies), and the bytes they hold.
  std::size_t lent_buffers = 0;
  std::size_t lent_bytes = 0;
  // Where the receive path copies tiny segments to (made on first use).
  std::shared_ptr<netstack::PacketPool> copy_pool;

  // The live stack of the shard or null; stored by a build, cleared by the
  // stack's drop (under the lock), read by the shard's output.
  std::atomic<NetStackImpl*> stack{nullptr};

  // Streams whose last write found lwIP out of memory, first come first;
  // an entry counts while its context is flagged (shard lock held).
  std::vector<TcpStreamContext*> pressure;

  // Received TCP buffers held by streams, and their bytes.
  std::atomic<std::uint64_t> rx_buffers{0};
  std::atomic<std::uint64_t> rx_bytes{0};

  // Pbuf references whose release waits for the next holder of the shard
  // lock (taken after the shard lock, never before it).
  std::mutex lease_mutex;
  std::vector<struct pbuf*> leases;

  // Set when output could not queue a packet on a full egress queue.
  std::atomic<std::uint8_t> output_deferred{0};
  // UDP senders waiting for free places in the egress queue take turns in
  // their order of arrival (egress_turn); the one whose turn it is waits
  // here, woken by the queue's consumer after each take (egress_taken).
  AtomicWaker egress_room;
  // The turn of the shard's waiting UDP senders.
  AsyncMutex& egress_turn() const noexcept;

  AtomicMutexGuard lock(LockSite site) noexcept { return mutex->lock(site); }

  // Frees the deferred pbuf references; the shard lock must be held.
  void drain_pbuf_leases() noexcept;
  // Queues one pbuf reference for release by the next lock holder; any
  // thread, shard lock not needed.
  void lease_pbuf(struct pbuf* p) noexcept;
  std::size_t pending_leases() noexcept;
  // The consumer of the stack's egress queue took packets out.
  void egress_taken() noexcept { egress_room.wake(); }
};

extern ShardState SHARDS[kShardCount];
extern AtomicMutex LWIP_MUTEX;
extern AtomicMutex EXTRA_MUTEXES[kShardCount - 1];

}  // namespace quarn::lwip
