#pragma once
// One built lwIP stack: its egress queue (packets lwIP sends, for the
// runner to write to the TUN device), the pool their heads come from, and
// its timer task; and the two byte paths that run under the shard lock from
// outside: input of TUN frames and the retry of deferred TCP output.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/channel.h"
#include "common/result.h"
#include "lwip/binding/packet.h"
#include "lwip/binding/shard.h"
#include "netstack/packet.h"

namespace boost::asio {
class any_io_executor;
}

namespace quarn::lwip {

class LwipError;
struct TimerControl;

class NetStackImpl {
 public:
  static constexpr std::size_t kEgressCapacity = 1024;
  static constexpr std::size_t kOutputPoolBuffers = 256;
  static constexpr std::size_t kOutputBufferLimit = 2048;

  NetStackImpl(ShardState& shard, std::uint32_t tick_ms);
  ~NetStackImpl();
  NetStackImpl(const NetStackImpl&) = delete;
  NetStackImpl& operator=(const NetStackImpl&) = delete;

  ShardState& shard() const noexcept { return *shard_; }
  const Sender<IpPacket>& egress_sender() const noexcept { return egress_tx_; }
  netstack::PacketPool& output_pool() const noexcept { return *output_pool_; }
  std::uint32_t tick_ms() const noexcept { return tick_ms_; }
  // Takes the receiving end of the egress queue; a second take fails with
  // "netstack egress receiver already taken".
  Result<Receiver<IpPacket>, LwipError> take_egress_receiver();
  // Starts the timer task on `executor` (once, by the build).
  void start_timer(const boost::asio::any_io_executor& executor);

 private:
  friend class NetStack;
  ShardState* shard_;
  Sender<IpPacket> egress_tx_;
  std::mutex receiver_mutex_;
  std::optional<Receiver<IpPacket>> egress_rx_;
  std::shared_ptr<netstack::PacketPool> output_pool_;
  std::uint32_t tick_ms_;
  std::shared_ptr<TimerControl> timer_;
};

// A received frame and the buffer holding it, owned by whoever holds it.
struct OwnedFrame {
  netstack::PacketBuffer buffer;
  std::size_t length = 0;
};

// The largest frame lwIP takes (a pbuf's 16-bit length).
inline constexpr std::size_t kMaxInputFrame = 65535;

// Feeds frames into the shard under its lock (site "input"), without copying
// them: each pbuf points at its frame, which lwIP keeps for as long as it
// holds the pbuf. The frames are moved out of `frames`.
void input_frames(ShardState& shard, std::span<OwnedFrame> frames);

// The bytes of buffer a received chain keeps alive: a lent frame's whole
// buffer, a pool pbuf's buffer size, any other pbuf's length (shard lock
// held).
std::size_t chain_buffer_bytes(const struct pbuf* p) noexcept;

// An empty pbuf of the shard (length 0) over a buffer of the shard's copy
// pool with room for at least `capacity` bytes; `room` is set to the bytes
// it can hold. Null when refused (shard lock held).
struct pbuf* new_copy_pbuf(ShardState& shard, std::size_t capacity, std::size_t& room) noexcept;

// After the egress queue was drained: if output found it full since the last
// retry, runs TCP output of every connection again (site "retry").
void retry_deferred_output(ShardState& shard);

// One tick of a stack's timer on `shard` (site "timer"): deferred pbufs,
// lwIP's timeouts.
void tick(ShardState& shard);

}  // namespace quarn::lwip
