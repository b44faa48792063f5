#pragma once
// IpRangeSet: an immutable set of addresses of one family, built from
// networks. The networks are kept as merged, sorted, inclusive intervals, so a
// lookup is one binary search with no allocation. Sets are shared by
// reference count between the indexes that build them and the rules that test
// addresses against them; the empty set of each family is one shared value.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/net.h"

namespace quarn {

class IpRangeSet {
 public:
  using Ptr = std::shared_ptr<const IpRangeSet>;
  // An address as an unsigned number (IPv4 in the low 32 bits).
  using Value = unsigned __int128;

  struct Interval {
    Value first;
    Value last;  // inclusive
    friend bool operator==(const Interval&, const Interval&) = default;
  };

  // The shared empty set of the family (created on first use, lives for the
  // whole process).
  static const Ptr& empty_set(IpAddr::Family family);

  // The set of the family's networks among `nets` (networks of the other
  // family are ignored; host bits are cleared). No network: the shared empty set.
  static Ptr from_networks(IpAddr::Family family, std::span<const IpNet> nets);

  IpAddr::Family family() const noexcept { return family_; }
  bool empty() const noexcept { return intervals_.empty(); }
  std::size_t interval_count() const noexcept { return intervals_.size(); }
  const std::vector<Interval>& intervals() const noexcept { return intervals_; }

  // True when the address lies in one of the networks. An address of the other
  // family is never contained. Never allocates.
  bool contains(const IpAddr& ip) const noexcept;

  // The smallest list of networks covering exactly the set, in address order.
  std::vector<IpNet> to_networks() const;

  // The numeric value of an address (IPv4 in the low 32 bits).
  static Value value_of(const IpAddr& ip) noexcept;

 private:
  friend class IpRangeSetBuilder;
  IpRangeSet(IpAddr::Family family, std::vector<Interval> intervals) noexcept
      : family_(family), intervals_(std::move(intervals)) {}

  IpAddr::Family family_;
  std::vector<Interval> intervals_;
};

// Collects networks of one family, then normalises them (sorts and merges
// overlapping and adjacent intervals) into an IpRangeSet.
class IpRangeSetBuilder {
 public:
  explicit IpRangeSetBuilder(IpAddr::Family family) noexcept : family_(family) {}

  IpAddr::Family family() const noexcept { return family_; }
  // Adds the network with its host bits cleared; false (nothing added) when it
  // is of the other family.
  bool add(const IpNet& net);
  bool empty() const noexcept { return pending_.empty(); }
  std::size_t size() const noexcept { return pending_.size(); }

  // The normalised set; the shared empty set when nothing was added. The
  // builder is empty afterwards.
  IpRangeSet::Ptr build();

 private:
  IpAddr::Family family_;
  std::vector<IpRangeSet::Interval> pending_;
};

}  // namespace quarn
