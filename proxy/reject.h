#pragma once
// The REJECT and REJECT-DROP outbounds: connections a rule refuses.
//
// REJECT hands out at once a connection that carries nothing (reads end at
// once, writes are swallowed). REJECT-DROP hands out at once a connection
// that stays silent for a while before doing the same, so that the client
// sees no answer at all; it ends as soon as the client closes its side, so a
// dropped client holds no place under a listener's connection limit.

#include <chrono>
#include <string_view>

#include "common/proxy.h"
#include "common/tuning.h"

namespace quarn {

// How long a REJECT-DROP connection stays silent.
inline constexpr Duration kRejectDropDelay = std::chrono::seconds(60);

class RejectAdapter final : public ProxyAdapter {
 public:
  // `drop_delay` is how long a REJECT-DROP connection stays silent (tests
  // shorten it).
  explicit RejectAdapter(bool is_drop, Duration drop_delay = kRejectDropDelay)
      : is_drop_(is_drop), drop_delay_(drop_delay) {}

  std::string_view name() const override { return is_drop_ ? "REJECT-DROP" : "REJECT"; }
  AdapterType adapter_type() const override { return is_drop_ ? AdapterType::RejectDrop : AdapterType::Reject; }
  std::string_view addr() const override { return {}; }
  bool support_udp() const override { return true; }
  // Never fails: a RejectConn, or for REJECT-DROP a DropConn.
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

// The stream of a REJECT-DROP connection: reads wait until its deadline and
// then end the stream, every write is reported complete and discarded.
// Shutting it down (the client closed its side) ends a waiting read at
// once. Reads and the shutdown run on the connection's strand.
class DropConn final : public ProxyConn {
 public:
  explicit DropConn(std::chrono::steady_clock::time_point until) : until_(until) {}
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  Task<IoResult<void>> poll_flush() override;
  Task<IoResult<void>> poll_shutdown() override;
  Task<IoResult<std::size_t>> poll_write_vectored(std::span<const ConstByteSpan> bufs) override;
  bool is_write_vectored() const override { return false; }

 private:
  std::chrono::steady_clock::time_point until_;
  bool shut_ = false;
  void* waiting_ = nullptr;  // the asio::steady_timer of a read in progress (Asio stays out of this header)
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
