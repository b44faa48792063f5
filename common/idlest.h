#pragma once
// Evicting the idlest entries of a large table one at a time without a
// full scan for each: one scan keeps the idlest 64th of the entries (at
// least one) as candidates, each with the activity it had then, idlest
// first; an eviction takes the first candidate whose entry is still there
// and no more active than it was. An entry that was not a candidate was
// more recently active than every candidate at the scan, and activity only
// moves forward, so the candidates stay the idlest entries in their order:
// eviction remains idlest-first at a cost of about 64 entries a scan spread
// over as many evictions.
//
// Not synchronised: the owner calls it under its own lock (or strand).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quarn {

template <class Key, class Id>
class IdlestCandidates {
 public:
  static constexpr std::size_t kFraction = 64;

  struct Candidate {
    Key key;
    Id id;                   // tells the entry from a later one under the same key
    std::uint64_t activity;  // smaller: idler
  };

  bool empty() const noexcept { return next_ == kept_.size(); }
  void clear() noexcept {
    kept_.clear();
    next_ = 0;
  }

  // A new scan: `scan(offer)` calls offer(key, id, activity) for each entry.
  template <class Scan>
  void refill(Scan&& scan) {
    clear();
    std::vector<Candidate> all;
    scan([&all](const Key& key, const Id& id, std::uint64_t activity) { all.push_back(Candidate{key, id, activity}); });
    if (all.empty()) return;
    const std::size_t keep = std::max<std::size_t>(1, all.size() / kFraction);
    // Among equally idle entries the smaller id goes first.
    const auto idler = [](const Candidate& a, const Candidate& b) {
      return a.activity < b.activity || (a.activity == b.activity && std::less<Id>{}(a.id, b.id));
    };
    if (keep < all.size()) std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), idler);
    all.resize(keep);
    std::sort(all.begin(), all.end(), idler);
    kept_ = std::move(all);
  }

  // The idlest entry: the next kept candidate that `still_idle` confirms,
  // or, with none left, the first of a new scan; nothing when the table
  // has no entry to offer.
  template <class StillIdle, class Scan>
  std::optional<Candidate> next(StillIdle&& still_idle, Scan&& scan) {
    if (std::optional<Candidate> c = take(still_idle)) return c;
    refill(scan);
    return take(still_idle);
  }

  // The next candidate that `still_idle(candidate)` confirms (its entry is
  // there, the same, and no more active); nothing when none is left.
  template <class StillIdle>
  std::optional<Candidate> take(StillIdle&& still_idle) {
    while (next_ < kept_.size()) {
      Candidate c = std::move(kept_[next_++]);
      if (still_idle(c)) return c;
    }
    clear();
    return std::nullopt;
  }

 private:
  std::vector<Candidate> kept_;
  std::size_t next_ = 0;
};

}  // namespace quarn
