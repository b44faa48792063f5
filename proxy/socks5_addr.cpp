#include "proxy/socks5_addr.h"

#include <cstring>

#include <fmt/format.h>

namespace quarn::socks5 {

namespace {

void put_port(std::uint8_t* out, std::uint16_t port) noexcept {
  out[0] = static_cast<std::uint8_t>(port >> 8);
  out[1] = static_cast<std::uint8_t>(port & 0xFF);
}

std::uint16_t get_port(const std::uint8_t* in) noexcept {
  return static_cast<std::uint16_t>((std::uint16_t{in[0]} << 8) | in[1]);
}

IpAddr v4_at(const std::uint8_t* in) noexcept { return IpAddr::v4(in[0], in[1], in[2], in[3]); }

IpAddr v6_at(const std::uint8_t* in) noexcept {
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), in, 16);
  return IpAddr::v6(b);
}

}  // namespace

std::size_t encode_ip_addr(std::uint8_t* out, const IpAddr& ip, std::uint16_t port) noexcept {
  if (ip.is_v4()) {
    out[0] = kAtypV4;
    std::memcpy(out + 1, ip.bytes().data(), 4);
    put_port(out + 5, port);
    return 7;
  }
  out[0] = kAtypV6;
  std::memcpy(out + 1, ip.bytes().data(), 16);
  put_port(out + 17, port);
  return 19;
}

std::size_t encode_domain_addr(std::uint8_t* out, std::string_view name, std::uint16_t port) noexcept {
  const std::size_t n = name.size() > kMaxNameLen ? kMaxNameLen : name.size();
  out[0] = kAtypDomain;
  out[1] = static_cast<std::uint8_t>(n);
  if (n != 0) std::memcpy(out + 2, name.data(), n);
  put_port(out + 2 + n, port);
  return 2 + n + 2;
}

AddrParse parse_addr(ConstByteSpan data) noexcept {
  AddrParse r;
  if (data.empty()) {
    r.size = 1;
    return r;
  }
  const std::uint8_t atyp = data[0];
  std::size_t need = 0;
  switch (atyp) {
    case kAtypV4: need = 1 + 4 + 2; break;
    case kAtypV6: need = 1 + 16 + 2; break;
    case kAtypDomain:
      if (data.size() < 2) {
        r.size = 2;
        return r;
      }
      need = 2 + std::size_t{data[1]} + 2;
      break;
    default:
      r.status = ParseStatus::Failed;
      r.atyp = atyp;
      return r;
  }
  if (data.size() < need) {
    r.size = need;
    return r;
  }
  if (atyp == kAtypV4) {
    r.addr.ip = v4_at(data.data() + 1);
  } else if (atyp == kAtypV6) {
    r.addr.ip = v6_at(data.data() + 1);
  } else {
    r.addr.domain = std::string_view(reinterpret_cast<const char*>(data.data() + 2), data[1]);
  }
  r.addr.port = get_port(data.data() + need - 2);
  r.status = ParseStatus::Done;
  r.size = need;
  return r;
}

ReplyParse parse_reply(ConstByteSpan data) {
  ReplyParse r;
  constexpr std::size_t kHead = 3;  // version, reply code, reserved
  if (data.size() < kHead + 1) {
    r.size = kHead + 1;
    return r;
  }
  if (data[1] != kReplySucceeded) {
    r.status = ParseStatus::Failed;
    r.error = QuarnError::socks5_connect_failed(data[1]);
    return r;
  }
  const AddrParse a = parse_addr(data.subspan(kHead));
  switch (a.status) {
    case ParseStatus::NeedMore:
      r.size = kHead + a.size;
      return r;
    case ParseStatus::Failed:
      r.status = ParseStatus::Failed;
      r.error = QuarnError::proxy(fmt::format("socks5: unknown atyp {:#04x} in response", a.atyp));
      return r;
    case ParseStatus::Done:
      r.status = ParseStatus::Done;
      r.size = kHead + a.size;
      r.bound = a.addr;
      return r;
  }
  return r;
}

std::size_t encode_udp_header(std::uint8_t* out, const SocketAddr& to) noexcept {
  out[0] = 0;
  out[1] = 0;
  out[2] = 0;
  return 3 + encode_ip_addr(out + 3, to.ip(), to.port());
}

QResult<UdpDatagram> parse_udp_datagram(ConstByteSpan d) {
  if (d.size() < 4) return fail(QuarnError::proxy("socks5: short UDP datagram"));
  if (d[2] != 0) return fail(QuarnError::proxy("socks5: fragmented UDP datagram not supported"));
  UdpDatagram out;
  switch (d[3]) {
    case kAtypV4:
      if (d.size() < 10) return fail(QuarnError::proxy("socks5: truncated v4 UDP header"));
      out.from = SocketAddr(v4_at(d.data() + 4), get_port(d.data() + 8));
      out.payload_offset = 10;
      return out;
    case kAtypV6:
      if (d.size() < 22) return fail(QuarnError::proxy("socks5: truncated v6 UDP header"));
      out.from = SocketAddr(v6_at(d.data() + 4), get_port(d.data() + 20));
      out.payload_offset = 22;
      return out;
    default:
      return fail(QuarnError::proxy(fmt::format("socks5: unsupported UDP reply atyp {:#04x}", d[3])));
  }
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
  const bool bare_v6 = host.find(':') != std::string_view::npos && !(host.size() >= 2 && host.front() == '[');
  if (bare_v6) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace quarn::socks5
