// The user-space stack against the Linux kernel's TCP/IP through a TUN
// device in a namespace each test creates, over IPv4 and IPv6: ping, UDP
// with fragmented datagrams and port unreachable, checked TCP transfers
// both ways (also through a lossy, reordering, duplicating link), refusal.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/platform/netns.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_command.h"
#include "tests/wg-netstack/kernel_echo.h"
#include "tests/wg-netstack/test_packets.h"
#include "tests/wg-netstack/tun_link.h"
#include "tests/wg-netstack/tun_stack_driver.h"

namespace quarn::ipstack {
namespace {

using test::run_in_netns;
using test_support::Impairment;
using test_support::StackDriver;
using test_support::pattern;

using test_support::Family;
using test_support::kV4;
using test_support::kV6;
using test_support::make_tun;

// `gate`, when given, receives the gate every packet the stack sends
// passes (to be used inside StackDriver::call only).
std::unique_ptr<StackDriver> make_driver(int fd, Impairment in = {}, Impairment out = {},
                                         test_support::GateDevice** gate = nullptr) {
  StackConfig c;
  c.mtu = 1500;
  c.tcp.time_wait = 200'000;
  const bool impaired = in.drop > 0 || out.drop > 0 || in.reorder > 0 || out.reorder > 0;
  return std::make_unique<StackDriver>(c, std::vector<IpAddr>{kV4.stack, kV6.stack},
                                       [=](const boost::asio::any_io_executor& ex) {
                                         std::unique_ptr<netstack::PacketDevice> d =
                                             std::make_unique<netstack::TunDevice>(ex, fd, 1500);
                                         if (impaired) {
                                           d = std::make_unique<test_support::ImpairedDevice>(std::move(d), in, out);
                                         }
                                         if (gate) {
                                           auto g = std::make_unique<test_support::GateDevice>(std::move(d));
                                           *gate = g.get();
                                           d = std::move(g);
                                         }
                                         return d;
                                       });
}

// A kernel socket address for a family's text address and a port.
socklen_t kernel_sockaddr(const char* text, std::uint16_t port, sockaddr_storage& ss) {
  ss = {};
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_pton(AF_INET6, text, &v6->sin6_addr);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  return sizeof(sockaddr_in6);
}

// The namespace's TCP counters that tell a stalled transfer's story (drops
// for memory, window or timestamps, probes, timeouts), the host's socket
// memory and the TUN link's and its queue's drops.
std::string kernel_counters() {
  return "\ncounters:\n" +
         test_support::run_command(
             "nstat -az | grep -E 'PAWS|ZeroWindow|RcvQDrop|BacklogDrop|MemoryPressure|Prune|OFODrop|WinProbe|"
             "Timeouts|RetransSegs|BeyondWindow|ACKSkipped|InErrs|TCPLoss|SpuriousRTO|RcvCollapsed|AbortOnMemory|TCPWqueueTooBig'; "
             "cat /proc/net/sockstat; ip -s link; tc -s qdisc",
             true)
             .out;
}

// Where a stalled transfer stands, both sides, for the next one that stalls.
std::string stall_report(StackDriver& d, SocketHandle h) {
  return d.call([&](Stack& s, Instant t) {
           const TcpSocket* sock = s.tcp(h);
           if (!sock) return std::string("socket gone");
           const auto& c = sock->counters();
           const auto next = sock->poll_at(t);
           return std::string(tcp_state_name(sock->state())) + (sock->was_reset() ? ", reset" : "") +
                  (sock->timed_out() ? ", timed out" : "") + ", send queue " + std::to_string(sock->send_queue()) +
                  ", receive queue " + std::to_string(sock->recv_queue()) + ", peer window " +
                  std::to_string(sock->send_window()) + ", congestion window " +
                  std::to_string(sock->congestion_window()) + ", rto " + std::to_string(sock->rto()) + " us, " +
                  std::to_string(c.timeouts) + " timeouts, " + std::to_string(c.retransmitted) + " retransmitted" +
                  (sock->in_recovery() ? ", in recovery" : "") +
                  (next ? ", next due in " + std::to_string(*next - t) + " us" : ", nothing due");
         }) +
         "\nthe kernel's side:\n" + test_support::run_command("ss -tinmoe", true).out + kernel_counters();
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
  if (got.size() < data.size()) {
    ADD_FAILURE() << "stalled after " << sent << " bytes sent and " << got.size() << " echoed: " << stall_report(d, h);
  }
  return got;
}

SocketHandle connect_to(StackDriver& d, const Family& f, std::uint16_t port, std::uint16_t local_port) {
  return d.call([&](Stack& s, Instant t) {
    TcpSocket c(65536, 65536, s.config().tcp);
    const SocketAddr local(f.stack, local_port), remote(f.kernel, port);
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
    // IPv4 requests and replies fragmented both ways.
    const auto r = test_support::run_command("/usr/bin/ping -n -c 3 -i 0.2 -W 3 -s 2500 10.77.0.2");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // IPv6 replies are never fragmented by the stack: requests that fit.
    const auto r6 = test_support::run_command("/usr/bin/ping -6 -n -c 3 -i 0.2 -W 3 -s 1400 fd77::2");
    EXPECT_EQ(r6.exit_code, 0) << r6.out;
  }, std::chrono::seconds(30));
}

TEST(StackKernel, UdpEchoWithFragmentedDatagrams) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] {
    const int fd = make_tun();
    auto d = make_driver(fd);
    test_support::PeerProcess echo("/usr/bin/socat", {"socat", "-T", "20", "UDP4-LISTEN:7001,bind=10.77.0.1", "PIPE"});
    const auto h = d->call([](Stack& s, Instant) { return s.add(UdpSocket(262144, 256, SocketAddr(kV4.stack, 50001))); });
    const auto big = pattern(3000, 4);
    std::optional<Datagram> back;
    Instant last_send = -1'000'000;
    // socat binds at its own pace: send until the echo comes.
    EXPECT_TRUE(d->until([&](Stack& s, Instant t) {
      if (t - last_send > 200'000) {
        s.udp(h)->send(SocketAddr(kV4.kernel, 7001), big);
        last_send = t;
      }
      back = s.udp(h)->recv();
      return back.has_value();
    }));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes, big);
    EXPECT_EQ(back->remote, SocketAddr(kV4.kernel, 7001));
    EXPECT_GE(d->call([](Stack& s, Instant) { return s.counters().reassembled; }), 1u);
  }, std::chrono::seconds(40));
}

