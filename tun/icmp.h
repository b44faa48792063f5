#pragma once
// ICMP Echo for TUN clients: the runner takes Echo requests to outside
// hosts out of the device traffic and groups them into sessions, one per
// source and destination address pair; each session forwards its requests
// through kernel ping sockets (raw ICMP sockets when ping sockets are
// refused and the process may open raw ones), matches the replies to the
// pending requests and writes each reply back to the device as a whole IP
// packet from the pinged address. Without any socket a session answers
// the requests itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/cancel_token.h"
#include "common/channel.h"
#include "common/io_error.h"
#include "common/net.h"
#include "netstack/packet.h"
#include "tun/flow.h"
#include "tun/flow_queues.h"
#include "tun/netstack.h"

namespace quarn::tun {

struct EchoRequest {
  std::vector<std::uint8_t> message;  // the ICMP message from its type byte on
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  bool icmpv6 = false;
  IpAddr source;
  IpAddr destination;
  std::uint8_t tos = 0;  // TOS (IPv4) or traffic class (IPv6)
};

// What the runner does with one device frame while Echo forwarding is on.
enum class EchoVerdict { PassOn, Drop, Intercept };
// Classifies a frame: ICMP and ICMPv6 that are not well-formed,
// unfragmented Echo requests are dropped; Echo requests are intercepted
// (`out` filled); everything else passes on.
EchoVerdict classify_echo(ConstByteSpan frame, EchoRequest& out);

// Requests to these stay with the stack: the TUN's own networks.
bool echo_stays_local(const IpAddr& destination) noexcept;

struct SessionKey {
  IpAddr source;
  IpAddr destination;
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};
struct SessionKeyHash {
  std::size_t operator()(const SessionKey& k) const noexcept;
};

// A session's last activity in milliseconds of the monotonic clock.
using EchoActivity = std::shared_ptr<std::atomic<std::uint64_t>>;

class IcmpSessionQueues {
 public:
  static constexpr std::size_t kQueueCapacity = 64;

  struct NewSession {
    SessionKey key;
    std::uint64_t generation = 0;
    Receiver<EchoRequest> queue;
    EchoActivity activity;
    CancelToken token;
  };
  enum class Kind { Queued, QueueFull, NewSession };
  struct Enqueued {
    Kind kind = Kind::Queued;
    std::optional<NewSession> session;
  };

  Enqueued enqueue(EchoRequest request);
  void remove_if(const SessionKey& key, std::uint64_t generation) { table_.remove(key, generation); }
  std::size_t size() const { return table_.size(); }

  // The entry idle longest other than (key, generation): closed, cancelled
  // and removed; its destination.
  std::optional<IpAddr> evict_idlest_except(const SessionKey& key, std::uint64_t generation);

 private:
  struct Tracking {
    EchoActivity activity;
    CancelToken token;
  };
  FlowQueues<SessionKey, SessionKeyHash, EchoRequest, Tracking> table_;
};

struct IcmpSlotClaim {
  enum class Kind { Claimed, Evicting, Full };
  Kind kind = Kind::Full;
  AsyncSemaphore::Permit slot;      // Claimed
  AsyncSemaphore::Permit eviction;  // Evicting
  std::shared_ptr<AsyncSemaphore> slots;
  std::optional<IpAddr> evicted_destination;
};

IcmpSlotClaim claim_icmp_slot_without_waiting(const std::shared_ptr<AsyncSemaphore>& slots,
                                              const std::shared_ptr<AsyncSemaphore>& eviction,
                                              IcmpSessionQueues& queues, const SessionKey& key,
                                              std::uint64_t generation);

// ---- replies ---------------------------------------------------------------------------

struct ReplyMeta {
  std::optional<std::uint8_t> hops;  // TTL or hop limit
  std::optional<std::uint8_t> tos;   // TOS or traffic class
};

struct PendingEcho {
  std::uint16_t identifier = 0;  // the application's
  std::uint16_t sequence = 0;
  bool icmpv6 = false;
  IpAddr source;       // the application
  IpAddr destination;  // the pinged address
  std::chrono::steady_clock::time_point sent;
};

// The Echo reply inside a received datagram (with or without its IP
// header) with its metadata; nothing when it is no Echo reply.
Result<std::optional<std::pair<std::vector<std::uint8_t>, ReplyMeta>>, IoError> extract_echo_reply(
    ConstByteSpan datagram, bool icmpv6, const ReplyMeta& ancillary);

// The IP packet carrying the reply to the application.
Result<netstack::Packet, IoError> build_reply(const PendingEcho& pending, ConstByteSpan message, const ReplyMeta& meta);

// ---- fairness and bounds ------------------------------------------------------------------

// Echo requests taken from one source address: a bucket of `burst`
// requests refilled at `per_second` (kBurst and kPerSecond unless given), so
// that one application's flood costs the runner no more than that whatever
// its rate, and leaves TCP and UDP their time.
// What the bucket refuses is dropped (counted) before anything is queued,
// copied or logged for it. The sources kept are bounded; beyond kSources
// the one heard from least recently goes. Used by the runner's loop only.
class EchoRateGate {
 public:
  static constexpr std::uint64_t kPerSecond = 1000;
  static constexpr std::uint64_t kBurst = 256;
  static constexpr std::size_t kSources = 256;

