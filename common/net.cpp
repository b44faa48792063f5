#include "common/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace quarn {

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
  return v4(std::array<std::uint8_t, 4>{a, b, c, d});
}

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> o) noexcept {
  IpAddr r;
  r.family_ = Family::V4;
  std::memcpy(r.bytes_.data(), o.data(), 4);
  return r;
}

IpAddr IpAddr::v4_from_u32(std::uint32_t h) noexcept {
  return v4(static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
            static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h));
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& o) noexcept {
  IpAddr r;
  r.family_ = Family::V6;
  r.bytes_ = o;
  return r;
}

IpAddr IpAddr::unspecified(Family f) noexcept {
  IpAddr r;
  r.family_ = f;
  return r;
}

std::uint32_t IpAddr::v4_u32() const noexcept {
  return (std::uint32_t(bytes_[0]) << 24) | (std::uint32_t(bytes_[1]) << 16) |
         (std::uint32_t(bytes_[2]) << 8) | std::uint32_t(bytes_[3]);
}

std::optional<IpAddr> IpAddr::parse_v4(std::string_view t) noexcept {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= t.size() || t[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9' && pos - start < 3) {
      value = value * 10 + unsigned(t[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    if (len == 0 || value > 255) return std::nullopt;
    if (len > 1 && t[start] == '0') return std::nullopt;  // no leading zeros
    out[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != t.size()) return std::nullopt;
  return v4(out);
}

std::optional<IpAddr> IpAddr::parse_v6(std::string_view t) noexcept {
  // inet_pton rejects zones and brackets; it needs a NUL-terminated copy.
  if (t.empty() || t.size() >= INET6_ADDRSTRLEN + 8) return std::nullopt;
  char buf[INET6_ADDRSTRLEN + 8];
  std::memcpy(buf, t.data(), t.size());
  buf[t.size()] = '\0';
  if (std::memchr(buf, '\0', t.size()) != nullptr) return std::nullopt;
  std::array<std::uint8_t, 16> o{};
  if (inet_pton(AF_INET6, buf, o.data()) != 1) return std::nullopt;
  return v6(o);
}

std::optional<IpAddr> IpAddr::parse(std::string_view t) noexcept {
  if (auto a = parse_v4(t)) return a;
  if (t.find(':') != std::string_view::npos) return parse_v6(t);
  return std::nullopt;
}

bool IpAddr::is_loopback() const noexcept {
  if (is_v4()) return bytes_[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kLoop;
}

bool IpAddr::is_unspecified() const noexcept {
  std::size_t n = is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i)
    if (bytes_[i] != 0) return false;
  return true;
}

std::optional<IpAddr> IpAddr::to_v4_mapped() const noexcept {
  if (!is_v6()) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (bytes_[i] != 0) return std::nullopt;
  if (bytes_[10] != 0xff || bytes_[11] != 0xff) return std::nullopt;
  return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::string IpAddr::to_string() const {
  char buf[64];
  if (is_v4()) {
    int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    return std::string(buf, std::size_t(n));
  }
  if (auto m = to_v4_mapped()) return "::ffff:" + m->to_string();
  std::uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = std::uint16_t((bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
  // Longest run of two or more zero words is compressed; the first wins a tie.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  out.reserve(40);
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    int n = std::snprintf(buf, sizeof buf, "%x", unsigned(w[i]));
    out.append(buf, std::size_t(n));
  }
  return out;
}

std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) noexcept {
  if (a.family_ != b.family_) return a.family_ <=> b.family_;
  int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), a.is_v4() ? 4 : 16);
  return c <=> 0;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view t) noexcept {
  std::string_view host, port;
  if (!t.empty() && t.front() == '[') {
    auto close = t.find(']');
    if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') return std::nullopt;
    host = t.substr(1, close - 1);
    port = t.substr(close + 2);
    auto ip = IpAddr::parse_v6(host);
    if (!ip) return std::nullopt;
    std::uint32_t p = 0;
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + std::uint32_t(c - '0');
    }
    if (p > 65535) return std::nullopt;
    return SocketAddr(*ip, std::uint16_t(p));
  }
  auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host = t.substr(0, colon);
  port = t.substr(colon + 1);
  auto ip = IpAddr::parse_v4(host);
  if (!ip) return std::nullopt;
  std::uint32_t p = 0;
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + std::uint32_t(c - '0');
  }
  if (p > 65535) return std::nullopt;
  return SocketAddr(*ip, std::uint16_t(p));
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa) noexcept {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> o;
    std::memcpy(o.data(), &in.sin_addr, 4);
    return SocketAddr(IpAddr::v4(o), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> o;
    std::memcpy(o.data(), &in6.sin6_addr, 16);
    return SocketAddr(IpAddr::v6(o), ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo), in6.sin6_scope_id);
  }
  return std::nullopt;
}