// The kernel fragments a 3,000-byte IPv6 datagram and the stack reassembles
// it; the stack's own oversized IPv6 datagram is dropped, a fitting one
// goes out.
TEST(StackKernel, Ipv6UdpReassemblyAndOversizedEgress) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] {
    const int fd = make_tun();
    auto d = make_driver(fd);
    const auto h = d->call([](Stack& s, Instant) { return s.add(UdpSocket(262144, 256, SocketAddr(kV6.stack, 50002))); });
    const int k = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{}, to{};
    const socklen_t llen = kernel_sockaddr(kV6.kernel_text, 7004, local);
    ASSERT_EQ(::bind(k, reinterpret_cast<sockaddr*>(&local), llen), 0) << std::strerror(errno);
    const socklen_t tlen = kernel_sockaddr(kV6.stack_text, 50002, to);
    const auto big = pattern(3000, 5);
    std::optional<Datagram> got;
    // The first datagram may wait on neighbour discovery: send until one comes.
    Instant last_send = -1'000'000;
    EXPECT_TRUE(d->until([&](Stack& s, Instant t) {
      if (t - last_send > 200'000) {
        ::sendto(k, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), tlen);
        last_send = t;
      }
      got = s.udp(h)->recv();
      return got.has_value();
    }));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, big);
    EXPECT_EQ(got->remote, SocketAddr(kV6.kernel, 7004));
    EXPECT_GE(d->call([](Stack& s, Instant) { return s.counters().reassembled; }), 1u);

    const auto small = pattern(1000, 6);
    d->call([&](Stack& s, Instant) {
      EXPECT_FALSE(s.udp(h)->send(SocketAddr(kV6.kernel, 7004), big));
      EXPECT_FALSE(s.udp(h)->send(SocketAddr(kV6.kernel, 7004), small));
      return 0;
    });
    pollfd p{k, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    std::vector<std::uint8_t> buf(4000);
    const ssize_t n = ::recv(k, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    buf.resize(std::size_t(n));
    EXPECT_EQ(buf, small);  // the big one never left
    EXPECT_EQ(d->call([](Stack& s, Instant) { return s.counters().oversized_ipv6_dropped; }), 1u);
    ::close(k);
  }, std::chrono::seconds(40));
}

