#pragma once
// Engine threads: an OS thread of its own that drives one engine instead of
// the runner's service task. The thread owns the engine for its whole life.
// It sleeps in the engine's epoll set (netstack/splice.h), which watches the
// TUN device (through the lane's reader), a wake pipe and every spliced
// socket; it reads device frames straight into the engine, takes frames
// other threads hand it through its Injector, writes what the egress sink
// could not send directly, and otherwise runs the engine's housekeeping
// passes when a timer or a control message wants one.
//
// Other threads reach the engine only through EngineShared::post (the park
// waker then writes one byte to the wake pipe) and Injector::inject.
//
// Two latency knobs, both off by default: QUARN_NETSTACK_SPIN_POLLS keeps
// the thread polling without sleeping for that many empty waits after
// activity, and QUARN_NETSTACK_MODERATE_US holds the device unread for that
// long after a small burst that followed the previous one closely.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>

#include "common/fd.h"
#include "common/io_error.h"
#include "netstack/engine.h"
#include "netstack/io.h"
#include "netstack/lane.h"

namespace quarn::netstack {

// The thread's cumulative counters, reported every 5 s with statistics on.
struct EngineThreadCounters {
  std::atomic<std::uint64_t> waits{0};
  std::atomic<std::uint64_t> bursts{0};
  std::atomic<std::uint64_t> frames_in{0};
  std::atomic<std::uint64_t> spilled_frames{0};
  std::atomic<std::uint64_t> socket_events{0};
  std::atomic<std::uint64_t> writable_waits{0};
  std::atomic<std::uint64_t> backoffs{0};
  std::atomic<std::uint64_t> dropped_frames{0};
  std::atomic<std::uint64_t> injected_frames{0};
  std::atomic<std::uint64_t> injected_dropped{0};
  std::atomic<std::uint64_t> moderated_holds{0};
};

// A non-blocking, close-on-exec pipe; waking writes one byte, the thread
// drains them all at once.
class WakePipe {
 public:
  static IoResult<std::shared_ptr<WakePipe>> create();
  // Writes the byte 1, ignoring errors (a full pipe already wakes).
  void wake() const noexcept;
  // Reads everything waiting.
  void drain() const noexcept;
  int read_fd() const noexcept { return read_.get(); }

 private:
  WakePipe(UniqueFd read, UniqueFd write) : read_(std::move(read)), write_(std::move(write)) {}
  UniqueFd read_;
  UniqueFd write_;
};

// Frames handed to an engine thread by other threads, at most 4,096 queued.
class InjectQueue {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // Appends what fits and counts the rest as dropped; true when the thread
  // should be woken (the queue was not full already). After close() every
  // frame is dropped.
  bool push(std::vector<Packet>& frames, EngineThreadCounters& counters);
  // Swaps the queued frames into `out` (which must be empty).
  void take(std::vector<Packet>& out);
  // The thread has stopped: nothing is queued any more.
  void close();

 private:
  std::mutex lock_;
  std::vector<Packet> frames_;
  bool closed_ = false;
};

// How one thread's pieces are shared with its handle and its injectors.
struct EngineThreadCore {
  std::atomic<bool> stop{false};
  // Set once the thread's loop has ended and the engine is gone.
  std::atomic<bool> finished{false};
  std::shared_ptr<WakePipe> pipe;
  EngineThreadCounters counters;
  InjectQueue queue;
  std::shared_ptr<EngineShared> shared;
};

// The injector of one engine thread (netstack/lane.h's interface).
class EngineInjector final : public Injector {
 public:
  explicit EngineInjector(std::shared_ptr<EngineThreadCore> core) : core_(std::move(core)) {}
  // Queues what fits below 4,096 frames (the rest is dropped and counted)
  // and wakes the thread unless the queue was full before.
  void inject(std::vector<Packet> frames) override;

 private:
  std::shared_ptr<EngineThreadCore> core_;
};

// The settings a thread reads from the environment when it starts.
struct EngineThreadSettings {
  std::uint32_t spin_polls = 0;
  // Moderation: the hold after a small burst; off when absent.
  std::optional<std::int64_t> moderate_ns;
  std::uint64_t moderate_max_frames = 2;

