#include "common/cancel_token.h"

#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {

namespace asio = boost::asio;

struct CancelToken::State {
  std::mutex lock;
  bool cancelled = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard g(state_->lock);
    if (state_->cancelled) return;
    state_->cancelled = true;
    waiters.swap(state_->waiters);
  }
  // Each waiter is woken on its own executor.
  for (auto& t : waiters) {
    auto timer = t;
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

bool CancelToken::is_cancelled() const noexcept {
  std::lock_guard g(state_->lock);
  return state_->cancelled;
}

Task<void> CancelToken::cancelled() const {
  auto state = state_;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard g(state->lock);
    if (state->cancelled) co_return;
    state->waiters.push_back(timer);
  }
  struct Unregister {
    std::shared_ptr<State> state;
    asio::steady_timer* timer;
    ~Unregister() {
      std::lock_guard g(state->lock);
      auto& w = state->waiters;
      for (auto it = w.begin(); it != w.end(); ++it) {
        if (it->get() == timer) {
          w.erase(it);
          break;
        }
      }
    }
  } unregister{state, timer.get()};
  for (;;) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard g(state->lock);
      if (state->cancelled) co_return;
    }
    // Woken without the token: the awaiting coroutine itself was cancelled.
    if (ec) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
  }
}

}  // namespace quarn
