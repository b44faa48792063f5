#include "tun/steering.h"

#include <algorithm>
#include <cstring>

#include "netstack/wire.h"

namespace quarn::tun {


namespace {

struct Piece {
  std::uint8_t version = 0;
  std::uint8_t protocol = 0;
  std::uint32_t ident = 0;
  std::array<std::uint8_t, 32> addresses{};
  std::size_t header_len = 0;  // the unfragmentable part (IPv4 header, IPv6 base header)
  std::uint32_t offset = 0;
  bool more = false;
  std::span<const std::uint8_t> data;
};

bool wanted(std::uint8_t version, std::uint8_t protocol, unsigned kinds) noexcept {
  if (protocol == 6) return (kinds & kJoinTcp) != 0;
  return (kinds & kJoinIcmp) != 0 && protocol == (version == 4 ? 1 : 58);
}

std::optional<Piece> read_piece(std::span<const std::uint8_t> f, unsigned kinds) noexcept {
  const wire::IpHeaderView v = wire::view_ip_header(f);
  if (!v.ok() || !wanted(v.version, v.protocol, kinds)) return std::nullopt;
  Piece p;
  p.version = v.version;
  if (v.version == 4) {
    if (!v.fragment()) return std::nullopt;
  } else if (v.next_header != wire::kProtoIpv6Frag) {
    return std::nullopt;  // a fragment header right behind the base header only
  }
  p.more = v.more_fragments;
  p.offset = v.frag_offset;
  p.ident = v.ident;
  p.protocol = v.protocol;
  const wire::Bytes src = v.source_bytes();
  std::memcpy(p.addresses.data(), src.data(), src.size());
  const wire::Bytes dst = v.destination_bytes();
  std::memcpy(p.addresses.data() + 16, dst.data(), dst.size());
  p.header_len = v.header_len;
  p.data = v.transport();
  return p;
}

}  // namespace

bool is_joinable_fragment(std::span<const std::uint8_t> frame, unsigned kinds) noexcept {
  return read_piece(frame, kinds).has_value();
}

bool is_tcp_fragment(std::span<const std::uint8_t> frame) noexcept { return is_joinable_fragment(frame, kJoinTcp); }

std::size_t FragmentJoiner::active() const noexcept {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.active; }));
}

void FragmentJoiner::clear(Slot& s) noexcept {
  s.active = false;
  s.total = -1;
  s.range_count = 0;
  s.header.clear();
  s.data.clear();
}

FragmentJoiner::Slot& FragmentJoiner::slot_for(std::uint8_t version, std::uint8_t protocol, std::uint32_t ident,
                                                 const std::array<std::uint8_t, 32>& addresses, std::uint64_t now_ms) {
  Slot* free = nullptr;
  Slot* oldest = nullptr;
  for (Slot& s : slots_) {
    if (s.active && s.deadline <= now_ms) clear(s);
    if (s.active && s.version == version && s.protocol == protocol && s.ident == ident && s.addresses == addresses)
      return s;
    if (!s.active && !free) free = &s;
    if (s.active && (!oldest || s.deadline < oldest->deadline)) oldest = &s;
  }
  Slot& s = free ? *free : *oldest;
  clear(s);
  s.active = true;
  s.version = version;
  s.protocol = protocol;
  s.ident = ident;
  s.addresses = addresses;
  s.deadline = now_ms + kLifetimeMs;
  return s;
}

bool FragmentJoiner::add_range(Slot& s, std::uint32_t begin, std::uint32_t end) noexcept {
  // Merged into the sorted, disjoint list; false when it would overflow.
  std::size_t i = 0;
  while (i < s.range_count && s.ranges[i].second < begin) ++i;
  std::size_t j = i;
  while (j < s.range_count && s.ranges[j].first <= end) {
    begin = std::min(begin, s.ranges[j].first);
    end = std::max(end, s.ranges[j].second);
    ++j;
  }
  const std::size_t removed = j - i;
  if (removed == 0) {
    if (s.range_count == s.ranges.size()) return false;
    std::move_backward(s.ranges.begin() + static_cast<std::ptrdiff_t>(i),
                       s.ranges.begin() + static_cast<std::ptrdiff_t>(s.range_count),
                       s.ranges.begin() + static_cast<std::ptrdiff_t>(s.range_count + 1));
    ++s.range_count;
  } else if (removed > 1) {
    std::move(s.ranges.begin() + static_cast<std::ptrdiff_t>(j),
              s.ranges.begin() + static_cast<std::ptrdiff_t>(s.range_count),
              s.ranges.begin() + static_cast<std::ptrdiff_t>(i + 1));
    s.range_count -= removed - 1;
  }
  s.ranges[i] = {begin, end};
  return true;
}

