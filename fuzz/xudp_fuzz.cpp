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
  // Every read takes at least one frame head (6 bytes) from the input.
  co_await fuzz::read_packets_to_end(conn, in.size() / 6 + 1, room);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + (data[0] & 0x3F);
  const std::size_t room = 1 + std::size_t{data[1]} * 4;
  fuzz::run_to_end(read_all(ConstByteSpan(data + 2, size - 2), step, room));
  return 0;
}
