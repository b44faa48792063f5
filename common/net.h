#pragma once
// Plain IP address, socket address and network values with their text forms.
// These are small value types with no dependency on the async runtime.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace quarn {

class IpAddr {
 public:
  enum class Family : std::uint8_t { V4 = 4, V6 = 6 };

  IpAddr() noexcept = default;  // 0.0.0.0
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept;
  static IpAddr v4(std::array<std::uint8_t, 4> octets) noexcept;
  static IpAddr v4_from_u32(std::uint32_t host_order) noexcept;
  static IpAddr v6(const std::array<std::uint8_t, 16>& octets) noexcept;
  static IpAddr unspecified(Family f) noexcept;

  // Parses "a.b.c.d" (four decimal parts 0-255, no leading zeros) or an IPv6
  // address without brackets and without a zone.
  static std::optional<IpAddr> parse(std::string_view text) noexcept;
  static std::optional<IpAddr> parse_v4(std::string_view text) noexcept;
  static std::optional<IpAddr> parse_v6(std::string_view text) noexcept;

  Family family() const noexcept { return family_; }
  bool is_v4() const noexcept { return family_ == Family::V4; }
  bool is_v6() const noexcept { return family_ == Family::V6; }
  // For IPv4 the first four bytes are used.
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  std::uint32_t v4_u32() const noexcept;  // host order; IPv4 only

  // 127.0.0.0/8, or exactly ::1. A v4-mapped IPv6 address is not loopback.
  bool is_loopback() const noexcept;
  bool is_unspecified() const noexcept;
  // ::ffff:a.b.c.d gives a.b.c.d.
  std::optional<IpAddr> to_v4_mapped() const noexcept;

  // IPv4 dotted quad; IPv6 in the canonical compressed lower-case form,
  // with v4-mapped addresses as ::ffff:a.b.c.d.
  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) noexcept = default;
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) noexcept;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

class SocketAddr {
 public:
  SocketAddr() noexcept = default;
  SocketAddr(IpAddr ip, std::uint16_t port, std::uint32_t flowinfo = 0, std::uint32_t scope_id = 0) noexcept
      : ip_(ip), port_(port), flowinfo_(flowinfo), scope_id_(scope_id) {}

  // "1.2.3.4:80" or "[::1]:80".
  static std::optional<SocketAddr> parse(std::string_view text) noexcept;
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa) noexcept;
  // Fills `out` and returns the length of the sockaddr.
  unsigned to_sockaddr(sockaddr_storage& out) const noexcept;

  const IpAddr& ip() const noexcept { return ip_; }
  std::uint16_t port() const noexcept { return port_; }
  std::uint32_t flowinfo() const noexcept { return flowinfo_; }
  std::uint32_t scope_id() const noexcept { return scope_id_; }
  void set_port(std::uint16_t p) noexcept { port_ = p; }
  bool is_v4() const noexcept { return ip_.is_v4(); }
  bool is_v6() const noexcept { return ip_.is_v6(); }

  // IPv4 address and port joined by a colon; IPv6 in square brackets.
  std::string to_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) noexcept = default;

 private:
  IpAddr ip_;
  std::uint16_t port_ = 0;
  std::uint32_t flowinfo_ = 0;
  std::uint32_t scope_id_ = 0;
};

// An IP network: an address and a prefix length. A network only contains
// addresses of its own family.
class IpNet {
 public:
  IpNet() noexcept = default;
  // Returns nothing when the prefix is longer than the family allows.
  static std::optional<IpNet> make(IpAddr addr, std::uint8_t prefix) noexcept;
  // "10.0.0.0/8", "::1/128"; a bare address is a host network.
  static std::optional<IpNet> parse(std::string_view text) noexcept;

  const IpAddr& addr() const noexcept { return addr_; }
  std::uint8_t prefix_len() const noexcept { return prefix_; }
  bool contains(const IpAddr& ip) const noexcept;
  std::string to_string() const;

  friend bool operator==(const IpNet&, const IpNet&) noexcept = default;

 private:
  IpAddr addr_;
  std::uint8_t prefix_ = 0;
};

// A hash of a (source, destination) pair of socket addresses, for the flow
// and session tables keyed by one. Equal pairs hash equal whatever their
// flow label. A table filled from outside input passes a seed drawn per
// table, so that nobody can choose pairs that collide.
std::size_t hash_socket_pair(const SocketAddr& source, const SocketAddr& destination,
                             std::uint64_t seed = 0) noexcept;
// The mixing step under it (splitmix64's finaliser), for keyed hashes of
// other small keys.
std::uint64_t hash_mix64(std::uint64_t h) noexcept;

}  // namespace quarn

template <>
struct std::hash<quarn::IpAddr> {
  std::size_t operator()(const quarn::IpAddr& a) const noexcept;
};
template <>
struct std::hash<quarn::SocketAddr> {
  std::size_t operator()(const quarn::SocketAddr& a) const noexcept;
};
