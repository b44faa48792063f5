#pragma once
// A seeded impairment layer for stack tests: packets handed to it are
// dropped, duplicated or held back and released later (reordering), by a
// seeded generator, so a failing run repeats exactly; or by frame count:
// every Nth frame dropped, nothing touched before frame `after`, reordered
// frames held for exactly k later ones. Used on either side of a device.

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "netstack/packet.h"

namespace quarn::test_support {

struct Impairment {
  double drop = 0;       // probability
  double duplicate = 0;  // probability
  double reorder = 0;    // probability that a packet is held back (one or two slots, or reorder_by)
  std::uint32_t seed = 1;
  std::uint64_t after = 0;       // frames passed untouched first
  std::uint64_t drop_every = 0;  // every Nth frame (counted from the first) is dropped; 0: none
  std::uint32_t reorder_by = 0;  // a held packet comes out after exactly this many later ones
};

class ImpairedLink {
 public:
  explicit ImpairedLink(Impairment i) : cfg_(i), rng_(i.seed) {}

  // Packets to deliver now for one packet put in.
  std::vector<netstack::Packet> pass(netstack::Packet p) {
    std::vector<netstack::Packet> out;
    ++count_;
    if (count_ <= cfg_.after) {
      out.push_back(std::move(p));
      return out;
    }
    if ((cfg_.drop_every != 0 && count_ % cfg_.drop_every == 0) || chance(cfg_.drop)) {
      ++dropped_;
    } else if (chance(cfg_.reorder)) {
      held_.push_back(std::move(p));
      due_.push_back(cfg_.reorder_by + 1);  // this pass counts down once too
    } else {
      out.push_back(p);
      if (chance(cfg_.duplicate)) out.push_back(p);
    }
    if (cfg_.reorder_by != 0) {
      // Held packets come out after exactly reorder_by later ones.
      for (auto& d : due_) --d;
      while (!held_.empty() && due_.front() == 0) {
        out.push_back(std::move(held_.front()));
        held_.pop_front();
        due_.pop_front();
      }
    } else if (!held_.empty() && (held_.size() > 2 || chance(0.5))) {
      // Held packets come out after one or two later ones.
      out.push_back(std::move(held_.front()));
      held_.pop_front();
      due_.pop_front();
    }
    return out;
  }
  // What is still held back.
  std::vector<netstack::Packet> flush() {
    std::vector<netstack::Packet> out(held_.begin(), held_.end());
    held_.clear();
    due_.clear();
    return out;
  }
  std::size_t dropped() const { return dropped_; }

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  Impairment cfg_;
  std::mt19937 rng_;
  std::deque<netstack::Packet> held_;
  std::deque<std::uint32_t> due_;
  std::uint64_t count_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace quarn::test_support
