// The stack's catch-all UDP socket: every datagram with both its ends,
// replies from any source, the ingress queue's drops, the egress places a
// send needs, and a closed egress queue.

#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/co_spawn.hpp>

#include "lwip/binding/udp.h"
#include "tests/lwip/harness.h"
#include "tests/support/log_capture.h"

namespace quarn::lwip::test {
namespace {

std::optional<UdpDatagram> take(UdpSocket& socket) {
  std::optional<UdpDatagram> d;
  if (socket.receiver().try_recv(d) != TryRecv::Got) return std::nullopt;
  return d;
}

TEST(LwipUdp, ADatagramToAnyAddressIsAnsweredFromThatAddress) {
  ShardLab lab(0, 1500, 256);
  ASSERT_TRUE(lab.ok()) << lab.error();
  struct Case {
    SocketAddr client;
    SocketAddr server;
  };
  const Case cases[] = {{addr("198.18.0.1:5353"), addr("198.51.100.1:53")},
                        {addr("[fdfe:dcba:9876::1]:40000"), addr("[2001:db8::53]:5353")}};
  for (const Case& c : cases) {
    lab.feed(udp_packet(c.client, c.server, 12, 0x41));
    auto d = take(lab.stack().udp());
    ASSERT_TRUE(d) << c.server.to_string();
    EXPECT_EQ(d->source, c.client);
    EXPECT_EQ(d->destination, c.server);
    ASSERT_EQ(d->payload.len(), 12u);
    EXPECT_FALSE(d->payload.has_tail());
    EXPECT_EQ(d->payload.head()[0], 0x41);
    const std::vector<std::uint8_t> reply{'p', 'o', 'n', 'g'};
    const auto r = lab.stack().udp().send_half().try_send_to(reply, d->destination, d->source, 1);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto out = lab.sent();
    ASSERT_EQ(out.size(), 1u);
    const auto parsed = wire::parse_packet(out[0]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->source, c.server);
    EXPECT_EQ(parsed->destination, c.client);
    EXPECT_TRUE(wire::transport_checksum_ok(parsed->payload, c.server.ip(), c.client.ip(), wire::kProtoUdp));
    EXPECT_EQ(parsed->payload.size(), 8u + reply.size());
  }
  // A datagram without payload is queued with an empty buffer.
  lab.feed(udp_packet(addr("198.18.0.1:1"), addr("198.51.100.1:2"), 0));
  auto empty = take(lab.stack().udp());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload.len(), 0u);
}

TEST(LwipUdp, AFullIngressQueueDropsAndLogsAtPowersOfTwo) {
  ShardLab lab(1, 1500, 1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  test_support::LogCapture logs;
  UDP_INGRESS_QUEUE_DROPS.store(0);
  int woken = 0;
  lab.stack().udp().set_notification_waker(Waker::from_function([&] { ++woken; }));
  for (int i = 0; i < 10; ++i) lab.feed(udp_packet(addr("198.18.0.1:7"), addr("198.51.100.1:53"), 3));
  EXPECT_EQ(UDP_INGRESS_QUEUE_DROPS.load(), 9u);
  EXPECT_EQ(woken, 10) << "queued or dropped, the consumer hears of it";
  std::vector<std::string> lines;
  for (const auto& e : logs.starting_with("lwIP UDP ingress queue full; dropped datagrams=")) lines.push_back(e.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"lwIP UDP ingress queue full; dropped datagrams=1",
                                             "lwIP UDP ingress queue full; dropped datagrams=2",
                                             "lwIP UDP ingress queue full; dropped datagrams=4",
                                             "lwIP UDP ingress queue full; dropped datagrams=8"}));
  EXPECT_TRUE(take(lab.stack().udp()));
  EXPECT_FALSE(take(lab.stack().udp()));
  lab.stack().udp().set_notification_waker(Waker());
}

TEST(LwipUdp, ASendNeedsItsEgressPlaces) {
  ShardLab lab(2, 1500, 1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  const auto half = lab.stack().udp().send_half();
  const std::vector<std::uint8_t> payload(100, 1);
  const SocketAddr from = addr("198.51.100.1:53");
  const SocketAddr to = addr("198.18.0.1:5353");
  auto r = half.try_send_to(payload, from, to, 1025);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().to_string(), "UDP datagram requires 1025 egress slots but the queue capacity is 1024");
  for (int i = 0; i < 1022; ++i) ASSERT_TRUE(half.try_send_to(payload, from, to, 1)) << i;
  r = half.try_send_to(payload, from, to, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::WouldBlock);
  EXPECT_EQ(r.error().to_string(), "UDP datagram requires 3 egress slots but only 2 are available");
  EXPECT_TRUE(half.try_send_to(payload, from, to, 2));
  EXPECT_EQ(lab.sent().size(), 1023u);
  // Waiting for room: the pump drains while the sender waits.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(half.try_send_to(payload, from, to, 1)) << i;
  bool done = false;
  boost::asio::co_spawn(lab.io(), half.send_to_wait(payload, from, to, 1),
                        [&](std::exception_ptr, IoResult<void> res) { done = res.has_value(); });
  lab.io().run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  EXPECT_EQ(lab.sent().size(), 1024u);
  for (int i = 0; i < 200 && !done; ++i) lab.io().run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done);
}

