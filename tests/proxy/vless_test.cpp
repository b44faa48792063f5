// The VLESS outbound: request headers byte by byte, the response header and
// the standard UDP framing over in-memory streams, and end to end through
// v2ray's VLESS inbound (plain TCP, TLS, WebSocket behind nginx, HTTP/2,
// HTTP upgrade and gRPC through Python backends behind nginx, XHTTP through
// the XHTTP peer's relay, on its own TLS and behind nginx), its freedom
// outbound reaching an nginx origin and a socat UDP echo.

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/tuning.h"
#include "config/proxy_parser.h"
#include "common/base64.h"
#include "common/channel.h"
#include "common/strand.h"
#include "common/wrapped_proxy.h"
#include "proxy/mux_cool.h"
#include "proxy/vless.h"
#include "tests/support/run_task.h"
#include "proxy/xudp.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/proxy/transport_peers.h"
#include "tests/support/reality_server.h"
#include "tests/support/required_peer.h"
#include "tests/support/scripted_conn.h"
#include "tests/transport/xhttp_peers.h"
#include "transport/tls_roots.h"

namespace quarn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using proxy_test::echo_datagrams;
using proxy_test::FrontPeer;
using proxy_test::fetch_blob;
using proxy_test::NginxPeer;
using proxy_test::run;
using proxy_test::ScriptPeer;
using proxy_test::SocatUdpEcho;
using proxy_test::V2rayPeer;
using test_support::ScriptedConn;
using transport::testing::TestPki;

const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const vless::Uuid kUser{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const Bytes kUserBytes(kUser.begin(), kUser.end());

Metadata to_host(std::string host, std::uint16_t port) {
  Metadata md;
  md.host = host;
  md.destination_port = port;
  return md;
}
Metadata to_ip(const char* ip, std::uint16_t port) {
  Metadata md;
  md.destination_ip = *IpAddr::parse(ip);
  md.destination_port = port;
  return md;
}

// ---- Headers ------------------------------------------------------------------------

TEST(VlessHeader, Layouts) {
  struct Case {
    const char* name;
    Metadata md;
    bool vision;
    std::uint8_t command;
    Bytes expected;
  };
  const Bytes vision_addons = cat({{0x12, 0x0A, 0x10}, text("xtls-rprx-vision")});
  const Case cases[] = {
      {"ipv4", to_ip("192.0.2.1", 80), false, vless::kCmdTcp,
       cat({{0x00}, kUserBytes, {0x00, 0x01, 0x00, 0x50, 0x01, 192, 0, 2, 1}})},
      {"domain", to_host("a.io", 443), false, vless::kCmdTcp,
       cat({{0x00}, kUserBytes, {0x00, 0x01, 0x01, 0xBB, 0x02, 0x04}, text("a.io")})},
      {"domain with vision", to_host("a.io", 443), true, vless::kCmdTcp,
       cat({{0x00}, kUserBytes, vision_addons, {0x01, 0x01, 0xBB, 0x02, 0x04}, text("a.io")})},
      {"mux", to_host("a.io", 443), false, vless::kCmdMux, cat({{0x00}, kUserBytes, {0x00, 0x03}})},
      {"mux with vision", to_host("a.io", 443), true, vless::kCmdMux,
       cat({{0x00}, kUserBytes, vision_addons, {0x03}})},
      {"ipv6 udp", to_ip("2001:db8::1", 53), false, vless::kCmdUdp,
       cat({{0x00}, kUserBytes, {0x00, 0x02, 0x00, 0x35, 0x03}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}})},
  };
  const std::size_t sizes[] = {26, 27, 45, 19, 37, 38};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto dest = vless::encode_destination(c.md);
    ASSERT_TRUE(dest);
    const Bytes h = vless::request_header(kUser, c.vision, c.command, *dest);
    EXPECT_EQ(h, c.expected);
    EXPECT_EQ(h.size(), sizes[i]);
  }
}

