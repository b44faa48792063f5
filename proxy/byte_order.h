#pragma once
// Big-endian field reads of the stream framings (UDP over TCP, XUDP,
// Mux.Cool).

#include <cstdint>

namespace quarn {

// The big-endian 16-bit value at `p`.
inline std::uint16_t be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace quarn
