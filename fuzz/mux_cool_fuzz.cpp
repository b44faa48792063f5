// The Mux.Cool frame reader over a stream fed in pieces: the first byte
// gives the piece size (bits 0-5). Every frame read makes progress through
// the input, events name a session or nothing, and every failure names
// itself.

#include <cstddef>
#include <cstdint>

#include "fuzz/udp_stream_fuzz.h"
#include "proxy/mux_cool.h"

using namespace quarn;

namespace {

Task<void> read_all(ConstByteSpan in, std::size_t step) {
  auto stream = fuzz::stream_of(in, step);
  auto reader = mux_cool::make_reader();
  // Every frame takes at least its 6-byte head from the input.
  for (std::size_t i = 0;; ++i) {
    if (i > in.size() / 6 + 1) __builtin_trap();
    auto event = co_await reader->read(*stream);
    if (!event) {
      if (event.error().empty()) __builtin_trap();
      break;
    }
    if (event->id > 0xFFFF) __builtin_trap();
    if (event->kind == mux::ReadEvent::Kind::Error && event->reason.empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fuzz::run_to_end(read_all(ConstByteSpan(data + 1, size - 1), 1 + (data[0] & 0x3F)));
  return 0;
}
