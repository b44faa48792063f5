/*
 * Keeps address sets as sorted, disjoint number intervals and converts between them and networks.
 * Networks enter through IpRangeSetBuilder::add as first/last pairs; build sorts and merges them,
 * and from_networks wraps the two steps. The order and the gaps that build leaves between
 * intervals are what let contains settle a lookup with one binary search, so an IpRangeSet must
 * not be made from unmerged intervals. to_networks runs the other way and splits each interval
 * into aligned blocks.
 */
#include "rules/ip_ranges.h"

#include <algorithm>
#include <bit>

namespace quarn {

namespace {

using Value = IpRangeSet::Value;

constexpr unsigned bits_of(IpAddr::Family f) noexcept { return f == IpAddr::Family::V4 ? 32 : 128; }

// The mask of the low `host_bits` bits (host_bits at most 128).
constexpr Value low_mask(unsigned host_bits) noexcept {
  // Shifting a 128-bit value by 128 is undefined, so the full mask is a case of its own. For
  // example, 8 host bits give 256 - 1 = 255.
  return host_bits >= 128 ? ~Value{0} : (Value{1} << host_bits) - 1;
}

IpAddr addr_of(IpAddr::Family family, Value v) noexcept {
  if (family == IpAddr::Family::V4) return IpAddr::v4_from_u32(static_cast<std::uint32_t>(v));
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return IpAddr::v6(b);
}

unsigned trailing_zeros(Value v) noexcept {
  const auto lo = static_cast<std::uint64_t>(v);
  if (lo != 0) return static_cast<unsigned>(std::countr_zero(lo));
  const auto hi = static_cast<std::uint64_t>(v >> 64);
  // Zero counts as aligned to the whole 128 bits; to_networks cuts that down to the family's
  // width.
  return hi == 0 ? 128 : 64 + static_cast<unsigned>(std::countr_zero(hi));
}

}  // namespace

Value IpRangeSet::value_of(const IpAddr& ip) noexcept {
  if (ip.is_v4()) return ip.v4_u32();
  Value v = 0;
  for (std::uint8_t b : ip.bytes()) v = (v << 8) | b;
  return v;
}

const IpRangeSet::Ptr& IpRangeSet::empty_set(IpAddr::Family family) {
  static const Ptr v4(new IpRangeSet(IpAddr::Family::V4, {}));
  static const Ptr v6(new IpRangeSet(IpAddr::Family::V6, {}));
  return family == IpAddr::Family::V4 ? v4 : v6;
}

IpRangeSet::Ptr IpRangeSet::from_networks(IpAddr::Family family, std::span<const IpNet> nets) {
  IpRangeSetBuilder b(family);
  for (const IpNet& n : nets) b.add(n);
  return b.build();
}

bool IpRangeSet::contains(const IpAddr& ip) const noexcept {
  if (ip.family() != family_ || intervals_.empty()) return false;
  const Value v = value_of(ip);
  // The first interval starting after v; the one before it is the candidate.
  auto it = std::upper_bound(intervals_.begin(), intervals_.end(), v,
                             [](Value x, const Interval& iv) { return x < iv.first; });
  if (it == intervals_.begin()) return false;
  --it;
  return v <= it->last;
}

std::vector<IpNet> IpRangeSet::to_networks() const {
  std::vector<IpNet> out;
  const unsigned width = bits_of(family_);
  for (const Interval& iv : intervals_) {
    Value a = iv.first;
    // For the interval 1 to 4 this emits 1 alone, then the pair 2-3, then 4 alone: 4 is aligned to
    // a block of four, but that block would end at 7.
    while (true) {
      // The largest aligned block starting at a that does not pass the end.
      unsigned h = std::min(trailing_zeros(a), width);
      // a is aligned to 2^h, so a + 2^h - 1 cannot overflow.
      while (h > 0 && a + low_mask(h) > iv.last) --h;
      out.push_back(*IpNet::make(addr_of(family_, a), static_cast<std::uint8_t>(width - h)));
      const Value block_last = a + low_mask(h);
      // Tested before stepping on, because block_last + 1 would wrap to zero after the highest
      // IPv6 address and the loop would start over.
      if (block_last >= iv.last) break;
      a = block_last + 1;
    }
  }
  return out;
}

bool IpRangeSetBuilder::add(const IpNet& net) {
  if (net.addr().family() != family_) return false;
  const unsigned width = bits_of(family_);
  const unsigned host = width - std::min<unsigned>(net.prefix_len(), width);
  const Value mask = low_mask(host);
  const Value first = IpRangeSet::value_of(net.addr()) & ~mask;
  pending_.push_back({first, first | mask});
  return true;
}

IpRangeSet::Ptr IpRangeSetBuilder::build() {
  std::vector<IpRangeSet::Interval> in;
  // Taking the pending list by swap is what leaves the builder empty and ready for reuse.
  in.swap(pending_);
  if (in.empty()) return IpRangeSet::empty_set(family_);
  std::sort(in.begin(), in.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<IpRangeSet::Interval> merged;
  merged.reserve(in.size());
  for (const auto& iv : in) {
    if (!merged.empty()) {
      auto& back = merged.back();
      // Overlapping or adjacent (back.last + 1 == iv.first, without overflow).
      if (back.last == ~Value{0} || iv.first <= back.last + 1) {
        // The sort looks at first only, so a later interval may end inside the previous one: after
        // 0-255, the interval 16-31 must not shorten the end to 31.
        back.last = std::max(back.last, iv.last);
        continue;
      }
    }
    merged.push_back(iv);
  }
  merged.shrink_to_fit();
  return IpRangeSet::Ptr(new IpRangeSet(family_, std::move(merged)));
}

}  // namespace quarn
