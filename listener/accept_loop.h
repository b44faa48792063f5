#pragma once
// Pieces shared by the accept loops of the listeners (private to listener/).

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string_view>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"

namespace quarn::listener::detail {

// Binds a TCP listener: the IPv6 unspecified address as a dual-stack socket
// with a backlog of 1024, anything else with SO_REUSEADDR and a backlog of
// 128. With `reuse_port` (SO_REUSEPORT) several listeners of this process
// share the port and the kernel spreads the connections over them.
IoResult<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                                       const SocketAddr& listen, bool reuse_port = false);

// Whether `listen` can be bound by a listener without SO_REUSEPORT, that is
// whether no other socket listens on it: the error of the bind otherwise.
// Checked before a SO_REUSEPORT group is bound on a given port.
IoResult<void> port_is_free(const SocketAddr& listen);

// Sets TCP_NODELAY on a bound listener, from which the connections it
// accepts take it (Linux copies the option to them), sparing a system call
// per connection. False where that fails: the caller then sets it on each
// connection.
bool accepted_connections_get_nodelay(boost::asio::ip::tcp::acceptor& acceptor);

// Whether a listener without a connection limit runs one acceptor per event
// loop on one SO_REUSEPORT port (the default: a connection is accepted and
// served by the loop the kernel woke, with no hand-over between threads)
// rather than one acceptor handing its connections to the loops round robin
// (QUARN_ACCEPT_PER_LOOP=0). Read when a listener starts.
bool accept_per_loop();

struct Accepted {
  boost::asio::ip::tcp::socket socket;
  SocketAddr peer;
};

// The next connection of a listener bound by bind_listener (its socket is
// non-blocking), its socket registered with `loop`: taken at once while the
// backlog holds one, waiting for readiness only when it is empty. One
// wake-up thus drains the whole backlog instead of taking one connection per
// trip through the scheduler.
Task<IoResult<Accepted>> accept_next(boost::asio::ip::tcp::acceptor& acceptor,
                                     const boost::asio::any_io_executor& loop);

// Reads what the client of an accepted connection has sent, at most
// `into.size()` bytes, before `deadline`: bytes already received are taken
// at once with no timer; otherwise the read waits against a timer and the
// event loop reads them as they arrive (one call, no readiness re-arm).
// 0 at the end of the stream; a TimedOut error when the deadline passes
// first.
Task<IoResult<std::size_t>> read_some_before(boost::asio::ip::tcp::socket& socket, ByteSpan into,
                                             std::chrono::steady_clock::time_point deadline);

// Rate-limits the accept-failure warning to one per 30 s per listener.
struct AcceptBackoff {
  std::chrono::milliseconds delay{0};
  std::optional<std::chrono::steady_clock::time_point> last_warning;

  // Logs (at most once per 30 s) and returns the delay to sleep.
  std::chrono::milliseconds on_error(std::string_view target, std::string_view name, const SocketAddr& listen,
                                     const IoError& error);
};

}  // namespace quarn::listener::detail
