// Device frames into a fresh engine: the input is a sequence of frames, each
// behind a 16-bit big-endian length (a short tail is one more frame). The
// engine's clock moves between frames and a service pass runs after each,
// so fragments, handshakes, timers and resets all meet mutated input.
//
// The engine's initial sequence numbers are keyed: no input could guess
// them. So the acknowledgement number of every inbound TCP segment counts
// from the ISS of the SYN-ACK that answered the latest SYN (a SYN-ACK the
// engine resends for an older handshake does not count), and the driver
// adds it:
// handshakes complete, and established flows (whose streams write and read
// a little every frame) meet mutated data, SACK blocks, FINs and resets.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "netstack/engine.h"
#include "netstack/lib.h"
#include "netstack/stream.h"
#include "netstack/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::netstack;
  static boost::asio::io_context io;
  // Sized as one of sixteen instances: the smallest preallocated pools, as
  // every input builds an engine of its own.
  INSTANCE_COUNT.store(16);
  std::int64_t clock = 0;
  auto made = NetStack::with_buffer_size_and_mtu(io.get_executor(), 8, 1500, [&clock] { return clock; });
  if (!made) return 0;
  NetStack& stack = *made;
  // Two handshakes may hold state: a third SYN is answered with a SYN
  // cookie, whose ACK the driver completes as any other (the cookie is the
  // latest SYN-ACK's ISS).
  stack.ingress.engine().set_half_open_limit(2);
  std::uint32_t iss = 0;
  std::uint16_t syn_port = 0;
  std::vector<TcpStream> streams;
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> buf(4096);
  const quarn::Waker no_wake = quarn::Waker::from_function([] {});
  std::size_t i = 0;
  while (i < size) {
    std::size_t len = size - i;
    std::size_t start = i;
    if (size - i >= 2) {
      const std::size_t want = (std::size_t(data[i]) << 8) | data[i + 1];
      start = i + 2;
      len = want < size - start ? want : size - start;
    }
    frame.assign(data + start, data + start + len);
    if (auto p = quarn::wire::parse_packet(frame); p && p->protocol == quarn::wire::kProtoTcp && !p->fragment &&
                                                    p->payload.size() >= 20) {
      auto* ack = const_cast<std::uint8_t*>(p->payload.data()) + 8;
      quarn::wire::put32(ack, quarn::wire::get32(ack) + iss);
      if ((p->tcp_flags & (quarn::wire::kTcpSyn | quarn::wire::kTcpAck)) == quarn::wire::kTcpSyn) {
        syn_port = quarn::wire::get16(p->payload.data());
      }
    }
    stack.ingress.input(frame);
    i = start + len;
    // Up to 2 s per frame, from the frame's first byte.
    clock += (len > 0 ? data[start] : 1) * 8'000'000;
    stack.ingress.service();
    while (auto f = stack.egress.try_recv()) {
      if (auto p = quarn::wire::parse_packet(f->bytes()); p && p->protocol == quarn::wire::kProtoTcp &&
                                                          p->tcp_flags == (quarn::wire::kTcpSyn | quarn::wire::kTcpAck) &&
                                                          quarn::wire::get16(p->payload.data() + 2) == syn_port) {
        iss = quarn::wire::get32(p->payload.data() + 4);
      }
    }
    stack.egress.drained();
    std::optional<Datagram> d;
    while (stack.udp_rx.try_recv(d) == quarn::TryRecv::Got) d.reset();
    while (auto c = stack.listener->try_pop()) {
      c->handed.store(true);
      if (streams.size() < 4) {
        streams.emplace_back(std::move(c));
      } else {
        c->close_mode.store(static_cast<std::uint32_t>(CloseMode::Abort));
        stack.shared->post_once(c, ControlKind::CloseRequest);
      }
    }
    // Each stream takes what arrived, writes a few bytes and, on the
    // frame's say, shuts its write side or goes.
    const std::uint8_t say = len > 1 ? data[start + 1] : 0;
    for (auto& s : streams) {
      (void)s.poll_read(no_wake, buf);
      (void)s.poll_write(no_wake, std::span(buf.data(), say % 64 * 37));
      if (say == 0xfe) s.poll_shutdown();
    }
    if (say == 0xff && !streams.empty()) streams.pop_back();
  }
  streams.clear();
  // Long after: every timer of the run fires.
  clock += 60'000'000'000;
  stack.ingress.service();
  return 0;
}
