// The facade's own-engine arm and the background work of the queue mode:
// direct egress chunking, the gather switch, the egress pump's fall-back
// from direct egress to the writer channel, the service wait and the
// service task's end.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/channel.h"
#include "common/wake_signal.h"
#include "netstack/engine.h"
#include "tests/netstack/engine_harness.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"
#include "tun/netstack.h"
#include "tun/service.h"

namespace quarn::tun {
namespace service_tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A host writer that takes what its script says, call by call.
class ScriptedDirect final : public DirectEgress {
 public:
  // Per call: frames taken (SIZE_MAX: all), or an error.
  std::deque<IoResult<std::size_t>> script;
  std::vector<std::size_t> calls;  // frames offered per call
  std::vector<std::string> frames;

  IoResult<std::size_t> try_send(ConstByteSpan frame) override { return frame.size(); }
  IoResult<std::size_t> try_send_batch(std::span<const ConstByteSpan> batch) override {
    calls.push_back(batch.size());
    IoResult<std::size_t> r = std::size_t(SIZE_MAX);
    if (!script.empty()) {
      r = std::move(script.front());
      script.pop_front();
    }
    if (!r) return r;
    const std::size_t n = std::min(*r, batch.size());
    for (std::size_t i = 0; i < n; ++i) frames.emplace_back(reinterpret_cast<const char*>(batch[i].data()), batch[i].size());
    return n;
  }
};

std::vector<std::vector<std::uint8_t>> numbered(std::size_t n) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string s = std::to_string(i);
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}

TEST(DirectEgressWriter, HandsBatchesOnInChunksOf64) {
  struct Case {
    const char* name;
    std::size_t frames;
    std::vector<IoResult<std::size_t>> script;
    std::vector<std::size_t> calls;
    std::optional<std::size_t> result;  // nothing: an error
  };
  const Case cases[] = {
      {"130 taken whole", 130, {}, {64, 64, 2}, 130},
      {"10 of the first 64", 130, {std::size_t(10)}, {64}, 10},
      {"second chunk short", 130, {std::size_t(64), std::size_t(3)}, {64, 64}, 67},
      {"empty batch", 0, {}, {}, 0},
      {"error after a whole chunk", 130,
       {std::size_t(64), IoResult<std::size_t>(io_fail(IoErrorKind::WouldBlock, "full"))}, {64, 64}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto host = std::make_shared<ScriptedDirect>();
    for (const auto& s : c.script) host->script.push_back(s);
    DirectEgressWriter writer(host);
    const auto frames = numbered(c.frames);
    std::vector<std::span<const std::uint8_t>> views(frames.begin(), frames.end());
    const auto r = writer.try_send_batch(views);
    EXPECT_EQ(host->calls, c.calls) << c.name;
    if (c.result) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.result) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
    }
    EXPECT_FALSE(writer.supports_gather_batch());
  }
}

TEST(GatherSwitch, OnUnlessExactlyFalseOrOff) {
  struct Case {
    std::optional<std::string_view> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, true}, {"false", false}, {"off", false}, {"False", true},
                        {"OFF", true},         {" off", true},  {"0", true},    {"true", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(gather_enabled_from(c.value), c.on) << (c.value ? std::string(*c.value) : "unset");
  }
}

// ---- egress pump -----------------------------------------------------------------------------

// A stack output side fed by the test: each push is one batch for
// recv_many; close() ends the output.
class ScriptedEgress final : public StackEgress {
 public:
  struct State {
    std::deque<std::vector<std::string>> batches;
    bool closed = false;
    int disabled = 0;
    int drained = 0;
    WakeSignal ready;
  };
  explicit ScriptedEgress(std::shared_ptr<State> st) : st_(std::move(st)) {}