TEST(VlessHeader, DestinationsThatCannotBeSent) {
  EXPECT_EQ(vless::encode_destination(to_host(std::string(256, 'a'), 80)).error().to_string(),
            "Proxy error: vless: destination domain longer than 255 bytes");
  EXPECT_TRUE(vless::encode_destination(to_host(std::string(255, 'a'), 80)));
  Metadata none;
  none.destination_port = 80;
  EXPECT_EQ(vless::encode_destination(none).error().to_string(), "Proxy error: vless: no destination");
}

// ---- VlessConn over scripted streams -------------------------------------------------

TEST(VlessConn, ImmediateHeaderIsWrittenAndFlushed) {
  auto inner = std::make_unique<ScriptedConn>();
  auto writes = inner->writes;
  auto flushes = inner->flushes;
  const Bytes header = vless::request_header(kUser, false, vless::kCmdMux, {});
  auto conn = run(VlessConn::open(std::move(inner), header, false));
  ASSERT_TRUE(conn);
  EXPECT_EQ(ScriptedConn::joined(*writes), header);
  EXPECT_EQ(*flushes, 1);
}

TEST(VlessConn, DeferredHeaderTravelsWithTheFirstWrite) {
  auto inner = std::make_unique<ScriptedConn>();
  auto writes = inner->writes;
  auto flushes = inner->flushes;
  const Bytes header = cat({{0x00}, kUserBytes, {0x00, 0x01, 0x01, 0xBB, 0x02, 0x04}, text("a.io")});
  auto conn = run(VlessConn::open(std::move(inner), header, true));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(writes->empty());
  EXPECT_EQ(*flushes, 0);
  const Bytes payload(100, 0x5A);
  EXPECT_EQ(*run((*conn)->poll_write(ConstByteSpan())), 0u);
  EXPECT_TRUE(writes->empty());
  EXPECT_EQ(*run((*conn)->poll_write(payload)), 100u);
  ASSERT_EQ(writes->size(), 1u);
  EXPECT_EQ(writes->front(), cat({header, payload}));
  EXPECT_EQ(*run((*conn)->poll_write(payload)), 100u);
  EXPECT_EQ(writes->back(), payload);
}

TEST(VlessConn, ShutdownBeforeAnyWriteSendsNoHeader) {
  auto inner = std::make_unique<ScriptedConn>();
  auto writes = inner->writes;
  auto conn = run(VlessConn::open(std::move(inner), Bytes(27, 1), true));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(run((*conn)->poll_shutdown()));
  EXPECT_TRUE(writes->empty());
}

