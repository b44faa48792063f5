#pragma once
// Strands of the shared event loop. The runtime runs one io_context on
// several threads, so a coroutine that races or joins operations (the
// awaitable || and && operators) or shares state between the coroutines it
// spawns must run on a strand. fresh_strand gives an independent strand on
// the same event loop, whatever executor it is derived from: a strand made
// from inside another one does not queue behind it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace quarn {

boost::asio::strand<boost::asio::any_io_executor> fresh_strand(const boost::asio::any_io_executor& ex);

}  // namespace quarn
