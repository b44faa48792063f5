// The TUN packet-stack runner on lwIP shards, driven through its channels:
// a handshake answered by the primary shard and the flow handed on, four
// flow-hash shards (a fragmented SYN reaches its owner whole), queue lanes
// on threads of their own (also where an engine thread was asked for), an
// engine thread for the primary refused, the receive counters back at zero
// once every flow has ended, and a shard without control blocks left making
// room by ending its idlest flow.

#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "lwip/binding/shard.h"
#include "lwip/binding/stack.h"
#include "lwip/binding/warn.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scoped_env.h"
#include "tests/tun/holding_engine.h"
#include "tests/tun/lane_thread.h"
#include "tests/tun/runner_rig.h"

namespace quarn::tun {
namespace runner_tests {
using namespace test;
namespace {

PacketStackConfig lwip_config(std::size_t shards = 1) {
  PacketStackConfig config;
  config.stack = StackKind::Lwip;
  config.shards = shards;
  return config;
}

std::uint64_t held_buffers() {
  std::uint64_t n = 0;
  for (const auto& shard : lwip::SHARDS) n += shard.rx_buffers.load();
  return n;
}

// The flow handlers find no engine and drop the flow: its stream goes, and
// lwIP resets the connection.
TEST(LwipRunner, AnswersAHandshakeHandsTheFlowOnAndStopsWhenCancelled) {
  test_support::ScopedEnv stack("QUARN_TUN_STACK", nullptr);
  test_support::LogCapture logs;
  const auto r = test_support::run([](test_support::LogCapture& logs) -> Task<std::vector<int>> {
    RunnerRun run = start_run(co_await asio::this_coro::executor, lwip_config());
    auto report = co_await run.ready.recv();
    std::vector<int> out;
    out.push_back(report && *report ? 1 : 0);
    const TcpSpec syn;
    {
      auto frame = tcp_frame(syn);
      co_await send_frame(run, std::move(frame));
    }
    auto syn_ack = co_await next_packet(run.from_runner);
    if (!syn_ack) co_return out;
    out.push_back(tcp_flags(syn_ack->bytes()));
    out.push_back(syn_ack->kind() == StackKind::Lwip ? 1 : 0);
    {
      auto frame = handshake_ack(syn, *syn_ack);
      co_await send_frame(run, std::move(frame));
    }
    out.push_back(co_await logged(logs, "TUN packet stack: TCP ") ? 1 : 0);
    auto reset = co_await next_packet(run.from_runner);
    out.push_back(reset ? tcp_flags(reset->bytes()) & wire::kTcpRst : 0);
    run.cancel.cancel();
    out.push_back(co_await until_done(run) && **run.result ? 1 : 0);
    co_return out;
  }(logs));
  EXPECT_EQ(r, (std::vector<int>{1, wire::kTcpSyn | wire::kTcpAck, 1, 1, wire::kTcpRst, 1}));
  EXPECT_EQ(logs.with_message("TUN userspace packet stack selected").at(0).fields.at("stack"), "lwip");
  const auto dropped = logs.starting_with("TUN packet stack: TCP ");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].message,
            "TUN packet stack: TCP 198.18.0.1:40000 -> 203.0.113.7:80 dropped because engine is not running");
  EXPECT_EQ(held_buffers(), 0u);
}

// Four lwIP shards fed by the runner itself: each flow's SYN reaches the
// shard that owns it (a fragmented one whole), and the ACK completes the
// handshake there; no other shard resets it.
TEST(LwipRunner, FourFlowHashShardsEachAnswerTheirOwnFlows) {
  test_support::ScopedEnv stack("QUARN_TUN_STACK", nullptr);
  test_support::LogCapture logs;
  const auto r = test_support::run([](test_support::LogCapture& logs) -> Task<std::string> {
    RunnerRun run = start_run(co_await asio::this_coro::executor, lwip_config(4));
    auto report = co_await run.ready.recv();
    if (!report || !*report) co_return std::string("not ready: ") + (report ? report->error() : "");
    for (std::size_t shard = 0; shard < 4; ++shard) {
      TcpSpec syn = syn_for_shard(shard, 4);
      syn.options = {2, 4, 0x05, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7};
      auto pieces = ipv4_fragments(tcp_frame(syn), 16);
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        auto frame = *it;
        co_await send_frame(run, std::move(frame));
      }
      auto syn_ack = co_await next_packet(run.from_runner);
      if (!syn_ack) co_return "no SYN-ACK from shard " + std::to_string(shard);
      if (tcp_flags(syn_ack->bytes()) != (wire::kTcpSyn | wire::kTcpAck)) co_return std::string("not a SYN-ACK");
      auto frame = handshake_ack(syn, *syn_ack);
      co_await send_frame(run, std::move(frame));
      // The flow task drops it for want of an engine: lwIP resets it.
      auto reset = co_await next_packet(run.from_runner);
      if (!reset || (tcp_flags(reset->bytes()) & wire::kTcpRst) == 0 || (tcp_flags(reset->bytes()) & wire::kTcpAck) == 0) {
        co_return "the flow of shard " + std::to_string(shard) + " did not end with its own reset";
      }
    }
    if (logs.starting_with("TUN packet stack: TCP ").size() != 4) co_return std::string("not four flows");
    run.cancel.cancel();
    co_await until_done(run);
    co_return std::string("ok");
  }(logs));
  EXPECT_EQ(r, "ok");
  const auto lines = logs.with_message("lwIP stack sharding active");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("shards"), "4");
  EXPECT_EQ(lines[0].fields.at("mode"), "flow-hash");
  EXPECT_EQ(held_buffers(), 0u);
}