  StackKind kind() const noexcept override { return StackKind::Quarn; }
  Task<std::size_t> recv_many(std::vector<IpPacket>& batch, std::size_t limit) override {
    for (;;) {
      if (!st_->batches.empty()) {
        auto next = std::move(st_->batches.front());
        st_->batches.pop_front();
        if (next.empty()) co_return 1;  // woken without packets
        std::size_t n = 0;
        for (const std::string& s : next) {
          if (n == limit) break;
          batch.emplace_back(netstack::Packet::copy_of(
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
          ++n;
        }
        co_return n;
      }
      if (st_->closed) co_return 0;
      if (co_await st_->ready.wait() == WakeSignal::Outcome::Cancelled) co_return 0;
    }
  }
  void disable_direct() override { ++st_->disabled; }
  void direct_drained() override { ++st_->drained; }

 private:
  std::shared_ptr<State> st_;
};

std::vector<std::string> labels(std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

struct PumpRun {
  std::vector<std::string> channel;
  std::shared_ptr<ScriptedDirect> direct;
  std::shared_ptr<ScriptedEgress::State> egress;
};

// Runs a pump over the given batches with a direct writer following
// `script`, then closes the output; what reached the writer channel.
PumpRun run_pump(std::vector<std::vector<std::string>> batches, std::vector<IoResult<std::size_t>> script) {
  PumpRun out;
  out.direct = std::make_shared<ScriptedDirect>();
  for (auto& s : script) out.direct->script.push_back(std::move(s));
  out.egress = std::make_shared<ScriptedEgress::State>();
  for (auto& b : batches) out.egress->batches.push_back(std::move(b));
  out.egress->closed = true;
  out.channel = test_support::run([](PumpRun& run) -> Task<std::vector<std::string>> {
    auto [tx, rx] = make_channel<IpPacket>(1000);
    co_await run_legacy_stack_egress_pump(std::make_unique<ScriptedEgress>(run.egress), std::move(tx), run.direct, 100);
    std::vector<std::string> got;
    for (;;) {
      std::optional<IpPacket> p;
      if (rx.try_recv(p) != TryRecv::Got) break;
      got.emplace_back(reinterpret_cast<const char*>(p->bytes().data()), p->bytes().size());
    }
    co_return got;
  }(out));
  return out;
}

TEST(EgressPump, FallsBackToTheWriterWhenTheDeviceTakesPart) {
  test_support::LogCapture logs;
  // 10 of 100 taken: the 90 others go to the channel in order, and so does
  // every later batch.
  auto run = run_pump({labels(0, 100), labels(100, 150)}, {std::size_t(10)});
  std::vector<std::string> expected = labels(10, 150);
  EXPECT_EQ(run.channel, expected);
  EXPECT_EQ(run.direct->frames, labels(0, 10));
  EXPECT_EQ(run.direct->calls, (std::vector<std::size_t>{64}));
  EXPECT_EQ(run.egress->disabled, 1);
  EXPECT_EQ(logs.with_message("TUN ring full; egress falling back to the writer task").size(), 1u);
  EXPECT_TRUE(logs.with_message("direct egress write failed").empty());
}

TEST(EgressPump, WouldBlockFallsBackWithTheWholeBatchAndOtherErrorsWarn) {
  {
    test_support::LogCapture logs;
    auto run = run_pump({labels(0, 100)}, {IoResult<std::size_t>(io_fail(IoErrorKind::WouldBlock, "ring full"))});
    EXPECT_EQ(run.channel, labels(0, 100));
    const auto info = logs.with_message("TUN ring full; egress falling back to the writer task");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, log::Level::Info);
    EXPECT_TRUE(logs.with_message("direct egress write failed").empty());
  }
  {
    test_support::LogCapture logs;
    auto run = run_pump({labels(0, 70)}, {std::size_t(64), IoResult<std::size_t>(io_fail(IoErrorKind::Other, "eio"))});
    EXPECT_EQ(run.direct->frames, labels(0, 64));
    EXPECT_EQ(run.channel, labels(64, 70));
    const auto warn = logs.with_message("direct egress write failed");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].fields.at("error"), "eio");
  }
}

TEST(EgressPump, DirectBatchesThatGoWholeReportTheDrain) {
  auto run = run_pump({labels(0, 30), {}, labels(30, 40)}, {});
  EXPECT_TRUE(run.channel.empty());
  EXPECT_EQ(run.direct->frames, labels(0, 40));
  // Two whole batches and one wake-up without packets.
  EXPECT_EQ(run.egress->drained, 3);
  EXPECT_EQ(run.egress->disabled, 0);
}

