#pragma once
// The Hysteria2 wire formats and their pure rules, apart from any connection:
// the error type, the QUIC variable-length integer, the TCP request and the
// incremental TCP response reader, the UDP message with its decoder,
// fragmenting and reassembly, the authentication request's values and the
// server address and certificate pin texts.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async.h"
#include "common/io_error.h"
#include "common/result.h"

namespace quarn::proxy::hy2 {

// ---- errors ---------------------------------------------------------------------------------

class Error {
 public:
  enum class Kind : std::uint8_t { Io, Config, Resolve, Tls, Quic, Http3, Auth, Protocol, Closed };

  static Error io(IoError e);
  static Error config(std::string text) { return Error(Kind::Config, std::move(text)); }
  static Error resolve(std::string text) { return Error(Kind::Resolve, std::move(text)); }
  static Error tls(std::string text) { return Error(Kind::Tls, std::move(text)); }
  static Error quic(std::string text) { return Error(Kind::Quic, std::move(text)); }
  static Error http3(std::string text) { return Error(Kind::Http3, std::move(text)); }
  static Error auth(std::string text) { return Error(Kind::Auth, std::move(text)); }
  static Error protocol(std::string text) { return Error(Kind::Protocol, std::move(text)); }
  static Error closed() { return Error(Kind::Closed, {}); }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  const IoError& io_error() const noexcept { return io_; }

  // "protocol: UDP message too short", "closed"; an Io error shows as the
  // I/O error itself.
  std::string to_string() const;
  // `Protocol("UDP message too short")`, `Closed`.
  std::string debug_string() const;
  // For the stream interfaces: Io unchanged, the others as kind Other with
  // this error's display text.
  IoError to_io_error() const;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  IoError io_;
};

template <class T>
using Hy2Result = Result<T, Error>;

// ---- variable-length integer (QUIC, RFC 9000 section 16) ---------------------------------

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// Bytes of the shortest encoding (1, 2, 4 or 8); 0 when above kMaxVarint.
std::size_t varint_size(std::uint64_t value) noexcept;
// Appends the shortest encoding; "QUIC varint overflow" above kMaxVarint.
Hy2Result<void> put_varint(std::vector<std::uint8_t>& out, std::uint64_t value);

struct Varint {
  std::uint64_t value = 0;
  std::size_t size = 0;
};
// The integer at the start of `data`; nothing when `data` ends inside it.
std::optional<Varint> read_varint(ConstByteSpan data) noexcept;

// ---- TCP stream ---------------------------------------------------------------------------

inline constexpr std::size_t kMaxAddressLength = 2048;
inline constexpr std::size_t kMaxResponseMessage = 2048;
inline constexpr std::size_t kMaxResponsePadding = 4096;

// The TCP request for `target` ("host:port") followed by `first_data` (fast
// open): 0x44 0x01, the address length, the address, no padding.
Hy2Result<std::vector<std::uint8_t>> encode_tcp_request(std::string_view target, ConstByteSpan first_data = {});

// Reads the server's TCP response as bytes arrive. The status is judged only
// after message and padding were read whole.
class TcpResponseReader {
 public:
  enum class State : std::uint8_t { NeedMore, Done, Failed };

  // Takes bytes from the start of `data` (never past the response's end)
  // and returns how many it took; state() tells what follows.
  std::size_t feed(ConstByteSpan data);
  State state() const noexcept { return state_; }
  // For Failed: "invalid TCP response message length", "invalid TCP response
  // padding length", "remote TCP error: <message>", "invalid TCP response
  // status".
  const std::optional<Error>& error() const noexcept { return error_; }

 private:
  enum class Step : std::uint8_t { Status, MessageLength, Message, PaddingLength, Padding };
  bool read_length(ConstByteSpan data, std::size_t& used, std::uint64_t& out);
  void finish();

