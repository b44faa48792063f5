#include "tunnel/udp_nat.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/dial.h"
#include "common/log.h"
#include "dns/resolver.h"
#include "tunnel/match_engine.h"
#include "tunnel/tunnel.h"

namespace quarn::tunnel {

namespace asio = boost::asio;

std::uint64_t monotonic_ms() noexcept {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::size_t NatKeyHash::operator()(const NatKey& k) const noexcept {
  std::size_t h = hash_socket_pair(k.source, k.destination);
  if (!k.host.empty()) h ^= std::hash<std::string_view>{}(k.host.view());
  return h;
}

// ---- session ----------------------------------------------------------------------------------

UdpSession::UdpSession(PacketConnPtr conn, std::shared_ptr<const std::string> proxy_name)
    : conn_(std::move(conn)), proxy_name_(std::move(proxy_name)) {
  touch();
}

UdpSession::~UdpSession() {
  cancel_.cancel();
  if (tracked_id_) {
    if (auto stats = statistics_.lock()) stats->close_connection(*tracked_id_);
  }
}

UdpSession& UdpSession::with_tracking(const std::shared_ptr<Statistics>& statistics, const Uuid& id) {
  std::optional<CancelToken> token;
  statistics->with_connection(id, [&](const ConnectionInfo& info) { token = info.cancel; });
  if (token) tracking_cancel_ = std::move(token);
  statistics_ = statistics;
  tracked_id_ = id;
  return *this;
}

void UdpSession::record(std::uint64_t bytes, bool download) const {
  if (!tracked_id_) return;
  auto stats = statistics_.lock();
  if (!stats) return;
  bool direct = false;
  stats->with_connection(*tracked_id_, [&](const ConnectionInfo& info) {
    if (bytes > 0) (download ? info.state->download : info.state->upload).fetch_add(bytes, std::memory_order_relaxed);
    direct = chains_are_direct(info.chains);
  });
  if (bytes == 0) return;
  if (download) {
    stats->add_download(bytes, direct);
  } else {
    stats->add_upload(bytes, direct);
  }
}

void UdpSession::record_upload(std::uint64_t bytes) const { record(bytes, false); }
void UdpSession::record_download(std::uint64_t bytes) const { record(bytes, true); }

bool UdpSession::is_cancelled() const noexcept {
  return cancel_.is_cancelled() || (tracking_cancel_ && tracking_cancel_->is_cancelled());
}

Task<void> UdpSession::cancelled() const {
  using namespace asio::experimental::awaitable_operators;
  if (!tracking_cancel_) {
    co_await cancel_.cancelled();
    co_return;
  }
  auto own = cancel_.cancelled();
  auto tracking = tracking_cancel_->cancelled();
  co_await (std::move(own) || std::move(tracking));
}

// ---- table ----------------------------------------------------------------------------------------

NatTable::Shard& NatTable::shard_of(const NatKey& key) const noexcept {
  return shards_[NatKeyHash{}(key) % kShards];
}

UdpSessionPtr NatTable::get(const NatKey& key) const {
  Shard& s = shard_of(key);
  std::shared_lock g(s.lock);
  auto it = s.map.find(key);
  return it == s.map.end() ? nullptr : it->second;
}

UdpSessionPtr NatTable::insert(const NatKey& key, UdpSessionPtr session) {
  Shard& s = shard_of(key);
  UdpSessionPtr old;
  {
    std::unique_lock g(s.lock);
    auto [it, inserted] = s.map.try_emplace(key, session);
    if (!inserted) {
      old = std::move(it->second);
      it->second = std::move(session);
    }
  }
  return old;
}

bool NatTable::remove_if_same(const NatKey& key, const UdpSession* session) {
  Shard& s = shard_of(key);
  UdpSessionPtr removed;
  {
    std::unique_lock g(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end() || it->second.get() != session) return false;
    removed = std::move(it->second);
    s.map.erase(it);
  }
  // `removed` is released here, after the lock.
  return true;
}

std::size_t NatTable::size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock g(s.lock);
    n += s.map.size();
  }
  return n;
}

