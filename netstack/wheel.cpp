#include "netstack/wheel.h"

#include <algorithm>

namespace quarn::netstack {

namespace {
constexpr std::uint64_t kLevel0Slots = 128;
constexpr std::uint64_t kLevel1Slots = 64;
constexpr std::uint64_t kOverflowPeriod = 8192;  // ticks between refilings of the overflow list

std::uint64_t deadline_tick(std::int64_t deadline) {
  if (deadline <= 0) return 0;
  const auto d = static_cast<std::uint64_t>(deadline);
  return d / Wheel::kTickNanos + (d % Wheel::kTickNanos != 0 ? 1 : 0);
}
}  // namespace

Wheel::Wheel() : level0_(kLevel0Slots, kNil), level1_(kLevel1Slots, kNil) {}

std::uint32_t Wheel::add_node(TimerOwner owner, std::shared_ptr<Conn> conn) {
  std::uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
    nodes_[index] = Node{};
  } else {
    index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  nodes_[index].owner = owner;
  nodes_[index].conn = std::move(conn);
  return index;
}

std::uint32_t& Wheel::head(std::uint8_t level, std::uint32_t slot) {
  if (level == 0) return level0_[slot];
  if (level == 1) return level1_[slot];
  return overflow_;
}

void Wheel::file(std::uint32_t index) {
  Node& n = nodes_[index];
  const std::uint64_t tick = std::max(deadline_tick(n.deadline), current_ + 1);
  if (tick - current_ <= kLevel0Slots - 1) {
    n.level = 0;
    n.slot = static_cast<std::uint32_t>(tick % kLevel0Slots);
  } else if (tick / kLevel0Slots - current_ / kLevel0Slots <= kLevel1Slots - 1) {
    n.level = 1;
    n.slot = static_cast<std::uint32_t>((tick / kLevel0Slots) % kLevel1Slots);
  } else {
    n.level = 2;
    n.slot = 0;
  }
  std::uint32_t& h = head(n.level, n.slot);
  n.prev = kNil;
  n.next = h;
  if (h != kNil) nodes_[h].prev = index;
  h = index;
}

void Wheel::unlink(std::uint32_t index) {
  Node& n = nodes_[index];
  if (n.level == kUnfiled) return;
  if (n.prev != kNil) {
    nodes_[n.prev].next = n.next;
  } else {
    head(n.level, n.slot) = n.next;
  }
  if (n.next != kNil) nodes_[n.next].prev = n.prev;
  n.prev = n.next = kNil;
  n.level = kUnfiled;
  --filed_;
}

void Wheel::schedule(std::uint32_t index, std::int64_t deadline) {
  if (filed(index)) unlink(index);
  nodes_[index].deadline = deadline;
  ++filed_;
  file(index);
}

std::shared_ptr<Conn> Wheel::remove_node(std::uint32_t index) {
  unlink(index);
  Node& n = nodes_[index];
  n.owner = TimerOwner::None;
  n.deadline = 0;
  free_.push_back(index);
  return std::move(n.conn);
}

std::optional<std::int64_t> Wheel::next_deadline() const {
  if (filed_ == 0) return std::nullopt;
  std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t t = current_ + 1; t <= current_ + (kLevel0Slots - 1); ++t) {
    if (level0_[t % kLevel0Slots] != kNil) {
      best = t * static_cast<std::uint64_t>(kTickNanos);
      break;
    }
  }
  const std::uint64_t bucket = current_ / kLevel0Slots;
  for (std::uint64_t b = bucket + 1; b <= bucket + (kLevel1Slots - 1); ++b) {
    if (level1_[b % kLevel1Slots] != kNil) {
      best = std::min(best, b * kLevel0Slots * static_cast<std::uint64_t>(kTickNanos));
      break;
    }
  }
  if (overflow_ != kNil) {
    const std::uint64_t next = (current_ / kOverflowPeriod + 1) * kOverflowPeriod;
    best = std::min(best, next * static_cast<std::uint64_t>(kTickNanos));
  }
  if (best > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(best);
}

void Wheel::take_list(std::uint32_t& h, std::vector<std::uint32_t>& out) {
  std::uint32_t i = h;
  h = kNil;
  while (i != kNil) {
    Node& n = nodes_[i];
    const std::uint32_t next = n.next;
    n.prev = n.next = kNil;
    n.level = kUnfiled;
    out.push_back(i);
    i = next;
  }
}

void Wheel::advance(std::int64_t now, std::vector<std::uint32_t>& expired) {
  const std::uint64_t target = now <= 0 ? 0 : static_cast<std::uint64_t>(now) / kTickNanos;
  while (current_ < target) {
    if (filed_ == 0) {
      current_ = target;
      break;
    }
    ++current_;
    if (current_ % kLevel0Slots == 0) {
      scratch_.clear();
      if (current_ % kOverflowPeriod == 0) take_list(overflow_, scratch_);
      take_list(level1_[(current_ / kLevel0Slots) % kLevel1Slots], scratch_);
      // A node due at this very tick expires now; the others are refiled
      // (still filed: the count stays).
      for (const std::uint32_t i : scratch_) {
        if (deadline_tick(nodes_[i].deadline) <= current_) {
          expired.push_back(i);
          --filed_;
        } else {
          file(i);
        }
      }
    }
    std::uint32_t& slot = level0_[current_ % kLevel0Slots];
    const std::size_t before = expired.size();
    take_list(slot, expired);
    filed_ -= expired.size() - before;
  }
}

}  // namespace quarn::netstack
