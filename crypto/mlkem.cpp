/*
 * Implements ML-KEM-768 on polynomials of 256 coefficients mod 3329, kept reduced between steps so
 * that products fit 32 bits. Key generation expands a public seed into a matrix and a private one
 * into small secrets, multiplies them in the NTT domain and packs the result with fixed-width bit
 * encoders. Encapsulation hashes the message with the key's hash, taking half of the digest as
 * shared key and half as encryption randomness. Decapsulation decrypts, repeats that encryption
 * and selects the real or the rejection key by comparing ciphertexts. Calls share no state but a
 * constant table.
 */
#include "crypto/mlkem.h"

#include <cstring>

#include "crypto/keccak.h"
#include "crypto/mlkem_internal.h"

namespace quarn::crypto::mlkem768 {
namespace {

constexpr int kN = 256;
constexpr std::uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kEta = 2;  // eta1 = eta2 = 2 for ML-KEM-768
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
constexpr std::size_t kVecBytes = kPolyBytes * kK;

using Poly = std::array<std::uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;

constexpr std::uint32_t pow_mod(std::uint32_t base, std::uint32_t exp) {
  std::uint32_t r = 1;
  while (exp-- > 0) r = r * base % kQ;
  return r;
}
// Reverses the low seven bits: 1 becomes 64 and 3 becomes 96, so zetas[1] is 17^64. This order
// lets the transforms walk the table one step at a time.
constexpr std::uint32_t bitrev7(std::uint32_t x) {
  std::uint32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// zeta^BitRev7(i) and the base-case multipliers zeta^(2 BitRev7(i) + 1), with
// zeta = 17, the primitive 256th root of unity mod q.
struct Tables {
  std::array<std::uint16_t, 128> zetas{};
  std::array<std::uint16_t, 128> gammas{};
  constexpr Tables() {
    for (std::uint32_t i = 0; i < 128; ++i) {
      zetas[i] = static_cast<std::uint16_t>(pow_mod(17, bitrev7(i)));
      gammas[i] = static_cast<std::uint16_t>(pow_mod(17, 2 * bitrev7(i) + 1));
    }
  }
};
constexpr Tables kTables;

inline std::uint16_t add(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>((a + b) % kQ); }
// q is added before subtracting because the operands are unsigned: sub(1, 3) is 3327, not a
// wrapped value. b must not exceed a + q.
inline std::uint16_t sub(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>((a + kQ - b) % kQ); }
inline std::uint16_t mul(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(a * b % kQ); }

// Seven in-place layers, using zetas[1] to zetas[127] in order. It stops at len 2, as q has no
// 512th root of unity, so the result is 128 pairs, each a polynomial of degree one, and products
// need mul_acc rather than a coefficient-wise multiply.
void ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kTables.zetas[i++];
      for (int j = start; j < start + len; ++j) {
        // Both outputs need the old f[j], so the upper half is written first and f[j] last.
        const std::uint16_t t = mul(zeta, f[j + len]);
        f[j + len] = sub(f[j], t);
        f[j] = add(f[j], t);
      }
    }
  }
}

// Undoes ntt with the layers in reverse order and the same table read backwards. The table holds
// no inverse powers; subtracting in the order upper minus lower supplies the minus sign that makes
// the forward entries serve as inverses.
void inv_ntt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kTables.zetas[i--];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = add(t, f[j + len]);
        f[j + len] = mul(zeta, sub(f[j + len], t));
      }
    }
  }
  // Seven layers have scaled each coefficient by 128. 128 * 3303 = 422784 = 127 * 3329 + 1, so
  // this factor cancels it.
  for (auto& c : f) c = mul(c, 3303);  // 128^-1 mod q
}

// acc += f * g in the NTT domain.
void mul_acc(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    // Each pair is a0 + a1 X modulo X^2 - gamma, so the X^2 term a1 * b1 folds back into c0 times
    // gamma. The unreduced sums fit: 2 * 3328^2 is about 22 million.
    const std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    const std::uint32_t c0 = (a0 * b0 + mul(mul(a1, b1), kTables.gammas[i])) % kQ;
    const std::uint32_t c1 = (a0 * b1 + a1 * b0) % kQ;
    acc[2 * i] = add(acc[2 * i], c0);
    acc[2 * i + 1] = add(acc[2 * i + 1], c1);
  }
}