  State state_ = State::NeedMore;
  Step step_ = Step::Status;
  std::uint8_t status_ = 0;
  std::uint64_t remaining_ = 0;
  std::string message_;
  std::array<std::uint8_t, 8> varint_{};
  std::size_t varint_len_ = 0;
  std::optional<Error> error_;
};

// ---- UDP messages ---------------------------------------------------------------------------

inline constexpr std::size_t kMaxUdpPayload = 4096;
// The datagram size limit when neither the configuration nor the connection
// gives one.
inline constexpr std::size_t kDefaultUdpLimit = 1197;

struct UdpMessage {
  std::uint32_t session_id = 0;
  std::uint16_t packet_id = 0;
  std::uint8_t fragment_id = 0;
  std::uint8_t fragment_count = 0;
  std::string address;
  std::vector<std::uint8_t> payload;
};

// The message as one QUIC datagram's payload ("invalid UDP address length",
// "UDP payload is too large").
Hy2Result<std::vector<std::uint8_t>> encode_udp_message(const UdpMessage& message);
// One received datagram; the checks and their texts come in a fixed order
// ("UDP message too short", "truncated QUIC varint", "invalid UDP address
// length", "truncated UDP address", "UDP address is not UTF-8").
Hy2Result<UdpMessage> decode_udp_message(ConstByteSpan datagram);

// The datagrams of one outgoing packet to `target`, cut to fit `limit` bytes
// per datagram (0: the default), fragments numbered from 0.
Hy2Result<std::vector<std::vector<std::uint8_t>>> fragment_udp_packet(std::uint32_t session_id,
                                                                        std::uint16_t packet_id,
                                                                        std::string_view target,
                                                                        ConstByteSpan payload, std::size_t limit);

// The size limit of a session's datagrams: the smaller of the configured
// udp-mtu (0: unset) and the connection's current maximum (none: unknown),
// the default standing in for either. A maximum of 0 counts as 1, so that
// every send then fails for its address.
std::size_t udp_size_limit(std::uint64_t udp_mtu, std::optional<std::size_t> connection_max) noexcept;

// Joins fragments by packet id. Incomplete packets older than 10 seconds go
// when the next message arrives, and at most 256 are kept: a new one beyond
// that evicts the oldest, so a peer cannot grow the table without bound.
class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxIncomplete = 256;
  static constexpr std::chrono::seconds kMaxAge{10};

  // The whole packet once `message` completes one (or is unfragmented);
  // nothing while fragments are missing or when the message is dropped; an
  // error for a joined payload above 4096 bytes.
  Hy2Result<std::optional<UdpMessage>> add(UdpMessage message, Clock::time_point now = Clock::now());
  std::size_t incomplete() const noexcept { return packets_.size(); }

 private:
  struct Packet {
    std::vector<std::optional<UdpMessage>> slots;
    Clock::time_point created;
    std::size_t received = 0;
    std::uint64_t order = 0;
  };
  std::unordered_map<std::uint16_t, Packet> packets_;
  std::uint64_t next_order_ = 0;
};

// ---- authentication -------------------------------------------------------------------------

// The authority and Host of the authentication request.
inline constexpr std::string_view kAuthHost = "hysteria";
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr int kAuthOkStatus = 233;

// A "Hysteria-Padding" value: 256 to 2047 letters and digits.
std::string auth_padding();
// Whether a "Hysteria-UDP" value permits UDP: "1", "yes" or "true" in any
// case, nothing around them.
bool udp_permitted(std::string_view value) noexcept;
// The Auth error of a status other than 233:
// "authentication failed, status code: 404 Not Found".
Error auth_status_error(int status);

// ---- configuration texts --------------------------------------------------------------------

struct ServerTarget {
  std::string host;
  std::uint16_t port = 0;

  // "host:port", "1.2.3.4:port" or "[v6]:port".
  static Hy2Result<ServerTarget> parse(std::string_view text);
};

// The certificate pin of a `fingerprint` text: nothing when blank; an
// optional "sha256="/"SHA256=" prefix, white space and colons dropped, then
// exactly 64 hexadecimal digits.
Hy2Result<std::optional<std::array<std::uint8_t, 32>>> parse_pin(std::string_view text);

}  // namespace quarn::proxy::hy2
