#include "lwip/binding/shard.h"

#include "lwip/binding/lwip_api.h"
#include "lwip/binding/warn.h"

extern "C" {
// The tables of the four builds (vt.c of each, renamed beyond the first).
extern const quarn_lwip_entries quarn_lwip_vt;
extern const quarn_lwip_entries quarn_shard1_quarn_lwip_vt;
extern const quarn_lwip_entries quarn_shard2_quarn_lwip_vt;
extern const quarn_lwip_entries quarn_shard3_quarn_lwip_vt;
}

namespace quarn::lwip {

constinit PacketWarnings PACKET_WARNINGS;

constinit AtomicMutex LWIP_MUTEX;
constinit AtomicMutex EXTRA_MUTEXES[kShardCount - 1];

constinit ShardState SHARDS[kShardCount] = {
    {.vt = &quarn_lwip_vt, .mutex = &LWIP_MUTEX, .index = 0},
    {.vt = &quarn_shard1_quarn_lwip_vt, .mutex = &EXTRA_MUTEXES[0], .index = 1},
    {.vt = &quarn_shard2_quarn_lwip_vt, .mutex = &EXTRA_MUTEXES[1], .index = 2},
    {.vt = &quarn_shard3_quarn_lwip_vt, .mutex = &EXTRA_MUTEXES[2], .index = 3},
};

void ShardState::drain_pbuf_leases() noexcept {
  std::lock_guard g(lease_mutex);
  for (struct pbuf* p : leases) vt->pbuf_free(p);
  leases.clear();
}

void ShardState::lease_pbuf(struct pbuf* p) noexcept {
  std::lock_guard g(lease_mutex);
  try {
    leases.push_back(p);
  } catch (...) {
    // Out of memory for the list: the reference stays held (a leak of one
    // pbuf) rather than freed without the shard lock.
  }
}

AsyncMutex& ShardState::egress_turn() const noexcept {
  // Made on first use: the shard records themselves are constant-initialised.
  static AsyncMutex turns[kShardCount];
  return turns[index];
}

std::size_t ShardState::pending_leases() noexcept {
  std::lock_guard g(lease_mutex);
  return leases.size();
}

}  // namespace quarn::lwip
