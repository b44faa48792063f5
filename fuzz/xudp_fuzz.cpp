// The XUDP frame reader over a stream fed in pieces: the first byte gives
// the piece size (bits 0-5), the second the receive buffer. Reads never
// report more than the buffer holds, every failure names itself, and every
// read makes progress through the input, so the stream's end is reached.

#include <cstddef>
#include <cstdint>

#include "fuzz/udp_stream_fuzz.h"
#include "proxy/xudp.h"

using namespace quarn;

namespace {

Task<void> read_all(ConstByteSpan in, std::size_t step, std::size_t room) {
  const SocketAddr source(IpAddr::v4(192, 0, 2, 9), 53);
  XudpPacketConn conn("fuzz", fuzz::stream_of(in, step), xudp::encode_addr_port("192.0.2.9", 53), source,
                      xudp::GlobalId{}, fuzz::fixed_resolution());
  std::vector<std::uint8_t> buf(room);
  // Every read takes at least one frame head (6 bytes) from the input.
  const std::size_t most = in.size() / 6 + 1;
  for (std::size_t i = 0;; ++i) {
    if (i > most) __builtin_trap();
    auto r = co_await conn.read_packet(ByteSpan(buf));
    if (r) {
      if (r->len > room) __builtin_trap();
      continue;
    }
    if (r.error().to_string().empty()) __builtin_trap();
    // The stream's end (or a cut frame) is an I/O error.
    if (r.error().kind() == QuarnError::Kind::Io) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + (data[0] & 0x3F);
  const std::size_t room = 1 + std::size_t{data[1]} * 4;
  fuzz::run_to_end(read_all(ConstByteSpan(data + 2, size - 2), step, room));
  return 0;
}
