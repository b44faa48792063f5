// The HTTP proxy inbound through the real dispatcher: routing in direct
// and rule mode, the statistics entry of each connection, fake-IP
// destinations (which dial the host they stand for, or are refused without
// a mapping), destinations that answer before the request body is in, a
// close ordered through the statistics while a response streams, and
// sniffed hosts on CONNECT tunnels (TLS server names from openssl
// s_client) and on ordinary requests.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "common/wrapped_proxy.h"
#include "dns/resolver.h"
#include "listener/http_inbound.h"
#include "listener/sniffer.h"
#include "tests/listener/http_inbound_peers.h"
#include "tests/listener/listener_peers.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/support/wait.h"
#include "tests/transport/test_pki.h"
#include "tests/tunnel/tunnel_test_support.h"
#include "tunnel/tunnel.h"

namespace quarn::listener::test {
namespace {

using proxy_test::NginxPeer;
using proxy_test::ScriptedTcpServer;
using transport::testing::TempDir;
using transport::testing::TlsTestServer;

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
  void flush() const override {}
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
    direct_proxy = std::make_shared<WrappedProxy>(direct);
    tunnel = tunnel::Tunnel::create(resolver, statistics, false, direct_proxy);
    tunnel.set_mode(TunnelMode::Direct);
    statistics->set_request_record_capture_enabled(true);
  }
  // Rule mode with the given rules (DIRECT is the test's recording entry).
  void use_rules(std::initializer_list<std::string_view> lines) {
    tunnel.update_rules(tunnel::test::parse_rules(lines));
    tunnel.update_proxies({{"DIRECT", direct_proxy}});
    tunnel.set_mode(TunnelMode::Rule);
  }
  std::vector<tunnel::Uuid> live_ids() const {
    std::vector<tunnel::Uuid> ids;
    statistics->for_each_connection([&](const tunnel::ConnectionInfo& info) { ids.push_back(info.id); });
    return ids;
  }
  // The request record of the connection opened last.
  tunnel::RequestRecord last_record() const {
    auto snap = statistics->request_record_snapshot();
    return snap.records.empty() ? tunnel::RequestRecord{} : snap.records.front();
  }
  Metadata last_dialed() {
    std::lock_guard lock(direct->mu);
    return direct->dialed.empty() ? Metadata{} : direct->dialed.back();
  }
  std::shared_ptr<dns::Resolver> resolver;
  std::shared_ptr<tunnel::Statistics> statistics;
  std::shared_ptr<RecordingDirect> direct;
  ProxyPtr direct_proxy;
  tunnel::Tunnel tunnel;
};

class HttpTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
    QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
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

using test_support::wait_until;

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


using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---- Answers that come before the request body is in ---------------------------------

// The origin answers 413 as soon as the head is in and never reads the
// 8 MiB body (its receive buffer is small, so the body cannot hide in the
// socket buffers). curl, which asks for 100 Continue on a body this large,
// gets the 413 at once; the proxy stops forwarding the body, closes the
// upstream connection (the statistics entry ends) and the client
// connection after the response.
TEST_F(HttpTunnelTest, EarlyAnswerReachesCurlWhileItIsStillUploading) {
  PythonOrigin origin("early");
  Engine engine;
  ProxyUnderTest proxy(make_tunnel_http_dialer(engine.tunnel));
  TempDir dir;
  const std::string file = dir.write("body.bin", std::string(8 << 20, 'b'));
  const auto start = Clock::now();
  const auto r = run_command("/usr/bin/curl -sS --max-time 10 --noproxy '' -x " + proxy.url() +
                             " -w ' %{http_code}' --data-binary @" + file + " http://127.0.0.1:" +
                             std::to_string(origin.port()) + "/upload");
  EXPECT_LT(ms_since(start), 5000);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "body too large 413");
  wait_until([&] { return proxy.finished() == 1 && engine.statistics->active_connection_count() == 0; });
  EXPECT_EQ(proxy.finished(), 1);
  EXPECT_EQ(engine.statistics->active_connection_count(), 0u);
  EXPECT_LT(engine.last_record().upload, static_cast<std::int64_t>(8 << 20));
}

