#include "proxy/tuic_proto.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/unicode.h"

namespace quarn::proxy::tuic {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint16_t get_u16(ConstByteSpan d, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}

std::uint32_t get_u32(ConstByteSpan d, std::size_t at) noexcept {
  return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 | std::uint32_t{d[at + 2]} << 8 | d[at + 3];
}

void put_socket(std::vector<std::uint8_t>& out, const SocketAddr& a) {
  if (a.is_v4()) {
    out.push_back(kAddrIpv4);
    out.insert(out.end(), a.ip().bytes().begin(), a.ip().bytes().begin() + 4);
  } else {
    out.push_back(kAddrIpv6);
    out.insert(out.end(), a.ip().bytes().begin(), a.ip().bytes().end());
  }
  put_u16(out, a.port());
}


}  // namespace

std::size_t TuicAddress::encoded_size() const noexcept {
  if (const auto* d = std::get_if<Domain>(&value)) return 4 + d->name.size();
  if (const auto* s = std::get_if<SocketAddr>(&value)) return s->is_v4() ? 7 : 19;
  return 1;
}

QResult<void> TuicAddress::encode(std::vector<std::uint8_t>& out) const {
  if (const auto* d = std::get_if<Domain>(&value)) {
    if (d->name.size() > 255) return unexpected(QuarnError::proxy("tuic: destination hostname exceeds 255 bytes"));
    out.push_back(kAddrDomain);
    out.push_back(static_cast<std::uint8_t>(d->name.size()));
    out.insert(out.end(), d->name.begin(), d->name.end());
    put_u16(out, d->port);
  } else if (const auto* s = std::get_if<SocketAddr>(&value)) {
    put_socket(out, *s);
  } else {
    out.push_back(kAddrNone);
  }
  return {};
}

std::string TuicAddress::to_string() const {
  if (const auto* d = std::get_if<Domain>(&value)) return fmt::format("{}:{}", d->name, d->port);
  if (const auto* s = std::get_if<SocketAddr>(&value)) return s->to_string();
  return "none";
}

Result<DecodedAddress, std::string> decode_address(ConstByteSpan data, std::size_t offset) {
  if (offset >= data.size()) return unexpected(std::string("missing address type"));
  const std::uint8_t type = data[offset];
  const std::size_t rest = data.size() - offset - 1;
  switch (type) {
    case kAddrNone:
      return DecodedAddress{TuicAddress::none(), offset + 1};
    case kAddrDomain: {
      if (rest < 1) return unexpected(std::string("missing domain length"));
      const std::size_t len = data[offset + 1];
      if (rest - 1 < len) return unexpected(std::string("truncated domain"));
      std::string name(reinterpret_cast<const char*>(data.data() + offset + 2), len);
      if (auto bad = check_utf8(name)) return unexpected(fmt::format("invalid domain: {}", bad->to_string()));
      if (rest - 1 - len < 2) return unexpected(std::string("missing domain port"));
      const std::uint16_t port = get_u16(data, offset + 2 + len);
      return DecodedAddress{TuicAddress::domain(std::move(name), port), offset + 4 + len};
    }
    case kAddrIpv4: {
      if (rest < 6) return unexpected(std::string("truncated IPv4 address"));
      const auto* p = data.data() + offset + 1;
      return DecodedAddress{TuicAddress::socket(SocketAddr(IpAddr::v4(p[0], p[1], p[2], p[3]), get_u16(data, offset + 5))),
                            offset + 7};
    }
    case kAddrIpv6: {
      if (rest < 18) return unexpected(std::string("truncated IPv6 address"));
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), data.data() + offset + 1, 16);
      return DecodedAddress{TuicAddress::socket(SocketAddr(IpAddr::v6(b), get_u16(data, offset + 17))), offset + 19};
    }
    default:
      return unexpected(fmt::format("invalid address type 0x{:02x}", type));
  }
}

std::array<std::uint8_t, 50> authenticate_v5(const std::array<std::uint8_t, 16>& uuid,
                                             const std::array<std::uint8_t, 32>& token) {
  std::array<std::uint8_t, 50> out{5, kCmdAuthenticate};
  std::copy(uuid.begin(), uuid.end(), out.begin() + 2);
  std::copy(token.begin(), token.end(), out.begin() + 18);
  return out;
}

std::array<std::uint8_t, 34> authenticate_v4(const std::array<std::uint8_t, 32>& token_hash) {
  std::array<std::uint8_t, 34> out{4, kCmdAuthenticate};
  std::copy(token_hash.begin(), token_hash.end(), out.begin() + 2);
  return out;
}

QResult<std::vector<std::uint8_t>> connect_command(bool v5, const TuicAddress& target) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + target.encoded_size());
  out.push_back(version_byte(v5));
  out.push_back(kCmdConnect);
  if (auto e = target.encode(out); !e) return unexpected(std::move(e).error());
  return out;
}

std::vector<std::uint8_t> dissociate_command(bool v5, std::uint32_t assoc_id) {
  std::vector<std::uint8_t> out{version_byte(v5), kCmdDissociate};
  if (v5) put_u16(out, static_cast<std::uint16_t>(assoc_id));
  else put_u32(out, assoc_id);
  return out;
}

