#include "proxy/socks5.h"

#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/asio_glue.h"
#include "common/dial.h"
#include "common/log.h"
#include "common/unicode.h"
#include "proxy/socks5_addr.h"
#include "transport/socket_conn.h"

namespace quarn {

namespace asio = boost::asio;

namespace {

Task<QResult<void>> send_and_flush(ProxyConn& stream, ConstByteSpan data) {
  auto written = co_await write_all(stream, data);
  if (!written) co_return fail(QuarnError::io(std::move(written).error()));
  auto flushed = co_await stream.poll_flush();
  if (!flushed) co_return fail(QuarnError::io(std::move(flushed).error()));
  co_return QResult<void>{};
}

Task<QResult<void>> receive_exact(ProxyConn& stream, ByteSpan buf) {
  auto r = co_await read_exact(stream, buf);
  if (!r) co_return fail(QuarnError::io(std::move(r).error()));
  co_return QResult<void>{};
}

// Room for the longest reply: head and the longest bound address.
using ReplyBuffer = std::array<std::uint8_t, 3 + socks5::kMaxAddrLen>;

// Reads one reply: the 4-byte head first, then exactly as many bytes as the
// address type asks for. A failing reply code ends the read after the head.
// The bound address's name (if any) points into `buf`.
Task<QResult<socks5::WireAddr>> read_reply(ProxyConn& stream, ReplyBuffer& buf) {
  std::size_t have = 0;
  for (;;) {
    const socks5::ReplyParse r = socks5::parse_reply(ConstByteSpan(buf.data(), have));
    if (r.status == socks5::ParseStatus::Done) co_return r.bound;
    if (r.status == socks5::ParseStatus::Failed) co_return fail(r.error);
    // r.size only grows and never exceeds the buffer (one length byte bounds a name).
    auto got = co_await receive_exact(stream, ByteSpan(buf.data() + have, r.size - have));
    if (!got) co_return fail(std::move(got).error());
    have = r.size;
  }
}

// Owns the control connection of an association: reads and discards what
// the server sends until it ends the connection or the guard is dropped.
class ControlGuard {
 public:
  ControlGuard() = default;
  ControlGuard(ControlGuard&&) noexcept = default;
  ControlGuard& operator=(ControlGuard&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ControlGuard() { abort(); }

  static ControlGuard spawn(const asio::any_io_executor& executor, ConnPtr control) {
    ControlGuard guard;
    guard.state_ = std::make_shared<State>(asio::make_strand(executor));
    auto token = asio::bind_cancellation_slot(guard.state_->signal.slot(), asio::detached);
    asio::co_spawn(guard.state_->strand, hold(std::move(control), guard.state_), std::move(token));
    return guard;
  }

 private:
  struct State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    bool finished = false;  // touched on the strand only
  };

  static Task<void> hold(ConnPtr control, std::shared_ptr<State> state) {
    std::array<std::uint8_t, 16> scratch;
    for (;;) {
      auto n = co_await control->poll_read(ByteSpan(scratch));
      if (!n || *n == 0) break;
    }
    state->finished = true;
    control.reset();
  }

  // Cancels the task on its strand (the signal is not thread-safe).
  void abort() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    auto cancel = [state] {
      if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
    };
    asio::post(state->strand, std::move(cancel));
  }

  std::shared_ptr<State> state_;
};

class Socks5UdpConn final : public ProxyPacketConn {
 public:
  Socks5UdpConn(asio::ip::udp::socket socket, ControlGuard control)
      : socket_(std::make_shared<asio::ip::udp::socket>(std::move(socket))), control_(std::move(control)) {}

