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
