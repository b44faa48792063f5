// TCP streams over a shard: data and end of stream, a reset, writes, the
// close or reset a dropped stream sends, writers waiting in the shard's
// pressure list when lwIP runs out of memory, a zero window and a slow
// reader, tiny segments that must not pin whole frames, and four threads
// using four streams at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lwip/binding/tcp.h"
#include "tests/lwip/harness.h"

namespace quarn::lwip::test {
namespace {

struct Conn {
  SocketAddr client = addr("198.18.0.1:46000");
  SocketAddr server = addr("203.0.113.7:443");
  std::uint32_t iss = 0;       // lwIP's initial sequence number
  std::uint32_t next = 1001;   // the client's next sequence number
};

// A handshake through the stack's own listener; the stream it hands out.
std::optional<TcpStream> open(ShardLab& lab, Conn& c, wire::TcpOptions options = {}) {
  const auto iss = lab.handshake(c.client, c.server, options);
  if (!iss) return std::nullopt;
  c.iss = *iss;
  return lab.stack().tcp().poll_accept(Waker());
}

// The lab checked and a stream from `client` opened on it (a fatal failure
// where either is missing).
void open_stream(ShardLab& lab, Conn& c, const char* client, std::optional<TcpStream>& stream) {
  ASSERT_TRUE(lab.ok()) << lab.error();
  c.client = addr(client);
  stream = open(lab, c);
  ASSERT_TRUE(stream);
}

// The client's next segment (its sequence number advanced past it).
std::vector<std::uint8_t> next_segment(Conn& c, std::vector<std::uint8_t> data,
                                       std::uint8_t flags = wire::kTcpAck | wire::kTcpPsh) {
  Tcp t{c.client, c.server, c.next, c.iss + 1, flags};
  t.payload = std::move(data);
  c.next += static_cast<std::uint32_t>(t.payload.size()) + ((flags & wire::kTcpFin) ? 1 : 0);
  return tcp_packet(t);
}

void send(ShardLab& lab, Conn& c, std::vector<std::uint8_t> data, std::uint8_t flags = wire::kTcpAck | wire::kTcpPsh) {
  lab.feed(next_segment(c, std::move(data), flags));
}

// Reads what the stream has now into `out`; false on an error.
bool read_ready(TcpStream& stream, std::vector<std::uint8_t>& out) {
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto r = stream.poll_read(buf, Waker());
    if (!r.ready) return true;
    if (!r.result) return false;
    if (*r.result == 0) return true;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r.result));
  }
}

std::vector<wire::TcpSegment> segments(ShardLab& lab, std::vector<std::vector<std::uint8_t>>& keep) {
  keep = lab.sent();
  return tcp_segments(keep);
}

TEST(LwipTcp, DataThenEndOfStreamAndTheWindowReopensOnTheNextRead) {
  ShardLab lab(0);
  Conn c;
  std::optional<TcpStream> stream;
  ASSERT_NO_FATAL_FAILURE(open_stream(lab, c, "198.18.0.1:46000", stream));
  EXPECT_EQ(stream->peer(), c.client);
  EXPECT_EQ(stream->local(), c.server);
  int woken = 0;
  const Waker waker = Waker::from_function([&] { ++woken; });
  std::array<std::uint8_t, 64> buf{};
  EXPECT_FALSE(stream->poll_read(buf, waker).ready);
  send(lab, c, {'h', 'e', 'l', 'l', 'o'});
  send(lab, c, {}, wire::kTcpAck | wire::kTcpFin);
  EXPECT_GE(woken, 1);
  EXPECT_EQ(lab.shard().rx_buffers.load(), 1u);
  EXPECT_EQ(lab.shard().rx_bytes.load(), 5u);
  auto r = stream->poll_read(std::span(buf).first(3), waker);
  ASSERT_TRUE(r.ready && r.result);
  EXPECT_EQ(*r.result, 3u);
  r = stream->poll_read(buf, waker);
  ASSERT_TRUE(r.ready && r.result);
  EXPECT_EQ(*r.result, 2u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "lo");
  r = stream->poll_read(buf, waker);
  ASSERT_TRUE(r.ready && r.result);
  EXPECT_EQ(*r.result, 0u) << "end of stream after the data";
  EXPECT_EQ(lab.shard().rx_buffers.load(), 0u);
  EXPECT_EQ(lab.shard().rx_bytes.load(), 0u);
}

