#include "tun/udp_flow.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/descriptor_budget.h"
#include "common/log.h"
#include "common/tuning.h"
#include "common/wake_signal.h"
#include "listener/sniffer.h"
#include "tun/flow.h"
#include "tunnel/tunnel.h"

namespace quarn::tun {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> g_truncated{0};
std::atomic<std::uint64_t> g_foreign{0};

}  // namespace

std::size_t UdpFlowKeyHash::operator()(const UdpFlowKey& k) const noexcept {
  return hash_socket_pair(k.source, k.destination);
}

std::uint64_t truncated_replies() noexcept { return g_truncated.load(std::memory_order_relaxed); }
std::uint64_t foreign_replies() noexcept { return g_foreign.load(std::memory_order_relaxed); }

// ---- the flow-pair set ---------------------------------------------------------------------

bool UdpFlowPairs::insert(const tunnel::NatKey& key, const tunnel::UdpSessionPtr& session) {
  std::lock_guard g(lock);
  return keys.try_emplace(key, session).second;
}

void UdpFlowPairs::erase(const tunnel::NatKey& key) {
  std::lock_guard g(lock);
  keys.erase(key);
}

bool UdpFlowPairs::contains(const tunnel::NatKey& key) {
  std::lock_guard g(lock);
  return keys.contains(key);
}

std::vector<tunnel::NatKey> UdpFlowPairs::snapshot() {
  std::lock_guard g(lock);
  std::vector<tunnel::NatKey> out;
  out.reserve(keys.size());
  for (const auto& entry : keys) out.push_back(entry.first);
  return out;
}

std::optional<std::pair<tunnel::NatKey, tunnel::UdpSessionPtr>> UdpFlowPairs::idlest_except(
    const tunnel::NatKey& self) {
  using Candidate = IdlestCandidates<tunnel::NatKey, const tunnel::UdpSession*>::Candidate;
  std::lock_guard g(lock);
  tunnel::UdpSessionPtr victim;
  const auto still_idle = [&](const Candidate& c) {
    if (c.key == self) return false;
    const auto it = keys.find(c.key);
    if (it == keys.end()) return false;
    tunnel::UdpSessionPtr s = it->second.lock();
    if (!s || s.get() != c.id || s->last_activity_ms.load(std::memory_order_relaxed) > c.activity) return false;
    victim = std::move(s);
    return true;
  };
  const auto scan = [&](const auto& offer) {
    for (const auto& [key, weak] : keys) {
      if (key == self) continue;
      if (tunnel::UdpSessionPtr s = weak.lock()) offer(key, s.get(), s->last_activity_ms.load(std::memory_order_relaxed));
    }
  };
  std::optional<Candidate> c = candidates.next(still_idle, scan);
  if (!c) return std::nullopt;
  return std::pair<tunnel::NatKey, tunnel::UdpSessionPtr>{std::move(c->key), std::move(victim)};
}

// ---- the flow table ---------------------------------------------------------------------------

UdpFlowQueues::Enqueued UdpFlowQueues::enqueue(const UdpFlowKey& key, IpPacket& payload) {
  using Table = decltype(table_);
  const auto start = [] {
    const std::size_t capacity = runtime_tuning_field(&RuntimeTuning::udp_flow_queue_capacity);
    return std::pair<std::size_t, NoFlowExtra>(std::max<std::size_t>(capacity, 1), NoFlowExtra{});
  };
  Table::Enqueued e = table_.enqueue(key, payload, start, [](NoFlowExtra&) {});
  Enqueued out;
  switch (e.outcome) {
    case Table::Outcome::Queued: out.outcome = Outcome::Queued; break;
    case Table::Outcome::Full: out.outcome = Outcome::Full; break;
    case Table::Outcome::TableFull: out.outcome = Outcome::TableFull; break;
    case Table::Outcome::New:
      out.outcome = Outcome::NewFlow;
      out.id = e.generation;
      out.queue = std::move(e.queue);
      break;
  }
  return out;
}

// ---- reply buffers -----------------------------------------------------------------------------

namespace {

struct ReplyBufferPool {
  std::mutex lock;
  std::vector<std::vector<std::uint8_t>> spare;
};

ReplyBufferPool& reply_buffer_pool() {
  static ReplyBufferPool* pool = new ReplyBufferPool();
  return *pool;
}

}  // namespace