TEST(EgressPump, EndsWhenTheWriterChannelCloses) {
  auto egress = std::make_shared<ScriptedEgress::State>();
  egress->batches.push_back(labels(0, 5));
  const bool ended = test_support::run([](std::shared_ptr<ScriptedEgress::State> st) -> Task<bool> {
    auto [tx, rx] = make_channel<IpPacket>(2);
    { auto gone = std::move(rx); }
    // The output never ends; the closed channel ends the pump.
    co_await run_legacy_stack_egress_pump(std::make_unique<ScriptedEgress>(st), std::move(tx), nullptr, 100);
    co_return true;
  }(egress));
  EXPECT_TRUE(ended);
}

// ---- the own engine's stack ------------------------------------------------------------------

NetStack::Built quarn_stack(const asio::any_io_executor& ex) {
  auto built = NetStack::with_buffer_size_and_mtu(true, 1500, ex);
  EXPECT_TRUE(built) << (built ? "" : built.error());
  return std::move(*built);
}

TEST(QuarnStack, ConstructionErrorsAreText) {
  asio::io_context io;
  const auto small = NetStack::with_buffer_size_and_mtu(true, 100, io.get_executor());
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "runtime configuration error: MTU 100 is below the IPv4 minimum");
  const auto shard4 = NetStack::new_sharded(false, 4, 1500, io.get_executor());
  ASSERT_FALSE(shard4);
  EXPECT_EQ(shard4.error(), "runtime configuration error: shard 4 out of range; this build carries 4 stacks");
  {
    // The lwIP binding's messages carry the same prefix.
    test_support::ScopedEnv park("QUARN_LWIP_LOCK_PARK", "2");
    const auto lwip = NetStack::with_buffer_size_and_mtu(false, 1500, io.get_executor());
    ASSERT_FALSE(lwip);
    EXPECT_EQ(lwip.error(), "runtime configuration error: QUARN_LWIP_LOCK_PARK must be \"0\" or \"1\", got Some(\"2\")");
  }
  auto nine = NetStack::new_sharded(true, 9, 1500, io.get_executor());
  EXPECT_TRUE(nine);
}

// A SYN is answered; the exit resets the half-open flow (one reset, the
// only packet it sends) and ends the output; a frame after the exit goes
// nowhere.
TEST(QuarnStack, AnswersASynAndDropsFramesOnceExited) {
  const std::string r = test_support::run([]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto built = quarn_stack(ex);
    StackHalves halves = std::move(built.stack).split();
    const auto flags = [](const IpPacket& p) {
      const auto parsed = wire::parse_packet(p.bytes());
      if (!parsed || parsed->protocol != wire::kProtoTcp) return -1;
      const auto tcp = wire::read_tcp_segment(parsed->payload);
      return tcp ? int(tcp->header.flags) : -1;
    };
    auto syn = netstack::test::tcp_frame(netstack::test::TcpSpec{});
    std::vector<Frame> frames{netstack::Packet::copy_of(syn)};
    halves.ingress->input_batch(frames);
    if (frames[0]) co_return "the frame was not consumed";
    std::vector<IpPacket> batch;
    if (co_await halves.egress->recv_many(batch, 64) != 1 || batch.size() != 1) co_return "no single answer";
    if (flags(batch[0]) != (wire::kTcpSyn | wire::kTcpAck)) co_return "the answer is no SYN-ACK";
    halves.ingress->engine_shared()->request_exit();
    halves.ingress->service();
    if (!halves.ingress->exited()) co_return "not exited";
    std::vector<Frame> more{netstack::Packet::copy_of(syn)};
    halves.ingress->input_batch(more);
    // What leaves from now on: the exit's reset, then the end of the output.
    std::vector<int> after;
    for (;;) {
      batch.clear();
      if (co_await halves.egress->recv_many(batch, 64) == 0) break;
      for (const IpPacket& p : batch) after.push_back(flags(p));
    }
    if (after != std::vector<int>{wire::kTcpRst | wire::kTcpAck}) {
      co_return "after the exit: " + std::to_string(after.size()) + " packets";
    }
    co_return "ok";
  }());
  EXPECT_EQ(r, "ok");
}