// What reads with a 64-byte buffer return until the end: the bytes, or the
// error text.
std::string read_all(std::vector<Bytes> pieces) {
  auto conn = std::make_unique<VlessConn>(std::make_unique<ScriptedConn>(std::move(pieces)), Bytes{});
  return run([&]() -> Task<std::string> {
    std::string out;
    Bytes buf(64);
    for (;;) {
      auto n = co_await conn->poll_read(buf);
      if (!n) co_return out + "<" + n.error().to_string() + ">";
      if (*n == 0) co_return out;
      out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }());
}

TEST(VlessConn, ResponseHeaders) {
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    std::string expected;
  };
  const Case cases[] = {
      {"no addons", {cat({{0x00, 0x00}, text("payload")})}, "payload"},
      {"addons split", {{0x00}, {0x03, 'x'}, {'y'}, cat({{'z'}, text("data")})}, "data"},
      {"only the header", {{0x00, 0x00}}, ""},
      {"wrong version", {{0x01, 0x00}}, "<vless: version mismatch: expected 0x00, got 0x01>"},
      {"one byte", {{0x00}}, "<vless: server closed before response header>"},
      {"nothing", {}, "<vless: server closed before response header>"},
      {"addons cut", {{0x00, 0x05, 'a'}}, "<vless: EOF during addon discard>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.pieces), c.expected);
  }
}

// ---- End to end through v2ray -------------------------------------------------------

using proxy_test::build_proxy;
using proxy_test::origin;

std::string common_keys() {
  return std::string("type: vless\nserver: 127.0.0.1\nuuid: ") + proxy_test::kVlessUuid + "\nservername: localhost\n";
}

TEST(VlessLive, ReachTheOriginThroughEveryNetwork) {
  QUARN_REQUIRE_PROGRAM(V2rayPeer::kPath);
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  RuntimeTuning tuning = runtime_tuning();
  tuning.dial_timeout = std::chrono::seconds(8);
  configure_runtime_tuning(tuning);
  NginxPeer site(256 * 1024);
  V2rayPeer v2ray(V2rayPeer::Protocol::Vless);
  ScriptPeer upgrade(QUARN_WS_PEER_SCRIPT, {"upgrade", std::to_string(v2ray.plain())});
  ScriptPeer gun(QUARN_GUN_PEER_SCRIPT, {"tunnel", std::to_string(v2ray.plain())});
  FrontPeer front(v2ray.ws(), upgrade.port(), gun.port());
  auto port = [](std::uint16_t p) { return "port: " + std::to_string(p) + "\n"; };
  const std::pair<const char*, std::string> cases[] = {
      {"tcp", "name: tcp\n" + common_keys() + port(v2ray.plain())},
      {"tls", "name: tls\n" + common_keys() + port(v2ray.tls()) + "tls: true\n"},
      {"ws", "name: ws\n" + common_keys() + port(front.port()) + "tls: true\nnetwork: ws\nws-opts: {path: /ws}\n"},
      {"httpupgrade", "name: up\n" + common_keys() + port(front.port()) +
                          "tls: true\nnetwork: httpupgrade\nhttp-upgrade-opts: {path: /up}\n"},
      {"grpc", "name: grpc\n" + common_keys() + port(front.port()) + "tls: true\nnetwork: grpc\n"},
      {"h2", "name: h2\n" + common_keys() + port(v2ray.h2()) +
                 "tls: true\nnetwork: h2\nh2-opts: {path: /h2, host: [localhost]}\n"},
      {"http", "name: http\n" + common_keys() + port(v2ray.http()) +
                   "tls: true\nnetwork: http\nhttp-opts: {path: [/a, /b]}\n"},
  };
  for (const auto& [name, yaml] : cases) {
    SCOPED_TRACE(name);
    ProxyPtr proxy = build_proxy(yaml);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(run(fetch_blob(*proxy, origin(site.port()), site.blob())), "ok");
    }
  }
}

TEST(VlessLive, UdpStandardAndXudp) {
  QUARN_REQUIRE_PROGRAM(V2rayPeer::kPath);
  QUARN_REQUIRE_PROGRAM(SocatUdpEcho::kPath);
  V2rayPeer v2ray(V2rayPeer::Protocol::Vless);
  SocatUdpEcho echo;
  const std::string base = common_keys() + "udp: true\nport: " + std::to_string(v2ray.tls()) + "\ntls: true\n";
  const std::pair<const char*, std::string> cases[] = {
      {"standard", "name: std\n" + base + "packet-encoding: standard\n"},
      {"xudp", "name: xudp\n" + base},
  };
  for (const auto& [name, yaml] : cases) {
    SCOPED_TRACE(name);
    ProxyPtr proxy = build_proxy(yaml);
    // v2ray reads UDP in 2048-byte buffers.
    EXPECT_EQ(run(echo_datagrams(*proxy, proxy_test::loopback4(echo.port()), {1, 100, 1400})), "ok");
  }
}

// VLESS over XHTTP in every mode: the XHTTP peer relays each session to
// v2ray's plain VLESS inbound, over TLS of its own and behind nginx.
TEST(VlessLive, ReachTheOriginOverXhttp) {
  QUARN_REQUIRE_PROGRAM(V2rayPeer::kPath);
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  NginxPeer site(256 * 1024);
  V2rayPeer v2ray(V2rayPeer::Protocol::Vless);
  transport::testing::XhttpPeer direct(true, v2ray.plain());
  transport::testing::XhttpPeer behind(false, v2ray.plain());
  transport::testing::NginxFront front(behind.port());
  for (const auto& [via, port] : {std::pair<const char*, std::uint16_t>{"direct", direct.port()},
                                  std::pair<const char*, std::uint16_t>{"nginx", front.port()}}) {
    for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
      SCOPED_TRACE(std::string(via) + " " + mode);
      ProxyPtr proxy = build_proxy("name: x\n" + common_keys() + "port: " + std::to_string(port) +
                                   "\ntls: true\nnetwork: xhttp\nxhttp-opts: {path: /xh, mode: " + mode + "}\n");
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(run(fetch_blob(*proxy, origin(site.port()), site.blob())), "ok");
      }
    }
  }
}

