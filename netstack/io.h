#pragma once
// The engine's output side. Every frame the engine emits leaves through its
// EgressSink: into a bounded egress channel drained by whoever runs the
// stack, or, when the host installs a DirectWriter, straight to the device
// in batches of up to 64 from the thread that made them. A direct writer
// that takes only part of a batch, or fails, puts the sink into spilling
// mode: the rest goes to the channel and so do later frames until the
// channel has drained, so frames keep their order. Drops are counted by
// DropCounters, which log at most once per second.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "netstack/packet.h"

namespace quarn::netstack {

// Nanoseconds since a process-wide instant fixed on first use, on the raw
// uptime clock; 0 if the clock went back, saturating at the largest value.
std::int64_t coarse_wall_nanos() noexcept;

class DropCounter {
 public:
  // Counts one drop; logs "quarn-netstack: dropped {label}" when the last
  // line is more than a second older than `now` (the caller's time in ns).
  void record(std::int64_t now, std::string_view label) noexcept;
  // Counts a failed direct write, with the coarse clock as now.
  void record_error(const std::error_code& error) noexcept;
  std::uint64_t total() const noexcept { return total_.load(std::memory_order_relaxed); }
  // Log lines written so far (tests).
  std::uint64_t lines() const noexcept { return lines_.load(std::memory_order_relaxed); }

 private:
  bool should_log(std::int64_t now, std::uint64_t& dropped, std::uint64_t& total) noexcept;
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> reported_{0};
  std::atomic<std::int64_t> last_log_{0};
  std::atomic<std::uint64_t> lines_{0};
};

// What the host hands frames to directly.
class DirectWriter {
 public:
  virtual ~DirectWriter() = default;
  // The number of frames taken from the front, or an error.
  virtual Result<std::size_t, std::error_code> try_send_batch(std::span<const std::span<const std::uint8_t>> frames) = 0;
  virtual bool supports_gather_batch() const = 0;
};

enum class WriteOutcome { Sent, Full, Closed };
enum class ControlOutcome { Sent, Dropped, Closed };

class EgressSink {
 public:
  static constexpr std::size_t kChannelCapacity = 1024;
  static constexpr std::size_t kBatch = 64;

  // The sink and the receiving end of its channel.
  static std::pair<std::unique_ptr<EgressSink>, Receiver<Packet>> create(std::size_t mtu);

  // Sent: the sink owns the frame. Full: `packet` is left intact for the
  // caller. Closed: the receiver is gone and the frame was dropped.
  WriteOutcome write_frame(Packet& packet);
  // write_frame; a full channel drops the frame and counts it under `label`.
  ControlOutcome write_control(Packet packet, std::int64_t now, std::string_view label);
  // Hands the batch to the direct writer.
  void flush();
  // Installs the direct writer once; false when switched off by
  // QUARN_NETSTACK_DIRECT_EGRESS or when one is installed already.
  bool set_direct_writer(std::shared_ptr<DirectWriter> writer);
  // Stops using the direct writer for good; the batch is spilled.
  void disable_direct();
  // Called by the channel's consumer after taking frames out.
  void direct_drained();

  PacketPool& frame_pool() noexcept { return *frame_pool_; }
  PacketPool& large_pool();
  // A buffer for a frame of `size` bytes from the frame or the large pool.
  PacketBuffer acquire(std::size_t size);
  std::size_t frame_size() const noexcept { return frame_size_; }
  DropCounter& drops() noexcept { return drops_; }
  bool spilling() const;

  std::uint64_t direct_flushes() const noexcept { return direct_flushes_.load(); }
  std::uint64_t direct_frames() const noexcept { return direct_frames_.load(); }
  std::uint64_t spills() const noexcept { return spills_.load(); }
  std::uint64_t write_errors() const noexcept { return write_errors_.load(); }
  bool has_direct_writer() const noexcept { return direct_installed_.load(std::memory_order_acquire); }

  std::atomic<bool> writers_blocked{false};
  std::atomic<bool> writers_to_release{false};

 private:
  EgressSink(Sender<Packet> tx, std::size_t mtu);
  WriteOutcome send_channel(Packet& packet);
  void flush_locked();
  void spill_locked();

  Sender<Packet> tx_;
  std::shared_ptr<PacketPool> frame_pool_;
  std::once_flag large_once_;
  std::shared_ptr<PacketPool> large_pool_;
  std::size_t frame_size_;
  DropCounter drops_;
  std::once_flag writer_once_;
  std::shared_ptr<DirectWriter> writer_;
  std::atomic<bool> direct_installed_{false};
  mutable std::mutex batch_mutex_;
  std::vector<Packet> batch_;
  std::vector<std::span<const std::uint8_t>> views_;
  bool spilling_ = false;
  bool direct_disabled_ = false;
  std::atomic<std::uint64_t> direct_flushes_{0};
  std::atomic<std::uint64_t> direct_frames_{0};
  std::atomic<std::uint64_t> spills_{0};
  std::atomic<std::uint64_t> write_errors_{0};
  DropCounter write_error_log_;
};

}  // namespace quarn::netstack
