// A shard whose control-block pools are used up: every case runs in a
// process of its own, so that its pools start empty. A SYN for which no
// control block is left goes unanswered and its listener hears of it (the
// warning is counted, not written per SYN); half-open connections make room
// before established ones; a reset a listener sends, also from the last
// element of its pool, carries the stack's window.

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lwip/binding/tcp.h"
#include "lwip/binding/warn.h"
#include "tests/lwip/harness.h"
#include "tests/support/log_capture.h"

namespace quarn::lwip::test {
namespace {

const SocketAddr kServer = addr("203.0.113.7:443");

SocketAddr client(std::size_t i) {
  return SocketAddr(IpAddr::v4(198, 18, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)),
                    static_cast<std::uint16_t>(20000 + i % 40000));
}

// The segments the shard sent since the last call (good until the next).
std::vector<wire::TcpSegment> segments(ShardLab& lab) {
  static std::vector<std::vector<std::uint8_t>> keep;
  keep = lab.sent();
  return tcp_segments(keep);
}

bool answered_by_syn_ack(const std::vector<wire::TcpSegment>& segs) {
  for (const auto& s : segs) {
    if (s.header.flags == (wire::kTcpSyn | wire::kTcpAck)) return true;
  }
  return false;
}

bool any_reset(const std::vector<wire::TcpSegment>& segs) {
  for (const auto& s : segs) {
    if (s.header.flags & wire::kTcpRst) return true;
  }
  return false;
}

// How many of the counts after `before` up to `after` are powers of two:
// the lines a counted warning writes for them.
std::size_t powers_of_two_between(std::uint64_t before, std::uint64_t after) {
  std::size_t n = 0;
  for (std::uint64_t c = before + 1; c <= after; ++c) n += std::has_single_bit(c) ? 1 : 0;
  return n;
}

// Handshakes through the stack's own listener until a SYN goes unanswered;
// the streams, in the order they were opened.
std::vector<TcpStream> fill_with_connections(ShardLab& lab, std::size_t& next_client) {
  std::vector<TcpStream> streams;
  for (;;) {
    const std::optional<std::uint32_t> iss = lab.handshake(client(next_client), kServer);
    if (!iss) break;
    ++next_client;
    auto s = lab.stack().tcp().poll_accept(Waker());
    if (!s) break;
    streams.push_back(std::move(*s));
  }
  return streams;
}

TEST(LwipPools, AFullShardTurnsTheSynAwayAndTellsItsListener) {
  ShardLab lab(1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  test_support::LogCapture logs;
  const std::uint64_t counted = PACKET_WARNINGS.tcp_full.count();
  std::size_t next = 0;
  std::vector<TcpStream> streams = fill_with_connections(lab, next);
  // The stack's own listener took no block of the pool for good.
  ASSERT_EQ(streams.size(), static_cast<std::size_t>(MEMP_NUM_TCP_PCB));
  (void)segments(lab);
  EXPECT_EQ(lab.stack().tcp().take_refused(), 1u) << "the SYN that found the pool empty";
  // Six more, from clients of their own: unanswered, each told.
  for (int i = 0; i < 6; ++i) lab.feed(tcp_packet({client(next + 1 + i), kServer}));
  EXPECT_TRUE(segments(lab).empty());
  EXPECT_EQ(lab.stack().tcp().take_refused(), 6u);
  EXPECT_EQ(lab.stack().tcp().take_refused(), 0u);
  const auto full = logs.with_message("tcp full");
  EXPECT_EQ(full.size(), powers_of_two_between(counted, counted + 7));
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(full[0].target, "lwip::tcp_listener_impl");
  EXPECT_EQ(full[0].fields.at("shard"), "1");
  EXPECT_EQ(full[0].fields.at("pcbs"), std::to_string(MEMP_NUM_TCP_PCB));
  EXPECT_EQ(PACKET_WARNINGS.tcp_full.count(), counted + 7);
  // Ending the oldest connection (as the runner does with its idlest flow)
  // makes room: it is reset (with its own window), and the client's retry
  // is answered.
  streams.erase(streams.begin());
  const auto reset = segments(lab);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_TRUE(reset[0].header.flags & wire::kTcpRst);
  EXPECT_EQ(reset[0].header.window, *lab.symbols().tcp_wnd_runtime >> 6);
  lab.feed(tcp_packet({client(next), kServer}));
  EXPECT_TRUE(answered_by_syn_ack(segments(lab)));
  EXPECT_EQ(lab.stack().tcp().take_refused(), 0u);
}

// A flood of SYNs from sources that never answer fills the pool with
// half-open connections: each new SYN takes the oldest half-open one's
// block, never an established connection's, and nothing is refused.
TEST(LwipPools, HalfOpenConnectionsMakeRoomBeforeEstablishedOnes) {
  ShardLab lab(2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  constexpr std::size_t kEstablished = MEMP_NUM_TCP_PCB - 24;
  std::vector<TcpStream> streams;
  for (std::size_t i = 0; i < kEstablished; ++i) {
    ASSERT_TRUE(lab.handshake(client(i), kServer)) << i;
    auto s = lab.stack().tcp().poll_accept(Waker());
    ASSERT_TRUE(s) << i;
    streams.push_back(std::move(*s));
  }
  std::uint32_t newest_iss = 0;
  for (std::size_t i = 0; i < 200; ++i) {
    lab.feed(tcp_packet({client(5000 + i), kServer}));
    const auto segs = segments(lab);
    ASSERT_TRUE(answered_by_syn_ack(segs)) << i;
    ASSERT_FALSE(any_reset(segs)) << i;
    newest_iss = segs.back().header.sequence;
  }
  EXPECT_EQ(lab.stack().tcp().take_refused(), 0u);
  // Every established connection is still there (lwIP ended none of them).
  for (std::size_t i = 0; i < kEstablished; ++i) ASSERT_TRUE(streams[i].flush()) << i;
  // The newest half-open connection completes its handshake.
  lab.feed(tcp_packet({client(5000 + 199), kServer, 1001, newest_iss + 1, wire::kTcpAck}));
  EXPECT_TRUE(lab.stack().tcp().poll_accept(Waker()));
}

// A reset a listener sends (for an ACK that matches no connection) carries
// the window new connections would get: the listener's control block is
// smaller than a connection's and holds no window. The last element of the
// listener pool is where reading one would run past the pool.
TEST(LwipPools, AResetFromTheLastListenerOfItsPoolCarriesTheStacksWindow) {
  ShardLab lab(3);
  ASSERT_TRUE(lab.ok()) << lab.error();
  std::vector<struct tcp_pcb*> listeners;
  {
    auto g = lab.shard().lock(LockSite::Other);
    const ip_addr_t any = any_type_addr();
    for (;;) {
      struct tcp_pcb* pcb = lab.vt().tcp_new();
      ASSERT_NE(pcb, nullptr);
      ASSERT_EQ(lab.vt().tcp_bind(pcb, &any, 0), ERR_OK);
      err_t err = ERR_OK;
      struct tcp_pcb* l = lab.vt().tcp_listen_with_backlog_and_err(pcb, 255, &err);
      if (l == nullptr) {
        lab.vt().tcp_abort(pcb);
        break;
      }
      listeners.push_back(l);
    }
  }
  // With the stack's own, the pool's elements are all in use; the newest
  // (the pool's last) heads the list and takes every segment.
  ASSERT_EQ(listeners.size() + 1, static_cast<std::size_t>(MEMP_NUM_TCP_PCB_LISTEN));
  Tcp ack{client(1), kServer, 5000, 7000, wire::kTcpAck};
  lab.feed(tcp_packet(ack));
  const auto segs = segments(lab);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_TRUE(segs[0].header.flags & wire::kTcpRst);
  EXPECT_EQ(segs[0].header.sequence, 7000u);
  EXPECT_EQ(segs[0].header.window, *lab.symbols().tcp_wnd_runtime >> 6);
  auto g = lab.shard().lock(LockSite::Other);
  for (struct tcp_pcb* l : listeners) lab.vt().tcp_close(l);
}

}  // namespace
}  // namespace quarn::lwip::test
