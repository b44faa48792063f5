// The lwIP tuning every runner start applies, each case in a process of
// its own (the shards' pool is fixed once their first stack exists): the
// pool capacity's bounds, the capacity after the first stack (the start
// goes on with a warning), the TCP window and send buffer in segments with
// the own engine chosen, and a pool size beyond 16 bits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/tuning.h"
#include "lwip/binding/shard.h"
#include "lwip/binding/stack.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scoped_env.h"
#include "tests/tun/runner_rig.h"

namespace quarn::tun {
namespace runner_tests {
using namespace test;
namespace {

// One start of the runner with `stack` and `tuning`: its ready report
// (empty on success), after which it is cancelled.
std::string start_once(StackKind stack, const RuntimeTuning& tuning) {
  configure_runtime_tuning(tuning);
  test_support::ScopedEnv env("QUARN_TUN_STACK", nullptr);
  return test_support::run([](StackKind stack) -> Task<std::string> {
    PacketStackConfig config;
    config.stack = stack;
    RunnerRun run = start_run(co_await asio::this_coro::executor, std::move(config));
    auto report = co_await run.ready.recv();
    run.cancel.cancel();
    co_await until_done(run);
    if (!report) co_return std::string("no report");
    co_return *report ? std::string() : report->error();
  }(stack));
}

TEST(LwipPoolCapacity, BoundsBeforeTheFirstStack) {
  const auto big = configure_pbuf_pool_capacity(600);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "runtime configuration error: PBUF_POOL capacity must be between 32 and 512, got 600");
  EXPECT_EQ(configure_pbuf_pool_capacity(0).error(), "packet buffer pool capacity must be non-zero");
  EXPECT_TRUE(configure_pbuf_pool_capacity(32));
  EXPECT_TRUE(configure_pbuf_pool_capacity(512));
  for (auto& shard : lwip::SHARDS) EXPECT_EQ(lwip::pbuf_pool_stats(shard).capacity, 512) << shard.index;
}

// Once the pool exists its capacity holds for the process: the value in
// force is accepted again, another one is put off to the next process with
// a warning, and the start goes on.
TEST(LwipPoolCapacity, AChangedCapacityAfterTheFirstStackWarnsAndTheStartGoesOn) {
  RuntimeTuning tuning;
  tuning.lwip_pbuf_pool_size = 256;
  EXPECT_EQ(start_once(StackKind::Lwip, tuning), "");
  EXPECT_EQ(lwip::pbuf_pool_stats(lwip::SHARDS[0]).active_capacity, 256);
  test_support::LogCapture logs;
  EXPECT_EQ(start_once(StackKind::Lwip, tuning), "");
  EXPECT_TRUE(logs.starting_with("resources.lwip-pbuf-pool-size").empty());
  tuning.lwip_pbuf_pool_size = 128;
  EXPECT_EQ(start_once(StackKind::Lwip, tuning), "");
  const auto warned = logs.starting_with("resources.lwip-pbuf-pool-size");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].message,
            "resources.lwip-pbuf-pool-size 128 takes effect after a restart; the lwIP packet buffer pool keeps 256 "
            "buffers until then");
  EXPECT_EQ(lwip::pbuf_pool_stats(lwip::SHARDS[0]).active_capacity, 256);
  // The own engine's starts apply the same tuning.
  EXPECT_EQ(start_once(StackKind::Quarn, tuning), "");
  EXPECT_EQ(logs.starting_with("resources.lwip-pbuf-pool-size").size(), 2u);
  // The binding itself still refuses the change.
  const auto refused = lwip::set_pbuf_pool_capacity(128);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "PBUF_POOL capacity must be configured before the first NetStack; restart the process to change it");
}

TEST(LwipPoolCapacity, ASizeBeyondSixteenBitsStopsTheStartBeforeAnyStack) {
  RuntimeTuning tuning;
  tuning.lwip_pbuf_pool_size = 65536;
  EXPECT_EQ(start_once(StackKind::Lwip, tuning), "resources.lwip-pbuf-pool-size does not fit in u16");
  EXPECT_FALSE(lwip::SHARDS[0].initialized);
  tuning.lwip_pbuf_pool_size = 512;
  EXPECT_EQ(start_once(StackKind::Lwip, tuning), "");
}

TEST(LwipTcpTuning, WithTheOwnEngineTheLwipValuesStillApply) {
  test_support::LogCapture logs;
  const auto before = lwip::REQUESTED_TCP_SND_BUF.load();
  ASSERT_TRUE(configure_tcp_tuning(true, std::nullopt, std::nullopt));
  EXPECT_TRUE(logs.starting_with("resources.lwip-tcp-").empty());
  EXPECT_EQ(lwip::REQUESTED_TCP_SND_BUF.load(), before);
  ASSERT_TRUE(configure_tcp_tuning(true, std::nullopt, 64));
  const auto lines =
      logs.with_message("resources.lwip-tcp-*-mss apply to the lwIP stack only; quarn-netstack keeps its profile ceilings");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].fields.at("rcv_wnd_mss"), "None");
  EXPECT_EQ(lines[0].fields.at("snd_buf_mss"), "Some(64)");
  EXPECT_EQ(lwip::REQUESTED_TCP_SND_BUF.load(), 64u * 1460);
  // Without the own engine: no line.
  ASSERT_TRUE(configure_tcp_tuning(false, 100, std::nullopt));
  EXPECT_EQ(logs.starting_with("resources.lwip-tcp-").size(), 1u);
  EXPECT_EQ(lwip::REQUESTED_TCP_RCV_WND.load(), 100u * 1460);
}

TEST(LwipTcpTuning, AReceiveWindowOfOneSegmentStopsTheStart) {
  const auto r = configure_tcp_tuning(false, 1, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lwip TCP receive window must be between 2 and 2872 MSS on this platform, got 1");
  RuntimeTuning tuning;
  tuning.lwip_tcp_rcv_wnd_mss = 1;
  EXPECT_EQ(start_once(StackKind::Quarn, tuning), "lwip TCP receive window must be between 2 and 2872 MSS on this platform, got 1");
}

}  // namespace
}  // namespace runner_tests
}  // namespace quarn::tun
