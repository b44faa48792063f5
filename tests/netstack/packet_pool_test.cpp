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
#include "netstack/ring.h"
#include "tests/support/log_capture.h"

namespace quarn::netstack {
namespace {

// Freezing moves the buffer into a reference-counted packet, and copies share it. The buffer goes
// back to the pool when the last of them lets go, not when the first does.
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
  // Read while the second buffer is still out. The first acquire allocated, its release counted as
  // a return, and the second acquire took that same buffer from the cache, which leaves no cached
  // bytes.
  const auto s = pool->stats();
  EXPECT_EQ(s.allocated, 1u);
  EXPECT_EQ(s.reused, 1u);
  EXPECT_EQ(s.returned, 1u);
  EXPECT_EQ(s.cached_bytes, 0u);
}

// The pool keeps at most two buffers here, of 2048 bytes. Larger requests are still served, but
// those buffers are freed on release and counted as discarded.
TEST(PacketPool, OversizeAndOverflowAreFreed) {
  auto pool = PacketPool::create(2, 2048);
  for (int i = 0; i < 2; ++i) {
    PacketBuffer big = pool->acquire(70'000);
    EXPECT_GE(big.capacity(), 70'000u);
  }
  EXPECT_EQ(pool->cached(), 0u);
  EXPECT_EQ(pool->stats().discarded, 2u);
  std::vector<PacketBuffer> three;
  // All three are held at once on purpose. Acquired and released one by one, a single buffer would
  // be reused and the cache would never fill. On clear two are kept and the third is freed, taking
  // the discards from 2 to 3.
  for (int i = 0; i < 3; ++i) three.push_back(pool->acquire(64));
  three.clear();
  EXPECT_EQ(pool->cached(), 2u);
  EXPECT_EQ(pool->stats().discarded, 3u);
  EXPECT_THROW(PacketPool::create(0, 10), std::invalid_argument);
  EXPECT_THROW(PacketPool::create(1, 0), std::invalid_argument);
}

// The count covers the whole process, so the test compares against a starting value instead of
// assuming that no other pool is alive.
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
  // A producer lowers this after its last push, so zero means nothing more will be added to the
  // queue.
  std::atomic<int> producing{kProducers};
  std::vector<std::thread> threads;
  for (int t = 0; t < kProducers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        PacketBuffer b = pool->acquire(1500);
        b.data()[0] = static_cast<std::uint8_t>(i);
        Packet p = std::move(b).freeze(1);
        // Taken after the buffer is acquired and frozen, so the lock covers the queue alone and
        // the producers still compete inside the pool.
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
        // Swapping the whole queue out keeps the lock short and lets the packets be destroyed
        // outside it, so releases run alongside the producers' acquires.
        batch.swap(handed);
      }
      // A producer may push its last packet and finish between the swap and this load, so an empty
      // batch does not prove the queue is empty. Looking again under the lock settles it: once the
      // counter is zero, an empty queue stays empty.
      if (batch.empty() && producing.load() == 0) {
        std::lock_guard g(m);
        if (handed.empty()) return;
        continue;
      }
      batch.clear();  // the buffers go back from this thread
      std::this_thread::yield();
    }
  });
  // The counters are compared only after every thread has ended; before that a buffer could still
  // be in flight and the sums would not match.
  for (auto& t : threads) t.join();
  const auto s = pool->stats();
  // Two producers times 20000 rounds make 40000 acquires, and each was either a fresh allocation
  // or a reuse. The next check pairs each of them with one release, kept or freed.
  EXPECT_EQ(s.allocated + s.reused, std::uint64_t(kProducers) * kRounds);
  EXPECT_EQ(s.returned + s.discarded, s.allocated + s.reused);
  // A return adds one buffer to the cache and a reuse takes one out, so their difference is what
  // remains.
  EXPECT_EQ(pool->cached(), s.returned - s.reused);
  EXPECT_LE(pool->cached(), 64u);
}

// ---- egress sink ----------------------------------------------------------------------------

Packet frame_of(std::uint8_t tag) {
  // The first byte is overwritten with 0x45, the start of an IPv4 header (version 4, five words),
  // so tests read the tag from the second byte.
  std::vector<std::uint8_t> b(40, tag);
  b[0] = 0x45;
  return Packet::copy_of(b);
}

