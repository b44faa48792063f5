// The WireGuard outbound through wireguard-go: TCP and UDP dials to the
// kernel's sockets behind a wireguard-go interface in a namespace the test
// creates, one shared session for concurrent first dials, a half-close the
// destination sees, the connect time-out of a black-holed destination,
// peer choice and the reserved bytes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/tuning.h"
#include "common/wake_signal.h"
#include "proxy/socks5.h"
#include "proxy/wireguard/adapter.h"
#include "proxy/wireguard/session.h"
#include "proxy/wireguard/tunnel.h"
#include "tests/proxy/dante_peer.h"
#include "tests/proxy/wireguard/go_peer.h"
#include "tests/proxy/wireguard/wire_relay.h"
#include "tests/support/eventually.h"
#include "tests/support/run_task.h"
#include "tests/support/wait.h"
#include "tests/wg-netstack/kernel_echo.h"
#include "tests/wg-netstack/test_packets.h"

namespace quarn::wg {
namespace {

using test_support::pattern;

// Our side's options for a wireguard-go peer on 127.0.0.1.
WireGuardOptions options_for(const Key& ours, const Key& theirs) {
  WireGuardOptions o;
  o.name = "wg-test";
  o.private_key = ours;
  o.addresses = {*IpNet::parse("10.99.0.2/32"), *IpNet::parse("fd99::2/128")};
  WireGuardPeerOptions p;
  p.server = "127.0.0.1";
  p.port = kGoPort;
  p.public_key = theirs;
  p.allowed_ips = {*IpNet::parse("10.99.0.0/24"), *IpNet::parse("fd99::/64")};
  o.peers = {p};
  o.mtu = 1420;
  return o;
}

using test_support::eventually;

Metadata to(const IpAddr& ip, std::uint16_t port, Network network = Network::Tcp) {
  Metadata m;
  m.network = network;
  m.destination_ip = ip;
  m.destination_port = port;
  return m;
}

TEST(WireGuardAdapter, TcpAndUdpThroughWireGuardGo) {
  QUARN_REQUIRE_WIREGUARD_GO();
  QUARN_IN_NETNS([] {
    const Key ours = x25519_generate();
    GoPeer go(x25519_public(ours), std::nullopt, false);
    ASSERT_TRUE(go.up()) << go.log();
    test_support::KernelTcpEcho echo("10.99.0.1", 7030);
    ASSERT_EQ(echo.error(), "");
    test_support::KernelUdpEcho udp_echo("10.99.0.1", 7031);
    ASSERT_TRUE(udp_echo.bound());
    test_support::KernelTcpEcho echo6("fd99::1", 7035);
    ASSERT_EQ(echo6.error(), "");
    auto adapter = WireGuardAdapter::create(options_for(ours, go.public_key()));
    ASSERT_TRUE(adapter) << adapter.error();
    EXPECT_EQ((*adapter)->addr(), "127.0.0.1:51820");
    EXPECT_EQ((*adapter)->adapter_type(), AdapterType::WireGuard);
    // The adapter (and its sessions, which use the loops' strands) goes
    // with the coroutine, inside the runtime.
    const bool ok = test_support::run_threaded([](std::shared_ptr<WireGuardAdapter> a) -> Task<bool> {
      using namespace boost::asio::experimental::awaitable_operators;
      DialContext ctx;
      // Two concurrent first dials share one session.
      auto [s1, s2] = co_await (a->direct_session(ctx) && a->direct_session(ctx));
      EXPECT_TRUE(s1 && s2);
      if (!s1 || !s2) co_return false;
      EXPECT_EQ(s1->get(), s2->get());

      auto conn = co_await a->dial_tcp(to(kGoV4, 7030), ctx);
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().to_string());
      if (!conn) co_return false;
      EXPECT_EQ((*conn)->remote_destination(), "10.99.0.1:7030");
      const auto data = test_support::pattern(300'000, 3);
      std::vector<std::uint8_t> back;
      std::vector<std::uint8_t> buf(40000);
      std::size_t sent = 0;
      while (back.size() < data.size()) {
        if (sent < data.size()) {
          auto w = co_await (*conn)->poll_write(std::span(data).subspan(sent, std::min<std::size_t>(30000, data.size() - sent)));
          EXPECT_TRUE(w);
          if (!w) break;
          sent += *w;
        }
        while (back.size() < sent) {
          auto r = co_await (*conn)->poll_read(buf);
          EXPECT_TRUE(r && *r > 0);
          if (!r || *r == 0) break;
          back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
        }
      }
      EXPECT_TRUE(back == data) << back.size();
      // The half-close reaches the echo, which then closes its side.
      EXPECT_TRUE(co_await (*conn)->poll_shutdown());
      auto end = co_await (*conn)->poll_read(buf);
      EXPECT_TRUE(end && *end == 0);

      auto u = co_await a->dial_udp(to(kGoV4, 7031, Network::Udp), ctx);
      EXPECT_TRUE(u) << (u ? "" : u.error().to_string());
      if (!u) co_return false;
      for (const std::size_t size : {100u, 1400u, 3000u}) {
        const auto dgram = test_support::pattern(size, 9);
        // Unspecified: the dial's destination.
        auto w = co_await (*u)->write_packet(dgram, SocketAddr(IpAddr::v4(0, 0, 0, 0), 0));
        EXPECT_TRUE(w && *w == size);
        std::vector<std::uint8_t> in(4000);
        auto r = co_await (*u)->read_packet(in);
        EXPECT_TRUE(r) << size;
        if (!r) break;
        EXPECT_EQ(r->from, SocketAddr(kGoV4, 7031));
        EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r->len)), dgram);
      }
      EXPECT_TRUE((*u)->close());
      std::vector<std::uint8_t> in(10);
      auto closed = co_await (*u)->read_packet(in);
      EXPECT_FALSE(closed);
      if (!closed) {
        EXPECT_EQ(closed.error().text(), "wireguard UDP socket is closed");
      }
      EXPECT_TRUE((*u)->local_addr());

      // IPv6 inside the tunnel.
      auto v6 = co_await a->dial_tcp(to(kGoV6, 7035), ctx);
      EXPECT_TRUE(v6) << (v6 ? "" : v6.error().to_string());
      if (v6) {
        EXPECT_EQ((*v6)->remote_destination(), "[fd99::1]:7035");
        const auto six = test_support::pattern(5000, 8);
        EXPECT_TRUE(co_await write_all(**v6, six));
        std::vector<std::uint8_t> six_back(six.size());
        EXPECT_TRUE(co_await read_exact(**v6, six_back));
        EXPECT_TRUE(six_back == six);
      }

      // A port nobody listens on: the kernel's reset fails the dial.
      auto refused = co_await a->dial_tcp(to(kGoV4, 7999), ctx);
      EXPECT_FALSE(refused);
      (*s1)->stop();
      co_return back == data;
    }(std::move(*adapter)), 2, std::chrono::seconds(60));
    EXPECT_TRUE(ok) << go.log();
  }, std::chrono::seconds(90));
}

