#include "tun/tcp_flow.h"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/descriptor_budget.h"
#include "common/log.h"
#include "listener/sniffer.h"
#include "tun/dns.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp_nat.h"

namespace quarn::tun {

namespace asio = boost::asio;

// ---- registry --------------------------------------------------------------------------

bool TcpFlowRegistry::counted() noexcept { return trim_.observe(flows_.size(), std::max(running_, flows_.size())); }

void TcpFlowRegistry::trim_if(bool due) noexcept {
  if (!due) return;
  trims_.fetch_add(1, std::memory_order_relaxed);
  trim_heap_soon();
}

TcpFlowRegistry::Admitted TcpFlowRegistry::admit(Entry entry, std::uint64_t cap) {
  Admitted out;
  out.id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  Entry evicted;
  bool trim = false;
  {
    std::lock_guard g(lock_);
    if (cap != 0 && flows_.size() >= cap) {
      auto victim = flows_.end();
      std::uint64_t oldest = 0;
      for (auto it = flows_.begin(); it != flows_.end(); ++it) {
        const std::uint64_t at = it->second.activity->load(std::memory_order_relaxed);
        if (victim == flows_.end() || at < oldest || (at == oldest && it->first < victim->first)) {
          victim = it;
          oldest = at;
        }
      }
      // At a non-zero cap the map holds at least one flow.
      evicted = std::move(victim->second);
      flows_.erase(victim);
      out.victim = evicted.token;
    }
    flows_.emplace(out.id, std::move(entry));
    ++running_;
    trim = counted();
  }
  trim_if(trim);
  return out;
}

std::vector<CancelToken> TcpFlowRegistry::evict_idlest(std::size_t stack, std::size_t count) {
  // (activity, id) of the oldest found so far, the newest of them on top.
  using Candidate = std::pair<std::uint64_t, std::uint64_t>;
  std::vector<Candidate> oldest;
  std::vector<Entry> evicted;
  std::vector<CancelToken> out;
  if (count == 0) return out;
  bool trim = false;
  {
    std::lock_guard g(lock_);
    for (const auto& [id, entry] : flows_) {
      if (entry.stack != stack) continue;
      const Candidate c{entry.activity->load(std::memory_order_relaxed), id};
      if (oldest.size() < count) {
        oldest.push_back(c);
        std::push_heap(oldest.begin(), oldest.end());
      } else if (c < oldest.front()) {
        std::pop_heap(oldest.begin(), oldest.end());
        oldest.back() = c;
        std::push_heap(oldest.begin(), oldest.end());
      }
    }
    std::sort(oldest.begin(), oldest.end());
    for (const Candidate& c : oldest) {
      const auto it = flows_.find(c.second);
      evicted.push_back(std::move(it->second));
      flows_.erase(it);
    }
    if (!evicted.empty()) trim = counted();
  }
  trim_if(trim);
  for (Entry& e : evicted) out.push_back(std::move(e.token));
  return out;
}

void TcpFlowRegistry::remove(std::uint64_t id) {
  Entry gone;
  bool trim = false;
  {
    std::lock_guard g(lock_);
    if (running_ > 0) --running_;
    if (const auto it = flows_.find(id); it != flows_.end()) {
      gone = std::move(it->second);
      flows_.erase(it);
    }
    trim = counted();
  }
  trim_if(trim);
}

std::size_t TcpFlowRegistry::size() const {
  std::lock_guard g(lock_);
  return flows_.size();
}

bool TcpFlowRegistry::contains(std::uint64_t id) const {
  std::lock_guard g(lock_);
  return flows_.contains(id);
}

// ---- metadata and sniffing ------------------------------------------------------------------

Metadata tcp_flow_metadata(const SocketAddr& source, const SocketAddr& destination, const EngineAccess& engine) {
  Metadata md;
  md.network = Network::Tcp;
  md.type = InboundType::Inner;
  md.source_ip = source.ip();
  md.source_port = source.port();
  md.destination_ip = destination.ip();
  md.destination_port = destination.port();
  md.dns_mode = DnsMode::Normal;
  md.dial_ip = engine.destination_override(destination.ip());
  return md;
}

Task<std::vector<std::uint8_t>> read_sniff_prefix(TcpStream& stream, const listener::SnifferRuntime& sniffer,
                                                  Metadata& metadata) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(sniffer.config().timeout);
  co_return co_await read_sniff_prefix(stream, sniffer, metadata, deadline);
}

