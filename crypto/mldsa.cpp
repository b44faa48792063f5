/*
 * Generates ML-DSA-65 keys, signs and verifies. Messages are first hashed with the key hash and
 * context into a 64-byte mu, which the signing and verifying cores take; callers that already hold
 * mu enter there directly. Signing draws a mask, derives a challenge from the commitment's high
 * bits and retries until the response passes its bounds, while verification rebuilds those high
 * bits from the public key and hints and compares the challenge hash. Matrix products happen in
 * the NTT domain, so polynomials are transformed before mul_acc and brought back before rounding,
 * norm checks or packing.
 */
#include "crypto/mldsa.h"

#include <cstring>

#include "crypto/keccak.h"

namespace quarn::crypto::mldsa65 {
namespace {

constexpr int kN = 256;
constexpr std::int32_t kQ = 8380417;
constexpr int kD = 13;
constexpr int kTau = 49;
constexpr std::size_t kCTildeBytes = 48;  // lambda / 4
constexpr std::int32_t kGamma1 = 1 << 19;
// Evaluates to 261888, so 2 * kGamma2 = 523776 divides q - 1 exactly 16 times and high parts fit
// in 4 bits.
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
constexpr int kK = 6;
constexpr int kL = 5;
constexpr std::int32_t kEta = 4;
// Bounds a coefficient of c * s1 or c * s2: 49 nonzero terms of size 1 times at most 4 gives 196.
constexpr std::int32_t kBeta = kTau * kEta;
constexpr int kOmega = 55;

constexpr std::size_t kT1PolyBytes = 320;  // 10 bits
constexpr std::size_t kEtaPolyBytes = 128;  // 4 bits
constexpr std::size_t kT0PolyBytes = 416;  // 13 bits
constexpr std::size_t kZPolyBytes = 640;   // 20 bits
constexpr std::size_t kW1PolyBytes = 128;  // 4 bits

using Poly = std::array<std::int32_t, kN>;  // coefficients in [0, q) unless noted
template <int M>
using Vec = std::array<Poly, M>;

// The linear loop is enough because exponents stay at or below 255 and the table is built at
// compile time.
constexpr std::int64_t pow_mod(std::int64_t base, std::int64_t exp) {
  std::int64_t r = 1;
  while (exp-- > 0) r = r * base % kQ;
  return r;
}
constexpr int bitrev8(int x) {
  int r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1) << (7 - i);
  return r;
}
struct Zetas {
  std::array<std::int32_t, 256> z{};
  constexpr Zetas() {
    // Bit-reversed order lets both transforms walk the table linearly: ntt uses entries 1 to 255
    // upwards, inv_ntt the same ones downwards. Entry 1 is 1753^128.
    for (int i = 0; i < 256; ++i) z[i] = static_cast<std::int32_t>(pow_mod(1753, bitrev8(i)));
  }
};
constexpr Zetas kZetas;

inline std::int32_t reduce(std::int64_t a) {
  // C++ remainders keep the dividend's sign, so -3 stays -3 here and becomes q - 3 below.
  std::int64_t r = a % kQ;
  return static_cast<std::int32_t>(r < 0 ? r + kQ : r);
}
inline std::int32_t mulq(std::int32_t a, std::int32_t b) { return reduce(std::int64_t{a} * b); }
inline std::int32_t addq(std::int32_t a, std::int32_t b) { return reduce(std::int64_t{a} + b); }
inline std::int32_t subq(std::int32_t a, std::int32_t b) { return reduce(std::int64_t{a} - b); }
// The centred representative, in (-q/2, q/2].
inline std::int32_t centred(std::int32_t a) { return a > (kQ - 1) / 2 ? a - kQ : a; }

void ntt(Poly& w) {
  int m = 0;
  for (int len = 128; len >= 1; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int32_t z = kZetas.z[++m];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = mulq(z, w[j + len]);
        w[j + len] = subq(w[j], t);
        w[j] = addq(w[j], t);
      }
    }
  }
}

// Undoes ntt layer by layer in the opposite order, with negated zetas in place of inverses.
void inv_ntt(Poly& w) {
  int m = 256;
  for (int len = 1; len < kN; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int32_t z = kQ - kZetas.z[--m];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = w[j];
        w[j] = addq(t, w[j + len]);
        w[j + len] = mulq(z, subq(t, w[j + len]));
      }
    }
  }
  // Each of the eight layers leaves a factor of 2, so the total of 256 is divided out here; 256 *
  // 8347681 = 255 * q + 1.
  for (auto& c : w) c = mulq(c, 8347681);  // 256^-1 mod q
}

