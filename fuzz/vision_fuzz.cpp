// The XTLS Vision reader over a stream fed in pieces (after the VLESS
// response header): the first byte gives the piece size (bits 0-5), the
// second the read buffer. Reads never report more than the buffer holds,
// every failure names itself, and the stream's end is always reached.

#include <cstddef>
#include <cstdint>

#include <boost/asio/this_coro.hpp>

#include "fuzz/udp_stream_fuzz.h"
#include "proxy/vision.h"

using namespace quarn;

namespace {

const vless::Uuid kUser{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Task<void> read_all(ConstByteSpan in, std::size_t step, std::size_t room) {
  auto vl = std::make_unique<VlessConn>(fuzz::stream_of(in, step), std::vector<std::uint8_t>{});
  VisionConn conn(std::move(vl), kUser, true, co_await boost::asio::this_coro::executor);
  co_await fuzz::read_stream_to_end(conn, in.size() + 2, room);
  // Nothing may wait for the first-payload timer once the reader is done.
  co_await conn.poll_shutdown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + (data[0] & 0x3F);
  const std::size_t room = 1 + std::size_t{data[1]} * 4;
  fuzz::run_to_end(read_all(ConstByteSpan(data + 2, size - 2), step, room));
  return 0;
}
