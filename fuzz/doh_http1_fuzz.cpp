// The HTTP/1.1 DoH response reader on arbitrary bytes, fed in pieces whose
// size comes from the first input byte, then ended.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dns/doh.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? size : data[0];
  quarn::dns::DohHttp1Response r;
  for (std::size_t i = 1; i < size && r.state() == quarn::dns::DohHttp1Response::State::NeedMore; i += piece) {
    const std::size_t n = piece < size - i ? piece : size - i;
    r.feed(quarn::ConstByteSpan(data + i, n));
  }
  r.finish();
  if (r.state() == quarn::dns::DohHttp1Response::State::NeedMore) std::abort();
  if (r.state() == quarn::dns::DohHttp1Response::State::Done && r.take_body().size() > quarn::dns::kDohMaxBody) {
    std::abort();
  }
  return 0;
}
