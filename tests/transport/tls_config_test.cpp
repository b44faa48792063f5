#include "transport/tls_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/tls_provider.h"
#include "tests/support/log_capture.h"
#include "tests/transport/test_pki.h"
#include "transport/error.h"
#include "transport/tls_roots.h"

namespace quarn::transport {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestPki;

TlsConfig general(std::string sni = "example.com") {
  TlsConfig c;
  c.sni = std::move(sni);
  return c;
}

TlsConfig reality_native() {
  TlsConfig c;
  c.sni = "www.example.com";
  c.fingerprint = "chrome";
  c.reality = RealityConfig{};
  return c;
}

std::string error_text(const TResult<TlsLayer>& r) { return r ? std::string("<ok>") : r.error().to_string(); }

// ---- TransportError ------------------------------------------------------------------

TEST(TransportError, DisplayTexts) {
  struct Row {
    TransportError error;
    const char* text;
    const char* debug;
  };
  const Row rows[] = {
      {TransportError::tls("x"), "tls handshake: x", "Tls(\"x\")"},
      {TransportError::websocket("x"), "websocket handshake: x", "WebSocket(\"x\")"},
      {TransportError::grpc("x"), "grpc framing: x", "Grpc(\"x\")"},
      {TransportError::h2("x"), "h2: x", "H2(\"x\")"},
      {TransportError::xhttp("x"), "xhttp: x", "Xhttp(\"x\")"},
      {TransportError::http_upgrade("x"), "http upgrade: x", "HttpUpgrade(\"x\")"},
      {TransportError::http("x"), "http transport: x", "Http(\"x\")"},
      {TransportError::config("x"), "invalid config: x", "Config(\"x\")"},
      {TransportError::io(IoError(IoErrorKind::Other, "boom")), "io: boom", nullptr},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.to_string(), row.text);
    if (row.debug) {
      EXPECT_EQ(row.error.debug_string(), row.debug);
    }
  }
}

// ---- Server names ------------------------------------------------------------------------

