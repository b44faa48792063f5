// The Hysteria2 outbound against the Go server of tests/proxy/hy2_server.go
// (Debian's quic-go and its http3 package) on loopback: TCP to nginx and to
// a socat that speaks first, with fast open on and off; UDP to a socat echo
// up to 4096 bytes each way; the authentication outcomes (wrong password, no
// UDP, an answer that never comes); the connection pool (one handshake for
// two first dials, one reconnect after a restart, a dropped connection
// closed with code 0, the extra connection's rules on a clock of the
// test's, a connect given up that still finishes); and the certificate
// checks.
#include <gtest/gtest.h>


#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/tuning.h"
#include "common/wrapped_proxy.h"
#include "proxy/groups.h"
#include "proxy/hy2.h"
#include "proxy/hy2_client.h"
#include "proxy/socks5.h"
#include "tests/proxy/dante_peer.h"
#include "tests/proxy/hy2_peer.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/support/log_capture.h"
#include "tests/support/peer_process.h"
#include "tests/support/required_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/run_task.h"
#include "tests/support/wait.h"
#include "tests/transport/test_pki.h"
#include "transport/tls_roots.h"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proxy_test::echo_datagrams;
using proxy_test::Hy2Server;
using proxy_test::fetch_blob;
using proxy_test::loopback4;
using proxy_test::NginxPeer;
using proxy_test::SocatUdpEcho;
using test_support::free_port;
using test_support::PeerProcess;
using transport::testing::TempDir;
using transport::testing::TestCert;
using transport::testing::TestPki;


// Runs a test coroutine on the threaded test loop and, before the loop is
// torn down, lets the Hysteria2 runtime finish what it was doing: the last
// completion the test saw came from that runtime's thread, which may still
// hold a copy of the test loop's executor for a moment.
template <class T>
T run_hy2(Task<T> task) {
  return test_support::run_threaded([](Task<T> t) -> Task<T> {
    T result = co_await std::move(t);
    std::promise<void> settled;
    asio::post(proxy::hy2::hy2_quic_runtime(0), [&settled] { settled.set_value(); });
    settled.get_future().wait();
    co_return result;
  }(std::move(task)));
}

Hy2Options options(const Hy2Server& server, std::string password = "hy2-secret") {
  Hy2Options o;
  o.name = "hy";
  o.server = "127.0.0.1";
  o.port = server.port();
  o.password = std::move(password);
  o.sni = "localhost";
  return o;
}

// The server's flags for the password of options(), then `flags`.
std::vector<std::string> with_password(const std::vector<std::string>& flags) {
  std::vector<std::string> out{"-password", "hy2-secret"};
  out.insert(out.end(), flags.begin(), flags.end());
  return out;
}

std::shared_ptr<Hy2Adapter> adapter(Hy2Options o) {
  auto a = Hy2Adapter::create(std::move(o));
  if (!a) throw std::runtime_error(a.error());
  return *a;
}

Metadata tcp_to(std::uint16_t port) {
  Metadata md;
  md.destination_ip = IpAddr::v4(127, 0, 0, 1);
  md.destination_port = port;
  return md;
}

// "dialed", or the error text of a TCP dial through `a`.
std::string dial_outcome(std::shared_ptr<Hy2Adapter> a) {
  return run_hy2([](std::shared_ptr<Hy2Adapter> a) -> Task<std::string> {
    auto conn = co_await a->dial_tcp(tcp_to(80), DialContext{});
    co_return conn ? "dialed" : conn.error().to_string();
  }(std::move(a)));
}

class Hy2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM(QUARN_HY2_SERVER);
    ASSERT_TRUE(transport::add_test_root(TestPki::get().root.der));
    saved_ = runtime_tuning();
  }
  void TearDown() override { configure_runtime_tuning(saved_); }

  TempDir dir_;
  RuntimeTuning saved_;
};

class Hy2FastOpenTest : public Hy2Test, public ::testing::WithParamInterface<bool> {};

TEST_P(Hy2FastOpenTest, CarriesHttpFromNginx) {
  NginxPeer nginx;
  Hy2Server server(dir_, {"-password", "hy2-secret"});
  auto o = options(server);
  o.fast_open = GetParam();
  auto a = adapter(std::move(o));
  EXPECT_EQ(run_hy2(fetch_blob(*a, tcp_to(nginx.port()), nginx.blob())), "ok");
  // A second stream rides on the same connection.
  EXPECT_EQ(run_hy2(fetch_blob(*a, tcp_to(nginx.port()), nginx.blob())), "ok");
  EXPECT_EQ(server.handshakes(), 1u);
  EXPECT_NE(server.log().find("auth 1 ok rx=0"), std::string::npos) << server.log();
}