// Cryptokey routing on receive: a packet the peer sends from an address
// outside its allowed IPs is dropped, and what follows from inside them
// still arrives. wireguard-go forwards a datagram the kernel sends from a
// second address of its interface.
TEST(WireGuardAdapter, PacketFromOutsideThePeersAllowedIpsIsDropped) {
  QUARN_REQUIRE_WIREGUARD_GO();
  QUARN_IN_NETNS([] {
    const Key ours = x25519_generate();
    const GoPeer go(x25519_public(ours), std::nullopt, false);
    const std::string second_address = "/usr/sbin/ip addr add 10.99.0.5/32 dev " + go.name();
    ASSERT_TRUE(go.up() && std::system(second_address.c_str()) == 0) << go.log();
    const test_support::KernelUdpEcho udp_echo("10.99.0.1", 7031);
    ASSERT_TRUE(udp_echo.bound());
    WireGuardOptions o = options_for(ours, go.public_key());
    o.peers[0].allowed_ips = {*IpNet::parse("10.99.0.1/32")};
    auto adapter = WireGuardAdapter::create(o);
    ASSERT_TRUE(adapter) << adapter.error();
    // The adapter (and its session) goes with the coroutine, inside the runtime.
    const bool ok = test_support::run_threaded([](std::shared_ptr<WireGuardAdapter> a) -> Task<bool> {
      DialContext ctx;
      auto u = co_await a->dial_udp(to(kGoV4, 7031, Network::Udp), ctx);
      EXPECT_TRUE(u) << (u ? "" : u.error().to_string());
      if (!u) co_return false;
      auto local = (*u)->local_addr();
      EXPECT_TRUE(local);
      if (!local) co_return false;
      std::vector<std::uint8_t> in(2000);
      // One exchange first: the handshake is done and the path is open.
      const auto hello = test_support::pattern(100, 1);
      EXPECT_TRUE(co_await (*u)->write_packet(hello, SocketAddr(kGoV4, 7031)));
      auto r = co_await (*u)->read_packet(in);
      EXPECT_TRUE(r && r->len == hello.size());
      if (!r) co_return false;
      // From 10.99.0.5, outside the peer's allowed IPs, to our socket.
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, "10.99.0.5", &src.sin_addr);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      ::inet_pton(AF_INET, "10.99.0.2", &dst.sin_addr);
      dst.sin_port = htons(local->port());
      const auto outside = test_support::pattern(200, 2);
      EXPECT_EQ(::sendto(fd, outside.data(), outside.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
                static_cast<ssize_t>(outside.size()));
      ::close(fd);
      // Then one through the echo: the next read is the echo's.
      const auto inside = test_support::pattern(300, 3);
      EXPECT_TRUE(co_await (*u)->write_packet(inside, SocketAddr(kGoV4, 7031)));
      r = co_await (*u)->read_packet(in);
      EXPECT_TRUE(r);
      if (!r) co_return false;
      EXPECT_EQ(r->from, SocketAddr(kGoV4, 7031));
      EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r->len)), inside);
      (void)(*u)->close();
      co_return r->len == inside.size();
    }(std::move(*adapter)), 2, std::chrono::seconds(30));
    EXPECT_TRUE(ok) << go.log();
  });
}

TEST(WireGuardAdapter, BlackHoledDestinationTimesOut) {
  QUARN_REQUIRE_WIREGUARD_GO();
  QUARN_IN_NETNS([] {
    const Key ours = x25519_generate();
    GoPeer go(x25519_public(ours), std::nullopt, false);
    ASSERT_TRUE(go.up()) << go.log();
    RuntimeTuning t = runtime_tuning();
    t.wireguard_connect_timeout = std::chrono::milliseconds(1500);
    configure_runtime_tuning(t);
    test_support::run_threaded([](std::shared_ptr<WireGuardAdapter> a) -> Task<void> {
      const auto start = std::chrono::steady_clock::now();
      // Nobody holds 10.99.0.77: wireguard-go has no peer for it.
      auto c = co_await a->dial_tcp(to(IpAddr::v4(10, 99, 0, 77), 80), DialContext{});
      EXPECT_FALSE(c);
      if (!c) {
        EXPECT_EQ(c.error().text(), "wireguard TCP connect to 10.99.0.77:80 timed out");
      }
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
      auto s = co_await a->direct_session(DialContext{});
      EXPECT_TRUE(s);
      if (s) (*s)->stop();
    }(*WireGuardAdapter::create(options_for(ours, go.public_key()))), 2, std::chrono::seconds(30));
  }, std::chrono::seconds(60));
}

