#pragma once
// SIGPIPE at its default disposition for the tests that show the engine's
// writes never raise it, and the connection in which a write would: one
// whose peer has reset it, the reset already collected.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.h"

namespace quarn::test_support {

// SIGPIPE at its default disposition and unblocked on the calling thread,
// whatever the test runner left behind: a write that raises it ends the
// test program, as it would end a program that embeds the engine without
// ignoring SIGPIPE.
inline void default_sigpipe() {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

// A TCP connection on loopback whose peer has closed it abortively (a
// reset), returned once the reset has arrived and its error was collected,
// as a read collects it: the next write fails with EPIPE, and raises SIGPIPE
// unless that is kept off. Throws when no reset arrives within ten seconds.
inline Task<boost::asio::ip::tcp::socket> reset_connection() {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket ours(ex);
  co_await ours.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
  peer.set_option(asio::socket_base::linger(true, 0));
  peer.close();
  pollfd p{ours.native_handle(), POLLIN, 0};
  int error = 0;
  socklen_t len = sizeof error;
  if (::poll(&p, 1, 10000) != 1 || ::getsockopt(ours.native_handle(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
      error != ECONNRESET) {
    throw std::runtime_error("the peer's reset did not arrive");
  }
  co_return ours;
}

}  // namespace quarn::test_support
