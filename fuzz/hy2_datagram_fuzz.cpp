// The Hysteria2 UDP datagram decoder and the reassembly of what it yields. No
// crash on any input; a datagram that decodes re-encodes to the same bytes
// when written in the shortest form, and the reassembler never holds more
// than its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proxy/hy2_proto.h"

namespace hy2 = quarn::proxy::hy2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quarn::ConstByteSpan wire(data, size);
  auto m = hy2::decode_udp_message(wire);
  if (!m) return 0;
  if (m->address.empty() || m->address.size() > hy2::kMaxAddressLength) std::abort();
  const auto len = hy2::read_varint(wire.subspan(8));
  if (len && len->size == hy2::varint_size(len->value) && m->payload.size() <= hy2::kMaxUdpPayload) {
    auto again = hy2::encode_udp_message(*m);
    if (!again || *again != std::vector<std::uint8_t>(wire.begin(), wire.end())) std::abort();
  }
  hy2::Reassembler r;
  for (int i = 0; i < 3; ++i) {
    auto copy = *m;
    copy.packet_id = static_cast<std::uint16_t>(copy.packet_id + i);
    (void)r.add(std::move(copy));
  }
  if (r.incomplete() > hy2::Reassembler::kMaxIncomplete) std::abort();
  return 0;
}