// Coefficient-wise product, which equals polynomial multiplication only when both inputs are in
// the NTT domain. It adds to acc, so callers must start from a zeroed or partial sum.
void mul_acc(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) acc[i] = addq(acc[i], mulq(a[i], b[i]));
}

// ExpandA: A[r][s] = RejNTTPoly(rho || s || r).
void expand_a(std::array<Vec<kL>, kK>& a, const std::uint8_t* rho) {
  for (int r = 0; r < kK; ++r) {
    for (int s = 0; s < kL; ++s) {
      Shake128 g;
      g.absorb({rho, 32});
      const std::uint8_t sr[2] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r)};
      g.absorb(sr);
      std::uint8_t block[kShake128Rate];
      int n = 0;
      while (n < kN) {
        g.squeeze_blocks(block, 1);
        // The 168-byte block holds exactly 56 three-byte candidates, so none straddles two blocks.
        for (std::size_t at = 0; at + 3 <= sizeof block && n < kN; at += 3) {
          const std::int32_t z = block[at] | block[at + 1] << 8 | (block[at + 2] & 0x7f) << 16;
          // Masking gives 23-bit candidates; dropping those at or above q, instead of reducing
          // them, keeps the coefficients uniform.
          if (z < kQ) a[r][s][n++] = z;
        }
      }
    }
  }
}

// RejBoundedPoly for eta = 4 over SHAKE256(rho' || index as 2 bytes).
void rej_bounded(Poly& p, const std::uint8_t* rho_prime, std::uint16_t index) {
  Shake256 h;
  h.absorb({rho_prime, 64});
  const std::uint8_t idx[2] = {static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)};
  h.absorb(idx);
  int n = 0;
  std::uint8_t block[kShake256Rate];
  while (n < kN) {
    h.squeeze_blocks(block, 1);
    for (std::size_t at = 0; at < sizeof block && n < kN; ++at) {
      const int z0 = block[at] & 0x0f, z1 = block[at] >> 4;
      // Nibbles 0 to 8 map to 4 down to -4 and larger ones are dropped. A nibble of 6 gives -2,
      // stored as q - 2.
      if (z0 < 9) p[n++] = reduce(4 - z0);
      // The low nibble may just have filled the last slot, so the count is checked again.
      if (z1 < 9 && n < kN) p[n++] = reduce(4 - z1);
    }
  }
}

