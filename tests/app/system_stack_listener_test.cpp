// The system stack's redirect sockets and listeners on loopback kernel
// sockets: the NAT holds the flows a TUN would have opened, clients bind to
// the flows' redirect ports (the TUN's peer address is 127.0.0.1 here) and
// connect or send to the redirect sockets, and the dispatcher reaches echo
// servers on loopback. The binding's retry rule runs over an injected bind
// and clock.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "app/system_stack/listener.h"
#include "app/system_stack/redirect.h"
#include "app/system_stack/wiring.h"
#include "common/asio_glue.h"
#include "common/async_lock.h"
#include "common/descriptor_budget.h"
#include "common/dial.h"
#include "common/heap_trim.h"
#include "common/read_file.h"
#include "common/strand.h"
#include "common/wrapped_proxy.h"
#include "listener/sniffer.h"
#include "platform/process_lookup.h"
#include "proxy/reject.h"
#include "tests/app/log_capture.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/heap_count.h"
#include "tests/support/run_task.h"
#include "tests/support/stub_proxy.h"
#include "tests/support/eventually.h"
#include "tests/tunnel/tunnel_test_support.h"
#include "tun/dns.h"
#include "tunnel/relay.h"
#include "tunnel/tunnel.h"

namespace quarn::system_stack::listener_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using testing_support::CaptureSink;

IpAddr ip(const char* text) { return *IpAddr::parse(text); }
const IpAddr kLoopback = ip("127.0.0.1");

using test_support::eventually;

// ---- peers on loopback ----------------------------------------------------------------

// Echoes every TCP connection until cancelled.
Task<void> tcp_echo(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (ec) co_return;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](tcp::socket s) -> Task<void> {
          std::array<char, 4096> buf;
          for (;;) {
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
            if (rec) co_return;
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kAwait);
            if (wec) co_return;
          }
        }(std::move(socket)),
        asio::detached);
  }
}

// Echoes datagrams, from `answer_from` when given (a second address).
Task<void> udp_echo(std::shared_ptr<udp::socket> socket, std::shared_ptr<udp::socket> answer_from) {
  std::array<char, 65536> buf;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, kAwait);
    if (ec) co_return;
    udp::socket& out = answer_from ? *answer_from : *socket;
    co_await out.async_send_to(asio::buffer(buf.data(), n), from, kAwait);
  }
}

// Echo servers on 127.0.0.1 with a port of the kernel's, each serving on a
// strand of its own until closed.
std::shared_ptr<tcp::acceptor> start_tcp_echo(const asio::any_io_executor& ex) {
  auto echo = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(fresh_strand(ex), tcp_echo(echo), asio::detached);
  return echo;
}
std::shared_ptr<udp::socket> start_udp_echo(const asio::any_io_executor& ex,
                                            std::shared_ptr<udp::socket> answer_from = nullptr) {
  auto echo = std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(fresh_strand(ex), udp_echo(echo, std::move(answer_from)), asio::detached);
  return echo;
}

// A TCP client bound to (127.0.0.1, `from_port`), connected to `to_port`.
Task<tcp::socket> connect_from(std::uint16_t from_port, std::uint16_t to_port) {
  tcp::socket c(co_await asio::this_coro::executor);
  c.open(tcp::v4());
  c.set_option(asio::socket_base::reuse_address(true));
  c.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), from_port));
  co_await c.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), to_port), kAwait);
  co_return c;
}

// A TCP client bound to (127.0.0.1, `port`): connects, writes, reads the
// same number of bytes back (or what arrives within the limit).
Task<std::string> tcp_exchange(std::uint16_t from_port, std::uint16_t to_port, std::string text,
                               std::chrono::milliseconds limit = 10s) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code ec;
  s.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), from_port), ec);
  if (ec) co_return "<bind: " + ec.message() + ">";
  asio::steady_timer timer(ex, limit);
  auto connected = co_await (s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), to_port), kAwait) ||
                             timer.async_wait(kAwait));
  if (connected.index() == 1) co_return "<connect timed out>";
  if (auto [cec] = std::get<0>(connected); cec) co_return "<connect: " + cec.message() + ">";
  co_await asio::async_write(s, asio::buffer(text), kAwait);
  std::string got(text.size(), '\0');
  auto read = co_await (asio::async_read(s, asio::buffer(got), kAwait) || timer.async_wait(kAwait));
  if (read.index() == 1) co_return "<read timed out>";
  auto [rec, n] = std::get<0>(read);
  got.resize(n);
  if (rec && n == 0) co_return "<closed: " + rec.message() + ">";
  co_return got;
}

// One datagram from (127.0.0.1, `from_port`) to the relay and the first
// reply within the limit, with the reply's sender.
struct UdpClient {
  explicit UdpClient(const asio::any_io_executor& ex, std::uint16_t from_port) : socket(ex) {
    socket.open(udp::v4());
    socket.set_option(asio::socket_base::reuse_address(true));
    socket.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), from_port));
  }
  Task<void> send(std::uint16_t to_port, std::string text) {
    co_await socket.async_send_to(asio::buffer(text), udp::endpoint(asio::ip::make_address("127.0.0.1"), to_port),
                                  kAwait);
  }
  Task<std::optional<std::pair<std::string, SocketAddr>>> receive(std::chrono::milliseconds limit = 10s) {
    std::array<char, 4096> buf;
    udp::endpoint from;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (socket.async_receive_from(asio::buffer(buf), from, kAwait) || timer.async_wait(kAwait));
    if (r.index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return std::nullopt;
    co_return std::pair<std::string, SocketAddr>{std::string(buf.data(), n), from_endpoint(from)};
  }
  udp::socket socket;
};

// A proxy whose UDP dial waits until released, then fails.
class StallingProxy final : public test_support::StubProxy {
 public:
  StallingProxy() : StubProxy("Stall", AdapterType::Socks5) {}
  bool support_udp() const override { return true; }
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata&, const DialContext&) override {
    dials.fetch_add(1);
    co_await release.cancelled();
    co_return fail(QuarnError::proxy("released"));
  }
  std::atomic<int> dials{0};
  CancelToken release;
};

// A DNS query for `name` (type A) with the id `id`.
std::string dns_query(std::uint16_t id, const std::string& name) {
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<char>(dot - start));
    q.append(name, start, dot - start);
    start = dot + 1;
  }
  q.push_back(0);
  q.append({0, 1, 0, 1});
  return q;
}

// Whether `reply` answers the query with `id`.
bool answers(const std::string& reply, std::uint16_t id) {
  return reply.size() >= 12 && static_cast<std::uint8_t>(reply[0]) == (id >> 8) &&
         static_cast<std::uint8_t>(reply[1]) == (id & 0xff) && (static_cast<std::uint8_t>(reply[2]) & 0x80) != 0;
}

// The inode of the socket behind `fd` (what /proc/self/fd shows as
// "socket:[N]" and the kernel's socket tables list).
std::uint64_t socket_inode(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// Where the socket with `inode` is still open: a descriptor of this process
// or a row of this network's TCP and UDP tables; empty once it is closed.
std::string where_open(std::uint64_t inode) {
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec).string() == link) {
      return "descriptor " + it->path().filename().string();
    }
  }
  EXPECT_FALSE(ec) << "list /proc/self/fd: " << ec.message();
  for (const std::string table : {"tcp", "tcp6", "udp", "udp6"}) {
    const auto text = read_whole_file("/proc/net/" + table);
    if (!text) continue;  // no IPv6 in this network
    auto rows = platform::parse_proc_net_table(*text, table.ends_with('6'));
    EXPECT_TRUE(rows) << table << ": " << (rows ? "" : rows.error());
    if (!rows) continue;
    for (const auto& row : *rows) {
      if (row.socket.inode == inode) return "/proc/net/" + table;
    }
  }
  return {};
}

