// The Cronet-API layer's REALITY registry: the two maps and their setters'
// edge cases, and an applied entry sealing a real ClientHello. Compiled
// against the prefixed BoringSSL headers.
#include <gtest/gtest.h>

#include <openssl/curve25519.h>
#include <openssl/ssl.h>

#include <vector>

#include "tests/support/reality_server.h"
#include "tests/transport/first_flight.h"
#include "transport/reality_auth.h"
#include "transport/reality_registry.h"

namespace quarn::cronet {
namespace {

std::array<std::uint8_t, 32> key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return k;
}

TEST(RealityRegistry, AuthorityKey) {
  EXPECT_EQ(reality_authority_key("a", 258), std::string("a\0\x01\x02", 4));
}

TEST(RealityRegistry, ServerNameEntries) {
  const auto k1 = key_of(1), k2 = key_of(2);
  const std::uint8_t sid[3] = {0xaa, 0xbb, 0xcc};
  EXPECT_EQ(set_reality_config_for_server_name("reg.test", k1.data(), sid, 3, &kCronetRealityClientVersion), 1);
  EXPECT_EQ(set_reality_config_for_server_name("reg.test", k2.data(), nullptr, 0, nullptr), 1);
  auto e = reality_config_for_server_name("reg.test");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->public_key, k2);
  EXPECT_EQ(e->short_id, (std::array<std::uint8_t, 8>{}));
  EXPECT_EQ(e->client_version, (std::array<std::uint8_t, 4>{}));
  EXPECT_FALSE(reality_config_for_server_name("Reg.test")) << "names differ by case";
  EXPECT_EQ(set_reality_config_for_server_name("never.test", nullptr, nullptr, 0, nullptr), 1);
  EXPECT_EQ(set_reality_config_for_server_name("reg.test", nullptr, nullptr, 0, nullptr), 1);
  EXPECT_FALSE(reality_config_for_server_name("reg.test"));
  const std::uint8_t nine[9] = {};
  EXPECT_EQ(set_reality_config_for_server_name("reg.test", k1.data(), nine, 9, nullptr), 0);
  EXPECT_EQ(set_reality_config_for_server_name("", k1.data(), nullptr, 0, nullptr), 0);
  EXPECT_EQ(set_reality_config_for_server_name(nullptr, k1.data(), nullptr, 0, nullptr), 0);
  EXPECT_FALSE(reality_config_for_server_name("reg.test"));
}

TEST(RealityRegistry, AuthorityEntries) {
  const auto k1 = key_of(3), k2 = key_of(4);
  EXPECT_EQ(set_reality_config_for_authority("auth.test", 443, k1.data(), nullptr, 0, &kCronetRealityClientVersion), 1);
  EXPECT_EQ(set_reality_config_for_authority("auth.test", 8443, k2.data(), nullptr, 0, nullptr), 1);
  EXPECT_EQ(reality_config_for_authority("auth.test", 443)->public_key, k1);
  EXPECT_EQ(reality_config_for_authority("auth.test", 443)->client_version,
            (std::array<std::uint8_t, 4>{0x1a, 0x03, 0x1b, 0x00}));
  EXPECT_EQ(reality_config_for_authority("auth.test", 8443)->public_key, k2);
  EXPECT_EQ(set_reality_config_for_authority("auth.test", 0, k1.data(), nullptr, 0, nullptr), 0);
  const std::uint8_t nine[9] = {};
  EXPECT_EQ(set_reality_config_for_authority("auth.test", 1, k1.data(), nine, 9, nullptr), 0);
  EXPECT_EQ(apply_for_authority(nullptr, "auth.test", 443), 0);
  EXPECT_EQ(reality_is_enabled(nullptr), 0);
}

using transport::testing::first_client_hello;

