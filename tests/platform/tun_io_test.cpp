// The TUN device's packet I/O on a datagram pair standing in for the
// descriptor: the long-frame guard, batched receive and its packet checks,
// batched sends, the engine-thread lanes and direct egress.

#include <fcntl.h>
#include <linux/if_tun.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/tun/jumbo_guard.h"
#include "platform/tun/tun_batch.h"
#include "platform/tun/tun_io.h"
#include "platform/tun/tun_lanes.h"
#include "tests/platform/jumbo_guard_fake.h"
#include "tests/platform/tun_packets.h"
#include "tests/support/log_capture.h"

namespace quarn::platform {
namespace {

using namespace test;

// ---- long-frame guard -----------------------------------------------------------

// A mbuf statistics record with the given classes (name, total, free).
struct StatClass {
  // mb_stat copies at most 15 bytes of it, so a longer name would be cut; the record is
  // zero-filled first, which leaves a terminator behind the name.
  const char* name;
  std::uint32_t total;
  std::uint32_t free;
};
// Builds the record by hand: an 8-byte header whose first 4 bytes hold the class count, then 136
// bytes per class with the name at offset 0, total at 20 and free at 28. Integers are in host byte
// order. Passing count makes the header claim a number of classes that differs from what follows,
// which is how the overrun case is made.
Bytes mb_stat(const std::vector<StatClass>& classes, std::optional<std::uint32_t> count = std::nullopt) {
  Bytes b(8 + 136 * classes.size(), 0);
  const std::uint32_t n = count.value_or(static_cast<std::uint32_t>(classes.size()));
  std::memcpy(b.data(), &n, 4);
  for (std::size_t i = 0; i < classes.size(); ++i) {
    std::uint8_t* r = b.data() + 8 + 136 * i;
    std::strncpy(reinterpret_cast<char*>(r), classes[i].name, 15);
    std::memcpy(r + 20, &classes[i].total, 4);
    std::memcpy(r + 28, &classes[i].free, 4);
  }
  return b;
}

// The first sum is 40 + 7 + (1000 - 100) = 947. Headroom counts because buffers not yet allocated
// below the capacity can still be handed out.
TEST(JumboGuard, StatisticsParser) {
  // free(16kcl) + free(mbuf_16kcl) + headroom below the capacity.
  EXPECT_EQ(sample_jumbo_free(mb_stat({{"mbuf", 1, 1}, {"16kcl", 100, 40}, {"mbuf_16kcl", 0, 7}}), 1000), 947u);
  // Without the mbuf_16kcl class, and with total above capacity (no headroom).
  EXPECT_EQ(sample_jumbo_free(mb_stat({{"16kcl", 100, 40}}), 1000), 940u);
  // Headroom stops at zero when total exceeds capacity; a plain unsigned 1000 - 2000 would wrap to
  // a huge count and hide the pressure.
  EXPECT_EQ(sample_jumbo_free(mb_stat({{"16kcl", 2000, 40}}), 1000), 40u);
  // A later class of the same name wins.
  EXPECT_EQ(sample_jumbo_free(mb_stat({{"16kcl", 10, 1}, {"16kcl", 10, 5}}), 10), 5u);
  // Saturation at the u32 maximum.
  EXPECT_EQ(sample_jumbo_free(mb_stat({{"16kcl", 0, 0xffffffffu}, {"mbuf_16kcl", 0, 9}}), 0), 0xffffffffu);
  // No class, a short record, no 16kcl class.
  EXPECT_FALSE(sample_jumbo_free(mb_stat({}), 1000));
  // Two bytes cannot even hold the class count, so the parser has to check the length before it
  // reads the header.
  EXPECT_FALSE(sample_jumbo_free(Bytes{1, 0}, 1000));
  // mbuf_16kcl only adds to 16kcl. On its own it gives no result rather than 9, so a missing main
  // class is not taken for a nearly empty pool.
  EXPECT_FALSE(sample_jumbo_free(mb_stat({{"mbuf_16kcl", 0, 9}}), 1000));
  // More classes listed than the record holds, and more than fit in 4096 bytes.
  EXPECT_FALSE(sample_jumbo_free(mb_stat({{"16kcl", 1, 1}}, 2), 1000));
  // The fillers push 16kcl to index 31, whose 136 bytes run from 8 + 136 * 31 = 4224 to 4360. The
  // vector does hold them, so it is the 4096-byte limit that refuses this record and not its
  // length.
  std::vector<StatClass> many(31, StatClass{"x", 0, 0});
  many.push_back({"16kcl", 1, 1});
  EXPECT_FALSE(sample_jumbo_free(mb_stat(many), 1000)) << "class 31 ends beyond 4096 bytes";
}

// The guard reads its clock and its free count through the shared FakeStats, so the test moves
// time by hand, in nanoseconds. A decision is kept between samples, and each step below changes
// the clock, the free count or both to show which of them matters.
TEST(JumboGuard, SamplingAndPressure) {
  test_support::LogCapture logs;
  auto s = std::make_shared<FakeStats>();
  auto guard = fake_guard(s);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->capacity(), 1000u);
  EXPECT_EQ(logs.with_message("Linux jumbo buffer guard armed for TUN writes").size(), 1u);
  // Zeroed after creation so that the counts below hold only the samples allowed() asks for.
  s->samples = 0;
  // Short frames never touch it.
  EXPECT_TRUE(guard->allowed(4096));
  EXPECT_EQ(s->samples, 0);
  // 512 free is no pressure, 511 is.
  s->free = 512;
  // 4097 is the first length that makes the guard look at the pool; 4096 passed without a sample.
  EXPECT_TRUE(guard->allowed(4097));
  EXPECT_EQ(s->samples, 1);
  s->now += 400'000;  // 0.4 ms: no new sample
  s->free = 511;
  // The pool is already under the limit, but the sample is only 0.4 ms old, so the earlier
  // decision still stands and the frame passes.
  EXPECT_TRUE(guard->allowed(9000));
  EXPECT_EQ(s->samples, 1);
  s->now += 100'000;  // 0.5 ms after the first
  // 400'000 + 100'000 ns is exactly the 0.5 ms interval, and that is already enough for a new
  // sample.
  EXPECT_FALSE(guard->allowed(9000));
  EXPECT_EQ(s->samples, 2);
  EXPECT_EQ(
      logs.with_message("Linux jumbo buffer pool nearly exhausted; dropping long TUN frames until sockets drain").size(),
      1u);
  // Refusing a frame does not count it; the caller reports the drop itself. allowed() says no
  // twice in this test and count_drop() runs twice, yet the recovery line shows 2 and not 4.
  guard->count_drop();
  guard->count_drop();
  // An unreadable sample keeps the last decision.
  s->now += 500'000;
  s->free.reset();
  // With no reading the guard stays on refusal. Treating a missing sample as free buffers would
  // let long frames through in the middle of a shortage.
  EXPECT_FALSE(guard->allowed(9000));
  s->now += 500'000;
  s->free = 600;
  EXPECT_TRUE(guard->allowed(9000));
  auto recovered = logs.with_message("Linux jumbo buffer pool recovered; long TUN frames resume");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].fields["dropped"], "2");
  EXPECT_EQ(recovered[0].fields["free"], "600");
}

