// The responses of a Sudoku split-mask host: a head, then the body read to
// its end with a limit, over a stream fed in pieces (the first byte gives
// the piece size, the second the limit in steps of 4 bytes). The body never
// exceeds the limit, and every failure carries a text. The same bytes, in
// the same pieces, as a poll-mode body: the lines decode to at most three
// bytes for every four that came in, and a failure carries a text.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/udp_stream_fuzz.h"
#include "proxy/sudoku/http_mask.h"

using namespace quarn;

namespace {

Task<void> read_response(ConstByteSpan in, std::size_t step, std::size_t limit) {
  auto r = co_await sudoku::HttpResponse::read(fuzz::stream_of(in, step));
  if (!r) {
    if (r.error().to_string().empty()) __builtin_trap();
    co_return;
  }
  auto body = co_await r->read_all(limit);
  if (body && body->size() > limit) __builtin_trap();
  if (!body && body.error().to_string().empty()) __builtin_trap();
}

void decode_poll_lines(ConstByteSpan in, std::size_t step) {
  sudoku::PollLineDecoder lines;
  std::vector<std::uint8_t> out;
  for (std::size_t at = 0; at < in.size(); at += step) {
    auto r = lines.feed(in.subspan(at, std::min(step, in.size() - at)), out);
    if (out.size() > (at + step) / 4 * 3) __builtin_trap();
    if (!r) {
      if (r.error().to_string().empty()) __builtin_trap();
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::stream_input(data, size);
  if (!in) return 0;
  fuzz::run_to_end(read_response(in->bytes, in->step, in->room));
  decode_poll_lines(in->bytes, in->step);
  return 0;
}
