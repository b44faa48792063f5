// Device frames into a fresh engine: the input is a sequence of frames, each
// behind a 16-bit big-endian length (a short tail is one more frame). The
// engine's clock moves between frames and a service pass runs after each,
// so fragments, handshakes, timers and resets all meet mutated input.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "netstack/engine.h"
#include "netstack/lib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::netstack;
  static boost::asio::io_context io;
  // Sized as one of sixteen instances: the smallest preallocated pools, as
  // every input builds an engine of its own.
  INSTANCE_COUNT.store(16);
  auto made = NetStack::with_buffer_size_and_mtu(io.get_executor(), 8, 1500);
  if (!made) return 0;
  NetStack& stack = *made;
  std::int64_t clock = 0;
  stack.shared->set_clock([&clock] { return clock; });
  std::size_t i = 0;
  while (i < size) {
    std::size_t len = size - i;
    std::size_t start = i;
    if (size - i >= 2) {
      const std::size_t want = (std::size_t(data[i]) << 8) | data[i + 1];
      start = i + 2;
      len = want < size - start ? want : size - start;
    }
    stack.ingress.input(std::span(data + start, len));
    i = start + len;
    // Up to 2 s per frame, from the frame's first byte.
    clock += (len > 0 ? data[start] : 1) * 8'000'000;
    stack.ingress.service();
    while (auto f = stack.egress.try_recv()) (void)f->size();
    stack.egress.drained();
    std::optional<Datagram> d;
    while (stack.udp_rx.try_recv(d) == quarn::TryRecv::Got) d.reset();
    while (auto c = stack.listener->try_pop()) {
      c->close_mode.store(static_cast<std::uint32_t>(CloseMode::Abort));
      stack.shared->post_once(c, ControlKind::CloseRequest);
    }
  }
  // Long after: every timer of the run fires.
  clock += 60'000'000'000;
  stack.ingress.service();
  return 0;
}
