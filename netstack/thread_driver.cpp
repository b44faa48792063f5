/*
 * Runs a network stack's engine on a thread of its own, moving frames between the stack and a
 * device. Spawning hooks a wake pipe, a direct device writer and the shared poller into the stack,
 * then hands a loop object to the new thread, which owns and destroys it. A round of the loop
 * works out how long to wait, sorts the poller's events, retries a held frame, runs an engine pass
 * or plain housekeeping, and writes out what spilled. Other threads reach the loop through a
 * shared core holding the stop flag, the inject queue and the counters. They change that state
 * first and write to the pipe second, so a blocked wait returns and finds the change.
 */
#include "netstack/thread_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/log.h"
#include "netstack/lib.h"
#include "netstack/splice.h"
#include "netstack/stats.h"

namespace quarn::netstack {

namespace {

constexpr std::string_view kThreadTarget = "quarn_netstack::thread_driver";
constexpr std::int64_t kUs = 1'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::size_t kStackBytes = 2 * 1024 * 1024;
constexpr std::size_t kBurstFrames = 64;
constexpr std::int64_t kMaxBlockMs = 0x7fffffff;

bool would_block(const std::error_code& e) noexcept {
  return e == std::errc::operation_would_block || e == std::errc::resource_unavailable_try_again;
}

IoError os_error(int code, std::string_view what) {
  return IoError(io_error_kind_from_errno(code), std::string(what) + ": " + std::strerror(code));
}

}  // namespace

// ---- wake pipe and inject queue ------------------------------------------------------

IoResult<std::shared_ptr<WakePipe>> WakePipe::create() {
  int fds[2];
  // Both ends must be non-blocking: wake() must not stall its caller on a full pipe, and drain()
  // reads until the pipe is empty, which would hang on a blocking descriptor.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Unexpected<IoError>{IoError::from_errno(errno)};
  return std::shared_ptr<WakePipe>(new WakePipe(UniqueFd(fds[0]), UniqueFd(fds[1])));
}

void WakePipe::wake() const noexcept {
  const std::uint8_t one = 1;
  // The result can be ignored when the pipe is full, because the unread bytes already keep the
  // read end readable and the poller will report it. Several wakes before a drain merge into one.
  [[maybe_unused]] const ssize_t n = ::write(write_.get(), &one, 1);
}

void WakePipe::drain() const noexcept {
  std::array<std::uint8_t, 64> buf;
  while (::read(read_.get(), buf.data(), buf.size()) > 0) {
  }
}

// Takes as much of the batch as fits, in order, and drops the tail: with room for 10, a batch of
// 16 queues the first 10 and counts 6 as dropped. The caller's vector comes back empty in every
// case. The result says whether the caller must wake the loop; a closed queue drops the whole
// batch and asks for no wake.
bool InjectQueue::push(std::vector<Packet>& frames, EngineThreadCounters& counters) {
  std::size_t dropped = 0;
  bool wake = false;
  {
    std::lock_guard g(lock_);
    if (closed_) {
      dropped = frames.size();
    } else {
      const std::size_t before = frames_.size();
      // A queue that is already full needs no new wake, since the push that filled it returned
      // true to its own caller.
      wake = before < kCapacity;
      const std::size_t room = before < kCapacity ? kCapacity - before : 0;
      const std::size_t taken = std::min(room, frames.size());
      if (frames_.capacity() == 0) frames_.reserve(std::min<std::size_t>(kCapacity, 256));
      std::move(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(taken), std::back_inserter(frames_));
      dropped = frames.size() - taken;
    }
  }
  // The frames that did not fit go with the batch, outside the lock.
  frames.clear();
  if (dropped > 0) counters.injected_dropped.fetch_add(dropped, std::memory_order_relaxed);
  return wake;
}

// Swaps instead of copying, so the lock is held briefly and the two vectors trade their storage
// back and forth. The caller must pass an empty vector, or its old contents would land in the
// queue.
void InjectQueue::take(std::vector<Packet>& out) {
  std::lock_guard g(lock_);
  out.swap(frames_);
}

void InjectQueue::close() {
  // Declared before the guard so that it is destroyed after the guard: the queued frames are freed
  // once the lock is released.
  std::vector<Packet> gone;
  std::lock_guard g(lock_);
  closed_ = true;
  gone.swap(frames_);
}

void EngineInjector::inject(std::vector<Packet> frames) {
  if (frames.empty()) return;
  if (core_->queue.push(frames, core_->counters)) core_->pipe->wake();
}

// ---- settings and the loop's decisions -----------------------------------------------

EngineThreadSettings EngineThreadSettings::from_environment() {
  EngineThreadSettings s;
  s.spin_polls = read_spin_polls();
  if (const auto us = netstack::moderate_us()) {
    // The clamp is a quarter of the maximum, not the maximum itself, so that the fourfold window
    // in starts_moderated_hold still fits and adding the value to the current time leaves
    // headroom.
    s.moderate_ns = *us > std::numeric_limits<std::int64_t>::max() / kUs ? std::numeric_limits<std::int64_t>::max() / 4
                                                                          : *us * kUs;
    s.moderate_max_frames = netstack::moderate_max_frames();
  }
  return s;
}

// Gives the number of further polls that must not block. With 3 configured, a round with events
// sets 3, and three empty polls count it down through 2 and 1 to 0, after which the loop may
// block.
std::uint32_t next_spin_budget(std::size_t events, std::uint32_t budget, std::uint32_t configured) noexcept {
  // A full event array may mean that more events are pending, so the budget stays at 1 or higher
  // and the next wait returns at once, even when no spinning is configured.
  if (events >= RawPoller::kMaxEvents) return std::max<std::uint32_t>(budget, 1);
  if (events > 0) return configured;
  return budget > 0 ? budget - 1 : 0;
}

// Returns 0 for a plain poll, -1 for a wait without limit, or a positive number of nanoseconds. An
// engine deadline is rounded up to whole milliseconds, while a hold keeps its exact length. A
// deadline 1,200,000 ns away gives 2,000,000, and a hold ending in 50,000 ns cuts that to 50,000.
std::int64_t wait_timeout_ns(const WaitPlan& plan) noexcept {
  std::int64_t timeout = 0;
  if (plan.may_block) {
    if (!plan.deadline) {
      timeout = -1;
    } else if (*plan.deadline <= plan.now) {
      timeout = 0;
    } else {
      const std::int64_t left = *plan.deadline - plan.now;
      // Rounding down would wake the thread just before the deadline and make it poll with a zero
      // timeout until the time came. The cap also keeps the multiplication below far from
      // overflow.
      const std::int64_t ms = std::min<std::int64_t>(left / kMs + (left % kMs != 0 ? 1 : 0), kMaxBlockMs);
      timeout = ms * kMs;
    }
  }
  // A hold can shorten a wait but not lengthen one, so a timeout of 0 stays 0. A hold that has
  // already ended gives 0.
  if (plan.hold_until && timeout != 0) {
    const std::int64_t left = *plan.hold_until > plan.now ? *plan.hold_until - plan.now : 0;
    timeout = timeout < 0 ? left : std::min(timeout, left);
  }
  return timeout;
}

// Decides whether to stop watching the device for a short while so that more frames gather. It
// takes a small burst that closely follows the last one: with a 50 us setting the window is 200
// us, so a gap of 150 us starts a hold and one of 200 us does not. A held frame or a wait for
// writability rules it out.
bool starts_moderated_hold(const EngineThreadSettings& settings, std::size_t frames, std::int64_t since_last_burst,
                           bool frame_held, bool waiting_writable) noexcept {
  if (!settings.moderate_ns || frame_held || waiting_writable) return false;
  if (frames == 0 || frames > settings.moderate_max_frames) return false;
  const std::int64_t window = *settings.moderate_ns > std::numeric_limits<std::int64_t>::max() / 4
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : 4 * *settings.moderate_ns;
  // The caller passes 0 when there was no earlier burst, so the first burst cannot start a hold.
  return since_last_burst > 0 && since_last_burst < window;
}

// ---- spilled frames -----------------------------------------------------------------

void sleep_nanos(std::int64_t ns) {
  timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // A signal ends nanosleep early and leaves the remaining time in the same struct, so the loop
  // sleeps the rest and not the full span again.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

namespace {

// One spilled frame into the device: a super-segment through the gathering
// call, the one that carries its cut size.
Result<void, std::error_code> write_spilled(LaneWriter& writer, const Packet& frame) {
  if (frame.gso_size() == 0) return writer.write_frame(frame.bytes());
  GatherFrame f;
  f.header = frame.bytes();
  f.gso_size = frame.gso_size();
  auto taken = writer.write_gather_batch(std::span<const GatherFrame>(&f, 1));
  if (!taken) return unexpected(taken.error());
  // Zero frames taken without an error is turned into would-block, so drain_spill needs a single
  // test for a full device on both write paths.
  if (*taken == 0) return unexpected(std::make_error_code(std::errc::operation_would_block));
  return {};
}

}  // namespace

// Writes the held frame, then the egress queue in order, until the queue is empty or the device is
// full. Returns true only when a frame was put in state.held to wait for a write event; the caller
// must then watch for writability and call again. Without wait_writable, a full device is retried
// after sleeps on this thread, and frames are dropped if it stays full.
bool drain_spill(StackEgress& egress, LaneWriter& writer, SpillState& state, EngineThreadCounters& counters,
                 const SpillSleep& sleep, bool wait_writable) {
  bool giving_up = false;
  const auto rejected = [](const std::error_code& e) {
    log::emit(log::Level::Debug, kThreadTarget, "quarn-netstack: engine thread dropped a frame the device rejected",
              {log::field("error", e.message())});
  };
  for (;;) {
    Packet frame;
    // The held frame was taken off the queue earlier, so it must go out before anything still
    // queued, or frames would be reordered.
    if (state.held) {
      frame = std::move(*state.held);
      state.held.reset();
    } else {
      std::optional<Packet> next = egress.try_recv();
      if (!next) break;
      egress.release_writers();
      frame = std::move(*next);
    }
    if (giving_up) {
      // The device stayed full through a whole backoff: the rest of this
      // drain goes without more sleeps.
      counters.dropped_frames.fetch_add(1, std::memory_order_relaxed);
      // The loop keeps receiving, so the queue is still emptied; the frames are counted and
      // discarded without touching the device.
      continue;
    }
    auto written = write_spilled(writer, frame);
    if (written) {
      counters.spilled_frames.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!would_block(written.error())) {
      rejected(written.error());
      continue;
    }
    if (wait_writable) {
      state.held = std::move(frame);
      // The flag stays set across repeated attempts, so the counter records one wait however often
      // the same stretch of fullness is met.
      if (!state.waiting_writable) {
        state.waiting_writable = true;
        counters.writable_waits.fetch_add(1, std::memory_order_relaxed);
      }
      return true;
    }
    std::int64_t slept = 0;
    for (int tries = 0;; ++tries) {
      // The pauses are 250 us, 500 us, then 1 ms each. Their sum runs 0.25, 0.75, 1.75, 2.75 and
      // 3.75 ms, so the 3 ms limit is crossed after the fifth pause and its retry. The sum counts
      // requested time, not measured time.
      const std::int64_t pause = tries == 0 ? 250 * kUs : tries == 1 ? 500 * kUs : kMs;
      sleep(pause);
      slept += pause;
      counters.backoffs.fetch_add(1, std::memory_order_relaxed);
      auto again = write_spilled(writer, frame);
      if (again) {
        counters.spilled_frames.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      if (!would_block(again.error())) {
        rejected(again.error());
        counters.dropped_frames.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      if (slept >= 3 * kMs) {
        counters.dropped_frames.fetch_add(1, std::memory_order_relaxed);
        giving_up = true;
        break;
      }
    }
  }
  // Reached only with the queue empty and no frame held; the early return above skips it because
  // work is left over.
  egress.drained();
  state.waiting_writable = false;
  return false;
}

// ---- the thread's loop ----------------------------------------------------------------

namespace {

// State of one engine thread. spawn() builds it on the calling thread, and from then on run() and
// its helpers use it on the new thread alone. What other threads may touch lives in the core,
// which is shared.
class ThreadLoop {
 public:
  ThreadLoop(std::string name, std::shared_ptr<EngineThreadCore> core, StackIngress ingress, StackEgress egress,
             std::unique_ptr<LaneReader> reader, std::shared_ptr<LaneWriter> writer, std::function<void()> start_hook,
             std::shared_ptr<SplicePoller> poller, EngineThread::Options options)
      : name_(std::move(name)),
        core_(std::move(core)),
        ingress_(std::move(ingress)),
        egress_(std::move(egress)),
        reader_(std::move(reader)),
        writer_(std::move(writer)),
        start_hook_(std::move(start_hook)),
        poller_(std::move(poller)),
        options_(std::move(options)) {
    // drain_spill calls this without a test, so an empty function is replaced here.
    if (!options_.sleep) options_.sleep = sleep_nanos;
  }

  void run();
  const std::shared_ptr<EngineThreadCore>& core() const noexcept { return core_; }

 private:
  class Input;
  class Sink;

  bool set_device_interest(std::uint8_t want);
  void fail(IoError error) {
    // The first error is kept, since later ones are often its consequences. Recording it does not
    // unwind anything: the loop ends when it next tests failed_.
    if (!failed_) error_ = std::move(error);
    failed_ = true;
  }
  void spill();
  void input_pass(bool device_readable);
  void report(std::int64_t now);
  void leave();

  std::string name_;
  std::shared_ptr<EngineThreadCore> core_;
  StackIngress ingress_;
  StackEgress egress_;
  std::unique_ptr<LaneReader> reader_;
  std::shared_ptr<LaneWriter> writer_;
  std::function<void()> start_hook_;
  std::shared_ptr<SplicePoller> poller_;
  EngineThread::Options options_;

  EngineThreadSettings settings_;
  int device_fd_ = -1;
  // Mirrors the mask registered with the poller, which needs the old mask as well as the new one.
  // It changes only after an update succeeds; 0 means the device is not registered.
  std::uint8_t device_interest_ = 0;
  bool pipe_registered_ = false;
  bool wait_writable_ = false;
  SpillState spill_;
  std::uint32_t spin_ = 0;
  bool hold_active_ = false;
  std::int64_t hold_until_ = 0;
  std::optional<std::int64_t> last_burst_;
  std::int64_t last_report_ = 0;
  // Swapped with the inject queue in each round, and cleared after the pass that consumed it.
  std::vector<Packet> injected_;
  std::array<PollEvent, RawPoller::kMaxEvents> events_{};
  bool failed_ = false;
  IoError error_;
};

class ThreadLoop::Sink final : public FrameSink {
 public:
  explicit Sink(Engine& engine) : engine_(engine) {}
  void frame(FrameBytes bytes) override { engine_.feed_frame(bytes); }

 private:
  Engine& engine_;
};

// Work handed to Engine::pass, which calls back into run(). Device frames go in first, through
// Sink during the read, followed by the injected ones.
class ThreadLoop::Input final : public Engine::PassInput {
 public:
  Input(ThreadLoop& loop, bool device_readable) : loop_(loop), device_readable_(device_readable) {}
  void run(Engine& engine) override {
    if (device_readable_ && loop_.reader_) {
      Sink sink(engine);
      auto got = loop_.reader_->read_burst(kBurstFrames, sink);
      if (got) {
        frames_ = *got;
      } else if (got.error().kind() != IoErrorKind::WouldBlock) {
        loop_.fail(got.error());
      }
    }
    for (const Packet& f : loop_.injected_) engine.feed_frame(f.bytes());
  }
  std::size_t frames() const noexcept { return frames_; }

 private:
  ThreadLoop& loop_;
  bool device_readable_;
  std::size_t frames_ = 0;
};

bool ThreadLoop::set_device_interest(std::uint8_t want) {
  // Without a descriptor there is nothing to register, and this counts as success, so callers need
  // no special case for such a device.
  if (device_fd_ < 0 || want == device_interest_) return true;
  auto r = poller_->raw().update(device_fd_, kDeviceToken, want, device_interest_);
  if (!r) {
    fail(os_error(r.error().value(), "engine thread: device registration"));
    return false;
  }
  device_interest_ = want;
  return true;
}

void ThreadLoop::spill() {
  const bool wait = drain_spill(egress_, *writer_, spill_, core_->counters, options_.sleep, wait_writable_);
  const std::uint8_t want =
      static_cast<std::uint8_t>(wait ? device_interest_ | kWriteInterest : device_interest_ & ~kWriteInterest);
  set_device_interest(want);
}

void ThreadLoop::input_pass(bool device_readable) {
  Engine& engine = ingress_.engine();
  engine.set_frames_outlive_burst(reader_ && reader_->frames_outlive_burst());
  Input input(*this, device_readable);
  engine.pass(&input);
  // The reader's frames may be reused from here on.
  engine.set_frames_outlive_burst(false);
  EngineThreadCounters& c = core_->counters;
  const std::size_t frames = input.frames();
  if (frames > 0) {
    c.bursts.fetch_add(1, std::memory_order_relaxed);
    c.frames_in.fetch_add(frames, std::memory_order_relaxed);
    const std::int64_t now = engine.shared().elapsed_nanos();
    // Bursts are timed whether or not a hold starts, so the next one is compared with its direct
    // predecessor. With no predecessor the gap is 0, which starts_moderated_hold refuses.
    const std::int64_t since = last_burst_ ? now - *last_burst_ : 0;
    if (starts_moderated_hold(settings_, frames, since, spill_.held.has_value(), spill_.waiting_writable)) {
      // Dropping read interest keeps the poller from waking the thread for the device during the
      // hold. Other events still end the wait and are served as usual.
      if (set_device_interest(static_cast<std::uint8_t>(device_interest_ & ~kReadInterest))) {
        c.moderated_holds.fetch_add(1, std::memory_order_relaxed);
        hold_active_ = true;
        hold_until_ = now + *settings_.moderate_ns;
      }
    }
    last_burst_ = now;
  }
  c.injected_frames.fetch_add(injected_.size(), std::memory_order_relaxed);
  // The vector keeps its room for the next swap.
  injected_.clear();
}

void ThreadLoop::report(std::int64_t now) {
  // The counters are running totals, not amounts since the last report. They are loaded one by
  // one, so a line may mix values from slightly different moments.
  if (now - last_report_ < static_cast<std::int64_t>(stats::kReportPeriodNanos)) return;
  last_report_ = now;
  const EngineThreadCounters& c = core_->counters;
  const auto v = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  log::emit(log::Level::Info, kThreadTarget, "quarn-netstack engine thread",
            {log::field("waits", v(c.waits)), log::field("bursts", v(c.bursts)),
             log::field("frames_in", v(c.frames_in)), log::field("spilled_frames", v(c.spilled_frames)),
             log::field("socket_events", v(c.socket_events)), log::field("writable_waits", v(c.writable_waits)),
             log::field("backoffs", v(c.backoffs)), log::field("dropped_frames", v(c.dropped_frames)),
             log::field("injected_frames", v(c.injected_frames)),
             log::field("injected_dropped", v(c.injected_dropped)),
             log::field("moderated_holds", v(c.moderated_holds))});
}

void ThreadLoop::run() {
  ::pthread_setname_np(::pthread_self(), name_.c_str());
  if (start_hook_) {
    start_hook_();
    // Clearing the hook frees whatever it captured now, not when the thread ends.
    start_hook_ = nullptr;
  }
  // Settings read from the environment are read here, on the new thread and after the hook has
  // run.
  settings_ = options_.settings ? *options_.settings : EngineThreadSettings::from_environment();
  spin_ = 0;
  wait_writable_ = writer_->waits_for_writable();
  if (reader_) {
    device_fd_ = reader_->device_fd();
    set_device_interest(kReadInterest);
  } else if (const std::optional<int> fd = writer_->device_fd()) {
    device_fd_ = *fd;
  }
  // Without a descriptor to watch, a full device cannot be waited for.
  if (device_fd_ < 0) wait_writable_ = false;
  if (!failed_) {
    if (auto r = poller_->raw().update(core_->pipe->read_fd(), kWakeToken, kReadInterest, 0); !r) {
      fail(os_error(r.error().value(), "engine thread: wake pipe registration"));
    } else {
      pipe_registered_ = true;
    }
  }

  Engine& engine = ingress_.engine();
  EngineShared& shared = engine.shared();
  EngineThreadCounters& c = core_->counters;
  const bool statistics = stats::enabled();
  last_report_ = shared.elapsed_nanos();
  while (!failed_ && !core_->stop.load(std::memory_order_acquire)) {
    // 1-2. How long to wait.
    const std::int64_t now = shared.elapsed_nanos();
    const std::optional<std::int64_t> deadline = shared.next_deadline();
    // Blocking is allowed only if nothing is left to do that no event would announce. A held frame
    // blocks it unless write interest is registered, because then the device itself will end the
    // wait.
    const bool may_block = shared.queued_messages() == 0 && !shared.splice_backlog.load(std::memory_order_acquire) &&
                           (!spill_.held || spill_.waiting_writable) && spin_ == 0;
    WaitPlan plan{may_block, now, deadline, std::nullopt};
    if (hold_active_) plan.hold_until = hold_until_;
    const std::int64_t timeout = wait_timeout_ns(plan);
    // The maximum stands for no deadline. The minimum goes back in straight after the wait, before
    // the error test, so the shared value does not show a sleep while the loop is working or
    // leaving.
    shared.set_sleep_until(deadline ? *deadline : std::numeric_limits<std::int64_t>::max());
    // 3. The wait.
    auto waited = poller_->raw().wait_for_ns(events_, timeout);
    shared.set_sleep_until(std::numeric_limits<std::int64_t>::min());
    c.waits.fetch_add(1, std::memory_order_relaxed);
    if (!waited) {
      fail(os_error(waited.error().value(), "engine thread: event wait"));
      break;
    }
    const std::size_t n = *waited;
    // 5. The events.
    bool readable = false;
    bool writable = false;
    bool socket_events = false;
    for (std::size_t i = 0; i < n; ++i) {
      const PollEvent& e = events_[i];
      if (e.token == kWakeToken) {
        // The pipe is emptied before the queue is taken further down. A push that lands after the
        // take has its own byte in the pipe, so the next wait returns at once; draining after the
        // take could swallow that byte and leave the frames lying.
        core_->pipe->drain();
      } else if (e.token == kDeviceToken) {
        readable = readable || e.readable;
        writable = writable || e.writable;
      } else {
        engine.add_splice_event(e);
        socket_events = true;
        c.socket_events.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // 4. A moderated hold ends at its deadline.
    if (hold_active_ && (readable || shared.elapsed_nanos() >= hold_until_)) {
      hold_active_ = false;
      if (!set_device_interest(static_cast<std::uint8_t>(device_interest_ | kReadInterest))) break;
      // The device is read in this same round, without another wait for the poller to report what
      // gathered during the hold.
      readable = true;
    }
    // 6. The spin budget.
    spin_ = next_spin_budget(n, spin_, settings_.spin_polls);
    // 7. Frames waiting for the device.
    if (writable || spill_.held) spill();
    // 8-9. Input, or housekeeping.
    core_->queue.take(injected_);
    if (!injected_.empty() || socket_events || readable) {
      input_pass(readable);
    } else {
      ingress_.service();
    }
    // 10. What the pass spilled.
    if (spill_.held || egress_.queued() > 0) spill();
    // 11. The counters.
    if (statistics) report(shared.elapsed_nanos());
  }
  leave();
}

void ThreadLoop::leave() {
  // A frame still held is discarded unsent. Closing the queue frees what is waiting there and
  // makes later injections count as dropped.
  spill_.held.reset();
  core_->queue.close();
  // The poller is shared with the stack and can outlive this loop, so both descriptors are taken
  // out of it before their owners go away.
  if (device_fd_ >= 0 && device_interest_ != 0) {
    [[maybe_unused]] auto r = poller_->raw().update(device_fd_, kDeviceToken, 0, device_interest_);
    device_interest_ = 0;
  }
  if (pipe_registered_) {
    [[maybe_unused]] auto r = poller_->raw().update(core_->pipe->read_fd(), kWakeToken, 0, kReadInterest);
    pipe_registered_ = false;
  }
  if (failed_) {
    log::emit(log::Level::Error, kThreadTarget, "quarn-netstack: engine thread stopped on an error",
              {log::field("error", error_.to_string())});
  }
}

void* thread_main(void* arg) {
  std::unique_ptr<ThreadLoop> loop(static_cast<ThreadLoop*>(arg));
  loop->run();
  // The core outlives the loop (and its engine) for the finished mark.
  const std::shared_ptr<EngineThreadCore> core = loop->core();
  loop.reset();
  core->finished.store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace

// ---- EngineThread ------------------------------------------------------------------------

IoResult<EngineThread> EngineThread::spawn(std::string name, StackIngress ingress, StackEgress egress,
                                           std::unique_ptr<LaneReader> reader, std::shared_ptr<LaneWriter> writer,
                                           std::function<void()> start_hook, Options options) {
  // Linux allows 16 bytes for a thread name including the terminating zero. A longer one would
  // make pthread_setname_np fail, so it is refused before anything is installed.
  if (name.size() > 15) {
    return io_fail(IoErrorKind::InvalidInput, "engine thread: the name \"" + name + "\" is longer than 15 bytes");
  }
  if (!writer) return io_fail(IoErrorKind::InvalidInput, "engine thread: no device writer");
  // Taken as an owning handle now, because ingress is moved into the loop further down.
  const std::shared_ptr<EngineShared> shared = ingress.engine().shared_handle();
  // 1. The egress sink writes straight to the lane.
  if (shared->egress().has_direct_writer()) {
    return io_fail(IoErrorKind::Other, "engine thread: a direct writer is already installed on this stack");
  }
  shared->egress().set_direct_writer(std::make_shared<LaneDirectWriter>(writer));
  // 2. The wake pipe.
  auto pipe = WakePipe::create();
  if (!pipe) return Unexpected<IoError>{pipe.error()};
  // 3. The park waker.
  if (!shared->set_park_waker([p = *pipe] { p->wake(); })) {
    return io_fail(IoErrorKind::Other, "engine thread: a park waker is already installed on this stack");
  }
  // 4. The shared pieces and the poller.
  auto core = std::make_shared<EngineThreadCore>();
  core->pipe = *pipe;
  core->shared = shared;
  auto poller = shared->get_or_create_splice_poller();
  if (!poller) return Unexpected<IoError>{IoError::from_errno(poller.error().value())};
  (*poller)->mark_thread_driven();
  // 5. The thread.
  auto loop = std::make_unique<ThreadLoop>(name, core, std::move(ingress), std::move(egress), std::move(reader),
                                           std::move(writer), std::move(start_hook), *poller, std::move(options));
  pthread_attr_t attr;
  // The pthread calls return their error code and do not set errno, so the returned value is what
  // gets converted.
  if (const int e = ::pthread_attr_init(&attr); e != 0) return Unexpected<IoError>{IoError::from_errno(e)};
  ::pthread_attr_setstacksize(&attr, kStackBytes);
  EngineThread handle;
  // The loop stays owned here until creation succeeds, so a failure frees it. The thread may
  // already be running, or even done, before release() below; that is harmless because release()
  // just forgets the pointer without using it.
  const int e = ::pthread_create(&handle.thread_, &attr, thread_main, loop.get());
  ::pthread_attr_destroy(&attr);
  if (e != 0) return Unexpected<IoError>{IoError::from_errno(e)};
  loop.release();  // the thread owns it now
  handle.joinable_ = true;
  handle.core_ = std::move(core);
  return handle;
}

// Clearing joinable_ in the source, whose core pointer is emptied by the move, leaves it with
// nothing to stop or detach when it is destroyed.
EngineThread::EngineThread(EngineThread&& o) noexcept
    : core_(std::move(o.core_)), thread_(o.thread_), joinable_(std::exchange(o.joinable_, false)) {}

EngineThread& EngineThread::operator=(EngineThread&& o) noexcept {
  if (this != &o) {
    // The thread this handle held before is told to stop and detached, not waited for.
    release();
    core_ = std::move(o.core_);
    thread_ = o.thread_;
    joinable_ = std::exchange(o.joinable_, false);
  }
  return *this;
}

EngineThread::~EngineThread() { release(); }

// Stops the thread without waiting for it. Detaching lets the system reclaim it when it ends, and
// the thread's own reference keeps the core alive after this one is dropped. To be sure the thread
// is gone, call join() first.
void EngineThread::release() noexcept {
  request_stop();
  if (joinable_) {
    ::pthread_detach(thread_);
    joinable_ = false;
  }
  core_.reset();
}

void EngineThread::request_stop() noexcept {
  if (!core_) return;
  // Only the first request wakes the thread; later ones find it stopping.
  if (!core_->stop.exchange(true, std::memory_order_acq_rel)) core_->pipe->wake();
}

// Waits but does not ask the thread to stop, so without an earlier request_stop() it returns only
// if the loop ends on an error. Clearing joinable_ keeps the destructor from detaching a thread
// that was already joined.
void EngineThread::join() {
  if (!joinable_) return;
  ::pthread_join(thread_, nullptr);
  joinable_ = false;
}

}  // namespace quarn::netstack