// VLESS over REALITY, both engines: the REALITY test server hands the
// authenticated client's plaintext to v2ray's plain VLESS inbound.
TEST(VlessLive, ReachTheOriginOverReality) {
  QUARN_REQUIRE_PROGRAM(V2rayPeer::kPath);
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  NginxPeer site(256 * 1024);
  V2rayPeer v2ray(V2rayPeer::Protocol::Vless);
  auto [priv, pub] = test_support::RealityTestServer::key_pair();
  for (const char* engine : {"boring", "native"}) {
    SCOPED_TRACE(engine);
    test_support::RealityTestServer reality({.private_key = priv,
                                             .short_ids = {{0x12, 0x34}},
                                             .decoy_port = site.port(),
                                             .backend_port = v2ray.plain()});
    ProxyPtr proxy = build_proxy("name: r\n" + common_keys() + "port: " + std::to_string(reality.port()) +
                                 "\ntls: true\nclient-fingerprint: chrome\nreality-opts: {public-key: " +
                                 base64_url_encode_nopad(pub) + ", short-id: '1234', engine: " + engine + "}\n");
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(run(fetch_blob(*proxy, origin(site.port()), site.blob())), "ok");
    }
    EXPECT_EQ(reality.authenticated(), 2u);
  }
}

// Standard UDP over a scripted stream: zero-length and oversize datagrams,
// another destination, and a packet too big for the reader's buffer, which
// is skipped so the next one still reads.
TEST(VlessUdp, StandardFraming) {
  ProxyPtr proxy = build_proxy("name: s\n" + common_keys() + "udp: true\npacket-encoding: standard\nport: 1\n");
  const Metadata md = to_ip("127.0.0.1", 9);
  const std::string got = run([&]() -> Task<std::string> {
    ScriptedConn::Bytes response = cat({{0x00, 0x00}, {0x00, 0x00}, {0x00, 0x05}, text("12345"), {0x00, 0x02}, text("ok")});
    auto inner = std::make_unique<ScriptedConn>(std::vector<Bytes>{response});
    auto writes = inner->writes;
    auto pc = co_await proxy->connect_udp_over(std::move(inner), md, DialContext{});
    if (!pc) co_return pc.error().to_string();
    std::string out;
    const SocketAddr bound = proxy_test::loopback4(9);
    auto w0 = co_await (*pc)->write_packet(ConstByteSpan(), bound);
    out += w0 ? "w0 " : "w0? ";
    Bytes big(65536);
    auto w1 = co_await (*pc)->write_packet(big, bound);
    out += w1 ? "w1 " : w1.error().to_string() + "|";
    auto w2 = co_await (*pc)->write_packet(ConstByteSpan(big).first(3), proxy_test::loopback4(10));
    out += w2 ? "w2 " : w2.error().to_string() + "|";
    auto w3 = co_await (*pc)->write_packet(ConstByteSpan(big).first(65535), bound);
    out += w3 ? "w3 " : "w3? ";
    Bytes buf(4);
    auto r0 = co_await (*pc)->read_packet(buf);
    out += r0 ? std::to_string(r0->len) + " " : "r0? ";
    auto r1 = co_await (*pc)->read_packet(buf);
    out += r1 ? "r1? " : r1.error().to_string() + "|";
    auto r2 = co_await (*pc)->read_packet(buf);
    out += r2 ? std::string(buf.begin(), buf.begin() + 2) + " from " + r2->from.to_string() : "r2?";
    const Bytes all = ScriptedConn::joined(*writes);
    const Bytes header = cat({{0x00}, Bytes(16, 0), {0x00, 0x02, 0x00, 0x09, 0x01, 127, 0, 0, 1}});
    out += all.size() == header.size() + 2 + 2 + 65535 ? " sizes-ok" : " sizes-bad";
    co_return out;
  }());
  EXPECT_EQ(got,
            "w0 Proxy error: vless: UDP packet exceeds 65535 bytes|"
            "Not supported: vless: standard UDP is bound to 127.0.0.1:9; use XUDP for per-packet destination "
            "127.0.0.1:10|w3 0 Proxy error: vless: UDP packet (5 bytes) exceeds read buffer (4 bytes)|ok from "
            "127.0.0.1:9 sizes-ok");
}