// A guard needs a capacity, a positive one, and a readable first sample. Each of the three calls
// breaks one of these, gets no guard and logs one line, hence the count of 3.
TEST(JumboGuard, UnavailableAllowsEverything) {
  test_support::LogCapture logs;
  EXPECT_FALSE(JumboGuard::create(std::nullopt, [](std::uint32_t) { return std::optional<std::uint32_t>(100); },
                                  [] { return std::uint64_t{1}; }));
  EXPECT_FALSE(JumboGuard::create(-1, [](std::uint32_t) { return std::optional<std::uint32_t>(100); },
                                  [] { return std::uint64_t{1}; }));
  // Statistics that cannot be used at creation leave no guard either.
  EXPECT_FALSE(JumboGuard::create(24000, [](std::uint32_t) { return std::optional<std::uint32_t>(); },
                                  [] { return std::uint64_t{1}; }));
  const char* unavailable =
      "Linux jumbo buffer guard unavailable (no jumbo buffer statistics); long TUN writes are not held back";
  EXPECT_EQ(logs.with_message(unavailable).size(), 3u);
  // The platform's own guard: Linux has no statistics, every frame passes.
  EXPECT_TRUE(frame_allowed(4096));
  EXPECT_TRUE(frame_allowed(65536));
  // The counter is reached through free functions and not through an object made here, so the test
  // compares with the value before the call and does not assume zero.
  const std::uint64_t before = guard_dropped();
  count_guard_drop();
  EXPECT_EQ(guard_dropped(), before) << "no guard, nothing counted";
}

// ---- batched receive ----------------------------------------------------------------

