#pragma once
// The connection record of the engine's TCP flows (its setup half: identity,
// negotiated values, handshake, timers and the offsets the later paths
// share), the flow key's hash, the reasons a flow ends, and the accept
// queue that hands established flows to their consumer.
//
// Sequence positions are unsigned 64-bit offsets from the initial sequence
// numbers: the SYN takes offset 0, the first data byte offset 1, so wrap
// never needs handling inside the engine.

#include <atomic>
#include <cstdint>
#include <array>
#include <deque>
#include <optional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fd.h"
#include "common/net.h"
#include "common/wake_signal.h"
#include "common/waker.h"
#include "netstack/packet.h"
#include "netstack/recovery.h"
#include "netstack/ring.h"
#include "netstack/wire.h"

namespace quarn::netstack {

class EngineShared;

using wire::FlowKey;

// The flow table's hash: a multiply-rotate over the protocol, then the
// source, then the destination.
struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept;
};

enum class ConnError : std::uint8_t {
  Reset = 0,
  Closed = 1,
  Timeout = 2,
  HandshakeTimeout = 3,
  HandshakeAckOutOfRange = 4,
  Replaced = 5,
  WriteTun = 6,
  StackClosed = 7,
  SpliceSocket = 8,
};
inline constexpr std::uint8_t kNoCloseReason = 255;

// The I/O error a stream reports for a close reason; any other code
// (255 included) gives broken pipe "connection closed".
std::error_code conn_error_code(std::uint8_t code) noexcept;
std::string_view conn_error_text(std::uint8_t code) noexcept;

enum class ControlKind : std::uint8_t {
  CloseRequest = 3,
  ReadClosed = 4,
  ArmRetransmit = 5,
  WindowUpdate = 6,
  TransmitBlocked = 7,
  SpliceRequest = 9,
};

enum TcpState : std::uint8_t {
  kSynReceived = 0,
  kEstablished = 1,
  kFinWait1 = 2,
  kFinWait2 = 3,
  kClosing = 4,
  kCloseWait = 5,
  kLastAck = 6,
  kTimeWait = 7,
};

enum Phase : std::uint32_t {
  kPhaseCreated = 0,
  kPhaseHandshake = 1,
  kPhaseAccepted = 2,
  kPhaseReleased = 3,
  kPhaseDying = 4,
};

enum class CloseMode : std::uint32_t { None = 0, Graceful = 1, Abort = 2 };

// What to put into one TCP frame.
struct SegmentPlan {
  std::array<std::pair<std::uint64_t, std::uint64_t>, 4> sack{};  // receive offsets
  std::uint64_t offset = 0;                                       // first payload byte, send offset
  std::uint64_t length = 0;
  std::uint64_t sack_count = 0;
  std::uint8_t flags = 0;
  // Non-zero: the frame leaves as a TCP super-segment the device cuts at
  // this payload size, its transport checksum left partial.
  std::uint16_t gso_size = 0;
};

// Descriptor flags of the send scoreboard (the shared scoreboard's, and one
// of the descriptor ring's own).
inline constexpr std::uint8_t kDescRetransmitted = recovery::kRetransmitted;
inline constexpr std::uint8_t kDescIdleSent = recovery::kUntimed;
inline constexpr std::uint8_t kDescSacked = recovery::kSacked;
inline constexpr std::uint8_t kDescRecord = 16;
static_assert((kDescRecord & (recovery::kRetransmitted | recovery::kUntimed | recovery::kSacked | recovery::kLost)) == 0);

