#pragma once
// Runs one coroutine of a test to completion on a fresh event loop.

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async.h"

namespace quarn::test_support {

// Runs `task` on a fresh event loop until it completes, or throws after
// `limit`. Helpers spawned beside it that still wait are dropped with the loop.
template <class T>
T run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(20ms);
  }
  if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("test task timed out");
  return fut.get();
}

}  // namespace quarn::test_support