std::vector<std::uint8_t> take_reply_buffer() {
  {
    ReplyBufferPool& p = reply_buffer_pool();
    std::lock_guard g(p.lock);
    if (!p.spare.empty()) {
      std::vector<std::uint8_t> b = std::move(p.spare.back());
      p.spare.pop_back();
      return b;
    }
  }
  return std::vector<std::uint8_t>(std::max<std::size_t>(runtime_tuning_field(&RuntimeTuning::udp_reply_packet_max_bytes), 1), 0);
}

void give_back_reply_buffer(std::vector<std::uint8_t> buffer) {
  const std::size_t capacity = runtime_tuning_field(&RuntimeTuning::udp_reply_buffer_pool_capacity);
  ReplyBufferPool& p = reply_buffer_pool();
  std::lock_guard g(p.lock);
  if (p.spare.size() < capacity) p.spare.push_back(std::move(buffer));
}

std::size_t spare_reply_buffers() {
  ReplyBufferPool& p = reply_buffer_pool();
  std::lock_guard g(p.lock);
  return p.spare.size();
}

// ---- metadata --------------------------------------------------------------------------------

Metadata udp_flow_metadata(const UdpFlowKey& key, const EngineAccess& engine) {
  Metadata md;
  md.network = Network::Udp;
  md.type = InboundType::Inner;
  md.source_ip = key.source.ip();
  md.source_port = key.source.port();
  md.destination_ip = key.destination.ip();
  md.destination_port = key.destination.port();
  md.dns_mode = DnsMode::Normal;
  md.dial_ip = engine.destination_override(key.destination.ip());
  return md;
}

// ---- the reply reader ------------------------------------------------------------------------

namespace {

struct ReaderArgs {
  std::chrono::milliseconds idle;
  SocketAddr reply_source;       // the flow's destination
  SocketAddr reply_destination;  // the application
  tunnel::NatKey nat_key;
  tunnel::UdpSessionPtr session;
  Sender<UdpReply> reply_tx;
  std::shared_ptr<netstack::PacketPool> reply_pool;
  std::shared_ptr<tunnel::TunnelInner> tunnel;
  std::shared_ptr<UdpFlowPairs> flow_pairs;
  AsyncSemaphore::Permit permit;
};

bool same_endpoint(const SocketAddr& a, const SocketAddr& b) noexcept {
  return a.ip() == b.ip() && a.port() == b.port();
}

// A reply buffer from the spare ones while a datagram is read; back to
// them when the reader gives it up or ends.
class LentReplyBuffer {
 public:
  LentReplyBuffer() = default;
  LentReplyBuffer(const LentReplyBuffer&) = delete;
  LentReplyBuffer& operator=(const LentReplyBuffer&) = delete;
  ~LentReplyBuffer() { give_back(); }
  std::vector<std::uint8_t>& take() {
    if (!held_) {
      buffer_ = take_reply_buffer();
      held_ = true;
    }
    return buffer_;
  }
  void give_back() {
    if (!held_) return;
    held_ = false;
    give_back_reply_buffer(std::move(buffer_));
    buffer_ = std::vector<std::uint8_t>();
  }

