#pragma once
// The server side of the SOCKS5 wire format (RFC 1928, RFC 1929): the fixed
// replies the inbound writes and the parsers for what clients send (the
// request after the greeting, the username/password sub-negotiation and the
// header of UDP ASSOCIATE datagrams). The parsers take any bytes and never
// read past what they are given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/async.h"
#include "common/net.h"
#include "common/result.h"
#include "common/short_str.h"

namespace quarn::listener::socks5_wire {

inline constexpr std::array<std::uint8_t, 2> kMethodNoAuth = {0x05, 0x00};
inline constexpr std::array<std::uint8_t, 2> kMethodUserPass = {0x05, 0x02};
inline constexpr std::array<std::uint8_t, 2> kNoAcceptableMethod = {0x05, 0xFF};
inline constexpr std::array<std::uint8_t, 2> kAuthSuccess = {0x01, 0x00};
inline constexpr std::array<std::uint8_t, 2> kAuthFailure = {0x01, 0x01};
inline constexpr std::array<std::uint8_t, 10> kConnectSucceeded = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> kCommandNotSupported = {0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> kGeneralFailure = {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;

enum class Status : std::uint8_t { Done, NeedMore, Failed };

// A destination as a client names it: an IP address or a host name (lower
// case, UTF-8), and the port.
struct Destination {
  std::optional<IpAddr> ip;
  ShortStr host;
  std::uint16_t port = 0;
};

// The request after the method negotiation: VER CMD RSV ATYP DST.ADDR DST.PORT.
struct RequestParse {
  Status status = Status::NeedMore;
  std::size_t size = 0;  // Done: bytes taken; NeedMore: total bytes needed
  std::uint8_t command = 0;
  Destination destination;
  std::string error;  // Failed
  // Failed on a whole request: answer general failure (reply 01) first.
  bool reply_failure = false;
};
// Judges the bytes received so far. Errors: "invalid SOCKS version in
// request", "unsupported address type: {}", "invalid domain name encoding",
// "malformed domain name" (control characters in the name).
RequestParse parse_request(ConstByteSpan data);

// The username/password sub-negotiation: VER ULEN UNAME PLEN PASSWD.
struct AuthParse {
  Status status = Status::NeedMore;
  std::size_t size = 0;
  std::string_view user;      // Done: views into the input
  std::string_view password;
  std::string error;  // Failed
  // Failed after the whole message was read: reply 01 01 before closing.
  bool reply_failure = false;
};
// Errors: "invalid auth sub-negotiation version", "invalid SOCKS5 username
// encoding", "invalid SOCKS5 password encoding".
AuthParse parse_auth(ConstByteSpan data);

// The reply to UDP ASSOCIATE: 05 00 00, the relay's address and port.
// Returns the length (10 or 22). An IPv4-mapped IPv6 address is written as
// IPv4.
std::size_t encode_associate_reply(std::uint8_t (&out)[22], const SocketAddr& relay) noexcept;

// ---- UDP ASSOCIATE datagrams ------------------------------------------

// The destination key of a NAT session: exactly as the client named it.
struct NatKey {
  std::variant<SocketAddr, std::pair<ShortStr, std::uint16_t>> dest;
  friend bool operator==(const NatKey& a, const NatKey& b) noexcept {
    if (a.dest.index() != b.dest.index()) return false;
    if (a.dest.index() == 0) return std::get<0>(a.dest) == std::get<0>(b.dest);
    const auto& x = std::get<1>(a.dest);
    const auto& y = std::get<1>(b.dest);
    return x.second == y.second && x.first.view() == y.first.view();
  }
};
struct NatKeyHash {
  std::size_t operator()(const NatKey& k) const noexcept;
};

struct UdpRequest {
  NatKey key;
  Destination destination;
  std::size_t payload_offset = 0;
};
// Parses a client datagram's header. Errors: "short UDP request",
// "fragmented UDP datagram not supported", "truncated v4 UDP request",
// "missing domain length", "truncated domain UDP request", "non-utf8
// domain", "malformed domain name", "truncated v6 UDP request", "unknown atyp
// 0xNN".
Result<UdpRequest, std::string> parse_udp_request(ConstByteSpan datagram);

// Writes the header of a reply datagram from `from` (RSV, FRAG 0, ATYP 1 or
// 4, address, port) and returns its length (10 or 22). An IPv4-mapped IPv6
// source is written as IPv4.
std::size_t encode_udp_reply_header(std::uint8_t (&out)[22], const SocketAddr& from) noexcept;

// ::ffff:a.b.c.d becomes a.b.c.d; every other address stays as it is.
IpAddr unmap_v4(const IpAddr& ip) noexcept;
SocketAddr unmap_v4(const SocketAddr& addr) noexcept;

}  // namespace quarn::listener::socks5_wire
