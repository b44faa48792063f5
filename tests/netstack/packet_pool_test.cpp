// Pooled packet buffers and the egress sink.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "netstack/io.h"
#include "netstack/lib.h"
#include "netstack/packet.h"

namespace quarn::netstack {
namespace {

TEST(PacketPool, BuffersReturnWithTheLastReference) {
  auto pool = PacketPool::create(4, 2048);
  PacketBuffer b = pool->acquire(100);
  EXPECT_GE(b.capacity(), 100u);
  b.data()[0] = 0x45;
  Packet p = std::move(b).freeze(1);
  Packet copy = p;
  p = Packet();
  EXPECT_EQ(pool->cached(), 0u) << "a copy still holds the buffer";
  copy = Packet();
  EXPECT_EQ(pool->cached(), 1u);
  PacketBuffer again = pool->acquire(50);
  const auto s = pool->stats();
  EXPECT_EQ(s.allocated, 1u);
  EXPECT_EQ(s.reused, 1u);
  EXPECT_EQ(s.returned, 1u);
  EXPECT_EQ(s.cached_bytes, 0u);
}

TEST(PacketPool, OversizeAndOverflowAreFreed) {
  auto pool = PacketPool::create(2, 2048);
  for (int i = 0; i < 2; ++i) {
    PacketBuffer big = pool->acquire(70'000);
    EXPECT_GE(big.capacity(), 70'000u);
  }
  EXPECT_EQ(pool->cached(), 0u);
  EXPECT_EQ(pool->stats().discarded, 2u);
  std::vector<PacketBuffer> three;
  for (int i = 0; i < 3; ++i) three.push_back(pool->acquire(64));
  three.clear();
  EXPECT_EQ(pool->cached(), 2u);
  EXPECT_EQ(pool->stats().discarded, 3u);
  EXPECT_THROW(PacketPool::create(0, 10), std::invalid_argument);
  EXPECT_THROW(PacketPool::create(1, 0), std::invalid_argument);
}

TEST(PacketPool, RegistryCountsLivePoolsOnly) {
  const auto before = packet_pool_runtime_stats().pools;
  {
    auto a = PacketPool::create(1, 64);
    auto b = PacketPool::create(1, 64);
    EXPECT_EQ(packet_pool_runtime_stats().pools, before + 2);
  }
  EXPECT_EQ(packet_pool_runtime_stats().pools, before);
}

// Packets made on two threads and dropped on a third: every buffer comes
// back and the counters add up.
TEST(PacketPool, SharedAcrossThreads) {
  auto pool = PacketPool::create(64, 2048);
  constexpr int kProducers = 2;
  constexpr int kRounds = 20'000;
  std::mutex m;
  std::deque<Packet> handed;
  std::atomic<int> producing{kProducers};
  std::vector<std::thread> threads;
  for (int t = 0; t < kProducers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        PacketBuffer b = pool->acquire(1500);
        b.data()[0] = static_cast<std::uint8_t>(i);
        Packet p = std::move(b).freeze(1);
        std::lock_guard g(m);
        handed.push_back(std::move(p));
      }
      producing.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    for (;;) {
      std::deque<Packet> batch;
      {
        std::lock_guard g(m);
        batch.swap(handed);
      }
      if (batch.empty() && producing.load() == 0) {
        std::lock_guard g(m);
        if (handed.empty()) return;
        continue;
      }
      batch.clear();  // the buffers go back from this thread
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  const auto s = pool->stats();
  EXPECT_EQ(s.allocated + s.reused, std::uint64_t(kProducers) * kRounds);
  EXPECT_EQ(s.returned + s.discarded, s.allocated + s.reused);
  EXPECT_EQ(pool->cached(), s.returned - s.reused);
  EXPECT_LE(pool->cached(), 64u);
}

// ---- egress sink ----------------------------------------------------------------------------

Packet frame_of(std::uint8_t tag) {
  std::vector<std::uint8_t> b(40, tag);
  b[0] = 0x45;
  return Packet::copy_of(b);
}

TEST(EgressSink, ChannelModeHandsFullFramesBackAndDropsClosedOnes) {
  auto [sink, rx] = EgressSink::create(1500);
  for (std::size_t i = 0; i < EgressSink::kChannelCapacity; ++i) {
    Packet p = frame_of(1);
    ASSERT_EQ(sink->write_frame(p), WriteOutcome::Sent);
  }
  Packet held = frame_of(7);
  EXPECT_EQ(sink->write_frame(held), WriteOutcome::Full);
  ASSERT_TRUE(held);
  EXPECT_EQ(held.data()[1], 7) << "the same packet comes back intact";
  EXPECT_EQ(sink->write_control(frame_of(2), 5'000'000'000, "control frames"), ControlOutcome::Dropped);
  EXPECT_EQ(sink->drops().total(), 1u);
  { auto gone = std::move(rx); }
  Packet late = frame_of(3);
  EXPECT_EQ(sink->write_frame(late), WriteOutcome::Closed);
  EXPECT_FALSE(late);
}

struct TakingWriter final : DirectWriter {
  std::size_t take = 64;
  std::vector<std::uint8_t> seen;  // first tag byte of each frame taken
  int calls = 0;
  Result<std::size_t, std::error_code> try_send_batch(std::span<const std::span<const std::uint8_t>> frames) override {
    ++calls;
    const std::size_t n = std::min(take, frames.size());
    for (std::size_t i = 0; i < n; ++i) seen.push_back(frames[i][1]);
    return n;
  }
  bool supports_gather_batch() const override { return false; }
};

TEST(EgressSink, PartialDirectWriteSpillsInOrderUntilTheChannelDrains) {
  auto [sink, rx] = EgressSink::create(1500);
  auto writer = std::make_shared<TakingWriter>();
  writer->take = 10;
  EXPECT_TRUE(sink->set_direct_writer(writer));
  EXPECT_FALSE(sink->set_direct_writer(std::make_shared<TakingWriter>())) << "the first writer stays";
  for (int i = 0; i < 64; ++i) {
    Packet p = frame_of(static_cast<std::uint8_t>(i));
    ASSERT_EQ(sink->write_frame(p), WriteOutcome::Sent);
  }
  EXPECT_EQ(sink->direct_frames(), 10u);
  EXPECT_EQ(sink->spills(), 1u);
  EXPECT_TRUE(sink->spilling());
  Packet later = frame_of(99);
  ASSERT_EQ(sink->write_frame(later), WriteOutcome::Sent);
  std::vector<std::uint8_t> channel;
  std::optional<Packet> got;
  while (rx.try_recv(got) == TryRecv::Got) {
    channel.push_back(got->data()[1]);
    got.reset();
  }
  ASSERT_EQ(channel.size(), 55u);
  for (std::size_t i = 0; i < 54; ++i) EXPECT_EQ(channel[i], 10 + i);
  EXPECT_EQ(channel[54], 99);
  sink->direct_drained();
  EXPECT_FALSE(sink->spilling());
  writer->take = 64;
  Packet direct = frame_of(100);
  ASSERT_EQ(sink->write_frame(direct), WriteOutcome::Sent);
  sink->flush();
  EXPECT_EQ(writer->seen.back(), 100);
  sink->disable_direct();
  Packet after = frame_of(101);
  ASSERT_EQ(sink->write_frame(after), WriteOutcome::Sent);
  sink->direct_drained();
  ASSERT_EQ(rx.try_recv(got), TryRecv::Got) << "disabled is final";
}

TEST(EgressSink, DirectEgressSwitchedOff) {
  ::setenv("QUARN_NETSTACK_DIRECT_EGRESS", "off", 1);
  auto [sink, rx] = EgressSink::create(1500);
  EXPECT_FALSE(sink->set_direct_writer(std::make_shared<TakingWriter>()));
  EXPECT_FALSE(sink->has_direct_writer());
  ::unsetenv("QUARN_NETSTACK_DIRECT_EGRESS");
}

TEST(DropCounter, LogsAtMostOncePerSecond) {
  DropCounter c;
  // The last log time starts at 0: drops before the first second only count.
  c.record(999'999'999, "x");
  EXPECT_EQ(c.lines(), 0u);
  for (int i = 0; i < 1000; ++i) c.record(2'000'000'000 + i, "x");
  EXPECT_EQ(c.lines(), 1u);
  c.record(3'000'000'001, "x");
  EXPECT_EQ(c.lines(), 2u);
  EXPECT_EQ(c.total(), 1002u);
}

TEST(CoarseClock, NeverGoesBack) {
  const auto a = coarse_wall_nanos();
  const auto b = coarse_wall_nanos();
  EXPECT_GE(a, 0);
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace quarn::netstack