TEST_P(Hy2FastOpenTest, ABannerReachesASilentClient) {
  const std::uint16_t port = free_port();
  PeerProcess banner("/usr/bin/socat", {"socat", fmt::format("TCP4-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port),
                                        "SYSTEM:echo hy2-banner"});
  test_support::wait_for_tcp(banner, port, "socat");
  Hy2Server server(dir_, {"-password", "hy2-secret"});
  auto o = options(server);
  o.fast_open = GetParam();
  auto a = adapter(std::move(o));
  auto got = run_hy2([](std::shared_ptr<Hy2Adapter> a, Metadata md) -> Task<std::string> {
    auto conn = co_await a->dial_tcp(md, DialContext{});
    if (!conn) co_return conn.error().to_string();
    std::string text;
    std::array<std::uint8_t, 256> buf{};
    for (;;) {
      auto n = co_await (*conn)->poll_read(buf);
      if (!n) co_return "read: " + n.error().to_string();
      if (*n == 0) break;
      text.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return text;
  }(a, tcp_to(port)));
  EXPECT_EQ(got, "hy2-banner\n");
}

INSTANTIATE_TEST_SUITE_P(FastOpen, Hy2FastOpenTest, ::testing::Bool());

TEST_F(Hy2Test, WrongPasswordNamesTheStatus) {
  Hy2Server server(dir_, {"-password", "hy2-secret"});
  auto a = adapter(options(server, "not-the-secret"));
  auto got = dial_outcome(a);
  EXPECT_EQ(got, "Proxy error: hysteria2 tcp connect: auth: authentication failed, status code: 404 Not Found");
  EXPECT_NE(server.log().find("auth 1 refused"), std::string::npos);
  // The password is not in the error text.
  EXPECT_EQ(got.find("not-the-secret"), std::string::npos);
}

TEST_F(Hy2Test, UdpEchoesUpTo4096BytesBothWays) {
  SocatUdpEcho echo;
  Hy2Server server(dir_, {"-password", "hy2-secret"});
  auto a = adapter(options(server));
  EXPECT_EQ(run_hy2(echo_datagrams(*a, loopback4(echo.port()), {1, 100, 1100, 1400, 3000, 4096})),
            "ok");
  // Two associations on one connection.
  EXPECT_EQ(run_hy2(echo_datagrams(*a, loopback4(echo.port()), {4096, 7})), "ok");
  EXPECT_EQ(server.handshakes(), 1u);
}

TEST_F(Hy2Test, UdpPermissionFollowsTheServersField) {
  struct Case {
    std::vector<std::string> flags;
    bool udp;
  };
  const Case cases[] = {
      {{"-udp", "true"}, true}, {{"-udp", "YES"}, true},  {{"-udp", "1"}, true},
      {{"-udp", "0"}, false},   {{"-udp", " true"}, false}, {{"-no-udp-field"}, false},
  };
  SocatUdpEcho echo;
  for (const Case& c : cases) {
    Hy2Server server(dir_, with_password(c.flags));
    auto a = adapter(options(server));
    const std::string got = run_hy2(echo_datagrams(*a, loopback4(echo.port()), {10}));
    EXPECT_EQ(got, c.udp ? "ok" : "Proxy error: hysteria2 udp associate: protocol: UDP disabled by hysteria2 server")
        << c.flags.back();
  }
}

// With fast open, a shutdown before the first write finishes the stream
// without its request: the server sees a stream that ends before any
// request and dials nothing; later writes find the send half gone.
TEST_F(Hy2Test, ShutdownBeforeTheFirstWriteSendsNoRequest) {
  NginxPeer nginx;
  Hy2Server server(dir_, {"-password", "hy2-secret"});
  auto o = options(server);
  o.fast_open = true;
  auto a = adapter(std::move(o));
  const std::string got = run_hy2([](std::shared_ptr<Hy2Adapter> a, Metadata md) -> Task<std::string> {
    auto conn = co_await a->dial_tcp(md, DialContext{});
    if (!conn) co_return conn.error().to_string();
    auto shut = co_await (*conn)->poll_shutdown();
    if (!shut) co_return "shutdown: " + shut.error().to_string();
    const std::uint8_t byte = 'x';
    auto w = co_await (*conn)->poll_write(ConstByteSpan(&byte, 1));
    if (w) co_return "a write after the shutdown succeeded";
    co_return "write: " + w.error().to_string();
  }(a, tcp_to(nginx.port())));
  EXPECT_NE(got.find("write: "), std::string::npos) << got;
  EXPECT_NE(got.find("hysteria2 TCP send stream missing"), std::string::npos) << got;
  EXPECT_TRUE(test_support::wait_until(
      [&] { return server.log().find("stream ended before a request") != std::string::npos; }, 10s))
      << server.log();
  EXPECT_EQ(server.log().find("tcp request"), std::string::npos) << server.log();
}

// How an association ends or fails on its receive and send sides: a server
// without datagrams, a reassembled packet above 4096 bytes (which ends the
// association), and the connection closing under it.
TEST_F(Hy2Test, UdpAssociationFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool restart;  // the server restarts after the first echo
    std::vector<std::string> outcomes;
  };
  const Case cases[] = {
      {"no datagrams", {"-no-datagrams"}, false,
       {"send: Proxy error: hysteria2 udp send: protocol: UDP datagrams are not available"}},
      {"oversized reassembly", {"-grow-udp", "1"}, false,
       {"read: Proxy error: hysteria2 udp recv: protocol: reassembled UDP payload is too large",
        "read: Proxy error: hysteria2 udp: session closed", "send: Proxy error: hysteria2 udp: session closed"}},
      {"connection closed", {}, true,
       {"echo", "read: Proxy error: hysteria2 udp recv: closed", "read: Proxy error: hysteria2 udp: session closed",
        "send: Proxy error: hysteria2 udp: session closed"}},
  };
  SocatUdpEcho echo;
  for (const Case& c : cases) {
    Hy2Server server(dir_, with_password(c.flags));
    auto a = adapter(options(server));
    const SocketAddr to = loopback4(echo.port());
    auto got = run_hy2([](std::shared_ptr<Hy2Adapter> a, SocketAddr to, Hy2Server& server,
                          bool restart) -> Task<std::vector<std::string>> {
      std::vector<std::string> out;
      Metadata md;
      md.network = Network::Udp;
      md.destination_ip = to.ip();
      md.destination_port = to.port();
      auto pc = co_await a->dial_udp(md, DialContext{});
      if (!pc) co_return std::vector<std::string>{"dial: " + pc.error().to_string()};
      std::vector<std::uint8_t> payload(4096, 7), buf(65536);
      auto send = [&]() -> Task<bool> {
        auto sent = co_await (*pc)->write_packet(ConstByteSpan(payload), to);
        if (!sent) out.push_back("send: " + sent.error().to_string());
        co_return sent.has_value();
      };
      auto read = [&]() -> Task<bool> {
        auto r = co_await (*pc)->read_packet(ByteSpan(buf));
        out.push_back(r ? "echo" : "read: " + r.error().to_string());
        co_return r.has_value();
      };
      if (!co_await send()) co_return out;
      co_await read();
      if (restart) {
        server.restart();
        co_await read();
      }
      if (out.back() != "echo") {
        // Once ended, the association stays closed both ways.
        co_await read();
        co_await send();
      }
      co_return out;
    }(a, to, server, c.restart));
    EXPECT_EQ(got, c.outcomes) << c.name;
  }
}

TEST_F(Hy2Test, UdpOffInTheEntryIsRefusedAtOnce) {
  Hy2Server server(dir_, {"-password", "hy2-secret"});
  auto o = options(server);
  o.udp = false;
  auto a = adapter(std::move(o));
  EXPECT_EQ(run_hy2(echo_datagrams(*a, loopback4(9), {10})),
            "Not supported: Hysteria2 UDP is disabled for this proxy");
  EXPECT_EQ(server.handshakes(), 0u);
}

// Salamander: every datagram obfuscated both ways, TCP and UDP carried.
TEST_F(Hy2Test, ObfuscatedConnectionCarriesTcpAndUdp) {
  NginxPeer nginx;
  SocatUdpEcho echo;
  Hy2Server server(dir_, {"-password", "hy2-secret", "-salamander", "obfs-pw"});
  auto o = options(server);
  o.salamander = true;
  o.obfs_password = "obfs-pw";
  auto a = adapter(std::move(o));
  EXPECT_EQ(run_hy2(fetch_blob(*a, tcp_to(nginx.port()), nginx.blob())), "ok");
  EXPECT_EQ(run_hy2(echo_datagrams(*a, loopback4(echo.port()), {1, 1100, 4096})), "ok");
  EXPECT_EQ(server.handshakes(), 1u);
}

// A wrong obfuscation password: the server sees noise and never answers, so
// the connect fails within its limit.
TEST_F(Hy2Test, WrongObfuscationPasswordFailsWithinTheLimit) {
  RuntimeTuning t = saved_;
  t.hysteria2_connect_timeout = 1s;
  configure_runtime_tuning(t);
  Hy2Server server(dir_, {"-password", "hy2-secret", "-salamander", "obfs-pw"});
  for (bool obfs : {true, false}) {
    auto o = options(server);
    o.salamander = obfs;
    o.obfs_password = "not-obfs-pw";
    auto a = adapter(std::move(o));
    const auto start = std::chrono::steady_clock::now();
    auto got = dial_outcome(a);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, "Proxy error: hysteria2 tcp connect: quic: connect timeout after 1s") << obfs;
    EXPECT_LT(took, 3s);
    EXPECT_EQ(got.find("obfs-pw"), std::string::npos);
  }
  EXPECT_EQ(server.handshakes(), 0u);
}

