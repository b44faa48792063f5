/*
 * Carries IP packets between an in-process network stack and WireGuard peers. connect() resolves
 * the peers, opens a carrier if none was given, starts the network stack and spawns three loops on
 * one strand: one seals packets from the stack and sends them, one opens received datagrams and
 * feeds the stack, and one drives the tunnels' timers. Dials then resolve the destination and open
 * TCP or UDP sockets inside the stack. The loops share the Loops object and not the session, so
 * dropping the last session reference runs stop(), which shuts the carrier and the stack down.
 */
#include "proxy/wireguard/session.h"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <cstring>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/asio_glue.h"
#include "common/dial.h"
#include "common/log.h"
#include "common/strand.h"
#include "common/text.h"
#include "common/tuning.h"
#include "dns/message.h"
#include "dns/name.h"
#include "netstack/device.h"
#include "netstack/wire.h"
#include "proxy/wireguard/tunnel.h"

namespace quarn::wg {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view kSessionTarget = "quarn_proxy::wireguard";
// 65535 bytes, the largest IPv4 packet, plus 32 for a data message's 16-byte header and 16-byte
// tag.
constexpr std::size_t kReceiveBuffer = 65567;
// The endpoint sockets' receive buffer: a peer sending fast (a download
// through the tunnel) comes in bursts of hundreds of datagrams, which the
// system's default of about 200 KiB drops in part before this side reads
// them.
constexpr int kSocketReceiveBuffer = 4 << 20;

// The shortest datagram worth decoding: a message type and three reserved bytes.
constexpr std::size_t kMessageHeader = 4;

// The engine's own UDP sockets: one per address family the peers use.
class DirectTransport final : public WireGuardTransport {
 public:
  static Task<QResult<std::shared_ptr<DirectTransport>>> create(const std::vector<SocketAddr>& endpoints) {
    bool v4 = false, v6 = false;
    // An empty list sets neither flag: no socket is opened, and recv() reports that there is no
    // endpoint transport.
    for (const SocketAddr& e : endpoints) (e.is_v4() ? v4 : v6) = true;
    auto t = std::make_shared<DirectTransport>();
    if (v4) {
      auto s = co_await bind_udp(BindAddr("0.0.0.0:0"));
      if (!s) co_return unexpected(QuarnError::proxy(fmt::format("wireguard bind IPv4 UDP: {}", s.error().to_string())));
      t->v4_.emplace(std::move(*s));
      (void)set_socket_buffer(t->v4_->native_handle(), SO_RCVBUF, kSocketReceiveBuffer);
    }
    if (v6) {
      // IPv4 has a socket of its own.
      auto s = co_await bind_udp(BindAddr("[::]:0"), V6Only::Yes);
      if (!s) co_return unexpected(QuarnError::proxy(fmt::format("wireguard bind IPv6 UDP: {}", s.error().to_string())));
      t->v6_.emplace(std::move(*s));
      (void)set_socket_buffer(t->v6_->native_handle(), SO_RCVBUF, kSocketReceiveBuffer);
    }
    if (t->v4_ && t->v6_) {
      // Two sockets are read by waiting for either, then reading without blocking.
      boost::system::error_code ec;
      t->v4_->non_blocking(true, ec);
      if (!ec) t->v6_->non_blocking(true, ec);
      if (ec) co_return unexpected(QuarnError::io(io_error_from(ec)));
    }
    co_return t;
  }

  Task<QResult<void>> send(ConstByteSpan datagram, SocketAddr to) override {
    auto& s = to.is_v4() ? v4_ : v6_;
    if (!s) {
      co_return unexpected(QuarnError::proxy(fmt::format("wireguard has no {} endpoint socket", to.is_v4() ? "IPv4" : "IPv6")));
    }
    if (!s->is_open()) co_return unexpected(QuarnError::proxy("wireguard transport is closed"));
    boost::system::error_code ec;
    co_await s->async_send_to(asio::buffer(datagram.data(), datagram.size()), to_udp_endpoint(to),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return unexpected(QuarnError::proxy(
          fmt::format("wireguard UDP send to {}: {}", to.to_string(), io_error_from(ec).to_string())));
    }
    co_return QResult<void>{};
  }