// Little-endian packing of `bits`-bit values.
void pack(std::uint8_t* out, const std::uint32_t* v, int count, int bits) {
  std::uint64_t acc = 0;
  int have = 0;
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    acc |= std::uint64_t{v[i]} << have;
    have += bits;
    // Fewer than 8 bits remain after this loop, so acc cannot overflow at the widths used. Nothing
    // is flushed at the end: 256 values of any whole bit width fill whole bytes.
    while (have >= 8) {
      out[at++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}
void unpack(std::uint32_t* v, const std::uint8_t* in, int count, int bits) {
  std::uint64_t acc = 0;
  int have = 0;
  std::size_t at = 0;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (int i = 0; i < count; ++i) {
    while (have < bits) {
      acc |= std::uint64_t{in[at++]} << have;
      have += 8;
    }
    v[i] = static_cast<std::uint32_t>(acc & mask);
    acc >>= bits;
    have -= bits;
  }
}

// BitPack(w, a, b): b - w as bits; BitUnpack gives w = b - value (mod q).
void bit_pack(std::uint8_t* out, const Poly& w, std::int32_t b, int bits) {
  std::uint32_t v[kN];
  // Centring comes first so the difference is small and non-negative: with b = 4, a stored q - 2
  // means -2 and packs as 6.
  for (int i = 0; i < kN; ++i) v[i] = static_cast<std::uint32_t>(b - centred(w[i]));
  pack(out, v, kN, bits);
}
void bit_unpack(Poly& w, const std::uint8_t* in, std::int32_t b, int bits) {
  std::uint32_t v[kN];
  unpack(v, in, kN, bits);
  for (int i = 0; i < kN; ++i) w[i] = reduce(std::int64_t{b} - v[i]);
}

void power2round(std::int32_t r, std::int32_t& r1, std::int32_t& r0) {
  std::int32_t low = r & ((1 << kD) - 1);
  // Moves the low part into (-4096, 4096]. For r = 5000, low becomes -3192 and r1 is 1, since 8192
  // - 3192 = 5000. The largest r, q - 1, gives r1 = 1023, which just fits 10 bits.
  if (low > (1 << (kD - 1))) low -= 1 << kD;
  r1 = (r - low) >> kD;
  r0 = low;
}

// Decompose(r) with 2 gamma2: r = r1 * 2 gamma2 + r0.
void decompose(std::int32_t r, std::int32_t& r1, std::int32_t& r0) {
  std::int32_t low = r % (2 * kGamma2);
  if (low > kGamma2) low -= 2 * kGamma2;
  // Without this case values near q would get high part 16, which does not fit 4 bits. For r = q -
  // 1, low is 0, and the result is r1 = 0 with r0 = -1.
  if (r - low == kQ - 1) {
    r1 = 0;
    r0 = low - 1;
  } else {
    r1 = (r - low) / (2 * kGamma2);
    r0 = low;
  }
}
std::int32_t high_bits(std::int32_t r) {
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  return r1;
}
std::int32_t low_bits(std::int32_t r) {
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  return r0;
}
std::int32_t use_hint(bool h, std::int32_t r) {
  constexpr std::int32_t m = (kQ - 1) / (2 * kGamma2);
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  if (!h) return r1;
  // Steps to the neighbouring high part on the side r0 points to, modulo 16: 15 with a positive r0
  // wraps to 0, and 0 with a non-positive r0 wraps to 15.
  return r0 > 0 ? (r1 + 1) % m : (r1 - 1 + m) % m;
}

std::int32_t inf_norm(const Poly& p) {
  std::int32_t m = 0;
  for (auto c : p) {
    // Size is measured around zero, so a stored q - 3 counts as 3.
    const std::int32_t a = centred(c) < 0 ? -centred(c) : centred(c);
    m = a > m ? a : m;
  }
  return m;
}

void w1_encode(std::uint8_t* out, const Vec<kK>& w1) {
  for (int i = 0; i < kK; ++i) {
    std::uint32_t v[kN];
    for (int j = 0; j < kN; ++j) v[j] = static_cast<std::uint32_t>(w1[i][j]);
    pack(out + i * kW1PolyBytes, v, kN, 4);
  }
}

void sample_in_ball(Poly& c, const std::uint8_t* c_tilde) {
  Shake256 h;
  h.absorb({c_tilde, kCTildeBytes});
  std::uint8_t s[8];
  h.squeeze(s);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= std::uint64_t{s[i]} << (8 * i);
  c.fill(0);
  for (int i = kN - kTau; i < kN; ++i) {
    std::uint8_t j;
    do {
      h.squeeze({&j, 1});
    } while (j > i);
    // Moves whatever sat at j into the still empty slot i before j gets its sign. No nonzero value
    // is lost, so exactly 49 coefficients end up as 1 or -1.
    c[i] = c[j];
    c[j] = (signs & 1) ? kQ - 1 : 1;
    signs >>= 1;
  }
}

void shake256(std::uint8_t* out, std::size_t out_len, std::initializer_list<std::span<const std::uint8_t>> parts) {
  Shake256 h;
  for (auto p : parts) h.absorb(p);
  h.squeeze({out, out_len});
}

// The three pointers refer into the caller's key bytes, which must outlive this struct; the
// polynomials are decoded copies.
struct Expanded {
  const std::uint8_t* rho;
  const std::uint8_t* key;
  const std::uint8_t* tr;
  Vec<kL> s1;
  Vec<kK> s2;
  Vec<kK> t0;
};

// skDecode; false when s1 or s2 has a coefficient outside [-eta, eta].
bool sk_decode(Expanded& e, const std::uint8_t* sk) {
  e.rho = sk;
  e.key = sk + 32;
  e.tr = sk + 64;
  const std::uint8_t* p = sk + 128;
  bool ok = true;
  auto eta_poly = [&](Poly& w) {
    std::uint32_t v[kN];
    unpack(v, p, kN, 4);
    for (int i = 0; i < kN; ++i) {
      // Nibbles 9 to 15 would decode below -4. Decoding carries on after one, and the caller
      // discards the result when ok is false.
      ok &= v[i] <= 2 * static_cast<std::uint32_t>(kEta);
      w[i] = reduce(std::int64_t{kEta} - v[i]);
    }
    p += kEtaPolyBytes;
  };
  for (auto& w : e.s1) eta_poly(w);
  for (auto& w : e.s2) eta_poly(w);
  for (auto& w : e.t0) {
    bit_unpack(w, p, 1 << (kD - 1), kD);
    p += kT0PolyBytes;
  }
  return ok;
}

std::optional<Signature> sign_internal(std::span<const std::uint8_t> sk, const std::uint8_t* mu,
                                       const Seed& rnd) {
  if (sk.size() != kSecretKeyBytes) return std::nullopt;
  Expanded e;
  if (!sk_decode(e, sk.data())) return std::nullopt;
  for (auto& w : e.s1) ntt(w);
  for (auto& w : e.s2) ntt(w);
  for (auto& w : e.t0) ntt(w);
  std::array<Vec<kL>, kK> a;
  expand_a(a, e.rho);
  std::uint8_t rho2[64];
  // Mixes the key, rnd and mu into the seed for all masks, so equal inputs give an equal
  // signature.
  shake256(rho2, 64, {{e.key, 32}, rnd, {mu, 64}});

  // Each attempt consumes kL counter values, so no mask polynomial repeats on a retry: the first
  // uses 0 to 4, the second 5 to 9.
  for (std::uint32_t kappa = 0;; kappa += kL) {
    Vec<kL> y, y_hat;
    for (int r = 0; r < kL; ++r) {
      std::uint8_t buf[kZPolyBytes];
      const std::uint16_t n = static_cast<std::uint16_t>(kappa + r);
      const std::uint8_t nb[2] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
      shake256(buf, sizeof buf, {{rho2, 64}, nb});
      bit_unpack(y[r], buf, kGamma1, 20);
      // The untransformed y is kept because z = y + c * s1 is formed in the normal domain.
      y_hat[r] = y[r];
      ntt(y_hat[r]);
    }
    Vec<kK> w, w1;
    for (int i = 0; i < kK; ++i) {
      w[i].fill(0);
      for (int j = 0; j < kL; ++j) mul_acc(w[i], a[i][j], y_hat[j]);
      inv_ntt(w[i]);
      for (int c = 0; c < kN; ++c) w1[i][c] = high_bits(w[i][c]);
    }
    // Zero filling matters: unused hint slots stay 0, and verify_mu refuses anything else there.
    Signature sig{};
    std::uint8_t w1_bytes[kK * kW1PolyBytes];
    w1_encode(w1_bytes, w1);
    shake256(sig.data(), kCTildeBytes, {{mu, 64}, w1_bytes});
    Poly c;
    // The challenge is expanded from the hash bytes just stored in the signature, so the verifier
    // can derive the same polynomial from them.
    sample_in_ball(c, sig.data());
    ntt(c);

    Vec<kL> z;
    bool reject = false;
    for (int j = 0; j < kL && !reject; ++j) {
      Poly cs1{};
      mul_acc(cs1, c, e.s1[j]);
      inv_ntt(cs1);
      for (int n = 0; n < kN; ++n) z[j][n] = addq(y[j][n], cs1[n]);
      // A z at or beyond 524288 - 196 = 524092 could reveal something about s1, so the attempt is
      // dropped. The loop stops early and leaves later z entries unset, which is fine because a
      // rejected attempt never reaches packing.
      reject = inf_norm(z[j]) >= kGamma1 - kBeta;
    }
    if (reject) continue;
    Vec<kK> r0v;  // w - c s2
    for (int i = 0; i < kK && !reject; ++i) {
      Poly cs2{};
      mul_acc(cs2, c, e.s2[i]);
      inv_ntt(cs2);
      for (int n = 0; n < kN; ++n) {
        r0v[i][n] = subq(w[i][n], cs2[n]);
        const std::int32_t lb = low_bits(r0v[i][n]);
        // Keeping low parts under 261888 - 196 = 261692 ensures that adding back c * s2 cannot
        // change the high bits that were hashed.
        if ((lb < 0 ? -lb : lb) >= kGamma2 - kBeta) reject = true;
      }
    }
    if (reject) continue;
    Vec<kK> hint;
    int ones = 0;
    for (int i = 0; i < kK && !reject; ++i) {
      Poly ct0{};
      mul_acc(ct0, c, e.t0[i]);
      inv_ntt(ct0);
      if (inf_norm(ct0) >= kGamma2) reject = true;
      for (int n = 0; n < kN; ++n) {
        // MakeHint(-ct0, w - cs2 + ct0).
        const std::int32_t r = addq(r0v[i][n], ct0[n]);
        // The verifier can compute only r, which includes the ct0 part missing from the public
        // key. A 1 marks where that shifts the high bits away from those of w - c * s2.
        hint[i][n] = high_bits(r) != high_bits(subq(r, ct0[n])) ? 1 : 0;
        ones += hint[i][n];
      }
    }
    // The encoding has only 55 position slots, so a larger count must be rejected before the
    // writes below.
    if (reject || ones > kOmega) continue;

    std::uint8_t* out = sig.data() + kCTildeBytes;
    for (int j = 0; j < kL; ++j) bit_pack(out + j * kZPolyBytes, z[j], kGamma1, 20);
    out += kL * kZPolyBytes;
    int index = 0;
    for (int i = 0; i < kK; ++i) {
      for (int n = 0; n < kN; ++n) {
        if (hint[i][n]) out[index++] = static_cast<std::uint8_t>(n);
      }
      // Stores the running total, not the count per polynomial: counts of 2, 0 and 3 are written
      // as 2, 2 and 5.
      out[kOmega + i] = static_cast<std::uint8_t>(index);
    }
    return sig;
  }
}

void message_mu(std::uint8_t* mu, const std::uint8_t* tr, std::span<const std::uint8_t> msg,
                std::span<const std::uint8_t> ctx) {
  // The context length takes one byte, so callers must refuse contexts over 255 bytes first.
  // Prefixing it keeps the boundary between context and message unambiguous.
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(ctx.size())};
  shake256(mu, 64, {{tr, 64}, prefix, ctx, msg});
}

}  // namespace

