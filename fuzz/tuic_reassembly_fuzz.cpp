// TUIC reassembly of received fragments, on a clock the input drives: a
// sequence of records (one byte of clock advance in units of 100 ms, a
// 16-bit length, a version-5 frame). No crash, at most 256 packets pending,
// and every packet handed out carries an address and at most 65,535 bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proxy/tuic_proto.h"
#include "proxy/tuic_receive.h"

namespace tuic = quarn::proxy::tuic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::chrono::steady_clock::time_point now{};
  tuic::FragmentReassembly reassembly([&now] { return now; });
  std::size_t at = 0;
  while (at + 3 <= size) {
    now += std::chrono::milliseconds(100 * data[at]);
    const std::size_t len = (std::size_t(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    if (len > size - at) break;
    const quarn::ConstByteSpan frame(data + at, len);
    at += len;
    auto parsed = tuic::parse_packet(true, frame);
    if (!parsed || parsed->frag_total == 1) continue;
    auto whole = reassembly.add(*parsed);
    if (reassembly.pending() > tuic::kMaxFragmentSets) std::abort();
    if (whole && (whole->address.is_none() || !whole->payload || whole->payload->size() > tuic::kMaxReassembledPacket)) {
      std::abort();
    }
  }
  return 0;
}