  Task<QResult<PacketFrom>> read_packet(ByteSpan buf) override {
    if (closed_.load(std::memory_order_acquire)) co_return fail(closed_error());
    const asio::mutable_buffer b(buf.data(), buf.size());
    auto [ec, n] = co_await socket_->async_receive(b, asio::as_tuple(asio::use_awaitable));
    if (closed_.load(std::memory_order_acquire)) co_return fail(closed_error());
    if (ec) co_return fail(QuarnError::io(io_error_from(ec)));
    auto datagram = socks5::parse_udp_datagram(ConstByteSpan(buf.data(), n));
    if (!datagram) co_return fail(std::move(datagram).error());
    const std::size_t len = n - datagram->payload_offset;
    if (len != 0) std::memmove(buf.data(), buf.data() + datagram->payload_offset, len);
    co_return PacketFrom{len, datagram->from};
  }

  Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr destination) override {
    if (closed_.load(std::memory_order_acquire)) co_return fail(closed_error());
    // Header and payload leave as one datagram through a gathered send, so
    // the payload is never copied.
    std::array<std::uint8_t, socks5::kMaxUdpHeaderLen> header;
    const std::size_t header_len = socks5::encode_udp_header(header.data(), destination);
    const std::array<asio::const_buffer, 2> parts{asio::const_buffer(header.data(), header_len),
                                                  asio::const_buffer(data.data(), data.size())};
    auto [ec, n] = co_await socket_->async_send(parts, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(QuarnError::io(io_error_from(ec)));
    co_return data.size();
  }

  QResult<SocketAddr> local_addr() const override {
    boost::system::error_code ec;
    const auto ep = socket_->local_endpoint(ec);
    if (ec) return fail(QuarnError::io(io_error_from(ec)));
    return from_endpoint(ep);
  }

  // Ends a waiting read (and every later operation) with the closed error.
  // The socket belongs to its executor: the cancellation is posted there.
  QResult<void> close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
    asio::post(socket_->get_executor(), [s = socket_] {
      boost::system::error_code ec;
      s->cancel(ec);
    });
    return {};
  }

 private:
  static QuarnError closed_error() { return QuarnError::proxy("socks5: UDP association is closed"); }