// A kernel UDP socket connected to an unbound stack port hears the port
// unreachable answer as a refused connection, over either family.
TEST(StackKernel, UnboundUdpPortIsUnreachable) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] {
    const int fd = make_tun();
    auto d = make_driver(fd);
    for (const Family* f : {&kV4, &kV6}) {
      sockaddr_storage to{};
      const socklen_t tlen = kernel_sockaddr(f->stack_text, 50999, to);
      const int k = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_EQ(::connect(k, reinterpret_cast<sockaddr*>(&to), tlen), 0) << std::strerror(errno);
      // Neighbour discovery may hold the first datagram: ask until refused.
      bool refused = false;
      for (int i = 0; i < 50 && !refused; ++i) {
        const char x = 'x';
        if (::send(k, &x, 1, 0) < 0 && errno == ECONNREFUSED) refused = true;
        pollfd p{k, POLLIN, 0};
        ::poll(&p, 1, 100);
        char b;
        if (::recv(k, &b, 1, 0) < 0 && errno == ECONNREFUSED) refused = true;
      }
      EXPECT_TRUE(refused) << f->stack_text;
      ::close(k);
    }
  }, std::chrono::seconds(40));
}

void tcp_echo_from_stack(const Family& f, Impairment in, Impairment out, std::size_t bytes) {
  const int fd = make_tun();
  auto d = make_driver(fd, in, out);
  test_support::KernelTcpEcho echo(f.kernel_text, 7002);
  ASSERT_EQ(echo.error(), "");
  const auto h = connect_to(*d, f, 7002, 50000);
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

const Impairment kLossyIn{0.03, 0.02, 0.03, 7};
const Impairment kLossyOut{0.02, 0.02, 0.03, 8};

TEST(StackKernel, TcpBulkToAKernelEchoServer) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] { tcp_echo_from_stack(kV4, {}, {}, 4 << 20); }, std::chrono::seconds(90));
}

TEST(StackKernel, TcpBulkThroughALossyLink) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] { tcp_echo_from_stack(kV4, kLossyIn, kLossyOut, 600'000); }, std::chrono::seconds(90));
}

TEST(StackKernel, Ipv6TcpBulkToAKernelEchoServer) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] { tcp_echo_from_stack(kV6, {}, {}, 2 << 20); }, std::chrono::seconds(90));
}

TEST(StackKernel, Ipv6TcpBulkThroughALossyLink) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] { tcp_echo_from_stack(kV6, kLossyIn, kLossyOut, 600'000); }, std::chrono::seconds(90));
}

// The stack's reader stalls while the kernel echo's writes wait for it:
// both windows close and the stack's zero-window probe goes out past the
// kernel's closed window. Once the reader is back, its window update must
// be one the kernel takes with its window closed (the echo reads again
// only when its writes went out), or both sides wait on each other's
// backed-off timers for good.
TEST(StackKernel, TcpEchoGoesOnAfterBothWindowsClosed) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] {
    const int fd = make_tun();
    auto d = make_driver(fd);
    test_support::KernelTcpEcho echo(kV4.kernel_text, 7005, 65536);
    ASSERT_EQ(echo.error(), "");
    const auto h = connect_to(*d, kV4, 7005, 50005);
    EXPECT_TRUE(d->until([&](Stack& s, Instant) { return s.tcp(h)->state() != TcpState::SynSent; }));
    ASSERT_TRUE(d->call([&](Stack& s, Instant) { return s.tcp(h)->state() == TcpState::Established; }));
    const auto data = pattern(4 << 20, 12);
    std::size_t sent = 0;
    // Writing only, till the kernel's window is closed, ours has no room for
    // a segment and the probe has timed out (so it went out and was refused).
    EXPECT_TRUE(d->until([&](Stack& s, Instant) {
      TcpSocket* sock = s.tcp(h);
      if (sent < data.size()) sent += sock->send(std::span(data).subspan(sent));
      return sock->send_window() == 0 && sock->recv_queue() + sock->mtu() > sock->receive_capacity() &&
             sock->counters().timeouts >= 1;
    }, std::chrono::seconds(60)));
    std::vector<std::uint8_t> got;
    EXPECT_TRUE(d->until([&](Stack& s, Instant t) {
      TcpSocket* sock = s.tcp(h);
      if (sent < data.size()) sent += sock->send(std::span(data).subspan(sent));
      for (auto run = sock->recv_contiguous(); !run.empty(); run = sock->recv_contiguous()) {
        got.insert(got.end(), run.begin(), run.end());
        sock->recv_consume(run.size(), t);
      }
      return got.size() >= data.size();
    }, std::chrono::seconds(60)))
        << got.size() << " of " << data.size() << " echoed: " << stall_report(*d, h);
    EXPECT_TRUE(got == data);
  }, std::chrono::seconds(150));
}