void NatTable::for_each(const std::function<void(const NatKey&, const UdpSessionPtr&)>& fn) const {
  for (const auto& s : shards_) {
    std::shared_lock g(s.lock);
    for (const auto& [k, v] : s.map) fn(k, v);
  }
}

std::size_t NatTable::sweep(std::chrono::milliseconds idle, std::uint64_t now_ms) {
  std::size_t removed_count = 0;
  std::vector<UdpSessionPtr> released;
  for (auto& s : shards_) {
    {
      std::unique_lock g(s.lock);
      for (auto it = s.map.begin(); it != s.map.end();) {
        const std::uint64_t last = it->second->last_activity_ms.load(std::memory_order_relaxed);
        const std::uint64_t elapsed = now_ms > last ? now_ms - last : 0;
        if (elapsed >= static_cast<std::uint64_t>(idle.count())) {
          it->second->cancel();
          released.push_back(std::move(it->second));
          it = s.map.erase(it);
          ++removed_count;
        } else {
          ++it;
        }
      }
    }
    // Ends of sessions (statistics close) run outside the shard lock.
    released.clear();
  }
  return removed_count;
}

// ---- sweeper ------------------------------------------------------------------------------------------

Task<void> run_nat_sweeper(std::weak_ptr<NatTable> weak, std::chrono::milliseconds idle_timeout,
                           std::chrono::milliseconds period, NatClock now) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      auto table = weak.lock();
      if (!table) {
        log::debug(kUdpLogTarget, "UDP NAT sweeper: table dropped, exiting");
        co_return;
      }
      const std::size_t total = table->size();
      if (total != 0) {
        table->sweep(idle_timeout, now());
        const std::size_t remaining = table->size();
        if (remaining < total) {
          log::debug(kUdpLogTarget, "UDP NAT sweeper: evicted {} idle sessions (remaining {})", total - remaining,
                     table->size());
        }
      }
    }
    next += period;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
  }
}

Task<void> spawn_nat_sweeper(std::weak_ptr<NatTable> table, std::chrono::milliseconds idle_timeout,
                             std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  auto task = run_nat_sweeper(std::move(table), idle_timeout, period);
  asio::co_spawn(ex, std::move(task), asio::detached);
}

// ---- one datagram ---------------------------------------------------------------------------------------

namespace {

bool is_rejecting(const Proxy& p) {
  const AdapterType t = p.adapter_type();
  return t == AdapterType::Reject || t == AdapterType::RejectDrop || is_reject_adapter_name(p.name());
}

}  // namespace