// A read that ends exactly where a received chain ends leaves nothing
// behind that the next read could mistake for data (and then report as the
// end of the stream).
TEST(LwipTcp, AReadEndingAtAChainsEndIsNoEndOfStream) {
  ShardLab lab(0);
  Conn c;
  std::optional<TcpStream> stream;
  ASSERT_NO_FATAL_FAILURE(open_stream(lab, c, "198.18.0.1:46100", stream));
  send(lab, c, {'a', 'b', 'c'});
  std::array<std::uint8_t, 3> buf{};
  auto r = stream->poll_read(buf, Waker());
  ASSERT_TRUE(r.ready && r.result);
  EXPECT_EQ(*r.result, 3u);
  EXPECT_FALSE(stream->poll_read(buf, Waker()).ready) << "nothing to read yet, and no end";
  send(lab, c, {'d'});
  r = stream->poll_read(buf, Waker());
  ASSERT_TRUE(r.ready && r.result);
  EXPECT_EQ(*r.result, 1u);
  EXPECT_EQ(buf[0], 'd');
}

TEST(LwipTcp, AResetMakesTheNextReadABrokenPipe) {
  ShardLab lab(1);
  Conn c;
  std::optional<TcpStream> stream;
  ASSERT_NO_FATAL_FAILURE(open_stream(lab, c, "198.18.0.1:46000", stream));
  send(lab, c, std::vector<std::uint8_t>(100, 7));
  send(lab, c, {}, wire::kTcpRst);
  std::array<std::uint8_t, 16> buf{};
  auto r = stream->poll_read(buf, Waker());
  ASSERT_TRUE(r.ready);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(r.result.error().to_string(), "broken pipe");
  auto w = stream->poll_write(buf, Waker());
  ASSERT_TRUE(w.ready && !w.result);
  stream.reset();  // touches no control block
  EXPECT_EQ(lab.shard().rx_buffers.load(), 0u);
}

// The receive and accept callbacks of a connection or listener whose
// context is gone tell lwIP "not connected" (-11): it keeps the data, and
// drops the connection it offered.
TEST(LwipTcp, CallbacksWithoutTheirContextAnswerNotConnected) {
  ShardLab lab(1);
  Conn c;
  std::optional<TcpStream> stream;
  open_stream(lab, c, "198.18.0.1:46900", stream);
  auto g = lab.shard().lock(LockSite::Other);
  struct tcp_pcb* pcb = *lab.symbols().tcp_active_pcbs;
  while (pcb != nullptr && pcb->remote_port != c.client.port()) pcb = pcb->next;
  ASSERT_NE(pcb, nullptr);
  ASSERT_NE(pcb->recv, nullptr);
  ASSERT_NE(pcb->listener, nullptr);
  ASSERT_NE(pcb->listener->accept, nullptr);
  EXPECT_EQ(pcb->recv(nullptr, pcb, nullptr, ERR_OK), ERR_CONN);
  EXPECT_EQ(pcb->listener->accept(nullptr, pcb, ERR_OK), ERR_CONN);
  EXPECT_EQ(ERR_CONN, -11);
}