TEST(DarwinTunBatch, SizeAndMtu) {
  // 575 is one below the limit and 576 is the limit itself, so the pair pins the check to the
  // exact value.
  auto small = DarwinTunBatch::create(575);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(small.error().to_string(), "Linux TUN MTU must be at least 576");
  ASSERT_TRUE(DarwinTunBatch::create(576));
  // Slots are capped at 32 and shrink for large MTUs, which bounds the buffer memory: 32 * 15680 =
  // 501760, 27 * 20000 = 540000 and 9 * 65535 = 589815 bytes.
  EXPECT_EQ(DarwinTunBatch::batch_size_for(1500), 32u);
  EXPECT_EQ(DarwinTunBatch::batch_size_for(15680), 32u);
  EXPECT_EQ(DarwinTunBatch::batch_size_for(20000), 27u);
  EXPECT_EQ(DarwinTunBatch::batch_size_for(65535), 9u);
  // Asked before any receive, this gives the slot count and not a number of packets that have
  // arrived.
  EXPECT_EQ(DarwinTunBatch::create(1500)->pending_packets(), 32u);
}

TEST(DarwinTunBatch, ChecksEveryPacket) {
  const Bytes v4 = ipv4_packet(udp_datagram(1, 2, 10));
  const Bytes v6 = ipv6_packet(17, udp_datagram(1, 2, 10));
  Bytes v5 = v4;
  // Only the version nibble changes; the low nibble stays 5, so the header length is still valid
  // and the version alone causes the refusal.
  v5[0] = 0x55;
  // Each datagram starts with the 4-byte TUN header: 2 bytes of flags, then the protocol in
  // network order. The error text gives 0x0800 as family 2 and 0x86DD as family 30, while another
  // protocol appears as its own number: 0x0806 is 2054. In the first case the packet is whole and
  // just the strip flag marks it as truncated.
  const struct {
    Bytes datagram;
    const char* error;
  } cases[] = {
      {with_header(v4, 0x0800, TUN_PKT_STRIP), "readv truncated a Linux TUN packet"},
      {Bytes{0, 0}, "readv returned a packet shorter than the TUN packet information header"},
      {Bytes{0, 0, 8, 0}, "readv returned an empty Linux TUN packet"},
      {with_header(v5, 0x0800), "Linux TUN returned unsupported IP version 5"},
      {with_header(v4, 0x86DD), "Linux TUN address family 30 does not match IP version 4"},
      {with_header(v6, 0x0800), "Linux TUN address family 2 does not match IP version 6"},
      {with_header(v4, 0x0806), "Linux TUN address family 2054 does not match IP version 4"},
  };
  for (const auto& c : cases) {
    // A new pair and a new batch per case, because a batch can carry an error over to its next
    // call and one case would then disturb the following one.
    auto pair = datagram_pair();
    auto batch = DarwinTunBatch::create(1500);
    ASSERT_TRUE(send_datagram(pair.peer.get(), c.datagram));
    auto r = batch->receive_into_buffers(pair.device.get());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(DarwinTunBatch, ReadsUntilTheDeviceIsEmpty) {
  auto pair = datagram_pair();
  auto batch = DarwinTunBatch::create(1500);
  // An empty device is reported as WouldBlock and not as a count of 0, so a successful receive
  // means at least one packet.
  auto nothing = batch->receive_into_buffers(pair.device.get());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind(), IoErrorKind::WouldBlock);

  const Bytes a = ipv4_packet(udp_datagram(1, 2, 10));
  const Bytes b = ipv6_packet(58, icmp_echo(1, 1));
  ASSERT_TRUE(send_datagram(pair.peer.get(), with_header(a, 0x0800)));
  ASSERT_TRUE(send_datagram(pair.peer.get(), with_header(b, 0x86DD)));
  auto r = batch->receive_into_buffers(pair.device.get());
  ASSERT_TRUE(r);
  // Running out of datagrams after two good packets ends the batch normally; the WouldBlock seen
  // above is not returned once something has been read.
  ASSERT_EQ(*r, 2u);
  // The slot shows the IP packet alone, with the 4-byte TUN header already removed.
  EXPECT_EQ(Bytes(batch->packet(0).begin(), batch->packet(0).end()), a);
  EXPECT_EQ(Bytes(batch->packet(1).begin(), batch->packet(1).end()), b);
  // Taking moves the bytes out; the slot gets a fresh buffer.
  std::vector<netstack::Packet> taken;
  // Slot 1 is taken while slot 0 stays untouched: slots are independent and need not be taken in
  // order.
  batch->take(1, taken);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(Bytes(taken[0].bytes().begin(), taken[0].bytes().end()), b);
  EXPECT_TRUE(batch->packet(1).empty());
}

// One result cannot carry both a count and an error. The good packet is therefore returned first,
// the error of the bad one is kept for the next call, and after that receiving goes on with the
// third datagram. Neither good packet is lost.
TEST(DarwinTunBatch, BadPacketAfterGoodOnesIsReportedNext) {
  auto pair = datagram_pair();
  auto batch = DarwinTunBatch::create(1500);
  const Bytes good = with_header(ipv4_packet(udp_datagram(1, 2, 10)), 0x0800);
  ASSERT_TRUE(send_datagram(pair.peer.get(), good));
  ASSERT_TRUE(send_datagram(pair.peer.get(), Bytes{0, 0, 8, 0}));
  ASSERT_TRUE(send_datagram(pair.peer.get(), good));
  auto first = batch->receive_into_buffers(pair.device.get());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  auto second = batch->receive_into_buffers(pair.device.get());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "readv returned an empty Linux TUN packet");
  auto third = batch->receive_into_buffers(pair.device.get());
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 1u);
}

