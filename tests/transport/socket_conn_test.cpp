// SocketConn on an event loop that several threads run, as the hosted lane
// runtimes run theirs. Its reads and writes try the system call first and
// wait for readiness only when it would block. The reactor reports readiness
// by edges, and another thread of the loop may take an edge in epoll_wait
// between a would-block and the wait being queued: the wait must still end
// (the reactor re-arms the descriptor when it queues the wait). Small
// messages bounced tens of thousands of times hit that window over and
// over; a wait that missed its edge stalls its pair, and the deadline turns
// the stall into a failure.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/strand.h"
#include "common/task_set.h"
#include "tests/support/run_task.h"
#include "transport/socket_conn.h"

namespace quarn::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kMessage = 8;

// Shared with the sides, which may outlive the task that made them when
// one fails and the rest are cancelled.
struct Pair {
  std::shared_ptr<SocketConn> a;
  std::shared_ptr<SocketConn> b;
};

Pair connected_pair(const asio::any_io_executor& ex) {
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(ex);
  a.connect(acceptor.local_endpoint());
  tcp::socket b = acceptor.accept();
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return Pair{std::make_shared<SocketConn>(std::move(a)), std::make_shared<SocketConn>(std::move(b))};
}

Task<void> read_message(SocketConn& conn, std::array<std::uint8_t, kMessage>& msg) {
  std::size_t got = 0;
  while (got < msg.size()) {
    auto n = co_await conn.poll_read(ByteSpan(msg.data() + got, msg.size() - got));
    if (!n) throw std::runtime_error("read: " + n.error().to_string());
    if (*n == 0) throw std::runtime_error("read: the peer closed");
    got += *n;
  }
}

// The message goes whole, or in two slices by the vectored write.
Task<void> write_message(SocketConn& conn, const std::array<std::uint8_t, kMessage>& msg, bool vectored) {
  std::size_t sent = 0;
  while (sent < msg.size()) {
    IoResult<std::size_t> n = std::size_t{0};
    if (vectored) {
      const std::size_t half = sent < 3 ? 3 - sent : 0;
      const std::array<ConstByteSpan, 2> slices{ConstByteSpan(msg.data() + sent, half),
                                                ConstByteSpan(msg.data() + sent + half, msg.size() - sent - half)};
      n = co_await conn.poll_write_vectored(slices);
    } else {
      n = co_await conn.poll_write(ConstByteSpan(msg.data() + sent, msg.size() - sent));
    }
    if (!n) throw std::runtime_error("write: " + n.error().to_string());
    sent += *n;
  }
}

// Sends numbered messages and checks that each comes back unchanged.
Task<void> pinger(std::shared_ptr<SocketConn> held, std::uint32_t trips, bool vectored,
                  std::atomic<std::uint64_t>& done) {
  SocketConn& conn = *held;
  std::array<std::uint8_t, kMessage> out{};
  std::array<std::uint8_t, kMessage> in{};
  for (std::uint32_t i = 0; i < trips; ++i) {
    std::memcpy(out.data(), &i, sizeof i);
    out[7] = static_cast<std::uint8_t>(i * 7);
    co_await write_message(conn, out, vectored);
    co_await read_message(conn, in);
    if (in != out) throw std::runtime_error("round trip " + std::to_string(i) + " came back changed");
    done.fetch_add(1, std::memory_order_relaxed);
  }
}

Task<void> echoer(std::shared_ptr<SocketConn> held, std::uint32_t trips, bool vectored) {
  SocketConn& conn = *held;
  std::array<std::uint8_t, kMessage> msg{};
  for (std::uint32_t i = 0; i < trips; ++i) {
    co_await read_message(conn, msg);
    co_await write_message(conn, msg, vectored);
  }
}

struct PingPongCase {
  const char* name;
  unsigned threads;
  unsigned pairs;
  std::uint32_t trips;
  bool vectored;
};

void PrintTo(const PingPongCase& c, std::ostream* os) { *os << c.name; }

class SocketConnSharedLoop : public ::testing::TestWithParam<PingPongCase> {};

TEST_P(SocketConnSharedLoop, SmallMessagesBounceWithoutStalling) {
  const PingPongCase c = GetParam();
  std::atomic<std::uint64_t> done{0};
  auto body = [](PingPongCase c, std::atomic<std::uint64_t>& done) -> Task<bool> {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<Pair> pairs;
    for (unsigned i = 0; i < c.pairs; ++i) pairs.push_back(connected_pair(base_executor(ex)));
    // Each side on a strand of its own, so the two ends of a pair run on
    // different threads at once, as two flows of a lane do.
    TaskSet<bool> sides(ex, 2 * pairs.size());
    auto on_own_strand = [](asio::any_io_executor ex, Task<void> side) -> Task<bool> {
      co_await asio::co_spawn(fresh_strand(ex), std::move(side), asio::use_awaitable);
      co_return true;
    };
    for (auto& p : pairs) {
      sides.spawn(on_own_strand(ex, pinger(p.a, c.trips, c.vectored, done)));
      sides.spawn(on_own_strand(ex, echoer(p.b, c.trips, c.vectored)));
    }
    while (sides.running() > 0) {
      auto side = co_await sides.next();
      if (!side) std::rethrow_exception(side.error());
    }
    co_return true;
  };
  // Without a stall a case takes a few seconds under the sanitizers; the
  // deadline leaves room for a loaded machine.
  try {
    EXPECT_TRUE(test_support::run_threaded(body(c, done), c.threads, std::chrono::seconds(240)));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << " after " << done.load() << " of " << std::uint64_t{c.pairs} * c.trips
                  << " round trips";
  }
  EXPECT_EQ(done.load(), std::uint64_t{c.pairs} * c.trips);
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketConnSharedLoop,
                         ::testing::Values(PingPongCase{"TwoThreadsOnePair", 2, 1, 40000, false},
                                           PingPongCase{"TwoThreadsVectored", 2, 1, 40000, true},
                                           PingPongCase{"FourThreadsFourPairs", 4, 4, 15000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::transport
