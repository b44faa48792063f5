#pragma once
// The direct exchanges of the DNS client: one query, one answer, over UDP
// (falling back to TCP when the answer is truncated), over TCP with the
// 2-byte length prefix, and over TLS (DNS over TLS, RFC 7858).
//
// Each exchange opens a fresh socket through the protected dialers of
// common/dial.h, sends the query once, reads one answer and closes the
// socket. None sets a timer: the caller bounds the exchange with the query
// timeout. Every exchange checks that the answer belongs to the query (same
// message ID, QR set, same question section) before handing back its bytes;
// the full decode is left to the caller.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/proxy.h"
#include "common/result.h"
#include "dns/error.h"
#include "dns/types.h"

namespace quarn::transport {
class GeneralTlsConfig;
class TlsStream;
}

namespace quarn::dns {

// The error of every DNS exchange and query.
class ClientError {
 public:
  enum class Kind : std::uint8_t {
    Io,                  // "io: {}"
    Proto,               // "dns proto: {}"
    Decode,              // "dns decode: {}"
    Timeout,             // "query timed out after {}" (5s, 2.5s, 500ms)
    InvalidResponse,     // "invalid response: {}"
    Tls,                 // "tls: {}"
    Http2,               // "http/2: {}"
    Http2NotNegotiated,  // "doh upstream did not negotiate HTTP/2"
    UpstreamRcode,       // "upstream returned rcode {}"
  };

  ClientError() = default;

  static ClientError io(IoError e);
  static ClientError proto(Error e);
  static ClientError decode(Error e);
  static ClientError timeout(std::chrono::nanoseconds d);
  static ClientError invalid_response(std::string reason);
  static ClientError tls(std::string text);
  static ClientError http2(std::string text);
  static ClientError http2_not_negotiated();
  static ClientError upstream_rcode(Rcode code);

  Kind kind() const noexcept { return kind_; }
  const IoError& io_error() const noexcept { return io_; }
  const Error& codec_error() const noexcept { return codec_; }
  std::chrono::nanoseconds duration() const noexcept { return duration_; }
  Rcode rcode() const noexcept { return rcode_; }
  // The reason or text payload (InvalidResponse, Tls, Http2).
  const std::string& text() const noexcept { return text_; }

  std::string to_string() const;

 private:
  Kind kind_ = Kind::Io;
  IoError io_;
  Error codec_;
  std::chrono::nanoseconds duration_{};
  Rcode rcode_ = Rcode::NoError;
  std::string text_;
};

using Bytes = std::vector<std::uint8_t>;
template <class T>
using ClientResult = Result<T, ClientError>;

inline Unexpected<ClientError> client_fail(ClientError e) { return {std::move(e)}; }

// The UDP receive buffer. A datagram that does not fit counts as truncated
// and is retried over TCP, like one with TC set.
inline constexpr std::size_t kUdpReceiveSize = 4096;

// Why `response` is not the answer to `query`: "response shorter than
// header", "response id mismatch", "response is not an answer" (QR clear),
// "response question mismatch". Nothing when it is the answer. The question
// sections must hold the same questions (names compared ignoring ASCII
// case); a response without questions is accepted only with a response code
// other than NOERROR and NXDOMAIN (servers may drop the question of a
// FORMERR or REFUSED reply).
std::optional<std::string_view> response_mismatch(ConstByteSpan query, ConstByteSpan response) noexcept;

// DNS over UDP. Datagrams that are not the answer (ID, QR or question do
// not match) are dropped and the exchange keeps reading. A datagram shorter
// than a header fails with "udp response shorter than header"; an answer
// with TC set or larger than kUdpReceiveSize is retried once over TCP to the
// same server with the same query.
Task<ClientResult<Bytes>> udp_exchange(SocketAddr server, ConstByteSpan query);

// DNS over TCP: one length-prefixed query and answer on a fresh connection.
Task<ClientResult<Bytes>> tcp_exchange(SocketAddr server, ConstByteSpan query);

// The TLS client handshake of an encrypted upstream (DNS over TLS, DNS over
// HTTPS) on `lower`, with `server_name` as the TLS server name (a DNS name,
// else an IPv4 or IPv6 literal). "tls: invalid SNI: invalid dns name" for a
// name that is neither, "tls: no TLS client configuration" without
// `config`, else the handshake's own failure as a TLS error.
Task<ClientResult<std::unique_ptr<transport::TlsStream>>> upstream_tls_connect(
    ConnPtr lower, std::string_view server_name, std::shared_ptr<const transport::GeneralTlsConfig> config);

// DNS over TLS to `server`, with `server_name` as the TLS server name and
// the given client configuration (see upstream_tls_connect).
Task<ClientResult<Bytes>> dot_exchange(SocketAddr server, std::string server_name,
                                       std::shared_ptr<const transport::GeneralTlsConfig> config,
                                       ConstByteSpan query);

// The length-prefixed exchange on an established stream (TCP, TLS, a
// proxied connection): the 2-byte big-endian length and the query as two
// writes, a flush, then one length-prefixed answer. "dns message too large"
// for a query over 65535 bytes (nothing is written), "early eof" when the
// stream ends inside the answer. The answer is not checked here.
Task<IoResult<Bytes>> dot_exchange_on_stream(ProxyConn& stream, ConstByteSpan query);

// The text naming an upstream address in log messages: the IP address alone
// when the port is `default_port`, else "192.0.2.1:5353" or
// "[2001:db8::1]:5353" (with "%scope" when set).
std::string socket_label(const SocketAddr& addr, std::uint16_t default_port);

// The shared client configurations of DNS over TLS ("dot", ALPN "dot") and
// DNS over HTTPS ("doh": "h2", "http/1.1"; "doh_http_1_1": "http/1.1"), built
// on first use and kept for the life of the process. Any other label gives
// the "doh" ALPN list. Null when the TLS library cannot build it.
std::shared_ptr<const transport::GeneralTlsConfig> tls_client_config(std::string_view label);

}  // namespace quarn::dns