TEST(DarwinTunBatch, FullBatchLeavesTheRest) {
  auto pair = datagram_pair();
  auto batch = DarwinTunBatch::create(65535);  // 9 slots
  ASSERT_EQ(batch->size(), 9u);
  // The pair's queue holds at least 10 datagrams.
  const Bytes good = with_header(ipv4_packet(udp_datagram(1, 2, 10)), 0x0800);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(send_datagram(pair.peer.get(), good));
  EXPECT_EQ(*batch->receive_into_buffers(pair.device.get()), 9u);
  // The tenth datagram did not fit into the 9 slots and comes out with the next call, so a full
  // batch means that there may be more to read.
  EXPECT_EQ(*batch->receive_into_buffers(pair.device.get()), 1u);
}

// ---- batched sends ----------------------------------------------------------------------

TEST(SendBatch, OneMessagePerPacketWithItsFamily) {
  // The family in the header is chosen from the version of each packet, so both kinds can share a
  // batch. An empty packet has no version to look at; it goes out as a bare header marked 0x0800
  // and still counts as taken.
  auto pair = datagram_pair();
  const Bytes v4 = ipv4_packet(udp_datagram(1, 2, 10));
  const Bytes v6 = ipv6_packet(17, udp_datagram(1, 2, 10));
  const Bytes empty;
  const netstack::FrameBytes frames[] = {v4, v6, empty};
  EXPECT_EQ(*send_batch(pair.device.get(), {}), 0u);
  auto taken = send_batch(pair.device.get(), frames);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 3u);
  EXPECT_EQ(receive_datagram(pair.peer.get()), with_header(v4, 0x0800));
  EXPECT_EQ(receive_datagram(pair.peer.get()), with_header(v6, 0x86DD));
  EXPECT_EQ(receive_datagram(pair.peer.get()), with_header(empty, 0x0800));
}

TEST(SendBatch, FullDeviceTakesNothing) {
  auto pair = datagram_pair();
  // Makes sure the device accepted something before it filled up; otherwise a descriptor that
  // never worked would pass as a full one.
  ASSERT_GT(fill_until_full(pair.device.get()), 0u);
  const Bytes v4 = ipv4_packet(udp_datagram(1, 2, 10));
  const netstack::FrameBytes frames[] = {v4, v4};
  auto taken = send_batch(pair.device.get(), frames);
  ASSERT_TRUE(taken);
  // A full device is a success with 0 taken and not an error. The caller still has both packets
  // and can offer them again.
  EXPECT_EQ(*taken, 0u);
}

TEST(SendBatch, GuardRefusals) {
  PressureGuard guard;
  auto pair = datagram_pair();
  const Bytes small = ipv4_packet(udp_datagram(1, 2, 10));
  // 5000 + 8 + 20 = 5028 bytes, above the 4096 that pass unchecked, while the small packet has 38
  // bytes and never meets the guard.
  const Bytes large = ipv4_packet(udp_datagram(1, 2, 5000));
  {
    // The first packet refused: taken as 1, nothing written, one drop.
    const netstack::FrameBytes frames[] = {large, small};
    // Counting the refused packet as taken lets the caller step past it. With 0 the caller would
    // see a full device and offer the same packet again. The small packet behind it is not sent in
    // this call.
    EXPECT_EQ(*send_batch(pair.device.get(), frames), 1u);
    EXPECT_FALSE(readable_now(pair.peer.get()));
    EXPECT_EQ(guard.dropped(), 1u);
  }
  {
    // A later one refused: only those before it go.
    const netstack::FrameBytes frames[] = {small, large, small};
    EXPECT_EQ(*send_batch(pair.device.get(), frames), 1u);
    EXPECT_EQ(receive_datagram(pair.peer.get()), with_header(small, 0x0800));
    EXPECT_FALSE(readable_now(pair.peer.get()));
    // Still the 1 from the block above: the large packet in the middle was neither sent nor
    // dropped. It is dropped only when it comes first in a call.
    EXPECT_EQ(guard.dropped(), 1u);
  }
}

