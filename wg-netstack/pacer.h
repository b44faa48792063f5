#pragma once
// Spreads a sender's segments over time: a token bucket that fills at the
// pacing rate up to a burst allowance. On average segments leave at the
// rate; a few acknowledgements that arrive bunched still let a short burst
// out at once instead of stalling the sender. At rate 0 the sender is not
// paced. Times in microseconds.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quarn::ipstack {

class Pacer {
 public:
  using Instant = std::int64_t;

  // The rate in bytes per second (0 or less: unpaced) and the burst in
  // bytes, in force from `now`. Credit earned until `now` at the old rate
  // is kept (up to the new burst); a sender that starts being paced starts
  // with a full burst.
  void set_rate(double bytes_per_s, std::uint64_t burst, Instant now) noexcept {
    if (!(bytes_per_s > 0) || burst == 0) {
      rate_ = 0;
      credit_ = 0;
      return;
    }
    const double b = static_cast<double>(burst);
    credit_ = paced() ? std::min(credit(now), b) : b;
    at_ = std::max(at_, now);
    rate_ = bytes_per_s;
    burst_ = b;
  }

  bool paced() const noexcept { return rate_ > 0; }
  double rate() const noexcept { return rate_; }
  std::uint64_t burst() const noexcept { return paced() ? static_cast<std::uint64_t>(burst_) : 0; }

  // Bytes that may leave at `now` (without bound when unpaced).
  std::uint64_t allowance(Instant now) const noexcept {
    if (!paced()) return std::numeric_limits<std::uint64_t>::max();
    // (A hair of slack, so that the instant ready_at() names for a size
    // lets that size out despite rounding.)
    const double c = credit(now) + kSlack;
    return c > 0 ? static_cast<std::uint64_t>(c) : 0;
  }

  // `bytes` left at `now`. What went beyond the allowance (a repair that
  // may not wait) is a debt that the next credit pays off first, at most
  // one burst of it.
  void sent(std::uint64_t bytes, Instant now) noexcept {
    if (!paced()) return;
    credit_ = std::max(credit(now) - static_cast<double>(bytes), -burst_);
    at_ = std::max(at_, now);
  }

  // The earliest instant at which `bytes` may leave (a size beyond the
  // burst counts as the burst): `now` when they may already.
  Instant ready_at(std::uint64_t bytes, Instant now) const noexcept {
    if (!paced()) return now;
    const double want = std::min(static_cast<double>(bytes), burst_);
    const double have = credit(now);
    if (have >= want) return now;
    const double wait_us = std::ceil((want - have - kSlack / 2) * 1e6 / rate_);
    return std::max(now, at_) + std::max<Instant>(static_cast<Instant>(wait_us), 1);
  }

 private:
  // The credit at `now`: what it was at `at_` plus what the rate added
  // since, capped by the burst.
  double credit(Instant now) const noexcept {
    const Instant dt = now > at_ ? now - at_ : 0;
    return std::min(burst_, credit_ + rate_ * static_cast<double>(dt) / 1e6);
  }

  static constexpr double kSlack = 1e-6;  // bytes

  double rate_ = 0;
  double burst_ = 0;
  double credit_ = 0;  // bytes at `at_`; below zero for a debt
  Instant at_ = 0;
};

}  // namespace quarn::ipstack
