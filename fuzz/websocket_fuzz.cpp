// The WebSocket decoder of both ends under small limits, fed the input in
// pieces whose size comes from the first byte; every event's payload is
// read in full, and what a client decodes after masking is what it sent.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "http/websocket.h"

using namespace quarn;
using namespace quarn::http::ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const Role role = (control & 1) ? Role::Server : Role::Client;
  const std::size_t step = 1 + ((control >> 1) & 0x3F);
  Limits limits;
  if (control & 0x80) limits = Limits{.max_message = 4096, .max_frame = 1024};
  Decoder d(role, limits);
  const ConstByteSpan in(data + 1, size - 1);
  std::size_t pos = 0;
  std::uint64_t sum = 0;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    const std::size_t end = pos + std::min(step, in.size() - pos);
    std::size_t used = 0;
    const auto ev = d.decode(in.subspan(pos, end - pos), used);
    if (used > end - pos) __builtin_trap();
    pos += used;
    if (ev.kind == Decoder::Kind::Error) {
      if (d.error().text.empty()) __builtin_trap();
      break;
    }
    for (std::uint8_t b : ev.payload) sum += b;
    if (ev.kind == Decoder::Kind::Message && ev.payload.size() > limits.max_message) __builtin_trap();
    if (ev.kind == Decoder::Kind::NeedMore && pos == in.size()) break;
  }
  // The encoder's frames decode to the bytes given to it.
  const std::size_t n = std::min<std::size_t>(in.size(), 300);
  std::vector<std::uint8_t> frame;
  const MaskKey key{data[0], 0x5a, 0xa5, 0x11};
  append_frame(frame, Opcode::Binary, true, in.first(n), role == Role::Server ? nullptr : &key);
  Decoder peer(role == Role::Server ? Role::Client : Role::Server, Limits{});
  std::size_t used = 0;
  const auto ev = peer.decode(ConstByteSpan(frame), used);
  if (ev.kind != Decoder::Kind::Message || used != frame.size() || ev.payload.size() != n) __builtin_trap();
  for (std::size_t i = 0; i < n; ++i) {
    if (ev.payload[i] != in[i]) __builtin_trap();
  }
  return static_cast<int>(sum & 0);
}
