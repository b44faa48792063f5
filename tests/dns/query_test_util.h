/*
 * Gives DNS client tests fakes that they can inspect after a lookup: coroutine proxy adapters that
 * open real TCP connections, and a resolver that answers from a map. Tests pass an adapter where a
 * proxy is expected, run the query and then read its counters, or for TestProxy the metadata and
 * scoped resolver of the latest dial. Counters are atomic and the recorded state is guarded by a
 * mutex, so a test may read them from a thread other than the one that dials. Failures are
 * returned as error values, and UDP dials are refused by both adapters.
 */
#pragma once
// Helpers of the DNS client tests: running a task on a fresh event loop,
// capturing log events, proxy adapters for tests (one that dials directly,
// fails or waits first; a minimal SOCKS5 client), and a fixed host resolver.

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/tuning_override.h"
#include "common/dial.h"
#include "common/error.h"
#include "common/health.h"
#include "common/log.h"
#include "common/proxy.h"
#include "common/resolver.h"
#include "common/tuning.h"
#include "transport/socket_conn.h"

namespace quarn::dns::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test_support::run;

using test_support::LogCapture;

using TuningOverride = test_support::TuningOverride;

// A proxy adapter for tests. It dials the destination it is asked for (or
// a fixed target: a proxy whose path reaches another server), or fails, and
// can wait before doing either.
class TestProxy final : public ProxyAdapter {
 public:
  // The options combine: the delay is waited out first, then `fail` decides, and `target` matters
  // only for a dial that goes on to connect.
  struct Options {
    bool fail = false;
    std::chrono::milliseconds delay{0};
    // Replaces the destination that is connected to, but not the one recorded, so last_metadata()
    // still shows what the client asked for.
    std::optional<SocketAddr> target{};
    std::string fail_text = "refused by test proxy";
  };

  TestProxy(std::string name, Options options) : name_(std::move(name)), options_(std::move(options)) {}

  std::string_view name() const override { return name_; }
  AdapterType adapter_type() const override { return AdapterType::Socks5; }
  // Reported text only; dial_tcp() does not connect to this address.
  std::string_view addr() const override { return "127.0.0.1:1"; }
  bool support_udp() const override { return false; }
  ProxyHealth& health() const override { return health_; }

  // Counts and records before it waits or fails, so dials() and last_metadata() also cover dials
  // that were refused or are still waiting.
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& md, const DialContext& ctx) override {
    ++dials_;
    {
      // The lock's scope ends before the first co_await below, so the mutex is not held while the
      // coroutine is suspended.
      std::lock_guard lock(mu_);
      last_ = md;
      last_scoped_resolver_ = ctx.scoped_resolver;
    }
    // A request without a destination address falls back to a default-constructed one, as this
    // adapter resolves no names.
    const SocketAddr destination = options_.target.value_or(SocketAddr(md.destination_ip.value_or(IpAddr()), md.destination_port));
    if (options_.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, options_.delay);
      // as_tuple delivers the wait's error code as a value instead of throwing it, and the result
      // is ignored on purpose.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (options_.fail) {
      co_return Unexpected<QuarnError>{QuarnError::io(IoError(IoErrorKind::ConnectionRefused, options_.fail_text))};
    }
    auto socket = co_await connect_tcp(destination);
    if (!socket) co_return Unexpected<QuarnError>{QuarnError::io(socket.error())};
    co_return transport::make_socket_conn(std::move(*socket));
  }
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata&, const DialContext&) override {
    co_return Unexpected<QuarnError>{QuarnError::udp_not_supported()};
  }

  int dials() const { return dials_; }
  Metadata last_metadata() const {
    // The copy is made under the lock, so the caller gets one consistent snapshot even if another
    // dial starts meanwhile.
    std::lock_guard lock(mu_);
    return last_;
  }
  std::shared_ptr<HostResolver> last_scoped_resolver() const {
    std::lock_guard lock(mu_);
    return last_scoped_resolver_;
  }

 private:
  std::string name_;
  Options options_;
  // Mutable because the const accessor has to hand out a non-const reference.
  mutable ProxyHealth health_;
  std::atomic<int> dials_{0};
  mutable std::mutex mu_;
  Metadata last_;
  std::shared_ptr<HostResolver> last_scoped_resolver_;
};

// A minimal SOCKS5 client (no authentication, CONNECT to an IP address),
// enough to carry DNS streams through a real SOCKS5 server. The server's
// host name is resolved as proxy-server names are (the dial context's
// scoped resolver first).
class Socks5TestProxy final : public ProxyAdapter {
 public:
  Socks5TestProxy(std::string name, std::string server_host, std::uint16_t server_port)
      : name_(std::move(name)), host_(std::move(server_host)), port_(server_port) {}

  std::string_view name() const override { return name_; }
  AdapterType adapter_type() const override { return AdapterType::Socks5; }
  std::string_view addr() const override { return host_; }
  bool support_udp() const override { return false; }
  ProxyHealth& health() const override { return health_; }

