#include "tun/runner.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/descriptor_budget.h"
#include "common/event_loops.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/task_tracker.h"
#include "common/text.h"
#include "common/tuning.h"
#include "common/unicode.h"
#include "common/wake_signal.h"
#include "dns/resolver.h"
#include "netstack/engine.h"
#include "netstack/lib.h"
#include "netstack/thread_driver.h"
#include "tun/dns.h"
#include "tun/engine_thread.h"
#include "tun/flow.h"
#include "tun/icmp.h"
#include "tun/service.h"
#include "tun/steering.h"
#include "tun/tcp_flow.h"
#include "tun/udp_flow.h"
#include "tunnel/relay.h"
#include "tunnel/udp_nat.h"

namespace quarn::tun {

namespace asio = boost::asio;

// ---- stack choice ------------------------------------------------------------------------

Result<StackKind, std::string> choose_stack(StackKind configured, std::optional<std::string_view> raw) {
  if (!raw) return configured;
  if (check_utf8(*raw)) {
    return unexpected("QUARN_TUN_STACK: environment variable was not valid unicode: " + quote_debug(*raw));
  }
  const std::string word = ascii_lower(netstack::trim_white_space(*raw));
  if (word == "lwip") return StackKind::Lwip;
  if (word == "gvisor" || word == "system" || word == "mixed") {
    log::warn(kTunTarget, "QUARN_TUN_STACK {} names no userspace packet stack of its own; the lwip stack runs instead",
              quote_debug(word));
    return StackKind::Lwip;
  }
  if (word == "quarn" || word == "native" || word == "quarn-netstack") return StackKind::Quarn;
  return unexpected("QUARN_TUN_STACK must be lwip or quarn, got " + quote_debug(*raw));
}

std::size_t shard_count(StackKind kind, std::size_t requested) noexcept {
  const std::size_t most = kind == StackKind::Lwip ? kMaxLwipShards : kMaxEngineShards;
  return std::clamp<std::size_t>(requested, 1, most);
}

namespace {

Task<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

Task<FeedEnd> feed_in_chunks(std::span<Frame> frames, std::size_t chunk,
                             const std::function<void(std::span<Frame>)>& input, const std::function<bool()>& after,
                             const CancelToken& cancel, bool yield_between) {
  chunk = std::max<std::size_t>(chunk, 1);
  std::size_t at = 0;
  while (at < frames.size()) {
    const std::size_t n = std::min(chunk, frames.size() - at);
    input(frames.subspan(at, n));
    at += n;
    if (!after()) co_return FeedEnd::Stopped;
    if (at < frames.size()) {
      if (cancel.is_cancelled()) co_return FeedEnd::Cancelled;
      if (yield_between) co_await yield_once();
    }
  }
  co_return FeedEnd::Done;
}

namespace {

constexpr std::size_t kUdpTake = 256;
constexpr std::string_view kUdpClosedQuarn = "UDP ingress queue closed";
constexpr std::string_view kUdpClosedLwip = "lwIP UDP ingress queue is closed";

// Whether the own engine needs a service cycle now (no waiting).
bool service_due(const netstack::EngineShared& shared) {
  if (shared.queued_messages() > 0 || shared.exit_requested() || shared.splice_backlog.load()) return true;
  // A spliced socket's event, for an engine this loop serves.
  if (const netstack::SplicePoller* p = shared.splice_poller(); p && !p->thread_driven() && p->ready()) return true;
  const std::optional<std::int64_t> deadline = shared.next_deadline();
  return deadline && *deadline <= shared.elapsed_nanos();
}

bool ipv6_frame(const Frame& f) noexcept { return wire::ip_version(f.bytes()) == 6; }

// A task whose end can be awaited once.
class Joinable {
 public:
  Joinable() = default;
  Joinable(const asio::any_io_executor& ex, Task<void> task) {
    auto [tx, rx] = make_oneshot<bool>();
    done_.emplace(std::move(rx));
    asio::co_spawn(ex, run(std::move(task), std::move(tx)), asio::detached);
  }
  // Returns once the task ended (also when its frame went with its loop).
  Task<void> join() {
    if (done_) co_await done_->recv();
  }

