// The duplex pipe: both directions under back-pressure with the two ends on
// different strands of a threaded loop (the bytes arrive whole and in
// order), half-close, a dropped end, split halves, and a cancelled wait
// that takes nothing.

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/duplex_pipe.h"
#include "common/strand.h"
#include "tests/support/run_task.h"

namespace quarn {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using test_support::run;
using test_support::run_threaded;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 11));
  return b;
}

Task<Bytes> read_to_end(ProxyConn& c) {
  Bytes out, buf(3001);
  for (;;) {
    auto n = co_await c.poll_read(buf);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(DuplexPipe, BothWaysUnderBackPressureAcrossStrands) {
  const Bytes up = pattern(1 << 20, 1), down = pattern((1 << 20) + 17, 9);
  const bool ok = run_threaded([&]() -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = make_duplex_pipe(4096);
    auto ex = co_await asio::this_coro::executor;
    auto side = [](ProxyConn& c, const Bytes& out) -> Task<Bytes> {
      using namespace asio::experimental::awaitable_operators;
      auto writer = [&]() -> Task<void> {
        (void)co_await write_all(c, out);
        (void)co_await c.poll_shutdown();
      };
      Bytes got = co_await (read_to_end(c) && writer());
      co_return got;
    };
    auto fa = asio::co_spawn(fresh_strand(ex), side(*a, up), asio::use_awaitable);
    auto fb = asio::co_spawn(fresh_strand(ex), side(*b, down), asio::use_awaitable);
    auto [at_a, at_b] = co_await (std::move(fa) && std::move(fb));
    co_return at_a == down && at_b == up;
  }());
  EXPECT_TRUE(ok);
}

TEST(DuplexPipe, HalfCloseDropAndSplit) {
  const std::string outcome = run([]() -> Task<std::string> {
    std::string log;
    auto [a, b] = make_duplex_pipe(16);
    const Bytes hi = {'h', 'i'};
    // a shuts its writing down: b reads the bytes, then the end; b can
    // still write to a.
    (void)co_await write_all(*a, hi);
    (void)co_await a->poll_shutdown();
    Bytes buf(8);
    auto r1 = co_await b->poll_read(buf);
    auto r2 = co_await b->poll_read(buf);
    log += fmt::format("{} {};", *r1, *r2);
    auto w = co_await a->poll_write(hi);
    log += w ? "wrote after shutdown;" : w.error().to_string() + ";";
    (void)co_await write_all(*b, hi);
    auto r3 = co_await a->poll_read(buf);
    log += fmt::format("{};", *r3);
    // Split halves: dropping the read half makes the other end's writes fail.
    auto [read_half, write_half] = std::move(*b).split();
    { auto gone = std::move(read_half); }
    auto w2 = co_await b->poll_write(hi);
    (void)w2;
    auto w3 = co_await write_half.write(hi);
    log += w3 ? "b wrote;" : "b refused;";
    auto r4 = co_await a->poll_read(buf);
    log += fmt::format("{};", *r4);
    co_return log;
  }());
  EXPECT_EQ(outcome, "2 0;pipe closed;2;b wrote;2;") << outcome;
}

TEST(DuplexPipe, DroppedEndAndCancelledWait) {
  const std::string outcome = run([]() -> Task<std::string> {
    using namespace asio::experimental::awaitable_operators;
    std::string log;
    auto [a, b] = make_duplex_pipe(4);
    // A read that loses a race takes nothing: the byte stays for the next.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    Bytes buf(8);
    auto raced = co_await (a->poll_read(buf) || t.async_wait(asio::use_awaitable));
    log += raced.index() == 1 ? "timer;" : "read;";
    const Bytes x = {'x'};
    (void)co_await write_all(*b, x);
    auto r = co_await a->poll_read(buf);
    log += fmt::format("{} {};", *r, static_cast<char>(buf[0]));
    // A full direction: the write waits until the reader takes bytes; a
    // dropped reader ends it.
    const Bytes four(4, 'y');
    (void)co_await write_all(*a, four);
    auto waiting = [&, &a = a]() -> Task<std::string> {
      auto w = co_await a->poll_write(x);
      co_return w ? "wrote" : w.error().to_string();
    };
    auto dropper = [&, &b = b]() -> Task<void> {
      b.reset();
      co_return;
    };
    const std::string w = co_await (waiting() && dropper());
    log += w + ";";
    // The other way: the reader of a dropped end sees the end of stream.
    auto r2 = co_await a->poll_read(buf);
    log += r2 ? fmt::format("{}", *r2) : r2.error().to_string();
    co_return log;
  }());
  EXPECT_EQ(outcome, "timer;1 x;pipe closed;0") << outcome;
}

}  // namespace
}  // namespace quarn
