// TCP streams over a shard: data and end of stream, a reset, writes, the
// close or reset a dropped stream sends, and writers waiting in the
// shard's pressure list when lwIP runs out of memory.

#include <gtest/gtest.h>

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

void send(ShardLab& lab, Conn& c, std::vector<std::uint8_t> data, std::uint8_t flags = wire::kTcpAck | wire::kTcpPsh) {
  Tcp t{c.client, c.server, c.next, c.iss + 1, flags};
  t.payload = std::move(data);
  lab.feed(tcp_packet(t));
  c.next += static_cast<std::uint32_t>(t.payload.size()) + ((flags & wire::kTcpFin) ? 1 : 0);
}

std::vector<wire::TcpSegment> segments(ShardLab& lab, std::vector<std::vector<std::uint8_t>>& keep) {
  keep = lab.sent();
  std::vector<wire::TcpSegment> out;
  for (const auto& p : keep) {
    const auto parsed = wire::parse_packet(p);
    if (!parsed) continue;
    if (auto s = wire::read_tcp_segment(parsed->payload)) out.push_back(*s);
  }
  return out;
}

TEST(LwipTcp, DataThenEndOfStreamAndTheWindowReopensOnTheNextRead) {
  ShardLab lab(0);
  ASSERT_TRUE(lab.ok()) << lab.error();
  Conn c;
  auto stream = open(lab, c);
  ASSERT_TRUE(stream);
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

TEST(LwipTcp, AResetMakesTheNextReadABrokenPipe) {
  ShardLab lab(1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  Conn c;
  auto stream = open(lab, c);
  ASSERT_TRUE(stream);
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

}  // namespace
}  // namespace quarn::lwip::test
