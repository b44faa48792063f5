#pragma once
// What every flow handler of the TUN runner shares: the start of a per-flow
// task (tied to the runner's tracker and flow token, so that shutdown can
// cancel them all and wait for them), warnings of a flow limit written at
// most once a second per kind, and the hash that steers a TCP flow's
// packets to the stack that owns it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/cancel_token.h"
#include "common/task_tracker.h"

namespace quarn::tun {

// Where the flow tasks of one accept source start: the runner's tracker and
// flow token, and the loop to start them on (the flow runtime, a lane's
// runtime, or the next loop of the runtime the runner runs on).
struct FlowTaskContext {
  TaskTracker tracker;
  CancelToken token;
  boost::asio::any_io_executor executor;
};

// Starts `future` as a detached task on `executor`, raced against `token`:
// cancelling the token ends the task (its future is dropped unfinished,
// which closes what it holds). The tracker counts the task from now until
// it ends.
void spawn_flow_task(const TaskTracker& tracker, const CancelToken& token, const boost::asio::any_io_executor& executor,
                     Task<void> future);
inline void spawn_flow_task(const FlowTaskContext& ctx, Task<void> future) {
  spawn_flow_task(ctx.tracker, ctx.token, ctx.executor, std::move(future));
}
// The same for a future that ends by itself once the flow token is
// cancelled (it waits on the token among its own waits).
void spawn_tracked_task(const TaskTracker& tracker, const boost::asio::any_io_executor& executor, Task<void> future);

// ---- slots freed by an eviction -------------------------------------------------------

// After the idlest flow or session was evicted to make room under a cap:
// the slot its ending frees, waited for at most 250 ms; an empty permit when
// none came in time (or the wait was cancelled).
Task<AsyncSemaphore::Permit> acquire_freed_slot(AsyncSemaphore& slots);

// ---- capped warnings ---------------------------------------------------------------

// The time of the last warning of each kind of limit (0: none yet).
inline std::atomic<std::uint64_t> TCP_CAP_LOG_LAST_MS{0};
inline std::atomic<std::uint64_t> UDP_CAP_LOG_LAST_MS{0};
inline std::atomic<std::uint64_t> UDP_REPLY_QUEUE_LOG_LAST_MS{0};
inline std::atomic<std::uint64_t> DNS_CAP_LOG_LAST_MS{0};
// A UDP answer the runner could not write into the stack (too large, mixed
// families, not fragmentable, more slots than the egress queue has).
inline std::atomic<std::uint64_t> UDP_REPLY_ERROR_LOG_LAST_MS{0};

// Writes `message` as a warning unless the slot's last warning is less than
// a second old; among concurrent callers at most one writes. Time is the
// monotonic millisecond clock, so a wall clock set back cannot silence it.
// True when this call wrote.
bool warn_capped(std::atomic<std::uint64_t>& slot, std::string_view message);
// The same at a given time (milliseconds of that clock).
bool warn_capped_at(std::atomic<std::uint64_t>& slot, std::string_view message, std::uint64_t now_ms);

// ---- TCP shard hash -----------------------------------------------------------------

// The stack (0 to shards - 1) that owns the TCP flow of a client packet:
// FNV-1a over its addresses and ports, modulo `shards`. IPv6 extension
// headers before the TCP header are walked. Anything that is not an
// unfragmented TCP packet gives 0. `shards` must be at least 1.
std::size_t tcp_flow_shard(std::span<const std::uint8_t> packet, std::size_t shards) noexcept;

// Where a packet's TCP header starts (IPv4 header length, or past the IPv6
// extension headers), when it is an unfragmented TCP packet with at least
// its ports present.
std::optional<std::size_t> tcp_header_offset(std::span<const std::uint8_t> packet) noexcept;

}  // namespace quarn::tun