 private:
  std::vector<std::uint8_t> buffer_;
  bool held_ = false;
};

// The session's answers, one datagram at a time, to the runner. While the
// outbound can tell when a datagram is there, the reader holds a buffer
// only from then until the datagram is handed on: an idle session costs no
// buffer.
Task<void> read_replies(ReaderArgs& a, LentReplyBuffer& lent, const bool& over) {
  // Only the direct outbound's answers come from the target itself; a
  // datagram from anywhere else is somebody else's.
  const bool check_source = a.session->target().has_value() && a.session->proxy_name() &&
                            *a.session->proxy_name() == "DIRECT";
  bool told = true;
  while (!over) {
    if (told) {
      lent.give_back();
      auto ready = co_await a.session->conn()->wait_readable();
      if (!ready) co_return;
      told = *ready;
    }
    std::vector<std::uint8_t>& buffer = lent.take();
    auto r = co_await a.session->conn()->read_packet(ByteSpan(buffer.data(), buffer.size()));
    if (!r) co_return;
    if (r->truncated) {
      g_truncated.fetch_add(1, std::memory_order_relaxed);
      log::trace(kTunTarget, "TUN packet stack: UDP answer larger than {} bytes dropped", buffer.size());
      continue;
    }
    if (check_source && !same_endpoint(r->from, *a.session->target())) {
      g_foreign.fetch_add(1, std::memory_order_relaxed);
      log::trace(kTunTarget, "TUN packet stack: UDP datagram from {} dropped; the session's peer is {}",
                 r->from.to_string(), a.session->target()->to_string());
      continue;
    }
    const std::size_t n = std::min(r->len, buffer.size());
    a.session->record_download(n);
    a.session->touch();
    netstack::PacketBuffer pb = a.reply_pool->acquire(n);
    if (n > 0) std::memcpy(pb.data(), buffer.data(), n);
    UdpReply reply{IpPacket(std::move(pb).freeze(n)), a.reply_source, a.reply_destination};
    switch (a.reply_tx.try_send(reply)) {
      case TrySend::Sent:
        break;
      case TrySend::Full:
        warn_capped(UDP_REPLY_QUEUE_LOG_LAST_MS, "TUN packet stack: UDP global reply queue full, dropping packet");
        break;
      case TrySend::Closed:
        co_return;
    }
  }
}

Task<void> udp_reply_reader(ReaderArgs a, std::shared_ptr<tunnel::UdpReaderStop> stop, TaskTracker::Tracked tracked) {
  // Whichever way the reader ends (its flow token included), its buffer
  // and permit go back and its session is ended and forgotten: the
  // dispatcher outlives the TUN, and a session nobody reads any more would
  // keep its socket (on a loop of this run) open until its idle sweep.
  {
    LentReplyBuffer buffer;
    try {
      if (stop->start()) co_await read_replies(a, buffer, stop->over());
    } catch (const std::exception& e) {
      // The stop's cancellation of a wait surfaces as an exception where
      // the wait throws on cancellation.
      log::trace(kTunTarget, "TUN packet stack: UDP reply reader ended with {}", log::escape(e.what()));
    }
  }
  stop->finish();
  a.session->cancel();
  a.tunnel->nat_table()->remove_if_same(a.nat_key, a.session.get());
  a.flow_pairs->erase(a.nat_key);
  a.permit.release();
  tracked.release();
}

}  // namespace

Task<UdpStep> claim_reply_reader(const UdpFlowContext& ctx, const UdpFlowKey& key, tunnel::NatKey nat_key,
                                 tunnel::UdpSessionPtr session) {
  if (!ctx.flow_pairs->insert(nat_key, session)) co_return UdpStep::GoOn;
  const std::shared_ptr<tunnel::TunnelInner> tunnel = ctx.engine->tunnel();
  AsyncSemaphore::Permit permit = ctx.flow_permits->try_acquire();
  if (!permit && tunnel) {
    if (auto victim = ctx.flow_pairs->idlest_except(nat_key)) {
      victim->second->cancel();
      tunnel->nat_table()->remove_if_same(victim->first, victim->second.get());
      victim.reset();
      if (ctx.budget_bound != 0) DescriptorBudget::process().note_eviction(FlowTable::UdpReaders, ctx.budget_bound);
      permit = co_await acquire_freed_slot(*ctx.flow_permits);
    }
  }
  if (!permit || !tunnel) {
    session->cancel();
    if (tunnel) tunnel->nat_table()->remove_if_same(nat_key, session.get());
    ctx.flow_pairs->erase(nat_key);
    warn_capped(UDP_CAP_LOG_LAST_MS, "TUN packet stack: UDP live-session cap reached, dropping new flow");
    co_return UdpStep::Stop;
  }
  ReaderArgs args{ctx.udp_idle,
                  key.destination,
                  key.source,
                  std::move(nat_key),
                  std::move(session),
                  ctx.reply_tx,
                  ctx.reply_pool,
                  tunnel,
                  ctx.flow_pairs,
                  std::move(permit)};
  // The reader watches the flow token itself (one wait fewer per idle
  // session than a raced flow task), through its stop.
  const auto executor = co_await asio::this_coro::executor;
  auto stop = std::make_shared<tunnel::UdpReaderStop>(executor, args.session, ctx.udp_idle, ctx.token);
  tunnel::spawn_udp_reader(executor, stop, udp_reply_reader(std::move(args), stop, ctx.tracker.track()));
  co_return UdpStep::GoOn;
}