// A WireGuard session over dante's UDP relay (dialer-proxy): the tunnel's
// datagrams go through a SOCKS5 UDP association, TCP and UDP inside work,
// and each chained connection owns its session: dropping it ends both.
TEST(WireGuardAdapter, ChainedOverDante) {
  QUARN_REQUIRE_WIREGUARD_GO();
  REQUIRE_DANTE();
  QUARN_IN_NETNS([] {
    const Key ours = x25519_generate();
    GoPeer go(x25519_public(ours), std::nullopt, false);
    ASSERT_TRUE(go.up()) << go.log();
    proxy_test::DantePeer dante;
    test_support::KernelTcpEcho echo("10.99.0.1", 7032);
    ASSERT_EQ(echo.error(), "");
    test_support::KernelUdpEcho udp_echo("10.99.0.1", 7033);
    ASSERT_TRUE(udp_echo.bound());
    auto wg = *WireGuardAdapter::create(options_for(ours, go.public_key()));
    auto socks = std::make_shared<Socks5Adapter>(Socks5Adapter::Options{"dante", "127.0.0.1", dante.port(), {}, {}, true});
    const bool ok = test_support::run_threaded(
        [](std::shared_ptr<WireGuardAdapter> wg, std::shared_ptr<Socks5Adapter> socks) -> Task<bool> {
          DialContext ctx;
          const Metadata hop = to(IpAddr::v4(127, 0, 0, 1), kGoPort, Network::Udp);
          bool good = true;
          {
            auto carrier = co_await socks->dial_udp(hop, ctx);
            EXPECT_TRUE(carrier) << (carrier ? "" : carrier.error().to_string());
            if (!carrier) co_return false;
            auto conn = co_await wg->connect_over_packet(*carrier, to(kGoV4, 7032), ctx);
            EXPECT_TRUE(conn) << (conn ? "" : conn.error().to_string());
            if (!conn) co_return false;
            const auto data = test_support::pattern(100'000, 5);
            EXPECT_TRUE(co_await write_all(**conn, data));
            std::vector<std::uint8_t> back(data.size());
            EXPECT_TRUE(co_await read_exact(**conn, back));
            good = good && back == data;
            EXPECT_TRUE(back == data);
            // The carrier belongs to the session, which the connection owns.
            carrier->reset();
          }
          {
            auto carrier = co_await socks->dial_udp(hop, ctx);
            EXPECT_TRUE(carrier);
            if (!carrier) co_return false;
            std::weak_ptr<ProxyPacketConn> carrier_seen = *carrier;
            auto u = co_await wg->connect_udp_over_packet(std::move(*carrier), to(kGoV4, 7033, Network::Udp), ctx);
            EXPECT_TRUE(u) << (u ? "" : u.error().to_string());
            if (!u) co_return false;
            const auto dgram = test_support::pattern(1200, 6);
            EXPECT_TRUE(co_await (*u)->write_packet(dgram, SocketAddr(kGoV4, 7033)));
            std::vector<std::uint8_t> in(2000);
            auto r = co_await (*u)->read_packet(in);
            EXPECT_TRUE(r);
            good = good && r && r->len == dgram.size();
            // Dropping the connection ends the session and lets the carrier go.
            u->reset();
            EXPECT_TRUE(co_await eventually([&] { return carrier_seen.expired(); }));
          }
          co_return good;
        }(std::move(wg), std::move(socks)),
        2, std::chrono::seconds(60));
    EXPECT_TRUE(ok) << go.log();
  }, std::chrono::seconds(90));
}

// A carrier whose first receive fails.
class FailingCarrier final : public ProxyPacketConn {
 public:
  Task<QResult<PacketFrom>> read_packet(ByteSpan) override { co_return unexpected(QuarnError::proxy("carrier gone")); }
  Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr) override { co_return data.size(); }
  QResult<SocketAddr> local_addr() const override { return SocketAddr(IpAddr::v4(127, 0, 0, 1), 1); }
  QResult<void> close() override {
    closed = true;
    return {};
  }
  std::atomic<bool> closed{false};
};

// A failing carrier stops its session (and is closed by it); the session's
// local addresses and ports follow the options and the counter.
TEST(WireGuardSession, FailingCarrierStopsTheSessionAndPortsWrap) {
  const bool ok = test_support::run_threaded([]() -> Task<bool> {
    WireGuardOptions o = options_for(x25519_generate(), x25519_public(x25519_generate()));
    o.addresses = {*IpNet::parse("10.99.0.2/24")};  // IPv4 only
    o.mtu = 1408;
    auto carrier = std::make_shared<FailingCarrier>();
    auto s = co_await WireGuardSession::connect(std::make_shared<const WireGuardOptions>(o),
                                                make_proxy_transport(carrier), DialContext{},
                                                co_await boost::asio::this_coro::executor);
    EXPECT_TRUE(s);
    if (!s) co_return false;
    auto session = *s;
    EXPECT_EQ(session->local_addresses(), (std::vector<IpAddr>{IpAddr::v4(10, 99, 0, 2)}));
    auto v6 = session->local_address_for(*IpAddr::parse("2001:db8::7"));
    EXPECT_FALSE(v6);
    if (!v6) {
      EXPECT_EQ(v6.error().text(), "wireguard has no local IPv6 address for destination 2001:db8::7");
    }
    session->set_next_port(65535);
    EXPECT_EQ(session->allocate_port(), 65535);
    EXPECT_EQ(session->allocate_port(), 49152);  // the counter wrapped to 0
    session->set_next_port(16383);
    EXPECT_EQ(session->allocate_port(), 65535);
    EXPECT_EQ(session->allocate_port(), 49152);
    EXPECT_TRUE(co_await eventually([&] { return !session->running(); }));
    EXPECT_TRUE(co_await eventually([&] { return carrier->closed.load(); }));
    co_return !session->running();
  }(), 2, std::chrono::seconds(30));
  EXPECT_TRUE(ok);
}

