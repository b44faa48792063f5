// Listeners spread connections over the loops of the runtime they run on,
// and over a test's own io_context they keep everything on it.

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "common/event_loops.h"

namespace quarn {
namespace {

namespace asio = boost::asio;

asio::io_context* context_of(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io != nullptr ? &io->context() : nullptr;
}

TEST(LoopSpread, RoundRobinOverTheLoopsStartingAfterItsOwn) {
  asio::io_context a(1), b(1), c(1);
  std::vector<asio::io_context*> loops{&a, &b, &c};
  join_event_loops(loops);
  struct Case {
    asio::any_io_executor from;
    std::vector<asio::io_context*> turns;
  };
  const std::vector<Case> cases = {
      {a.get_executor(), {&b, &c, &a, &b, &c, &a}},
      {b.get_executor(), {&c, &a, &b, &c}},
      {c.get_executor(), {&a, &b, &c, &a}},
      // Through strands of any kind: the loop underneath counts.
      {asio::any_io_executor(asio::make_strand(b.get_executor())), {&c, &a, &b}},
      {asio::any_io_executor(asio::make_strand(asio::any_io_executor(c.get_executor()))), {&a, &b}},
  };
  for (const auto& c : cases) {
    LoopSpread spread(c.from);
    EXPECT_EQ(spread.size(), 3U);
    for (auto* want : c.turns) {
      const auto got = spread.next();
      ASSERT_NE(got.target<asio::io_context::executor_type>(), nullptr) << "a plain loop executor";
      EXPECT_EQ(context_of(got), want);
    }
  }
}

TEST(LoopSpread, AnIoContextOfItsOwnKeepsEverything) {
  asio::io_context own(4);
  for (const asio::any_io_executor& from :
       {asio::any_io_executor(own.get_executor()), asio::any_io_executor(asio::make_strand(own))}) {
    LoopSpread spread(from);
    EXPECT_EQ(spread.size(), 1U);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(context_of(spread.next()), &own);
  }
}

}  // namespace
}  // namespace quarn