TEST(ServerName, DnsNameValidation) {
  struct Row {
    const char* name;
    bool valid;
  };
  const Row rows[] = {
      {"example.com", true},    {"a", true},          {"EXAMPLE.com", true},  {"_srv.example.com", true},
      {"x-y.example", true},    {"example.com.", true}, {"1a.example", true},  {"a.1b", true},
      {"", false},              {".", false},         {"a..b", false},        {".a", false},
      {"-a.example", false},    {"a-.example", false}, {"a b", false},        {"a/b", false},
      {"1.2.3.4", false},       {"example.123", false}, {"example.123.", false}, {"::1", false},
      {"a.example..", false},   {"ex*ample.com", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_valid_dns_name(row.name), row.valid) << row.name;
  EXPECT_TRUE(is_valid_dns_name(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(is_valid_dns_name(std::string(64, 'a') + ".com"));
  std::string long_name;
  while (long_name.size() < 250) long_name += "abcdefghi.";
  EXPECT_TRUE(is_valid_dns_name(long_name + "com"));  // 253 bytes
  EXPECT_FALSE(is_valid_dns_name(long_name + "abcd"));  // 254 bytes
}

TEST(ServerName, ParsesDnsThenIpv4ThenIpv6) {
  auto dns = ServerName::parse("example.com");
  ASSERT_TRUE(dns);
  EXPECT_FALSE(dns->is_ip());
  EXPECT_EQ(dns->dns_name(), "example.com");

  auto v4 = ServerName::parse("1.2.3.4");
  ASSERT_TRUE(v4);
  ASSERT_TRUE(v4->is_ip());
  EXPECT_EQ(v4->to_string(), "1.2.3.4");

  auto v6 = ServerName::parse("2001:db8::1");
  ASSERT_TRUE(v6);
  ASSERT_TRUE(v6->is_ip());
  EXPECT_TRUE(v6->ip()->is_v6());

  auto bad = ServerName::parse("a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid dns name");
}

// ---- Suites -------------------------------------------------------------------------------

TEST(TlsSuites, Aes128PreferredOverAes256) {
  const TlsProvider p = builtin_tls_provider();
  EXPECT_EQ(prefer_aes128_gcm(p.tls13_ciphersuites),
            "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(prefer_aes128_gcm(p.tls12_cipher_list),
            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
            "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384");
  EXPECT_EQ(prefer_aes128_gcm(""), "");
  EXPECT_EQ(prefer_aes128_gcm("A::B"), "A:B");
}

// ---- Built-in roots -----------------------------------------------------------------------

TEST(TlsRoots, BundleIsEmbeddedAndParsed) {
  EXPECT_THAT(std::string(builtin_roots_pem().substr(0, 64)), HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_GT(builtin_root_count(), 50u);
}

TEST(TlsRoots, AddTestRootRefusesGarbage) {
  const std::uint8_t junk[] = {0x30, 0x03, 0x01, 0x02, 0x03};
  auto r = add_test_root(junk);
  EXPECT_FALSE(r);
  auto empty = add_test_root({});
  EXPECT_FALSE(empty);
}

// ---- Layer validation: texts and backend choice --------------------------------------------

TEST(TlsLayerCreate, PinWithRealityFailsFirst) {
  TlsConfig c = reality_native();
  c.pin = std::array<std::uint8_t, 32>{};
  c.sni.reset();            // would fail later
  c.fingerprint = "Chrome";  // would fail later
  c.reality->engine = RealityEngine::Boring;
  auto r = TlsLayer::create(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportError::Kind::Config);
  EXPECT_EQ(r.error().to_string(), "invalid config: certificate pinning cannot be combined with REALITY");
}

TEST(TlsLayerCreate, RealityWithBoringEngineSelectsFingerprintBackend) {
  test_support::LogCapture logs;
  TlsConfig c = reality_native();
  c.reality->engine = RealityEngine::Boring;
  auto r = TlsLayer::create(c);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->backend(), TlsBackend::Boring);
  EXPECT_EQ(r->general_config(), nullptr);
  EXPECT_EQ(logs.with_message("REALITY TLS: will use BoringSSL backend (lazy init)").size(), 1u);
  EXPECT_TRUE(logs.starting_with("REALITY TLS: will use the native engine").empty());
}

TEST(TlsLayerCreate, RealityNativeChecks) {
  struct Row {
    const char* what;
    void (*edit)(TlsConfig&);
    const char* message;
  };
  const Row rows[] = {
      {"no sni", [](TlsConfig& c) { c.sni.reset(); },
       "Reality TLS requires sni to be Some; set `servername` or `server`."},
      {"ech", [](TlsConfig& c) { c.ech = std::vector<std::uint8_t>{1, 2}; },
       "reality-opts cannot be combined with ech-opts on the same TLS layer"},
      {"client cert", [](TlsConfig& c) { c.client_cert = ClientCertConfig{"a", "b"}; },
       "Reality TLS client certificates are not supported"},
      {"no fingerprint", [](TlsConfig& c) { c.fingerprint.reset(); },
       "Reality TLS requires client-fingerprint: chrome"},
      {"capital Chrome", [](TlsConfig& c) { c.fingerprint = "Chrome"; },
       "Reality TLS: unsupported client-fingerprint 'Chrome'; the native Reality ClientHello currently supports "
       "only 'chrome'"},
      {"firefox", [](TlsConfig& c) { c.fingerprint = "firefox"; },
       "Reality TLS: unsupported client-fingerprint 'firefox'; the native Reality ClientHello currently supports "
       "only 'chrome'"},
  };
  for (const auto& row : rows) {
    TlsConfig c = reality_native();
    row.edit(c);
    auto r = TlsLayer::create(c);
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error().kind(), TransportError::Kind::Config) << row.what;
    EXPECT_EQ(r.error().message(), row.message) << row.what;
  }
}

TEST(TlsLayerCreate, RealityNativeOrderOfChecks) {
  // sni is checked before ech, ech before the client certificate, and the
  // fingerprint last.
  TlsConfig c = reality_native();
  c.sni.reset();
  c.ech = std::vector<std::uint8_t>{1};
  c.fingerprint.reset();
  EXPECT_THAT(error_text(TlsLayer::create(c)), HasSubstr("requires sni"));
  c.sni = "a.example";
  EXPECT_THAT(error_text(TlsLayer::create(c)), HasSubstr("ech-opts"));
}

TEST(TlsLayerCreate, RealityNativeInvalidExtraRoot) {
  TlsConfig c = reality_native();
  c.additional_roots.push_back({0x01, 0x02});
  auto r = TlsLayer::create(c);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("additional_roots: invalid CA cert for Reality decoy verification: "));
}

// The layer says, once, that skip-cert-verify changes nothing, and that
// its ClientHello is of its own fixed shape.
TEST(TlsLayerCreate, RealityNativeDefaultsAlpnAndIgnoresSkipVerify) {
  test_support::LogCapture logs;
  TlsConfig c = reality_native();
  c.skip_cert_verify = true;
  c.additional_roots.push_back(TestPki::get().root.der);
  auto r = TlsLayer::create(c);
  ASSERT_TRUE(r) << error_text(r);
  const auto warned =
      logs.with_message("skip-cert-verify=true is ignored for Reality TLS; Reality HMAC authentication is still required");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  const auto shape = logs.with_message(
      "REALITY TLS: will use the native engine; its ClientHello has a fixed shape of its own, not Chrome's");
  ASSERT_EQ(shape.size(), 1u);
  EXPECT_EQ(shape[0].level, log::Level::Debug);
  EXPECT_EQ(r->backend(), TlsBackend::Reality);
  const auto& pending = std::get<RealityTlsPending>(r->inner());
  EXPECT_EQ(pending.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(pending.server_name, "www.example.com");

  c.alpn = {"http/1.1"};
  auto r2 = TlsLayer::create(c);
  ASSERT_TRUE(r2);
  EXPECT_EQ(std::get<RealityTlsPending>(r2->inner()).alpn, (std::vector<std::string>{"http/1.1"}));
}

TEST(TlsLayerCreate, FingerprintOrEchSelectsFingerprintBackend) {
  TlsConfig ech = general();
  ech.ech = std::vector<std::uint8_t>{0, 1, 2};
  auto a = TlsLayer::create(ech);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->backend(), TlsBackend::Boring);

  TlsConfig fp = general();
  fp.fingerprint = "firefox";
  auto b = TlsLayer::create(fp);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->backend(), TlsBackend::Boring);
}

