#pragma once
// Running an operation on the strand that owns a session's state, and the
// wake-up signal its waiters share. Only the sources of such sessions (the
// HTTP/2 client session, the QUIC connection) include this.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.h"

namespace quarn {

// Runs `task` on `strand`: inline when the caller is a coroutine of that
// strand, else spawned there with the result posted back to the caller's
// executor. (Being inside the strand's handler is not enough: a caller of
// another executor can be resumed nested in it, and its waits would then
// complete off the strand.)
template <class T>
Task<T> on_strand(const boost::asio::strand<boost::asio::any_io_executor>& strand, Task<T> task) {
  const boost::asio::any_io_executor caller = co_await boost::asio::this_coro::executor;
  if (const auto* s = caller.target<boost::asio::strand<boost::asio::any_io_executor>>(); s != nullptr && *s == strand) {
    co_return co_await std::move(task);
  }
  co_return co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
}

// A wake-up signal for any number of waiters on one strand: a timer that
// never expires, woken by cancel(). Every waiter re-checks its condition
// after waking (a wake with nobody waiting is not kept).
inline boost::asio::steady_timer make_signal(const boost::asio::any_io_executor& ex) {
  return boost::asio::steady_timer(ex, boost::asio::steady_timer::time_point::max());
}

inline Task<void> wait_signal(boost::asio::steady_timer& signal) {
  auto [ec] = co_await signal.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
}

}  // namespace quarn
