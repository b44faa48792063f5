#pragma once
// Work that a coroutine starts for itself and that ends with it.
//
// A TaskSet runs tasks beside its owner on the owner's executor and hands
// their results back in the order they finish. The tasks belong to the
// owner: when the set is dropped while some still run (the owner was
// cancelled, say because the client it answers has gone, or it returned
// without collecting them), those are cancelled with it, so that nothing
// the owner started outlives it unnoticed. detach() lets the running tasks
// go on by themselves instead (their results are then dropped).
//
//   TaskSet<Result<std::uint64_t, std::string>> set(ex, n);
//   for (...) set.spawn(one_connection(...));
//   while (set.running() > 0) {
//     auto r = co_await set.next();  // a task's value, or its exception
//     ...
//   }
//
// A cancelled wait in next() ends the owner with operation_aborted, as a
// cancelled blocking call does (common/blocking.h).

#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>

#include "common/asio_glue.h"
#include "common/async.h"
#include "common/cancel_token.h"
#include "common/result.h"

namespace quarn {

// Ends the awaiting coroutine with operation_aborted when it has been
// cancelled. For code that must not go on once a race was decided by the
// cancellation rather than by what it waited for (a cancelled deadline
// timer completes like an expired one).
Task<void> end_if_cancelled();

template <class T>
class TaskSet {
 public:
  // What a task gave: its value, or the exception it ended with.
  using Outcome = Result<T, std::exception_ptr>;

  // Room for `most` tasks over the set's life.
  TaskSet(boost::asio::any_io_executor ex, std::size_t most)
      : ex_(std::move(ex)), done_(std::make_shared<Channel>(ex_, most == 0 ? 1 : most)) {}
  ~TaskSet() {
    if (!detached_) stop_.cancel();
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(Task<T> task) {
    ++running_;
    boost::asio::co_spawn(ex_, run_one(done_, stop_, std::move(task)), boost::asio::detached);
  }

  // Tasks spawned whose results have not been taken yet.
  std::size_t running() const noexcept { return running_; }

  // The outcome of the next task to finish. Only while running() > 0.
  Task<Outcome> next() {
    auto [ec, outcome] = co_await done_->async_receive(kAwait);
    if (ec) throw boost::system::system_error(ec);
    --running_;
    co_return std::move(outcome);
  }

  // The running tasks go on without the set.
  void detach() noexcept { detached_ = true; }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

  // The task with its exception caught: the race below waits for the
  // first branch that ends without one.
  static Task<Outcome> caught(Task<T> task) {
    try {
      co_return Outcome(co_await std::move(task));
    } catch (...) {
      co_return Outcome(unexpected(std::current_exception()));
    }
  }

  static Task<void> run_one(std::shared_ptr<Channel> out, CancelToken stop, Task<T> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await (caught(std::move(task)) || stop.cancelled());
    // Stopped with its set: nobody takes the result.
    if (raced.index() == 1) co_return;
    out->try_send(boost::system::error_code{}, std::move(std::get<0>(raced)));
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Channel> done_;
  CancelToken stop_;
  std::size_t running_ = 0;
  bool detached_ = false;
};

}  // namespace quarn
