// The packet pipes and the pipe device: readiness and wakers, order, the
// bound and its overshoot, disconnection in both directions.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/strand.h"
#include "netstack/device.h"
#include "tests/support/run_task.h"

namespace quarn::netstack {
namespace {

// Every byte carries the tag, so a single byte is enough to identify a packet when checking order.
Packet pkt(std::uint8_t tag, std::size_t len = 20) {
  std::vector<std::uint8_t> b(len, tag);
  return Packet::copy_of(b);
}

struct CountingWaker {
  std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
  Waker waker() const {
    // The waker captures the shared counter and not this object, so it stays valid wherever a pipe
    // keeps it. The counter is atomic because a wake may come from another thread.
    auto c = n;
    return Waker::from_function([c] { ++*c; });
  }
  int count() const { return n->load(); }
};

// Receiving depends on room to answer. With four packets filling the outbound pipe, a waiting
// inbound packet is not reported as ready; taking one out frees a place, wakes the stack and makes
// the same poll succeed.
TEST(PipeDevice, FullOutboundPipeBlocksBothDirections) {
  auto p = pipe_pair(4);
  CountingWaker w;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(p.device.transmit(pkt(std::uint8_t(i))));
  EXPECT_FALSE(p.device.poll_tx(w.waker()));
  Packet in = pkt(9);
  ASSERT_EQ(p.to_stack.try_send(in), TrySend::Sent);
  // A packet waits, but no answer could leave: not ready.
  EXPECT_FALSE(p.device.poll_rx(w.waker()));
  // Compared with a snapshot because the same waker was given to two polls and may run more than
  // once.
  const int before = w.count();
  auto first = p.from_stack.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes()[0], 0);
  EXPECT_GT(w.count(), before);  // the taker woke the stack
  EXPECT_TRUE(p.device.poll_rx(w.waker()));
  auto got = p.device.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes()[0], 9);
  EXPECT_FALSE(p.device.receive());
}

// The bound of 2 does not make transmit refuse: all five packets are accepted and come out in
// order. Holding back is up to the caller, through the readiness polls.
TEST(PipeDevice, OvershootKeepsEveryPacketInOrder) {
  auto p = pipe_pair(2);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(p.device.transmit(pkt(std::uint8_t(i))));
  for (int i = 0; i < 5; ++i) {
    auto got = p.from_stack.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes()[0], i);
  }
}

TEST(PipeDevice, SendWakesTheWaitingStack) {
  auto p = pipe_pair();
  CountingWaker w;
  // The failed poll is what registers the waker; without it the send would have nobody to wake.
  EXPECT_FALSE(p.device.poll_rx(w.waker()));
  Packet in = pkt(1);
  ASSERT_EQ(p.to_stack.try_send(in), TrySend::Sent);
  EXPECT_EQ(w.count(), 1);
  EXPECT_TRUE(p.device.poll_rx(w.waker()));
}

// The inbound packet is queued before the outbound receiver goes away, so the later empty receive
// comes from the lost answer path and not from an empty pipe.
TEST(PipeDevice, Disconnection) {
  auto p = pipe_pair();
  Packet in = pkt(1);
  ASSERT_EQ(p.to_stack.try_send(in), TrySend::Sent);
  {
    PipeReceiver gone = std::move(p.from_stack);
  }
  // No transmit room on the other side: nothing is received, the packet is
  // dropped on transmit.
  EXPECT_FALSE(p.device.receive());
  EXPECT_FALSE(p.device.transmit(pkt(2)));
}

TEST(PipeDevice, RecvAfterDeviceGoneDrainsThenEnds) {
  auto p = pipe_pair();
  PipeReceiver out = std::move(p.from_stack);
  {
    // Moved into this scope so that the device is destroyed with two packets still queued. The
    // receiver must deliver both before recv reports the end, which stops the loop below.
    PipeDevice dev = std::move(p.device);
    dev.transmit(pkt(1));
    dev.transmit(pkt(2));
  }
  auto got = test_support::run([&]() -> Task<std::vector<int>> {
    std::vector<int> seen;
    while (auto q = co_await out.recv()) seen.push_back(q->bytes()[0]);
    co_return seen;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// With 200 packets and room for 8, the producer has to wait for space many times over.
TEST(PipeSender, AwaitsRoomOnAThreadedLoop) {
  auto p = pipe_pair(8);
  auto got = test_support::run_threaded([&]() -> Task<int> {
    int received = 0;
    // A named variable, because the coroutine reaches its captures through the closure, which must
    // outlive it.
    auto producer = [&]() -> Task<void> {
      for (int i = 0; i < 200; ++i) {
        Packet one = pkt(std::uint8_t(i));
        co_await p.to_stack.send(std::move(one));
      }
    };
    auto ex = co_await boost::asio::this_coro::executor;
    // A strand of its own lets the producer run on a different thread from the consumer, so sends
    // and receives can truly overlap.
    boost::asio::co_spawn(fresh_strand(ex), producer(), boost::asio::detached);
    CountingWaker w;
    while (received < 200) {
      if (auto q = p.device.receive()) {
        EXPECT_EQ(q->bytes()[0], std::uint8_t(received));
        ++received;
        // The device does not wake the sender: it waits on the channel.
        continue;
      }
      // The pipe was empty and no waker was registered here, so the loop sleeps briefly without
      // blocking its thread and then looks again.
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return received;
  }());
  EXPECT_EQ(got, 200);
}

}  // namespace
}  // namespace quarn::netstack