  static EngineThreadSettings from_environment();
};

// ---- the loop's decisions (exposed for their tests) ---------------------------------

// The spin budget after a wait that returned `events` events.
std::uint32_t next_spin_budget(std::size_t events, std::uint32_t budget, std::uint32_t configured) noexcept;

struct WaitPlan {
  bool may_block = false;
  std::int64_t now = 0;
  std::optional<std::int64_t> deadline;
  // The end of a moderated hold, while one is active.
  std::optional<std::int64_t> hold_until;
};
// How long the thread waits: -1 without limit, else nanoseconds. Blocking
// waits run to the deadline rounded up to whole milliseconds (at most
// 2^31 - 1 ms); a hold cuts any non-zero wait to what is left of it.
std::int64_t wait_timeout_ns(const WaitPlan& plan) noexcept;

// Whether a burst of `frames` frames that ended `since_last_burst` ns after
// the previous one starts a moderated hold.
bool starts_moderated_hold(const EngineThreadSettings& settings, std::size_t frames, std::int64_t since_last_burst,
                           bool frame_held, bool waiting_writable) noexcept;

// ---- spilled frames ----------------------------------------------------------------

// Sleeps `ns` nanoseconds (resuming after signals); replaced in tests.
using SpillSleep = std::function<void(std::int64_t ns)>;
void sleep_nanos(std::int64_t ns);

struct SpillState {
  std::optional<Packet> held;
  bool waiting_writable = false;
};

// Writes the frames the egress sink spilled into its channel to `writer`,
// in order. With `wait_writable` (the device reports writability) the
// frame that did not fit is held until it does; otherwise it is retried
// after 250 µs, 500 µs and then 1 ms per try, and a frame still refused
// after 3 ms of sleeps is dropped together with the rest of that drain.
// Frames the device rejects are dropped. Returns whether the thread must
// wait for writability (state.waiting_writable).
bool drain_spill(StackEgress& egress, LaneWriter& writer, SpillState& state, EngineThreadCounters& counters,
                 const SpillSleep& sleep, bool wait_writable);

// ---- the thread --------------------------------------------------------------------

class EngineThread {
 public:
  struct Options {
    // Overrides the settings read from the environment (tests).
    std::optional<EngineThreadSettings> settings;
    // Replaces the spill backoff's sleep (tests).
    SpillSleep sleep;
  };

  // Starts a thread named `name` (at most 15 bytes) that drives the stack
  // whose halves are given, reading the device through `reader` (none: a
  // thread fed only by its injector) and writing through `writer`.
  // `start_hook` runs first on the new thread. On failure everything given
  // is released (the engine exits).
  static IoResult<EngineThread> spawn(std::string name, StackIngress ingress, StackEgress egress,
                                      std::unique_ptr<LaneReader> reader, std::shared_ptr<LaneWriter> writer,
                                      std::function<void()> start_hook, Options options = {});

  EngineThread(EngineThread&& o) noexcept;
  EngineThread& operator=(EngineThread&& o) noexcept;
  // Stops the thread (flag and one pipe byte) and detaches it.
  ~EngineThread();

  std::shared_ptr<Injector> injector() const { return std::make_shared<EngineInjector>(core_); }
  const EngineThreadCounters& counters() const noexcept { return core_->counters; }
  std::shared_ptr<EngineShared> shared() const { return core_->shared; }

  // Sets the stop flag and writes one byte to the wake pipe (only the
  // first request writes it).
  void request_stop() noexcept;
  // Waits for the thread's end (after request_stop); blocks.
  void join();
  bool joinable() const noexcept { return joinable_; }
  // Whether the thread's loop has ended and its engine is gone.
  bool finished() const noexcept { return core_ && core_->finished.load(std::memory_order_acquire); }

 private:
  EngineThread() = default;
  void release() noexcept;

  std::shared_ptr<EngineThreadCore> core_;
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace quarn::netstack