// The same with a client that keeps sending: the response announces the
// close, the proxy's FIN follows it at once, and what the client still
// sends is dropped until the client stops or the linger time passes; then
// the proxy serves the next connection as usual.
TEST_F(HttpTunnelTest, EarlyAnswerEndsTheClientConnectionAfterTheResponse) {
  PythonOrigin origin("early");
  Engine engine;
  ProxyUnderTest proxy(make_tunnel_http_dialer(engine.tunnel));
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  const std::size_t body_size = 8 << 20;
  RawClient client(proxy.port());
  client.send("POST http://" + authority + "/upload HTTP/1.1\r\nHost: " + authority +
              "\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n");
  std::thread sender([&] {
    client.send(std::string(body_size, 'b'));
    client.shutdown_write();
  });
  const auto start = Clock::now();
  const std::string head = client.read_head();
  EXPECT_EQ(head,
            "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 14\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(client.read_exact(14), "body too large");
  EXPECT_TRUE(client.closed_within(2000));
  EXPECT_LT(ms_since(start), 3000);
  sender.join();
  wait_until([&] { return proxy.finished() == 1; });
  EXPECT_EQ(proxy.finished(), 1);
  EXPECT_EQ(engine.statistics->active_connection_count(), 0u);

  RawClient next(proxy.port());
  next.send("POST http://" + authority + "/again HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(next.read_head().starts_with("HTTP/1.1 413 Payload Too Large\r\n"));
}

// ---- A close ordered through the statistics while the body streams ------------------

// An origin that streams an endless chunked body, one small chunk every
// 20 ms, until its connection breaks.
void stream_forever(int fd) {
  ScriptedTcpServer::read_head(fd);
  const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) <= 0) return;
  const std::string chunk = "5\r\ntick\n\r\n";
  for (int i = 0; i < 500; ++i) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(HttpTunnelTest, ControllerCloseStopsAStreamingResponse) {
  struct Case {
    const char* extra_headers;
    const char* logged;
  } cases[] = {
      {"", "HTTP upstream connection driver closed by controller"},
      // The origin declines the offered upgrade and answers with a body.
      {"Connection: Upgrade\r\nUpgrade: websocket\r\n", "HTTP upstream upgrade driver closed by controller"},
  };
  for (const auto& c : cases) {
    ScriptedTcpServer origin(stream_forever);
    Engine engine;
    ProxyUnderTest proxy(make_tunnel_http_dialer(engine.tunnel));
    CaptureSink sink;
    RawClient client(proxy.port());
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    client.send("GET http://" + authority + "/stream HTTP/1.1\r\nHost: " + authority + "\r\n" + c.extra_headers +
                "\r\n");
    EXPECT_EQ(client.read_head(), "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n") << c.logged;
    EXPECT_EQ(client.read_exact(10), "5\r\ntick\n\r\n");
    const auto ids = engine.live_ids();
    ASSERT_EQ(ids.size(), 1u);
    const auto start = Clock::now();
    engine.statistics->close_connection(ids[0]);
    (void)client.read_to_end();  // the rest of what was in flight, then the end
    EXPECT_LT(ms_since(start), 2000) << c.logged;
    wait_until([&] { return proxy.finished() == 1; });
    EXPECT_EQ(proxy.finished(), 1);
    EXPECT_EQ(sink.count(log::Level::Debug, c.logged), 1) << c.logged;
    EXPECT_EQ(engine.statistics->active_connection_count(), 0u);
  }
}

// ---- Sniffing ----------------------------------------------------------------------------

std::shared_ptr<const SnifferRuntime> sniffer_for(SnifferConfig cfg) {
  cfg.enable = true;
  return std::make_shared<const SnifferRuntime>(std::move(cfg));
}

// A TLS server that answers one request with "ok".
TlsTestServer::Body answer_ok() {
  return [](SSL* ssl, int) {
    char buf[4096];
    (void)SSL_read(ssl, buf, sizeof buf);
    static const char kResponse[] = "HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nok";
    SSL_write(ssl, kResponse, sizeof kResponse - 1);
    SSL_shutdown(ssl);
  };
}

// openssl s_client tunnels through the proxy to an IP address and waits
// for the 200 before its ClientHello: the tunnel reads once for the
// sniffer, routes by the server name, and the handshake passes unchanged.
TEST_F(HttpTunnelTest, ConnectToAnAddressIsRoutedByTheSniffedServerName) {
  QUARN_REQUIRE_PROGRAM(kOpenssl);
  struct Case {
    std::optional<bool> tls_override;
    const char* dialed_host;
  } cases[] = {{std::nullopt, "127.0.0.1"}, {true, "sni.example"}};
  for (const auto& c : cases) {
    TlsTestServer server(answer_ok());
    SnifferConfig cfg;
    cfg.tls_ports = {server.port()};
    cfg.tls_override = c.tls_override;
    Engine engine;
    engine.use_rules({"DOMAIN,sni.example,DIRECT"});
    ProxyUnderTest proxy(make_tunnel_http_dialer(engine.tunnel), nullptr, sniffer_for(cfg));
    const auto r = run_command("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 " + std::string(kOpenssl) +
                               " s_client -quiet -proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                               " -connect 127.0.0.1:" + std::to_string(server.port()) + " -servername Sni.Example");
    EXPECT_TRUE(r.out.ends_with("\r\n\r\nok")) << r.out;
    wait_until([&] { return engine.statistics->active_connection_count() == 0; });
    const auto record = engine.last_record();
    EXPECT_EQ(record.sniff_host, "sni.example");
    EXPECT_EQ(record.host, c.dialed_host);
    EXPECT_EQ(record.rule, "DOMAIN");
    EXPECT_EQ(record.rule_payload, "sni.example");
    const Metadata dialed = engine.last_dialed();
    EXPECT_EQ(dialed.type, InboundType::Https);
    EXPECT_EQ(dialed.host.view(), c.dialed_host);
    EXPECT_EQ(dialed.destination_ip, IpAddr::v4(127, 0, 0, 1));
  }
}

// A ClientHello sent in the same packet as the CONNECT head is sniffed
// from the bytes the head reader already holds, and those bytes are the
// first the destination receives. A CONNECT to a host name on the same
// port is not sniffed (parse-pure-ip), and neither is one to a port the
// sniffer does not list.
TEST_F(HttpTunnelTest, ClientHelloSentWithTheConnectHead) {
  QUARN_REQUIRE_PROGRAM(kOpenssl);
  const auto hello_bytes = capture_client_hello("Sni.Example");
  ASSERT_GT(hello_bytes.size(), 5u);
  const std::string hello(hello_bytes.begin(), hello_bytes.end());
  std::mutex mu;
  std::vector<std::string> received;
  ScriptedTcpServer origin([&](int fd) {
    std::string got(hello.size(), '\0');
    std::size_t n = 0;
    while (n < got.size()) {
      const ssize_t k = ::recv(fd, got.data() + n, got.size() - n, 0);
      if (k <= 0) break;
      n += static_cast<std::size_t>(k);
    }
    got.resize(n);
    std::lock_guard lock(mu);
    received.push_back(got);
  });
  ScriptedTcpServer unlisted([](int fd) {
    char buf[64];
    (void)::recv(fd, buf, sizeof buf, 0);
  });
  SnifferConfig cfg;
  cfg.tls_ports = {origin.port()};
  Engine engine;
  engine.use_rules({"DOMAIN,sni.example,DIRECT"});
  ProxyUnderTest proxy(make_tunnel_http_dialer(engine.tunnel), nullptr, sniffer_for(cfg));
  struct Case {
    std::string authority;
    const char* sniffed;
    const char* rule;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(origin.port()), "sni.example", "DOMAIN"},
      {"localhost:" + std::to_string(origin.port()), "", "Final"},
      {"127.0.0.1:" + std::to_string(unlisted.port()), "", "Final"},
  };
  for (const auto& c : cases) {
    {
      RawClient client(proxy.port());
      client.send("CONNECT " + c.authority + " HTTP/1.1\r\nHost: " + c.authority + "\r\n\r\n" + hello);
      EXPECT_EQ(client.read_head(), "HTTP/1.1 200 OK\r\n\r\n");
      EXPECT_TRUE(client.closed_within(5000)) << c.authority;
    }
    wait_until([&] { return engine.statistics->active_connection_count() == 0; });
    const auto record = engine.last_record();
    EXPECT_EQ(record.sniff_host, c.sniffed) << c.authority;
    EXPECT_EQ(record.rule, c.rule) << c.authority;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], hello);
  EXPECT_EQ(received[1], hello);
}

