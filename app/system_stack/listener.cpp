#include "app/system_stack/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <bit>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "app/system_stack/redirect.h"
#include "common/asio_glue.h"
#include "common/async_lock.h"
#include "common/descriptor_budget.h"
#include "common/dial.h"
#include "common/event_loops.h"
#include "common/heap_trim.h"
#include "common/idlest.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/metadata.h"
#include "common/sleep.h"
#include "common/strand.h"
#include "listener/sniff_stream.h"
#include "listener/sniffer.h"
#include "quic/plain_udp_socket.h"
#include "transport/socket_conn.h"
#include "tun/dns.h"
#include "tunnel/relay.h"
#include "tunnel/statistics.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp_nat.h"

namespace quarn::system_stack {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

struct Counters {
  std::atomic<std::uint64_t> tcp_accepted{0};
  std::atomic<std::uint64_t> tcp_dns{0};
  std::atomic<std::uint64_t> udp_datagrams{0};
  std::atomic<std::uint64_t> udp_dns{0};
  std::atomic<std::uint64_t> udp_dns_drops{0};
  std::atomic<std::uint64_t> not_from_tun{0};
  std::atomic<std::uint64_t> without_mapping{0};
  std::atomic<std::uint64_t> setup_queue_drops{0};
  std::atomic<std::uint64_t> accept_failures{0};
  std::atomic<std::uint64_t> udp_bound_drops{0};
  std::atomic<std::uint64_t> tcp_evicted{0};
  std::atomic<std::uint64_t> udp_evicted{0};
  std::atomic<std::uint64_t> udp_heap_trims{0};
};
Counters g_counters;

// A warning one datagram can trigger: one a second at most, with the number
// of failures it stands for. (Accept failures are logged at powers of two.)
LogLimit g_receive_failed_log;

void bump(std::atomic<std::uint64_t>& c) noexcept { c.fetch_add(1, std::memory_order_relaxed); }

Metadata flow_metadata(Network network, const OriginalPair& pair, const RunConfig& config) {
  Metadata md;
  md.network = network;
  md.type = InboundType::Tunnel;
  md.inbound_name = ShortStr("tun");
  md.inbound_port = network == Network::Tcp ? pair.destination.port() : 0;
  md.source_ip = pair.source.ip();
  md.source_port = pair.source.port();
  md.destination_ip = pair.destination.ip();
  md.destination_port = pair.destination.port();
  md.dns_mode = DnsMode::Normal;
  if (config.destination_overrides) {
    const auto it = config.destination_overrides->find(pair.destination.ip());
    if (it != config.destination_overrides->end()) md.dial_ip = it->second;
  }
  return md;
}

// The peer of a redirected flow is the family's peer address; anything else
// reached the redirect socket some other way.
bool from_tun(const SystemNat& nat, const SocketAddr& peer) {
  const auto& redirect = nat.redirect(peer.is_v6() ? NatFamily::V6 : NatFamily::V4);
  return redirect && redirect->peer_address == peer.ip();
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

Task<void> pause_for(std::chrono::milliseconds d, const CancelToken& cancel) {
  co_await (sleep_for(d) || cancel.cancelled());
}

// ---- TCP ----------------------------------------------------------------------------------

// One connection, registered in the table from its accept to its end; a
// later connection at the table's bound may end it through its token.
Task<void> connection_task(std::unique_ptr<transport::SocketConn> stream, OriginalPair pair, RunConfig config,
                           std::uint64_t id, CancelToken token) {
  const std::shared_ptr<ConnectionTable> table = config.connections;
  struct Leave {
    const std::shared_ptr<ConnectionTable>& table;
    std::uint64_t id;
    ~Leave() { table->remove(id); }
  } leave{table, id};
  auto tracked = [table, id](const Uuid& statistics_id) { table->tracked(id, statistics_id); };
  auto handled = handle(std::move(stream), pair.source, pair.destination, std::move(config), std::move(tracked));
  auto raced = co_await (std::move(handled) || token.cancelled());
  if (raced.index() != 0) co_return;
  const auto& r = std::get<0>(raced);
  if (!r) log::emit(log::Level::Debug, kListenerTarget, "system-stack connection failed", {log::field("error", r.error())});
}

tunnel::RelayPolicy system_relay_policy() {
  tunnel::RelayPolicy p;
  auto order = tunnel::darwin_system_relay_order();
  if (!order) {
    // The host sets the order at every kernel-stack start; without one the
    // connection still relays, in the standard order.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      log::emit(log::Level::Error, kListenerTarget, "Linux system relay order must be initialized at desktop TUN startup");
    }
    order = tunnel::DarwinSystemRelayOrder::Current;
  }
  switch (*order) {
    case tunnel::DarwinSystemRelayOrder::Current: return tunnel::configured_relay_policy();
    case tunnel::DarwinSystemRelayOrder::UploadFirst: p.schedule = tunnel::UnboundedDarwinRelaySchedule{false, false}; break;
    case tunnel::DarwinSystemRelayOrder::Alternate: p.schedule = tunnel::UnboundedDarwinRelaySchedule{true, true}; break;
  }
  return p;
}

// ---- UDP ----------------------------------------------------------------------------------

struct PairHash {
  std::size_t operator()(const OriginalPair& p) const noexcept {
    return hash_socket_pair(p.source, p.destination);
  }
};

struct QueuedDatagram {
  Metadata metadata;
  std::vector<std::uint8_t> bytes;
};

// A new flow whose first datagram is with the dispatcher: later datagrams
// wait here, in order.
struct FlowSetup {
  std::deque<QueuedDatagram> queue;
};

// What the receive loop, the set-up tasks, the reply readers and the DNS
// tasks of one redirect socket share. They all run on the relay's executor
// (one strand), so nothing here needs a lock.
struct UdpRelay {
  UdpRelay(quic::UdpSocketPtr s, std::shared_ptr<SystemNat> n, RunConfig c, asio::any_io_executor e)
      : socket(std::move(s)), nat(std::move(n)), config(std::move(c)), executor(std::move(e)) {}
  // Received from in batches; the replies are sent on it too.
  quic::UdpSocketPtr socket;
  std::shared_ptr<SystemNat> nat;
  RunConfig config;
  asio::any_io_executor executor;
  // One reply reader per flow, with its session; together with the flows
  // being set up no more than the budget's share of UDP reply readers.
  std::unordered_map<OriginalPair, std::weak_ptr<tunnel::UdpSession>, PairHash> readers;
  std::unordered_map<OriginalPair, std::shared_ptr<FlowSetup>, PairHash> pending;
  IdlestCandidates<OriginalPair, const tunnel::UdpSession*> idlest;
  // Reply buffers, lent to a reader while it reads and sends one datagram.
  std::vector<std::vector<std::uint8_t>> spare;
  // When the readers' memory goes back to the system, by their count.
  HeapTrimRule trim;

