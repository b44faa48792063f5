// REALITY end to end: the TLS layer against our REALITY test server
// (tests/support/reality_server.h, on the patched BoringSSL), which echoes
// for authenticated clients and forwards everyone else to nginx (package
// nginx) serving the throwaway PKI's certificate over TLS and HTTP/2, the
// decoy the spider browses.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include "tests/support/eventually.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/reality_server.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"
#include "tests/support/run_task.h"
#include "tests/support/wait.h"
#include "tests/transport/test_pki.h"
#include "tests/transport/tls_test_peers.h"
#include "transport/reality_spider.h"
#include "transport/tls_config.h"
#include "transport/tls_interface.h"

namespace quarn::transport {
namespace {

using test_support::RealityServerOptions;
using test_support::RealityTestServer;
using test_support::run;
using testing::TestPki;

constexpr std::array<std::uint8_t, 8> kShortId = {0x0a, 0x1b, 0x2c};

// nginx over TLS (the PKI's localhost leaf) and HTTP/2, logging each
// request's target, referer and cookie.
class DecoySite {
 public:
  DecoySite() {
    if (!test_support::have_program("/usr/sbin/nginx")) {
      throw std::runtime_error(test_support::missing_program("/usr/sbin/nginx"));
    }
    port_ = test_support::free_port();
    const TestPki& pki = TestPki::get();
    const std::string cert = dir_.write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    const std::string key = dir_.write("key.pem", pki.leaf.key_pem);
    log_ = (dir_.path() / "access.log").string();
    const std::string p = dir_.path().string();
    process_ = test_support::start_nginx(
        p, "  log_format spider '$request_uri|$http_referer|$http_cookie';\n  server {\n    listen 127.0.0.1:" +
               std::to_string(port_) + " ssl http2;\n    ssl_certificate " + cert + ";\n    ssl_certificate_key " +
               key + ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n    access_log " + log_ + " spider;\n    location / {\n      default_type text/html;\n"
               "      return 200 '<a href=\"/a\">a</a> <a href=\"https://localhost/b\">b</a> "
               "<a href=\"/c.css\">c</a>';\n    }\n  }\n");
    test_support::wait_for_tcp(*process_, port_, "nginx");
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  testing::TempDir dir_;
  std::uint16_t port_ = 0;
  std::string log_;
  std::unique_ptr<test_support::PeerProcess> process_;
};

TlsConfig reality_config(const std::array<std::uint8_t, 32>& server_public, bool hybrid,
                         RealityEngine engine = RealityEngine::Boring) {
  TlsConfig c;
  c.sni = "localhost";
  c.fingerprint = "chrome";
  c.additional_roots.push_back(TestPki::get().root.der);
  RealityConfig r;
  r.public_key = server_public;
  r.short_id = kShortId;
  r.client_version = 26 + 256 * 7 + 65536 * 28;
  r.engine = engine;
  r.support_x25519mlkem768 = hybrid;
  c.reality = r;
  return c;
}

struct Outcome {
  std::string error;
  std::string reply;
  std::string version;
  std::chrono::steady_clock::duration connect_time{};
};

// Connects, sends `line`, reads the echo; with `until`, keeps the loop (and
// the spider on it) running until `until()` holds or 15 s passed.
Task<Outcome> exchange(TlsConfig config, std::uint16_t port, std::string line,
                       std::function<bool()> until = nullptr) {
  Outcome o;
  auto layer = TlsLayer::create(config);
  if (!layer) {
    o.error = layer.error().to_string();
    co_return o;
  }
  auto lower = co_await testing::dial(port);
  if (!lower) {
    o.error = lower.error().to_string();
    co_return o;
  }
  const auto start = std::chrono::steady_clock::now();
  auto conn = co_await layer->connect(std::move(lower).value());
  o.connect_time = std::chrono::steady_clock::now() - start;
  if (!conn) {
    o.error = conn.error().to_string();
    if (until) {
      co_await test_support::eventually(until, std::chrono::seconds(15), std::chrono::milliseconds(20));
    }
    co_return o;
  }
  if (auto* tls = as_tls_stream(**conn)) o.version = tls->protocol_version();
  auto w = co_await (*conn)->poll_write(ConstByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!w) {
    o.error = w.error().to_string();
    co_return o;
  }
  co_await (*conn)->poll_flush();
  std::array<std::uint8_t, 256> buf;
  while (o.reply.size() < line.size()) {
    auto n = co_await (*conn)->poll_read(buf);
    if (!n || *n == 0) {
      o.error = n ? "eof" : n.error().to_string();
      break;
    }
    o.reply.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return o;
}

// The independent opener (python3-cryptography) reads version, time and
// short id out of every captured ClientHello.
void expect_oracle_opens(const std::array<std::uint8_t, 32>& server_private,
                         const std::vector<std::vector<std::uint8_t>>& hellos) {
  if (const auto m = test_support::missing_python_module("cryptography"); !m.empty()) {
    if (test_support::peers_required()) FAIL() << m;
    GTEST_SKIP() << m;
  }
  ASSERT_FALSE(hellos.empty());
  const auto hex = [](ConstByteSpan b) {
    std::string out;
    for (std::uint8_t c : b) out += fmt::format("{:02x}", c);
    return out;
  };
  testing::TempDir dir;
  std::string input;
  for (const auto& h : hellos) input += hex(h) + "\n";
  const std::string path = dir.write("hellos.txt", input);
  const auto r = test_support::run_command("/usr/bin/python3 " QUARN_REALITY_ORACLE " " + hex(server_private) + " < " + path);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::istringstream lines(r.out);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.size(), 32u) << line;
    EXPECT_EQ(line.substr(0, 8), "1a071c00");
    const long t = std::stol(line.substr(8, 8), nullptr, 16);
    EXPECT_LE(std::labs(now - t), 60) << line;
    EXPECT_EQ(line.substr(16), hex(kShortId));
  }
  EXPECT_EQ(count, hellos.size());
}

struct EngineCase {
  RealityEngine engine;
  bool hybrid;
};

class RealityEngines : public ::testing::TestWithParam<EngineCase> {};

TEST_P(RealityEngines, AuthenticatedClientReachesTheBackend) {
  DecoySite decoy;
  auto [priv, pub] = RealityTestServer::key_pair();
  RealityTestServer server({.private_key = priv, .short_ids = {kShortId}, .decoy_port = decoy.port()});
  const auto o =
      run(exchange(reality_config(pub, GetParam().hybrid, GetParam().engine), server.port(), "through reality\n"));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.reply, "through reality\n");
  EXPECT_EQ(o.version, "TLSv1.3");
  EXPECT_EQ(server.authenticated(), 1u);
  EXPECT_EQ(server.forwarded(), 0u);
  EXPECT_EQ(server.groups(), std::vector<std::uint16_t>{static_cast<std::uint16_t>(GetParam().hybrid ? 0x11ec : 0x1d)});
  EXPECT_TRUE(decoy.requests().empty());
  expect_oracle_opens(priv, server.client_hellos());
}

TEST_P(RealityEngines, GenuineCertificateGetsTheSpiderAndTheDialFails) {
  DecoySite decoy;
  auto [priv, pub] = RealityTestServer::key_pair();
  // The server knows another short id: this client is sent to the decoy.
  RealityTestServer server({.private_key = priv, .short_ids = {{9}}, .decoy_port = decoy.port()});
  TlsConfig config = reality_config(pub, GetParam().hybrid, GetParam().engine);
  config.reality->spider_x = "/start";
  config.reality->spider_ranges[0] = {10, 10};  // padding
  config.reality->spider_ranges[1] = {2, 2};    // workers
  config.reality->spider_ranges[2] = {2, 2};    // requests per worker
  config.reality->spider_ranges[4] = {400, 400};  // return delay, ms
  const auto o = run(exchange(config, server.port(), "x\n", [&] { return decoy.requests().size() >= 5; }),
                     std::chrono::seconds(30));
  EXPECT_EQ(o.error, "tls handshake: " + std::string(kSpiderRejected));
  EXPECT_GE(o.connect_time, std::chrono::milliseconds(400));
  EXPECT_EQ(server.forwarded(), 1u);
  const auto lines = decoy.requests();
  ASSERT_GE(lines.size(), 5u);
  // The first request has no referer; its path may come from the paths an
  // earlier test of this process collected.
  EXPECT_TRUE(lines[0].ends_with("|-|padding=0000000000")) << lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    std::string path, referer, cookie;
    std::getline(fields, path, '|');
    std::getline(fields, referer, '|');
    std::getline(fields, cookie);
    EXPECT_TRUE(path == "/start" || path == "/a" || path == "/b") << lines[i];
    EXPECT_TRUE(referer.starts_with("https://localhost/")) << lines[i];
    EXPECT_EQ(cookie, "padding=0000000000") << lines[i];
  }
}

// The leaf also carries the ML-DSA-65 signature over key and both hellos:
// accepted with the server's key, refused (as a certificate that is neither
// REALITY's nor genuine) with another one.
TEST_P(RealityEngines, MldsaSignedLeaf) {
  DecoySite decoy;
  auto [priv, pub] = RealityTestServer::key_pair();
  std::array<std::uint8_t, 32> seed{}, other_seed{};
  seed[0] = 1;
  other_seed[0] = 2;
  RealityTestServer server(
      {.private_key = priv, .short_ids = {kShortId}, .decoy_port = decoy.port(), .mldsa_seed = seed});
  TlsConfig config = reality_config(pub, GetParam().hybrid, GetParam().engine);
  config.reality->mldsa65_verify = RealityTestServer::mldsa_public_key(seed);
  const auto o = run(exchange(config, server.port(), "signed twice\n"));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.reply, "signed twice\n");
  config.reality->mldsa65_verify = RealityTestServer::mldsa_public_key(other_seed);
  const auto refused = run(exchange(config, server.port(), "x\n"));
  EXPECT_TRUE(refused.error.starts_with(GetParam().engine == RealityEngine::Boring
                                            ? "tls handshake: BoringSSL REALITY handshake: certificate verify failed"
                                            : "tls handshake: Reality authentication failed and the genuine decoy"))
      << refused.error;
  EXPECT_EQ(server.authenticated(), 2u);
  EXPECT_TRUE(decoy.requests().empty());
}

