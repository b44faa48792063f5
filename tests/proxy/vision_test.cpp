// XTLS Vision: frames and the TLS detectors as tables, the layer over
// scripted streams (padding of a plain protocol, the eighth write, the
// first-payload timeout, shutdown without writes, the server's frames, a
// server that does not pad, a direct command over a stream that cannot
// switch), and end to end through a Python VLESS/Vision server over TLS 1.3
// (vision_peer.py) to an nginx TLS 1.3 origin: an inner HTTPS GET whose
// records run raw under the outer TLS in both directions after the switch.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64.h"
#include "proxy/vision.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/proxy/transport_peers.h"
#include "tests/support/read_to_end.h"
#include "tests/support/reality_server.h"
#include "tests/support/required_peer.h"
#include "tests/support/scripted_conn.h"
#include "tests/support/wait.h"
#include "transport/tls_config.h"

namespace quarn {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using proxy_test::build_proxy;
using proxy_test::run;
using test_support::ScriptedConn;

const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

const vless::Uuid kUser{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

#define CO_REQUIRE(cond)                                                   \
  do {                                                                     \
    if (!(cond)) throw std::runtime_error("requirement failed: " #cond); \
  } while (0)

std::size_t be16(const Bytes& b, std::size_t at) { return (std::size_t{b[at]} << 8) | b[at + 1]; }

// A ClientHello-shaped record of `size` bytes in all.
Bytes client_hello(std::size_t size) {
  Bytes r(size, 0x42);
  r[0] = 0x16;
  r[1] = 0x03;
  r[2] = 0x01;
  r[3] = static_cast<std::uint8_t>((size - 5) >> 8);
  r[4] = static_cast<std::uint8_t>(size - 5);
  r[5] = 0x01;
  return r;
}

TEST(VisionFrames, PaddingLengths) {
  struct Case {
    std::size_t content;
    bool long_padding;
    std::size_t min_total, max_total;  // content + padding
  };
  const Case cases[] = {
      {517, true, 900, 1399}, {0, true, 900, 1399}, {899, true, 900, 1399},
      {100, false, 100, 355}, {1800, true, 1800, 2055}, {8171, true, 8171, 8171}, {8100, false, 8100, 8171},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 50; ++round) {
      const Bytes content(c.content, 0x33);
      const Bytes f = vision::frame(round % 2 ? &kUser : nullptr, vision::kContinue, content, c.long_padding);
      const std::size_t at = round % 2 ? 16 : 0;
      ASSERT_EQ(be16(f, at + 1), c.content);
      const std::size_t p = be16(f, at + 3);
      EXPECT_GE(c.content + p, c.min_total) << c.content;
      EXPECT_LE(c.content + p, c.max_total) << c.content;
      EXPECT_EQ(f.size(), at + 5 + c.content + p);
    }
  }
}

TEST(VisionFilters, ClientHelloAndTheEighthWrite) {
  vision::ClientHelloFilter hello;
  const Bytes ch = client_hello(517);
  auto v = hello.observe(ConstByteSpan(ch).first(300));
  EXPECT_FALSE(v.client_hello);
  v = hello.observe(ConstByteSpan(ch).subspan(300));
  EXPECT_TRUE(v.client_hello);

  vision::ClientHelloFilter plain;
  const Bytes text(100, 'a');
  for (int i = 1; i <= 8; ++i) {
    v = plain.observe(text);
    EXPECT_FALSE(v.client_hello);
    EXPECT_EQ(v.finished, i == 8) << i;
  }
}

// A ServerHello record with `suite` and, when `versions`, the
// supported_versions extension selecting TLS 1.3.
Bytes server_hello(std::uint16_t suite, bool versions) {
  Bytes body = {0x02, 0x00, 0x00, 0x00, 0x03, 0x03};
  body.resize(body.size() + 32, 0x11);  // random
  body.push_back(32);                   // session id length
  body.resize(body.size() + 32, 0x22);
  body.push_back(static_cast<std::uint8_t>(suite >> 8));
  body.push_back(static_cast<std::uint8_t>(suite));
  body.push_back(0x00);
  if (versions) body.insert(body.end(), {0x00, 0x06, 0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});
  Bytes r = {0x16, 0x03, 0x03, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

TEST(VisionFilters, ServerHelloSelectingTls13) {
  struct Case {
    std::uint16_t suite;
    bool versions;
    bool tls13;
  };
  const Case cases[] = {{0x1302, true, true}, {0x1301, true, true}, {0x1305, true, false}, {0x1302, false, false},
                        {0xC02F, true, false}};
  for (const auto& c : cases) {
    vision::ServerHelloFilter f;
    Bytes rec = server_hello(c.suite, c.versions);
    // Some bytes in front, and the record in two pieces.
    Bytes chunk = {0x99, 0x98};
    chunk.insert(chunk.end(), rec.begin(), rec.begin() + 20);
    EXPECT_FALSE(f.feed(chunk));
    EXPECT_EQ(f.feed(ConstByteSpan(rec).subspan(20)), c.tls13) << std::hex << c.suite;
  }
}

// ---- The layer over scripted streams -----------------------------------------------

const Bytes kHeader = vless::request_header(kUser, true, vless::kCmdTcp, Bytes{0x01, 0xBB, 0x02, 0x01, 'a'});

struct Scripted {
  std::shared_ptr<std::vector<Bytes>> writes;
  std::unique_ptr<VisionConn> conn;
};

Task<Scripted> scripted(std::vector<Bytes> server = {}, bool response_header = true) {
  if (response_header) server.insert(server.begin(), Bytes{0x00, 0x00});
  auto inner = std::make_unique<ScriptedConn>(std::move(server));
  auto writes = inner->writes;
  auto vl = co_await VlessConn::open(std::move(inner), kHeader, true);
  auto ex = co_await asio::this_coro::executor;
  co_return Scripted{writes, std::make_unique<VisionConn>(std::move(*vl), kUser, false, ex)};
}

// The frames in `wire` after the VLESS header: (command, content length,
// padding length) each.
std::vector<std::array<std::size_t, 3>> frames_of(const Bytes& wire) {
  std::vector<std::array<std::size_t, 3>> out;
  std::size_t at = kHeader.size() + 16;
  while (at + 5 <= wire.size()) {
    const std::size_t c = be16(wire, at + 1), p = be16(wire, at + 3);
    out.push_back({wire[at], c, p});
    at += 5 + c + p;
  }
  return out;
}

TEST(VisionConn, PlainProtocolIsPaddedForEightWrites) {
  run([]() -> Task<void> {
    auto s = co_await scripted();
    const Bytes data(100, 'p');
    for (int i = 0; i < 9; ++i) EXPECT_EQ(*co_await s.conn->poll_write(data), 100u);
    const Bytes wire = ScriptedConn::joined(*s.writes);
    EXPECT_TRUE(std::equal(kHeader.begin(), kHeader.end(), wire.begin()));
    EXPECT_TRUE(std::equal(kUser.begin(), kUser.end(), wire.begin() + kHeader.size()));
    auto frames = frames_of(Bytes(wire.begin(), wire.end() - 100));  // the ninth write is plain
    EXPECT_EQ(frames.size(), 8u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i][0], i == 7 ? 1u : 0u) << i;
      EXPECT_EQ(frames[i][1], 100u);
      EXPECT_LE(frames[i][2], 255u);
    }
    EXPECT_FALSE(s.conn->padding_active());
    EXPECT_EQ(s.writes->back(), data);
    // A write of 20000 bytes while padding takes 8171.
    auto t = co_await scripted();
    const Bytes big(20000, 'b');
    EXPECT_EQ(*co_await t.conn->poll_write(big), 8171u);
  }());
}

TEST(VisionConn, ClientHelloGetsLongPadding) {
  run([]() -> Task<void> {
    auto s = co_await scripted();
    const Bytes ch = client_hello(517);
    EXPECT_EQ(*co_await s.conn->poll_write(ch), 517u);
    const auto frames = frames_of(ScriptedConn::joined(*s.writes));
    CO_REQUIRE(frames.size() == 1u);
    EXPECT_EQ(frames[0][0], 0u);
    EXPECT_GE(frames[0][1] + frames[0][2], 900u);
    EXPECT_LE(frames[0][1] + frames[0][2], 1399u);
    // A ChangeCipherSpec then an application-data record: the scan stops at
    // the first, so padding goes on; the next application data ends it.
    const Bytes ccs_app = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x17, 0x03, 0x03, 0x00, 0x02, 0xAA, 0xBB};
    EXPECT_EQ(*co_await s.conn->poll_write(ccs_app), ccs_app.size());
    EXPECT_TRUE(s.conn->padding_active());
    // Two application-data records and the start of a third: the frame
    // carries the two only.
    const Bytes apps = {0x17, 0x03, 0x03, 0x00, 0x01, 0x01, 0x17, 0x03, 0x03, 0x00, 0x01, 0x02, 0x17, 0x03};
    EXPECT_EQ(*co_await s.conn->poll_write(apps), 12u);
    EXPECT_FALSE(s.conn->padding_active());
    const auto all = frames_of(ScriptedConn::joined(*s.writes));
    CO_REQUIRE(all.size() == 3u);
    EXPECT_EQ(all[2][0], 1u);  // no TLS 1.3 seen from the server: end, not direct
    EXPECT_EQ(all[2][1], 12u);
  }());
}

TEST(VisionConn, ShutdownWithoutWritesSendsTheHeader) {
  run([]() -> Task<void> {
    auto s = co_await scripted();
    EXPECT_TRUE(co_await s.conn->poll_shutdown());
    const auto frames = frames_of(ScriptedConn::joined(*s.writes));
    CO_REQUIRE(frames.size() == 1u);
    EXPECT_EQ(frames[0][0], 1u);
    EXPECT_EQ(frames[0][1], 0u);
    EXPECT_GE(frames[0][2], 900u);
  }());
}

TEST(VisionConn, SilentApplicationGetsTheTimeoutFrame) {
  run([]() -> Task<void> {
    auto s = co_await scripted();
    const auto started = std::chrono::steady_clock::now();
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (s.writes->empty() && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
      tick.expires_after(std::chrono::milliseconds(20));
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(490));
    const Bytes wire = ScriptedConn::joined(*s.writes);
    const auto frames = frames_of(wire);
    CO_REQUIRE(frames.size() == 1u);
    EXPECT_EQ(frames[0][0], 0u);
    EXPECT_EQ(frames[0][1], 0u);
    EXPECT_GE(frames[0][2], 900u);
    EXPECT_LE(frames[0][2], 1399u);
    EXPECT_EQ(wire.size(), kHeader.size() + 16 + 5 + frames[0][2]);
  }());
}

using test_support::read_to_end;

Bytes server_frame(bool user, std::uint8_t command, std::string_view content, std::size_t padding) {
  Bytes f;
  if (user) f.insert(f.end(), kUser.begin(), kUser.end());
  f.push_back(command);
  f.push_back(static_cast<std::uint8_t>(content.size() >> 8));
  f.push_back(static_cast<std::uint8_t>(content.size()));
  f.push_back(static_cast<std::uint8_t>(padding >> 8));
  f.push_back(static_cast<std::uint8_t>(padding));
  f.insert(f.end(), content.begin(), content.end());
  f.resize(f.size() + padding, 0xEE);
  return f;
}

Bytes cut(Bytes b, std::size_t keep) {
  b.resize(keep);
  return b;
}

TEST(VisionConn, ServerFrames) {
  const Bytes rest = {'r', 'e', 's', 't'};
  const std::pair<std::vector<Bytes>, std::string> cases[] = {
      {{server_frame(true, 0, "abc", 7), server_frame(false, 1, "de", 300), rest}, "abcderest<end>"},
      {{server_frame(true, 9, "x", 0), rest}, "xrest<end>"},
      {{Bytes(30, 'z')}, std::string(30, 'z') + "<end>"},
      {{server_frame(true, 2, "q", 1)}, "q<vision: DIRECT requested but transport cannot switch to raw passthrough>"},
      {{Bytes(kUser.begin(), kUser.end())}, "<vision: EOF while reading padding header>"},
      {{cut(server_frame(true, 0, "abcdef", 0), 24)}, "abc<vision: EOF while reading padded content>"},
      {{cut(server_frame(true, 0, "ab", 10), 25)}, "ab<vision: EOF while reading padding>"},
  };
  for (const auto& [wire, expected] : cases) {
    const std::string got = run([&, &wire = wire]() -> Task<std::string> {
      auto s = co_await scripted(wire);
      co_return co_await read_to_end(*s.conn);
    }());
    EXPECT_EQ(got, expected);
  }
}

// ---- End to end ----------------------------------------------------------------------

// nginx serving /blob over TLS 1.3 only.
class Tls13Origin {
 public:
  Tls13Origin() : port_(test_support::free_port()) {
    const auto& pki = transport::testing::TestPki::get();
    const std::string cert = dir_.write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    const std::string key = dir_.write("key.pem", pki.leaf.key_pem);
    blob_.resize(200 * 1024);
    for (std::size_t i = 0; i < blob_.size(); ++i) blob_[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::filesystem::create_directories(dir_.path() / "www");
    dir_.write("www/blob", std::string(blob_.begin(), blob_.end()));
    const std::string p = dir_.path().string();
    process_ = test_support::start_nginx(
        p, "  default_type application/octet-stream;\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
               " ssl;\n    ssl_protocols TLSv1.3;\n    ssl_certificate " + cert + ";\n    ssl_certificate_key " + key +
               ";\n    root " + p + "/www;\n  }\n");
    test_support::wait_for_tcp(*process_, port_, "nginx");
  }
  std::uint16_t port() const { return port_; }
  const Bytes& blob() const { return blob_; }

 private:
  transport::testing::TempDir dir_;
  std::uint16_t port_;
  Bytes blob_;
  std::unique_ptr<test_support::PeerProcess> process_;
};

class VisionPeer {
 public:
  VisionPeer() : port_(test_support::free_port()) {
    const auto& pki = transport::testing::TestPki::get();
    const std::string cert = dir_.write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    const std::string key = dir_.write("key.pem", pki.leaf.key_pem);
    log_ = (dir_.path() / "vision.log").string();
    process_ = std::make_unique<test_support::PeerProcess>(
        "/usr/bin/python3", std::vector<std::string>{"/usr/bin/python3", QUARN_VISION_PEER_SCRIPT, std::to_string(port_),
                                                     cert, key, proxy_test::kVlessUuid, log_});
    test_support::wait_for_tcp(*process_, port_, "vision_peer.py");
  }
  std::uint16_t port() const { return port_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  transport::testing::TempDir dir_;
  std::uint16_t port_;
  std::string log_;
  std::unique_ptr<test_support::PeerProcess> process_;
};

std::string vision_entry(std::uint16_t port, const char* flow) {
  return std::string("name: v\ntype: vless\nserver: 127.0.0.1\nservername: localhost\ntls: true\nudp: true\nuuid: ") +
         proxy_test::kVlessUuid + "\nport: " + std::to_string(port) + "\nflow: " + flow + "\n";
}

// An HTTPS GET of /blob over `conn` (the inner TLS ends at the origin).
Task<Bytes> https_get(ConnPtr conn) {
  transport::TlsConfig cfg;
  cfg.sni = "localhost";
  cfg.alpn = {"http/1.1"};
  auto layer = transport::TlsLayer::create(std::move(cfg));
  if (!layer) throw std::runtime_error(layer.error().to_string());
  auto tls = co_await layer->connect(std::move(conn));
  if (!tls) throw std::runtime_error("inner TLS: " + tls.error().to_string());
  Bytes body = co_await proxy_test::http_get(**tls, "/blob");
  // The close_notify alert travels raw too.
  co_await (*tls)->poll_shutdown();
  co_return body;
}

TEST(VisionLive, InnerTlsRunsRawAfterTheSwitch) {
  QUARN_REQUIRE_PROGRAM(proxy_test::NginxPeer::kPath);
  Tls13Origin origin;
  VisionPeer peer;
  ProxyPtr proxy = build_proxy(vision_entry(peer.port(), "xtls-rprx-vision"));
  const Bytes body = run([&]() -> Task<Bytes> {
    auto conn = co_await proxy->dial_tcp(proxy_test::origin(origin.port()), DialContext{});
    if (!conn) throw std::runtime_error(conn.error().to_string());
    co_return co_await https_get(std::move(*conn));
  }());
  EXPECT_TRUE(body == origin.blob()) << body.size();
  std::string log;
  test_support::wait_until([&] {
    log = peer.log();
    return log.find("raw\tc2s") != std::string::npos && log.find("raw\ts2c") != std::string::npos;
  });
  EXPECT_NE(log.find("direct\tc2s"), std::string::npos) << log;
  EXPECT_NE(log.find("direct\ts2c"), std::string::npos) << log;
  // What went raw after the switch is whole inner TLS records, unchanged.
  for (const char* dir : {"raw\tc2s\t", "raw\ts2c\t"}) {
    const auto at = log.find(dir);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with("\tok")) << line;
  }
}

// Vision over REALITY, both engines: the REALITY test server serves Vision
// itself and switches either direction to the raw socket.
TEST(VisionLive, OverRealityBothEngines) {
  QUARN_REQUIRE_PROGRAM(proxy_test::NginxPeer::kPath);
  Tls13Origin origin;
  auto [priv, pub] = test_support::RealityTestServer::key_pair();
  // proxy_test::kVlessUuid
  const std::array<std::uint8_t, 16> user{0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                          0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};
  for (const char* engine : {"boring", "native"}) {
    SCOPED_TRACE(engine);
    test_support::RealityTestServer reality(
        {.private_key = priv, .short_ids = {{0x12, 0x34}}, .decoy_port = origin.port(), .vision_user = user});
    ProxyPtr proxy = build_proxy(vision_entry(reality.port(), "xtls-rprx-vision") +
                                 "client-fingerprint: chrome\nreality-opts: {public-key: " +
                                 base64_url_encode_nopad(pub) + ", short-id: '1234', engine: " + engine + "}\n");
    const Bytes body = run([&]() -> Task<Bytes> {
      auto conn = co_await proxy->dial_tcp(proxy_test::origin(origin.port()), DialContext{});
      if (!conn) throw std::runtime_error(conn.error().to_string());
      co_return co_await https_get(std::move(*conn));
    }());
    EXPECT_TRUE(body == origin.blob()) << body.size();
    EXPECT_EQ(reality.authenticated(), 1u);
    std::vector<std::string> log;
    test_support::wait_until([&] {
      log = reality.vision_log();
      return log.size() >= 2 && log.back().starts_with("raw c2s");
    });
    const auto has = [&](std::string_view prefix) {
      return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_TRUE(has("direct c2s"));
    EXPECT_TRUE(has("direct s2c"));
    // What went raw after the switch is whole inner TLS records, unchanged.
    for (const char* dir : {"raw c2s ", "raw s2c "}) {
      const auto it = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(dir); });
      ASSERT_NE(it, log.end()) << dir;
      EXPECT_TRUE(it->ends_with(" ok")) << *it;
    }
  }
}

TEST(VisionLive, ServerSpeaksFirstGetsTheTimeoutFrame) {
  VisionPeer peer;
  // A destination that says nothing first: the peer itself.
  ProxyPtr proxy = build_proxy(vision_entry(peer.port(), "xtls-rprx-vision"));
  run([&]() -> Task<void> {
    auto conn = co_await proxy->dial_tcp(proxy_test::origin(peer.port()), DialContext{});
    if (!conn) throw std::runtime_error(conn.error().to_string());
    std::string log;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      log = peer.log();
      if (log.find("frame\tc2s") != std::string::npos) break;
      tick.expires_after(std::chrono::milliseconds(20));
      co_await tick.async_wait(asio::use_awaitable);
    }
    const auto at = log.find("frame\tc2s\t");
    EXPECT_NE(at, std::string::npos) << log;
    if (at == std::string::npos) co_return;
    std::istringstream fields(log.substr(at + 10));
    std::size_t command = 9, content = 9, padding = 0;
    fields >> command >> content >> padding;
    EXPECT_EQ(command, 0u);
    EXPECT_EQ(content, 0u);
    EXPECT_GE(padding, 900u);
    EXPECT_LE(padding, 1399u);
  }());
}

TEST(VisionLive, Udp443NeedsTheOptIn) {
  // Nothing listens on port 1: a flow that lets UDP/443 through fails at
  // the connect, the other before it.
  const std::pair<const char*, std::string> cases[] = {
      {"xtls-rprx-vision",
       "Not supported: vless: xtls-rprx-vision rejects UDP/443; use flow: xtls-rprx-vision-udp443 to opt in"},
      {"xtls-rprx-vision-udp443", "IO error"},
  };
  for (const auto& [flow, prefix] : cases) {
    ProxyPtr proxy = build_proxy(vision_entry(1, flow));
    Metadata md = proxy_test::origin(443);
    md.network = Network::Udp;
    const std::string got = run([&]() -> Task<std::string> {
      auto pc = co_await proxy->dial_udp(md, DialContext{});
      co_return pc ? std::string("opened") : pc.error().to_string();
    }());
    EXPECT_TRUE(got.starts_with(prefix)) << flow << ": " << got;
  }
}

}  // namespace
}  // namespace quarn
