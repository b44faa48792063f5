#pragma once
// UDP over TCP: the datagrams of one UDP association as frames on one
// proxied stream, for outbounds that can only open streams.
//
// Version 1 (a stream to "sp.udp-over-tcp.arpa"): addressed frames only.
// Version 2 (a stream to "sp.v2.udp-over-tcp.arpa"): a request header naming
// the association's destination goes out in front of the first frame, in
// the same write; then addressed frames as in version 1.
//
// Addressed frame: type (0x00 IPv4, 0x01 IPv6, 0x02 name), the address (4
// or 16 octets, or a length byte and the name), port, payload length (both
// big-endian), payload. Connect-session frame: payload length, payload.
// Version-2 header: is-connect (0x00), SOCKS5 address type (0x01, 0x04),
// the octets, port.
//
// One reader and one writer may use the connection at once; reads are
// serialised among themselves, and so are writes. Every frame is written
// and flushed as one piece. A read failure ends the read side: that error
// is returned once, then "UoT session is closed"; a write failure ends the
// write side the same way. Failures are Proxy errors with the texts below,
// stream failures Io errors.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/cancel_token.h"
#include "common/error.h"
#include "common/proxy.h"
#include "common/resolver.h"
#include "http/buffered_conn.h"

namespace quarn {

namespace uot {

inline constexpr std::string_view kV1Host = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kV2Host = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::size_t kMaxPayload = 65535;

// The head of an addressed frame to `to` with `length` payload bytes
// (9 bytes for IPv4, 21 for IPv6); `out` holds 21 bytes.
std::size_t encode_frame_head(std::uint8_t* out, const SocketAddr& to, std::uint16_t length) noexcept;
// The version-2 request header for an addressed session to `destination`
// (8 bytes for IPv4, 20 for IPv6).
std::vector<std::uint8_t> v2_header(const SocketAddr& destination);

}  // namespace uot

class UotPacketConn final : public ProxyPacketConn {
 public:
  // `target` set: a connect session (frames carry no address). `header` is
  // sent once, in front of the first frame. Names in received frames are
  // resolved through `ctx`'s resolvers.
  UotPacketConn(ConnPtr stream, std::optional<SocketAddr> target, std::vector<std::uint8_t> header,
                DialContext ctx = {});
  // A version-2 addressed session announcing `destination`.
  static std::shared_ptr<UotPacketConn> new_addressed_v2(ConnPtr stream, SocketAddr destination,
                                                         DialContext ctx = {});

  Task<QResult<PacketFrom>> read_packet(ByteSpan buf) override;
  Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr destination) override;
  // 0.0.0.0:0.
  QResult<SocketAddr> local_addr() const override;
  // Ends both sides; pending and later operations fail at once with
  // "UoT session is closed". Any thread.
  QResult<void> close() override;

 private:
  // `resumable`: the failure left the stream in step.
  Task<QResult<PacketFrom>> read_frame(ByteSpan buf, bool& resumable);
  // The read and the write under their locks; close ends them by
  // cancelling the wait.
  Task<QResult<PacketFrom>> read_locked(ByteSpan buf);
  Task<QResult<std::size_t>> write_locked(ConstByteSpan data, SocketAddr destination);

  ConnPtr stream_;
  http::BufferedConn reader_;
  std::optional<SocketAddr> target_;
  std::vector<std::uint8_t> header_;
  DialContext ctx_;
  AsyncMutex read_lock_;
  AsyncMutex write_lock_;
  std::vector<std::uint8_t> frame_;  // guarded by the write lock
  bool read_ended_ = false;
  bool write_ended_ = false;
  CancelToken closing_;
};

}  // namespace quarn
