#include "app/desktop_tun/host_task.h"

#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/desktop_tun/settings.h"
#include "common/asio_glue.h"
#include "common/log.h"
#include "common/strand.h"

namespace quarn::desktop_tun {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

struct HostTask::State {
  std::string name;
  CancelToken ended;
  // Spawned tasks: aborting ends the race their body runs in.
  CancelToken abort;
  // Adopted tasks: the token they stop on.
  std::optional<CancelToken> stop;
};

namespace {

// Cancels the task's end token however its frame goes.
struct EndMark {
  CancelToken token;
  ~EndMark() { token.cancel(); }
};

// The body races the abort token: an abort cancels the body at its current
// wait.
Task<void> run_marked(Task<void> task, CancelToken ended, CancelToken abort) {
  EndMark mark{std::move(ended)};
  co_await (std::move(task) || abort.cancelled());
}

Task<bool> race_until(CancelToken token, std::chrono::steady_clock::time_point deadline) {
  if (token.is_cancelled()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (token.cancelled() || timer.async_wait(kAwait));
  co_return r.index() == 0 || token.is_cancelled();
}

}  // namespace

HostTask HostTask::spawn(const asio::any_io_executor& ex, Task<void> task, std::string name) {
  HostTask t;
  t.state_ = std::make_shared<State>();
  t.state_->name = std::move(name);
  asio::co_spawn(fresh_strand(ex), run_marked(std::move(task), t.state_->ended, t.state_->abort),
                 [name = t.state_->name](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     if (err.code() == asio::error::operation_aborted) return;
                     log::error(kHostTarget, "desktop TUN {} task failed: {}", name, err.what());
                   } catch (const std::exception& err) {
                     log::error(kHostTarget, "desktop TUN {} task failed: {}", name, err.what());
                   } catch (...) {
                     log::error(kHostTarget, "desktop TUN {} task failed", name);
                   }
                 });
  return t;
}

HostTask HostTask::adopt(CancelToken ended, CancelToken stop, std::string name) {
  HostTask t;
  t.state_ = std::make_shared<State>();
  t.state_->name = std::move(name);
  t.state_->ended = std::move(ended);
  t.state_->stop = std::move(stop);
  return t;
}

const std::string& HostTask::name() const { return state_->name; }

bool HostTask::finished() const noexcept { return !state_ || state_->ended.is_cancelled(); }

const CancelToken& HostTask::ended() const { return state_->ended; }

void HostTask::abort() const {
  if (!state_ || state_->ended.is_cancelled()) return;
  if (state_->stop) {
    state_->stop->cancel();
    return;
  }
  state_->abort.cancel();
}

Task<bool> HostTask::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) co_return true;
  co_return co_await wait_cancelled_until(state_->ended, deadline);
}

Task<bool> wait_cancelled_until(CancelToken token, std::chrono::steady_clock::time_point deadline) {
  if (token.is_cancelled()) co_return true;
  // The race needs a strand of its own, whatever the caller runs on.
  const auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(fresh_strand(ex), race_until(std::move(token), deadline), asio::use_awaitable);
}

}  // namespace quarn::desktop_tun