bool FragmentJoiner::covered(const Slot& s) noexcept {
  return s.total >= 0 && !s.header.empty() && s.range_count == 1 && s.ranges[0].first == 0 &&
         s.ranges[0].second == static_cast<std::uint32_t>(s.total);
}

std::optional<netstack::Packet> FragmentJoiner::add(std::span<const std::uint8_t> fragment, std::uint64_t now_ms) {
  const std::optional<Piece> p = read_piece(fragment, kJoinTcp | kJoinIcmp);
  if (!p) return std::nullopt;
  Slot& s = slot_for(p->version, p->protocol, p->ident, p->addresses, now_ms);
  const std::size_t len = p->data.size();
  const std::uint64_t end = std::uint64_t(p->offset) + len;
  // Every piece but the last carries a multiple of 8 bytes; the whole
  // packet must fit the IP length field.
  const std::uint64_t limit = p->version == 4 ? 65'535 - p->header_len : 65'535;
  if ((p->more && (len % 8) != 0) || end > limit || (len == 0 && p->more)) {
    clear(s);
    return std::nullopt;
  }
  if (!p->more) {
    if ((s.total >= 0 && s.total != static_cast<std::int64_t>(end)) ||
        (s.range_count > 0 && s.ranges[s.range_count - 1].second > end)) {
      clear(s);
      return std::nullopt;
    }
    s.total = static_cast<std::int64_t>(end);
  } else if (s.total >= 0 && end > static_cast<std::uint64_t>(s.total)) {
    clear(s);
    return std::nullopt;
  }
  if (p->offset == 0) s.header.assign(fragment.begin(), fragment.begin() + static_cast<std::ptrdiff_t>(p->header_len));
  if (s.data.size() < end) s.data.resize(end);
  // A byte already present must not change: a retransmitted piece is
  // harmless, a disagreeing overlap is an attack on the reassembly.
  for (std::size_t r = 0; r < s.range_count; ++r) {
    const std::uint64_t b = std::max<std::uint64_t>(s.ranges[r].first, p->offset);
    const std::uint64_t e = std::min<std::uint64_t>(s.ranges[r].second, end);
    if (b < e && std::memcmp(s.data.data() + b, p->data.data() + (b - p->offset), e - b) != 0) {
      clear(s);
      return std::nullopt;
    }
  }
  if (len > 0) std::memcpy(s.data.data() + p->offset, p->data.data(), len);
  if (!add_range(s, p->offset, static_cast<std::uint32_t>(end))) {
    clear(s);
    return std::nullopt;
  }
  if (!covered(s)) return std::nullopt;
  const std::size_t total = static_cast<std::size_t>(s.total);
  const std::size_t hlen = s.version == 4 ? s.header.size() : 40;
  netstack::PacketBuffer buf(hlen + total);
  std::uint8_t* b = buf.data();
  std::memcpy(b, s.header.data(), hlen);
  std::memcpy(b + hlen, s.data.data(), total);
  if (s.version == 4) {
    wire::put16(b + 2, static_cast<std::uint16_t>(hlen + total));
    b[6] &= 0x40;  // keeps don't-fragment, clears more-fragments and the offset
    b[7] = 0;
    wire::put16(b + 10, 0);
    wire::put16(b + 10, wire::internet_checksum(wire::Bytes(b, hlen)));
  } else {
    b[6] = s.protocol;
    wire::put16(b + 4, static_cast<std::uint16_t>(total));
  }
  clear(s);
  return std::move(buf).freeze(hlen + total);
}

}  // namespace quarn::tun
