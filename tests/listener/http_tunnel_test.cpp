// The HTTP proxy inbound through the real dispatcher: routing in direct
// mode, the statistics entry of each connection, and fake-IP destinations,
// which dial the host they stand for (or are refused without a mapping).

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "common/wrapped_proxy.h"
#include "dns/resolver.h"
#include "listener/http_inbound.h"
#include "tests/listener/http_inbound_peers.h"
#include "tests/proxy/proxy_peers.h"
#include "tunnel/tunnel.h"

namespace quarn::listener::test {
namespace {

using proxy_test::NginxPeer;
using transport::testing::TempDir;

// 198.18.0.0/16 with one mapping: 198.18.0.5 stands for origin.test.
class OneMappingPool final : public dns::FakeIpPoolView {
 public:
  IpNet prefix() const override { return *IpNet::parse("198.18.0.0/16"); }
  IpAddr gateway() const override { return IpAddr::v4(198, 18, 0, 1); }
  IpAddr broadcast() const override { return IpAddr::v4(198, 18, 255, 255); }
  std::optional<std::string> get_by_ip(const IpAddr& ip) const override {
    if (ip == IpAddr::v4(198, 18, 0, 5)) return std::string("origin.test");
    return std::nullopt;
  }
  bool exists(const IpAddr& ip) const override { return get_by_ip(ip).has_value(); }
};

// The DIRECT entry of the route table for the test: records what it is
// asked to dial and connects to 127.0.0.1 on the requested port.
class RecordingDirect final : public ProxyAdapter {
 public:
  std::string_view name() const override { return "DIRECT"; }
  AdapterType adapter_type() const override { return AdapterType::Direct; }
  std::string_view addr() const override { return {}; }
  bool support_udp() const override { return false; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext&) override {
    {
      std::lock_guard lock(mu);
      dialed.push_back(metadata);
    }
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    const auto endpoint = to_tcp_endpoint(SocketAddr(IpAddr::v4(127, 0, 0, 1), metadata.destination_port));
    auto [ec] = co_await socket.async_connect(endpoint, kAwaitTuple);
    if (ec) co_return fail(QuarnError::io(io_error_from(ec)));
    co_return transport::make_socket_conn(std::move(socket));
  }
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata&, const DialContext&) override {
    co_return fail(QuarnError::udp_not_supported());
  }
  ProxyHealth& health() const override { return health_; }

  std::mutex mu;
  std::vector<Metadata> dialed;

 private:
  mutable ProxyHealth health_;
};

struct Engine {
  Engine() {
    resolver = dns::Resolver::from_clients({}, dns::DnsCache(64, false));
    resolver->set_fakeip_pools(std::make_shared<OneMappingPool>(), nullptr);
    statistics = std::make_shared<tunnel::Statistics>();
    direct = std::make_shared<RecordingDirect>();
    tunnel = tunnel::Tunnel::create(resolver, statistics, false, std::make_shared<WrappedProxy>(direct));
    tunnel.set_mode(TunnelMode::Direct);
  }
  std::shared_ptr<dns::Resolver> resolver;
  std::shared_ptr<tunnel::Statistics> statistics;
  std::shared_ptr<RecordingDirect> direct;
  tunnel::Tunnel tunnel;
};

class HttpTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::have_program("/usr/bin/curl") || !test_support::have_program(NginxPeer::kPath)) {
      GTEST_SKIP() << "curl or nginx missing";
    }
  }
};

std::string read_file_bytes(const std::filesystem::path& p) {
  std::string out;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(HttpTunnelTest, GetAndConnectThroughTheDispatcher) {
  NginxPeer nginx(64 * 1024);
  Engine engine;
  ProxyUnderTest proxy(make_tunnel_http_dialer(engine.tunnel));
  TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/blob";
  const std::string blob(nginx.blob().begin(), nginx.blob().end());
  for (const char* mode : {"", "-p "}) {
    const auto r = run_command(std::string("/usr/bin/curl -sS --max-time 20 --noproxy '' ") + mode + "-x " +
                               proxy.url() + " -o " + (dir.path() / "out").string() + " " + url);
    ASSERT_EQ(r.exit_code, 0) << mode << r.out;
    EXPECT_EQ(read_file_bytes(dir.path() / "out"), blob) << mode;
  }
  // Both connections were registered and their entries are closed again.
  wait_until([&] { return engine.statistics->active_connection_count() == 0; });
  EXPECT_EQ(engine.statistics->active_connection_count(), 0u);
  EXPECT_GE(engine.statistics->download_total.load(), 2 * blob.size());
}

TEST_F(HttpTunnelTest, FakeIpDestinationDialsTheHostItStandsFor) {
  NginxPeer nginx(1024);
  Engine engine;
  ProxyUnderTest proxy(make_tunnel_http_dialer(engine.tunnel));
  {
    RawClient client(proxy.port());
    const std::string authority = "198.18.0.5:" + std::to_string(nginx.port());
    client.send("GET http://" + authority + "/blob HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
    const std::string response = client.read_to_end();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK")) << response.substr(0, 200);
  }
  {
    std::lock_guard lock(engine.direct->mu);
    ASSERT_EQ(engine.direct->dialed.size(), 1u);
    EXPECT_EQ(engine.direct->dialed[0].host.view(), "origin.test");
    EXPECT_FALSE(engine.direct->dialed[0].destination_ip);
    EXPECT_EQ(engine.direct->dialed[0].destination_port, nginx.port());
  }
  // Without a mapping the connection is refused, nothing is dialed.
  RawClient client(proxy.port());
  const std::string authority = "198.18.0.6:" + std::to_string(nginx.port());
  client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  EXPECT_EQ(client.read_head(), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_TRUE(client.closed_within(5000));
  std::lock_guard lock(engine.direct->mu);
  EXPECT_EQ(engine.direct->dialed.size(), 1u);
}

}  // namespace
}  // namespace quarn::listener::test