// ---- fixture ---------------------------------------------------------------------------

class SystemStackListener : public ::testing::Test {
 protected:
  void SetUp() override {
    set_find_process_mode(FindProcessMode::Off);
    ASSERT_TRUE(tunnel::initialize_darwin_system_relay_order());
    tunnel_ = std::make_shared<tunnel::TunnelInner>(tunnel::test::resolver_for(std::nullopt),
                                                    std::make_shared<tunnel::Statistics>(16));
    tunnel::ProxyMap m;
    m.emplace("REJECT", std::make_shared<WrappedProxy>(std::make_shared<RejectAdapter>(false)));
    m.emplace("DIRECT", tunnel_->direct());
    m.emplace("Stall", stall_);
    tunnel_->update_proxies(std::move(m));
    tunnel_->update_rules(tunnel::test::parse_rules({"DST-PORT,9,Stall", "MATCH,DIRECT"}));
  }

  RunConfig config(std::shared_ptr<AsyncSemaphore> permits = AsyncSemaphore::create(64)) {
    RunConfig c;
    c.tunnel = tunnel_;
    c.destination_overrides = std::make_shared<const DestinationOverrides>(overrides_);
    c.resolver = tunnel_->resolver();
    c.dns_permits = std::move(permits);
    c.direct_relay_buffers = true;
    return c;
  }

  // Redirect sockets on loopback (no device), the NAT over them with the
  // peer address 127.0.0.1 (or `peer`).
  struct Sockets {
    RedirectSockets sockets;
    std::shared_ptr<SystemNat> nat;
  };
  Sockets bind_loopback(bool udp, IpAddr peer = kLoopback) {
    auto bound = test_support::run(bind_family(BindRequest{kLoopback, peer, udp, {}}));
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().to_string_alternate());
    Sockets s;
    s.sockets = std::move(*bound);
    s.nat = std::make_shared<SystemNat>(
        FamilyRedirect{s.sockets.udp_port, s.sockets.tcp_port, kLoopback, peer}, std::nullopt);
    return s;
  }

  // The TCP loop over the binding's listener, on a strand of its own until
  // `cancel`: the listener's port.
  static std::uint16_t start_tcp(const asio::any_io_executor& ex, Sockets& s, RunConfig c, const CancelToken& cancel) {
    const std::uint16_t port = s.sockets.tcp_port;
    asio::co_spawn(fresh_strand(ex), run(std::move(s.sockets.tcp), s.nat, std::move(c), cancel), asio::detached);
    return port;
  }

  // The UDP loop over the binding's redirect socket, on a strand of its own
  // until `cancel`: the socket's port, and the strand to post to once
  // cancelled (the loop has seen the cancel when that runs).
  struct UdpLoop {
    std::uint16_t port;
    asio::strand<asio::any_io_executor> strand;
  };
  static UdpLoop start_udp(const asio::any_io_executor& ex, Sockets& s, RunConfig c, const CancelToken& cancel,
                           std::uint16_t mtu = 1500) {
    UdpLoop loop{*s.sockets.udp_port, fresh_strand(ex)};
    asio::co_spawn(loop.strand, run_udp(std::move(s.sockets.udp), s.nat, std::move(c), cancel, mtu), asio::detached);
    return loop;
  }

  // Ends a UDP case: the loops cancelled, the echo servers closed, the UDP
  // loop past the cancel (its strand has run what that queued) and the
  // tunnel's sessions drained.
  Task<void> finish_udp(const CancelToken& cancel, const asio::strand<asio::any_io_executor>& strand,
                        std::vector<std::shared_ptr<udp::socket>> echoes) {
    cancel.cancel();
    for (const auto& echo : echoes) echo->close();
    co_await asio::post(strand, asio::use_awaitable);
    co_await drain();
  }

  // A flow of the NAT: its redirect port. The cases bind their clients to
  // that port on loopback, and a TCP flow's port is derived from its
  // addresses, anywhere in the NAT's range, where another socket of the
  // namespace may hold it at the moment: such a source moves on to the next
  // port until its flow's port can be bound (the usual case keeps it).
  // The source the flow really has is stored in `used` when given.
  static std::uint16_t open_flow(SystemNat& nat, NatProtocol protocol, SocketAddr source, SocketAddr destination,
                                 SocketAddr* used = nullptr) {
    for (int i = 0; protocol == NatProtocol::Tcp && i < 64; ++i) {
      if (test_support::port_bindable(nat.derived_port(source, destination))) break;
      source = SocketAddr(source.ip(), static_cast<std::uint16_t>(source.port() + 1));
    }
    if (used != nullptr) *used = source;
    auto port = nat.map_forward(NatFamily::V4, protocol, source, destination, 0x02, NatClock::now());
    EXPECT_TRUE(port);
    return port.value_or(0);
  }

  // A UDP loop over the binding and flows of one datagram each, from
  // clients of their own, to a loopback sink that never answers.
  struct IdleFlows {
    std::shared_ptr<udp::socket> sink;
    CancelToken cancel;
    UdpLoop loop;
    std::vector<std::unique_ptr<UdpClient>> clients;
  };
  IdleFlows start_idle_flows(const asio::any_io_executor& ex, Sockets& s) {
    auto sink = std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    CancelToken cancel;
    UdpLoop loop = start_udp(ex, s, config(), cancel);
    return IdleFlows{std::move(sink), std::move(cancel), std::move(loop), {}};
  }
  // One more flow, from `source_port`.
  static Task<void> open_idle_flow(IdleFlows& f, SystemNat& nat, std::uint16_t source_port) {
    const std::uint16_t port = open_flow(nat, NatProtocol::Udp, SocketAddr(ip("10.9.0.2"), source_port),
                                         SocketAddr(kLoopback, f.sink->local_endpoint().port()));
    f.clients.push_back(std::make_unique<UdpClient>(co_await asio::this_coro::executor, port));
    co_await f.clients.back()->send(f.loop.port, "idle");
  }
  Task<void> finish_idle_flows(IdleFlows& f) {
    f.clients.clear();
    co_await finish_udp(f.cancel, f.loop.strand, {f.sink});
  }

  // Ends every DIRECT session of the tunnel while the loop still runs. A
  // flow's session can join the table just after its first datagram went
  // out, so the table is swept until it has stayed empty for a few turns of
  // the loop (a session left in it would outlive the loop its socket is on).
  Task<void> drain() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    int empty_turns = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (empty_turns < 5 && std::chrono::steady_clock::now() < deadline) {
      tunnel_->nat_table()->sweep(0ms, ~std::uint64_t{0});
      empty_turns = tunnel_->nat_table()->size() == 0 ? empty_turns + 1 : 0;
      timer.expires_after(10ms);
      co_await timer.async_wait(kAwait);
    }
    EXPECT_EQ(tunnel_->nat_table()->size(), 0u);
  }

  std::shared_ptr<StallingProxy> stall_ = std::make_shared<StallingProxy>();
  std::shared_ptr<tunnel::TunnelInner> tunnel_;
  DestinationOverrides overrides_;
};

// ---- binding ---------------------------------------------------------------------------

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 100s;
  int waits = 0;
  RetryTiming timing() {
    RetryTiming t;
    t.now = [this] { return now; };
    t.wait = [this](std::chrono::milliseconds d) -> Task<void> {
      ++waits;
      now += d;
      co_return;
    };
    return t;
  }
};

