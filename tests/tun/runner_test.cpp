// The TUN packet-stack runner on the own engine, driven through its
// channels as the desktop TUN host drives it: the stack choice, every
// start error (the ready report carries the returned text), the shard
// count, the chunked feeding of frames, flow-hash steering (fragments
// included) and queue lanes on threads of their own, and the ways a run
// ends.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "netstack/lib.h"
#include "tests/netstack/engine_harness.h"
#include "tests/tun/lane_thread.h"
#include "tests/tun/runner_rig.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scoped_env.h"
#include "common/text.h"
#include "tun/flow.h"
#include "tun/runner.h"
#include "tunnel/relay.h"

namespace quarn::tun {
namespace runner_tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netstack::test::kPeer4;
using netstack::test::kVirtual4;
using netstack::test::TcpSpec;
using netstack::test::tcp_frame;

using test_support::ScopedEnv;
using namespace test;

// ---- start errors -------------------------------------------------------------------------

// First in this file: the relay fairness setting is read once per process
// and kept once it is valid.
TEST(RunnerStart, RelayFairnessErrorStopsTheStart) {
  ASSERT_FALSE(tunnel::darwin_relay_fairness()) << "a start ran before this case; it must run first";
  ScopedEnv fairness("QUARN_DARWIN_RELAY_FAIRNESS", "sometimes");
  ScopedEnv stack("QUARN_TUN_STACK", nullptr);
  const auto [ready, result] = test_support::run([]() -> Task<std::pair<std::string, IoResult<void>>> {
    RunnerRun run = start_run(co_await asio::this_coro::executor, PacketStackConfig{});
    auto report = co_await run.ready.recv();
    EXPECT_TRUE(co_await until_done(run));
    co_return std::pair(report && !*report ? report->error() : std::string("?"), **run.result);
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(ready, result.error().to_string());
  EXPECT_NE(ready.find("QUARN_DARWIN_RELAY_FAIRNESS must be current, rotate, or alternate-N"), std::string::npos)
      << ready;
}

TEST(RunnerStart, EveryStartErrorIsReportedAndReturned) {
  asio::io_context lane_loop;
  struct Case {
    const char* name;
    const char* stack_env;
    std::uint16_t mtu;
    std::size_t shards;
    std::size_t lanes;
    std::string text;
    IoErrorKind kind;
    const char* park_env = nullptr;
  };
  const Case cases[] = {
      {"not unicode", "\xff", 1500, 1, 0, "QUARN_TUN_STACK: environment variable was not valid unicode: \"\\xff\"",
       IoErrorKind::InvalidInput},
      {"unknown stack", " gVisor2 ", 1500, 1, 0, "QUARN_TUN_STACK must be lwip or quarn, got \" gVisor2 \"",
       IoErrorKind::InvalidInput},
      {"lwIP primary stack", "LWIP", 1500, 1, 0,
       "runtime configuration error: QUARN_LWIP_LOCK_PARK must be \"0\" or \"1\", got Some(\"true\")",
       IoErrorKind::Other, "true"},
      {"primary stack", nullptr, 100, 1, 0, "runtime configuration error: MTU 100 is below the IPv4 minimum",
       IoErrorKind::Other},
      {"lanes and shards", nullptr, 1500, 4, 2, "shard lanes/count mismatch: 2 lanes for 4 shards",
       IoErrorKind::InvalidInput},
  };
  for (const Case& c : cases) {
    ScopedEnv stack("QUARN_TUN_STACK", c.stack_env);
    ScopedEnv park("QUARN_LWIP_LOCK_PARK", c.park_env);
    PacketStackConfig config;
    config.mtu = c.mtu;
    config.shards = c.shards;
    std::vector<Sender<FrameBatch>> lane_inputs;
    for (std::size_t i = 0; i < c.lanes; ++i) {
      auto [tx, rx] = make_channel<FrameBatch>(4);
      auto [etx, erx] = make_channel<IpPacket>(4);
      lane_inputs.push_back(std::move(tx));
      config.lanes.push_back(ShardLane{lane_loop.get_executor(), std::move(rx), std::move(etx), nullptr});
    }
    const auto [ready, result] = test_support::run([](PacketStackConfig config)
                                                       -> Task<std::pair<std::string, IoResult<void>>> {
      RunnerRun run = start_run(co_await asio::this_coro::executor, std::move(config));
      auto report = co_await run.ready.recv();
      EXPECT_TRUE(co_await until_done(run));
      co_return std::pair(report && !*report ? report->error() : std::string("no error report"), **run.result);
    }(std::move(config)));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(result.error().to_string(), c.text) << c.name;
    EXPECT_EQ(ready, c.text) << c.name;
  }
}

TEST(StackChoice, EnvironmentOverridesTheConfiguredStack) {
  test_support::LogCapture logs;
  struct Case {
    std::optional<std::string_view> raw;
    StackKind configured;
    std::optional<StackKind> chosen;  // nothing: the start fails
    bool substitution_warning = false;
  };
  const Case cases[] = {
      {std::nullopt, StackKind::Quarn, StackKind::Quarn},
      {std::nullopt, StackKind::Lwip, StackKind::Lwip},
      {"  Quarn-NetStack\t", StackKind::Lwip, StackKind::Quarn},
      {"native", StackKind::Lwip, StackKind::Quarn},
      {"LWIP", StackKind::Quarn, StackKind::Lwip},
      {"system", StackKind::Quarn, StackKind::Lwip, true},
      {"Mixed", StackKind::Quarn, StackKind::Lwip, true},
      {"gvisor", StackKind::Quarn, StackKind::Lwip, true},
      {"lwip2", StackKind::Quarn, std::nullopt},
      {"", StackKind::Quarn, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string label = c.raw ? std::string(*c.raw) : "unset";
    const std::size_t before = logs.starting_with("QUARN_TUN_STACK").size();
    const auto r = choose_stack(c.configured, c.raw);
    if (c.chosen) {
      ASSERT_TRUE(r) << label;
      EXPECT_EQ(*r, *c.chosen) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), "QUARN_TUN_STACK must be lwip or quarn, got " + quote_debug(*c.raw)) << label;
    }
    const auto warnings = logs.starting_with("QUARN_TUN_STACK");
    EXPECT_EQ(warnings.size() - before, c.substitution_warning ? 1u : 0u) << label;
    if (c.substitution_warning) {
      EXPECT_NE(warnings.back().message.find("lwip"), std::string::npos) << label;
    }
  }
}

TEST(ShardCount, BoundsPerStack) {
  EXPECT_EQ(shard_count(StackKind::Quarn, 0), 1u);
  EXPECT_EQ(shard_count(StackKind::Quarn, 9), 9u);
  EXPECT_EQ(shard_count(StackKind::Quarn, 40), 16u);
  EXPECT_EQ(shard_count(StackKind::Lwip, 9), 4u);
  EXPECT_EQ(shard_count(StackKind::Lwip, 0), 1u);
}

TEST(FeedInChunks, SixHundredFramesInTenCallsWithADrainAfterEach) {
  const auto out = test_support::run([]() -> Task<std::vector<std::size_t>> {
    std::vector<Frame> frames(600, netstack::Packet::copy_of(std::vector<std::uint8_t>{0x45}));
    std::vector<std::size_t> calls;
    std::size_t drains = 0;
    CancelToken cancel;
    const FeedEnd end = co_await feed_in_chunks(
        frames, 64, [&](std::span<Frame> f) { calls.push_back(f.size()); },
        [&] {
          ++drains;
          return true;
        },
        cancel, false);
    EXPECT_EQ(end, FeedEnd::Done);
    EXPECT_EQ(drains, calls.size());
    // A drain that finds the receive side closed stops the feed; so does a
    // cancellation between chunks.
    std::vector<std::size_t> stopped;
    EXPECT_EQ(co_await feed_in_chunks(
                  frames, 64, [&](std::span<Frame> f) { stopped.push_back(f.size()); }, [] { return false; }, cancel,
                  false),
              FeedEnd::Stopped);
    EXPECT_EQ(stopped.size(), 1u);
    cancel.cancel();
    std::vector<std::size_t> cancelled;
    EXPECT_EQ(co_await feed_in_chunks(
                  frames, 256, [&](std::span<Frame> f) { cancelled.push_back(f.size()); }, [] { return true; },
                  cancel, true),
              FeedEnd::Cancelled);
    EXPECT_EQ(cancelled, (std::vector<std::size_t>{256}));
    co_return calls;
  }());
  std::vector<std::size_t> expected(9, 64);
  expected.push_back(24);
  EXPECT_EQ(out, expected);
}

// ---- running ------------------------------------------------------------------------------

TEST(Runner, AnswersAHandshakeHandsTheFlowOnAndStopsWhenCancelled) {
  test_support::LogCapture logs;
  const auto r = test_support::run([](test_support::LogCapture& logs) -> Task<std::string> {
    RunnerRun run = start_run(co_await asio::this_coro::executor, PacketStackConfig{});
    auto report = co_await run.ready.recv();
    EXPECT_TRUE(report && *report);
    const TcpSpec syn;
    {
      auto frame = tcp_frame(syn);
      co_await send_frame(run, std::move(frame));
    }
    auto syn_ack = co_await next_packet(run.from_runner);
    if (!syn_ack) co_return std::string("no SYN-ACK");
    EXPECT_EQ(tcp_flags(syn_ack->bytes()), wire::kTcpSyn | wire::kTcpAck);
    {
      auto frame = handshake_ack(syn, *syn_ack);
      co_await send_frame(run, std::move(frame));
    }
    // The flow reaches the flow handlers, which find no engine running.
    EXPECT_TRUE(co_await logged(logs, "TUN packet stack: TCP "));
    run.cancel.cancel();
    EXPECT_TRUE(co_await until_done(run));
    co_return std::string(*run.result && **run.result ? "success" : "failure");
  }(logs));
  EXPECT_EQ(r, "success");
  const auto dropped = logs.starting_with("TUN packet stack: TCP ");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].message,
            "TUN packet stack: TCP 198.18.0.1:40000 -> 203.0.113.7:80 dropped because engine is not running");
  EXPECT_EQ(dropped[0].level, log::Level::Warn);
  EXPECT_EQ(logs.with_message("TUN userspace packet stack selected").at(0).fields.at("stack"), "quarn");
  EXPECT_TRUE(logs.with_message("lwIP stack sharding active").empty());
  EXPECT_EQ(netstack::INSTANCE_COUNT.load(), 1u);
}

