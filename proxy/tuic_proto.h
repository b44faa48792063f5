#pragma once
// The TUIC wire formats (versions 5 and 4), apart from any connection: the
// command header, the address encoding, every client command, the version-4
// connect response, the parser of received Packet commands and the
// fragmenting of outgoing UDP packets. Multi-byte integers are big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#include "common/net.h"
#include "common/result.h"

namespace quarn::proxy::tuic {

inline constexpr std::uint8_t kCmdAuthenticate = 0x00;
inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdPacket = 0x02;
inline constexpr std::uint8_t kCmdDissociate = 0x03;
inline constexpr std::uint8_t kCmdHeartbeat = 0x04;
inline constexpr std::uint8_t kCmdResponse = 0xff;

inline constexpr std::uint8_t kAddrNone = 0xff;
inline constexpr std::uint8_t kAddrDomain = 0x00;
inline constexpr std::uint8_t kAddrIpv4 = 0x01;
inline constexpr std::uint8_t kAddrIpv6 = 0x02;

inline constexpr std::uint8_t version_byte(bool v5) noexcept { return v5 ? 5 : 4; }

// The in-memory address: none, a domain name with port, or a socket address.
struct TuicAddress {
  struct Domain {
    std::string name;
    std::uint16_t port = 0;
    friend bool operator==(const Domain&, const Domain&) = default;
  };
  std::variant<std::monostate, Domain, SocketAddr> value;

  static TuicAddress none() { return {}; }
  static TuicAddress domain(std::string name, std::uint16_t port) { return {Domain{std::move(name), port}}; }
  static TuicAddress socket(SocketAddr addr) { return {addr}; }

  bool is_none() const noexcept { return std::holds_alternative<std::monostate>(value); }
  // Encoded bytes: 1 for none, 4 + name for a domain, 7 or 19 for an address.
  std::size_t encoded_size() const noexcept;
  // Appends the encoding; "tuic: destination hostname exceeds 255 bytes"
  // (and nothing appended) for a longer name.
  QResult<void> encode(std::vector<std::uint8_t>& out) const;
  // "none", "name:port" or the socket address text.
  std::string to_string() const;

  friend bool operator==(const TuicAddress&, const TuicAddress&) = default;
};

struct DecodedAddress {
  TuicAddress address;
  std::size_t next = 0;  // the offset just past the address
};
// The address at `offset`, or the reason: "missing address type", "missing
// domain length", "truncated domain", "invalid domain: …", "missing domain
// port", "truncated IPv4 address", "truncated IPv6 address", "invalid
// address type 0x07".
Result<DecodedAddress, std::string> decode_address(ConstByteSpan data, std::size_t offset);

// ---- client commands ----------------------------------------------------------------------

// 05 00, the user id, the 32-byte token (50 bytes).
std::array<std::uint8_t, 50> authenticate_v5(const std::array<std::uint8_t, 16>& uuid,
                                             const std::array<std::uint8_t, 32>& token);
// 04 00 and the token hash (34 bytes).
std::array<std::uint8_t, 34> authenticate_v4(const std::array<std::uint8_t, 32>& token_hash);
// VER 01 ADDR, sized exactly.
QResult<std::vector<std::uint8_t>> connect_command(bool v5, const TuicAddress& target);
// 05 03 and a 16-bit id; 04 03 and a 32-bit id.
std::vector<std::uint8_t> dissociate_command(bool v5, std::uint32_t assoc_id);
inline constexpr std::array<std::uint8_t, 2> kHeartbeatV5{5, kCmdHeartbeat};

// The version-4 connect response: accepted only as 04 ff 00.
inline constexpr std::array<std::uint8_t, 3> kV4Accepted{4, kCmdResponse, 0};
// "[04, ff, 01]".
std::string format_v4_response(const std::array<std::uint8_t, 3>& bytes);

// ---- received Packet commands -------------------------------------------------------------

struct ReceivedFrame {
  std::uint32_t assoc_id = 0;
  std::uint16_t packet_id = 0;
  std::uint8_t frag_total = 1;
  std::uint8_t frag_id = 0;
  TuicAddress address;
  ConstByteSpan payload;  // a view into the parsed frame
};

inline constexpr std::uint8_t kMaxFragments = 64;

// One whole frame (a datagram or a stream's content). Reasons: "frame is too
// short", "unexpected command", "invalid fragment counters", the address
// reasons, "payload length overflow", "payload length mismatch: declared N,
// frame has M". A version-4 frame is packet 0, fragment 0 of 1.
Result<ReceivedFrame, std::string> parse_packet(bool v5, ConstByteSpan frame);

// ---- sending UDP packets ------------------------------------------------------------------

// The frames of one outgoing packet to `destination` under the relay size
// limit `max_packet` (validated to 17..1400 by the adapter). Version 5 cuts
// it into at most 64 fragments (fragment 0 carries the address, the others
// the none address); version 4 sends one frame or fails. Every size failure
// happens before any frame is built, with the proxy kind.
QResult<std::vector<std::vector<std::uint8_t>>> build_packet_frames(bool v5, std::uint32_t assoc_id,
                                                                    std::uint16_t packet_id,
                                                                    const SocketAddr& destination,
                                                                    ConstByteSpan payload,
                                                                    std::uint64_t max_packet);

}  // namespace quarn::proxy::tuic
