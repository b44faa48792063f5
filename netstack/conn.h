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
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/net.h"
#include "common/waker.h"
#include "netstack/wire.h"

namespace quarn::netstack {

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

struct Conn {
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
  std::uint64_t rcv_adv = 0;
  std::uint64_t last_ack_sent = 1;
  std::int64_t last_activity = 0;
  std::uint64_t snd_wnd = 0;
  std::uint16_t last_raw_window = 0;
  std::uint8_t snd_wscale = 0;
  std::uint16_t peer_mss = 536;
  std::uint64_t fin_seq = 0;
  std::uint32_t cwnd = 0;
  std::uint32_t ssthresh = 4'194'304;
  std::uint32_t rto_us = 1'000'000;
  bool in_table = false;
  bool fin_sent = false;
  bool fin_wanted = false;
  bool ack_pending = false;
  bool ack_queued = false;
  bool dying_queued = false;
  bool accepted = false;
  std::uint8_t tcp_state = kSynReceived;
  std::uint8_t linger_mode = 0;
  std::int64_t dying_since = 0;

  // The send offset a reset or a bare ACK of this flow carries.
  std::uint64_t current_send_offset() const noexcept {
    return fin_sent ? fin_seq + 1 : transmitted_tail.load(std::memory_order_relaxed);
  }
  std::uint8_t reason() {
    std::lock_guard g(close_reason_mutex);
    return close_reason;
  }
};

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
