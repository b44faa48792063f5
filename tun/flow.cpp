#include "tun/flow.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/log.h"
#include "common/sleep.h"
#include "tun/netstack.h"
#include "tunnel/udp_nat.h"

namespace quarn::tun {

namespace asio = boost::asio;

namespace {

Task<void> flow_body(TaskTracker::Tracked tracked, CancelToken token, Task<void> future) {
  using namespace asio::experimental::awaitable_operators;
  try {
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
  asio::co_spawn(executor, flow_body(tracker.track(), token, std::move(future)), asio::detached);
}

namespace {

Task<void> tracked_body(TaskTracker::Tracked tracked, Task<void> future) {
  try {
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
    const std::uint64_t elapsed = stamp >= last ? stamp - last : 0;
    if (elapsed < 1000) return false;
  }
  if (!slot.compare_exchange_strong(last, stamp, std::memory_order_acq_rel)) return false;
  log::warn(kTunTarget, "{}", message);
  return true;
}

bool warn_capped(std::atomic<std::uint64_t>& slot, std::string_view message) {
  return warn_capped_at(slot, message, tunnel::monotonic_ms());
}

// ---- TCP shard hash ---------------------------------------------------------------------

std::optional<std::size_t> tcp_header_offset(std::span<const std::uint8_t> p) noexcept {
  if (p.empty()) return std::nullopt;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
    if (ihl < 20 || p.size() < ihl + 4) return std::nullopt;
    if (p[9] != 6) return std::nullopt;
    // More fragments or a fragment offset: a fragment.
    if ((p[6] & 0x3f) != 0 || p[7] != 0) return std::nullopt;
    return ihl;
  }
  if (version != 6 || p.size() < 44) return std::nullopt;
  std::uint8_t next = p[6];
  std::size_t at = 40;
  // Hop-by-hop, routing, destination options and authentication headers may
  // come before TCP; a fragment header makes the packet a fragment.
  for (int headers = 0; headers < 8; ++headers) {
    if (next == 6) {
      if (p.size() < at + 4) return std::nullopt;
      return at;
    }
    std::size_t len = 0;
    if (next == 0 || next == 43 || next == 60) {
      if (p.size() < at + 2) return std::nullopt;
      len = (std::size_t(p[at + 1]) + 1) * 8;
    } else if (next == 51) {
      if (p.size() < at + 2) return std::nullopt;
      len = std::size_t(p[at + 1]) * 4 + 8;
    } else {
      return std::nullopt;
    }
    next = p[at];
    at += len;
    if (at > p.size()) return std::nullopt;
  }
  return std::nullopt;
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
  const std::optional<std::size_t> tcp = tcp_header_offset(p);
  if (!tcp) return 0;
  std::uint64_t h = kFnvBasis;
  if ((p[0] >> 4) == 4) {
    h = fnv1a(h, p.subspan(12, 8));
  } else {
    h = fnv1a(h, p.subspan(8, 32));
  }
  h = fnv1a(h, p.subspan(*tcp, 4));
  return static_cast<std::size_t>(h % shards);
}

}  // namespace quarn::tun
