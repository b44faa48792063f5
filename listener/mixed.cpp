#include "listener/mixed.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <optional>

#include "common/asio_glue.h"
#include "common/event_loops.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/strand.h"
#include "listener/accept_loop.h"
#include "listener/http_inbound.h"
#include "listener/sniffer.h"
#include "listener/socks5_inbound.h"

namespace quarn::listener {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The connection limit. Its state lives on the accept loop's executor (its
// loop, or a strand of it); permits given back from connection tasks are
// posted there.
struct Limiter {
  Limiter(asio::any_io_executor s, std::size_t n) : strand(s), timer(s), available(n) {}
  asio::any_io_executor strand;
  asio::steady_timer timer;
  std::size_t available;
};

// One connection's share of the limit; given back when dropped.
struct Permit {
  std::shared_ptr<Limiter> limiter;
  Permit() = default;
  explicit Permit(std::shared_ptr<Limiter> l) : limiter(std::move(l)) {}
  Permit(Permit&& o) noexcept : limiter(std::move(o.limiter)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (!limiter) return;
    auto l = std::move(limiter);
    auto strand = l->strand;
    asio::post(strand, [l = std::move(l)] {
      ++l->available;
      l->timer.cancel();
    });
  }
};

struct ConnectionContext {
  SocketAddr src_addr;
  std::string name;
  std::uint16_t port = 0;
  tunnel::Tunnel tunnel;
  std::shared_ptr<const SnifferRuntime> sniffer;
  std::shared_ptr<const AuthConfig> auth;
  SocketAddr listen_addr;
};

Task<void> serve_connection(tcp::socket socket, ConnectionContext ctx, std::optional<Permit> permit) {
  // The client's first bytes are read here, once, and handed to the inbound
  // they name: bytes already received without a timer; a client that sends
  // nothing gives its place back after the head time limit. With a sniffer
  // the read stops where the SOCKS5 negotiation would.
  std::array<std::uint8_t, kSocks5HandshakeBytes> first;
  const std::size_t limit = ctx.sniffer ? kSocks5ExactFirstRead : first.size();
  const auto deadline = std::chrono::steady_clock::now() + inbound_head_timeout();
  auto got = co_await detail::read_some_before(socket, ByteSpan(first.data(), limit), deadline);
  if (!got) {
    log::debug(kMixedLogTarget, "Peek error: {}", got.error().to_string());
    co_return;
  }
  if (*got == 0) co_return;
  const ConstByteSpan already_read(first.data(), *got);
  if (first[0] == 0x05) {
    // A named context: the compiler mishandles a temporary built in the
    // awaited expression.
    Socks5Context sctx{ctx.src_addr,          std::move(ctx.tunnel), std::move(ctx.name), ctx.port,
                       std::move(ctx.sniffer), std::move(ctx.auth),  ctx.listen_addr};
    co_await handle_socks5(std::move(socket), std::move(sctx), already_read);
  } else {
    co_await handle_http_owned(std::move(socket), ctx.src_addr, ctx.tunnel, ctx.name, ctx.sniffer, ctx.auth,
                               ctx.port, std::vector<std::uint8_t>(already_read.begin(), already_read.end()),
                               ctx.listen_addr);
  }
}

}  // namespace

namespace detail {

IoResult<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const SocketAddr& listen,
                                      bool reuse_port) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(executor);
  const auto ep = to_tcp_endpoint(listen);
  acceptor.open(ep.protocol(), ec);
  if (ec) return Unexpected<IoError>{io_error_from(ec)};
  const bool dual = listen.is_v6() && listen.ip().is_unspecified();
  if (dual) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (ec) return Unexpected<IoError>{io_error_from(ec)};
  if (reuse_port) {
    const int on = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      return Unexpected<IoError>{IoError::last_os_error()};
    }
  }
  acceptor.bind(ep, ec);
  if (ec) return Unexpected<IoError>{io_error_from(ec)};
  acceptor.listen(dual ? 1024 : 128, ec);
  if (ec) return Unexpected<IoError>{io_error_from(ec)};
  acceptor.non_blocking(true, ec);
  if (ec) return Unexpected<IoError>{io_error_from(ec)};
  return acceptor;
}

