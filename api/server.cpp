#include "api/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/auth.h"
#include "api/http_server.h"
#include "api/routes.h"
#include "api/state.h"
#include "common/asio_glue.h"
#include "common/async_lock.h"
#include "common/blocking.h"
#include "common/event_loops.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/sleep.h"
#include "common/strand.h"
#include "platform/process_lookup.h"
#include "transport/socket_conn.h"

namespace quarn::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unix_stream = asio::local::stream_protocol;

namespace {

constexpr std::string_view kEngineTarget = "quarncore";

// The process umask is process-wide: changes of it are serialised here.
std::mutex& umask_lock() {
  static std::mutex m;
  return m;
}

// The two ends of an accepted TCP connection: the client's, ours.
struct TcpEnds {
  SocketAddr client;
  SocketAddr local;
};

// Without a secret, TCP carries no credential: only a client socket of the
// engine's own user, or of root, is served (the Unix socket is owner-only
// for the same reason). An owner that cannot be found is refused.
//
// The kernel is asked for the client socket alone, which it answers at once
// (a few system calls on this thread); only when that answer is not there
// does the full look-up run on the blocking pool.
Task<bool> client_user_allowed(TcpEnds ends) {
  std::optional<std::uint32_t> uid;
  auto asked = platform::tcp_socket_owner(ends.client, ends.local);
  if (asked) {
    uid = asked->uid;
  } else {
    if (log::enabled(log::Level::Debug, kApiTarget)) {
      log::debug(kApiTarget, "owner of controller client {} looked up in full: {}", ends.client.to_string(),
                 asked.error());
    }
    auto job = [ends] { return platform::find_process(Network::Tcp, ends.client, ends.local); };
    try {
      auto owner = co_await run_blocking(std::move(job));
      if (owner) uid = owner->uid;
    } catch (const std::exception&) {
      co_return false;
    }
  }
  const std::uint32_t us = ::geteuid();
  if (uid && (*uid == us || *uid == 0)) co_return true;
  if (log::enabled(log::Level::Debug, kApiTarget)) {
    log::debug(kApiTarget, "refused controller connection from {}: {}", ends.client.to_string(),
               uid ? fmt::format("its socket belongs to uid {}", *uid)
                   : std::string("the owner of its socket is unknown"));
  }
  co_return false;
}

// Serves one accepted connection under its permit.
Task<void> serve_one(ConnPtr conn, std::shared_ptr<const ApiState> state, AsyncSemaphore::Permit permit,
                     UnauthenticatedTicket ticket) {
  co_await serve_api_connection(std::move(conn), std::move(state), kApiReadTimeout, std::move(ticket));
  permit.release();
}

// The same for a TCP connection without a secret, once its user is known.
Task<void> serve_one_checked(ConnPtr conn, std::shared_ptr<const ApiState> state, AsyncSemaphore::Permit permit,
                             TcpEnds ends) {
  const bool allowed = co_await client_user_allowed(ends);
  if (allowed) co_await serve_api_connection(std::move(conn), std::move(state));
  permit.release();
}

// After an accept error: a short pause, so that a full descriptor table
// does not turn into a busy loop.
Task<void> accept_pause() { return sleep_for(std::chrono::milliseconds(50)); }

bool accept_error_is_fatal(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// An accepted socket as the ProxyConn the server reads, moved to the event
// loop `loop` (the accept itself runs on the acceptor's loop: an operation
// pending there holds nothing of another loop, whichever loop goes first at
// shutdown). The socket layer reads and writes the descriptor directly,
// whatever its family, so a Unix stream is carried as a TCP socket object.
template <class Socket>
ConnPtr adopt_on(Socket s, tcp protocol, const asio::any_io_executor& loop) {
  boost::system::error_code ec;
  const int fd = s.release(ec);
  if (ec) return nullptr;
  tcp::socket moved(loop);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return transport::make_socket_conn(std::move(moved));
}

ConnPtr unix_conn(unix_stream::socket s, const asio::any_io_executor& loop) {
  return adopt_on(std::move(s), tcp::v4(), loop);
}

// How long the check for a live server at the pipe path waits for the
// connection to be taken or refused.
constexpr int kPipeProbeLimitMs = 200;

// Someone listens on the socket at `path`: it takes a connection, or its
// backlog is full, or the connection is still pending after the limit.
// Never blocks longer than the limit (a listener that does not accept
// must not hold the start): run on the blocking pool.
bool socket_is_served(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
  if (errno == EAGAIN) return true;
  if (errno != EINPROGRESS) return false;
  pollfd pfd{fd.get(), POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&pfd, 1, kPipeProbeLimitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return true;
  int error = 0;
  socklen_t len = sizeof(error);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  return error == 0 || error == EAGAIN;
}

// Accepts until the acceptor fails for good, at most kMaxApiConnections
// connections served at once, of which at most
// kMaxUnauthenticatedConnections before they pass authentication when a
// secret is set (their heads due within `unauthenticated_head_timeout`); each is served in a task of its own, on the runtime's
// event loops in turn, as the listeners spread theirs.
template <class Acceptor, class ToConn>
Task<IoResult<void>> accept_loop(Acceptor& acceptor, std::shared_ptr<const ApiState> state,
                                 std::chrono::milliseconds unauthenticated_head_timeout, ToConn to_conn) {
  LoopSpread loops(acceptor.get_executor());
  AsyncSemaphore slots(kMaxApiConnections);
  const auto unauthenticated = state->secret.empty() ? nullptr
                                                     : std::make_shared<UnauthenticatedSet>(
                                                           kMaxUnauthenticatedConnections, unauthenticated_head_timeout);
  for (;;) {
    auto permit = co_await slots.acquire();
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) {
      if (accept_error_is_fatal(ec)) co_return Unexpected<IoError>{io_error_from(ec)};
      co_await accept_pause();
      continue;
    }
    std::optional<TcpEnds> check_user;
    if constexpr (std::is_same_v<std::decay_t<decltype(socket)>, tcp::socket>) {
      if (state->secret.empty()) {
        boost::system::error_code ignored;
        check_user = TcpEnds{from_endpoint(socket.remote_endpoint(ignored)), from_endpoint(socket.local_endpoint(ignored))};
      }
    }
    const int fd = socket.native_handle();
    const auto loop = loops.next();
    ConnPtr conn = to_conn(std::move(socket), loop);
    if (!conn) continue;
    UnauthenticatedTicket ticket;
    if (unauthenticated) ticket = UnauthenticatedTicket(unauthenticated, fd);
    if (check_user) {
      asio::co_spawn(connection_strand(loop), serve_one_checked(std::move(conn), state, std::move(permit), *check_user),
                     asio::detached);
    } else {
      asio::co_spawn(connection_strand(loop), serve_one(std::move(conn), state, std::move(permit), std::move(ticket)),
                     asio::detached);
    }
  }
}

}  // namespace

ApiServer::ApiServer(ControllerInputs inputs) : unauthenticated_head_timeout_(inputs.unauthenticated_head_timeout) {
  auto state = std::make_shared<ApiState>();
  state->shared = std::move(inputs.shared);
  state->logs = std::move(inputs.logs);
  state->tun = std::move(inputs.tun);
  state->listeners = std::move(inputs.listeners);
  state->secret = inputs.secret.value_or(std::string());
  if (!secret_fits_header(state->secret)) {
    log::warn(kApiTarget,
              "secret cannot be sent in an Authorization header (it holds characters other than printable ASCII, "
              "or starts or ends with a blank): every REST route will refuse every request; set `secret` to "
              "printable ASCII without surrounding blanks");
  }
  state->hub = std::move(inputs.hub);
  state->json_bodies = AsyncSemaphore::create(kMaxJsonBodiesInFlight);
  if (state->shared && state->shared->tunnel) {
    state->records = std::make_shared<RequestRecordStreamManager>(state->shared->tunnel->statistics());
  }
  state_ = std::move(state);
}

ApiServer::~ApiServer() = default;

std::optional<SocketAddr> ApiServer::tcp_bound() const {
  std::lock_guard g(bound_lock_);
  return tcp_bound_;
}

Task<IoResult<void>> ApiServer::run_with_listener(SocketAddr address) {
  if (state_->secret.empty() && !address.ip().is_loopback()) {
    co_return io_fail(IoErrorKind::PermissionDenied,
                      "external-controller " + address.to_string() +
                          " is not a loopback address and no secret is set; set `secret` to serve it");
  }
  if (state_->secret.empty()) {
    log::warn(kApiTarget,
              "external-controller {} is served without a secret: only connections of this user or root are "
              "taken; set `secret` to require a token",
              address.to_string());
  }
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::acceptor acceptor(ex);
  const auto ep = to_tcp_endpoint(address);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Unexpected<IoError>{io_error_from(ec)};
  const SocketAddr local = from_endpoint(acceptor.local_endpoint(ec));
  if (ec) co_return Unexpected<IoError>{io_error_from(ec)};
  {
    std::lock_guard g(bound_lock_);
    tcp_bound_ = local;
  }
  log::info(kApiTarget, "REST API listening on {}", local.to_string());
  auto to_conn = [](tcp::socket socket, const asio::any_io_executor& loop) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const tcp protocol = socket.local_endpoint(ignored).protocol();
    return adopt_on(std::move(socket), protocol, loop);
  };
  co_return co_await accept_loop(acceptor, state_, unauthenticated_head_timeout_, to_conn);
}

