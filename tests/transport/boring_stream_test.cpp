// The BoringSSL fingerprint backend end to end against `openssl s_server`
// (package openssl) and nginx on loopback, with the throwaway PKI's
// certificates.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/proxy.h"
#include "tests/support/peer_process.h"
#include "tests/support/nginx.h"
#include "tests/support/run_task.h"
#include "tests/transport/test_pki.h"
#include "tests/transport/tls_test_peers.h"
#include "transport/tls_config.h"
#include "transport/tls_interface.h"

namespace quarn::transport {
namespace {

using test_support::run;
using testing::SServer;
using testing::ServerOptions;
using testing::TestPki;

TlsConfig fingerprinted(std::string fp, std::string sni = "localhost") {
  TlsConfig c;
  c.sni = std::move(sni);
  c.fingerprint = std::move(fp);
  c.additional_roots.push_back(TestPki::get().root.der);
  return c;
}

struct Outcome {
  std::string error;  // empty on success
  std::string reply;
  std::string version;
  std::string alpn;
  bool raw_switch = false;  // a read after the raw switch gave a TLS record
};

Task<IoResult<std::string>> read_line(ProxyConn& c) {
  std::string out;
  std::array<std::uint8_t, 512> buf;
  while (out.find('\n') == std::string::npos) {
    auto n = co_await c.poll_read(buf);
    if (!n) co_return Unexpected<IoError>{n.error()};
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// One line through the reversing server.
Task<Outcome> echo(TlsConfig config, std::uint16_t port, std::string line) {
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
  auto conn = co_await layer->connect(std::move(lower).value());
  if (!conn) {
    o.error = conn.error().to_string();
    co_return o;
  }
  TlsStream* tls = as_tls_stream(**conn);
  if (tls == nullptr) {
    o.error = "not a TLS stream";
    co_return o;
  }
  o.version = tls->protocol_version();
  o.alpn = tls->alpn_protocol();
  auto w = co_await write_all(**conn, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (w) w = co_await (*conn)->poll_flush();
  if (!w) {
    o.error = "write: " + w.error().to_string();
    co_return o;
  }
  auto r = co_await read_line(**conn);
  if (!r) {
    o.error = "read: " + r.error().to_string();
    co_return o;
  }
  o.reply = *r;
  // Once reads are switched to raw, the next reply comes as the server sent
  // it: a TLS record (application data, version 3.3), not the line.
  if (!tls->enable_raw_read_passthrough() || !tls->raw_read()) co_return o;
  const std::string again = "raw\n";
  w = co_await write_all(**conn, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()));
  if (w) w = co_await (*conn)->poll_flush();
  if (!w) {
    o.error = "raw write: " + w.error().to_string();
    co_return o;
  }
  std::vector<std::uint8_t> raw;
  std::array<std::uint8_t, 512> buf;
  while (raw.size() < 5) {
    auto n = co_await (*conn)->poll_read(buf);
    if (!n || *n == 0) break;
    raw.insert(raw.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  o.raw_switch = raw.size() >= 5 && raw[0] == 0x17 && raw[1] == 0x03 && raw[2] == 0x03;
  co_return o;
}

// Every profile completes a handshake in both protocol versions (OpenSSL
// answers chrome's hybrid offer with its X25519 share).
TEST(BoringTls, ProfilesCompleteAgainstSServer) {
  SServer tls13;
  SServer tls12(ServerOptions{.tls12_only = true});
  for (const char* fp : {"chrome", "chrome120", "firefox", "safari", "ios", "qq", "360", "edge", "android", "random"}) {
    for (const auto* server : {&tls13, &tls12}) {
      auto o = run(echo(fingerprinted(fp), server->port(), "hello boring\n"));
      EXPECT_EQ(o.error, "") << fp;
      EXPECT_EQ(o.reply, "gnirob olleh\n") << fp;
      EXPECT_EQ(o.version, server == &tls13 ? "TLSv1.3" : "TLSv1.2") << fp;
      EXPECT_TRUE(o.raw_switch) << fp;
    }
  }
}

TEST(BoringTls, LargeEcho) {
  SServer server;
  std::string line;
  // s_server reverses what one read gives it: the line stays within its
  // buffer, and the reply still takes several reads of the client.
  for (int i = 0; i < 6000; ++i) line += static_cast<char>('a' + i % 26);
  auto o = run(echo(fingerprinted("firefox"), server.port(), line + "\n"));
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.reply == std::string(line.rbegin(), line.rend()) + "\n") << o.reply.size();
}

TEST(BoringTls, AlpnOffered) {
  SServer server(ServerOptions{.alpn = "h2,http/1.1"});
  TlsConfig c = fingerprinted("firefox");
  c.alpn = {"h2", "http/1.1"};
  auto o = run(echo(c, server.port(), "x\n"));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.alpn, "h2");
}

TEST(BoringTls, Verification) {
  const TestPki& pki = TestPki::get();
  SServer good;
  SServer expired(ServerOptions{.leaf = &pki.expired_leaf});
  struct Case {
    const char* what;
    std::uint16_t port;
    std::function<void(TlsConfig&)> edit;
    const char* error_prefix;  // null: succeeds
  };
  const Case cases[] = {
      {"trusted", good.port(), [](TlsConfig&) {}, nullptr},
      {"wrong name", good.port(), [](TlsConfig& c) { c.sni = "other.example"; },
       "tls handshake: boring TLS handshake: certificate verify failed"},
      {"unknown CA", good.port(), [](TlsConfig& c) { c.additional_roots.clear(); },
       "tls handshake: boring TLS handshake: certificate verify failed"},
      {"skip verify, any certificate", expired.port(),
       [](TlsConfig& c) {
         c.additional_roots.clear();
         c.sni = "not-the-name.example";
         c.skip_cert_verify = true;
       },
       nullptr},
      {"pin of the leaf", good.port(), [&](TlsConfig& c) { c.pin = pki.leaf.sha256; }, nullptr},
      {"pin of the intermediate (leaf only)", good.port(), [&](TlsConfig& c) { c.pin = pki.intermediate.sha256; },
       "tls handshake: server certificate SHA-256 fingerprint mismatch"},
      {"pin does not replace the chain check", expired.port(), [&](TlsConfig& c) { c.pin = pki.expired_leaf.sha256; },
       "tls handshake: boring TLS handshake: certificate verify failed"},
  };
  for (const auto& k : cases) {
    TlsConfig c = fingerprinted("safari");
    k.edit(c);
    auto o = run(echo(c, k.port, "v\n"));
    if (k.error_prefix == nullptr) {
      EXPECT_EQ(o.error, "") << k.what;
      EXPECT_EQ(o.reply, "v\n") << k.what;
    } else {
      EXPECT_EQ(o.error.rfind(k.error_prefix, 0), 0u) << k.what << ": " << o.error;
    }
  }
}

// nginx answering every request with a short text over TLS 1.3 (with h2)
// on one port and TLS 1.2 only on another.
class NginxTls {
 public:
  NginxTls() {
    const auto& pki = TestPki::get();
    const std::string cert = dir_.write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    const std::string key = dir_.write("key.pem", pki.leaf.key_pem);
    const std::string p = dir_.path().string();
    tls13_ = test_support::free_port();
    tls12_ = test_support::free_port();
    const auto server = [&](std::uint16_t port, const char* protocols, const char* extra) {
      return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl" + extra +
             ";\n    ssl_protocols " + protocols + ";\n    ssl_certificate " + cert + ";\n    ssl_certificate_key " +
             key + ";\n    location / { return 200 'boring ok\\n'; }\n  }\n";
    };
    process_ = test_support::start_nginx(p, server(tls13_, "TLSv1.3", " http2") + server(tls12_, "TLSv1.2", ""));
    test_support::wait_for_tcp(*process_, tls13_, "nginx");
    test_support::wait_for_tcp(*process_, tls12_, "nginx");
  }
  std::uint16_t tls13() const { return tls13_; }
  std::uint16_t tls12() const { return tls12_; }

 private:
  testing::TempDir dir_;
  std::uint16_t tls13_ = 0;
  std::uint16_t tls12_ = 0;
  std::unique_ptr<test_support::PeerProcess> process_;
};

// Every profile completes against nginx in both protocol versions, and
// chrome's ALPN offer gets h2 where nginx speaks it.
TEST(BoringTls, ProfilesCompleteAgainstNginx) {
  NginxTls nginx;
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  for (const char* fp : {"chrome", "firefox", "safari", "ios", "qq", "360", "edge", "android", "random"}) {
    for (const std::uint16_t port : {nginx.tls13(), nginx.tls12()}) {
      auto o = run(echo(fingerprinted(fp), port, request));
      EXPECT_EQ(o.error, "") << fp;
      EXPECT_EQ(o.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << fp << ": " << o.reply;
      EXPECT_EQ(o.version, port == nginx.tls13() ? "TLSv1.3" : "TLSv1.2") << fp;
    }
  }
  TlsConfig h2 = fingerprinted("chrome");
  h2.alpn = {"h2", "http/1.1"};
  // Not a connection preface: nginx ends the connection once it has the
  // preface's 24 bytes.
  auto o = run(echo(h2, nginx.tls13(), "this is not an HTTP/2 connection preface\n"));
  EXPECT_EQ(o.alpn, "h2") << o.error;
}

// The context is built once; a build that failed is not retried and every
// connect of the layer reports it.
TEST(BoringTls, FailedContextBuildIsRemembered) {
  SServer server;
  TlsConfig c = fingerprinted("firefox");
  c.additional_roots = {{0x30, 0x00}};
  auto layer = TlsLayer::create(c);  // the roots are checked when the context is built
  ASSERT_TRUE(layer) << layer.error().to_string();
  std::string errors[2];
  for (auto& e : errors) {
    auto r = run([](const TlsLayer& l, std::uint16_t port) -> Task<std::string> {
      auto lower = co_await testing::dial(port);
      if (!lower) co_return lower.error().to_string();
      auto conn = co_await l.connect(std::move(lower).value());
      co_return conn ? std::string() : conn.error().to_string();
    }(*layer, server.port()));
    e = r;
  }
  EXPECT_EQ(errors[0].rfind("invalid config: additional_roots: invalid CA cert (boring): ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], errors[0]);
}

}  // namespace
}  // namespace quarn::transport
