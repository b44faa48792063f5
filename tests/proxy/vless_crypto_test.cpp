// The VLESS encryption building blocks: key derivation against b3sum's
// derive-key mode, the nonce counter, the AEAD in both ciphers and the
// counter-mode keystream across calls.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "proxy/vless_crypto.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"
#include "tests/transport/test_pki.h"

namespace quarn::vless_crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(VlessCrypto, DeriveKeyMatchesB3sum) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/b3sum");
  transport::testing::TempDir dir;
  for (const std::string material : {std::string(), std::string("key material"), std::string(3000, 'm')}) {
    const std::string path = dir.write("material", material);
    const auto out = test_support::run_command("/usr/bin/b3sum --derive-key 'VLESS test context' --no-names " + path);
    ASSERT_EQ(out.exit_code, 0) << out.out;
    const Key k = derive_key(bytes("VLESS test context"), bytes(material));
    std::string hex;
    for (std::uint8_t b : k) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(out.out.substr(0, 64), hex);
  }
  // A byte of either input changes the key.
  EXPECT_NE(derive_key(bytes("a"), bytes("k")), derive_key(bytes("b"), bytes("k")));
  EXPECT_NE(derive_key(bytes("a"), bytes("k")), derive_key(bytes("a"), bytes("l")));
}

TEST(VlessCrypto, NonceCounter) {
  Nonce n{};
  increase_nonce(n);
  EXPECT_EQ(n[11], 1);
  Nonce carry{};
  carry[11] = 0xFF;
  increase_nonce(carry);
  EXPECT_EQ(carry[10], 1);
  EXPECT_EQ(carry[11], 0);
  Nonce all;
  all.fill(0xFF);
  increase_nonce(all);
  EXPECT_EQ(all, Nonce{});
}

TEST(VlessCrypto, AeadBothCiphers) {
  for (bool aes : {true, false}) {
    AeadState a(bytes("ctx"), bytes("key"), aes);
    const Bytes pt = bytes("hello records");
    const Bytes aad = {0x17, 0x03, 0x03, 0x00, 0x1D};
    auto sealed = a.seal(pt, aad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), pt.size() + 16);
    Nonce first{};
    first[11] = 1;  // the first seal uses 00..01
    EXPECT_EQ(a.nonce(), first);
    AeadState b(bytes("ctx"), bytes("key"), aes);
    EXPECT_EQ(*b.open_with_nonce(*sealed, aad, first), pt);
    Nonce ff;
    ff.fill(0xFF);
    EXPECT_EQ(b.open_with_nonce(*sealed, aad, ff).error().to_string(), "VLESS AEAD open failed");
    EXPECT_EQ(b.nonce(), Nonce{});  // opening leaves the counter alone
    Bytes tampered = *sealed;
    tampered[0] ^= 1;
    EXPECT_FALSE(b.open_with_nonce(tampered, aad, first));
    EXPECT_EQ(b.open_with_nonce(Bytes(15), aad, first).error().to_string(),
              "VLESS AEAD ciphertext is shorter than its tag");
  }
}

TEST(VlessCrypto, KeystreamGoesOnAcrossCalls) {
  const std::array<std::uint8_t, 16> iv{9, 8, 7};
  CtrState one(bytes("k"), iv);
  CtrState two(bytes("k"), iv);
  Bytes whole(32, 0);
  one.apply(whole);
  Bytes split(32, 0);
  two.apply(ByteSpan(split).first(10));
  two.apply(ByteSpan(split).subspan(10));
  EXPECT_EQ(whole, split);
  EXPECT_NE(whole, Bytes(32, 0));
}

}  // namespace
}  // namespace quarn::vless_crypto
