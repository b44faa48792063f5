// The UDP-over-TCP frame reader over a stream fed in pieces: the first byte
// gives the piece size (bits 0-5) and a connect session (bit 6), the second
// the receive buffer. Reads never report more than the buffer holds, the
// session ends after a fault that leaves the stream out of step, and every
// datagram read comes back unchanged through the frame writer and reader.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "fuzz/udp_stream_fuzz.h"
#include "proxy/uot.h"

using namespace quarn;

namespace {

constexpr std::string_view kClosed = "Proxy error: UoT session is closed";

// Writes `payload` to `to` and reads it back through a second connection.
Task<void> round_trip(ConstByteSpan payload, SocketAddr to) {
  auto out = std::make_unique<test_support::ScriptedConn>();
  auto writes = out->writes;
  UotPacketConn writer(std::move(out), std::nullopt, {});
  auto w = co_await writer.write_packet(payload, to);
  if (!w || *w != payload.size()) __builtin_trap();
  UotPacketConn reader(std::make_unique<test_support::ScriptedConn>(*writes), std::nullopt, {});
  std::vector<std::uint8_t> buf(payload.size() + 1);
  auto r = co_await reader.read_packet(ByteSpan(buf));
  if (!r || r->len != payload.size() || r->from != to) __builtin_trap();
  if (!payload.empty() && std::memcmp(buf.data(), payload.data(), payload.size()) != 0) __builtin_trap();
}

Task<void> read_all(ConstByteSpan in, std::size_t step, bool connect, std::size_t room) {
  std::optional<SocketAddr> target;
  if (connect) target = SocketAddr(IpAddr::v4(198, 51, 100, 4), 53);
  UotPacketConn conn(fuzz::stream_of(in, step), target, {}, fuzz::fixed_resolution());
  std::vector<std::uint8_t> buf(room);
  bool ended = false;
  for (int i = 0; i < 4096; ++i) {
    auto r = co_await conn.read_packet(ByteSpan(buf));
    if (r) {
      if (ended || r->len > room) __builtin_trap();
      if (connect && r->from != *target) __builtin_trap();
      co_await round_trip(ConstByteSpan(buf.data(), r->len), r->from);
      continue;
    }
    const std::string text = r.error().to_string();
    if (text.empty()) __builtin_trap();
    if (text == kClosed) {
      if (!ended) __builtin_trap();
      break;
    }
    if (ended) __builtin_trap();  // nothing but "closed" after the end
    // Only a datagram too big for the buffer leaves the session readable.
    if (text.find("receive buffer is") == std::string::npos) ended = true;
  }
  if (!ended) __builtin_trap();  // the input is finite
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + (data[0] & 0x3F);
  const bool connect = (data[0] & 0x40) != 0;
  const std::size_t room = 1 + std::size_t{data[1]} * 4;
  fuzz::run_to_end(read_all(ConstByteSpan(data + 2, size - 2), step, connect, room));
  return 0;
}
