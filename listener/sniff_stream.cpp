#include "listener/sniff_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace quarn::listener {

namespace asio = boost::asio;

Task<void> sniff_stream(const SnifferRuntime& sniffer, asio::ip::tcp::socket& socket, Metadata& metadata) {
  using namespace asio::experimental::awaitable_operators;
  if (!sniffer.should_sniff(metadata)) co_return;
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  std::vector<std::uint8_t> buffer(kSniffPeekSize);
  asio::steady_timer timer(co_await asio::this_coro::executor, sniffer.config().timeout);
  auto peek_buffer = asio::buffer(buffer);
  auto peek = socket.async_receive(peek_buffer, asio::ip::tcp::socket::message_peek, kAwait);
  auto wait = timer.async_wait(kAwait);
  auto raced_op = std::move(peek) || std::move(wait);
  auto raced = co_await std::move(raced_op);
  if (raced.index() != 0) co_return;
  const auto [ec, n] = std::get<0>(raced);
  if (ec || n == 0) co_return;
  sniffer.sniff_bytes(ConstByteSpan(buffer.data(), n), metadata);
}

}  // namespace quarn::listener
