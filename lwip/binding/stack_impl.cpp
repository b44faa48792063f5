/*
 * Lends input frames to lwIP without copying them, runs a shard's timer and keeps one stack's
 * egress queue. Each frame moves into an InputRecord whose custom pbuf goes to lwIP; when lwIP
 * frees that pbuf, the buffer is released and the record returns to the shard's free list or is
 * deleted. The free list, the lent counters and the copy pool rely on the shard lock. The timer
 * task shares its control block with the stack and may outlive the stack object.
 */
#include "lwip/binding/stack_impl.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async.h"
#include "common/log.h"
#include "lwip/binding/lwip_api.h"
#include "lwip/binding/stack.h"
#include "lwip/binding/tcp.h"
#include "lwip/binding/warn.h"

namespace quarn::lwip {

namespace {
constexpr std::string_view kTarget = "lwip::stack_impl";
// Input records kept per shard for the next frames.
constexpr std::size_t kKeptRecords = 1024;
}  // namespace

// The pbuf lwIP is given for one input frame: it points at the frame, and
// lwIP's release of it (release_owned_input_pbuf) gives the frame back.
struct InputRecord {
  // The casts between pbuf and record need this at offset 0; a field placed before it would make
  // release_owned_input_pbuf work on the wrong address.
  struct pbuf_custom custom;  // first: lwIP's pbuf is this record
  // Filled just while the buffer is counted in the shard's lent_buffers and lent_bytes.
  std::optional<netstack::PacketBuffer> frame;
  ShardState* shard = nullptr;
  InputRecord* next_free = nullptr;
};

namespace {


// Needs the shard lock. Throws std::bad_alloc when the free list is empty and memory is short;
// both callers catch it.
InputRecord* take_record(ShardState& shard) {
  InputRecord* r = shard.free_records;
  if (r != nullptr) {
    shard.free_records = r->next_free;
    --shard.free_record_count;
    r->next_free = nullptr;
    return r;
  }
  r = new InputRecord{};
  r->shard = &shard;
  return r;
}

void put_record(ShardState& shard, InputRecord* record) {
  // The capacity must be read before the reset below lets the buffer go. A record that was never
  // lent holds no frame and was not counted.
  if (record->frame) {
    --shard.lent_buffers;
    shard.lent_bytes -= record->frame->capacity();
  }
  record->frame.reset();
  if (shard.free_record_count < kKeptRecords) {
    record->next_free = shard.free_records;
    shard.free_records = record;
    ++shard.free_record_count;
  } else {
    delete record;
  }
}

// lwIP's custom free function; always called with the shard lock held.
void release_owned_input_pbuf(struct pbuf* p) {
  auto* record = reinterpret_cast<InputRecord*>(p);
  put_record(*record->shard, record);
}

// Lends `buffer` to the record (shard lock held).
void lend(ShardState& shard, InputRecord* record, netstack::PacketBuffer buffer) {
  // The whole capacity is counted, not the frame's length: a 60-byte frame in a 2048-byte buffer
  // adds 2048. put_record subtracts the same figure.
  ++shard.lent_buffers;
  shard.lent_bytes += buffer.capacity();
  record->frame.emplace(std::move(buffer));
  record->custom.custom_free_function = release_owned_input_pbuf;
}

// Copy buffers kept by the shard's copy pool, and the largest kept.
constexpr std::size_t kCopyPoolBuffers = 256;
constexpr std::size_t kCopyPoolLimit = 2048;

}  // namespace

// gather_tiny weighs payload against this sum: 100 bytes in a lent 2048-byte buffer give 400 <
// 2048, so they are copied out and the buffer is freed.
std::size_t chain_buffer_bytes(const struct pbuf* p) noexcept {
  std::size_t n = 0;
  for (const struct pbuf* q = p; q != nullptr; q = q->next) {
    // The flag alone is not enough: only a pbuf with this free function is an InputRecord, and the
    // cast below would misread any other custom pbuf.
    if ((q->flags & PBUF_FLAG_IS_CUSTOM) != 0 &&
        reinterpret_cast<const struct pbuf_custom*>(q)->custom_free_function == release_owned_input_pbuf) {
      const auto* record = reinterpret_cast<const InputRecord*>(q);
      n += record->frame ? record->frame->capacity() : q->len;
    } else if (pbuf_match_allocsrc(q, PBUF_POOL)) {
      n += PBUF_POOL_BUFSIZE;
    } else {
      n += q->len;
    }
  }
  return n;
}

struct pbuf* new_copy_pbuf(ShardState& shard, std::size_t capacity, std::size_t& room) noexcept {
  room = 0;
  if (capacity > kMaxInputFrame) return nullptr;
  InputRecord* record = nullptr;
  // The function is noexcept, so an allocation failure that left this block would end the process.
  try {
    if (!shard.copy_pool) shard.copy_pool = netstack::PacketPool::create(kCopyPoolBuffers, kCopyPoolLimit);
    netstack::PacketBuffer buffer = shard.copy_pool->acquire(capacity);
    record = take_record(shard);
    lend(shard, record, std::move(buffer));
  } catch (const std::bad_alloc&) {
    if (record != nullptr) put_record(shard, record);
    return nullptr;
  }
  // The length goes to lwIP in 16 bits: a capacity of 65536 would turn into 0 without this limit.
  const std::size_t have = std::min(record->frame->capacity(), kMaxInputFrame);
  // The pbuf starts with length 0 over `have` bytes of memory; gather_tiny appends behind its
  // payload and raises len and tot_len itself.
  struct pbuf* p = shard.vt->pbuf_alloced_custom(PBUF_RAW, 0, PBUF_REF, &record->custom, record->frame->data(),
                                                 static_cast<u16_t>(have));
  if (p == nullptr) {
    put_record(shard, record);
    return nullptr;
  }
  room = have;
  return p;
}

// ---- timer -------------------------------------------------------------------

struct TimerControl {
  explicit TimerControl(const boost::asio::any_io_executor& executor) : timer(executor) {}
  boost::asio::steady_timer timer;
  // Cancelling the timer would not end the task by itself: timer_task ignores the wait's error and
  // would tick again.
  std::atomic<bool> stopped{false};
};

namespace {

// Every 5 s, on shard 0 only, one line of the process-wide lock statistics.
void report_lock_stats(std::uint64_t& window_start) {
  const std::uint64_t now = raw_clock_ns();
  // The first test keeps the unsigned difference from wrapping to a huge value when the clock
  // reads earlier than the window's start.
  if (now < window_start || now - window_start < 5'000'000'000ull) return;
  const double dt = static_cast<double>(now - window_start) / 1e9;
  window_start = now;
  const auto sites = lock_stats::take();
  std::string parts;
  std::uint64_t held = 0;
  std::uint64_t waited = 0;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const auto& s = sites[i];
    held += s.hold_ns;
    waited += s.wait_ns;
    // Skipping idle sites also keeps the average below from dividing by zero.
    if (s.acquisitions == 0) continue;
    parts += fmt::format(" {}: n={} held={:.1f}ms avg={}ns wait={:.1f}ms;", lock_stats::label(i), s.acquisitions,
                         static_cast<double>(s.hold_ns) / 1e6, s.hold_ns / s.acquisitions,
                         static_cast<double>(s.wait_ns) / 1e6);
  }
  // Hold times of several shards add up, so util can pass 1: 6 s held in a 5 s window prints
  // 1.200.
  const std::string line =
      fmt::format("lwip-lock-stats dt={:.1f}s util={:.3f} wait_total={:.1f}ms{}\n", dt,
                  static_cast<double>(held) / 1e9 / dt, static_cast<double>(waited) / 1e6, parts);
  std::fputs(line.c_str(), stderr);
}

// The task's own shared_ptr keeps the timer alive once the stack is gone; the shard is a plain
// pointer and has to outlive the task.
Task<void> timer_task(std::shared_ptr<TimerControl> control, ShardState* shard, std::uint32_t period_ms) {
  const bool stats = lock_stats::ENABLED.load(std::memory_order_relaxed) != 0;
  std::uint64_t window_start = raw_clock_ns();
  for (;;) {
    if (control->stopped.load(std::memory_order_acquire)) co_return;
    tick(*shard);
    if (stats && shard->index == 0) report_lock_stats(window_start);
    // Armed after the tick, so the period is the gap between ticks: 10 ms of work at 250 ms starts
    // a tick about every 260 ms.
    control->timer.expires_after(std::chrono::milliseconds(period_ms));
    boost::system::error_code ec;
    co_await control->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

}  // namespace

void tick(ShardState& shard) {
  auto guard = shard.lock(LockSite::Timer);
  shard.drain_pbuf_leases();
  shard.vt->sys_check_timeouts();
  // poll_write parks a writer on this list when lwIP is out of memory; the tick lets it try again
  // even if no sent callback comes.
  wake_pressure_list_locked(shard);
}

// ---- the stack -------------------------------------------------------------------

NetStackImpl::NetStackImpl(ShardState& shard, std::uint32_t tick_ms)
    : shard_(&shard),
      output_pool_(netstack::PacketPool::create(kOutputPoolBuffers, kOutputBufferLimit)),
      tick_ms_(tick_ms) {
  auto [tx, rx] = make_channel<IpPacket>(kEgressCapacity);
  egress_tx_ = std::move(tx);
  egress_rx_.emplace(std::move(rx));
}

void NetStackImpl::start_timer(const boost::asio::any_io_executor& executor) {
  timer_ = std::make_shared<TimerControl>(executor);
  boost::asio::co_spawn(executor, timer_task(timer_, shard_, tick_ms_), boost::asio::detached);
}

NetStackImpl::~NetStackImpl() {
  log::trace(kTarget, "drop netstack");
  const auto s = output_pool_->stats();
  log::debug(kTarget, "lwip output pool: allocations={}, reuses={}, returned={}, discarded={}, cached={}",
             s.allocated, s.reused, s.returned, s.discarded, s.cached);
  if (timer_) {
    // The flag is set before the cancel, so the woken task finds it and returns. A tick already
    // under way may still finish; it uses the shard, not this object.
    timer_->stopped.store(true, std::memory_order_release);
    auto control = timer_;
    // A steady_timer must not be used from two threads at once, so the cancel runs on the timer's
    // own executor, with the captured pointer keeping it alive.
    boost::asio::post(control->timer.get_executor(), [control] { control->timer.cancel(); });
  }
  // Packets nobody took go first, so that their pbufs are drained below.
  {
    std::lock_guard g(receiver_mutex_);
    egress_rx_.reset();
  }
  auto guard = shard_->lock(LockSite::Other);
  shard_->drain_pbuf_leases();
  NetStackImpl* self = this;
  // Clears the pointer only while it still names this stack; a newer stack stored on the same
  // shard stays in place.
  shard_->stack.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

Result<Receiver<IpPacket>, LwipError> NetStackImpl::take_egress_receiver() {
  std::lock_guard g(receiver_mutex_);
  if (!egress_rx_) return unexpected(LwipError::message("netstack egress receiver already taken"));
  Receiver<IpPacket> rx = std::move(*egress_rx_);
  // A moved-from optional still holds a value, so this reset is what makes a second take fail.
  egress_rx_.reset();
  return rx;
}

// ---- input and the output retry ------------------------------------------------------

void input_frames(ShardState& shard, std::span<OwnedFrame> frames) {
  auto guard = shard.lock(LockSite::Input);
  shard.drain_pbuf_leases();
  for (OwnedFrame& f : frames) {
    // Buffer and length leave the span before any check, so a skipped frame is released at the end
    // of its round.
    netstack::PacketBuffer buffer(std::move(f.buffer));
    const std::size_t len = std::exchange(f.length, 0);
    if (len == 0 || buffer.data() == nullptr) continue;
    if (len > kMaxInputFrame || len > buffer.capacity()) {
      if (const std::uint64_t n = PACKET_WARNINGS.frame_too_large.note()) {
        log::emit(log::Level::Warn, kTarget,
                  fmt::format("input frame exceeds the lwIP pbuf length limit: {} bytes", len),
                  {log::field("count", n)});
      }
      continue;
    }
    InputRecord* record;
    try {
      record = take_record(shard);
    } catch (const std::bad_alloc&) {
      continue;
    }
    lend(shard, record, std::move(buffer));
    const auto n = static_cast<u16_t>(len);
    struct pbuf* p =
        shard.vt->pbuf_alloced_custom(PBUF_RAW, n, PBUF_REF, &record->custom, record->frame->data(), n);
    // lwIP has no pbuf that it could free later, so the record and its frame are given back by
    // hand.
    if (p == nullptr) {
      if (const std::uint64_t n = PACKET_WARNINGS.frame_not_wrapped.note()) {
        log::emit(log::Level::Error, kTarget, "pbuf_alloced_custom rejected a correctly sized PBUF_RAW frame",
                  {log::field("count", n)});
      }
      put_record(shard, record);
      continue;
    }
    const int rc = shard.vt->lwip_rs_netif_input(p);
    if (rc != ERR_OK) {
      // A refused pbuf still belongs to this function, and freeing it returns record and frame
      // through release_owned_input_pbuf. After ERR_OK it is lwIP's and must not be touched.
      shard.vt->pbuf_free(p);
      if (const std::uint64_t n = PACKET_WARNINGS.frame_rejected.note()) {
        log::emit(log::Level::Warn, kTarget, fmt::format("netif input rejected frame: {}", rc), {log::field("count", n)});
      }
    }
  }
}

void retry_deferred_output(ShardState& shard) {
  // Cleared before the retry, so that a queue filling up during it can set the flag anew; clearing
  // afterwards would lose that request. With nothing deferred the lock is not taken.
  if (shard.output_deferred.exchange(0, std::memory_order_acq_rel) == 0) return;
  auto guard = shard.lock(LockSite::Retry);
  const int rc = shard.vt->lwip_rs_retry_tcp_output();
  // An error with the flag set again means output was deferred once more and another retry is due,
  // so it is not reported.
  if (rc != ERR_OK && shard.output_deferred.load(std::memory_order_acquire) == 0) {
    if (const std::uint64_t n = PACKET_WARNINGS.output_retry_failed.note()) {
      log::emit(log::Level::Warn, kTarget, fmt::format("lwIP deferred TCP output retry failed: {}", rc),
                {log::field("count", n)});
    }
  }
}

}  // namespace quarn::lwip