Task<std::optional<std::pair<NatKey, UdpSessionPtr>>> handle_udp(Metadata metadata, SocketAddr source,
                                                                  TunnelInner& tunnel, ConstByteSpan payload) {
  using Out = std::optional<std::pair<NatKey, UdpSessionPtr>>;
  const std::uint16_t port = metadata.destination_port;
  // The key is the destination the client addressed, before any mapping or
  // resolution, so that a fake IP or a name that re-resolves keeps its flow.
  NatKey key{source, {}, {}};
  if (metadata.destination_ip) {
    key.destination = SocketAddr(*metadata.destination_ip, port);
  } else if (!metadata.host.empty()) {
    key.destination = SocketAddr(IpAddr(), port);
    key.host = metadata.host;
  } else {
    log::warn(kUdpLogTarget, "UDP {}: dst_ip not resolved after pre_resolve — dropping",
              metadata.destination_display().to_string());
    co_return Out{};
  }
  const NatTablePtr& table = tunnel.nat_table();

  if (UdpSessionPtr s = table->get(key)) {
    if (!s->is_cancelled()) {
      if (s->rejected()) {
        s->touch();
        co_return Out{};
      }
      const SocketAddr target = s->target().value_or(key.destination);
      auto w = co_await s->conn()->write_packet(payload, target);
      if (w) {
        s->record_upload(payload.size());
        s->touch();
        co_return Out{std::pair<NatKey, UdpSessionPtr>{std::move(key), std::move(s)}};
      }
      log::debug(kUdpLogTarget, "UDP write error for {} -> {}: {}", source.to_string(), key.destination.to_string(),
                 w.error().to_string());
    }
    s->cancel();
    table->remove_if_same(key, s.get());
    co_return Out{};
  }

  // A new flow.
  if (!tunnel.pre_handle_metadata(metadata)) co_return Out{};
  co_await tunnel.pre_resolve(metadata);

  RouteDecision decision;
  if (port == 53) {
    if (find_process_mode() == FindProcessMode::Always) co_await tunnel.lookup_process(metadata);
    decision = RouteDecision{"DnsBypass", tunnel.direct(), {}};
  } else {
    auto d = co_await tunnel.resolve_proxy_lazy(metadata);
    if (!d) {
      log::warn(kUdpLogTarget, "no matching rule for UDP {}", metadata.destination_display().to_string());
      co_return Out{};
    }
    decision = std::move(*d);
  }
  tunnel.apply_proxy_domain_override(*decision.proxy, metadata);
  const bool rejected = is_rejecting(*decision.proxy);

  Metadata dial_md = tunnel.resolver() ? tunnel.resolver()->dial_metadata_with_hosts(metadata) : metadata;
  std::optional<SocketAddr> target;
  if (dial_md.destination_ip) {
    target = SocketAddr(*dial_md.destination_ip, port);
  } else if (key.host.empty() && !metadata.destination_ip && !metadata.host.empty() && tunnel.resolver()) {
    // A fake IP mapped back to its name: the datagrams go to the name's
    // real address.
    auto ip = co_await tunnel.resolver()->resolve_ip_real(std::string(metadata.host.view()));
    if (ip) {
      target = SocketAddr(*ip, port);
      dial_md.destination_ip = *ip;
    }
  } else if (!key.host.empty() && tunnel.resolver()) {
    auto ip = co_await tunnel.resolver()->resolve_ip_real(std::string(metadata.host.view()));
    if (ip) {
      target = SocketAddr(*ip, port);
      dial_md.destination_ip = *ip;
    }
  } else if (metadata.destination_ip) {
    target = key.destination;
  }
  if (!target && !rejected) {
    log::warn(kUdpLogTarget, "UDP {}: dst_ip not resolved after pre_resolve — dropping",
              metadata.destination_display().to_string());
    co_return Out{};
  }

  DialContext ctx;
  ctx.path = std::make_shared<DialPath>();
  auto conn = co_await decision.proxy->dial_udp(dial_md, ctx);
  // The route names the members the dial went through.
  const ProxyChain chain = TunnelInner::dialled_chain(decision.proxy->name(), *ctx.path);
  const RouteLog line{metadata, decision.rule.view(), decision.payload.view(), chain};
  if (!conn) {
    log::warn(kUdpLogTarget, "{} failed: {}", line.to_string(), conn.error().to_string());
    co_return Out{};
  }
  if (!rejected) {
    auto w = co_await (*conn)->write_packet(payload, *target);
    if (!w) {
      log::warn(kUdpLogTarget, "{} failed: initial write: {}", line.to_string(), w.error().to_string());
      co_return Out{};
    }
  }
  log::info(kUdpLogTarget, "{}", line.to_string());
  const auto& stats = tunnel.statistics();
  const TrackedConnection tracked = stats->track_connection_with_state(
      metadata.pure(), std::string(decision.rule.view()), std::string(decision.payload.view()), chain);
  auto session =
      std::make_shared<UdpSession>(std::move(*conn), std::make_shared<const std::string>(decision.proxy->name()));
  session->set_target(target);
  session->with_tracking(stats, tracked.id);
  session->set_rejected(rejected);
  if (!rejected) session->record_upload(payload.size());
  UdpSessionPtr replaced = table->insert(key, session);
  replaced.reset();  // outside the table lock
  // A rejected flow keeps its session so that later datagrams are dropped
  // without routing again; this datagram was not sent.
  if (rejected) co_return Out{};
  co_return Out{std::pair<NatKey, UdpSessionPtr>{std::move(key), std::move(session)}};
}

}  // namespace quarn::tunnel
