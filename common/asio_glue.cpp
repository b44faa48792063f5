#include "common/asio_glue.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/error.hpp>

namespace quarn {

IoError io_error_from(const boost::system::error_code& ec) {
  const auto& cat = ec.category();
  if (cat == boost::system::system_category() || cat == boost::system::generic_category()) {
    if (ec.value() != 0) return IoError::from_errno(ec.value());
    return IoError(IoErrorKind::Other, ec.message());
  }
  // A code made from a std::error_code wraps it; the standard categories
  // carry errno values too.
  if (const std::error_code std_ec = ec;
      std_ec.value() != 0 && (std_ec.category() == std::system_category() || std_ec.category() == std::generic_category())) {
    return IoError::from_errno(std_ec.value());
  }
  if (cat == boost::asio::error::get_misc_category()) {
    switch (static_cast<boost::asio::error::misc_errors>(ec.value())) {
      case boost::asio::error::eof: return IoError(IoErrorKind::UnexpectedEof, ec.message());
      case boost::asio::error::not_found: return IoError(IoErrorKind::NotFound, ec.message());
      case boost::asio::error::already_open: return IoError(IoErrorKind::AlreadyExists, ec.message());
      case boost::asio::error::fd_set_failure: return IoError(IoErrorKind::Other, ec.message());
    }
    return IoError(IoErrorKind::Other, ec.message());
  }
  if (cat == boost::asio::error::get_netdb_category() || cat == boost::asio::error::get_addrinfo_category()) {
    if (ec == boost::asio::error::host_not_found || ec == boost::asio::error::host_not_found_try_again ||
        ec == boost::asio::error::no_data) {
      return IoError(IoErrorKind::NotFound, ec.message());
    }
    if (ec == boost::asio::error::service_not_found || ec == boost::asio::error::socket_type_not_supported) {
      return IoError(IoErrorKind::Unsupported, ec.message());
    }
    return IoError(IoErrorKind::Other, ec.message());
  }
  return IoError(IoErrorKind::Other, ec.message());
}

namespace {

template <class Endpoint>
SocketAddr from_any_endpoint(const Endpoint& ep) noexcept {
  return SocketAddr::from_sockaddr(ep.data()).value_or(SocketAddr());
}

template <class Endpoint>
Endpoint to_any_endpoint(const SocketAddr& addr) noexcept {
  // Through the sockaddr, so that the IPv6 flow label survives (Asio's
  // address types carry the scope id but not the flow label).
  sockaddr_storage ss;
  unsigned len = addr.to_sockaddr(ss);
  Endpoint ep;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

}  // namespace

SocketAddr from_endpoint(const boost::asio::ip::tcp::endpoint& ep) noexcept { return from_any_endpoint(ep); }
SocketAddr from_endpoint(const boost::asio::ip::udp::endpoint& ep) noexcept { return from_any_endpoint(ep); }

boost::asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddr& addr) noexcept {
  return to_any_endpoint<boost::asio::ip::tcp::endpoint>(addr);
}
boost::asio::ip::udp::endpoint to_udp_endpoint(const SocketAddr& addr) noexcept {
  return to_any_endpoint<boost::asio::ip::udp::endpoint>(addr);
}

}  // namespace quarn
