#pragma once
// Helpers of the HTTP proxy inbound's end-to-end tests: the proxy itself on
// its own event-loop thread, a dialer that connects straight to the target,
// the Python origins, running curl, and a blocking loopback client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_glue.h"
#include "common/log.h"
#include "listener/http_inbound.h"
#include "listener/sniffer.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_command.h"
#include "transport/socket_conn.h"

namespace quarn::listener::test {

namespace asio = boost::asio;
using test_support::free_port;
using test_support::PeerProcess;
using test_support::wait_for_tcp;

inline constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// ---- Direct test dialer ----------------------------------------------------------

inline Task<IoResult<void>> pump(ProxyConn& from, ProxyConn& to) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto n = co_await from.poll_read(ByteSpan(buf));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) {
      (void)co_await to.poll_shutdown();
      co_return IoResult<void>{};
    }
    auto w = co_await write_all(to, ConstByteSpan(buf.data(), *n));
    if (!w) co_return w;
  }
}

class DirectRoute final : public HttpRoute {
 public:
  explicit DirectRoute(ConnPtr conn) : conn_(std::move(conn)) {}
  ProxyConn& stream() override { return *conn_; }
  Task<void> cancelled() override {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    (void)co_await never.async_wait(kAwaitTuple);
  }
  Task<IoResult<void>> relay(ProxyConn& client) override {
    using namespace asio::experimental::awaitable_operators;
    auto up = pump(client, *conn_);
    auto down = pump(*conn_, client);
    auto both_op = std::move(up) && std::move(down);
    auto both = co_await std::move(both_op);
    if (!std::get<0>(both)) co_return std::get<0>(both);
    co_return std::get<1>(both);
  }

 private:
  ConnPtr conn_;
};

// Connects to the destination IP (or 127.0.0.1 for "localhost"); records
// what it was asked. `fail_with` makes every dial fail with that text.
class DirectTestDialer final : public HttpDialer {
 public:
  Task<Result<std::unique_ptr<HttpRoute>, std::string>> dial(Metadata metadata) override {
    using R = Result<std::unique_ptr<HttpRoute>, std::string>;
    {
      std::lock_guard lock(mu);
      dialed.push_back(metadata);
    }
    if (!fail_with.empty()) co_return R(unexpected(fail_with));
    IpAddr ip = metadata.destination_ip ? *metadata.destination_ip : IpAddr::v4(127, 0, 0, 1);
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    const auto endpoint = to_tcp_endpoint(SocketAddr(ip, metadata.destination_port));
    auto [ec] = co_await socket.async_connect(endpoint, kAwaitTuple);
    if (ec) co_return R(unexpected(io_error_from(ec).to_string()));
    co_return R(std::unique_ptr<HttpRoute>(std::make_unique<DirectRoute>(transport::make_socket_conn(std::move(socket)))));
  }
  std::size_t dial_count() {
    std::lock_guard lock(mu);
    return dialed.size();
  }

  std::mutex mu;
  std::vector<Metadata> dialed;
  std::string fail_with;
};

// ---- The proxy ----------------------------------------------------------------------

// Accepts on 127.0.0.1 and serves each connection as an HTTP proxy, on an
// event loop of its own thread.
class ProxyUnderTest {
 public:
  explicit ProxyUnderTest(std::shared_ptr<HttpDialer> dialer, std::shared_ptr<const AuthConfig> auth = nullptr,
                          std::shared_ptr<const SnifferRuntime> sniffer = nullptr)
      : dialer_(std::move(dialer)), auth_(std::move(auth)), sniffer_(std::move(sniffer)), acceptor_(io_) {
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ProxyUnderTest() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  int finished() const { return finished_; }

 private:
  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwaitTuple);
      if (ec) co_return;
      ++accepted_;
      HttpInboundContext ctx;
      ctx.src_addr = from_endpoint(socket.remote_endpoint());
      ctx.inbound_name = "http-test";
      ctx.inbound_port = port_;
      ctx.auth = auth_;
      ctx.sniffer = sniffer_;
      ctx.dialer = dialer_;
      auto serve = serve_counted(std::move(socket), std::move(ctx));
      asio::co_spawn(io_, std::move(serve), asio::detached);
    }
  }
  Task<void> serve_counted(asio::ip::tcp::socket socket, HttpInboundContext ctx) {
    co_await serve_http_connection(std::move(socket), std::move(ctx));
    ++finished_;
  }

  std::shared_ptr<HttpDialer> dialer_;
  std::shared_ptr<const AuthConfig> auth_;
  std::shared_ptr<const SnifferRuntime> sniffer_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::thread thread_;
};

// ---- Origins -----------------------------------------------------------------------------

inline std::string origin_script() { return QUARN_HTTP_ORIGIN_SCRIPT; }

// The Python origin: "body" (echoes a digest of request bodies), "ws"
// (WebSocket echo) or "early" (answers 413 without reading the body).
class PythonOrigin {
 public:
  explicit PythonOrigin(const std::string& mode) {
    port_ = free_port();
    process_ = std::make_unique<PeerProcess>(
        "/usr/bin/python3", std::vector<std::string>{"python3", origin_script(), mode, std::to_string(port_)});
    wait_for_tcp(*process_, port_, "python origin");
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// ---- Clients ------------------------------------------------------------------------------

using test_support::CommandResult;
using test_support::run_command;

// A blocking TCP client on 127.0.0.1 with a receive timeout.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Reads until the text ends with CR LF CR LF (or the peer closes).
  std::string read_head() {
    std::string out;
    char c = 0;
    while (!out.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) out.push_back(c);
    return out;
  }
  std::string read_exact(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Reads until the peer closes (or the receive timeout).
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the peer closed within `ms` milliseconds.
  bool closed_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char c = 0;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// ---- Log capture ----------------------------------------------------------------------------

class CaptureSink : public log::Sink {
 public:
  struct Captured {
    log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  CaptureSink() { log::set_sink(this); }
  ~CaptureSink() override { log::set_sink(nullptr); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& e) override {
    std::lock_guard lock(mu_);
    Captured c{e.level, std::string(e.message), {}};
    for (const auto& f : e.fields) c.fields.emplace_back(std::string(f.key), f.value);
    events_.push_back(std::move(c));
  }
  int count(log::Level level, std::string_view message) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += (e.level == level && e.message == message) ? 1 : 0;
    return n;
  }
  std::vector<Captured> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<Captured> events_;
};

}  // namespace quarn::listener::test
