#include "proxy/async_semaphore.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {

namespace asio = boost::asio;

// Tokens in a thread-safe channel: taking one is receiving, giving it back
// is sending.
struct AsyncSemaphore::Impl {
  explicit Impl(std::size_t n) : tokens(asio::any_io_executor(asio::system_executor()), n) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> tokens;
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : capacity_(permits), impl_(std::make_unique<Impl>(permits)) {
  for (std::size_t i = 0; i < permits; ++i) impl_->tokens.try_send(boost::system::error_code{});
}

AsyncSemaphore::~AsyncSemaphore() = default;

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(std::size_t permits) {
  return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
}

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  auto self = shared_from_this();
  auto [ec] = co_await impl_->tokens.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Permit();
  co_return Permit(std::move(self));
}

void AsyncSemaphore::give_back() { impl_->tokens.try_send(boost::system::error_code{}); }

void AsyncSemaphore::Permit::release() {
  if (sem_) {
    sem_->give_back();
    sem_.reset();
  }
}

}  // namespace quarn