 private:
  static Task<void> run(Task<void> task, OneshotSender<bool> done) {
    try {
      co_await std::move(task);
    } catch (const std::exception&) {
      // An abnormal end does not stop the shutdown that awaits it.
    }
    done.send(true);
  }
  std::optional<OneshotReceiver<bool>> done_;
};

// A stack that turned connections away for want of room (lwIP's control
// blocks all in use) gets it: one of its flows ends for each, the least
// recently active first, as at the live-flow cap, so that the clients'
// retries find room however many idle connections one application holds.
void make_room_on_refusal(TcpListener& listener, std::shared_ptr<TcpFlowRegistry> registry) {
  listener.on_refused([registry = std::move(registry)](std::size_t stack, std::size_t refused) {
    for (const CancelToken& victim : registry->evict_idlest(stack, refused)) victim.cancel();
  });
}

// The tasks of one extra shard's accept side: each flow goes to the flow
// handlers, its task on the shard's runtime (a lane's), on the flow runtime,
// or spread over the runner's loops.
Task<void> shard_accept_task(std::unique_ptr<TcpListener> listener, std::shared_ptr<EngineAccess> engine,
                             std::shared_ptr<AsyncSemaphore> dns_gate, std::shared_ptr<TcpFlowRegistry> registry,
                             FlowLimits limits, TaskTracker tracker, CancelToken token,
                             std::optional<asio::any_io_executor> flow_runtime) {
  std::optional<LoopSpread> spread;
  if (!flow_runtime) spread.emplace(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<AcceptedFlow> flow = co_await listener->accept();
    if (!flow) co_return;
    FlowTaskContext ctx{tracker, token, flow_runtime ? *flow_runtime : spread->next()};
    dispatch_accepted_tcp_stream(std::move(*flow), engine, dns_gate, registry, limits, ctx);
  }
}

// One queue lane's ingress: its frames into its shard, and the shard's
// service cycles, until the lane's channel closes.
Task<void> lane_ingress_task(std::unique_ptr<StackIngress> ingress, Receiver<FrameBatch> rx, bool ipv6,
                             std::size_t chunk) {
  using namespace asio::experimental::awaitable_operators;
  const std::shared_ptr<netstack::EngineShared> shared = ingress->engine_shared();
  WakeSignal batch_signal;
  std::vector<Frame> pending;
  const CancelToken never_cancelled;
  std::minstd_rand turn(std::random_device{}());
  for (;;) {
    std::optional<FrameBatch> batch;
    TryRecv r = TryRecv::Empty;
    // The two sources in a rotating order that starts at a random one.
    const bool service_first = (turn() & 1) != 0;
    if (service_first && shared && service_due(*shared)) {
      ingress->service();
      continue;
    }
    r = rx.try_recv(batch);
    if (r == TryRecv::Empty) {
      if (shared && service_due(*shared)) {
        ingress->service();
        continue;
      }
      rx.register_waker(batch_signal.waker());
      r = rx.try_recv(batch);
      if (r == TryRecv::Empty) {
        if (shared) {
          co_await (batch_signal.wait() || wait_stack_service(*shared));
        } else {
          co_await batch_signal.wait();
        }
        continue;
      }
    }
    if (r == TryRecv::Disconnected) co_return;
    for (Frame& f : *batch) {
      if (!f.empty() && ipv6_frame(f) && !ipv6) continue;
      pending.push_back(std::move(f));
    }
    batch.reset();
    co_await feed_in_chunks(pending, chunk, [&](std::span<Frame> f) { ingress->input_batch(f); },
                            [] { return true; }, never_cancelled, true);
    pending.clear();
  }
}

// ---- the runner --------------------------------------------------------------------------

struct FlowHashShard {
  std::shared_ptr<LockedIngress> ingress;
  std::vector<Frame> pending;
};

enum class Stop { Running, Success, Failure };

class Runner {
 public:
  Runner(std::shared_ptr<EngineAccess> engine, Receiver<FrameBatch> ingress, Sender<IpPacket> egress,
         CancelToken cancel, PacketStackConfig config)
      : engine_(std::move(engine)),
        ingress_(std::move(ingress)),
        egress_(std::move(egress)),
        cancel_(std::move(cancel)),
        config_(std::move(config)),
        flow_token_(cancel_.child()),
        flow_token_guard_(flow_token_),
        turn_(std::random_device{}()) {}

  // The start-up sequence up to readiness: an I/O error with the text the
  // ready report carries when it fails.
  Task<IoResult<void>> start();
  Task<IoResult<void>> run();
  // After a failed start: the engine threads already started are stopped
  // and joined.
  Task<void> release_engine_threads();

 private:
  IoResult<void> fail(IoErrorKind kind, std::string text) {
    return io_fail(kind, std::move(text));
  }
  FlowTaskContext primary_flow_context() {
    return FlowTaskContext{tracker_, flow_token_, config_.flow_runtime ? *config_.flow_runtime : spread_->next()};
  }

  // ---- main loop ----
  enum class Event { None, Handled, Batch, Reply };
  Task<void> wait_for_sources();
  Event poll_sources();
  Task<void> handle_batch(FrameBatch batch);
  void classify(Frame frame);
  Task<void> drain();
  bool drain_udp();
  bool admit_echo(const IpAddr& source);
  void echo_handoff(EchoRequest request);
  Task<void> send_reply(UdpReply reply);
  asio::any_io_executor udp_flow_executor() {
    return config_.flow_runtime ? *config_.flow_runtime : spread_->next();
  }
  void handle_accepted(AcceptedFlow flow);
  Task<void> shutdown();