// Port hopping over the server's extra ports, with Salamander on as well:
// the first datagram already goes to a port of the set, replies come from
// it and are taken.
TEST_F(Hy2Test, HoppingConnectionUsesTheHopSet) {
  NginxPeer nginx;
  SocatUdpEcho echo;
  Hy2Server server(dir_, {"-password", "hy2-secret", "-salamander", "obfs-pw", "-hop-ports", "4"});
  auto o = options(server);
  o.salamander = true;
  o.obfs_password = "obfs-pw";
  o.ports = fmt::format("{}-{}", server.hop_base(), server.hop_base() + 3);
  auto a = adapter(std::move(o));
  EXPECT_EQ(run_hy2(fetch_blob(*a, tcp_to(nginx.port()), nginx.blob())), "ok");
  EXPECT_EQ(run_hy2(echo_datagrams(*a, loopback4(echo.port()), {1, 4096})), "ok");
  EXPECT_EQ(server.handshakes(), 1u);
  EXPECT_GE(server.ports_reached(), 1u) << server.log();
  // A set that cannot be used fails the dial with its reason.
  auto bad = options(server);
  bad.ports = "20010-20000";
  auto b = adapter(std::move(bad));
  auto got = dial_outcome(b);
  EXPECT_EQ(got, "Proxy error: hysteria2 tcp connect: config: invalid hop port range '20010-20000'");
}

// `dialer-proxy`: Hysteria2 over another proxy's UDP association. Every
// dial has its own connection, set up through the hop and never pooled.
// The chain's own tasks (the packet socket's reader and writer) run on the
// dialing caller's runtime and end a moment after the connection closes; so
// the dials run on a runtime that outlives the test's loop, as the engine's
// does.
template <class T>
T run_chained(Task<T> task) {
  return run_hy2([](Task<T> t) -> Task<T> {
    T result = co_await asio::co_spawn(asio::make_strand(proxy::hy2::hy2_quic_runtime(1)), std::move(t),
                                       asio::use_awaitable);
    std::promise<void> settled;
    asio::post(proxy::hy2::hy2_quic_runtime(1), [&settled] { settled.set_value(); });
    settled.get_future().wait();
    co_return result;
  }(std::move(task)));
}

ProxyPtr wrapped(std::shared_ptr<ProxyAdapter> a) { return std::make_shared<WrappedProxy>(std::move(a)); }
constexpr ProxyCapabilities kHy2Capabilities{.udp = true, .packet_transport = true};

