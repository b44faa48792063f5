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
};

Task<void> run_icmp_session(IcmpSessionArgs args);

}  // namespace quarn::tun