// Out-of-order receive ranges: at most 32, sorted, never touching, with the
// starts of the three most recently created or extended ones, newest first.
struct RangeSet {
  struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool fin = false;
  };
  static constexpr std::size_t kMax = 32;
  std::array<Range, kMax> ranges{};
  std::size_t count = 0;
  std::array<std::optional<std::uint64_t>, 3> recent{};

  std::uint64_t held_bytes() const noexcept;
  // Inserts [start, end); false when 32 ranges exist and none could merge.
  bool insert(std::uint64_t start, std::uint64_t end, bool fin);
  bool covers(std::uint64_t start, std::uint64_t end) const noexcept;
  // Up to three blocks into out[first..]; returns the new count.
  std::size_t blocks(std::array<std::pair<std::uint64_t, std::uint64_t>, 4>& out, std::size_t first) const;
};

// ---- splicing to a kernel socket ---------------------------------------------------

class SplicePoller;

// Receives the byte counts of a splice as the engine moves them, with the
// engine's time in nanoseconds; called on the engine's thread.
class SpliceCounter {
 public:
  virtual ~SpliceCounter() = default;
  virtual void add_upload(std::uint64_t bytes, std::int64_t now) = 0;
  virtual void add_download(std::uint64_t bytes, std::int64_t now) = 0;
  // One direction has ended (its FIN passed on), the other still runs.
  virtual void half_closed() {}
};

inline constexpr std::uint8_t kSpliceRunning = 254;
inline constexpr std::uint8_t kSpliceFinished = 255;

// How a splice ended, shared by the engine and the requester's handle:
// kSpliceRunning, kSpliceFinished, or a ConnError code.
class SpliceEnd {
 public:
  // Records the end once (later ends are ignored) and wakes the waiter.
  void finish(std::uint8_t reason);
  std::uint8_t reason() const;
  // Stores the waiter; a finish racing with it is never missed.
  void register_waker(const Waker& waker) { waker_.register_waker(waker); }

 private:
  mutable std::mutex lock_;
  std::uint8_t reason_ = kSpliceRunning;
  AtomicWaker waker_;
};

// A splice requested by the stream side, waiting for the engine.
struct SplicePending {
  std::shared_ptr<SpliceCounter> counter;
  std::shared_ptr<SpliceEnd> end;
  UniqueFd socket;
};

// A running splice: engine thread only (under the connection's splice
// lock).
struct SpliceState {
  // Received payload still lying in the device's frame buffers.
  std::vector<std::pair<std::uint64_t, std::span<const std::uint8_t>>> borrowed;
  std::uint64_t borrowed_total = 0;
  std::shared_ptr<SplicePoller> poller;
  std::shared_ptr<SpliceCounter> counter;
  std::shared_ptr<SpliceEnd> end;
  UniqueFd socket;
  std::uint32_t token = 0;
  bool upload_flush_pending = false;
  bool write_blocked = false;
  bool read_paused = false;
  bool queued_paused = false;
  bool upload_closed = false;
  bool download_closed = false;
  std::uint8_t interest = 0;
};

struct Conn : std::enable_shared_from_this<Conn> {
  // ---- identity, written once at creation ----
  SocketAddr source;       // the device-side peer
  SocketAddr destination;  // what the peer connected to
  FlowKey key;
  std::uint32_t irs = 0;
  std::uint32_t iss = 0;
  std::uint16_t mss = 536;
  bool sack_permitted = false;
  bool timestamps = false;
  std::uint8_t ip_version = 4;
  std::uint8_t rcv_wscale = 0;
  std::atomic<std::uint32_t> ts_recent{0};
  std::atomic<std::uint32_t> ip_id{0};