// With no direct writer set, frames go to the channel. Full leaves the packet with the caller, who
// can try again later; Closed consumes it, since a retry could not succeed.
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
  // A control frame is passed as a temporary and cannot be handed back, so a full channel drops it
  // and counts the drop. The refused data frame before it was not counted, hence a total of 1.
  EXPECT_EQ(sink->write_control(frame_of(2), 5'000'000'000, "control frames"), ControlOutcome::Dropped);
  EXPECT_EQ(sink->drops().total(), 1u);
  { auto gone = std::move(rx); }
  Packet late = frame_of(3);
  EXPECT_EQ(sink->write_frame(late), WriteOutcome::Closed);
  EXPECT_FALSE(late);
}

// Takes at most a set number of frames from the front of each batch and reports how many, which
// lets a test produce a partial write.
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

// The 64th frame completes a batch and triggers the direct write. The writer takes 10, and the
// other 54 move to the channel as one spill.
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
  // While spilling, new frames must queue behind the spilled ones; sent directly, this one would
  // overtake frames 10 to 63. That makes 54 + 1 = 55 in the channel, with 99 last.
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
  // Called once the channel has been emptied. Direct writes may resume only then, or the order
  // would break.
  sink->direct_drained();
  EXPECT_FALSE(sink->spilling());
  writer->take = 64;
  Packet direct = frame_of(100);
  ASSERT_EQ(sink->write_frame(direct), WriteOutcome::Sent);
  // One frame does not fill a batch of 64, so it waits in the sink until flushed.
  sink->flush();
  EXPECT_EQ(writer->seen.back(), 100);
  sink->disable_direct();
  Packet after = frame_of(101);
  ASSERT_EQ(sink->write_frame(after), WriteOutcome::Sent);
  // After disabling, a drained channel must not switch direct writes back on, so the frame is
  // still found in the channel.
  sink->direct_drained();
  ASSERT_EQ(rx.try_recv(got), TryRecv::Got) << "disabled is final";
}

// A writer of gathered frames that takes `take` of each batch.
struct GatheringWriter final : DirectWriter {
  std::size_t take = 64;
  std::vector<std::size_t> batch_sizes;
  std::vector<std::vector<std::uint8_t>> frames;
  // Records the call but takes nothing, so frames sent through the plain path would be missing
  // from the collected ones.
  Result<std::size_t, std::error_code> try_send_batch(std::span<const std::span<const std::uint8_t>> f) override {
    batch_sizes.push_back(f.size());
    return std::size_t{0};
  }
  Result<std::size_t, std::error_code> try_send_gather_batch(std::span<const GatherFrame> f) override {
    batch_sizes.push_back(f.size());
    const std::size_t n = std::min(take, f.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Joins the header and the pieces in use into one flat frame, so tests can check bytes by
      // position.
      std::vector<std::uint8_t> b(f[i].header.begin(), f[i].header.end());
      for (std::size_t k = 0; k < f[i].piece_count; ++k) b.insert(b.end(), f[i].pieces[k].begin(), f[i].pieces[k].end());
      frames.push_back(std::move(b));
    }
    return n;
  }
  bool supports_gather_batch() const override { return true; }
};

// A gather entry: a 3-byte header and the store's bytes [40, 60), pinned.
GatherEntry gather_entry(const std::shared_ptr<TransmitStore>& store) {
  GatherEntry e;
  e.header[0] = 0x45;
  e.header[1] = 0xee;
  e.header[2] = 0x01;
  e.header_len = 3;
  e.offset = 40;
  e.length = 20;
  // The pin keeps the store's bytes in place while the entry refers to them. It must be given up
  // again, by the sink once the entry is accepted or by the test if it is refused.
  EXPECT_TRUE(store->pin_pieces(40, 20, e.pieces, e.piece_count));
  e.store = store;
  return e;
}

