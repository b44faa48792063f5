#pragma once
// UDP from the TUN device: every datagram the primary stack received joins
// the queue of its flow (an ordered source and destination pair); one task
// per flow hands the datagrams to the dispatcher's NAT sessions (after the
// sniffer had a look at QUIC Initial packets), and every NAT session that
// carries TUN datagrams gets exactly one reply reader, within the live-
// session limit, which sends the answers to the runner to be written into
// the stack.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/cancel_token.h"
#include "common/channel.h"
#include "common/idlest.h"
#include "common/metadata.h"
#include "common/net.h"
#include "common/task_tracker.h"
#include "netstack/packet.h"
#include "tun/engine_access.h"
#include "tun/flow_queues.h"
#include "tun/netstack.h"
#include "tunnel/udp_nat.h"

namespace quarn::tun {

// One answer for the runner to write into the stack: the payload, its
// source (the remote end the application sent to) and its destination (the
// application).
struct UdpReply {
  IpPacket payload;
  SocketAddr source;
  SocketAddr destination;
};

struct UdpFlowKey {
  SocketAddr source;
  SocketAddr destination;
  friend bool operator==(const UdpFlowKey&, const UdpFlowKey&) = default;
};
struct UdpFlowKeyHash {
  std::size_t operator()(const UdpFlowKey& k) const noexcept;
};

// The NAT sessions that currently have a reply reader, each with its
// session (to find the idlest without a look into the dispatcher's table).
struct UdpFlowPairs {
  std::mutex lock;
  std::unordered_map<tunnel::NatKey, std::weak_ptr<tunnel::UdpSession>, tunnel::NatKeyHash> keys;
  IdlestCandidates<tunnel::NatKey, const tunnel::UdpSession*> candidates;

  bool insert(const tunnel::NatKey& key, const tunnel::UdpSessionPtr& session);
  void erase(const tunnel::NatKey& key);
  bool contains(const tunnel::NatKey& key);
  std::vector<tunnel::NatKey> snapshot();
  // The live session idle longest, other than `self`'s.
  std::optional<std::pair<tunnel::NatKey, tunnel::UdpSessionPtr>> idlest_except(const tunnel::NatKey& self);
};

// What every UDP flow task and reply reader of a run shares.
struct UdpFlowContext {
  std::chrono::milliseconds udp_idle{std::chrono::seconds(180)};
  std::shared_ptr<EngineAccess> engine;
  Sender<UdpReply> reply_tx;
  std::shared_ptr<netstack::PacketPool> reply_pool;
  std::shared_ptr<UdpFlowPairs> flow_pairs;
  std::shared_ptr<AsyncSemaphore> flow_permits;
  // The descriptor budget's bound when it sized flow_permits (no connlimit.udp,
  // or a larger one): an eviction at the cap is then the budget's to report.
  std::uint64_t budget_bound = 0;
  TaskTracker tracker;
  CancelToken token;
};

// The flow table: one bounded queue per live flow, flow ids from 1.
class UdpFlowQueues {
 public:
  // Live flows at most (unless given); a datagram of a new flow beyond
  // it is dropped.
  static constexpr std::size_t kMaxFlows = 65'536;

  explicit UdpFlowQueues(std::size_t max_flows = kMaxFlows) : table_(max_flows, 1) {}
  static std::shared_ptr<UdpFlowQueues> create(std::size_t max_flows = kMaxFlows) {
    return std::make_shared<UdpFlowQueues>(max_flows);
  }

  enum class Outcome { Queued, Full, NewFlow, TableFull };
  struct Enqueued {
    Outcome outcome = Outcome::Queued;
    std::uint64_t id = 0;                       // NewFlow
    std::optional<Receiver<IpPacket>> queue;    // NewFlow
  };
  // Puts the payload into its flow's queue, or makes the flow (its queue
  // holding the payload) when there is none or its task has ended.
  Enqueued enqueue(const UdpFlowKey& key, IpPacket& payload);
  // Removes the key's entry while it still belongs to flow `id`.
  void remove(const UdpFlowKey& key, std::uint64_t id) { table_.remove(key, id); }
  std::size_t size() const { return table_.size(); }

 private:
  FlowQueues<UdpFlowKey, UdpFlowKeyHash, IpPacket> table_;
};

// One datagram the stack received: into its flow's queue, starting the
// flow's task on `executor` when the flow is new. Never waits.
void enqueue_lwip_udp_ingress(UdpDatagram datagram, const std::shared_ptr<UdpFlowQueues>& queues,
                              const UdpFlowContext& ctx, const boost::asio::any_io_executor& executor);

// The metadata of a TUN UDP flow's datagram.
Metadata udp_flow_metadata(const UdpFlowKey& key, const EngineAccess& engine);

enum class UdpStep { GoOn, Stop };

// Makes sure the NAT session has a reply reader (evicting the longest idle
// TUN session at the live-session cap); Stop when it cannot get one.
Task<UdpStep> claim_reply_reader(const UdpFlowContext& ctx, const UdpFlowKey& key, tunnel::NatKey nat_key,
                                 tunnel::UdpSessionPtr session);

// The spare receive buffers of the reply readers of every run.
std::vector<std::uint8_t> take_reply_buffer();
void give_back_reply_buffer(std::vector<std::uint8_t> buffer);
std::size_t spare_reply_buffers();

// Answers the reply readers dropped: cut short by a too small buffer, and
// from another address than the session's resolved target.
std::uint64_t truncated_replies() noexcept;
std::uint64_t foreign_replies() noexcept;

}  // namespace quarn::tun