TEST(SendBatch, RefusedPacketIsDroppedAndTheBatchGoesOn) {
  auto pair = datagram_pair();
  const Bytes small = ipv4_packet(udp_datagram(1, 2, 10));
  // Larger than the pair's send buffer: EMSGSIZE, as a device refusing one
  // packet.
  const Bytes huge(400000, 0x45);
  const netstack::FrameBytes frames[] = {small, huge, small};
  // The count outlives a single batch, so the test checks the increase and not the absolute value.
  const std::uint64_t before = refused_packets();
  // All 3 count as taken although just 2 arrive. The refused packet is passed over so that it
  // cannot hold up the ones behind it.
  EXPECT_EQ(*send_batch(pair.device.get(), frames), 3u);
  EXPECT_EQ(refused_packets(), before + 1);
  EXPECT_EQ(receive_datagram(pair.peer.get()), with_header(small, 0x0800));
  EXPECT_EQ(receive_datagram(pair.peer.get()), with_header(small, 0x0800));
}

TEST(SendBatch, GatherFrames) {
  auto pair = datagram_pair();
  const Bytes packet = ipv4_packet(udp_datagram(1, 2, 40));
  netstack::GatherFrame frame;
  // The 68-byte packet (20 IP + 8 UDP + 40 payload) is cut into runs of 20, 8, 20 and 20 bytes.
  // These are views into packet, which has to stay alive until the send is done; the peer must
  // receive them joined as one datagram.
  frame.header = {packet.data(), 20};
  frame.pieces = {netstack::FrameBytes{packet.data() + 20, 8}, netstack::FrameBytes{packet.data() + 28, 20},
                  netstack::FrameBytes{packet.data() + 48, 20}};
  frame.piece_count = 3;
  const netstack::GatherFrame frames[] = {frame};
  EXPECT_EQ(*send_gather_batch(pair.device.get(), frames), 1u);
  EXPECT_EQ(receive_datagram(pair.peer.get()), with_header(packet, 0x0800));
  netstack::GatherFrame too_many = frame;
  // Only the count changes. It has to be checked against the limit on runs before the pieces are
  // gathered, and it is an InvalidInput error, unlike the plain 0 of a full device.
  too_many.piece_count = 5;
  const netstack::GatherFrame bad[] = {too_many};
  auto r = send_gather_batch(pair.device.get(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().to_string(), "gather frame with more runs than a message holds");
}

// ---- lanes -------------------------------------------------------------------------------

class RecordingSink final : public netstack::FrameSink {
 public:
  // Keeps each frame twice: a copy that stays valid, and the view itself, so that a test can check
  // whether the bytes behind it are still there after the burst.
  void frame(netstack::FrameBytes bytes) override {
    frames.emplace_back(bytes.begin(), bytes.end());
    views.push_back(bytes);
  }
  std::vector<Bytes> frames;
  std::vector<netstack::FrameBytes> views;
};

class RecordingInjector final : public netstack::Injector {
 public:
  // The packets belong to this call and end with it, so their bytes are copied out. calls tells
  // one batch of two frames apart from two batches of one.
  void inject(std::vector<netstack::Packet> batch) override {
    ++calls;
    for (auto& p : batch) frames.emplace_back(p.bytes().begin(), p.bytes().end());
  }
  int calls = 0;
  std::vector<Bytes> frames;
};

// Sets up a reader with the test on both outer ends: peer feeds the device, and primary receives
// the frames that are not for the engine. Each extra lane gets an injector slot that starts out
// empty.
struct LaneFixture {
  explicit LaneFixture(std::size_t extra_lanes = 0, FlowShardFn shard = nullptr, std::size_t primary_depth = 8) {
    auto pair = datagram_pair();
    peer = std::move(pair.peer);
    auto [tx, rx] = make_channel<tun::FrameBatch>(primary_depth);
    primary = std::move(rx);
    DarwinLaneReader::Options o;
    // Captures this, so a fixture must stay where it was built. The flag is read when the reader
    // asks, which lets a test switch IPv6 after construction.
    o.ipv6_enabled = [this] { return ipv6.load(); };
    for (std::size_t i = 0; i < extra_lanes; ++i) o.injectors.push_back(std::make_shared<netstack::InjectorSlot>());
    // The slots are shared with the reader and have to be copied before the options are moved away
    // below; tests fill them later through this list.
    slots = o.injectors;
    o.flow_shard = shard;
    o.primary = std::move(tx);
    reader = std::make_unique<DarwinLaneReader>(std::move(pair.device), std::move(*DarwinTunBatch::create(1500)),
                                                std::move(o));
  }
  void push(const Bytes& packet) {
    ASSERT_TRUE(send_datagram(peer.get(), with_header(packet, (packet[0] >> 4) == 6 ? 0x86DD : 0x0800)));
  }
  // Empties the channel while counting, so a second call sees only what came in between. Batches
  // can hold several frames, hence the sum of sizes.
  std::size_t primary_frames() {
    std::size_t n = 0;
    std::optional<tun::FrameBatch> b;
    while (primary.try_recv(b) == TryRecv::Got) {
      n += b->size();
      b.reset();
    }
    return n;
  }
  UniqueFd peer;
  Receiver<tun::FrameBatch> primary;
  std::vector<std::shared_ptr<netstack::InjectorSlot>> slots;
  std::atomic<bool> ipv6{true};
  // Declared last and so destroyed first, while the ipv6 flag that its callback reads still
  // exists.
  std::unique_ptr<DarwinLaneReader> reader;
};

const Bytes kTcp4 = ipv4_packet(tcp_segment(), {.protocol = 6});

TEST(DarwinLaneReader, BudgetAndBacklog) {
  LaneFixture f;
  // The source port serves as a serial number. It is the first TCP field, so it sits at offset 20,
  // right behind the IPv4 header.
  for (int i = 0; i < 5; ++i) f.push(ipv4_packet(tcp_segment(std::uint16_t(40000 + i)), {.protocol = 6}));
  RecordingSink sink;
  // max 0 recycles and reads nothing.
  EXPECT_EQ(*f.reader->read_burst(0, sink), 0u);
  EXPECT_TRUE(readable_now(f.reader->device_fd()));
  // 2 delivered in place, 3 wait.
  EXPECT_EQ(*f.reader->read_burst(2, sink), 2u);
  EXPECT_EQ(f.reader->backlog(), 3u);
  // Tells the sink that it may keep views after read_burst returns. They end with the next burst,
  // which may reuse the buffers.
  EXPECT_TRUE(f.reader->frames_outlive_burst());
  // The backlog comes first, in order, before anything new is read.
  f.push(ipv4_packet(tcp_segment(40009), {.protocol = 6}));
  // The backlog uses up the whole budget of 3, so 40009 has to wait for the next burst.
  EXPECT_EQ(*f.reader->read_burst(3, sink), 3u);
  EXPECT_EQ(f.reader->backlog(), 0u);
  ASSERT_EQ(sink.frames.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(wire::get16(sink.frames[i].data() + 20), 40000 + i) << i;
  // Backlog frames stay valid until the next burst.
  EXPECT_EQ(wire::get16(sink.views[4].data() + 20), 40004);
  EXPECT_EQ(*f.reader->read_burst(64, sink), 1u);
  EXPECT_EQ(wire::get16(sink.frames[5].data() + 20), 40009);
  // Nothing more: the count so far, no error.
  EXPECT_EQ(*f.reader->read_burst(64, sink), 0u);
}

// A read that fails is the engine thread's to judge: returned, not dropped.
TEST(DarwinLaneReader, AReadFailureIsReturned) {
  // rx is held to the end of the test so that the channel stays open and the failed read is the
  // only possible source of an error.
  auto [tx, rx] = make_channel<tun::FrameBatch>(4);
  DarwinLaneReader::Options o;
  o.primary = std::move(tx);
  // A directory reads as EISDIR.
  DarwinLaneReader reader(UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                          std::move(*DarwinTunBatch::create(1500)), std::move(o));
  RecordingSink sink;
  auto got = reader.read_burst(8, sink);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().raw_os_error(), EISDIR);
  EXPECT_TRUE(sink.frames.empty());
}

TEST(DarwinLaneReader, WhichFramesAreTheEngines) {
  // An 8-byte extension header followed by 20 bytes of TCP. The frame does carry TCP, but the
  // engine takes it only when TCP directly follows the IPv6 header.
  Bytes hop_by_hop(8 + 20, 0);
  hop_by_hop[0] = 6;  // the next header after it: TCP
  Bytes tcp6 = tcp_segment();
  // engine means that the frame goes to the sink; otherwise it goes to the primary channel. Even a
  // first fragment, with MF set and offset 0, is left to the primary loop, while DF alone is no
  // fragment. The 43-byte frame names TCP but has just 3 bytes after its 40-byte header.
  const struct {
    const char* what;
    Bytes frame;
    bool ipv6_on;
    bool engine;
  } cases[] = {
      {"IPv4 TCP", kTcp4, true, true},
      {"IPv4 TCP with DF", ipv4_packet(tcp_segment(), {.protocol = 6, .dont_fragment = true}), true, true},
      {"IPv4 TCP with MF", ipv4_packet(tcp_segment(), {.protocol = 6, .more_fragments = true}), true, false},
      {"IPv4 TCP fragment offset", ipv4_packet(tcp_segment(), {.protocol = 6, .frag_offset = 8}), true, false},
      {"IPv4 UDP", ipv4_packet(udp_datagram(1, 2, 4)), true, false},
      {"IPv4 ICMP", ipv4_packet(icmp_echo(1, 1), {.protocol = 1}), true, false},
      {"IPv6 TCP", ipv6_packet(6, tcp6), true, true},
      {"IPv6 TCP, IPv6 off", ipv6_packet(6, tcp6), false, false},
      {"IPv6 TCP behind hop-by-hop", ipv6_packet(0, hop_by_hop), true, false},
      {"IPv6 of 43 bytes", ipv6_packet(6, Bytes(3, 0)), true, false},
  };
  for (const auto& c : cases) {
    // The predicate and the reader are both checked, so they cannot drift apart, and the two
    // counts show that a frame reaches exactly one side.
    EXPECT_EQ(is_engine_tcp_frame(c.frame, c.ipv6_on), c.engine) << c.what;
    LaneFixture f;
    f.ipv6 = c.ipv6_on;
    f.push(c.frame);
    RecordingSink sink;
    EXPECT_EQ(*f.reader->read_burst(64, sink), c.engine ? 1u : 0u) << c.what;
    EXPECT_EQ(f.primary_frames(), c.engine ? 0u : 1u) << c.what;
  }
}

// With two injectors there are 3 lanes, the reader's own being lane 0: 40001 gives 1, 40002 gives
// 2 and 40004 gives 4 % 3 = 1. The subtraction is unsigned, so ports should start at 40000.
std::size_t shard_by_port(std::span<const std::uint8_t> frame, std::size_t lanes) {
  return (wire::get16(frame.data() + 20) - 40000u) % lanes;
}

TEST(DarwinLaneReader, OtherLanesFramesGoToTheirInjectors) {
  LaneFixture f(2, shard_by_port);
  // Injectors not set yet: this engine takes every TCP frame.
  for (std::uint16_t port : {40000, 40001, 40002}) f.push(ipv4_packet(tcp_segment(port), {.protocol = 6}));
  RecordingSink sink;
  EXPECT_EQ(*f.reader->read_burst(64, sink), 3u);
  EXPECT_EQ(f.reader->steered_total(), 0u);

  auto lane1 = std::make_shared<RecordingInjector>();
  // slots[0] belongs to lane 1, since lane 0 is the reader itself and has no slot.
  ASSERT_TRUE(f.slots[0]->set(lane1));
  EXPECT_FALSE(f.slots[0]->set(std::make_shared<RecordingInjector>())) << "set once";
  for (std::uint16_t port : {40000, 40001, 40002, 40004}) f.push(ipv4_packet(tcp_segment(port), {.protocol = 6}));
  sink.frames.clear();
  EXPECT_EQ(*f.reader->read_burst(64, sink), 2u);  // 40000 (lane 0) and 40002 (lane 2, no injector)
  EXPECT_EQ(lane1->calls, 1) << "one list per lane per burst";
  ASSERT_EQ(lane1->frames.size(), 2u);
  EXPECT_EQ(wire::get16(lane1->frames[0].data() + 20), 40001);
  EXPECT_EQ(wire::get16(lane1->frames[1].data() + 20), 40004);
  // Counts frames and not batches: 40001 and 40004 went over in a single call. Frames kept for
  // want of an injector are not included.
  EXPECT_EQ(f.reader->steered_total(), 2u);
}

TEST(DarwinLaneReader, FullPrimaryChannelDropsAndWarnsAtPowersOfTwo) {
  test_support::LogCapture logs;
  LaneFixture f(0, nullptr, 1);
  const Bytes udp = ipv4_packet(udp_datagram(1, 2, 4));
  RecordingSink sink;
  f.push(udp);
  // Non-TCP frames do not count in the result, so 0 here means nothing for the sink and not an
  // idle device.
  EXPECT_EQ(*f.reader->read_burst(64, sink), 0u);  // queued: the channel's one slot
  // Then the channel is full: 1 frame, then 1, then 2, then 3, then 1.
  for (int frames : {1, 1, 2, 3, 1}) {
    // The frames of one burst are queued or dropped as one batch, so the total can jump by more
    // than one. The step from 4 to 7 reaches no power of two and logs nothing.
    for (int i = 0; i < frames; ++i) f.push(udp);
    EXPECT_EQ(*f.reader->read_burst(64, sink), 0u);
  }
  EXPECT_EQ(f.reader->dropped_total(), 8u);
  std::vector<std::string> totals;
  for (auto& e : logs.with_message("Linux TUN engine thread: primary loop ingress channel full; dropping non-TCP frames")) {
    totals.push_back(e.fields["dropped"]);
  }
  // Totals 1, 2, 4, 7, 8: lines at 1, 2, 4 and 8.
  EXPECT_EQ(totals, (std::vector<std::string>{"1", "2", "4", "8"}));
  // A closed channel is an error.
  f.primary = Receiver<tun::FrameBatch>();
  f.push(udp);
  // Replacing the receiver closed the channel. Unlike a full channel, which may drain again, a
  // closed one has no reader left, so the burst fails instead of counting drops.
  auto r = f.reader->read_burst(64, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(r.error().to_string(), "Linux TUN engine thread: primary packet loop ingress channel closed");
}

TEST(DarwinLaneWriter, ChunksOf64) {
  std::vector<Bytes> storage(130, kTcp4);
  std::vector<netstack::FrameBytes> frames(storage.begin(), storage.end());
  std::vector<std::size_t> calls;
  auto all = send_in_chunks<netstack::FrameBytes>(frames, 64, [&](std::span<const netstack::FrameBytes> part) {
    calls.push_back(part.size());
    return IoResult<std::size_t>(part.size());
  });
  EXPECT_EQ(*all, 130u);
  EXPECT_EQ(calls, (std::vector<std::size_t>{64, 64, 2}));
  calls.clear();
  // The second chunk takes 10 of its 64 frames, which gives 64 + 10 = 74. A short count ends the
  // loop without a third call; going on would send later frames ahead of the 54 left over.
  auto partly = send_in_chunks<netstack::FrameBytes>(frames, 64, [&](std::span<const netstack::FrameBytes> part) {
    calls.push_back(part.size());
    return IoResult<std::size_t>(calls.size() == 2 ? 10 : part.size());
  });
  EXPECT_EQ(*partly, 74u);
  EXPECT_EQ(calls, (std::vector<std::size_t>{64, 64}));
}

// The two calls report a full device differently: write_frame fails with would-block because it
// has no count to return, while write_batch succeeds with 0.
TEST(DarwinLaneWriter, WritesAndReportsAFullDevice) {
  auto pair = datagram_pair();
  DarwinLaneWriter writer(std::move(pair.device));
  EXPECT_TRUE(writer.supports_gather_batch());
  EXPECT_TRUE(writer.waits_for_writable());
  ASSERT_TRUE(writer.device_fd());
  ASSERT_TRUE(writer.write_frame(kTcp4));
  EXPECT_EQ(receive_datagram(pair.peer.get()), with_header(kTcp4, 0x0800));
  const netstack::FrameBytes two[] = {kTcp4, kTcp4};
  EXPECT_EQ(*writer.write_batch(two), 2u);
  ASSERT_TRUE(receive_datagram(pair.peer.get()));
  ASSERT_TRUE(receive_datagram(pair.peer.get()));
  fill_until_full(*writer.device_fd());
  auto full = writer.write_frame(kTcp4);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), std::errc::operation_would_block);
  EXPECT_EQ(*writer.write_batch(two), 0u);
}

