/*
 * Starts flow tasks as detached coroutines, spaces out limit warnings and hashes TCP packets to a
 * shard. Both spawn functions take a tracker handle first and wrap the future in a body that logs
 * an exception and then releases the handle, so a wait on the tracker covers the future's whole
 * life. The shard functions share one header parse and one test for an unfragmented TCP segment.
 */
#include "tun/flow.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/log.h"
#include "common/sleep.h"
#include "netstack/wire.h"
#include "tun/netstack.h"
#include "tunnel/udp_nat.h"

namespace quarn::tun {

namespace asio = boost::asio;

namespace {

Task<void> flow_body(TaskTracker::Tracked tracked, CancelToken token, Task<void> future) {
  using namespace asio::experimental::awaitable_operators;
  try {
    // The race is over and its operands are destroyed before the release below, so what the future
    // held is closed by the time the tracker stops counting the task.
    co_await (std::move(future) || token.cancelled());
  } catch (const std::exception& e) {
    log::debug(kTunTarget, "TUN packet stack: flow task ended with {}", log::escape(e.what()));
  }
  tracked.release();
}

}  // namespace

Task<AsyncSemaphore::Permit> acquire_freed_slot(AsyncSemaphore& slots) {
  using namespace asio::experimental::awaitable_operators;
  auto got = co_await (slots.acquire() || sleep_for(std::chrono::milliseconds(250)));
  if (got.index() == 0) co_return std::move(std::get<0>(got));
  co_return AsyncSemaphore::Permit();
}

void spawn_flow_task(const TaskTracker& tracker, const CancelToken& token, const asio::any_io_executor& executor,
                     Task<void> future) {
  // track() runs while the arguments are built, before the coroutine starts, so a shutdown that
  // waits on the tracker right after this call already counts the task.
  asio::co_spawn(executor, flow_body(tracker.track(), token, std::move(future)), asio::detached);
}

namespace {

Task<void> tracked_body(TaskTracker::Tracked tracked, Task<void> future) {
  try {
    // No token is raced here: a future that did not watch the token itself would hold up the
    // tracker for as long as it runs.
    co_await std::move(future);
  } catch (const std::exception& e) {
    log::debug(kTunTarget, "TUN packet stack: flow task ended with {}", log::escape(e.what()));
  }
  tracked.release();
}

}  // namespace

void spawn_tracked_task(const TaskTracker& tracker, const asio::any_io_executor& executor, Task<void> future) {
  asio::co_spawn(executor, tracked_body(tracker.track(), std::move(future)), asio::detached);
}

// ---- capped warnings ---------------------------------------------------------------------

bool warn_capped_at(std::atomic<std::uint64_t>& slot, std::string_view message, std::uint64_t now_ms) {
  // Stored one past the time, so that 0 keeps meaning "never" even for a
  // warning in the clock's first millisecond.
  const std::uint64_t stamp = now_ms + 1;
  std::uint64_t last = slot.load(std::memory_order_relaxed);
  if (last != 0) {
    // A warning at 5000 stores 5001; a call at 5999 then gives 999 and stays silent, one at 6000
    // gives 1000 and may write. A time before the stored one counts as 0 elapsed instead of
    // wrapping to a huge difference.
    const std::uint64_t elapsed = stamp >= last ? stamp - last : 0;
    if (elapsed < 1000) return false;
  }
  // Of callers that read the same old value one swap succeeds; the others find the slot changed
  // and stay silent.
  if (!slot.compare_exchange_strong(last, stamp, std::memory_order_acq_rel)) return false;
  log::warn(kTunTarget, "{}", message);
  return true;
}

bool warn_capped(std::atomic<std::uint64_t>& slot, std::string_view message) {
  return warn_capped_at(slot, message, tunnel::monotonic_ms());
}

// ---- TCP shard hash ---------------------------------------------------------------------

namespace {

// The view of an unfragmented TCP segment (hop-by-hop, routing,
// destination options and authentication headers may come before it in
// IPv6). The shard needs the addresses and ports only: what the buffer
// holds counts, whatever length the header declares.
wire::IpHeaderView view_tcp(std::span<const std::uint8_t> p) noexcept {
  return wire::view_ip_header(p, wire::IpLimit::Buffer);
}

bool unfragmented_tcp(const wire::IpHeaderView& v) noexcept {
  return v.transport_read && v.protocol == wire::kProtoTcp && !v.fragment() && v.ports_read;
}

}  // namespace

std::optional<std::size_t> tcp_header_offset(std::span<const std::uint8_t> p) noexcept {
  const wire::IpHeaderView v = view_tcp(p);
  if (!unfragmented_tcp(v)) return std::nullopt;
  return v.transport_offset;
}

namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint64_t fnv1a(std::uint64_t h, std::span<const std::uint8_t> bytes) noexcept {
  for (const std::uint8_t b : bytes) {
    h ^= b;
    h *= kFnvPrime;
  }
  return h;
}

}  // namespace

std::size_t tcp_flow_shard(std::span<const std::uint8_t> p, std::size_t shards) noexcept {
  if (shards <= 1) return 0;
  const wire::IpHeaderView v = view_tcp(p);
  if (!unfragmented_tcp(v)) return 0;
  std::uint64_t h = kFnvBasis;
  h = fnv1a(h, v.source_bytes());
  h = fnv1a(h, v.destination_bytes());
  // These four bytes are the two ports, present because ports_read was tested. The source goes in
  // before the destination, so the opposite direction of a flow generally hashes differently.
  h = fnv1a(h, p.subspan(v.transport_offset, 4));
  return static_cast<std::size_t>(h % shards);
}

}  // namespace quarn::tun
