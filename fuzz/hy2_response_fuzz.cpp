// The Hysteria2 TCP response reader. The first byte says where the rest is
// cut in two. No crash on any input; fed whole or in two pieces the reader
// takes the same bytes and reaches the same outcome, never takes more than it
// is given, and a finished response is never longer than its limits allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proxy/hy2_proto.h"

using quarn::proxy::hy2::TcpResponseReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const quarn::ConstByteSpan wire(data + 1, size - 1);
  const std::size_t cut = data[0] % (wire.size() + 1);

  TcpResponseReader whole;
  const std::size_t taken = whole.feed(wire);
  if (taken > wire.size()) std::abort();

  TcpResponseReader split;
  std::size_t taken2 = split.feed(wire.first(cut));
  if (taken2 > cut) std::abort();
  if (split.state() == TcpResponseReader::State::NeedMore) {
    if (taken2 != cut) std::abort();
    taken2 += split.feed(wire.subspan(cut));
  }
  if (taken2 != taken || split.state() != whole.state()) std::abort();
  if (whole.state() == TcpResponseReader::State::NeedMore && taken != wire.size()) std::abort();
  if (whole.state() == TcpResponseReader::State::Failed && !whole.error()) std::abort();
  // Status, two lengths of at most 8 bytes, the message and the padding.
  if (whole.state() == TcpResponseReader::State::Done &&
      taken > 1 + 16 + quarn::proxy::hy2::kMaxResponseMessage + quarn::proxy::hy2::kMaxResponsePadding) {
    std::abort();
  }
  return 0;
}
