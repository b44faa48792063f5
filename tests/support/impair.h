#pragma once
// A seeded impairment layer for stack tests: packets handed to it are
// dropped, duplicated or held back and released later (reordering), by a
// seeded generator, so a failing run repeats exactly.

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "netstack/packet.h"

namespace quarn::test_support {

struct Impairment {
  double drop = 0;       // probability
  double duplicate = 0;  // probability
  double reorder = 0;    // probability that a packet is held back one or two slots
  std::uint32_t seed = 1;
};

class ImpairedLink {
 public:
  explicit ImpairedLink(Impairment i) : cfg_(i), rng_(i.seed) {}

  // Packets to deliver now for one packet put in.
  std::vector<netstack::Packet> pass(netstack::Packet p) {
    std::vector<netstack::Packet> out;
    if (chance(cfg_.drop)) {
      ++dropped_;
    } else if (chance(cfg_.reorder)) {
      held_.push_back(std::move(p));
    } else {
      out.push_back(p);
      if (chance(cfg_.duplicate)) out.push_back(p);
    }
    // Held packets come out after one or two later ones.
    if (!held_.empty() && (held_.size() > 2 || chance(0.5))) {
      out.push_back(std::move(held_.front()));
      held_.pop_front();
    }
    return out;
  }
  // What is still held back.
  std::vector<netstack::Packet> flush() {
    std::vector<netstack::Packet> out(held_.begin(), held_.end());
    held_.clear();
    return out;
  }
  std::size_t dropped() const { return dropped_; }

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  Impairment cfg_;
  std::mt19937 rng_;
  std::deque<netstack::Packet> held_;
  std::size_t dropped_ = 0;
};

}  // namespace quarn::test_support
