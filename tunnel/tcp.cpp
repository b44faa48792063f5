// The TCP path: route, register, dial, then relay or engine splice.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/text.h"
#include "common/tuning.h"
#include "dns/resolver.h"
#include "tunnel/relay.h"
#include "tunnel/tunnel.h"

namespace quarn::tunnel {

namespace asio = boost::asio;

// ---- engine splice switch ----------------------------------------------------------------

namespace {
std::atomic<bool> g_engine_splice_default{false};

std::optional<bool> engine_splice_env() {
  static const std::optional<bool> cached = []() -> std::optional<bool> {
    const char* v = std::getenv("QUARN_ENGINE_SPLICE");
    if (v == nullptr) return std::nullopt;
    const std::string lower = ascii_lower(v);
    if (lower == "1" || lower == "on" || lower == "true") return true;
    if (lower == "0" || lower == "off" || lower == "false") return false;
    return std::nullopt;
  }();
  return cached;
}
}  // namespace

bool engine_splice_enabled() {
  if (auto v = engine_splice_env()) return *v;
  return g_engine_splice_default.load(std::memory_order_relaxed);
}

void set_engine_splice_default(bool on) noexcept { g_engine_splice_default.store(on, std::memory_order_relaxed); }

// ---- dispatch -------------------------------------------------------------------------------

namespace {

// Whether `chain` is what TunnelInner::dialled_chain(name, path) gives.
bool names_dialled_chain(const ProxyChain& chain, std::string_view name, const DialPath& path) {
  const auto& members = path.members;
  if (chain.size() != members.size() + 1 || chain.back().view() != name) return false;
  return std::equal(members.rbegin(), members.rend(), chain.begin(),
                    [](const std::string& member, const ShortStr& link) { return link.view() == member; });
}

}  // namespace

Task<Result<DialedTcp, TcpDispatchFailure>> dispatch_tcp(TunnelInner& tunnel, Metadata& metadata) {
  if (!tunnel.pre_handle_metadata(metadata)) {
    co_return Unexpected<TcpDispatchFailure>{TcpDispatchFailure{TcpDispatchFailure::Kind::Refused, {}}};
  }
  auto decision = co_await tunnel.resolve_proxy_lazy(metadata);
  if (!decision) {
    if (log::enabled(log::Level::Warn, kTcpLogTarget)) {
      log::warn(kTcpLogTarget, "no matching rule for {}", metadata.destination_display().to_string());
    }
    co_return Unexpected<TcpDispatchFailure>{TcpDispatchFailure{TcpDispatchFailure::Kind::NoRule, {}}};
  }
  tunnel.apply_proxy_domain_override(*decision->proxy, metadata);
  ProxyChain chains = tunnel.proxy_chain(decision->proxy->name());
  ConnectionGuard guard = ConnectionGuard::track(*tunnel.statistics(), metadata.pure(),
                                                 std::string(decision->rule.view()),
                                                 std::string(decision->payload.view()), chains);
  const Metadata dial_metadata =
      tunnel.resolver() ? tunnel.resolver()->dial_metadata_with_hosts(metadata) : metadata;
  DialContext ctx;
  ctx.path = std::make_shared<DialPath>();
  auto outbound = co_await decision->proxy->dial_tcp(dial_metadata, ctx);
  // The route names the members the dial went through, whatever the groups
  // would say now (recorded again only where they differ from the route
  // registered before the dial).
  if (!names_dialled_chain(chains, decision->proxy->name(), *ctx.path)) {
    chains = TunnelInner::dialled_chain(decision->proxy->name(), *ctx.path);
    guard.set_chains(chains);
  }
  const RouteLog line{metadata, decision->rule.view(), decision->payload.view(), chains};
  if (!outbound) {
    // A dial the connection's own end cancelled (its flow evicted at a
    // table's bound, the inbound stopping) is no failure of the route: the
    // eviction has its own rate-limited warning, and a burst that fills the
    // table would otherwise write a line per connection.
    const auto state = co_await asio::this_coro::cancellation_state;
    const log::Level level =
        state.cancelled() != asio::cancellation_type::none ? log::Level::Debug : log::Level::Warn;
    if (log::enabled(level, kTcpLogTarget)) {
      log::emit(level, kTcpLogTarget, fmt::format("{} failed: {}", line.to_string(), outbound.error().to_string()));
    }
    // The guard closes the registration as it goes out of scope.
    co_return Unexpected<TcpDispatchFailure>{
        TcpDispatchFailure{TcpDispatchFailure::Kind::DialFailed, std::move(outbound.error())}};
  }
  // The text is built only when the line is written.
  if (log::enabled(log::Level::Info, kTcpLogTarget)) log::info(kTcpLogTarget, "{}", line.to_string());
  co_return DialedTcp{std::move(*decision), std::move(chains), std::move(guard), std::move(*outbound)};
}

// ---- relay ------------------------------------------------------------------------------------

Task<void> relay_tcp(TunnelInner& /*tunnel*/, ConnPtr inbound, DialedTcp dialed, const Metadata& metadata,
                     std::string_view error_label) {
  using namespace asio::experimental::awaitable_operators;
  {
    TrafficCountingIo client(*inbound, dialed.guard, true);
    TrafficCountingIo outbound(*dialed.outbound, dialed.guard, false);
    // The poll order of TUN relays when the packet stack configured one.
    const RelayPolicy policy = configured_relay_policy();
    // The relay takes its buffers from the pools as it needs them.
    auto relay = copy_bidirectional_buf_with_fairness(client, outbound, {}, {}, policy.schedule, policy.budget, true);
    auto cancelled = dialed.guard.cancel().cancelled();
    auto outcome = co_await (std::move(relay) || std::move(cancelled));
    // The outcome lines are built only when they are written.
    if (log::enabled(log::Level::Debug, kTcpLogTarget)) {
      const std::string dest = metadata.destination_display().to_string();
      if (outcome.index() == 0) {
        auto& r = std::get<0>(outcome);
        if (r) {
          log::debug(kTcpLogTarget, "{} closed: up={} down={}", dest, r->upload, r->download);
        } else {
          log::debug(kTcpLogTarget, "{} relay error: {}", error_label.empty() ? std::string_view(dest) : error_label,
                     r.error().to_string());
        }
      } else {
        log::debug(kTcpLogTarget, "{} closed by controller", dest);
      }
    }
  }
  dialed.outbound.reset();
  inbound.reset();
  // The guard closes the registration.
}

// ---- engine splice ----------------------------------------------------------------------------

namespace {

Task<void> run_engine_splice(EngineSpliceHandle& handle, SpliceTotals& totals, const ConnectionGuard& guard,
                             const std::string& dest) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t mirrored_up = 0, mirrored_down = 0;
  auto mirror = [&] {
    const std::uint64_t u = totals.uploaded.load(std::memory_order_relaxed);
    const std::uint64_t d = totals.downloaded.load(std::memory_order_relaxed);
    if (u > mirrored_up) guard.count_upload(u - mirrored_up);
    if (d > mirrored_down) guard.count_download(d - mirrored_down);
    mirrored_up = std::max(u, mirrored_up);
    mirrored_down = std::max(d, mirrored_down);
  };
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // As the buffered relay does: once a direction has ended, the splice ends
  // when the half-close timeout passes without a byte moving (a peer that
  // never closes its side would otherwise hold the flow until it idles out).
  const auto half_close = runtime_tuning().half_close_timeout;
  auto last_move = std::chrono::steady_clock::now();
  std::uint64_t seen = 0;
  bool half_closed = false;
  for (;;) {
    tick.expires_after(std::chrono::seconds(1));
    auto closed = handle.closed();
    auto cancelled = guard.cancel().cancelled();
    auto ticked = tick.async_wait(asio::as_tuple(asio::use_awaitable));
    auto ev = co_await (std::move(closed) || std::move(cancelled) || std::move(ticked));
    if (ev.index() == 0) {
      mirror();
      auto& r = std::get<0>(ev);
      if (r) {
        log::debug(kTcpLogTarget, "{} closed: up={} down={} (engine relay)", dest,
                   totals.uploaded.load(std::memory_order_relaxed), totals.downloaded.load(std::memory_order_relaxed));
      } else {
        log::debug(kTcpLogTarget, "{} engine relay error: {}", dest, r.error().to_string());
      }
      co_return;
    }
    if (ev.index() == 1) {
      handle.abort();
      mirror();
      log::debug(kTcpLogTarget, "{} closed by controller", dest);
      co_return;
    }
    mirror();
    const auto now = std::chrono::steady_clock::now();
    if (!half_closed && totals.half_closed.load(std::memory_order_relaxed)) {
      half_closed = true;
      last_move = now;
    }
    if (const std::uint64_t moved = mirrored_up + mirrored_down; moved != seen) {
      seen = moved;
      last_move = now;
    } else if (half_closed && now - last_move >= half_close) {
      handle.abort();
      log::debug(kTcpLogTarget, "{} half-close timeout (engine relay)", dest);
      co_return;
    }
  }
}

}  // namespace

Task<void> handle_tcp(TunnelInner& tunnel, ConnPtr inbound, Metadata metadata) {
  auto dialed = co_await dispatch_tcp(tunnel, metadata);
  if (!dialed) co_return;
  if (engine_splice_enabled() && dialed->outbound->supports_engine_splice()) {
    const int fd = dialed->outbound->engine_socket_fd();
    if (fd != -1) {
      const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (dup < 0) {
        log::debug(kTcpLogTarget, "engine splice: failed to duplicate remote socket: {}",
                   IoError::last_os_error().to_string());
      } else {
        auto totals = std::make_shared<SpliceTotals>();
        SpliceOffer offer = inbound->splice_to_engine(UniqueFd(dup), totals);
        if (offer.accepted()) {
          dialed->outbound.reset();
          co_await run_engine_splice(*offer.handle, *totals, dialed->guard,
                                     metadata.destination_display().to_string());
          offer.handle.reset();
          inbound.reset();
          co_return;
        }
        // Declined: the returned descriptor closes with `offer`.
      }
    }
  }
  co_await relay_tcp(tunnel, std::move(inbound), std::move(*dialed), metadata);
}

}  // namespace quarn::tunnel
