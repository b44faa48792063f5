#pragma once
// Keccak-f[1600] and the FIPS 202 functions the post-quantum primitives use:
// SHA3-256, SHA3-512 and the SHAKE128/SHAKE256 extendable-output functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarn::crypto {

void keccak_f1600(std::array<std::uint64_t, 25>& state) noexcept;

// A sponge with rate `rate` bytes and domain byte `domain` (0x06 for SHA-3,
// 0x1f for SHAKE): absorb any number of times, then squeeze any number of
// times (absorbing after the first squeeze is not allowed).
class Keccak {
 public:
  Keccak(std::size_t rate, std::uint8_t domain) noexcept : rate_(rate), domain_(domain) {}

  void absorb(std::span<const std::uint8_t> data) noexcept;
  void squeeze(std::span<std::uint8_t> out) noexcept;
  // Squeezes whole blocks straight from the permutation (`out` holds a
  // multiple of the rate); for samplers that read block by block.
  void squeeze_blocks(std::uint8_t* out, std::size_t blocks) noexcept;

 private:
  void finish() noexcept;

  std::array<std::uint64_t, 25> state_{};
  std::size_t rate_;
  std::size_t pos_ = 0;  // byte position in the current block
  std::uint8_t domain_;
  bool squeezing_ = false;
};

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;

struct Shake128 : Keccak {
  Shake128() noexcept : Keccak(kShake128Rate, 0x1f) {}
};
struct Shake256 : Keccak {
  Shake256() noexcept : Keccak(kShake256Rate, 0x1f) {}
};

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> data) noexcept;
std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> data) noexcept;

}  // namespace quarn::crypto