IoResult<void> port_is_free(const SocketAddr& listen) {
  // A plain bind, as a listener without SO_REUSEPORT makes it: it fails on a
  // port any other socket listens on, SO_REUSEPORT or not, so another
  // process's group is never joined. The probe is closed before the group
  // binds (a socket bound without the option would keep the group out).
  UniqueFd probe(::socket(listen.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return Unexpected<IoError>{IoError::last_os_error()};
  const int on = 1;
  if (listen.is_v6() && listen.ip().is_unspecified()) {
    const int off = 0;
    (void)::setsockopt(probe.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  } else {
    (void)::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_storage sa{};
  const socklen_t len = listen.to_sockaddr(sa);
  if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    return Unexpected<IoError>{IoError::last_os_error()};
  }
  return {};
}

Task<IoResult<Accepted>> accept_next(tcp::acceptor& acceptor, const asio::any_io_executor& loop) {
  for (;;) {
    // accept4 straight away: the socket library's own blocking accept would
    // poll without a timeout after a connection aborted in the backlog. The
    // peer's address comes with it, and the family tells the protocol.
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // The descriptor is this socket's alone: nothing duplicates an
      // accepted connection.
      auto socket = adopt_nonblocking<tcp::socket>(loop, peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd,
                                                   Descriptor::Sole);
      if (!socket) {
        ::close(fd);
        co_return Unexpected<IoError>{std::move(socket).error()};
      }
      const auto src = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
      co_return Accepted{std::move(*socket), src.value_or(SocketAddr{})};
    }
    const int err = errno;
    // A client that gave up while queued, or a signal: take the next one.
    if (err == ECONNABORTED || err == EINTR || err == EPROTO) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return Unexpected<IoError>{IoError::from_errno(err)};
    auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
    if (wec) co_return Unexpected<IoError>{io_error_from(wec)};
  }
}

Task<IoResult<std::size_t>> read_some_before(tcp::socket& socket, ByteSpan into,
                                             std::chrono::steady_clock::time_point deadline) {
  if (into.empty()) co_return std::size_t{0};
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Unexpected<IoError>{IoError::last_os_error()};
    break;
  }
  // The receive and the timer race as plain operations of one group (no
  // coroutine of their own); the loser is cancelled.
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto group = asio::experimental::make_parallel_group(
      socket.async_receive(asio::buffer(into.data(), into.size()), asio::deferred),
      timer.async_wait(asio::deferred));
  auto [order, read_ec, n, timer_ec] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  if (order[0] == 1) co_return io_fail(IoErrorKind::TimedOut, "no bytes within the head time limit");
  if (read_ec == asio::error::eof) co_return std::size_t{0};
  if (read_ec) co_return Unexpected<IoError>{io_error_from(read_ec)};
  co_return n;
}

bool accepted_connections_get_nodelay(tcp::acceptor& acceptor) {
#if defined(__linux__)
  boost::system::error_code ec;
  acceptor.set_option(tcp::no_delay(true), ec);
  return !ec;
#else
  (void)acceptor;
  return false;
#endif
}

bool accept_per_loop() {
  const char* v = std::getenv("QUARN_ACCEPT_PER_LOOP");
  return v == nullptr || std::string_view(v) != "0";
}

std::chrono::milliseconds AcceptBackoff::on_error(std::string_view target, std::string_view name,
                                                  const SocketAddr& listen, const IoError& error) {
  delay = next_accept_delay(delay);
  const auto now = std::chrono::steady_clock::now();
  if (!last_warning || now - *last_warning >= std::chrono::seconds(30)) {
    log::emit(log::Level::Warn, target, "TCP accept failed; retrying",
              {log::field("listener", name), log::field("address", listen.to_string()),
               log::field("error", error.to_string()), log::field("retry_ms", delay.count())});
    last_warning = now;
  }
  return delay;
}

}  // namespace detail

