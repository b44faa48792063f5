#pragma once
// Steering device frames between several stacks: a TCP packet goes to the
// stack that owns its flow (tcp_flow_shard), and so must a TCP segment the
// client sent in fragments. A fragment carries no ports, so the runner
// joins the fragments of TCP packets itself before steering whenever it
// runs more than one stack; the whole segment then reaches its owner, and
// no other stack sees a piece it would answer with a reset. With Echo
// forwarding on, an Echo request in fragments is joined the same way
// before it is taken apart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netstack/packet.h"

namespace quarn::tun {

// What a joiner takes: fragments of TCP packets, of ICMP / ICMPv6
// messages (an Echo request larger than the path's MTU arrives in pieces).
inline constexpr unsigned kJoinTcp = 1;
inline constexpr unsigned kJoinIcmp = 2;

// An IPv4 fragment (more-fragments flag or an offset) of a packet of one
// of `kinds`, or an IPv6 packet whose first extension header is a
// fragment header for one of them.
bool is_joinable_fragment(std::span<const std::uint8_t> frame, unsigned kinds) noexcept;
bool is_tcp_fragment(std::span<const std::uint8_t> frame) noexcept;

class FragmentJoiner {
 public:
  static constexpr std::size_t kSlots = 8;
  // A packet not complete this long after its first fragment is dropped.
  static constexpr std::uint64_t kLifetimeMs = 30'000;

  // Takes one fragment (is_joinable_fragment, either kind) at `now_ms`; the whole packet
  // once its last missing piece arrived. Malformed, overlapping-and-
  // disagreeing or oversized pieces drop their packet. With every slot
  // busy, the oldest packet gives way.
  std::optional<netstack::Packet> add(std::span<const std::uint8_t> fragment, std::uint64_t now_ms);
  std::size_t active() const noexcept;

 private:
  struct Slot {
    bool active = false;
    std::uint8_t version = 0;
    std::uint8_t protocol = 0;
    std::uint32_t ident = 0;
    std::array<std::uint8_t, 32> addresses{};  // source, then destination
    std::uint64_t deadline = 0;
    std::vector<std::uint8_t> header;  // of the fragment at offset 0
    std::vector<std::uint8_t> data;
    std::int64_t total = -1;
    std::array<std::pair<std::uint32_t, std::uint32_t>, 16> ranges{};
    std::size_t range_count = 0;
  };
  Slot& slot_for(std::uint8_t version, std::uint8_t protocol, std::uint32_t ident,
                 const std::array<std::uint8_t, 32>& addresses, std::uint64_t now_ms);
  static bool add_range(Slot& s, std::uint32_t begin, std::uint32_t end) noexcept;
  static bool covered(const Slot& s) noexcept;
  static void clear(Slot& s) noexcept;

  std::array<Slot, kSlots> slots_;
};

}  // namespace quarn::tun
