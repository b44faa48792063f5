// The HTTP proxy inbound end to end over loopback: curl as the client
// (-x, -p, right and wrong credentials), nginx and Python origins, a
// python3-websockets echo origin for upgrades, and scripted origins for
// the failure cases.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include <openssl/sha.h>

#include "listener/http_inbound.h"
#include "tests/listener/http_inbound_peers.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/support/wait.h"

namespace quarn::listener::test {
namespace {

using proxy_test::NginxPeer;
using proxy_test::ScriptedTcpServer;
using transport::testing::TempDir;

std::string sha256_hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  char hex[3];
  for (unsigned char c : d) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

class HttpInboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
    QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  }
  std::string curl() const { return "/usr/bin/curl -sS --max-time 20 --noproxy '' "; }
};

TEST_F(HttpInboundTest, CurlGetAbsoluteFormThroughNginxWithKeepAlive) {
  NginxPeer nginx;
  auto dialer = std::make_shared<DirectTestDialer>();
  ProxyUnderTest proxy(dialer);
  TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/blob";
  // Two URLs in one run reuse the client connection; each dials anew.
  const auto r = run_command(curl() + "-x " + proxy.url() + " -o " + (dir.path() / "a").string() + " " + url +
                             " -o " + (dir.path() / "b").string() + " " + url + "?second=1");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string blob(nginx.blob().begin(), nginx.blob().end());
  EXPECT_EQ(read_file(dir.path() / "a"), blob);
  EXPECT_EQ(read_file(dir.path() / "b"), blob);
  EXPECT_EQ(proxy.accepted(), 1);
  ASSERT_EQ(dialer->dial_count(), 2u);
  const Metadata& md = dialer->dialed[0];
  EXPECT_EQ(md.type, InboundType::Http);
  EXPECT_EQ(md.host.view(), "127.0.0.1");
  EXPECT_EQ(md.destination_ip, IpAddr::v4(127, 0, 0, 1));
  EXPECT_EQ(md.destination_port, nginx.port());
  EXPECT_EQ(md.inbound_name.view(), "http-test");
  EXPECT_FALSE(md.inbound_user);
}

TEST_F(HttpInboundTest, CurlConnectTunnel) {
  NginxPeer nginx;
  auto dialer = std::make_shared<DirectTestDialer>();
  ProxyUnderTest proxy(dialer);
  TempDir dir;
  const auto r = run_command(curl() + "-p -x " + proxy.url() + " -o " + (dir.path() / "a").string() +
                             " http://localhost:" + std::to_string(nginx.port()) + "/blob");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(read_file(dir.path() / "a"), std::string(nginx.blob().begin(), nginx.blob().end()));
  ASSERT_EQ(dialer->dial_count(), 1u);
  EXPECT_EQ(dialer->dialed[0].type, InboundType::Https);
  EXPECT_EQ(dialer->dialed[0].host.view(), "localhost");
  EXPECT_FALSE(dialer->dialed[0].destination_ip);
  // The connection task ends once the tunnel has ended.
  EXPECT_TRUE(test_support::wait_until([&] { return proxy.finished() >= 1; }));
  EXPECT_EQ(proxy.finished(), 1);
}