  // Returns the next datagram of at least four bytes; shorter ones are counted and skipped. A
  // failed read ends the call with an error, upon which run_encrypted_receive returns and the
  // session ends.
  Task<QResult<PacketFrom>> recv(ByteSpan buf) override {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      if (closed_) co_return unexpected(QuarnError::proxy("wireguard transport is closed"));
      if (!v4_ && !v6_) co_return unexpected(QuarnError::proxy("wireguard has no endpoint transport"));
      udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = 0;
      udp::socket* s = nullptr;
      if (v4_ && v6_) {
        // Wait for either to be readable, then read the one that is (at
        // random when both are): racing two receives would lose a datagram.
        boost::system::error_code e4, e6;
        const auto woke =
            co_await (v4_->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, e4)) ||
                      v6_->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, e6)));
        // close() ran during the wait; the check at the top of the loop turns this into an error.
        if (closed_) continue;
        const bool r4 = v4_->available(ec) > 0, r6 = v6_->available(ec) > 0;
        if (r4 && r6) {
          std::uint8_t coin = 0;
          RAND_bytes(&coin, 1);
          s = coin & 1 ? &*v4_ : &*v6_;
        } else if (r4 || r6) {
          s = r4 ? &*v4_ : &*v6_;
        } else {
          // A zero-length datagram reads as nothing available: the socket
          // that woke holds it, and reading that one takes it away.
          s = woke.index() == 0 ? &*v4_ : &*v6_;
        }
        // available() may have left an error that has nothing to do with the read.
        ec.clear();
        n = s->receive_from(asio::buffer(buf.data(), buf.size()), from, 0, ec);
        // Readiness does not promise a datagram, as the system may discard one after waking the
        // waiter; wait again.
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      } else {
        s = v4_ ? &*v4_ : &*v6_;
        n = co_await s->async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                           asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        const char* which = !(v4_ && v6_) ? "" : s == &*v4_ ? "IPv4 " : "IPv6 ";
        co_return unexpected(
            QuarnError::proxy(fmt::format("wireguard {}UDP receive: {}", which, io_error_from(ec).to_string())));
      }
      if (n < kMessageHeader) {
        // Anyone who can reach the socket can send these: count, never stop on them.
        dropped_.fetch_add(1, std::memory_order_relaxed);
        if (log::enabled(log::Level::Trace, kSessionTarget)) {
          log::trace(kSessionTarget, "wireguard dropped a {}-byte datagram from {}", n,
                     from_endpoint(from).to_string());
        }
        continue;
      }
      co_return PacketFrom{n, from_endpoint(from)};
    }
  }

  void close() override {
    // Set before the sockets close, so that a woken recv() finds it.
    closed_ = true;
    boost::system::error_code ec;
    if (v4_) v4_->close(ec);
    if (v6_) v6_->close(ec);
  }

  std::uint64_t dropped_datagrams() const noexcept override { return dropped_.load(std::memory_order_relaxed); }

  std::vector<SocketAddr> local_addresses() const override {
    std::vector<SocketAddr> out;
    boost::system::error_code ec;
    for (const auto* s : {&v4_, &v6_}) {
      if (!*s) continue;
      const auto local = (*s)->local_endpoint(ec);
      if (!ec) out.push_back(from_endpoint(local));
    }
    return out;
  }

 private:
  std::optional<udp::socket> v4_, v6_;
  bool closed_ = false;
  // Atomic so that the count can be read off the strand; it orders nothing else, so relaxed access
  // is enough.
  std::atomic<std::uint64_t> dropped_{0};
};

// Another proxy's packet connection as the carrier.
class ProxyTransport final : public WireGuardTransport {
 public:
  explicit ProxyTransport(PacketConnPtr packet) : packet_(std::move(packet)) {}
  Task<QResult<void>> send(ConstByteSpan datagram, SocketAddr to) override {
    auto r = co_await packet_->write_packet(datagram, to);
    if (!r) co_return unexpected(r.error());
    co_return QResult<void>{};
  }
  Task<QResult<PacketFrom>> recv(ByteSpan buf) override {
    using namespace asio::experimental::awaitable_operators;
    // Not every packet connection ends a waiting read when it is closed:
    // the close wakes this one itself (and cancels the read).
    auto raced = co_await (packet_->read_packet(buf) || closing_.wait());
    if (raced.index() == 1) co_return unexpected(QuarnError::proxy("wireguard transport is closed"));
    co_return std::move(std::get<0>(raced));
  }
  void close() override {
    closing_.wake();
    (void)packet_->close();
  }

 private:
  PacketConnPtr packet_;
  WakeSignal closing_;
};

}  // namespace

std::shared_ptr<WireGuardTransport> make_proxy_transport(PacketConnPtr packet) {
  return std::make_shared<ProxyTransport>(std::move(packet));
}

Task<QResult<std::shared_ptr<WireGuardTransport>>> make_direct_transport(std::vector<SocketAddr> endpoints) {
  auto direct = co_await DirectTransport::create(endpoints);
  if (!direct) co_return unexpected(std::move(direct).error());
  co_return std::shared_ptr<WireGuardTransport>(std::move(*direct));
}

// ---- peer choice and datagram marks ---------------------------------------------------

