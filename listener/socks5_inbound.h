#pragma once
// The SOCKS5 inbound (RFC 1928 with the username/password sub-negotiation of
// RFC 1929) on one accepted TCP connection: method negotiation, optional
// authentication, the request, then a CONNECT carried end to end through the
// dispatcher or a UDP ASSOCIATE handed to the UDP relay. The success reply
// to CONNECT is sent before the destination is looked at or dialed. Only
// listener code includes this header (it names the Asio socket).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/async.h"
#include "common/auth.h"
#include "common/net.h"
#include "tunnel/tunnel.h"

namespace quarn::listener {

class SnifferRuntime;

inline constexpr std::string_view kSocks5LogTarget = "quarn_listener::socks5";

struct Socks5Context {
  SocketAddr src_addr;
  tunnel::Tunnel tunnel;
  std::string inbound_name;
  std::uint16_t inbound_port = 0;
  std::shared_ptr<const SnifferRuntime> sniffer;  // null: no sniffing
  std::shared_ptr<const AuthConfig> auth;         // null: no users
  // The listener's bound address; when it names one address, that is the
  // local end of every connection (no need to ask the socket).
  std::optional<SocketAddr> listen_addr;
};

// What handle_socks5_inner ended with.
struct Socks5Outcome {
  enum class Kind : std::uint8_t { Error, Finished, UdpAssociate, Connect };
  Kind kind = Kind::Finished;
  std::string error;  // Error
  Metadata metadata;  // Connect: the connection to dispatch, success reply sent
  // Connect: bytes the client sent behind its request, read with it (the
  // start of the payload, for the destination before the relay).
  std::vector<std::uint8_t> payload;
};

// The most bytes a first read of a connection takes when the negotiation
// may not read past its next message (a greeting of one method and the
// shortest request): with a sniffer, which peeks at the payload in the
// socket. Without one the first read may take the negotiation's whole
// buffer, kSocks5HandshakeBytes.
inline constexpr std::size_t kSocks5ExactFirstRead = 10;
inline constexpr std::size_t kSocks5HandshakeBytes = 520;

// The negotiation: method, authentication and the request. A CONNECT ends
// with Kind::Connect, and the caller goes on with the dispatch and the relay
// once this coroutine (and what it held for the handshake) is gone.
// `already_read` holds the bytes the listener took from the socket before
// (at most kSocks5ExactFirstRead with a sniffer, kSocks5HandshakeBytes
// without); they are negotiated first.
Task<Socks5Outcome> handle_socks5_inner(boost::asio::ip::tcp::socket& stream, const Socks5Context& context,
                                        ConstByteSpan already_read = {});

// The entry of the mixed listener for a first byte of 5: runs the
// negotiation, then for a CONNECT sniffing, the dispatch and the relay in
// this same coroutine, or the UDP relay for UDP ASSOCIATE, and logs an
// error at DEBUG.
// `already_read` (as above) must stay valid until this coroutine ends.
Task<void> handle_socks5(boost::asio::ip::tcp::socket stream, Socks5Context context, ConstByteSpan already_read = {});

}  // namespace quarn::listener
