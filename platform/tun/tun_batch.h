#pragma once
// DarwinTunBatch: batched receive state of one TUN reader for one MTU. It
// holds a fixed number of slots (the batch size), each a packet buffer of at
// least the MTU with the 4-byte header read in front of it. One receive
// drains the device into the slots; the owner then delivers slot bytes in
// place or moves a slot's buffer out (take), the slot getting a fresh buffer
// from the batch's pool, so a steady reader does not allocate.
//
// On Linux the descriptor is a character device, which recvmmsg does not
// serve: a receive is non-blocking readv([header, buffer]) calls until the
// device has nothing more (EAGAIN) or the batch is full.
//
// On a descriptor with the virtio-net header (TunFraming::VnetHeader) each
// read also takes the header, and a frame longer than a slot runs on into a
// tail buffer of the batch: partial checksums are completed in place, and an
// offloaded super-segment is cut into frames of at most the MTU, the first
// finished in its own slot, the rest written into the following slots (and
// into those of the next receives when this one has too few). A batch for a
// reader whose stack takes TCP super-segments whole (SuperSegments::KeepTcp:
// the own engine) has slots that hold the longest frame, reads into them
// alone, and hands TCP super-segments up uncut, their checksums completed;
// it still cuts UDP ones. A batch for a reader that may write frames back
// into the device (SuperSegments::KeepAsRead: the kernel stacks' NAT)
// keeps TCP and UDP super-segments whole, and leaves them and every
// partial checksum as the kernel handed them up, their virtio-net header in
// offload(i), so that a frame written back carries it and the kernel
// finishes (or cuts) it; take() finishes the frame first, as the KeepTcp
// batch would have, a UDP super-segment cut into its datagrams.
//
// A batch belongs to one reader at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "netstack/packet.h"
#include "platform/tun/vnet_header.h"

namespace quarn::platform {

struct PendingPacketsConfig {
  std::size_t receive_buffer_bytes = 0;
  std::size_t pending_packets = 0;
  bool raised = false;
};

// What a batch on a descriptor with the virtio-net header does with
// super-segments.
enum class SuperSegments : std::uint8_t { Cut, KeepTcp, KeepAsRead };

class DarwinTunBatch {
 public:
  static constexpr std::size_t kMinMtu = 576;
  static constexpr std::size_t kMaxBatch = 32;
  static constexpr std::size_t kBatchBytes = 524288;

  // A batch for `mtu`; InvalidInput "Linux TUN MTU must be at least 576"
  // below 576. Batch size = min(32, 524288 / mtu + 1).
  static IoResult<DarwinTunBatch> create(std::uint16_t mtu, TunFraming framing = TunFraming::Plain,
                                         SuperSegments super_segments = SuperSegments::Cut);
  static std::size_t batch_size_for(std::size_t mtu) noexcept;

  DarwinTunBatch(DarwinTunBatch&&) noexcept = default;
  DarwinTunBatch& operator=(DarwinTunBatch&&) noexcept = default;

  std::size_t size() const noexcept { return slots_.size(); }
  std::size_t mtu() const noexcept { return mtu_; }
  std::size_t pending_packets() const noexcept { return pending_packets_; }
  TunFraming framing() const noexcept { return framing_; }
  // Super-segments this batch has cut so far.
  std::uint64_t offloaded_frames() const noexcept { return offloaded_frames_; }

  // The kernel's queue of packets waiting to be read is the device's
  // transmit queue: it is raised to the pending-packet count when shorter
  // (never lowered; the kernel default is 500). The receive buffer reported
  // is 524288 bytes, not raised. The device is found by its descriptor.
  IoResult<PendingPacketsConfig> configure_pending_packets(int fd);

  // Reads up to size() packets; their bytes are then packet(0..n-1) in
  // arrival order. Nothing to read gives the would-block error, a closed
  // device 0. A bad packet (truncated, shorter than the header, empty, an IP
  // version other than 4 or 6, a header that does not match the version)
  // fails with InvalidData and the text of its fault; when packets were read
  // before it in the same call, they are returned and the error is kept for
  // the next call. With the virtio-net header, a frame whose header the
  // cutter or the checksum completion refuses is such a bad packet too.
  IoResult<std::size_t> receive_into_buffers(int fd);

  // The bytes of slot i after a receive.
  std::span<std::uint8_t> packet(std::size_t i) noexcept { return {slots_[i].buffer.data(), slots_[i].length}; }
  // The virtio-net header slot i's frame still needs (KeepAsRead only): a
  // partial checksum, a TCP or UDP super-segment with its cut size and the
  // length of its headers; all zero when the frame is finished.
  const VnetHeader& offload(std::size_t i) const noexcept { return slots_[i].offload; }
  // Moves slot i's packet onto `out`, finished (its checksum; a TCP
  // super-segment's computed afresh, as the KeepTcp batch does; a UDP
  // super-segment as the datagrams it carries, in order, the way a
  // KeepTcp batch cuts it); the slot gets a buffer from the pool.
  template <class Packets>
  void take(std::size_t i, Packets& out) {
    if (!cut_datagrams(i)) {
      out.push_back(take_one(i));
      return;
    }
    while (!datagrams_.done()) out.push_back(next_datagram(i));
  }
  // Puts another buffer in slot i (a receive grows it to the MTU when it is
  // smaller).
  void replace(std::size_t i, netstack::PacketBuffer buffer) noexcept;

 private:
  struct Slot {
    std::array<std::uint8_t, 4> header{};
    netstack::PacketBuffer buffer{std::size_t{0}};
    std::size_t length = 0;
    VnetHeader offload{};
  };
  DarwinTunBatch(std::size_t mtu, std::size_t size, TunFraming framing, SuperSegments super_segments);
  // Checks and finishes the frame just read into slot `s` (`got` bytes
  // after the headers); the fault as a text, or empty.
  std::string_view finish_offloaded(Slot& s, std::size_t got);
  // Slot i's frame finished, moved out.
  netstack::Packet take_one(std::size_t i);
  // Starts the cut of slot i's frame into its datagrams when it is a UDP
  // super-segment; false for any other frame.
  bool cut_datagrams(std::size_t i) noexcept;
  // The next datagram of that cut, in a buffer of the pool (the slot keeps
  // its own, emptied after the last).
  netstack::Packet next_datagram(std::size_t i);

  std::size_t mtu_ = 0;
  // What a slot's buffer holds: the MTU, or the longest frame for a batch
  // that keeps TCP super-segments.
  std::size_t slot_bytes_ = 0;
  TunFraming framing_ = TunFraming::Plain;
  bool keep_tcp_ = false;
  bool as_read_ = false;
  VnetBytes vnet_{};
  // Virtio-net header only: the bytes of a frame beyond its slot, and the
  // head of a super-segment still being cut when its slot was handed out.
  std::vector<std::uint8_t> tail_;
  std::vector<std::uint8_t> carry_;
  SegmentCutter cutter_;
  bool cutting_ = false;
  SegmentCutter datagrams_;
  std::uint64_t offloaded_frames_ = 0;
  std::size_t pending_packets_ = 0;
  std::vector<Slot> slots_;
  std::shared_ptr<netstack::PacketPool> pool_;
  std::optional<IoError> deferred_;
};

}  // namespace quarn::platform
