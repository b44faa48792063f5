// The user-space stack against the Linux kernel's TCP/IP through a TUN
// device in a namespace each test creates: ping, UDP echo with fragmented
// datagrams, checked TCP transfers both ways (also through a lossy,
// reordering, duplicating link), refusal.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/wg-netstack/kernel_echo.h"
#include "tests/wg-netstack/test_packets.h"
#include "tests/platform/netns.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_command.h"
#include "tests/wg-netstack/tun_stack_driver.h"

namespace quarn::ipstack {
namespace {

using test::run_in_netns;
using test_support::Impairment;
using test_support::StackDriver;

constexpr const char* kKernelAddr = "10.77.0.1";
const IpAddr kStackAddr = IpAddr::v4(10, 77, 0, 2);
const IpAddr kKernelIp = IpAddr::v4(10, 77, 0, 1);

using test_support::pattern;

// In the namespace child: a TUN device with the kernel's address, up.
int make_tun() {
  const std::string name = "qs" + std::to_string(::getpid() % 100000);
  const int fd = test::open_tun(name);
  if (fd < 0) test::netns_skip("cannot open /dev/net/tun");
  if (!test::link_up("lo") || !test::add_ipv4_address(name, kKernelAddr, "255.255.255.0") || !test::link_up(name)) {
    test::netns_skip("cannot configure the TUN device");
  }
  return fd;
}

std::unique_ptr<StackDriver> make_driver(int fd, Impairment in = {}, Impairment out = {}) {
  StackConfig c;
  c.mtu = 1500;
  c.tcp.time_wait = 200'000;
  const bool impaired = in.drop > 0 || out.drop > 0 || in.reorder > 0 || out.reorder > 0;
  return std::make_unique<StackDriver>(c, std::vector<IpAddr>{kStackAddr},
                                       [=](const boost::asio::any_io_executor& ex) {
                                         std::unique_ptr<netstack::PacketDevice> d =
                                             std::make_unique<netstack::TunDevice>(ex, fd, 1500);
                                         if (impaired) {
                                           d = std::make_unique<test_support::ImpairedDevice>(std::move(d), in, out);
                                         }
                                         return d;
                                       });
}

// Sends `data` over the stack socket and reads as much back (an echo peer).
std::vector<std::uint8_t> echo_through(StackDriver& d, SocketHandle h, const std::vector<std::uint8_t>& data) {
  std::size_t sent = 0;
  std::vector<std::uint8_t> got;
  d.until([&](Stack& s, Instant t) {
    TcpSocket* sock = s.tcp(h);
    if (!sock || sock->state() == TcpState::Closed) return true;
    if (sent < data.size()) sent += sock->send(std::span(data).subspan(sent));
    for (auto run = sock->recv_contiguous(); !run.empty(); run = sock->recv_contiguous()) {
      got.insert(got.end(), run.begin(), run.end());
      sock->recv_consume(run.size(), t);
    }
    return got.size() >= data.size();
  }, std::chrono::seconds(60));
  return got;
}

SocketHandle connect_to(StackDriver& d, std::uint16_t port, std::uint16_t local_port) {
  return d.call([&](Stack& s, Instant t) {
    TcpSocket c(65536, 65536);
    const SocketAddr local(kStackAddr, local_port), remote(kKernelIp, port);
    EXPECT_FALSE(c.connect(local, remote, s.initial_sequence(local, remote, t), s.config().mtu));
    return s.add(std::move(c));
  });
}

TEST(StackKernel, KernelPingsTheStack) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/ping");
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] {
    const int fd = make_tun();
    auto d = make_driver(fd);
    const auto r = test_support::run_command("/usr/bin/ping -n -c 3 -i 0.2 -W 3 -s 2500 10.77.0.2");
    EXPECT_EQ(r.exit_code, 0) << r.out;
  }, std::chrono::seconds(30));
}

TEST(StackKernel, UdpEchoWithFragmentedDatagrams) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] {
    const int fd = make_tun();
    auto d = make_driver(fd);
    test_support::PeerProcess echo("/usr/bin/socat", {"socat", "-T", "20", "UDP4-LISTEN:7001,bind=10.77.0.1", "PIPE"});
    const auto h = d->call([](Stack& s, Instant) { return s.add(UdpSocket(262144, 256, SocketAddr(kStackAddr, 50001))); });
    const auto big = pattern(3000, 4);
    std::optional<Datagram> back;
    Instant last_send = -1'000'000;
    // socat binds at its own pace: send until the echo comes.
    EXPECT_TRUE(d->until([&](Stack& s, Instant t) {
      if (t - last_send > 200'000) {
        s.udp(h)->send(SocketAddr(kKernelIp, 7001), big);
        last_send = t;
      }
      back = s.udp(h)->recv();
      return back.has_value();
    }));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes, big);
    EXPECT_EQ(back->remote, SocketAddr(kKernelIp, 7001));
    EXPECT_GE(d->call([](Stack& s, Instant) { return s.counters().reassembled; }), 1u);
  }, std::chrono::seconds(40));
}