TEST(RealityRegistry, AppliedEntrySealsTheClientHello) {
  auto [priv, pub] = test_support::RealityTestServer::key_pair();
  const std::uint8_t sid[2] = {0x12, 0x34};
  ASSERT_EQ(set_reality_config_for_authority("seal.test", 443, pub.data(), sid, 2, &kCronetRealityClientVersion), 1);
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  for (const bool registered : {true, false}) {
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    SSL_set_tlsext_host_name(ssl.get(), "seal.test");
    ASSERT_EQ(apply_for_authority(ssl.get(), "seal.test", registered ? 443 : 444), 1);
    ASSERT_EQ(offer_reality_alpn(ssl.get()), 1);
    EXPECT_EQ(reality_is_enabled(ssl.get()), 0) << "applied, but no ClientHello built yet";
    const auto hello = first_client_hello(ssl.get());
    EXPECT_EQ(reality_is_enabled(ssl.get()), registered ? 1 : 0);
    ASSERT_GT(hello.size(), 71u);
    const auto share = test_support::client_hello_x25519_share(hello);
    ASSERT_TRUE(share);
    std::array<std::uint8_t, 32> shared{};
    ASSERT_EQ(X25519(shared.data(), priv.data(), share->data()), 1);
    auto key = transport::reality::derive_auth_key(shared, std::span<const std::uint8_t, 20>(hello.data() + 6, 20));
    const auto plain = transport::reality::open_client_hello(hello, *key);
    EXPECT_EQ(plain.has_value(), registered);
    if (plain) {
      EXPECT_EQ((*plain)[0], 0x1a);
      EXPECT_EQ((*plain)[8], 0x12);
      EXPECT_EQ((*plain)[9], 0x34);
    }
    EXPECT_EQ(reality_verify_peer_cert(ssl.get()), 0) << "no certificate yet";
  }
}

// Which entry seals a connection's ClientHello: the authority's when one
// was applied, else the server name's, looked up as the hello is built.
TEST(RealityRegistry, AuthorityEntryBeforeServerNameEntry) {
  auto [name_private, name_public] = test_support::RealityTestServer::key_pair();
  auto [auth_private, auth_public] = test_support::RealityTestServer::key_pair();
  ASSERT_EQ(set_reality_config_for_server_name("both.test", name_public.data(), nullptr, 0, nullptr), 1);
  ASSERT_EQ(set_reality_config_for_authority("both.test", 443, auth_public.data(), nullptr, 0, nullptr), 1);
  struct Case {
    const char* what;
    std::uint16_t port;
    const std::array<std::uint8_t, 32>* sealed_for;
  };
  const Case cases[] = {
      {"authority and server name", 443, &auth_private},
      {"server name only (no entry for the port)", 8443, &name_private},
  };
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  for (const auto& c : cases) {
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    SSL_set_tlsext_host_name(ssl.get(), "both.test");
    ASSERT_EQ(apply_for_authority(ssl.get(), "both.test", c.port), 1) << c.what;
    ASSERT_EQ(apply_for_server_name(ssl.get(), "both.test"), 1) << c.what;  // as the ClientHello is built
    const auto hello = first_client_hello(ssl.get());
    EXPECT_EQ(reality_is_enabled(ssl.get()), 1) << c.what;
    const auto share = test_support::client_hello_x25519_share(hello);
    ASSERT_TRUE(share) << c.what;
    std::array<std::uint8_t, 32> shared{};
    ASSERT_EQ(X25519(shared.data(), c.sealed_for->data(), share->data()), 1);
    auto key = transport::reality::derive_auth_key(shared, std::span<const std::uint8_t, 20>(hello.data() + 6, 20));
    EXPECT_TRUE(transport::reality::open_client_hello(hello, *key)) << c.what;
  }
  EXPECT_EQ(set_reality_config_for_server_name("both.test", nullptr, nullptr, 0, nullptr), 1);
  EXPECT_EQ(set_reality_config_for_authority("both.test", 443, nullptr, nullptr, 0, nullptr), 1);
}

}  // namespace
}  // namespace quarn::cronet
