// The frames a Sudoku server sends after the handshake, over a stream fed
// in pieces: the first byte gives the piece size (bits 0-5) and the format
// (bit 6: multiplexer frames, else UDP frames), the second the receive
// buffer. UDP reads never report more than the buffer and every failure
// but the stream's end leaves the next frame readable; multiplexer frames
// never carry more than 262144 bytes.

#include <cstddef>
#include <cstdint>

#include "fuzz/udp_stream_fuzz.h"
#include "proxy/sudoku/adapter.h"
#include "proxy/sudoku/mux.h"

using namespace quarn;

namespace {

Task<void> read_frames(ConstByteSpan in, std::size_t step) {
  auto stream = fuzz::stream_of(in, step);
  auto reader = sudoku::make_mux_reader();
  for (std::size_t i = 0; i <= in.size() / 9 + 1; ++i) {
    auto r = co_await reader->read(*stream);
    if (!r) {
      if (r.error().empty()) __builtin_trap();
      co_return;
    }
    if (r->data.size() > sudoku::kMuxMaxPayload) __builtin_trap();
  }
  __builtin_trap();  // every frame takes at least 9 bytes
}

Task<void> read_datagrams(ConstByteSpan in, std::size_t step, std::size_t room) {
  auto conn = sudoku::make_udp_session(fuzz::stream_of(in, step));
  co_await fuzz::read_packets_to_end(*conn, in.size() / 4 + 1, room);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::stream_input(data, size);
  if (!in) return 0;
  if (in->flag) {
    fuzz::run_to_end(read_frames(in->bytes, in->step));
  } else {
    fuzz::run_to_end(read_datagrams(in->bytes, in->step, in->room));
  }
  return 0;
}