TEST(LwipTcp, WritesLeaveAndADropClosesOrResets) {
  ShardLab lab(2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  for (bool shut : {true, false}) {
    Conn c;
    c.client = addr(shut ? "198.18.0.1:47000" : "198.18.0.1:47001");
    auto stream = open(lab, c);
    ASSERT_TRUE(stream);
    const std::vector<std::uint8_t> data(300, 0x33);
    auto w = stream->poll_write(data, Waker());
    ASSERT_TRUE(w.ready && w.result);
    EXPECT_EQ(*w.result, 300u);
    std::vector<std::vector<std::uint8_t>> keep;
    auto segs = segments(lab, keep);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].payload.size(), 300u);
    if (shut) ASSERT_TRUE(stream->shutdown());
    stream.reset();
    segs = segments(lab, keep);
    ASSERT_FALSE(segs.empty());
    if (shut) {
      EXPECT_TRUE(segs.back().header.flags & wire::kTcpFin);
      EXPECT_FALSE(segs.back().header.flags & wire::kTcpRst);
    } else {
      EXPECT_TRUE(segs.back().header.flags & wire::kTcpRst);
    }
  }
}

// With an MSS of one byte every byte is a segment: a write of 65535 bytes
// is more than lwIP queues, and it refuses it for lack of memory.
TEST(LwipTcp, WritersOutOfMemoryWaitInThePressureList) {
  ShardLab lab(3);
  ASSERT_TRUE(lab.ok()) << lab.error();
  wire::TcpOptions tiny;
  tiny.mss = 1;
  Conn a, b, c;
  b.client = addr("198.18.0.1:46001");
  c.client = addr("198.18.0.1:46002");
  auto first = open(lab, a, tiny);
  auto second = open(lab, b, tiny);
  auto third = open(lab, c);
  ASSERT_TRUE(first && second && third);
  const std::vector<std::uint8_t> big(65535, 1);
  int woken_a = 0, woken_b = 0;
  const Waker wa = Waker::from_function([&] { ++woken_a; });
  const Waker wb = Waker::from_function([&] { ++woken_b; });
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(first->poll_write(big, wa).ready);
  EXPECT_FALSE(second->poll_write(big, wb).ready);
  EXPECT_EQ(lab.shard().pressure.size(), 2u) << "each writer stands once";
  // Another connection's write is acknowledged: that wakes the first
  // waiting writer only.
  const std::vector<std::uint8_t> one{9};
  auto w = third->poll_write(one, Waker());
  ASSERT_TRUE(w.ready && w.result);
  (void)lab.sent();
  Tcp ack{c.client, c.server, c.next, c.iss + 2, wire::kTcpAck};
  lab.feed(tcp_packet(ack));
  EXPECT_EQ(woken_a, 1);
  EXPECT_EQ(woken_b, 0);
  // A timer tick wakes the rest.
  tick(lab.shard());
  EXPECT_EQ(woken_b, 1);
  EXPECT_TRUE(lab.shard().pressure.empty());
}

// The window of a stream whose reader is slow closes, and reopens only
// with the read after the one that took the bytes.
TEST(LwipTcp, AZeroWindowOpensAgainWithTheNextRead) {
  ShardLab lab(2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  ASSERT_TRUE(configure_tcp_tuning(2, std::nullopt));  // 2920 bytes for new connections
  Conn c;
  c.client = addr("198.18.0.1:48000");
  auto stream = open(lab, c);
  ASSERT_TRUE(configure_tcp_tuning(512, std::nullopt));
  ASSERT_TRUE(stream);
  std::vector<std::vector<std::uint8_t>> keep;
  (void)segments(lab, keep);
  send(lab, c, std::vector<std::uint8_t>(1460, 1));
  send(lab, c, std::vector<std::uint8_t>(1460, 2));
  auto acks = segments(lab, keep);
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().header.window, 0) << "the window is full";
  EXPECT_EQ(acks.back().header.acknowledgement, c.next);
  std::array<std::uint8_t, 1000> buf{};
  auto r = stream->poll_read(buf, Waker());
  ASSERT_TRUE(r.ready && r.result);
  EXPECT_EQ(*r.result, 1000u);
  EXPECT_TRUE(segments(lab, keep).empty()) << "nothing reopens before the next read";
  r = stream->poll_read(buf, Waker());
  ASSERT_TRUE(r.ready && r.result);
  acks = segments(lab, keep);
  ASSERT_EQ(acks.size(), 1u) << "the window update";
  EXPECT_EQ(acks[0].header.window, 1000);
}