TEST_F(Hy2Test, ChainedOverDanteSocks5Udp) {
  REQUIRE_DANTE();
  NginxPeer nginx;
  SocatUdpEcho echo;
  proxy_test::DantePeer dante;
  Hy2Server server(dir_, {"-password", "hy2-secret", "-salamander", "obfs-pw"});
  auto o = options(server);
  o.salamander = true;  // the wrapper applies over the hop's socket too
  o.obfs_password = "obfs-pw";
  auto hy = adapter(std::move(o));
  Socks5Adapter::Options so;
  so.name = "hop";
  so.server = "127.0.0.1";
  so.port = dante.port();
  so.udp = true;
  DialerProxyAdapter chain(wrapped(hy), wrapped(std::make_shared<Socks5Adapter>(std::move(so))), kHy2Capabilities);
  EXPECT_TRUE(chain.support_udp());
  EXPECT_EQ(run_chained(fetch_blob(chain, tcp_to(nginx.port()), nginx.blob())), "ok");
  EXPECT_EQ(run_chained(echo_datagrams(chain, loopback4(echo.port()), {1, 1100, 4096})), "ok");
  EXPECT_EQ(server.handshakes(), 2u);
  EXPECT_FALSE(run_chained(hy->client().primary_open()));
}

TEST_F(Hy2Test, ChainedOverAnotherHysteria2) {
  NginxPeer nginx;
  SocatUdpEcho echo;
  Hy2Server outer(dir_, {"-password", "outer-secret"});
  Hy2Server inner(dir_, {"-password", "hy2-secret"});
  auto first_hop = adapter(options(outer, "outer-secret"));
  auto hy = adapter(options(inner));
  DialerProxyAdapter chain(wrapped(hy), wrapped(first_hop), kHy2Capabilities);
  EXPECT_EQ(run_chained(fetch_blob(chain, tcp_to(nginx.port()), nginx.blob())), "ok");
  EXPECT_EQ(run_chained(echo_datagrams(chain, loopback4(echo.port()), {1, 1100, 4096})), "ok");
  EXPECT_EQ(outer.handshakes(), 1u);
  EXPECT_EQ(inner.handshakes(), 2u);
  // UDP off for the outbound: refused, while TCP over the hop still works.
  auto no_udp = options(inner);
  no_udp.udp = false;
  auto off = adapter(std::move(no_udp));
  auto got = run_chained([](std::shared_ptr<Hy2Adapter> a, std::shared_ptr<Hy2Adapter> hop) -> Task<std::string> {
    auto pc = co_await hop->dial_udp(tcp_to(1), DialContext{});
    if (!pc) co_return pc.error().to_string();
    auto r = co_await a->connect_udp_over_packet(std::move(*pc), tcp_to(1), DialContext{});
    co_return r ? "associated" : r.error().to_string();
  }(off, first_hop));
  EXPECT_EQ(got, "Not supported: Hysteria2 UDP is disabled for this proxy");
  DialerProxyAdapter tcp_only(wrapped(off), wrapped(first_hop), kHy2Capabilities);
  EXPECT_EQ(run_chained(fetch_blob(tcp_only, tcp_to(nginx.port()), nginx.blob())), "ok");
}

// With DEBUG on for the client module at connect time, the connection's
// statistics are logged at once and every two seconds while it is open.
TEST_F(Hy2Test, DebugLoggingAddsConnectionStatistics) {
  // Large enough that the client gives the server more credit (MAX_DATA,
  // MAX_STREAM_DATA) while it downloads.
  NginxPeer nginx(24 << 20);
  Hy2Server server(dir_, {"-password", "hy2-secret"});
  test_support::LogCapture capture;
  auto a = adapter(options(server));
  EXPECT_EQ(run_hy2(fetch_blob(*a, tcp_to(nginx.port()), nginx.blob())), "ok");
  EXPECT_TRUE(test_support::wait_until(
      [&] { return capture.with_message("hysteria2 QUIC connection stats").size() >= 2; }, 10s));
  const auto lines = capture.with_message("hysteria2 QUIC connection stats");
  ASSERT_FALSE(lines.empty());
  const auto& last = lines.back();
  EXPECT_EQ(last.target, proxy::hy2::kClientLogTarget);
  EXPECT_EQ(last.level, log::Level::Debug);
  EXPECT_TRUE(last.fields.at("path").starts_with("PathStats { rtt: ")) << last.fields.at("path");
  // The controller's own counts: packets it saw leave (some did).
  EXPECT_NE(last.fields.at("path").find(", congestion_events: "), std::string::npos) << last.fields.at("path");
  EXPECT_NE(last.fields.at("path").find(", sent_packets: "), std::string::npos);
  EXPECT_EQ(last.fields.at("path").find(", sent_packets: 0,"), std::string::npos) << last.fields.at("path");
  EXPECT_NE(last.fields.at("udp_tx_datagrams"), "0");
  EXPECT_NE(last.fields.at("udp_rx_datagrams"), "0");
  EXPECT_NE(last.fields.at("udp_rx_ios"), "0");
  // Path MTU probing (loopback takes the 1452-byte probe) and the frame
  // counters, in the event's order.
  const std::string& path = last.fields.at("path");
  EXPECT_NE(path.find(", sent_plpmtud_probes: "), std::string::npos) << path;
  EXPECT_EQ(path.find(", sent_plpmtud_probes: 0,"), std::string::npos) << path;
  EXPECT_NE(path.find(", lost_plpmtud_probes: "), std::string::npos) << path;
  EXPECT_NE(path.find(", black_holes_detected: 0, current_mtu: "), std::string::npos) << path;
  EXPECT_EQ(last.field_order, (std::vector<std::string>{"path", "udp_tx_datagrams", "udp_rx_datagrams", "udp_rx_ios",
                                            "rx_data_blocked", "rx_stream_data_blocked", "tx_max_data",
                                            "tx_max_stream_data", "tx_acks"}));
  // The download made the client send ACKs and give credit.
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        for (const auto& line : capture.with_message("hysteria2 QUIC connection stats")) {
          if (line.fields.at("tx_acks") != "0" && line.fields.at("tx_max_data") != "0" &&
              line.fields.at("tx_max_stream_data") != "0") {
            return true;
          }
        }
        return false;
      },
      10s))
      << capture.with_message("hysteria2 QUIC connection stats").back().fields.at("tx_max_data");
}

