#include "app/desktop_tun/host.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "app/desktop_tun/desktop_engine.h"
#include "app/runtime.h"
#include "common/asio_glue.h"
#include "common/async_lock.h"
#include "common/blocking.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/strand.h"
#include "common/text.h"
#include "common/tuning.h"
#include "config/engine_state.h"
#include "netstack/wire.h"
#include "platform/route_table.h"
#include "platform/tun/staged_error.h"
#include "platform/tun/tun_batch.h"
#include "platform/tun/tun_lanes.h"
#include "platform/tun/tun_tasks.h"

namespace quarn::desktop_tun {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kStartCancelled = "desktop TUN start was cancelled";
}  // namespace

// The plain device of engine-thread mode: a duplicate of the device's
// descriptor, still known to the route code as one of our TUN devices.
struct PlainTunDevice {
  PlainTunDevice(UniqueFd f, int i) : fd(std::move(f)), index(i) { platform::register_own_tun_device(index); }
  ~PlainTunDevice() {
    fd.reset();
    platform::unregister_own_tun_device(index);
  }
  PlainTunDevice(const PlainTunDevice&) = delete;
  PlainTunDevice& operator=(const PlainTunDevice&) = delete;
  UniqueFd fd;
  int index;
};

struct DesktopTunHost::Core {
  std::string device_name;
  int device_index = 0;
  CancelToken token;
  bool ipv6 = false;
  std::chrono::milliseconds stop_limit{2000};
  std::chrono::milliseconds abort_wait{1000};
  std::atomic<bool> failed{false};

  mutable std::mutex lock;
  std::vector<HostTask> tasks;
  std::shared_ptr<platform::DesktopTunDevice> device;
  std::unique_ptr<PlainTunDevice> plain;
  std::shared_ptr<platform::RouteState> routes;
};

