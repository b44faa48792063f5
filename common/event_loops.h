#pragma once
// The event loops of a runtime. The runtime gives each worker thread an
// io_context of its own; a connection lives on the loop its listener handed
// it to, with its relay, dials and timers, and anything meant for another
// loop is posted there. Listeners spread what they accept over the loops of
// the runtime they run on with a LoopSpread.

#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace quarn {

struct EventLoopGroup;

// Makes `loops` (each run by one thread) the loops of one runtime. Call
// before they run; a loop joins one group only.
void join_event_loops(std::span<boost::asio::io_context* const> loops);

// Whether `loop` is one of a runtime's loops (joined by join_event_loops,
// and so run by one thread).
bool is_event_loop(boost::asio::io_context& loop);

// Hands out the loops of the runtime that `ex` runs on, round robin, the
// first turn after the loop of `ex`. Over any other io_context (a test's own,
// run by as many threads as it likes) every turn gives that io_context.
// Each turn is the plain executor of a loop.
class LoopSpread {
 public:
  explicit LoopSpread(const boost::asio::any_io_executor& ex);

  boost::asio::any_io_executor next();
  std::size_t size() const noexcept;

 private:
  std::shared_ptr<const EventLoopGroup> group_;
  boost::asio::any_io_executor own_;
  std::size_t next_ = 0;
};

}  // namespace quarn
