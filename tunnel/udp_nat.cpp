/*
 * Carries UDP datagrams through per-flow sessions: a datagram is turned into a key, the sharded
 * table is asked for that key's session, and on a miss the flow is routed, dialed, written to,
 * registered in the statistics and inserted. Later datagrams of the flow reuse the session's
 * connection and refresh its activity time. That time is the shared state by which the sweeper,
 * the eviction at the bound and the reply reader's stop judge idleness. Sessions are shared
 * pointers whose destructor closes the statistics entry, so code that takes one out of the table
 * moves it to a local first and lets it go after the shard lock.
 */
#include "tunnel/udp_nat.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/descriptor_budget.h"
#include "common/dial.h"
#include "common/log_limit.h"
#include "common/log.h"
#include "dns/resolver.h"
#include "tunnel/match_engine.h"
#include "tunnel/tunnel.h"

namespace quarn::tunnel {

namespace asio = boost::asio;

std::uint64_t monotonic_ms() noexcept {
  // The start instant is set once, on the first call, and the clock is steady, so the values do
  // not jump when the wall time is changed. They compare only with other values of this function,
  // never with a time of day.
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::size_t NatKeyHash::operator()(const NatKey& k) const noexcept {
  // Flows known by name alone have the unspecified address as destination, so two names on port
  // 443 from one source give the same socket pair; mixing in the host spreads them. Keys that
  // compare equal still hash equal, since all compared parts are the ones hashed.
  std::size_t h = hash_socket_pair(k.source, k.destination);
  if (!k.host.empty()) h ^= std::hash<std::string_view>{}(k.host.view());
  return h;
}

// ---- session ----------------------------------------------------------------------------------

UdpSession::UdpSession(PacketConnPtr conn, std::shared_ptr<const std::string> proxy_name)
    : conn_(std::move(conn)), proxy_name_(std::move(proxy_name)) {
  // Without this the activity time would stay 0, and a sweep would take the new session as idle
  // since the clock's start.
  touch();
}

// Runs when the last holder lets go, be it the table, a caller or a reader. The statistics are
// held weakly, so a session neither keeps them alive nor fails to end when they went first.
UdpSession::~UdpSession() {
  cancel_.cancel();
  if (tracked_id_) {
    if (auto stats = statistics_.lock()) stats->close_connection(*tracked_id_);
  }
}

// Replaces the session's token, so it has to run before anyone waits on or watches cancel_token():
// a watch on the earlier token would miss a later cancel(). handle_udp therefore calls it before
// the session enters the table.
UdpSession& UdpSession::with_tracking(const std::shared_ptr<Statistics>& statistics, const Uuid& id) {
  std::optional<CancelToken> token;
  statistics->with_connection(id, [&](const ConnectionInfo& info) { token = info.cancel; });
  // Empty when the callback did not run for this id; the session then keeps its own token. A
  // session cancelled before it is tracked keeps its cancelled token too, as a fresh child would
  // forget that.
  if (token) {
    // The session's own token ends with the entry's too: one token to wait
    // on for both.
    if (!cancel_.is_cancelled()) cancel_ = token->child();
    tracking_cancel_ = std::move(token);
  }
  statistics_ = statistics;
  tracked_id_ = id;
  return *this;
}

// Adds the bytes twice: to the connection's own counter and to the totals, which are split by
// whether the chain is direct. The chain can be read only inside the callback, so the flag is
// carried out of it and the totals are updated afterwards. Without a registration, or once the
// statistics are gone, nothing is counted.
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

Task<void> UdpSession::cancelled() const { co_await cancel_.cancelled(); }

// ---- table ----------------------------------------------------------------------------------------

NatTable::Shard& NatTable::shard_of(const NatKey& key) const noexcept {
  // The shard comes from the same hash the shard's map uses: with 16 shards, a hash of 35 lands in
  // shard 3. A key thus has one shard for its whole life, and one lock guards it.
  return shards_[NatKeyHash{}(key) % kShards];
}

UdpSessionPtr NatTable::get(const NatKey& key) const {
  Shard& s = shard_of(key);
  std::shared_lock g(s.lock);
  auto it = s.map.find(key);
  // The pointer is copied under the read lock, so the caller's session stays alive even if it is
  // evicted or swept right after.
  return it == s.map.end() ? nullptr : it->second;
}

std::uint64_t NatTable::bound() const noexcept {
  // A fixed bound of 0 stands for "none given", so a table cannot be built with a fixed bound of
  // zero sessions. The budget is asked on each call, not cached.
  return fixed_bound_ != 0 ? fixed_bound_ : DescriptorBudget::process().bound(FlowTable::UdpNat).value;
}

// Callers pass the count their own atomic update produced. The lock covers just the rule's state;
// the trim is requested after it is released.
void NatTable::counted(std::size_t now) {
  bool trim = false;
  {
    std::lock_guard g(trim_lock_);
    trim = trim_.observe(now, now);
  }
  if (!trim) return;
  trims_.fetch_add(1, std::memory_order_relaxed);
  trim_heap_soon();
}

bool NatTable::evict_idlest_except(const NatKey& key) {
  using Candidate = IdlestCandidates<NatKey, const UdpSession*>::Candidate;
  // Declared outside the block so that the evicted session outlives both locks and its destructor
  // runs without them.
  UdpSessionPtr victim;
  {
    std::lock_guard g(eviction_lock_);
    // A remembered candidate counts only if the key still maps to the same session and that
    // session was not used since it was noted: noted at 5000 and touched at 5200, it is no longer
    // a victim. The raw pointer serves as an identity and is not dereferenced, since its session
    // may be gone.
    const auto still_idle = [&](const Candidate& c) {
      if (c.key == key) return false;
      Shard& s = shard_of(c.key);
      std::shared_lock sg(s.lock);
      const auto it = s.map.find(c.key);
      return it != s.map.end() && it->second.get() == c.id &&
             it->second->last_activity_ms.load(std::memory_order_relaxed) <= c.activity;
    };
    // Takes the shard locks one after another, always inside the eviction lock. Code that holds a
    // shard lock must therefore not start an eviction.
    const auto scan = [&](const auto& offer) {
      for (const auto& s : shards_) {
        std::shared_lock sg(s.lock);
        for (const auto& [k, v] : s.map) {
          if (!(k == key)) offer(k, v.get(), v->last_activity_ms.load(std::memory_order_relaxed));
        }
      }
    };
    const std::optional<Candidate> c = candidates_.next(still_idle, scan);
    if (!c) return false;
    Shard& s = shard_of(c->key);
    std::unique_lock sg(s.lock);
    const auto it = s.map.find(c->key);
    // The shard was unlocked between the candidate check and this exclusive lock, so the entry may
    // have been removed or replaced meanwhile; a successor under the same key must not be evicted
    // in its place.
    if (it == s.map.end() || it->second.get() != c->id) return false;
    victim = std::move(it->second);
    s.map.erase(it);
  }
  // Outside every lock: its reply reader ends with it.
  victim->cancel();
  const std::size_t left = count_.fetch_sub(1, std::memory_order_relaxed) - 1;
  evicted_.fetch_add(1, std::memory_order_relaxed);
  DescriptorBudget::process().note_eviction(FlowTable::UdpNat, bound());
  counted(left);
  return true;
}

UdpSessionPtr NatTable::insert(const NatKey& key, UdpSessionPtr session) {
  // Room first for a new key, so that the table never holds more sessions
  // (and descriptors) than its bound.
  if (count_.load(std::memory_order_relaxed) >= bound() && !get(key)) evict_idlest_except(key);
  Shard& s = shard_of(key);
  UdpSessionPtr old;
  bool added = false;
  {
    std::unique_lock g(s.lock);
    // The session is passed as an lvalue, so it is copied on insertion and still whole for the
    // replacing branch below.
    auto [it, inserted] = s.map.try_emplace(key, session);
    added = inserted;
    if (!inserted) {
      old = std::move(it->second);
      it->second = std::move(session);
    }
  }
  // A replacement leaves the number of entries as it was, so only a new key raises the count.
  if (added) counted(count_.fetch_add(1, std::memory_order_relaxed) + 1);
  return old;
}

bool NatTable::remove_if_same(const NatKey& key, const UdpSession* session) {
  Shard& s = shard_of(key);
  UdpSessionPtr removed;
  {
    std::unique_lock g(s.lock);
    auto it = s.map.find(key);
    // The identity check protects a successor: a caller that held a failed session across an await
    // may come late, when the key already maps to a newer one.
    if (it == s.map.end() || it->second.get() != session) return false;
    removed = std::move(it->second);
    s.map.erase(it);
  }
  counted(count_.fetch_sub(1, std::memory_order_relaxed) - 1);
  // `removed` is released here, after the lock.
  return true;
}

// Reads one counter instead of locking 16 shards. The counter is changed after the shard lock is
// dropped, so it can briefly differ from what the maps hold.
std::size_t NatTable::size() const { return count_.load(std::memory_order_relaxed); }

// The callback runs under the shard's read lock, so it must not insert into or remove from this
// table, which would wait for the same lock.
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
        // A session can be touched after the caller read the clock: with now 5000 and last 5003
        // the unsigned difference would wrap to a huge idle time, so it counts as 0.
        const std::uint64_t elapsed = now_ms > last ? now_ms - last : 0;
        if (elapsed >= static_cast<std::uint64_t>(idle.count())) {
          // Other holders may keep the session after it leaves the table; the cancel is what tells
          // its reader to end.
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
  // One subtraction for the whole sweep: 10 sessions less 3 removed reports 7 to the trim rule,
  // once.
  if (removed_count > 0) counted(count_.fetch_sub(removed_count, std::memory_order_relaxed) - removed_count);
  return removed_count;
}

// ---- sweeper ------------------------------------------------------------------------------------------

Task<void> run_nat_sweeper(std::weak_ptr<NatTable> weak, std::chrono::milliseconds idle_timeout,
                           std::chrono::milliseconds period, NatClock now) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      // The strong reference lives just for this block. Held across the wait below, it would keep
      // the table alive and the loop would never see it go.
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
    // The deadline advances from the previous deadline, not from the end of the sweep, so time
    // spent sweeping does not shift the schedule.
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

// ---- reply readers ------------------------------------------------------------------------------------

UdpReaderStop::UdpReaderStop(const asio::any_io_executor& executor, UdpSessionPtr session,
                             std::optional<std::chrono::milliseconds> idle, std::optional<CancelToken> also)
    : timer_(executor, asio::steady_timer::time_point::max()),
      session_(std::move(session)),
      idle_(idle),
      also_(std::move(also)) {
  // The limit is later cast to unsigned, where -1 would become an almost endless idle time; a
  // negative value is made 0, which ends the reader at the first check.
  if (idle_ && idle_->count() < 0) idle_ = std::chrono::milliseconds(0);
}

// Needs the object to be owned by a shared_ptr already, because the wait's handler holds a
// reference to it. When the second token is found cancelled, the first watch is already running;
// finish() stops it.
bool UdpReaderStop::start() {
  if (!session_watch_.watch(session_->cancel_token(), timer_)) return false;
  if (also_ && !also_watch_.watch(*also_, timer_)) return false;
  if (idle_) {
    arm(*idle_);
  } else {
    // With no idle time the expiry stays at the maximum set by the constructor, so it takes a
    // token's watch to wake this wait.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->fired(); });
  }
  return true;
}

void UdpReaderStop::arm(std::chrono::milliseconds wait) {
  timer_.expires_after(wait);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->fired(); });
}