// A kernel client sends `bytes` to a stack listener that echoes what it
// reads and closes after the client's FIN.
void kernel_client_to_listener(const Family& f, Impairment in, Impairment out, std::size_t bytes) {
  const int fd = make_tun();
  auto d = make_driver(fd, in, out);
  const auto lh = d->call([&](Stack& s, Instant) {
    TcpSocket l(65536, 65536);
    EXPECT_TRUE(l.listen(SocketAddr(f.stack, 7003)));
    return s.add(std::move(l));
  });
  const auto data = pattern(bytes, 21);
  std::vector<std::uint8_t> back;
  std::thread client([&] {
    sockaddr_storage sa{};
    const socklen_t len = kernel_sockaddr(f.stack_text, 7003, sa);
    const int c = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), len), 0) << std::strerror(errno);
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
}

TEST(StackKernel, KernelClientToStackListener) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] { kernel_client_to_listener(kV4, {}, {}, 2 << 20); }, std::chrono::seconds(90));
}

TEST(StackKernel, KernelClientThroughALossyLink) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] { kernel_client_to_listener(kV4, kLossyIn, kLossyOut, 600'000); }, std::chrono::seconds(90));
}

TEST(StackKernel, Ipv6KernelClientToStackListener) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] { kernel_client_to_listener(kV6, {}, {}, 1 << 20); }, std::chrono::seconds(90));
}

// One direction of a relayed connection: the bytes received and not yet
// passed on, how many were received, whether the sending socket ended (and
// by a FIN), and whether the other socket was closed after it.
struct RelayFlow {
  std::vector<std::uint8_t> pending;
  std::uint64_t bytes = 0;
  bool ended = false;
  bool fin = false;
  bool closed = false;
};

// One relayed connection: a stack socket a kernel client reached and the
// stack's own connection onward to a kernel server.
struct RelayLeg {
  SocketHandle down, up;
  RelayFlow to_up, to_down;
};

