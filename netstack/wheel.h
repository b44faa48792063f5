#pragma once
// The engine's hierarchical timer wheel, in millisecond ticks of the engine
// clock: 128 one-tick slots, 64 slots of 128 ticks, and an overflow list for
// everything further away. Every connection owns one node filed at its
// earliest deadline; four engine-wide nodes drive the ACK flush, fragment
// expiry, the periodic flow scan and pool reclaim. Filing, unlinking and
// expiry are O(1) per node; the outer lists are refiled only at 128-tick
// and 8,192-tick boundaries. Owned and driven by the engine's thread alone.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace quarn::netstack {

struct Conn;

enum class TimerOwner : std::uint8_t {
  Connection = 0,
  AckFlush = 1,
  Reassembly = 2,
  FlowScan = 3,
  Reclaim = 4,
  None = 255,
};

class Wheel {
 public:
  static constexpr std::uint32_t kNil = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint8_t kUnfiled = 255;
  static constexpr std::int64_t kTickNanos = 1'000'000;

  struct Node {
    std::uint32_t prev = kNil;
    std::uint32_t next = kNil;
    std::uint8_t level = kUnfiled;  // 0, 1, 2 (overflow) or unfiled
    std::uint32_t slot = 0;
    TimerOwner owner = TimerOwner::None;
    std::shared_ptr<Conn> conn;  // for TimerOwner::Connection
    std::int64_t deadline = 0;
  };

  Wheel();

  // A new unfiled node (a freed index is reused, dropping any connection
  // reference it still held).
  std::uint32_t add_node(TimerOwner owner, std::shared_ptr<Conn> conn = nullptr);
  // Files `index` at `deadline` (unlinking it first when filed).
  void schedule(std::uint32_t index, std::int64_t deadline);
  // Inserts an unfiled node at the head of the list its deadline picks.
  void file(std::uint32_t index);
  // Takes a filed node out of its list (the filed count drops).
  void unlink(std::uint32_t index);
  // Frees the node and hands its connection reference back.
  std::shared_ptr<Conn> remove_node(std::uint32_t index);

  // None when nothing is filed; else the earliest engine nanosecond worth
  // waking for (the largest value when no candidate was found).
  std::optional<std::int64_t> next_deadline() const;

  // Moves the wheel to `now` and appends the expired nodes to `expired`
  // in firing order; they come out unfiled.
  void advance(std::int64_t now, std::vector<std::uint32_t>& expired);

  Node& node(std::uint32_t index) { return nodes_[index]; }
  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  bool filed(std::uint32_t index) const { return nodes_[index].level != kUnfiled; }
  std::uint64_t current_tick() const noexcept { return current_; }
  std::uint64_t filed_count() const noexcept { return filed_; }
  // Sets the current tick (at construction of an engine whose clock does
  // not start at 0).
  void set_current_tick(std::uint64_t tick) noexcept { current_ = tick; }

 private:
  std::uint32_t& head(std::uint8_t level, std::uint32_t slot);
  void take_list(std::uint32_t& head, std::vector<std::uint32_t>& out);

  std::vector<std::uint32_t> level0_;
  std::vector<std::uint32_t> level1_;
  std::uint32_t overflow_ = kNil;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> free_;
  std::uint64_t current_ = 0;
  std::uint64_t filed_ = 0;
  std::vector<std::uint32_t> scratch_;
};

}  // namespace quarn::netstack