// The handlers pass no error code on, because expiry and cancellation both lead here; the tokens
// and the activity time decide what the wake-up means.
void UdpReaderStop::fired() {
  if (over_) return;
  if (!session_->cancel_token().is_cancelled() && !(also_ && also_->is_cancelled())) {
    if (!idle_) {
      // Woken without a token: wait on.
      timer_.expires_at(asio::steady_timer::time_point::max());
      timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->fired(); });
      return;
    }
    // Expired, or woken early: the session's last activity says how long
    // it is still to live.
    const std::uint64_t limit = static_cast<std::uint64_t>(idle_->count());
    const std::uint64_t now = monotonic_ms();
    const std::uint64_t last = session_->last_activity_ms.load(std::memory_order_relaxed);
    const std::uint64_t quiet = now > last ? now - last : 0;
    if (quiet < limit) {
      // Datagrams do not touch the timer; it is corrected here instead. With a limit of 60000,
      // armed at 0 and last activity at 45000, it fires at 60000, finds 15000 quiet and waits
      // another 45000, until 105000.
      arm(std::chrono::milliseconds(limit - quiet));
      return;
    }
  }
  // Set before the signal, since the reader may be between two waits, where there is nothing to
  // cancel; it then learns of the end from this flag.
  over_ = true;
  signal_.emit(asio::cancellation_type::terminal);
}