TEST(Runner, ClosingTheIngressStopsWithSuccess) {
  const bool ok = test_support::run([]() -> Task<bool> {
    RunnerRun run = start_run(co_await asio::this_coro::executor, PacketStackConfig{});
    auto report = co_await run.ready.recv();
    EXPECT_TRUE(report && *report);
    { auto gone = std::move(run.to_runner); }
    EXPECT_TRUE(co_await until_done(run));
    co_return *run.result && **run.result;
  }());
  EXPECT_TRUE(ok);
}

// An IPv6 SYN and then an IPv4 SYN in one batch: with IPv6 on both are
// answered in that order; with it off the IPv6 one is dropped, so the
// first answer is the IPv4 one (the engine answers in arrival order).
TEST(Runner, DropsIPv6WhileCoreIPv6IsOff) {
  for (const bool ipv6 : {true, false}) {
    const auto versions = test_support::run([](bool ipv6) -> Task<std::vector<int>> {
      auto engine = std::make_shared<NoEngine>();
      engine->ipv6 = ipv6;
      RunnerRun run = start_run(co_await asio::this_coro::executor, PacketStackConfig{}, engine);
      co_await run.ready.recv();
      TcpSpec six;
      six.src = netstack::test::kPeer6;
      six.dst = netstack::test::kVirtual6;
      FrameBatch batch;
      batch.push_back(netstack::Packet::copy_of(tcp_frame(six)));
      batch.push_back(netstack::Packet::copy_of(tcp_frame(TcpSpec{})));
      co_await run.to_runner.send(std::move(batch));
      std::vector<int> out;
      for (std::size_t i = 0; i < (ipv6 ? 2u : 1u); ++i) {
        auto p = co_await next_packet(run.from_runner);
        out.push_back(p ? p->bytes()[0] >> 4 : 0);
      }
      run.cancel.cancel();
      co_await until_done(run);
      co_return out;
    }(ipv6));
    EXPECT_EQ(versions, ipv6 ? (std::vector<int>{6, 4}) : (std::vector<int>{4})) << "IPv6 " << ipv6;
  }
}

