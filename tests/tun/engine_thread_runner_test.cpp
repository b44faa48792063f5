// The runner with engine threads: the primary stack on "quarn-engine-0",
// reading and writing a packet socket pair that stands in for the TUN
// device, frames the runner receives passed to the thread's injector, an
// extra shard on an engine thread fed only by the injector the primary's
// reader steers its flows to, and the primary's thread stopped by the
// host's cancellation only, and joined before the runner returns.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/netstack/engine_harness.h"
#include "tests/netstack/packet_pair.h"
#include "tests/support/fd_lane.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/tun/lane_thread.h"
#include "tests/tun/runner_rig.h"
#include "tun/flow.h"
#include "tun/runner.h"

namespace quarn::tun {
namespace engine_thread_runner_tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test;
using netstack::test::handshake;
using netstack::test::kPeer4;
using netstack::test::PacketPair;
using netstack::test::TcpSpec;
using netstack::test::tcp_frame;

// The next segment on the client side, waiting without blocking the loop
// (the runner runs on it).
Task<std::optional<netstack::test::OutSegment>> next_segment(const PacketPair& pair,
                                                              std::chrono::milliseconds limit = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto seg = pair.receive_tcp(0ms)) co_return seg;
    co_await sleep_for(2ms);
  }
  co_return std::nullopt;
}

// An engine thread's lane over one device of the pair. The load hook holds
// a token whose end tells that the engine (and so the thread) is gone.
struct Lane {
  EngineThreadIo io;
  std::weak_ptr<int> engine_alive;
  test_support::FdLaneReader* reader = nullptr;  // owned by the thread
};

Lane lane_io(const PacketPair& pair, bool with_reader,
             std::vector<std::shared_ptr<netstack::InjectorSlot>> steer_to = {},
             std::shared_ptr<netstack::InjectorSlot> slot = nullptr) {
  Lane lane;
  auto token = std::make_shared<int>(0);
  lane.engine_alive = token;
  lane.io.load_hook = [token](std::uint8_t) {};
  lane.io.writer = std::make_shared<test_support::FdLaneWriter>(pair.dup_device());
  lane.io.injector_slot = std::move(slot);
  if (with_reader) {
    test_support::FdLaneReader::Options o;
    o.injectors = std::move(steer_to);
    o.flow_shard = tcp_flow_shard;
    auto reader = std::make_unique<test_support::FdLaneReader>(pair.dup_device(), std::move(o));
    lane.reader = reader.get();
    lane.io.reader = std::move(reader);
  }
  return lane;
}

// A run's config whose primary stack runs on an engine thread over the
// pair's device (read by a lane reader), and the token of that engine.
struct ThreadedPrimary {
  PacketStackConfig config;
  std::weak_ptr<int> engine_alive;
};

ThreadedPrimary threaded_primary(const PacketPair& pair) {
  Lane lane = lane_io(pair, true);
  ThreadedPrimary t;
  t.config.engine_thread_io = std::move(lane.io);
  t.engine_alive = lane.engine_alive;
  return t;
}