// An engine thread for the primary stack needs the own engine: under lwIP
// the start fails before any flow.
TEST(LwipRunner, AnEngineThreadForThePrimaryStackFailsTheStart) {
  test_support::ScopedEnv stack("QUARN_TUN_STACK", nullptr);
  const auto r = test_support::run([]() -> Task<std::string> {
    PacketStackConfig config = lwip_config(2);
    config.engine_thread_io = EngineThreadIo{};
    RunnerRun run = start_run(co_await asio::this_coro::executor, std::move(config));
    auto report = co_await run.ready.recv();
    if (!report) co_return std::string("no report");
    if (*report) co_return std::string("ready");
    const std::string text = report->error();
    if (!co_await until_done(run) || **run.result) co_return std::string("the run did not fail");
    co_return text + " / " + (**run.result).error().to_string();
  }());
  const std::string text = "QUARN_TUN_ENGINE_THREAD requires tun.stack = quarn";
  EXPECT_EQ(r, text + " / " + text) << "the ready report, then the run's result";
}

// Two queue lanes on threads of their own: a lane's frames reach its
// shard, whose output leaves through the lane's channel. A lane that asks
// for an engine thread is warned about and served as a queue lane all the
// same.
TEST(LwipRunner, QueueLanesServeTheirShards) {
  for (const bool engine_thread : {false, true}) {
    SCOPED_TRACE(engine_thread ? "lanes asking for engine threads" : "queue lanes");
    test_support::ScopedEnv stack("QUARN_TUN_STACK", nullptr);
    test_support::LogCapture logs;
    PacketStackConfig config = lwip_config(3);
    QueueLanes lanes(config, 2);
    if (engine_thread) {
      for (auto& lane : config.lanes) lane.engine_thread_io = EngineThreadIo{};
    }
    const auto r = test_support::run([](PacketStackConfig config, std::vector<Sender<FrameBatch>>& lane_in,
                                        std::vector<Receiver<IpPacket>>& lane_out) -> Task<std::vector<int>> {
      RunnerRun run = start_run(co_await asio::this_coro::executor, std::move(config));
      auto report = co_await run.ready.recv();
      std::vector<int> out;
      out.push_back(report && *report ? 1 : 0);
      for (std::size_t lane = 0; lane < 2; ++lane) {
        const TcpSpec syn = syn_for_shard(lane + 1, 3);
        FrameBatch batch;
        batch.push_back(netstack::Packet::copy_of(tcp_frame(syn)));
        co_await lane_in[lane].send(std::move(batch));
        auto syn_ack = co_await next_packet(lane_out[lane]);
        out.push_back(syn_ack ? tcp_flags(syn_ack->bytes()) : 0);
      }
      out.push_back(co_await next_packet(run.from_runner, 100ms) ? 1 : 0);
      run.cancel.cancel();
      out.push_back(co_await until_done(run) && **run.result ? 1 : 0);
      lane_in.clear();
      co_return out;
    }(std::move(config), lanes.in, lanes.out));
    EXPECT_EQ(r, (std::vector<int>{1, wire::kTcpSyn | wire::kTcpAck, wire::kTcpSyn | wire::kTcpAck, 0, 1}));
    const auto warned = logs.starting_with("engine-thread lane requested but the resolved stack is not quarn");
    ASSERT_EQ(warned.size(), engine_thread ? 2u : 0u);
    for (std::size_t i = 0; i < warned.size(); ++i) {
      EXPECT_EQ(warned[i].fields.at("shard_id"), std::to_string(i + 1));
      EXPECT_EQ(warned[i].fields.at("stack"), "lwip");
    }
  }
}

// What came back for a SYN: the client port of the segment and its flags.
struct Answer {
  std::uint16_t port = 0;
  std::uint8_t flags = 0;
};

