/*
 * Turns environment variables and requested tuning into lwIP settings, then assembles a stack from
 * its timer and egress part, a UDP socket and a TCP listener. A tuning request is kept in atomics
 * and also pushed to shards already running, while NetStack::build applies the atomics to a shard
 * whose lwIP has yet to start. Calls through a shard's function table are made here with that
 * shard's lock held. TcpListener::create takes that lock itself, so build ends its own guard
 * first.
 */
#include "lwip/binding/stack.h"

#include <cstdlib>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"
#include "lwip/binding/lwip_api.h"
#include "lwip/binding/output.h"
#include "lwip/binding/stack_impl.h"
#include "lwip/binding/tcp.h"
#include "lwip/binding/udp.h"

namespace quarn::lwip {

std::atomic<std::uint8_t> ZEROCOPY_EGRESS{0};
std::atomic<std::uint32_t> REQUESTED_TCP_RCV_WND{0};
std::atomic<std::uint32_t> REQUESTED_TCP_SND_BUF{0};

std::string LwipError::to_string() const {
  switch (kind_) {
    case Kind::Lwip:
      return fmt::format("LwIP error ({})", code_);
    case Kind::Mutex:
      return "AtomicMutexErr AtomicMutexErr";
    case Kind::Message:
      break;
  }
  // Only the text comes back here; an lwIP code kept with it has to be read through code().
  return text_;
}

namespace {

constexpr std::uint32_t kRcvWndMin = 2;
constexpr std::uint32_t kRcvWndMax = 2872;
constexpr std::uint32_t kSndBufMin = 3;
constexpr std::uint32_t kSndBufMax = 512;
constexpr std::uint32_t kPoolMin = 32;
constexpr std::uint32_t kPoolMax = 512;

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// The lock-parking switch: exactly "0" or "1".
Result<void, LwipError> read_park_switch() {
  const auto v = env("QUARN_LWIP_LOCK_PARK");
  // Unset leaves PARK_ENABLED alone, so what an earlier build chose stays in force.
  if (!v) return {};
  if (*v == "0" || *v == "1") {
    PARK_ENABLED.store(*v == "1" ? 1 : 0, std::memory_order_relaxed);
    return {};
  }
  // The value as an optional text: Some("...") or None when not UTF-8.
  const std::string shown = check_utf8(*v) ? std::string("None") : "Some(" + quote_debug(*v) + ")";
  return unexpected(LwipError::message("QUARN_LWIP_LOCK_PARK must be \"0\" or \"1\", got " + shown));
}

}  // namespace

std::uint32_t timer_period_ms(std::optional<std::string_view> value) noexcept {
  if (!value) return kDefaultTimerMs;
  const auto parsed = parse_int<std::uint32_t>(*value);
  // Zero must not pass: timer_task would keep waiting on a timer that has already expired and take
  // the shard lock without pause. Values out of range are not clamped, so "1001" gives 250, not
  // 1000.
  if (!parsed || *parsed < 1 || *parsed > 1000) return kDefaultTimerMs;
  return *parsed;
}

Result<void, std::string> configure_tcp_tuning(std::optional<std::uint32_t> receive_window,
                                               std::optional<std::uint32_t> send_buffer) {
  if (receive_window && (*receive_window < kRcvWndMin || *receive_window > kRcvWndMax)) {
    return unexpected(fmt::format("lwip TCP receive window must be between {} and {} MSS on this platform, got {}",
                                  kRcvWndMin, kRcvWndMax, *receive_window));
  }
  if (send_buffer && (*send_buffer < kSndBufMin || *send_buffer > kSndBufMax)) {
    return unexpected(fmt::format("lwip TCP send buffer must be between {} and {} MSS on this platform, got {}",
                                  kSndBufMin, kSndBufMax, *send_buffer));
  }
  // Segments become bytes: a window of 2872 gives 4193120, which fits 32 bits because the range
  // was checked first. Zero can mean "not requested" since the minimums are 2 and 3.
  const std::uint32_t rcv = receive_window ? *receive_window * kTcpTuningMss : 0;
  const std::uint32_t snd = send_buffer ? *send_buffer * kTcpTuningMss : 0;
  // The stores come before the walk over the shards. A shard being built meanwhile then either
  // loads the new value under its lock or is found initialized below and gets it there.
  if (receive_window) REQUESTED_TCP_RCV_WND.store(rcv, std::memory_order_relaxed);
  if (send_buffer) REQUESTED_TCP_SND_BUF.store(snd, std::memory_order_relaxed);
  for (ShardState& shard : SHARDS) {
    auto guard = shard.lock(LockSite::Other);
    if (!shard.initialized) continue;
    if (receive_window && shard.vt->tcp_set_wnd_runtime(rcv) != ERR_OK) {
      return unexpected(fmt::format("shard {} rejected the validated TCP receive window", shard.index));
    }
    if (send_buffer && shard.vt->tcp_set_snd_buf_runtime(snd) != ERR_OK) {
      return unexpected(fmt::format("shard {} rejected the validated TCP send buffer", shard.index));
    }
  }
  return {};
}

Result<void, LwipError> set_pbuf_pool_capacity(std::uint32_t capacity) {
  // Beyond 16 bits lwIP sees a value it refuses just the same.
  const auto asked = static_cast<u16_t>(capacity > 0xFFFF ? 0xFFFF : capacity);
  for (ShardState& shard : SHARDS) {
    err_t rc;
    {
      auto guard = shard.lock(LockSite::Other);
      rc = shard.vt->memp_pbuf_pool_set_capacity(asked);
    }
    if (rc == ERR_OK) continue;
    // The text shows the number the caller gave, not the clamped one: 70000 is reported as 70000.
    if (rc == ERR_VAL) {
      return unexpected(LwipError::message(
          fmt::format("PBUF_POOL capacity must be between {} and {}, got {}", kPoolMin, kPoolMax, capacity), rc));
    }
    if (rc == ERR_USE) {
      return unexpected(LwipError::message(
          "PBUF_POOL capacity must be configured before the first NetStack; restart the process to change it", rc));
    }
    return unexpected(
        LwipError::message(fmt::format("PBUF_POOL capacity configuration failed with lwIP error {}", rc), rc));
  }
  return {};
}

PbufPoolStats pbuf_pool_stats(ShardState& shard) {
  struct memp_pbuf_pool_stats raw {};
  {
    // One lock period covers the whole copy, so the counters belong to the same moment.
    auto guard = shard.lock(LockSite::Other);
    shard.vt->memp_pbuf_pool_get_runtime_stats(&raw);
  }
  return PbufPoolStats{raw.capacity, raw.active_capacity, raw.used, raw.peak_used, raw.alloc_failures};
}

NetStack::NetStack(std::unique_ptr<NetStackImpl> impl, std::unique_ptr<UdpSocket> udp,
                   std::unique_ptr<TcpListener> tcp) noexcept
    : impl_(std::move(impl)), udp_(std::move(udp)), tcp_(std::move(tcp)) {}
NetStack::NetStack(NetStack&&) noexcept = default;
// Assigning and destroying can delete the parts, for which unique_ptr needs their complete types;
// the header only declares them.
NetStack& NetStack::operator=(NetStack&&) noexcept = default;
NetStack::~NetStack() = default;

ShardState& NetStack::shard() noexcept { return impl_->shard(); }

NetStack::Parts NetStack::into_parts() && { return Parts{std::move(impl_), std::move(udp_), std::move(tcp_)}; }

Result<NetStack, LwipError> NetStack::build(const boost::asio::any_io_executor& executor, ShardState& shard,
                                            std::size_t udp_queue_capacity, std::uint16_t mtu) {
  // Presence alone counts, so even "0" switches the statistics on. timer_task reads the flag once,
  // at its start, so this has to precede start_timer.
  if (env("QUARN_LWIP_LOCK_STATS")) lock_stats::ENABLED.store(1, std::memory_order_relaxed);
  if (auto park = read_park_switch(); !park) return unexpected(std::move(park).error());
  if (env("QUARN_LWIP_ZEROCOPY_EGRESS")) ZEROCOPY_EGRESS.store(1, std::memory_order_relaxed);

  {
    auto guard = shard.lock(LockSite::Other);
    if (!shard.initialized) {
      // The tuning goes in before lwIP starts; lwip_init keeps it.
      const std::uint32_t rcv = REQUESTED_TCP_RCV_WND.load(std::memory_order_relaxed);
      const std::uint32_t snd = REQUESTED_TCP_SND_BUF.load(std::memory_order_relaxed);
      // A refusal returns with `initialized` still false, so the next build on this shard tries
      // the tuning again.
      if (rcv != 0 && shard.vt->tcp_set_wnd_runtime(rcv) != ERR_OK) {
        return unexpected(
            LwipError::message(fmt::format("shard {} rejected the validated TCP receive window", shard.index)));
      }
      if (snd != 0 && shard.vt->tcp_set_snd_buf_runtime(snd) != ERR_OK) {
        return unexpected(
            LwipError::message(fmt::format("shard {} rejected the validated TCP send buffer", shard.index)));
      }
      shard.vt->lwip_init();
      shard.initialized = true;
    }
    // Runs on every build, not just the first, so a later stack on the shard brings its own mtu.
    shard.vt->lwip_rs_configure_netif(output_ip4_hook(shard.index), output_ip6_hook(shard.index), mtu);
  }

  if (!executor) return unexpected(LwipError::message("lwip stack build needs an event loop for its timer"));
  const std::uint32_t tick_ms = timer_period_ms(env("QUARN_LWIP_TIMER_MS"));
  auto impl = std::make_unique<NetStackImpl>(shard, tick_ms);
  // The shard gets a plain pointer, set before the first tick can run. The destructor of
  // NetStackImpl takes it out again, also when a step below fails and `impl` goes out of scope.
  shard.stack.store(impl.get(), std::memory_order_release);
  impl->start_timer(executor);
  auto udp = UdpSocket::create(shard, impl->egress_sender(), udp_queue_capacity, mtu);
  if (!udp) return unexpected(std::move(udp).error());
  auto tcp = TcpListener::create(shard);
  // On this return the locals go in reverse order, the UDP socket before `impl`, as the members of
  // a finished NetStack do.
  if (!tcp) return unexpected(std::move(tcp).error());
  return NetStack(std::move(impl), std::move(*udp), std::move(*tcp));
}

}  // namespace quarn::lwip