TEST(SystemStackBind, RetriesOnlyAnUnavailableAddressForTenSeconds) {
  struct Case {
    const char* name;
    int failures;  // EADDRNOTAVAIL before success (-1: always)
    int error = EADDRNOTAVAIL;
    int waits;
    const char* outer;  // nullptr: success
    std::size_t debug_lines;
  };
  const Case cases[] = {
      {"usable at once", 0, EADDRNOTAVAIL, 0, nullptr, 0},
      {"tentative for 3 s", 6, EADDRNOTAVAIL, 6, nullptr, 1},
      {"never usable", -1, EADDRNOTAVAIL, 20,
       "bind system-stack redirect listener on fdfe:dcba:9876::1 (address still unusable after 10s; duplicate address "
       "detection may not have completed)",
       0},
      {"permission denied", -1, EACCES, 0, "bind system-stack redirect listener on fdfe:dcba:9876::1", 0},
  };
  for (const Case& c : cases) {
    CaptureSink sink;
    FakeClock clock;
    int attempts = 0;
    auto attempt = [&]() -> IoResult<UniqueFd> {
      if (c.failures < 0 || attempts++ < c.failures) return io_fail_errno(c.error);
      return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    };
    auto r = test_support::run(retry_addr_not_available("bind system-stack redirect listener on fdfe:dcba:9876::1",
                                                        attempt, clock.timing()));
    EXPECT_EQ(clock.waits, c.waits) << c.name;
    if (c.outer) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.outer) << c.name;
      EXPECT_EQ(r.error().chain().size(), 2u) << c.name << ": the OS error is the cause";
    } else {
      EXPECT_TRUE(r) << c.name;
    }
    EXPECT_EQ(sink.with_message("bind system-stack redirect listener on fdfe:dcba:9876::1 succeeded once the address "
                                "left the tentative state")
                  .size(),
              c.debug_lines)
        << c.name;
  }
}

TEST(SystemStackBind, FamilyBindsTcpThenUdpOnKernelPortsAndAUdpFailureClosesTcp) {
  // The real bind on loopback: kernel-chosen ports, UDP only when asked.
  auto tcp_only = test_support::run(bind_family(BindRequest{kLoopback, kLoopback, false, {}}));
  ASSERT_TRUE(tcp_only) << tcp_only.error().to_string_alternate();
  EXPECT_NE(tcp_only->tcp_port, 0);
  EXPECT_EQ(tcp_only->udp.get(), -1);
  EXPECT_FALSE(tcp_only->udp_port);
  auto both = test_support::run(bind_family(BindRequest{kLoopback, ip("127.0.0.2"), true, {}}));
  ASSERT_TRUE(both);
  EXPECT_NE(*both->udp_port, 0);
  EXPECT_EQ(both->alias_address, ip("127.0.0.2"));
  EXPECT_EQ(local_address(both->udp.get())->port(), *both->udp_port);

  // UDP refused: the TCP listener bound first is closed again.
  std::optional<std::uint16_t> tcp_port;
  BindHooks hooks = BindHooks::system();
  hooks.bind_socket = [&](const SocketAddr& a, bool udp, const std::string& device) -> IoResult<UniqueFd> {
    if (udp) return io_fail_errno(EACCES);
    auto fd = bind_redirect_socket(a, false, device);
    if (fd) tcp_port = local_address(fd->get())->port();
    return fd;
  };
  auto failed = test_support::run(bind_family(BindRequest{kLoopback, kLoopback, true, {}}, hooks));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "bind system-stack UDP redirect socket on 127.0.0.1");
  ASSERT_TRUE(tcp_port);
  EXPECT_TRUE(bind_redirect_socket(SocketAddr(kLoopback, *tcp_port), false, {})) << "the port is free again";
}

TEST(SystemStackBind, SocketsAreBoundToTheDevice) {
  // Loopback stands in for the TUN: SO_BINDTODEVICE names it.
  auto fd = bind_redirect_socket(SocketAddr(kLoopback, 0), true, "lo");
  ASSERT_TRUE(fd) << fd.error().to_string();
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "lo");
  EXPECT_FALSE(bind_redirect_socket(SocketAddr(kLoopback, 0), false, "no-such-dev0"));
}

// ---- TCP ---------------------------------------------------------------------------------

TEST_F(SystemStackListener, ConnectionsReachTheirOriginalDestination) {
  auto s = bind_loopback(false);
  CaptureSink sink;
  std::string route_line;  // what the route line of the first flow starts with
  test_support::run_threaded([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto echo = start_tcp_echo(ex);
    const std::uint16_t echo_port = echo->local_endpoint().port();
    CancelToken cancel;
    const std::uint16_t listener = start_tcp(ex, s, config(), cancel);

    // A flow the TUN opened from 10.9.0.2:40000 (or the next source whose
    // derived port is free) to the echo server.
    SocketAddr app(ip("10.9.0.2"), 40000);
    const std::uint16_t port =
        open_flow(*s.nat, NatProtocol::Tcp, app, SocketAddr(kLoopback, echo_port), &app);
    route_line = app.to_string() + " --> 127.0.0.1:" + std::to_string(echo_port);
    EXPECT_EQ(co_await tcp_exchange(port, listener, "through the kernel"), "through the kernel");
    auto& stats = *tunnel_->statistics();
    EXPECT_TRUE(co_await eventually([&] { return stats.upload_total.load() == 18 && stats.download_total.load() == 18; }));

    // A session the table lost and the application's next segment (an ACK)
    // rebuilt on its derived port serves the accept as one its SYN opened.
    SocketAddr later(ip("10.9.0.2"), 40001);
    const SocketAddr echo_at(kLoopback, echo_port);
    // (Its source moves on, as open_flow's does, while its derived port is
    // the first flow's or cannot be bound.)
    for (int i = 0; i < 64; ++i) {
      const std::uint16_t derived = s.nat->derived_port(later, echo_at);
      if (derived != port && test_support::port_bindable(derived)) break;
      later = SocketAddr(later.ip(), static_cast<std::uint16_t>(later.port() + 1));
    }
    const auto rebuilt = s.nat->map_forward(NatFamily::V4, NatProtocol::Tcp, later, echo_at, 0x10, NatClock::now());
    EXPECT_EQ(rebuilt, s.nat->derived_port(later, echo_at));
    EXPECT_EQ(co_await tcp_exchange(rebuilt.value_or(0), listener, "rebuilt"), "rebuilt");
    EXPECT_EQ(s.nat->rebuilds(NatFamily::V4, NatProtocol::Tcp), 1u);

    // Destination override: the metadata keeps 198.51.100.7, the dial goes
    // to the mapped address.
    overrides_.emplace(ip("198.51.100.7"), kLoopback);
    auto overridden = config();
    CancelToken cancel2;
    auto s2 = bind_loopback(false);
    const std::uint16_t listener2 = start_tcp(ex, s2, overridden, cancel2);
    const std::uint16_t port2 =
        open_flow(*s2.nat, NatProtocol::Tcp, app, SocketAddr(ip("198.51.100.7"), echo_port));
    EXPECT_EQ(co_await tcp_exchange(port2, listener2, "override"), "override");

    // A port without a session, a peer that is not the TUN peer: closed at
    // once.
    EXPECT_TRUE((co_await tcp_exchange(s.nat->next_port(NatFamily::V4, NatProtocol::Tcp), listener, "nobody", 5s))
                    .starts_with("<closed"));
    cancel.cancel();
    cancel2.cancel();
    echo->close();
  }());
  const auto routed = sink.with_message("system-stack connection without a NAT mapping; dropping");
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].field("peer"), "127.0.0.1:" + std::to_string(s.nat->next_port(NatFamily::V4, NatProtocol::Tcp)));
  bool logged_route = false, logged_override = false;
  for (const auto& e : sink.events()) {
    if (e.level == log::Level::Info && !route_line.empty() &&
        e.message.find(route_line) != std::string::npos) {
      logged_route = true;
    }
    if (e.level == log::Level::Info && e.message.find("--> 198.51.100.7:") != std::string::npos) logged_override = true;
  }
  EXPECT_TRUE(logged_route) << "the route line names the application's flow";
  EXPECT_TRUE(logged_override);
}

