#pragma once
// The engine's output side. Every frame the engine emits leaves through its
// EgressSink: into a bounded egress channel drained by whoever runs the
// stack, or, when the host installs a DirectWriter, straight to the device
// in batches of up to 64 from the thread that made them. A direct writer
// that takes only part of a batch, or fails, puts the sink into spilling
// mode: the rest goes to the channel and so do later frames until the
// channel has drained, so frames keep their order. Drops are counted by
// DropCounters, which log at most once per second.

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/async_lock.h"
#include "common/channel.h"
#include "common/result.h"
#include "netstack/packet.h"

namespace quarn::netstack {

// Nanoseconds since a process-wide instant fixed on first use, on the raw
// uptime clock; 0 if the clock went back, saturating at the largest value.
std::int64_t coarse_wall_nanos() noexcept;

// Set on a thread for the duration of a burst: while it is set and the
// direct writer gathers, EgressSink::flush does nothing (the thread
// flushes once at the end).
bool& flush_deferred() noexcept;

class DropCounter {
 public:
  // Counts one drop; logs "quarn-netstack: dropped {label}" when the last
  // line is more than a second older than `now` (the caller's time in ns).
  void record(std::int64_t now, std::string_view label) noexcept;
  // Counts a failed direct write, with the coarse clock as now.
  void record_error(const std::error_code& error) noexcept;
  // Counts one event whose line the caller writes: true when that line is
  // due (as for record), with the events since the last line and in all.
  bool count(std::int64_t now, std::uint64_t& since_line, std::uint64_t& total) noexcept;
  std::uint64_t total() const noexcept { return total_.load(std::memory_order_relaxed); }
  // Log lines written so far (tests).
  std::uint64_t lines() const noexcept { return lines_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> reported_{0};
  std::atomic<std::int64_t> last_log_{0};
  std::atomic<std::uint64_t> lines_{0};
};

class TransmitStore;

// The longest frame the engine builds: a TCP super-segment whose IP length
// field (IPv4 total length, and IPv6 payload length with room to spare)
// holds it.
inline constexpr std::size_t kMaxSuperSegment = 65'535;
// And the most segments one super-segment stands for (a flow with a small
// segment size gets shorter ones).
inline constexpr std::size_t kMaxSuperSegmentParts = 64;

// One frame given as its header bytes and up to four payload runs (slab
// memory of a transmit store, or nothing). A non-zero `gso_size` makes it a
// TCP super-segment: its transport checksum is partial and the device cuts
// it into frames of that payload size.
struct GatherFrame {
  std::span<const std::uint8_t> header;
  std::array<std::span<const std::uint8_t>, 4> pieces{};
  std::size_t piece_count = 0;
  std::uint16_t gso_size = 0;
};

// What the host hands frames to directly.
class DirectWriter {
 public:
  virtual ~DirectWriter() = default;
  // The number of frames taken from the front, or an error.
  virtual Result<std::size_t, std::error_code> try_send_batch(std::span<const std::span<const std::uint8_t>> frames) = 0;
  // The same for frames in header and payload runs; writers that cannot
  // gather fail with "operation not supported".
  virtual Result<std::size_t, std::error_code> try_send_gather_batch(std::span<const GatherFrame> frames);
  virtual bool supports_gather_batch() const = 0;
  // Whether gathered frames may be TCP super-segments (see GatherFrame).
  virtual bool takes_super_segments() const { return false; }
};

// A device writer of an engine thread's lane.
class LaneWriter {
 public:
  virtual ~LaneWriter() = default;
  // One frame; would-block when the device is full.
  virtual Result<void, std::error_code> write_frame(std::span<const std::uint8_t> frame) = 0;
  virtual Result<std::size_t, std::error_code> write_gather_batch(std::span<const GatherFrame> frames) = 0;
  virtual bool supports_gather_batch() const = 0;
  virtual bool waits_for_writable() const = 0;
  virtual std::optional<int> device_fd() const = 0;
  virtual Result<std::size_t, std::error_code> write_batch(std::span<const std::span<const std::uint8_t>> frames) = 0;
  // Whether write_gather_batch takes TCP super-segments now; a device that
  // refused one answers false from then on.
  virtual bool takes_super_segments() const { return false; }
};

// The egress sink's direct writer over a lane's writer.
class LaneDirectWriter final : public DirectWriter {
 public:
  explicit LaneDirectWriter(std::shared_ptr<LaneWriter> writer) : writer_(std::move(writer)) {}
  Result<std::size_t, std::error_code> try_send_batch(std::span<const std::span<const std::uint8_t>> frames) override {
    return writer_->write_batch(frames);
  }
  Result<std::size_t, std::error_code> try_send_gather_batch(std::span<const GatherFrame> frames) override {
    return writer_->write_gather_batch(frames);
  }
  bool supports_gather_batch() const override { return writer_->supports_gather_batch(); }
  bool takes_super_segments() const override { return writer_->takes_super_segments(); }