// The flag goes first, so a handler that is already queued returns at once. Cancelling the timer
// completes its wait and so drops the reference the handler holds.
void UdpReaderStop::finish() {
  over_ = true;
  session_watch_.stop();
  also_watch_.stop();
  timer_.cancel();
}

// The executor has to be the one the stop's timer uses, and must not run the two at once: a
// cancellation signal is not thread-safe, and it is emitted from the timer's handler.
void spawn_udp_reader(const asio::any_io_executor& executor, const std::shared_ptr<UdpReaderStop>& stop,
                      Task<void> reader) {
  // The completion handler keeps the stop, and so its signal, as long as
  // the reader runs.
  asio::co_spawn(executor, std::move(reader),
                 asio::bind_cancellation_slot(stop->slot(), [stop](const std::exception_ptr&) {}));
}

// ---- one datagram ---------------------------------------------------------------------------------------

namespace {

std::atomic<std::uint64_t> g_port_zero_drops{0};

// The warnings one datagram can trigger, each at most once a second with
// the number of datagrams it stands for.
LogLimit g_unresolved_log;
LogLimit g_no_rule_log;
LogLimit g_dial_failed_log;
LogLimit g_initial_write_log;

// The text is built by a callable, so a suppressed warning costs no formatting. With the level
// disabled the datagram is still counted by the limiter.
template <class Format>
void warn_limited(LogLimit& limit, Format&& format) {
  if (!log::enabled(log::Level::Warn, kUdpLogTarget)) {
    limit.occurred();
    return;
  }
  if (const std::optional<std::uint64_t> n = limit.occurred()) {
    log::emit(log::Level::Warn, kUdpLogTarget, format(), {log::field("datagrams", *n)});
  }
}

// The name is tested as well as the type, so an adapter of another type with a reject name is
// treated alike.
bool is_rejecting(const Proxy& p) {
  const AdapterType t = p.adapter_type();
  return t == AdapterType::Reject || t == AdapterType::RejectDrop || is_reject_adapter_name(p.name());
}

}  // namespace