// Moves what one socket received into the flow and as much of it as fits
// into the other; closes the other once `from` ended and all went.
void pump(Stack& s, Instant t, SocketHandle from, SocketHandle to, RelayFlow& flow) {
  TcpSocket* a = s.tcp(from);
  TcpSocket* b = s.tcp(to);
  if (!a || !b) return;
  for (auto run = a->recv_contiguous(); !run.empty(); run = a->recv_contiguous()) {
    flow.pending.insert(flow.pending.end(), run.begin(), run.end());
    flow.bytes += run.size();
    a->recv_consume(run.size(), t);
  }
  if (!flow.pending.empty() && b->may_send()) {
    const std::size_t n = b->send(flow.pending);
    flow.pending.erase(flow.pending.begin(), flow.pending.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (!flow.ended && (a->fin_received() || a->state() == TcpState::Closed)) {
    flow.ended = true;
    flow.fin = a->fin_received() && !a->was_reset();
  }
  if (!flow.closed && flow.pending.empty() && flow.ended) {
    b->close();
    flow.closed = true;
  }
}

// The integer after `"bytes":` in the object `key` of iperf3's JSON summary.
std::optional<std::uint64_t> iperf3_summary_bytes(const std::string& json, std::string_view key) {
  const auto end = json.find("\"end\"");
  if (end == std::string::npos) return std::nullopt;
  const auto at = json.find(std::string("\"") + std::string(key) + "\"", end);
  if (at == std::string::npos) return std::nullopt;
  const auto bytes_at = json.find("\"bytes\":", at);
  if (bytes_at == std::string::npos) return std::nullopt;
  char* stop = nullptr;
  const auto v = std::strtoull(json.c_str() + bytes_at + 8, &stop, 10);
  if (stop == json.c_str() + bytes_at + 8) return std::nullopt;
  return v;
}

// iperf3 through the stack both ways: the kernel's client reaches a relay
// on the stack, which connects through the stack to the kernel's server
// (the control and the data connection each), so every byte crosses the
// stack twice, in the client's direction and with -R in the other.
TEST(StackKernel, Iperf3ThroughAStackRelay) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/iperf3");
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] {
    const int fd = make_tun();
    auto d = make_driver(fd);
    for (const char* reverse : {"", " -R"}) {
      test_support::PeerProcess server("/usr/bin/iperf3", {"iperf3", "-s", "-1", "-B", kV4.kernel_text, "-p", "7006"});
      constexpr int kListeners = 4;
      std::vector<SocketHandle> listeners;
      d->call([&](Stack& s, Instant) {
        for (int i = 0; i < kListeners; ++i) {
          TcpSocket l(65536, 65536);
          EXPECT_TRUE(l.listen(SocketAddr(kV4.stack, 7005)));
          listeners.push_back(s.add(std::move(l)));
        }
        return 0;
      });
      std::atomic<bool> done{false};
      test_support::CommandResult result;
      // The relay always accepts, so a server not yet listening would end
      // the client's control connection at once: start the client after it.
      test_support::wait_for_listener(server, 7006, "iperf3 server");
      std::thread client([&] {
        result = test_support::run_command(std::string("/usr/bin/iperf3 -c 10.77.0.2 -p 7005 -t 2 -J") + reverse);
        done = true;
      });
      std::vector<RelayLeg> legs;
      std::uint16_t next_port = 52000;
      EXPECT_TRUE(d->until([&](Stack& s, Instant t) {
        for (SocketHandle& l : listeners) {
          TcpSocket* sock = s.tcp(l);
          if (!sock || sock->state() == TcpState::Listen || sock->state() == TcpState::SynReceived) continue;
          // Accepted: connect onward, and listen again in its place.
          TcpSocket up(65536, 65536);
          const SocketAddr local(kV4.stack, next_port++), remote(kV4.kernel, 7006);
          EXPECT_FALSE(up.connect(local, remote, s.initial_sequence(local, remote, t), s.config().mtu));
          legs.push_back(RelayLeg{l, s.add(std::move(up)), {}, {}});
          TcpSocket fresh(65536, 65536);
          EXPECT_TRUE(fresh.listen(SocketAddr(kV4.stack, 7005)));
          l = s.add(std::move(fresh));
        }
        for (RelayLeg& leg : legs) {
          pump(s, t, leg.down, leg.up, leg.to_up);
          pump(s, t, leg.up, leg.down, leg.to_down);
        }
        return done.load();
      }, std::chrono::seconds(40)));
      client.join();
      EXPECT_EQ(result.exit_code, 0) << result.out.substr(0, 2000);
      // The sender's connections end after the client exits: relay on
      // until each has ended (what came before its end is counted; a
      // receiver that stopped reading may leave some undelivered).
      const bool forward = *reverse == '\0';
      auto sending = [forward](RelayLeg& leg) -> RelayFlow& { return forward ? leg.to_up : leg.to_down; };
      EXPECT_TRUE(d->until([&](Stack& s, Instant t) {
        bool all = true;
        for (RelayLeg& leg : legs) {
          pump(s, t, leg.down, leg.up, leg.to_up);
          pump(s, t, leg.up, leg.down, leg.to_down);
          all = all && sending(leg).ended;
        }
        return all;
      }, std::chrono::seconds(20))) << reverse;
      // The bytes the sending end wrote (iperf3's JSON summary) all crossed
      // the relay on the data connection, the one that carried the most,
      // and its FIN after them.
      const auto sent = iperf3_summary_bytes(result.out, "sum_sent");
      const auto received = iperf3_summary_bytes(result.out, "sum_received");
      ASSERT_TRUE(sent && received) << reverse << result.out.substr(0, 3000);
      ASSERT_GE(legs.size(), 2u);  // control and data
      RelayLeg* data = &legs.front();
      for (RelayLeg& leg : legs) {
        if (sending(leg).bytes > sending(*data).bytes) data = &leg;
      }
      // The client opens the data connection with iperf3's 37-byte cookie,
      // which the count leaves out.
      constexpr std::uint64_t kCookie = 37;
      EXPECT_EQ(sending(*data).bytes, *sent + (forward ? kCookie : 0)) << reverse;
      EXPECT_TRUE(sending(*data).fin) << reverse;
      EXPECT_GT(*received, 1'000'000u) << reverse;
      EXPECT_LE(*received, *sent) << reverse;
      std::fprintf(stderr, "iperf3%s: %.1f MB through the relay\n", reverse, static_cast<double>(*sent) / 1e6);
      d->call([&](Stack& s, Instant) {
        for (const RelayLeg& leg : legs) {
          s.remove(leg.down);
          s.remove(leg.up);
        }
        for (SocketHandle l : listeners) s.remove(l);
        return 0;
      });
    }
  }, std::chrono::seconds(120));
}