// One-byte segments, each in a frame buffer of 15,680 bytes, to a stream
// that does not read: they are gathered in small copy buffers and their
// frames go back at once, so the memory lent to lwIP and the stream stays
// near the bytes themselves instead of a frame per byte. Bulk segments
// keep their frames.
TEST(LwipTcp, TinySegmentsAreGatheredAndLetTheirFramesGo) {
  ShardLab lab(0);
  Conn c;
  std::optional<TcpStream> stream;
  ASSERT_NO_FATAL_FAILURE(open_stream(lab, c, "198.18.0.1:48100", stream));
  constexpr std::size_t kFrame = 15680;
  constexpr std::size_t kTiny = 20000;
  ASSERT_EQ(lab.shard().lent_bytes, 0u);
  std::vector<std::uint8_t> expected;
  for (std::size_t sent = 0; sent < kTiny;) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t i = 0; i < 500; ++i, ++sent) {
      const auto byte = static_cast<std::uint8_t>(sent * 7);
      expected.push_back(byte);
      frames.push_back(next_segment(c, {byte}));
    }
    lab.feed_all(frames, kFrame);
    (void)lab.sent();
  }
  EXPECT_EQ(lab.shard().rx_bytes.load(), kTiny);
  EXPECT_LE(lab.shard().rx_buffers.load(), kTiny / 2048 + 1);
  EXPECT_LT(lab.shard().lent_bytes, 64u * 1024) << "without gathering: " << kTiny * kFrame << " bytes";
  // A bulk segment stays in its frame.
  std::vector<std::uint8_t> bulk(1200, 0x5c);
  lab.feed_all({next_segment(c, bulk)}, 1500);
  expected.insert(expected.end(), bulk.begin(), bulk.end());
  EXPECT_EQ(lab.shard().rx_bytes.load(), kTiny + bulk.size());
  EXPECT_GE(lab.shard().lent_bytes, 1500u);
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(read_ready(*stream, got));
  EXPECT_EQ(got, expected);
  ASSERT_TRUE(read_ready(*stream, got));  // frees what the last read went through
  EXPECT_EQ(lab.shard().rx_bytes.load(), 0u);
  EXPECT_EQ(lab.shard().lent_bytes, 0u);
}

// Tiny segments beyond a gap wait in lwIP's out-of-order queue in their
// frames: a bounded number of them. The gap filled, what was kept arrives.
TEST(LwipTcp, OutOfOrderSegmentsAreBounded) {
  ShardLab lab(3);
  Conn c;
  std::optional<TcpStream> stream;
  ASSERT_NO_FATAL_FAILURE(open_stream(lab, c, "198.18.0.1:48200", stream));
  const std::uint32_t gap = c.next;
  c.next += 1;
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < 500; ++i) frames.push_back(next_segment(c, {static_cast<std::uint8_t>(i)}));
  lab.feed_all(frames, 15680);
  (void)lab.sent();
  EXPECT_LE(lab.shard().lent_buffers, 64u);
  EXPECT_EQ(lab.shard().rx_bytes.load(), 0u);
  Tcp fill{c.client, c.server, gap, c.iss + 1, wire::kTcpAck};
  fill.payload = {0xff};
  lab.feed_all({tcp_packet(fill)}, 15680);
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(read_ready(*stream, got));
  ASSERT_GE(got.size(), 2u);
  EXPECT_LE(got.size(), 65u);
  EXPECT_EQ(got[0], 0xff);
  EXPECT_EQ(got[1], 0);
  EXPECT_LE(lab.shard().lent_buffers, 2u) << "the kept segments were gathered";
}