  std::shared_ptr<EngineAccess> engine_;
  Receiver<FrameBatch> ingress_;
  Sender<IpPacket> egress_;
  CancelToken cancel_;
  PacketStackConfig config_;
  asio::any_io_executor ex_;
  std::optional<LoopSpread> spread_;

  StackKind kind_ = StackKind::Quarn;
  std::size_t shard_count_ = 1;
  std::size_t chunk_ = 64;
  std::unique_ptr<StackIngress> primary_;
  std::shared_ptr<netstack::EngineShared> primary_shared_;
  std::unique_ptr<StackEgress> primary_egress_;
  std::unique_ptr<TcpListener> listener_;
  std::unique_ptr<UdpRecvHalf> udp_recv_;
  std::vector<FlowHashShard> shards_;
  std::optional<FrameBatch> batch_;
  std::optional<UdpReply> reply_;
  std::unique_ptr<UdpSendHalf> udp_send_;
  Receiver<UdpReply> reply_rx_;
  std::shared_ptr<UdpFlowQueues> udp_queues_ = UdpFlowQueues::create();
  UdpFlowContext udp_ctx_;
  std::shared_ptr<IcmpSessionQueues> icmp_queues_ = std::make_shared<IcmpSessionQueues>();
  std::shared_ptr<AsyncSemaphore> icmp_slots_;
  std::shared_ptr<AsyncSemaphore> icmp_eviction_ = AsyncSemaphore::create(1);
  std::shared_ptr<EchoSocketAllowance> echo_allowance_;
  EchoRateGate echo_gate_;
  // All sources together: spoofed ones, each with a bucket of its own,
  // cannot flood past it.
  EchoRateGate echo_all_{4 * EchoRateGate::kPerSecond, 4 * EchoRateGate::kBurst};
  EchoSockets echo_sockets_ = EchoSockets::None;
  EchoRequest echo_;
  std::size_t reply_max_ = 65'535;
  std::vector<Frame> primary_pending_;
  std::vector<UdpDatagram> pending_udp_;
  FragmentJoiner joiner_;

  std::shared_ptr<AsyncSemaphore> dns_gate_;
  std::shared_ptr<TcpFlowRegistry> registry_ = std::make_shared<TcpFlowRegistry>();
  TaskTracker tracker_;
  CancelToken flow_token_;
  CancelOnDrop flow_token_guard_;
  Joinable primary_pump_;
  // Engine threads: the primary's (until its stopper takes it), its
  // injector, and those of the extra shards.
  std::unique_ptr<netstack::EngineThread> primary_thread_;
  std::shared_ptr<netstack::Injector> primary_injector_;
  std::vector<std::unique_ptr<netstack::EngineThread>> lane_threads_;

  // The readiness of the sources the loop waits on.
  WakeSignal ingress_signal_;
  WakeSignal accept_signal_;
  WakeSignal udp_signal_;
  WakeSignal reply_signal_;

