#pragma once
// Per-connection random choices (WebSocket keys and masks, padding lengths,
// session ids, header values): a generator seeded from the operating system,
// one per thread.

#include <cstdint>

#include "common/async.h"

namespace quarn {

// Fills `out` with cryptographically strong random bytes.
void random_fill(ByteSpan out) noexcept;
std::uint32_t random_u32() noexcept;
std::uint64_t random_u64() noexcept;
// Uniform in [lo, hi]; lo when hi < lo.
std::uint64_t random_between(std::uint64_t lo, std::uint64_t hi) noexcept;

}  // namespace quarn
