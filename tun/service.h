#pragma once
// The background work that keeps a facade stack moving in the runner's
// queue mode: the stack service task, which sleeps until the own engine
// needs attention (a control message, a timer deadline) and then runs one
// service cycle, and the egress pump, which hands the stack's output to the
// device, straight through the host's direct writer or packet by packet
// through the channel to the host's writer task.

#include <cstddef>
#include <memory>
#include <mutex>

#include "common/async.h"
#include "common/channel.h"
#include "tun/netstack.h"

namespace boost::asio {
class any_io_executor;
}

namespace quarn::netstack {
class EngineShared;
}

namespace quarn::tun {

// A stack's ingress half behind the lock that the runner's input and the
// service task take around every call (never across a wait).
struct LockedIngress {
  explicit LockedIngress(std::unique_ptr<StackIngress> i) : ingress(std::move(i)) {}
  std::mutex lock;
  std::unique_ptr<StackIngress> ingress;
};

// Completes when the engine needs a service cycle: at once when a control
// message waits or exit was asked; otherwise after the engine's wake
// notification or, with a timer armed, at its deadline. Publishes what it
// sleeps until, so that the engine can wake it earlier.
Task<void> wait_stack_service(netstack::EngineShared& shared);

// Starts the service task of an own-engine ingress on `loop` (nothing for
// lwIP). The task keeps only a weak reference to the ingress: it ends at
// its next wake-up once the ingress is dropped, or once the engine exited.
void spawn_stack_service_task(const std::shared_ptr<LockedIngress>& ingress, const boost::asio::any_io_executor& loop);

// Runs until the stack's output ends or the writer channel closes. With a
// direct writer, batches go straight to the device until the device does
// not take a whole batch or a write fails; from then on (for good) they go
// through `writer`.
Task<void> run_legacy_stack_egress_pump(std::unique_ptr<StackEgress> egress, Sender<IpPacket> writer,
                                        std::shared_ptr<DirectEgress> direct, std::size_t batch_limit);

}  // namespace quarn::tun
