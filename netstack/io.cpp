/*
 * Outgoing frames reach the network by one of two ways: batches handed to an installed direct
 * writer, or a bounded channel whose receiver is given out when the sink is created. Writes
 * collect in a batch under one mutex, and a full batch or an explicit flush passes it to the
 * writer. If the writer fails or takes only part, the remainder is copied to the channel and the
 * sink stays in spilling mode until that channel has drained, which keeps frames in order. Frames
 * that find the channel full are dropped and counted, with log lines limited by time.
 */
#include "netstack/io.h"

#include <time.h>

#include <cstring>
#include <limits>

#include "common/log.h"
#include "netstack/lib.h"
#include "netstack/stats.h"
#include "netstack/ring.h"

namespace quarn::netstack {

namespace {

constexpr std::string_view kIoTarget = "quarn_netstack::io";

std::int64_t raw_uptime_nanos() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

// Gives nanoseconds since the first call in the process, not calendar time, so values are only
// comparable with others from this function.
std::int64_t coarse_wall_nanos() noexcept {
  static const std::int64_t origin = raw_uptime_nanos();
  const std::int64_t now = raw_uptime_nanos();
  return now < origin ? 0 : now - origin;
}

// The reference is to the calling thread's own flag; setting it has no effect on flushes from
// other threads.
bool& flush_deferred() noexcept {
  thread_local bool deferred = false;
  return deferred;
}

// ---- DropCounter ------------------------------------------------------------------

bool DropCounter::count(std::int64_t now, std::uint64_t& dropped, std::uint64_t& total) noexcept {
  // Counting comes before the time check, so calls that log nothing still show up in a later
  // line's numbers.
  total = total_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::int64_t last = last_log_.load(std::memory_order_relaxed);
  const std::int64_t since = (now < last) ? 0 : now - last;
  // At most one report per second: with the last at 2,000,000,000, a call at 2,999,999,999 stays
  // quiet and one at 3,000,000,000 may log. A clock value older than the last report counts as no
  // time passed.
  if (since <= 999'999'999) return false;
  // Of several threads that see the same old timestamp, one wins the exchange and logs.
  if (!last_log_.compare_exchange_strong(last, now, std::memory_order_acq_rel)) return false;
  // Yields the drops since the previous report: if 40 were reported and the total is now 100,
  // dropped is 60.
  dropped = total - reported_.exchange(total, std::memory_order_acq_rel);
  lines_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void DropCounter::record(std::int64_t now, std::string_view label) noexcept {
  std::uint64_t dropped = 0;
  std::uint64_t total = 0;
  if (!count(now, dropped, total)) return;
  log::emit(log::Level::Warn, kIoTarget, fmt::format("quarn-netstack: dropped {}", label),
            {log::field("dropped", dropped), log::field("total", total)});
}

void DropCounter::record_error(const std::error_code& error) noexcept {
  std::uint64_t dropped = 0;
  std::uint64_t total = 0;
  if (!count(coarse_wall_nanos(), dropped, total)) return;
  log::emit(log::Level::Warn, kIoTarget, "quarn-netstack: direct egress write failed",
            {log::field("errors", dropped), log::field("total", total), log::field("error", error.message())});
}

// Default for writers without gathering. flush_locked treats this error like a failed write and
// spills the batch.
Result<std::size_t, std::error_code> DirectWriter::try_send_gather_batch(std::span<const GatherFrame>) {
  return unexpected(std::make_error_code(std::errc::operation_not_supported));
}

// ---- EgressSink ------------------------------------------------------------------------

EgressSink::EgressSink(Sender<Packet> tx, std::size_t mtu)
    : tx_(std::move(tx)),
      frame_pool_(PacketPool::create(1088, mtu > 2048 ? mtu : 2048)),
      frame_size_(mtu > 2048 ? mtu : 2048) {
  // Batches are flushed on reaching kBatch and flush_locked leaves them empty, so these vectors
  // need not grow on the send path.
  batch_.reserve(kBatch);
  views_.reserve(kBatch);
  gather_views_.reserve(kBatch);
}

std::pair<std::unique_ptr<EgressSink>, Receiver<Packet>> EgressSink::create(std::size_t mtu) {
  auto [tx, rx] = make_channel<Packet>(kChannelCapacity);
  return {std::unique_ptr<EgressSink>(new EgressSink(std::move(tx), mtu)), std::move(rx)};
}

// Built on first use, so a sink that never needs a buffer above frame_size_ doesn't pay for it.
PacketPool& EgressSink::large_pool() {
  std::call_once(large_once_, [this] { large_pool_ = PacketPool::create(64, kMaxSuperSegment); });
  return *large_pool_;
}

// With an mtu of 1500, frame_size_ is 2048: a 1466-byte frame comes from the frame pool, a
// 60,054-byte one from the large pool.
PacketBuffer EgressSink::acquire(std::size_t size) {
  return size > frame_size_ ? large_pool().acquire(size) : frame_pool_->acquire(size);
}

// On Full the packet is not cleared here, so the caller decides whether to retry or drop it; on
// Closed it is emptied.
WriteOutcome EgressSink::send_channel(Packet& packet) {
  // A place first: none is free while a sender waits for places.
  AsyncSemaphore::Permit slot = slots_.try_acquire();
  if (!slot) {
    if (!tx_.is_closed()) return WriteOutcome::Full;
    packet = Packet();
    return WriteOutcome::Closed;
  }
  const WriteOutcome r = push_reserved(packet);
  if (r == WriteOutcome::Sent) slot.forget();  // the frame holds it now
  return r;
}

// The caller must already hold a place for this frame; none is taken here.
WriteOutcome EgressSink::push_reserved(Packet& packet) {
  switch (tx_.try_send(packet)) {
    case TrySend::Sent:
      return WriteOutcome::Sent;
    case TrySend::Full:
      return WriteOutcome::Full;
    case TrySend::Closed:
      break;
  }
  packet = Packet();
  return WriteOutcome::Closed;
}

// Returns the reserved places not used, or nullopt once the channel is closed. Batched frames use
// no place: with 5 reserved and 3 frames queued on the channel, 2 come back. Beyond the
// reservation, frames compete for places through send_channel.
std::optional<std::size_t> EgressSink::write_reserved(std::span<Packet> frames, std::size_t reserved) {
  std::size_t left = reserved;
  // One frame onto the channel, on a reserved place while any is left.
  const auto queue = [&](Packet& p) {
    WriteOutcome r;
    if (left > 0) {
      r = push_reserved(p);
      if (r == WriteOutcome::Sent) --left;
    } else {
      r = send_channel(p);
    }
    // A full channel loses this frame but doesn't stop the loop; a reserved place it failed to use
    // stays in left.
    if (r == WriteOutcome::Full) {
      drops_.record(coarse_wall_nanos(), "spilled frames");
      p = Packet();
    }
    return r != WriteOutcome::Closed;
  };
  for (Packet& p : frames) {
    if (has_direct_writer()) {
      std::lock_guard g(batch_mutex_);
      if (!spilling_ && !direct_disabled_) {
        batch_.push_back(BatchEntry{std::move(p), std::nullopt});
        p = Packet();
        if (batch_.size() >= kBatch) flush_locked();
        continue;
      }
      // Spilling: behind the spilled frames.
      if (!queue(p)) return std::nullopt;
      continue;
    }
    if (!queue(p)) return std::nullopt;
  }
  return left;
}

// Sent means accepted into the batch or the channel, not yet written out. The channel send while
// spilling happens under the mutex, so it can't slip ahead of a spill in progress.
WriteOutcome EgressSink::write_frame(Packet& packet) {
  if (!has_direct_writer()) return send_channel(packet);
  std::lock_guard g(batch_mutex_);
  if (spilling_ || direct_disabled_) return send_channel(packet);
  batch_.push_back(BatchEntry{std::move(packet), std::nullopt});
  packet = Packet();
  if (batch_.size() >= kBatch) flush_locked();
  return WriteOutcome::Sent;
}

bool EgressSink::super_segments() const noexcept {
  // The writer is in place once gathering is announced.
  return supports_gather() && writer_->takes_super_segments();
}

// On false the entry is untouched and the caller must send the data another way. On true the sink
// owns it, including the duty to unpin its store once.
bool EgressSink::write_gather(GatherEntry& entry) {
  if (!has_direct_writer()) return false;
  std::lock_guard g(batch_mutex_);
  if (spilling_ || direct_disabled_ || !supports_gather()) return false;
  batch_.push_back(BatchEntry{Packet(), std::move(entry)});
  if (batch_.size() >= kBatch) flush_locked();
  return true;
}

void EgressSink::release_entry(BatchEntry& e) {
  if (e.gather) {
    // The store is moved out first so that it outlives the entry and is unpinned only after the
    // entry is gone.
    std::shared_ptr<TransmitStore> store = std::move(e.gather->store);
    e.gather.reset();
    if (store) store->unpin();
  }
  e.packet = Packet();
}

ControlOutcome EgressSink::write_control(Packet packet, std::int64_t now, std::string_view label) {
  switch (write_frame(packet)) {
    case WriteOutcome::Sent:
      return ControlOutcome::Sent;
    case WriteOutcome::Closed:
      return ControlOutcome::Closed;
    case WriteOutcome::Full:
      break;
  }
  drops_.record(now, label);
  return ControlOutcome::Dropped;
}

void EgressSink::flush() {
  if (!has_direct_writer()) return;
  // The batch stays put until a later flush without the flag, or until it fills.
  if (flush_deferred() && supports_gather()) return;
  std::lock_guard g(batch_mutex_);
  if (batch_.empty()) return;
  if (spilling_ || direct_disabled_) {
    spill_locked();
  } else {
    flush_locked();
  }
}

// Needs batch_mutex_ held and returns with the batch empty, either written or spilled.
void EgressSink::flush_locked() {
  if (batch_.empty()) return;
  const std::size_t n = batch_.size() < kBatch ? batch_.size() : kBatch;
  bool gathered = false;
  // A super-segment leaves only through the gathering call, which carries
  // its cut size.
  for (std::size_t i = 0; i < n && !gathered; ++i) {
    gathered = batch_[i].gather.has_value() || batch_[i].packet.gso_size() != 0;
  }
  Result<std::size_t, std::error_code> r = std::size_t{0};
  const bool timed = stats::enabled();
  const std::uint64_t started = timed ? stats::now_nanos() : 0;
  if (gathered) {
    gather_views_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      GatherFrame f;
      if (const auto& ge = batch_[i].gather) {
        f.header = std::span<const std::uint8_t>(ge->header.data(), ge->header_len);
        f.pieces = ge->pieces;
        f.piece_count = ge->piece_count;
        f.gso_size = ge->gso_size;
      } else {
        // An ordinary packet travels in a gathering call as a header with no pieces. The views
        // point into batch_, which must not change until the writer returns.
        f.header = batch_[i].packet.bytes();
        f.gso_size = batch_[i].packet.gso_size();
      }
      gather_views_.push_back(f);
    }
    r = writer_->try_send_gather_batch(gather_views_);
  } else {
    views_.clear();
    for (std::size_t i = 0; i < n; ++i) views_.push_back(batch_[i].packet.bytes());
    r = writer_->try_send_batch(views_);
  }
  if (timed) stats::flush().record(stats::since(started, stats::now_nanos()));
  direct_flushes_.fetch_add(1, std::memory_order_relaxed);
  if (!r) {
    write_errors_.fetch_add(1, std::memory_order_relaxed);
    write_error_log_.record_error(r.error());
  } else {
    // Clamped so that a count above n can't erase past the end. If 5 of 8 are taken, those 5 are
    // released and the other 3 spill.
    const std::size_t taken = *r < n ? *r : n;
    direct_frames_.fetch_add(taken, std::memory_order_relaxed);
    std::uint64_t zero_copy = 0;
    for (std::size_t i = 0; i < taken; ++i) {
      if (batch_[i].gather) ++zero_copy;
      release_entry(batch_[i]);
    }
    zero_copy_frames_.fetch_add(zero_copy, std::memory_order_relaxed);
    batch_.erase(batch_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (batch_.empty()) return;
  }
  spills_.fetch_add(1, std::memory_order_relaxed);
  // Set before the mutex is released, so later writes line up behind the spilled frames.
  spilling_ = true;
  spill_locked();
}

// Needs batch_mutex_ held. The channel carries whole packets, so gathered entries are first copied
// into one buffer, header then payload, keeping their cut size; after the copy the store can be
// unpinned.
void EgressSink::spill_locked() {
  for (BatchEntry& e : batch_) {
    if (e.gather) {
      GatherEntry& ge = *e.gather;
      const std::size_t size = ge.header_len + static_cast<std::size_t>(ge.length);
      PacketBuffer buf = acquire(size);
      std::memcpy(buf.data(), ge.header.data(), ge.header_len);
      ge.store->copy_into(ge.offset, std::span(buf.data() + ge.header_len, static_cast<std::size_t>(ge.length)));
      e.packet = std::move(buf).freeze(size, ge.gso_size);
      std::shared_ptr<TransmitStore> store = std::move(ge.store);
      e.gather.reset();
      store->unpin();
    }
    Packet& p = e.packet;
    if (send_channel(p) == WriteOutcome::Full) drops_.record(coarse_wall_nanos(), "spilled frames");
  }
  batch_.clear();
}

bool EgressSink::set_direct_writer(std::shared_ptr<DirectWriter> writer) {
  if (!direct_egress_enabled() || !writer) return false;
  bool installed = false;
  // Read before the call below moves the writer away.
  const bool gather = writer->supports_gather_batch();
  std::call_once(writer_once_, [&] {
    std::lock_guard g(batch_mutex_);
    writer_ = std::move(writer);
    supports_gather_.store(gather, std::memory_order_release);
    installed = true;
  });
  // Published last, after the writer and its gather flag are set. Later calls find the once-flag
  // used and return false.
  if (installed) direct_installed_.store(true, std::memory_order_release);
  return installed;
}

void EgressSink::disable_direct() {
  if (!has_direct_writer()) return;
  std::lock_guard g(batch_mutex_);
  // Stays set: direct_drained won't resume direct writes after this, and frames already batched go
  // to the channel.
  direct_disabled_ = true;
  spill_locked();
}

void EgressSink::direct_drained() {
  if (!has_direct_writer()) return;
  std::lock_guard g(batch_mutex_);
  // Direct writes resume only with an empty queue; otherwise a new frame could overtake the
  // spilled ones.
  if (spilling_ && !direct_disabled_ && tx_.queued() == 0) spilling_ = false;
}

bool EgressSink::spilling() const {
  std::lock_guard g(batch_mutex_);
  return spilling_;
}

}  // namespace quarn::netstack
