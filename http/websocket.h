#pragma once
// The WebSocket protocol (RFC 6455) for both ends: frame heads, masking, the
// message decoder with its size limits, close payloads and the handshake
// keys. Pure functions and a push decoder over byte buffers; nothing here
// touches a socket. The connection that runs it over a stream is in
// http/websocket_conn.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"

namespace quarn::http::ws {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

constexpr bool is_control(Opcode op) noexcept { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

// Which end of the connection this side is: clients mask what they send and
// refuse masked frames, servers the other way round.
enum class Role : std::uint8_t { Client, Server };

using MaskKey = std::array<std::uint8_t, 4>;

inline constexpr std::size_t kMaxFrameHead = 14;
inline constexpr std::size_t kMaxControlPayload = 125;

// Close status codes used by this side.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::uint16_t kCloseTooBig = 1009;
inline constexpr std::uint16_t kCloseInternalError = 1011;

// Bytes of a frame head for a payload of `len` bytes.
constexpr std::size_t frame_head_size(std::uint64_t len, bool masked) noexcept {
  return 2 + (len < 126 ? 0 : len <= 0xFFFF ? 2 : 8) + (masked ? 4 : 0);
}

// Writes a frame head (FIN as given, no reserved bits) into `out`, which
// holds at least kMaxFrameHead bytes; returns its length.
std::size_t encode_frame_head(std::uint8_t* out, Opcode op, bool fin, std::uint64_t len,
                              const MaskKey* mask) noexcept;

// XORs `data` with the mask, `offset` being the position of data[0] in the
// frame's payload.
void apply_mask(ByteSpan data, const MaskKey& mask, std::uint64_t offset = 0) noexcept;

// Appends one whole frame (head and payload, masked when a key is given).
void append_frame(std::vector<std::uint8_t>& out, Opcode op, bool fin, ConstByteSpan payload,
                  const MaskKey* mask);

// A fresh random mask key.
MaskKey random_mask() noexcept;

// A close frame's payload: an optional status code and a UTF-8 reason.
struct ClosePayload {
  std::optional<std::uint16_t> code;
  std::string reason;
};
// The payload bytes of a close frame; the reason is cut to fit the 125 bytes
// of a control frame (at a UTF-8 boundary). No code gives an empty payload.
std::vector<std::uint8_t> encode_close(std::optional<std::uint16_t> code, std::string_view reason);
// Whether a received status code may appear in a close frame.
bool close_code_allowed(std::uint16_t code) noexcept;

// A failure of the peer's side of the protocol: the status code to close
// with and a lower-case description.
struct ProtocolError {
  std::uint16_t close_code = kCloseProtocolError;
  std::string text;
};

struct Limits {
  // The longest data message, all its fragments together.
  std::size_t max_message = 4u << 20;
  // The longest single frame payload.
  std::size_t max_frame = 1u << 20;
};

// Turns the bytes from the peer into messages and control frames. Data
// frames of a fragmented message are joined; control frames may arrive
// between them and are reported at once. Payloads are unmasked.
class Decoder {
 public:
  enum class Kind : std::uint8_t { NeedMore, Message, Ping, Pong, Close, Error };

  struct Event {
    Kind kind = Kind::NeedMore;
    // Message: Text or Binary.
    Opcode opcode = Opcode::Binary;
    // Message, Ping, Pong: the payload, valid until the next decode call.
    ConstByteSpan payload;
    // Close: the parsed payload.
    ClosePayload close;
  };

  Decoder(Role local, Limits limits) noexcept : local_(local), limits_(limits) {}

  // Consumes bytes from the start of `in` up to the end of the next event
  // (all of them for NeedMore) and reports it. After an Error every call
  // reports it again and consumes nothing.
  Event decode(ConstByteSpan in, std::size_t& consumed);

  // The failure, after Kind::Error.
  const ProtocolError& error() const noexcept { return error_; }
  bool failed() const noexcept { return failed_; }
  // Inside a fragmented data message.
  bool mid_message() const noexcept { return in_message_; }
  // Inside a frame or a fragmented message: the stream may not end here.
  bool mid_frame() const noexcept { return in_message_ || state_ != State::Head || head_have_ > 0; }

 private:
  enum class State : std::uint8_t { Head, Payload };

  Event fail(std::uint16_t code, std::string text);
  bool start_frame(Event& ev);
  Event finish_frame();

  Role local_;
  Limits limits_;
  State state_ = State::Head;
  std::array<std::uint8_t, kMaxFrameHead> head_{};
  std::size_t head_have_ = 0;
  // The frame being read.
  bool fin_ = false;
  Opcode op_ = Opcode::Binary;
  bool masked_ = false;
  MaskKey mask_{};
  std::uint64_t remaining_ = 0;
  std::uint64_t offset_ = 0;
  // The data message being joined.
  bool in_message_ = false;
  Opcode message_op_ = Opcode::Binary;
  std::vector<std::uint8_t> message_;
  bool release_message_ = false;
  std::vector<std::uint8_t> control_;
  bool failed_ = false;
  ProtocolError error_;
};

// The Sec-WebSocket-Key of a new client handshake: 16 random bytes in
// standard base64 (24 characters).
std::string new_handshake_key();
// The Sec-WebSocket-Accept answering a key: base64 of the SHA-1 of the key
// followed by the protocol's GUID.
std::string accept_key(std::string_view key);

}  // namespace quarn::http::ws