// A listener whose every accept fails (here: shut down under the loop, so
// each accept says EINVAL at once): the failures are counted, and only the
// 1st, 2nd, 4th, 8th ... are logged.
TEST_F(SystemStackListener, AcceptFailuresAreLoggedAtPowersOfTwo) {
  auto s = bind_loopback(false);
  CaptureSink sink;
  const auto before = listener_counters();
  test_support::run_threaded([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    const int fd = s.sockets.tcp.get();
    CancelToken cancel;
    asio::co_spawn(fresh_strand(ex), run(std::move(s.sockets.tcp), s.nat, config(), cancel), asio::detached);
    EXPECT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    EXPECT_TRUE(co_await eventually(
        [&] { return listener_counters().accept_failures - before.accept_failures >= 1000; }));
    cancel.cancel();
  }());
  // The loops have stopped with the threads: nothing counts or logs now.
  const std::uint64_t failures = listener_counters().accept_failures - before.accept_failures;
  const auto warned = sink.with_message("system-stack accept failed");
  ASSERT_GE(failures, 1000u);
  EXPECT_EQ(warned.size(), static_cast<std::size_t>(std::bit_width(failures)));
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned.back().field("failures"), std::to_string(std::bit_floor(failures)));
  EXPECT_NE(warned.front().field("error").find("Invalid argument"), std::string::npos) << warned.front().field("error");
}

TEST_F(SystemStackListener, PeersOtherThanTheTunPeerAreDropped) {
  // The NAT's peer address is 127.0.0.2: the client's 127.0.0.1 did not come
  // through the TUN, even on a live redirect port.
  auto s = bind_loopback(false, ip("127.0.0.2"));
  CaptureSink sink;
  test_support::run_threaded([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    CancelToken cancel;
    const std::uint16_t listener = start_tcp(ex, s, config(), cancel);
    const std::uint16_t port =
        open_flow(*s.nat, NatProtocol::Tcp, SocketAddr(ip("10.9.0.2"), 1), SocketAddr(kLoopback, 9));
    EXPECT_TRUE((co_await tcp_exchange(port, listener, "ride", 5s)).starts_with("<closed"));
    cancel.cancel();
  }());
  EXPECT_EQ(sink.with_message("system-stack connection not from the TUN peer; dropping").size(), 1u);
  EXPECT_EQ(stall_->dials.load(), 0);
}

TEST_F(SystemStackListener, TheControllerEndsARelayAndCancellingEndsOnlyTheLoop) {
  auto s = bind_loopback(false);
  test_support::run_threaded([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto echo = start_tcp_echo(ex);
    const std::uint16_t echo_port = echo->local_endpoint().port();
    CancelToken cancel;
    const std::uint16_t listener = start_tcp(ex, s, config(), cancel);
    const std::uint16_t port =
        open_flow(*s.nat, NatProtocol::Tcp, SocketAddr(ip("10.9.0.2"), 2), SocketAddr(kLoopback, echo_port));

    tcp::socket c = co_await connect_from(port, listener);
    std::array<char, 4> buf;
    co_await asio::async_write(c, asio::buffer("ping", 4), kAwait);
    auto [rec, n] = co_await asio::async_read(c, asio::buffer(buf), kAwait);
    EXPECT_EQ(n, 4u);

    // The loop ends; the connection it accepted goes on.
    cancel.cancel();
    auto& stats = *tunnel_->statistics();
    EXPECT_TRUE(co_await eventually([&] {
      tcp::socket probe(ex);
      boost::system::error_code ec;
      probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener), ec);
      return ec == asio::error::connection_refused;
    }));
    co_await asio::async_write(c, asio::buffer("pong", 4), kAwait);
    auto [rec2, n2] = co_await asio::async_read(c, asio::buffer(buf), kAwait);
    EXPECT_EQ(std::string(buf.data(), n2), "pong");

    // Closing it through the statistics (DELETE /connections) ends it.
    EXPECT_EQ(stats.active_connection_count(), 1u);
    stats.close_all_connections();
    auto [eof, n3] = co_await c.async_read_some(asio::buffer(buf), kAwait);
    EXPECT_TRUE(eof) << "the relay ended";
    EXPECT_TRUE(co_await eventually([&] { return stats.active_connection_count() == 0; }));
    echo->close();
  }());
}

// ---- UDP ---------------------------------------------------------------------------------

TEST_F(SystemStackListener, DatagramsRelayAndRepliesComeBackThroughTheRedirectSocket) {
  auto s = bind_loopback(true);
  test_support::run_threaded([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    // Answers come from a second address: they still reach the flow.
    auto second = std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    auto echo = start_udp_echo(ex, second);
    const std::uint16_t echo_port = echo->local_endpoint().port();
    CancelToken cancel;
    const auto [relay_port, strand] = start_udp(ex, s, config(), cancel);

    const SocketAddr app(ip("10.9.0.2"), 5000);
    const std::uint16_t port = open_flow(*s.nat, NatProtocol::Udp, app, SocketAddr(kLoopback, echo_port));
    UdpClient client(ex, port);
    co_await client.send(relay_port, "first");
    auto reply = co_await client.receive();
    EXPECT_TRUE(reply);
    if (!reply) co_return;
    EXPECT_EQ(reply->first, "first");
    EXPECT_EQ(reply->second, SocketAddr(kLoopback, relay_port)) << "from the redirect socket";
    co_await client.send(relay_port, "second");
    reply = co_await client.receive();
    EXPECT_TRUE(reply && reply->first == "second");
    auto& stats = *tunnel_->statistics();
    EXPECT_EQ(stats.active_connection_count(), 1u) << "one session for the flow";
    EXPECT_EQ(tunnel_->nat_table()->size(), 1u);

    // The controller closes the flow: its reply reader ends, and the next
    // datagrams get a new session and reader.
    stats.close_all_connections();
    EXPECT_TRUE(co_await eventually([&] { return tunnel_->nat_table()->size() == 0; }));
    co_await client.send(relay_port, "third");
    reply = co_await client.receive();
    EXPECT_TRUE(reply && reply->first == "third");
    EXPECT_EQ(stats.active_connection_count(), 1u);
    co_await finish_udp(cancel, strand, {echo, second});
  }());
}

