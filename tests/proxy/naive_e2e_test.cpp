// The Naive outbound end to end on the native HTTP/2 client: through
// nghttpx and squid to a socat echo, and through the padding-aware Python
// server to nginx, socat and dnsmasq; the session pool's rules; the dial's
// time bound; tunnels over a SOCKS5 hop (dante); over REALITY, client
// fingerprints and Encrypted Client Hello (the REALITY test server as the
// TLS front); inside an XHTTP stream (the XHTTP test server relaying to the
// Python server).

#include <gtest/gtest.h>

#include <cstring>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/strand.h"

#include "common/tuning.h"
#include "tests/proxy/naive_peers.h"
#include "tests/support/log_capture.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_task.h"
#include "proxy/socks5.h"
#include "tests/support/reality_server.h"
#include "tests/support/eventually.h"
#include "tests/transport/xhttp_peers.h"

namespace quarn::proxy_test {
namespace {

namespace asio = boost::asio;
using test_support::run_threaded;

const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

#define REQUIRE_NAIVE_PEERS()                      \
  do {                                             \
    QUARN_REQUIRE_PROGRAM("/usr/bin/python3");     \
    QUARN_REQUIRE_PYTHON_MODULE("h2");             \
  } while (0)

// ASSERT_* for coroutines: records the failure and ends the coroutine.
#define CO_ASSERT(condition)                    \
  do {                                          \
    if (!(condition)) {                         \
      ADD_FAILURE() << "failed: " #condition;   \
      co_return;                                \
    }                                           \
  } while (0)

// nghttpx in front of squid, with the socat echo behind them.
#define REQUIRE_NGHTTPX_PEERS()                                \
  do {                                                         \
    QUARN_REQUIRE_PROGRAM("/usr/sbin/nghttpx");                \
    QUARN_REQUIRE_PROGRAM("/usr/sbin/squid");                  \
    QUARN_REQUIRE_PROGRAM("/usr/lib/squid/basic_ncsa_auth");   \
    QUARN_REQUIRE_PROGRAM("/usr/bin/openssl");                 \
    QUARN_REQUIRE_PROGRAM("/usr/bin/socat");                   \
  } while (0)

Task<IoResult<std::string>> read_to_end(ProxyConn& conn) {
  std::string out;
  std::vector<std::uint8_t> buf(16384);
  while (true) {
    auto n = co_await conn.poll_read(ByteSpan(buf));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Task<std::string> http_get(ProxyConn& conn, const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  auto w = co_await write_all(conn, bytes_of(request));
  if (!w) throw std::runtime_error("write: " + w.error().to_string());
  auto all = co_await read_to_end(conn);
  if (!all) throw std::runtime_error("read: " + all.error().to_string());
  const auto head_end = all->find("\r\n\r\n");
  if (head_end == std::string::npos || all->rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("bad response");
  co_return all->substr(head_end + 4);
}

// Polled without holding the event loop's thread in between (a coroutine
// may be resumed nested in a session's strand, which a blocking wait would
// stall).
using test_support::eventually;

Task<std::unique_ptr<ProxyConn>> must_dial(NaiveAdapter& a, const Metadata& md) {
  auto c = co_await a.dial_tcp(md, {});
  if (!c) throw std::runtime_error("dial: " + c.error().to_string());
  co_return std::move(*c);
}

// ---- nghttpx and squid ------------------------------------------------------------------------

TEST(NaiveNghttpx, EchoThroughTheHttp2ProxyAndSquid) {
  REQUIRE_NGHTTPX_PEERS();
  SocatTcpEcho echo_peer;
  NghttpxSquid proxy(echo_peer.port());
  auto adapter = make_naive(naive_options(proxy.port()));
  run_threaded([](std::shared_ptr<NaiveAdapter> a, std::uint16_t target) -> Task<void> {
    // The padded frames travel to the echo and come back as they were.
    auto conn = co_await must_dial(*a, tcp_to(target));
    const std::string data = pattern(300000, 1);
    EXPECT_EQ(co_await echo(*conn, data, 1000), data);
    EXPECT_EQ(conn->remote_destination(), "127.0.0.1:" + std::to_string(target));
    // A second tunnel shares the session.
    auto second = co_await must_dial(*a, tcp_to(target));
    EXPECT_EQ(co_await echo(*second, "hello", 5), "hello");
    EXPECT_EQ(a->sessions_started(), 1u);
  }(std::move(adapter), echo_peer.port()), test_support::kTestLoopThreads, std::chrono::seconds(60));

  // The first SETTINGS nghttpx received, in our order.
  const std::string log = proxy.log();
  const std::vector<std::string> order = {
      "SETTINGS_HEADER_TABLE_SIZE(0x01):65536", "SETTINGS_ENABLE_PUSH(0x02):0",
      "SETTINGS_INITIAL_WINDOW_SIZE(0x04):4194304", "SETTINGS_MAX_FRAME_SIZE(0x05):65535",
      "SETTINGS_MAX_HEADER_LIST_SIZE(0x06):262144"};
  const std::size_t start = log.find("recv SETTINGS frame");
  ASSERT_NE(start, std::string::npos) << log;
  const std::string frame = log.substr(start, log.find(" frame <", start + 20) - start);
  EXPECT_NE(frame.find("(niv=5)"), std::string::npos) << frame;
  std::size_t at = 0;
  for (const auto& s : order) {
    const std::size_t next = frame.find(s, at);
    ASSERT_NE(next, std::string::npos) << s << "\n" << frame;
    at = next;
  }
  EXPECT_EQ(frame.find("SETTINGS_MAX_CONCURRENT_STREAMS"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("SETTINGS_ENABLE_CONNECT_PROTOCOL"), std::string::npos) << frame;
  // The connection window was opened to 4 x the stream window (16 MiB).
  EXPECT_NE(log.find("window_size_increment=16711681"), std::string::npos);
}

TEST(NaiveNghttpx, WrongPasswordIsAProxyAuthenticationFailure) {
  REQUIRE_NGHTTPX_PEERS();
  SocatTcpEcho echo_peer;
  NghttpxSquid proxy(echo_peer.port());
  auto adapter = make_naive(naive_options(proxy.port(), "wrong"));
  run_threaded([](std::shared_ptr<NaiveAdapter> a, std::uint16_t target) -> Task<void> {
    auto c = co_await a->dial_tcp(tcp_to(target), {});
    CO_ASSERT(!c.has_value());
    EXPECT_EQ(c.error().to_string(), "proxy authentication failed");
  }(std::move(adapter), echo_peer.port()));
}

// ---- The Python server ------------------------------------------------------------------------

struct CountCase {
  const char* answer;  // the server's "x-vt-padding-count"
};

class NaivePaddingCounts : public ::testing::TestWithParam<CountCase> {};

// Whether any event of `logs`, in its message or a field, holds one of
// `secrets`.
bool logs_mention(const test_support::LogCapture& logs, std::initializer_list<std::string_view> secrets) {
  for (const auto& e : logs.starting_with("")) {
    for (std::string_view secret : secrets) {
      if (e.message.find(secret) != std::string::npos) return true;
      for (const auto& [key, value] : e.fields) {
        if (value.find(secret) != std::string::npos) return true;
      }
    }
  }
  return false;
}

// nginx's blob through the tunnel with each padding count the server can
// answer; the request carries the padding headers and a never-indexed
// credential, which no log event of any level shows.
TEST_P(NaivePaddingCounts, DownloadThroughThePaddedTunnel) {
  REQUIRE_NAIVE_PEERS();
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  test_support::LogCapture logs;
  NginxPeer nginx(3 << 20);
  NaivePythonPeer server(GetParam().answer);
  auto adapter = make_naive(naive_options(server.port()));
  const std::string blob(nginx.blob().begin(), nginx.blob().end());
  run_threaded([](std::shared_ptr<NaiveAdapter> a, std::uint16_t port, std::string blob) -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await must_dial(*a, tcp_to(port));
      EXPECT_EQ(co_await http_get(*conn, "/blob"), blob);
    }
  }(std::move(adapter), nginx.port(), blob), test_support::kTestLoopThreads, std::chrono::seconds(90));
  const std::string last = server.control("last");
  EXPECT_NE(last.find("[\":method\", \"CONNECT\", false]"), std::string::npos) << last;
  EXPECT_NE(last.find("[\"proxy-authorization\", \"Basic dXNlcjpzZWNyZXQ=\", true]"), std::string::npos) << last;
  EXPECT_NE(last.find("[\"x-vt-padding-count\", \"1\", false]"), std::string::npos) << last;
  EXPECT_NE(last.find("[\"padding\", \""), std::string::npos) << last;
  EXPECT_EQ(last.find("user-agent"), std::string::npos) << last;
  EXPECT_EQ(server.stat("connections"), 1);
  EXPECT_FALSE(logs_mention(logs, {"dXNlcjpzZWNyZXQ=", "user:secret"}));
}

INSTANTIATE_TEST_SUITE_P(Answers, NaivePaddingCounts,
                         ::testing::Values(CountCase{"-"}, CountCase{"+12"}, CountCase{"0"}, CountCase{"3"}),
                         [](const auto& info) {
                           const std::string a = info.param.answer;
                           return a == "-" ? std::string("absent") : a == "+12" ? std::string("plus12") : "n" + a;
                         });

TEST(NaivePython, PaddingOffSendsNoCountButStillThePaddingHeader) {
  REQUIRE_NAIVE_PEERS();
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  SocatTcpEcho echo_peer;
  NaivePythonPeer server("5");
  NaiveOptions o = naive_options(server.port());
  o.padding.enabled = false;
  o.headers = {{"X-Extra", "one"}};
  auto adapter = make_naive(std::move(o));
  run_threaded([](std::shared_ptr<NaiveAdapter> a, std::uint16_t port) -> Task<void> {
    auto conn = co_await must_dial(*a, tcp_to(port));
    const std::string data = pattern(200000, 3);
    EXPECT_EQ(co_await echo(*conn, data, 777), data);
  }(std::move(adapter), echo_peer.port()));
  const std::string last = server.control("last");
  EXPECT_EQ(last.find("x-vt-padding-count"), std::string::npos) << last;
  EXPECT_NE(last.find("[\"padding\", \""), std::string::npos) << last;
  EXPECT_NE(last.find("[\"x-extra\", \"one\", false]"), std::string::npos) << last;
}

// A 407 is returned after one CONNECT; the session stays for the next dial.
// The refused credential shows in no log event.
TEST(NaivePython, RefusedCredentialsCostOneConnect) {
  REQUIRE_NAIVE_PEERS();
  test_support::LogCapture logs;
  NaivePythonPeer server("-");
  auto adapter = make_naive(naive_options(server.port(), "wrong"));
  run_threaded([](std::shared_ptr<NaiveAdapter> a) -> Task<void> {
    auto c = co_await a->dial_tcp(tcp_to(80), {});
    CO_ASSERT(!c.has_value());
    EXPECT_EQ(c.error().to_string(), "proxy authentication failed");
    EXPECT_EQ(a->pooled_sessions(), 1u);
    auto again = co_await a->dial_tcp(tcp_to(80), {});
    EXPECT_FALSE(again.has_value());
    EXPECT_EQ(a->sessions_started(), 1u);
  }(std::move(adapter)));
  EXPECT_EQ(server.stat("connects"), 2);
  EXPECT_EQ(server.stat("connections"), 1);
  EXPECT_FALSE(logs_mention(logs, {"dXNlcjp3cm9uZw==", "user:wrong"}));
}

// A server that never answers the CONNECT: the dial ends at the configured
// dial timeout.
TEST(NaivePython, StalledConnectFailsInTime) {
  REQUIRE_NAIVE_PEERS();
  NaivePythonPeer server("-");
  ASSERT_EQ(server.control("silence-all"), "ok");
  RuntimeTuning saved = runtime_tuning();
  RuntimeTuning tuning = saved;
  tuning.dial_timeout = std::chrono::milliseconds(1500);
  configure_runtime_tuning(tuning);
  auto adapter = make_naive(naive_options(server.port()));
  const auto start = std::chrono::steady_clock::now();
  run_threaded([](std::shared_ptr<NaiveAdapter> a) -> Task<void> {
    auto c = co_await a->dial_tcp(tcp_to(80), {});
    CO_ASSERT(!c.has_value());
    EXPECT_EQ(c.error().to_string(), "Proxy error: naive H2 CONNECT response: timed out after 1500 ms");
    EXPECT_EQ(a->pooled_sessions(), 0u);
  }(std::move(adapter)));
  configure_runtime_tuning(saved);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
}

// A pooled session idle long enough is asked for a PING before it carries
// a tunnel; one that does not answer is replaced by a fresh session.
TEST(NaivePython, IdleSessionThatIgnoresPingIsReplaced) {
  REQUIRE_NAIVE_PEERS();
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  SocatTcpEcho echo_peer;
  NaivePythonPeer server("-");
  auto adapter = make_naive(naive_options(server.port()));
  adapter->tuning_for_tests().idle_check_after = std::chrono::milliseconds(0);
  adapter->tuning_for_tests().ping_timeout = std::chrono::milliseconds(500);
  run_threaded([](std::shared_ptr<NaiveAdapter> a, std::uint16_t port, const NaivePythonPeer* server) -> Task<void> {
    {
      auto conn = co_await must_dial(*a, tcp_to(port));
      EXPECT_EQ(co_await echo(*conn, "one", 3), "one");
    }
    // An answering idle session is kept.
    {
      auto conn = co_await must_dial(*a, tcp_to(port));
      EXPECT_EQ(co_await echo(*conn, "two", 3), "two");
    }
    EXPECT_EQ(a->sessions_started(), 1u);
    EXPECT_EQ(server->control("silence-existing"), "ok");
    auto conn = co_await must_dial(*a, tcp_to(port));
    EXPECT_EQ(co_await echo(*conn, "three", 5), "three");
    EXPECT_EQ(a->sessions_started(), 2u);
    EXPECT_EQ(a->pooled_sessions(), 1u);
  }(std::move(adapter), echo_peer.port(), &server));
  EXPECT_EQ(server.stat("connections"), 2);
}

// A session the server has closed is replaced; the dial still succeeds.
TEST(NaivePython, ServerClosedSessionIsReplaced) {
  REQUIRE_NAIVE_PEERS();
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  SocatTcpEcho echo_peer;
  NaivePythonPeer server("-");
  auto adapter = make_naive(naive_options(server.port()));
  run_threaded([](std::shared_ptr<NaiveAdapter> a, std::uint16_t port, const NaivePythonPeer* server) -> Task<void> {
    {
      auto conn = co_await must_dial(*a, tcp_to(port));
      EXPECT_EQ(co_await echo(*conn, "one", 3), "one");
    }
    EXPECT_EQ(server->control("close"), "ok");
    auto conn = co_await must_dial(*a, tcp_to(port));
    EXPECT_EQ(co_await echo(*conn, "two", 3), "two");
    EXPECT_EQ(a->sessions_started(), 2u);
    EXPECT_EQ(a->pooled_sessions(), 1u);
  }(std::move(adapter), echo_peer.port(), &server));
}

// A reset CONNECT is a failure of the stream: retried once on a fresh
// session, then returned.
TEST(NaivePython, ResetConnectIsRetriedOnceOnAFreshSession) {
  REQUIRE_NAIVE_PEERS();
  NaivePythonPeer server("-");
  ASSERT_EQ(server.control("reset"), "ok");
  auto adapter = make_naive(naive_options(server.port()));
  run_threaded([](std::shared_ptr<NaiveAdapter> a) -> Task<void> {
    auto c = co_await a->dial_tcp(tcp_to(80), {});
    CO_ASSERT(!c.has_value());
    EXPECT_EQ(c.error().to_string(), "Proxy error: naive H2 CONNECT response: stream reset: CANCEL");
    EXPECT_EQ(a->sessions_started(), 2u);
    EXPECT_EQ(a->pooled_sessions(), 0u);
  }(std::move(adapter)));
  EXPECT_EQ(server.stat("connects"), 2);
}

// Five tunnels share a session; the sixth opens a second one; with
// max-streams 2 and one connection the third concurrent tunnel is refused.
TEST(NaivePython, PoolRules) {
  REQUIRE_NAIVE_PEERS();
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  SocatTcpEcho echo_peer;
  NaivePythonPeer server("-");
  auto adapter = make_naive(naive_options(server.port()));
  NaiveOptions capped = naive_options(server.port());
  capped.min_streams = 1;
  capped.max_streams = 2;
  capped.max_connections = 1;
  auto small = make_naive(std::move(capped));
  run_threaded([](std::shared_ptr<NaiveAdapter> a, std::shared_ptr<NaiveAdapter> small,
                  std::uint16_t port) -> Task<void> {
    std::vector<std::unique_ptr<ProxyConn>> held;
    for (int i = 0; i < 5; ++i) held.push_back(co_await must_dial(*a, tcp_to(port)));
    EXPECT_EQ(a->sessions_started(), 1u);
    held.push_back(co_await must_dial(*a, tcp_to(port)));
    EXPECT_EQ(a->sessions_started(), 2u);
    for (auto& c : held) EXPECT_EQ(co_await echo(*c, "x", 1), "x");

    std::vector<std::unique_ptr<ProxyConn>> two;
    for (int i = 0; i < 2; ++i) two.push_back(co_await must_dial(*small, tcp_to(port)));
    auto third = co_await small->dial_tcp(tcp_to(port), {});
    CO_ASSERT(!third.has_value());
    EXPECT_EQ(third.error().to_string(),
              "Proxy error: naive H2 session pool reached max-streams on every connection");
    two.pop_back();
    auto again = co_await small->dial_tcp(tcp_to(port), {});
    EXPECT_TRUE(again.has_value());
    EXPECT_EQ(small->sessions_started(), 1u);
  }(std::move(adapter), std::move(small), echo_peer.port()));
}

// The reader stops: the server can send no more than the stream window.
TEST(NaivePython, AStalledReaderBoundsWhatTheServerSends) {
  REQUIRE_NAIVE_PEERS();
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  NginxPeer nginx(8 << 20);
  NaivePythonPeer server("-");
  NaiveOptions o = naive_options(server.port());
  o.h2_receive_window = 131072;
  auto adapter = make_naive(std::move(o));
  run_threaded([](std::shared_ptr<NaiveAdapter> a, std::uint16_t port, const NaivePythonPeer* server) -> Task<void> {
    auto conn = co_await must_dial(*a, tcp_to(port));
    const std::string request = "GET /blob HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    auto w = co_await write_all(*conn, bytes_of(request));
    EXPECT_TRUE(w.has_value());
    // Nothing is read: the server fills the window and then waits.
    EXPECT_TRUE(co_await eventually([&] { return server->stat("blocked") > 0; }, std::chrono::seconds(20)))
        << server->control("stats") << server->log();
    const int sent = server->stat("sent");
    EXPECT_LE(sent, 131072);
    EXPECT_GT(sent, 0);
  }(std::move(adapter), nginx.port(), &server), test_support::kTestLoopThreads, std::chrono::seconds(60));
}

// ---- REALITY ------------------------------------------------------------------------------

// The native engine's tunnels over REALITY (both REALITY engines): the
// REALITY test server authenticates the client and hands the plaintext to
// the Python server speaking HTTP/2 without TLS.
TEST(NaiveReality, TunnelsOverReality) {
  REQUIRE_NAIVE_PEERS();
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  NginxPeer site(256 * 1024);
  NaivePythonPeer server("-", "user", "secret", true);
  auto [priv, pub] = test_support::RealityTestServer::key_pair();
  for (const auto engine : {transport::RealityEngine::Native, transport::RealityEngine::Boring}) {
    test_support::RealityServerOptions options{.private_key = priv,
                                               .short_ids = {{0x12, 0x34}},
                                               .decoy_port = site.port(),
                                               .backend_port = server.port()};
    test_support::RealityTestServer reality(options);
    NaiveOptions o = naive_options(reality.port());
    o.sni = "localhost";
    o.client_fingerprint = "chrome";
    transport::RealityConfig r;
    r.public_key = pub;
    r.short_id = {0x12, 0x34};
    r.engine = engine;
    o.reality = r;
    const std::string blob(site.blob().begin(), site.blob().end());
    run_threaded([](std::shared_ptr<NaiveAdapter> a, std::uint16_t port, std::string blob) -> Task<void> {
      for (int i = 0; i < 2; ++i) {
        auto conn = co_await must_dial(*a, tcp_to(port));
        EXPECT_EQ(co_await http_get(*conn, "/blob"), blob);
      }
    }(make_naive(std::move(o)), site.port(), blob));
    EXPECT_EQ(reality.authenticated(), 1u);
    EXPECT_EQ(reality.forwarded(), 0u);
  }
}

// ---- Client fingerprints and ECH --------------------------------------------------------------

// The groups of a ClientHello's supported_groups extension.
std::vector<std::uint16_t> supported_groups(const std::vector<std::uint8_t>& hello) {
  std::size_t at = 4 + 2 + 32;
  const auto u8 = [&](std::size_t i) -> std::size_t { return i < hello.size() ? hello[i] : 0; };
  const auto u16 = [&](std::size_t i) -> std::size_t { return u8(i) << 8 | u8(i + 1); };
  at += 1 + u8(at);   // session id
  at += 2 + u16(at);  // cipher suites
  at += 1 + u8(at);   // compression methods
  const std::size_t end = std::min(hello.size(), at + 2 + u16(at));
  std::vector<std::uint16_t> out;
  for (at += 2; at + 4 <= end; at += 4 + u16(at + 2)) {
    if (u16(at) != 0x000a) continue;
    for (std::size_t g = at + 6; g + 2 <= at + 4 + u16(at + 2); g += 2) out.push_back(static_cast<std::uint16_t>(u16(g)));
  }
  return out;
}

// A TLS 1.3 front with the test PKI's localhost certificate (the test server's
// plain mode) that hands the plaintext to the Python server speaking HTTP/2
// without TLS, and records each ClientHello; with a public name it accepts
// Encrypted Client Hello too.
test_support::RealityServerOptions front_options(std::uint16_t backend, std::string ech_public_name = "") {
  const auto& pki = transport::testing::TestPki::get();
  return {.backend_port = backend,
          .plain_cert_pem = pki.leaf.cert_pem + pki.intermediate.cert_pem,
          .plain_key_pem = pki.leaf.key_pem,
          .ech_public_name = std::move(ech_public_name)};
}

// The configured client fingerprint is the ClientHello that reaches the
// server, and the tunnel works over it.
TEST(NaiveFingerprint, TheProfilesClientHelloCarriesTheTunnel) {
  REQUIRE_NAIVE_PEERS();
  SocatTcpEcho echo_peer;
  NaivePythonPeer server("-", "user", "secret", true);
  struct Case {
    const char* fingerprint;
    std::uint16_t present;  // a group only this profile offers here
    std::uint16_t absent;
  };
  for (const Case c : {Case{"chrome", 0x11ec, 0x0019}, Case{"firefox", 0x0019, 0x11ec}}) {
    SCOPED_TRACE(c.fingerprint);
    test_support::RealityTestServer front(front_options(server.port()));
    NaiveOptions o = naive_options(front.port());
    o.sni = "localhost";
    o.client_fingerprint = c.fingerprint;
    run_threaded([](std::shared_ptr<NaiveAdapter> a, std::uint16_t port) -> Task<void> {
      auto conn = co_await must_dial(*a, tcp_to(port));
      EXPECT_EQ(co_await echo(*conn, "fingerprinted", 5), "fingerprinted");
    }(make_naive(std::move(o)), echo_peer.port()));
    const auto hellos = front.client_hellos();
    ASSERT_EQ(hellos.size(), 1u);
    const auto groups = supported_groups(hellos[0]);
    EXPECT_NE(std::find(groups.begin(), groups.end(), c.present), groups.end());
    EXPECT_EQ(std::find(groups.begin(), groups.end(), c.absent), groups.end());
  }
}

// The tunnels' TLS runs with Encrypted Client Hello: the front accepts it,
// and the outer hello names only the configuration's public name.
TEST(NaiveEch, TunnelsWithEncryptedClientHello) {
  REQUIRE_NAIVE_PEERS();
  SocatTcpEcho echo_peer;
  NaivePythonPeer server("-", "user", "secret", true);
  test_support::RealityTestServer front(front_options(server.port(), "public.invalid"));
  NaiveOptions o = naive_options(front.port());
  o.sni = "localhost";
  o.client_fingerprint = "chrome";
  o.ech_config = front.ech_config_list();
  run_threaded([](std::shared_ptr<NaiveAdapter> a, std::uint16_t port) -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await must_dial(*a, tcp_to(port));
      EXPECT_EQ(co_await echo(*conn, "hidden name", 4), "hidden name");
    }
  }(make_naive(std::move(o)), echo_peer.port()));
  EXPECT_EQ(front.ech_accepted(), 1u) << "one session, ECH accepted";
  const auto hellos = front.client_hellos();
  ASSERT_EQ(hellos.size(), 1u);
  const std::string outer(hellos[0].begin(), hellos[0].end());
  EXPECT_NE(outer.find("public.invalid"), std::string::npos);
  EXPECT_EQ(outer.find("localhost"), std::string::npos);
}

// ---- XHTTP -------------------------------------------------------------------------------------

// The Naive session runs inside XHTTP: outer TLS to the XHTTP server, the
// XHTTP stream, then the Naive server's own TLS and HTTP/2 inside it; in
// every XHTTP mode.
TEST(NaiveXhttp, TunnelsInsideTheXhttpStream) {
  REQUIRE_NAIVE_PEERS();
  SocatTcpEcho echo_peer;
  NaivePythonPeer server;
  transport::testing::XhttpPeer relay(/*tls=*/true, server.port());
  struct Case {
    transport::XhttpMode mode;
    bool download_get;  // the download is a GET of its own
  };
  for (const Case c : {Case{transport::XhttpMode::StreamOne, false}, Case{transport::XhttpMode::StreamUp, true},
                       Case{transport::XhttpMode::PacketUp, true}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const std::size_t connects = static_cast<std::size_t>(server.stat("connects"));
    const auto gets = [&] {
      const auto logged = relay.requests();
      return std::count_if(logged.begin(), logged.end(), [](const auto& r) { return r.method == "GET"; });
    };
    const auto gets_before = gets();
    NaiveOptions o = naive_options(relay.port());
    o.sni = "localhost";
    transport::XhttpConfig x;
    x.host = "localhost";
    x.path = "/naive";
    x.mode = c.mode;
    o.xhttp = x;
    run_threaded([](std::shared_ptr<NaiveAdapter> a, std::uint16_t port) -> Task<void> {
      for (int i = 0; i < 2; ++i) {
        auto conn = co_await must_dial(*a, tcp_to(port));
        const std::string data(20000 + i, static_cast<char>('a' + i));
        EXPECT_EQ(co_await echo(*conn, data, 4096), data);
      }
    }(make_naive(std::move(o)), echo_peer.port()));
    EXPECT_EQ(static_cast<std::size_t>(server.stat("connects")), connects + 2);
    // Both tunnels shared one Naive session, so one XHTTP session: one
    // download GET where the mode has one.
    EXPECT_EQ(gets() - gets_before, c.download_get ? 1 : 0);
  }
}

// ---- UDP over the tunnel ----------------------------------------------------------------------

// A DNS query for `name` (type A, id 0x5151).
std::vector<std::uint8_t> dns_query(const std::string& name) {
  std::vector<std::uint8_t> q = {0x51, 0x51, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});
  return q;
}

class DnsmasqPeer {
 public:
  DnsmasqPeer() : port_(free_port()) {
    process_ = std::make_unique<PeerProcess>(
        "/usr/sbin/dnsmasq",
        std::vector<std::string>{"dnsmasq", "-k", "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
                                 "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                                 "--pid-file=", "--user=root", "--address=/naive.test/192.0.2.77"});
    wait_for_tcp(*process_, port_, "dnsmasq");
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

TEST(NaiveUdp, EchoAndDnsOverTheUdpOverTcpTunnel) {
  REQUIRE_NAIVE_PEERS();
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  QUARN_REQUIRE_PROGRAM("/usr/sbin/dnsmasq");
  SocatUdpEcho udp_echo;
  DnsmasqPeer dns;
  NaivePythonPeer server("+4");
  auto adapter = make_naive(naive_options(server.port()));
  run_threaded([](std::shared_ptr<NaiveAdapter> a, std::uint16_t echo_port, std::uint16_t dns_port) -> Task<void> {
    Metadata md;
    md.network = Network::Udp;
    md.destination_ip = IpAddr::v4(127, 0, 0, 1);
    md.destination_port = echo_port;
    auto pc = co_await a->dial_udp(md, {});
    if (!pc) throw std::runtime_error("dial_udp: " + pc.error().to_string());
    std::vector<std::uint8_t> buf(65536);
    for (std::size_t size : {1u, 100u, 1400u, 9000u, 1u}) {
      const std::string payload = pattern(size, size);
      auto w = co_await (*pc)->write_packet(bytes_of(payload), SocketAddr(IpAddr::v4(127, 0, 0, 1), echo_port));
      EXPECT_TRUE(w.has_value());
      auto r = co_await (*pc)->read_packet(ByteSpan(buf));
      if (!r) throw std::runtime_error("read_packet: " + r.error().to_string());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->len), payload);
      EXPECT_EQ(r->from, SocketAddr(IpAddr::v4(127, 0, 0, 1), echo_port));
    }
    (void)(*pc)->close();

    Metadata dmd;
    dmd.network = Network::Udp;
    dmd.host = ShortStr("127.0.0.1");
    dmd.destination_port = dns_port;
    auto dc = co_await a->dial_udp(dmd, {});
    if (!dc) throw std::runtime_error("dial_udp dns: " + dc.error().to_string());
    const auto query = dns_query("host.naive.test");
    EXPECT_TRUE((co_await (*dc)->write_packet(query, SocketAddr(IpAddr::v4(127, 0, 0, 1), dns_port))).has_value());
    auto answer = co_await (*dc)->read_packet(ByteSpan(buf));
    if (!answer) throw std::runtime_error("dns read: " + answer.error().to_string());
    CO_ASSERT(answer->len >= 16u);
    EXPECT_EQ(buf[0], 0x51);
    EXPECT_EQ(buf[7], 1);  // one answer
    const std::vector<std::uint8_t> tail(buf.begin() + static_cast<long>(answer->len) - 4,
                                         buf.begin() + static_cast<long>(answer->len));
    EXPECT_EQ(tail, (std::vector<std::uint8_t>{192, 0, 2, 77}));
  }(std::move(adapter), udp_echo.port(), dns.port()));
  const std::string last = server.control("last");
  EXPECT_NE(last.find("[\":authority\", \"sp.v2.udp-over-tcp.arpa:0\", false]"), std::string::npos) << last;
}

// ---- Over another proxy -----------------------------------------------------------------------

// Each tunnel over the SOCKS5 hop is an HTTP/2 connection of its own that
// never enters the pool; UDP goes the same way.
TEST(NaiveChain, TunnelsOverASocks5HopMakeTheirOwnConnections) {
  REQUIRE_NAIVE_PEERS();
  QUARN_REQUIRE_ROOT("dante, which runs as root");
  QUARN_REQUIRE_PROGRAM("/usr/sbin/danted");
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  SocatTcpEcho echo_peer;
  SocatUdpEcho udp_echo;
  PlainDantePeer dante;
  NaivePythonPeer server("-");
  auto adapter = make_naive(naive_options(server.port()));
  auto hop = socks5_hop(dante.port());
  run_threaded([](std::shared_ptr<NaiveAdapter> a, std::shared_ptr<Socks5Adapter> hop, std::uint16_t naive_port,
                  std::uint16_t echo_port, std::uint16_t udp_port) -> Task<void> {
    std::vector<std::unique_ptr<ProxyConn>> tunnels;
    for (std::size_t i = 0; i < 2; ++i) tunnels.push_back(co_await chained_echo(*a, *hop, naive_port, echo_port, i));
    EXPECT_EQ(a->pooled_sessions(), 0u);
    EXPECT_EQ(a->sessions_started(), 2u);
    co_await chained_udp_ping(*a, *hop, naive_port, udp_port);
    EXPECT_EQ(a->pooled_sessions(), 0u);

    // A target that cannot be formed closes the lower stream untouched.
    auto lower2 = co_await hop->dial_tcp(tcp_to(naive_port), {});
    if (!lower2) throw std::runtime_error("hop: " + lower2.error().to_string());
    Metadata none;
    auto bad = co_await a->connect_over(std::move(*lower2), none, {});
    CO_ASSERT(!bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "Proxy error: naive: metadata has no destination port");
  }(std::move(adapter), hop, server.port(), echo_peer.port(), udp_echo.port()));
  EXPECT_EQ(server.stat("connections"), 3);
}

// ---- Volume -----------------------------------------------------------------------------------

// Writes `total` bytes and reads them back concurrently; returns what came back.
Task<std::uint64_t> stream_echo(ProxyConn& conn, std::uint64_t total) {
  auto writer = [](ProxyConn& c, std::uint64_t total) -> Task<void> {
    const std::string chunk = pattern(65536, 9);
    std::uint64_t sent = 0;
    while (sent < total) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
      auto w = co_await write_all(c, bytes_of(std::string_view(chunk).substr(0, n)));
      if (!w) throw std::runtime_error("write: " + w.error().to_string());
      sent += n;
    }
  };
  auto reader = [](ProxyConn& c, std::uint64_t total) -> Task<std::uint64_t> {
    // The pattern twice over: the expected bytes of any read of up to one
    // chunk are one contiguous window of it, compared in one memcmp (a
    // byte-by-byte loop in the unoptimised test build costs more than the
    // whole proxy path).
    const std::string chunk = pattern(65536, 9);
    const std::string twice = chunk + chunk;
    std::vector<std::uint8_t> buf(65536);
    std::uint64_t got = 0;
    while (got < total) {
      auto r = co_await c.poll_read(ByteSpan(buf));
      if (!r) throw std::runtime_error("read: " + r.error().to_string());
      const std::size_t n = *r;
      if (n == 0) break;
      if (std::memcmp(buf.data(), twice.data() + got % chunk.size(), n) != 0) throw std::runtime_error("corrupt");
      got += n;
    }
    co_return got;
  };
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t got = co_await (writer(conn, total) && reader(conn, total));
  co_return got;
}

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(NaiveVolume, OneGibibyteThroughOneTunnelAndThrough64) {
  REQUIRE_NGHTTPX_PEERS();
  SocatTcpEcho echo_peer;
  NghttpxSquid proxy(echo_peer.port(), /*frame_log=*/false);
  auto adapter = make_naive(naive_options(proxy.port()));
  run_threaded([](std::shared_ptr<NaiveAdapter> a, std::uint16_t target) -> Task<void> {
    {
      auto conn = co_await must_dial(*a, tcp_to(target));
      EXPECT_EQ(co_await stream_echo(*conn, kGiB), kGiB);
    }
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<std::uint64_t>> runs;
    std::atomic<std::uint64_t> total{0};
    auto one = [](std::shared_ptr<NaiveAdapter> a, std::uint16_t target) -> Task<std::uint64_t> {
      auto conn = co_await must_dial(*a, tcp_to(target));
      co_return co_await stream_echo(*conn, kGiB / 64);
    };
    for (int i = 0; i < 64; ++i) {
      runs.push_back(asio::co_spawn(fresh_strand(ex), one(a, target), asio::use_future));
    }
    // Polls the runs without blocking this strand's thread for long.
    for (auto& r : runs) {
      while (r.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        asio::steady_timer t(ex, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      total += r.get();
    }
    EXPECT_EQ(total.load(), kGiB);
  }(std::move(adapter), echo_peer.port()), test_support::kTestLoopThreads, std::chrono::seconds(900));
}

}  // namespace
}  // namespace quarn::proxy_test