std::string format_v4_response(const std::array<std::uint8_t, 3>& b) {
  return fmt::format("[{:02x}, {:02x}, {:02x}]", b[0], b[1], b[2]);
}

Result<ReceivedFrame, std::string> parse_packet(bool v5, ConstByteSpan frame) {
  ReceivedFrame out;
  std::size_t addr_at = 0;
  std::uint64_t size = 0;
  if (v5) {
    if (frame.size() < 11) return unexpected(std::string("frame is too short"));
    if (frame[0] != 5 || frame[1] != kCmdPacket) return unexpected(std::string("unexpected command"));
    out.assoc_id = get_u16(frame, 2);
    out.packet_id = get_u16(frame, 4);
    out.frag_total = frame[6];
    out.frag_id = frame[7];
    if (out.frag_id >= out.frag_total || out.frag_total > kMaxFragments) {
      return unexpected(std::string("invalid fragment counters"));
    }
    size = get_u16(frame, 8);
    addr_at = 10;
  } else {
    if (frame.size() < 9) return unexpected(std::string("frame is too short"));
    if (frame[0] != 4 || frame[1] != kCmdPacket) return unexpected(std::string("unexpected command"));
    out.assoc_id = get_u32(frame, 2);
    size = get_u16(frame, 6);
    addr_at = 8;
  }
  auto addr = decode_address(frame, addr_at);
  if (!addr) return unexpected(std::move(addr).error());
  const std::size_t start = addr->next;
  if (size > std::numeric_limits<std::uint64_t>::max() - start) return unexpected(std::string("payload length overflow"));
  const std::size_t have = frame.size() > start ? frame.size() - start : 0;
  if (start + size != frame.size()) {
    return unexpected(fmt::format("payload length mismatch: declared {}, frame has {}", size, have));
  }
  out.address = std::move(addr->address);
  out.payload = frame.subspan(start);
  return out;
}

QResult<std::vector<std::vector<std::uint8_t>>> build_packet_frames(bool v5, std::uint32_t assoc_id,
                                                                    std::uint16_t packet_id,
                                                                    const SocketAddr& destination,
                                                                    ConstByteSpan payload,
                                                                    std::uint64_t max_packet) {
  const TuicAddress dest = TuicAddress::socket(destination);
  const std::size_t addr_len = dest.encoded_size();
  const std::size_t len = payload.size();
  std::vector<std::vector<std::uint8_t>> frames;
  if (!v5) {
    if (len > 65535) return unexpected(QuarnError::proxy("tuic v4 UDP packet exceeds 65535 bytes"));
    const std::size_t total = 8 + addr_len + len;
    if (total > max_packet) {
      return unexpected(QuarnError::proxy(
          fmt::format("tuic v4 UDP packet is {} bytes, max-udp-relay-packet-size is {}", total, max_packet)));
    }
    std::vector<std::uint8_t> f;
    f.reserve(total);
    f.push_back(4);
    f.push_back(kCmdPacket);
    put_u32(f, assoc_id);
    put_u16(f, static_cast<std::uint16_t>(len));
    (void)dest.encode(f);
    f.insert(f.end(), payload.begin(), payload.end());
    frames.push_back(std::move(f));
    return frames;
  }
  const std::size_t h0 = 10 + addr_len;
  if (max_packet < h0) return unexpected(QuarnError::proxy("tuic: UDP packet size is smaller than header"));
  const std::uint64_t c0 = max_packet - h0;
  const std::uint64_t c = max_packet >= 11 ? max_packet - 11 : 0;
  if (c0 == 0 || c == 0) return unexpected(QuarnError::proxy("tuic: UDP packet size leaves no payload capacity"));
  const std::uint64_t beyond = len > c0 ? len - c0 : 0;
  const std::uint64_t count = 1 + (beyond + c - 1) / c;
  if (count > kMaxFragments) {
    return unexpected(QuarnError::proxy(
        fmt::format("tuic: UDP payload requires {} fragments, limit is {}", count, kMaxFragments)));
  }
  frames.reserve(count);
  std::size_t at = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(k == 0 ? c0 : c, len - at));
    if (piece > 65535) return unexpected(QuarnError::proxy("tuic: UDP fragment exceeds 65535 bytes"));
    std::vector<std::uint8_t> f;
    f.reserve((k == 0 ? h0 : 11) + piece);
    f.push_back(5);
    f.push_back(kCmdPacket);
    put_u16(f, static_cast<std::uint16_t>(assoc_id));
    put_u16(f, packet_id);
    f.push_back(static_cast<std::uint8_t>(count));
    f.push_back(static_cast<std::uint8_t>(k));
    put_u16(f, static_cast<std::uint16_t>(piece));
    if (k == 0) (void)dest.encode(f);
    else f.push_back(kAddrNone);
    f.insert(f.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
             payload.begin() + static_cast<std::ptrdiff_t>(at + piece));
    at += piece;
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace quarn::proxy::tuic