TEST(Runner, ShardCountsAndTheirModes) {
  struct Case {
    std::size_t shards;
    std::uint64_t instances;
    std::optional<std::string> logged_shards;  // nothing: no sharding line
  };
  const Case cases[] = {{0, 1, std::nullopt}, {9, 9, "9"}, {40, 16, "16"}};
  for (const Case& c : cases) {
    test_support::LogCapture logs;
    PacketStackConfig config;
    config.shards = c.shards;
    const bool ready = test_support::run([](PacketStackConfig config) -> Task<bool> {
      RunnerRun run = start_run(co_await asio::this_coro::executor, std::move(config));
      auto report = co_await run.ready.recv();
      run.cancel.cancel();
      EXPECT_TRUE(co_await until_done(run));
      co_return report && *report && *run.result && **run.result;
    }(std::move(config)));
    EXPECT_TRUE(ready) << c.shards;
    EXPECT_EQ(netstack::INSTANCE_COUNT.load(), c.instances) << c.shards;
    const auto lines = logs.with_message("lwIP stack sharding active");
    if (!c.logged_shards) {
      EXPECT_TRUE(lines.empty()) << c.shards;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.shards;
      EXPECT_EQ(lines[0].fields.at("shards"), *c.logged_shards);
      EXPECT_EQ(lines[0].fields.at("mode"), "flow-hash");
    }
  }
}

