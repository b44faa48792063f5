#include "common/cancel_token.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {

namespace asio = boost::asio;

namespace {

using Waiter = CancelToken::State::Waiter;

// The list operations, under the state's lock.
void link(CancelToken::State& state, Waiter& w) {
  w.next = state.waiters;
  if (state.waiters != nullptr) state.waiters->prev = &w;
  state.waiters = &w;
}

void unlink(CancelToken::State& state, Waiter& w) {
  if (w.prev != nullptr) {
    w.prev->next = w.next;
  } else if (state.waiters == &w) {
    state.waiters = w.next;
  }
  if (w.next != nullptr) w.next->prev = w.prev;
  w.prev = w.next = nullptr;
}

bool linked(const CancelToken::State& state, const Waiter* w) {
  for (const Waiter* it = state.waiters; it != nullptr; it = it->next) {
    if (it == w) return true;
  }
  return false;
}

}  // namespace

CancelToken::State::~State() {
  const std::shared_ptr<State> p = parent.lock();
  if (!p) return;
  std::lock_guard g(p->lock);
  // A cancelled parent has let its children go already.
  if (p->cancelled) return;
  // At most half the list is expired: pruning is amortised O(1) a child.
  if (++p->gone < std::max<std::size_t>(8, p->children.size() / 2)) return;
  std::erase_if(p->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
  p->gone = 0;
  if (p->children.capacity() > 4 * p->children.size() + 64) p->children.shrink_to_fit();
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard g(state_->lock);
    if (state_->cancelled) return;
    state_->cancelled = true;
    children.swap(state_->children);
    wake_waiters();
  }
  // Outside this state's lock: a child's cancel takes its own.
  for (const auto& c : children) {
    if (auto s = c.lock()) CancelToken(std::move(s)).cancel();
  }
}

CancelToken CancelToken::child() const {
  CancelToken c;
  {
    std::lock_guard g(state_->lock);
    if (!state_->cancelled) {
      c.state_->parent = state_;
      state_->children.push_back(c.state_);
      return c;
    }
  }
  c.cancel();
  return c;
}

// Under the state's lock.
void CancelToken::wake_waiters() const {
  // Each waiter is woken on its own executor, where its frame also ends: a
  // waiter that left meanwhile is no longer linked and is skipped. (Once
  // cancelled, no waiter links itself again, so a frame reused at the same
  // address cannot be mistaken for a waiter.)
  for (Waiter* w = state_->waiters; w != nullptr; w = w->next) {
    asio::post(w->timer->get_executor(), [state = state_, w] {
      std::lock_guard g(state->lock);
      if (linked(*state, w)) w->timer->cancel();
    });
  }
}

bool CancelToken::is_cancelled() const noexcept {
  std::lock_guard g(state_->lock);
  return state_->cancelled;
}

bool CancelWatch::watch(const CancelToken& token, asio::steady_timer& timer) {
  stop();
  std::lock_guard g(token.state_->lock);
  if (token.state_->cancelled) return false;
  state_ = token.state_;
  waiter_.timer = &timer;
  link(*state_, waiter_);
  return true;
}

void CancelWatch::stop() noexcept {
  if (!state_) return;
  {
    std::lock_guard g(state_->lock);
    unlink(*state_, waiter_);
  }
  state_.reset();
}

Task<void> CancelToken::cancelled() const {
  // The timer and the watch live in this frame: waiting costs no
  // allocation of its own. (The watch leaves the list before the timer
  // goes, however the frame ends.)
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  CancelWatch watch;
  if (!watch.watch(*this, timer)) co_return;
  for (;;) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (is_cancelled()) co_return;
    // Woken without the token: the awaiting coroutine itself was cancelled.
    if (ec) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
  }
}

}  // namespace quarn