TEST_F(Hy2Test, UnansweredAuthFailsWithinTheLimit) {
  RuntimeTuning t = saved_;
  t.hysteria2_connect_timeout = 1s;
  configure_runtime_tuning(t);
  Hy2Server server(dir_, {"-password", "hy2-secret", "-auth-never"});
  auto a = adapter(options(server));
  const auto start = std::chrono::steady_clock::now();
  auto got = dial_outcome(a);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, "Proxy error: hysteria2 tcp connect: http3: auth timeout after 1s");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  // The abandoned connection is closed, not left to its keep-alives.
  EXPECT_TRUE(test_support::wait_until([&] { return server.log().find("closed 1:") != std::string::npos; }, 10s))
      << server.log();
}

TEST_F(Hy2Test, LateAuthWithinTheLimitSucceeds) {
  NginxPeer nginx(1000);
  Hy2Server server(dir_, {"-password", "hy2-secret", "-auth-delay-ms", "300"});
  auto a = adapter(options(server));
  EXPECT_EQ(run_hy2(fetch_blob(*a, tcp_to(nginx.port()), nginx.blob())), "ok");
}

TEST_F(Hy2Test, TwoFirstDialsMakeOneHandshake) {
  NginxPeer nginx(1000);
  Hy2Server server(dir_, {"-password", "hy2-secret", "-auth-delay-ms", "200"});
  auto a = adapter(options(server));
  auto got = run_hy2([](std::shared_ptr<Hy2Adapter> a, Metadata md,
                                           std::vector<std::uint8_t> blob) -> Task<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto [x, y] = co_await (fetch_blob(*a, md, blob) && fetch_blob(*a, md, blob));
    co_return x + " " + y;
  }(a, tcp_to(nginx.port()), nginx.blob()));
  EXPECT_EQ(got, "ok ok");
  EXPECT_EQ(server.handshakes(), 1u);
}

TEST_F(Hy2Test, ARestartGivesOneReconnect) {
  NginxPeer nginx(1000);
  Hy2Server server(dir_, {"-password", "hy2-secret"});
  auto a = adapter(options(server));
  EXPECT_EQ(run_hy2(fetch_blob(*a, tcp_to(nginx.port()), nginx.blob())), "ok");
  server.restart();
  // The old server closed its connection on the way out; the next dials
  // find it closed and reconnect once.
  EXPECT_EQ(run_hy2([](std::shared_ptr<Hy2Adapter> a, Metadata md,
                                          std::vector<std::uint8_t> blob) -> Task<std::string> {
              // The close frame travels; wait until the pool sees it.
              asio::steady_timer tick(co_await asio::this_coro::executor);
              const auto deadline = std::chrono::steady_clock::now() + 10s;
              while (co_await a->client().primary_open() && std::chrono::steady_clock::now() < deadline) {
                tick.expires_after(10ms);
                co_await tick.async_wait(asio::use_awaitable);
              }
              auto x = co_await fetch_blob(*a, md, blob);
              auto y = co_await fetch_blob(*a, md, blob);
              co_return x + " " + y;
            }(a, tcp_to(nginx.port()), nginx.blob())),
            "ok ok");
  EXPECT_EQ(server.handshakes(), 1u) << server.log();
}

TEST_F(Hy2Test, DroppingTheLastReferenceClosesTheConnection) {
  NginxPeer nginx(1000);
  Hy2Server server(dir_, {"-password", "hy2-secret"});
  {
    auto a = adapter(options(server));
    EXPECT_EQ(run_hy2(fetch_blob(*a, tcp_to(nginx.port()), nginx.blob())), "ok");
  }
  EXPECT_TRUE(test_support::wait_until([&] { return server.log().find("closed 1:") != std::string::npos; }, 10s))
      << server.log();
  const std::string log = server.log();
  EXPECT_NE(log.find("closed 1: Application error 0x0\n"), std::string::npos) << log;
}

// The settings of a client for `server` (the password of options()).
std::shared_ptr<const proxy::hy2::Config> client_config(const Hy2Server& server) {
  auto c = std::make_shared<proxy::hy2::Config>();
  c->server_addr = fmt::format("127.0.0.1:{}", server.port());
  c->sni = "localhost";
  c->password = "hy2-secret";
  return c;
}