// Four streams of one shard, each read and written on a thread of its own
// while a fifth thread feeds the shard their segments and ticks its timer:
// every stream gets its bytes in order and then its end.
TEST(LwipTcpThreads, FourStreamsOnFourThreads) {
  ShardLab lab(1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  constexpr int kStreams = 4;
  constexpr std::size_t kBytes = 200'000;
  constexpr std::size_t kSegment = 1400;
  std::vector<Conn> conns(kStreams);
  std::vector<std::optional<TcpStream>> streams;
  // With window scaling the whole of each stream's bytes fits the window:
  // the feeder needs no acknowledgements.
  wire::TcpOptions scaled;
  scaled.window_scale = 7;
  for (int i = 0; i < kStreams; ++i) {
    conns[i].client = SocketAddr(addr("198.18.0.1:1").ip(), static_cast<std::uint16_t>(49000 + i));
    streams.push_back(open(lab, conns[i], scaled));
    ASSERT_TRUE(streams.back()) << i;
  }
  std::atomic<int> done{0};
  std::vector<int> ok(kStreams, 0);
  std::vector<std::size_t> totals(kStreams, 0);
  std::vector<std::string> why(kStreams);
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  for (int i = 0; i < kStreams; ++i) loops.push_back(std::make_unique<boost::asio::io_context>());
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      boost::asio::io_context& io = *loops[i];
      boost::asio::co_spawn(
          io,
          [](TcpStream& s, int& verdict, std::size_t& total, std::string& why) -> Task<void> {
            std::vector<std::uint8_t> buf(3000);
            bool in_order = true;
            for (;;) {
              auto r = co_await s.read(buf);
              if (!r) {
                why = "read: " + r.error().to_string();
                break;
              }
              if (*r == 0) {
                why = "end";
                break;
              }
              for (std::size_t k = 0; k < *r; ++k) {
                in_order = in_order && buf[k] == static_cast<std::uint8_t>((total + k) % 251);
              }
              total += *r;
              const std::vector<std::uint8_t> reply(16, 0x77);
              auto w = co_await s.write(reply);
              if (!w) {
                why = "write: " + w.error().to_string();
                break;
              }
            }
            verdict = in_order && total == kBytes ? 1 : 0;
          }(*streams[i], ok[i], totals[i], why[i]),
          [&](std::exception_ptr) { done.fetch_add(1); });
      io.run();
    });
  }
  std::thread feeder([&] {
    std::vector<std::size_t> sent(kStreams, 0);
    bool more = true;
    while (more) {
      more = false;
      std::vector<std::vector<std::uint8_t>> frames;
      for (int i = 0; i < kStreams; ++i) {
        if (sent[i] >= kBytes) continue;
        std::vector<std::uint8_t> data(std::min(kSegment, kBytes - sent[i]));
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>((sent[i] + k) % 251);
        sent[i] += data.size();
        frames.push_back(next_segment(conns[i], std::move(data)));
        if (sent[i] >= kBytes) frames.push_back(next_segment(conns[i], {}, wire::kTcpAck | wire::kTcpFin));
        more = true;
      }
      lab.feed_all(frames);
      (void)lab.sent();
      tick(lab.shard());
    }
    // The shard's timer goes on while the streams finish.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done.load() < kStreams && std::chrono::steady_clock::now() < deadline) {
      (void)lab.sent();
      tick(lab.shard());
      std::this_thread::yield();
    }
  });
  feeder.join();
  EXPECT_EQ(done.load(), kStreams) << "a stream never finished: " << testing::PrintToString(totals);
  for (auto& io : loops) io->stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(kStreams, 1)) << testing::PrintToString(totals) << testing::PrintToString(why);
  streams.clear();
  (void)lab.sent();
  EXPECT_EQ(lab.shard().rx_buffers.load(), 0u);
}

}  // namespace
}  // namespace quarn::lwip::test