TEST(RunnerEngineThread, ThePrimaryRunsOnItsThreadAndIsJoinedBeforeTheRunEnds) {
  test_support::LogCapture logs;
  PacketPair pair;
  auto [config, engine_alive] = threaded_primary(pair);
  const std::string r = test_support::run(
      [](PacketStackConfig config, const PacketPair& pair, std::weak_ptr<int> engine_alive,
         test_support::LogCapture& logs) -> Task<std::string> {
        RunnerRun run = start_run(co_await asio::this_coro::executor, std::move(config));
        auto report = co_await run.ready.recv();
        if (!report || !*report) co_return "not ready";
        // A flow from the device: the thread answers and the flow reaches
        // the flow handlers.
        if (!handshake(pair)) co_return "no handshake on the device";
        if (!co_await logged(logs, "TUN packet stack: TCP ")) co_return "the flow did not reach the handlers";
        // Frames the runner gets go to the thread, which answers on the device.
        TcpSpec syn;
        syn.src = SocketAddr(kPeer4.ip(), 41000);
        FrameBatch batch;
        batch.push_back(netstack::Packet::copy_of(tcp_frame(syn)));
        co_await run.to_runner.send(std::move(batch));
        // (The first flow's close, as the handlers drop it, may come first.)
        bool answered = false;
        while (auto seg = co_await next_segment(pair)) {
          if (seg->parsed.destination.port() == 41000) {
            answered = seg->tcp.header.flags == (wire::kTcpSyn | wire::kTcpAck);
            break;
          }
        }
        if (!answered) co_return "no SYN-ACK for the injected SYN";
        std::optional<IpPacket> stray;
        if (run.from_runner.try_recv(stray) == TryRecv::Got) co_return "output left through the runner's channel";
        run.cancel.cancel();
        if (!co_await until_done(run)) co_return "the run did not end";
        // The thread and its engine were gone when the runner returned.
        if (!engine_alive.expired()) co_return "the engine thread outlived the run";
        co_return **run.result ? "ok" : run.result->value().error().to_string();
      }(std::move(config), pair, engine_alive, logs));
  EXPECT_EQ(r, "ok");
  EXPECT_EQ(logs.with_message("quarn-netstack engine thread drives the primary stack").size(), 1u);
  EXPECT_EQ(logs.with_message("quarn-netstack engine thread stopped").size(), 1u);
}

// A run whose loop ends on its own (here: the host's ingress channel
// closed) winds down what it drives itself (its flows, a flow-hash shard,
// whose engine exits), but the primary's engine thread goes on serving the
// device until the host cancels; only then does the run return.
TEST(RunnerEngineThread, ARunThatEndsOnItsOwnWaitsForTheCancellation) {
  test_support::LogCapture logs;
  PacketPair pair;
  auto [config, engine_alive] = threaded_primary(pair);
  config.shards = 2;  // one flow-hash shard beside the thread's primary
  const std::string r = test_support::run(
      [](PacketStackConfig config, const PacketPair& pair, std::weak_ptr<int> engine_alive,
         test_support::LogCapture& logs) -> Task<std::string> {
        RunnerRun run = start_run(co_await asio::this_coro::executor, std::move(config));
        auto report = co_await run.ready.recv();
        if (!report || !*report) co_return "not ready";
        { auto gone = std::move(run.to_runner); }
        // The shard's engine exits on this loop's thread once the run
        // has wound its own stacks down.
        const auto shard_exited = [&logs] {
          for (const auto& e : logs.with_message("quarn-netstack: engine exit pools")) {
            if (e.fields.at("engine") != "quarn-engine-0") return true;
          }
          return false;
        };
        if (!co_await test_support::eventually(shard_exited, 10000ms, 2ms)) co_return "the shard did not exit";
        // The thread still answers on the device, and the run still waits.
        if (!handshake(pair, 1000, SocketAddr(kPeer4.ip(), 41500))) co_return "the engine thread stopped";
        if (run.result->has_value()) co_return "the run returned before its cancellation";
        if (engine_alive.expired()) co_return "the engine went before the cancellation";
        run.cancel.cancel();
        if (!co_await until_done(run)) co_return "the run did not end";
        if (!engine_alive.expired()) co_return "the engine thread outlived the run";
        co_return **run.result ? "ok" : run.result->value().error().to_string();
      }(std::move(config), pair, engine_alive, logs));
  EXPECT_EQ(r, "ok");
  EXPECT_EQ(logs.with_message("quarn-netstack engine thread stopped").size(), 1u);
}