  // ---- lifecycle, shared with the stream side ----
  std::atomic<std::uint32_t> phase{kPhaseCreated};
  std::mutex close_reason_mutex;
  std::uint8_t close_reason = kNoCloseReason;
  std::atomic<bool> established{false};
  std::atomic<bool> handed{false};
  std::atomic<bool> stream_dropped{false};
  std::atomic<std::int64_t> opened_at{0};
  std::atomic<std::uint32_t> pending{0};  // bit k: a message of kind k is queued
  std::atomic<std::uint32_t> close_mode{0};
  std::atomic<bool> fin_received{false};
  std::atomic<bool> unread_at_close{false};
  std::atomic<bool> reaping{false};
  std::atomic<bool> writer_parked{false};
  std::atomic<bool> reader_parked{false};
  std::atomic<bool> retransmit_armed{false};
  std::atomic<bool> stall_reported{false};
  std::atomic<bool> write_shut{false};
  std::atomic<bool> read_closed{false};
  std::atomic<bool> fin_wanted{false};  // send a FIN once everything buffered has gone
  std::atomic<std::uint64_t> stall_consumed{0};
  std::atomic<std::uint32_t> writes_in_flight{0};
  std::atomic<std::uint32_t> reads_in_flight{0};
  std::atomic<bool> spliced{false};  // the engine moves this flow's bytes itself
  std::mutex splice_request_lock;
  std::optional<SplicePending> splice_request;
  std::mutex splice_lock;
  std::unique_ptr<SpliceState> splice;

  // ---- stream offsets ----
  std::atomic<std::uint64_t> send_permit{1};
  std::atomic<std::uint64_t> send_unacked{1};
  std::atomic<std::uint64_t> received{1};
  std::atomic<std::uint64_t> window_edge{1};
  std::atomic<std::uint64_t> advertised_edge{1};
  std::atomic<std::uint64_t> available{1};
  std::atomic<std::uint64_t> receive_capacity{0};
  std::atomic<std::uint64_t> window_update_threshold{0};
  std::atomic<std::uint64_t> sent_tail{1};
  std::atomic<std::uint64_t> transmitted_tail{1};
  std::atomic<std::uint64_t> buffered_tail{1};
  std::atomic<std::uint64_t> consumed{1};
  std::atomic<std::uint64_t> released{1};  // the transmit store holds nothing below this
  std::atomic<std::uint32_t> rto_us_shared{1'000'000};
  std::atomic<std::uint32_t> cwnd_shared{0};

  // ---- buffers and the transmit path ----
  std::shared_ptr<EngineShared> shared;
  std::shared_ptr<TransmitStore> tx_store;
  std::unique_ptr<SlabChain> rx_chain;
  std::unique_ptr<DescriptorRing> ring;
  std::uint32_t segment_size = 536;
  std::uint64_t transmit_capacity = 2'097'152;
  std::mutex transmit_mutex;      // the held frame; hand-over of new data
  std::optional<Packet> held_frame;
  SegmentPlan held_plan;
  std::atomic<bool> frame_held{false};
  std::atomic<std::uint32_t> transmitting{0};
  std::atomic<std::uint32_t> transmitter_spawned{0};
  WakeSignal transmitter_notify;
  AtomicWaker writer_waker;
  AtomicWaker reader_waker;
  std::atomic<std::uint32_t> writer_wake_threshold{1};
  struct Staging {
    std::uint64_t end = 0;
    std::uint32_t word = 0;
    std::uint8_t flags = 0;
    bool staged = false;
  };
  std::mutex scoreboard_mutex;  // descriptor staging
  Staging staging;

