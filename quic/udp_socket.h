#pragma once
// The UDP socket a QUIC endpoint runs on. Implementations stack: the plain
// kernel socket (quic/plain_udp_socket.h) at the bottom, wrappers that
// obfuscate, hop ports or tunnel through another proxy's packet connection
// above it. Every operation is called from the strand of the endpoint that
// owns the socket. A buffer that may hold coalesced datagrams
// (max_receive_segments above 1) should have room for 65535 bytes.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/result.h"

namespace quarn::quic {

// One send: a single datagram, or with a segment size several datagrams of
// that size for the same destination, the last one possibly shorter.
struct Transmit {
  SocketAddr destination;
  ConstByteSpan contents;
  // 0, or not below the contents' length: one datagram.
  std::size_t segment_size = 0;
};

// What came with one received buffer. A buffer may hold several datagrams
// of `stride` bytes each back to back (the last one possibly shorter), when
// the socket coalesces them (max_receive_segments above 1).
struct RecvMeta {
  SocketAddr source;
  std::size_t len = 0;
  std::size_t stride = 0;
};

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;

  // Sends without waiting. WouldBlock when the socket cannot take it now
  // (wait with `writable`); any other error means the transmit is lost.
  virtual IoResult<void> try_send(const Transmit& transmit) = 0;
  // Completes when try_send may succeed again.
  virtual Task<IoResult<void>> writable() = 0;
  // Waits for at least one datagram, then fills buffers in order with what
  // is queued, up to the smaller of the two spans; returns how many.
  virtual Task<IoResult<std::size_t>> recv(std::span<ByteSpan> buffers, std::span<RecvMeta> meta) = 0;
  virtual IoResult<SocketAddr> local_addr() const = 0;
  // Datagrams one transmit may carry (1: no segmentation).
  virtual std::size_t max_transmit_segments() const = 0;
  // Datagrams one received buffer may hold (1: no coalescing).
  virtual std::size_t max_receive_segments() const = 0;
  // False when the socket sends with the don't-fragment bit, so path MTU
  // probes are meaningful.
  virtual bool may_fragment() const = 0;
  // Ends the socket: waits under way and later calls fail.
  virtual void close() = 0;
};

using UdpSocketPtr = std::shared_ptr<UdpSocket>;

// Calls `fn(datagram)` for each datagram of one received buffer.
template <class Fn>
void for_each_datagram(ConstByteSpan buffer, const RecvMeta& meta, Fn&& fn) {
  const std::size_t stride = meta.stride == 0 ? meta.len : meta.stride;
  for (std::size_t off = 0; off < meta.len && off < buffer.size(); off += stride) {
    const std::size_t n = std::min({stride, meta.len - off, buffer.size() - off});
    fn(buffer.subspan(off, n));
  }
}

}  // namespace quarn::quic