void tcp_echo_from_stack(Impairment in, Impairment out, std::size_t bytes) {
  const int fd = make_tun();
  auto d = make_driver(fd, in, out);
  test_support::KernelTcpEcho echo(kKernelAddr, 7002);
  ASSERT_EQ(echo.error(), "");
  const auto h = connect_to(*d, 7002, 50000);
  EXPECT_TRUE(d->until([&](Stack& s, Instant) { return s.tcp(h)->state() != TcpState::SynSent; }));
  ASSERT_TRUE(d->call([&](Stack& s, Instant) { return s.tcp(h)->state() == TcpState::Established; }));
  const auto data = pattern(bytes, 11);
  EXPECT_EQ(echo_through(*d, h, data), data);
  d->call([&](Stack& s, Instant) {
    s.tcp(h)->close();
    return 0;
  });
  // Both FINs cross: the echo closes its side after ours.
  EXPECT_TRUE(d->until([&](Stack& s, Instant) {
    auto st = s.tcp(h)->state();
    return st == TcpState::Closed || st == TcpState::TimeWait;
  }));
  EXPECT_TRUE(echo.finished());
  EXPECT_EQ(echo.echoed(), bytes);
}

TEST(StackKernel, TcpBulkToAKernelEchoServer) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] { tcp_echo_from_stack({}, {}, 4 << 20); }, std::chrono::seconds(90));
}

TEST(StackKernel, TcpBulkThroughALossyLink) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] { tcp_echo_from_stack({0.03, 0.02, 0.03, 7}, {0.02, 0.02, 0.03, 8}, 600'000); },
                 std::chrono::seconds(90));
}

TEST(StackKernel, KernelClientToStackListener) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] {
    const int fd = make_tun();
    auto d = make_driver(fd);
    const auto lh = d->call([](Stack& s, Instant) {
      TcpSocket l(65536, 65536);
      EXPECT_TRUE(l.listen(SocketAddr(kStackAddr, 7003)));
      return s.add(std::move(l));
    });
    const auto data = pattern(2 << 20, 21);
    std::vector<std::uint8_t> back;
    std::thread client([&] {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(7003);
      ::inet_pton(AF_INET, "10.77.0.2", &sa.sin_addr);
      ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
      std::thread writer([&] {
        std::size_t off = 0;
        while (off < data.size()) {
          const ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += std::size_t(n);
        }
        ::shutdown(c, SHUT_WR);
      });
      std::uint8_t buf[65536];
      for (;;) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        back.insert(back.end(), buf, buf + n);
      }
      writer.join();
      ::close(c);
    });
    // The stack echoes what it reads and closes after the peer's FIN.
    std::size_t echoed = 0;
    std::vector<std::uint8_t> pending;
    EXPECT_TRUE(d->until([&](Stack& s, Instant t) {
      TcpSocket* sock = s.tcp(lh);
      if (sock->state() == TcpState::Listen || sock->state() == TcpState::SynReceived) return false;
      for (auto run = sock->recv_contiguous(); !run.empty(); run = sock->recv_contiguous()) {
        pending.insert(pending.end(), run.begin(), run.end());
        sock->recv_consume(run.size(), t);
      }
      if (!pending.empty()) {
        const std::size_t n = sock->send(pending);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        echoed += n;
      }
      if (sock->fin_received() && pending.empty() && sock->state() == TcpState::CloseWait) sock->close();
      return sock->state() == TcpState::Closed;
    }, std::chrono::seconds(60)));
    client.join();
    EXPECT_EQ(echoed, data.size());
    EXPECT_EQ(back, data);
  }, std::chrono::seconds(90));
}

TEST(StackKernel, RefusedConnectionIsReset) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] {
    const int fd = make_tun();
    auto d = make_driver(fd);
    const auto h = connect_to(*d, 7999, 50999);
    EXPECT_TRUE(d->until([&](Stack& s, Instant) { return s.tcp(h)->state() == TcpState::Closed; }));
    EXPECT_TRUE(d->call([&](Stack& s, Instant) { return s.tcp(h)->was_reset(); }));
  }, std::chrono::seconds(30));
}

}  // namespace
}  // namespace quarn::ipstack
