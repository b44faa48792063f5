#pragma once
// Strands of an event loop. An io_context may be run by several threads (a
// test's own; the runtime's loops have one thread each), so a coroutine that
// races or joins operations (the awaitable || and && operators) or shares
// state between the coroutines it spawns runs on a strand. fresh_strand gives an independent strand on
// the same event loop, whatever executor it is derived from: a strand made
// from inside another one does not queue behind it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace quarn {

// The executor under any strands `ex` is made of.
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex);

boost::asio::strand<boost::asio::any_io_executor> fresh_strand(const boost::asio::any_io_executor& ex);

// A fresh strand for one connection's task, as an executor. On a runtime's
// event loop (one thread) it is the loop's own executor: the thread orders
// the connection's work already. Over any other io_context it is a strand of
// the io_context's own executor. Both fit the inline storage of
// any_io_executor: the executors Asio derives from it for every operation
// (work tracking, never-blocking dispatch) are then built without a heap
// allocation each.
boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& ex);

}  // namespace quarn
