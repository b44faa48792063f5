#include "transport/socket_conn.h"

#include <array>
#include <cerrno>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_glue.h"

namespace quarn::transport {

namespace asio = boost::asio;

SocketConn::SocketConn(asio::ip::tcp::socket socket, bool engine_splice)
    : socket_(std::move(socket)), fd_(socket_.native_handle()), engine_splice_(engine_splice) {}

int SocketConn::engine_socket_fd() const { return engine_splice_ && socket_.is_open() ? fd_ : -1; }

SocketConn::~SocketConn() = default;

// Reads and writes first try the non-blocking system call and only wait for
// readiness when the kernel has nothing to give or no room to take. A busy
// stream thus moves its bytes without a trip through the scheduler for every
// call; after kMaxInlineOps calls in a row that completed at once the task
// yields, so one busy connection cannot hold its thread.
//
// The wait after a would-block is sound on a loop that several threads run
// (the hosted lane runtimes): queueing it re-arms the descriptor in the
// reactor (an epoll modify under the descriptor's lock, and the kernel then
// reports readiness that holds now again), so an edge that another thread's
// epoll_wait took between the call and the wait still ends the wait.
Task<IoResult<std::size_t>> SocketConn::run_io(asio::socket_base::wait_type what,
                                               ssize_t (*call)(int, void*, std::size_t), void* data, std::size_t len) {
  for (;;) {
    if (!socket_.is_open()) co_return Unexpected<IoError>{io_error_from(asio::error::bad_descriptor)};
    const ssize_t n = call(socket_.native_handle(), data, len);
    if (n >= 0) {
      if (++inline_ops_ >= kMaxInlineOps) {
        inline_ops_ = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      co_return static_cast<std::size_t>(n);
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return Unexpected<IoError>{IoError::from_errno(err)};
    inline_ops_ = 0;
    auto [ec] = co_await socket_.async_wait(what, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected<IoError>{io_error_from(ec)};
  }
}

Task<IoResult<std::size_t>> SocketConn::poll_read(ByteSpan buf) {
  auto recv_some = [](int fd, void* data, std::size_t len) -> ssize_t { return ::recv(fd, data, len, MSG_DONTWAIT); };
  return run_io(asio::socket_base::wait_read, recv_some, buf.data(), buf.size());
}

Task<IoResult<std::size_t>> SocketConn::poll_write(ConstByteSpan data) {
  auto send_some = [](int fd, void* bytes, std::size_t len) -> ssize_t {
    return ::send(fd, bytes, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  };
  return run_io(asio::socket_base::wait_write, send_some, const_cast<std::uint8_t*>(data.data()), data.size());
}

Task<IoResult<std::size_t>> SocketConn::poll_write_vectored(std::span<const ConstByteSpan> bufs) {
  // At most 16 slices per call, like an ordinary writev batch.
  std::array<iovec, 16> list{};
  std::size_t count = 0;
  for (const auto& s : bufs) {
    if (s.empty()) continue;
    if (count == list.size()) break;
    list[count].iov_base = const_cast<std::uint8_t*>(s.data());
    list[count].iov_len = s.size();
    ++count;
  }
  if (count == 0) co_return std::size_t{0};
  msghdr msg{};
  msg.msg_iov = list.data();
  msg.msg_iovlen = count;
  auto send_msg = [](int fd, void* arg, std::size_t) -> ssize_t {
    return ::sendmsg(fd, static_cast<msghdr*>(arg), MSG_DONTWAIT | MSG_NOSIGNAL);
  };
  co_return co_await run_io(asio::socket_base::wait_write, send_msg, &msg, 0);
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