// A full table gives an evicted flow's redirect port to a new flow: the
// old flow's late answers end its reply reader instead of reaching the
// application that has the port now.
TEST_F(SystemStackListener, AnEvictedFlowsAnswersNeverReachThePortsNextFlow) {
  auto s = bind_loopback(true);
  test_support::run_threaded([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    // The first flow's remote end, answering by hand.
    auto remote = std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t remote_port = remote->local_endpoint().port();
    CancelToken cancel;
    const auto [relay_port, strand] = start_udp(ex, s, config(), cancel);

    const std::uint16_t port =
        open_flow(*s.nat, NatProtocol::Udp, SocketAddr(ip("10.9.0.2"), 5000), SocketAddr(kLoopback, remote_port));
    UdpClient client(ex, port);
    co_await client.send(relay_port, "hello");
    std::array<char, 64> buf;
    udp::endpoint outbound;
    auto [rec, n] = co_await remote->async_receive_from(asio::buffer(buf), outbound, kAwait);
    EXPECT_FALSE(rec);
    EXPECT_EQ(std::string(buf.data(), n), "hello");
    co_await remote->async_send_to(asio::buffer(std::string_view("first")), outbound, kAwait);
    auto reply = co_await client.receive();
    EXPECT_TRUE(reply && reply->first == "first");

    // Every other port taken, then one flow more: the first flow (no
    // answer ever came through a TUN here) is evicted and its port is the
    // new flow's.
    for (std::uint16_t p = 1; p < kRedirectPortCount; ++p) {
      open_flow(*s.nat, NatProtocol::Udp, SocketAddr(ip("10.9.1.2"), p), SocketAddr(kLoopback, 7));
    }
    EXPECT_EQ(open_flow(*s.nat, NatProtocol::Udp, SocketAddr(ip("10.9.2.2"), 6000), SocketAddr(kLoopback, 7)), port);
    EXPECT_EQ(s.nat->evictions(NatFamily::V4, NatProtocol::Udp).half_open, 1u);

    // A late answer of the first flow ends its session and reader, unsent.
    co_await remote->async_send_to(asio::buffer(std::string_view("late")), outbound, kAwait);
    EXPECT_TRUE(co_await eventually([&] { return tunnel_->nat_table()->size() == 0; }));
    boost::system::error_code ec;
    EXPECT_EQ(client.socket.available(ec), 0u) << "nothing reached the port's new flow";
    co_await finish_udp(cancel, strand, {remote});
  }());
}

TEST_F(SystemStackListener, AStalledDialHoldsBackOnlyItsOwnFlow) {
  auto s = bind_loopback(true);
  const auto before = listener_counters();
  test_support::run_threaded([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto echo = start_udp_echo(ex);
    const std::uint16_t echo_port = echo->local_endpoint().port();
    CancelToken cancel;
    const auto [relay_port, strand] = start_udp(ex, s, config(), cancel);

    // Flow A goes to port 9, which the rules send to the stalling proxy.
    const std::uint16_t a = open_flow(*s.nat, NatProtocol::Udp, SocketAddr(ip("10.9.0.2"), 6000), SocketAddr(kLoopback, 9));
    const std::uint16_t b =
        open_flow(*s.nat, NatProtocol::Udp, SocketAddr(ip("10.9.0.2"), 6001), SocketAddr(kLoopback, echo_port));
    UdpClient stalled(ex, a), live(ex, b);
    for (int i = 0; i < 40; ++i) co_await stalled.send(relay_port, "queued " + std::to_string(i));
    EXPECT_TRUE(co_await eventually([&] { return stall_->dials.load() == 1; }));
    co_await live.send(relay_port, "on time");
    auto reply = co_await live.receive(5s);
    EXPECT_TRUE(reply && reply->first == "on time") << "another flow's echo is not held back";
    EXPECT_TRUE(co_await eventually(
        [&] { return listener_counters().setup_queue_drops - before.setup_queue_drops == 40 - 1 - kFlowSetupQueue; }));
    EXPECT_EQ(stall_->dials.load(), 1) << "one set-up for the flow, its datagrams queued behind it";
    // Released, the queued datagrams go through the dispatcher in order,
    // each failing the same dial.
    stall_->release.cancel();
    EXPECT_TRUE(co_await eventually([&] { return stall_->dials.load() == 1 + static_cast<int>(kFlowSetupQueue); }));
    co_await finish_udp(cancel, strand, {echo});
  }());
}

// A datagram from another address than the TUN's peer, and one from the
// peer on a port the NAT has no flow for: each dropped with its own line
// naming the sender, and counted; neither reaches the dispatcher.
TEST_F(SystemStackListener, DatagramsWithoutAMappingOrFromElsewhereAreDropped) {
  struct Case {
    const char* name;
    IpAddr peer;        // the TUN's peer address as the NAT knows it
    bool mapped;        // the client's port is a flow's redirect port
    const char* message;
    std::uint64_t ListenerCounters::*counter;
  };
  const Case cases[] = {
      {"not from the TUN peer", ip("127.0.0.2"), true, "system-stack datagram not from the TUN peer; dropping",
       &ListenerCounters::not_from_tun},
      {"no NAT mapping", kLoopback, false, "system-stack datagram without a NAT mapping; dropping",
       &ListenerCounters::without_mapping},
  };
  for (const Case& c : cases) {
    auto s = bind_loopback(true, c.peer);
    CaptureSink sink;
    const auto before = listener_counters();
    std::uint16_t from_port = 0;
    test_support::run_threaded([&]() -> Task<void> {
      const auto ex = co_await asio::this_coro::executor;
      CancelToken cancel;
      const auto [relay_port, strand] = start_udp(ex, s, config(), cancel);
      const std::uint16_t port =
          c.mapped ? open_flow(*s.nat, NatProtocol::Udp, SocketAddr(ip("10.9.0.2"), 7000), SocketAddr(kLoopback, 7))
                   : 0;
      UdpClient client(ex, port);
      from_port = client.socket.local_endpoint().port();
      co_await client.send(relay_port, "ride");
      EXPECT_TRUE(co_await eventually([&] { return !sink.with_message(c.message).empty(); })) << c.name;
      cancel.cancel();
      co_await asio::post(strand, asio::use_awaitable);
    }());
    const auto lines = sink.with_message(c.message);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].field("from"), "127.0.0.1:" + std::to_string(from_port)) << c.name;
    EXPECT_EQ(listener_counters().*c.counter - before.*c.counter, 1u) << c.name;
    EXPECT_EQ(listener_counters().udp_datagrams - before.udp_datagrams, 1u) << c.name;
    EXPECT_EQ(tunnel_->statistics()->opened_connection_count(), 0u) << c.name;
  }
}

TEST_F(SystemStackListener, TheReceiveBufferFitsTheMtu) {
  // A datagram of the TUN's MTU arrives whole: 9000 bytes with an MTU of 9000.
  auto s = bind_loopback(true);
  test_support::run_threaded([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto echo = std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t echo_port = echo->local_endpoint().port();
    CancelToken cancel;
    const auto [relay_port, strand] = start_udp(ex, s, config(), cancel, 9000);
    const std::uint16_t port =
        open_flow(*s.nat, NatProtocol::Udp, SocketAddr(ip("10.9.0.2"), 8000), SocketAddr(kLoopback, echo_port));
    UdpClient client(ex, port);
    co_await client.send(relay_port, std::string(9000, 'j'));
    std::vector<char> buf(20000);
    udp::endpoint from;
    asio::steady_timer timer(ex, 10s);
    auto r = co_await (echo->async_receive_from(asio::buffer(buf), from, kAwait) || timer.async_wait(kAwait));
    EXPECT_EQ(r.index(), 0u);
    if (r.index() == 0) EXPECT_EQ(std::get<1>(std::get<0>(r)), 9000u);
    co_await finish_udp(cancel, strand, {echo});
  }());
}