  // Connects to the proxy server, not to the destination, and then asks it to open the tunnel. The
  // caller receives the connection only after the whole reply has been read, with the stream at
  // the first tunnelled byte.
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& md, const DialContext& ctx) override {
    const SocketAddr destination(md.destination_ip.value_or(IpAddr()), md.destination_port);
    auto resolving = resolve_proxy_host(ctx, host_, port_);
    auto server = co_await std::move(resolving);
    if (!server) co_return Unexpected<QuarnError>{QuarnError::io(server.error())};
    auto socket = co_await connect_tcp(*server);
    if (!socket) co_return Unexpected<QuarnError>{QuarnError::io(socket.error())};
    ConnPtr conn = transport::make_socket_conn(std::move(*socket));

    // Version 5, one offered method, and method 0, which is no authentication.
    const std::vector<std::uint8_t> greeting = {0x05, 0x01, 0x00};
    if (auto w = co_await write_all(*conn, greeting); !w) co_return Unexpected<QuarnError>{QuarnError::io(w.error())};
    std::array<std::uint8_t, 2> choice{};
    if (auto r = co_await read_exact(*conn, choice); !r) co_return Unexpected<QuarnError>{QuarnError::io(r.error())};
    if (choice[0] != 0x05 || choice[1] != 0x00) co_return Unexpected<QuarnError>{QuarnError::no_acceptable_method()};

    // Version 5, command CONNECT and a reserved zero. The address type, the address and the port
    // are appended below in that order.
    std::vector<std::uint8_t> request = {0x05, 0x01, 0x00};
    sockaddr_storage ss{};
    destination.to_sockaddr(ss);
    if (destination.is_v4()) {
      request.push_back(0x01);
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      // A sockaddr holds its address in network byte order, which is what the protocol wants, so
      // the bytes are copied unchanged.
      request.insert(request.end(), b, b + 4);
    } else {
      request.push_back(0x04);
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      request.insert(request.end(), b, b + 16);
    }
    // The port goes out high byte first: 853 becomes 0x03 0x55.
    request.push_back(static_cast<std::uint8_t>(destination.port() >> 8));
    request.push_back(static_cast<std::uint8_t>(destination.port()));
    if (auto w = co_await write_all(*conn, request); !w) co_return Unexpected<QuarnError>{QuarnError::io(w.error())};
    std::array<std::uint8_t, 4> head{};
    if (auto r = co_await read_exact(*conn, head); !r) co_return Unexpected<QuarnError>{QuarnError::io(r.error())};
    // The second byte is the server's reply code. Zero means success, and another value is carried
    // in the error.
    if (head[1] != 0x00) co_return Unexpected<QuarnError>{QuarnError::socks5_connect_failed(head[1])};
    // The reply ends with a bound address and a two-byte port, 16 + 2 bytes for IPv6 or 4 + 2 for
    // IPv4. They have to be consumed, or the DNS stream would read them as its own data.
    std::vector<std::uint8_t> rest(head[3] == 0x04 ? 18 : 6);
    if (auto r = co_await read_exact(*conn, rest); !r) co_return Unexpected<QuarnError>{QuarnError::io(r.error())};
    // Counted after the complete reply, so unlike TestProxy's counter this one leaves failed
    // attempts out.
    ++connects_;
    co_return conn;
  }
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata&, const DialContext&) override {
    co_return Unexpected<QuarnError>{QuarnError::udp_not_supported()};
  }

  int connects() const { return connects_; }

 private:
  std::string name_;
  std::string host_;
  std::uint16_t port_;
  mutable ProxyHealth health_;
  std::atomic<int> connects_{0};
};

// Answers fixed names; counts the lookups.
class FixedHostResolver final : public HostResolver {
 public:
  explicit FixedHostResolver(std::map<std::string, IpAddr> table) : table_(std::move(table)) {}

  // Names are matched exactly, including letter case. The counter goes up before the search, so
  // failed lookups count too.
  Task<IoResult<IpAddr>> resolve(std::string host) override {
    ++lookups_;
    auto it = table_.find(host);
    if (it == table_.end()) co_return io_fail(IoErrorKind::NotFound, "unknown test host " + host);
    co_return it->second;
  }
  // Shares the table and the counter with resolve(), and wraps the one address in a list.
  Task<IoResult<std::vector<IpAddr>>> resolve_all(std::string host) override {
    ++lookups_;
    auto it = table_.find(host);
    if (it == table_.end()) co_return io_fail(IoErrorKind::NotFound, "unknown test host " + host);
    co_return std::vector<IpAddr>{it->second};
  }
  // Ignored, so that a preload can change neither the answers nor the lookup count.
  void preload(std::string_view, std::vector<IpAddr>, Duration) override {}

  int lookups() const { return lookups_; }

 private:
  // Not modified after construction, so lookups can read it without a lock.
  std::map<std::string, IpAddr> table_;
  std::atomic<int> lookups_{0};
};

}  // namespace quarn::dns::test