TEST(EgressSink, GatherEntriesGoInOneGatherBatchAndSpillAsCopies) {
  auto pool = SlabPool::create(4);
  auto store = std::make_shared<TransmitStore>(pool);
  store->reserve(0, 100);
  std::vector<std::uint8_t> bytes(100);
  // Each byte holds its own offset, so the range [40, 60) reads 40 to 59. Behind the 3-byte header
  // these land at positions 3 to 22 of a 23-byte frame.
  for (int i = 0; i < 100; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  store->write_at(0, bytes);

  auto [sink, rx] = EgressSink::create(1500);
  auto writer = std::make_shared<GatheringWriter>();
  ASSERT_TRUE(sink->set_direct_writer(writer));
  ASSERT_TRUE(sink->supports_gather());
  // One gather entry among 63 packet entries: one gather call of 64 items.
  for (int i = 0; i < 32; ++i) {
    Packet p = frame_of(static_cast<std::uint8_t>(i));
    ASSERT_EQ(sink->write_frame(p), WriteOutcome::Sent);
  }
  GatherEntry e = gather_entry(store);
  ASSERT_TRUE(sink->write_gather(e));
  for (int i = 0; i < 31; ++i) {
    Packet p = frame_of(static_cast<std::uint8_t>(i));
    ASSERT_EQ(sink->write_frame(p), WriteOutcome::Sent);
  }
  // The braces make a list with the single element 64, not 64 elements: one call carried 32
  // packets, the gather entry and 31 more packets. The entry therefore sits at index 32.
  ASSERT_EQ(writer->batch_sizes, std::vector<std::size_t>{64});
  ASSERT_EQ(writer->frames.size(), 64u);
  const auto& g = writer->frames[32];
  ASSERT_EQ(g.size(), 23u);
  EXPECT_EQ(g[3], 40);
  EXPECT_EQ(g[22], 59);
  EXPECT_EQ(sink->zero_copy_frames(), 1u);
  // The pin went with the frame: a release now frees the slab.
  store->release_drained(100);
  EXPECT_EQ(store->slabs_held(), 0u);

  // A writer that takes nothing: the gather entry spills as a copy, and
  // its store is unpinned.
  store->reserve(0, 100);
  store->write_at(0, bytes);
  // Taking nothing forces the flush to spill the entry. The channel carries whole packets, so
  // header and pieces are copied together, after which the store's memory is no longer needed.
  writer->take = 0;
  GatherEntry spilled = gather_entry(store);
  ASSERT_TRUE(sink->write_gather(spilled));
  sink->flush();
  EXPECT_TRUE(sink->spilling());
  GatherEntry refused = gather_entry(store);
  EXPECT_FALSE(sink->write_gather(refused)) << "no gather entries while spilling";
  // The refused entry still has its pin, since the sink did not take it. The test detaches the
  // store and unpins by hand, otherwise the release at the end could not free the slab.
  refused.store.reset();
  store->unpin();
  std::optional<Packet> got;
  ASSERT_EQ(rx.try_recv(got), TryRecv::Got);
  ASSERT_EQ(got->size(), 23u);
  EXPECT_EQ(got->data()[3], 40);
  EXPECT_EQ(got->data()[22], 59);
  store->release_drained(100);
  EXPECT_EQ(store->slabs_held(), 0u);
}

// LaneDirectWriter forwards to the lane's writer.
TEST(EgressSink, LaneDirectWriterForwardsToTheLane) {
  // Separate counters show that each kind of batch reaches its own lane method and that neither is
  // routed through the other.
  struct Lane final : LaneWriter {
    int batches = 0, gathers = 0;
    Result<void, std::error_code> write_frame(std::span<const std::uint8_t>) override { return {}; }
    Result<std::size_t, std::error_code> write_gather_batch(std::span<const GatherFrame> f) override {
      ++gathers;
      return f.size();
    }
    bool supports_gather_batch() const override { return true; }
    bool waits_for_writable() const override { return true; }
    std::optional<int> device_fd() const override { return std::nullopt; }
    Result<std::size_t, std::error_code> write_batch(std::span<const std::span<const std::uint8_t>> f) override {
      ++batches;
      return f.size();
    }
  };
  auto lane = std::make_shared<Lane>();
  LaneDirectWriter w(lane);
  EXPECT_TRUE(w.supports_gather_batch());
  const std::vector<std::uint8_t> frame{0x45, 1};
  const std::span<const std::uint8_t> one[] = {frame};
  EXPECT_EQ(*w.try_send_batch(one), 1u);
  const GatherFrame g[] = {GatherFrame{frame}};
  EXPECT_EQ(*w.try_send_gather_batch(g), 1u);
  EXPECT_EQ(lane->batches, 1);
  EXPECT_EQ(lane->gathers, 1);
  // A writer that cannot gather says so.
  TakingWriter plain;
  // This writer does not override the gather call, so the base class answers, with an error and
  // not a count of zero.
  EXPECT_FALSE(plain.try_send_gather_batch(g));
}

// With the switch off even the first writer is refused, which leaves the channel as the sole way
// out. The variable is set before the sink is created.
TEST(EgressSink, DirectEgressSwitchedOff) {
  ::setenv("QUARN_NETSTACK_DIRECT_EGRESS", "off", 1);
  auto [sink, rx] = EgressSink::create(1500);
  EXPECT_FALSE(sink->set_direct_writer(std::make_shared<TakingWriter>()));
  EXPECT_FALSE(sink->has_direct_writer());
  ::unsetenv("QUARN_NETSTACK_DIRECT_EGRESS");
}

// Each line reports the drops since the line before (those it stood for
// while no line was due included) and the total.
TEST(DropCounter, LogsAtMostOncePerSecond) {
  test_support::LogCapture logs;
  DropCounter c;
  // The last log time starts at 0: drops before the first second only count.
  c.record(999'999'999, "x");
  EXPECT_EQ(c.lines(), 0u);
  // The first of these comes two seconds after the initial zero and logs a line with 2 dropped:
  // itself and the early one. The other 999 fall within a microsecond of it and are only counted.
  for (int i = 0; i < 1000; ++i) c.record(2'000'000'000 + i, "x");
  EXPECT_EQ(c.lines(), 1u);
  // Just over a second after the last line, so it logs again: the 999 silent drops plus this one
  // give 1000, and the total is 2 + 1000 = 1002.
  c.record(3'000'000'001, "x");
  EXPECT_EQ(c.lines(), 2u);
  EXPECT_EQ(c.total(), 1002u);
  const auto lines = logs.with_message("quarn-netstack: dropped x");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].fields.at("dropped"), "2");
  EXPECT_EQ(lines[0].fields.at("total"), "2");
  EXPECT_EQ(lines[1].fields.at("dropped"), "1000");
  EXPECT_EQ(lines[1].fields.at("total"), "1002");
}

// Equal readings are allowed, as a coarse clock may not advance between two close calls.
TEST(CoarseClock, NeverGoesBack) {
  const auto a = coarse_wall_nanos();
  const auto b = coarse_wall_nanos();
  EXPECT_GE(a, 0);
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace quarn::netstack
