// The REALITY scheme: the token plaintext, sealing and opening a ClientHello
// from both ends of the X25519 exchange, and the leaf check (HMAC and
// ML-DSA-65), whose expected MACs python3-cryptography computes. Compiled
// against the prefixed BoringSSL headers.
#include <gtest/gtest.h>

#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/mldsa.h"
#include "tests/support/reality_cert.h"
#include "tests/support/run_command.h"
#include "transport/reality_auth.h"

namespace quarn::transport::reality {
namespace {

using test_support::Ed25519Pair;
using test_support::ed25519_spki;
using test_support::reality_leaf_der;

struct TokenCase {
  std::uint32_t version;
  std::array<std::uint8_t, 8> short_id;
  std::uint64_t time;
  std::array<std::uint8_t, 16> expected;
};

TEST(RealityToken, Plaintext) {
  const TokenCase cases[] = {
      {1 + 256 * 2 + 65536 * 3, {}, 0, {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {26 + 256 * 7 + 65536 * 28, {}, 0, {0x1a, 7, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, {0xaa, 0xbb, 0xcc}, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0xaa, 0xbb, 0xcc, 0, 0, 0, 0, 0}},
      {0, {}, 258, {0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, {}, (std::uint64_t{1} << 32) + 258, {0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SealParams p;
    p.client_version = c.version;
    p.short_id = c.short_id;
    EXPECT_EQ(token_plaintext(p, c.time), c.expected) << c.version << " " << c.time;
  }
}

struct Exchange {
  std::array<std::uint8_t, 32> client_private{}, client_public{};
  std::array<std::uint8_t, 32> server_private{}, server_public{};
  Exchange() {
    X25519_keypair(client_public.data(), client_private.data());
    X25519_keypair(server_public.data(), server_private.data());
  }
  // What the server derives from the message it received.
  AuthKey server_key(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 32> shared{};
    EXPECT_EQ(X25519(shared.data(), server_private.data(), client_public.data()), 1);
    return *derive_auth_key(shared, std::span<const std::uint8_t, 20>(message.data() + kRandomOffset, 20));
  }
};

// A ClientHello-shaped message: header, version, random, 32-byte zero
// session id, then some body bytes.
std::vector<std::uint8_t> hello(std::size_t size = 200) {
  std::vector<std::uint8_t> m(size);
  RAND_bytes(m.data(), m.size());
  m[0] = 0x01;
  m[1] = 0;
  m[2] = static_cast<std::uint8_t>((size - 4) >> 8);
  m[3] = static_cast<std::uint8_t>(size - 4);
  m[38] = 32;
  std::memset(m.data() + kSessionIdOffset, 0, std::min<std::size_t>(32, size - kSessionIdOffset));
  return m;
}

TEST(RealitySeal, ServerOpensWhatTheClientSealed) {
  Exchange x;
  SealParams p;
  p.server_public_key = x.server_public;
  p.short_id = {1, 2, 3, 4};
  p.client_version = 26 + 256 * 7 + 65536 * 28;
  auto m = hello();
  const auto before = m;
  auto key = seal_client_hello(m, x.client_private, p, 1'700'000'000);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, x.server_key(m));
  // Only the session id changed.
  EXPECT_TRUE(std::equal(m.begin(), m.begin() + kSessionIdOffset, before.begin()));
  EXPECT_TRUE(std::equal(m.begin() + kSessionIdOffset + 32, m.end(), before.begin() + kSessionIdOffset + 32));
  auto plain = open_client_hello(m, x.server_key(m));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, token_plaintext(p, 1'700'000'000));

  // Any other byte changed after sealing breaks the seal (the message is
  // the additional data), except bytes of the salt, which change the key.
  for (std::size_t at : {std::size_t{4}, std::size_t{30}, std::size_t{71}, m.size() - 1}) {
    auto changed = m;
    changed[at] ^= 0x01;
    EXPECT_FALSE(open_client_hello(changed, x.server_key(changed))) << at;
  }
}

TEST(RealitySeal, RefusesWhatCannotBeSealed) {
  Exchange x;
  SealParams p;
  p.server_public_key = x.server_public;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> message;
  };
  auto wrong_type = hello();
  wrong_type[0] = 0x02;
  auto short_sid = hello();
  short_sid[38] = 31;
  std::vector<Case> cases = {{"70 bytes", hello(70)}, {"server hello type", wrong_type}, {"session id 31", short_sid}};
  for (auto& c : cases) {
    EXPECT_FALSE(seal_client_hello(c.message, x.client_private, p, 1)) << c.what;
  }
  // A low-order server key makes an all-zero secret.
  SealParams zero;
  auto m = hello(71);
  EXPECT_FALSE(seal_client_hello(m, x.client_private, zero, 1));
  EXPECT_TRUE(std::all_of(m.begin() + kSessionIdOffset, m.end(), [](std::uint8_t b) { return b == 0; }));
  auto ok = hello(71);
  EXPECT_TRUE(seal_client_hello(ok, x.client_private, p, 1));
}

TEST(RealitySeal, CEntryPointWritesTheSameScheme) {
  Exchange x;
  auto m = hello();
  const std::uint8_t sid[8] = {9, 8, 7};
  const std::uint8_t version[4] = {1, 2, 3, 0};
  std::uint8_t key[32];
  ASSERT_EQ(QUARN_reality_seal_client_hello(m.data(), m.size(), x.client_private.data(), x.server_public.data(), sid,
                                            version, key),
            1);
  auto plain = open_client_hello(m, x.server_key(m));
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0], 1);
  EXPECT_EQ((*plain)[2], 3);
  EXPECT_EQ((*plain)[8], 9);
  EXPECT_EQ((*plain)[10], 7);
  auto bad = hello(60);
  EXPECT_EQ(QUARN_reality_seal_client_hello(bad.data(), bad.size(), x.client_private.data(), x.server_public.data(),
                                            sid, version, key),
            0);
}

AuthKey random_key() {
  AuthKey k;
  RAND_bytes(k.data(), k.size());
  return k;
}

std::vector<std::uint8_t> p256_spki() {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  EC_KEY_generate_key(ec.get());
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  EVP_PKEY_assign_EC_KEY(key.get(), ec.release());
  bssl::ScopedCBB cbb;
  CBB_init(cbb.get(), 128);
  EVP_marshal_public_key(cbb.get(), key.get());
  return std::vector<std::uint8_t>(CBB_data(cbb.get()), CBB_data(cbb.get()) + CBB_len(cbb.get()));
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The leaf MAC as python3-cryptography computes it: HMAC-SHA512 keyed with
// the authentication key over the Ed25519 key (and the two hellos).
std::array<std::uint8_t, 64> oracle_leaf_mac(const AuthKey& key, std::span<const std::uint8_t> ed25519,
                                             std::span<const std::uint8_t> client_hello = {},
                                             std::span<const std::uint8_t> server_hello = {}) {
  std::string command = "/usr/bin/python3 " QUARN_REALITY_ORACLE " leaf-mac " + hex_of(key) + " " + hex_of(ed25519);
  if (!client_hello.empty()) command += " " + hex_of(client_hello) + " " + hex_of(server_hello);
  const auto r = test_support::run_command(command);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::array<std::uint8_t, 64> out{};
  if (r.out.size() < 128) {
    ADD_FAILURE() << "the oracle printed " << r.out;
    return out;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoul(r.out.substr(2 * i, 2), nullptr, 16));
  return out;
}

TEST(RealityLeaf, HmacCheck) {
  const AuthKey key = random_key();
  const auto ed = Ed25519Pair::generate();
  const auto mac = oracle_leaf_mac(key, ed.public_key);
  EXPECT_EQ(leaf_hmac(key, ed.public_key), mac);
  std::vector<std::uint8_t> longer(mac.begin(), mac.end());
  longer.push_back(0);
  const std::span<const std::uint8_t> shorter(mac.data(), 63);
  const auto other = Ed25519Pair::generate();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> der;
    bool ok;
  };
  const Case cases[] = {
      {"REALITY leaf", reality_leaf_der(ed25519_spki(ed.public_key), mac), true},
      {"with extension", reality_leaf_der(ed25519_spki(ed.public_key), mac, std::span<const std::uint8_t>(mac)), true},
      {"63 bytes", reality_leaf_der(ed25519_spki(ed.public_key), shorter), false},
      {"65 bytes", reality_leaf_der(ed25519_spki(ed.public_key), longer), false},
      {"other key", reality_leaf_der(ed25519_spki(other.public_key), mac), false},
      {"P-256 key", reality_leaf_der(p256_spki(), mac), false},
      {"garbage", std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_leaf(key, c.der), c.ok) << c.what;
    EXPECT_EQ(QUARN_reality_verify_leaf(key.data(), c.der.data(), c.der.size(), nullptr, 0, nullptr, 0, nullptr, 0),
              c.ok ? 1 : 0)
        << c.what;
  }
  EXPECT_FALSE(verify_leaf(random_key(), cases[0].der));
}

TEST(RealityLeaf, ReadsTheParts) {
  const auto ed = Ed25519Pair::generate();
  const std::vector<std::uint8_t> sig(64, 7), ext(10, 9);
  const auto der = reality_leaf_der(ed25519_spki(ed.public_key), sig, std::span<const std::uint8_t>(ext));
  auto parts = read_leaf(der);
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->is_ed25519);
  EXPECT_EQ(parts->ed25519, ed.public_key);
  EXPECT_TRUE(std::equal(sig.begin(), sig.end(), parts->signature.begin(), parts->signature.end()));
  ASSERT_TRUE(parts->first_extension);
  EXPECT_TRUE(std::equal(ext.begin(), ext.end(), parts->first_extension->begin(), parts->first_extension->end()));
  // Every truncation fails to parse rather than reading past the end.
  for (std::size_t n = 0; n < der.size(); ++n) {
    EXPECT_FALSE(read_leaf(std::span<const std::uint8_t>(der.data(), n))) << n;
  }
}

TEST(RealityLeaf, MldsaCheck) {
  const AuthKey key = random_key();
  const auto ed = Ed25519Pair::generate();
  const auto mac = oracle_leaf_mac(key, ed.public_key);
  crypto::mldsa65::Seed seed{};
  RAND_bytes(seed.data(), seed.size());
  crypto::mldsa65::PublicKey pk;
  crypto::mldsa65::SecretKey sk;
  crypto::mldsa65::keygen(seed, pk, sk);
  const std::vector<std::uint8_t> ch(300, 1), sh(120, 2);
  const auto digest = oracle_leaf_mac(key, ed.public_key, ch, sh);
  EXPECT_EQ(leaf_hmac(key, ed.public_key, ch, sh), digest);
  const auto sig = *crypto::mldsa65::sign(sk, digest, {});
  const auto spki = ed25519_spki(ed.public_key);
  const MldsaCheck check{pk, ch, sh};

  EXPECT_TRUE(verify_leaf(key, reality_leaf_der(spki, mac, std::span<const std::uint8_t>(sig)), check));
  EXPECT_FALSE(verify_leaf(key, reality_leaf_der(spki, mac), check)) << "no extension";
  EXPECT_FALSE(verify_leaf(key, reality_leaf_der(spki, mac, std::span<const std::uint8_t>(sig.data(), 3308)), check))
      << "3308 bytes";
  const std::vector<std::uint8_t> other_ch(300, 3);
  EXPECT_FALSE(verify_leaf(key, reality_leaf_der(spki, mac, std::span<const std::uint8_t>(sig)), {pk, other_ch, sh}))
      << "other hello";
  EXPECT_FALSE(verify_leaf(key, reality_leaf_der(spki, mac, std::span<const std::uint8_t>(sig)), {pk, {}, sh}))
      << "no hello copy";
  EXPECT_FALSE(verify_leaf(key, reality_leaf_der(spki, mac, std::span<const std::uint8_t>(sig)),
                           {std::span<const std::uint8_t>(pk.data(), 1951), ch, sh}))
      << "short key";
}

}  // namespace
}  // namespace quarn::transport::reality