TEST(DirectDeviceEgress, SendsWithoutWaiting) {
  auto pair = datagram_pair();
  // Shared with the egress so that the test can still reach the descriptor below to fill it.
  auto device = std::make_shared<DesktopTunDevice>(std::move(pair.device), "utun-test", 0, 1500);
  DirectDeviceEgress egress(device);
  const Bytes frame = ipv4_packet(udp_datagram(1, 2, 1472));
  // 1472 + 8 + 20 = 1500 bytes, exactly the MTU. The result is the length of the frame without the
  // 4-byte header that is sent in front of it.
  EXPECT_EQ(*egress.try_send(frame), frame.size());
  EXPECT_EQ(receive_datagram(pair.peer.get()), with_header(frame, 0x0800));
  const netstack::FrameBytes frames[] = {frame, frame};
  EXPECT_EQ(*egress.try_send_batch(frames), 2u);
  ASSERT_TRUE(receive_datagram(pair.peer.get()));
  ASSERT_TRUE(receive_datagram(pair.peer.get()));
  fill_until_full(device->fd());
  auto full = egress.try_send(frame);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), IoErrorKind::WouldBlock);
  EXPECT_EQ(*egress.try_send_batch(frames), 0u);
}

TEST(DirectDeviceEgress, GuardDropCountsAsWritten) {
  PressureGuard guard;
  auto pair = datagram_pair();
  auto device = std::make_shared<DesktopTunDevice>(std::move(pair.device), "utun-test", 0, 15680);
  DirectDeviceEgress egress(device);
  const Bytes frame = ipv4_packet(Bytes(9000 - 20, 0));
  // The full 9000 is returned though nothing reaches the peer. The caller treats the frame as done
  // and does not retry it; the guard's drop count is what records the loss.
  EXPECT_EQ(*egress.try_send(frame), 9000u);
  EXPECT_EQ(guard.dropped(), 1u);
  EXPECT_FALSE(readable_now(pair.peer.get()));
}

}  // namespace
}  // namespace quarn::platform