// Two senders of one shard wait for egress places: each is served, in the
// order they came, the first holding back the second although the second
// needs fewer places than are free.
TEST(LwipUdp, SendersWaitingForPlacesAreServedInTheirOrder) {
  ShardLab lab(3, 1500, 1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  const SendHalf first = lab.stack().udp().send_half();
  const SendHalf second = lab.stack().udp().send_half();
  const SocketAddr from = addr("198.51.100.1:53");
  const SocketAddr to = addr("198.18.0.1:5353");
  const std::vector<std::uint8_t> filler(10, 0);
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(first.try_send_to(filler, from, to, 1)) << i;
  const std::vector<std::uint8_t> a(100, 'a');
  const std::vector<std::uint8_t> b(100, 'b');
  std::vector<char> done;
  boost::asio::co_spawn(lab.io(), first.send_to_wait(a, from, to, 2), [&](std::exception_ptr, IoResult<void> r) {
    EXPECT_TRUE(r) << r.error().to_string();
    done.push_back('a');
  });
  boost::asio::co_spawn(lab.io(), second.send_to_wait(b, from, to, 1), [&](std::exception_ptr, IoResult<void> r) {
    EXPECT_TRUE(r) << r.error().to_string();
    done.push_back('b');
  });
  const auto settle = [&lab] {
    lab.io().restart();
    lab.io().poll();
  };
  // One packet taken at a time, as the egress side's consumer does.
  const auto take_one = [&lab] {
    std::optional<IpPacket> p;
    EXPECT_EQ(lab.egress().try_recv(p), TryRecv::Got);
    lab.shard().egress_taken();
  };
  settle();
  EXPECT_TRUE(done.empty());
  EXPECT_FALSE(second.try_send_to(b, from, to, 1)) << "a later sender waits behind them";
  take_one();
  settle();
  EXPECT_TRUE(done.empty()) << "the second waits behind the first";
  // Two places: the first goes (its datagram takes one), and then the
  // second in the place left.
  take_one();
  settle();
  ASSERT_EQ(done, (std::vector<char>{'a', 'b'}));
  // Their datagrams follow the fillers still queued, in that order.
  const auto out = lab.sent();
  ASSERT_EQ(out.size(), 1024u);
  const auto payload_byte = [](const std::vector<std::uint8_t>& packet) {
    const auto parsed = wire::parse_packet(packet);
    return parsed && parsed->payload.size() > 8 ? parsed->payload[8] : 0;
  };
  EXPECT_EQ(payload_byte(out[1021]), 0);
  EXPECT_EQ(payload_byte(out[1022]), 'a');
  EXPECT_EQ(payload_byte(out[1023]), 'b');
}

TEST(LwipUdp, AClosedEgressQueueIsABrokenPipe) {
  ShardLab lab(3, 1500, 1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  lab.close_egress();
  const std::vector<std::uint8_t> payload(10, 1);
  const auto r = lab.stack().udp().send_half().try_send_to(payload, addr("198.51.100.1:53"), addr("198.18.0.1:1"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(r.error().to_string(), "udp_sendto error: -13");
}

// The stack side gone (no sending end of its egress queue is left): a
// reply has nowhere to go.
TEST(LwipUdp, WithoutTheStackTheEgressQueueIsClosed) {
  ShardLab lab(0, 1500, 1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  NetStack::Parts parts = std::move(lab.stack()).into_parts();
  const SendHalf half = parts.udp->send_half();
  parts.impl.reset();
  const std::vector<std::uint8_t> payload(10, 1);
  const auto r = half.try_send_to(payload, addr("198.51.100.1:53"), addr("198.18.0.1:1"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(r.error().to_string(), "lwIP egress queue is closed");
  // And once the socket is gone too.
  parts.udp.reset();
  EXPECT_EQ(half.try_send_to(payload, addr("198.51.100.1:53"), addr("198.18.0.1:1"), 1).error().to_string(),
            "lwIP egress queue is closed");
}

}  // namespace
}  // namespace quarn::lwip::test
