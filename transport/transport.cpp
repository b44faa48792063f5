#include "transport/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/tuning.h"

namespace quarn::transport {

namespace asio = boost::asio;

Task<QResult<ConnPtr>> TransportChain::apply(ConnPtr base) const {
  ConnPtr current = std::move(base);
  for (const auto& layer : layers_) {
    auto next = co_await layer->connect(std::move(current));
    if (!next) co_return fail(QuarnError::proxy(next.error().to_string()));
    current = std::move(*next);
  }
  co_return std::move(current);
}

Task<QResult<ConnPtr>> TransportChain::connect(ConnPtr base, std::optional<std::chrono::milliseconds> limit) const {
  if (layers_.empty()) co_return std::move(base);
  std::chrono::milliseconds bound = kDefaultChainTimeout;
  if (limit) {
    bound = *limit;
  } else if (auto configured = runtime_tuning_field(&RuntimeTuning::dial_timeout)) {
    bound = std::chrono::duration_cast<std::chrono::milliseconds>(*configured);
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto raced = co_await (apply(std::move(base)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    co_return fail(QuarnError::proxy(
        TransportError::io(IoError(IoErrorKind::TimedOut,
                                   fmt::format("stream layers not ready after {} ms", bound.count())))
            .to_string()));
  }
  co_return std::get<0>(std::move(raced));
}

}  // namespace quarn::transport
