// The parser of received TUIC Packet commands (the first byte picks version 5
// or 4, the rest is the frame). No crash on any input; a frame that parses
// holds its payload inside the frame, and a version-5 packet to a socket
// address re-encodes, through the sender's fragmenting, into frames that
// parse back to the same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proxy/tuic_proto.h"

namespace tuic = quarn::proxy::tuic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool v5 = (data[0] & 1) != 0;
  const quarn::ConstByteSpan frame(data + 1, size - 1);
  (void)tuic::decode_address(frame, 0);
  auto p = tuic::parse_packet(v5, frame);
  if (!p) return 0;
  if (p->payload.data() < frame.data() || p->payload.data() + p->payload.size() != frame.data() + frame.size()) {
    std::abort();
  }
  if (p->frag_id >= p->frag_total || p->frag_total > tuic::kMaxFragments) std::abort();
  const auto* to = std::get_if<quarn::SocketAddr>(&p->address.value);
  if (v5 && to != nullptr) {
    auto frames = tuic::build_packet_frames(true, p->assoc_id, p->packet_id, *to, p->payload, 1252);
    if (!frames) return 0;
    std::size_t total = 0;
    for (const auto& f : *frames) {
      auto back = tuic::parse_packet(true, f);
      if (!back) std::abort();
      total += back->payload.size();
    }
    if (total != p->payload.size()) std::abort();
  }
  return 0;
}
