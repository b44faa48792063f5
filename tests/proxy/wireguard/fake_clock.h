#pragma once
// A tunnel clock that stands still until moved: its TAI64N label follows
// its monotonic time, so initiations made later carry later labels.

#include <array>
#include <cstdint>

#include "proxy/wireguard/tunnel.h"

namespace quarn::wg {

class FakeClock final : public TunnelClock {
 public:
  Nanos now() override { return t; }
  std::array<std::uint8_t, 12> tai64n() override {
    std::array<std::uint8_t, 12> out{};
    const std::uint64_t label = (std::uint64_t(1) << 62) + 1'700'000'000 + std::uint64_t(t / kSecond);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
    const auto nanos = static_cast<std::uint32_t>(t % kSecond);
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
    return out;
  }
  void advance(Nanos d) { t += d; }
  Nanos t = 1000 * kSecond;
};

}  // namespace quarn::wg