// A connect that counts the extra connection's attempts, holds them while
// `hold` is set and fails them while `fail` is; the primary connects as
// usual.
struct ExtraAttempts {
  std::atomic<int> count{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> hold{false};
};
Task<proxy::hy2::Hy2Result<std::shared_ptr<proxy::hy2::ClientConnection>>> counted_connect(
    std::shared_ptr<ExtraAttempts> attempts, std::shared_ptr<const proxy::hy2::Config> config, unsigned index,
    DialContext ctx) {
  if (index == 1) {
    attempts->count.fetch_add(1);
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000 && attempts->hold.load(); ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (attempts->fail.load()) co_return unexpected(proxy::hy2::Error::quic("refused by the test"));
  }
  co_return co_await proxy::hy2::connect_new(std::move(config), index, std::move(ctx));
}

// The extra connection, on a clock of the test's. With a throughput
// threshold of 0 bit/s the primary's flag is up from the window task's
// first tick. An extra is opened only while the chosen connection already
// carries a stream, one at most (counting one being opened), and none for
// 5 s after a failed attempt; each stream goes to the connection with
// strictly fewer streams, ties to the primary; an extra without streams is
// dropped by the first pick 60 s after its last stream ended, and its QUIC
// connection is closed.
TEST_F(Hy2Test, ExtraConnectionRules) {
  using proxy::hy2::ReconnectableClient;
  using proxy::hy2::StreamLease;
  RuntimeTuning tuning = runtime_tuning();
  tuning.hysteria2_throughput_threshold = 0;
  configure_runtime_tuning(tuning);
  Hy2Server server(dir_, {"-password", "hy2-secret"});
  auto clock_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  auto attempts = std::make_shared<ExtraAttempts>();
  ReconnectableClient::Hooks hooks;
  hooks.now = [clock_ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(1000000 + clock_ms->load())); };
  hooks.connect = [attempts](std::shared_ptr<const proxy::hy2::Config> config, unsigned index, DialContext ctx) {
    return counted_connect(attempts, std::move(config), index, std::move(ctx));
  };
  auto client = std::make_shared<ReconnectableClient>(client_config(server), hooks);
  test_support::LogCapture logs;
  std::shared_ptr<quic::Connection> extra_quic;
  run_hy2([](std::shared_ptr<ReconnectableClient> client, std::shared_ptr<std::atomic<std::int64_t>> clock_ms,
             std::shared_ptr<ExtraAttempts> attempts, std::shared_ptr<quic::Connection>& extra_quic) -> Task<bool> {
    auto pick = [&]() -> Task<StreamLease> {
      auto l = co_await client->pick(DialContext{});
      EXPECT_TRUE(l) << (l ? "" : l.error().to_string());
      co_return l ? std::move(*l) : StreamLease();
    };
    auto eventually = [](std::function<bool()> cond) -> Task<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 2000 && !cond(); ++i) {
        t.expires_after(10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return cond();
    };
    // A first stream: nothing carried yet, so no extra.
    StreamLease l1 = co_await pick();
    const auto primary = l1.connection();
    if (!primary) co_return false;
    EXPECT_EQ(client->extra_pending(), 0u);
    EXPECT_TRUE(co_await eventually([&] { return primary->high_throughput().load(); }));

    // The primary carries one: an extra is tried, and fails.
    attempts->fail = true;
    StreamLease l2 = co_await pick();
    EXPECT_EQ(l2.connection(), primary);
    EXPECT_TRUE(co_await eventually([&] { return attempts->count.load() == 1 && client->extra_pending() == 0; }));
    // Attempts are held from here on, so one started shows as pending.
    // Under 5 whole seconds later: no new attempt.
    attempts->hold = true;
    clock_ms->store(4999);
    StreamLease l3 = co_await pick();
    EXPECT_EQ(client->extra_pending(), 0u);
    EXPECT_EQ(attempts->count.load(), 1);
    // 5 s later the next busy pick tries again, and the one after it starts
    // no second attempt.
    attempts->fail = false;
    clock_ms->store(5000);
    StreamLease l4 = co_await pick();
    EXPECT_EQ(client->extra_pending(), 1u);
    EXPECT_TRUE(co_await eventually([&] { return attempts->count.load() == 2; }));
    StreamLease l5 = co_await pick();
    EXPECT_EQ(client->extra_pending(), 1u);
    attempts->hold = false;
    EXPECT_TRUE(co_await eventually([&] { return client->extra_connections() == 1 && client->extra_pending() == 0; }));
    EXPECT_EQ(attempts->count.load(), 2);

    // The primary carries 5, the extra none: it takes the next two.
    StreamLease l6 = co_await pick();
    const auto extra = l6.connection();
    EXPECT_NE(extra, primary);
    if (!extra) co_return false;
    extra_quic = extra->quic_ptr();
    StreamLease l7 = co_await pick();
    EXPECT_EQ(l7.connection(), extra);
    // One extra at most, even busy and flagged.
    EXPECT_EQ(client->extra_pending(), 0u);
    // 2 against 2: the primary; 1 against 2: the primary again.
    l3.release();
    l4.release();
    l5.release();
    StreamLease l8 = co_await pick();
    EXPECT_EQ(l8.connection(), primary);
    l8.release();
    l1.release();
    StreamLease l9 = co_await pick();
    EXPECT_EQ(l9.connection(), primary);
    l9.release();
    l2.release();

    // The extra's last stream ends at 10 s; 59.999 s later it is kept (the
    // stream goes to the primary: a tie), 60 s after it goes.
    clock_ms->store(10000);
    l6.release();
    l7.release();
    clock_ms->store(10000 + 59999);
    StreamLease l10 = co_await pick();
    EXPECT_EQ(client->extra_connections(), 1u);
    EXPECT_EQ(l10.connection(), primary);
    l10.release();
    clock_ms->store(10000 + 60000);
    StreamLease l11 = co_await pick();
    EXPECT_EQ(client->extra_connections(), 0u);
    EXPECT_EQ(l11.connection(), primary);
    // The primary carried nothing before this pick: no new extra.
    EXPECT_EQ(client->extra_pending(), 0u);
    co_return true;
  }(client, clock_ms, attempts, extra_quic));
  ASSERT_TRUE(extra_quic);
  // Dropped from the pool, the extra's QUIC connection was closed (code 0).
  EXPECT_TRUE(test_support::wait_until([&] { return extra_quic->close_reason().has_value(); }, 10s));
  EXPECT_TRUE(test_support::wait_until([&] { return server.log().find("closed 2: Application error 0x0\n") != std::string::npos; }, 10s))
      << server.log();
  EXPECT_EQ(server.handshakes(), 2u);
  // The failed attempt reached no caller: one debug event.
  const auto failed = logs.with_message("hysteria2 extra connection failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Debug);
  EXPECT_EQ(failed[0].target, proxy::hy2::kClientLogTarget);
  EXPECT_EQ(failed[0].fields.at("error"), proxy::hy2::Error::quic("refused by the test").to_string());
}

// A connect whose caller stops waiting runs to its end on the Hysteria2
// runtime; its connection is then dropped and closed.
TEST_F(Hy2Test, AConnectGivenUpFinishesAndIsClosed) {
  Hy2Server server(dir_, {"-password", "hy2-secret", "-auth-delay-ms", "400"});
  const bool gave_up = run_hy2([](std::shared_ptr<const proxy::hy2::Config> config) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    auto raced = co_await (proxy::hy2::connect_new(config, 0, DialContext{}) ||
                           t.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return raced.index() == 1;
  }(client_config(server)));
  EXPECT_TRUE(gave_up);
  EXPECT_TRUE(test_support::wait_until([&] { return server.log().find("auth 1 ok") != std::string::npos; }, 10s))
      << server.log();
  EXPECT_TRUE(test_support::wait_until([&] { return server.log().find("closed 1: Application error 0x0\n") != std::string::npos; }, 10s))
      << server.log();
}

// The certificate checks: a set pin is checked with or without
// skip-cert-verify, which skips only chain and name.
struct VerifyCase {
  const char* name;
  bool self_signed;
  bool skip_verify;
  enum Pin { None, Right, Wrong } pin;
  const char* error;  // a part of the error, or nullptr for success
};

class Hy2VerifyTest : public Hy2Test, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(Hy2VerifyTest, Outcome) {
  const VerifyCase& c = GetParam();
  const TestPki& pki = TestPki::get();
  TestCert self = transport::testing::make_cert({.common_name = "localhost", .sans = {"DNS:localhost"}}, nullptr);
  Hy2Server server(dir_, {"-password", "hy2-secret"}, c.self_signed ? &self : nullptr);
  auto right = c.self_signed ? self.sha256 : pki.leaf.sha256;
  auto o = options(server);
  o.skip_cert_verify = c.skip_verify;
  if (c.pin != VerifyCase::None) {
    if (c.pin == VerifyCase::Wrong) right[0] ^= 1;
    std::string hex;
    for (auto b : right) hex += fmt::format("{:02X}:", b);
    hex.pop_back();
    o.fingerprint = hex;
  }
  auto a = adapter(std::move(o));
  NginxPeer nginx(100);
  const std::string got = run_hy2(fetch_blob(*a, tcp_to(nginx.port()), nginx.blob()));
  if (c.error == nullptr) {
    EXPECT_EQ(got, "ok");
  } else {
    EXPECT_NE(got.find(c.error), std::string::npos) << got;
    EXPECT_EQ(server.log().find("auth "), std::string::npos) << "the password reached the server";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Hy2VerifyTest,
    ::testing::Values(VerifyCase{"ca", false, false, VerifyCase::None, nullptr},
                      VerifyCase{"ca_right_pin", false, false, VerifyCase::Right, nullptr},
                      VerifyCase{"ca_wrong_pin", false, false, VerifyCase::Wrong, "fingerprint mismatch"},
                      VerifyCase{"ca_skip", false, true, VerifyCase::None, nullptr},
                      VerifyCase{"ca_skip_right_pin", false, true, VerifyCase::Right, nullptr},
                      VerifyCase{"ca_skip_wrong_pin", false, true, VerifyCase::Wrong, "fingerprint mismatch"},
                      VerifyCase{"self", true, false, VerifyCase::None, "certificate"},
                      VerifyCase{"self_right_pin", true, false, VerifyCase::Right, "certificate"},
                      VerifyCase{"self_wrong_pin", true, false, VerifyCase::Wrong, "certificate"},
                      VerifyCase{"self_skip", true, true, VerifyCase::None, nullptr},
                      VerifyCase{"self_skip_right_pin", true, true, VerifyCase::Right, nullptr},
                      VerifyCase{"self_skip_wrong_pin", true, true, VerifyCase::Wrong, "fingerprint mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- rules without a server ------------------------------------------------------------------

TEST(Hy2Adapter, AddressAndConstructionChecks) {
  struct Case {
    std::string server, password;
    std::uint16_t port;
    std::string result;
  };
  const Case cases[] = {
      {"2001:db8::1", "p", 443, "[2001:db8::1]:443"},
      {"example.test", "p", 443, "example.test:443"},
      {"192.0.2.7", "p", 443, "192.0.2.7:443"},
      {"[2001:db8::1]", "p", 443, "[2001:db8::1]:443"},
      {"example.test", "", 0, "hysteria2[n]: password must not be empty"},
      {"example.test", "p", 0, "hysteria2[n]: port must be non-zero"},
  };
  for (const Case& c : cases) {
    Hy2Options o;
    o.name = "n";
    o.server = c.server;
    o.port = c.port;
    o.password = c.password;
    auto a = Hy2Adapter::create(o);
    EXPECT_EQ(a ? std::string((*a)->addr()) : a.error(), c.result) << c.server;
  }
}

TEST(Hy2Adapter, TargetFromMetadata) {
  struct Case {
    std::string host;
    std::optional<IpAddr> ip;
    std::uint16_t port;
    std::string result;
  };
  const Case cases[] = {
      {"10.0.0.1", std::nullopt, 53, "10.0.0.1:53"},
      {"::1", std::nullopt, 53, "[::1]:53"},
      {"", IpAddr::v4(192, 0, 2, 1), 80, "192.0.2.1:80"},
      {"example.test", std::nullopt, 443, "example.test:443"},
      {"example.test", std::nullopt, 0, "Proxy error: hysteria2: metadata has no destination port"},
      {"", std::nullopt, 80, "Proxy error: hysteria2: metadata has no destination"},
  };
  for (const Case& c : cases) {
    Metadata md;
    md.host = ShortStr(c.host);
    md.destination_ip = c.ip;
    md.destination_port = c.port;
    auto t = Hy2Adapter::target_from_metadata(md);
    EXPECT_EQ(t ? *t : t.error().to_string(), c.result) << c.host;
  }
}

TEST(Hy2Client, SpinWorkerSwitchIsExactlyOne) {
  const std::pair<const char*, bool> cases[] = {{"1", true},   {"true", false}, {"01", false}, {"1 ", false},
                                                {"0", false},  {"", false},     {nullptr, false}};
  for (const auto& [value, spin] : cases) {
    EXPECT_EQ(proxy::hy2::hy2_spin_worker(value), spin) << (value ? value : "(unset)");
  }
}

// The CPU time (clock ticks) and state letter of every thread named
// "hy2-quic" in this process.
std::vector<std::pair<unsigned long long, char>> hy2_threads() {
  std::vector<std::pair<unsigned long long, char>> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (test_support::read_text_file(task.path() / "comm") != "hy2-quic\n") continue;
    const std::string stat = test_support::read_text_file(task.path() / "stat");
    // After "(comm)": state, then fields 4 to 13, utime (14), stime (15).
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state = '?';
    std::string skip;
    unsigned long long utime = 0, stime = 0;
    rest >> state;
    for (int field = 4; field <= 13; ++field) rest >> skip;
    rest >> utime >> stime;
    out.emplace_back(utime + stime, state);
  }
  return out;
}

// Run once as it is and once more by CTest with QUARN_HY2_SPIN_WORKER=1:
// with the switch, a worker of the runtime stays busy while nothing else
// runs there (its CPU time keeps growing) and work posted to the runtime
// still runs; without it, the idle worker sleeps.
TEST(Hy2Client, SpinWorkerKeepsAWorkerBusy) {
  const bool spin = proxy::hy2::hy2_spin_worker(std::getenv("QUARN_HY2_SPIN_WORKER"));
  std::promise<void> ran;
  asio::post(proxy::hy2::hy2_quic_runtime(0), [&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  const long ticks = sysconf(_SC_CLK_TCK);
  if (spin) {
    // A tenth of a second of CPU in some hy2-quic thread.
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          for (const auto& [cpu, state] : hy2_threads()) {
            if (cpu * 10 >= static_cast<unsigned long long>(ticks)) return true;
          }
          return false;
        },
        20s));
  } else {
    EXPECT_TRUE(test_support::wait_until(
        [] {
          const auto threads = hy2_threads();
          return !threads.empty() &&
                 std::all_of(threads.begin(), threads.end(), [](const auto& t) { return t.second == 'S'; });
        },
        10s));
  }
}

TEST(Hy2Client, WorkerCountIsReadStrictly) {
  const std::pair<const char*, unsigned> cases[] = {{"4", 4}, {"5", 1}, {"0", 1},    {" 2", 1}, {"-1", 1},
                                                    {"+", 1}, {"abc", 1}, {"+3", 3}, {"", 1}};
  for (const auto& [text, n] : cases) EXPECT_EQ(proxy::hy2::hy2_worker_count(text), n) << text;
  EXPECT_EQ(proxy::hy2::hy2_worker_count(nullptr), 1u);
}

TEST(Hy2Client, WindowAdaptation) {
  using proxy::hy2::adapt_window_tick;
  using proxy::hy2::WindowState;
  const auto quarter = std::chrono::milliseconds(250);
  {
    // A congestion window of 300,000 bytes targets the 2 MiB floor: no change.
    WindowState s;
    s.conn_window = 4u << 20;
    auto d = adapt_window_tick(s, 1000, 0, 300000, 50ms, quarter, 3500000000ull);
    EXPECT_FALSE(d.stream_window);
    EXPECT_FALSE(d.conn_window);
    EXPECT_TRUE(d.busy);
    // 1,000,000 gives 4,000,000; then 1,100,000 (4,400,000) is within a quarter.
    d = adapt_window_tick(s, 2000, 0, 1000000, 50ms, quarter, 3500000000ull);
    EXPECT_EQ(d.stream_window, 4000000u);
    d = adapt_window_tick(s, 3000, 0, 1100000, 50ms, quarter, 3500000000ull);
    EXPECT_FALSE(d.stream_window);
    // Idle: nothing moves and the next sample comes later.
    d = adapt_window_tick(s, 3000, 0, 1100000, 50ms, quarter, 3500000000ull);
    EXPECT_FALSE(d.busy);
  }
  {
    // 1 Gbit/s received at 50 ms with a 64 MiB maximum: about 25 MB.
    WindowState s;
    s.max_conn_window = 64u << 20;
    s.conn_window = 4u << 20;
    const std::uint64_t per_tick = 1000000000ull / 8 / 4;
    auto d = adapt_window_tick(s, 0, per_tick, 0, 50ms, quarter, 3500000000ull);
    ASSERT_TRUE(d.conn_window);
    EXPECT_EQ(*d.conn_window, 25000000u);
    EXPECT_FALSE(d.stream_window);  // nothing was sent
    EXPECT_FALSE(d.high_throughput);
  }
  {
    // With a 1 MiB maximum the window stays at 1 MiB.
    WindowState s;
    s.max_conn_window = 1u << 20;
    s.conn_window = 1u << 20;
    auto d = adapt_window_tick(s, 0, 100000000, 0, 50ms, quarter, 3500000000ull);
    EXPECT_FALSE(d.conn_window);
  }
  {
    // 3.5 Gbit/s in one direction sets the flag; a slower tick clears it.
    WindowState s;
    s.conn_window = 4u << 20;
    const std::uint64_t fast = 3500000000ull / 8 / 4;
    EXPECT_TRUE(adapt_window_tick(s, fast, 0, 0, 1ms, quarter, 3500000000ull).high_throughput);
    EXPECT_FALSE(adapt_window_tick(s, fast + fast / 2, 0, 0, 1ms, quarter, 3500000000ull).high_throughput);
  }
}

}  // namespace
}  // namespace quarn