// ---- the flow task ------------------------------------------------------------------------------

namespace {

using Dispatched = std::optional<std::pair<tunnel::NatKey, tunnel::UdpSessionPtr>>;

Task<UdpStep> dispatch_udp(const UdpFlowContext& ctx, const UdpFlowKey& key, IpPacket payload) {
  const std::shared_ptr<tunnel::TunnelInner> tunnel = ctx.engine->tunnel();
  if (!tunnel) co_return UdpStep::Stop;
  Metadata metadata = udp_flow_metadata(key, *ctx.engine);
  Dispatched result;
  const auto sniffer = ctx.engine->sniffer();
  listener::QuicSniffOutcome sniffed;
  if (sniffer) sniffed = sniffer->process_quic_bytes(payload.bytes(), metadata);
  switch (sniffed.kind) {
    case listener::QuicSniffOutcome::Kind::Hold:
      co_return UdpStep::GoOn;
    case listener::QuicSniffOutcome::Kind::Release:
      payload.release();
      for (const std::vector<std::uint8_t>& d : sniffed.datagrams) {
        result = co_await tunnel::handle_udp(metadata, key.source, *tunnel, ConstByteSpan(d.data(), d.size()));
        if (!result) break;
      }
      break;
    case listener::QuicSniffOutcome::Kind::Pass:
      result = co_await tunnel::handle_udp(std::move(metadata), key.source, *tunnel, payload.bytes());
      payload.release();
      break;
  }
  if (!result) co_return UdpStep::Stop;
  co_return co_await claim_reply_reader(ctx, key, std::move(result->first), std::move(result->second));
}

Task<void> run_udp_flow(UdpFlowContext ctx, UdpFlowKey key, Receiver<IpPacket> queue,
                        std::shared_ptr<UdpFlowQueues> table, std::uint64_t id) {
  WakeSignal ready;
  for (;;) {
    const auto idle = runtime_tuning_field(&RuntimeTuning::udp_flow_queue_idle);
    const auto deadline = std::chrono::steady_clock::now() + idle;
    std::optional<IpPacket> payload;
    bool ended = false;
    for (;;) {
      const TryRecv r = queue.try_recv(payload);
      if (r == TryRecv::Got) break;
      if (r == TryRecv::Disconnected) {
        ended = true;
        break;
      }
      queue.register_waker(ready.waker());
      const TryRecv again = queue.try_recv(payload);
      if (again == TryRecv::Got) break;
      if (again == TryRecv::Disconnected) {
        ended = true;
        break;
      }
      if (co_await ready.wait_until(deadline) != WakeSignal::Outcome::Woken) {
        // Past the deadline (or cancelled): one last look.
        if (queue.try_recv(payload) != TryRecv::Got) ended = true;
        break;
      }
    }
    if (ended) break;
    if (co_await dispatch_udp(ctx, key, std::move(*payload)) == UdpStep::Stop) break;
  }
  table->remove(key, id);
}

}  // namespace

void enqueue_lwip_udp_ingress(UdpDatagram datagram, const std::shared_ptr<UdpFlowQueues>& queues,
                              const UdpFlowContext& ctx, const asio::any_io_executor& executor) {
  if (tunnel::drop_if_port_zero(datagram.destination.port())) return;
  const UdpFlowKey key{datagram.source, datagram.destination};
  UdpFlowQueues::Enqueued e = queues->enqueue(key, datagram.payload);
  switch (e.outcome) {
    case UdpFlowQueues::Outcome::Queued:
      return;
    case UdpFlowQueues::Outcome::Full:
      warn_capped(UDP_CAP_LOG_LAST_MS, "TUN packet stack: UDP flow queue full, dropping packet");
      return;
    case UdpFlowQueues::Outcome::TableFull:
      warn_capped(UDP_CAP_LOG_LAST_MS, "TUN packet stack: UDP flow table full, dropping new flow");
      return;
    case UdpFlowQueues::Outcome::NewFlow:
      spawn_flow_task(ctx.tracker, ctx.token, executor, run_udp_flow(ctx, key, std::move(*e.queue), queues, e.id));
      return;
  }
}

}  // namespace quarn::tun