unsigned SocketAddr::to_sockaddr(sockaddr_storage& out) const noexcept {
  std::memset(&out, 0, sizeof out);
  if (ip_.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, ip_.bytes().data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  in6.sin6_flowinfo = htonl(flowinfo_);
  in6.sin6_scope_id = scope_id_;
  std::memcpy(&in6.sin6_addr, ip_.bytes().data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

std::string SocketAddr::to_string() const {
  if (ip_.is_v4()) return ip_.to_string() + ":" + std::to_string(port_);
  return "[" + ip_.to_string() + "]:" + std::to_string(port_);
}

std::optional<IpNet> IpNet::make(IpAddr addr, std::uint8_t prefix) noexcept {
  if (prefix > (addr.is_v4() ? 32 : 128)) return std::nullopt;
  IpNet n;
  n.addr_ = addr;
  n.prefix_ = prefix;
  return n;
}

std::optional<IpNet> IpNet::parse(std::string_view t) noexcept {
  auto slash = t.find('/');
  auto ip = IpAddr::parse(t.substr(0, slash));
  if (!ip) return std::nullopt;
  if (slash == std::string_view::npos) return make(*ip, ip->is_v4() ? 32 : 128);
  auto p = t.substr(slash + 1);
  if (p.empty() || p.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 255) return std::nullopt;
  return make(*ip, std::uint8_t(v));
}

bool IpNet::contains(const IpAddr& ip) const noexcept {
  if (ip.family() != addr_.family()) return false;
  const auto& a = addr_.bytes();
  const auto& b = ip.bytes();
  unsigned full = prefix_ / 8, rest = prefix_ % 8;
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  if (rest == 0) return true;
  std::uint8_t mask = std::uint8_t(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

std::string IpNet::to_string() const { return addr_.to_string() + "/" + std::to_string(prefix_); }

std::uint64_t hash_mix64(std::uint64_t h) noexcept {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

namespace {

std::uint64_t absorb(std::uint64_t h, std::uint64_t word) noexcept {
  return hash_mix64(h ^ word) + 0x9e3779b97f4a7c15ULL;
}

std::uint64_t absorb_addr(std::uint64_t h, const SocketAddr& a) noexcept {
  std::uint64_t w0, w1;
  std::memcpy(&w0, a.ip().bytes().data(), 8);
  std::memcpy(&w1, a.ip().bytes().data() + 8, 8);
  h = absorb(h, w0);
  if (a.is_v6()) h = absorb(absorb(h, w1), a.scope_id());
  return absorb(h, (std::uint64_t(a.port()) << 8) | static_cast<std::uint8_t>(a.ip().family()));
}

}  // namespace

std::size_t hash_socket_pair(const SocketAddr& source, const SocketAddr& destination, std::uint64_t seed) noexcept {
  return static_cast<std::size_t>(hash_mix64(absorb_addr(absorb_addr(seed, source), destination)));
}

}  // namespace quarn

std::size_t std::hash<quarn::IpAddr>::operator()(const quarn::IpAddr& a) const noexcept {
  std::string_view v(reinterpret_cast<const char*>(a.bytes().data()), a.is_v4() ? 4 : 16);
  return std::hash<std::string_view>{}(v) ^ std::size_t(a.family());
}

std::size_t std::hash<quarn::SocketAddr>::operator()(const quarn::SocketAddr& a) const noexcept {
  return std::hash<quarn::IpAddr>{}(a.ip()) * 31 + a.port();
}
