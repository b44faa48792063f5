// The Naive padded-frame reader over a stream fed in pieces: the first byte
// gives the piece size (bits 0-5), the second the reader's buffer size, the
// third the padded-frame count. Reads never report more than the buffer
// holds, an end of stream inside a frame is the truncation error and
// nothing else, and the payload bytes come back unchanged when the same
// payloads are framed by the writer and read again.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/udp_stream_fuzz.h"
#include "proxy/naive.h"

using namespace quarn;

namespace {

Task<void> read_all(ConstByteSpan in, std::size_t step, std::size_t room, std::uint32_t frames) {
  NaiveConn conn("t:1", fuzz::stream_of(in, step), frames);
  std::vector<std::uint8_t> buf(room);
  std::size_t total = 0;
  while (true) {
    auto n = co_await conn.poll_read(ByteSpan(buf));
    if (!n) {
      if (n.error().kind() != IoErrorKind::UnexpectedEof) __builtin_trap();
      if (n.error().message().rfind("naive stream ended inside padded frame ", 0) != 0) __builtin_trap();
      co_return;
    }
    if (*n > room) __builtin_trap();
    if (*n == 0) break;
    total += *n;
    if (total > in.size()) __builtin_trap();
  }
}

// Frames `in` as payloads of the writer and reads them back.
Task<void> round_trip(ConstByteSpan in, std::size_t room, std::uint32_t frames) {
  auto out = std::make_unique<test_support::ScriptedConn>();
  auto writes = out->writes;
  NaiveConn writer("t:1", std::move(out), frames);
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t piece = std::min<std::size_t>(1 + in[at] % 97, in.size() - at);
    auto w = co_await writer.poll_write(in.subspan(at, piece));
    if (!w || *w == 0 || *w > piece) __builtin_trap();
    at += *w;
  }
  auto joined = test_support::ScriptedConn::joined(*writes);
  NaiveConn reader("t:1", fuzz::stream_of(ConstByteSpan(joined), 7), frames);
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(room);
  while (true) {
    auto n = co_await reader.poll_read(ByteSpan(buf));
    if (!n) __builtin_trap();
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (got.size() != in.size() || (!got.empty() && std::memcmp(got.data(), in.data(), got.size()) != 0)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t step = (data[0] & 0x3F) + 1;
  const std::size_t room = std::size_t{data[1]} + 1;
  const std::uint32_t frames = data[2] % 12;
  const ConstByteSpan in(data + 3, size - 3);
  fuzz::run_to_end(read_all(in, step, room, frames));
  fuzz::run_to_end(round_trip(in, room, frames));
  return 0;
}
