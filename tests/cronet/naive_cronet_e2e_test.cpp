// Naive tunnels on the Cronet engine end to end, on the Cronet-API layer:
// through the padding-aware Python server over HTTP/2 and the Go server
// over HTTP/3 (TCP and UDP over the tunnel), over a REALITY route (the REALITY test server relaying to
// the Python server), and chained over a SOCKS5 hop (dante) through the
// loopback bridge.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "cronet/naive_cronet.h"
#include "tests/cronet/cronet_loop.h"
#include "platform/cronet/layer.h"
#include "proxy/socks5.h"
#include "tests/proxy/naive_peers.h"
#include "tests/support/reality_server.h"
#include "tests/support/required_peer.h"

namespace quarn::proxy_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

void run(Task<void> task) { cronet_test::run(std::move(task)); }

class NaiveCronet : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool once = [] {
      cronet_layer::set_additional_roots({transport::testing::TestPki::get().root.der});
      cronet::install_naive_backend();
      return true;
    }();
    (void)once;
    QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
    QUARN_REQUIRE_PYTHON_MODULE("h2");
    QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  }
  static NaiveOptions chrome(std::uint16_t port) {
    NaiveOptions o = naive_options(port);
    o.engine = NaiveEngine::Cronet;
    o.udp_mode = NaiveUdpMode::Uot;
    return o;
  }
};

Task<void> udp_ping(ProxyPacketConn& pc, std::uint16_t port, const std::string& payload) {
  const SocketAddr to(IpAddr::v4(127, 0, 0, 1), port);
  auto w = co_await pc.write_packet(bytes_of(payload), to);
  if (!w) throw std::runtime_error("write_packet: " + w.error().to_string());
  std::vector<std::uint8_t> buf(65536);
  auto r = co_await pc.read_packet(ByteSpan(buf));
  if (!r) throw std::runtime_error("read_packet: " + r.error().to_string());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->len), payload);
}

// Three tunnels in a row, each echoing 200,000 bytes.
Task<void> echo_three_tunnels(NaiveAdapter& a, std::uint16_t echo_port) {
  for (int i = 0; i < 3; ++i) {
    auto conn = co_await a.dial_tcp(tcp_to(echo_port), {});
    if (!conn) throw std::runtime_error("dial: " + conn.error().to_string());
    const std::string data = pattern(200000, static_cast<std::size_t>(i));
    EXPECT_EQ(co_await echo(**conn, data, 16384), data);
  }
}

// Datagrams of 1, 1,400 and 9,000 bytes over one UDP tunnel.
Task<void> udp_pings(NaiveAdapter& a, std::uint16_t udp_port) {
  Metadata md;
  md.network = Network::Udp;
  md.destination_ip = IpAddr::v4(127, 0, 0, 1);
  md.destination_port = udp_port;
  auto pc = co_await a.dial_udp(md, {});
  if (!pc) throw std::runtime_error("dial_udp: " + pc.error().to_string());
  for (std::size_t size : {1u, 1400u, 9000u}) co_await udp_ping(**pc, udp_port, pattern(size, size));
  (void)(*pc)->close();
}