 private:
  std::shared_ptr<LaneWriter> writer_;
};

// A zero-copy frame waiting in the sink's batch: its headers, and its
// payload by reference into a transmit store, which stays pinned for as
// long as the entry exists.
struct GatherEntry {
  std::shared_ptr<TransmitStore> store;
  std::array<std::uint8_t, 128> header{};
  std::size_t header_len = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::array<std::span<const std::uint8_t>, 4> pieces{};
  std::size_t piece_count = 0;
  std::uint16_t gso_size = 0;  // as GatherFrame's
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
  // Appends a zero-copy frame (its store pinned by the caller); false, with
  // the entry untouched, when spilling or direct writing is off.
  bool write_gather(GatherEntry& entry);
  // Whether the installed direct writer takes gathered frames.
  bool supports_gather() const noexcept { return supports_gather_.load(std::memory_order_acquire); }
  // Whether data frames may leave as TCP super-segments: the installed
  // direct writer gathers and takes them.
  bool super_segments() const noexcept;
  // Frames queued in the channel.
  std::size_t queued() const { return tx_.queued(); }
  // Places a frame could take in the channel now: none while a sender
  // waits for places.
  std::size_t channel_room() const { return slots_.available_to_try(); }
  // The channel's places, first come first served: every frame in the
  // channel holds one until its consumer takes it out (slot_freed). A
  // sender of several frames that belong together waits for all of their
  // places here, and frames made later cannot take the places it waits for.
  AsyncSemaphore& slots() noexcept { return slots_; }
  // The consumer took `n` frames out of the channel.
  void slots_freed(std::size_t n) noexcept { slots_.add_permits(n); }
  // The channel's receiver is gone: every waiter gets its places (and then
  // finds the channel closed).
  void close_slots() noexcept { slots_.add_permits(kChannelCapacity); }
  // Writes frames with `reserved` places taken beforehand: a frame that
  // goes to the channel uses one, a frame the direct writer takes none.
  // Returns the places not used (the caller gives them back), or nothing
  // when the channel is closed (the frames not yet written are dropped and
  // the places are gone with the channel).
  std::optional<std::size_t> write_reserved(std::span<Packet> frames, std::size_t reserved);
  std::uint64_t zero_copy_frames() const noexcept { return zero_copy_frames_.load(); }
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

  // Sends on the channel with a place taken for the frame.
  WriteOutcome push_reserved(Packet& packet);

  Sender<Packet> tx_;
  AsyncSemaphore slots_{kChannelCapacity};
  std::shared_ptr<PacketPool> frame_pool_;
  std::once_flag large_once_;
  std::shared_ptr<PacketPool> large_pool_;
  std::size_t frame_size_;
  DropCounter drops_;
  std::once_flag writer_once_;
  std::shared_ptr<DirectWriter> writer_;
  std::atomic<bool> direct_installed_{false};
  struct BatchEntry {
    Packet packet;
    std::optional<GatherEntry> gather;
  };
  void release_entry(BatchEntry& e);
  mutable std::mutex batch_mutex_;
  std::vector<BatchEntry> batch_;
  std::vector<std::span<const std::uint8_t>> views_;
  std::vector<GatherFrame> gather_views_;
  std::atomic<bool> supports_gather_{false};
  std::atomic<std::uint64_t> zero_copy_frames_{0};
  bool spilling_ = false;
  bool direct_disabled_ = false;
  std::atomic<std::uint64_t> direct_flushes_{0};
  std::atomic<std::uint64_t> direct_frames_{0};
  std::atomic<std::uint64_t> spills_{0};
  std::atomic<std::uint64_t> write_errors_{0};
  DropCounter write_error_log_;
};

}  // namespace quarn::netstack