// Algorithm 7: a uniform NTT-domain polynomial from SHAKE128(rho || j || i).
void sample_ntt(Poly& a, const std::uint8_t* rho, std::uint8_t j, std::uint8_t i) {
  Shake128 xof;
  xof.absorb({rho, 32});
  const std::uint8_t ji[2] = {j, i};
  xof.absorb(ji);
  std::uint8_t block[kShake128Rate];
  int n = 0;
  while (n < kN) {
    xof.squeeze_blocks(block, 1);
    for (std::size_t at = 0; at + 3 <= sizeof block && n < kN; at += 3) {
      // Three bytes hold two 12-bit candidates: 01 23 45 gives d1 = 0x301 and d2 = 0x452.
      // Candidates of 3329 and above are dropped, since reducing them would favour small values. A
      // block is 168 bytes, a multiple of three, so no bytes carry over to the next.
      const std::uint32_t d1 = block[at] | (std::uint32_t{block[at + 1]} & 0x0f) << 8;
      const std::uint32_t d2 = (block[at + 1] >> 4) | std::uint32_t{block[at + 2]} << 4;
      if (d1 < kQ) a[n++] = static_cast<std::uint16_t>(d1);
      // n is tested again because d1 may just have filled the last slot.
      if (d2 < kQ && n < kN) a[n++] = static_cast<std::uint16_t>(d2);
    }
  }
}

// Algorithm 8 for eta = 2 over PRF(s, b) = SHAKE256(s || b, 128 bytes).
void sample_cbd(Poly& f, const std::uint8_t* s, std::uint8_t b) {
  Shake256 prf;
  prf.absorb({s, 32});
  prf.absorb({&b, 1});
  std::uint8_t buf[64 * kEta];
  prf.squeeze(buf);
  for (int i = 0; i < kN; ++i) {
    // Four bits per coefficient: x = b0 + b1, y = b2 + b3.
    const std::uint32_t bits = (buf[i / 2] >> (4 * (i % 2))) & 0x0f;
    const std::uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    const std::uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    // Nibble 0b0011 gives 2; 0b1100 gives -2, stored as 3327 to stay in [0, q).
    f[i] = sub(x, y);
  }
}

// ByteEncode_d / ByteDecode_d: little-endian packing of d-bit values.
void encode(std::uint8_t* out, const Poly& f, int d) {
  // Values must be below 2^d or they spill into their neighbour. With d = 12, 0x123 and 0x456
  // become 23 61 45. 256 * d bits is a whole number of bytes (32 * d), so nothing is left in acc
  // at the end.
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t at = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= std::uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      out[at++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}
void decode(Poly& f, const std::uint8_t* in, int d) {
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t at = 0;
  // Reads exactly 32 * d bytes. With d = 12 a result can be as high as 4095, so the caller has to
  // reduce it mod q.
  const std::uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= std::uint32_t{in[at++]} << bits;
      bits += 8;
    }
    f[i] = static_cast<std::uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// Rounds x * 2^d / q to the nearest integer. The mask wraps the top of the range to zero: for d =
// 10, x = 3328 rounds to 1024 and becomes 0, which is right because 3328 is -1 mod q.
inline std::uint16_t compress(std::uint32_t x, int d) {
  return static_cast<std::uint16_t>((((x << d) + kQ / 2) / kQ) & ((1u << d) - 1));
}
// The added half rounds to nearest: y = 8 with d = 4 gives (26632 + 8) >> 4 = 1665.
inline std::uint16_t decompress(std::uint32_t y, int d) {
  return static_cast<std::uint16_t>((y * kQ + (1u << (d - 1))) >> d);
}

void encode_vec(std::uint8_t* out, const Vec& v) {
  for (int i = 0; i < kK; ++i) encode(out + i * kPolyBytes, v[i], 12);
}
// ByteDecode_12 of a vector, coefficients reduced mod q; false when one was
// not below q (the modulus check of an encapsulation key).
bool decode_vec(Vec& v, const std::uint8_t* in) {
  std::uint32_t bad = 0;
  for (int i = 0; i < kK; ++i) {
    decode(v[i], in + i * kPolyBytes, 12);
    for (auto& c : v[i]) {
      // For c = 3329 the subtraction wraps to 0xffffffff and its top bit is 1; for c up to 3328 it
      // is 0. The flag is collected without an early exit because decryption also decodes the
      // secret vector here.
      bad |= (kQ - 1 - std::uint32_t{c}) >> 31;
      c = static_cast<std::uint16_t>(c % kQ);
    }
  }
  return bad == 0;
}

// The matrix A-hat (transposed when asked) from rho.
void expand_matrix(std::array<Vec, kK>& a, const std::uint8_t* rho, bool transposed) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      // The sampler gets j then i in both cases; only the destination is swapped. Encryption
      // therefore sees the same entries as key generation.
      sample_ntt(transposed ? a[j][i] : a[i][j], rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i));
    }
  }
}

