// The VLESS readers of server bytes over a stream fed in pieces: the
// response header in front of a TCP stream, and standard UDP packets. The
// first byte gives the piece size (bits 0-5) and the reader (bit 6), the
// second the receive buffer. Reads never report more than the buffer holds,
// every failure names itself, and the stream's end is always reached.

#include <cstddef>
#include <cstdint>

#include "fuzz/udp_stream_fuzz.h"
#include "proxy/vless.h"

using namespace quarn;

namespace {

Task<void> read_stream(ConstByteSpan in, std::size_t step, std::size_t room) {
  VlessConn conn(fuzz::stream_of(in, step), {});
  co_await fuzz::read_stream_to_end(conn, in.size() + 2, room);
}

Task<void> read_packets(ConstByteSpan in, std::size_t step, std::size_t room) {
  VlessAdapter adapter("fuzz", "192.0.2.1", 443, vless::Uuid{}, vless::Flow::None, true, {});
  adapter.set_standard_packet_encoding(true);
  Metadata md;
  md.destination_ip = IpAddr::v4(192, 0, 2, 9);
  md.destination_port = 53;
  auto conn = co_await adapter.connect_udp_over(fuzz::stream_of(in, step), md, fuzz::fixed_resolution());
  if (!conn) __builtin_trap();
  // Every read takes at least the two length bytes from the input.
  co_await fuzz::read_packets_to_end(**conn, in.size() / 2 + 1, room);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::stream_input(data, size);
  if (!in) return 0;
  if (in->flag) {
    fuzz::run_to_end(read_packets(in->bytes, in->step, in->room));
  } else {
    fuzz::run_to_end(read_stream(in->bytes, in->step, in->room));
  }
  return 0;
}