// One application holding idle connections on a shard until lwIP has no
// control block left there: the next SYN ends the shard's least recently
// active flow (its client is reset), the client's retry is answered, and an
// older flow of the other shard is left alone. The refusal is warned about
// once, not per SYN.
TEST(LwipRunner, AFullShardEndsItsIdlestFlowForTheNextConnection) {
  test_support::ScopedEnv stack("QUARN_TUN_STACK", nullptr);
  test_support::LogCapture logs;
  const std::uint64_t counted = lwip::PACKET_WARNINGS.tcp_full.count();
  const auto r = test_support::run([]() -> Task<std::string> {
    RunnerRun run = start_run(co_await asio::this_coro::executor, lwip_config(2), std::make_shared<HoldingEngine>());
    auto report = co_await run.ready.recv();
    if (!report || !*report) co_return std::string("not ready");
    // The next client whose flow goes to `shard`.
    std::uint16_t next_port = 20000;
    auto client_of = [&next_port](std::size_t shard) {
      for (;;) {
        TcpSpec syn;
        syn.src = SocketAddr(kPeer4.ip(), next_port++);
        if (tcp_flow_shard(tcp_frame(syn), 2) == shard) return syn;
      }
    };
    // The client ports of this case (the shards may still hold half-open
    // connections of earlier cases, whose SYN-ACKs come out now and then).
    std::set<std::uint16_t> ours;
    // The next segment to one of ours.
    auto next_to_ours = [&run, &ours](std::chrono::milliseconds limit) -> Task<std::optional<IpPacket>> {
      for (;;) {
        auto segment = co_await next_packet(run.from_runner, limit);
        if (!segment) co_return std::nullopt;
        const auto parsed = wire::parse_packet(segment->bytes());
        if (parsed && ours.contains(parsed->destination.port())) co_return segment;
      }
    };
    // Sends the SYN; the segment that came back (a SYN-ACK is acknowledged).
    auto open = [&run, &ours, &next_to_ours](const TcpSpec& syn) -> Task<std::optional<Answer>> {
      ours.insert(syn.src.port());
      {
        auto frame = tcp_frame(syn);
        co_await send_frame(run, std::move(frame));
      }
      auto segment = co_await next_to_ours(5000ms);
      if (!segment) co_return std::nullopt;
      const Answer a{wire::parse_packet(segment->bytes())->destination.port(), tcp_flags(segment->bytes())};
      if (a.port == syn.src.port() && a.flags == (wire::kTcpSyn | wire::kTcpAck)) {
        auto ack = handshake_ack(syn, *segment);
        co_await send_frame(run, std::move(ack));
      }
      co_return a;
    };
    auto accepted = [](const std::optional<Answer>& a, const TcpSpec& syn) {
      return a && a->port == syn.src.port() && a->flags == (wire::kTcpSyn | wire::kTcpAck);
    };
    // The oldest flow of all, on shard 0.
    const TcpSpec other = client_of(0);
    if (!accepted(co_await open(other), other)) co_return std::string("no flow on shard 0");
    // Shard 1 filled: the first SYN answered by a reset of another client
    // found no control block.
    std::vector<TcpSpec> held;
    std::optional<TcpSpec> refused;
    while (!refused) {
      if (held.size() > 2000) co_return std::string("never full");
      const TcpSpec syn = client_of(1);
      const std::optional<Answer> a = co_await open(syn);
      if (accepted(a, syn)) {
        held.push_back(syn);
        continue;
      }
      if (!a) co_return "no answer after " + std::to_string(held.size()) + " connections";
      if (held.empty() || a->port != held.front().src.port() || (a->flags & wire::kTcpRst) == 0) {
        co_return "flags " + std::to_string(a->flags) + " for port " + std::to_string(a->port);
      }
      refused = syn;
    }
    if (held.size() < 1000) co_return "full after " + std::to_string(held.size());
    // The client's retry is answered.
    if (!accepted(co_await open(*refused), *refused)) co_return std::string("the retry was not answered");
    // Nothing for the flow of shard 0, nor for the other flows of shard 1.
    if (auto more = co_await next_to_ours(200ms)) {
      co_return "a further segment, flags " + std::to_string(tcp_flags(more->bytes()));
    }
    // Every flow ends with the run (their resets taken as they come).
    run.cancel.cancel();
    const bool done = co_await test_support::eventually(
        [&run] {
          std::optional<IpPacket> p;
          while (run.from_runner.try_recv(p) == TryRecv::Got) p.reset();
          return run.result->has_value();
        },
        30000ms, 2ms);
    if (!done) co_return std::string("the run did not end");
    co_return std::string("ok");
  }(),
                                   // About a thousand handshakes one after the other: the limit
                                   // only catches a stall, each step has its own.
                                   std::chrono::seconds(300));
  EXPECT_EQ(r, "ok");
  const auto full = logs.with_message("tcp full");
  EXPECT_EQ(lwip::PACKET_WARNINGS.tcp_full.count(), counted + 1);
  EXPECT_EQ(full.size(), std::has_single_bit(counted + 1) ? 1u : 0u);
  for (const auto& line : full) EXPECT_EQ(line.fields.at("shard"), "1");
}

}  // namespace
}  // namespace runner_tests
}  // namespace quarn::tun