int choose_peer(const std::vector<std::vector<IpNet>>& allowed, const IpAddr& destination) noexcept {
  // The longest prefix wins: with a /0 on peer 0 and a matching /24 on peer 1, best_len goes from
  // 0 to 24 and the result is 1. A result of -1 means that no peer covers the address.
  int best = -1;
  int best_len = -1;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    int len = -1;
    for (const IpNet& n : allowed[i]) {
      if (n.contains(destination)) len = std::max<int>(len, n.prefix_len());
    }
    // The >= gives a tie in prefix length to the later peer.
    if (len >= 0 && len >= best_len) {
      best = static_cast<int>(i);
      best_len = len;
    }
  }
  return best;
}

std::optional<IpAddr> packet_destination(std::span<const std::uint8_t> p) noexcept {
  const wire::IpHeaderView v = wire::view_ip_header(p);
  if (!v.fields_read()) return std::nullopt;
  return v.destination();
}

// The reserved bytes follow the message type and are written only once the tunnel has finished the
// datagram. run_encrypted_receive zeroes them again on the way in, since the standard protocol has
// zeros there and computes its handshake MACs over them.
void write_reserved(std::span<std::uint8_t> d, const std::array<std::uint8_t, 3>& reserved) noexcept {
  if (d.size() < 4) return;
  d[1] = reserved[0];
  d[2] = reserved[1];
  d[3] = reserved[2];
}

// ---- the loops --------------------------------------------------------------------------