bool accept_error_is_retried(const IoError& error) noexcept {
  switch (error.kind()) {
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::WouldBlock:
    case IoErrorKind::TimedOut:
      return true;
    default:
      break;
  }
  switch (error.raw_os_error()) {
    case EINTR:
    case ENOMEM:
    case ENFILE:
    case EMFILE:
    case ENOBUFS:
    case ECONNABORTED:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds previous) noexcept {
  using std::chrono::milliseconds;
  return std::clamp(previous * 2, milliseconds(10), milliseconds(1000));
}

MixedListener::MixedListener(std::string name, SocketAddr listen, tunnel::Tunnel tunnel,
                             std::shared_ptr<const SnifferRuntime> sniffer, std::shared_ptr<const AuthConfig> auth,
                             std::size_t max_connections)
    : name_(std::move(name)),
      listen_(listen),
      tunnel_(std::move(tunnel)),
      sniffer_(std::move(sniffer)),
      auth_(std::move(auth)),
      max_connections_(max_connections) {}

Task<IoResult<void>> MixedListener::run() {
  auto executor = co_await asio::this_coro::executor;
  LoopSpread loops(executor);
  // One acceptor per loop only without a connection limit (whose count
  // lives on one strand).
  const bool per_loop = max_connections_ == 0 && loops.size() > 1 && detail::accept_per_loop();
  // A port another process listens on is refused, as without SO_REUSEPORT
  // ("Address already in use"), instead of sharing its connections.
  if (per_loop && listen_.port() != 0) {
    if (auto free = detail::port_is_free(listen_); !free) co_return Unexpected<IoError>{std::move(free).error()};
  }
  auto bound = detail::bind_listener(executor, listen_, per_loop);
  if (!bound) co_return Unexpected<IoError>{std::move(bound).error()};
  tcp::acceptor acceptor = std::move(*bound);
  boost::system::error_code ec;
  bound_ = from_endpoint(acceptor.local_endpoint(ec));
  if (max_connections_ == 0) {
    log::info(kMixedLogTarget, "Mixed listener '{}' on {} (max_connections=unlimited)", name_, listen_.to_string());
  } else {
    log::info(kMixedLogTarget, "Mixed listener '{}' on {} (max_connections={})", name_, listen_.to_string(),
              max_connections_);
  }
  std::optional<asio::any_io_executor> home;
  if (per_loop) {
    // The other loops' acceptors join the bound port (a port 0 is resolved
    // by now). Each runs on its loop, keeps what it accepts there and holds
    // nothing of another loop; one that fails logs why.
    for (std::size_t i = 1; i < loops.size(); ++i) {
      auto more = detail::bind_listener(loops.next(), bound_, true);
      if (!more) co_return Unexpected<IoError>{std::move(more).error()};
      auto loop = more->get_executor();
      auto strand = connection_strand(loop);
      asio::co_spawn(strand, accept_loop(std::move(*more), strand, loop),
                     [name = name_, listen = listen_](std::exception_ptr, IoResult<void> result) {
                       if (!result) {
                         log::emit(log::Level::Error, kMixedLogTarget, "accept loop ended",
                                   {log::field("listener", name), log::field("address", listen.to_string()),
                                    log::field("error", result.error().to_string())});
                       }
                     });
    }
    // The turn after the others is this loop.
    home = loops.next();
  }
  auto strand = connection_strand(executor);
  auto loop = accept_loop(std::move(acceptor), strand, home);
  co_return co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
}

Task<IoResult<void>> MixedListener::accept_loop(tcp::acceptor acceptor, asio::any_io_executor strand,
                                                std::optional<asio::any_io_executor> home) {
  LoopSpread loops(acceptor.get_executor());
  boost::system::error_code ec;
  std::shared_ptr<Limiter> limiter;
  if (max_connections_ > 0) limiter = std::make_shared<Limiter>(strand, max_connections_);
  bool saturated = false;
  detail::AcceptBackoff backoff;
  asio::steady_timer sleeper(strand);
  const bool nodelay_inherited = detail::accepted_connections_get_nodelay(acceptor);
  for (;;) {
    std::optional<Permit> permit;
    if (limiter) {
      if (limiter->available == 0 && !saturated) {
        log::warn(kMixedLogTarget,
                  "Mixed listener '{}' saturated at {} concurrent connections; new clients will queue", name_,
                  max_connections_);
        saturated = true;
      }
      while (limiter->available == 0) {
        limiter->timer.expires_at(asio::steady_timer::time_point::max());
        co_await limiter->timer.async_wait(kAwait);
      }
      --limiter->available;
      permit.emplace(limiter);
      if (saturated) {
        log::debug(kMixedLogTarget, "Mixed listener '{}' has free capacity again", name_);
        saturated = false;
      }
    }
    const auto loop = home ? *home : loops.next();
    auto accepted = co_await detail::accept_next(acceptor, loop);
    if (!accepted) {
      const IoError error = std::move(accepted).error();
      if (!accept_error_is_retried(error)) co_return Unexpected<IoError>{error};
      permit.reset();
      sleeper.expires_after(backoff.on_error(kMixedLogTarget, name_, listen_, error));
      co_await sleeper.async_wait(kAwait);
      continue;
    }
    backoff.delay = std::chrono::milliseconds(0);
    tcp::socket socket = std::move(accepted->socket);
    const SocketAddr src = accepted->peer;
    if (!nodelay_inherited) socket.set_option(tcp::no_delay(true), ec);
    if (!nodelay_inherited && ec) {
      log::emit(log::Level::Warn, kMixedLogTarget, "failed to enable TCP_NODELAY on mixed connection",
                {log::field("error", io_error_from(ec).to_string()), log::field("src_addr", src.to_string())});
    }
    ConnectionContext ctx{src, name_, bound_.port(), tunnel_, sniffer_, auth_, bound_};
    auto conn_strand = connection_strand(loop);
    auto task = serve_connection(std::move(socket), std::move(ctx), std::move(permit));
    asio::co_spawn(conn_strand, std::move(task), asio::detached);
  }
}

}  // namespace quarn::listener