// An application that sends as fast as its kernel lets it: a burst of an
// established flow, several times what a socket's default receive buffer
// holds, sent back to back while the relay runs on other threads. It
// arrives at the destination with at most 1 % lost and every payload exact
// and once. (The relay that took one datagram per turn of its loop lost
// about 2,550 of these 3,000.) The end of the burst is known when a probe
// sent after it arrives: the relay keeps a flow's order.
TEST_F(SystemStackListener, AnUnpacedBurstArrivesWithItsPayloads) {
  constexpr std::uint32_t kBurst = 3000;
  constexpr std::size_t kSize = 1200;
  constexpr std::uint32_t kMostLost = kBurst / 100;
  const auto payload = [](std::uint32_t seq) {
    std::string p(kSize, '\0');
    std::memcpy(p.data(), &seq, sizeof seq);
    for (std::size_t i = sizeof seq; i < kSize; ++i) p[i] = static_cast<char>((seq * 31 + i) & 0xff);
    return p;
  };
  auto s = bind_loopback(true);
  test_support::run_threaded([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto sink = std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The destination keeps all of it until it is read.
    EXPECT_TRUE(set_socket_buffer(sink->native_handle(), SO_RCVBUF, 64 << 20));
    CancelToken cancel;
    const auto [relay_port, strand] = start_udp(ex, s, config(), cancel);
    const std::uint16_t port = open_flow(*s.nat, NatProtocol::Udp, SocketAddr(ip("10.9.0.2"), 7000),
                                         SocketAddr(kLoopback, sink->local_endpoint().port()));
    UdpClient client(ex, port);
    std::array<char, 4096> buf;
    udp::endpoint from;
    const auto read_sink = [&](std::chrono::milliseconds limit) -> Task<std::optional<std::string>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
      auto r = co_await (sink->async_receive_from(asio::buffer(buf), from, kAwait) || timer.async_wait(kAwait));
      if (r.index() == 1) co_return std::nullopt;
      const auto [ec, n] = std::get<0>(r);
      if (ec) co_return std::nullopt;
      co_return std::string(buf.data(), n);
    };
    // The flow is set up by its first datagram.
    co_await client.send(relay_port, "open");
    const auto opened = co_await read_sink(10s);
    EXPECT_EQ(opened, std::optional<std::string>("open"));

    const int fd = client.socket.native_handle();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool send_failed = false;
    for (std::uint32_t seq = 0; seq < kBurst && !send_failed; ++seq) {
      const std::string p = payload(seq);
      while (::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        // Only the sender's own buffer can push back here.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          ADD_FAILURE() << "send: " << std::strerror(errno);
          send_failed = true;
          break;
        }
        pollfd pfd{fd, POLLOUT, 0};
        (void)::poll(&pfd, 1, 1000);
      }
    }

    std::vector<bool> seen(kBurst, false);
    std::uint32_t arrived = 0;
    bool wrong = false;
    bool probed = false;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (int probe = 0; !probed && std::chrono::steady_clock::now() < deadline; ++probe) {
      // A probe lost to a full buffer is sent again.
      const std::string name = "probe " + std::to_string(probe);
      co_await client.send(relay_port, name);
      while (auto got = co_await read_sink(500ms)) {
        if (got->starts_with("probe ")) {
          if (*got == name) probed = true;
          if (probed) break;
          continue;
        }
        std::uint32_t seq = kBurst;
        if (got->size() >= sizeof seq) std::memcpy(&seq, got->data(), sizeof seq);
        if (seq >= kBurst || seen[seq] || *got != payload(seq)) {
          wrong = true;
          continue;
        }
        seen[seq] = true;
        ++arrived;
      }
    }
    EXPECT_TRUE(probed) << "the probe after the burst never arrived";
    EXPECT_FALSE(wrong) << "a datagram arrived altered or twice";
    EXPECT_GE(arrived + kMostLost, kBurst) << "lost " << (kBurst - arrived) << " of " << kBurst;
    std::printf("unpaced burst through the relay: %u of %u datagrams arrived\n", arrived, kBurst);
    co_await finish_udp(cancel, strand, {sink});
  }());
}

// ---- DNS ---------------------------------------------------------------------------------

TEST_F(SystemStackListener, Port53OfAnyAddressIsAnsweredByTheEngine) {
  // The resolver has no upstream: the engine's answer is SERVFAIL, which is
  // an answer all the same; the dispatcher never sees the flows.
  auto s = bind_loopback(true);
  const auto before = listener_counters();
  test_support::run_threaded([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    CancelToken cancel;
    const auto [relay_port, strand] = start_udp(ex, s, config(), cancel);
    const std::uint16_t listener = start_tcp(ex, s, config(), cancel);

    const std::uint16_t udp_flow =
        open_flow(*s.nat, NatProtocol::Udp, SocketAddr(ip("10.9.0.2"), 5353), SocketAddr(ip("203.0.113.53"), 53));
    UdpClient client(ex, udp_flow);
    co_await client.send(relay_port, dns_query(0x1234, "a.test"));
    auto reply = co_await client.receive();
    EXPECT_TRUE(reply && answers(reply->first, 0x1234));

    // DNS over TCP: two messages on one connection.
    const std::uint16_t tcp_flow =
        open_flow(*s.nat, NatProtocol::Tcp, SocketAddr(ip("10.9.0.2"), 5354), SocketAddr(ip("192.0.2.1"), 53));
    tcp::socket c = co_await connect_from(tcp_flow, listener);
    for (std::uint16_t id : {0x0101, 0x0202}) {
      const std::string q = dns_query(id, "b.test");
      std::string framed = {static_cast<char>(q.size() >> 8), static_cast<char>(q.size())};
      framed += q;
      co_await asio::async_write(c, asio::buffer(framed), kAwait);
      std::array<std::uint8_t, 2> len{};
      auto [lec, ln] = co_await asio::async_read(c, asio::buffer(len), kAwait);
      EXPECT_FALSE(lec);
      if (lec) break;
      std::string answer((std::size_t(len[0]) << 8) | len[1], '\0');
      auto [aec, an] = co_await asio::async_read(c, asio::buffer(answer), kAwait);
      EXPECT_FALSE(aec);
      EXPECT_TRUE(answers(answer, id)) << id;
    }
    cancel.cancel();
    co_await asio::post(strand, asio::use_awaitable);
  }());
  const auto after = listener_counters();
  EXPECT_EQ(after.udp_dns - before.udp_dns, 1u);
  EXPECT_EQ(after.tcp_dns - before.tcp_dns, 1u);
  EXPECT_EQ(tunnel_->statistics()->opened_connection_count(), 0u);
}

TEST_F(SystemStackListener, WithoutAFreePermitQueriesAreDroppedWithOneCappedWarning) {
  auto s = bind_loopback(true);
  auto permits = AsyncSemaphore::create(1);
  CaptureSink sink;
  const auto before = listener_counters();
  const struct {
    std::uint64_t dropped, started, completed;
  } ledger_before{tun::DNS_QUERY_LEDGER.dropped_at_burst_capacity.load(), tun::DNS_QUERY_LEDGER.started.load(),
                  tun::DNS_QUERY_LEDGER.completed.load()};
  test_support::run_threaded([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    CancelToken cancel;
    const auto [relay_port, strand] = start_udp(ex, s, config(permits), cancel);
    const std::uint16_t flow =
        open_flow(*s.nat, NatProtocol::Udp, SocketAddr(ip("10.9.0.2"), 5355), SocketAddr(ip("203.0.113.53"), 53));
    UdpClient client(ex, flow);
    // The only permit is taken: every query is dropped unanswered.
    auto held = permits->try_acquire();
    EXPECT_TRUE(held);
    for (std::uint16_t id = 1; id <= 5; ++id) co_await client.send(relay_port, dns_query(id, "c.test"));
    EXPECT_TRUE(co_await eventually([&] { return listener_counters().udp_dns_drops - before.udp_dns_drops == 5; }));
    EXPECT_FALSE(co_await client.receive(200ms)) << "no answer without a permit";
    EXPECT_EQ(tun::DNS_QUERY_LEDGER.dropped_at_burst_capacity.load() - ledger_before.dropped, 5u);
    EXPECT_EQ(tun::DNS_QUERY_LEDGER.started.load() - ledger_before.started, 0u);
    // The permit back, the next query is answered: started and completed.
    held.release();
    co_await client.send(relay_port, dns_query(9, "c.test"));
    auto reply = co_await client.receive();
    EXPECT_TRUE(reply && answers(reply->first, 9));
    EXPECT_EQ(tun::DNS_QUERY_LEDGER.started.load() - ledger_before.started, 1u);
    EXPECT_EQ(tun::DNS_QUERY_LEDGER.completed.load() - ledger_before.completed, 1u);
    cancel.cancel();
    co_await asio::post(strand, asio::use_awaitable);
  }());
  EXPECT_EQ(sink.with_message("TUN packet stack: UDP DNS query dropped at the configured burst capacity").size(), 1u)
      << "one warning a second for five drops";
}

