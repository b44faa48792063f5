#pragma once
// Conversions between Asio's error codes and endpoints and the engine's own
// IoError and SocketAddr. Only code that talks to Asio sockets includes this.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "common/io_error.h"
#include "common/net.h"

namespace quarn {

// System-category (and generic-category) codes keep their errno value, so the
// kind and the "(os error N)" text come out as for any other system error;
// Asio's operation_aborted is ECANCELED. Other categories (end of file,
// name lookup, TLS, ...) become a message error with the matching kind.
IoError io_error_from(const boost::system::error_code& ec);

SocketAddr from_endpoint(const boost::asio::ip::tcp::endpoint& ep) noexcept;
SocketAddr from_endpoint(const boost::asio::ip::udp::endpoint& ep) noexcept;
boost::asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddr& addr) noexcept;
boost::asio::ip::udp::endpoint to_udp_endpoint(const SocketAddr& addr) noexcept;

}  // namespace quarn
