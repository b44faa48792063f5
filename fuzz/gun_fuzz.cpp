// The gun (gRPC tunnel) message decoder, fed the input in pieces whose size
// comes from the first byte, with a payload room from the second; what a
// head made by the encoder announces decodes back to its payload.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/grpc_layer.h"

using namespace quarn;
using namespace quarn::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::size_t room = 1 + data[1];
  const ConstByteSpan in(data + 2, size - 2);
  gun::Decoder d;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t end = pos + std::min(step, in.size() - pos);
    ConstByteSpan piece = in.subspan(pos, end - pos);
    bool failed = false;
    while (!piece.empty()) {
      const auto st = d.step(piece, room);
      if (st.consumed > piece.size() || st.payload.size() > room) __builtin_trap();
      if (st.failed) {
        if (d.error().empty()) __builtin_trap();
        failed = true;
        break;
      }
      if (st.consumed == 0 && st.payload.empty()) __builtin_trap();  // no progress
      piece = piece.subspan(st.consumed);
    }
    if (failed) break;
    pos = end;
  }
  // Round trip of the input as one payload.
  std::vector<std::uint8_t> msg(gun::kMaxHead + in.size());
  const std::size_t h = gun::encode_head(in.size(), msg.data());
  if (!in.empty()) std::memcpy(msg.data() + h, in.data(), in.size());
  msg.resize(h + in.size());
  gun::Decoder back;
  std::vector<std::uint8_t> got;
  ConstByteSpan rest(msg);
  while (!rest.empty()) {
    const auto st = back.step(rest, room);
    if (st.failed) __builtin_trap();
    got.insert(got.end(), st.payload.begin(), st.payload.end());
    rest = rest.subspan(st.consumed);
  }
  if (got.size() != in.size() || (!got.empty() && std::memcmp(got.data(), in.data(), got.size()) != 0)) {
    __builtin_trap();
  }
  return 0;
}