// ---- wiring ------------------------------------------------------------------------------

TEST_F(SystemStackListener, StartBindsTheFamiliesTheStackAsksFor) {
  struct Case {
    const char* name;
    bool kernel_udp;
    bool ipv6;
    bool fail_ipv6;
    const char* v4_udp;
  };
  const Case cases[] = {
      {"mixed", false, true, false, "none"},
      {"system without IPv6", true, false, false, nullptr},
      {"IPv6 bind fails", true, true, true, nullptr},
  };
  for (const Case& c : cases) {
    CaptureSink sink;
    std::vector<std::uint64_t> v4_sockets;  // socket inodes
    SystemStackHooks hooks;
    hooks.firewall = [] { return io_fail(IoErrorKind::PermissionDenied, "firewall refused"); };
    hooks.loose_reverse_path = [](const std::string&) { return IoResult<void>{}; };
    hooks.bind.bind_socket = [&](const SocketAddr& a, bool udp, const std::string&) -> IoResult<UniqueFd> {
      // The TUN addresses are not on this host: loopback stands in.
      if (a.is_v6() && c.fail_ipv6) return io_fail_errno(EACCES);
      auto fd = bind_redirect_socket(SocketAddr(a.is_v6() ? ip("::1") : kLoopback, 0), udp, {});
      if (fd && a.is_v4()) v4_sockets.push_back(socket_inode(fd->get()));
      return fd;
    };
    SystemStackStart start;
    start.device = "lo";
    start.kernel_udp = c.kernel_udp;
    start.ipv6 = c.ipv6;
    start.config = config();
    auto r = test_support::run_threaded([&]() -> Task<Result<std::shared_ptr<SystemNat>, ChainError>> {
      co_return co_await start_system_stack(start, hooks);
    }());
    EXPECT_EQ(sink.with_message("inbound firewall rule task failed").size(), 1u) << c.name << ": only a warning";
    if (c.fail_ipv6) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), "bind system-stack redirect listener on fdfe:dcba:9876::1") << c.name;
      // The IPv4 sockets bound first are closed again: no descriptor and no
      // kernel socket table still has them.
      EXPECT_EQ(v4_sockets.size(), 2u) << c.name << ": the IPv4 TCP and UDP sockets";
      for (auto inode : v4_sockets) EXPECT_EQ(where_open(inode), "") << c.name << ": socket " << inode;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string_alternate();
    const auto& nat = **r;
    ASSERT_TRUE(nat.ipv4());
    EXPECT_EQ(nat.ipv4()->tun_address, ip("198.18.0.1")) << c.name;
    EXPECT_EQ(nat.ipv4()->peer_address, ip("198.18.0.2")) << c.name;
    EXPECT_EQ(nat.ipv4()->udp_port.has_value(), c.kernel_udp) << c.name;
    EXPECT_EQ(nat.ipv6().has_value(), c.ipv6) << c.name;
    if (c.ipv6) {
      EXPECT_EQ(nat.ipv6()->tun_address, ip("fdfe:dcba:9876::1"));
      EXPECT_EQ(nat.ipv6()->peer_address, ip("fdfe:dcba:9876::2"));
    }
    const auto bound = sink.with_message("system-stack redirect sockets bound");
    ASSERT_EQ(bound.size(), 1u) << c.name;
    EXPECT_EQ(bound[0].field("v4_local"), "198.18.0.1");
    if (c.v4_udp) EXPECT_EQ(bound[0].field("v4_udp"), c.v4_udp);
    EXPECT_EQ(bound[0].field("v6") == "none", !c.ipv6) << c.name;
  }
}

// ---- bounds and the cost of an idle flow ---------------------------------------------------------

// At its bound the table ends the connection whose bytes stood still the
// longest: one that moved bytes since its scan outlasts an older quiet
// one, and a connection without a statistics entry yet counts from its
// registration.
// After a mass close the connections' memory goes back to the system: one
// trim once HeapTrimRule::kFlows of them have gone (and at most half is
// left), one more when none is left, none while they are open.
TEST(SystemStackConnections, AMassCloseTrimsTheHeap) {
  constexpr std::size_t kConnections = HeapTrimRule::kFlows + 16;
  ConnectionTable table(std::make_shared<tunnel::Statistics>(4), 2 * kConnections);
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < kConnections; ++i) ids.push_back(table.add(CancelToken(), 1000 + i).id);
  EXPECT_EQ(table.trims(), 0u);
  std::vector<std::uint64_t> trims_by_left;
  for (const std::uint64_t id : ids) {
    const std::uint64_t before = table.trims();
    table.remove(id);
    if (table.trims() != before) trims_by_left.push_back(table.size());
  }
  EXPECT_EQ(trims_by_left, (std::vector<std::uint64_t>{16, 0}));
}

TEST(SystemStackConnections, TheTableEndsTheConnectionQuietLongest) {
  auto stats = std::make_shared<tunnel::Statistics>(4);
  ConnectionTable table(stats, 2);
  CancelToken a, b, c, d;
  const auto first = table.add(a, 1000);
  EXPECT_FALSE(table.add(b, 2000).evicted);
  const auto tracked = stats->track_connection_with_state(Metadata{}, "MATCH", "", {});
  table.tracked(first.id, tracked.id);
  stats->with_connection(tracked.id, [](const tunnel::ConnectionInfo& info) { info.state->upload += 100; });
  // a moved bytes (seen now, at 3000): b, quiet since 2000, goes.
  auto third = table.add(c, 3000);
  ASSERT_TRUE(third.evicted);
  third.evicted->cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(a.is_cancelled());
  // Both quiet since 3000, until c moves bytes too: then a goes.
  const auto tracked_c = stats->track_connection_with_state(Metadata{}, "MATCH", "", {});
  table.tracked(third.id, tracked_c.id);
  stats->with_connection(tracked_c.id, [](const tunnel::ConnectionInfo& info) { info.state->download += 5; });
  auto fourth = table.add(d, 4000);
  ASSERT_TRUE(fourth.evicted);
  fourth.evicted->cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(c.is_cancelled());
  EXPECT_EQ(table.size(), 2u);
  table.remove(fourth.id);
  EXPECT_EQ(table.size(), 1u);
}

