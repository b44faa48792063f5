#pragma once
// The runner's engine threads: an own-engine stack handed to a thread of
// its own (netstack/thread_driver.h) that reads and writes the TUN device
// itself through the host's lane reader and writer, and the stopper that
// ends such a thread and joins it away from the event loops.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/cancel_token.h"
#include "common/io_error.h"
#include "netstack/io.h"
#include "netstack/lane.h"

namespace quarn::netstack {
class EngineThread;
}

namespace quarn::tun {

class NetStack;

// What the host gives for one engine thread.
struct EngineThreadIo {
  // The thread's device writer.
  std::shared_ptr<netstack::LaneWriter> writer;
  // Its device reader; none for a thread fed only by its injector.
  std::unique_ptr<netstack::LaneReader> reader;
  // Runs first on the new thread (its scheduling class).
  std::function<void()> start_hook;
  // Installed as the engine's load hook.
  std::function<void(std::uint8_t)> load_hook;
  // Receives the thread's injector, so that the host's reader can pass
  // frames to this engine.
  std::shared_ptr<netstack::InjectorSlot> injector_slot;
};

struct StartedEngineThread {
  std::unique_ptr<netstack::EngineThread> thread;
  std::shared_ptr<netstack::Injector> injector;
};

// Hands an own-engine stack to a new thread named `name`: the load hook is
// installed, the thread spawned, and its injector put into the slot (a slot
// already set keeps its value). An lwIP stack fails.
IoResult<StartedEngineThread> start_engine_thread(NetStack stack, std::string name, EngineThreadIo io);

// Waits until `stop` is cancelled, then stops the thread (its flag and one
// pipe byte) and joins it on the blocking pool (never on a loop thread),
// and logs "quarn-netstack engine thread stopped".
Task<void> engine_thread_stopper(std::unique_ptr<netstack::EngineThread> thread, CancelToken stop);

// Stops every thread and joins them all away from the loop threads.
Task<void> join_engine_threads(std::vector<std::unique_ptr<netstack::EngineThread>> threads);

}  // namespace quarn::tun
