#include "listener/socks5_udp.h"

#include <sys/mman.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "common/asio_glue.h"
#include "common/dial.h"
#include "common/log.h"
#include "common/proxy.h"
#include "dns/resolver.h"
#include "listener/sniffer.h"
#include "listener/socks5_wire.h"
#include "common/cancel_token.h"
#include "tunnel/process_enrich.h"
#include "tunnel/tunnel.h"

namespace quarn::listener {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
namespace w = socks5_wire;

// ---- Buffer pool -----------------------------------------------------------

UdpRelayBuffer& UdpRelayBuffer::operator=(UdpRelayBuffer&& o) noexcept {
  if (this != &o) {
    if (data_) udp_relay_buffer_pool().release(data_);
    data_ = std::exchange(o.data_, nullptr);
  }
  return *this;
}

UdpRelayBuffer::~UdpRelayBuffer() {
  if (data_) udp_relay_buffer_pool().release(data_);
}

UdpRelayBuffer UdpRelayBufferPool::acquire() {
  std::lock_guard lock(mutex_);
  if (!idle_.empty()) {
    auto* p = idle_.back();
    idle_.pop_back();
    return UdpRelayBuffer(p);
  }
  void* p = ::mmap(nullptr, kUdpRelayBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    log::error(kSocks5UdpLogTarget, "cannot map a UDP relay buffer");
    std::abort();
  }
  return UdpRelayBuffer(static_cast<std::uint8_t*>(p));
}

void UdpRelayBufferPool::release(std::uint8_t* data) noexcept {
  std::lock_guard lock(mutex_);
  if (idle_.size() >= kUdpRelayPoolIdleMax) {
    ::munmap(data, kUdpRelayBufferSize);
    return;
  }
  try {
    idle_.push_back(data);
  } catch (...) {
    ::munmap(data, kUdpRelayBufferSize);
  }
}

std::uint64_t UdpRelayBufferPool::trim() {
  std::vector<std::uint8_t*> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(idle_);
  }
  for (auto* p : taken) ::munmap(p, kUdpRelayBufferSize);
  return std::uint64_t(taken.size()) * kUdpRelayBufferSize;
}

std::size_t UdpRelayBufferPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

UdpRelayBufferPool& udp_relay_buffer_pool() {
  static UdpRelayBufferPool pool;
  return pool;
}

// ---- Association -------------------------------------------------------------

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What a session shares with its downlink task.
struct SessionLink {
  CancelToken abort;
  std::atomic<std::int64_t> last_active{0};
};

struct Session {
  SocketAddr target;
  PacketConnPtr conn;
  std::shared_ptr<SessionLink> link;

  Session() = default;
  Session(SocketAddr t, PacketConnPtr c, std::shared_ptr<SessionLink> l)
      : target(t), conn(std::move(c)), link(std::move(l)) {}
  Session(Session&&) noexcept = default;
  Session& operator=(Session&& o) noexcept {
    if (this != &o) {
      if (link) link->abort.cancel();
      target = o.target;
      conn = std::move(o.conn);
      link = std::move(o.link);
    }
    return *this;
  }
  ~Session() {
    if (link) link->abort.cancel();
  }
};

using NatMap = std::unordered_map<w::NatKey, Session, w::NatKeyHash>;

struct Association {
  std::shared_ptr<udp::socket> relay;
  SocketAddr relay_addr;
  SocketAddr client;  // the control connection's client, IPv4 unmapped
  const tunnel::Tunnel& tunnel;
  std::string inbound_name;
  std::uint16_t inbound_port;
  std::shared_ptr<const SnifferRuntime> sniffer;
  std::chrono::milliseconds idle_timeout;
  NatMap nat;
};

Task<void> downlink_loop(std::shared_ptr<udp::socket> relay, PacketConnPtr conn, SocketAddr client,
                         std::shared_ptr<SessionLink> link) {
  UdpRelayBuffer buffer = udp_relay_buffer_pool().acquire();
  const ByteSpan buf = buffer.span();
  const auto to = to_udp_endpoint(client);
  std::array<std::uint8_t, 1500> inline_reply;
  std::vector<std::uint8_t> big;
  for (;;) {
    auto got = co_await conn->read_packet(buf);
    if (!got) co_return;
    link->last_active.store(now_ns(), std::memory_order_relaxed);
    std::uint8_t header[22];
    const std::size_t hlen = w::encode_udp_reply_header(header, got->from);
    const std::size_t total = hlen + got->len;
    std::uint8_t* out = inline_reply.data();
    if (total > inline_reply.size()) {
      big.resize(total);
      out = big.data();
    }
    std::memcpy(out, header, hlen);
    std::memmove(out + hlen, buf.data(), got->len);
    auto datagram = asio::buffer(out, total);
    auto [ec, n] = co_await relay->async_send_to(datagram, to, kAwait);
    if (ec) co_return;
  }
}

