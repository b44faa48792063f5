#pragma once
// An event loop kept running on a thread of its own until it goes: the loop
// is stopped and the thread joined before the loop is destroyed.

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quarn::test_support {

struct LoopThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~LoopThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

}  // namespace quarn::test_support