bool drop_if_port_zero(std::uint16_t port) noexcept {
  if (port != 0) return false;
  g_port_zero_drops.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::uint64_t port_zero_drops() noexcept { return g_port_zero_drops.load(std::memory_order_relaxed); }

// The payload is a view, so its bytes must stay valid until the coroutine ends, as must the
// tunnel. Metadata is taken by value because routing rewrites it.
Task<std::optional<std::pair<NatKey, UdpSessionPtr>>> handle_udp(Metadata metadata, SocketAddr source,
                                                                  TunnelInner& tunnel, ConstByteSpan payload) {
  using Out = std::optional<std::pair<NatKey, UdpSessionPtr>>;
  const std::uint16_t port = metadata.destination_port;
  if (drop_if_port_zero(port)) co_return Out{};
  // The key is the destination the client addressed, before any mapping or
  // resolution, so that a fake IP or a name that re-resolves keeps its flow.
  NatKey key{source, {}, {}};
  if (metadata.destination_ip) {
    key.destination = SocketAddr(*metadata.destination_ip, port);
  } else if (!metadata.host.empty()) {
    // A flow to example.com on port 443 gets the unspecified address with port 443 plus the host,
    // so the name alone tells it from others.
    key.destination = SocketAddr(IpAddr(), port);
    key.host = metadata.host;
  } else {
    warn_limited(g_unresolved_log, [&] {
      return fmt::format("UDP {}: dst_ip not resolved after pre_resolve — dropping",
                         metadata.destination_display().to_string());
    });
    co_return Out{};
  }
  const NatTablePtr& table = tunnel.nat_table();

  if (UdpSessionPtr s = table->get(key)) {
    if (!s->is_cancelled()) {
      if (s->rejected()) {
        // Keeps the rejected entry from going idle while the client goes on sending, so the rules
        // are not run again for it.
        s->touch();
        co_return Out{};
      }
      const SocketAddr target = s->target().value_or(key.destination);
      auto w = co_await s->conn()->write_packet(payload, target);
      if (w) {
        s->record_upload(payload.size());
        // Only a successful write counts as activity here; a failing one does not prolong the
        // session.
        s->touch();
        co_return Out{std::pair<NatKey, UdpSessionPtr>{std::move(key), std::move(s)}};
      }
      log::debug(kUdpLogTarget, "UDP write error for {} -> {}: {}", source.to_string(), key.destination.to_string(),
                 w.error().to_string());
    }
    // Reached by a cancelled session and by a failed write. This datagram is not retried; the next
    // one finds no entry and is routed as a new flow.
    s->cancel();
    table->remove_if_same(key, s.get());
    co_return Out{};
  }

  // A new flow.
  if (!tunnel.pre_handle_metadata(metadata)) co_return Out{};
  co_await tunnel.pre_resolve(metadata);

  RouteDecision decision;
  // Port 53 goes out directly without rule matching. As matching is what would otherwise look up
  // the process, the lookup is made here when the mode asks for it always.
  if (port == 53) {
    if (find_process_mode() == FindProcessMode::Always) co_await tunnel.lookup_process(metadata);
    decision = RouteDecision{"DnsBypass", tunnel.direct(), {}};
  } else {
    auto d = co_await tunnel.resolve_proxy_lazy(metadata);
    if (!d) {
      warn_limited(g_no_rule_log,
                   [&] { return fmt::format("no matching rule for UDP {}", metadata.destination_display().to_string()); });
      co_return Out{};
    }
    decision = std::move(*d);
  }
  tunnel.apply_proxy_domain_override(*decision.proxy, metadata);
  const bool rejected = is_rejecting(*decision.proxy);

  // A separate copy takes the addresses used for dialing, so the metadata that is logged and
  // registered later keeps its own destination.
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
  // A rejected flow may go on without a target, since nothing is written for it; past this point
  // any other flow has one.
  if (!target && !rejected) {
    warn_limited(g_unresolved_log, [&] {
      return fmt::format("UDP {}: dst_ip not resolved after pre_resolve — dropping",
                         metadata.destination_display().to_string());
    });
    co_return Out{};
  }

  DialContext ctx;
  // Groups note the members they pick while dialing, so the chain is read after the dial. If Proxy
  // picks HK-1, the chain is HK-1, Proxy and the log shows Proxy[HK-1]. It is built for a failed
  // dial too, so that the warning names the route.
  ctx.path = std::make_shared<DialPath>();
  auto conn = co_await decision.proxy->dial_udp(dial_md, ctx);
  // The route names the members the dial went through.
  const ProxyChain chain = TunnelInner::dialled_chain(decision.proxy->name(), *ctx.path);
  // Holds references and views into the metadata, the decision and the chain, which must all
  // outlive it unchanged.
  const RouteLog line{metadata, decision.rule.view(), decision.payload.view(), chain};
  if (!conn) {
    warn_limited(g_dial_failed_log,
                 [&] { return fmt::format("{} failed: {}", line.to_string(), conn.error().to_string()); });
    co_return Out{};
  }
  // The first datagram is sent before anything is registered, so a failed write leaves neither a
  // statistics entry nor a session behind.
  if (!rejected) {
    auto w = co_await (*conn)->write_packet(payload, *target);
    if (!w) {
      warn_limited(g_initial_write_log,
                   [&] { return fmt::format("{} failed: initial write: {}", line.to_string(), w.error().to_string()); });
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
  // The first write happened before the session had its registration, so its bytes are added now.
  if (!rejected) session->record_upload(payload.size());
  // Another datagram of this flow can have dialed while this one was awaiting; the later insert
  // then takes the key and hands back the earlier session.
  UdpSessionPtr replaced = table->insert(key, session);
  replaced.reset();  // outside the table lock
  // A rejected flow keeps its session so that later datagrams are dropped
  // without routing again; this datagram was not sent.
  if (rejected) co_return Out{};
  co_return Out{std::pair<NatKey, UdpSessionPtr>{std::move(key), std::move(session)}};
}

}  // namespace quarn::tunnel