TEST(StackKernel, RefusedConnectionIsReset) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] {
    const int fd = make_tun();
    auto d = make_driver(fd);
    for (const Family* f : {&kV4, &kV6}) {
      const auto h = connect_to(*d, *f, 7999, 50999);
      EXPECT_TRUE(d->until([&](Stack& s, Instant) { return s.tcp(h)->state() == TcpState::Closed; })) << f->stack_text;
      EXPECT_TRUE(d->call([&](Stack& s, Instant) { return s.tcp(h)->was_reset(); })) << f->stack_text;
    }
  }, std::chrono::seconds(30));
}

// ---- closing, resets and closed windows against the kernel ----

// A kernel TCP listener on the kernel's IPv4 address; `rcvbuf` (when not 0)
// is the receive buffer its accepted sockets inherit.
int kernel_listener(std::uint16_t port, int rcvbuf = 0) {
  sockaddr_storage ss{};
  const socklen_t len = kernel_sockaddr(kV4.kernel_text, port, ss);
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (rcvbuf > 0) ::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (::bind(l, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l, 4) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
  }
  return l;
}

// The next connection on `l`, with reads that give up after 20 s.
int kernel_accept(int l) {
  pollfd p{l, POLLIN, 0};
  if (::poll(&p, 1, 20'000) != 1) return -1;
  const int k = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  const timeval limit{20, 0};
  ::setsockopt(k, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return k;
}

// Everything the kernel socket reads until the peer's FIN (or an error).
std::string kernel_read_to_end(int k) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(k, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

void stack_send(StackDriver& d, SocketHandle h, std::string_view text) {
  const std::size_t n = d.call([&](Stack& s, Instant) {
    return s.tcp(h)->send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  });
  EXPECT_EQ(n, text.size());
}

// Moves what the stack socket received into `out`.
void stack_drain(Stack& s, SocketHandle h, Instant t, std::string& out) {
  TcpSocket* sock = s.tcp(h);
  for (auto run = sock->recv_contiguous(); !run.empty(); run = sock->recv_contiguous()) {
    out.append(reinterpret_cast<const char*>(run.data()), run.size());
    sock->recv_consume(run.size(), t);
  }
}

enum class FinOrder { StackFirst, KernelFirst, Simultaneous };

// A connection from the stack to the kernel where each side sends a line
// and closes, in the given order; both see the other's bytes and end.
void close_in_order(FinOrder order) {
  const int fd = make_tun();
  test_support::GateDevice* gate = nullptr;
  auto d = make_driver(fd, {}, {}, &gate);
  const int l = kernel_listener(7010);
  const auto h = connect_to(*d, kV4, 7010, 50010);
  const int k = kernel_accept(l);
  ASSERT_GE(k, 0);
  ASSERT_TRUE(d->until([&](Stack& s, Instant) { return s.tcp(h)->state() == TcpState::Established; }));
  const auto state = [&] { return d->call([&](Stack& s, Instant) { return s.tcp(h)->state(); }); };
  std::string stack_got;
  const auto stack_sees_end = [&](std::initializer_list<TcpState> states) {
    return d->until([&](Stack& s, Instant t) {
      stack_drain(s, h, t, stack_got);
      const TcpState st = s.tcp(h)->state();
      return s.tcp(h)->fin_received() && std::find(states.begin(), states.end(), st) != states.end();
    });
  };
  switch (order) {
    case FinOrder::StackFirst:
      stack_send(*d, h, "from the stack");
      d->call([&](Stack& s, Instant) {
        s.tcp(h)->close();
        return 0;
      });
      EXPECT_EQ(kernel_read_to_end(k), "from the stack");
      EXPECT_TRUE(d->until([&](Stack& s, Instant) { return s.tcp(h)->state() == TcpState::FinWait2; }))
          << tcp_state_name(state());
      // Half-closed: the kernel still sends, and the stack still reads.
      EXPECT_EQ(::send(k, "from the kernel", 15, MSG_NOSIGNAL), 15);
      ::shutdown(k, SHUT_WR);
      EXPECT_TRUE(stack_sees_end({TcpState::TimeWait, TcpState::Closed})) << tcp_state_name(state());
      break;
    case FinOrder::KernelFirst:
      EXPECT_EQ(::send(k, "from the kernel", 15, MSG_NOSIGNAL), 15);
      ::shutdown(k, SHUT_WR);
      EXPECT_TRUE(stack_sees_end({TcpState::CloseWait})) << tcp_state_name(state());
      stack_send(*d, h, "from the stack");
      d->call([&](Stack& s, Instant) {
        s.tcp(h)->close();
        return 0;
      });
      EXPECT_EQ(kernel_read_to_end(k), "from the stack");
      // The side that closed second goes straight to CLOSED.
      EXPECT_TRUE(d->until([&](Stack& s, Instant) { return s.tcp(h)->state() == TcpState::Closed; }))
          << tcp_state_name(state());
      EXPECT_FALSE(d->call([&](Stack& s, Instant) { return s.tcp(h)->was_reset(); }));
      break;
    case FinOrder::Simultaneous:
      // The stack's FIN leaves (and is held on the way) before the
      // kernel's arrives: each side sees a FIN its own does not cover.
      d->call([&](Stack& s, Instant) {
        gate->hold(true);
        const std::string_view text = "from the stack";
        s.tcp(h)->send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        s.tcp(h)->close();
        return 0;
      });
      EXPECT_TRUE(d->until([&](Stack&, Instant) { return gate->held() > 0; }));
      EXPECT_EQ(::send(k, "from the kernel", 15, MSG_NOSIGNAL), 15);
      ::shutdown(k, SHUT_WR);
      EXPECT_TRUE(stack_sees_end({TcpState::Closing})) << tcp_state_name(state());
      d->call([&](Stack&, Instant) {
        gate->hold(false);
        return 0;
      });
      EXPECT_EQ(kernel_read_to_end(k), "from the stack");
      EXPECT_TRUE(d->until([&](Stack& s, Instant) {
        const TcpState st = s.tcp(h)->state();
        return st == TcpState::TimeWait || st == TcpState::Closed;
      })) << tcp_state_name(state());
      break;
  }
  EXPECT_EQ(stack_got, "from the kernel");
  // TIME-WAIT (200 ms in these tests) ends in CLOSED.
  EXPECT_TRUE(d->until([&](Stack& s, Instant) { return s.tcp(h)->state() == TcpState::Closed; }));
  ::close(k);
  ::close(l);
}

TEST(StackKernel, StackClosesFirst) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] { close_in_order(FinOrder::StackFirst); }, std::chrono::seconds(60));
}

TEST(StackKernel, KernelClosesFirst) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] { close_in_order(FinOrder::KernelFirst); }, std::chrono::seconds(60));
}

