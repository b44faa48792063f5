#pragma once
// XUDP: the datagrams of one UDP association as Mux.Cool frames of a single
// session on a VLESS stream. The first frame (New) opens the session with
// its destination and an 8-byte global id; later frames (Keep) name each
// datagram's destination. No background work: every read and every write
// works on the stream directly, reads and writes each under their own lock.
//
// Frame: metadata length M (from the session id to the end of the routing
// part), session id 0, status (1 New, 2 Keep, 3 End, 4 KeepAlive), option
// bits (1 data follows, 2 error), the routing part (network 0x02 = UDP, an
// address: port, type 1 IPv4 / 2 name / 3 IPv6, address; the New frame adds
// the global id), then with option 1 the data length and the data.
//
// Every frame is written and flushed in one piece. A write that fails ends
// the write side (a frame may have been cut off, so no further frame could
// be read in step). A read that fails after the frame's head was read
// consumes the rest of the frame first, so the next read starts on a frame
// boundary. Failures are Proxy errors (their texts below start with the
// connection's name), stream failures Io errors.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/error.h"
#include "common/proxy.h"
#include "common/resolver.h"
#include "http/buffered_conn.h"

namespace quarn {

namespace xudp {

using GlobalId = std::array<std::uint8_t, 8>;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxPayload = 65535;
inline constexpr std::size_t kMaxRouting = 267;

// The global id of a UDP association from its local source address: the
// first 8 bytes of the keyed BLAKE3 hash of the address's text ("1.2.3.4:5",
// "[::1]:5") under a key drawn once per process.
GlobalId global_id_for_source(const SocketAddr& source);
// The same under a given key.
GlobalId global_id_with_key(const Key& key, const SocketAddr& source);

// The VLESS address encoding: port (big-endian), then type 0x01 with 4
// octets, 0x02 with a length byte and the name, or 0x03 with 16 octets. An
// IP literal host is written as an address. Names over 255 bytes are cut.
std::vector<std::uint8_t> encode_addr_port(std::string_view host, std::uint16_t port);

}  // namespace xudp

class XudpPacketConn final : public ProxyPacketConn {
 public:
  // `session_destination` is encode_addr_port of the association's
  // destination; `source` the address reported for frames that name none
  // until one does.
  XudpPacketConn(std::string name, ConnPtr stream, std::vector<std::uint8_t> session_destination,
                 SocketAddr source, xudp::GlobalId global_id, DialContext ctx = {});

  Task<QResult<PacketFrom>> read_packet(ByteSpan buf) override;
  Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr destination) override;
  QResult<SocketAddr> local_addr() const override;
  QResult<void> close() override { return {}; }

  bool started() const noexcept { return started_; }

 private:
  Task<QResult<PacketFrom>> read_frame(ByteSpan buf);
  // Consumes a frame's data part, if it has one.
  Task<IoResult<void>> skip_data(bool has_data);

  std::string name_;
  ConnPtr stream_;
  http::BufferedConn reader_;
  SocketAddr source_;                       // guarded by the read lock
  std::vector<std::uint8_t> destination_;   // guarded by the write lock
  xudp::GlobalId global_id_;
  DialContext ctx_;
  AsyncMutex read_lock_;
  AsyncMutex write_lock_;
  std::vector<std::uint8_t> frame_;  // guarded by the write lock
  bool started_ = false;
  bool write_broken_ = false;
};

}  // namespace quarn
