/*
 * Checks an adapter that refuses traffic, built either to answer at once (false) or to stay silent
 * for a delay (true). Dials that must not suspend go through run_without_waiting; the resulting
 * connection is then handed to a coroutine driven by run. Both runs of a dial and its use share
 * one event loop that outlives them, so a connection made in one call still works in the next.
 * Silence is proven with lower time bounds, and early endings with upper bounds that leave slack
 * for a slow machine.
 */
#include "proxy/reject.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/proxy/proxy_peers.h"
#include "tests/support/run_task.h"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proxy_test::run;

Metadata destination() {
  Metadata m;
  m.host = "blocked.test";
  m.destination_port = 443;
  return m;
}

// A stream that records whether it was dropped.
class TrackedConn final : public ProxyConn {
 public:
  explicit TrackedConn(bool* dropped) : dropped_(dropped) {}
  ~TrackedConn() override { *dropped_ = true; }
  Task<IoResult<std::size_t>> poll_read(ByteSpan) override { co_return std::size_t{0}; }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan d) override { co_return d.size(); }
  Task<IoResult<void>> poll_shutdown() override { co_return IoResult<void>{}; }

 private:
  // Not owned: the destructor writes through it, so the flag must outlive the connection.
  bool* dropped_;
};

TEST(RejectAdapter, NamesAndTypesFollowTheDropSwitch) {
  const RejectAdapter reject(false);
  const RejectAdapter drop(true);
  EXPECT_EQ(reject.name(), "REJECT");
  EXPECT_EQ(drop.name(), "REJECT-DROP");
  EXPECT_EQ(reject.adapter_type(), AdapterType::Reject);
  EXPECT_EQ(drop.adapter_type(), AdapterType::RejectDrop);
  for (const RejectAdapter* a : {&reject, &drop}) {
    EXPECT_EQ(a->addr(), "");
    EXPECT_TRUE(a->support_udp());
    EXPECT_FALSE(a->support_udp_over_stream());
  }
}

// Reads end at once, writes of any size are swallowed whole, vectored writes
// take the first non-empty buffer.
Task<void> exercise_reject_conn(ProxyConn& conn) {
  // The read has to come before the shutdown below. On a silent connection a shutdown makes reads
  // end at once, which would break the caller's check that at least 300 ms passed.
  std::vector<std::uint8_t> buf(4096);
  auto r = co_await conn.poll_read(ByteSpan(buf));
  EXPECT_TRUE(r && *r == 0);
  // The 1 MiB case shows that a single write never comes back short; the zero case shows that an
  // empty write succeeds with 0.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
    std::vector<std::uint8_t> data(size, 0xAB);
    auto w = co_await conn.poll_write(ConstByteSpan(data));
    EXPECT_TRUE(w && *w == size);
    auto all = co_await write_all(conn, ConstByteSpan(data));
    EXPECT_TRUE(all);
  }
  // With lengths 0, 7 and 9 the result must be 7: returning 0 would mean stopping at the empty
  // buffer, and 16 would mean taking them all.
  const std::vector<std::uint8_t> a, b(7), c(9);
  const std::vector<ConstByteSpan> bufs = {ConstByteSpan(a), ConstByteSpan(b), ConstByteSpan(c)};
  auto v = co_await conn.poll_write_vectored(bufs);
  EXPECT_TRUE(v && *v == 7);
  const std::vector<ConstByteSpan> empties = {ConstByteSpan(a)};
  auto e = co_await conn.poll_write_vectored(empties);
  EXPECT_TRUE(e && *e == 0);
  EXPECT_FALSE(conn.is_write_vectored());
  EXPECT_TRUE(co_await conn.poll_flush());
  EXPECT_TRUE(co_await conn.poll_shutdown());
  EXPECT_FALSE(conn.supports_engine_splice());
  EXPECT_EQ(conn.engine_socket_fd(), -1);
}

TEST(RejectAdapter, RejectAnswersAtOnceWithAnEmptyStream) {
  RejectAdapter reject(false);
  auto dialed = test_support::run_without_waiting(reject.dial_tcp(destination(), DialContext{}));
  ASSERT_TRUE(dialed.has_value()) << "the dial waited";
  // Two results are nested here: the outer one says whether the dial finished without suspending,
  // the inner one whether it succeeded. The inner value is a pointer, hence the double dereference
  // below.
  auto& conn = *dialed;
  ASSERT_TRUE(conn);
  run(exercise_reject_conn(**conn));
}

TEST(RejectAdapter, DropAnswersAtOnceThenStaysSilentForItsDelay) {
  RejectAdapter drop(true, 300ms);
  // Taken before the dial, so the lower bound holds whether the delay is counted from the dial or
  // from the first read.
  const auto start = std::chrono::steady_clock::now();
  auto dialed = test_support::run_without_waiting(drop.dial_tcp(destination(), DialContext{}));
  ASSERT_TRUE(dialed.has_value()) << "the dial waited";
  auto& conn = *dialed;
  ASSERT_TRUE(conn);
  // The first read ends the stream only when the delay has passed.
  run(exercise_reject_conn(**conn));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  // Far below the 60 s default, so this fails if the 300 ms given to the constructor is ignored.
  EXPECT_LT(took, 2s);
}

