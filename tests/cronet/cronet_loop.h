#pragma once
// The runtime of the Cronet tests: one event loop for the whole program,
// since the shared Cronet engines keep the executor they were created on
// for their dials and cleanups.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async.h"

namespace quarn::cronet_test {

inline boost::asio::io_context& loop() {
  static auto* io = [] {
    constexpr int kThreads = 2;
    auto* ctx = new boost::asio::io_context(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      std::thread([ctx] {
        auto work = boost::asio::make_work_guard(*ctx);
        ctx->run();
      }).detach();
    }
    return ctx;
  }();
  return *io;
}

// Starts `task` on a strand of the loop.
template <class T>
std::future<T> start(Task<T> task) {
  return boost::asio::co_spawn(boost::asio::make_strand(loop()), std::move(task), boost::asio::use_future);
}

// Runs `task` to its end, or throws after `limit`.
template <class T>
T run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto fut = start(std::move(task));
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test task timed out");
  return fut.get();
}

}  // namespace quarn::cronet_test
