// The netstack task bridged to the kernel: a netstack whose device is a
// TUN device in a namespace the test creates, reached only through its
// requests and socket objects, with the kernel's own sockets as peers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netstack/tun_device.h"
#include "common/sleep.h"
#include "tests/platform/netns.h"
#include "tests/support/run_task.h"
#include "tests/wg-netstack/kernel_echo.h"
#include "tests/wg-netstack/test_packets.h"
#include "tests/wg-netstack/tun_link.h"
#include "wg-netstack/netstack.h"

namespace quarn::wgnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::kV4;
using test_support::pattern;

sockaddr_in v4(const char* text, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, text, &sa.sin_addr);
  return sa;
}

TEST(NetstackKernel, SocketsAgainstTheKernel) {
  QUARN_REQUIRE_ROOT("a network namespace with a TUN device");
  QUARN_IN_NETNS([] {
    const int fd = test_support::make_tun();
    test_support::KernelTcpEcho echo(kV4.kernel_text, 7020);
    ASSERT_EQ(echo.error(), "");
    test_support::KernelUdpEcho udp_echo(kV4.kernel_text, 7021);
    ASSERT_TRUE(udp_echo.bound());
    // Kernel clients of the netstack's listener: the first connects and
    // closes before anything accepts it; the second sends a line and reads
    // the answer.
    std::atomic<bool> second_connected{false};
    std::string answer;
    std::thread clients;

    // One loop thread: the TUN device and the netstack share it.
    test_support::run_threaded([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      NetstackConfig cfg;
      cfg.mtu = 1500;
      Netstack n(cfg, std::make_unique<netstack::TunDevice>(ex, fd, 1500));
      const NetstackHandle h = n.handle();
      NetstackTask task = std::move(n).spawn(ex);
      Command set = StackControlCommand(SetIps{std::vector<IpAddr>(1, kV4.stack)});
      EXPECT_TRUE(std::holds_alternative<Ok>(co_await request(h, std::nullopt, std::move(set))));

      // TCP to the kernel's echo: a write larger than the ring takes what
      // fits, a small read takes exactly its size, and after the FINs every
      // read is the end of the stream.
      {
        auto c = co_await TcpStream::connect(h, SocketAddr(kV4.stack, 49200), SocketAddr(kV4.kernel, 7020));
        EXPECT_TRUE(c);
        if (!c) co_return;
        TcpStream& s = **c;
        const auto data = pattern(100000, 5);
        auto first = co_await s.write(data);
        EXPECT_TRUE(first && *first == 65536u);
        std::size_t sent = first ? *first : 0;
        std::vector<std::uint8_t> back(10);
        auto small = co_await s.read(back);
        EXPECT_TRUE(small && *small == 10u);
        back.resize(small ? *small : 0);
        std::vector<std::uint8_t> buf(30000);
        while (back.size() < data.size()) {
          if (sent < data.size()) {
            auto w = co_await s.write(std::span(data).subspan(sent));
            EXPECT_TRUE(w);
            if (!w) break;
            sent += *w;
          }
          auto r = co_await s.read(buf);
          EXPECT_TRUE(r && *r > 0);
          if (!r || *r == 0) break;
          back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
        }
        EXPECT_TRUE(back == data) << back.size();
        EXPECT_TRUE(co_await s.shutdown());
        for (int i = 0; i < 2; ++i) {
          auto end = co_await s.read(buf);
          EXPECT_TRUE(end && *end == 0);
        }
      }

      // A port nobody listens on: the kernel's reset is the connect's error.
      {
        auto refused = co_await TcpStream::connect(h, SocketAddr(kV4.stack, 49201), SocketAddr(kV4.kernel, 7999));
        EXPECT_FALSE(refused);
        if (!refused) {
          EXPECT_EQ(refused.error(), Error::connection_reset());
        }
      }

      // UDP through the kernel's echo: a fragmented 3,000-byte datagram
      // read into 1,000 bytes is cut there; an 800-byte one comes whole.
      {
        auto u = co_await UdpSocket::bind(h, SocketAddr(kV4.stack, 49202));
        EXPECT_TRUE(u);
        if (!u) co_return;
        std::vector<std::uint8_t> buf(1000);
        for (const std::size_t size : {std::size_t(3000), std::size_t(800)}) {
          const auto dgram = pattern(size, 7);
          EXPECT_TRUE(co_await (*u)->send_to(dgram, SocketAddr(kV4.kernel, 7021)));
          auto got = co_await (*u)->recv_from(buf);
          EXPECT_TRUE(got);
          if (!got) break;
          EXPECT_EQ(got->first, std::min<std::size_t>(size, 1000)) << size;
          EXPECT_EQ(got->second, SocketAddr(kV4.kernel, 7021));
          EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->first), dgram.begin()));
        }
      }

      // The listener: a connection whose peer closed before the accept is
      // closed by it, and the accept goes on to the next one.
      {
        Command listen = TcpListenCommand(TcpListenListen{SocketAddr(kV4.stack, 80)});
        Response l = co_await request(h, std::nullopt, std::move(listen));
        const auto lh = std::get<TcpListening>(std::get<TcpListenResponse>(l)).handle;
        clients = std::thread([&] {
          const sockaddr_in to = v4(kV4.stack_text, 80);
          const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          EXPECT_EQ(::connect(first, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
          ::close(first);  // its FIN is on the link before the second's SYN
          const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          const timeval limit{20, 0};
          ::setsockopt(second, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          EXPECT_EQ(::connect(second, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
          second_connected = true;
          EXPECT_EQ(::send(second, "second", 6, MSG_NOSIGNAL), 6);
          char buf[64];
          for (;;) {
            const ssize_t n = ::recv(second, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, std::size_t(n));
          }
          ::close(second);
        });
        for (int i = 0; i < 2000 && !second_connected; ++i) co_await sleep_for(5ms);
        EXPECT_TRUE(second_connected);
        Command accept = TcpListenCommand(TcpListenAccept{lh});
        Response acc = co_await request(h, std::nullopt, std::move(accept));
        const auto* accepted = std::get_if<TcpListenResponse>(&acc);
        EXPECT_TRUE(accepted && std::holds_alternative<TcpAccepted>(*accepted)) << debug_string(acc);
        if (!accepted || !std::holds_alternative<TcpAccepted>(*accepted)) co_return;
        const TcpAccepted& a = std::get<TcpAccepted>(*accepted);
        TcpStream s(SocketAddr(kV4.stack, 80), a.remote, h, a.handle);
        std::vector<std::uint8_t> buf(64);
        auto r = co_await s.read(buf);
        EXPECT_TRUE(r && std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r)) == "second");
        const std::string reply = "answer";
        EXPECT_TRUE(co_await s.write(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size())));
        EXPECT_TRUE(co_await s.shutdown());
      }
      task.abort();
    }(), 1, std::chrono::seconds(60));
    if (clients.joinable()) clients.join();
    EXPECT_EQ(answer, "answer");
  }, std::chrono::seconds(90));
}

}  // namespace
}  // namespace quarn::wgnet
