#pragma once
// Go's math/rand (version 1) seeded source and the two draws a shuffle
// needs, bit for bit: the additive lagged Fibonacci generator of 607 words
// (tap 273) with Go's seeding, Uint32 (bits 31 to 62 of a step) and the
// unbiased bounded draw that Rand.Shuffle uses.

#include <cstdint>
#include <utility>
#include <vector>

namespace quarn::sudoku {

class GoRand {
 public:
  explicit GoRand(std::int64_t seed) noexcept;
  std::uint64_t uint64() noexcept;
  std::uint32_t uint32() noexcept;
  // Uniform in [0, n), n > 0.
  std::uint32_t int31n(std::uint32_t n) noexcept;

  // Rand.Shuffle for fewer than 2^31 elements.
  template <class Swap>
  void shuffle(std::uint32_t n, Swap&& swap) {
    for (std::uint32_t i = n == 0 ? 0 : n - 1; i > 0; --i) swap(i, int31n(i + 1));
  }

 private:
  std::vector<std::uint64_t> vec_;
  int tap_ = 0;
  int feed_ = 0;
};

}  // namespace quarn::sudoku
