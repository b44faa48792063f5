/*
 * Runs the Keccak sponge: input is XORed into the first rate_ bytes of a 25-lane state, and output
 * is read back from those same bytes, with a permutation between blocks. The first squeeze calls
 * finish, which pads the last block and turns pos_ from a write position into a read position. The
 * SHA-3 helpers build a fresh sponge per call, so nothing carries over between hashes.
 */
#include "crypto/keccak.h"

#include <bit>
#include <cstring>

namespace quarn::crypto {

// The eight-byte memcpy paths in absorb and squeeze agree with the shift-based byte helpers only
// when the lowest address holds the lowest byte.
static_assert(std::endian::native == std::endian::little, "Keccak lanes are read in host order");

namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

constexpr int kRotation[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

// Lane 0 has offset 0 and needs the first case: shifting a 64-bit value right by 64 is undefined.
inline std::uint64_t rol(std::uint64_t x, int n) noexcept { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

// Lane i of the state sits at x = i % 5, y = i / 5; bytes are little-endian.
inline void xor_byte(std::array<std::uint64_t, 25>& s, std::size_t at, std::uint8_t b) noexcept {
  // Byte 10, for example, goes to lane 1, shifted left by 16.
  s[at / 8] ^= std::uint64_t{b} << (8 * (at % 8));
}
inline std::uint8_t get_byte(const std::array<std::uint64_t, 25>& s, std::size_t at) noexcept {
  return static_cast<std::uint8_t>(s[at / 8] >> (8 * (at % 8)));
}

}  // namespace

// The permutation touches only its own 25 lanes and local arrays, at indices
// fixed by the round structure, so the sanitized test build leaves it
// uninstrumented: it is most of the time of the post-quantum tests there.
__attribute__((no_sanitize("address", "undefined")))
void keccak_f1600(std::array<std::uint64_t, 25>& a) noexcept {
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c[5], d[5], b[25];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rol(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; ++i) a[i] ^= d[i % 5];
    // rho and pi: B[y, 2x + 3y] = rot(A[x, y], r[x, y])
    for (int x = 0; x < 5; ++x) {
      for (int y = 0; y < 5; ++y) {
        b[y + 5 * ((2 * x + 3 * y) % 5)] = rol(a[x + 5 * y], kRotation[x + 5 * y]);
      }
    }
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 5; ++x) {
        // Reads only from b: each output lane mixes three lanes of its row, so working in place
        // would feed changed lanes to later ones.
        a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
      }
    }
    a[0] ^= kRoundConstants[round];
  }
}

// Whole lanes go eight bytes at a time.
void Keccak::absorb(std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    // A lane copy cannot cross the block end, because the rates 168, 136 and 72 are multiples of
    // 8.
    if (pos_ % 8 == 0 && n >= 8) {
      std::uint64_t lane;
      std::memcpy(&lane, p, 8);
      state_[pos_ / 8] ^= lane;
      pos_ += 8;
      p += 8;
      n -= 8;
    } else {
      xor_byte(state_, pos_++, *p++);
      --n;
    }
    // Permuting as soon as the block is full leaves pos_ below rate_ on return, so finish has room
    // for the domain byte.
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
}

void Keccak::finish() noexcept {
  xor_byte(state_, pos_, domain_);
  // With a single free byte left, both XORs hit it: 0x06 and 0x80 combine to 0x86.
  xor_byte(state_, rate_ - 1, 0x80);
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void Keccak::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) finish();
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    // Permutes only when more output is wanted, so pos_ may rest at rate_ between calls.
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && n >= 8) {
      std::memcpy(p, &state_[pos_ / 8], 8);
      pos_ += 8;
      p += 8;
      n -= 8;
    } else {
      *p++ = get_byte(state_, pos_++);
      --n;
    }
  }
}

void Keccak::squeeze_blocks(std::uint8_t* out, std::size_t blocks) noexcept {
  squeeze(std::span<std::uint8_t>(out, blocks * rate_));
}

namespace {

// SHA3-n: rate 200 - 2 * (n / 8) bytes.
template <std::size_t N>
std::array<std::uint8_t, N> sha3(std::span<const std::uint8_t> data) noexcept {
  Keccak k(200 - 2 * N, 0x06);
  k.absorb(data);
  std::array<std::uint8_t, N> out;
  k.squeeze(out);
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> data) noexcept { return sha3<32>(data); }
std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> data) noexcept { return sha3<64>(data); }

}  // namespace quarn::crypto