Task<void> downlink(std::shared_ptr<udp::socket> relay, PacketConnPtr conn, SocketAddr client,
                    std::shared_ptr<SessionLink> link) {
  using namespace asio::experimental::awaitable_operators;
  auto loop = downlink_loop(std::move(relay), conn, client, link);
  auto aborted = link->abort.cancelled();
  auto raced_op = std::move(loop) || std::move(aborted);
  co_await std::move(raced_op);
}

// Routes, dials and writes the first payload of a new session.
Task<Result<Session, std::string>> create_session(Association& a, Metadata& metadata, const Metadata& dial,
                                                  const SocketAddr& target, ConstByteSpan payload,
                                                  const SocketAddr& source) {
  auto& inner = a.tunnel.inner();
  ProxyPtr proxy;
  std::string rule;
  std::string rule_payload;
  if (metadata.destination_port == 53) {
    if (find_process_mode() == FindProcessMode::Always) co_await tunnel::enrich_process_in_place_async(metadata);
    proxy = inner.direct();
    rule = "DnsBypass";
  } else {
    auto decision = co_await inner.resolve_proxy_lazy(metadata);
    if (!decision || !decision->proxy) {
      co_return unexpected(fmt::format("no matching rule for {}", metadata.destination_display().to_string()));
    }
    proxy = decision->proxy;
    rule = decision->rule.str();
    rule_payload = decision->payload.str();
  }
  DialContext ctx;
  ctx.path = std::make_shared<DialPath>();
  auto conn = co_await proxy->dial_udp(dial, ctx);
  // The route names the members the dial went through.
  const auto chain = tunnel::TunnelInner::dialled_chain(proxy->name(), *ctx.path);
  const std::string route = tunnel::RouteLog{metadata, rule, rule_payload, chain}.to_string();
  if (!conn) {
    log::warn(kSocks5UdpLogTarget, "{} failed: {}", route, conn.error().to_string());
    co_return unexpected(fmt::format("dial_udp via {}: {}", proxy->name(), conn.error().to_string()));
  }
  PacketConnPtr pc = std::move(*conn);
  auto wrote = co_await pc->write_packet(payload, target);
  if (!wrote) {
    log::warn(kSocks5UdpLogTarget, "{} failed: initial write: {}", route, wrote.error().to_string());
    (void)pc->close();
    co_return unexpected(fmt::format("udp initial write {}: {}", target.to_string(), wrote.error().to_string()));
  }
  log::info(kSocks5UdpLogTarget, "{}", route);
  auto link = std::make_shared<SessionLink>();
  link->last_active.store(now_ns(), std::memory_order_relaxed);
  auto executor = co_await asio::this_coro::executor;
  auto task = downlink(a.relay, pc, source, link);
  asio::co_spawn(executor, std::move(task), asio::detached);
  co_return Session(target, std::move(pc), std::move(link));
}

Task<Result<void, std::string>> handle_client_datagram(Association& a, ConstByteSpan datagram,
                                                       const SocketAddr& source) {
  using R = Result<void, std::string>;
  auto parsed = w::parse_udp_request(datagram);
  if (!parsed) co_return unexpected(std::move(parsed).error());
  auto& inner = a.tunnel.inner();
  Metadata metadata;
  metadata.network = Network::Udp;
  metadata.type = InboundType::Socks5;
  metadata.source_ip = source.ip();
  metadata.source_port = source.port();
  metadata.destination_port = parsed->destination.port;
  metadata.destination_ip = parsed->destination.ip;
  metadata.host = parsed->destination.host;
  metadata.inbound_name = ShortStr(a.inbound_name);
  metadata.inbound_port = a.inbound_port;
  metadata.inbound_local_addr = a.relay_addr;
  if (!inner.pre_handle_metadata(metadata)) co_return R{};
  co_await inner.pre_resolve(metadata);

  const ConstByteSpan payload = datagram.subspan(parsed->payload_offset);
  QuicSniffOutcome released;
  bool single = true;
  if (a.sniffer) {
    released = a.sniffer->process_quic_bytes(payload, metadata);
    if (released.kind == QuicSniffOutcome::Kind::Hold) co_return R{};
    single = released.kind == QuicSniffOutcome::Kind::Pass;
  }

  Metadata dial = inner.resolver()->dial_metadata_with_hosts(metadata);
  if (!dial.destination_ip) {
    if (metadata.host.view().empty()) co_return unexpected(std::string("SOCKS5 UDP destination has neither host nor IP"));
    auto ip = co_await inner.resolver()->resolve_ip_real(metadata.host.str());
    if (!ip) {
      co_return unexpected(fmt::format("dst_ip not resolved for {}", metadata.destination_display().to_string()));
    }
    dial.destination_ip = *ip;
  }
  const SocketAddr target(*dial.destination_ip, metadata.destination_port);

  const std::size_t count = single ? 1 : released.datagrams.size();
  for (std::size_t i = 0; i < count; ++i) {
    const ConstByteSpan p = single ? payload : ConstByteSpan(released.datagrams[i]);
    auto it = a.nat.find(parsed->key);
    if (it != a.nat.end() && it->second.target == target) {
      it->second.link->last_active.store(now_ns(), std::memory_order_relaxed);
      auto wrote = co_await it->second.conn->write_packet(p, target);
      if (!wrote) co_return unexpected(fmt::format("udp write {}: {}", target.to_string(), wrote.error().to_string()));
      continue;
    }
    if (it != a.nat.end()) {
      log::emit(log::Level::Debug, kSocks5UdpLogTarget,
                "SOCKS5 UDP DNS target changed; retiring the previous NAT session",
                {log::field("host", metadata.host.view()), log::field("previous", it->second.target.to_string()),
                 log::field("current", target.to_string())});
      a.nat.erase(it);
    }
    auto session = co_await create_session(a, metadata, dial, target, p, source);
    if (!session) co_return unexpected(std::move(session).error());
    a.nat.insert_or_assign(parsed->key, std::move(*session));
  }
  co_return R{};
}