Task<IoResult<void>> ApiServer::run_on_pipe(std::string path) {
  if (path.size() > kMaxPipePathBytes) {
    co_return io_fail(IoErrorKind::InvalidInput, fmt::format("unix socket path is {} bytes, longer than the {}-byte limit: {}",
                                                             path.size(), kMaxPipePathBytes, path));
  }
  if (path.empty() || path.find('\0') != std::string::npos) {
    co_return io_fail(IoErrorKind::InvalidInput, "unix socket path is empty or holds a NUL byte");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      co_return io_fail(IoErrorKind::AlreadyExists, "controller pipe path exists and is not a socket: " + path);
    }
    // A socket left by an earlier run is replaced; one that another
    // process still serves on is not taken from it.
    auto probe = [path] { return socket_is_served(path); };
    if (co_await run_blocking(std::move(probe))) {
      co_return io_fail(IoErrorKind::AddrInUse, "controller pipe path is served by another process: " + path);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) co_return io_fail_errno(errno);
  } else if (errno != ENOENT) {
    co_return io_fail_errno(errno);
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) co_return io_fail_errno(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int bind_rc = 0;
  int bind_errno = 0;
  {
    // Created owner-only from the start: no moment in which others could
    // connect before the mode is set.
    std::lock_guard g(umask_lock());
    const mode_t old = ::umask(0177);
    bind_rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    bind_errno = errno;
    ::umask(old);
  }
  if (bind_rc != 0) co_return io_fail_errno(bind_errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) co_return io_fail_errno(errno);
  if (::fchownat(AT_FDCWD, path.c_str(), ::getuid(), ::getgid(), AT_SYMLINK_NOFOLLOW) != 0) {
    co_return io_fail_errno(errno);
  }

  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  unix_stream::acceptor acceptor(ex);
  acceptor.assign(unix_stream(), fd.get(), ec);
  if (ec) co_return Unexpected<IoError>{io_error_from(ec)};
  (void)fd.release();
  pipe_bound_.store(true);
  log::info(kApiTarget, "REST API listening on pipe {}", path);
  co_return co_await accept_loop(acceptor, state_, unauthenticated_head_timeout_, &unix_conn);
}

namespace {

Task<void> run_tcp(std::shared_ptr<ApiServer> server, SocketAddr address) {
  auto r = co_await server->run_with_listener(address);
  if (!r) log::error(kEngineTarget, "API server error: {}", r.error().to_string());
}

Task<void> run_pipe(std::shared_ptr<ApiServer> server, std::string path) {
  auto r = co_await server->run_on_pipe(path);
  if (!r) log::error(kEngineTarget, "REST API pipe listener unavailable: {}", r.error().to_string());
}

void log_escape(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(kEngineTarget, "controller API task ended with an error: {}", ex.what());
  } catch (...) {
    log::error(kEngineTarget, "controller API task ended with an error");
  }
}

}  // namespace

void start_controller(const asio::any_io_executor& executor, ControllerInputs inputs) {
  const std::optional<SocketAddr> tcp_address = inputs.tcp_address;
  const std::optional<std::string> pipe = inputs.pipe_path;
  auto server = std::make_shared<ApiServer>(std::move(inputs));
  if (tcp_address) asio::co_spawn(fresh_strand(executor), run_tcp(server, *tcp_address), log_escape);
  if (pipe) asio::co_spawn(fresh_strand(executor), run_pipe(server, *pipe), log_escape);
}

}  // namespace quarn::api