TEST_F(HttpInboundTest, ConnectBytesSentWithTheHeadReachTheDestinationFirst) {
  ScriptedTcpServer origin([](int fd) {
    char buf[5];
    std::size_t got = 0;
    while (got < 5) {
      const ssize_t n = ::recv(fd, buf + got, 5 - got, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    ScriptedTcpServer::send_all(fd, std::string("echo:") + std::string(buf, 5));
  });
  auto dialer = std::make_shared<DirectTestDialer>();
  ProxyUnderTest proxy(dialer);
  RawClient client(proxy.port());
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\nhello");
  EXPECT_EQ(client.read_head(), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(client.read_exact(10), "echo:hello");
}

TEST_F(HttpInboundTest, ChunkedPostIsForwardedChunked) {
  PythonOrigin origin("body");
  auto dialer = std::make_shared<DirectTestDialer>();
  ProxyUnderTest proxy(dialer);
  TempDir dir;
  const std::string body = random_bytes(300000, 7);
  const std::string file = dir.write("body.bin", body);
  const auto r = run_command(curl() + "-D - -x " + proxy.url() +
                             " -H 'Transfer-Encoding: chunked' -H 'X-Drop: 1' -H 'Connection: X-Drop'"
                             " --data-binary @" + file + " http://127.0.0.1:" + std::to_string(origin.port()) +
                             "/post?q=1");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("POST /post?q=1 300000 " + sha256_hex(body)), std::string::npos) << r.out;
  // What the origin saw: a chunked body, no connection-scoped headers.
  const auto seen_at = r.out.find("x-seen-headers: ");
  ASSERT_NE(seen_at, std::string::npos) << r.out;
  const std::string seen = r.out.substr(seen_at, r.out.find("\r\n", seen_at) - seen_at);
  EXPECT_NE(seen.find("transfer-encoding"), std::string::npos) << seen;
  for (const char* gone : {"proxy-connection", "x-drop", "connection", "expect"}) {
    EXPECT_EQ(seen.find(std::string(",") + gone + ","), std::string::npos) << gone << " in " << seen;
  }
  EXPECT_NE(r.out.find("x-host: 127.0.0.1:" + std::to_string(origin.port())), std::string::npos);
}

TEST_F(HttpInboundTest, LargePostWithExpectGetsContinueFromTheProxy) {
  PythonOrigin origin("body");
  auto dialer = std::make_shared<DirectTestDialer>();
  ProxyUnderTest proxy(dialer);
  TempDir dir;
  const std::string body = random_bytes((1 << 20) + 12345, 11);
  const std::string file = dir.write("body.bin", body);
  const auto r = run_command(curl() + "-v -x " + proxy.url() + " -H 'Expect: 100-continue' --data-binary @" + file +
                                 " http://127.0.0.1:" + std::to_string(origin.port()) + "/upload",
                             /*merge_stderr=*/true);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("POST /upload " + std::to_string(body.size()) + " " + sha256_hex(body)), std::string::npos);
}

TEST_F(HttpInboundTest, ProxyAuthenticationWithCurl) {
  NginxPeer nginx(1024);
  auto creds = std::make_shared<Credentials>();
  creds->insert("alice", "pa:ss");
  auto auth = std::make_shared<AuthConfig>();
  auth->credentials = creds;
  auto dialer = std::make_shared<DirectTestDialer>();
  ProxyUnderTest proxy(dialer, auth);
  const std::string url = " http://127.0.0.1:" + std::to_string(nginx.port()) + "/blob";
  CaptureSink sink;

  auto right = run_command(curl() + "-o /dev/null -w '%{http_code}' -x " + proxy.url() + " -U 'alice:pa:ss'" + url);
  EXPECT_EQ(right.out, "200");
  EXPECT_EQ(sink.count(log::Level::Warn, "HTTP proxy authentication failed"), 0);

  auto none = run_command(curl() + "-D - -o /dev/null -x " + proxy.url() + url);
  EXPECT_EQ(none.out,
            "HTTP/1.1 407 Proxy Authentication Required\r\nproxy-authenticate: Basic realm=\"quarn-core\"\r\n"
            "content-length: 0\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(sink.count(log::Level::Warn, "HTTP proxy authentication failed"), 0);

  auto wrong = run_command(curl() + "-o /dev/null -w '%{http_code}' -x " + proxy.url() + " -U 'alice:nope'" + url);
  EXPECT_EQ(wrong.out, "407");
  EXPECT_EQ(sink.count(log::Level::Warn, "HTTP proxy authentication failed"), 1);
  for (const auto& e : sink.events()) {
    if (e.message != "HTTP proxy authentication failed") continue;
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0].first, "src_addr");
    EXPECT_TRUE(e.fields[0].second.starts_with("127.0.0.1:"));
    EXPECT_EQ(e.fields[1], (std::pair<std::string, std::string>{"username", "alice"}));
  }
  // CONNECT is checked the same way.
  auto tunnel = run_command(curl() + "-p -o /dev/null -w '%{http_connect}' -x " + proxy.url() + " -U 'bob:x'" + url);
  EXPECT_EQ(tunnel.out, "407");
  EXPECT_EQ(sink.count(log::Level::Warn, "HTTP proxy authentication failed"), 2);
  EXPECT_EQ(dialer->dial_count(), 1u);
  ASSERT_TRUE(dialer->dialed[0].inbound_user);
  EXPECT_EQ(dialer->dialed[0].inbound_user->view(), "alice");
}

