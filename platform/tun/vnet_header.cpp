#include "platform/tun/vnet_header.h"

#include <algorithm>
#include <cstring>

#include "netstack/wire.h"

namespace quarn::platform {

namespace {

constexpr std::uint8_t kTcpCwr = 0x80;

std::uint16_t native16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void put_native16(std::uint8_t* p, std::uint16_t v) noexcept { std::memcpy(p, &v, sizeof v); }

// The finished transport checksum over `bytes` after `initial`: 0 is sent
// as 0xffff (the same value in one's complement, and what UDP needs).
std::uint16_t finished(std::uint32_t initial, std::span<const std::uint8_t> bytes) noexcept {
  const std::uint16_t sum = static_cast<std::uint16_t>(~wire::fold(wire::sum16(bytes, initial)));
  return sum == 0 ? 0xffff : sum;
}

}  // namespace

VnetHeader read_vnet_header(const VnetBytes& b) noexcept {
  VnetHeader h;
  h.flags = b[0];
  h.gso_type = b[1];
  h.hdr_len = native16(b.data() + 2);
  h.gso_size = native16(b.data() + 4);
  h.csum_start = native16(b.data() + 6);
  h.csum_offset = native16(b.data() + 8);
  return h;
}

VnetBytes encode_vnet_header(const VnetHeader& h) noexcept {
  VnetBytes b{};
  b[0] = h.flags;
  b[1] = h.gso_type;
  put_native16(b.data() + 2, h.hdr_len);
  put_native16(b.data() + 4, h.gso_size);
  put_native16(b.data() + 6, h.csum_start);
  put_native16(b.data() + 8, h.csum_offset);
  return b;
}

std::optional<VnetHeader> tcp_offload_header(std::span<const std::uint8_t> head, std::size_t frame_len,
                                             std::uint16_t gso_size) noexcept {
  if (gso_size == 0 || head.empty()) return std::nullopt;
  const wire::IpHeaderView ip = wire::view_ip_header(wire::Bytes(head.data(), head.size()), wire::IpLimit::Buffer);
  if (!ip.fields_read() || !ip.header_read() || ip.next_header != wire::kProtoTcp || ip.total_len != frame_len) {
    return std::nullopt;
  }
  if (ip.version == 4 && (ip.more_fragments || ip.frag_offset != 0)) return std::nullopt;
  const std::size_t l3 = ip.header_len;
  if (head.size() < l3 + wire::kTcpHeaderLen) return std::nullopt;
  const std::size_t l4 = std::size_t(head[l3 + 12] >> 4) * 4;
  if (l4 < wire::kTcpHeaderLen || head.size() < l3 + l4) return std::nullopt;
  VnetHeader h;
  h.flags = kVnetNeedsCsum;
  h.hdr_len = static_cast<std::uint16_t>(l3 + l4);
  h.csum_start = static_cast<std::uint16_t>(l3);
  h.csum_offset = 16;
  if (frame_len - (l3 + l4) > gso_size) {
    h.gso_type = ip.version == 4 ? kGsoTcpV4 : kGsoTcpV6;
    h.gso_size = gso_size;
  }
  return h;
}

std::string_view partial_checksum_fault(std::size_t len, const VnetHeader& h) noexcept {
  if ((h.flags & kVnetNeedsCsum) == 0) return {};
  const std::size_t start = h.csum_start;
  const std::size_t field = start + std::size_t{h.csum_offset};
  if (start >= len || field + 2 > len) return "partial checksum outside the frame";
  return {};
}

std::string_view complete_partial_checksum(std::span<std::uint8_t> frame, const VnetHeader& h) noexcept {
  if ((h.flags & kVnetNeedsCsum) == 0) return {};
  if (const std::string_view fault = partial_checksum_fault(frame.size(), h); !fault.empty()) return fault;
  const std::size_t start = h.csum_start;
  const std::uint16_t sum = finished(0, frame.subspan(start));
  wire::put16(frame.data() + start + std::size_t{h.csum_offset}, sum);
  return {};
}

std::string_view SegmentCutter::start(const VnetHeader& h, std::span<const std::uint8_t> head,
                                      std::span<const std::uint8_t> tail, std::size_t mtu) noexcept {
  count_ = next_ = 0;
  const std::size_t total = head.size() + tail.size();
  const std::uint8_t type = h.gso_type & static_cast<std::uint8_t>(~kGsoEcn);
  if (type != kGsoTcpV4 && type != kGsoTcpV6 && type != kGsoUdpL4) return "unsupported GSO type";
  if (head.empty()) return "empty offloaded frame";
  const unsigned version = wire::ip_version(wire::Bytes(head.data(), head.size()));
  if ((type == kGsoTcpV4 && version != 4) || (type == kGsoTcpV6 && version != 6) || (version != 4 && version != 6)) {
    return "GSO type does not match the IP version";
  }
  // The head may hold only the start of the frame: the view reads the
  // header from it and the declared length is compared with the whole.
  const wire::IpHeaderView ip = wire::view_ip_header(wire::Bytes(head.data(), head.size()), wire::IpLimit::Buffer);
  if (!ip.fields_read() || !ip.header_read()) return "offloaded frame shorter than its IP header";
  ip_len_ = ip.header_len;
  if (version == 4) {
    if (ip.total_len != total) return "IPv4 total length does not match the offloaded frame";
    if (ip.more_fragments || ip.frag_offset != 0) return "offloaded IPv4 fragment";
    ip_id_ = static_cast<std::uint16_t>(ip.ident);
  } else if (ip.total_len != total) {
    return "IPv6 payload length does not match the offloaded frame";
  }
  // The transport follows the fixed header directly (no IPv6 extensions).
  const std::uint8_t protocol = ip.next_header;
  address_sum_ = wire::sum16(version == 4 ? head.subspan(12, 8) : head.subspan(8, 32));
  tcp_ = type != kGsoUdpL4;
  if (protocol != (tcp_ ? wire::kProtoTcp : wire::kProtoUdp)) return "GSO type does not match the transport protocol";
  std::size_t l4 = wire::kUdpHeaderLen;
  if (tcp_) {
    if (head.size() < ip_len_ + wire::kTcpHeaderLen) return "offloaded frame shorter than its transport header";
    l4 = std::size_t(head[ip_len_ + 12] >> 4) * 4;
    if (l4 < wire::kTcpHeaderLen) return "offloaded TCP header shorter than 20 bytes";
    seq_ = wire::get32(head.data() + ip_len_ + 4);
  }
  header_len_ = ip_len_ + l4;
  if (head.size() < header_len_ || header_len_ > kMaxHeaders) {
    return "offloaded frame shorter than its transport header";
  }
  if (h.gso_size == 0) return "GSO cut size of zero";
  cut_ = h.gso_size;
  if (header_len_ + cut_ > mtu) return "GSO cut size exceeds the MTU";
  payload_ = total - header_len_;
  count_ = std::max<std::size_t>(1, (payload_ + cut_ - 1) / cut_);
  if (count_ > kMaxSegments) {
    count_ = 0;
    return "offloaded frame cuts into too many segments";
  }
  ipv4_ = version == 4;
  std::memcpy(headers_.data(), head.data(), header_len_);
  head_ = head;
  tail_ = tail;
  head_offset_ = 0;
  tail_offset_ = head.size();
  return {};
}

void SegmentCutter::copy_payload(std::uint8_t* out, std::size_t from, std::size_t n) const noexcept {
  std::size_t at = header_len_ + from;  // frame offset
  while (n > 0) {
    std::size_t run;
    const std::uint8_t* src;
    if (at < tail_offset_) {
      src = head_.data() + (at - head_offset_);
      run = std::min(n, tail_offset_ - at);
    } else {
      src = tail_.data() + (at - tail_offset_);
      run = n;
    }
    if (src != out) std::memmove(out, src, run);
    out += run;
    at += run;
    n -= run;
  }
}

std::size_t SegmentCutter::next(std::span<std::uint8_t> out) noexcept {
  const std::size_t k = next_++;
  const std::size_t from = k * cut_;
  const std::size_t n = std::min(cut_, payload_ - from);
  const bool last = next_ == count_;
  std::uint8_t* p = out.data();
  const bool in_place = k == 0 && head_offset_ == 0 && p == head_.data();
  if (!in_place) std::memcpy(p, headers_.data(), header_len_);
  copy_payload(p + header_len_, from, n);
  const std::size_t len = header_len_ + n;
  const std::size_t l4_len = len - ip_len_;
  if (ipv4_) {
    wire::put16(p + 2, static_cast<std::uint16_t>(len));
    wire::put16(p + 4, static_cast<std::uint16_t>(ip_id_ + k));
    wire::put16(p + 10, 0);
    wire::put16(p + 10, wire::internet_checksum(std::span<const std::uint8_t>(p, ip_len_)));
  } else {
    wire::put16(p + 4, static_cast<std::uint16_t>(l4_len));
  }
  std::uint8_t* l4 = p + ip_len_;
  if (tcp_) {
    wire::put32(l4 + 4, static_cast<std::uint32_t>(seq_ + from));
    std::uint8_t flags = headers_[ip_len_ + 13];
    if (k > 0) flags &= static_cast<std::uint8_t>(~kTcpCwr);
    if (!last) flags &= static_cast<std::uint8_t>(~(wire::kTcpFin | wire::kTcpPsh));
    l4[13] = flags;
  } else {
    wire::put16(l4 + 4, static_cast<std::uint16_t>(l4_len));
  }
  store_checksum(p, len);
  return len;
}

void SegmentCutter::store_checksum(std::uint8_t* p, std::size_t len) const noexcept {
  std::uint8_t* l4 = p + ip_len_;
  const std::size_t l4_len = len - ip_len_;
  const std::size_t check_at = tcp_ ? 16 : 6;
  wire::put16(l4 + check_at, 0);
  const std::uint32_t pseudo = address_sum_ + (tcp_ ? wire::kProtoTcp : wire::kProtoUdp) + static_cast<std::uint32_t>(l4_len);
  wire::put16(l4 + check_at, finished(pseudo, std::span<const std::uint8_t>(l4, l4_len)));
}

void SegmentCutter::finish_whole(std::span<std::uint8_t> frame) noexcept {
  store_checksum(frame.data(), header_len_ + payload_);
  next_ = count_;
}

void SegmentCutter::detach_head(std::span<std::uint8_t> carry) noexcept {
  if (head_.data() == carry.data()) return;
  // The first frame offset still to be copied.
  const std::size_t from = std::min(header_len_ + next_ * cut_, tail_offset_);
  const std::size_t keep = tail_offset_ - from;
  if (keep > 0) std::memcpy(carry.data(), head_.data() + (from - head_offset_), keep);
  head_ = std::span<const std::uint8_t>(carry.data(), keep);
  head_offset_ = from;
}

}  // namespace quarn::platform
