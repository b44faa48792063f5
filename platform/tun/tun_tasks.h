#pragma once
// The two tasks of the TUN device's queue path, on the engine's event loops.
//
// The batch reader drains the device a batch at a time (DarwinTunBatch),
// asks a classifier about each packet (to the stack, back into the device,
// or dropped), writes the packets meant for the device back first, and then
// hands the rest to the packet-stack runner as one batch (a tun::FrameBatch,
// in arrival order) over the bounded ingress channel; a full channel holds the reader (it reads nothing
// meanwhile). The batch writer takes the stacks' output packets from the
// egress channel, up to 128 at a time, and writes them into the device one
// by one, in channel order, after asking the long-frame guard about long
// ones.
//
// Both end on their cancellation token, a closed channel or a device that is
// gone; a packet the device refuses is dropped and counted, never the end of
// a task. Each spawn returns a token that is cancelled when the task has
// ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/cancel_token.h"
#include "common/channel.h"
#include "common/fd.h"
#include "common/io_error.h"
#include "netstack/packet.h"
#include "tun/netstack.h"
#include "platform/tun/tun_device.h"

namespace quarn::platform {

enum class PacketVerdict : std::uint8_t { Stack, Hairpin, Drop };

// One packet of a batch as the classifier gets it. The classifier may
// rewrite `bytes` in place (for Hairpin also shorten them to the reply it
// wrote at their front). `offload` is the virtio-net header the packet
// still needs where the reader keeps it (ReaderOptions::keep_offload): a
// partial checksum, a TCP or UDP super-segment; all zero otherwise. A
// hairpin goes back into the device behind it when `whole`, so that the
// kernel takes a super-segment as one (a UDP one is cut by the socket that
// receives it, or taken whole with UDP_GRO) and finishes its checksum;
// else the reader finishes the packet first and cuts a super-segment into
// frames of the MTU. A classifier that writes a packet of its own clears
// `offload`.
struct ReadPacket {
  std::span<std::uint8_t> bytes;
  VnetHeader offload{};
  bool whole = true;
};

// Decides one packet of a batch; the time is read once per batch.
using PacketClassifier =
    std::function<PacketVerdict(ReadPacket& packet, std::chrono::steady_clock::time_point batch_time)>;

struct ReaderOptions {
  std::uint16_t mtu = 1500;
  // Packets back into the device are first tried without waiting.
  bool direct_inject = true;
  // Empty: every packet goes to the stack.
  PacketClassifier classifier;
  // The device's pending-packet queue is sized at the start (off for a
  // descriptor that is no TUN device, in tests).
  bool configure_pending_packets = true;
  // On a device with the virtio-net header: TCP and UDP super-segments and
  // partial checksums reach the classifier as the kernel handed them up,
  // their header beside them (SuperSegments::KeepAsRead). Packets for the
  // stack are finished first and keep TCP super-segments whole, as the own
  // engine takes them; UDP ones reach it as their datagrams.
  bool keep_offload = false;
};

// Starts the reader on `executor`: creates the batch, sizes the pending
// queue, duplicates the device's descriptor for its reads and registers it,
// logs "Linux TUN readv batching enabled"; the first failure is returned
// and nothing is started.
IoResult<CancelToken> spawn_reader(const boost::asio::any_io_executor& executor,
                                   std::shared_ptr<DesktopTunDevice> device, CancelToken cancel,
                                   Sender<tun::FrameBatch> ingress, ReaderOptions options);

// Times a hairpin write had to wait for the device (process-wide).
std::uint64_t direct_inject_fallbacks() noexcept;
// Bad packets the readers dropped (process-wide).
std::uint64_t reader_bad_packets() noexcept;

// Where the writer writes: the host's device (shared) or a descriptor of its
// own (closed with the writer).
class WriterDevice {
 public:
  static WriterDevice shared(std::shared_ptr<DesktopTunDevice> device);
  // A duplicate of the device's descriptor ("dup the utun for the egress
  // writer" on failure).
  static IoResult<WriterDevice> duplicate(const DesktopTunDevice& device);
  // Any non-blocking packet descriptor, framed as `framing`.
  static WriterDevice own(UniqueFd fd, TunFraming framing = TunFraming::Plain);

  int fd() const noexcept { return device_ ? device_->fd() : owned_.get(); }
  TunFraming framing() const noexcept { return device_ ? device_->framing() : owned_framing_; }
  const std::shared_ptr<DesktopTunDevice>& device() const noexcept { return device_; }

 private:
  std::shared_ptr<DesktopTunDevice> device_;
  UniqueFd owned_;
  TunFraming owned_framing_ = TunFraming::Plain;
};

IoResult<CancelToken> spawn_writer(const boost::asio::any_io_executor& executor, WriterDevice device,
                                   Receiver<tun::IpPacket> egress, CancelToken cancel);

}  // namespace quarn::platform
