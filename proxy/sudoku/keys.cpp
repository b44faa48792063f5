#include "proxy/sudoku/keys.h"

#include <memory>
#include <openssl/bn.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <stdexcept>
#include <vector>

#include "common/percent.h"
#include "common/random.h"
#include "common/unicode.h"

namespace quarn::sudoku {
namespace {

// The group order l, little-endian.
constexpr Key32 kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

std::string hex(ConstByteSpan bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool unhex(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

void sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

std::string public_hex(const Key32& scalar) {
  sodium_ready();
  Key32 point{};
  // The zero scalar is refused, but the identity is written all the same:
  // its encoding is the canonical key of s = 0.
  (void)crypto_scalarmult_ed25519_base_noclamp(point.data(), scalar.data());
  return hex(point);
}

struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_dec(const char* text) {
  BIGNUM* b = nullptr;
  BN_dec2bn(&b, text);
  return Bn(b);
}

}  // namespace

std::string_view aead_word(AeadMethod method) noexcept {
  switch (method) {
    case AeadMethod::ChaCha20Poly1305: return "chacha20-poly1305";
    case AeadMethod::Aes128Gcm: return "aes-128-gcm";
    case AeadMethod::None: return "none";
  }
  return "none";
}

bool is_canonical_scalar(const Key32& s) noexcept {
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to l
}

bool decodes_as_point(const Key32& encoded) {
  static const Bn p = [] {
    Bn v(BN_new());
    BN_set_bit(v.get(), 255);
    BN_sub_word(v.get(), 19);
    return v;
  }();
  static const Bn d = bn_dec("37095705934669439343138083508754565189542113879843219016388785533085940283555");
  static const Bn half = [] {  // (p - 1) / 2
    Bn v(BN_dup(p.get()));
    BN_sub_word(v.get(), 1);
    BN_rshift1(v.get(), v.get());
    return v;
  }();
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Key32 le = encoded;
  le[31] &= 0x7f;
  Bn y(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
  Bn y2(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()), r(BN_new());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  if (BN_is_zero(v.get())) return false;
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  if (BN_is_zero(x2.get())) return true;
  BN_mod_exp(r.get(), x2.get(), half.get(), p.get(), ctx.get());
  return BN_is_one(r.get());
}

QResult<std::string> canonical_client_key(std::string_view key) {
  const std::string_view trimmed = trim_unicode_space(key);
  std::vector<std::uint8_t> raw;
  if (!unhex(trimmed, raw) || (raw.size() != 32 && raw.size() != 64)) return std::string(trimmed);
  if (raw.size() == 64) {
    Key32 r{}, k{};
    std::copy(raw.begin(), raw.begin() + 32, r.begin());
    std::copy(raw.begin() + 32, raw.end(), k.begin());
    if (!is_canonical_scalar(r)) return unexpected(QuarnError::config("sudoku split private scalar r is not canonical"));
    if (!is_canonical_scalar(k)) return unexpected(QuarnError::config("sudoku split private scalar k is not canonical"));
    sodium_ready();
    Key32 s{};
    crypto_core_ed25519_scalar_add(s.data(), r.data(), k.data());
    return public_hex(s);
  }
  Key32 b{};
  std::copy(raw.begin(), raw.end(), b.begin());
  if (decodes_as_point(b)) return hex(b);
  if (!is_canonical_scalar(b)) return unexpected(QuarnError::config("sudoku 32-byte private scalar is not canonical"));
  return public_hex(b);
}

std::array<std::uint8_t, 32> sha256(ConstByteSpan data) {
  std::array<std::uint8_t, 32> d{};
  SHA256(data.data(), data.size(), d.data());
  return d;
}

std::array<std::uint8_t, 32> hmac_sha256(ConstByteSpan key, ConstByteSpan data) {
  std::array<std::uint8_t, 32> out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

Key32 hkdf_expand(const Key32& prk, std::string_view info) {
  std::array<std::uint8_t, 64> msg{};
  const std::size_t n = std::min(info.size(), msg.size() - 1);
  std::copy_n(info.begin(), n, msg.begin());
  msg[n] = 0x01;
  return hmac_sha256(prk, ConstByteSpan(msg.data(), n + 1));
}

BaseKeys psk_bases(std::string_view canonical_key) {
  const Key32 p = sha256({reinterpret_cast<const std::uint8_t*>(canonical_key.data()), canonical_key.size()});
  return {hkdf_expand(p, "sudoku-psk-c2s"), hkdf_expand(p, "sudoku-psk-s2c")};
}

BaseKeys session_bases(std::string_view psk, const Key32& shared, const std::array<std::uint8_t, 16>& nonce) {
  const Key32 salt = sha256({reinterpret_cast<const std::uint8_t*>(psk.data()), psk.size()});
  std::array<std::uint8_t, 48> msg{};
  std::copy(shared.begin(), shared.end(), msg.begin());
  std::copy(nonce.begin(), nonce.end(), msg.begin() + 32);
  const Key32 prk = hmac_sha256(salt, msg);
  sodium_memzero(msg.data(), msg.size());
  return {hkdf_expand(prk, "sudoku-session-c2s"), hkdf_expand(prk, "sudoku-session-s2c")};
}

Key32 epoch_key(const Key32& base, std::uint32_t epoch, AeadMethod method) {
  std::array<std::uint8_t, 40> msg{};
  constexpr std::string_view kLabel = "sudoku-record:";
  std::size_t n = 0;
  for (char c : kLabel) msg[n++] = static_cast<std::uint8_t>(c);
  for (char c : aead_word(method)) msg[n++] = static_cast<std::uint8_t>(c);
  for (int shift = 24; shift >= 0; shift -= 8) msg[n++] = static_cast<std::uint8_t>(epoch >> shift);
  return hmac_sha256(base, ConstByteSpan(msg.data(), n));
}

std::uint64_t random_nonzero_u64() noexcept {
  for (;;) {
    const std::uint64_t v = random_u64();
    if (v != 0 && v != ~std::uint64_t{0}) return v;
  }
}

}  // namespace quarn::sudoku
