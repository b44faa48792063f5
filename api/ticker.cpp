#include "api/ticker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn::api {

Task<void> next_tick(TickSchedule& schedule) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, schedule.due());
  co_await timer.async_wait(boost::asio::use_awaitable);
  schedule.taken(TickSchedule::Clock::now());
}

}  // namespace quarn::api