  static constexpr std::size_t kSpareBuffers = 4;
  static constexpr std::size_t kReplyBuffer = 65536;

  std::vector<std::uint8_t> take_buffer() {
    if (spare.empty()) return std::vector<std::uint8_t>(kReplyBuffer);
    std::vector<std::uint8_t> b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  void give_back(std::vector<std::uint8_t>& b) {
    if (b.empty()) return;
    if (spare.size() < kSpareBuffers) spare.push_back(std::move(b));
    b = std::vector<std::uint8_t>();
  }

  std::uint64_t bound() const { return DescriptorBudget::process().bound(FlowTable::UdpReaders).value; }
  // Room for one more flow: at the bound, the session of the reader idle
  // longest is ended (its reader then leaves). False when only flows being
  // set up hold the room.
  bool make_room(const OriginalPair& self);
};

bool UdpRelay::make_room(const OriginalPair& self) {
  using Candidate = IdlestCandidates<OriginalPair, const tunnel::UdpSession*>::Candidate;
  const std::uint64_t limit = bound();
  if (readers.size() + pending.size() < limit) return true;
  tunnel::UdpSessionPtr victim;
  const auto still_idle = [&](const Candidate& c) {
    if (c.key == self) return false;
    const auto it = readers.find(c.key);
    if (it == readers.end()) return false;
    tunnel::UdpSessionPtr s = it->second.lock();
    if (!s || s.get() != c.id || s->is_cancelled() ||
        s->last_activity_ms.load(std::memory_order_relaxed) > c.activity) {
      return false;
    }
    victim = std::move(s);
    return true;
  };
  const auto scan = [&](const auto& offer) {
    for (const auto& [pair, weak] : readers) {
      if (pair == self) continue;
      if (auto s = weak.lock(); s && !s->is_cancelled()) offer(pair, s.get(), s->last_activity_ms.load(std::memory_order_relaxed));
    }
  };
  const std::optional<Candidate> c = idlest.next(still_idle, scan);
  if (!c) return false;
  // Its reader ends at once and takes its pair out; the room is counted
  // free from now.
  victim->cancel();
  readers.erase(c->key);
  g_counters.udp_evicted.fetch_add(1, std::memory_order_relaxed);
  DescriptorBudget::process().note_eviction(FlowTable::UdpReaders, limit);
  return true;
}

// Sends one datagram from the redirect socket: at once when the socket
// takes it, else once it has room.
Task<IoResult<void>> send_datagram(UdpRelay& relay, ConstByteSpan bytes, const SocketAddr& to) {
  const quic::Transmit t{to, bytes, 0};
  for (;;) {
    auto sent = relay.socket->try_send(t);
    if (sent || sent.error().kind() != IoErrorKind::WouldBlock) co_return sent;
    auto room = co_await relay.socket->writable();
    if (!room) co_return room;
  }
}

// The replies of one flow, until one cannot be read or sent. While the
// outbound can tell when a datagram is there, a buffer is held only from
// then until the datagram is sent on.
Task<void> copy_replies(UdpRelay& relay, const SocketAddr& peer, const OriginalPair& pair, tunnel::UdpSession& session,
                        const bool& over) {
  std::vector<std::uint8_t> buffer;
  struct Returned {
    UdpRelay& relay;
    std::vector<std::uint8_t>& buffer;
    ~Returned() { relay.give_back(buffer); }
  } returned{relay, buffer};
  bool told = true;
  while (!over) {
    if (told) {
      relay.give_back(buffer);
      auto ready = co_await session.conn()->wait_readable();
      if (!ready) co_return;
      told = *ready;
    }
    if (buffer.empty()) buffer = relay.take_buffer();
    auto got = co_await session.conn()->read_packet(ByteSpan(buffer));
    if (!got) co_return;
    const std::size_t n = std::min(got->len, buffer.size());
    // A full NAT table may have given the flow's redirect port to another
    // flow: this flow's answers must not reach that one's application.
    if (relay.nat->lookup(peer, NatProtocol::Udp) != std::optional<OriginalPair>(pair)) co_return;
    session.record_download(n);
    session.touch();
    if (!co_await send_datagram(relay, ConstByteSpan(buffer.data(), n), peer)) co_return;
  }
}

// Copies the outbound's replies of one flow back to the flow's redirect
// peer (the NAT's reply path makes them come from the original
// destination, whatever address the outbound saw them from), until the
// session ends (its stop cancels the pending wait).
Task<void> reply_reader(std::shared_ptr<UdpRelay> relay, SocketAddr peer, tunnel::NatKey key, OriginalPair pair,
                        tunnel::UdpSessionPtr session, std::shared_ptr<tunnel::UdpReaderStop> stop) {
  try {
    if (stop->start()) co_await copy_replies(*relay, peer, pair, *session, stop->over());
  } catch (const std::exception& e) {
    // A cancelled wait may end so.
    log::emit(log::Level::Trace, kListenerTarget, "system-stack UDP reply reader ended",
              {log::field("error", std::string_view(e.what()))});
  }
  stop->finish();
  session->cancel();
  relay->config.tunnel->nat_table()->remove_if_same(key, session.get());
  // Only its own entry: an eviction took it out already, and a newer
  // reader of the pair may hold it now.
  if (const auto it = relay->readers.find(pair); it != relay->readers.end() && it->second.lock() == session) {
    relay->readers.erase(it);
  }
  // The sessions' memory goes with their readers: after a mass expiry it
  // goes back to the system.
  const std::size_t left = relay->readers.size();
  if (relay->trim.observe(left, left)) {
    bump(g_counters.udp_heap_trims);
    trim_heap_soon();
  }
}

void ensure_reader(const std::shared_ptr<UdpRelay>& relay, const SocketAddr& peer, const OriginalPair& pair,
                   std::pair<tunnel::NatKey, tunnel::UdpSessionPtr> routed) {
  if (relay->readers.contains(pair)) return;
  // A flow being set up holds its room already.
  if (!relay->pending.contains(pair) && !relay->make_room(pair)) {
    bump(g_counters.udp_bound_drops);
    routed.second->cancel();
    relay->config.tunnel->nat_table()->remove_if_same(routed.first, routed.second.get());
    return;
  }
  relay->readers.emplace(pair, routed.second);
  relay->trim.observe(relay->readers.size(), relay->readers.size());
  // No idle time of its own: the dispatcher's sweep ends idle sessions.
  auto stop = std::make_shared<tunnel::UdpReaderStop>(relay->executor, routed.second, std::nullopt);
  tunnel::spawn_udp_reader(relay->executor, stop,
                           reply_reader(relay, peer, std::move(routed.first), pair, std::move(routed.second), stop));
}

// The live session of an established flow (not being set up, not
// rejected), or nothing.
tunnel::UdpSessionPtr established_session(UdpRelay& relay, const OriginalPair& pair) {
  if (relay.pending.contains(pair)) return nullptr;
  tunnel::UdpSessionPtr s = relay.config.tunnel->nat_table()->get(tunnel::NatKey{pair.source, pair.destination, {}});
  if (!s || s->is_cancelled() || s->rejected()) return nullptr;
  return s;
}

// A datagram, or a run of datagrams of `stride` bytes coalesced by the
// kernel, of the flow with the live session `s` straight to its outbound,
// where the outbound has a send that does not wait (DIRECT: one
// UDP_SEGMENT send for the run). False when they are to go through the
// dispatcher one by one instead: an outbound without such a send, a full
// socket (a failure of another kind ends the session there, whose write
// fails alike).
bool send_without_waiting(const std::shared_ptr<UdpRelay>& relay, const SocketAddr& peer, const OriginalPair& pair,
                          tunnel::UdpSessionPtr s, ConstByteSpan run, std::size_t stride) {
  const SocketAddr target = s->target().value_or(pair.destination);
  const std::optional<QResult<void>> sent = s->conn()->try_write_packets(run, stride, target);
  if (!sent || !*sent) return false;
  s->record_upload(run.size());
  s->touch();
  ensure_reader(relay, peer, pair, {tunnel::NatKey{pair.source, pair.destination, {}}, std::move(s)});
  return true;
}

// A new flow's datagrams, first to last, through the dispatcher; its other
// flows keep flowing meanwhile.
Task<void> flow_setup(std::shared_ptr<UdpRelay> relay, SocketAddr peer, OriginalPair pair,
                      std::shared_ptr<FlowSetup> setup) {
  for (;;) {
    QueuedDatagram d = std::move(setup->queue.front());
    setup->queue.pop_front();
    auto routing = tunnel::handle_udp(std::move(d.metadata), pair.source, *relay->config.tunnel, ConstByteSpan(d.bytes));
    auto routed = co_await std::move(routing);
    if (routed) {
      // What queued behind it meanwhile goes on at once where the outbound
      // takes it without waiting: a sender faster than one datagram per
      // turn would otherwise keep the flow in its set-up, and the rest of
      // its datagrams in this queue or dropped.
      tunnel::UdpSessionPtr s = routed->second;
      ensure_reader(relay, peer, pair, std::move(*routed));
      while (!setup->queue.empty() && !s->is_cancelled() &&
             send_without_waiting(relay, peer, pair, s, ConstByteSpan(setup->queue.front().bytes), 0)) {
        setup->queue.pop_front();
      }
    }
    if (setup->queue.empty()) break;
  }
  relay->pending.erase(pair);
}

// One datagram of a flow to the dispatcher: through the flow's session at
// once, queued behind a set-up in progress, or as a new flow whose set-up
// runs in a task of its own.
Task<void> relay_datagram(const std::shared_ptr<UdpRelay>& relay, const SocketAddr& peer, const OriginalPair& pair,
                          Metadata metadata, ConstByteSpan payload) {
  if (const auto it = relay->pending.find(pair); it != relay->pending.end()) {
    if (it->second->queue.size() >= kFlowSetupQueue) {
      bump(g_counters.setup_queue_drops);
      log::emit(log::Level::Debug, kListenerTarget, "system-stack datagram dropped while its flow is set up",
                {log::field("source", pair.source.to_string()), log::field("destination", pair.destination.to_string())});
      co_return;
    }
    it->second->queue.push_back(QueuedDatagram{std::move(metadata), std::vector<std::uint8_t>(payload.begin(), payload.end())});
    co_return;
  }
  tunnel::TunnelInner& tunnel = *relay->config.tunnel;
  const tunnel::NatKey key{pair.source, pair.destination, {}};
  if (const auto live = tunnel.nat_table()->get(key); live && !live->is_cancelled()) {
    auto routing = tunnel::handle_udp(std::move(metadata), pair.source, tunnel, payload);
    auto routed = co_await std::move(routing);
    if (routed) ensure_reader(relay, peer, pair, std::move(*routed));
    co_return;
  }
  if (tunnel::drop_if_port_zero(pair.destination.port())) co_return;
  // A new flow: room for it first (its set-up counts against the bound).
  if (!relay->make_room(pair)) {
    bump(g_counters.udp_bound_drops);
    co_return;
  }
  auto setup = std::make_shared<FlowSetup>();
  setup->queue.push_back(QueuedDatagram{std::move(metadata), std::vector<std::uint8_t>(payload.begin(), payload.end())});
  relay->pending.emplace(pair, setup);
  asio::co_spawn(relay->executor, flow_setup(relay, peer, pair, std::move(setup)), asio::detached);
}

Task<void> serve_hijacked_dns(std::shared_ptr<UdpRelay> relay, SocketAddr peer, tun::PendingUdpDnsQuery query) {
  // The permit goes back when the query ends, answered or not.
  auto answer = co_await std::move(query).run();
  if (!answer) co_return;
  if (auto sent = co_await send_datagram(*relay, ConstByteSpan(answer->data(), answer->size()), peer); !sent) {
    log::emit(log::Level::Debug, kListenerTarget, "system-stack UDP DNS response failed",
              {log::field("error", sent.error().to_string())});
  }
}

void hijack_udp_dns(const std::shared_ptr<UdpRelay>& relay, const SocketAddr& peer, const OriginalPair& pair,
                    ConstByteSpan query) {
  std::optional<tun::PendingUdpDnsQuery> pending =
      tun::try_serve_kernel_stack_udp_dns(relay->config.resolver, relay->config.dns_permits, query);
  if (!pending) {
    // No free permit (counted in the ledger, warned, capped): no answer,
    // the application's resolver asks again.
    bump(g_counters.udp_dns_drops);
    return;
  }
  bump(g_counters.udp_dns);
  log::emit(log::Level::Debug, kListenerTarget, "system-stack UDP DNS hijacked",
            {log::field("source", pair.source.to_string()), log::field("destination", pair.destination.to_string())});
  asio::co_spawn(relay->executor, serve_hijacked_dns(relay, peer, std::move(*pending)), asio::detached);
}

// Datagrams of one flow (a run of `stride` bytes each, the last one
// possibly shorter) on to the outbound: at once where the flow is
// established and its outbound takes them without waiting, else one by one
// through relay_datagram.
Task<void> pass_on(const std::shared_ptr<UdpRelay>& relay, const SocketAddr& peer, const OriginalPair& pair,
                   ConstByteSpan run, std::size_t stride) {
  if (tunnel::UdpSessionPtr s = established_session(*relay, pair)) {
    if (send_without_waiting(relay, peer, pair, std::move(s), run, stride)) co_return;
  }
  for (std::size_t off = 0; off == 0 || off < run.size(); off += stride) {
    auto relayed = relay_datagram(relay, peer, pair, flow_metadata(Network::Udp, pair, relay->config),
                                  run.subspan(off, std::min(stride, run.size() - off)));
    co_await std::move(relayed);
    if (run.empty()) break;
  }
}

// What one receive slot holds: a datagram, or a run of datagrams of
// meta.stride bytes (the last one possibly shorter) the kernel coalesced,
// all from one peer and so of one flow. The number of datagrams.
Task<std::size_t> take_run(const std::shared_ptr<UdpRelay>& relay, ConstByteSpan run, const quic::RecvMeta& meta) {
  const std::size_t stride = meta.stride == 0 || meta.stride > run.size() ? run.size() : meta.stride;
  const std::size_t count = run.empty() ? 1 : (run.size() + stride - 1) / stride;
  const SocketAddr& peer = meta.source;
  g_counters.udp_datagrams.fetch_add(count, std::memory_order_relaxed);
  if (!from_tun(*relay->nat, peer)) {
    g_counters.not_from_tun.fetch_add(count, std::memory_order_relaxed);
    log::emit(log::Level::Debug, kListenerTarget, "system-stack datagram not from the TUN peer; dropping",
              {log::field("from", peer.to_string())});
    co_return count;
  }
  const auto pair = relay->nat->lookup(peer, NatProtocol::Udp);
  if (!pair) {
    g_counters.without_mapping.fetch_add(count, std::memory_order_relaxed);
    log::emit(log::Level::Debug, kListenerTarget, "system-stack datagram without a NAT mapping; dropping",
              {log::field("from", peer.to_string())});
    co_return count;
  }
  if (pair->destination.port() == 53) {
    for (std::size_t off = 0; off == 0 || off < run.size(); off += stride) {
      hijack_udp_dns(relay, peer, *pair, run.subspan(off, std::min(stride, run.size() - off)));
      if (run.empty()) break;
    }
    co_return count;
  }
  const listener::SnifferRuntime* sniffer = relay->config.sniffer.get();
  if (sniffer == nullptr) {
    auto passed = pass_on(relay, peer, *pair, run, stride);
    co_await std::move(passed);
    co_return count;
  }
  // Each datagram past the sniffer; those it lets pass on an established
  // flow go on together, the others (a new flow's, with what the sniffer
  // found) one by one, all in their order.
  std::optional<std::size_t> together;
  for (std::size_t off = 0; off == 0 || off < run.size(); off += stride) {
    const ConstByteSpan payload = run.subspan(off, std::min(stride, run.size() - off));
    Metadata md = flow_metadata(Network::Udp, *pair, relay->config);
    auto sniffed = sniffer->process_quic_bytes(payload, md);
    const bool pass = sniffed.kind == listener::QuicSniffOutcome::Kind::Pass;
    if (pass && established_session(*relay, *pair)) {
      if (!together) together = off;
    } else {
      if (together) {
        auto passed = pass_on(relay, peer, *pair, run.subspan(*together, off - *together), stride);
        co_await std::move(passed);
        together.reset();
      }
      // Held datagrams are kept by the sniffer until it releases them.
      for (const auto& held : sniffed.datagrams) {
        auto relayed = relay_datagram(relay, peer, *pair, md, ConstByteSpan(held));
        co_await std::move(relayed);
      }
      if (pass) {
        auto relayed = relay_datagram(relay, peer, *pair, std::move(md), payload);
        co_await std::move(relayed);
      }
    }
    if (run.empty()) break;
  }
  if (together) {
    auto passed = pass_on(relay, peer, *pair, run.subspan(*together), stride);
    co_await std::move(passed);
  }
  co_return count;
}

}  // namespace

ListenerCounters listener_counters() noexcept {
  ListenerCounters c;
  c.tcp_accepted = g_counters.tcp_accepted.load(std::memory_order_relaxed);
  c.tcp_dns = g_counters.tcp_dns.load(std::memory_order_relaxed);
  c.udp_datagrams = g_counters.udp_datagrams.load(std::memory_order_relaxed);
  c.udp_dns = g_counters.udp_dns.load(std::memory_order_relaxed);
  c.udp_dns_drops = g_counters.udp_dns_drops.load(std::memory_order_relaxed);
  c.not_from_tun = g_counters.not_from_tun.load(std::memory_order_relaxed);
  c.without_mapping = g_counters.without_mapping.load(std::memory_order_relaxed);
  c.setup_queue_drops = g_counters.setup_queue_drops.load(std::memory_order_relaxed);
  c.accept_failures = g_counters.accept_failures.load(std::memory_order_relaxed);
  c.udp_bound_drops = g_counters.udp_bound_drops.load(std::memory_order_relaxed);
  c.tcp_evicted = g_counters.tcp_evicted.load(std::memory_order_relaxed);
  c.udp_evicted = g_counters.udp_evicted.load(std::memory_order_relaxed);
  c.udp_heap_trims = g_counters.udp_heap_trims.load(std::memory_order_relaxed);
  return c;
}

// ---- the connection table ------------------------------------------------------------------

struct ConnectionTable::State {
  struct Entry {
    CancelToken token;
    std::optional<Uuid> statistics_id;
    // The byte count last seen and since when it has stood still.
    std::uint64_t moved = 0;
    std::uint64_t still_since_ms = 0;
  };
  std::weak_ptr<tunnel::Statistics> statistics;
  std::uint64_t fixed_bound = 0;
  mutable std::mutex lock;
  std::unordered_map<std::uint64_t, Entry> entries;
  std::uint64_t next_id = 0;
  // When the connections' memory goes back to the system, by their count.
  HeapTrimRule trim;
  std::uint64_t trims = 0;
  IdlestCandidates<std::uint64_t, std::uint64_t> candidates;

