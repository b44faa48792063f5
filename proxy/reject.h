#pragma once
// The REJECT and REJECT-DROP outbounds: connections a rule refuses.
//
// REJECT hands out at once a connection that carries nothing (reads end at
// once, writes are swallowed). REJECT-DROP holds a TCP dial for a while
// before doing the same, so that the client sees no answer at all.

#include <chrono>
#include <string_view>

#include "common/proxy.h"
#include "common/tuning.h"

namespace quarn {

// How long REJECT-DROP holds a TCP dial.
inline constexpr Duration kRejectDropDelay = std::chrono::seconds(60);

class RejectAdapter final : public ProxyAdapter {
 public:
  // `drop_delay` is how long a REJECT-DROP TCP dial waits (tests shorten it).
  explicit RejectAdapter(bool is_drop, Duration drop_delay = kRejectDropDelay)
      : is_drop_(is_drop), drop_delay_(drop_delay) {}

  std::string_view name() const override { return is_drop_ ? "REJECT-DROP" : "REJECT"; }
  AdapterType adapter_type() const override { return is_drop_ ? AdapterType::RejectDrop : AdapterType::Reject; }
  std::string_view addr() const override { return {}; }
  bool support_udp() const override { return true; }
  // Never fails; REJECT-DROP first waits out its delay.
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  // Both answer at once with a packet connection that swallows datagrams.
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  // Closes the stream built so far and fails with "rejected".
  Task<QResult<ConnPtr>> connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) override;
  ProxyHealth& health() const override { return health_; }

  bool is_drop() const noexcept { return is_drop_; }

 private:
  mutable ProxyHealth health_;
  bool is_drop_;
  Duration drop_delay_;
};

// The stream of a rejected connection: end of stream on every read, every
// write reported complete and discarded.
class RejectConn final : public ProxyConn {
 public:
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  Task<IoResult<void>> poll_flush() override;
  Task<IoResult<void>> poll_shutdown() override;
  // The length of the first non-empty buffer (0 when all are empty).
  Task<IoResult<std::size_t>> poll_write_vectored(std::span<const ConstByteSpan> bufs) override;
  bool is_write_vectored() const override { return false; }
};

// The packet connection of a rejected flow: sends are reported complete and
// discarded; receiving and the local address fail with "rejected".
class RejectPacketConn final : public ProxyPacketConn {
 public:
  Task<QResult<PacketFrom>> read_packet(ByteSpan buf) override;
  Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr destination) override;
  QResult<SocketAddr> local_addr() const override;
  QResult<void> close() override { return {}; }
};

}  // namespace quarn