  std::shared_ptr<asio::ip::udp::socket> socket_;
  ControlGuard control_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Socks5Adapter::Socks5Adapter(Options o)
    : credentials_(std::move(o.credentials)),
      tls_(std::move(o.tls)),
      name_(o.name),
      server_(o.server),
      addr_(socks5::join_host_port(o.server, o.port)),
      port_(o.port),
      udp_(o.udp) {}

Task<QResult<ConnPtr>> Socks5Adapter::dial_stream(const DialContext& ctx) const {
  std::string host = server_.str();
  auto socket = co_await connect_tcp_proxy_host(ctx, std::move(host), port_);
  if (!socket) co_return fail(QuarnError::io(std::move(socket).error()));
  ConnPtr conn = transport::make_socket_conn(std::move(*socket));
  if (tls_) {
    auto secured = co_await tls_->connect(std::move(conn));
    if (!secured) co_return fail(QuarnError::proxy(secured.error().to_string()));
    conn = std::move(*secured);
  }
  co_return std::move(conn);
}

Task<QResult<void>> Socks5Adapter::negotiate_and_auth(ProxyConn& stream) const {
  if (credentials_) {
    if (credentials_->username.size() > socks5::kMaxNameLen) {
      co_return fail(QuarnError::proxy(fmt::format("socks5: username too long ({} bytes, max 255 per RFC 1929)",
                                                   credentials_->username.size())));
    }
    if (credentials_->password.size() > socks5::kMaxNameLen) {
      co_return fail(QuarnError::proxy(fmt::format("socks5: password too long ({} bytes, max 255 per RFC 1929)",
                                                   credentials_->password.size())));
    }
  }

  static constexpr std::array<std::uint8_t, 3> kGreetingNoAuth{socks5::kVersion, 1, socks5::kMethodNoAuth};
  static constexpr std::array<std::uint8_t, 4> kGreetingAuth{socks5::kVersion, 2, socks5::kMethodNoAuth,
                                                             socks5::kMethodUserPass};
  const ConstByteSpan greeting = credentials_ ? ConstByteSpan(kGreetingAuth) : ConstByteSpan(kGreetingNoAuth);
  auto sent = co_await send_and_flush(stream, greeting);
  if (!sent) co_return fail(std::move(sent).error());

  std::array<std::uint8_t, 2> answer{};
  auto got = co_await receive_exact(stream, ByteSpan(answer));
  if (!got) co_return fail(std::move(got).error());
  if (answer[0] != socks5::kVersion) {
    co_return fail(
        QuarnError::proxy(fmt::format("socks5: unexpected version byte {:#04x} in method selection", answer[0])));
  }
  if (answer[1] == socks5::kMethodNoAcceptable) co_return fail(QuarnError::no_acceptable_method());
  if (answer[1] != socks5::kMethodUserPass) co_return QResult<void>{};
  if (!credentials_) {
    co_return fail(QuarnError::proxy(
        "socks5: server selected username/password authentication, but no credentials are configured"));
  }

  // 0x01, user length, user, password length, password.
  std::array<std::uint8_t, 3 + 2 * socks5::kMaxNameLen> auth;
  const std::string& user = credentials_->username;
  const std::string& pass = credentials_->password;
  std::size_t len = 0;
  auth[len++] = socks5::kAuthVersion;
  auth[len++] = static_cast<std::uint8_t>(user.size());
  std::memcpy(auth.data() + len, user.data(), user.size());
  len += user.size();
  auth[len++] = static_cast<std::uint8_t>(pass.size());
  std::memcpy(auth.data() + len, pass.data(), pass.size());
  len += pass.size();
  auto auth_sent = co_await send_and_flush(stream, ConstByteSpan(auth.data(), len));
  auth.fill(0);
  if (!auth_sent) co_return fail(std::move(auth_sent).error());

  std::array<std::uint8_t, 2> status{};
  auto status_got = co_await receive_exact(stream, ByteSpan(status));
  if (!status_got) co_return fail(std::move(status_got).error());
  if (status[1] != socks5::kAuthSuccess) co_return fail(QuarnError::proxy_auth_failed());
  co_return QResult<void>{};
}

Task<QResult<void>> Socks5Adapter::run_handshake(ProxyConn& stream, std::string_view host, std::optional<IpAddr> ip,
                                                 std::uint16_t port) const {
  if (host.size() > socks5::kMaxNameLen) {
    co_return fail(QuarnError::proxy(
        fmt::format("socks5: hostname too long ({} bytes, max 255 per protocol)", host.size())));
  }
  auto negotiated = co_await negotiate_and_auth(stream);
  if (!negotiated) co_return fail(std::move(negotiated).error());

  std::array<std::uint8_t, 3 + socks5::kMaxAddrLen> request;
  request[0] = socks5::kVersion;
  request[1] = socks5::kCmdConnect;
  request[2] = 0;
  std::size_t len = 3;
  if (!host.empty()) {
    len += socks5::encode_domain_addr(request.data() + len, host, port);
  } else if (ip) {
    len += socks5::encode_ip_addr(request.data() + len, *ip, port);
  } else {
    co_return fail(QuarnError::proxy("socks5: no destination address in metadata"));
  }
  auto sent = co_await send_and_flush(stream, ConstByteSpan(request.data(), len));
  if (!sent) co_return fail(std::move(sent).error());

  ReplyBuffer reply;
  auto bound = co_await read_reply(stream, reply);
  if (!bound) co_return fail(std::move(bound).error());
  co_return QResult<void>{};
}

Task<QResult<ConnPtr>> Socks5Adapter::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  if (log::enabled(log::Level::Debug, kSocks5LogTarget)) {
    log::debug(kSocks5LogTarget, "socks5: CONNECT {} via {}",
               socks5::join_host_port(metadata.host.view(), metadata.destination_port), addr_.view());
  }
  auto stream = co_await dial_stream(ctx);
  if (!stream) co_return fail(std::move(stream).error());
  auto done = co_await run_handshake(**stream, metadata.host.view(), metadata.destination_ip,
                                     metadata.destination_port);
  if (!done) co_return fail(std::move(done).error());
  co_return std::move(*stream);
}