  // The entry's idle-since time, after a look at its byte counts.
  std::uint64_t idle_since(Entry& e, const std::shared_ptr<tunnel::Statistics>& stats, std::uint64_t now_ms) {
    if (e.statistics_id && stats) {
      std::uint64_t moved = e.moved;
      stats->with_connection(*e.statistics_id, [&](const tunnel::ConnectionInfo& info) {
        moved = info.state->upload.load(std::memory_order_relaxed) + info.state->download.load(std::memory_order_relaxed);
      });
      if (moved != e.moved) {
        e.moved = moved;
        e.still_since_ms = now_ms;
      }
    }
    return e.still_since_ms;
  }
};

ConnectionTable::ConnectionTable(std::shared_ptr<tunnel::Statistics> statistics, std::uint64_t bound)
    : state_(std::make_unique<State>()) {
  state_->statistics = std::move(statistics);
  state_->fixed_bound = bound;
}

ConnectionTable::~ConnectionTable() = default;

std::uint64_t ConnectionTable::bound() const noexcept {
  return state_->fixed_bound != 0 ? state_->fixed_bound
                                  : DescriptorBudget::process().bound(FlowTable::SystemTcp).value;
}

ConnectionTable::Added ConnectionTable::add(CancelToken token, std::uint64_t now_ms) {
  using Candidate = IdlestCandidates<std::uint64_t, std::uint64_t>::Candidate;
  State& st = *state_;
  const std::uint64_t limit = bound();
  const std::shared_ptr<tunnel::Statistics> stats = st.statistics.lock();
  Added out;
  std::lock_guard g(st.lock);
  if (st.entries.size() >= limit) {
    const auto still_idle = [&](const Candidate& c) {
      const auto it = st.entries.find(c.key);
      return it != st.entries.end() && st.idle_since(it->second, stats, now_ms) <= c.activity;
    };
    const auto scan = [&](const auto& offer) {
      for (auto& [id, e] : st.entries) offer(id, id, st.idle_since(e, stats, now_ms));
    };
    if (const std::optional<Candidate> c = st.candidates.next(still_idle, scan)) {
      const auto it = st.entries.find(c->key);
      out.evicted = std::move(it->second.token);
      st.entries.erase(it);
    }
  }
  out.id = ++st.next_id;
  st.entries.emplace(out.id, State::Entry{std::move(token), std::nullopt, 0, now_ms});
  st.trim.observe(st.entries.size(), st.entries.size());
  return out;
}

void ConnectionTable::tracked(std::uint64_t id, const Uuid& statistics_id) {
  std::lock_guard g(state_->lock);
  const auto it = state_->entries.find(id);
  if (it != state_->entries.end()) it->second.statistics_id = statistics_id;
}

void ConnectionTable::remove(std::uint64_t id) {
  std::optional<State::Entry> gone;
  bool trim = false;
  {
    std::lock_guard g(state_->lock);
    const auto it = state_->entries.find(id);
    if (it == state_->entries.end()) return;
    gone.emplace(std::move(it->second));
    state_->entries.erase(it);
    trim = state_->trim.observe(state_->entries.size(), state_->entries.size());
    if (trim) ++state_->trims;
  }
  // After many connections have gone their memory goes back to the system.
  if (trim) trim_heap_soon();
}

std::uint64_t ConnectionTable::trims() const {
  std::lock_guard g(state_->lock);
  return state_->trims;
}

std::size_t ConnectionTable::size() const {
  std::lock_guard g(state_->lock);
  return state_->entries.size();
}

Task<void> run(UniqueFd listener, std::shared_ptr<SystemNat> nat, RunConfig config, CancelToken cancel) {
  const auto ex = co_await asio::this_coro::executor;
  const auto local = local_address(listener.get());
  if (!local) {
    log::emit(log::Level::Error, kListenerTarget, "system-stack redirect listener is not usable",
              {log::field("error", local.error().to_string())});
    co_return;
  }
  tcp::acceptor acceptor(ex);
  boost::system::error_code assigned;
  acceptor.assign(local->is_v6() ? tcp::v6() : tcp::v4(), listener.get(), assigned);
  if (assigned) {
    log::emit(log::Level::Error, kListenerTarget, "system-stack redirect listener is not usable",
              {log::field("error", io_error_from(assigned).to_string())});
    co_return;
  }
  (void)listener.release();
  if (!config.connections) config.connections = std::make_shared<ConnectionTable>(config.tunnel->statistics());
  LoopSpread spread(ex);
  // Every failure is counted; the 1st, 2nd, 4th, 8th ... are logged.
  std::uint64_t accept_failures = 0;
  // A burst of new connections fills the accept queue at once: they are
  // taken from it one after the other without a wait in between, and the
  // loop waits (raced against the token) only once it is empty.
  // (Every kAcceptBatch accepts the loop lets the other tasks of its
  // event loop run.)
  constexpr unsigned kAcceptBatch = 64;
  boost::system::error_code nb;
  acceptor.non_blocking(true, nb);
  unsigned taken = 0;
  while (!cancel.is_cancelled()) {
    const auto loop = spread.next();
    boost::system::error_code ec;
    tcp::socket socket = acceptor.accept(loop, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      taken = 0;
      auto r = co_await (acceptor.async_wait(tcp::acceptor::wait_read, kAwait) || cancel.cancelled());
      if (r.index() == 1) break;
      continue;
    }
    if (++taken == kAcceptBatch) {
      taken = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
    if (ec) {
      bump(g_counters.accept_failures);
      if (std::has_single_bit(++accept_failures)) {
        log::emit(log::Level::Warn, kListenerTarget, "system-stack accept failed",
                  {log::field("error", io_error_from(ec).to_string()), log::field("failures", accept_failures)});
      }
      // Out of descriptors the backlog stays full: give the connections
      // that hold them a moment to end instead of spinning.
      if (out_of_descriptors(ec)) co_await pause_for(kAcceptDescriptorPause, cancel);
      continue;
    }
    boost::system::error_code peer_ec;
    const auto endpoint = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // already gone
    const SocketAddr peer = from_endpoint(endpoint);
    bump(g_counters.tcp_accepted);
    if (!from_tun(*nat, peer)) {
      bump(g_counters.not_from_tun);
      log::emit(log::Level::Debug, kListenerTarget, "system-stack connection not from the TUN peer; dropping",
                {log::field("peer", peer.to_string())});
      continue;
    }
    const auto pair = nat->lookup(peer, NatProtocol::Tcp);
    if (!pair) {
      bump(g_counters.without_mapping);
      log::emit(log::Level::Debug, kListenerTarget, "system-stack connection without a NAT mapping; dropping",
                {log::field("peer", peer.to_string())});
      continue;
    }
    if (pair->destination.port() == 53) {
      bump(g_counters.tcp_dns);
      log::emit(log::Level::Debug, kListenerTarget, "system-stack TCP DNS hijacked",
                {log::field("source", pair->source.to_string()),
                 log::field("destination", pair->destination.to_string())});
      boost::system::error_code released;
      const int fd = socket.release(released);
      if (released) continue;
      asio::co_spawn(connection_strand(loop), tun::serve_kernel_stack_tcp_dns(fd, config.resolver, config.dns_permits),
                     asio::detached);
      continue;
    }
    CancelToken token;
    ConnectionTable::Added added = config.connections->add(token, tunnel::monotonic_ms());
    if (added.evicted) {
      added.evicted->cancel();
      g_counters.tcp_evicted.fetch_add(1, std::memory_order_relaxed);
      DescriptorBudget::process().note_eviction(FlowTable::SystemTcp, config.connections->bound());
    }
    auto stream = std::make_unique<transport::SocketConn>(std::move(socket));
    asio::co_spawn(connection_strand(loop), connection_task(std::move(stream), *pair, config, added.id, std::move(token)),
                   asio::detached);
  }
}

Task<Result<void, std::string>> handle(std::unique_ptr<transport::SocketConn> stream, SocketAddr source,
                                       SocketAddr destination, RunConfig config,
                                       std::function<void(const Uuid&)> tracked) {
  boost::system::error_code ignored;
  stream->socket().set_option(tcp::no_delay(true), ignored);
  const OriginalPair pair{source, destination};
  Metadata md = flow_metadata(Network::Tcp, pair, config);
  if (config.sniffer) {
    co_await listener::sniff_stream(*config.sniffer, stream->socket(), md);
    md.host = md.sniff_host;
  }
  auto dialed = co_await tunnel::dispatch_tcp(*config.tunnel, md);
  if (!dialed) {
    switch (dialed.error().kind) {
      case tunnel::TcpDispatchFailure::Kind::Refused:
        co_return unexpected(fmt::format("fake-ip mapping for {} is gone; refusing connection", destination.to_string()));
      case tunnel::TcpDispatchFailure::Kind::NoRule:
        co_return unexpected(fmt::format("no matching rule for {}", destination.to_string()));
      case tunnel::TcpDispatchFailure::Kind::DialFailed:
        co_return Result<void, std::string>{};  // logged by the dispatcher; the guard closed the entry
    }
  }
  tunnel::ConnectionGuard& guard = dialed->guard;
  if (tracked) tracked(guard.id());
  tunnel::RelayBuffers buffers = dialed->outbound->supports_engine_splice() && config.direct_relay_buffers
                                     ? tunnel::RelayBuffers::acquire_system_direct()
                                     : tunnel::RelayBuffers::acquire();
  auto halves = buffers.split();
  {
    tunnel::TrafficCountingIo client(*stream, guard, true);
    tunnel::TrafficCountingIo outbound(*dialed->outbound, guard, false);
    const tunnel::RelayPolicy policy = system_relay_policy();
    auto relay = tunnel::copy_bidirectional_buf_with_fairness(client, outbound, halves->first, halves->second,
                                                             policy.schedule, policy.budget, true);
    auto outcome = co_await (std::move(relay) || guard.cancel().cancelled());
    if (outcome.index() == 0) {
      const auto& r = std::get<0>(outcome);
      if (!r) log::emit(log::Level::Debug, kListenerTarget, "system-stack relay error", {log::field("error", r.error().to_string())});
    } else {
      log::emit(log::Level::Debug, kListenerTarget, "system-stack connection closed by the controller",
                {log::field("destination", destination.to_string())});
    }
  }
  dialed->outbound.reset();
  stream.reset();
  co_return Result<void, std::string>{};
}

}  // namespace quarn::system_stack

namespace quarn::system_stack {

Task<void> run_udp(UniqueFd socket, std::shared_ptr<SystemNat> nat, RunConfig config, CancelToken cancel,
                   std::uint16_t mtu) {
  const auto ex = co_await asio::this_coro::executor;
  const auto local = local_address(socket.get());
  if (!local) {
    log::emit(log::Level::Error, kListenerTarget, "system-stack UDP redirect socket is not usable",
              {log::field("error", local.error().to_string())});
    co_return;
  }
  if (auto sized = set_socket_buffer(socket.get(), SO_RCVBUF, kUdpRedirectReceiveBuffer); !sized) {
    log::emit(log::Level::Debug, kListenerTarget, "system-stack UDP receive buffer not enlarged",
              {log::field("error", sized.error().to_string())});
  }
  auto adopted = adopt_nonblocking<udp::socket>(ex, local->is_v6() ? udp::v6() : udp::v4(), socket.get());
  if (!adopted) {
    log::emit(log::Level::Error, kListenerTarget, "system-stack UDP redirect socket is not usable",
              {log::field("error", adopted.error().to_string())});
    co_return;
  }
  (void)socket.release();
  // The loop and the replies try at once and wait only on would-block. The
  // kernel hands over what the applications sent in batches, the datagrams
  // of one flow coalesced where it can; replies larger than the TUN's MTU
  // are fragmented as before.
  auto plain = quic::make_plain_udp_socket(std::move(*adopted), {.gro = true, .probe_mtu = false});
  if (!plain) {
    log::emit(log::Level::Error, kListenerTarget, "system-stack UDP redirect socket is not usable",
              {log::field("error", plain.error().to_string())});
    co_return;
  }
  auto relay = std::make_shared<UdpRelay>(std::move(*plain), std::move(nat), std::move(config), ex);
  // A slot takes one datagram of the TUN's MTU, or one coalesced run.
  const std::size_t slot = relay->socket->max_receive_segments() > 1 ? std::size_t{65536}
                                                                     : std::max<std::size_t>(mtu, 2048);
  const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kUdpReceiveBatch * slot);
  std::array<ByteSpan, kUdpReceiveBatch> buffers;
  for (std::size_t i = 0; i < kUdpReceiveBatch; ++i) buffers[i] = ByteSpan(storage.get() + i * slot, slot);
  std::array<quic::RecvMeta, kUdpReceiveBatch> meta;
  std::size_t turn_datagrams = 0;
  std::size_t turn_bytes = 0;
  while (!cancel.is_cancelled()) {
    auto received = co_await (relay->socket->recv(buffers, meta) || cancel.cancelled());
    if (received.index() == 1) break;
    const auto& got = std::get<0>(received);
    if (!got) {
      if (const auto n = g_receive_failed_log.occurred()) {
        log::emit(log::Level::Warn, kListenerTarget, "system-stack UDP receive failed",
                  {log::field("error", got.error().to_string()), log::field("failures", *n)});
      }
      continue;
    }
    for (std::size_t i = 0; i < *got; ++i) {
      const ConstByteSpan run(buffers[i].data(), std::min(meta[i].len, slot));
      auto taken = take_run(relay, run, meta[i]);
      turn_datagrams += co_await std::move(taken);
      turn_bytes += run.size();
    }
    // One sender's burst does not hold the strand: the other flows'
    // replies, set-ups and DNS answers run between turns.
    if (turn_datagrams >= kUdpTurnDatagrams || turn_bytes >= kUdpTurnBytes) {
      turn_datagrams = 0;
      turn_bytes = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

}  // namespace quarn::system_stack