Task<void> watch_control(tcp::socket& control) {
  std::array<std::uint8_t, 16> scratch;
  for (;;) {
    auto target = asio::buffer(scratch);
    auto [ec, n] = co_await control.async_read_some(target, kAwait);
    if (ec || n == 0) co_return;
  }
}

Task<void> receive_datagrams(Association& a) {
  UdpRelayBuffer buffer = udp_relay_buffer_pool().acquire();
  const ByteSpan buf = buffer.span();
  udp::endpoint from;
  for (;;) {
    auto target = asio::buffer(buf.data(), buf.size());
    auto [ec, n] = co_await a.relay->async_receive_from(target, from, kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      log::debug(kSocks5UdpLogTarget, "SOCKS5 UDP recv error: {}", io_error_from(ec).to_string());
      continue;
    }
    const SocketAddr source = w::unmap_v4(from_endpoint(from));
    if (source.ip() != a.client.ip()) continue;
    auto handled = co_await handle_client_datagram(a, ConstByteSpan(buf.data(), n), source);
    if (!handled) log::debug(kSocks5UdpLogTarget, "SOCKS5 UDP datagram from {}: {}", source.to_string(), handled.error());
  }
}

Task<void> sweep_idle(Association& a) {
  const auto period = std::max(std::chrono::milliseconds(10), std::min(a.idle_timeout / 2,
                                                                      std::chrono::milliseconds(5000)));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::int64_t idle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(a.idle_timeout).count();
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
    const std::int64_t now = now_ns();
    for (auto it = a.nat.begin(); it != a.nat.end();) {
      if (now - it->second.link->last_active.load(std::memory_order_relaxed) >= idle_ns) {
        log::debug(kSocks5UdpLogTarget, "SOCKS5 UDP session to {} idle; retiring it", it->second.target.to_string());
        it = a.nat.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace

Task<IoResult<void>> handle_udp_associate(tcp::socket& control, SocketAddr client, const tunnel::Tunnel& tunnel,
                                          std::string inbound_name, std::shared_ptr<const SnifferRuntime> sniffer,
                                          std::uint16_t inbound_port, std::chrono::milliseconds idle_timeout) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  const auto local_ep = control.local_endpoint(ec);
  if (ec) co_return Unexpected<IoError>{io_error_from(ec)};
  // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; the relay
  // then works in IPv4, so that replies go to the IPv4 client address.
  const SocketAddr local = w::unmap_v4(from_endpoint(local_ep));
  auto relay = std::make_shared<udp::socket>(co_await asio::this_coro::executor);
  const auto bind_ep = to_udp_endpoint(SocketAddr(local.ip(), 0));
  relay->open(bind_ep.protocol(), ec);
  if (!ec) relay->bind(bind_ep, ec);
  if (ec) co_return Unexpected<IoError>{io_error_from(ec)};
  const SocketAddr relay_addr = from_endpoint(relay->local_endpoint(ec));
  if (ec) co_return Unexpected<IoError>{io_error_from(ec)};

  std::uint8_t reply[22];
  const std::size_t len = w::encode_associate_reply(reply, relay_addr);
  auto reply_buf = asio::buffer(reply, len);
  auto [wec, wn] = co_await asio::async_write(control, reply_buf, kAwait);
  if (wec) co_return Unexpected<IoError>{io_error_from(wec)};
  if (wn == 0) co_return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
  log::debug(kSocks5UdpLogTarget, "SOCKS5 UDP ASSOCIATE from {}: relay bound on {}", client.to_string(),
             relay_addr.to_string());

  Association a{relay, relay_addr, w::unmap_v4(client), tunnel, std::move(inbound_name), inbound_port,
                std::move(sniffer), idle_timeout, {}};
  {
    auto watch = watch_control(control);
    auto receive = receive_datagrams(a);
    auto sweep = sweep_idle(a);
    auto raced_op = std::move(watch) || std::move(receive) || std::move(sweep);
    co_await std::move(raced_op);
  }
  log::debug(kSocks5UdpLogTarget, "SOCKS5 UDP ASSOCIATE from {} closed; tearing down {} sessions", client.to_string(),
             a.nat.size());
  a.nat.clear();
  relay->close(ec);
  co_return IoResult<void>{};
}

}  // namespace quarn::listener
