#include "transport/socket_conn.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_glue.h"

namespace quarn::transport {

namespace asio = boost::asio;

SocketConn::SocketConn(asio::ip::tcp::socket socket, bool engine_splice)
    : socket_(std::move(socket)), fd_(socket_.native_handle()), engine_splice_(engine_splice) {}

int SocketConn::engine_socket_fd() const { return engine_splice_ && socket_.is_open() ? fd_ : -1; }

SocketConn::~SocketConn() = default;

Task<IoResult<std::size_t>> SocketConn::poll_read(ByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  const asio::mutable_buffer b(buf.data(), buf.size());
  auto [ec, n] = co_await socket_.async_read_some(b, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return Unexpected<IoError>{io_error_from(ec)};
  co_return n;
}

Task<IoResult<std::size_t>> SocketConn::poll_write(ConstByteSpan data) {
  if (data.empty()) co_return std::size_t{0};
  const asio::const_buffer b(data.data(), data.size());
  auto [ec, n] = co_await socket_.async_write_some(b, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Unexpected<IoError>{io_error_from(ec)};
  co_return n;
}

Task<IoResult<std::size_t>> SocketConn::poll_write_vectored(std::span<const ConstByteSpan> bufs) {
  // At most 16 slices per call, like an ordinary writev batch.
  std::array<asio::const_buffer, 16> list;
  std::size_t count = 0;
  for (const auto& s : bufs) {
    if (s.empty()) continue;
    if (count == list.size()) break;
    list[count++] = asio::const_buffer(s.data(), s.size());
  }
  if (count == 0) co_return std::size_t{0};
  const std::span<const asio::const_buffer> seq(list.data(), count);
  auto [ec, n] = co_await socket_.async_write_some(seq, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Unexpected<IoError>{io_error_from(ec)};
  co_return n;
}

Task<IoResult<void>> SocketConn::poll_shutdown() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) co_return Unexpected<IoError>{io_error_from(ec)};
  co_return IoResult<void>{};
}

ConnPtr make_socket_conn(asio::ip::tcp::socket socket, bool engine_splice) {
  return std::make_unique<SocketConn>(std::move(socket), engine_splice);
}

}  // namespace quarn::transport
