#pragma once
// Conversions between Asio's error codes and endpoints and the engine's own
// IoError and SocketAddr. Only code that talks to Asio sockets includes this.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/io_error.h"
#include "common/net.h"

namespace quarn {

// The completion token of a wait that gives its error code back as a value
// (a tuple) instead of throwing it.
inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

// System-category (and generic-category) codes keep their errno value, so the
// kind and the "(os error N)" text come out as for any other system error;
// Asio's operation_aborted is ECANCELED. Other categories (end of file,
// name lookup, TLS, ...) become a message error with the matching kind.
IoError io_error_from(const boost::system::error_code& ec);

SocketAddr from_endpoint(const boost::asio::ip::tcp::endpoint& ep) noexcept;
SocketAddr from_endpoint(const boost::asio::ip::udp::endpoint& ep) noexcept;
boost::asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddr& addr) noexcept;
boost::asio::ip::udp::endpoint to_udp_endpoint(const SocketAddr& addr) noexcept;

// Hands a descriptor that is non-blocking already (made with SOCK_NONBLOCK)
// to the event loop of `ex`, telling the socket library so: otherwise its
// first wait would switch the mode once more. On failure the descriptor is
// still the caller's.
//
// A socket the library did not open itself may share its open file with
// another descriptor, so by default its close first takes it out of the
// event loop's interest list (an epoll call). `Descriptor::Sole` says the
// descriptor is the only one its file will ever have (fresh from accept4,
// never duplicated): closing it drops the registration by itself, and the
// call is spared.
enum class Descriptor : bool { MayBeDuplicated, Sole };

template <class Socket, class Protocol>
IoResult<Socket> adopt_nonblocking(const typename Socket::executor_type& ex, const Protocol& protocol, int fd,
                                   Descriptor descriptor = Descriptor::MayBeDuplicated) {
  struct Adopted : Socket {
    using Socket::Socket;
    void mark(bool sole) noexcept {
      namespace ops = boost::asio::detail::socket_ops;
      auto& state = this->impl_.get_implementation().state_;
      state |= ops::internal_non_blocking;
      if (sole) state &= static_cast<ops::state_type>(~ops::possible_dup);
    }
  };
  Adopted socket(ex);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) return Unexpected<IoError>{io_error_from(ec)};
  socket.mark(descriptor == Descriptor::Sole);
  return Socket(std::move(socket));
}

}  // namespace quarn
