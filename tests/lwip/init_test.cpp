// The shards before and as their lwIP starts; every case runs in a process
// of its own, so that no shard has started yet.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/lwip/harness.h"

namespace quarn::lwip::test {
namespace {

// Checks which settings a shard takes before its lwIP starts and which are fixed afterwards, then
// how the lock statistics are switched on and printed. A case that needs a running shard starts it
// by building a ShardLab or a NetStack, and looks at it through its function table and symbols.
// Settings, environment variables and shard flags belong to the process, so a start in one case
// would spoil the next if they shared one.
TEST(LwipInit, PoolCapacityBeforeAndAfterTheStart) {
  {
    auto g = SHARDS[2].lock(LockSite::Other);
    const auto& vt = *SHARDS[2].vt;
    EXPECT_EQ(vt.memp_pbuf_pool_set_capacity(31), ERR_VAL);
    EXPECT_EQ(vt.memp_pbuf_pool_set_capacity(513), ERR_VAL);
    EXPECT_EQ(vt.memp_pbuf_pool_set_capacity(512), ERR_OK);
    EXPECT_EQ(vt.memp_pbuf_pool_set_capacity(32), ERR_OK);
  }
  // 70000 does not fit in 16 bits and would wrap to 4464, so the message check also shows that the
  // value is reported at full width.
  for (std::uint32_t bad : {31u, 513u, 70000u}) {
    const auto r = set_pbuf_pool_capacity(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "PBUF_POOL capacity must be between 32 and 512, got " + std::to_string(bad));
  }
  ASSERT_TRUE(set_pbuf_pool_capacity(32));
  ShardLab lab(1);
  ASSERT_TRUE(lab.ok());
  const auto& sym = lab.symbols();
  EXPECT_EQ(sym.pool->active_capacity, 32);
  {
    auto g = lab.shard().lock(LockSite::Other);
    EXPECT_EQ(lab.vt().memp_pbuf_pool_set_capacity(32), ERR_OK);
    // Once the pool runs, repeating the active capacity succeeds and a different value gets
    // ERR_USE, even 600, which is out of range as well.
    EXPECT_EQ(lab.vt().memp_pbuf_pool_set_capacity(64), ERR_USE);
    EXPECT_EQ(lab.vt().memp_pbuf_pool_set_capacity(600), ERR_USE);
  }
  EXPECT_TRUE(set_pbuf_pool_capacity(32));
  const auto changed = set_pbuf_pool_capacity(64);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(),
            "PBUF_POOL capacity must be configured before the first NetStack; restart the process to change it");

  // At most 32 pool buffers at a time.
  auto g = lab.shard().lock(LockSite::Other);
  std::vector<struct pbuf*> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(sym.pbuf_alloc(PBUF_RAW, 100, PBUF_POOL));
    ASSERT_NE(held.back(), nullptr) << i;
  }
  // The 33rd request finds the pool used up: it returns null, counts as the one alloc_failures and
  // leaves used at 32.
  EXPECT_EQ(sym.pbuf_alloc(PBUF_RAW, 100, PBUF_POOL), nullptr);
  struct memp_pbuf_pool_stats stats {};
  lab.vt().memp_pbuf_pool_get_runtime_stats(&stats);
  EXPECT_EQ(stats.capacity, 32);
  EXPECT_EQ(stats.active_capacity, 32);
  EXPECT_EQ(stats.max_capacity, 512);
  EXPECT_EQ(stats.used, 32);
  EXPECT_EQ(stats.alloc_failures, 1u);
  // Use goes 32, 31, 32 here, so the peak stays at 32. The new pointer replaces the freed one in
  // held, and the loop below frees each buffer once.
  lab.vt().pbuf_free(held.back());
  held.back() = sym.pbuf_alloc(PBUF_RAW, 100, PBUF_POOL);
  ASSERT_NE(held.back(), nullptr);
  lab.vt().memp_pbuf_pool_get_runtime_stats(&stats);
  EXPECT_EQ(stats.peak_used, 32);
  for (auto* p : held) lab.vt().pbuf_free(p);
  lab.vt().memp_pbuf_pool_get_runtime_stats(&stats);
  EXPECT_EQ(stats.used, 0);
}