// K-PKE.Encrypt (Algorithm 14) for a checked key.
void pke_encrypt(std::uint8_t* ct, const Vec& t_hat, const std::uint8_t* rho, const std::uint8_t* m,
                 const std::uint8_t* r) {
  std::array<Vec, kK> at;  // A-hat transposed: at[i][j] = A[j][i]
  expand_matrix(at, rho, true);
  Vec y, e1;
  Poly e2;
  // One counter runs through y (0 to 2), e1 (3 to 5) and e2 (6), so no two polynomials share a PRF
  // input. Changing the order changes the ciphertext and breaks the re-encryption check.
  std::uint8_t n = 0;
  for (auto& p : y) sample_cbd(p, r, n++);
  for (auto& p : e1) sample_cbd(p, r, n++);
  sample_cbd(e2, r, n++);
  // The noise e1 and e2 stays in the normal domain, because it is added after the inverse
  // transform.
  for (auto& p : y) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) mul_acc(u, at[i][j], y[j]);
    inv_ntt(u);
    for (int c = 0; c < kN; ++c) u[c] = compress(add(u[c], e1[i][c]), kDu);
    // 320 = 32 * 10 bytes per polynomial; three of them and the 128 bytes of v make the 1088-byte
    // ciphertext.
    encode(ct + i * 320, u, kDu);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) mul_acc(v, t_hat[j], y[j]);
  inv_ntt(v);
  for (int c = 0; c < kN; ++c) {
    const std::uint32_t bit = (m[c / 8] >> (c % 8)) & 1;
    // A set bit becomes 1665, about q / 2 and so as far from 0 as possible, which leaves the most
    // room for noise.
    const std::uint16_t mu = static_cast<std::uint16_t>(bit * ((kQ + 1) / 2));  // Decompress_1
    v[c] = compress(add(add(v[c], e2[c]), mu), kDv);
  }
  encode(ct + kK * 320, v, kDv);
}

// K-PKE.Decrypt (Algorithm 15).
void pke_decrypt(std::uint8_t m[32], const std::uint8_t* dk_pke, const std::uint8_t* ct) {
  Vec s_hat;
  decode_vec(s_hat, dk_pke);  // a decapsulation key is checked by its hash only
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u;
    decode(u, ct + i * 320, kDu);
    for (auto& c : u) c = decompress(c, kDu);
    ntt(u);
    mul_acc(w, s_hat[i], u);
  }
  inv_ntt(w);
  Poly v;
  decode(v, ct + kK * 320, kDv);
  // The bits are ORed in below, so m has to start at zero.
  std::memset(m, 0, 32);
  for (int c = 0; c < kN; ++c) {
    // v - w is the encoded bit plus small noise. One-bit compression maps 833 to 2496 to 1 and the
    // rest to 0, so 1665 plus or minus a few hundred still reads as 1.
    const std::uint16_t bit = compress(sub(decompress(v[c], kDv), w[c]), 1);
    m[c / 8] |= static_cast<std::uint8_t>(bit << (c % 8));
  }
}

// Hashes a || b; the two lengths together must not exceed 65.
std::array<std::uint8_t, 64> g_hash(const std::uint8_t* a, std::size_t alen, const std::uint8_t* b, std::size_t blen) {
  std::uint8_t buf[64 + 1];
  std::memcpy(buf, a, alen);
  std::memcpy(buf + alen, b, blen);
  return sha3_512({buf, alen + blen});
}

}  // namespace

void keygen(const Seed& d, const Seed& z, EncapsKey& ek, DecapsKey& dk) noexcept {
  // The parameter byte makes the same d expand differently for another ML-KEM size.
  const std::uint8_t k = kK;
  keygen_from_rho_sigma(g_hash(d.data(), 32, &k, 1), z, ek, dk);
}