// An answer that waits for egress places is served first come first
// served: a place the consumer frees goes to the waiting answer, and the
// engine's later output meets a full queue until the answer has all of
// its places; the answer's fragments then follow what was queued before.
TEST(QuarnStack, AWaitingAnswerKeepsThePlacesItWaitsForFromLaterOutput) {
  const std::string r = test_support::run([]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto built = quarn_stack(ex);
    StackHalves halves = std::move(built.stack).split();
    netstack::EgressSink& sink = halves.ingress->engine_shared()->egress();
    const auto frame = [] { return netstack::Packet::copy_of(std::vector<std::uint8_t>{0x45}); };
    for (std::size_t i = 0; i < netstack::EgressSink::kChannelCapacity; ++i) {
      netstack::Packet p = frame();
      if (sink.write_frame(p) != netstack::WriteOutcome::Sent) co_return "the queue did not fill";
    }
    // 3,000 bytes to an IPv4 client at MTU 1500: three places.
    const std::vector<std::uint8_t> payload(3000, 0x61);
    const SocketAddr from(IpAddr::v4(203, 0, 113, 7), 53);
    const SocketAddr to(IpAddr::v4(198, 18, 0, 1), 40000);
    std::optional<IoResult<void>> sent;
    asio::co_spawn(ex, built.udp_send->send_to_wait(payload, from, to),
                   [&sent](std::exception_ptr, IoResult<void> r) { sent = std::move(r); });
    if (!co_await test_support::eventually([&] { return sink.slots().waiting() == 1; })) co_return "no wait";
    std::vector<IpPacket> batch;
    for (int freed = 1; freed <= 3; ++freed) {
      batch.clear();
      if (co_await halves.egress->recv_many(batch, 1) != 1) co_return "nothing taken";
      if (freed < 3) {
        netstack::Packet later = frame();
        if (sink.write_frame(later) != netstack::WriteOutcome::Full) {
          co_return "later output took a place the answer waits for";
        }
        if (sent) co_return "the answer went with too few places";
      }
    }
    if (!co_await test_support::eventually([&] { return sent.has_value(); })) co_return "the answer did not go";
    if (!*sent) co_return sent->error().to_string();
    // The 1,021 fillers still queued, then the answer's three fragments.
    std::size_t fillers = 0;
    std::vector<std::size_t> tail;
    while (sink.queued() > 0) {
      batch.clear();
      co_await halves.egress->recv_many(batch, 64);
      for (const IpPacket& p : batch) {
        if (p.len() == 1) {
          if (!tail.empty()) co_return "a filler after the answer";
          ++fillers;
        } else {
          tail.push_back(p.len());
        }
      }
    }
    if (fillers != netstack::EgressSink::kChannelCapacity - 3) co_return "fillers: " + std::to_string(fillers);
    if (tail.size() != 3) co_return "fragments: " + std::to_string(tail.size());
    co_return "ok";
  }());
  EXPECT_EQ(r, "ok");
}