TEST(TlsLayerCreate, GeneralRequiresSni) {
  TlsConfig c;
  auto r = TlsLayer::create(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid config: TlsLayer requires sni to be Some; None is reserved for non-TLS paths. quarn-config must "
            "resolve the effective SNI before constructing TlsLayer.");
}

TEST(TlsLayerCreate, GeneralServerNames) {
  auto ip = TlsLayer::create(general("127.0.0.1"));
  ASSERT_TRUE(ip) << error_text(ip);
  EXPECT_EQ(ip->backend(), TlsBackend::General);
  const auto& inner = std::get<GeneralTlsInner>(ip->inner());
  EXPECT_TRUE(inner.server_name.is_ip());

  auto v6 = TlsLayer::create(general("::1"));
  ASSERT_TRUE(v6);
  EXPECT_TRUE(std::get<GeneralTlsInner>(v6->inner()).server_name.is_ip());

  auto bad = TlsLayer::create(general("bad host"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid config: invalid SNI 'bad host': invalid dns name");
}

TEST(TlsLayerCreate, GeneralSettingErrors) {
  const TestPki& pki = TestPki::get();
  struct Row {
    const char* what;
    TlsConfig config;
    TransportError::Kind kind;
    const char* prefix;
  };
  std::vector<Row> rows;
  {
    TlsConfig c = general();
    c.additional_roots = {pki.root.der, {0x30, 0x00}};
    rows.push_back({"bad extra root", c, TransportError::Kind::Config, "additional_roots: invalid CA cert: "});
  }
  {
    TlsConfig c = general();
    c.client_cert =
        ClientCertConfig{"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", pki.client.key_pem};
    rows.push_back({"bad cert pem", c, TransportError::Kind::Config, "client_cert.cert_pem: PEM parse error: "});
  }
  {
    TlsConfig c = general();
    c.client_cert = ClientCertConfig{pki.client.cert_pem, "no key here"};
    rows.push_back({"no key", c, TransportError::Kind::Config, "client_cert.key_pem: PEM parse error: "});
  }
  {
    TlsConfig c = general();
    c.client_cert =
        ClientCertConfig{pki.client.cert_pem, "-----BEGIN PRIVATE KEY-----\n@@@\n-----END PRIVATE KEY-----\n"};
    rows.push_back({"bad key pem", c, TransportError::Kind::Config, "client_cert.key_pem: PEM parse error: "});
  }
  {
    TlsConfig c = general();
    c.client_cert = ClientCertConfig{pki.client.cert_pem, pki.leaf.key_pem};
    rows.push_back({"key does not match", c, TransportError::Kind::Tls, "client cert setup: "});
  }
  {
    TlsConfig c = general();
    c.client_cert = ClientCertConfig{"", pki.client.key_pem};
    rows.push_back({"no certificate", c, TransportError::Kind::Tls, "client cert setup: "});
  }
  {
    TlsConfig c = general();
    c.alpn = {"h2", ""};
    rows.push_back({"empty alpn entry", c, TransportError::Kind::Config, "alpn: invalid protocol name"});
  }
  for (const auto& row : rows) {
    auto r = TlsLayer::create(row.config);
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error().kind(), row.kind) << row.what << ": " << r.error().to_string();
    EXPECT_THAT(r.error().message(), StartsWith(row.prefix)) << row.what;
  }
}

TEST(TlsLayerCreate, ClientCertKeyBlockIsFoundAmongOtherBlocks) {
  const TestPki& pki = TestPki::get();
  TlsConfig c = general();
  // A certificate block before the key, and the chain with its CA.
  c.client_cert = ClientCertConfig{pki.client.cert_pem + pki.client_ca.cert_pem,
                                   "comment\n" + pki.root.cert_pem + pki.client.key_pem};
  auto r = TlsLayer::create(c);
  EXPECT_TRUE(r) << error_text(r);
}

// ---- Configuration cache ----------------------------------------------------------------------

TEST(TlsConfigCache, SameKeySharesAConfiguration) {
  TlsConfig c = general("a.example");
  c.alpn = {"h2", "cache-test-1"};
  auto one = TlsLayer::create(c);
  c.sni = "b.example";  // the server name is not part of the key
  auto two = TlsLayer::create(c);
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_EQ(one->general_config(), two->general_config());

  TlsConfig extra = c;
  extra.additional_roots.push_back(TestPki::get().root.der);
  auto three = TlsLayer::create(extra);
  ASSERT_TRUE(three);
  EXPECT_NE(three->general_config(), one->general_config());
  auto four = TlsLayer::create(extra);
  ASSERT_TRUE(four);
  EXPECT_NE(four->general_config(), three->general_config());  // never cached

  TlsConfig pinned = c;
  pinned.pin = std::array<std::uint8_t, 32>{1};
  auto five = TlsLayer::create(pinned);
  ASSERT_TRUE(five);
  EXPECT_NE(five->general_config(), one->general_config());
  TlsConfig insecure = c;
  insecure.skip_cert_verify = true;
  auto six = TlsLayer::create(insecure);
  ASSERT_TRUE(six);
  EXPECT_NE(six->general_config(), one->general_config());
  EXPECT_NE(six->general_config(), five->general_config());
}

TEST(TlsConfigCache, DeadEntriesAreRebuiltAndSwept) {
  TlsConfig c = general();
  c.alpn = {"cache-test-2"};
  std::weak_ptr<const GeneralTlsConfig> first_weak;
  {
    auto layer = TlsLayer::create(c);
    ASSERT_TRUE(layer);
    first_weak = layer->general_config();
  }
  EXPECT_TRUE(first_weak.expired());  // the cache keeps no configuration alive

  // A different dead key, to be swept by the next miss.
  {
    TlsConfig other = general();
    other.alpn = {"cache-test-3"};
    auto layer = TlsLayer::create(other);
    ASSERT_TRUE(layer);
  }
  const TlsConfigCacheStats before = general_tls_config_cache_stats();
  EXPECT_GT(before.entries, before.alive);  // at least the dead cache-test-3 entry
  auto again = TlsLayer::create(c);
  ASSERT_TRUE(again);
  EXPECT_NE(again->general_config(), nullptr);
  // The miss swept every dead entry and stored the new configuration.
  const TlsConfigCacheStats after = general_tls_config_cache_stats();
  EXPECT_EQ(after.entries, after.alive);
  EXPECT_EQ(after.alive, before.alive + 1);
}

// ---- REALITY connect without a stream --------------------------------------------------------

TEST(TlsLayerConnect, RealityEnginesRefuseAMissingStream) {
  for (const auto& [engine, text] :
       {std::pair{RealityEngine::Boring, "tls handshake: BoringSSL REALITY: configure connection: no stream"},
        std::pair{RealityEngine::Native, "tls handshake: Reality TLS: no stream to run TLS on"}}) {
    TlsConfig c = reality_native();
    c.reality->engine = engine;
    auto layer = TlsLayer::create(c);
    ASSERT_TRUE(layer);
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, layer->connect(nullptr), boost::asio::use_future);
    io.run();
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), text);
  }
}

}  // namespace
}  // namespace quarn::transport