void keygen(const Seed& xi, PublicKey& pk, SecretKey& sk) noexcept {
  std::uint8_t seeds[128];
  const std::uint8_t kl[2] = {kK, kL};
  // The 128 bytes split into 32 for rho, 64 for the secret sampling seed and 32 for the signing
  // key seed.
  shake256(seeds, sizeof seeds, {xi, kl});
  const std::uint8_t* rho = seeds;
  const std::uint8_t* rho_prime = seeds + 32;
  const std::uint8_t* key = seeds + 96;
  std::array<Vec<kL>, kK> a;
  expand_a(a, rho);
  Vec<kL> s1, s1_hat;
  Vec<kK> s2;
  for (int r = 0; r < kL; ++r) rej_bounded(s1[r], rho_prime, static_cast<std::uint16_t>(r));
  // Indexes continue at 5 so that s2 does not repeat the streams used for s1.
  for (int r = 0; r < kK; ++r) rej_bounded(s2[r], rho_prime, static_cast<std::uint16_t>(r + kL));
  for (int r = 0; r < kL; ++r) {
    s1_hat[r] = s1[r];
    ntt(s1_hat[r]);
  }
  std::memcpy(pk.data(), rho, 32);
  Vec<kK> t0;
  for (int i = 0; i < kK; ++i) {
    Poly t{};
    for (int j = 0; j < kL; ++j) mul_acc(t, a[i][j], s1_hat[j]);
    inv_ntt(t);
    std::uint32_t t1[kN];
    for (int n = 0; n < kN; ++n) {
      std::int32_t r1, r0;
      // Splits t = A * s1 + s2: the high part goes into the public key, the low part only into the
      // secret key.
      power2round(addq(t[n], s2[i][n]), r1, r0);
      t1[n] = static_cast<std::uint32_t>(r1);
      t0[i][n] = reduce(r0);
    }
    pack(pk.data() + 32 + i * kT1PolyBytes, t1, kN, 10);
  }
  std::uint8_t tr[64];
  // Hashes the complete public key, so it must come after the loop that packs t1.
  shake256(tr, 64, {pk});
  std::memcpy(sk.data(), rho, 32);
  std::memcpy(sk.data() + 32, key, 32);
  std::memcpy(sk.data() + 64, tr, 64);
  std::uint8_t* p = sk.data() + 128;
  for (const auto& w : s1) {
    bit_pack(p, w, kEta, 4);
    p += kEtaPolyBytes;
  }
  for (const auto& w : s2) {
    bit_pack(p, w, kEta, 4);
    p += kEtaPolyBytes;
  }
  for (const auto& w : t0) {
    bit_pack(p, w, 1 << (kD - 1), kD);
    p += kT0PolyBytes;
  }
}