  // ---- control block: under `lock`, engine thread ----
  std::mutex lock;
  bool has_node = false;
  std::uint32_t node = 0;
  std::int64_t retransmit_deadline = 0;
  std::int64_t probe_deadline = 0;
  std::int64_t persist_deadline = 0;
  std::int64_t linger_deadline = 0;
  std::int64_t handshake_deadline = 0;
  std::vector<std::uint8_t> syn_ack;  // kept for retransmission
  std::uint8_t syn_ack_retransmits = 0;
  std::int64_t created_at = 0;
  std::uint64_t rcv_nxt = 1;
  std::uint64_t rcv_wnd = 0;
  std::uint64_t rcv_wnd_max = 0;
  // The engine's receiver period in which this flow last took data (its
  // count of receiving flows, which splits the receive budget).
  std::uint32_t rx_period = 0;
  std::uint64_t rcv_adv = 0;
  std::uint64_t last_ack_sent = 1;
  std::int64_t last_activity = 0;
  std::uint64_t snd_wnd = 0;
  std::uint16_t last_raw_window = 0;
  std::uint8_t snd_wscale = 0;
  std::uint16_t peer_mss = 536;
  std::uint64_t fin_seq = 0;
  std::uint64_t snd_wl1 = 0;
  std::uint64_t snd_wl2 = 0;
  // receive side
  std::uint64_t mod_edge = 0;  // receive-rate sampling edge (0: none)
  std::int64_t mod_edge_start = 0;
  std::uint32_t receiver_rtt_us = 0;
  std::uint64_t mod_consumed = 0;
  std::uint64_t mod_copied_prev = 0;
  std::int64_t mod_last = 0;
  std::unique_ptr<RangeSet> ooo;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> dsack;
  std::uint64_t unacked_bytes = 0;
  std::uint64_t total_received = 0;
  std::uint64_t keepalive_sent_tail = 0;
  bool reader_closed = false;
  bool reader_wake_queued = false;
  bool fin_received_cb = false;
  // congestion, timing and recovery
  // Sent pieces (send times in engine microseconds), RACK's state and the
  // congestion controller, whose window `cwnd` and `ssthresh` mirror.
  recovery::Scoreboard scoreboard;
  recovery::Rack rack;
  std::optional<recovery::Cubic> cubic;
  std::int64_t reorder_deadline = 0;  // RACK's reorder timer
  std::uint32_t cwnd = 0;
  std::uint32_t ssthresh = 4'194'304;
  std::uint32_t ca_counter = 0;
  std::uint8_t dupacks = 0;
  std::int32_t srtt_us = 0;
  std::int32_t rttvar_us = 0;
  std::uint32_t rto_us = 1'000'000;
  bool in_recovery = false;
  std::uint64_t recovery_point = 0;
  std::uint64_t high_sacked = 0;
  std::uint64_t high_rxt = 0;
  std::uint64_t pipe = 0;
  std::optional<std::uint64_t> undo_marker;  // start of the open loss episode
  std::uint64_t episode_end = 0;
  std::uint32_t prior_cwnd = 0;
  std::uint32_t prior_ssthresh = 0;
  std::uint32_t undo_retrans = 0;
  std::uint64_t gbn_recover = 0;  // 0: none
  std::uint64_t gbn_next = 0;
  std::uint8_t frto = 0;
  std::uint64_t frto_mark = 0;
  std::uint64_t frto_limit = 0;
  std::uint8_t rto_attempts = 0;
  std::uint8_t tlp_count = 0;
  std::uint8_t persist_count = 0;
  std::uint8_t keepalive_count = 0;
  std::int64_t fin_wait2_since = 0;
  bool fin_acked = false;
  bool blocked_listed = false;
  bool in_table = false;
  bool fin_sent = false;
  bool ack_pending = false;
  bool ack_queued = false;
  bool dying_queued = false;
  bool accepted = false;
  std::uint8_t tcp_state = kSynReceived;
  std::uint8_t linger_mode = 0;
  std::int64_t dying_since = 0;
  // The engine's list of flows in their handshake (HalfOpenList).
  Conn* half_open_prev = nullptr;
  Conn* half_open_next = nullptr;
  bool half_open_listed = false;

  // The send offset a reset or a bare ACK of this flow carries.
  std::uint64_t current_send_offset() const noexcept {
    return fin_sent ? fin_seq + 1 : transmitted_tail.load(std::memory_order_relaxed);
  }
  std::uint8_t reason() {
    std::lock_guard g(close_reason_mutex);
    return close_reason;
  }
  // Records `code` unless a reason is recorded already.
  void set_reason(std::uint8_t code) {
    std::lock_guard g(close_reason_mutex);
    if (close_reason == kNoCloseReason) close_reason = code;
  }

