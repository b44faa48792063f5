#pragma once
// Small pieces the stack tests share: a device over two queues that a test
// moves by hand, and repeatable pseudo-random payloads.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "netstack/device.h"

namespace quarn::test_support {

class QueueDevice final : public netstack::PacketDevice {
 public:
  bool poll_rx(const Waker&) override { return !in.empty(); }
  bool poll_tx(const Waker&) override { return true; }
  std::optional<netstack::Packet> receive() override {
    if (in.empty()) return std::nullopt;
    netstack::Packet p = std::move(in.front());
    in.pop_front();
    return p;
  }
  bool transmit(netstack::Packet p) override {
    out.push_back(std::move(p));
    return true;
  }
  std::deque<netstack::Packet> in;
  std::vector<netstack::Packet> out;
};

// `n` bytes from a linear congruential generator started at `seed`.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1664525 + 1013904223;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

}  // namespace quarn::test_support