// Writes `data`, shuts the tunnel's writing side and reads the echo to its
// end: a half-closed tunnel still receives the rest of the answer.
Task<void> echo_after_half_close(NaiveAdapter& a, std::uint16_t echo_port, const std::string& data) {
  auto conn = co_await a.dial_tcp(tcp_to(echo_port), {});
  if (!conn) throw std::runtime_error("dial: " + conn.error().to_string());
  EXPECT_TRUE(co_await write_all(**conn, bytes_of(data)));
  EXPECT_TRUE(co_await (*conn)->poll_shutdown());
  std::string back;
  std::vector<std::uint8_t> buf(65536);
  while (true) {
    auto r = co_await (*conn)->poll_read(ByteSpan(buf));
    if (!r || *r == 0) break;
    back.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

TEST_F(NaiveCronet, TcpAndUdpOverHttp2) {
  SocatTcpEcho echo_peer;
  SocatUdpEcho udp_echo;
  NaivePythonPeer server("+4");
  auto adapter = make_naive(chrome(server.port()));
  run([](std::shared_ptr<NaiveAdapter> a, std::uint16_t echo_port, std::uint16_t udp_port) -> Task<void> {
    co_await echo_three_tunnels(*a, echo_port);
    co_await udp_pings(*a, udp_port);
  }(adapter, echo_peer.port(), udp_echo.port()));
  const std::string last = server.control("last");
  EXPECT_NE(last.find("sp.v2.udp-over-tcp.arpa:0"), std::string::npos) << last;
  // The tunnels shared the engine's sessions over the isolation keys.
  EXPECT_LE(server.stat("connections"), 4);
}

TEST_F(NaiveCronet, TcpAndUdpOverHttp3) {
  QUARN_REQUIRE_PROGRAM(QUARN_NAIVE_H3_SERVER);
  SocatTcpEcho echo_peer;
  SocatUdpEcho udp_echo;
  NaiveH3Server server("+4");
  NaiveOptions o = chrome(server.port());
  o.transport = NaiveTransport::H3;
  auto adapter = make_naive(std::move(o));
  run([](std::shared_ptr<NaiveAdapter> a, std::uint16_t echo_port, std::uint16_t udp_port) -> Task<void> {
    co_await echo_three_tunnels(*a, echo_port);
    co_await echo_after_half_close(*a, echo_port, pattern(300000, 7));
    co_await udp_pings(*a, udp_port);
  }(adapter, echo_peer.port(), udp_echo.port()));
  EXPECT_NE(server.log().find("sp.v2.udp-over-tcp.arpa:0"), std::string::npos) << server.log();
  EXPECT_EQ(server.lines("connect "), 5u);
  // The tunnels shared the engine's QUIC connections over the isolation
  // keys.
  EXPECT_LE(server.lines("handshake "), 5u);
}

// A half-closed tunnel still receives what the server sends after it.
TEST_F(NaiveCronet, ShutdownHalfClosesAndTheAnswerStillArrives) {
  SocatTcpEcho echo_peer;
  NaivePythonPeer server("-");
  auto adapter = make_naive(chrome(server.port()));
  run([](std::shared_ptr<NaiveAdapter> a, std::uint16_t echo_port) -> Task<void> {
    co_await echo_after_half_close(*a, echo_port, pattern(300000, 3));
  }(adapter, echo_peer.port()));
}

TEST_F(NaiveCronet, RealityRoute) {
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  NginxPeer site(64 * 1024);
  SocatTcpEcho echo_peer;
  NaivePythonPeer server("-", "user", "secret", true);
  auto [priv, pub] = test_support::RealityTestServer::key_pair();
  test_support::RealityServerOptions options{.private_key = priv,
                                             .short_ids = {{0x12, 0x34}},
                                             .decoy_port = site.port(),
                                             .backend_port = server.port()};
  test_support::RealityTestServer reality(options);
  NaiveOptions o = chrome(reality.port());
  o.sni = "localhost";
  transport::RealityConfig r;
  r.public_key = pub;
  r.short_id = {0x12, 0x34};
  o.reality = r;
  auto adapter = make_naive(std::move(o));
  run([](std::shared_ptr<NaiveAdapter> a, std::uint16_t echo_port) -> Task<void> {
    auto conn = co_await a->dial_tcp(tcp_to(echo_port), {});
    if (!conn) throw std::runtime_error("dial: " + conn.error().to_string());
    const std::string data = pattern(50000, 1);
    EXPECT_EQ(co_await echo(**conn, data, 4096), data);
  }(adapter, echo_peer.port()));
  EXPECT_GE(reality.authenticated(), 1u);
  EXPECT_EQ(reality.forwarded(), 0u);

  // A wrong key fails the REALITY check: an untrusted certificate.
  NaiveOptions bad = chrome(reality.port());
  bad.sni = "localhost";
  transport::RealityConfig wrong = r;
  wrong.public_key[0] ^= 0xFF;
  bad.reality = wrong;
  bad.h2_receive_window = 1 << 20;
  run([](std::shared_ptr<NaiveAdapter> a, std::uint16_t echo_port) -> Task<void> {
    auto conn = co_await a->dial_tcp(tcp_to(echo_port), {});
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error().to_string(), "Proxy error: naive Cronet CONNECT: Cronet request failed with net error -202");
    }
  }(make_naive(std::move(bad)), echo_peer.port()));
}

TEST_F(NaiveCronet, ChainedOverSocks5ThroughTheBridge) {
  QUARN_REQUIRE_ROOT("dante, which runs as root");
  QUARN_REQUIRE_PROGRAM("/usr/sbin/danted");
  SocatTcpEcho echo_peer;
  SocatUdpEcho udp_echo;
  PlainDantePeer dante;
  NaivePythonPeer server("-");
  auto adapter = make_naive(chrome(server.port()));
  auto hop = socks5_hop(dante.port());
  run([](std::shared_ptr<NaiveAdapter> a, std::shared_ptr<Socks5Adapter> hop, std::uint16_t naive_port,
         std::uint16_t echo_port, std::uint16_t udp_port) -> Task<void> {
    std::vector<std::unique_ptr<ProxyConn>> tunnels;
    for (std::size_t i = 0; i < 3; ++i) tunnels.push_back(co_await chained_echo(*a, *hop, naive_port, echo_port, i));
    co_await chained_udp_ping(*a, *hop, naive_port, udp_port);
  }(adapter, hop, server.port(), echo_peer.port(), udp_echo.port()));
  // Each chained tunnel rode its own hop connection.
  EXPECT_EQ(server.stat("connections"), 4);
}

// The bridge takes only its own connecting socket: a foreign connection
// that reached the listener first is turned away, and the pair is the own
// socket and its accepted end.
TEST(NaiveCronetBridge, LoopbackPairIsConnected) {
  int foreign = -1;
  sockaddr_in foreign_local{};
  auto pair = cronet::tcp_loopback_pair([&](std::uint16_t port) {
    foreign = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    EXPECT_EQ(::connect(foreign, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    socklen_t len = sizeof foreign_local;
    ::getsockname(foreign, reinterpret_cast<sockaddr*>(&foreign_local), &len);
  });
  ASSERT_TRUE(pair) << pair.error();
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(::send(pair->first, "x", 1, MSG_NOSIGNAL), 1);
  pollfd ready{pair->second, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
  char c = 0;
  EXPECT_EQ(::recv(pair->second, &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
  sockaddr_in a{}, b{};
  socklen_t la = sizeof a, lb = sizeof b;
  ::getsockname(pair->first, reinterpret_cast<sockaddr*>(&a), &la);
  ::getpeername(pair->second, reinterpret_cast<sockaddr*>(&b), &lb);
  EXPECT_EQ(a.sin_port, b.sin_port);
  EXPECT_NE(b.sin_port, foreign_local.sin_port);
  // The foreign connection was accepted and closed: it reads the end.
  pollfd ended{foreign, POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 10'000), 1);
  EXPECT_LE(::recv(foreign, &c, 1, 0), 0);
  ::close(foreign);
  ::close(pair->first);
  ::close(pair->second);
}

}  // namespace
}  // namespace quarn::proxy_test
