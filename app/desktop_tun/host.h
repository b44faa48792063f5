#pragma once
// DesktopTunHost: one running desktop TUN. start brings it up in a fixed
// order (switches, device, queues, engine record, lanes, packet-stack task,
// the wait for the stack to be ready, reader, writer, routes) and returns
// the host, which owns the device, its three tasks, the cancellation token
// and the owned routes; shutdown stops it within 2 s and releases it.
//
// Failures carry their stage ("[tun-stage=device] …", "stack", "routes");
// other start errors are untagged (the controller tags them preflight).
// Whatever fails once the device exists, start cancels the host token,
// aborts the tasks it started and waits a moment for them, so that no task
// keeps the device alive after start returns.
//
// A supervisor watches the three tasks: one that ends while the host runs
// tears the host down (routes removed, device released, one ERROR line) and
// marks it failed, so that the controller starts anew on the next apply.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_tun/host_task.h"
#include "app/desktop_tun/settings.h"
#include "app/system_stack/wiring.h"
#include "common/async.h"
#include "common/cancel_token.h"
#include "common/channel.h"
#include "common/io_error.h"
#include "common/oneshot.h"
#include "common/result.h"
#include "common/text.h"
#include "config/raw_tun.h"
#include "netstack/lane.h"
#include "platform/routes/physical_network.h"
#include "platform/routes/route_ownership.h"
#include "platform/tun/hosted_runtime.h"
#include "platform/tun/tun_device.h"
#include "tun/engine_access.h"
#include "tun/runner.h"

namespace boost::asio {
class io_context;
}
namespace quarn::listener {
class SnifferRuntime;
}

namespace quarn::desktop_tun {

// What the engine hands every start, unchanged.
struct StartParameters {
  tun::FlowLimits flow_limits;
};

using platform::ThreadStartHook;

// Everything the packet-stack task hands the runner. In engine-thread mode
// the configuration carries the primary lane's reader and writer and one
// lane per extra engine; `runtimes` keeps the extra lanes' hosted runtimes
// alive for the runner's life.
struct DesktopPacketStack {
  std::shared_ptr<tun::EngineAccess> engine;
  Receiver<tun::FrameBatch> ingress;
  Sender<tun::IpPacket> egress;
  CancelToken cancel;
  OneshotSender<tun::ReadyReport> ready;
  tun::PacketStackConfig config;
  StartParameters parameters;
  std::vector<std::shared_ptr<boost::asio::io_context>> runtimes;
};

// The desktop entry of the packet-stack runner.
Task<IoResult<void>> run_desktop_packet_stack(DesktopPacketStack stack);

// What start calls that a test may replace.
struct HostHooks {
  // Blocking; runs on the blocking pool.
  std::function<IoResult<std::shared_ptr<platform::DesktopTunDevice>>(const platform::TunDeviceConfig&)> create_device;
  std::function<Task<IoResult<void>>(DesktopPacketStack)> run_stack;
  // Blocking; runs on the blocking pool. The first failing add removes what
  // was added before it.
  std::function<Result<std::shared_ptr<platform::RouteState>, ChainError>(
      const platform::PhysicalInterface&, const config::RawTun&, bool)>
      install_routes;
  SettingsSources settings = SettingsSources::system();
  // The kernel stacks' redirect sockets and their blocking steps.
  system_stack::SystemStackHooks system_stack;
  // Size the device's pending-packet queue (a real TUN device).
  bool configure_pending_packets = true;
  // What each engine-lane thread (the hosted runtimes' and the engine
  // threads') runs first.
  ThreadStartHook engine_thread_start;
  std::chrono::milliseconds device_limit{10000};
  // How long an engine lane's hosted runtime may take to come up.
  std::chrono::milliseconds runtime_limit{10000};
  std::chrono::milliseconds ready_limit{15000};
  std::chrono::milliseconds stop_limit{2000};
  // How long a failed start, and a shutdown past its limit, wait for aborted
  // tasks.
  std::chrono::milliseconds abort_wait{1000};

  static HostHooks system();
};

class DesktopTunHost {
 public:
  struct Core;

  DesktopTunHost() = default;
  DesktopTunHost(DesktopTunHost&&) noexcept = default;
  DesktopTunHost& operator=(DesktopTunHost&&) noexcept;
  DesktopTunHost(const DesktopTunHost&) = delete;
  DesktopTunHost& operator=(const DesktopTunHost&) = delete;
  // Releases the host without waiting (routes go on the blocking pool).
  ~DesktopTunHost();

  // Brings up a TUN for `settings`. `abort` ends a start in progress (its
  // error then reads "desktop TUN start was cancelled").
  static Task<Result<DesktopTunHost, ChainError>> start(const config::RawTun& settings,
                                                        const platform::PhysicalInterface& physical,
                                                        const StartParameters& parameters,
                                                        std::shared_ptr<tunnel::TunnelInner> tunnel,
                                                        std::shared_ptr<dns::Resolver> resolver,
                                                        std::shared_ptr<listener::SnifferRuntime> sniffer, bool ipv6,
                                                        CancelToken abort, const HostHooks& hooks);

  // Cancels the host, waits up to the stop limit for its tasks (then aborts
  // those still running and waits a moment more), removes its routes on the
  // blocking pool and releases the device. Never fails; the host is empty
  // afterwards.
  Task<void> shutdown();

  explicit operator bool() const noexcept { return core_ != nullptr; }
  const std::string& device_name() const;
  std::shared_ptr<platform::RouteState> route_state() const;
  bool ipv6() const;
  // True once the supervisor tore the host down.
  bool failed() const noexcept;
  // The task handles: packet stack, reader slot, writer.
  std::vector<HostTask> tasks() const;
  // Whether the host keeps the shared device (false after the engine-thread
  // handoff to a plain descriptor).
  bool holds_shared_device() const;

  // The host over a started core (start's own use).
  static DesktopTunHost adopt_core(std::shared_ptr<Core> core) { return DesktopTunHost(std::move(core)); }

 private:
  explicit DesktopTunHost(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The three host task names, in list order.
inline constexpr std::string_view kStackTaskName = "packet stack";
inline constexpr std::string_view kReaderTaskName = "reader";
inline constexpr std::string_view kWatchTaskName = "cancellation watch";
inline constexpr std::string_view kWriterTaskName = "writer";

}  // namespace quarn::desktop_tun
