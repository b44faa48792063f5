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
// cancelled blocking call does (common/blocking.h). next() is not for a
// race (awaitable ||): the outcome it has taken when the other side wins is
// lost with its result. Race ready() instead and take it with try_next().

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "common/asio_glue.h"
#include "common/async.h"
#include "common/cancel_token.h"
#include "common/channel.h"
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
  TaskSet(boost::asio::any_io_executor ex, std::size_t most) : ex_(std::move(ex)) {
    auto [tx, rx] = make_channel<Outcome>(most == 0 ? 1 : most);
    done_tx_ = std::move(tx);
    done_rx_ = std::move(rx);
  }
  ~TaskSet() {
    if (!detached_) stop_.cancel();
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(Task<T> task) {
    ++running_;
    boost::asio::co_spawn(ex_, run_one(done_tx_, stop_, std::move(task)), boost::asio::detached);
  }

  // Tasks spawned whose results have not been taken yet.
  std::size_t running() const noexcept { return running_; }

  // The outcome of the next task to finish. Only while running() > 0.
  Task<Outcome> next() {
    // Nothing is a cancelled wait: the set itself keeps a sending end.
    auto outcome = co_await done_rx_.recv();
    if (!outcome) throw boost::system::system_error(boost::asio::error::operation_aborted);
    --running_;
    co_return std::move(*outcome);
  }

  // Waits until a task's outcome is there, taking nothing (try_next takes
  // it): raced against a deadline, whichever side wins leaves the outcome.
  // Also ends when the wait is cancelled.
  Task<void> ready() { return done_rx_.ready(); }

  // The outcome of a task that has finished, if there is one now.
  std::optional<Outcome> try_next() {
    std::optional<Outcome> outcome;
    if (done_rx_.try_recv(outcome) != TryRecv::Got) return std::nullopt;
    --running_;
    return outcome;
  }

  // The running tasks go on without the set.
  void detach() noexcept { detached_ = true; }

 private:
  // The task with its exception caught: the race below waits for the
  // first branch that ends without one.
  static Task<Outcome> caught(Task<T> task) {
    try {
      co_return Outcome(co_await std::move(task));
    } catch (...) {
      co_return Outcome(unexpected(std::current_exception()));
    }
  }

  static Task<void> run_one(Sender<Outcome> out, CancelToken stop, Task<T> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await (caught(std::move(task)) || stop.cancelled());
    // Stopped with its set: nobody takes the result.
    if (raced.index() == 1) co_return;
    // Never full: there is room for every task of the set.
    (void)out.try_send(std::move(std::get<0>(raced)));
  }

  boost::asio::any_io_executor ex_;
  Sender<Outcome> done_tx_;
  Receiver<Outcome> done_rx_;
  CancelToken stop_;
  std::size_t running_ = 0;
  bool detached_ = false;
};

}  // namespace quarn
