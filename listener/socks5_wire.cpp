#include "listener/socks5_wire.h"

#include <cstring>

#include <fmt/format.h>

#include "common/metadata.h"
#include "common/unicode.h"

namespace quarn::listener::socks5_wire {

namespace {

std::uint16_t be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

bool utf8_ok(ConstByteSpan b) noexcept {
  return !check_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string_view as_text(ConstByteSpan b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

IpAddr ip_from(const std::uint8_t* p, bool v6) noexcept {
  if (!v6) return IpAddr::v4({p[0], p[1], p[2], p[3]});
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), p, 16);
  return IpAddr::v6(b);
}

std::size_t encode_addr(std::uint8_t* out, const SocketAddr& addr) noexcept {
  const SocketAddr a = unmap_v4(addr);
  std::size_t n = 0;
  if (a.is_v4()) {
    out[n++] = 0x01;
    std::memcpy(out + n, a.ip().bytes().data(), 4);
    n += 4;
  } else {
    out[n++] = 0x04;
    std::memcpy(out + n, a.ip().bytes().data(), 16);
    n += 16;
  }
  out[n++] = static_cast<std::uint8_t>(a.port() >> 8);
  out[n++] = static_cast<std::uint8_t>(a.port());
  return n;
}

}  // namespace

IpAddr unmap_v4(const IpAddr& ip) noexcept {
  if (ip.is_v6()) {
    if (auto v4 = ip.to_v4_mapped()) return *v4;
  }
  return ip;
}

SocketAddr unmap_v4(const SocketAddr& addr) noexcept {
  if (addr.is_v6()) {
    if (auto v4 = addr.ip().to_v4_mapped()) return SocketAddr(*v4, addr.port());
  }
  return addr;
}

RequestParse parse_request(ConstByteSpan d) {
  RequestParse r;
  if (d.size() < 4) {
    r.size = 4;
    return r;
  }
  if (d[0] != 0x05) {
    r.status = Status::Failed;
    r.error = "invalid SOCKS version in request";
    return r;
  }
  r.command = d[1];
  std::size_t need = 0;
  switch (d[3]) {
    case 0x01:
      need = 4 + 4 + 2;
      break;
    case 0x04:
      need = 4 + 16 + 2;
      break;
    case 0x03:
      if (d.size() < 5) {
        r.size = 5;
        return r;
      }
      need = 5 + std::size_t(d[4]) + 2;
      break;
    default:
      r.status = Status::Failed;
      r.error = fmt::format("unsupported address type: {}", d[3]);
      return r;
  }
  if (d.size() < need) {
    r.size = need;
    return r;
  }
  if (d[3] == 0x03) {
    const ConstByteSpan name = d.subspan(5, d[4]);
    if (!utf8_ok(name)) {
      r.status = Status::Failed;
      r.error = "invalid domain name encoding";
      return r;
    }
    if (!is_clean_host(as_text(name))) {
      r.status = Status::Failed;
      r.error = "malformed domain name";
      r.reply_failure = true;
      return r;
    }
    r.destination.host = Metadata::lower_host(as_text(name));
  } else {
    r.destination.ip = ip_from(d.data() + 4, d[3] == 0x04);
  }
  r.destination.port = be16(d.data() + need - 2);
  r.status = Status::Done;
  r.size = need;
  return r;
}

AuthParse parse_auth(ConstByteSpan d) {
  AuthParse r;
  if (d.empty()) {
    r.size = 1;
    return r;
  }
  if (d[0] != 0x01) {
    r.status = Status::Failed;
    r.error = "invalid auth sub-negotiation version";
    return r;
  }
  if (d.size() < 2) {
    r.size = 2;
    return r;
  }
  const std::size_t ulen = d[1];
  if (d.size() < 2 + ulen + 1) {
    r.size = 2 + ulen + 1;
    return r;
  }
  const std::size_t plen = d[2 + ulen];
  const std::size_t total = 3 + ulen + plen;
  if (d.size() < total) {
    r.size = total;
    return r;
  }
  r.size = total;
  const ConstByteSpan user = d.subspan(2, ulen);
  const ConstByteSpan pass = d.subspan(3 + ulen, plen);
  if (!utf8_ok(user)) {
    r.status = Status::Failed;
    r.error = "invalid SOCKS5 username encoding";
    r.reply_failure = true;
    return r;
  }
  if (!utf8_ok(pass)) {
    r.status = Status::Failed;
    r.error = "invalid SOCKS5 password encoding";
    r.reply_failure = true;
    return r;
  }
  r.user = as_text(user);
  r.password = as_text(pass);
  r.status = Status::Done;
  return r;
}

std::size_t encode_associate_reply(std::uint8_t (&out)[22], const SocketAddr& relay) noexcept {
  out[0] = 0x05;
  out[1] = 0x00;
  out[2] = 0x00;
  return 3 + encode_addr(out + 3, relay);
}

std::size_t NatKeyHash::operator()(const NatKey& k) const noexcept {
  if (k.dest.index() == 0) return std::hash<SocketAddr>{}(std::get<0>(k.dest));
  const auto& [host, port] = std::get<1>(k.dest);
  return std::hash<std::string_view>{}(host.view()) * 31 + port;
}

Result<UdpRequest, std::string> parse_udp_request(ConstByteSpan d) {
  using R = Result<UdpRequest, std::string>;
  if (d.size() < 4) return R(unexpected(std::string("short UDP request")));
  if (d[2] != 0) return R(unexpected(std::string("fragmented UDP datagram not supported")));
  UdpRequest req;
  switch (d[3]) {
    case 0x01: {
      if (d.size() < 10) return R(unexpected(std::string("truncated v4 UDP request")));
      const IpAddr ip = ip_from(d.data() + 4, false);
      req.destination.ip = ip;
      req.destination.port = be16(d.data() + 8);
      req.key.dest = SocketAddr(ip, req.destination.port);
      req.payload_offset = 10;
      break;
    }
    case 0x03: {
      if (d.size() < 5) return R(unexpected(std::string("missing domain length")));
      const std::size_t n = d[4];
      if (d.size() < n + 7) return R(unexpected(std::string("truncated domain UDP request")));
      const ConstByteSpan name = d.subspan(5, n);
      if (!utf8_ok(name)) return R(unexpected(std::string("non-utf8 domain")));
      if (!is_clean_host(as_text(name))) return R(unexpected(std::string("malformed domain name")));
      req.destination.host = Metadata::lower_host(as_text(name));
      req.destination.port = be16(d.data() + 5 + n);
      req.key.dest = std::make_pair(req.destination.host, req.destination.port);
      req.payload_offset = n + 7;
      break;
    }
    case 0x04: {
      if (d.size() < 22) return R(unexpected(std::string("truncated v6 UDP request")));
      const IpAddr ip = ip_from(d.data() + 4, true);
      req.destination.ip = ip;
      req.destination.port = be16(d.data() + 20);
      req.key.dest = SocketAddr(ip, req.destination.port);
      req.payload_offset = 22;
      break;
    }
    default:
      return R(unexpected(fmt::format("unknown atyp {:#04x}", d[3])));
  }
  return R(std::move(req));
}

std::size_t encode_udp_reply_header(std::uint8_t (&out)[22], const SocketAddr& from) noexcept {
  out[0] = 0;
  out[1] = 0;
  out[2] = 0;
  return 3 + encode_addr(out + 3, from);
}

}  // namespace quarn::listener::socks5_wire
