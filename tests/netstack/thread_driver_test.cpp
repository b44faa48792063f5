// Engine threads, load accounting and the statistics report: the thread
// loop's decisions (spin budget, wait timeout, moderated holds), the
// injector's bound and wake, the spilled-frame writer with its backoff,
// the spawn failures, real threads driving an engine over a packet socket
// pair standing in for the TUN device, the load periods, and the latency
// records with their report.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "netstack/lib.h"
#include "netstack/stats.h"
#include "netstack/stream.h"
#include "netstack/thread_driver.h"
#include "tests/netstack/engine_harness.h"
#include "tests/netstack/packet_pair.h"
#include "tests/support/fd_lane.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"

namespace quarn::netstack::test {
namespace {

using namespace std::chrono_literals;
// Nanoseconds in a microsecond. The moderated holds and the spill sleeps below are written as
// multiples of it.
constexpr std::int64_t kUsNs = 1'000;

// ---- the loop's decisions ------------------------------------------------------------

TEST(EngineThreadDecisions, SpinBudget) {
  struct Case {
    std::size_t events;
    std::uint32_t budget;
    std::uint32_t configured;
    std::uint32_t want;
  };
  // Columns are events, budget, configured, wanted. 64 events count as a full batch: with spinning
  // unset they lift the budget to at least 1, so 0 becomes 1 and 9 stays 9, while 3 events give
  // nothing. With 64 configured, even one event puts the budget back to 64, and an empty poll
  // takes it from 64 to 63.
  const Case cases[] = {
      {0, 0, 0, 0},    // unset: the thread blocks as soon as a wait returns nothing
      {3, 0, 0, 0},    // activity without spinning configured
      {64, 0, 0, 1},   // a full batch: one more poll at least
      {64, 9, 0, 9},   // ... keeping a larger budget
      {1, 0, 64, 64},  // activity resets the budget
      {63, 2, 64, 64},
      {0, 64, 64, 63},  // an empty poll spends one
      {0, 1, 64, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_spin_budget(c.events, c.budget, c.configured), c.want)
        << c.events << " events, budget " << c.budget << ", configured " << c.configured;
  }
}

// A plan holds, in order, whether the thread may block, the current time, the next deadline and
// the end of a moderated hold. The result is in nanoseconds: 0 polls without blocking and -1
// blocks without limit.
TEST(EngineThreadDecisions, WaitTimeout) {
  const std::int64_t now = 1'000 * kMsNs;
  struct Case {
    const char* name;
    WaitPlan plan;
    std::int64_t want;
  };
  // Deadlines round up to whole milliseconds, so 1 ns left waits 1 ms rather than returning early,
  // and 1 ms plus 1 ns waits 2 ms. Holds keep their exact length, such as 70 us. When both are set
  // the shorter result wins. The far deadline of 3,000,000,000 ms is cut to 0x7fffffff ms, the
  // most a signed 32-bit millisecond count can carry.
  const std::vector<Case> cases = {
      {"may not block", {false, now, now + 50 * kMsNs, std::nullopt}, 0},
      {"no deadline", {true, now, std::nullopt, std::nullopt}, -1},
      {"deadline passed", {true, now, now, std::nullopt}, 0},
      {"one nanosecond left", {true, now, now + 1, std::nullopt}, kMsNs},
      {"one millisecond left", {true, now, now + kMsNs, std::nullopt}, kMsNs},
      {"just over", {true, now, now + kMsNs + 1, std::nullopt}, 2 * kMsNs},
      {"far away", {true, now, now + std::int64_t{3'000'000'000} * kMsNs, std::nullopt}, 0x7fffffffLL * kMsNs},
      {"hold, no deadline", {true, now, std::nullopt, now + 100 * kUsNs}, 100 * kUsNs},
      {"hold shorter than the deadline", {true, now, now + 5 * kMsNs, now + 70 * kUsNs}, 70 * kUsNs},
      {"deadline shorter than the hold", {true, now, now + 1, now + 3 * kMsNs}, kMsNs},
      {"hold while polling", {false, now, std::nullopt, now + 100 * kUsNs}, 0},
      {"hold over", {true, now, std::nullopt, now - 1}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(wait_timeout_ns(c.plan), c.want) << c.name;
}

// A hold starts when the burst was small and the one before it recent, and neither a held frame
// nor a wait for room is pending. The frame limit is inclusive, so 2 passes and 3 does not. The
// window is exclusive, so 399 us passes and 400 us does not.
TEST(EngineThreadDecisions, ModeratedHolds) {
  EngineThreadSettings on;
  on.moderate_ns = 100 * kUsNs;  // QUARN_NETSTACK_MODERATE_US=100: burst window 400 µs
  on.moderate_max_frames = 2;
  // Default settings have no hold time, which is what turns moderation off; the last row differs
  // from a qualifying one in this alone.
  const EngineThreadSettings off;
  struct Case {
    const char* name;
    const EngineThreadSettings* settings;
    std::size_t frames;
    std::int64_t since;
    bool held;
    bool waiting;
    bool want;
  };
  // The fourth column is the time since the last burst, and zero there stands for no earlier
  // burst: the first burst is refused although 0 lies inside the 400 us window.
  const Case cases[] = {
      {"2 frames 300 us after the last burst", &on, 2, 300 * kUsNs, false, false, true},
      {"400 us after", &on, 2, 400 * kUsNs, false, false, false},
      {"399 us after", &on, 2, 399 * kUsNs, false, false, true},
      {"a burst of 3", &on, 3, 300 * kUsNs, false, false, false},
      {"the first burst", &on, 1, 0, false, false, false},
      {"a frame held", &on, 1, 300 * kUsNs, true, false, false},
      {"waiting for room", &on, 1, 300 * kUsNs, false, true, false},
      {"moderation off", &off, 1, 300 * kUsNs, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(starts_moderated_hold(*c.settings, c.frames, c.since, c.held, c.waiting), c.want) << c.name;
  }
}

TEST(EngineThreadDecisions, SettingsFromTheEnvironment) {
  struct Case {
    const char* moderate;
    const char* max_frames;
    const char* spin;
    std::optional<std::int64_t> want_hold;
    std::uint64_t want_max;
    std::uint32_t want_spin;
  };
  // Columns are the texts for the hold, the frame limit and the spin count, then the settings they
  // must give. Surrounding blanks and a leading plus are accepted. Text that is no number falls
  // back to the default, as does a hold of zero or less. 4294967296 is one more than 32 bits can
  // hold and gives no spinning.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, std::nullopt, 2, 0},
      {"0", "5", nullptr, std::nullopt, 2, 0},  // off: the frame count is not read
      {"-5", nullptr, nullptr, std::nullopt, 2, 0},
      {"soon", nullptr, nullptr, std::nullopt, 2, 0},
      {"100", nullptr, "64", 100 * kUsNs, 2, 64},
      {" +100 ", "5", " 7 ", 100 * kUsNs, 5, 7},
      {"100", "many", "4294967296", 100 * kUsNs, 2, 0},
  };
  for (const Case& c : cases) {
    // The three guards live until the end of the iteration, so the settings have to be read while
    // they are in scope.
    test_support::ScopedEnv m("QUARN_NETSTACK_MODERATE_US", c.moderate);
    test_support::ScopedEnv f("QUARN_NETSTACK_MODERATE_MAX_FRAMES", c.max_frames);
    test_support::ScopedEnv s("QUARN_NETSTACK_SPIN_POLLS", c.spin);
    const EngineThreadSettings got = EngineThreadSettings::from_environment();
    const std::string label = std::string(c.moderate ? c.moderate : "unset") + "/" +
                              (c.max_frames ? c.max_frames : "unset") + "/" + (c.spin ? c.spin : "unset");
    EXPECT_EQ(got.moderate_ns, c.want_hold) << label;
    EXPECT_EQ(got.moderate_max_frames, c.want_max) << label;
    EXPECT_EQ(got.spin_polls, c.want_spin) << label;
  }
}

// ---- the injector ---------------------------------------------------------------------

std::size_t pipe_bytes(const WakePipe& pipe) {
  // Reading empties the pipe, so each call counts the wakes since the call before. The loop ends
  // on the first read that returns nothing or fails, which needs a read end that does not block:
  // on a blocking one the calls that expect 0 would hang.
  std::size_t n = 0;
  std::array<std::uint8_t, 64> buf;
  for (;;) {
    const ssize_t r = ::read(pipe.read_fd(), buf.data(), buf.size());
    if (r <= 0) return n;
    n += static_cast<std::size_t>(r);
  }
}

// Each packet is a single byte. The injector tests count packets and never hand them to an engine,
// so they need no valid headers.
std::vector<Packet> frames(std::size_t n) {
  std::vector<Packet> out;
  const std::uint8_t byte = 0x45;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Packet::copy_of(std::span(&byte, 1)));
  return out;
}

// The queue holds 4096 packets, so 5000 lose 5000 - 4096 = 904. The dropped count then grows to
// 907 with three more into the full queue and to 909 with two into the closed one. A wake is one
// byte for a batch, not one for each packet.
TEST(EngineThreadInject, FiveThousandFramesKeepFourThousandNinetySixAndWakeOnce) {
  // No engine thread runs here. The test plays its part by emptying the pipe and taking from the
  // queue, which makes the counts exact.
  auto core = std::make_shared<EngineThreadCore>();
  core->pipe = *WakePipe::create();
  EngineInjector injector(core);
  injector.inject(frames(5000));
  EXPECT_EQ(core->counters.injected_dropped.load(), 904u);
  EXPECT_EQ(pipe_bytes(*core->pipe), 1u);
  // Full: refused, and no wake.
  injector.inject(frames(3));
  EXPECT_EQ(core->counters.injected_dropped.load(), 907u);
  // The 5000-frame batch's byte was already read above, so a byte found here could come only from
  // the refused batch.
  EXPECT_EQ(pipe_bytes(*core->pipe), 0u);
  // An empty batch does nothing.
  injector.inject({});
  EXPECT_EQ(pipe_bytes(*core->pipe), 0u);
  std::vector<Packet> taken;
  core->queue.take(taken);
  // Taking empties the queue, and that is what makes room for the next batch.
  EXPECT_EQ(taken.size(), 4096u);
  // Room again: queued and woken.
  injector.inject(frames(2));
  EXPECT_EQ(pipe_bytes(*core->pipe), 1u);
  taken.clear();
  core->queue.take(taken);
  EXPECT_EQ(taken.size(), 2u);
  // Once the thread has stopped, everything is refused.
  core->queue.close();
  injector.inject(frames(2));
  EXPECT_EQ(core->counters.injected_dropped.load(), 909u);
  taken.clear();
  core->queue.take(taken);
  EXPECT_TRUE(taken.empty());
}

// ---- spilled frames ---------------------------------------------------------------------

// A device writer playing a script of results (then always the last).
class ScriptedWriter final : public LaneWriter {
 public:
  // Full is how a device without room answers: operation_would_block from the plain call, zero
  // frames taken from the gathering one. Broken is an io_error, which costs the frame instead of
  // asking for a retry.
  enum Reply { Ok, Full, Broken };
  ScriptedWriter(std::vector<Reply> script, bool waits) : script_(std::move(script)), waits_(waits) {}
  Result<void, std::error_code> write_frame(std::span<const std::uint8_t> frame) override {
    // The index stops at the last entry, so a script of just Full stays full however often the
    // drain retries. The script needs at least one reply, since size() - 1 has no meaning for an
    // empty one.
    const Reply r = script_[std::min(calls_, script_.size() - 1)];
    ++calls_;
    if (r == Full) return unexpected(std::make_error_code(std::errc::operation_would_block));
    if (r == Broken) return unexpected(std::make_error_code(std::errc::io_error));
    written.emplace_back(frame.begin(), frame.end());
    return {};
  }
  // Gathered frames follow the same script, one frame a call.
  Result<std::size_t, std::error_code> write_gather_batch(std::span<const GatherFrame> frames) override {
    const Reply r = script_[std::min(calls_, script_.size() - 1)];
    ++calls_;
    if (r == Full) return std::size_t{0};
    if (r == Broken) return unexpected(std::make_error_code(std::errc::io_error));
    // Just the header span of the first frame is kept. That is enough for the super-segment test,
    // whose two bytes both arrive in the header.
    written.emplace_back(frames[0].header.begin(), frames[0].header.end());
    gso_sizes.push_back(frames[0].gso_size);
    return std::size_t{1};
  }
  // This answer does not keep super-segments away from write_gather_batch: the cut-size test below
  // expects its frame to arrive there all the same.
  bool supports_gather_batch() const override { return false; }
  bool waits_for_writable() const override { return waits_; }
  std::optional<int> device_fd() const override { return std::nullopt; }
  // Takes nothing and does not advance the script, so a spill that went through this call would
  // show up as frames missing from written.
  Result<std::size_t, std::error_code> write_batch(std::span<const std::span<const std::uint8_t>>) override {
    return 0;
  }
  std::vector<std::vector<std::uint8_t>> written;
  std::vector<std::uint16_t> gso_sizes;  // of the gathered frames

 private:
  std::vector<Reply> script_;
  bool waits_;
  std::size_t calls_ = 0;
};

// Frames 1..n in the stack's egress channel, as a spill leaves them.
void spill_frames(EngineRig& rig, std::uint8_t n) {
  // Each packet's one byte is its own number, which lets a test check the order of the writes. A
  // failed ASSERT leaves this helper but not the test that called it.
  for (std::uint8_t i = 1; i <= n; ++i) {
    Packet p = Packet::copy_of(std::span(&i, 1));
    ASSERT_EQ(rig.stack->shared->egress().write_frame(p), WriteOutcome::Sent);
  }
}

// Stands in for real sleeping: the lengths asked for are recorded and the drain goes straight on.
// The sleeper captures this, so the SpillRun has to outlive every drain that uses it.
struct SpillRun {
  std::vector<std::int64_t> sleeps;
  SpillSleep sleeper() {
    return [this](std::int64_t ns) { sleeps.push_back(ns); };
  }
};

TEST(EngineThreadSpill, AFullDeviceIsRetriedAfterGrowingSleepsThenTheRestOfTheDrainIsDropped) {
  EngineRig rig;
  spill_frames(rig, 3);
  ScriptedWriter writer({ScriptedWriter::Full}, false);
  EngineThreadCounters c;
  SpillState state;
  SpillRun run;
  EXPECT_FALSE(drain_spill(rig.stack->egress, writer, state, c, run.sleeper(), false));
  // The sleep doubles from 250 us up to a ceiling of 1 ms, and after five of them, 3.75 ms in all,
  // the drain gives up. The two frames behind add no sleeps of their own, so a stuck device delays
  // the thread once per drain and not once per frame.
  EXPECT_EQ(run.sleeps, (std::vector<std::int64_t>{250 * kUsNs, 500 * kUsNs, kMsNs, kMsNs, kMsNs}));
  EXPECT_EQ(c.backoffs.load(), 5u);
  EXPECT_EQ(c.dropped_frames.load(), 3u);  // the frame, then the two behind it at once
  EXPECT_EQ(c.spilled_frames.load(), 0u);
  // Giving up empties the channel too, so no stale frames wait there for the next drain.
  EXPECT_EQ(rig.stack->egress.queued(), 0u);
  EXPECT_FALSE(state.held);
}

TEST(EngineThreadSpill, ABackoffEndsWithTheFirstWriteThatFits) {
  EngineRig rig;
  spill_frames(rig, 2);
  // The first frame meets Full three times, with a sleep after each, and is written by the fourth
  // call. The second frame then gets the repeated Ok, so the writes stay in order and nothing is
  // dropped.
  ScriptedWriter writer({ScriptedWriter::Full, ScriptedWriter::Full, ScriptedWriter::Full, ScriptedWriter::Ok}, false);
  EngineThreadCounters c;
  SpillState state;
  SpillRun run;
  drain_spill(rig.stack->egress, writer, state, c, run.sleeper(), false);
  EXPECT_EQ(run.sleeps, (std::vector<std::int64_t>{250 * kUsNs, 500 * kUsNs, kMsNs}));
  EXPECT_EQ(c.spilled_frames.load(), 2u);
  EXPECT_EQ(c.dropped_frames.load(), 0u);
  ASSERT_EQ(writer.written.size(), 2u);
  EXPECT_EQ(writer.written[0][0], 1);
  EXPECT_EQ(writer.written[1][0], 2);
}

TEST(EngineThreadSpill, ADeviceThatReportsRoomHoldsTheFrameUntilItIsWritable) {
  EngineRig rig;
  spill_frames(rig, 3);
  // Frame 1 is written and frame 2 meets Full, which ends the first drain. The second drain writes
  // frames 2 and 3 with the repeated Ok.
  ScriptedWriter writer({ScriptedWriter::Ok, ScriptedWriter::Full, ScriptedWriter::Ok}, true);
  EngineThreadCounters c;
  SpillState state;
  SpillRun run;
  // True means a frame is held and the caller should come back once the device is writable. The
  // frame lives in state between the calls, so the same SpillState must be passed again or the
  // frame is lost.
  EXPECT_TRUE(drain_spill(rig.stack->egress, writer, state, c, run.sleeper(), true));
  EXPECT_TRUE(state.held);
  EXPECT_TRUE(state.waiting_writable);
  EXPECT_EQ(c.writable_waits.load(), 1u);
  EXPECT_TRUE(run.sleeps.empty());
  // The device has room: the held frame goes first, in order.
  EXPECT_FALSE(drain_spill(rig.stack->egress, writer, state, c, run.sleeper(), true));
  EXPECT_FALSE(state.waiting_writable);
  ASSERT_EQ(writer.written.size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(writer.written[i][0], i + 1);
  EXPECT_EQ(c.spilled_frames.load(), 3u);
  EXPECT_EQ(c.writable_waits.load(), 1u);
}

TEST(EngineThreadSpill, AFrameTheDeviceRejectsIsDroppedAndTheNextOneWritten) {
  test_support::LogCapture logs;
  EngineRig rig;
  spill_frames(rig, 2);
  // An error other than a full device is final for its frame: frame 1 is dropped with no retry and
  // no sleep, and frame 2 is written by the next call.
  ScriptedWriter writer({ScriptedWriter::Broken, ScriptedWriter::Ok}, false);
  EngineThreadCounters c;
  SpillState state;
  SpillRun run;
  drain_spill(rig.stack->egress, writer, state, c, run.sleeper(), false);
  ASSERT_EQ(writer.written.size(), 1u);
  EXPECT_EQ(writer.written[0][0], 2);
  EXPECT_TRUE(run.sleeps.empty());
  EXPECT_EQ(logs.with_message("quarn-netstack: engine thread dropped a frame the device rejected").size(), 1u);
}

// A spilled super-segment keeps its cut size on the way to the device: it
// goes through the gathering call, in order with the plain frames, and a
// full device holds it as it holds them.
TEST(EngineThreadSpill, ASuperSegmentKeepsItsCutSize) {
  EngineRig rig;
  std::uint8_t one = 1;
  Packet plain = Packet::copy_of(std::span(&one, 1));
  PacketBuffer b(2);
  b.data()[0] = 2;
  b.data()[1] = 2;
  // Two bytes long with a cut size of 1448. The frame is far shorter than its cut size, which does
  // not matter here, as the test follows the attribute and not any cutting.
  Packet super = std::move(b).freeze(2, 1448);
  EXPECT_EQ(super.gso_size(), 1448);
  EXPECT_EQ(plain.gso_size(), 0);
  ASSERT_EQ(rig.stack->shared->egress().write_frame(plain), WriteOutcome::Sent);
  ASSERT_EQ(rig.stack->shared->egress().write_frame(super), WriteOutcome::Sent);
  // The plain frame takes the first Ok through write_frame. The super-segment then meets Full in
  // the gathering call, which reports zero frames taken rather than an error, and the drain must
  // treat that as a full device as well.
  ScriptedWriter writer({ScriptedWriter::Ok, ScriptedWriter::Full, ScriptedWriter::Ok}, true);
  EngineThreadCounters c;
  SpillState state;
  SpillRun run;
  EXPECT_TRUE(drain_spill(rig.stack->egress, writer, state, c, run.sleeper(), true));
  ASSERT_TRUE(state.held);
  // The held packet has to keep its cut size, because the retry relies on it to choose the
  // gathering call again.
  EXPECT_EQ(state.held->gso_size(), 1448);
  EXPECT_FALSE(drain_spill(rig.stack->egress, writer, state, c, run.sleeper(), true));
  ASSERT_EQ(writer.written.size(), 2u);
  EXPECT_EQ(writer.written[0], std::vector<std::uint8_t>{1});
  EXPECT_EQ(writer.written[1], (std::vector<std::uint8_t>{2, 2}));
  // A single entry shows that the plain frame did not pass through the gathering call.
  EXPECT_EQ(writer.gso_sizes, std::vector<std::uint16_t>{1448});
  EXPECT_EQ(c.spilled_frames.load(), 2u);
}

// ---- spawning ---------------------------------------------------------------------------

class NullWriter final : public LaneWriter {
 public:
  // Accepts and discards whatever it is given. The spawn cases end before any frame is written, so
  // they need a writer that exists and nothing more.
  Result<void, std::error_code> write_frame(std::span<const std::uint8_t>) override { return {}; }
  Result<std::size_t, std::error_code> write_gather_batch(std::span<const GatherFrame> f) override { return f.size(); }
  bool supports_gather_batch() const override { return true; }
  bool waits_for_writable() const override { return false; }
  std::optional<int> device_fd() const override { return std::nullopt; }
  Result<std::size_t, std::error_code> write_batch(std::span<const std::span<const std::uint8_t>> f) override {
    return f.size();
  }
};

TEST(EngineThreadSpawn, FailuresNameTheirCauseAndReleaseTheStack) {
  struct Case {
    const char* name;
    std::string thread_name;
    bool writer_first;
    bool waker_first;
    std::string want;
  };
  // The first two cases occupy a slot of the stack that spawn wants for itself. The third breaks
  // the limit on Linux thread names, 15 bytes and a terminator: quarn-engine-123 has 16.
  const Case cases[] = {
      {"a second engine thread", "quarn-engine-1", true, false,
       "engine thread: a direct writer is already installed on this stack"},
      {"a park waker already there", "quarn-engine-1", false, true,
       "engine thread: a park waker is already installed on this stack"},
      {"a name of 16 bytes", "quarn-engine-123", false, false,
       "engine thread: the name \"quarn-engine-123\" is longer than 15 bytes"},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    auto made = NetStack::with_buffer_size_and_mtu(io.get_executor(), 16, 1500);
    ASSERT_TRUE(made);
    // Spawn takes both halves of the stack by move, so this separate reference is what still shows
    // the engine's state after the failure.
    std::shared_ptr<EngineShared> shared = made->shared;
    auto writer = std::make_shared<NullWriter>();
    // Installing into an empty slot succeeds, which makes spawn's own attempt the second one and
    // the one refused.
    if (c.writer_first) ASSERT_TRUE(shared->egress().set_direct_writer(std::make_shared<LaneDirectWriter>(writer)));
    if (c.waker_first) ASSERT_TRUE(shared->set_park_waker([] {}));
    auto spawned = EngineThread::spawn(c.thread_name, std::move(made->ingress), std::move(made->egress), nullptr,
                                       writer, nullptr);
    ASSERT_FALSE(spawned) << c.name;
    EXPECT_EQ(spawned.error().to_string(), c.want) << c.name;
    // The stack went with the failure: its engine has exited.
    EXPECT_EQ(shared->state(), kExited) << c.name;
  }
}

// ---- engine threads over a packet socket pair -----------------------------------------------

IoResult<EngineThread> spawn_on(NetStack& stack, const PacketPair& pair, bool with_reader,
                                EngineThread::Options options = {}, std::function<void()> hook = nullptr) {
  // Reader and writer each get their own duplicate of the device descriptor, so closing one leaves
  // the other and the pair usable. The call moves ingress and egress out of the stack, and a test
  // that wants the listener or the shared state later takes its references first. Without a
  // reader, frames come in through the injector alone.
  std::unique_ptr<LaneReader> reader;
  if (with_reader) reader = std::make_unique<test_support::FdLaneReader>(pair.dup_device(), test_support::FdLaneReader::Options{});
  auto writer = std::make_shared<test_support::FdLaneWriter>(pair.dup_device());
  return EngineThread::spawn("quarn-engine-0", std::move(stack.ingress), std::move(stack.egress), std::move(reader),
                             std::move(writer), std::move(hook), std::move(options));
}

TEST(EngineThreadRun, AFlowOpensCarriesDataBothWaysAndTheThreadStopsWhenItsHandleGoes) {
  PacketPair pair;
  test_support::LogCapture logs;
  // The body is a coroutine, where the plain return inside an ASSERT does not compile, so each
  // failure comes back as a text and is compared with "ok" outside. The pair is a parameter and
  // not a capture, because captures live in the closure and not in the coroutine's frame.
  const std::string outcome = test_support::run([](const PacketPair& pair) -> Task<std::string> {
    auto made = NetStack::with_buffer_size_and_mtu(co_await boost::asio::this_coro::executor, 64, 1500);
    if (!made) co_return "no stack";
    std::shared_ptr<AcceptQueue> listener = made->listener;
    std::shared_ptr<EngineShared> shared = made->shared;
    // The hook sets this flag after it has stored the name, so a loop that reads true also sees
    // the finished string. The string itself needs no lock for that reason.
    std::atomic<bool> hook_ran{false};
    std::string hook_thread;
    auto thread = spawn_on(*made, pair, true, {}, [&] {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      hook_thread = name;
      hook_ran = true;
    });
    if (!thread) co_return "spawn: " + thread.error().to_string();
    auto flow = handshake(pair);
    if (!flow) co_return "no handshake";
    std::shared_ptr<Conn> conn;
    // This blocks the loop's thread, which is fine here because the engine accepts the flow on a
    // thread of its own.
    test_support::wait_until([&] { return (conn = listener->try_pop()) != nullptr; });
    if (!conn) co_return "not accepted";
    TcpStream stream(conn);
    // Client to engine: the engine thread wakes the reader on this loop.
    const auto hello = pattern(0, 1200);
    pair.send(tcp_frame(flow->seg(1, 1, wire::kTcpAck | wire::kTcpPsh, hello)));
    std::vector<std::uint8_t> got(4096);
    auto r = co_await stream.read(got);
    // The 1200 bytes travel in one segment and fit the 4096-byte buffer, so a single read must
    // return them all.
    if (!r || *r != hello.size()) co_return "read failed";
    got.resize(*r);
    if (got != hello) co_return "read the wrong bytes";
    // Engine to client: this loop's write posts to the engine thread.
    const auto answer = pattern(7, 3000);
    if (!co_await stream.write_all(answer)) co_return "write failed";
    std::vector<std::uint8_t> seen;
    // 3000 bytes do not fit in one 1500-byte packet, so the answer is gathered over several
    // segments. A pure ACK adds nothing and the loop goes on. Payloads are joined in order of
    // arrival, so a segment sent twice or out of order makes the comparison fail.
    while (seen.size() < answer.size()) {
      auto seg = pair.receive_tcp();
      if (!seg) co_return "answer missing after " + std::to_string(seen.size()) + " bytes";
      seen.insert(seen.end(), seg->tcp.payload.begin(), seg->tcp.payload.end());
    }
    if (seen != answer) co_return "the answer differs";
    const EngineThreadCounters& c = thread->counters();
    // (A burst is counted once its pass is over.)
    if (!test_support::wait_until([&] { return c.frames_in.load() >= 3 && c.bursts.load() >= 1 && c.waits.load() >= 1; })) {
      co_return "counters not counting";
    }
    if (!hook_ran.load() || hook_thread != "quarn-engine-0") co_return "start hook did not run on the thread";
    // Dropping the handle stops the thread; its engine exits.
    { EngineThread gone = std::move(*thread); }
    if (!test_support::wait_until([&] { return shared->state() == kExited; })) co_return "engine did not exit";
    // The engine's exit reset the open flow.
    auto rst = pair.receive_tcp();
    // The next segment read must be the reset itself; any other segment the engine sent after the
    // answer would fail the test.
    if (!rst || !(rst->tcp.header.flags & wire::kTcpRst)) co_return "no reset at exit";
    co_return "ok";
  }(pair));
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(logs.with_message("quarn-netstack: engine exit pools").size(), 1u);
  EXPECT_EQ(logs.with_message("quarn-netstack: engine exit pools").at(0).fields.at("engine"), "quarn-engine-0");
}

TEST(EngineThreadRun, InjectedFramesReachAnEngineWithoutAReader) {
  PacketPair pair;
  boost::asio::io_context io;
  auto made = NetStack::with_buffer_size_and_mtu(io.get_executor(), 16, 1500);
  ASSERT_TRUE(made);
  auto thread = spawn_on(*made, pair, false);
  ASSERT_TRUE(thread) << thread.error().to_string();
  TcpSpec syn;
  syn.options = syn_options();
  std::vector<Packet> batch;
  // The packet takes a copy because the frame built here is a temporary that is gone after this
  // statement.
  batch.push_back(Packet::copy_of(tcp_frame(syn)));
  thread->injector()->inject(std::move(batch));
  auto syn_ack = pair.receive_tcp();
  ASSERT_TRUE(syn_ack);
  EXPECT_EQ(syn_ack->tcp.header.flags, wire::kTcpSyn | wire::kTcpAck);
  // The SYN-ACK can reach the test before the thread updates its counter, so the count is waited
  // for. The frames_in check below shows that injected frames are counted apart from those a
  // reader delivers.
  EXPECT_TRUE(test_support::wait_until([&] { return thread->counters().injected_frames.load() == 1; }));
  EXPECT_EQ(thread->counters().frames_in.load(), 0u);
  thread->request_stop();
  thread->join();
  EXPECT_TRUE(thread->finished());
}

TEST(EngineThreadRun, AnIdleThreadSleepsAndASpinBudgetKeepsItPolling) {
  PacketPair pair;
  boost::asio::io_context io;
  auto a = NetStack::with_buffer_size_and_mtu(io.get_executor(), 16, 1500);
  auto b = NetStack::with_buffer_size_and_mtu(io.get_executor(), 16, 1500);
  ASSERT_TRUE(a && b);
  EngineThread::Options spinning;
  spinning.settings = EngineThreadSettings{};
  // After its last activity this thread makes up to 500 empty polls before it blocks.
  spinning.settings->spin_polls = 500;
  PacketPair other;
  auto idle = spawn_on(*a, pair, true);
  auto busy = spawn_on(*b, other, true, spinning);
  ASSERT_TRUE(idle && busy);
  // One frame wakes each; afterwards the idle one blocks while the other
  // polls through its budget.
  TcpSpec syn;
  pair.send(tcp_frame(syn));
  other.send(tcp_frame(syn));
  // Each answer proves that its thread was awake and handled the frame before the wait counts are
  // looked at.
  ASSERT_TRUE(pair.receive_tcp());
  ASSERT_TRUE(other.receive_tcp());
  // Empty polls count as waits too, so spending the budget alone carries the counter past 500. A
  // thread that blocked after its frame would stay far below that.
  EXPECT_TRUE(test_support::wait_until([&] { return busy->counters().waits.load() > 500; }));
  const std::uint64_t before = idle->counters().waits.load();
  // A quiet spell (the measured time, however long a busy machine makes
  // it): only the engine's own timers, two a second, may wake it.
  const auto quiet_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  const std::uint64_t woken = idle->counters().waits.load() - before;
  const auto quiet_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quiet_from).count();
  // The allowance is 4 wakes plus 2 for each full second measured. A spell of 300 ms divides to
  // zero seconds and allows 4, while one stretched to 2500 ms allows 8.
  EXPECT_LE(woken, 4u + 2u * static_cast<std::uint64_t>(quiet_ms / 1000)) << quiet_ms << " ms";
  // Both threads are stopped and joined while the socket pairs and the io_context still exist.
  for (auto* t : {&*idle, &*busy}) {
    t->request_stop();
    t->join();
  }
}

// A reader that fails: the thread ends with the error.
class BrokenReader final : public LaneReader {
 public:
  // The descriptor is borrowed, not duplicated, so the socket pair has to outlive the thread that
  // polls it.
  explicit BrokenReader(int fd) : fd_(fd) {}
  int device_fd() const override { return fd_; }
  IoResult<std::size_t> read_burst(std::size_t, FrameSink&) override {
    return io_fail(IoErrorKind::BrokenPipe, "the device went away");
  }
  bool frames_outlive_burst() const override { return false; }

 private:
  int fd_;
};

TEST(EngineThreadRun, AReadErrorEndsTheThreadWithAnErrorLine) {
  test_support::LogCapture logs;
  PacketPair pair;
  boost::asio::io_context io;
  auto made = NetStack::with_buffer_size_and_mtu(io.get_executor(), 16, 1500);
  ASSERT_TRUE(made);
  std::shared_ptr<EngineShared> shared = made->shared;
  auto thread = EngineThread::spawn("quarn-engine-0", std::move(made->ingress), std::move(made->egress),
                                    std::make_unique<BrokenReader>(pair.device.get()),
                                    std::make_shared<test_support::FdLaneWriter>(pair.dup_device()), nullptr);
  ASSERT_TRUE(thread);
  // The thread calls read_burst once the descriptor is readable, so without this byte the error
  // would never be reached. The byte itself is never read.
  pair.send({0x45});  // the device is readable
  EXPECT_TRUE(test_support::wait_until([&] { return thread->finished(); }));
  // Checked without a wait: the engine must have exited by the time finished() turns true.
  EXPECT_EQ(shared->state(), kExited);
  const auto lines = logs.with_message("quarn-netstack: engine thread stopped on an error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].fields.at("error").find("the device went away"), std::string::npos);
  thread->join();
}

// ---- load accounting ---------------------------------------------------------------------

struct LoadRig {
  explicit LoadRig(std::size_t flows) {
    for (std::size_t i = 0; i < flows; ++i) {
      // Each flow has its own source port and starting sequence number, so the flows are distinct
      // in the table.
      held.push_back(establish(rig, false, 1000 + 100 * static_cast<std::uint32_t>(i),
                               SocketAddr(kPeer4.ip(), static_cast<std::uint16_t>(40000 + i))));
    }
    // The hook goes in after the handshakes, so loads reported during the setup are not recorded.
    // It captures this, so a LoadRig must stay where it was built.
    rig.engine().set_load_hook([this](std::uint8_t load) { loads.push_back(load); });
  }
  EngineRig rig;
  std::vector<Flow> held;
  std::vector<int> loads;
};

TEST(EngineLoad, APeriodClosesAtOneHundredMilliseconds) {
  LoadRig r(2);
  Engine& e = r.rig.engine();
  // Set beforehand so that the test can tell a flag left alone from one that was cleared.
  r.rig.stack->shared->ack_coalescing.store(true);
  e.update_load(99 * kMsNs, 0);
  EXPECT_TRUE(r.loads.empty());
  EXPECT_TRUE(r.rig.stack->shared->ack_coalescing.load());  // untouched until the period is over
  // 60 ms idle in a period of 100 ms leaves a load of 40 percent. That is below the 70 that
  // coalescing needs, so the flag is cleared.
  e.update_load(100 * kMsNs, 60 * kMsNs);
  EXPECT_EQ(r.loads, (std::vector<int>{40}));
  EXPECT_FALSE(r.rig.stack->shared->ack_coalescing.load());
}

TEST(EngineLoad, CoalescingNeedsSeventyPercentBusyAndTwoFlows) {
  struct Case {
    std::size_t flows;
    std::int64_t idle_ms;
    bool want_coalescing;
    int want_load;
  };
  // Load is the busy share of the 100 ms period: 30 ms idle gives 70, which is enough, and 31 ms
  // gives 69, which is not. One flow never coalesces at this load. Idle time longer than the
  // period, 150 ms here, is reported as 0 and not as a negative load.
  const Case cases[] = {
      {2, 30, true, 70}, {2, 31, false, 69}, {1, 30, false, 70}, {3, 0, true, 100}, {2, 150, false, 0},
  };
  for (const Case& c : cases) {
    LoadRig r(c.flows);
    r.rig.engine().update_load(100 * kMsNs, c.idle_ms * kMsNs);
    EXPECT_EQ(r.rig.stack->shared->ack_coalescing.load(), c.want_coalescing) << c.flows << " flows, " << c.idle_ms;
    EXPECT_EQ(r.loads, (std::vector<int>{c.want_load})) << c.flows << " flows, " << c.idle_ms;
  }
}

TEST(EngineLoad, PassesAccountTheirIdleGaps) {
  LoadRig r(0);
  // Passes at 40 and 120 ms: 120 ms idle of a 120 ms period.
  r.rig.at(40);
  // The pass at 40 ms adds a 40 ms gap but closes no period. This one adds 80 ms more, so all 120
  // ms were idle and the single report is 0.
  r.rig.at(120);
  EXPECT_EQ(r.loads, (std::vector<int>{0}));
}

TEST(EngineLoad, TheLastFlowGoingTrimsThePoolsOnce) {
  LoadRig r(1);
  Engine& e = r.rig.engine();
  e.set_trim_on_empty(true);
  SlabPool& slabs = r.rig.stack->shared->slabs();
  const std::size_t low = slabs.low_water();
  const auto inflate = [&] {
    std::vector<Slab> taken;
    // The slabs must all be out at the same time. Taking and releasing them one by one would reuse
    // the same slab and never raise the cache above its low-water mark.
    for (std::size_t i = 0; i < low + 20; ++i) taken.push_back(slabs.take());
    for (auto& s : taken) slabs.release(std::move(s));
  };
  e.update_load(100 * kMsNs, 0);  // a period with the flow
  // The peer resets the flow; it is gone by the next pass.
  r.rig.feed(tcp_frame(r.held[0].seg(1, 1, wire::kTcpRst)));
  // The reset is fed before this pass, so the flow has left the table when the next period closes.
  r.rig.at(100);
  ASSERT_EQ(e.flow_count(), 0u);
  inflate();
  ASSERT_GT(slabs.cached(), low);
  // The previous period closed with one flow and this one closes with none. That change is what
  // triggers the trim, which goes down to the low-water mark and not to zero.
  e.update_load(200 * kMsNs, 0);
  EXPECT_EQ(slabs.cached(), low);
  inflate();
  const std::size_t cached = slabs.cached();
  e.update_load(300 * kMsNs, 0);  // empty before and after: no trim
  EXPECT_EQ(slabs.cached(), cached);
}

// ---- statistics ----------------------------------------------------------------------------

TEST(EngineStats, LatencyRecords) {
  struct Case {
    std::vector<std::uint64_t> samples;
    stats::LatencySnapshot want;
  };
  // Wanted values are count, total, maximum and the three over-counts. The thresholds are
  // exclusive and cumulative: 6,000,000 ns counts as over all three, while exactly 1,000,000 ns is
  // over 200 us but not over 1 ms. The third row sums to 2,200,002 ns.
  const Case cases[] = {
      {{150'000, 6'000'000}, {2, 6'150'000, 6'000'000, 1, 1, 1}},
      {{200'000}, {1, 200'000, 200'000, 0, 0, 0}},  // exactly 200 µs is not over it
      {{200'001, 1'000'000, 1'000'001}, {3, 2'200'002, 1'000'001, 3, 1, 0}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    stats::LatencyRecord rec;
    for (auto d : c.samples) rec.record(d);
    const auto s = rec.take();
    EXPECT_EQ(s.count, c.want.count);
    EXPECT_EQ(s.total_ns, c.want.total_ns);
    EXPECT_EQ(s.max_ns, c.want.max_ns);
    EXPECT_EQ(s.over_200us, c.want.over_200us);
    EXPECT_EQ(s.over_1ms, c.want.over_1ms);
    EXPECT_EQ(s.over_5ms, c.want.over_5ms);
    EXPECT_EQ(rec.take().count, 0u);  // taken means reset
  }
}

TEST(EngineStats, TheReportComesOncePerFiveSecondsWithTheRecordsThatHaveSamples) {
  test_support::LogCapture logs;
  // The records are shared by the whole process, so samples left by engines in earlier tests are
  // thrown away first.
  stats::cycle().take();
  stats::flush().take();
  stats::cycle().record(150'000);
  stats::cycle().record(6'000'000);
  // Far enough from any report this process may have made (this case's
  // earlier runs included).
  static std::uint64_t later = 100;
  // Each run moves ten periods on, while a run itself reports at t and one period later. A
  // repeated run therefore starts well past the last report of the one before.
  later += 10;
  const std::uint64_t t = stats::now_nanos() + later * stats::kReportPeriodNanos;
  ASSERT_TRUE(stats::maybe_report_at(t));
  const auto pools = logs.with_message("quarn-netstack egress packet pool");
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].fields.at("label"), "packet_pool");
  for (const char* f : {"live_pools", "cached_packets", "allocations", "reuses", "returned", "discarded"}) {
    EXPECT_TRUE(pools[0].fields.count(f)) << f;
  }
  const auto lines = logs.with_message("quarn-netstack latency");
  ASSERT_EQ(lines.size(), 1u);  // "flush" had no samples
  const auto& l = lines[0].fields;
  EXPECT_EQ(l.at("label"), "cycle");
  EXPECT_EQ(l.at("count"), "2");
  // The mean of 150,000 and 6,000,000 ns is 3,075,000 ns, written in whole microseconds.
  EXPECT_EQ(l.at("mean_us"), "3075");
  EXPECT_EQ(l.at("max_us"), "6000");
  EXPECT_EQ(l.at("over_200us"), "1");
  EXPECT_EQ(l.at("over_1ms"), "1");
  EXPECT_EQ(l.at("over_5ms"), "1");
  // Not again within the period; the pool line every period.
  EXPECT_FALSE(stats::maybe_report_at(t + stats::kReportPeriodNanos - 1));
  EXPECT_TRUE(stats::maybe_report_at(t + stats::kReportPeriodNanos));
  EXPECT_EQ(logs.with_message("quarn-netstack egress packet pool").size(), 2u);
  // The first report took the samples, so the second has none to show and the latency line is not
  // repeated.
  EXPECT_EQ(logs.with_message("quarn-netstack latency").size(), 1u);
}

}  // namespace
}  // namespace quarn::netstack::test
