#pragma once
// The TUN packet-stack runner: for one TUN start it chooses the user-space
// stack, builds the primary stack and any extra shards, creates the run's
// shared resources, reports readiness, then feeds the device's frames into
// the stacks, serves the primary engine, hands accepted TCP flows to the
// flow handlers and returns the stacks' output to the device, until the
// host cancels it or its ingress closes; then it winds down (every flow
// task ended) and returns. A primary stack on an engine thread is stopped
// by the host's cancellation only: a run that ended otherwise waits for it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/cancel_token.h"
#include "common/channel.h"
#include "common/io_error.h"
#include "common/oneshot.h"
#include "common/result.h"
#include "tun/engine_access.h"
#include "tun/engine_thread.h"
#include "tun/netstack.h"

namespace quarn::tun {

// ICMP Echo forwarding: absent `echo_time` leaves all ICMP to the stacks.
struct IcmpForwarding {
  std::optional<std::chrono::milliseconds> echo_time;
  bool local_only = false;
};

// One extra shard's own channels: its frames arrive on `ingress`, its
// output leaves through `egress`, and its tasks run on `runtime`.
struct ShardLane {
  boost::asio::any_io_executor runtime;
  Receiver<FrameBatch> ingress;
  Sender<IpPacket> egress;
  std::shared_ptr<DirectEgress> direct_egress;
  // Present: the shard runs on an engine thread of its own, fed by its
  // injector (the lane's channels are then not used).
  std::optional<EngineThreadIo> engine_thread_io = std::nullopt;
};

struct PacketStackConfig {
  // Where the primary stack's flow tasks run; absent: spread over the loops
  // of the runtime the runner runs on.
  std::optional<boost::asio::any_io_executor> flow_runtime;
  // One lane per extra shard ("queue-lanes"), or none: the runner feeds
  // the extra shards itself, choosing the shard per TCP flow ("flow-hash").
  std::vector<ShardLane> lanes;
  FlowLimits flow_limits;
  IcmpForwarding icmp;
  // Stacks wanted, the primary included (0 counts as 1).
  std::size_t shards = 1;
  // The host's direct device writer for the own engine's output, installed
  // on the primary stack (an engine thread for the primary then refuses to
  // start: it writes through its own lane) and on the extra shards without
  // an engine thread of their own.
  std::shared_ptr<DirectEgress> direct_egress;
  // The DNS gate; absent: the runner makes one.
  std::shared_ptr<AsyncSemaphore> dns_gate;
  // Frames per input_batch call (1 to 256).
  std::size_t ingress_lock_chunk = 64;
  // Present: the primary stack runs on an engine thread ("quarn-engine-0")
  // that reads and writes the device itself.
  std::optional<EngineThreadIo> engine_thread_io = std::nullopt;
  std::uint16_t mtu = 1500;
  StackKind stack = StackKind::Quarn;
};

// The start-up report: success, or the start error's text.
using ReadyReport = Result<void, std::string>;

Task<IoResult<void>> run_packet_stack_with_config(std::shared_ptr<EngineAccess> engine, Receiver<FrameBatch> ingress,
                                                  Sender<IpPacket> egress, CancelToken cancel,
                                                  OneshotSender<ReadyReport> ready, PacketStackConfig config);

// The stack QUARN_TUN_STACK selects over the configured one. `raw` is the
// variable's value (absent: unset); a value that is not UTF-8 or not a
// known word fails with the start error's text. The words "gvisor",
// "system" and "mixed" select lwIP with a warning naming the substitution.
Result<StackKind, std::string> choose_stack(StackKind configured, std::optional<std::string_view> raw);

// How a drain of pending frames into a stack ended.
enum class FeedEnd { Done, Cancelled, Stopped };

// Feeds `frames` to `input` in calls of at most `chunk` frames (the frames
// are moved out). After each call `after` runs (the UDP drain; false stops
// the feed). Between calls, a fired `cancel` ends the feed, and with
// `yield_between` the task yields to the others on its loop once.
Task<FeedEnd> feed_in_chunks(std::span<Frame> frames, std::size_t chunk,
                             const std::function<void(std::span<Frame>)>& input, const std::function<bool()>& after,
                             const CancelToken& cancel, bool yield_between);

// The most shards a start runs: the lwIP build carries 4 stacks, the own
// engine runs at most 16 instances.
inline constexpr std::size_t kMaxLwipShards = 4;
inline constexpr std::size_t kMaxEngineShards = 16;

// Stacks a start runs for `requested` shards of `kind`: at least 1, at most
// kMaxLwipShards for lwIP and kMaxEngineShards for the own engine.
std::size_t shard_count(StackKind kind, std::size_t requested) noexcept;

}  // namespace quarn::tun