Task<QResult<ConnPtr>> Socks5Adapter::connect_over(ConnPtr stream, const Metadata& metadata, const DialContext&) {
  if (log::enabled(log::Level::Debug, kSocks5LogTarget)) {
    log::debug(kSocks5LogTarget, "socks5: CONNECT (relay) {} over existing stream",
               socks5::join_host_port(metadata.host.view(), metadata.destination_port));
  }
  if (tls_) {
    auto secured = co_await tls_->connect(std::move(stream));
    if (!secured) co_return fail(QuarnError::proxy(secured.error().to_string()));
    stream = std::move(*secured);
  }
  auto done = co_await run_handshake(*stream, metadata.host.view(), metadata.destination_ip,
                                     metadata.destination_port);
  if (!done) co_return fail(std::move(done).error());
  co_return std::move(stream);
}

Task<QResult<PacketConnPtr>> Socks5Adapter::dial_udp(const Metadata&, const DialContext& ctx) {
  if (!udp_) co_return fail(QuarnError::not_supported("socks5: UDP ASSOCIATE not enabled (set `udp: true`)"));

  auto control = co_await dial_stream(ctx);
  if (!control) co_return fail(std::move(control).error());
  auto negotiated = co_await negotiate_and_auth(**control);
  if (!negotiated) co_return fail(std::move(negotiated).error());

  // UDP ASSOCIATE for 0.0.0.0:0: the client's address is not known yet.
  static constexpr std::array<std::uint8_t, 10> kAssociate{
      socks5::kVersion, socks5::kCmdUdpAssociate, 0, socks5::kAtypV4, 0, 0, 0, 0, 0, 0};
  auto sent = co_await send_and_flush(**control, ConstByteSpan(kAssociate));
  if (!sent) co_return fail(std::move(sent).error());

  ReplyBuffer reply;
  auto bound = co_await read_reply(**control, reply);
  if (!bound) co_return fail(std::move(bound).error());

  SocketAddr relay;
  if (bound->ip && !bound->ip->is_unspecified()) {
    relay = SocketAddr(*bound->ip, bound->port);
  } else {
    // A name, or the unspecified address (which means "the server itself").
    std::string relay_host;
    if (bound->ip) {
      relay_host = server_.str();
    } else {
      if (check_utf8(bound->domain)) co_return fail(QuarnError::proxy("socks5: non-utf8 bound domain"));
      relay_host = std::string(bound->domain);
    }
    auto resolved = co_await resolve_proxy_host(ctx, std::move(relay_host), bound->port);
    if (!resolved) co_return fail(QuarnError::io(std::move(resolved).error()));
    relay = *resolved;
    relay.set_port(bound->port);
  }
  if (log::enabled(log::Level::Debug, kSocks5LogTarget)) {
    log::debug(kSocks5LogTarget, "socks5: UDP ASSOCIATE via {} \u2192 relay {}", addr_.view(), relay.to_string());
  }

  const BindAddr bind_addr(relay.is_v6() ? "[::]:0" : "0.0.0.0:0");
  auto socket = co_await bind_udp(bind_addr);
  if (!socket) co_return fail(QuarnError::io(std::move(socket).error()));
  boost::system::error_code ec;
  socket->connect(to_udp_endpoint(relay), ec);
  if (ec) co_return fail(QuarnError::io(io_error_from(ec)));

  const auto executor = co_await asio::this_coro::executor;
  ControlGuard guard = ControlGuard::spawn(executor, std::move(*control));
  PacketConnPtr conn = std::make_shared<Socks5UdpConn>(std::move(*socket), std::move(guard));
  co_return std::move(conn);
}

}  // namespace quarn
