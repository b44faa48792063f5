// Strands made from inside another strand must not queue behind it: a
// coroutine racing operations on a fresh strand runs while the strand it
// came from is busy on another thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/event_loops.h"
#include "common/strand.h"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(FreshStrand, DoesNotNestInTheStrandItCameFrom) {
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  const auto outer = asio::make_strand(io);
  const asio::any_io_executor from_outer(outer);
  const auto fresh = fresh_strand(from_outer);
  EXPECT_NE(fresh.get_inner_executor().target<asio::io_context::executor_type>(), nullptr);
  const auto fresh_again = fresh_strand(asio::any_io_executor(fresh));
  EXPECT_NE(fresh_again.get_inner_executor().target<asio::io_context::executor_type>(), nullptr);
  EXPECT_FALSE(fresh == fresh_again);

  // The outer strand is held busy; work on the fresh strand still runs.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> outer_busy{false};
  asio::post(outer, [&] {
    outer_busy = true;
    released.wait();
  });
  while (!outer_busy) std::this_thread::yield();
  std::promise<void> ran;
  auto ran_future = ran.get_future();
  asio::post(fresh, [&] { ran.set_value(); });
  EXPECT_EQ(ran_future.wait_for(5s), std::future_status::ready);
  release.set_value();

  work.reset();
  for (auto& t : threads) t.join();
}

// A connection's strand over an io_context is the compact kind, whatever
// strand it was made from, and a new one each time.
TEST(ConnectionStrand, CompactFreshStrandOverTheIoContext) {
  asio::io_context io;
  using Compact = asio::strand<asio::io_context::executor_type>;
  static_assert(sizeof(Compact) <= 3 * sizeof(void*), "fits the inline storage of any_io_executor");
  const asio::any_io_executor plain = io.get_executor();
  const asio::any_io_executor nested(fresh_strand(asio::any_io_executor(asio::make_strand(io))));
  for (const auto& from : {plain, nested}) {
    const auto a = connection_strand(from);
    const auto b = connection_strand(from);
    ASSERT_NE(a.target<Compact>(), nullptr);
    ASSERT_NE(b.target<Compact>(), nullptr);
    EXPECT_FALSE(*a.target<Compact>() == *b.target<Compact>());
    EXPECT_EQ(&a.target<Compact>()->context(), &io);
  }
  int ran = 0;
  asio::post(connection_strand(plain), [&] { ++ran; });
  io.run();
  EXPECT_EQ(ran, 1);
}

// On a runtime's loop (one thread) a connection runs on the loop's own
// executor, from a plain or a stranded executor of that loop alike.
TEST(ConnectionStrand, TheLoopItselfOnARuntimeLoop) {
  asio::io_context loop_a(1), loop_b(1);
  asio::io_context* loops[] = {&loop_a, &loop_b};
  join_event_loops(loops);
  using Plain = asio::io_context::executor_type;
  const asio::any_io_executor plain = loop_b.get_executor();
  const asio::any_io_executor stranded(fresh_strand(plain));
  for (const auto& from : {plain, stranded}) {
    const auto ex = connection_strand(from);
    ASSERT_NE(ex.target<Plain>(), nullptr);
    EXPECT_EQ(&ex.target<Plain>()->context(), &loop_b);
  }
  int ran = 0;
  asio::post(connection_strand(plain), [&] { ++ran; });
  loop_b.run();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace quarn