// A WebSocket client frame: FIN, text, masked.
std::string ws_text_frame(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(0x80 | payload.size()));
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

TEST_F(HttpInboundTest, WebSocketUpgradeThroughTheProxy) {
  PythonOrigin origin("ws");
  auto dialer = std::make_shared<DirectTestDialer>();
  ProxyUnderTest proxy(dialer);
  RawClient client(proxy.port());
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  client.send("GET http://" + authority + "/chat HTTP/1.1\r\nHost: " + authority +
              "\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nProxy-Connection: keep-alive\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const std::string head = client.read_head();
  ASSERT_EQ(status_line(head), "HTTP/1.1 101 Switching Protocols") << head;
  EXPECT_NE(head.find("\r\nsec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nconnection: upgrade\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nupgrade: websocket\r\n"), std::string::npos) << head;
  std::size_t connection_fields = 0;
  for (std::size_t at = head.find("\r\nconnection:"); at != std::string::npos; at = head.find("\r\nconnection:", at + 1))
    ++connection_fields;
  EXPECT_EQ(connection_fields, 1u);

  client.send(ws_text_frame("hello through the proxy"));
  const std::string echo = client.read_exact(2 + 23);
  ASSERT_EQ(echo.size(), 25u);
  EXPECT_EQ(static_cast<unsigned char>(echo[0]), 0x81);
  EXPECT_EQ(echo.substr(2), "hello through the proxy");
}

TEST_F(HttpInboundTest, BadGatewayCases) {
  // A closed port, an origin that closes without answering, an origin that
  // switches protocols unasked, and a route the dispatcher refuses.
  const std::uint16_t closed = free_port();
  ScriptedTcpServer hangs_up([](int fd) { ScriptedTcpServer::read_head(fd); });
  ScriptedTcpServer unasked_101([](int fd) {
    ScriptedTcpServer::read_head(fd);
    ScriptedTcpServer::send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n");
  });
  auto dialer = std::make_shared<DirectTestDialer>();
  ProxyUnderTest proxy(dialer);
  CaptureSink sink;
  const std::string expected =
      "HTTP/1.1 502 Bad Gateway\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 11\r\n"
      "connection: close\r\n\r\nBad Gateway";
  for (std::uint16_t port : {closed, hangs_up.port(), unasked_101.port()}) {
    RawClient client(proxy.port());
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    client.send("GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), expected) << port;
  }
  EXPECT_EQ(sink.count(log::Level::Debug, "HTTP proxy upstream request failed"), 3);
  bool saw_101_text = false;
  for (const auto& e : sink.events()) {
    for (const auto& [k, v] : e.fields) {
      saw_101_text = saw_101_text || (k == "message" && v == "origin returned 101 without a validated downstream upgrade");
    }
  }
  EXPECT_TRUE(saw_101_text);

  dialer->fail_with = "no matching rule";
  RawClient client(proxy.port());
  client.send("GET http://example.invalid/ HTTP/1.1\r\nHost: example.invalid\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), expected);
}

TEST_F(HttpInboundTest, LocalRefusalsAreAnsweredAndNothingIsDialed) {
  auto dialer = std::make_shared<DirectTestDialer>();
  ProxyUnderTest proxy(dialer);
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  std::string many = "GET http://a/ HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 64; ++i) many += "x-" + std::to_string(i) + ": 1\r\n";
  const std::vector<Case> cases = {
      // No path to send on: refused rather than sent as "GET  HTTP/1.1".
      {"GET http://127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "ordinary proxy request must use absolute-form http URI or origin-form with Host"},
      {"GET /x HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", "Host header is required"},
      {"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\nContent-Length: 4\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "CONNECT must not include a request body"},
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Upgrade header must not be empty"},
      {many + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\nx: " + std::string(8200, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  for (const auto& c : cases) {
    RawClient client(proxy.port());
    client.send(c.request);
    const std::string response = client.read_to_end();
    EXPECT_EQ(status_line(response), c.status) << c.request.substr(0, 80);
    EXPECT_TRUE(response.ends_with("\r\n\r\n" + c.body)) << response;
  }
  EXPECT_EQ(dialer->dial_count(), 0u);
}

TEST_F(HttpInboundTest, ChunkedResponseIsReframedForHttp10Clients) {
  ScriptedTcpServer origin([](int fd) {
    ScriptedTcpServer::read_head(fd);
    ScriptedTcpServer::send_all(fd,
                                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n"
                                "Keep-Alive: timeout=5\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  });
  auto dialer = std::make_shared<DirectTestDialer>();
  ProxyUnderTest proxy(dialer);
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  {
    RawClient client(proxy.port());
    client.send("GET http://" + authority + "/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), "HTTP/1.0 200 OK\r\nconnection: close\r\n\r\nhello world");
  }
  {
    // An HTTP/1.1 client keeps the chunks and its connection.
    RawClient client(proxy.port());
    client.send("GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    EXPECT_EQ(client.read_head(), "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
    EXPECT_EQ(client.read_exact(26), "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    EXPECT_FALSE(client.closed_within(200));
  }
}

TEST_F(HttpInboundTest, HalfClosedClientStillGetsItsResponse) {
  NginxPeer nginx(4096);
  auto dialer = std::make_shared<DirectTestDialer>();
  ProxyUnderTest proxy(dialer);
  RawClient client(proxy.port());
  const std::string authority = "127.0.0.1:" + std::to_string(nginx.port());
  client.send("GET http://" + authority + "/blob HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  client.shutdown_write();
  const std::string response = client.read_to_end();
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_TRUE(response.ends_with(std::string(nginx.blob().begin(), nginx.blob().end())));
}


// The destination closes while the body streams: the client's response
// ends early and the upstream side logs its failure.
TEST_F(HttpInboundTest, OriginClosingMidBodyEndsTheResponseEarly) {
  ScriptedTcpServer origin([](int fd) {
    ScriptedTcpServer::read_head(fd);
    ScriptedTcpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
  });
  auto dialer = std::make_shared<DirectTestDialer>();
  ProxyUnderTest proxy(dialer);
  CaptureSink sink;
  RawClient client(proxy.port());
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  client.send("GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nonly ten..");
  test_support::wait_until([&] { return proxy.finished() >= 1; });
  EXPECT_EQ(sink.count(log::Level::Debug, "HTTP upstream connection driver failed"), 1);
}

// A request body that breaks before the destination has answered (here a
// malformed chunk) ends the exchange with 502; the destination, still
// waiting for the body, sees its connection closed.
TEST_F(HttpInboundTest, BrokenRequestBodyBeforeTheAnswerIsABadGateway) {
  std::atomic<bool> origin_saw_end{false};
  ScriptedTcpServer origin([&](int fd) {
    ScriptedTcpServer::read_head(fd);
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    origin_saw_end = true;
  });
  auto dialer = std::make_shared<DirectTestDialer>();
  ProxyUnderTest proxy(dialer);
  CaptureSink sink;
  RawClient client(proxy.port());
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  client.send("POST http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
              "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n");
  EXPECT_EQ(status_line(client.read_to_end()), "HTTP/1.1 502 Bad Gateway");
  EXPECT_TRUE(test_support::wait_until([&] { return origin_saw_end.load(); }));
  EXPECT_TRUE(origin_saw_end);
  EXPECT_EQ(sink.count(log::Level::Debug, "HTTP upstream connection driver failed"), 1);
  EXPECT_EQ(sink.count(log::Level::Debug, "HTTP proxy upstream request failed"), 1);
}

}  // namespace
}  // namespace quarn::listener::test
