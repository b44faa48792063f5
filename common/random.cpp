#include "common/random.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

namespace quarn {

namespace {

// Bytes are drawn from OpenSSL's generator in blocks, so a 4-byte mask does
// not cost a call into it each time.
struct ThreadPool {
  std::array<std::uint8_t, 256> block{};
  std::size_t used = 256;

  void take(std::uint8_t* out, std::size_t n) noexcept {
    while (n > 0) {
      if (used == block.size()) {
        if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1) {
          // The generator cannot fail once seeded; if it ever does, nothing
          // random can be promised, so stop rather than hand out zeros.
          std::abort();
        }
        used = 0;
      }
      const std::size_t k = std::min(n, block.size() - used);
      std::memcpy(out, block.data() + used, k);
      // Bytes handed out are not kept.
      std::memset(block.data() + used, 0, k);
      used += k;
      out += k;
      n -= k;
    }
  }
};

thread_local ThreadPool t_pool;

}  // namespace

void random_fill(ByteSpan out) noexcept { t_pool.take(out.data(), out.size()); }

std::uint32_t random_u32() noexcept {
  std::uint32_t v;
  t_pool.take(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

std::uint64_t random_u64() noexcept {
  std::uint64_t v;
  t_pool.take(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

std::uint64_t random_between(std::uint64_t lo, std::uint64_t hi) noexcept {
  if (hi <= lo) return lo;
  const std::uint64_t span = hi - lo;
  if (span == UINT64_MAX) return random_u64();
  const std::uint64_t n = span + 1;
  // Rejection keeps the draw uniform.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
  std::uint64_t v;
  do {
    v = random_u64();
  } while (v >= limit);
  return lo + v % n;
}

}  // namespace quarn
