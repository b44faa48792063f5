#pragma once
// The TUN device as seen from engine threads, and from the stack runner
// writing output straight into the device.
//
// DarwinLaneReader: the primary engine thread's reader. It reads the device
// in batches; TCP frames of this engine go to the engine's sink in place
// (those beyond the burst budget wait in a backlog, first in first out),
// TCP frames of another engine lane go to that lane's injector once it runs,
// and everything else (UDP, ICMP, fragments, IPv6 while IPv6 is off) goes to
// the runner's primary packet loop over its ingress channel, without
// waiting: a full channel drops them (counted, WARN at powers of two).
//
// DarwinLaneWriter: writes engine output into the device, 64 frames per
// call at most, never waiting; with segmentation offload asked for on a
// descriptor with the virtio-net header it takes the engine's TCP
// super-segments and has the kernel cut them.
//
// DirectDeviceEgress: single frames and batches into the device without
// waiting, for the runner's direct egress; what the device does not take
// stays with the caller.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "common/channel.h"
#include "common/fd.h"
#include "common/io_error.h"
#include "netstack/lane.h"
#include "platform/tun/tun_batch.h"
#include "platform/tun/tun_device.h"
#include "platform/tun/tun_tasks.h"
#include "tun/flow.h"
#include "tun/netstack.h"

namespace quarn::platform {

// The engine lane (0 for this one) that owns a TCP frame, among `lanes`.
using FlowShardFn = std::size_t (*)(std::span<const std::uint8_t> frame, std::size_t lanes);

// Whether a frame is TCP the engine reads itself: IPv4 with a whole header,
// at least 4 transport bytes, protocol 6 and not a fragment; IPv6 (while
// `ipv6` is on) longer than 43 bytes with next header 6 (extension headers
// are not walked).
bool is_engine_tcp_frame(std::span<const std::uint8_t> frame, bool ipv6) noexcept;

// Hands `frames` to `send` in chunks of `chunk`, in order, summing what it
// takes; stops after a chunk it took only partly, or at its first error.
template <class Frame>
using ChunkSend = std::function<IoResult<std::size_t>(std::span<const Frame>)>;
template <class Frame>
IoResult<std::size_t> send_in_chunks(std::span<const Frame> frames, std::size_t chunk, const ChunkSend<Frame>& send) {
  std::size_t sum = 0;
  while (!frames.empty()) {
    const auto part = frames.first(std::min(chunk, frames.size()));
    auto taken = send(part);
    if (!taken) return taken;
    sum += *taken;
    if (*taken < part.size()) break;
    frames = frames.subspan(part.size());
  }
  return sum;
}

class DarwinLaneReader final : public netstack::LaneReader {
 public:

  struct Options {
    std::function<bool()> ipv6_enabled;
    // One slot per extra engine lane (lanes 1..k), in lane order.
    std::vector<std::shared_ptr<netstack::InjectorSlot>> injectors;
    FlowShardFn flow_shard = tun::tcp_flow_shard;
    Sender<tun::FrameBatch> primary;
  };

  DarwinLaneReader(UniqueFd fd, DarwinTunBatch batch, Options options);

  int device_fd() const override { return fd_.get(); }
  IoResult<std::size_t> read_burst(std::size_t max, netstack::FrameSink& sink) override;
  bool frames_outlive_burst() const override { return true; }

  std::uint64_t dropped_total() const noexcept { return dropped_total_; }
  std::uint64_t steered_total() const noexcept { return steered_total_; }
  std::size_t backlog() const noexcept { return backlog_.size(); }

 private:
  UniqueFd fd_;
  DarwinTunBatch batch_;
  Options options_;
  std::vector<std::vector<netstack::Packet>> per_lane_;
  std::deque<netstack::Packet> backlog_;
  std::vector<netstack::Packet> handed_out_;
  std::uint64_t dropped_total_ = 0;
  std::uint64_t steered_total_ = 0;
};

// Errors reach the engine as system error codes (a would-block as
// operation_would_block; a gather frame claiming more than 4 runs as
// invalid_argument).
class DarwinLaneWriter final : public netstack::LaneWriter {
 public:
  static constexpr std::size_t kChunk = 64;

  explicit DarwinLaneWriter(UniqueFd fd, TunFraming framing = TunFraming::Plain, bool segmentation_offload = false)
      : fd_(std::move(fd)), framing_(framing), offload_(segmentation_offload && framing == TunFraming::VnetHeader) {}

  Result<void, std::error_code> write_frame(std::span<const std::uint8_t> frame) override;
  Result<std::size_t, std::error_code> write_gather_batch(std::span<const netstack::GatherFrame> frames) override;
  bool supports_gather_batch() const override { return true; }
  bool waits_for_writable() const override { return true; }
  std::optional<int> device_fd() const override { return fd_.get(); }
  Result<std::size_t, std::error_code> write_batch(std::span<const std::span<const std::uint8_t>> frames) override;
  bool takes_super_segments() const override {
    return offload_ && !refused_offload_.load(std::memory_order_relaxed);
  }

 private:
  UniqueFd fd_;
  TunFraming framing_;
  bool offload_;
  // Set once the kernel refused a super-segment.
  std::atomic<bool> refused_offload_{false};
};

// An IoError as the engine's error code.
std::error_code to_error_code(const IoError& error) noexcept;

class DirectDeviceEgress final : public tun::DirectEgress {
 public:
  explicit DirectDeviceEgress(std::shared_ptr<DesktopTunDevice> device) : device_(std::move(device)) {}

  // The frame's length when written (or dropped by the long-frame guard, or
  // refused by the device on its own account); would-block and other errors
  // as they are; a short write is WriteZero "desktop TUN direct egress short
  // write: wrote N of L bytes".
  IoResult<std::size_t> try_send(ConstByteSpan frame) override;
  // send_batch on the device.
  IoResult<std::size_t> try_send_batch(std::span<const ConstByteSpan> frames) override;

 private:
  std::shared_ptr<DesktopTunDevice> device_;
};

}  // namespace quarn::platform