// A read of the default-delay stream raced against a timer: still silent
// when the timer fires after 1.5 s (far longer than a client waits for an
// answer; the read is abandoned without effect); after the client's side
// shuts down, a read ends the stream at once.
Task<int> race_default_drop(ProxyConn& conn, bool shut_first) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> buf(16);
  if (shut_first) EXPECT_TRUE(co_await conn.poll_shutdown());
  asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
  auto read = conn.poll_read(ByteSpan(buf));
  // as_tuple delivers a cancelled wait as a value instead of an exception when the read wins.
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced_op = std::move(read) || std::move(wait);
  auto raced = co_await std::move(raced_op);
  if (raced.index() == 0) EXPECT_TRUE(std::get<0>(raced) && *std::get<0>(raced) == 0);
  // 0 means the read finished first, 1 that the timer did.
  co_return static_cast<int>(raced.index());
}

// The shutdown arrives while a read waits: the read ends at once.
Task<std::chrono::steady_clock::duration> shut_while_reading(ProxyConn& conn) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> buf(16);
  const auto start = std::chrono::steady_clock::now();
  auto read = conn.poll_read(ByteSpan(buf));
  // The closure needs a name that lives until both tasks finish: the coroutine reaches its capture
  // through the closure object, so a temporary lambda would leave it dangling.
  auto closer = [&conn]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(co_await conn.poll_shutdown());
  };
  auto closing = closer();
  // Completes when both sides have; the closing task yields no value, so the result is just that
  // of the read.
  auto both_op = std::move(read) && std::move(closing);
  auto both = co_await std::move(both_op);
  EXPECT_TRUE(both && *both == 0);
  co_return std::chrono::steady_clock::now() - start;
}

TEST(RejectAdapter, DropStaysSilentSixtySecondsUnlessTheClientCloses) {
  // The full minute is checked only as a constant; the races below observe just 1.5 s of it.
  EXPECT_EQ(kRejectDropDelay, std::chrono::seconds(60));
  RejectAdapter drop(true);
  for (const bool shut_first : {false, true}) {
    // Each pass dials anew, because a shutdown permanently changes how reads on that connection
    // behave.
    auto conn = run(drop.dial_tcp(destination(), DialContext{}));
    ASSERT_TRUE(conn);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(race_default_drop(**conn, shut_first)), shut_first ? 0 : 1) << shut_first;
    const auto took = std::chrono::steady_clock::now() - start;
    if (shut_first) {
      EXPECT_LT(took, 1s);
    } else {
      EXPECT_GE(took, 1500ms);
      EXPECT_LT(took, 3s);
    }
  }
  auto conn = run(drop.dial_tcp(destination(), DialContext{}));
  ASSERT_TRUE(conn);
  // The shutdown comes after 50 ms. A read that missed it would outlast the 30 s limit of run,
  // which then throws.
  EXPECT_LT(run(shut_while_reading(**conn)), 2s);
}

Task<void> exercise_reject_packets(ProxyPacketConn& conn) {
  const std::vector<std::uint8_t> datagram(1200, 1);
  const SocketAddr to(IpAddr::v4(192, 0, 2, 1), 53);
  for (int i = 0; i < 3; ++i) {
    auto sent = co_await conn.write_packet(ConstByteSpan(datagram), to);
    EXPECT_TRUE(sent && *sent == datagram.size());
  }
  std::vector<std::uint8_t> buf(2048);
  auto got = co_await conn.read_packet(ByteSpan(buf));
  EXPECT_FALSE(got);
  if (!got) {
    // to_string puts the error kind before the text, while text() gives "rejected" alone.
    EXPECT_EQ(got.error().to_string(), "Proxy error: rejected");
  }
}

TEST(RejectAdapter, UdpSwallowsDatagramsAndRefusesToReceive) {
  for (bool is_drop : {false, true}) {
    SCOPED_TRACE(is_drop);
    RejectAdapter adapter(is_drop);  // the default delay: UDP must not wait for it
    auto dialed = test_support::run_without_waiting(adapter.dial_udp(destination(), DialContext{}));
    ASSERT_TRUE(dialed.has_value()) << "the dial waited";
    auto& conn = *dialed;
    ASSERT_TRUE(conn);
    run(exercise_reject_packets(**conn));
    auto local = (*conn)->local_addr();
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().kind(), QuarnError::Kind::Proxy);
    EXPECT_EQ(local.error().text(), "rejected");
    EXPECT_TRUE((*conn)->close());
  }
}

TEST(RejectAdapter, ConnectOverClosesTheChainSoFar) {
  for (bool is_drop : {false, true}) {
    SCOPED_TRACE(is_drop);
    RejectAdapter adapter(is_drop);
    bool dropped = false;
    auto out = run(adapter.connect_over(std::make_unique<TrackedConn>(&dropped), destination(), DialContext{}));
    // Checked while the result is still held, so the passed stream must be destroyed by the call
    // itself and not kept inside the returned error.
    EXPECT_TRUE(dropped);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), QuarnError::Kind::Proxy);
    EXPECT_EQ(out.error().text(), "rejected");
  }
}

}  // namespace
}  // namespace quarn