// Mux.Cool through v2ray on an event loop run by several threads: eight
// sessions at once on one connection, each fetching the origin's file from
// its own strand; the ninth is refused for capacity; when v2ray goes, every
// session's read fails with the reader's reason and the next dial prunes the
// dead connection and dials anew.
TEST(VlessLive, MuxCoolCarriesEightSessionsOnOneConnection) {
  QUARN_REQUIRE_PROGRAM(V2rayPeer::kPath);
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  NginxPeer site(64 * 1024);
  auto v2ray = std::make_unique<V2rayPeer>(V2rayPeer::Protocol::Vless);
  ProxyPtr proxy = build_proxy("name: mux\n" + common_keys() + "port: " + std::to_string(v2ray->tls()) +
                         "\ntls: true\nmux: {enabled: true}\n");
  const auto* wrapped = dynamic_cast<const WrappedProxy*>(proxy.get());
  ASSERT_NE(wrapped, nullptr);
  const MuxCoolPool* pool = wrapped->inner().as_any<VlessAdapter>()->mux();
  ASSERT_NE(pool, nullptr);
  test_support::run_threaded([&]() -> Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    std::vector<ConnPtr> sessions;
    for (int i = 0; i < 8; ++i) {
      auto c = co_await proxy->dial_tcp(origin(site.port()), DialContext{});
      if (!c) throw std::runtime_error(c.error().to_string());
      sessions.push_back(std::move(*c));
    }
    auto ninth = co_await proxy->dial_tcp(origin(site.port()), DialContext{});
    EXPECT_EQ(ninth ? std::string("opened") : ninth.error().to_string(),
              "Proxy error: vless: Mux.Cool capacity reached (1 connections x 8 streams)");
    EXPECT_EQ(pool->connections(), 1u);
    // All eight fetch at once, each from its own strand.
    auto [tx, rx] = make_channel<std::string>(8);
    for (auto& s : sessions) {
      boost::asio::co_spawn(
          fresh_strand(ex),
          [&s, &site, tx = tx]() -> Task<void> {
            auto body = co_await proxy_test::http_get(*s, "/blob");
            std::string verdict = body == site.blob() ? "ok" : "differs";
            co_await tx.send(std::move(verdict));
          },
          boost::asio::detached);
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("ok"));
    sessions.clear();

    // Sessions waiting on a connection whose server goes away.
    for (int i = 0; i < 2; ++i) {
      auto c = co_await proxy->dial_tcp(origin(site.port()), DialContext{});
      if (!c) throw std::runtime_error(c.error().to_string());
      sessions.push_back(std::move(*c));
    }
    v2ray->stop();
    for (auto& s : sessions) {
      std::array<std::uint8_t, 16> buf;
      auto r = co_await s->poll_read(buf);
      EXPECT_TRUE(!r && r.error().to_string().starts_with("Mux.Cool read metadata: "))
          << (r ? std::to_string(*r) : r.error().to_string());
    }
    EXPECT_EQ(pool->connections(), 1u);
    sessions.clear();
    auto after = co_await proxy->dial_tcp(origin(site.port()), DialContext{});
    EXPECT_FALSE(after);  // nothing listens any more
    EXPECT_EQ(pool->connections(), 0u);
  }());
}

}  // namespace
}  // namespace quarn