// The host's direct egress is installed on the primary whoever drives it;
// an engine thread then finds the stack's writer taken, and the start
// fails with the thread's own text.
TEST(RunnerEngineThread, ADirectEgressBesideAnEngineThreadFailsTheStart) {
  class Discard final : public DirectEgress {
   public:
    IoResult<std::size_t> try_send(ConstByteSpan frame) override { return frame.size(); }
    IoResult<std::size_t> try_send_batch(std::span<const ConstByteSpan> frames) override { return frames.size(); }
  };
  test_support::LogCapture logs;
  PacketPair pair;
  auto [config, engine_alive] = threaded_primary(pair);
  config.direct_egress = std::make_shared<Discard>();
  const std::string r = test_support::run([](PacketStackConfig config) -> Task<std::string> {
    RunnerRun run = start_run(co_await asio::this_coro::executor, std::move(config));
    auto report = co_await run.ready.recv();
    if (!report || *report) co_return "the start did not fail";
    if (!co_await until_done(run)) co_return "the run did not end";
    co_return report->error();
  }(std::move(config)));
  EXPECT_EQ(r, "quarn-netstack engine thread: engine thread: a direct writer is already installed on this stack");
  EXPECT_EQ(logs.with_message("quarn-netstack direct egress active on the primary stack").size(), 1u);
  EXPECT_TRUE(engine_alive.expired());
}

TEST(RunnerEngineThread, AFailedStartJoinsTheThreadItStarted) {
  PacketPair pair;
  auto [config, engine_alive] = threaded_primary(pair);
  asio::io_context lane_loop;
  config.shards = 3;
  auto [tx, rx] = make_channel<FrameBatch>(4);
  auto [etx, erx] = make_channel<IpPacket>(4);
  config.lanes.push_back(ShardLane{lane_loop.get_executor(), std::move(rx), std::move(etx), nullptr});
  const std::string r = test_support::run(
      [](PacketStackConfig config, std::weak_ptr<int> engine_alive) -> Task<std::string> {
        RunnerRun run = start_run(co_await asio::this_coro::executor, std::move(config));
        auto report = co_await run.ready.recv();
        if (!report || *report) co_return "the start did not fail";
        if (!co_await until_done(run)) co_return "the run did not end";
        if (!engine_alive.expired()) co_return "the engine thread outlived the failed start";
        co_return report->error();
      }(std::move(config), engine_alive));
  EXPECT_EQ(r, "shard lanes/count mismatch: 1 lanes for 3 shards");
}

TEST(RunnerEngineThread, AShardOnItsOwnThreadServesTheFlowsItsInjectorGets) {
  test_support::LogCapture logs;
  PacketPair pair;
  auto slot = std::make_shared<netstack::InjectorSlot>();
  Lane primary = lane_io(pair, true, {slot});
  Lane shard = lane_io(pair, false, {}, slot);
  LaneThread lane_loop;
  PacketStackConfig config;
  config.engine_thread_io = std::move(primary.io);
  config.shards = 2;
  auto [tx, rx] = make_channel<FrameBatch>(4);
  auto [etx, erx] = make_channel<IpPacket>(4);
  config.lanes.push_back(ShardLane{lane_loop.io.get_executor(), std::move(rx), std::move(etx), nullptr,
                                   std::move(shard.io)});
  const std::string r = test_support::run(
      [](PacketStackConfig config, const PacketPair& pair, test_support::FdLaneReader* reader,
         std::shared_ptr<netstack::InjectorSlot> slot, std::weak_ptr<int> shard_alive,
         test_support::LogCapture& logs) -> Task<std::string> {
        RunnerRun run = start_run(co_await asio::this_coro::executor, std::move(config));
        auto report = co_await run.ready.recv();
        if (!report || !*report) co_return "not ready";
        if (slot->get() == nullptr) co_return "the shard's injector was not published";
        const TcpSpec syn = syn_for_shard(1, 2);
        if (!handshake(pair, 1000, syn.src)) co_return "no handshake through the shard";
        // The SYN-ACK came from the shard: the primary never saw the SYN.
        if (reader->steered() < 1) co_return "the reader did not steer the flow to the shard";
        if (!co_await logged(logs, "TUN packet stack: TCP ")) co_return "the flow did not reach the handlers";
        run.cancel.cancel();
        if (!co_await until_done(run)) co_return "the run did not end";
        if (!shard_alive.expired()) co_return "the shard's engine thread outlived the run";
        co_return "ok";
      }(std::move(config), pair, primary.reader, slot, shard.engine_alive, logs));
  EXPECT_EQ(r, "ok");
  const auto lines = logs.with_message("lwIP stack sharding active");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("mode"), "queue-lanes");
}

}  // namespace engine_thread_runner_tests
}  // namespace quarn::tun
