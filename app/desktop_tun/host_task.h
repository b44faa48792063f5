#pragma once
// The handle of one task of a desktop TUN host: whether it has ended, a
// bounded wait for its end, and abort. A task the host spawns itself runs on
// a strand of its own and is aborted at its current wait (a terminal
// cancellation); a task started elsewhere (the device reader and writer)
// reports its end through a token and is aborted by cancelling the token it
// stops on.
//
// A handle may outlive the event loop its task ran on; it holds nothing of
// that loop.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "common/cancel_token.h"

namespace quarn::desktop_tun {

class HostTask {
 public:
  HostTask() = default;

  // Spawns `task` on a fresh strand of `ex`.
  static HostTask spawn(const boost::asio::any_io_executor& ex, Task<void> task, std::string name);
  // A task that cancels `ended` when it has ended and stops once `stop` is
  // cancelled.
  static HostTask adopt(CancelToken ended, CancelToken stop, std::string name);

  explicit operator bool() const noexcept { return state_ != nullptr; }
  const std::string& name() const;
  bool finished() const noexcept;
  // Cancelled once the task has ended.
  const CancelToken& ended() const;
  // Aborts the task at its current wait; idempotent, any thread.
  void abort() const;
  // Waits until the task has ended (true) or `deadline` passed (false).
  Task<bool> wait_until(std::chrono::steady_clock::time_point deadline) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Waits until `token` is cancelled (true) or `deadline` passed (false).
Task<bool> wait_cancelled_until(CancelToken token, std::chrono::steady_clock::time_point deadline);

}  // namespace quarn::desktop_tun
