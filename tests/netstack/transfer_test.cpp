// Established flows of the engine as scripted conversations: the receive
// path, ACK generation, the transmit path, the stream API and teardown.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "netstack/lib.h"
#include "netstack/stream.h"
#include "tests/netstack/engine_harness.h"
#include "tests/support/log_capture.h"

namespace quarn::netstack::test {
namespace {

using wire::kTcpAck;
using wire::kTcpFin;
using wire::kTcpPsh;
using wire::kTcpRst;


std::vector<std::uint8_t> read_all(TcpStream& s) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(70'000);
  for (;;) {
    auto r = s.poll_read(kNoWake, buf);
    if (!r || !*r || **r == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
  }
  return out;
}

// ---- receiving -------------------------------------------------------------------------------

TEST(EngineReceive, SegmentsThreeTwoOneArriveAsOneRunAfterImmediateAcks) {
  EngineRig rig;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  const auto data = pattern(0, 3 * 1460);
  auto part = [&](int i) { return std::vector<std::uint8_t>(data.begin() + i * 1460, data.begin() + (i + 1) * 1460); };
  play(rig, f.isn,
       {
           {10, f.seg(1 + 2 * 1460, 1, kTcpAck | kTcpPsh, part(2)), {{kTcpAck, 1, 1, 0, Blocks{{2921, 4381}}}}},
           {11, f.seg(1 + 1460, 1, kTcpAck | kTcpPsh, part(1)), {{kTcpAck, 1, 1, 0, Blocks{{1461, 4381}}}}},
           {12, f.seg(1, 1, kTcpAck | kTcpPsh, part(0)), {{kTcpAck, 1, 4381, 0, Blocks{}}}},
       });
  EXPECT_EQ(read_all(s), data);
  auto r = s.poll_read(kNoWake, std::span<std::uint8_t>());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 0u);  // an empty buffer reads nothing and consumes nothing
}

TEST(EngineReceive, RetransmittedDataDrawsADuplicateSack) {
  EngineRig rig;
  Flow f = establish(rig);
  const auto d = pattern(0, 500);
  play(rig, f.isn,
       {
           {10, f.seg(1, 1, kTcpAck | kTcpPsh, d), {{kTcpAck, 1, 501}}},
           {20, f.seg(1, 1, kTcpAck | kTcpPsh, d), {{kTcpAck, 1, 501, 0, Blocks{{1, 501}}}}},
       });
}

// A segment that starts before the first data byte (a peer resending from
// its initial sequence number, or a forged one) and reaches past it: only
// its bytes from the first data offset on are data, they land at their own
// offsets, and nothing beyond what the peer sent is acknowledged.
TEST(EngineReceive, ASegmentStartingBeforeTheFirstDataByteIsTrimmedExactly) {
  struct Case {
    const char* name;
    std::uint32_t early;  // bytes before the first data offset
    std::size_t length;   // payload bytes
    bool fin;
  };
  const Case cases[] = {
      {"one byte early", 1, 5, false},
      {"ten bytes early", 10, 20, false},
      {"only the last byte is new", 10, 11, false},
      {"early bytes, new bytes and a FIN", 10, 20, true},
      {"only the FIN is new", 10, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    Flow f = establish(rig);
    TcpStream s(f.conn);
    const auto payload = pattern(0, c.length);
    const std::uint32_t fresh = static_cast<std::uint32_t>(c.length) - c.early;
    const std::uint8_t flags = kTcpAck | kTcpPsh | (c.fin ? kTcpFin : 0);
    play(rig, f.isn,
         {{10, f.seg(1 - c.early, 1, flags, payload), {{kTcpAck, 1, 1 + fresh + (c.fin ? 1u : 0u)}}}});
    EXPECT_EQ(read_all(s), std::vector<std::uint8_t>(payload.begin() + c.early, payload.end()));
    EXPECT_EQ(f.conn->received.load(), 1 + fresh + (c.fin ? 1u : 0u));
    EXPECT_EQ(f.conn->tcp_state, c.fin ? kCloseWait : kEstablished);
  }
}

TEST(EngineReceive, ResetsOutsideTheExactSequenceDrawAChallengeAck) {
  EngineRig rig;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  play(rig, f.isn,
       {
           {10, f.seg(2, 1, kTcpRst), {{kTcpAck, 1, 1}}},
           {20, f.seg(1, 1, kTcpRst), {}},
       });
  std::vector<std::uint8_t> buf(10);
  auto r = s.poll_read(kNoWake, buf);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(r->error().message(), "connection reset by peer");
}

TEST(EngineReceive, AFinOutOfOrderWaitsForTheGap) {
  EngineRig rig;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  const auto d = pattern(0, 200);
  play(rig, f.isn,
       {
           {10, f.seg(101, 1, kTcpAck | kTcpFin, {d.begin() + 100, d.end()}), {{kTcpAck, 1, 1, 0, Blocks{{101, 201}}}}},
           {20, f.seg(1, 1, kTcpAck, {d.begin(), d.begin() + 100}), {{kTcpAck, 1, 202}}},
       });
  EXPECT_EQ(read_all(s), d);
  std::vector<std::uint8_t> more(8);
  auto r = s.poll_read(kNoWake, more);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 0u);  // end of stream
  EXPECT_EQ(f.conn->tcp_state, kCloseWait);
}

TEST(EngineReceive, ClosedWindowAndOldTimestampsDrawAnAckAndNothingElse) {
  EngineRig rig;
  Flow f = establish(rig, true);
  TcpStream s(f.conn);
  // Fill the 64 KiB window without reading.
  std::uint32_t at = 1;
  std::uint32_t ts = 2000;
  while (at < 1 + 65'536) {
    const std::uint32_t n = std::min<std::uint32_t>(1448, 1 + 65'536 - at);
    TcpSpec seg = f.seg(at, 1, kTcpAck, pattern(at - 1, n));
    seg.options = ts_option(ts++, 0);
    rig.feed(tcp_frame(seg));
    at += n;
  }
  rig.at(10);
  rig.drain_tcp();
  EXPECT_EQ(f.conn->rcv_nxt, f.conn->rcv_adv);
  EXPECT_EQ(f.conn->available.load(), 1u + 65'536);
  TcpSpec beyond = f.seg(at, 1, kTcpAck, pattern(0, 10));
  beyond.options = ts_option(ts, 0);
  TcpSpec old = f.seg(at, 1, kTcpAck);
  old.options = ts_option(ts - 100, 0);  // older than the last one seen
  play(rig, f.isn,
       {
           {20, beyond, {{kTcpAck, 1, at}}},
           {30, old, {{kTcpAck, 1, at}}},
       });
  EXPECT_EQ(f.conn->available.load(), 1u + 65'536);
  // Reading the whole window opens it again and the peer is told.
  EXPECT_EQ(read_all(s).size(), 65'536u);
  rig.at(40);
  const auto out = rig.drain_tcp();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_GT(out[0].tcp.header.window, 0);
}

TEST(EngineReceive, ConsumingOneByteQueuesNoWindowUpdateButTheWholeWindowDoes) {
  EngineRig rig;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  const auto d = pattern(0, 1460);
  for (std::uint32_t at = 1; at < 1 + 65'536; at += 1460) {
    const std::uint32_t n = std::min<std::uint32_t>(1460, 1 + 65'536 - at);
    rig.feed(tcp_frame(f.seg(at, 1, kTcpAck, {d.begin(), d.begin() + n})));
  }
  rig.at(10);
  rig.drain_tcp();
  std::uint8_t one;
  ASSERT_TRUE(s.poll_read(kNoWake, std::span(&one, 1)));
  EXPECT_EQ(f.conn->pending.load() & (1u << 6), 0u);
  std::vector<std::uint8_t> rest(65'535);
  ASSERT_TRUE(s.poll_read(kNoWake, rest));
  EXPECT_NE(f.conn->pending.load() & (1u << 6), 0u);
}

TEST(EngineReceive, AfterTheReadSideClosesDataIsAcknowledgedAndDropped) {
  EngineRig rig;
  Flow f = establish(rig);
  {
    TcpStream s(f.conn);
    s.drop();  // nothing unread: the read side closes, the write side shuts
  }
  rig.at(5);
  auto out = rig.drain_tcp();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.header.flags, kTcpFin | kTcpAck);
  const std::uint16_t window = out[0].tcp.header.window;
  play(rig, f.isn, {{10, f.seg(1, 1, kTcpAck, pattern(0, 1000)), {{kTcpAck, 2, 1001}}}});
  EXPECT_EQ(f.conn->available.load(), 1u);
  EXPECT_EQ(f.conn->window_edge.load() - f.conn->received.load(), std::uint64_t(window) << 7);
}

// The device queue holds what the senders put in flight: however large the
// receive capacities have grown, the windows the receiving flows open
// together stay within the queue's budget, and a flow receiving alone may
// use all of it.
TEST(EngineReceive, ReceivingFlowsShareTheDeviceQueueBudgetInTheirWindows) {
  const std::uint64_t queue = DEVICE_QUEUE_FRAMES.load();
  DEVICE_QUEUE_FRAMES.store(500);
  struct Case {
    std::size_t flows;
  };
  for (const Case c : {Case{1}, Case{8}}) {
    EngineRig rig;
    std::vector<Flow> flows;
    std::vector<TcpStream> streams;
    for (std::size_t i = 0; i < c.flows; ++i) {
      flows.push_back(establish(rig, false, 1000, SocketAddr(kPeer4.ip(), static_cast<std::uint16_t>(40000 + i))));
      flows.back().conn->rcv_wnd = flows.back().conn->rcv_wnd_max = 4'194'304;
      streams.emplace_back(flows.back().conn);
    }
    // Two rounds in which every flow fills the window it was given and its
    // reader takes the data: the first flow that took data alone had the
    // whole budget in the first, all share it in the second.
    std::int64_t now = 1;
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < flows.size(); ++i) {
        const Flow& f = flows[i];
        const std::uint64_t from = f.conn->rcv_nxt, to = f.conn->window_edge.load();
        for (std::uint64_t at = from; at < to; at += 1460) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(1460, to - at));
          rig.feed(tcp_frame(f.seg(static_cast<std::uint32_t>(at), 1, kTcpAck, pattern(at - 1, n))));
        }
        rig.at(now++);
        rig.drain_tcp();
        EXPECT_EQ(read_all(streams[i]).size(), to - from);
        rig.at(now++);
        rig.drain_tcp();  // the window update
      }
    }
    const std::uint64_t budget = receive_budget_frames() * flows[0].conn->mss;
    std::uint64_t open = 0;
    for (const Flow& f : flows) {
      const std::uint64_t window = f.conn->window_edge.load() - f.conn->rcv_nxt;
      EXPECT_GE(window, kMinShareSegments * f.conn->mss) << c.flows;
      open += window;
    }
    EXPECT_LE(open, budget) << c.flows;
    if (c.flows == 1) EXPECT_EQ(open, budget);
  }
  DEVICE_QUEUE_FRAMES.store(queue);
}

TEST(EngineAcks, YoungFlowsAreAckedAtEveryDrainThenByThreshold) {
  EngineRig rig;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  f.conn->rcv_wnd_max = 65'536;  // the window stays at 64 KiB
  std::uint32_t at = 1;
  auto feed = [&](int segments) {
    for (int i = 0; i < segments; ++i, at += 1460) rig.feed(tcp_frame(f.seg(at, 1, kTcpAck, pattern(at - 1, 1460))));
  };
  // Until 256 KiB have arrived, every drain that finds the flow acknowledges.
  while (at - 1 + 1460 <= 262'143) {
    feed(1);
    rig.at(0);
    EXPECT_EQ(rig.drain_tcp().size(), 1u) << at;
    read_all(s);
    rig.at(0);
    rig.drain_tcp();  // window updates
  }
  // Then two segments (threshold min(W/2, 2 x MSS) = 2,920) ...
  const Expect ack{kTcpAck, 1};
  feed(1);
  play(rig, f.isn, {{0, std::nullopt, {}}});
  feed(1);
  play(rig, f.isn, {{0, std::nullopt, {ack}}});
  // ... or, with the coalescing switch on, a quarter window: 16,384 bytes.
  rig.stack->shared->ack_coalescing.store(true);
  feed(11);
  play(rig, f.isn, {{0, std::nullopt, {}}});
  feed(1);
  play(rig, f.isn, {{0, std::nullopt, {ack}}});
  // Held ACKs leave with the 25 ms flush.
  feed(1);
  play(rig, f.isn, {{0, std::nullopt, {}}, {24, std::nullopt, {}}, {25, std::nullopt, {ack}}});
  // Out-of-order data is acknowledged at once even when coalescing.
  rig.feed(tcp_frame(f.seg(at + 1460, 1, kTcpAck, pattern(0, 100))));
  play(rig, f.isn, {{25, std::nullopt, {ack}}});
}

// ---- transmitting ----------------------------------------------------------------------------------

TEST(EngineTransmit, OneCallCutsSixtyNineSegmentsOutOf100000Bytes) {
  EngineRig rig;
  Flow f = establish(rig);
  f.conn->send_permit.store(1 + 200'000);
  TcpStream s(f.conn);
  const auto d = pattern(0, 100'000);
  auto r = s.poll_write(kNoWake, d);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 100'000u);
  EXPECT_EQ(f.conn->ring->tail() - f.conn->ring->head(), 69u);
  const auto out = rig.drain_tcp();
  ASSERT_EQ(out.size(), 69u);
  std::vector<std::uint8_t> got;
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].tcp.payload.size(), i < 68 ? 1460u : 720u) << i;
    EXPECT_EQ(out[i].tcp.header.flags, kTcpPsh | kTcpAck);
    EXPECT_EQ(out[i].tcp.header.sequence - f.iss, 1 + 1460 * i);
    got.insert(got.end(), out[i].tcp.payload.begin(), out[i].tcp.payload.end());
  }
  EXPECT_EQ(got, d);
}

TEST(EngineTransmit, AWriteRunsOnePermittedWindowAheadAndThenWaits) {
  EngineRig rig;
  Flow f = establish(rig);
  f.conn->send_permit.store(1 + 65'536);
  TcpStream s(f.conn);
  const std::vector<std::uint8_t> big(3 * 1024 * 1024, 0x5a);
  auto r = s.poll_write(kNoWake, big);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 131'072u);
  EXPECT_FALSE(s.poll_write(kNoWake, big));  // pending until acknowledgements free room
  EXPECT_TRUE(f.conn->writer_parked.load());
  // Nothing sent beyond the permit; a zero-byte write takes nothing.
  EXPECT_EQ(f.conn->sent_tail.load(), 1u + 65'536);
  auto zero = s.poll_write(kNoWake, std::span<const std::uint8_t>());
  ASSERT_TRUE(zero && *zero);
  EXPECT_EQ(**zero, 0u);
}

TEST(EngineTransmit, AckedDataFreesRoomAndWakesTheWriter) {
  EngineRig rig;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  std::atomic<int> woken{0};
  const Waker w = Waker::from_function([&] { ++woken; });
  const std::vector<std::uint8_t> big(300'000, 1);
  auto r = s.poll_write(w, big);
  ASSERT_TRUE(r && *r);
  const std::size_t first = **r;
  EXPECT_FALSE(s.poll_write(w, big));
  rig.at(1);
  const auto sent = rig.drain_tcp();
  ASSERT_EQ(sent.size(), 10u);  // the initial congestion window
  rig.clock = 10 * kMsNs;
  rig.feed(tcp_frame(f.seg(1, 1 + 14'600, kTcpAck)));
  rig.at(10);
  EXPECT_EQ(rig.drain_tcp().size(), 12u);  // the window grew by two segments
  EXPECT_GT(woken.load(), 0);
  EXPECT_GT(f.conn->send_permit.load(), 1u + 14'600);
  r = s.poll_write(w, big);
  ASSERT_TRUE(r && *r);
  EXPECT_GT(**r, 0u);
  EXPECT_EQ(f.conn->released.load(), 1u + 14'600);
  EXPECT_GE(first, 65'536u);
}

// A segment newer in sequence but acknowledging less than is already
// acknowledged (an old ACK, reordered) never installs its window.
TEST(EngineTransmit, AStaleAckNeverInstallsItsWindow) {
  EngineRig rig;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  ASSERT_TRUE(s.poll_write(kNoWake, pattern(0, 2000)));
  rig.at(1);
  rig.drain_tcp();
  rig.feed(tcp_frame(f.seg(1, 2001, kTcpAck)));
  rig.at(2);
  const std::uint64_t window = f.conn->snd_wnd;
  EXPECT_EQ(f.conn->send_unacked.load(), 2001u);
  // Later in sequence than the segment that set the window (so the
  // sequence rule alone would take it), acknowledging below send_unacked.
  TcpSpec stale = f.seg(11, 1001, kTcpAck | kTcpPsh, pattern(10, 10));
  stale.window = 0;
  rig.feed(tcp_frame(stale));
  rig.at(3);
  EXPECT_EQ(f.conn->snd_wnd, window);
  EXPECT_EQ(f.conn->send_unacked.load(), 2001u);  // and the offsets stay where they were
  EXPECT_GE(f.conn->send_permit.load(), 2001u);
  ASSERT_TRUE(f.conn->ooo);  // the data itself is kept
  EXPECT_EQ(f.conn->ooo->count, 1u);
}

// A device writer that takes gathered frames and keeps their bytes.
class GatherWriter final : public DirectWriter {
 public:
  Result<std::size_t, std::error_code> try_send_batch(std::span<const std::span<const std::uint8_t>> frames) override {
    for (auto f : frames) out.emplace_back(f.begin(), f.end());
    return frames.size();
  }
  Result<std::size_t, std::error_code> try_send_gather_batch(std::span<const GatherFrame> frames) override {
    for (const auto& f : frames) {
      std::vector<std::uint8_t> b(f.header.begin(), f.header.end());
      for (std::size_t i = 0; i < f.piece_count; ++i) b.insert(b.end(), f.pieces[i].begin(), f.pieces[i].end());
      out.push_back(std::move(b));
      if (f.piece_count > 0) ++gathered;
    }
    return frames.size();
  }
  bool supports_gather_batch() const override { return true; }
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t gathered = 0;
};

TEST(EngineTransmit, ZeroCopyFramesCarryTheSlabsAndFallBackToCopies) {
  EngineRig rig;
  Flow f = establish(rig);
  auto writer = std::make_shared<GatherWriter>();
  ASSERT_TRUE(rig.stack->shared->egress().set_direct_writer(writer));
  TcpStream s(f.conn);
  const auto d = pattern(0, 40'000);  // crosses a slab boundary
  f.conn->send_permit.store(1 + 40'000);
  auto r = s.poll_write(kNoWake, d);
  ASSERT_TRUE(r && *r);
  rig.stack->shared->egress().flush();
  std::vector<std::uint8_t> got;
  for (const auto& frame : writer->out) {
    auto p = wire::parse_packet(frame);
    ASSERT_TRUE(p);
    EXPECT_TRUE(wire::transport_checksum_ok(p->payload, p->source.ip(), p->destination.ip(), wire::kProtoTcp));
    auto t = wire::read_tcp_segment(p->payload);
    ASSERT_TRUE(t);
    got.insert(got.end(), t->payload.begin(), t->payload.end());
  }
  EXPECT_EQ(got, d);
  EXPECT_EQ(writer->gathered, writer->out.size());
  EXPECT_EQ(rig.stack->shared->egress().zero_copy_frames(), writer->out.size());

  // A payload that starts in a slab already released cannot be lent.
  TransmitStore store(rig.stack->shared->slab_pool());
  store.reserve(0, 70'000);
  store.release_below(40'000);
  std::array<std::span<const std::uint8_t>, 4> pieces;
  std::size_t n = 0;
  EXPECT_FALSE(store.pin_pieces(100, 10, pieces, n));
  EXPECT_TRUE(store.pin_pieces(40'000, 100, pieces, n));
  store.unpin();
}

TEST(EngineTransmit, AHeldFrameIsResentExactlyOnceTheEgressDrains) {
  EngineRig rig;
  Flow f = establish(rig);
  ASSERT_TRUE(rig.fill_egress());
  TcpStream s(f.conn);
  const auto d = pattern(0, 3000);
  auto r = s.poll_write(kNoWake, d);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(f.conn->frame_held.load());
  EXPECT_TRUE(f.conn->transmit_loop(0).blocked);  // returns at once while a frame is held
  EXPECT_EQ(f.conn->sent_tail.load(), 1u + 1460);
  rig.io.poll();   // the transmitter task asks to be told when room frees up
  rig.at(1);
  rig.drain();     // the consumer drains the channel
  for (int i = 0; i < 5; ++i) {
    rig.io.poll();
    rig.at(2 + i);
  }
  const auto out = rig.drain_tcp();
  std::vector<std::uint8_t> got;
  for (const auto& o : out) got.insert(got.end(), o.tcp.payload.begin(), o.tcp.payload.end());
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0].tcp.header.sequence - f.iss, 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 3000), d);
  EXPECT_FALSE(f.conn->frame_held.load());
  EXPECT_EQ(f.conn->transmitted_tail.load(), 3001u);
}

// The engine's descriptor release holds the transmit slot for a moment
// (the periodic flow scan runs it on every flow whose ring holds blocks).
// A transmitter task woken by a write in that moment finds the slot taken
// and goes back to waiting; the release must then wake it, or the bytes
// wait for an event that may never come: with nothing acknowledged later
// and the writer parked, the flow stalls for good.
TEST(EngineTransmit, AWriteThatMeetsTheDescriptorReleaseIsStillSent) {
  EngineRig rig;
  Flow f = establish(rig);
  Conn& c = *f.conn;
  TcpStream s(f.conn);
  // The transmitter task exists and waits for work.
  c.wake_transmitter_task();
  rig.io.poll();
  ASSERT_EQ(c.transmitter_spawned.load(), 1u);
  // 1,000 bytes go out and stay unacknowledged: the ring holds their blocks.
  ASSERT_TRUE(s.poll_write(kNoWake, pattern(0, 1000)));
  rig.io.poll();
  ASSERT_EQ(rig.drain_tcp().size(), 1u);
  ASSERT_GT(c.ring->blocks_held(), 0u);
  // The release takes the transmit slot and stops at the transmit lock,
  // which the test holds.
  std::unique_lock transmit(c.transmit_mutex);
  std::int64_t budget = 0;
  std::thread release([&c, &budget] { c.release_idle_descriptors(budget); });
  while (c.transmitting.load() == 0) std::this_thread::yield();
  // The write meets the taken slot: the task it wakes gives up at once.
  ASSERT_TRUE(s.poll_write(kNoWake, pattern(1000, 500)));
  rig.io.poll();
  EXPECT_EQ(c.sent_tail.load(), 1001u);
  transmit.unlock();
  release.join();
  rig.io.poll();
  const auto out = rig.drain_tcp();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.header.sequence - f.iss, 1001u);
  EXPECT_EQ(out[0].tcp.payload.size(), 500u);
  EXPECT_EQ(c.sent_tail.load(), 1501u);
}

TEST(EngineTransmit, RetransmissionsBackOffAndTheEighthExpiryResets) {
  EngineRig rig;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  test_support::LogCapture logs;
  ASSERT_TRUE(s.poll_write(kNoWake, pattern(0, 1000)));
  const Expect data{kTcpPsh | kTcpAck, 1, 1, 1000};
  std::vector<Step> steps{{0, std::nullopt, {data}}};
  std::int64_t t = 0;
  std::int64_t rto = 1000;
  for (int expiry = 1; expiry <= 7; ++expiry) {
    t += rto;
    steps.push_back({t - 1, std::nullopt, {}});
    steps.push_back({t, std::nullopt, {data}});
    rto = std::min<std::int64_t>(2 * rto, 60'000);
  }
  t += rto;
  steps.push_back({t, std::nullopt, {{kTcpRst | kTcpAck, 1001}}});
  play(rig, f.isn, steps);
  EXPECT_EQ(t, 183'000);
  EXPECT_EQ(f.conn->rto_us, 60'000'000u);  // the backoff stops at 60 s
  ASSERT_EQ(logs.with_message("quarn-netstack: retransmission limit reached; resetting the connection").size(), 1u);
  std::vector<std::uint8_t> buf(4);
  auto r = s.poll_read(kNoWake, buf);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(r->error().message(), "connection timed out");
}

TEST(EngineTransmit, AcksSampleTheRttAndRaiseTheWindow) {
  EngineRig rig;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  rig.at(2000);
  // Written while the engine is idle: these pieces carry no trusted send
  // time, so their ACK gives no sample.
  ASSERT_TRUE(s.poll_write(kNoWake, pattern(0, 20'000)));
  EXPECT_EQ(rig.drain_tcp().size(), 10u);
  const Expect more{kTcpPsh | kTcpAck, std::nullopt, 1};
  play(rig, f.isn,
       {
           // An ACK for data never sent draws an ACK and changes nothing.
           {2050, f.seg(1, 50'000, kTcpAck), {{kTcpAck, 14'601, 1}}},
           // The engine sends the rest inline, timed.
           {2100, f.seg(1, 14'601, kTcpAck), {more, more, more, more}},
       });
  EXPECT_EQ(f.conn->srtt_us, 0);
  EXPECT_EQ(f.conn->cwnd, 10u * 1460 + 2 * 1460);
  play(rig, f.isn, {{2200, f.seg(1, 20'001, kTcpAck), {}}});
  EXPECT_EQ(f.conn->send_unacked.load(), 20'001u);
  EXPECT_NEAR(f.conn->srtt_us, 100'000, 10);
  EXPECT_EQ(f.conn->rto_us, 300'000u);  // 100 ms + 4 x 50 ms, clamped up to 300 ms
  EXPECT_EQ(f.conn->cwnd, 10u * 1460 + 4 * 1460);
  EXPECT_EQ(f.conn->retransmit_deadline, 0);
}

// ---- closing -----------------------------------------------------------------------------------------

TEST(EngineClose, AGracefulCloseLingersFiveSecondsAndAnswersLateFins) {
  EngineRig rig;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  ASSERT_TRUE(s.poll_write(kNoWake, pattern(0, 100)));
  s.poll_shutdown();
  auto w = s.poll_write(kNoWake, pattern(0, 1));
  ASSERT_TRUE(w && !*w);
  EXPECT_EQ(w->error().message(), "connection closed");
  play(rig, f.isn,
       {
           {1, std::nullopt, {{kTcpPsh | kTcpAck, 1, 1, 100}, {kTcpFin | kTcpAck, 101, 1}}},
           {10, f.seg(1, 102, kTcpAck | kTcpFin), {{kTcpAck, 102, 2}}},
           {2000, f.seg(1, 102, kTcpAck | kTcpFin), {{kTcpAck, 102, 2}}},
           {4999, f.seg(1, 102, kTcpAck), {}},
           // After the linger the flow is gone: "no flow" handling answers.
           {5011, std::nullopt, {}},
           {5012, f.seg(1, 102, kTcpAck), {{kTcpRst, 102}}},
       });
  EXPECT_EQ(rig.engine().flow_count(), 0u);
  EXPECT_EQ(rig.engine().dying_count(), 0u);
  EXPECT_EQ(f.conn->reason(), kNoCloseReason);
}

TEST(EngineClose, AnAbortResetsAndAnswersLateSegmentsWithResetsForOneSecond) {
  EngineRig rig;
  Flow f = establish(rig);
  {
    TcpStream s(f.conn);
    // Unread data: dropping the stream resets, as a kernel socket does.
    rig.feed(tcp_frame(f.seg(1, 1, kTcpAck, pattern(0, 10))));
    rig.at(1);
    rig.drain_tcp();
  }
  play(rig, f.isn,
       {
           {2, std::nullopt, {{kTcpRst | kTcpAck, 1}}},
           {500, f.seg(11, 1, kTcpAck, pattern(0, 5)), {{kTcpRst | kTcpAck, 1}}},
           {1003, std::nullopt, {}},
           {1004, f.seg(11, 1, kTcpAck), {{kTcpRst, 1}}},
       });
  EXPECT_EQ(rig.engine().flow_count(), 0u);
}

// The buffers of a flow closed while its reader holds unread data wait on
// the dying list until the reader takes the data; every 30 s of waiting is
// one warning.
TEST(EngineClose, UnreadDataOutlivesAGracefulCloseUntilTheReaderTakesIt) {
  EngineRig rig;
  test_support::LogCapture logs;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  s.poll_shutdown();
  play(rig, f.isn,
       {
           {1, std::nullopt, {{kTcpFin | kTcpAck, 1}}},
           {10, f.seg(1, 2, kTcpAck | kTcpFin, pattern(0, 300)), {{kTcpAck, 2, 302}}},
       });
  EXPECT_TRUE(f.conn->unread_at_close.load());
  EXPECT_EQ(f.conn->phase.load(), kPhaseDying);
  rig.at(20);
  EXPECT_EQ(rig.engine().dying_count(), 1u);  // the buffers wait for the reader
  const auto warnings = [&logs] { return logs.with_message("quarn-netstack: connection stuck in teardown"); };
  rig.at(10 + 30'000);
  EXPECT_EQ(warnings().size(), 0u) << "30 s are not yet more than 30 s";
  rig.at(10 + 30'001);
  EXPECT_EQ(warnings().size(), 1u);
  rig.at(10 + 60'001);
  EXPECT_EQ(warnings().size(), 1u);
  rig.at(10 + 60'002);
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_EQ(warnings()[1].fields.at("destination"), kVirtual4.to_string());
  EXPECT_EQ(read_all(s), pattern(0, 300));
  rig.at(10 + 60'003);
  EXPECT_EQ(rig.engine().dying_count(), 0u);
  EXPECT_EQ(f.conn->rx_chain->slabs_held(), 0);
  rig.at(10 + 120'010);
  EXPECT_EQ(warnings().size(), 2u);
}

TEST(EngineClose, AFlowNobodyTakesIsReportedOnceAsStalled) {
  EngineRig rig;
  test_support::LogCapture logs;
  Flow f = establish(rig);
  f.conn->handed.store(true);  // a healthy flow
  // Popped from the queue but never handed to a consumer.
  Flow g = establish(rig, false, 5000, SocketAddr(kPeer4.ip(), 40001));
  std::int64_t t = 0;
  for (int i = 0; i < 4; ++i) rig.at(t += 700);
  const auto stalled = logs.with_message("quarn-netstack: stalled flow");
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0].fields.at("handed"), "false");
}

// Many flows stalled at once (an application that opens hundreds and a
// dispatcher that falls behind) cost one line a scan, counting them.
TEST(EngineClose, ManyFlowsStalledAtOnceAreOneLineThatCountsThem) {
  EngineRig rig;
  test_support::LogCapture logs;
  std::vector<Flow> flows;
  for (std::uint16_t port = 40101; port <= 40110; ++port) {
    flows.push_back(establish(rig, false, 5000, SocketAddr(kPeer4.ip(), port)));
  }
  std::int64_t t = 0;
  for (int i = 0; i < 4; ++i) rig.at(t += 700);
  const auto stalled = logs.with_message("quarn-netstack: stalled flow");
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0].fields.at("stalled_flows"), "10");
  EXPECT_EQ(stalled[0].fields.at("handed"), "false");
}

// A reader that parks with data available and consumes nothing between
// two scans is reported once. Not reported: a reader that, between the
// scans, reads everything and parks again before more data comes (parked
// with data at each scan, but consuming), and a reader parked with nothing
// to read.
TEST(EngineClose, AParkedReaderThatConsumesNothingIsReportedOnce) {
  EngineRig rig;
  test_support::LogCapture logs;
  struct Case {
    std::uint16_t port;
    bool data;     // the peer sends bytes after the reader parked
    bool consume;  // the reader takes them and parks again between the scans
  };
  const Case cases[] = {{41001, true, false}, {41002, true, true}, {41003, false, false}};
  std::vector<Flow> flows;
  std::vector<std::unique_ptr<TcpStream>> streams;
  std::vector<std::uint32_t> sent(std::size(cases), 1);
  std::vector<std::uint8_t> buf(4096);
  const auto send = [&](std::size_t i, std::size_t n) {
    rig.feed(tcp_frame(flows[i].seg(sent[i], 1, kTcpAck | kTcpPsh, pattern(sent[i], n))));
    sent[i] += static_cast<std::uint32_t>(n);
  };
  for (const Case& c : cases) {
    flows.push_back(establish(rig, false, 1000, SocketAddr(kPeer4.ip(), c.port)));
    flows.back().conn->handed.store(true);
    streams.push_back(std::make_unique<TcpStream>(flows.back().conn));
    EXPECT_FALSE(streams.back()->poll_read(kNoWake, buf));  // parked: nothing yet
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].data) send(i, 1000);
  }
  // Scans at 1.1 s, 2.2 s and 3.3 s.
  for (const std::int64_t t : {1100, 2200, 3300}) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      if (!cases[i].consume) continue;
      read_all(*streams[i]);
      ASSERT_FALSE(streams[i]->poll_read(kNoWake, buf));
      send(i, 100);
    }
    rig.at(t);
  }
  EXPECT_TRUE(flows[1].conn->reader_parked.load());
  EXPECT_LT(flows[1].conn->consumed.load(), flows[1].conn->available.load());
  const auto stalled = logs.with_message("quarn-netstack: stalled flow");
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0].fields.at("source"), SocketAddr(kPeer4.ip(), 41001).to_string());
  EXPECT_EQ(stalled[0].fields.at("reader_parked"), "true");
  EXPECT_EQ(stalled[0].fields.at("handed"), "true");
  EXPECT_EQ(stalled[0].fields.at("available"), "1001");
  EXPECT_EQ(stalled[0].fields.at("consumed"), "1");
}

TEST(EngineStream, ConnErrorsReadAsTheirIoErrors) {
  struct Row {
    std::uint8_t code;
    IoErrorKind kind;
    const char* text;
  };
  const Row rows[] = {
      {0, IoErrorKind::ConnectionReset, "connection reset by peer"},
      {1, IoErrorKind::BrokenPipe, "connection closed"},
      {2, IoErrorKind::TimedOut, "connection timed out"},
      {3, IoErrorKind::TimedOut, "handshake timeout"},
      {4, IoErrorKind::ConnectionReset, "handshake ack out of range"},
      {5, IoErrorKind::ConnectionReset, "connection replaced by new SYN"},
      {6, IoErrorKind::BrokenPipe, "write tun"},
      {7, IoErrorKind::BrokenPipe, "connection closed"},
      {8, IoErrorKind::BrokenPipe, "splice socket error"},
      {255, IoErrorKind::BrokenPipe, "connection closed"},
  };
  for (const Row& r : rows) {
    const IoError e = to_io(r.code);
    EXPECT_EQ(e.kind(), r.kind) << int(r.code);
    EXPECT_EQ(e.message(), r.text) << int(r.code);
  }
  EXPECT_EQ(conn_error_name(6), "WriteTun");
}

TEST(EngineStream, ShutdownOfAResetFlowQueuesNothingAndSpliceDeclines) {
  EngineRig rig;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  rig.feed(tcp_frame(f.seg(1, 1, kTcpRst)));
  rig.at(1);
  s.poll_shutdown();
  EXPECT_EQ(f.conn->pending.load(), 0u);
  auto back = s.splice(UniqueFd(), std::make_shared<SpliceCounters>());
  EXPECT_TRUE(std::holds_alternative<UniqueFd>(back));
}

// A reader and a writer of one stream on two threads, the engine and a
// scripted peer (acknowledging everything, sending its own bytes within the
// engine's window) on a third.
TEST(EngineStreamThreads, ReaderWriterAndEngineOnThreeThreads) {
  // The engine wakes its driver once more when the rig goes, so the signals
  // the wakers touch are declared first and outlive it.
  struct Signal {
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    Waker waker() {
      return Waker::from_function([this] {
        std::lock_guard g(m);
        flag = true;
        cv.notify_all();
      });
    }
    void wait(std::chrono::milliseconds limit = std::chrono::milliseconds(50)) {
      std::unique_lock g(m);
      cv.wait_for(g, limit, [this] { return flag; });
      flag = false;
    }
  };
  Signal read_signal, write_signal, engine_signal;
  EngineRig rig;
  Flow f = establish(rig);
  TcpStream s(f.conn);
  constexpr std::size_t kBytes = 1'500'000;
  const auto up = pattern(0, kBytes);      // peer to engine
  const auto down = pattern(7, kBytes);    // engine to peer
  rig.stack->shared->set_park_waker([w = engine_signal.waker()] { w.wake(); });
  std::atomic<bool> failed{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<std::uint8_t> got_up;
  std::atomic<std::size_t> up_done{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(16'384);
    const Waker w = read_signal.waker();
    while (got_up.size() < kBytes && std::chrono::steady_clock::now() < deadline) {
      auto r = s.poll_read(w, buf);
      if (!r) {
        read_signal.wait();
        continue;
      }
      if (!*r || **r == 0) {
        failed = true;
        return;
      }
      got_up.insert(got_up.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
      up_done = got_up.size();
    }
  });
  std::thread writer([&] {
    std::size_t done = 0;
    const Waker w = write_signal.waker();
    while (done < kBytes && std::chrono::steady_clock::now() < deadline) {
      auto r = s.poll_write(w, std::span(down).subspan(done, std::min<std::size_t>(50'000, kBytes - done)));
      if (!r) {
        write_signal.wait();
        continue;
      }
      if (!*r) {
        failed = true;
        return;
      }
      done += **r;
    }
  });
  std::vector<std::uint8_t> got_down;
  std::uint32_t peer_sent = 1;   // peer-to-engine sequence, relative
  std::uint32_t peer_acked = 1;  // what the engine acknowledged
  std::uint64_t engine_window = 65'536;
  std::int64_t t = 0;
  while ((got_down.size() < kBytes || up_done.load() < kBytes) && !failed &&
         std::chrono::steady_clock::now() < deadline) {
    bool ack = false;
    const auto frames = rig.drain_tcp();
    for (auto& o : frames) {
      const auto& h = o.tcp.header;
      peer_acked = std::max(peer_acked, h.acknowledgement - f.isn);
      engine_window = std::uint64_t(h.window) << 7;
      if (!o.tcp.payload.empty() && h.sequence - f.iss == 1 + got_down.size()) {
        got_down.insert(got_down.end(), o.tcp.payload.begin(), o.tcp.payload.end());
      }
      ack = ack || !o.tcp.payload.empty();
    }
    rig.clock = (t += 1) * kMsNs;
    if (ack) rig.feed(tcp_frame(f.seg(peer_sent, 1 + static_cast<std::uint32_t>(got_down.size()), kTcpAck)));
    bool fed = false;
    for (int k = 0; k < 16 && peer_sent - 1 < kBytes && peer_sent - peer_acked + 1000 <= engine_window; ++k) {
      fed = true;
      const std::size_t n = std::min<std::size_t>(1000, kBytes - (peer_sent - 1));
      const std::vector<std::uint8_t> chunk(up.begin() + (peer_sent - 1), up.begin() + (peer_sent - 1 + n));
      rig.feed(tcp_frame(f.seg(peer_sent, 1 + static_cast<std::uint32_t>(got_down.size()), kTcpAck, chunk)));
      peer_sent += static_cast<std::uint32_t>(n);
    }
    rig.at(t);
    rig.io.poll();
    if (frames.empty() && !fed) engine_signal.wait(std::chrono::milliseconds(1));
  }
  reader.join();
  writer.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(got_up, up);
  EXPECT_EQ(got_down, down);
}

}  // namespace
}  // namespace quarn::netstack::test
