#pragma once
// What the UDP-over-stream fuzz targets share: the input cut into a stream
// of pieces, a resolver that answers every name with 192.0.2.1 (no lookup
// leaves the process), and a coroutine run to its end on a fresh loop.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/resolver.h"
#include "tests/support/scripted_conn.h"

namespace quarn::fuzz {

class FixedResolver final : public HostResolver {
 public:
  Task<IoResult<IpAddr>> resolve(std::string) override { co_return IpAddr::v4(192, 0, 2, 1); }
  Task<IoResult<std::vector<IpAddr>>> resolve_all(std::string) override {
    co_return std::vector<IpAddr>{IpAddr::v4(192, 0, 2, 1)};
  }
  void preload(std::string_view, std::vector<IpAddr>, Duration) override {}
};

inline DialContext fixed_resolution() {
  DialContext ctx;
  ctx.scoped_resolver = std::make_shared<FixedResolver>();
  return ctx;
}

// The input convention of the stream targets: the first byte gives the
// piece size - 1 (bits 0-5) and the target's own switch (bit 6), the
// second the receive buffer / 4; the rest is the stream.
struct StreamInput {
  std::size_t step = 1;
  std::size_t room = 1;
  bool flag = false;
  ConstByteSpan bytes;
};
inline std::optional<StreamInput> stream_input(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  return StreamInput{1 + std::size_t{data[0] & 0x3Fu}, 1 + std::size_t{data[1]} * 4, (data[0] & 0x40) != 0,
                     ConstByteSpan(data + 2, size - 2)};
}

// `bytes` as a scripted stream read `step` bytes at a time.
inline std::unique_ptr<test_support::ScriptedConn> stream_of(ConstByteSpan bytes, std::size_t step) {
  std::vector<test_support::ScriptedConn::Bytes> pieces;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    const std::size_t n = std::min(step, bytes.size() - i);
    pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                        bytes.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  return std::make_unique<test_support::ScriptedConn>(std::move(pieces));
}

// Reads packets until the stream's end (an Io error): no read reports more
// than `room`, every failure names itself, and at most `most` reads succeed
// or fail otherwise (each one must make progress through the input).
inline Task<void> read_packets_to_end(ProxyPacketConn& conn, std::size_t most, std::size_t room) {
  std::vector<std::uint8_t> buf(room);
  for (std::size_t i = 0;; ++i) {
    if (i > most) __builtin_trap();
    auto r = co_await conn.read_packet(ByteSpan(buf));
    if (r) {
      if (r->len > room) __builtin_trap();
      continue;
    }
    if (r.error().to_string().empty()) __builtin_trap();
    if (r.error().kind() == QuarnError::Kind::Io) break;
  }
}

// Reads `conn` until its end or a failure: no read reports more than
// `room`, a failure names itself, and at most `most` reads return data.
inline Task<void> read_stream_to_end(ProxyConn& conn, std::size_t most, std::size_t room) {
  std::vector<std::uint8_t> buf(room);
  for (std::size_t i = 0;; ++i) {
    if (i > most) __builtin_trap();
    auto r = co_await conn.poll_read(ByteSpan(buf));
    if (!r) {
      if (r.error().to_string().empty()) __builtin_trap();
      break;
    }
    if (*r > room) __builtin_trap();
    if (*r == 0) break;
  }
}

// Runs `task` until it ends; everything it awaits completes on this loop.
inline void run_to_end(Task<void> task) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.run();
  if (!done) __builtin_trap();
}

}  // namespace quarn::fuzz