// After the handshake: a KeyUpdate that asks for the client's, 40,000 bytes
// in three records, then close_notify, which ends the stream cleanly.
Task<std::vector<std::string>> scripted_session(TlsConfig config, std::uint16_t port) {
  std::vector<std::string> out;
  auto layer = TlsLayer::create(config);
  auto lower = co_await testing::dial(port);
  if (!layer || !lower) co_return std::vector<std::string>{"set-up failed"};
  auto conn = co_await layer->connect(std::move(lower).value());
  if (!conn) co_return std::vector<std::string>{conn.error().to_string()};
  const auto send = [&](std::string_view text) -> Task<bool> {
    auto w = co_await (*conn)->poll_write(ConstByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    co_await (*conn)->poll_flush();
    co_return w.has_value();
  };
  const auto receive = [&](std::size_t want) -> Task<std::string> {
    std::string got;
    std::array<std::uint8_t, 4096> buf;
    while (got.size() < want) {
      auto n = co_await (*conn)->poll_read(buf);
      if (!n) co_return "error: " + n.error().to_string();
      if (*n == 0) co_return got + "<eof>";
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return got;
  };
  for (std::string_view line : {"keyupdate\n", "after the update\n"}) {
    co_await send(line);
    out.push_back(co_await receive(line.size()));
  }
  co_await send("big\n");
  const std::string big = co_await receive(40000);
  out.push_back(big == std::string(40000, 'b') ? "40000 b" : big.substr(0, 80));
  co_await send("close\n");
  out.push_back(co_await receive(1));
  co_return out;
}

TEST_P(RealityEngines, KeyUpdateLargeRecordsAndCloseNotify) {
  DecoySite decoy;
  auto [priv, pub] = RealityTestServer::key_pair();
  RealityTestServer server({.private_key = priv, .short_ids = {kShortId}, .decoy_port = decoy.port()});
  const auto out = run(scripted_session(reality_config(pub, GetParam().hybrid, GetParam().engine), server.port()));
  EXPECT_EQ(out, (std::vector<std::string>{"keyupdate\n", "after the update\n", "40000 b", "<eof>"}));
}

// A fatal alert from the server fails the stream; it is not a clean end.
TEST_P(RealityEngines, FatalAlertFailsTheStream) {
  DecoySite decoy;
  auto [priv, pub] = RealityTestServer::key_pair();
  RealityTestServer server({.private_key = priv, .short_ids = {kShortId}, .decoy_port = decoy.port()});
  const auto o = run(exchange(reality_config(pub, GetParam().hybrid, GetParam().engine), server.port(), "alert\n"));
  // handshake_failure (40), as each engine words it.
  EXPECT_EQ(o.error, GetParam().engine == RealityEngine::Native ? "Reality TLS: server alert 40"
                                                                 : "SSLV3_ALERT_HANDSHAKE_FAILURE (SSL alert number 40)");
}

INSTANTIATE_TEST_SUITE_P(Engines, RealityEngines,
                         ::testing::Values(EngineCase{RealityEngine::Boring, false},
                                           EngineCase{RealityEngine::Boring, true},
                                           EngineCase{RealityEngine::Native, false},
                                           EngineCase{RealityEngine::Native, true}),
                         [](const auto& info) {
                           return std::string(info.param.engine == RealityEngine::Boring ? "Boring" : "Native") +
                                  (info.param.hybrid ? "Hybrid" : "X25519");
                         });

struct FailureCase {
  const char* name;
  bool wrong_hmac;
  bool p256_only;
  std::function<void(TlsConfig&)> adjust;
  const char* error_prefix;
  std::size_t authenticated;
  // The alerts the client sent the server, when the case says.
  std::optional<std::vector<std::uint8_t>> alerts = std::nullopt;
};

template <std::size_t N>
void run_failure_cases(const FailureCase (&cases)[N], const DecoySite& decoy, const std::array<std::uint8_t, 32>& priv,
                       const std::array<std::uint8_t, 32>& pub, RealityEngine engine) {
  for (const auto& c : cases) {
    RealityServerOptions options;
    options.private_key = priv;
    options.short_ids = {kShortId};
    options.decoy_port = decoy.port();
    options.wrong_hmac = c.wrong_hmac;
    options.p256_only = c.p256_only;
    RealityTestServer server(options);
    TlsConfig config = reality_config(pub, true, engine);
    if (c.adjust) c.adjust(config);
    const auto o = run(exchange(config, server.port(), "x\n"));
    EXPECT_TRUE(o.error.starts_with(c.error_prefix)) << c.name << ": " << o.error;
    EXPECT_EQ(server.authenticated(), c.authenticated) << c.name;
    // One ClientHello per connection reached the server (none when the
    // settings failed before the handshake).
    EXPECT_EQ(server.client_hellos().size(), c.authenticated) << c.name;
    EXPECT_EQ(spider_runs_in_progress(), 0u) << c.name;
    if (c.alerts) {
      EXPECT_TRUE(test_support::wait_until([&] { return server.alerts().size() >= c.alerts->size(); })) << c.name;
      EXPECT_EQ(server.alerts(), *c.alerts) << c.name;
    }
  }
  EXPECT_TRUE(decoy.requests().empty());
}

TEST(BoringRealityFailures, FailWithoutTheSpider) {
  DecoySite decoy;
  auto [priv, pub] = RealityTestServer::key_pair();
  const std::vector<std::uint8_t> wrong_mldsa(1952, 7);
  const FailureCase cases[] = {
      // A self-issued leaf that is not REALITY's: bad_certificate.
      {"leaf without the HMAC", true, false, nullptr,
       "tls handshake: BoringSSL REALITY handshake: certificate verify failed", 1, std::vector<std::uint8_t>{42}},
      {"leaf without the HMAC, skip-cert-verify set", true, false, [](TlsConfig& c) { c.skip_cert_verify = true; },
       "tls handshake: BoringSSL REALITY handshake: certificate verify failed", 1, std::vector<std::uint8_t>{42}},
      {"HelloRetryRequest to P-256", false, true, nullptr,
       "tls handshake: BoringSSL REALITY handshake: HANDSHAKE_FAILURE_ON_CLIENT_HELLO", 1},
      {"ML-DSA-65 signature missing", false, false, [&](TlsConfig& c) { c.reality->mldsa65_verify = wrong_mldsa; },
       "tls handshake: BoringSSL REALITY handshake: certificate verify failed", 1, std::vector<std::uint8_t>{42}},
      {"ML-DSA-65 key of 1951 bytes", false, false,
       [](TlsConfig& c) { c.reality->mldsa65_verify = std::vector<std::uint8_t>(1951); },
       "invalid config: BoringSSL REALITY: ML-DSA-65 public key must be 1952 bytes, got 1951", 0},
  };
  run_failure_cases(cases, decoy, priv, pub, RealityEngine::Boring);
}

// The leaf passes the REALITY check, but the server settles on TLS 1.2: the
// handshake completes and the connection is refused by its version, with no
// spider (BoringSSL engine; the native one offers no TLS 1.2 suite, so its
// check is never reached).
TEST(BoringRealityFailures, Tls12AfterThePassFailsWithTheVersionError) {
  DecoySite decoy;
  auto [priv, pub] = RealityTestServer::key_pair();
  RealityTestServer server({.private_key = priv, .short_ids = {kShortId}, .decoy_port = decoy.port(), .tls12 = true});
  const auto o = run(exchange(reality_config(pub, false), server.port(), "x\n"));
  EXPECT_EQ(o.error, "tls handshake: BoringSSL REALITY: server negotiated TLSv1.2 instead of TLS 1.3");
  EXPECT_EQ(server.authenticated(), 1u);
  // The server's side of the handshake completed too (it notes the group
  // right after its Finished went out).
  EXPECT_TRUE(test_support::wait_until([&] { return !server.groups().empty(); }));
  EXPECT_EQ(server.groups(), std::vector<std::uint16_t>{0x1d});
  EXPECT_EQ(spider_runs_in_progress(), 0u);
  EXPECT_TRUE(decoy.requests().empty());
}

// The scripted TLS 1.3 server of tls13_peer.py (python3-cryptography),
// for one connection; its log lists the ClientHellos it read and the
// client's alerts.
class Tls13Peer {
 public:
  explicit Tls13Peer(const std::vector<std::string>& args)
      : port_(test_support::free_port()), log_((dir_.path() / "tls13_peer.log").string()) {
    std::vector<std::string> argv{"/usr/bin/python3", QUARN_TLS13_PEER, std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<test_support::PeerProcess>("/usr/bin/python3", argv, log_);
    if (!test_support::wait_until([&] { return log().find("listening") != std::string::npos; }, std::chrono::seconds(15))) {
      throw std::runtime_error("tls13_peer.py did not start: " + log());
    }
  }
  std::uint16_t port() const noexcept { return port_; }
  std::string log() const { return test_support::read_text_file(log_); }
  bool wait_for(const std::string& line) const {
    return test_support::wait_until([&] { return log().find(line + "\n") != std::string::npos; }, std::chrono::seconds(15));
  }
  // The ClientHello messages, in order.
  std::vector<std::vector<std::uint8_t>> hellos() const {
    std::vector<std::vector<std::uint8_t>> out;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("hello ")) continue;
      const std::string hex = line.substr(line.find(' ', 6) + 1);
      std::vector<std::uint8_t> bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      out.push_back(std::move(bytes));
    }
    return out;
  }

 private:
  testing::TempDir dir_;
  std::uint16_t port_;
  std::string log_;
  std::unique_ptr<test_support::PeerProcess> process_;
};

// A HelloRetryRequest that asks only for a cookie: the second ClientHello
// carries it and is sealed anew over its own bytes (both open under the
// server's key, with different seals), and the leaf signed for the auth
// key of the second one is accepted.
TEST(BoringRealityRetry, TheSecondClientHelloIsSealedAnew) {
  auto [priv, pub] = RealityTestServer::key_pair();
  const auto hex = [](ConstByteSpan b) {
    std::string out;
    for (std::uint8_t c : b) out += fmt::format("{:02x}", c);
    return out;
  };
  for (const bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid key share" : "x25519");
    Tls13Peer peer({"hrr-cookie", hex(priv)});
    const auto o = run(exchange(reality_config(pub, hybrid), peer.port(), "after a retry\n"));
    EXPECT_EQ(o.error, "") << peer.log();
    EXPECT_EQ(o.reply, "after a retry\n");
    EXPECT_TRUE(peer.wait_for("finished")) << peer.log();
    const auto hellos = peer.hellos();
    ASSERT_EQ(hellos.size(), 2u) << peer.log();
    expect_oracle_opens(priv, hellos);
    // Same random and key share, a cookie more: a seal of its own.
    EXPECT_TRUE(std::equal(hellos[0].begin() + 6, hellos[0].begin() + 38, hellos[1].begin() + 6));
    EXPECT_FALSE(std::equal(hellos[0].begin() + 39, hellos[0].begin() + 71, hellos[1].begin() + 39));
  }
}

// A server that sends an empty certificate list is refused with
// certificate_unknown (46) and never reaches the spider.
TEST(BoringRealityFailures, NoCertificateGetsAlert46) {
  auto [priv, pub] = RealityTestServer::key_pair();
  Tls13Peer peer({"empty-certificate"});
  const auto o = run(exchange(reality_config(pub, false), peer.port(), "x\n"));
  EXPECT_TRUE(o.error.starts_with("tls handshake: BoringSSL REALITY handshake: ")) << o.error;
  EXPECT_TRUE(peer.wait_for("alert 2 46")) << peer.log();
  EXPECT_EQ(spider_runs_in_progress(), 0u);
}

TEST(NativeRealityFailures, FailWithoutTheSpider) {
  DecoySite decoy;
  auto [priv, pub] = RealityTestServer::key_pair();
  const std::vector<std::uint8_t> wrong_mldsa(1952, 7);
  const FailureCase cases[] = {
      // The native engine sends no alert.
      {"leaf without the HMAC", true, false, nullptr,
       "tls handshake: Reality authentication failed and the genuine decoy certificate was invalid: ", 1,
       std::vector<std::uint8_t>{}},
      {"leaf without the HMAC, skip-cert-verify set", true, false, [](TlsConfig& c) { c.skip_cert_verify = true; },
       "tls handshake: Reality authentication failed and the genuine decoy certificate was invalid: ", 1},
      // The server cannot choose a group the client offers and fails the handshake.
      {"server without X25519", false, true, nullptr,
       "tls handshake: Reality TLS: expected handshake record, got 21", 1},
      {"ML-DSA-65 signature missing", false, false, [&](TlsConfig& c) { c.reality->mldsa65_verify = wrong_mldsa; },
       "tls handshake: Reality authentication failed and the genuine decoy certificate was invalid: ", 1},
  };
  run_failure_cases(cases, decoy, priv, pub, RealityEngine::Native);
}

}  // namespace
}  // namespace quarn::transport