Task<std::vector<std::uint8_t>> read_sniff_prefix(TcpStream& stream, const listener::SnifferRuntime& sniffer,
                                                  Metadata& metadata, asio::steady_timer& deadline) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> prefix;
  prefix.reserve(2048);
  std::array<std::uint8_t, 1024> scratch;
  while (prefix.size() < kSniffPrefixLimit) {
    const std::size_t want = std::min(kSniffPrefixLimit - prefix.size(), scratch.size());
    // The read and the deadline each run to their end, and the read's
    // result is looked at whichever finished first: a read that was woken
    // in the turn the deadline won has taken its bytes out of the stream,
    // and they belong to the prefix.
    auto [order, failure, r, waited] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, stream.read(ByteSpan(scratch.data(), want)), asio::deferred),
            deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const bool time_up = order[0] == 1;
    if (failure) {
      if (time_up) break;  // the read's own cancellation
      std::rethrow_exception(failure);
    }
    if (!r) {
      if (!time_up) log::trace(kTunTarget, "TUN packet stack: sniff prefix read failed: {}", r.error().to_string());
      break;
    }
    if (*r == 0) break;
    prefix.insert(prefix.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*r));
    if (sniffer.sniff_bytes(prefix, metadata) || time_up) break;
    if (sniffer.payload_complete(prefix, metadata.destination_port)) break;
  }
  co_return prefix;
}

Task<void> wait_for_tcp_idle(ActivityStamp activity, std::chrono::milliseconds idle) {
  const std::uint64_t timeout = idle.count() < 0 ? 0 : static_cast<std::uint64_t>(idle.count());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const std::uint64_t now = tunnel::monotonic_ms();
    const std::uint64_t stamp = activity->load(std::memory_order_relaxed);
    const std::uint64_t quiet = now > stamp ? now - stamp : 0;
    if (quiet >= timeout) co_return;
    timer.expires_after(std::chrono::milliseconds(std::min<std::uint64_t>(timeout - quiet, 5000)));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the race is over anyway
  }
}

// ---- the flow task ---------------------------------------------------------------------------

namespace {

Task<void> dispatch_tcp(AcceptedFlow flow, ActivityStamp activity, std::shared_ptr<EngineAccess> engine) {
  const std::shared_ptr<tunnel::TunnelInner> tunnel = engine->tunnel();
  if (!tunnel) {
    log::warn(kTunTarget, "TUN packet stack: TCP {} -> {} dropped because engine is not running",
              flow.source.to_string(), flow.destination.to_string());
    co_return;
  }
  Metadata metadata = tcp_flow_metadata(flow.source, flow.destination, *engine);
  std::vector<std::uint8_t> prefix;
  if (const auto sniffer = engine->sniffer(); sniffer && sniffer->should_sniff(metadata)) {
    prefix = co_await read_sniff_prefix(*flow.stream, *sniffer, metadata);
  }
  auto conn = std::make_unique<NetstackConn>(std::move(flow.stream), std::move(prefix), std::move(activity));
  co_await tunnel::handle_tcp(*tunnel, std::move(conn), std::move(metadata));
}

Task<void> tcp_flow_task(AcceptedFlow flow, std::chrono::milliseconds idle, ActivityStamp activity,
                         CancelToken token, TcpFlowLease lease, std::shared_ptr<EngineAccess> engine) {
  using namespace asio::experimental::awaitable_operators;
  co_await (dispatch_tcp(std::move(flow), activity, std::move(engine)) || token.cancelled() ||
            wait_for_tcp_idle(activity, idle));
  // The lease goes with the frame, after the branches: the flow leaves the
  // registry once its stream is closed.
}

}  // namespace

void dispatch_accepted_tcp_stream(AcceptedFlow flow, const std::shared_ptr<EngineAccess>& engine,
                                  const std::shared_ptr<AsyncSemaphore>& dns_gate,
                                  const std::shared_ptr<TcpFlowRegistry>& registry, const FlowLimits& limits,
                                  const FlowTaskContext& ctx) {
  // DNS over TCP, to any address: the engine's DNS server answers it. Such
  // flows are neither registered nor capped.
  if (flow.destination.port() == 53) {
    spawn_flow_task(ctx, serve_flow_tcp_dns(std::move(flow.stream), engine, dns_gate));
    return;
  }
  auto activity = std::make_shared<std::atomic<std::uint64_t>>(tunnel::monotonic_ms());
  // The flow's own token (an eviction cancels it) ends with the stack's too,
  // so the flow's task waits on one token instead of racing both.
  CancelToken token = ctx.token.child();
  // Bounded even without a configured cap: each flow holds its outbound's
  // descriptor.
  DescriptorBudget& budget = DescriptorBudget::process();
  const FlowBound cap = budget.bound(FlowTable::TunTcp, limits.tcp_flow_cap);
  auto admitted = registry->admit(TcpFlowRegistry::Entry{activity, token, flow.stack}, cap.value);
  if (admitted.victim) {
    admitted.victim->cancel();
    if (cap.from_budget) {
      budget.note_eviction(FlowTable::TunTcp, cap.value);
    } else {
      warn_capped(TCP_CAP_LOG_LAST_MS,
                  "TUN packet stack: TCP live-flow cap reached, evicting least-recently-active flow");
    }
  }
  spawn_tracked_task(ctx.tracker, ctx.executor,
                     tcp_flow_task(std::move(flow), limits.tcp_idle, std::move(activity), std::move(token),
                                   TcpFlowLease(registry, admitted.id), engine));
}

}  // namespace quarn::tun