TEST(LwipInit, TuningBeforeTheStartReachesNoShardUntilItStarts) {
  // The arguments count units of 1460 bytes: 100 gives a window of 146000 and 200 a send buffer of
  // 292000. The untouched 747520 is 512 such units.
  ASSERT_TRUE(configure_tcp_tuning(100, 200));
  for (std::size_t i = 0; i < kShardCount; ++i) {
    EXPECT_FALSE(SHARDS[i].initialized);
    EXPECT_EQ(*build_symbols(i).tcp_wnd_runtime, 747520u);
  }
  ShardLab lab(0);
  ASSERT_TRUE(lab.ok());
  EXPECT_EQ(*build_symbols(0).tcp_wnd_runtime, 146000u);
  EXPECT_EQ(*build_symbols(0).tcp_snd_buf_runtime, 292000u);
  EXPECT_EQ(*build_symbols(1).tcp_wnd_runtime, 747520u);
  // New connections take the window, advertised scaled.
  lab.listen();
  wire::TcpOptions scaled;
  // 146000 exceeds the 65535 that the 16-bit window field of a TCP header can hold, so the client
  // has to offer window scaling.
  scaled.window_scale = 7;
  ASSERT_TRUE(lab.handshake(addr("198.18.0.1:40000"), addr("203.0.113.7:443"), scaled));
  ASSERT_EQ(lab.accepted.size(), 1u);
  EXPECT_EQ(lab.accepted[0].pcb->rcv_wnd_max, 146000u);
  EXPECT_EQ(lab.accepted[0].pcb->snd_buf, 292000u);
}

// Before its lwIP starts a build has no interface: input is refused with
// -12 and the packet stays the caller's.
TEST(LwipInit, InputBeforeTheStartIsRefusedAndThePacketStaysTheCallers) {
  // Static, because the lambda below must capture nothing to convert to a plain function pointer
  // and can still reach it.
  static bool freed = false;
  ASSERT_FALSE(SHARDS[1].initialized);
  auto g = SHARDS[1].lock(LockSite::Other);
  const auto& vt = *SHARDS[1].vt;
  std::array<std::uint8_t, 40> frame{0x45};
  struct pbuf_custom custom {};
  custom.custom_free_function = [](struct pbuf*) { freed = true; };
  struct pbuf* p = vt.pbuf_alloced_custom(PBUF_RAW, frame.size(), PBUF_REF, &custom, frame.data(), frame.size());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(vt.lwip_rs_netif_input(p), ERR_IF);
  EXPECT_EQ(ERR_IF, -12);
  // A consumed packet would have dropped its reference and run custom_free_function; a count of 1
  // and an unset flag show that neither happened.
  EXPECT_EQ(p->ref, 1);
  EXPECT_FALSE(freed);
}

TEST(LwipInit, StatisticsSwitchOnWithAnEmptyValue) {
  ::setenv("QUARN_LWIP_LOCK_STATS", "", 1);
  // Setting the variable alone changes nothing; the flag turns on while the shard starts.
  ASSERT_EQ(lock_stats::ENABLED.load(), 0);
  ShardLab lab(0);
  ASSERT_TRUE(lab.ok());
  EXPECT_EQ(lock_stats::ENABLED.load(), 1);
  ::unsetenv("QUARN_LWIP_LOCK_STATS");
  ShardLab again(1);
  EXPECT_EQ(lock_stats::ENABLED.load(), 1) << "once on, on for good";
}

// Every 5 s the timer of shard 0 (and of no other shard) writes one line of
// the lock statistics to standard error, with the sites that saw the lock.
TEST(LwipInit, TheLockStatisticsLine) {
  ::setenv("QUARN_LWIP_LOCK_STATS", "1", 1);
  ::setenv("QUARN_LWIP_TIMER_MS", "20", 1);
  const std::string path = ::testing::TempDir() + "lwip-stats-" + std::to_string(::getpid());
  const int saved = ::dup(2);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  auto read_back = [&] {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  boost::asio::io_context io;
  std::string text;
  double waited = 0;
  {
    auto zero = NetStack::build(io.get_executor(), SHARDS[0], 1, 1500);
    auto one = NetStack::build(io.get_executor(), SHARDS[1], 1, 1500);
    ASSERT_TRUE(zero && one);
    const auto start = std::chrono::steady_clock::now();
    // Runs the timers in 50 ms slices and rereads the file until a full line is there; 30 s bounds
    // the wait if none comes.
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      io.run_for(std::chrono::milliseconds(50));
      text = read_back();
    }
    waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One more window would be another line: there is none yet.
    io.run_for(std::chrono::milliseconds(300));
    text = read_back();
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  ::unlink(path.c_str());
  ::unsetenv("QUARN_LWIP_LOCK_STATS");
  ::unsetenv("QUARN_LWIP_TIMER_MS");
  EXPECT_GE(waited, 5.0);
  const std::regex line(
      "lwip-lock-stats dt=[0-9]+\\.[0-9]s util=[0-9]+\\.[0-9]{3} wait_total=[0-9]+\\.[0-9]ms"
      "( other: n=[0-9]+ held=[0-9]+\\.[0-9]ms avg=[0-9]+ns wait=[0-9]+\\.[0-9]ms;)"
      "( timer: n=[0-9]+ held=[0-9]+\\.[0-9]ms avg=[0-9]+ns wait=[0-9]+\\.[0-9]ms;)\n");
  // regex_match has to cover the whole text, so a second line, another site or any other output on
  // standard error fails the case.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

}  // namespace
}  // namespace quarn::lwip::test
