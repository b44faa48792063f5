#include "proxy/reject.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {

namespace asio = boost::asio;

namespace {

QuarnError rejected() { return QuarnError::proxy("rejected"); }

// What a swallowing stream reports for a vectored write: the first
// non-empty buffer (0 when all are empty).
std::size_t first_buffer_size(std::span<const ConstByteSpan> bufs) noexcept {
  for (const auto& b : bufs) {
    if (!b.empty()) return b.size();
  }
  return 0;
}

}  // namespace

Task<QResult<ConnPtr>> RejectAdapter::dial_tcp(const Metadata&, const DialContext&) {
  if (is_drop_) co_return ConnPtr(std::make_unique<DropConn>(std::chrono::steady_clock::now() + drop_delay_));
  co_return ConnPtr(std::make_unique<RejectConn>());
}

Task<QResult<PacketConnPtr>> RejectAdapter::dial_udp(const Metadata&, const DialContext&) {
  co_return PacketConnPtr(std::make_shared<RejectPacketConn>());
}

Task<QResult<ConnPtr>> RejectAdapter::connect_over(ConnPtr stream, const Metadata&, const DialContext&) {
  stream.reset();
  co_return fail(rejected());
}

Task<IoResult<std::size_t>> RejectConn::poll_read(ByteSpan) { co_return std::size_t{0}; }

Task<IoResult<std::size_t>> RejectConn::poll_write(ConstByteSpan data) { co_return data.size(); }

Task<IoResult<void>> RejectConn::poll_flush() { co_return IoResult<void>{}; }

Task<IoResult<void>> RejectConn::poll_shutdown() { co_return IoResult<void>{}; }

Task<IoResult<std::size_t>> RejectConn::poll_write_vectored(std::span<const ConstByteSpan> bufs) {
  co_return first_buffer_size(bufs);
}

Task<IoResult<std::size_t>> DropConn::poll_read(ByteSpan) {
  if (shut_) co_return std::size_t{0};
  asio::steady_timer timer(co_await asio::this_coro::executor, until_);
  waiting_ = &timer;
  // Expired, cancelled by the shutdown or by whoever abandons the read:
  // the stream ends either way.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  waiting_ = nullptr;
  co_return std::size_t{0};
}

Task<IoResult<std::size_t>> DropConn::poll_write(ConstByteSpan data) { co_return data.size(); }

Task<IoResult<void>> DropConn::poll_flush() { co_return IoResult<void>{}; }

Task<IoResult<void>> DropConn::poll_shutdown() {
  shut_ = true;
  if (waiting_ != nullptr) static_cast<asio::steady_timer*>(waiting_)->cancel();
  co_return IoResult<void>{};
}

Task<IoResult<std::size_t>> DropConn::poll_write_vectored(std::span<const ConstByteSpan> bufs) {
  co_return first_buffer_size(bufs);
}

Task<QResult<PacketFrom>> RejectPacketConn::read_packet(ByteSpan) { co_return fail(rejected()); }

Task<QResult<std::size_t>> RejectPacketConn::write_packet(ConstByteSpan data, SocketAddr) { co_return data.size(); }

QResult<SocketAddr> RejectPacketConn::local_addr() const { return fail(rejected()); }

}  // namespace quarn