// With no limit configured the budget's share bounds the system stack's
// TCP connections (8 here): the ninth ends the first, quiet since its
// exchange, with one warning naming the table and its bound.
TEST_F(SystemStackListener, TheBudgetBoundsTheTcpConnections) {
  test_support::ScopedDescriptorLimit limit(64);
  auto s = bind_loopback(false);
  CaptureSink sink;
  const auto before = listener_counters();
  test_support::run_threaded([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto echo = start_tcp_echo(ex);
    const std::uint16_t echo_port = echo->local_endpoint().port();
    CancelToken cancel;
    const std::uint16_t listener = start_tcp(ex, s, config(), cancel);
    std::vector<tcp::socket> clients;
    for (std::uint16_t i = 0; i < 9; ++i) {
      const std::uint16_t port = open_flow(*s.nat, NatProtocol::Tcp, SocketAddr(ip("10.9.0.2"), 41000 + i),
                                           SocketAddr(kLoopback, echo_port));
      tcp::socket c = co_await connect_from(port, listener);
      co_await asio::async_write(c, asio::buffer(std::string("hi")), kAwait);
      std::array<char, 2> got{};
      co_await asio::async_read(c, asio::buffer(got), kAwait);
      clients.push_back(std::move(c));
    }
    // The first one is closed by the engine.
    std::array<char, 1> byte{};
    asio::steady_timer timer(ex, 10s);
    auto r = co_await (asio::async_read(clients[0], asio::buffer(byte), kAwait) || timer.async_wait(kAwait));
    EXPECT_EQ(r.index(), 0u) << "the first connection stays open";
    if (r.index() == 0) EXPECT_TRUE(std::get<0>(std::get<0>(r))) << "it ends (EOF or reset)";
    // The others still relay.
    co_await asio::async_write(clients[8], asio::buffer(std::string("ok")), kAwait);
    std::array<char, 2> got{};
    auto [ec, n] = co_await asio::async_read(clients[8], asio::buffer(got), kAwait);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(got.data(), n), "ok");
    cancel.cancel();
    for (auto& c : clients) c.close();
    echo->close();
  }());
  EXPECT_EQ(listener_counters().tcp_evicted - before.tcp_evicted, 1u);
  const auto lines = sink.with_message("descriptor budget: table at its bound; evicting its idlest entries");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("table"), "system-stack TCP connections");
  EXPECT_EQ(lines[0].field("bound"), "8");
}

// With no limit configured the budget's share bounds the UDP flows with a
// reader (16 here): each new one beyond evicts the session idle longest,
// and every flow is answered.
TEST_F(SystemStackListener, TheBudgetBoundsTheUdpReaders) {
  test_support::ScopedDescriptorLimit limit(116);
  ASSERT_EQ(DescriptorBudget::process().share(FlowTable::UdpReaders), 16u);
  auto s = bind_loopback(true);
  CaptureSink sink;
  const auto before = listener_counters();
  test_support::run_threaded([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto echo = start_udp_echo(ex);
    const std::uint16_t echo_port = echo->local_endpoint().port();
    CancelToken cancel;
    const auto [relay_port, strand] = start_udp(ex, s, config(), cancel);
    std::size_t answered = 0;
    std::size_t most = 0;
    for (std::uint16_t i = 0; i < 20; ++i) {
      const std::uint16_t port = open_flow(*s.nat, NatProtocol::Udp, SocketAddr(ip("10.9.0.2"), 42000 + i),
                                           SocketAddr(kLoopback, echo_port));
      UdpClient client(ex, port);
      co_await client.send(relay_port, "n" + std::to_string(i));
      if (auto reply = co_await client.receive(5s); reply && reply->first == "n" + std::to_string(i)) ++answered;
      // An evicted session leaves the table (and closes its socket) once its
      // own task has seen the cancel, a turn of its loop after the new
      // flow's reader took the room: the size is taken once that is done.
      co_await eventually([&] { return tunnel_->nat_table()->size() <= 16; }, 5s);
      most = std::max(most, tunnel_->nat_table()->size());
    }
    EXPECT_EQ(answered, 20u);
    EXPECT_LE(most, 16u);
    co_await finish_udp(cancel, strand, {echo});
  }());
  EXPECT_EQ(listener_counters().udp_evicted - before.udp_evicted, 4u);
  const auto lines = sink.with_message("descriptor budget: table at its bound; evicting its idlest entries");
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("table"), "UDP reply readers");
  EXPECT_EQ(lines[0].field("bound"), "16");
}

// The heap an idle UDP flow may cost: at most 8 KiB, about 5 KiB under the
// sanitizers (about 8 KiB while the reader raced its read and its
// session's token as two waits, and each reader held a 64 KiB buffer
// before).
constexpr std::uint64_t kIdleFlowHeap = 8 * 1024;

// An idle flow costs its session, statistics entry and reader, not a
// reply buffer, measured over 128 flows to a peer that never answers.
TEST_F(SystemStackListener, AnIdleUdpFlowCostsLittle) {
  auto s = bind_loopback(true);
  constexpr std::uint16_t kFlows = 128;
  std::uint64_t per_flow = 0;
  test_support::run_threaded([&]() -> Task<void> {
    IdleFlows f = start_idle_flows(co_await asio::this_coro::executor, s);
    const auto open = [&](std::uint16_t i) -> Task<void> { co_await open_idle_flow(f, *s.nat, 43000 + i); };
    co_await open(0);
    EXPECT_TRUE(co_await eventually([&] { return tunnel_->nat_table()->size() == 1; }));
    const std::uint64_t before = test_support::heap_bytes_in_use();
    for (std::uint16_t i = 1; i <= kFlows; ++i) co_await open(i);
    EXPECT_TRUE(co_await eventually([&] { return tunnel_->nat_table()->size() == kFlows + 1; }, 20s));
    // The readers have started and wait.
    co_await asio::post(f.loop.strand, asio::use_awaitable);
    const std::uint64_t after = test_support::heap_bytes_in_use();
    per_flow = after > before ? (after - before) / kFlows : 0;
    std::printf("heap per idle system-stack UDP flow: %llu bytes\n", static_cast<unsigned long long>(per_flow));
    co_await finish_idle_flows(f);
  }());
  EXPECT_LE(per_flow, kIdleFlowHeap);
}

// When many idle flows expire at once (the dispatcher's sweep ends their
// sessions), their readers' memory goes back to the system: one trim once
// HeapTrimRule::kFlows of them have gone (and at most half is left), one
// more when none is left, none while they are held.
TEST_F(SystemStackListener, AMassExpiryOfUdpFlowsTrimsTheHeap) {
  constexpr std::uint16_t kFlows = HeapTrimRule::kFlows + 16;
  // A client socket and an outbound socket per flow.
  rlimit fds{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fds), 0);
  if (fds.rlim_cur < 4 * kFlows && fds.rlim_max > fds.rlim_cur) {
    fds.rlim_cur = std::min<rlim_t>(fds.rlim_max, 4 * kFlows);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fds), 0);
  }
  ASSERT_GE(fds.rlim_cur, 3u * kFlows);
  test_support::ScopedDescriptorLimit limit(64 * kFlows);
  ASSERT_GT(DescriptorBudget::process().share(FlowTable::UdpReaders), kFlows);
  ASSERT_GT(DescriptorBudget::process().share(FlowTable::UdpNat), kFlows);
  auto s = bind_loopback(true);
  const auto before = listener_counters();
  std::uint64_t trims_held = 0;
  test_support::run_threaded([&]() -> Task<void> {
    IdleFlows f = start_idle_flows(co_await asio::this_coro::executor, s);
    for (std::uint16_t i = 0; i < kFlows; ++i) {
      co_await open_idle_flow(f, *s.nat, 44000 + i);
      // A few dozen at a time, so that the redirect socket's receive
      // buffer never overflows.
      if (f.clients.size() % 32 == 0 || f.clients.size() == kFlows) {
        EXPECT_TRUE(co_await eventually([&] { return tunnel_->nat_table()->size() == f.clients.size(); }, 10s));
      }
    }
    EXPECT_EQ(tunnel_->nat_table()->size(), kFlows);
    trims_held = listener_counters().udp_heap_trims - before.udp_heap_trims;
    tunnel_->nat_table()->sweep(0ms, ~std::uint64_t{0});
    EXPECT_TRUE(co_await eventually(
        [&] { return listener_counters().udp_heap_trims - before.udp_heap_trims >= 2; }, 20s));
    co_await finish_idle_flows(f);
  }(), test_support::kTestLoopThreads, 60s);
  EXPECT_EQ(trims_held, 0u);
  EXPECT_EQ(listener_counters().udp_heap_trims - before.udp_heap_trims, 2u);
}

}  // namespace
}  // namespace quarn::system_stack::listener_test