struct WireGuardSession::Loops {
  // One configured peer. The endpoint is the address resolved in connect(); it does not follow the
  // source of received datagrams, so replies go to the resolved address too.
  struct Peer {
    SocketAddr endpoint;
    std::unique_ptr<Tunnel> tunnel;
    std::vector<IpNet> allowed;
    std::array<std::uint8_t, 3> reserved{};
  };
  explicit Loops(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<WireGuardTransport> transport;
  // Filled before the loops start and left alone afterwards: the loops hold references into it
  // across co_await, which a resize would leave dangling.
  std::vector<Peer> peers;
  // The peers' networks again, in the same order, so that an index from choose_peer also selects
  // in peers.
  std::vector<std::vector<IpNet>> allowed;
  // Size of the buffers for sealed packets and timer messages. 148 bytes is a handshake
  // initiation, the longest handshake message.
  std::size_t out_len = 148;
  std::atomic<bool> stopped{false};

  // Sends what a tunnel produced to its peer, marked with its reserved bytes.
  Task<QResult<void>> send_to(Peer& peer, std::span<std::uint8_t> datagram) {
    write_reserved(datagram, peer.reserved);
    co_return co_await transport->send(datagram, peer.endpoint);
  }
};

namespace {

using Loops = WireGuardSession::Loops;
using Kind = TunnelResult::Kind;

// Takes packets from the network stack, picks the peer by destination and sends the sealed result.
// It ends when the pipe closes or when a packet arrives after stop(). A failed send is logged and
// that packet is lost, but the loop goes on.
Task<void> run_plaintext_send(std::shared_ptr<Loops> l, netstack::PipeReceiver packets) {
  // Reused for each packet, which works because the send is awaited before the next encapsulate
  // writes over it.
  std::vector<std::uint8_t> out(l->out_len);
  while (auto p = co_await packets.recv()) {
    if (l->stopped) break;
    const auto bytes = p->bytes();
    const auto dst = packet_destination(bytes);
    const int i = dst ? choose_peer(l->allowed, *dst) : -1;
    if (i < 0) {
      log::warn(kSessionTarget, "wireguard dropped packet without an allowed-ips peer");
      continue;
    }
    Loops::Peer& peer = l->peers[std::size_t(i)];
    const TunnelResult r = peer.tunnel->encapsulate(bytes, out);
    if (r.kind != Kind::WriteToNetwork) continue;
    auto sent = co_await l->send_to(peer, r.data);
    if (!sent) {
      log::emit(log::Level::Warn, kSessionTarget, "wireguard failed to send encrypted packet",
                {log::field("error", sent.error().to_string())});
    }
  }
}

// Reads datagrams from the carrier, lets the tunnels open them and passes the inner packets to the
// network stack. Bad datagrams are dropped one by one; a failed recv() or stop() ends the loop,
// and the coroutine that awaits it in connect() then stops the session.
Task<void> run_encrypted_receive(std::shared_ptr<Loops> l, netstack::PipeSender packets) {
  std::vector<std::uint8_t> in(kReceiveBuffer), out(kReceiveBuffer);
  std::vector<std::size_t> candidates;
  for (;;) {
    auto got = co_await l->transport->recv(in);
    if (!got) {
      // After stop() the closed carrier is expected to fail, so that is not worth a warning.
      if (!l->stopped) {
        log::emit(log::Level::Warn, kSessionTarget, "wireguard encrypted receive stopped",
                  {log::field("error", got.error().to_string())});
      }
      co_return;
    }
    if (l->stopped) co_return;
    const std::size_t n = got->len;
    // ProxyTransport does not filter short datagrams as DirectTransport does, and the next line
    // writes up to byte 3.
    if (n < 4) continue;
    in[1] = in[2] = in[3] = 0;
    candidates.clear();
    for (std::size_t i = 0; i < l->peers.size(); ++i) {
      // Peers can share an endpoint, so there may be several candidates, and each is offered the
      // datagram.
      if (l->peers[i].endpoint == got->from) candidates.push_back(i);
    }
    // A peer may send from an address other than its configured one, so an unknown source is tried
    // against each peer and the tunnels decide whose datagram it is.
    if (candidates.empty()) {
      for (std::size_t i = 0; i < l->peers.size(); ++i) candidates.push_back(i);
    }
    for (const std::size_t c : candidates) {
      Loops::Peer& peer = l->peers[c];
      std::span<const std::uint8_t> datagram(in.data(), n);
      for (;;) {
        const TunnelResult r = peer.tunnel->decapsulate(datagram, out);
        if (r.kind == Kind::Error && !datagram.empty() && log::enabled(log::Level::Trace, kSessionTarget)) {
          log::trace(kSessionTarget, "wireguard dropped a datagram from {}: {}", got->from.to_string(), to_string(r.error));
        }
        // The first pass hands over the datagram; later passes give an empty one, which asks the
        // tunnel for what it still has to send. Once a handshake reply has gone out, the next call
        // can so release packets that were queued for the handshake.
        datagram = {};
        if (r.kind == Kind::WriteToNetwork) {
          auto sent = co_await l->send_to(peer, r.data);
          if (sent) continue;  // drains what waited for the handshake
          log::emit(log::Level::Warn, kSessionTarget, "wireguard failed to send handshake response",
                    {log::field("error", sent.error().to_string())});
        } else if (r.kind == Kind::WriteToTunnel) {
          // Cryptokey routing: a peer speaks only for its allowed addresses.
          bool allowed = false;
          for (const IpNet& net : peer.allowed) allowed = allowed || net.contains(r.source);
          if (!allowed) {
            log::trace(kSessionTarget, "wireguard dropped a packet from {} outside the peer's allowed ips",
                       r.source.to_string());
            break;
          }
          // Copied because r.data lies in the shared out buffer, which the next decapsulate
          // overwrites.
          netstack::PacketBuffer buf(r.data.size());
          std::memcpy(buf.data(), r.data.data(), r.data.size());
          co_await packets.send(std::move(buf).freeze(r.data.size()));
        }
        // Ends the passes for this peer only; the remaining candidates are still tried.
        break;
      }
    }
  }
}

// Gives each tunnel a tick every 250 ms, the first at once, and sends what falls due. Errors are
// logged at debug level and the loop goes on. It notices stop() after its current wait, so it can
// hold the Loops object for about 250 ms longer.
Task<void> run_timers(std::shared_ptr<Loops> l) {
  std::vector<std::uint8_t> out(l->out_len);
  asio::steady_timer timer(l->strand);
  auto next = std::chrono::steady_clock::now();
  while (!l->stopped) {
    for (Loops::Peer& peer : l->peers) {
      const TunnelResult r = peer.tunnel->update_timers(out);
      if (r.kind == Kind::WriteToNetwork) {
        auto sent = co_await l->send_to(peer, r.data);
        if (!sent) {
          log::emit(log::Level::Debug, kSessionTarget, "wireguard timer packet send failed",
                    {log::field("error", sent.error().to_string())});
        }
      } else if (r.kind == Kind::Error) {
        log::emit(log::Level::Debug, kSessionTarget, "wireguard timer update failed",
                  {log::field("error", std::string(to_string(r.error)))});
      }
    }
    // Ticks missed by a long pass come at once, one after another.
    next += std::chrono::milliseconds(250);
    // An absolute deadline keeps the rate from drifting with the length of a pass. If the first
    // pass takes 600 ms, the deadlines at 250 and 500 ms are already past and fire at once, and
    // the one at 750 ms waits.
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

// ---- the session ------------------------------------------------------------------------

Task<QResult<std::shared_ptr<WireGuardSession>>> WireGuardSession::connect(
    std::shared_ptr<const WireGuardOptions> options, std::shared_ptr<WireGuardTransport> transport,
    const DialContext& ctx, asio::any_io_executor executor, std::shared_ptr<TunnelClock> clock) {
  if (!clock) clock = system_tunnel_clock();
  auto loops = std::make_shared<Loops>(fresh_strand(executor));
  // Room for a full packet plus 32 bytes of header and tag: an mtu of 1408 gives 1440. The floor
  // makes handshake messages fit whatever the mtu.
  loops->out_len = std::max<std::size_t>(options->mtu + 32, 148);
  std::vector<SocketAddr> endpoints;
  // Endpoints are resolved once per session, and one failure refuses the whole session.
  for (std::size_t i = 0; i < options->peers.size(); ++i) {
    const WireGuardPeerOptions& p = options->peers[i];
    auto endpoint = co_await resolve_proxy_host(ctx, p.server, p.port);
    if (!endpoint) {
      co_return unexpected(QuarnError::proxy(
          fmt::format("wireguard[{}] resolve peer {} {}: {}", options->name, i, p.server, endpoint.error().to_string())));
    }
    std::uint32_t index = 0;
    RAND_bytes(reinterpret_cast<std::uint8_t*>(&index), sizeof index);
    TunnelConfig tc;
    tc.private_key = options->private_key;
    tc.peer_public = p.public_key;
    tc.pre_shared_key = p.pre_shared_key;
    tc.persistent_keepalive = options->persistent_keepalive;
    // The tunnel gets a random 24-bit index; the shift clears the top eight bits.
    tc.index = index >> 8;
    tc.mtu = options->mtu;
    Loops::Peer peer;
    peer.endpoint = *endpoint;
    peer.tunnel = std::make_unique<Tunnel>(tc, clock);
    peer.allowed = p.allowed_ips;
    peer.reserved = p.reserved;
    loops->allowed.push_back(p.allowed_ips);
    loops->peers.push_back(std::move(peer));
    endpoints.push_back(*endpoint);
  }
  // Without a carrier from the caller, open sockets for just the address families found above.
  if (!transport) {
    auto direct = co_await DirectTransport::create(endpoints);
    if (!direct) co_return unexpected(direct.error());
    transport = std::move(*direct);
  }
  loops->transport = transport;

  auto inbound = netstack::packet_pipe();   // carrier to netstack
  auto outbound = netstack::packet_pipe();  // netstack to carrier
  wgnet::NetstackConfig cfg;
  cfg.mtu = options->mtu;
  // Each pipe is a pair of sender and receiver. The stack gets the receiving end of inbound and
  // the sending end of outbound; the loops below get the other two.
  wgnet::Netstack stack(cfg, std::make_unique<netstack::PipeDevice>(std::move(inbound.second), outbound.first));

  std::shared_ptr<WireGuardSession> session(new WireGuardSession());
  for (const IpNet& n : options->addresses) session->local_addresses_.push_back(n.addr());
  session->dns_servers_ = options->dns;
  session->remote_dns_resolve_ = options->remote_dns_resolve;
  session->netstack_ = stack.handle();
  session->netstack_task_ = std::move(stack).spawn(executor);
  session->loops_ = loops;
  std::uint16_t r = 0;
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&r), sizeof r);
  // Starts at a random port from 49152 to 65151, so that new sessions do not all begin with the
  // same one.
  session->next_port_ = static_cast<std::uint16_t>(49152 + r % 16000);

  // The stack's task must already be running, as it answers this request. The addresses are set
  // before the loops start and before the caller has a session to dial in.
  wgnet::Command set = wgnet::StackControlCommand(wgnet::SetIps{session->local_addresses_});
  const wgnet::Response reply = co_await wgnet::request(session->netstack_, std::nullopt, std::move(set));
  if (!std::holds_alternative<wgnet::Ok>(reply)) {
    const wgnet::Error e = std::holds_alternative<wgnet::Error>(reply)
                               ? std::get<wgnet::Error>(reply)
                               : wgnet::Error::internal(wgnet::InternalErrorKind::InternalResponseMismatch);
    session->stop();
    co_return unexpected(QuarnError::proxy(fmt::format("wireguard configure netstack: {}", e.to_string())));
  }

  // A strong reference held by the receive loop would keep the session alive, and its destructor
  // could then never end the loop.
  std::weak_ptr<WireGuardSession> weak = session;
  asio::co_spawn(loops->strand, run_plaintext_send(loops, std::move(outbound.second)), asio::detached);
  // The lambda takes its values as parameters and not as captures: the coroutine outlives the
  // lambda object, so captures would dangle.
  asio::co_spawn(
      loops->strand,
      [](std::shared_ptr<Loops> l, netstack::PipeSender to, std::weak_ptr<WireGuardSession> s) -> Task<void> {
        co_await run_encrypted_receive(l, std::move(to));
        // The carrier failed: the whole session ends.
        if (auto live = s.lock()) live->stop();
      }(loops, inbound.first, weak),
      asio::detached);
  asio::co_spawn(loops->strand, run_timers(loops), asio::detached);
  co_return session;
}

WireGuardSession::~WireGuardSession() { stop(); }

// Does its work once: the first caller swaps running_ to false, and a later call, such as the
// destructor's, returns at once. Closing the carrier ends the receive loop, and the stopped flag
// ends the timer loop.
void WireGuardSession::stop() noexcept {
  if (!running_.exchange(false)) return;
  netstack_task_.abort();
  if (loops_) {
    // Set before the close is posted, so the receive loop knows that the failure is intended. The
    // posted handler holds its own reference to Loops, since the session may be gone when it runs.
    loops_->stopped = true;
    // The carrier is used on the loops' strand only.
    asio::post(loops_->strand, [l = loops_] { l->transport->close(); });
  }
}

// Picks the first tunnel address of the destination's family. Without one the tunnel has no source
// address to use, so a dial fails here, before it reaches the stack.
QResult<IpAddr> WireGuardSession::local_address_for(const IpAddr& destination) const {
  for (const IpAddr& a : local_addresses_) {
    if (a.is_v4() == destination.is_v4()) return a;
  }
  return unexpected(QuarnError::proxy(fmt::format("wireguard has no local {} address for destination {}",
                                                  destination.is_v4() ? "IPv4" : "IPv6", destination.to_string())));
}

std::uint16_t WireGuardSession::allocate_port() noexcept {
  // Setting the top two bits keeps the result within 49152 to 65535 through wraparound: after
  // 65535 the low 16 bits are 0, which gives 49152. The atomic step gives concurrent dials
  // different ports.
  return static_cast<std::uint16_t>(next_port_.fetch_add(1) | 0xC000);
}

// ---- names --------------------------------------------------------------------------------

DnsServerEntry parse_dns_server_entry(std::string_view entry) {
  DnsServerEntry out;
  std::string_view t = trim(entry);
  if (t.starts_with("udp://")) t.remove_prefix(6);
  if (t.find("://") != std::string_view::npos) {
    out.refused = std::string(t);
    return out;
  }
  if (const auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  if (auto sa = SocketAddr::parse(t)) {
    out.address = *sa;
    return out;
  }
  // Must come before the split at the last colon, which would take the final group of a bare IPv6
  // address for a port.
  if (auto ip = IpAddr::parse(t)) {
    out.address = SocketAddr(*ip, 53);
    return out;
  }
  const auto colon = t.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = t.substr(colon + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Five digits at most keep v below 100000, so it cannot overflow. 99999 still fails the range
    // check after the loop, and the whole text then becomes the host.
    bool number = !digits.empty() && digits.size() <= 5;
    unsigned v = 0;
    for (char c : digits) {
      number = number && c >= '0' && c <= '9';
      if (number) v = v * 10 + unsigned(c - '0');
    }
    if (number && v <= 65535) {
      std::string_view host = t.substr(0, colon);
      if (host.starts_with('[')) host.remove_prefix(1);
      if (host.ends_with(']')) host.remove_suffix(1);
      out.host = std::string(host);
      out.port = static_cast<std::uint16_t>(v);
      return out;
    }
  }
  out.host = std::string(t);
  return out;
}

// Gives the socket address to dial inside the tunnel. A destination IP is used as it is; a name is
// looked up by resolve_host_all or, with remote_dns_resolve_, by asking the tunnel's DNS servers
// in order until one gives an address. The first answer whose family has a local tunnel address
// wins.
Task<QResult<SocketAddr>> WireGuardSession::resolve_destination(const Metadata& m, const DialContext& ctx) {
  if (m.destination_ip) co_return SocketAddr(*m.destination_ip, m.destination_port);
  const std::string host(m.host.view());
  if (host.empty()) co_return unexpected(QuarnError::proxy("wireguard destination has neither host nor IP"));
  std::vector<IpAddr> answers;
  if (!remote_dns_resolve_) {
    auto r = co_await resolve_host_all(ctx, host, m.destination_port);
    if (!r) co_return unexpected(QuarnError::proxy(fmt::format("wireguard resolve destination {}: {}", host, r.error().to_string())));
    for (const SocketAddr& a : *r) answers.push_back(a.ip());
  } else {
    // Holds the latest failure only, which is reported if no server gives an answer.
    std::optional<std::string> last;
    bool answered = false;
    for (const std::string& e : dns_servers_) {
      const DnsServerEntry entry = parse_dns_server_entry(e);
      if (entry.refused) {
        last = QuarnError::not_supported(fmt::format("wireguard remote DNS transport '{}' is not supported; use plain UDP",
                                                     *entry.refused)).to_string();
        continue;
      }
      SocketAddr server;
      if (entry.address) {
        server = *entry.address;
      } else {
        auto r = co_await resolve_host_all(ctx, entry.host, entry.port);
        if (!r) {
          last = QuarnError::proxy(fmt::format("wireguard resolve DNS server {}: {}", entry.host, r.error().to_string()))
                     .to_string();
          continue;
        }
        if (r->empty()) {
          last = QuarnError::proxy(fmt::format("wireguard DNS server {} resolved empty", entry.host)).to_string();
          continue;
        }
        server = r->front();
      }
      std::vector<IpAddr> found;
      bool failed = false;
      for (const bool aaaa : {false, true}) {
        // Asks only for record types the tunnel can use: with an IPv4 address alone, just A. A
        // comes first, so with both families an IPv4 answer is preferred.
        const bool wanted = std::any_of(local_addresses_.begin(), local_addresses_.end(),
                                        [&](const IpAddr& a) { return a.is_v4() != aaaa; });
        if (!wanted) continue;
        auto q = co_await query_remote_dns_record(server, host, aaaa);
        // One failed query gives up on this server and drops what it had already answered.
        if (!q) {
          last = q.error().to_string();
          failed = true;
          break;
        }
        found.insert(found.end(), q->begin(), q->end());
      }
      if (failed) continue;
      if (found.empty()) {
        last = "empty answer";
        continue;
      }
      answers = std::move(found);
      answered = true;
      break;
    }
    if (!answered) {
      co_return unexpected(QuarnError::proxy(fmt::format("wireguard remote DNS lookup for {} failed: {}", host,
                                                         last ? *last : std::string("no DNS servers configured"))));
    }
  }
  for (const IpAddr& a : answers) {
    for (const IpAddr& l : local_addresses_) {
      if (l.is_v4() == a.is_v4()) co_return SocketAddr(a, m.destination_port);
    }
  }
  co_return unexpected(QuarnError::proxy(fmt::format("wireguard destination {} resolved to no usable address", host)));
}

Task<QResult<std::vector<IpAddr>>> WireGuardSession::query_remote_dns_record(SocketAddr server, std::string name,
                                                                               bool aaaa) {
  using namespace asio::experimental::awaitable_operators;
  auto local = local_address_for(server.ip());
  if (!local) co_return unexpected(local.error());
  const SocketAddr from(*local, allocate_port());
  auto socket = co_await wgnet::UdpSocket::bind(netstack_, from);
  if (!socket) co_return unexpected(QuarnError::proxy(fmt::format("wireguard DNS bind: {}", socket.error().to_string())));
  auto parsed = dns::Name::parse(name);
  if (!parsed) co_return unexpected(QuarnError::proxy(fmt::format("wireguard DNS invalid name: {}", parsed.error().to_string())));
  const dns::Message query = dns::make_query(*parsed, aaaa ? dns::RecordType::AAAA : dns::RecordType::A);
  auto wire = dns::encode(query);
  if (!wire) co_return unexpected(QuarnError::proxy(fmt::format("wireguard DNS encode: {}", wire.error().to_string())));
  const auto timeout = runtime_tuning_field(&RuntimeTuning::wireguard_dns_timeout);
  // Send and receive each get the full timeout, as the timer is set again before the wait for the
  // reply; a query can so take up to about twice the setting.
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(timeout);
  boost::system::error_code ec;
  auto sent = co_await ((*socket)->send_to(*wire, server) || deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (sent.index() == 1) co_return unexpected(QuarnError::proxy("wireguard DNS send timed out"));
  if (!std::get<0>(sent)) {
    co_return unexpected(QuarnError::proxy(fmt::format("wireguard DNS send: {}", std::get<0>(sent).error().to_string())));
  }
  std::vector<std::uint8_t> buf(65535);
  deadline.expires_after(timeout);
  for (;;) {
    auto got = co_await ((*socket)->recv_from(buf) || deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (got.index() == 1) co_return unexpected(QuarnError::proxy("wireguard DNS response timed out"));
    auto& r = std::get<0>(got);
    if (!r) co_return unexpected(QuarnError::proxy(fmt::format("wireguard DNS receive: {}", r.error().to_string())));
    // Datagrams from elsewhere are ignored without setting the timer again, so they cannot prolong
    // the wait.
    if (r->second != server) continue;  // not the server's
    auto reply = dns::decode(std::span<const std::uint8_t>(buf.data(), r->first));
    if (!reply) co_return unexpected(QuarnError::proxy(fmt::format("wireguard DNS decode: {}", reply.error().to_string())));
    // A wrong ID from the right server ends the query; no further reply is awaited.
    if (reply->header.id != query.header.id) co_return unexpected(QuarnError::proxy("wireguard DNS response ID mismatch"));
    // An empty list is no error here; resolve_destination moves on to the next server if no query
    // yields an address.
    std::vector<IpAddr> out;
    dns::collect_answer_addresses(*reply, out);
    co_return out;
  }
}

// ---- connections ------------------------------------------------------------------------

Task<IoResult<std::size_t>> WireGuardTcpConn::poll_read(ByteSpan buf) { co_return co_await stream_->read(buf); }

Task<IoResult<std::size_t>> WireGuardTcpConn::poll_write(ConstByteSpan data) { co_return co_await stream_->write(data); }

Task<IoResult<void>> WireGuardTcpConn::poll_shutdown() { co_return co_await stream_->shutdown(); }

std::string WireGuardTcpConn::remote_destination() const { return stream_->remote_endpoint().to_string(); }

Task<QResult<PacketFrom>> WireGuardPacketConn::read_packet(ByteSpan buf) {
  using namespace asio::experimental::awaitable_operators;
  if (closed_) co_return unexpected(QuarnError::proxy("wireguard UDP socket is closed"));
  auto raced = co_await (socket_->recv_from(buf) || closing_.wait());
  // A datagram and the close can come together, so closed_ is checked as well and nothing is
  // handed out after a close.
  if (raced.index() == 1 || closed_) co_return unexpected(QuarnError::proxy("wireguard UDP socket is closed"));
  auto& r = std::get<0>(raced);
  if (!r) co_return unexpected(QuarnError::proxy(fmt::format("wireguard UDP receive: {}", r.error().to_string())));
  co_return PacketFrom{r->first, r->second};
}

Task<QResult<std::size_t>> WireGuardPacketConn::write_packet(ConstByteSpan data, SocketAddr target) {
  if (closed_) co_return unexpected(QuarnError::proxy("wireguard UDP socket is closed"));
  // A target without a usable address or port means the destination given when dialling.
  if (target.ip().is_unspecified() || target.port() == 0) target = destination_;
  auto r = co_await socket_->send_to(data, target);
  if (!r) co_return unexpected(QuarnError::proxy(fmt::format("wireguard UDP send: {}", r.error().to_string())));
  co_return data.size();
}

QResult<void> WireGuardPacketConn::close() {
  // The flag refuses later reads and writes, and the signal ends a read that is already waiting.
  closed_ = true;
  closing_.wake();
  return {};
}

// Opens a TCP connection in the session's stack. One deadline covers all attempts, and reaching it
// cancels the connect in progress. The returned connection is handed the session, which keeps a
// session built for a single chained dial running.
Task<QResult<ConnPtr>> dial_tcp_in(std::shared_ptr<WireGuardSession> session, SocketAddr destination) {
  using namespace asio::experimental::awaitable_operators;
  auto local = session->local_address_for(destination.ip());
  if (!local) co_return unexpected(local.error());
  const auto timeout = runtime_tuning_field(&RuntimeTuning::wireguard_connect_timeout);
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(timeout);
  // A port whose tuple is taken moves the dial on to the next port.
  for (int attempt = 0; attempt < 16384; ++attempt) {
    const SocketAddr from(*local, session->allocate_port());
    boost::system::error_code ec;
    auto raced = co_await (wgnet::TcpStream::connect(session->netstack(), from, destination) ||
                           deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (raced.index() == 1) {
      co_return unexpected(QuarnError::proxy(fmt::format("wireguard TCP connect to {} timed out", destination.to_string())));
    }
    auto& stream = std::get<0>(raced);
    if (stream) co_return ConnPtr(std::make_unique<WireGuardTcpConn>(std::move(*stream), session));
    if (stream.error() == wgnet::Error::bad_request(wgnet::BadRequestReason::Unaddressable)) continue;
    co_return unexpected(QuarnError::proxy(
        fmt::format("wireguard TCP connect to {}: {}", destination.to_string(), stream.error().to_string())));
  }
  co_return unexpected(QuarnError::proxy(fmt::format("wireguard TCP connect to {}: no free local port", destination.to_string())));
}

// Only binds a local port: nothing is sent, so there is no deadline, and an unreachable
// destination goes unnoticed here. The destination becomes the default target of write_packet.
Task<QResult<PacketConnPtr>> dial_udp_in(std::shared_ptr<WireGuardSession> session, SocketAddr destination) {
  auto local = session->local_address_for(destination.ip());
  if (!local) co_return unexpected(local.error());
  for (int attempt = 0; attempt < 16384; ++attempt) {
    const SocketAddr from(*local, session->allocate_port());
    auto socket = co_await wgnet::UdpSocket::bind(session->netstack(), from);
    if (socket) co_return PacketConnPtr(std::make_shared<WireGuardPacketConn>(destination, std::move(*socket), session));
    if (socket.error() == wgnet::Error::bad_request(wgnet::BadRequestReason::Unaddressable)) continue;
    co_return unexpected(
        QuarnError::proxy(fmt::format("wireguard UDP bind {}: {}", from.to_string(), socket.error().to_string())));
  }
  co_return unexpected(QuarnError::proxy("wireguard UDP bind: no free local port"));
}

}  // namespace quarn::wg