TEST(StackKernel, SimultaneousClose) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] { close_in_order(FinOrder::Simultaneous); }, std::chrono::seconds(60));
}

// Resets both ways on established connections: the kernel's abortive
// close resets the stack's socket, and the stack's abort resets the
// kernel's (which sees ECONNRESET).
TEST(StackKernel, ResetsBothWays) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] {
    const int fd = make_tun();
    auto d = make_driver(fd);
    const int l = kernel_listener(7011);
    {
      const auto h = connect_to(*d, kV4, 7011, 50011);
      const int k = kernel_accept(l);
      ASSERT_GE(k, 0);
      ASSERT_TRUE(d->until([&](Stack& s, Instant) { return s.tcp(h)->state() == TcpState::Established; }));
      stack_send(*d, h, "unread");  // unread bytes make the close abortive as well
      const linger hard{1, 0};
      ::setsockopt(k, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      char b[6];
      EXPECT_EQ(::recv(k, b, sizeof b, MSG_WAITALL), 6);
      ::close(k);
      EXPECT_TRUE(d->until([&](Stack& s, Instant) { return s.tcp(h)->state() == TcpState::Closed; }));
      EXPECT_TRUE(d->call([&](Stack& s, Instant) { return s.tcp(h)->was_reset() && !s.tcp(h)->timed_out(); }));
    }
    {
      const auto h = connect_to(*d, kV4, 7011, 50012);
      const int k = kernel_accept(l);
      ASSERT_GE(k, 0);
      ASSERT_TRUE(d->until([&](Stack& s, Instant) { return s.tcp(h)->state() == TcpState::Established; }));
      d->call([&](Stack& s, Instant) {
        s.tcp(h)->abort();
        return 0;
      });
      char b;
      errno = 0;
      EXPECT_EQ(::recv(k, &b, 1, 0), -1);
      EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
      ::close(k);
      // Whatever the kernel sends to the aborted tuple now is answered
      // with a reset by the stack, not taken by a socket.
      EXPECT_EQ(d->call([&](Stack& s, Instant) { return s.tcp(h)->state(); }), TcpState::Closed);
    }
    ::close(l);
  }, std::chrono::seconds(60));
}