// Four flow-hash stacks: a SYN sent in two fragments reaches the stack
// owning its flow whole, so the plain ACK that follows completes the
// handshake there (another stack would have reset it).
TEST(Runner, FlowHashSteersAFragmentedSegmentToItsOwner) {
  test_support::LogCapture logs;
  const auto r = test_support::run([](test_support::LogCapture& logs) -> Task<std::string> {
    PacketStackConfig config;
    config.shards = 4;
    RunnerRun run = start_run(co_await asio::this_coro::executor, std::move(config));
    auto report = co_await run.ready.recv();
    if (!report || !*report) co_return std::string("not ready");
    TcpSpec syn = syn_for_shard(2, 4);
    syn.options = {2, 4, 0x05, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7};  // MSS, SACK permitted, window scale
    const auto whole = tcp_frame(syn);
    auto pieces = ipv4_fragments(whole, 16);
    EXPECT_EQ(pieces.size(), 2u);
    {
      auto frame = pieces[1];
      co_await send_frame(run, std::move(frame));
    }
    {
      auto frame = pieces[0];
      co_await send_frame(run, std::move(frame));
    }
    auto syn_ack = co_await next_packet(run.from_runner);
    if (!syn_ack) co_return std::string("no SYN-ACK");
    {
      auto frame = handshake_ack(syn, *syn_ack);
      co_await send_frame(run, std::move(frame));
    }
    const bool accepted = co_await logged(logs, "TUN packet stack: TCP ");
    // No stack answered the ACK with the bare reset of a segment that
    // matches no flow (the flow's own end, once dropped, is RST+ACK).
    while (auto p = co_await next_packet(run.from_runner, 200ms)) {
      EXPECT_NE(tcp_flags(p->bytes()), wire::kTcpRst) << "a stack without the flow reset it";
    }
    run.cancel.cancel();
    co_await until_done(run);
    co_return std::string(accepted ? "accepted" : "not accepted");
  }(logs));
  EXPECT_EQ(r, "accepted");
  const auto lines = logs.with_message("lwIP stack sharding active");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("mode"), "flow-hash");
}

// Two queue lanes, each on a loop of its own thread: a lane's frames go to
// its stack and its output leaves through its own channel.
TEST(Runner, QueueLanesServeTheirShardsOnTheirOwnThreads) {
  test_support::LogCapture logs;
  PacketStackConfig config;
  config.shards = 3;
  QueueLanes lanes(config, 2);
  const auto r = test_support::run([](PacketStackConfig config, std::vector<Sender<FrameBatch>>& lane_in,
                                      std::vector<Receiver<IpPacket>>& lane_out) -> Task<std::vector<int>> {
    RunnerRun run = start_run(co_await asio::this_coro::executor, std::move(config));
    auto report = co_await run.ready.recv();
    std::vector<int> out;
    out.push_back(report && *report ? 1 : 0);
    const TcpSpec syn = syn_for_shard(2, 3);
    FrameBatch batch;
    batch.push_back(netstack::Packet::copy_of(tcp_frame(syn)));
    co_await lane_in[1].send(std::move(batch));
    auto syn_ack = co_await next_packet(lane_out[1]);
    out.push_back(syn_ack ? tcp_flags(syn_ack->bytes()) : 0);
    // Nothing came out of the primary's channel or the other lane.
    out.push_back(co_await next_packet(run.from_runner, 100ms) ? 1 : 0);
    out.push_back(co_await next_packet(lane_out[0], 100ms) ? 1 : 0);
    run.cancel.cancel();
    out.push_back(co_await until_done(run) && **run.result ? 1 : 0);
    lane_in.clear();  // the hosts' lane readers go: the lane tasks end
    co_return out;
  }(std::move(config), lanes.in, lanes.out));
  EXPECT_EQ(r, (std::vector<int>{1, wire::kTcpSyn | wire::kTcpAck, 0, 0, 1}));
  const auto lines = logs.with_message("lwIP stack sharding active");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("mode"), "queue-lanes");
  EXPECT_EQ(lines[0].fields.at("shards"), "3");
}

}  // namespace runner_tests
}  // namespace quarn::tun