void keygen_from_rho_sigma(const std::array<std::uint8_t, 64>& rho_sigma, const Seed& z, EncapsKey& ek,
                           DecapsKey& dk) noexcept {
  const std::uint8_t* rho = rho_sigma.data();
  const std::uint8_t* sigma = rho_sigma.data() + 32;
  std::array<Vec, kK> a;
  expand_matrix(a, rho, false);
  Vec s, e;
  std::uint8_t n = 0;
  for (auto& p : s) sample_cbd(p, sigma, n++);
  for (auto& p : e) sample_cbd(p, sigma, n++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  Vec t;
  for (int i = 0; i < kK; ++i) {
    // Starting the accumulator from e[i] adds the error term, giving t = A s + e. t and s are
    // stored as they are, in the NTT domain.
    t[i] = e[i];
    for (int j = 0; j < kK; ++j) mul_acc(t[i], a[i][j], s[j]);
  }
  encode_vec(ek.data(), t);
  std::memcpy(ek.data() + kVecBytes, rho, 32);
  // Layout that decaps relies on: 1152 bytes of s, 1184 of ek, 32 of its hash and 32 of z, 2400 in
  // all.
  encode_vec(dk.data(), s);
  std::memcpy(dk.data() + kVecBytes, ek.data(), kEncapsKeyBytes);
  const auto h = sha3_256(ek);
  std::memcpy(dk.data() + kVecBytes + kEncapsKeyBytes, h.data(), 32);
  std::memcpy(dk.data() + kVecBytes + kEncapsKeyBytes + 32, z.data(), 32);
}

namespace {

// The caller must have checked the length of ek. A coefficient out of range returns false before
// ct or key is written.
bool encaps_checked(std::span<const std::uint8_t> ek, const std::uint8_t* ek_hash, const std::uint8_t* m,
                    std::uint8_t* ct, std::uint8_t* key) {
  Vec t_hat;
  if (!decode_vec(t_hat, ek.data())) return false;
  const auto k_r = g_hash(m, 32, ek_hash, 32);
  pke_encrypt(ct, t_hat, ek.data() + kVecBytes, m, k_r.data() + 32);
  std::memcpy(key, k_r.data(), 32);
  return true;
}

}  // namespace

bool encaps(std::span<const std::uint8_t> ek, const Seed& m, Ciphertext& ct, SharedKey& key) noexcept {
  if (ek.size() != kEncapsKeyBytes) return false;
  const auto h = sha3_256(ek);
  return encaps_checked(ek, h.data(), m.data(), ct.data(), key.data());
}

bool decaps(std::span<const std::uint8_t> dk, std::span<const std::uint8_t> ct, SharedKey& key) noexcept {
  if (dk.size() != kDecapsKeyBytes || ct.size() != kCiphertextBytes) return false;
  const std::uint8_t* ek = dk.data() + kVecBytes;
  const std::uint8_t* h = ek + kEncapsKeyBytes;
  const std::uint8_t* z = h + 32;
  const auto ek_hash = sha3_256({ek, kEncapsKeyBytes});
  std::uint8_t diff = 0;
  for (int i = 0; i < 32; ++i) diff |= static_cast<std::uint8_t>(ek_hash[i] ^ h[i]);
  if (diff != 0) return false;  // a malformed key, not a secret

  std::uint8_t m[32];
  pke_decrypt(m, dk.data(), ct.data());
  // The stored hash can stand in for a fresh one, as the two were just found equal.
  const auto k_r = g_hash(m, 32, h, 32);
  // K-bar = J(z || c).
  Shake256 j;
  j.absorb({z, 32});
  j.absorb(ct);
  std::uint8_t reject[32];
  j.squeeze(reject);

  Vec t_hat;
  decode_vec(t_hat, ek);  // FIPS 203 checks this key by its hash only
  Ciphertext again;
  pke_encrypt(again.data(), t_hat, ek + kVecBytes, m, k_r.data() + 32);
  // The 32-bit width lets the subtraction below borrow: 0 - 1 is 0xffffffff, whose second byte is
  // 0xff, while 1 to 255 minus one leaves that byte 0.
  std::uint32_t d = 0;
  for (std::size_t i = 0; i < kCiphertextBytes; ++i) d |= static_cast<std::uint32_t>(again[i] ^ ct[i]);
  // mask = 0xff when the ciphertexts are equal, else 0, without a branch.
  const std::uint8_t mask = static_cast<std::uint8_t>(((d - 1) >> 8) & 0xff);
  for (int i = 0; i < 32; ++i) {
    key[i] = static_cast<std::uint8_t>((k_r[i] & mask) | (reject[i] & ~mask));
  }
  return true;
}

// A view into dk, valid only as long as dk lives.
std::span<const std::uint8_t, kEncapsKeyBytes> encaps_key_of(const DecapsKey& dk) noexcept {
  return std::span<const std::uint8_t, kEncapsKeyBytes>(dk.data() + kVecBytes, kEncapsKeyBytes);
}

}  // namespace quarn::crypto::mlkem768
