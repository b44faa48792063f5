#pragma once
// The mixed listener: the TCP listener behind every named listener except
// the transparent-proxy type. It accepts under an optional limit on
// concurrent connections and hands each connection, by its first byte, to
// the SOCKS5 inbound (5) or to the HTTP inbound (anything else). Only
// listener code and the engine start include this header.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "common/async.h"
#include "common/auth.h"
#include "common/io_error.h"
#include "common/net.h"
#include "tunnel/tunnel.h"

namespace quarn::listener {

class SnifferRuntime;

inline constexpr std::string_view kMixedLogTarget = "quarn_listener::mixed";

// Whether an accept error is routine (the loop backs off and retries) or
// ends the listener.
bool accept_error_is_retried(const IoError& error) noexcept;

// The back-off after a retried accept error: twice the previous delay,
// at least 10 ms, at most 1 s.
std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds previous) noexcept;

class MixedListener {
 public:
  // `listen` with the IPv6 unspecified address serves IPv4 and IPv6 clients.
  MixedListener(std::string name, SocketAddr listen, tunnel::Tunnel tunnel,
                std::shared_ptr<const SnifferRuntime> sniffer, std::shared_ptr<const AuthConfig> auth,
                std::size_t max_connections);

  // Binds, then accepts until an accept error that is not retried; returns
  // that error or the bind error. Each connection runs in a task of its own.
  Task<IoResult<void>> run();

  // The bound address once run() has bound (port 0 resolved), for tests.
  const SocketAddr& bound() const noexcept { return bound_; }

 private:
  // Accepts on `acceptor`, running on `strand` (its loop, or a strand of
  // it: see connection_strand); each connection goes to `home` when given,
  // else to the runtime's loops round robin.
  Task<IoResult<void>> accept_loop(boost::asio::ip::tcp::acceptor acceptor, boost::asio::any_io_executor strand,
                                   std::optional<boost::asio::any_io_executor> home);

  std::string name_;
  SocketAddr listen_;
  tunnel::Tunnel tunnel_;
  std::shared_ptr<const SnifferRuntime> sniffer_;
  std::shared_ptr<const AuthConfig> auth_;
  std::size_t max_connections_;
  SocketAddr bound_;
};

}  // namespace quarn::listener