// The stack reads nothing until its ring is full and the kernel has probed
// the closed window, then reads in small steps: every byte arrives, in
// order, and the kernel's FIN after them.
TEST(StackKernel, ZeroWindowOnTheStackWithASlowReader) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] {
    const int fd = make_tun();
    auto d = make_driver(fd);
    const int l = kernel_listener(7012);
    const auto h = connect_to(*d, kV4, 7012, 50013);
    const auto raw = d->call([&](Stack& s, Instant) { return s.add(RawSocket(4, wire::kProtoTcp, 1 << 20, 4096)); });
    const int k = kernel_accept(l);
    ASSERT_GE(k, 0);
    const auto data = pattern(1 << 20, 31);
    std::thread writer([&] {
      std::size_t off = 0;
      while (off < data.size()) {
        const ssize_t n = ::send(k, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += std::size_t(n);
      }
      ::shutdown(k, SHUT_WR);
    });
    // The ring fills (up to what the scaled window can still tell: less
    // than one unit of its shift stays free); then the kernel's segments
    // keep coming (probes).
    const std::size_t unit = d->call([&](Stack& s, Instant) { return std::size_t(1) << s.tcp(h)->receive_window_shift(); });
    const auto full = [&](Stack& s) { return s.tcp(h)->recv_queue() > 65536 - unit; };
    ASSERT_TRUE(d->until([&](Stack& s, Instant) {
      while (s.raw(raw)->recv()) {
      }
      return full(s);
    }));
    int after_full = 0;
    EXPECT_TRUE(d->until([&](Stack& s, Instant) {
      while (s.raw(raw)->recv()) ++after_full;
      return after_full >= 2;
    }, std::chrono::seconds(20)));
    EXPECT_TRUE(d->call([&](Stack& s, Instant) { return full(s); }));
    std::vector<std::uint8_t> got;
    EXPECT_TRUE(d->until([&](Stack& s, Instant t) {
      while (s.raw(raw)->recv()) {
      }
      TcpSocket* sock = s.tcp(h);
      auto run = sock->recv_contiguous();
      run = run.first(std::min<std::size_t>(run.size(), 3000));
      got.insert(got.end(), run.begin(), run.end());
      sock->recv_consume(run.size(), t);
      return sock->fin_received() && sock->recv_queue() == 0;
    }, std::chrono::seconds(60)));
    writer.join();
    EXPECT_TRUE(got == data) << got.size();
    ::close(k);
    ::close(l);
  }, std::chrono::seconds(90));
}

// The kernel's small receive buffer fills while it does not read: the
// stack sees the window close, probes it, and once the kernel reads (in
// small steps) every byte arrives in order.
TEST(StackKernel, ZeroWindowOnTheKernelWithASlowReader) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] {
    const int fd = make_tun();
    test_support::GateDevice* gate = nullptr;
    auto d = make_driver(fd, {}, {}, &gate);
    const int l = kernel_listener(7013, 4096);
    const auto h = connect_to(*d, kV4, 7013, 50014);
    const int k = kernel_accept(l);
    ASSERT_GE(k, 0);
    const auto data = pattern(1 << 20, 41);
    std::size_t queued = 0;
    const auto feed = [&](TcpSocket* sock) {
      if (queued < data.size()) queued += sock->send(std::span(data).subspan(queued));
      if (queued == data.size() && sock->state() == TcpState::Established) sock->close();
    };
    ASSERT_TRUE(d->until([&](Stack& s, Instant) {
      feed(s.tcp(h));
      return s.tcp(h)->state() != TcpState::SynSent && s.tcp(h)->send_window() == 0;
    }));
    // Probes go out while the window stays closed.
    std::size_t sent_at_zero = d->call([&](Stack&, Instant) { return gate->sent(); });
    EXPECT_TRUE(d->until([&](Stack& s, Instant) {
      return s.tcp(h)->send_window() == 0 && gate->sent() >= sent_at_zero + 2;
    }, std::chrono::seconds(20)));
    std::vector<std::uint8_t> got;
    std::thread reader([&] {
      std::uint8_t buf[2000];
      for (;;) {
        const ssize_t n = ::recv(k, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
      }
    });
    EXPECT_TRUE(d->until([&](Stack& s, Instant) {
      feed(s.tcp(h));
      const TcpState st = s.tcp(h)->state();
      return queued == data.size() && (st == TcpState::FinWait2 || st == TcpState::TimeWait || st == TcpState::Closed);
    }, std::chrono::seconds(60)));
    ::shutdown(k, SHUT_WR);
    reader.join();
    EXPECT_TRUE(got == data) << got.size();
    ::close(k);
    ::close(l);
  }, std::chrono::seconds(90));
}

}  // namespace
}  // namespace quarn::ipstack