// The wait publishes the deadline it sleeps until and ends at it, not
// before, without a notification; a notification ends it long before its
// deadline. The engine clocks are the test's: the first runs 495 ms ahead
// of the real clock (its 500 ms housekeeping timer is 5 ms away), the
// second is held an hour before its deadline while it waits.
TEST(WaitStackService, WakesAtTheDeadlineOrWhenNotified) {
  const std::string r = test_support::run([]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // The deadline.
    auto built = quarn_stack(ex);
    StackHalves halves = std::move(built.stack).split();
    auto shared = halves.ingress->engine_shared();
    const auto start = std::chrono::steady_clock::now();
    shared->set_clock([start] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() +
             495'000'000;
    });
    halves.ingress->service();
    const std::optional<std::int64_t> deadline = shared->next_deadline();
    if (!deadline) co_return "no deadline";
    bool done = false;
    asio::co_spawn(ex, wait_stack_service(*shared), [&done](std::exception_ptr) { done = true; });
    if (!co_await test_support::eventually([&] { return done || shared->sleep_until() == *deadline; })) {
      co_return "the deadline was not published";
    }
    if (!co_await test_support::eventually([&] { return done; })) co_return "the deadline did not end the wait";
    if (shared->elapsed_nanos() < *deadline) co_return "the wait ended before its deadline";
    if (shared->sleep_until() != std::numeric_limits<std::int64_t>::min()) co_return "still published as asleep";
    // The notification (the clock outlives the engine that reads it).
    std::int64_t now = 3600LL * 1'000'000'000;
    auto fresh = quarn_stack(ex);
    StackHalves other = std::move(fresh.stack).split();
    auto second = other.ingress->engine_shared();
    second->set_clock([&now] { return now; });
    other.ingress->service();
    const std::optional<std::int64_t> later = second->next_deadline();
    if (!later) co_return "no deadline for the second engine";
    now = 0;  // an hour and more before the deadline
    done = false;
    asio::co_spawn(ex, wait_stack_service(*second), [&done](std::exception_ptr) { done = true; });
    if (!co_await test_support::eventually([&] { return second->sleep_until() == *later; })) co_return "not asleep";
    if (done) co_return "the wait ended by itself";
    second->wake_notification().wake();
    if (!co_await test_support::eventually([&] { return done; })) co_return "the notification did not end the wait";
    co_return "ok";
  }());
  EXPECT_EQ(r, "ok");
}

// A watch of an engine's splice poller that fails is turned off for that
// engine, with one warning; another engine's failing watch warns again.
// (The poller's descriptor is turned into one the loop cannot watch.)
TEST(WaitStackService, AFailedSpliceWatchWarnsOncePerEngine) {
  test_support::LogCapture logs;
  const std::vector<std::size_t> warned = test_support::run([](test_support::LogCapture& logs) -> Task<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    const auto lines = [&logs] {
      return logs.with_message("quarn-netstack: splice poller wait failed; splice wakes disabled").size();
    };
    std::vector<std::size_t> out;
    std::vector<NetStack::Built> stacks;
    std::vector<StackHalves> halves;
    for (int engine = 0; engine < 2; ++engine) {
      stacks.push_back(quarn_stack(ex));
      halves.push_back(std::move(stacks.back().stack).split());
      const auto shared = halves.back().ingress->engine_shared();
      auto poller = shared->get_or_create_splice_poller();
      if (!poller) co_return out;
      const UniqueFd unwatchable(::memfd_create("unwatchable", MFD_CLOEXEC));
      if (::dup2(unwatchable.get(), (*poller)->fd()) < 0) co_return out;
      // Two waits on this engine, each ended by a notification.
      for (int wait = 0; wait < 2; ++wait) {
        bool done = false;
        asio::co_spawn(ex, wait_stack_service(*shared), [&done](std::exception_ptr) { done = true; });
        if (wait == 0 && !co_await test_support::eventually([&] { return lines() == std::size_t(engine) + 1; })) {
          co_return out;
        }
        shared->wake_notification().wake();
        if (!co_await test_support::eventually([&] { return done; })) co_return out;
        out.push_back(lines());
      }
    }
    co_return out;
  }(logs));
  EXPECT_EQ(warned, (std::vector<std::size_t>{1, 1, 2, 2}));
}

TEST(StackServiceTask, EndsOnceTheIngressIsDropped) {
  const bool ended = test_support::run([]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto built = quarn_stack(ex);
    StackHalves halves = std::move(built.stack).split();
    std::weak_ptr<netstack::EngineShared> weak = halves.ingress->engine_shared();
    auto locked = std::make_shared<LockedIngress>(std::move(halves.ingress));
    spawn_stack_service_task(locked, ex);
    built.listener.reset();
    built.udp_recv.reset();
    built.udp_send.reset();
    halves.egress.reset();
    // Only the task holds the engine's record now.
    locked.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return weak.expired();
  }());
  EXPECT_TRUE(ended);
}

}  // namespace service_tests
}  // namespace quarn::tun
