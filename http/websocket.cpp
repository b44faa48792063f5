#include "http/websocket.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "common/base64.h"
#include "common/random.h"
#include "common/unicode.h"

namespace quarn::http::ws {

namespace {

bool known_opcode(std::uint8_t op) noexcept {
  return op <= 0x2 || (op >= 0x8 && op <= 0xA);
}

std::string_view as_text(ConstByteSpan b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

std::size_t encode_frame_head(std::uint8_t* out, Opcode op, bool fin, std::uint64_t len,
                              const MaskKey* mask) noexcept {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(op));
  const std::uint8_t mask_bit = mask != nullptr ? 0x80 : 0x00;
  if (len < 126) {
    out[n++] = static_cast<std::uint8_t>(mask_bit | len);
  } else if (len <= 0xFFFF) {
    out[n++] = mask_bit | 126;
    out[n++] = static_cast<std::uint8_t>(len >> 8);
    out[n++] = static_cast<std::uint8_t>(len);
  } else {
    out[n++] = mask_bit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(len >> shift);
  }
  if (mask != nullptr) {
    std::memcpy(out + n, mask->data(), 4);
    n += 4;
  }
  return n;
}

void apply_mask(ByteSpan data, const MaskKey& mask, std::uint64_t offset) noexcept {
  std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::size_t phase = static_cast<std::size_t>(offset & 3);
  // Bring the key in line with the data, then XOR eight bytes at a time.
  while (n > 0 && phase != 0) {
    *p++ ^= mask[phase];
    phase = (phase + 1) & 3;
    --n;
  }
  std::uint8_t wide[8];
  for (int i = 0; i < 8; ++i) wide[i] = mask[i & 3];
  std::uint64_t word_mask;
  std::memcpy(&word_mask, wide, 8);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= word_mask;
    std::memcpy(p, &w, 8);
    p += 8;
    n -= 8;
  }
  for (std::size_t i = 0; i < n; ++i) p[i] ^= mask[i & 3];
}

void append_frame(std::vector<std::uint8_t>& out, Opcode op, bool fin, ConstByteSpan payload,
                  const MaskKey* mask) {
  std::uint8_t head[kMaxFrameHead];
  const std::size_t h = encode_frame_head(head, op, fin, payload.size(), mask);
  const std::size_t start = out.size();
  out.resize(start + h + payload.size());
  std::memcpy(out.data() + start, head, h);
  if (!payload.empty()) {
    std::memcpy(out.data() + start + h, payload.data(), payload.size());
    if (mask != nullptr) apply_mask(ByteSpan(out.data() + start + h, payload.size()), *mask);
  }
}

MaskKey random_mask() noexcept {
  MaskKey key;
  random_fill(ByteSpan(key.data(), key.size()));
  return key;
}

std::vector<std::uint8_t> encode_close(std::optional<std::uint16_t> code, std::string_view reason) {
  std::vector<std::uint8_t> out;
  if (!code) return out;
  out.push_back(static_cast<std::uint8_t>(*code >> 8));
  out.push_back(static_cast<std::uint8_t>(*code));
  std::size_t keep = std::min(reason.size(), kMaxControlPayload - 2);
  // Never cut a UTF-8 sequence: back off over continuation bytes.
  if (keep < reason.size()) {
    while (keep > 0 && (static_cast<std::uint8_t>(reason[keep]) & 0xC0) == 0x80) --keep;
  }
  out.insert(out.end(), reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(keep));
  return out;
}

bool close_code_allowed(std::uint16_t code) noexcept {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
    case 1009: case 1010: case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

Decoder::Event Decoder::fail(std::uint16_t code, std::string text) {
  failed_ = true;
  error_ = ProtocolError{code, std::move(text)};
  Event ev;
  ev.kind = Kind::Error;
  return ev;
}

// Checks the head in head_ (complete) and sets up the frame. False when the
// frame is refused (ev then holds the error).
bool Decoder::start_frame(Event& ev) {
  const std::uint8_t b0 = head_[0];
  const std::uint8_t b1 = head_[1];
  fin_ = (b0 & 0x80) != 0;
  const std::uint8_t op = b0 & 0x0F;
  masked_ = (b1 & 0x80) != 0;
  std::uint64_t len = b1 & 0x7F;
  std::size_t pos = 2;
  if (len == 126) {
    len = (std::uint64_t{head_[2]} << 8) | head_[3];
    pos = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | head_[2 + i];
    pos = 10;
  }
  if (masked_) std::memcpy(mask_.data(), head_.data() + pos, 4);

  if ((b0 & 0x70) != 0) {
    ev = fail(kCloseProtocolError, "reserved bits set in a frame");
    return false;
  }
  if (!known_opcode(op)) {
    ev = fail(kCloseProtocolError, fmt::format("unknown opcode {}", op));
    return false;
  }
  op_ = static_cast<Opcode>(op);
  if (len >> 63) {
    ev = fail(kCloseProtocolError, "frame length with the high bit set");
    return false;
  }
  if (local_ == Role::Client && masked_) {
    ev = fail(kCloseProtocolError, "masked frame from the server");
    return false;
  }
  if (local_ == Role::Server && !masked_) {
    ev = fail(kCloseProtocolError, "unmasked frame from the client");
    return false;
  }
  if (is_control(op_)) {
    if (!fin_) {
      ev = fail(kCloseProtocolError, "fragmented control frame");
      return false;
    }
    if (len > kMaxControlPayload) {
      ev = fail(kCloseProtocolError, fmt::format("control frame of {} bytes", len));
      return false;
    }
    control_.clear();
  } else {
    if (len > limits_.max_frame) {
      ev = fail(kCloseTooBig, fmt::format("frame too long: {} > {}", len, limits_.max_frame));
      return false;
    }
    if (op_ == Opcode::Continuation) {
      if (!in_message_) {
        ev = fail(kCloseProtocolError, "continuation frame outside a message");
        return false;
      }
    } else {
      if (in_message_) {
        ev = fail(kCloseProtocolError, "new data frame inside a fragmented message");
        return false;
      }
      in_message_ = true;
      message_op_ = op_;
      message_.clear();
    }
    if (len > limits_.max_message - message_.size()) {
      ev = fail(kCloseTooBig,
                fmt::format("message too long: {} > {}", message_.size() + len, limits_.max_message));
      return false;
    }
    if (op_ != Opcode::Continuation) message_.reserve(static_cast<std::size_t>(len));
  }
  remaining_ = len;
  offset_ = 0;
  state_ = State::Payload;
  return true;
}

Decoder::Event Decoder::finish_frame() {
  state_ = State::Head;
  head_have_ = 0;
  Event ev;
  if (is_control(op_)) {
    const ConstByteSpan body(control_.data(), control_.size());
    switch (op_) {
      case Opcode::Ping:
        ev.kind = Kind::Ping;
        ev.payload = body;
        return ev;
      case Opcode::Pong:
        ev.kind = Kind::Pong;
        ev.payload = body;
        return ev;
      default:
        break;
    }
    // Close.
    if (body.size() == 1) return fail(kCloseProtocolError, "close frame with a 1-byte payload");
    ev.kind = Kind::Close;
    if (body.size() >= 2) {
      const std::uint16_t code = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
      if (!close_code_allowed(code)) return fail(kCloseProtocolError, fmt::format("close code {}", code));
      const std::string_view reason = as_text(body.subspan(2));
      if (check_utf8(reason)) return fail(kCloseInvalidPayload, "close reason is not UTF-8");
      ev.close.code = code;
      ev.close.reason.assign(reason);
    }
    ev.payload = body;
    return ev;
  }
  if (!fin_) {
    ev.kind = Kind::NeedMore;
    return ev;
  }
  in_message_ = false;
  if (message_op_ == Opcode::Text && check_utf8(as_text(ConstByteSpan(message_.data(), message_.size())))) {
    return fail(kCloseInvalidPayload, "text message is not UTF-8");
  }
  ev.kind = Kind::Message;
  ev.opcode = message_op_;
  ev.payload = ConstByteSpan(message_.data(), message_.size());
  release_message_ = true;
  return ev;
}

Decoder::Event Decoder::decode(ConstByteSpan in, std::size_t& consumed) {
  consumed = 0;
  if (failed_) {
    Event ev;
    ev.kind = Kind::Error;
    return ev;
  }
  if (release_message_) {
    release_message_ = false;
    message_.clear();
    // A very long message does not pin its memory for the connection's life.
    if (message_.capacity() > (256u << 10)) message_.shrink_to_fit();
  }
  for (;;) {
    if (state_ == State::Head) {
      // The first two bytes tell how long the head is.
      std::size_t need = 2;
      if (head_have_ >= 2) {
        const std::uint8_t l = head_[1] & 0x7F;
        need = 2 + (l == 126 ? 2 : l == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
      }
      while (head_have_ < need) {
        if (consumed == in.size()) return Event{};
        head_[head_have_++] = in[consumed++];
        if (head_have_ == 2) {
          const std::uint8_t l = head_[1] & 0x7F;
          need = 2 + (l == 126 ? 2 : l == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
        }
      }
      Event ev;
      if (!start_frame(ev)) return ev;
    }
    // Payload.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - consumed));
    if (take > 0) {
      std::vector<std::uint8_t>& dst = is_control(op_) ? control_ : message_;
      const std::size_t at = dst.size();
      dst.insert(dst.end(), in.begin() + static_cast<std::ptrdiff_t>(consumed),
                 in.begin() + static_cast<std::ptrdiff_t>(consumed + take));
      if (masked_) apply_mask(ByteSpan(dst.data() + at, take), mask_, offset_);
      consumed += take;
      remaining_ -= take;
      offset_ += take;
    }
    if (remaining_ > 0) return Event{};
    Event ev = finish_frame();
    if (ev.kind != Kind::NeedMore) return ev;
  }
}

std::string new_handshake_key() {
  std::uint8_t raw[16];
  random_fill(ByteSpan(raw, sizeof raw));
  return base64_encode(std::span<const std::uint8_t>(raw, sizeof raw));
}

std::string accept_key(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string joined;
  joined.reserve(key.size() + kGuid.size());
  joined.append(key);
  joined.append(kGuid);
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return base64_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

}  // namespace quarn::http::ws
