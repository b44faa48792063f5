#pragma once
// Runs one coroutine of a test to completion on a fresh event loop: on the
// test's own thread, or, as the engine's runtime does, on a strand of an
// event loop that several threads run, so races between strands show up
// under the sanitizers.

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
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

// Runs `task` on a fresh event loop only as far as it gets without waiting
// for anything (a timer, a socket, another thread): its value when it
// completed that way, nothing when it had to wait. What answers "at once"
// does so here on any machine, however busy.
template <class T>
std::optional<T> run_without_waiting(Task<T> task) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.poll();
  if (fut.wait_for(0s) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

// The same for a task without a value: whether it completed without waiting.
inline bool run_without_waiting(Task<void> task) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.poll();
  if (fut.wait_for(0s) != std::future_status::ready) return false;
  fut.get();
  return true;
}

inline constexpr unsigned kTestLoopThreads = 4;

// Runs `task` on a strand of a fresh event loop run by `threads` threads,
// until it completes, or throws after `limit`. The task makes strands of its
// own (fresh_strand) for the coroutines it spawns, as engine code does. When
// it ends, the loop stops, its threads are joined and helpers that still
// wait are dropped with it.
template <class T>
T run_threaded(Task<T> task, unsigned threads = kTestLoopThreads,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
  boost::asio::io_context io(static_cast<int>(threads));
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  auto fut = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task), boost::asio::use_future);
  const bool done = fut.wait_for(limit) == std::future_status::ready;
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  if (!done) throw std::runtime_error("test task timed out");
  return fut.get();
}

}  // namespace quarn::test_support