namespace {

// Removes the owned routes on the blocking pool and waits for it; the
// route state is closed first, so nothing reconciles it afterwards.
Task<void> close_routes(std::shared_ptr<platform::RouteState> routes) {
  if (!routes) co_return;
  auto job = [routes] { platform::close_route_state(*routes); };
  try {
    co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    log::warn(kHostTarget, "desktop TUN route teardown failed: {}", e.what());
  }
}

// Aborts the tasks still running and gives them until `deadline` to end.
// True when every task has ended.
Task<bool> abort_and_wait(const std::vector<HostTask>& tasks, Clock::time_point deadline) {
  bool any = false;
  for (const auto& t : tasks) {
    if (!t.finished()) {
      t.abort();
      any = true;
    }
  }
  if (!any) co_return true;
  bool all = true;
  for (const auto& t : tasks) {
    if (!co_await t.wait_until(deadline)) {
      all = false;
      log::emit(log::Level::Warn, kHostTarget, "desktop TUN task did not end after it was aborted",
                {log::field("task", t.name())});
    }
  }
  co_return all;
}

// A task that outlives its abort may hold descriptors of the device (a
// duplicate, the shared device itself), which keep the interface alive: the
// interface is removed instead, which leaves those descriptors without a
// device (and its routes go with it).
Task<void> remove_device_of(const std::string& name, int index) {
  if (name.empty() || index <= 0) co_return;
  auto job = [name, index] { return platform::remove_tun_interface(index, name); };
  IoResult<bool> removed = false;
  try {
    removed = co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    removed = io_fail(IoErrorKind::Other, e.what());
  }
  if (!removed) {
    log::emit(log::Level::Warn, kHostTarget, "could not remove the desktop TUN device a stuck task still holds",
              {log::field("device", name), log::field("error", removed.error().to_string())});
  } else if (*removed) {
    log::emit(log::Level::Warn, kHostTarget, "removed the desktop TUN device a stuck task still holds",
              {log::field("device", name)});
  }
}

// The release of a host: token cancelled, tasks aborted and given until
// `deadline`, the device removed when one of them is still running, routes
// removed on the blocking pool (awaited), device and handles dropped.
Task<void> release_core(std::shared_ptr<DesktopTunHost::Core> core, Clock::time_point deadline) {
  core->token.cancel();
  std::vector<HostTask> tasks;
  std::shared_ptr<platform::RouteState> routes;
  std::shared_ptr<platform::DesktopTunDevice> device;
  std::unique_ptr<PlainTunDevice> plain;
  {
    std::lock_guard<std::mutex> g(core->lock);
    tasks = std::move(core->tasks);
    routes = core->routes;
    device = std::move(core->device);
    plain = std::move(core->plain);
  }
  if (!co_await abort_and_wait(tasks, deadline)) co_await remove_device_of(core->device_name, core->device_index);
  co_await close_routes(std::move(routes));
  device.reset();
  plain.reset();
}

// One of the three tasks ended while the host runs: the TUN is torn down
// (its routes would lead into a dead device) and marked failed.
Task<void> supervise(std::shared_ptr<DesktopTunHost::Core> core) {
  std::vector<HostTask> tasks;
  {
    std::lock_guard<std::mutex> g(core->lock);
    tasks = core->tasks;
  }
  if (tasks.size() != 3) co_return;
  auto r = co_await (core->token.cancelled() || tasks[0].ended().cancelled() || tasks[1].ended().cancelled() ||
                     tasks[2].ended().cancelled());
  if (core->token.is_cancelled()) co_return;
  const std::size_t which = r.index() == 0 ? 0 : r.index() - 1;
  core->failed.store(true, std::memory_order_release);
  log::emit(log::Level::Error, kHostTarget, "desktop TUN task ended while the TUN was running; tearing the TUN down",
            {log::field("task", tasks[which].name()), log::field("device", core->device_name)});
  co_await release_core(core, Clock::now() + core->abort_wait);
}

Task<void> packet_stack_task(std::function<Task<IoResult<void>>(DesktopPacketStack)> run, DesktopPacketStack stack) {
  auto r = co_await run(std::move(stack));
  if (!r) {
    log::emit(log::Level::Error, kHostTarget, "desktop TUN packet stack stopped",
              {log::field("error", r.error().to_string())});
  }
}

Task<void> cancellation_watch_task(CancelToken token) { co_await token.cancelled(); }

ChainError staged(TunApplyStage stage, const ChainError& error) { return platform::staged_tun_error(stage, error); }

ChainError io_chain(std::string context, const IoError& error) {
  return ChainError(error.to_string()).context(std::move(context));
}

// What a start holds once the device exists; a failure releases it, after
// the tasks started so far were aborted and given a moment to end.
struct StartRun {
  std::shared_ptr<platform::DesktopTunDevice> device;
  CancelToken token;
  std::vector<HostTask> tasks;
  std::chrono::milliseconds abort_wait{1000};