  Stop stop_ = Stop::Running;
  IoError failure_;
  std::minstd_rand turn_;
  std::size_t first_source_ = 0;
};

Task<IoResult<void>> Runner::start() {
  ex_ = co_await asio::this_coro::executor;
  if (!config_.flow_runtime) spread_.emplace(ex_);
  // 1. The stack.
  const char* env = std::getenv("QUARN_TUN_STACK");
  auto chosen = choose_stack(config_.stack, env ? std::optional<std::string_view>(env) : std::nullopt);
  if (!chosen) co_return fail(IoErrorKind::InvalidInput, chosen.error());
  kind_ = *chosen;
  log::emit(log::Level::Info, kTunTarget, "TUN userspace packet stack selected",
            {log::field("stack", to_string(kind_))});
  const bool quarn = kind_ == StackKind::Quarn;
  // 2. The relay fairness of TUN relays.
  if (auto fair = tunnel::initialize_darwin_relay_fairness(); !fair) {
    co_return fail(IoErrorKind::InvalidInput, fair.error());
  }
  // 3. The lwIP tuning, whichever stack runs (it is process-wide).
  {
    const RuntimeTuning tuning = runtime_tuning();
    if (tuning.lwip_pbuf_pool_size > 0xFFFF) {
      co_return fail(IoErrorKind::InvalidInput, "resources.lwip-pbuf-pool-size does not fit in u16");
    }
    if (auto pool = configure_pbuf_pool_capacity(static_cast<std::uint16_t>(tuning.lwip_pbuf_pool_size)); !pool) {
      co_return fail(IoErrorKind::InvalidInput, pool.error());
    }
    if (auto tcp = configure_tcp_tuning(quarn, tuning.lwip_tcp_rcv_wnd_mss, tuning.lwip_tcp_snd_buf_mss); !tcp) {
      co_return fail(IoErrorKind::InvalidInput, tcp.error());
    }
  }
  // 4. The engine's instance count.
  if (quarn) {
    netstack::INSTANCE_COUNT.store(std::clamp<std::uint64_t>(config_.shards, 1, kMaxEngineShards),
                                   std::memory_order_release);
  }
  // 5-7. The primary stack.
  auto primary = NetStack::with_buffer_size_and_mtu(quarn, config_.mtu, ex_);
  if (!primary) co_return fail(IoErrorKind::Other, primary.error());
  // 6. The host's direct egress, whoever drives the primary. (An engine
  // thread then finds the stack's writer taken and refuses to start: the
  // host gives a direct egress to the queue path only.)
  const bool primary_thread = config_.engine_thread_io.has_value();
  if (config_.direct_egress && primary->stack.set_direct_writer(config_.direct_egress)) {
    log::info(kTunTarget, "quarn-netstack direct egress active on the primary stack");
  }
  listener_ = std::move(primary->listener);
  make_room_on_refusal(*listener_, registry_);
  udp_recv_ = std::move(primary->udp_recv);
  udp_send_ = std::move(primary->udp_send);
  // 8. The primary engine thread, or the queue path.
  if (primary_thread) {
    if (!quarn) co_return fail(IoErrorKind::InvalidInput, "QUARN_TUN_ENGINE_THREAD requires tun.stack = quarn");
    auto started = start_engine_thread(std::move(primary->stack), "quarn-engine-0", std::move(*config_.engine_thread_io));
    if (!started) {
      co_return fail(IoErrorKind::Other, "quarn-netstack engine thread: " + started.error().to_string());
    }
    primary_thread_ = std::move(started->thread);
    primary_injector_ = std::move(started->injector);
    log::info(kTunTarget, "quarn-netstack engine thread drives the primary stack");
  } else {
    StackHalves halves = std::move(primary->stack).split();
    primary_ = std::move(halves.ingress);
    primary_egress_ = std::move(halves.egress);
    primary_shared_ = primary_->engine_shared();
  }
  // 10. The run's resources.
  dns_gate_ = config_.dns_gate;
  if (!dns_gate_) dns_gate_ = AsyncSemaphore::create(runtime_tuning().dns_burst_capacity);
  pending_udp_.reserve(kUdpTake);
  {
    const RuntimeTuning tuning = runtime_tuning();
    const std::size_t replies = std::max<std::size_t>(tuning.udp_reply_queue_capacity, 1);
    auto [reply_tx, reply_rx] = make_channel<UdpReply>(replies);
    reply_rx_ = std::move(reply_rx);
    reply_max_ = std::max<std::size_t>(tuning.udp_reply_packet_max_bytes, 1);
    udp_ctx_.udp_idle = config_.flow_limits.udp_idle;
    udp_ctx_.engine = engine_;
    udp_ctx_.reply_tx = std::move(reply_tx);
    udp_ctx_.reply_pool =
        netstack::PacketPool::create(replies, std::max<std::size_t>(tuning.udp_reply_packet_max_bytes, 1));
    udp_ctx_.flow_pairs = std::make_shared<UdpFlowPairs>();
    // Each reader's session holds a descriptor: bounded even without a
    // configured limit.
    const FlowBound readers =
        DescriptorBudget::process().bound(FlowTable::UdpReaders, config_.flow_limits.udp_flow_permits);
    udp_ctx_.flow_permits = AsyncSemaphore::create(readers.value);
    udp_ctx_.budget_bound = readers.from_budget ? readers.value : 0;
    udp_ctx_.tracker = tracker_;
    udp_ctx_.token = flow_token_;
    // Each session holds a socket at least: no more sessions than half the
    // budget's share of Echo sockets.
    const std::uint64_t echo_share = DescriptorBudget::process().share(FlowTable::EchoSockets);
    const std::uint64_t sessions =
        EchoSocketAllowance::session_slots(echo_share, std::max<std::size_t>(tuning.icmp_session_capacity, 1));
    icmp_slots_ = AsyncSemaphore::create(sessions);
    echo_allowance_ = std::make_shared<EchoSocketAllowance>(echo_share, sessions);
    if (config_.icmp.echo_time && !config_.icmp.local_only) echo_sockets_ = probe_echo_sockets();
  }
  // 11. Shards and lanes.
  shard_count_ = shard_count(kind_, config_.shards);
  if (!config_.lanes.empty() && config_.lanes.size() != shard_count_ - 1) {
    co_return fail(IoErrorKind::InvalidInput, fmt::format("shard lanes/count mismatch: {} lanes for {} shards",
                                                          config_.lanes.size(), shard_count_));
  }
  chunk_ = std::max<std::size_t>(config_.ingress_lock_chunk, 1);
  const bool lanes = !config_.lanes.empty();
  if (shard_count_ >= 2) {
    log::emit(log::Level::Info, kTunTarget, "lwIP stack sharding active",
              {log::field("shards", shard_count_), log::field("mode", lanes ? "queue-lanes" : "flow-hash")});
  }
  const std::size_t egress_batch = runtime_tuning().egress_batch_size;
  // 13. The extra shards.
  for (std::size_t i = 1; i < shard_count_; ++i) {
    ShardLane* lane = lanes ? &config_.lanes[i - 1] : nullptr;
    const asio::any_io_executor shard_ex = lane ? lane->runtime : ex_;
    auto built = NetStack::new_sharded(quarn, i, config_.mtu, shard_ex);
    if (!built) co_return fail(IoErrorKind::Other, fmt::format("lwIP shard {}: {}", i, built.error()));
    make_room_on_refusal(*built->listener, registry_);
    std::optional<asio::any_io_executor> flow_ex = lane ? std::optional(lane->runtime) : config_.flow_runtime;
    bool lane_thread = lane && lane->engine_thread_io;
    if (lane_thread && !quarn) {
      log::emit(log::Level::Warn, kTunTarget,
                "engine-thread lane requested but the resolved stack is not quarn; falling back to the queue "
                "reader/writer path \u2014 this lane's channels are inert dummies in engine-thread setup and will "
                "carry no traffic until QUARN_TUN_STACK agrees with the configured stack",
                {log::field("shard_id", i), log::field("stack", to_string(kind_))});
      lane_thread = false;
    }
    const std::shared_ptr<DirectEgress> direct = lane && lane->direct_egress ? lane->direct_egress : config_.direct_egress;
    if (lane_thread) {
      // 13e. The shard on an engine thread of its own.
      auto started =
          start_engine_thread(std::move(built->stack), fmt::format("quarn-engine-{}", i), std::move(*lane->engine_thread_io));
      if (!started) {
        co_return fail(IoErrorKind::Other, fmt::format("lwIP shard {}: engine thread: {}", i, started.error().to_string()));
      }
      lane_threads_.push_back(std::move(started->thread));
      asio::co_spawn(shard_ex,
                     shard_accept_task(std::move(built->listener), engine_, dns_gate_, registry_, config_.flow_limits,
                                       tracker_, flow_token_, flow_ex),
                     asio::detached);
      continue;
    }
    if (direct) built->stack.set_direct_writer(direct);
    StackHalves shard = std::move(built->stack).split();
    if (lane) {
      asio::co_spawn(lane->runtime,
                     run_legacy_stack_egress_pump(std::move(shard.egress), lane->egress, direct, egress_batch),
                     asio::detached);
      asio::co_spawn(lane->runtime,
                     lane_ingress_task(std::move(shard.ingress), std::move(lane->ingress), engine_->ipv6_enabled(),
                                       chunk_),
                     asio::detached);
    } else {
      auto locked = std::make_shared<LockedIngress>(std::move(shard.ingress));
      spawn_stack_service_task(locked, ex_);
      shards_.push_back(FlowHashShard{std::move(locked), {}});
      asio::co_spawn(ex_, run_legacy_stack_egress_pump(std::move(shard.egress), egress_, direct, egress_batch),
                     asio::detached);
    }
    asio::co_spawn(shard_ex,
                   shard_accept_task(std::move(built->listener), engine_, dns_gate_, registry_, config_.flow_limits,
                                     tracker_, flow_token_, flow_ex),
                   asio::detached);
  }
  co_return IoResult<void>();
}

Task<void> Runner::release_engine_threads() {
  if (primary_thread_) lane_threads_.push_back(std::move(primary_thread_));
  co_await join_engine_threads(std::move(lane_threads_));
}

Task<IoResult<void>> Runner::run() {
  // 15. The primary's engine-thread stopper, or its egress pump.
  if (primary_thread_) {
    primary_pump_ = Joinable(ex_, engine_thread_stopper(std::move(primary_thread_), cancel_));
  } else {
    primary_pump_ = Joinable(ex_, run_legacy_stack_egress_pump(std::move(primary_egress_), egress_,
                                                               config_.direct_egress, runtime_tuning().egress_batch_size));
  }
  // 16. The main loop.
  while (stop_ == Stop::Running) {
    const Event e = poll_sources();
    if (e == Event::Batch) {
      FrameBatch batch = std::move(*batch_);
      batch_.reset();
      co_await handle_batch(std::move(batch));
    } else if (e == Event::Reply) {
      UdpReply reply = std::move(*reply_);
      reply_.reset();
      co_await send_reply(std::move(reply));
    } else if (e == Event::None) {
      co_await wait_for_sources();
    }
  }
  co_await shutdown();
  if (stop_ == Stop::Failure) co_return Unexpected<IoError>{failure_};
  co_return IoResult<void>();
}

// The six sources, each polled without waiting, from a rotating start;
// the event found, handled here unless it is a batch (left in `batch_`).
Runner::Event Runner::poll_sources() {
  const std::size_t start = first_source_;
  first_source_ = (first_source_ + 1 + (turn_() & 1)) % 6;
  for (std::size_t k = 0; k < 6; ++k) {
    switch ((start + k) % 6) {
      case 0:
        if (cancel_.is_cancelled()) {
          stop_ = Stop::Success;
          return Event::Handled;
        }
        break;
      case 1: {
        const TryRecv r = ingress_.try_recv(batch_);
        if (r == TryRecv::Disconnected) {
          stop_ = Stop::Success;
          return Event::Handled;
        }
        if (r == TryRecv::Got) return Event::Batch;
        break;
      }
      case 2:
        if (primary_shared_ && service_due(*primary_shared_)) {
          primary_->service();
          return Event::Handled;
        }
        break;
      case 3: {
        std::optional<AcceptedFlow> flow = listener_->try_accept(accept_signal_.waker());
        if (flow) {
          handle_accepted(std::move(*flow));
          return Event::Handled;
        }
        if (listener_->closed()) {
          stop_ = Stop::Success;
          return Event::Handled;
        }
        break;
      }
      case 4: {
        pending_udp_.clear();
        const UdpTake t = udp_recv_->try_take(pending_udp_, kUdpTake);
        if (t == UdpTake::Closed) {
          stop_ = Stop::Success;
          return Event::Handled;
        }
        if (t == UdpTake::Taken) {
          drain_udp();
          return Event::Handled;
        }
        break;
      }
      default: {
        // The reply channel never closes while the runner holds a sender.
        if (reply_rx_.try_recv(reply_) == TryRecv::Got) return Event::Reply;
        break;
      }
    }
  }
  return Event::None;
}

Task<void> Runner::wait_for_sources() {
  ingress_.register_waker(ingress_signal_.waker());
  udp_recv_->register_waker(udp_signal_.waker());
  reply_rx_.register_waker(reply_signal_.waker());
  if (!reply_rx_.empty()) co_return;
  // Anything that came while the wakers were not registered is seen now.
  if (!ingress_.empty() || ingress_.is_disconnected()) co_return;
  pending_udp_.clear();
  if (udp_recv_->try_take(pending_udp_, kUdpTake) != UdpTake::Empty) {
    // Taken (handled here) or closed (seen by the next poll).
    drain_udp();
    co_return;
  }
  namespace ex = asio::experimental;
  auto service = [](std::shared_ptr<netstack::EngineShared> shared, WakeSignal& idle) -> Task<void> {
    if (shared) {
      co_await wait_stack_service(*shared);
    } else {
      co_await idle.wait();
    }
  };
  auto wait = [](WakeSignal& s) -> Task<void> { co_await s.wait(); };
  WakeSignal never;
  co_await ex::make_parallel_group(asio::co_spawn(ex_, cancel_.cancelled(), asio::deferred),
                                   asio::co_spawn(ex_, wait(ingress_signal_), asio::deferred),
                                   asio::co_spawn(ex_, service(primary_shared_, never), asio::deferred),
                                   asio::co_spawn(ex_, wait(accept_signal_), asio::deferred),
                                   asio::co_spawn(ex_, wait(udp_signal_), asio::deferred),
                                   asio::co_spawn(ex_, wait(reply_signal_), asio::deferred))
      .async_wait(ex::wait_for_one(), asio::use_awaitable);
  // The waits take nothing: whatever woke the loop is taken by the next
  // poll, whichever branch won.
}

void Runner::handle_accepted(AcceptedFlow flow) {
  dispatch_accepted_tcp_stream(std::move(flow), engine_, dns_gate_, registry_, config_.flow_limits,
                               primary_flow_context());
}

Task<void> Runner::handle_batch(FrameBatch batch) {
  for (Frame& f : batch) classify(std::move(f));
  batch.clear();
  co_await drain();
}

void Runner::classify(Frame frame) {
  if (!frame.empty() && ipv6_frame(frame) && !engine_->ipv6_enabled()) {
    log::trace(kTunTarget, "TUN packet stack: IPv6 packet dropped because core IPv6 is disabled");
    return;
  }
  // Echo requests to outside hosts are forwarded; other ICMP that is not
  // a well-formed Echo request goes nowhere while forwarding is on.
  if (config_.icmp.echo_time) {
    // An Echo request in fragments is joined before it is taken apart.
    if (is_joinable_fragment(frame.bytes(), kJoinIcmp)) {
      std::optional<Frame> whole = joiner_.add(frame.bytes(), tunnel::monotonic_ms());
      if (!whole) return;
      frame = std::move(*whole);
    }
    switch (classify_echo(frame.bytes(), echo_)) {
      case EchoVerdict::Drop:
        return;
      case EchoVerdict::Intercept: {
        const auto resolver = engine_->resolver();
        const bool local = config_.icmp.local_only || echo_stays_local(echo_.destination) ||
                           (resolver && resolver->is_fake_ip_range(echo_.destination));
        if (!local) {
          if (admit_echo(echo_.source)) echo_handoff(std::move(echo_));
          return;
        }
        break;
      }
      case EchoVerdict::PassOn:
        break;
    }
  }
  // UDP to port 53 never enters a stack: the engine's DNS server answers.
  if (const std::optional<DnsDatagram> dns = dns_datagram(frame.bytes())) {
    dispatch_dns(std::move(frame), *dns, *engine_, dns_gate_, egress_,
                 FlowTaskContext{tracker_, flow_token_, udp_flow_executor()});
    return;
  }
  if (shard_count_ < 2) {
    primary_pending_.push_back(std::move(frame));
    return;
  }
  // More than one stack: a TCP segment in fragments is joined first, so
  // that it reaches the stack owning its flow whole.
  if (is_tcp_fragment(frame.bytes())) {
    std::optional<Frame> whole = joiner_.add(frame.bytes(), tunnel::monotonic_ms());
    if (!whole) return;
    frame = std::move(*whole);
    if (shards_.empty() && tcp_flow_shard(frame.bytes(), shard_count_) != 0) {
      // A lane's segment: only its lane reaches that stack.
      log::trace(kTunTarget, "TUN packet stack: reassembled TCP segment of another lane dropped");
      return;
    }
  }
  if (!shards_.empty()) {
    const std::size_t r = tcp_flow_shard(frame.bytes(), shard_count_);
    if (r >= 1) {
      shards_[r - 1].pending.push_back(std::move(frame));
      return;
    }
  }
  primary_pending_.push_back(std::move(frame));
}

bool Runner::drain_udp() {
  for (UdpDatagram& d : pending_udp_) enqueue_lwip_udp_ingress(std::move(d), udp_queues_, udp_ctx_, udp_flow_executor());
  pending_udp_.clear();
  return true;
}

namespace {

// The warnings one Echo request can trigger: one a second at most of each,
// with the number of requests it stands for.
LogLimit g_echo_rate_log;
LogLimit g_echo_queue_log;
LogLimit g_echo_evict_log;
LogLimit g_echo_full_log;

}  // namespace

bool Runner::admit_echo(const IpAddr& source) {
  const std::uint64_t now = tunnel::monotonic_ms();
  // The source's bucket first: a flood from one source does not spend the
  // shared one.
  if (echo_gate_.admit(source, now) && echo_all_.admit(IpAddr(), now)) return true;
  if (const auto n = g_echo_rate_log.occurred(now)) {
    log::emit(log::Level::Warn, kTunTarget, "TUN ICMP Echo requests over the rate limit dropped",
              {log::field("source", source.to_string()), log::field("per_source_per_second", EchoRateGate::kPerSecond),
               log::field("requests", *n)});
  }
  return false;
}

void Runner::echo_handoff(EchoRequest request) {
  const IpAddr destination = request.destination;
  IcmpSessionQueues::Enqueued e = icmp_queues_->enqueue(std::move(request));
  switch (e.kind) {
    case IcmpSessionQueues::Kind::Queued:
      return;
    case IcmpSessionQueues::Kind::QueueFull:
      if (const auto n = g_echo_queue_log.occurred()) {
        log::emit(log::Level::Warn, kTunTarget, "TUN ICMP Echo session queue is full; dropping request",
                  {log::field("destination", destination.to_string()), log::field("requests", *n)});
      }
      return;
    case IcmpSessionQueues::Kind::NewSession:
      break;
  }
  IcmpSlotClaim claim = claim_icmp_slot_without_waiting(icmp_slots_, icmp_eviction_, *icmp_queues_, e.session->key,
                                                        e.session->generation);
  switch (claim.kind) {
    case IcmpSlotClaim::Kind::Claimed:
      break;
    case IcmpSlotClaim::Kind::Evicting:
      if (const auto n = g_echo_evict_log.occurred()) {
        log::emit(log::Level::Warn, kTunTarget,
                  "TUN ICMP Echo session cap reached; evicting least-recently-active session",
                  {log::field("destination", destination.to_string()),
                   log::field("evicted_destination", claim.evicted_destination->to_string()),
                   log::field("sessions", *n)});
      }
      break;
    case IcmpSlotClaim::Kind::Full:
      if (const auto n = g_echo_full_log.occurred()) {
        log::emit(log::Level::Warn, kTunTarget,
                  "TUN ICMP Echo session cap reached with no evictable session; dropping request",
                  {log::field("destination", destination.to_string()), log::field("requests", *n)});
      }
      return;
  }
  IcmpSessionArgs args{*config_.icmp.echo_time, echo_sockets_, std::move(claim), std::move(*e.session), egress_,
                       icmp_queues_, echo_allowance_};
  spawn_flow_task(FlowTaskContext{tracker_, flow_token_, udp_flow_executor()}, run_icmp_session(std::move(args)));
}

Task<void> Runner::send_reply(UdpReply reply) {
  using namespace asio::experimental::awaitable_operators;
  const ConstByteSpan payload = reply.payload.bytes();
  if (payload.size() > reply_max_) {
    warn_capped(UDP_REPLY_ERROR_LOG_LAST_MS, "TUN packet stack: UDP reply dropped: larger than "
                                             "resources.udp-reply-packet-max-bytes");
    co_return;
  }
  std::optional<IoResult<void>> sent = udp_send_->try_send(payload, reply.source, reply.destination);
  if (!sent) {
    // The egress queue has no room for the datagram yet: wait for it, or
    // for the host's cancellation, whichever comes first.
    auto raced = co_await (udp_send_->send_to_wait(payload, reply.source, reply.destination) || cancel_.cancelled());
    if (raced.index() == 1) {
      stop_ = Stop::Success;
      co_return;
    }
    sent = std::move(std::get<0>(raced));
  }
  if (*sent) co_return;
  const IoError& e = sent->error();
  if (e.kind() == IoErrorKind::BrokenPipe) {
    // The stack's egress queue is gone: nothing can reach the device.
    stop_ = Stop::Failure;
    failure_ = IoError(IoErrorKind::Other, "lwIP UDP reply: " + e.to_string());
    co_return;
  }
  // One answer a remote peer chose (too large, mixed families, not
  // fragmentable) must not take the TUN down: it is dropped.
  warn_capped(UDP_REPLY_ERROR_LOG_LAST_MS, "TUN packet stack: UDP reply dropped: " + e.to_string());
}

Task<void> Runner::drain() {
  const auto udp_drain = [this] {
    // The datagrams the chunk produced.
    for (;;) {
      pending_udp_.clear();
      const UdpTake t = udp_recv_->try_take(pending_udp_, kUdpTake);
      if (t == UdpTake::Closed) {
        stop_ = Stop::Failure;
        failure_ = IoError(IoErrorKind::BrokenPipe,
                           std::string(kind_ == StackKind::Quarn ? kUdpClosedQuarn : kUdpClosedLwip));
        return false;
      }
      if (t == UdpTake::Empty) return true;
      drain_udp();
    }
  };
  FeedEnd end = FeedEnd::Done;
  if (!primary_ && primary_injector_) {
    // The engine thread takes the whole list at once.
    if (!primary_pending_.empty()) {
      primary_injector_->inject(std::move(primary_pending_));
      primary_pending_ = std::vector<Frame>();
      if (!udp_drain()) co_return;
    }
  } else {
    end = co_await feed_in_chunks(
        primary_pending_, chunk_,
        [this](std::span<Frame> f) {
          if (primary_) {
            primary_->input_batch(f);
          } else {
            for (Frame& frame : f) frame = Frame();
          }
        },
        udp_drain, cancel_, chunk_ == 256);
  }
  primary_pending_.clear();
  if (end == FeedEnd::Stopped) co_return;
  if (end == FeedEnd::Cancelled) {
    stop_ = Stop::Success;
    for (FlowHashShard& s : shards_) s.pending.clear();
    co_return;
  }
  for (FlowHashShard& shard : shards_) {
    if (shard.pending.empty()) continue;
    end = co_await feed_in_chunks(
        shard.pending, chunk_,
        [&shard](std::span<Frame> f) {
          std::lock_guard g(shard.ingress->lock);
          shard.ingress->ingress->input_batch(f);
        },
        [] { return true; }, cancel_, true);
    shard.pending.clear();
    if (end == FeedEnd::Cancelled) {
      stop_ = Stop::Success;
      for (FlowHashShard& s : shards_) s.pending.clear();
      co_return;
    }
  }
}

Task<void> Runner::shutdown() {
  // The extra shards' engine threads are told to stop.
  for (auto& t : lane_threads_) t->request_stop();
  // Every flow task ends before the stacks go.
  tracker_.close();
  flow_token_.cancel();
  co_await tracker_.wait();
  // The stacks the runner drives: their engines exit, resetting what is
  // still open, and their output ends, which ends their egress pumps.
  primary_.reset();
  for (FlowHashShard& s : shards_) {
    std::lock_guard g(s.ingress->lock);
    s.ingress->ingress.reset();
  }
  shards_.clear();
  // The primary's background task: its egress pump ends with its output;
  // an engine thread of the primary is stopped only by the host's
  // cancellation, also when the run ended on its own or failed.
  co_await primary_pump_.join();
  // The extra shards' engine threads were told to stop; they are joined
  // (away from the loops) before the loops their engines wake can go.
  co_await join_engine_threads(std::move(lane_threads_));
  primary_pending_.clear();
  pending_udp_.clear();
  udp_recv_.reset();
  listener_.reset();
  primary_shared_.reset();
}

}  // namespace

Task<IoResult<void>> run_packet_stack_with_config(std::shared_ptr<EngineAccess> engine, Receiver<FrameBatch> ingress,
                                                  Sender<IpPacket> egress, CancelToken cancel,
                                                  OneshotSender<ReadyReport> ready, PacketStackConfig config) {
  Runner runner(std::move(engine), std::move(ingress), std::move(egress), std::move(cancel), std::move(config));
  IoResult<void> started = co_await runner.start();
  if (!started) {
    ready.send(unexpected(started.error().to_string()));
    co_await runner.release_engine_threads();
    co_return started;
  }
  ready.send(ReadyReport());
  co_return co_await runner.run();
}

}  // namespace quarn::tun
