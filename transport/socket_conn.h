#pragma once
// A connected TCP socket of the async runtime as a ProxyConn, so that the
// stream layers (TLS first of all) can run over a direct connection the same
// way as over a connection made through another outbound. Only code that
// dials includes this header (it pulls in the Asio socket type).

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include "common/proxy.h"

namespace quarn::transport {

class SocketConn final : public ProxyConn {
 public:
  // With `engine_splice`, the socket offers its descriptor to the relay's
  // kernel splice path (direct connections do; proxied layers never).
  explicit SocketConn(boost::asio::ip::tcp::socket socket, bool engine_splice = false);
  ~SocketConn() override;

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  // Shuts down the sending direction; "not connected" counts as done.
  Task<IoResult<void>> poll_shutdown() override;
  Task<IoResult<std::size_t>> poll_write_vectored(std::span<const ConstByteSpan> bufs) override;
  bool is_write_vectored() const override { return true; }

  int engine_socket_fd() const override;
  bool supports_engine_splice() const override { return engine_splice_; }

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  static constexpr unsigned kMaxInlineOps = 16;
  // Runs `call` (a non-blocking system call on the descriptor with `data`
  // and `len`) until it succeeds or fails with something other than "would
  // block", waiting for `what` in between.
  Task<IoResult<std::size_t>> run_io(boost::asio::socket_base::wait_type what,
                                     ssize_t (*call)(int, void*, std::size_t), void* data, std::size_t len);

  boost::asio::ip::tcp::socket socket_;
  int fd_;
  bool engine_splice_;
  unsigned inline_ops_ = 0;
};

// Wraps a connected socket.
ConnPtr make_socket_conn(boost::asio::ip::tcp::socket socket, bool engine_splice = false);

}  // namespace quarn::transport