// Ordinary requests read no bytes for sniffing: the target's host, as the
// request wrote it, is applied as if sniffed, on any port, unless it is an
// IP literal or on the skip list; the Host header of an origin-form request
// names the target. The destination host is the lower-cased target host.
TEST_F(HttpTunnelTest, OrdinaryRequestsRecordTheTargetHostAsSniffed) {
  NginxPeer nginx(1024);
  SnifferConfig cfg;
  cfg.skip_domain = {"skip.example"};
  Engine engine;
  engine.use_rules({"DOMAIN,origin.example,DIRECT"});
  ProxyUnderTest proxy(make_tunnel_http_dialer(engine.tunnel), nullptr, sniffer_for(cfg));
  const std::string port = std::to_string(nginx.port());
  struct Case {
    std::string request;
    const char* host;
    const char* sniffed;
    const char* rule;
  } cases[] = {
      {"GET http://Origin.Example:" + port + "/blob HTTP/1.1\r\nHost: origin.example:" + port, "origin.example",
       "Origin.Example", "DOMAIN"},
      {"GET /blob HTTP/1.1\r\nHost: ORIGIN.example:" + port, "origin.example", "ORIGIN.example", "DOMAIN"},
      {"GET http://127.0.0.1:" + port + "/blob HTTP/1.1\r\nHost: 127.0.0.1:" + port, "127.0.0.1", "", "Final"},
      {"GET http://skip.example:" + port + "/blob HTTP/1.1\r\nHost: skip.example:" + port, "skip.example", "",
       "Final"},
  };
  for (const auto& c : cases) {
    RawClient client(proxy.port());
    client.send(c.request + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.read_to_end().starts_with("HTTP/1.1 200 OK\r\n")) << c.request;
    wait_until([&] { return engine.statistics->active_connection_count() == 0; });
    const auto record = engine.last_record();
    EXPECT_EQ(record.host, c.host) << c.request;
    EXPECT_EQ(record.sniff_host, c.sniffed) << c.request;
    EXPECT_EQ(record.rule, c.rule) << c.request;
    EXPECT_EQ(engine.last_dialed().type, InboundType::Http);
  }
}

}  // namespace
}  // namespace quarn::listener::test