  // ---- the transmit path (any thread) ----
  // Room the writer may fill now: at most the transmit capacity past the
  // released mark, and at most one permitted window (at least 64 KiB)
  // ahead of what TCP may send.
  std::uint64_t write_room() const noexcept;
  // Bytes written that TCP may send now.
  bool sendable() const noexcept;
  // The payload of a super-segment: as many whole segments as one frame of
  // kMaxSuperSegment bytes holds behind this flow's headers, at most
  // kMaxSuperSegmentParts.
  std::uint64_t super_segment_payload() const noexcept;
  // The frame for `plan`, from the frame or the large pool.
  Packet build_frame(const SegmentPlan& plan);
  // IP and TCP headers (with options) into `buf`; the partial pseudo-header
  // sum for the checksum.
  std::uint32_t encode_headers(std::uint8_t* buf, std::size_t net_len, std::size_t tcp_len, const SegmentPlan& plan);
  enum class TransmitResult { Written, Closed, Full };
  // One new-data frame (zero-copy where the egress supports it); a frame
  // the egress refuses is kept in the held slot. Transmit lock held.
  TransmitResult transmit_frame(const SegmentPlan& plan);
  struct LoopResult {
    std::uint64_t sent = 0;
    bool blocked = false;
  };
  // Cuts and hands over segments of new data (budget 0: no limit).
  LoopResult transmit_loop(std::uint64_t budget);
  void finish_transmit(bool did_work);
  // Engine side: transmit inline within the budget, else wake the task.
  void wake_transmitter(std::int64_t& budget);
  void wake_transmitter_task();
  // Stores the staged descriptor and one for the held segment.
  void stage_held_descriptors(std::uint64_t offset, std::uint64_t length);
  // Wakes a writer parked on capacity when enough room exists.
  void wake_writer();
  // The reader, the writer and the transmitter task (the flow ended).
  void wake_user();
  // Receive slabs below `consumed` and a drained transmit store go back.
  void release_drained_slabs();
  void release_rx_below_consumed();
  // The descriptor ring goes back once nothing is in flight. It holds the
  // transmit slot meanwhile, so a transmitter that found the slot taken
  // has given up: it is woken here when bytes are sendable (engine side,
  // within `budget` as wake_transmitter).
  void release_idle_descriptors(std::int64_t& budget);
  // Queues `kind` once (bit in the pending mask).
  bool post(ControlKind kind);
  // After bytes were consumed: whether the window the peer knows has become
  // small against what is open now (a window update is due).
  bool window_update_due() const noexcept;
};

// The flow's congestion controller, made on first use from its initial
// window; `cwnd` and `ssthresh` mirror it (control block, engine thread).
inline recovery::Cubic& controller(Conn& c) {
  if (!c.cubic) c.cubic.emplace(c.mss, c.cwnd, c.ssthresh, 4'194'304);
  return *c.cubic;
}
inline void mirror_window(Conn& c) {
  c.cwnd = c.cubic->cwnd();
  c.ssthresh = c.cubic->ssthresh();
}
inline void set_window(Conn& c, std::uint32_t cwnd) {
  controller(c).set_cwnd(cwnd);
  mirror_window(c);
}

// The transmitter task of `conn`: waits out egress congestion and sends
// what inline transmission left.
void spawn_transmitter(const std::shared_ptr<Conn>& conn);

// Established flows waiting for their consumer. An accept completes exactly
// once: by a flow pushed here or by the queue's closing.
class AcceptQueue {
 public:
  // Appends and wakes the stored waker.
  void push(std::shared_ptr<Conn> conn);
  // The front flow, if any; otherwise the waker is stored and the queue
  // looked at again (a push racing with the store is never missed).
  std::shared_ptr<Conn> try_pop(const Waker& waker);
  std::shared_ptr<Conn> try_pop();
  // Drops every queued flow, marks the queue closed and wakes the waiter.
  void close();
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Conn>> queue_;
  AtomicWaker waker_;
  std::atomic<bool> closed_{false};
};

}  // namespace quarn::netstack