std::optional<Signature> sign(std::span<const std::uint8_t> sk, std::span<const std::uint8_t> msg,
                              std::span<const std::uint8_t> ctx, const Seed& rnd) noexcept {
  // The size check has to precede message_mu, which reads 64 bytes at offset 64 of the key.
  if (ctx.size() > 255 || sk.size() != kSecretKeyBytes) return std::nullopt;
  std::uint8_t mu[64];
  message_mu(mu, sk.data() + 64, msg, ctx);
  return sign_internal(sk, mu, rnd);
}

std::optional<Signature> sign_mu(std::span<const std::uint8_t> sk, const Mu& mu, const Seed& rnd) noexcept {
  return sign_internal(sk, mu.data(), rnd);
}

bool verify_mu(std::span<const std::uint8_t> pk, const Mu& mu, std::span<const std::uint8_t> sig) noexcept {
  if (pk.size() != kPublicKeyBytes || sig.size() != kSignatureBytes) return false;
  // sigDecode, hints first: they may be malformed.
  const std::uint8_t* hints = sig.data() + kCTildeBytes + kL * kZPolyBytes;
  Vec<kK> h{};
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int end = hints[kOmega + i];
    // Running totals may not fall or pass 55; this also keeps the position reads below within
    // their slots.
    if (end < index || end > kOmega) return false;
    const int first = index;
    for (; index < end; ++index) {
      // Positions must rise strictly within a polynomial, so duplicates and reordered copies of
      // the same hints fail.
      if (index > first && hints[index - 1] >= hints[index]) return false;
      h[i][hints[index]] = 1;
    }
  }
  // Slots past the last total must be zero, which leaves one accepted encoding per hint set.
  for (int i = index; i < kOmega; ++i) {
    if (hints[i] != 0) return false;
  }
  Vec<kL> z;
  for (int j = 0; j < kL; ++j) {
    bit_unpack(z[j], sig.data() + kCTildeBytes + j * kZPolyBytes, kGamma1, 20);
    if (inf_norm(z[j]) >= kGamma1 - kBeta) return false;
  }
  std::array<Vec<kL>, kK> a;
  expand_a(a, pk.data());
  Poly c;
  sample_in_ball(c, sig.data());
  ntt(c);
  for (auto& w : z) ntt(w);
  Vec<kK> w1;
  for (int i = 0; i < kK; ++i) {
    std::uint32_t t1[kN];
    unpack(t1, pk.data() + 32 + i * kT1PolyBytes, kN, 10);
    Poly t;
    // The largest value, 1023 << 13 = 8380416, is q - 1, so no reduction is needed before ntt.
    for (int n = 0; n < kN; ++n) t[n] = static_cast<std::int32_t>(t1[n] << kD);
    ntt(t);
    Poly w{};
    for (int j = 0; j < kL; ++j) mul_acc(w, a[i][j], z[j]);
    // Forms A * z - c * t1 * 2^13, which differs from the signer's w by c * s2 and c * t0; the
    // hints below correct the high bits for that.
    for (int n = 0; n < kN; ++n) w[n] = subq(w[n], mulq(c[n], t[n]));
    inv_ntt(w);
    for (int n = 0; n < kN; ++n) w1[i][n] = use_hint(h[i][n] != 0, w[n]);
  }
  std::uint8_t w1_bytes[kK * kW1PolyBytes];
  w1_encode(w1_bytes, w1);
  std::uint8_t c_tilde[kCTildeBytes];
  shake256(c_tilde, kCTildeBytes, {{mu.data(), 64}, w1_bytes});
  return std::memcmp(c_tilde, sig.data(), kCTildeBytes) == 0;
}

bool verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> msg, std::span<const std::uint8_t> ctx,
            std::span<const std::uint8_t> sig) noexcept {
  if (ctx.size() > 255 || pk.size() != kPublicKeyBytes) return false;
  std::uint8_t tr[64];
  // Recomputes the key hash that keygen stored in the secret key, so signer and verifier arrive at
  // the same mu.
  shake256(tr, 64, {pk});
  Mu mu;
  message_mu(mu.data(), tr, msg, ctx);
  return verify_mu(pk, mu, sig);
}

}  // namespace quarn::crypto::mldsa65
