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

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/tuning.h"
#include "proxy/socks5.h"
#include "proxy/wireguard/adapter.h"
#include "proxy/wireguard/session.h"
#include "tests/proxy/dante_peer.h"
#include "tests/proxy/wireguard/go_peer.h"
#include "tests/support/run_task.h"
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
            for (int i = 0; i < 200 && !carrier_seen.expired(); ++i) {
              boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
              co_await t.async_wait(boost::asio::use_awaitable);
            }
            EXPECT_TRUE(carrier_seen.expired());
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
    for (int i = 0; i < 200 && session->running(); ++i) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_FALSE(session->running());
    for (int i = 0; i < 200 && !carrier->closed; ++i) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_TRUE(carrier->closed.load());
    co_return !session->running();
  }(), 2, std::chrono::seconds(30));
  EXPECT_TRUE(ok);
}

// A UDP shim between the engine and wireguard-go: every datagram from the
// engine must carry `reserved` at bytes 1 to 3 (counted when it does), and
// goes on with zeros there; every datagram back gets non-zero bytes there.
class ReservedShim {
 public:
  ReservedShim(std::uint16_t port, std::array<std::uint8_t, 3> reserved) : reserved_(reserved) {
    in_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    out_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bound_ = ::bind(in_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    sa.sin_port = htons(kGoPort);
    ::connect(out_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    thread_ = std::thread([this] { run(); });
  }
  ~ReservedShim() {
    stop_ = true;
    thread_.join();
    ::close(in_);
    ::close(out_);
  }
  bool bound() const { return bound_; }
  int marked() const { return marked_; }
  int unmarked() const { return unmarked_; }

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    sockaddr_storage engine{};
    socklen_t engine_len = 0;
    while (!stop_) {
      pollfd p[2] = {{in_, POLLIN, 0}, {out_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        engine_len = sizeof engine;
        const ssize_t n = ::recvfrom(in_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&engine), &engine_len);
        if (n >= 4) {
          const bool ok = buf[1] == reserved_[0] && buf[2] == reserved_[1] && buf[3] == reserved_[2];
          ok ? ++marked_ : ++unmarked_;
          buf[1] = buf[2] = buf[3] = 0;
          ::send(out_, buf.data(), std::size_t(n), 0);
        }
      }
      if ((p[1].revents & POLLIN) && engine_len > 0) {
        const ssize_t n = ::recv(out_, buf.data(), buf.size(), 0);
        if (n >= 4) {
          buf[1] = 0xa5;
          buf[2] = 0x5a;
          buf[3] = 0xff;
          ::sendto(in_, buf.data(), std::size_t(n), 0, reinterpret_cast<sockaddr*>(&engine), engine_len);
        }
      }
    }
  }

  std::array<std::uint8_t, 3> reserved_;
  int in_ = -1, out_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> marked_{0}, unmarked_{0};
  std::thread thread_;
};

// Reserved bytes: every datagram the session sends (initiation, data,
// keepalives) carries them; received ones are read whatever they carry.
TEST(WireGuardAdapter, ReservedBytesOnEveryDatagram) {
  QUARN_REQUIRE_WIREGUARD_GO();
  QUARN_IN_NETNS([] {
    const Key ours = x25519_generate();
    GoPeer go(x25519_public(ours), std::nullopt, false);
    ASSERT_TRUE(go.up()) << go.log();
    ReservedShim shim(51830, {1, 2, 3});
    ASSERT_TRUE(shim.bound());
    test_support::KernelTcpEcho echo("10.99.0.1", 7036);
    ASSERT_EQ(echo.error(), "");
    WireGuardOptions o = options_for(ours, go.public_key());
    o.peers[0].port = 51830;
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
    EXPECT_GT(shim.marked(), 10);
    EXPECT_EQ(shim.unmarked(), 0);
  }, std::chrono::seconds(90));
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

}  // namespace
}  // namespace quarn::wg