  explicit EchoRateGate(std::uint64_t per_second = kPerSecond, std::uint64_t burst = kBurst) noexcept
      : per_second_(per_second), burst_(burst) {}

  // Whether a request from `source` at `now_ms` (a monotonic millisecond
  // clock) may go on.
  bool admit(const IpAddr& source, std::uint64_t now_ms);
  std::uint64_t dropped() const noexcept { return dropped_; }
  std::size_t sources() const noexcept { return buckets_.size(); }

 private:
  struct Bucket {
    std::uint64_t millitokens = 0;  // tokens in thousandths
    std::uint64_t last_ms = 0;
  };
  std::uint64_t per_second_;
  std::uint64_t burst_;
  std::unordered_map<IpAddr, Bucket> buckets_;
  std::uint64_t dropped_ = 0;
};

// The Echo sockets of one runner within the descriptor budget's share for
// them (FlowTable::EchoSockets): every session may open its first socket
// (the runner's session slots are at most half the share), further ones
// (one per application identifier, kPerSession at most) only while the
// rest of the share lasts. A session that may open no further socket
// closes its own socket idle longest for the new identifier.
class EchoSocketAllowance {
 public:
  static constexpr std::size_t kPerSession = 8;

  // `share` sockets in all for at most `sessions` sessions.
  EchoSocketAllowance(std::uint64_t share, std::uint64_t sessions) noexcept
      : share_(share), extra_bound_(share > sessions ? share - sessions : 0) {}
  // The session slots a runner may give for a share and its configured
  // session capacity.
  static std::uint64_t session_slots(std::uint64_t share, std::uint64_t capacity) noexcept;

  bool try_take_extra() noexcept;
  void give_back_extra() noexcept;
  std::uint64_t share() const noexcept { return share_; }
  std::uint64_t extra_in_use() const noexcept { return extra_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t share_;
  const std::uint64_t extra_bound_;
  std::atomic<std::uint64_t> extra_{0};
};

// ---- the session task ----------------------------------------------------------------------

// How sessions reach their destinations: ping sockets, raw sockets, or
// nothing (every session answers locally). Decided once per TUN start.
enum class EchoSockets { Ping, Raw, None };
// Probes what this process may open, and logs what it found: a remedy when
// ping sockets are refused for the process's group.
EchoSockets probe_echo_sockets();

struct IcmpSessionArgs {
  std::chrono::milliseconds echo_time{std::chrono::seconds(5)};
  EchoSockets sockets = EchoSockets::Ping;
  IcmpSlotClaim claim;
  IcmpSessionQueues::NewSession session;
  Sender<IpPacket> egress;
  std::shared_ptr<IcmpSessionQueues> queues;
  // The runner's; without one, a session keeps to kPerSession sockets.
  std::shared_ptr<EchoSocketAllowance> allowance;
};

// Echo sockets open now, over all sessions (for tests and reports).
std::size_t open_echo_sockets() noexcept;

Task<void> run_icmp_session(IcmpSessionArgs args);

}  // namespace quarn::tun
