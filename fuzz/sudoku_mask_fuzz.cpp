// The responses of a Sudoku split-mask host: a head, then the body read to
// its end with a limit, over a stream fed in pieces (the first byte gives
// the piece size, the second the limit in steps of 4 bytes). The body never
// exceeds the limit, and every failure carries a text.

#include <cstddef>
#include <cstdint>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::stream_input(data, size);
  if (!in) return 0;
  fuzz::run_to_end(read_response(in->bytes, in->step, in->room));
  return 0;
}
