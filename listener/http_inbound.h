#pragma once
// The HTTP proxy inbound: serves one accepted TCP connection as an HTTP/1
// proxy (CONNECT tunnels, absolute-form forwarding, protocol upgrades, proxy
// authentication). The mixed listener hands it every connection whose first
// byte is not the SOCKS5 version. Only listener code includes this header
// (it names the Asio socket type).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/async.h"
#include "common/auth.h"
#include "common/metadata.h"
#include "common/net.h"
#include "common/proxy.h"
#include "common/result.h"

namespace quarn::tunnel {
class Tunnel;
}

namespace quarn::listener {

class SnifferRuntime;

inline constexpr std::string_view kHttpInboundLogTarget = "quarn_listener::http";

// Limits of the request-head reader.
inline constexpr std::size_t kHttpHeadBufferBytes = 8192;
inline constexpr std::size_t kHttpMaxHeaderFields = 64;
inline constexpr std::chrono::seconds kHttpHeadTimeout{10};

// How long a client may take to send its request head, its SOCKS5 handshake
// or its first byte on a mixed port: kHttpHeadTimeout unless set (the engine
// takes another value from its test hooks).
std::chrono::milliseconds inbound_head_timeout() noexcept;
void set_inbound_head_timeout(std::chrono::milliseconds limit) noexcept;

// One routed outbound connection: the stream (its bytes counted into the
// connection's statistics entry) and the entry's close signal.
class HttpRoute {
 public:
  virtual ~HttpRoute() = default;
  virtual ProxyConn& stream() = 0;
  // Completes when the controller closes the connection.
  virtual Task<void> cancelled() = 0;
  // Relays both directions between the client and stream() until both end,
  // the half-close deadline passes or an error.
  virtual Task<IoResult<void>> relay(ProxyConn& client) = 0;
};

// Routes and dials connections for the inbound.
class HttpDialer {
 public:
  virtual ~HttpDialer() = default;
  // Routes the metadata and opens the stream, or gives the failure text.
  virtual Task<Result<std::unique_ptr<HttpRoute>, std::string>> dial(Metadata metadata) = 0;
};

// What every request on one connection shares.
struct HttpInboundContext {
  SocketAddr src_addr;
  // The local end of the connection; asked of the socket while its port is
  // 0 (no connected socket has that port).
  SocketAddr local_addr;
  // Whether the caller gave the socket TCP_NODELAY already.
  bool nodelay_set = false;
  std::string inbound_name;
  std::uint16_t inbound_port = 0;
  std::shared_ptr<const SnifferRuntime> sniffer;
  std::shared_ptr<const AuthConfig> auth;
  std::shared_ptr<HttpDialer> dialer;
};

// The connection metadata of a request target (host with optional port,
// the port after its default was applied).
Metadata http_metadata_for(const HttpInboundContext& context, std::string_view authority, std::uint16_t port,
                           InboundType type, const std::optional<std::string>& user);

// The dialer of the dispatcher: fake-IP pre-handling (a fake destination
// dials the host it stands for; one without a mapping is refused), lazy rule
// matching, registration in the statistics, the dial raced against a close
// by the controller, and the pooled two-way relay.
std::shared_ptr<HttpDialer> make_tunnel_http_dialer(const tunnel::Tunnel& tunnel);

// Serves the connection until the client closes it, an error, the head
// timeout, a response that closes it, or the end of a tunnel or upgrade it
// was handed over to. `already_read` holds bytes the caller took from the
// socket before (they are read first). Failures are logged, not returned.
// `context.local_addr` is filled from the socket unless given. On an event loop run by
// several threads it must run on a strand (the listeners give each
// connection one): a request and its response run as two coroutines.
Task<void> serve_http_connection(boost::asio::ip::tcp::socket socket, HttpInboundContext context,
                                 std::vector<std::uint8_t> already_read = {});

// The entry of the mixed listener: serves one accepted connection through
// the dispatcher. `already_read` holds the bytes the listener consumed from
// the socket while detecting the protocol. The listener has set TCP_NODELAY
// on the socket; `listen_addr` is its bound address (when it names one
// address, that is the local end of the connection).
Task<void> handle_http_owned(boost::asio::ip::tcp::socket stream, SocketAddr src_addr,
                             tunnel::Tunnel tunnel, std::string inbound_name,
                             std::shared_ptr<const SnifferRuntime> sniffer, std::shared_ptr<const AuthConfig> auth,
                             std::uint16_t inbound_port, std::vector<std::uint8_t> already_read = {},
                             std::optional<SocketAddr> listen_addr = std::nullopt);

}  // namespace quarn::listener
