#pragma once
// SOCKS5 wire values (RFC 1928, RFC 1929) and the address forms shared by the
// SOCKS5 client and server: encoding of request addresses and UDP datagram
// headers, and the parsers for server replies and UDP datagrams. Everything
// here works on plain byte buffers and never reads past what it is given, so
// the parsers can take any bytes from the network.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/error.h"
#include "common/net.h"

namespace quarn::socks5 {

inline constexpr std::uint8_t kVersion = 0x05;

inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodUserPass = 0x02;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xFF;

inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;

inline constexpr std::uint8_t kAtypV4 = 0x01;
inline constexpr std::uint8_t kAtypDomain = 0x03;
inline constexpr std::uint8_t kAtypV6 = 0x04;

inline constexpr std::uint8_t kAuthVersion = 0x01;
inline constexpr std::uint8_t kAuthSuccess = 0x00;
inline constexpr std::uint8_t kReplySucceeded = 0x00;

// Longest names and credentials the one-byte length fields can carry.
inline constexpr std::size_t kMaxNameLen = 255;

// Longest encoded address: type, length byte, 255 name bytes, port.
inline constexpr std::size_t kMaxAddrLen = 1 + 1 + kMaxNameLen + 2;
// Longest UDP datagram header written here: RSV, FRAG, IPv6 address, port.
inline constexpr std::size_t kMaxUdpHeaderLen = 2 + 1 + 1 + 16 + 2;

// Writes type, address and port of an IP destination; returns the bytes
// written (7 or 19). `out` must hold kMaxAddrLen bytes.
std::size_t encode_ip_addr(std::uint8_t* out, const IpAddr& ip, std::uint16_t port) noexcept;
// Writes type 0x03, the name's length and bytes, and the port; returns the
// bytes written. The name must be at most kMaxNameLen bytes.
std::size_t encode_domain_addr(std::uint8_t* out, std::string_view name, std::uint16_t port) noexcept;

// An address as read from the wire: an IP address or a name (a view into
// the parsed buffer, not checked for UTF-8), and the port.
struct WireAddr {
  std::optional<IpAddr> ip;
  std::string_view domain;
  std::uint16_t port = 0;
};

// Outcome of parsing a prefix of a buffer that may not hold the whole item
// yet: done (with the bytes it took), more bytes needed (how many in total),
// or failed.
enum class ParseStatus : std::uint8_t { Done, NeedMore, Failed };

struct AddrParse {
  ParseStatus status = ParseStatus::NeedMore;
  std::size_t size = 0;  // Done: bytes consumed; NeedMore: total bytes needed
  WireAddr addr;
  std::uint8_t atyp = 0;  // Failed: the unknown address type
};
// Parses type, address and port at the start of `data`.
AddrParse parse_addr(ConstByteSpan data) noexcept;

// A server's reply to CONNECT or UDP ASSOCIATE: version (ignored), reply
// code, reserved byte, bound address.
struct ReplyParse {
  ParseStatus status = ParseStatus::NeedMore;
  std::size_t size = 0;  // Done: reply length; NeedMore: total bytes needed
  WireAddr bound;        // Done
  QuarnError error;      // Failed
};
// Parses a reply from the start of `data`. The reply code is judged as soon
// as the 4-byte head is there: a code other than 0x00 fails with
// Socks5ConnectFailed(code) before the bound address is looked at; an
// unknown address type fails with "socks5: unknown atyp {:#04x} in response".
ReplyParse parse_reply(ConstByteSpan data);

// Writes the UDP datagram header for `to` (RSV 0, FRAG 0, type, address,
// port) and returns its length (10 or 22). `out` must hold kMaxUdpHeaderLen.
std::size_t encode_udp_header(std::uint8_t* out, const SocketAddr& to) noexcept;

struct UdpDatagram {
  SocketAddr from;
  std::size_t payload_offset = 0;
};
// Parses a UDP datagram received from a relay. Only IPv4 and IPv6 source
// addresses are accepted; errors are Proxy errors: "socks5: short UDP
// datagram", "socks5: fragmented UDP datagram not supported", "socks5:
// truncated v4 UDP header", "socks5: truncated v6 UDP header", "socks5:
// unsupported UDP reply atyp {:#04x}".
QResult<UdpDatagram> parse_udp_datagram(ConstByteSpan datagram);

// "host:port", with an IPv6 literal host in square brackets ("[::1]:1080").
std::string join_host_port(std::string_view host, std::uint16_t port);

}  // namespace quarn::socks5