  Task<Result<DesktopTunHost, ChainError>> fail(ChainError error) {
    token.cancel();
    if (!co_await abort_and_wait(tasks, Clock::now() + abort_wait) && device) {
      co_await remove_device_of(device->name(), device->index());
    }
    tasks.clear();
    device.reset();
    co_return unexpected(std::move(error));
  }
};

// The device build on the blocking pool: its result, or why the task failed.
struct DeviceBuild {
  std::optional<IoResult<std::shared_ptr<platform::DesktopTunDevice>>> built;
  std::string failure;
};

// Builds the extra engine lanes (1 .. lanes-1) and the primary lane's
// reader and writer.
struct EngineWiring {
  std::vector<tun::ShardLane> lanes;
  std::vector<std::shared_ptr<asio::io_context>> runtimes;
  tun::EngineThreadIo io;
};

// A variable through the hooks.
std::optional<std::string> env_of(const HostHooks& hooks, std::string_view name) {
  if (!hooks.settings.env) return std::nullopt;
  return hooks.settings.env(name);
}

std::function<void(std::uint8_t)> load_hook_or_none() {
  if (auto hook = engine_load_hook()) return std::move(*hook);
  return {};
}

// A lane's hosted runtime runs until the lane is released, which the packet
// stack does once the runner has returned, not until the host's token
// fires: a loop stopped with that token would strand the flow tasks on it
// that the runner's shutdown waits for.
struct LaneRuntime {
  LaneRuntime(std::shared_ptr<asio::io_context> c, CancelOnDrop s) : context(std::move(c)), stop(std::move(s)) {}
  std::shared_ptr<asio::io_context> context;
  CancelOnDrop stop;
};

// A lane's hosted runtime, within the runtime limit and until `abort`. A
// runtime that comes up after the wait gave up stops at once: its token is
// the lane's, cancelled when the wait's caller drops it.
Task<Result<std::shared_ptr<asio::io_context>, ChainError>> hosted_runtime_within(std::string name, std::size_t workers,
                                                                                 CancelToken token,
                                                                                 ThreadStartHook thread_start,
                                                                                 std::chrono::milliseconds limit,
                                                                                 CancelToken abort) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto spawned = platform::spawn_hosted_runtime_async(name, workers, std::move(token), std::move(thread_start));
  auto r = co_await (std::move(spawned) || timer.async_wait(kAwait) || abort.cancelled());
  if (r.index() == 1) {
    co_return unexpected(ChainError(fmt::format("{} runtime did not come up within {}s", name,
                                                std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
  }
  if (r.index() == 2) co_return unexpected(ChainError(std::string(kStartCancelled)));
  co_return std::move(std::get<0>(r));
}

Task<Result<EngineWiring, ChainError>> build_engine_wiring(const TunSettings& settings,
                                                            const platform::DesktopTunDevice& device,
                                                            const Sender<tun::FrameBatch>& ingress,
                                                            std::shared_ptr<tun::EngineAccess> engine,
                                                            const HostHooks& hooks, const CancelToken& abort) {
  EngineWiring w;
  std::vector<std::shared_ptr<netstack::InjectorSlot>> slots;
  const ThreadStartHook thread_start =
      hooks.engine_thread_start ? hooks.engine_thread_start : ThreadStartHook([] { engine_thread_start(); });
  if (settings.engine_lanes >= 2) {
    const std::optional<std::string> workers_raw = env_of(hooks, kShardWorkersVar);
    std::optional<std::string_view> workers_text;
    if (workers_raw) workers_text = *workers_raw;
    const std::size_t workers = platform::parse_shard_worker_count(workers_text);
    for (std::size_t n = 1; n < settings.engine_lanes; ++n) {
      auto slot = std::make_shared<netstack::InjectorSlot>();
      auto dup = device.duplicate();
      if (!dup) co_return unexpected(io_chain(fmt::format("build Linux engine lane {} writer", n), dup.error()));
      std::string name = fmt::format("lwip-shard-{}", n);
      CancelOnDrop stop{CancelToken()};
      auto runtime =
          co_await hosted_runtime_within(name, workers, stop.token(), thread_start, hooks.runtime_limit, abort);
      if (!runtime) co_return unexpected(std::move(runtime).error());
      auto held = std::make_shared<LaneRuntime>(*runtime, std::move(stop));
      // The lane's queue ends are closed: its frames come through its
      // injector, its output goes straight to the device.
      auto [in_tx, in_rx] = make_channel<tun::FrameBatch>(1);
      auto [out_tx, out_rx] = make_channel<tun::IpPacket>(1);
      tun::ShardLane lane;
      lane.runtime = held->context->get_executor();
      lane.ingress = std::move(in_rx);
      lane.egress = std::move(out_tx);
      tun::EngineThreadIo io;
      io.writer = std::make_shared<platform::DarwinLaneWriter>(std::move(*dup), device.framing(), settings.gso_tx);
      io.start_hook = thread_start;
      io.load_hook = load_hook_or_none();
      io.injector_slot = slot;
      lane.engine_thread_io = std::move(io);
      w.lanes.push_back(std::move(lane));
      w.runtimes.push_back(std::shared_ptr<asio::io_context>(held, held->context.get()));
      slots.push_back(std::move(slot));
    }
    log::emit(log::Level::Info, kHostTarget, "Linux engine lanes: injector-fed engine threads behind the primary reader",
              {log::field("lanes", settings.engine_lanes - 1), log::field("shard_workers", workers)});
  }

  auto fail = [](const IoError& e) {
    return unexpected(io_chain("build Linux TUN engine thread reader/writer", e));
  };
  auto reader_fd = device.duplicate();
  if (!reader_fd) co_return fail(reader_fd.error());
  auto writer_fd = device.duplicate();
  if (!writer_fd) co_return fail(writer_fd.error());
  // The own engine takes the kernel's TCP super-segments as they are.
  auto batch = platform::DarwinTunBatch::create(settings.mtu, device.framing(), platform::SuperSegments::KeepTcp);
  if (!batch) co_return fail(batch.error());
  platform::PendingPacketsConfig pending{platform::DarwinTunBatch::kBatchBytes, batch->pending_packets(), false};
  if (hooks.configure_pending_packets) {
    auto configured = batch->configure_pending_packets(reader_fd->get());
    if (!configured) co_return fail(configured.error());
    pending = *configured;
  }
  const int fd = reader_fd->get();
  const std::size_t batch_size = batch->size();
  platform::DarwinLaneReader::Options options;
  options.ipv6_enabled = [engine] { return engine->ipv6_enabled(); };
  options.injectors = std::move(slots);
  options.primary = ingress;
  w.io.reader = std::make_unique<platform::DarwinLaneReader>(std::move(*reader_fd), std::move(*batch), std::move(options));
  w.io.writer = std::make_shared<platform::DarwinLaneWriter>(std::move(*writer_fd), device.framing(), settings.gso_tx);
  w.io.start_hook = thread_start;
  w.io.load_hook = load_hook_or_none();
  log::emit(log::Level::Info, kHostTarget, "quarn-netstack engine thread active on Linux",
            {log::field("fd", fd), log::field("batch_size", batch_size),
             log::field("receive_buffer_bytes", pending.receive_buffer_bytes),
             log::field("pending_packets", pending.pending_packets),
             log::field("receive_buffer_raised", pending.raised)});
  co_return w;
}

Task<Result<DesktopTunHost, ChainError>> start_impl(config::RawTun tun, platform::PhysicalInterface physical,
                                                     StartParameters parameters,
                                                     std::shared_ptr<tunnel::TunnelInner> tunnel,
                                                     std::shared_ptr<dns::Resolver> resolver,
                                                     std::shared_ptr<listener::SnifferRuntime> sniffer, bool ipv6,
                                                     CancelToken abort, HostHooks hooks,
                                                     std::shared_ptr<DesktopTunHost::Core> core);

}  // namespace

// ---- the packet stack ------------------------------------------------------------------

Task<IoResult<void>> run_desktop_packet_stack(DesktopPacketStack stack) {
  stack.config.flow_limits = stack.parameters.flow_limits;
  co_return co_await tun::run_packet_stack_with_config(std::move(stack.engine), std::move(stack.ingress),
                                                       std::move(stack.egress), std::move(stack.cancel),
                                                       std::move(stack.ready), std::move(stack.config));
}

HostHooks HostHooks::system() {
  HostHooks h;
  h.create_device = [](const platform::TunDeviceConfig& config) { return platform::create_tun_device(config); };
  h.run_stack = [](DesktopPacketStack stack) { return run_desktop_packet_stack(std::move(stack)); };
  h.install_routes = [](const platform::PhysicalInterface& physical, const config::RawTun& tun, bool ipv6) {
    return platform::install_tun_routes(physical, tun, ipv6);
  };
  h.settings = SettingsSources::system();
  h.settings.engine_threads_available = true;
  return h;
}

// ---- the host ---------------------------------------------------------------------------

DesktopTunHost& DesktopTunHost::operator=(DesktopTunHost&& o) noexcept {
  if (this != &o) {
    DesktopTunHost dropped(std::move(*this));
    core_ = std::move(o.core_);
  }
  return *this;
}

DesktopTunHost::~DesktopTunHost() {
  if (!core_) return;
  // Dropped without a shutdown: nothing here may wait.
  core_->token.cancel();
  std::vector<HostTask> tasks;
  std::shared_ptr<platform::RouteState> routes;
  {
    std::lock_guard<std::mutex> g(core_->lock);
    tasks = std::move(core_->tasks);
    routes = core_->routes;
    core_->device.reset();
    core_->plain.reset();
  }
  for (const auto& t : tasks) t.abort();
  if (routes) post_blocking([routes] { platform::close_route_state(*routes); });
}

const std::string& DesktopTunHost::device_name() const { return core_->device_name; }

std::shared_ptr<platform::RouteState> DesktopTunHost::route_state() const {
  std::lock_guard<std::mutex> g(core_->lock);
  return core_->routes;
}

bool DesktopTunHost::ipv6() const { return core_->ipv6; }

bool DesktopTunHost::failed() const noexcept { return core_ && core_->failed.load(std::memory_order_acquire); }

std::vector<HostTask> DesktopTunHost::tasks() const {
  std::lock_guard<std::mutex> g(core_->lock);
  return core_->tasks;
}

bool DesktopTunHost::holds_shared_device() const {
  std::lock_guard<std::mutex> g(core_->lock);
  return core_->device != nullptr;
}

Task<void> DesktopTunHost::shutdown() {
  std::shared_ptr<Core> core = std::move(core_);
  if (!core) co_return;
  core->token.cancel();
  std::vector<HostTask> tasks;
  {
    std::lock_guard<std::mutex> g(core->lock);
    tasks = core->tasks;
  }
  // The whole stop stays within the limit: the tasks get it but a last
  // share, in which those still running are aborted (and the device removed
  // from under one that ignores its abort).
  const auto deadline = Clock::now() + core->stop_limit;
  const auto grace = std::min<Clock::duration>(core->abort_wait, core->stop_limit / 10);
  bool late = false;
  for (const auto& t : tasks) {
    if (!co_await t.wait_until(deadline - grace)) {
      late = true;
      break;
    }
  }
  if (late) {
    log::warn(kHostTarget, "desktop TUN tasks did not stop within {}s; releasing the device anyway",
              std::chrono::duration_cast<std::chrono::seconds>(core->stop_limit).count());
  }
  co_await release_core(std::move(core), deadline);
}

Task<Result<DesktopTunHost, ChainError>> DesktopTunHost::start(const config::RawTun& settings,
                                                               const platform::PhysicalInterface& physical,
                                                               const StartParameters& parameters,
                                                               std::shared_ptr<tunnel::TunnelInner> tunnel,
                                                               std::shared_ptr<dns::Resolver> resolver,
                                                               std::shared_ptr<listener::SnifferRuntime> sniffer,
                                                               bool ipv6, CancelToken abort, const HostHooks& hooks) {
  // The start races its waits against timers and the abort token: it runs on
  // a strand of its own.
  const auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<Core>();
  co_return co_await asio::co_spawn(fresh_strand(ex),
                                    start_impl(settings, physical, parameters, std::move(tunnel), std::move(resolver),
                                               std::move(sniffer), ipv6, std::move(abort), hooks, std::move(core)),
                                    asio::use_awaitable);
}

namespace {

Task<Result<DesktopTunHost, ChainError>> start_impl(config::RawTun tun, platform::PhysicalInterface physical,
                                                     StartParameters parameters,
                                                     std::shared_ptr<tunnel::TunnelInner> tunnel,
                                                     std::shared_ptr<dns::Resolver> resolver,
                                                     std::shared_ptr<listener::SnifferRuntime> sniffer, bool ipv6,
                                                     CancelToken abort, HostHooks hooks,
                                                     std::shared_ptr<DesktopTunHost::Core> core) {
  const auto ex = base_executor(co_await asio::this_coro::executor);

  // 1. Enabled?
  if (tun.enable != true) co_return unexpected(ChainError("desktop TUN start requested while tun.enable is not true"));

  // 2. Switches.
  auto resolved = resolve_tun_settings(tun, hooks.settings);
  if (!resolved) co_return unexpected(ChainError(std::move(resolved).error()));
  const TunSettings settings = std::move(*resolved);
  if (abort.is_cancelled()) co_return unexpected(ChainError(std::string(kStartCancelled)));

  // 3. The device, built on the blocking pool within its limit.
  platform::TunDeviceConfig device_config =
      platform::tun_device_config(tun.device ? std::optional<std::string_view>(*tun.device) : std::nullopt,
                                  settings.mtu, ipv6, tun.auto_route != false);
  device_config.receive_offload = settings.gso_rx;
  StartRun run;
  run.abort_wait = hooks.abort_wait;
  {
    auto create = hooks.create_device;
    auto job = [create, device_config]() {
      DeviceBuild b;
      try {
        b.built.emplace(create(device_config));
      } catch (const std::exception& e) {
        b.failure = e.what();
      } catch (...) {
        b.failure = "unknown exception";
      }
      return b;
    };
    asio::steady_timer limit(ex, hooks.device_limit);
    auto built = co_await (run_blocking(std::move(job)) || limit.async_wait(kAwait) || abort.cancelled());
    if (built.index() == 1) {
      co_return unexpected(staged(
          TunApplyStage::Device,
          ChainError(fmt::format("desktop TUN device creation did not complete within {}s; on Windows this usually "
                                 "means the Wintun driver install is blocked by security software or a concurrent "
                                 "device install",
                                 std::chrono::duration_cast<std::chrono::seconds>(hooks.device_limit).count()))));
    }
    if (built.index() == 2) co_return unexpected(ChainError(std::string(kStartCancelled)));
    DeviceBuild& b = std::get<0>(built);
    if (!b.built) {
      co_return unexpected(
          staged(TunApplyStage::Device, ChainError(b.failure).context("desktop TUN device build task failed")));
    }
    if (!*b.built) {
      co_return unexpected(
          staged(TunApplyStage::Device, io_chain("create desktop TUN device", b.built->error())));
    }
    run.device = std::move(**b.built);
  }

  // 4. Its name, as the kernel gave it.
  const std::string device_name = run.device->name();

  // 5. Host objects.
  run.token = core->token;
  std::unordered_map<IpAddr, IpAddr> overrides;
  if (tun.destination_override) overrides = *tun.destination_override;
  auto dns_gate = AsyncSemaphore::create(runtime_tuning().dns_burst_capacity);

  // 6. The kernel stacks (mixed, system): redirect sockets, NAT, listeners.
  std::shared_ptr<system_stack::SystemNat> nat;
  if (settings.kernel_tcp) {
    system_stack::SystemStackStart kernel;
    kernel.device = device_name;
    kernel.kernel_udp = settings.kernel_udp;
    kernel.ipv6 = ipv6;
    kernel.mtu = settings.mtu;
    kernel.token = run.token;
    kernel.config.tunnel = tunnel;
    kernel.config.sniffer = sniffer;
    kernel.config.destination_overrides = std::make_shared<const system_stack::DestinationOverrides>(overrides);
    kernel.config.resolver = resolver;
    kernel.config.dns_permits = dns_gate;
    kernel.config.direct_relay_buffers = settings.stack == ResolvedStack::System;
    auto starting = system_stack::start_system_stack(std::move(kernel), hooks.system_stack);
    auto started = co_await std::move(starting);
    if (!started) co_return co_await run.fail(std::move(started).error());
    nat = std::move(*started);
  }

  // 7. Queues.
  auto depths = resolve_queue_depths(tun, settings.mtu);
  if (!depths) co_return co_await run.fail(ChainError(std::move(depths).error()));
  auto [ingress_tx, ingress_rx] = make_channel<tun::FrameBatch>(depths->ingress_depth);
  auto [egress_tx, egress_rx] = make_channel<tun::IpPacket>(depths->egress_depth);
  auto [ready_tx, ready_rx] = make_oneshot<tun::ReadyReport>();

  // 8. The engine record and the ICMP settings.
  auto engine = std::make_shared<DesktopEngine>(tunnel, resolver, sniffer, overrides, ipv6);
  const std::uint64_t icmp_timeout = tun.icmp_timeout.value_or(0) == 0 ? 10 : *tun.icmp_timeout;

  tun::PacketStackConfig config;
  config.flow_limits = parameters.flow_limits;
  config.icmp.echo_time = std::chrono::seconds(icmp_timeout);
  config.icmp.local_only = tun.disable_icmp_forwarding.value_or(false);
  config.shards = settings.stack_shards();
  config.dns_gate = dns_gate;
  config.ingress_lock_chunk = settings.lock_chunk;
  config.mtu = settings.mtu;
  config.stack = settings.stack == ResolvedStack::Lwip ? tun::StackKind::Lwip : tun::StackKind::Quarn;

  // 9. Egress attachments: direct device egress on the queue path, the engine
  //    lanes in engine-thread mode.
  DesktopPacketStack stack;
  if (!settings.engine_thread) {
    if (settings.egress == EgressMode::Direct) config.direct_egress = std::make_shared<platform::DirectDeviceEgress>(run.device);
  } else {
    auto wiring = co_await build_engine_wiring(settings, *run.device, ingress_tx, engine, hooks, abort);
    if (!wiring) co_return co_await run.fail(std::move(wiring).error());
    config.engine_thread_io = std::move(wiring->io);
    config.lanes = std::move(wiring->lanes);
    stack.runtimes = std::move(wiring->runtimes);
  }

  // 10. The packet-stack task.
  stack.engine = engine;
  stack.ingress = std::move(ingress_rx);
  stack.egress = std::move(egress_tx);
  stack.cancel = run.token;
  stack.ready = std::move(ready_tx);
  stack.config = std::move(config);
  stack.parameters = parameters;
  run.tasks.push_back(HostTask::spawn(ex, packet_stack_task(hooks.run_stack, std::move(stack)), std::string(kStackTaskName)));

  // 11. Ready, within its limit.
  {
    asio::steady_timer limit(ex, hooks.ready_limit);
    auto ready = co_await (ready_rx.ready() || limit.async_wait(kAwait) || abort.cancelled());
    if (ready.index() == 2) co_return co_await run.fail(ChainError(std::string(kStartCancelled)));
    // A report that came in the turn the limit passed still counts.
    std::optional<tun::ReadyReport> report = ready_rx.try_recv();
    if (!report && ready.index() == 1) {
      co_return co_await run.fail(staged(
          TunApplyStage::Stack,
          ChainError(fmt::format("desktop TUN packet stack did not become ready within {}s",
                                 std::chrono::duration_cast<std::chrono::seconds>(hooks.ready_limit).count()))));
    }
    if (!report) {
      co_return co_await run.fail(
          staged(TunApplyStage::Stack, ChainError("desktop TUN packet stack exited before ready")));
    }
    if (!*report) co_return co_await run.fail(staged(TunApplyStage::Stack, ChainError(report->error())));
  }

  // 12. The reader slot.
  if (!settings.engine_thread) {
    CancelToken stop = run.token.child();
    platform::ReaderOptions options;
    options.mtu = settings.mtu;
    options.direct_inject = settings.inject == EgressMode::Direct;
    options.configure_pending_packets = hooks.configure_pending_packets;
    if (nat) {
      // With the virtio-net header the NAT rewrites super-segments (TCP and
      // UDP) and partial checksums as the kernel handed them up, and they go
      // back whole for the kernel to finish: towards the listeners always,
      // the listeners' answers with transmit offload (else cut to the MTU).
      // The stack behind (the own engine) takes TCP super-segments whole and
      // UDP ones as their datagrams.
      options.keep_offload = run.device->framing() == platform::TunFraming::VnetHeader;
      const bool answers_whole = settings.gso_tx;
      options.classifier = [nat, answers_whole](platform::ReadPacket& packet, Clock::time_point batch_time) {
        system_stack::PacketState state;
        state.partial_checksum = (packet.offload.flags & platform::kVnetNeedsCsum) != 0;
        switch (system_stack::process_packet(*nat, packet.bytes, batch_time, &state)) {
          case system_stack::PacketVerdict::Hairpin:
            packet.whole = !state.reply || answers_whole;
            return platform::PacketVerdict::Hairpin;
          case system_stack::PacketVerdict::Reset:
            packet.bytes = packet.bytes.first(wire::bare_tcp_packet_len(wire::ip_version(packet.bytes)));
            packet.offload = {};
            return platform::PacketVerdict::Hairpin;
          case system_stack::PacketVerdict::Drop: return platform::PacketVerdict::Drop;
          case system_stack::PacketVerdict::Pass: break;
        }
        return platform::PacketVerdict::Stack;
      };
    }
    // Each task on a strand of its own: its waits race completions against
    // cancellation.
    auto ended = platform::spawn_reader(fresh_strand(ex), run.device, stop, std::move(ingress_tx), std::move(options));
    if (!ended) co_return co_await run.fail(io_chain("start Linux TUN batch reader", ended.error()));
    run.tasks.push_back(HostTask::adopt(std::move(*ended), std::move(stop), std::string(kReaderTaskName)));
  } else {
    ingress_tx = Sender<tun::FrameBatch>();
    run.tasks.push_back(HostTask::spawn(ex, cancellation_watch_task(run.token), std::string(kWatchTaskName)));
  }

  // 13. The egress writer: through the shared device, or a duplicate of its
  //     descriptor in engine-thread mode.
  {
    CancelToken stop = run.token.child();
    IoResult<platform::WriterDevice> target = platform::WriterDevice::shared(run.device);
    if (settings.engine_thread) target = platform::WriterDevice::duplicate(*run.device);
    if (!target) co_return co_await run.fail(ChainError(target.error().to_string()));
    auto ended = platform::spawn_writer(fresh_strand(ex), std::move(*target), std::move(egress_rx), stop);
    if (!ended) co_return co_await run.fail(ChainError(ended.error().to_string()));
    run.tasks.push_back(HostTask::adopt(std::move(*ended), std::move(stop), std::string(kWriterTaskName)));
  }

  // 14. Routes, last: the traffic they attract finds a working path.
  std::shared_ptr<platform::RouteState> routes;
  if (tun.auto_route != false) {
    auto install = hooks.install_routes;
    auto job = [install, physical, tun, ipv6]() { return install(physical, tun, ipv6); };
    auto added = co_await (run_blocking(std::move(job)) || abort.cancelled());
    if (added.index() == 1) {
      // The blocking add goes on; what it added is removed when its result
      // is dropped with the route state.
      co_return co_await run.fail(ChainError(std::string(kStartCancelled)));
    }
    auto& result = std::get<0>(added);
    if (!result) co_return co_await run.fail(staged(TunApplyStage::Routes, result.error()));
    routes = std::move(*result);
  } else {
    // 15. A route state without routes.
    routes = std::make_shared<platform::RouteState>(platform::RouteLease{}, std::nullopt);
  }

  // 16.
  log::emit(log::Level::Info, kHostTarget, "desktop TUN started",
            {log::field("device", device_name), log::field("physical_interface", physical.name),
             log::field("mtu", settings.mtu), log::field("ipv6", ipv6)});

  core->device_name = device_name;
  core->device_index = run.device->index();
  core->ipv6 = ipv6;
  core->stop_limit = hooks.stop_limit;
  core->abort_wait = hooks.abort_wait;

  // 17. Engine-thread mode: the engine threads read the device through
  //     their own descriptors; the shared device goes when nobody else holds
  //     it, so that the event loop is not woken for every inbound burst.
  std::unique_ptr<PlainTunDevice> plain;
  if (settings.engine_thread) {
    auto dup = run.device->duplicate();
    if (!dup) {
      auto error = io_chain("dup the device for the engine thread", dup.error());
      auto failing = std::move(routes);
      co_await close_routes(std::move(failing));
      co_return co_await run.fail(std::move(error));
    }
    const long holders = run.device.use_count();
    if (holders == 1) {
      plain = std::make_unique<PlainTunDevice>(std::move(*dup), run.device->index());
      run.device.reset();
    } else {
      log::emit(log::Level::Warn, kHostTarget,
                "the asynchronous TUN device is still shared in engine-thread mode; its event-loop registration "
                "stays and wakes a worker for every inbound burst",
                {log::field("holders", holders)});
    }
  }

  // 18. The host.
  {
    std::lock_guard<std::mutex> g(core->lock);
    core->tasks = std::move(run.tasks);
    core->device = std::move(run.device);
    core->plain = std::move(plain);
    core->routes = std::move(routes);
  }
  asio::co_spawn(fresh_strand(ex), supervise(core), [](std::exception_ptr) {});
  co_return DesktopTunHost::adopt_core(std::move(core));
}

}  // namespace

}  // namespace quarn::desktop_tun