// A carrier that takes every datagram and never answers: its receive waits
// until it is closed.
class SilentCarrier final : public ProxyPacketConn {
 public:
  Task<QResult<PacketFrom>> read_packet(ByteSpan) override {
    co_await closing_.wait();
    co_return unexpected(QuarnError::proxy("carrier closed"));
  }
  Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr) override { co_return data.size(); }
  QResult<SocketAddr> local_addr() const override { return SocketAddr(IpAddr::v4(127, 0, 0, 1), 1); }
  QResult<void> close() override {
    closing_.wake();
    return {};
  }

 private:
  WakeSignal closing_;
};

// A UDP dial inside the tunnel whose port is taken moves on to the next
// port; closing a connection wakes a read already waiting on it, at once.
TEST(WireGuardSession, UdpDialSkipsATakenPortAndCloseWakesAWaitingRead) {
  test_support::run([]() -> Task<void> {
    WireGuardOptions o = options_for(x25519_generate(), x25519_public(x25519_generate()));
    auto s = co_await WireGuardSession::connect(std::make_shared<const WireGuardOptions>(o),
                                                make_proxy_transport(std::make_shared<SilentCarrier>()), DialContext{},
                                                co_await boost::asio::this_coro::executor);
    if (!s) {
      ADD_FAILURE() << s.error().to_string();
      co_return;
    }
    auto session = *s;
    const SocketAddr destination(IpAddr::v4(10, 99, 0, 1), 53);
    auto port_of = [](const PacketConnPtr& c) -> std::uint16_t {
      auto local = c->local_addr();
      EXPECT_TRUE(local);
      return local ? local->port() : 0;
    };
    // Both dials start from the same counter: the second finds the first's
    // port taken and moves on to the next.
    std::vector<PacketConnPtr> conns;
    for (const int want : {49152 + 100, 49152 + 101}) {
      session->set_next_port(100);
      auto c = co_await dial_udp_in(session, destination);
      if (!c) {
        ADD_FAILURE() << c.error().to_string();
        co_return;
      }
      EXPECT_EQ(port_of(*c), want);
      conns.push_back(std::move(*c));
    }
    PacketConnPtr first = conns[0], second = conns[1];

    // A read waiting on the second connection when it is closed.
    const auto executor = co_await boost::asio::this_coro::executor;
    auto outcome = std::make_shared<std::optional<QResult<PacketFrom>>>();
    boost::asio::co_spawn(
        executor,
        [](PacketConnPtr c, std::shared_ptr<std::optional<QResult<PacketFrom>>> out) -> Task<void> {
          std::vector<std::uint8_t> buf(2048);
          out->emplace(co_await c->read_packet(buf));
        }(second, outcome),
        boost::asio::detached);
    // Let the read reach its wait; nothing arrives for it.
    for (int i = 0; i < 8; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    EXPECT_FALSE(outcome->has_value()) << "the read did not wait";
    EXPECT_TRUE(second->close());
    EXPECT_TRUE(co_await eventually([&] { return outcome->has_value(); }, std::chrono::seconds(5)))
        << "the waiting read was not woken by the close";
    if (outcome->has_value()) {
      EXPECT_FALSE(**outcome);
      if (!**outcome) {
        EXPECT_EQ((*outcome)->error().text(), "wireguard UDP socket is closed");
      }
    }
    // The first connection still works, its port still its own.
    EXPECT_EQ(port_of(first), 49152 + 100);
    EXPECT_TRUE(co_await first->write_packet(test_support::pattern(32, 1), destination));
    EXPECT_TRUE(first->close());
    session->stop();
  }(), std::chrono::seconds(30));
}

// The engine's own carrier: a socket per address family among the peers'
// endpoints, and the texts of its failures.
TEST(WireGuardCarrier, DirectTransportFailureTexts) {
  struct Case {
    const char* name;
    std::vector<SocketAddr> endpoints;
    std::optional<SocketAddr> send_to;  // else a receive
    std::string error;                  // the text, or its start ending in ": "
  };
  const SocketAddr v4 = *SocketAddr::parse("127.0.0.1:9");
  const SocketAddr v6 = *SocketAddr::parse("[::1]:9");
  const Case cases[] = {
      {"IPv4 peers only, IPv6 target", {v4}, v6, "wireguard has no IPv6 endpoint socket"},
      {"IPv6 peers only, IPv4 target", {v6}, v4, "wireguard has no IPv4 endpoint socket"},
      {"no socket at all", {}, std::nullopt, "wireguard has no endpoint transport"},
      {"refused send", {v4}, *SocketAddr::parse("255.255.255.255:9"), "wireguard UDP send to 255.255.255.255:9: "},
  };
  for (const Case& c : cases) {
    const std::string got = test_support::run_threaded([](Case c) -> Task<std::string> {
      auto t = co_await make_direct_transport(c.endpoints);
      if (!t) co_return "create: " + t.error().text();
      const std::uint8_t byte = 1;
      if (c.send_to) {
        auto r = co_await (*t)->send(ConstByteSpan(&byte, 1), *c.send_to);
        co_return r ? std::string("sent") : r.error().text();
      }
      std::vector<std::uint8_t> buf(65567);
      auto r = co_await (*t)->recv(buf);
      co_return r ? std::string("received") : r.error().text();
    }(c));
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.error) && got.size() > c.error.size()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
}

// Reserved bytes: every datagram the session sends (initiation, data,
// keepalives) carries them; received ones are read whatever they carry.
TEST(WireGuardAdapter, ReservedBytesOnEveryDatagram) {
  QUARN_REQUIRE_WIREGUARD_GO();
  QUARN_IN_NETNS([] {
    const Key ours = x25519_generate();
    GoPeer go(x25519_public(ours), std::nullopt, false);
    ASSERT_TRUE(go.up()) << go.log();
    // Every datagram from us must carry the reserved bytes (counted when it
    // does) and goes on with zeros there; every one back gets non-zero bytes.
    std::atomic<int> marked{0}, unmarked{0};
    WireRelay shim(kGoPort, [&](WireRelay::Way way, std::vector<std::uint8_t>& d) {
      if (d.size() < 4) return WireRelay::Verdict::Drop;
      if (way == WireRelay::Way::ToPeer) {
        (d[1] == 1 && d[2] == 2 && d[3] == 3 ? marked : unmarked)++;
        d[1] = d[2] = d[3] = 0;
      } else {
        d[1] = 0xa5;
        d[2] = 0x5a;
        d[3] = 0xff;
      }
      return WireRelay::Verdict::Pass;
    });
    ASSERT_TRUE(shim.ok());
    test_support::KernelTcpEcho echo("10.99.0.1", 7036);
    ASSERT_EQ(echo.error(), "");
    WireGuardOptions o = options_for(ours, go.public_key());
    o.peers[0].port = shim.port();
    o.peers[0].reserved = {1, 2, 3};
    const bool ok = test_support::run_threaded([](std::shared_ptr<WireGuardAdapter> a) -> Task<bool> {
      auto c = co_await a->dial_tcp(to(kGoV4, 7036), DialContext{});
      EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
      if (!c) co_return false;
      const auto data = test_support::pattern(50'000, 4);
      EXPECT_TRUE(co_await write_all(**c, data));
      std::vector<std::uint8_t> back(data.size());
      EXPECT_TRUE(co_await read_exact(**c, back));
      co_return back == data;
    }(*WireGuardAdapter::create(o)), 2, std::chrono::seconds(60));
    EXPECT_TRUE(ok) << go.log();
    EXPECT_GT(marked.load(), 10);
    EXPECT_EQ(unmarked.load(), 0);
  }, std::chrono::seconds(90));
}

// A clock running with the system's, which a test moves forward.
class SteppedClock final : public TunnelClock {
 public:
  Nanos now() override { return system_->now() + offset_.load(); }
  std::array<std::uint8_t, 12> tai64n() override {
    auto label = system_->tai64n();
    std::uint64_t seconds = 0;
    for (int i = 0; i < 8; ++i) seconds = seconds << 8 | label[std::size_t(i)];
    seconds += static_cast<std::uint64_t>(offset_.load() / kSecond);
    for (int i = 7; i >= 0; --i, seconds >>= 8) label[std::size_t(i)] = static_cast<std::uint8_t>(seconds);
    return label;
  }
  void advance(Nanos by) { offset_ += by; }

 private:
  std::shared_ptr<TunnelClock> system_ = system_tunnel_clock();
  std::atomic<Nanos> offset_{0};
};

// What crossed the relay, by message type and way.
struct WireTally {
  std::atomic<int> initiations_out{0}, initiations_in{0}, responses_out{0}, responses_in{0}, keepalives_out{0};
  std::mutex mutex;
  std::set<std::uint32_t> receivers_out;  // receiver indices of our data messages

  WireRelay::Verdict see(WireRelay::Way way, const std::vector<std::uint8_t>& d) {
    const bool out = way == WireRelay::Way::ToPeer;
    if (d.empty()) return WireRelay::Verdict::Pass;
    if (d[0] == 1) ++(out ? initiations_out : initiations_in);
    if (d[0] == 2) ++(out ? responses_out : responses_in);
    if (d[0] == 4 && out && d.size() >= 16) {
      if (d.size() == 32) ++keepalives_out;  // header and tag alone
      std::lock_guard lock(mutex);
      receivers_out.insert(std::uint32_t(d[4]) | std::uint32_t(d[5]) << 8 | std::uint32_t(d[6]) << 16 |
                           std::uint32_t(d[7]) << 24);
    }
    return WireRelay::Verdict::Pass;
  }
  std::size_t receivers() {
    std::lock_guard lock(mutex);
    return receivers_out.size();
  }
};

// Sends `size` bytes through `conn` to an echo and reads them back as it
// writes: the echo holds no more than the buffers on the way, so a writer
// that read nothing before its last byte was taken could wait on itself
// for good (the echo's writes stall on a full receiver, its reads with
// them, and so our sender on its closed window).
Task<bool> echoes(ProxyConn& conn, std::size_t size, std::uint8_t seed) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto data = test_support::pattern(size, seed);
  std::vector<std::uint8_t> back(data.size());
  const auto [wrote, read] = co_await (write_all(conn, data) && read_exact(conn, back));
  co_return wrote && read && back == data;
}

// On the wire between a session and wireguard-go: the session's handshake,
// persistent keepalives every second while nothing else is sent, a rekey
// two minutes on (the session's clock moved) that the open connection
// rides through, and a handshake wireguard-go starts once its peer entry
// is re-added with the relay's address and it pings the session's tunnel
// address, which the session answers.
TEST(WireGuardSession, HandshakesEitherWayKeepalivesAndRekeyOnTheWire) {
  QUARN_REQUIRE_WIREGUARD_GO();
  QUARN_REQUIRE_PROGRAM("/usr/bin/ping");
  QUARN_IN_NETNS([] {
    const Key ours = x25519_generate();
    GoPeer go(x25519_public(ours), std::nullopt, false);
    ASSERT_TRUE(go.up()) << go.log();
    WireTally wire;
    WireRelay relay(kGoPort, [&](WireRelay::Way way, std::vector<std::uint8_t>& d) { return wire.see(way, d); });
    ASSERT_TRUE(relay.ok());
    test_support::KernelTcpEcho echo("10.99.0.1", 7037);
    ASSERT_EQ(echo.error(), "");
    WireGuardOptions o = options_for(ours, go.public_key());
    o.peers[0].port = relay.port();
    o.persistent_keepalive = 1;
    auto clock = std::make_shared<SteppedClock>();
    std::atomic<int> ping_exit{-1};
    std::thread ping;
    const bool ok = test_support::run_threaded([&]() -> Task<bool> {
      auto s = co_await WireGuardSession::connect(std::make_shared<const WireGuardOptions>(o), nullptr, DialContext{},
                                                  co_await boost::asio::this_coro::executor, clock);
      EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
      if (!s) co_return false;
      auto c = co_await dial_tcp_in(*s, SocketAddr(kGoV4, 7037));
      EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
      if (!c) co_return false;
      EXPECT_TRUE(co_await echoes(**c, 20'000, 1));
      EXPECT_EQ(wire.initiations_out.load(), 1);
      EXPECT_EQ(wire.responses_in.load(), 1);

      // Idle: a keepalive every second.
      const int keepalives = wire.keepalives_out.load();
      EXPECT_TRUE(co_await eventually([&] { return wire.keepalives_out.load() >= keepalives + 2; },
                                      std::chrono::seconds(10)));

      // Two minutes on, the keys are due: a new handshake, and the
      // connection goes on under the new keys.
      clock->advance(121 * kSecond);
      EXPECT_TRUE(co_await eventually(
          [&] { return wire.initiations_out.load() >= 2 && wire.responses_in.load() >= 2; }, std::chrono::seconds(10)));
      EXPECT_TRUE(co_await echoes(**c, 20'000, 2));
      EXPECT_GE(wire.receivers(), 2u);

      // wireguard-go forgets the session, learns the relay's address as our
      // endpoint and pings our tunnel address: it starts the handshake.
      const std::string peer = " peer " + b64(x25519_public(ours));
      for (const std::string& cmd : {"/usr/bin/wg set " + go.name() + peer + " remove",
                                     "/usr/bin/wg set " + go.name() + peer + " allowed-ips 10.99.0.2/32,fd99::2/128" +
                                         " endpoint 127.0.0.1:" + std::to_string(relay.peer_side_port())}) {
        const auto r = test_support::run_command(cmd, true);
        EXPECT_EQ(r.exit_code, 0) << cmd << ": " << r.out;
      }
      ping = std::thread(
          [&] { ping_exit = test_support::run_command("/usr/bin/ping -c 2 -i 0.2 -W 5 10.99.0.2").exit_code; });
      EXPECT_TRUE(co_await eventually([&] { return ping_exit.load() >= 0; }, std::chrono::seconds(20)));
      EXPECT_EQ(ping_exit.load(), 0);
      EXPECT_GE(wire.initiations_in.load(), 1);
      EXPECT_GE(wire.responses_out.load(), 1);
      (*s)->stop();
      co_return ping_exit.load() == 0;
    }(), 2, std::chrono::seconds(60));
    if (ping.joinable()) ping.join();
    EXPECT_TRUE(ok) << go.log();
  }, std::chrono::seconds(90));
}

// A relay that loses and reorders: each way, datagrams are dropped or held
// back behind the next one as a seeded generator says (handshake messages
// included). A TCP transfer each way through it arrives intact.
TEST(WireGuardAdapter, TcpIntactThroughALossyRelay) {
  QUARN_REQUIRE_WIREGUARD_GO();
  QUARN_IN_NETNS([] {
    const Key ours = x25519_generate();
    GoPeer go(x25519_public(ours), std::nullopt, false);
    ASSERT_TRUE(go.up()) << go.log();
    std::mt19937 rng(0x10557);  // used on the relay's thread only
    std::atomic<int> dropped{0}, held{0}, passed{0};
    WireRelay relay(kGoPort, [&](WireRelay::Way, std::vector<std::uint8_t>&) {
      const auto roll = rng() % 100;
      if (roll < 5) {
        ++dropped;
        return WireRelay::Verdict::Drop;
      }
      if (roll < 12) {
        ++held;
        return WireRelay::Verdict::Hold;
      }
      ++passed;
      return WireRelay::Verdict::Pass;
    });
    ASSERT_TRUE(relay.ok());
    test_support::KernelTcpEcho echo("10.99.0.1", 7038);
    ASSERT_EQ(echo.error(), "");
    WireGuardOptions o = options_for(ours, go.public_key());
    o.peers[0].port = relay.port();
    const bool ok = test_support::run_threaded([](std::shared_ptr<WireGuardAdapter> a) -> Task<bool> {
      auto c = co_await a->dial_tcp(to(kGoV4, 7038), DialContext{});
      EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
      if (!c) co_return false;
      const bool intact = co_await echoes(**c, 400'000, 7);
      EXPECT_TRUE(intact);
      co_return intact;
    }(*WireGuardAdapter::create(o)), 2, std::chrono::seconds(100));
    EXPECT_TRUE(ok) << go.log();
    EXPECT_GT(dropped.load(), 5);
    EXPECT_GT(held.load(), 5);
    EXPECT_GT(passed.load(), 300);
  }, std::chrono::seconds(120));
}

TEST(WireGuardSession, DnsServerEntries) {
  struct Case {
    const char* entry;
    const char* address;  // a socket address, or nullptr
    const char* host;
    std::uint16_t port;
    bool refused;
  };
  const Case cases[] = {
      {"1.1.1.1", "1.1.1.1:53", "", 53, false},
      {"udp://9.9.9.9:5353", "9.9.9.9:5353", "", 53, false},
      {"[2001:db8::53]:5353", "[2001:db8::53]:5353", "", 53, false},
      {"2001:db8::53", "[2001:db8::53]:53", "", 53, false},
      {" 9.9.9.9#comment", "9.9.9.9:53", "", 53, false},
      {"dns.example:5353", nullptr, "dns.example", 5353, false},
      {"dns.example:+53", nullptr, "dns.example", 53, false},
      {"dns.example:abc", nullptr, "dns.example:abc", 53, false},
      {"dns.example", nullptr, "dns.example", 53, false},
      {"tls://1.1.1.1", nullptr, "", 53, true},
      {"udp://tcp://1.1.1.1", nullptr, "", 53, true},
  };
  for (const Case& c : cases) {
    const DnsServerEntry e = parse_dns_server_entry(c.entry);
    EXPECT_EQ(e.refused.has_value(), c.refused) << c.entry;
    if (c.refused) continue;
    if (c.address) {
      ASSERT_TRUE(e.address) << c.entry;
      EXPECT_EQ(e.address->to_string(), c.address) << c.entry;
    } else {
      EXPECT_FALSE(e.address) << c.entry;
      EXPECT_EQ(e.host, c.host) << c.entry;
      EXPECT_EQ(e.port, c.port) << c.entry;
    }
  }
}

// Whether some socket is bound to UDP `port` in this namespace.
bool udp_port_bound(std::uint16_t port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::FILE* f = std::fopen("/proc/net/udp", "r");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    char local[128];
    if (std::sscanf(line, "%*s %127s", local) != 1) continue;
    const std::size_t n = std::strlen(local);
    found = n > 5 && std::strcmp(local + n - 5, want) == 0;
  }
  std::fclose(f);
  return found;
}

// remote-dns-resolve: the destination's name is asked of dnsmasq behind
// wireguard-go, through the tunnel, after a server that does not answer;
// a name without answers fails with the last server's text.
TEST(WireGuardAdapter, RemoteDnsThroughTheTunnel) {
  QUARN_REQUIRE_WIREGUARD_GO();
  QUARN_REQUIRE_PROGRAM("/usr/sbin/dnsmasq");
  QUARN_IN_NETNS([] {
    const Key ours = x25519_generate();
    GoPeer go(x25519_public(ours), std::nullopt, false);
    ASSERT_TRUE(go.up()) << go.log();
    test_support::PeerProcess dnsmasq(
        "/usr/sbin/dnsmasq", {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                              "--listen-address=10.99.0.1", "--port=5353", "--address=/echo.wg.test/10.99.0.1",
                              "--pid-file="});
    ASSERT_TRUE(test_support::wait_until([] { return udp_port_bound(5353); }, std::chrono::seconds(15)));
    test_support::KernelTcpEcho echo("10.99.0.1", 7034);
    ASSERT_EQ(echo.error(), "");
    WireGuardOptions o = options_for(ours, go.public_key());
    o.addresses = {*IpNet::parse("10.99.0.2/32")};
    // The first server never answers: after the DNS time-out the next is asked.
    o.dns = {"10.99.0.1:5399", "udp://10.99.0.1:5353"};
    o.remote_dns_resolve = true;
    RuntimeTuning t = runtime_tuning();
    t.wireguard_dns_timeout = std::chrono::milliseconds(500);
    configure_runtime_tuning(t);
    const bool ok = test_support::run_threaded([](std::shared_ptr<WireGuardAdapter> a) -> Task<bool> {
      Metadata m;
      m.host = ShortStr("echo.wg.test");
      m.destination_port = 7034;
      auto c = co_await a->dial_tcp(m, DialContext{});
      EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
      if (!c) co_return false;
      EXPECT_EQ((*c)->remote_destination(), "10.99.0.1:7034");
      const std::string_view hello = "hello through a name";
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
      EXPECT_TRUE(co_await write_all(**c, bytes));
      std::vector<std::uint8_t> back(hello.size());
      EXPECT_TRUE(co_await read_exact(**c, back));
      EXPECT_EQ(std::string(back.begin(), back.end()), hello);
      Metadata none;
      none.host = ShortStr("nothing.wg.test");
      none.destination_port = 80;
      auto n = co_await a->dial_tcp(none, DialContext{});
      EXPECT_FALSE(n);
      if (!n) {
        EXPECT_EQ(n.error().text(), "wireguard remote DNS lookup for nothing.wg.test failed: empty answer");
      }
      co_return std::string(back.begin(), back.end()) == hello;
    }(*WireGuardAdapter::create(o)), 2, std::chrono::seconds(60));
    EXPECT_TRUE(ok) << go.log();
  }, std::chrono::seconds(90));
}

TEST(WireGuardSession, PeerChoiceAndReservedBytes) {
  auto nets = [](std::initializer_list<const char*> l) {
    std::vector<IpNet> v;
    for (const char* s : l) v.push_back(*IpNet::parse(s));
    return v;
  };
  const std::vector<std::vector<IpNet>> peers = {nets({"10.0.0.0/8"}), nets({"10.1.0.0/16"}), nets({"::/0"})};
  EXPECT_EQ(choose_peer(peers, IpAddr::v4(10, 1, 2, 3)), 1);
  EXPECT_EQ(choose_peer(peers, IpAddr::v4(10, 2, 0, 1)), 0);
  EXPECT_EQ(choose_peer(peers, IpAddr::v4(192, 0, 2, 1)), -1);
  EXPECT_EQ(choose_peer(peers, *IpAddr::parse("2001:db8::1")), 2);
  // Ties go to the last peer.
  const std::vector<std::vector<IpNet>> twins = {nets({"0.0.0.0/0"}), nets({"0.0.0.0/0"})};
  EXPECT_EQ(choose_peer(twins, IpAddr::v4(1, 2, 3, 4)), 1);
  // Destinations: too short, or neither version.
  std::vector<std::uint8_t> p(19, 0);
  p[0] = 0x45;
  EXPECT_FALSE(packet_destination(p));
  p.resize(20);
  p[16] = 10;
  p[19] = 9;
  EXPECT_EQ(packet_destination(p), std::optional<IpAddr>(IpAddr::v4(10, 0, 0, 9)));
  std::vector<std::uint8_t> v6(39, 0);
  v6[0] = 0x60;
  EXPECT_FALSE(packet_destination(v6));
  p[0] = 0x55;
  EXPECT_FALSE(packet_destination(p));
  std::vector<std::uint8_t> d = {4, 0, 0, 0, 9};
  write_reserved(d, {1, 2, 3});
  EXPECT_EQ(d, (std::vector<std::uint8_t>{4, 1, 2, 3, 9}));
  std::vector<std::uint8_t> tiny = {4, 0, 0};
  write_reserved(tiny, {1, 2, 3});
  EXPECT_EQ(tiny, (std::vector<std::uint8_t>{4, 0, 0}));
}

// The carrier's two sockets (an IPv4 and an IPv6 endpoint): a zero-length
// datagram to either family's socket is dropped and counted, never read as
// nothing available for ever, and the datagram behind it is the next read;
// the other family's socket stays readable too. Plain sockets send them.
TEST(WireGuardDirectTransport, ZeroLengthDatagramIsDroppedOnEitherFamily) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    test_support::run(
        [](bool v6) -> Task<void> {
          using namespace boost::asio::experimental::awaitable_operators;
          std::vector<SocketAddr> endpoints;
          endpoints.push_back(*SocketAddr::parse("127.0.0.1:51820"));
          endpoints.push_back(*SocketAddr::parse("[::1]:51820"));
          auto t = co_await make_direct_transport(endpoints);
          if (!t) {
            ADD_FAILURE() << t.error().to_string();
            co_return;
          }
          const auto locals = (*t)->local_addresses();
          if (locals.size() != 2u) {
            ADD_FAILURE() << "expected two sockets, got " << locals.size();
            co_return;
          }
          // Sends `size` bytes of 0x11 from a plain socket of the family to
          // the carrier's socket of that family; returns the sender's port.
          auto send_to_carrier = [&locals](bool to_v6, std::size_t size) -> std::uint16_t {
            const SocketAddr local = locals[to_v6 ? 1 : 0];
            const int fd = ::socket(to_v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
            EXPECT_GE(fd, 0);
            std::vector<std::uint8_t> bytes(size, 0x11);
            sockaddr_storage ss{};
            socklen_t len = 0;
            if (to_v6) {
              auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
              a->sin6_family = AF_INET6;
              a->sin6_addr = in6addr_loopback;
              a->sin6_port = htons(local.port());
              len = sizeof(sockaddr_in6);
            } else {
              auto* a = reinterpret_cast<sockaddr_in*>(&ss);
              a->sin_family = AF_INET;
              a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              a->sin_port = htons(local.port());
              len = sizeof(sockaddr_in);
            }
            EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
                      static_cast<ssize_t>(size));
            sockaddr_storage me{};
            socklen_t me_len = sizeof me;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &me_len);
            ::close(fd);
            return ntohs(to_v6 ? reinterpret_cast<sockaddr_in6*>(&me)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&me)->sin_port);
          };
          // One read, given up after five seconds (a spinning read never returns).
          auto read_one = [&t]() -> Task<std::optional<PacketFrom>> {
            std::vector<std::uint8_t> buf(2048);
            boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
            auto raced = co_await ((*t)->recv(buf) || limit.async_wait(boost::asio::use_awaitable));
            if (raced.index() != 0) co_return std::nullopt;
            auto got = std::get<0>(std::move(raced));
            if (!got) co_return std::nullopt;
            co_return *got;
          };

          send_to_carrier(v6, 0);
          const std::uint16_t sender = send_to_carrier(v6, 32);
          const auto first = co_await read_one();
          EXPECT_TRUE(first.has_value()) << "no datagram after the zero-length one";
          if (first) {
            EXPECT_EQ(first->len, 32u);
            EXPECT_EQ(first->from.port(), sender);
            EXPECT_EQ(first->from.is_v4(), !v6);
          }
          EXPECT_EQ((*t)->dropped_datagrams(), 1u);
          // A short datagram is dropped the same way.
          send_to_carrier(v6, 3);
          const std::uint16_t again = send_to_carrier(v6, 40);
          const auto second = co_await read_one();
          EXPECT_TRUE(second.has_value());
          if (second) {
            EXPECT_EQ(second->len, 40u);
            EXPECT_EQ(second->from.port(), again);
          }
          EXPECT_EQ((*t)->dropped_datagrams(), 2u);
          // The other family's socket still reads.
          const std::uint16_t other = send_to_carrier(!v6, 48);
          const auto third = co_await read_one();
          EXPECT_TRUE(third.has_value());
          if (third) {
            EXPECT_EQ(third->len, 48u);
            EXPECT_EQ(third->from.port(), other);
            EXPECT_EQ(third->from.is_v4(), v6);
          }
          (*t)->close();
        }(v6),
        std::chrono::seconds(15));
  }
}

}  // namespace
}  // namespace quarn::wg
